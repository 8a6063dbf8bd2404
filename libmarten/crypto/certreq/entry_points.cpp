// The library's API functions: the one-time initialisation, the provider-type
// check and argument copies around each operation's work.

#include "crypto/certreq/import_patch.h"
#include "crypto/certreq/installation.h"
#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/provider_kinds.h"
#include "crypto/certreq/request_builder.h"
#include "crypto/certreq/request_description.h"
#include "crypto/certreq/request_pem.h"

using namespace certreq;

// The order is required: the provider library handle must already be set (SetCspLibraryHandles),
// the function table resolved before the kind record is probed, and imports patched last because
// PatchCspConversionImports reads both the kind record and the resolved CryptEncodeObject. A zero
// version after probing fails with the code the probe left, or 206 when it left none. initialised
// becomes true only after every step succeeds, so a failed attempt is made again by the next API
// call.
int InitCertRequestLibrary() {
    return RunStep([] {
        LibraryState& state = State();
        if (state.initialised) return;
        if (!state.primary) Fail(150);
        if (!ResolveCspFunctionTable()) Fail(151);
        CspKindRecord& record = InstalledKindRecord();
        record.Probe();
        if (record.version() == 0) {
            int code = LibraryError().code();
            Fail(code ? code : 206);
        }
        if (!PatchCspConversionImports()) Fail(206);
        state.initialised = true;
    });
}

namespace {

// The frame every API function runs before its work: initialisation, then
// (with a type) the provider-type check.
void EnterApi(const int* providerType) {
    // Every API function passes through initialisation, so callers need not call
    // InitCertRequestLibrary first; its failure code is passed on unchanged.
    if (int code = InitCertRequestLibrary()) Fail(code);
    // A null pointer skips the provider-type check altogether.
    if (providerType && !IsProviderTypeSupported(*providerType)) Fail(133);
}

void Require(const std::u16string& text) {
    // Only emptiness is refused here; a text holding a zero unit is refused later by WidenUtf16
    // with the same code 1.
    if (text.empty()) Fail(1);
}

// The frame of the two request functions: checks in the library's order, then
// the parsed description.
RequestDescription EnterRequestApi(const std::u16string& description,
                                   const std::u16string& container, int providerType,
                                   const std::u16string& output) {
    // The order decides which code a caller sees when several arguments are bad: an unsupported
    // provider type first, then an empty container, output path and description in that order, and
    // parse errors of the description last.
    EnterApi(&providerType);
    Require(container);
    Require(output);
    Require(description);
    RequestDescription parsed;
    if (int code = ParseRequestDescription(parsed, WidenUtf16(description))) Fail(code);
    return parsed;
}

}  // namespace

// The name actually created can differ from container_name; it is returned in created_name, which
// is written only after CreateContainerWithKey succeeded. The provider name may be empty, since it
// is not passed through Require.
int CreateKeyContainer(const std::u16string& container_name, std::u16string& created_name,
                       const std::u16string& provider_name, int provider_type, unsigned flags) {
    return RunStep([&] {
        EnterApi(&provider_type);
        Require(container_name);
        const std::wstring container = WidenUtf16(container_name);
        const ProviderDescriptor descriptor{WidenUtf16(provider_name), provider_type};
        std::wstring unique;
        if (int code = CreateContainerWithKey(container, unique, &descriptor, flags)) Fail(code);
        created_name = WideToU16(unique);
    });
}

int InstallCertificateToContainer(const std::u16string& certificate_path,
                                  const std::u16string& provider_name, int provider_type,
                                  const std::u16string& container_name, unsigned flags) {
    return RunStep([&] {
        EnterApi(&provider_type);
        Require(container_name);
        Require(certificate_path);
        const std::wstring path = WidenUtf16(certificate_path);
        const std::wstring container = WidenUtf16(container_name);
        const ProviderDescriptor descriptor{WidenUtf16(provider_name), provider_type};
        // Every key is checked before anything is attached or stored.
        if (int code = CheckOtherKeysHaveCertificates(descriptor, container, flags)) Fail(code);
        // Runs only when the check passed, and the copy into the store only when installation
        // succeeded; the first failing step's code is returned.
        if (int code = InstallCertificateFile(path, descriptor, container, flags)) Fail(code);
        if (int code = CopyContainerCertificatesToStore(descriptor, container, flags)) Fail(code);
    });
}

int CreateCertificateRequest(const std::u16string& description,
                             const std::u16string& container_name,
                             const std::u16string& provider_name, int provider_type,
                             const std::u16string& output_path, std::string& detail,
                             unsigned flags, const ConfirmRequestReplace& confirm_replace) {
    return RunStep([&] {
        const RequestDescription parsed =
            EnterRequestApi(description, container_name, provider_type, output_path);
        const ProviderDescriptor descriptor{WidenUtf16(provider_name), provider_type};
        std::function<bool()> confirm;
        // confirm stays empty when no callback was given. The lambda captures by reference, so it
        // is valid only during this call, and it hands the callback the caller's own UTF-16 output
        // path rather than the widened one.
        if (confirm_replace) confirm = [&] { return confirm_replace(output_path); };
        if (int code = BuildSignedRequest(parsed, WidenUtf16(container_name), descriptor,
                                          WidenUtf16(output_path), detail, flags, confirm))
            Fail(code);
    });
}

// Unlike GetRequestKeyIdentifier, which takes a file path, this takes the request text itself, so
// it is checked here and not passed through WidenUtf16.
int GetRequestPublicKey(const std::wstring& request, std::wstring& public_key_hex) {
    return RunStep([&] {
        EnterApi(nullptr);
        // Cut at a zero, the text would be another request than the page gave.
        if (request.empty() || request.find(L'\0') != std::wstring::npos) Fail(1);
        std::wstring hex;
        if (int code = RequestPublicKeyHex(request, hex)) Fail(code);
        // Filled through a local, so the caller's string is left as it was when
        // RequestPublicKeyHex fails.
        public_key_hex = hex;
    });
}

// Works like CreateCertificateRequest but creates the container as well; there is no replace
// confirmation and no detail output, and created_name is written only on success.
int CreateContainerAndRequest(const std::u16string& description,
                              const std::u16string& container_name, std::u16string& created_name,
                              const std::u16string& provider_name, int provider_type,
                              const std::u16string& output_path, unsigned flags) {
    return RunStep([&] {
        const RequestDescription parsed =
            EnterRequestApi(description, container_name, provider_type, output_path);
        const ProviderDescriptor descriptor{WidenUtf16(provider_name), provider_type};
        std::wstring unique;
        if (int code = CreateContainerAndBuildRequest(parsed, WidenUtf16(container_name), unique,
                                                      descriptor, WidenUtf16(output_path), flags))
            Fail(code);
        created_name = WideToU16(unique);
    });
}

int GetRequestKeyIdentifier(const std::u16string& request_path, std::u16string& key_identifier) {
    return RunStep([&] {
        EnterApi(nullptr);
        Require(request_path);
        std::wstring hex;
        if (int code = RequestKeyIdHex(WidenUtf16(request_path), hex)) Fail(code);
        key_identifier = WideToU16(hex);
    });
}

int IsContainerAvailable(bool& available, const std::u16string& container_name,
                         const std::u16string& provider_name, int provider_type) {
    return RunStep([&] {
        EnterApi(nullptr);
        Require(container_name);
        const ProviderDescriptor descriptor{WidenUtf16(provider_name), provider_type};
        // ContainerExists reports failure through the library error code rather than its result,
        // so that code is read right after it; available is set only when the code is zero.
        const bool exists = ContainerExists(WidenUtf16(container_name), &descriptor);
        if (int code = LibraryError().code()) Fail(code);
        available = exists;
    });
}

namespace {
// The key link (property 2) of a certificate found in "MY"; empty when it has none.
std::vector<uint64_t> KeyLinkOf(const std::u16string& serial, const std::u16string& issuer,
                                unsigned flags) {
    // Returns the raw CERT_KEY_PROV_INFO property bytes, so that an empty vector means "no link"
    // both to HasCertificateKeyLink and to GetCertificateContainerName.
    const CspFunctionTable& fn = State().fn;
    std::vector<uint64_t> link;
    auto read = [&](const CERT_CONTEXT* found) {
        DWORD size = 0;
        // The first call, with a null buffer, only asks for the size; a missing property or a zero
        // size leaves link empty.
        if (!fn.CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) || size == 0) return;
        // Rounded up to whole 8-byte words so the buffer is aligned for the pointer-holding
        // structure it is later read as: a size of 100 gives 13 words, 104 bytes.
        link.resize((size + 7) / 8);
        // A failed second read clears the buffer, so a partly filled one is never taken for a
        // link.
        if (!fn.CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, link.data(), &size)) link.clear();
    };
    // read is the callback handed to FindCertificateInMy; a failed lookup fails the whole call,
    // while a certificate without the property gives an empty result.
    if (int code = FindCertificateInMy(WidenUtf16(serial), WidenUtf16(issuer), flags, read))
        Fail(code);
    return link;
}
}  // namespace

int HasCertificateKeyLink(bool& linked, const std::u16string& serial,
                          const std::u16string& issuer, unsigned flags) {
    return RunStep([&] {
        EnterApi(nullptr);
        linked = !KeyLinkOf(serial, issuer, flags).empty();
    });
}

int GetCertificateContainerName(std::u16string& container_name, const std::u16string& serial,
                                const std::u16string& issuer, unsigned flags) {
    return RunStep([&] {
        EnterApi(nullptr);
        const std::vector<uint64_t> link = KeyLinkOf(serial, issuer, flags);
        // Code 35 covers both a certificate with no key link and a link that names no container.
        if (link.empty()) Fail(35);
        // The string pointers inside the property point into the same buffer, so link, a local,
        // must outlive the copy of the container name below.
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(link.data());
        if (!info->pwszContainerName) Fail(35);
        container_name = WideToU16(info->pwszContainerName);
    });
}
