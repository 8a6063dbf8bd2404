// Opening the provider for a key container under the library's flag bits and
// PIN rules, and creating containers with a key-exchange key pair.

#include "crypto/certreq/key_container.h"

#include <cstdlib>
#include <vector>

#include "crypto/certreq/library.h"

namespace certreq {

// A non-empty CERTREQ_DEFAULT_PIN replaces the built-in PIN; an unset or empty variable keeps the
// built-in one.
std::string DefaultContainerPin() {
    const char* setting = getenv("CERTREQ_DEFAULT_PIN");
    return setting && *setting ? std::string(setting) : std::string("907581");
}

ProviderContext::~ProviderContext() {
    // Failures here are ignored; only release() reports one.
    if (handle_) State().fn.CryptReleaseContext(handle_, 0);
}

void ProviderContext::release() {
    // The handle is taken out first, so after a failed release (34) the destructor does not try
    // the same handle again.
    HCRYPTPROV h = take();
    if (h && !State().fn.CryptReleaseContext(h, 0)) Fail(34);
}

ProviderKey::~ProviderKey() {
    if (handle_) State().fn.CryptDestroyKey(handle_);
}

void ProviderKey::destroy() {
    // Cleared before the call for the same reason: a failed destroy (67) is never retried by the
    // destructor.
    HCRYPTKEY h = handle_;
    handle_ = 0;
    if (h && !State().fn.CryptDestroyKey(h)) Fail(67);
}

namespace {

// A PIN in the provider's code page, wiped when it goes.
struct Pin {
    std::string text;
    bool present = false;
    ~Pin() { WipeString(text); }
};

// With no name, or a name that converts to nothing, only the type's kind decides; with a name, the
// kind must be 1 and the name must equal that type's CSP list entry.
bool NamesListedKindOne(const ProviderDescriptor& descriptor) {
    if (descriptor.name.empty()) return KindOfProviderType(descriptor.type) == 1;
    std::string name = WideToCodePage(descriptor.name);
    if (name.empty()) return KindOfProviderType(descriptor.type) == 1;
    if (KindOfProviderType(descriptor.type) != 1) return false;
    const CspRecord* entry = FindCspListEntry(descriptor.type);
    return entry && entry->name == name;
}

const wchar_t* NameOrNull(const ProviderDescriptor& descriptor) {
    // Null lets the provider API pick the type's default provider.
    return descriptor.name.empty() ? nullptr : descriptor.name.c_str();
}

// Reads PP_UNIQUE_CONTAINER of an open container.
std::wstring UniqueContainerName(HCRYPTPROV context) {
    const CspFunctionTable& fn = State().fn;
    DWORD size = 0;
    // A zero size fails the same way as a failed query, with 70.
    if (!fn.CryptGetProvParam(context, PP_UNIQUE_CONTAINER, nullptr, &size, 0) || size == 0)
        Fail(70);
    // One zeroed byte more than the size, so the name is always terminated.
    std::vector<uint8_t> buffer(size + 1, 0);
    if (!fn.CryptGetProvParam(context, PP_UNIQUE_CONTAINER, buffer.data(), &size, 0))
        Fail(70);
    std::wstring name = CodePageToWide(reinterpret_cast<const char*>(buffer.data()));
    if (name.empty()) Fail(70);
    return name;
}

// Whether a kind-1 provider's export policy (parameter 137) allows
// exportable keys.
bool ExportPolicyAllows(HCRYPTPROV context) {
    const CspFunctionTable& fn = State().fn;
    DWORD size = 0;
    // This query only checks that the parameter is answered; the size is then reset to one DWORD.
    if (!fn.CryptGetProvParam(context, kProvParamExportPolicy, nullptr, &size, 0)) Fail(70);
    DWORD value = 0;
    size = sizeof value;
    if (!fn.CryptGetProvParam(context, kProvParamExportPolicy, reinterpret_cast<uint8_t*>(&value),
                              &size, 0))
        Fail(70);
    // Any other value, zero included, means no exportable key.
    return value == kExportPolicyAllows;
}

// The work of both container creations. A container made here is removed
// again when a later step fails, so a retry meets no half-made container.
void CreateContainer(HCRYPTPROV* keep, const std::wstring& container, std::wstring& uniqueName,
                     const ProviderDescriptor* descriptor, unsigned flags) {
    if (container.empty() || !descriptor) Fail(1);
    bool exists = ContainerExists(container, descriptor);
    // ContainerExists leaves its own failure in the library code; reading it here tells a failed
    // check apart from an absent container.
    if (int code = LibraryError().code()) Fail(code);
    // Thrown before the try block, so an existing container is never passed to RemoveContainer.
    if (exists) Fail(110);

    HCRYPTPROV opened = 0;
    if (int code = AcquireProviderContext(opened, descriptor, &container, flags | kFlagNewKeyset))
        Fail(code);
    // From here a holder owns the context, so every failure below releases it.
    ProviderContext context;
    *context.out() = opened;
    try {
        const CspFunctionTable& fn = State().fn;
        bool exportable = (flags & kFlagExportableKey) != 0;
        // For a kind-1 provider without a kept context, an exportable key is asked for only if the
        // export policy allows it.
        if (!keep && KindOfProviderType(descriptor->type) == 1 && exportable)
            exportable = ExportPolicyAllows(context.get());

        ProviderKey key;
        // An existing key-exchange key is reused. The slot is cleared before generating so the
        // holder never destroys what the failed lookup left there, and a failed generation is 112.
        if (!fn.CryptGetUserKey(context.get(), AT_KEYEXCHANGE, key.out())) {
            *key.out() = 0;
            if (!fn.CryptGenKey(context.get(), AT_KEYEXCHANGE, exportable ? CRYPT_EXPORTABLE : 0,
                                key.out()))
                Fail(112);
        }
        // A new key set that already held a key still has a name to report.
        std::wstring name = UniqueContainerName(context.get());
        // Destroyed explicitly so that a failure is reported as 67 instead of being lost in a
        // destructor.
        key.destroy();
        // With keep, the caller owns the context; otherwise a failed release (34) still removes
        // the container.
        if (keep)
            *keep = context.take();
        else
            context.release();
        // Written last, so on failure the caller's name keeps its old value.
        uniqueName = name;
    } catch (...) {
        // Close our context before the container goes away.
        { ProviderContext drop; *drop.out() = context.take(); }
        // Removal reports nothing, so RunStep returns the failure that led here.
        RemoveContainer(container, *descriptor, flags);
        throw;
    }
}

}  // namespace

namespace {

// The certificate's key-provider information, in a buffer aligned for it.
std::vector<uint64_t> ReadKeyProvInfo(const CERT_CONTEXT* certificate) {
    const CspFunctionTable& fn = State().fn;
    DWORD size = 0;
    // A property smaller than a CRYPT_KEY_PROV_INFO counts as missing, like an absent one (35).
    if (!fn.CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        size < sizeof(CRYPT_KEY_PROV_INFO))
        Fail(35);
    // Rounded up to whole 64-bit words for alignment: 61 bytes give 8 words. The struct's string
    // pointers lead into this buffer, so the buffer must outlive their use.
    std::vector<uint64_t> buffer((size + 7) / 8);
    if (!fn.CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        Fail(35);
    return buffer;
}

}  // namespace

int EnableKeyContextCaching(const CERT_CONTEXT* certificate) {
    return RunStep([&] {
        if (!certificate) Fail(1);
        std::vector<uint64_t> buffer = ReadKeyProvInfo(certificate);
        auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
        // Only dwFlags changes; the rest of the record is written back as it was read.
        info->dwFlags = CERT_SET_KEY_CONTEXT_PROP_ID;
        if (!State().fn.CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, CERT_SET_PROPERTY_INLINE_FLAG, info))
            Fail(42);
    });
}

int AcquireCertificateKeyContext(const CERT_CONTEXT* certificate, HCRYPTPROV& context,
                                 DWORD& keySpec, bool& mustRelease, unsigned flags) {
    return RunStep([&] {
        if (!certificate) Fail(1);
        const CspFunctionTable& fn = State().fn;
        const std::string* pin = LibraryCrypt().storedPin();
        const bool usePin = pin && !(flags & kFlagNoStoredPin);
        const bool verify = (flags & kFlagVerifyContext) != 0;

        int type = 0;
        std::string name;
        DWORD spec = 0;
        // The key-provider information is read only for a verify open or a PIN; otherwise the type
        // stays 0 and the name stays empty.
        if (usePin || verify) {
            std::vector<uint64_t> buffer = ReadKeyProvInfo(certificate);
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
            type = static_cast<int>(info->dwProvType);
            if (info->pwszProvName) name = WideToCodePageAuto(info->pwszProvName);
            spec = info->dwKeySpec;
        }

        ProviderContext opened;
        BOOL callerReleases = 0;
        if (verify) {
            // A missing provider name becomes null, which means the type's default provider; with
            // a PIN the open is silent.
            const std::wstring wideName = CodePageToWide(name);
            if (!fn.CryptAcquireContextW(opened.out(), nullptr, wideName.empty() ? nullptr : wideName.c_str(),
                                         static_cast<DWORD>(type), CRYPT_VERIFYCONTEXT | (usePin ? CRYPT_SILENT : 0)))
                Fail(36);
            callerReleases = 1;
        } else {
            HCRYPTPROV handle = 0;
            // The provider's lookup overwrites spec and reports through callerReleases who owns
            // the context.
            if (!fn.CryptAcquireCertificatePrivateKey(
                    certificate, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | (usePin ? CRYPT_ACQUIRE_SILENT_FLAG : 0),
                    nullptr, &handle, &spec, &callerReleases))
                Fail(36);
            *opened.out() = handle;
        }
        // A context the provider keeps for the certificate is not ours to release.
        struct Keep {
            ProviderContext& context;
            bool ours;
            // Declared after opened, so it runs first on every exit: a provider-owned context is
            // taken out of the holder and never released here.
            ~Keep() {
                if (!ours) context.take();
            }
        } keep{opened, callerReleases != 0};

        if (usePin) {
            // The signature PIN goes only to a type-2 provider named as the type-2 CSP list entry;
            // every other provider gets the key-exchange PIN.
            const CspRecord* listed = FindCspListEntry(2);
            const bool signaturePin = type == 2 && listed && name == listed->name;
            if (!fn.CryptSetProvParam(opened.get(), signaturePin ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                                      reinterpret_cast<const uint8_t*>(pin->c_str()), 0))
                Fail(115);
        }
        // Outputs are written only after the PIN was set, so a failure leaves them untouched.
        keySpec = spec;
        mustRelease = callerReleases != 0;
        context = opened.take();
    });
}

void RemoveContainer(const std::wstring& container, const ProviderDescriptor& descriptor,
                     unsigned flags) {
    HCRYPTPROV ignored = 0;
    DWORD machine = (flags & kFlagMachineKeys) ? CRYPT_MACHINE_KEYSET : 0;
    // With CRYPT_DELETEKEYSET the acquire deletes the container and gives no context to release;
    // its result is ignored.
    State().fn.CryptAcquireContextW(&ignored, container.c_str(), NameOrNull(descriptor),
                                    static_cast<DWORD>(descriptor.type),
                                    CRYPT_DELETEKEYSET | machine);
}

int AcquireProviderContext(HCRYPTPROV& out, const ProviderDescriptor* descriptor,
                           const std::wstring* container, unsigned flags) {
    return RunStep([&] {
        if (!descriptor) Fail(1);
        bool verify = (flags & kFlagVerifyContext) != 0;
        // Only a verify context may go without a container name; a missing descriptor or a missing
        // name both fail with 1.
        if ((!container || container->empty()) && !verify) Fail(1);
        const CspFunctionTable& fn = State().fn;
        bool kindOne = NamesListedKindOne(*descriptor);
        DWORD machine = (flags & kFlagMachineKeys) ? CRYPT_MACHINE_KEYSET : 0;
        bool newKeyset = (flags & kFlagNewKeyset) != 0;

        Pin pin;
        DWORD acquireFlags = 0;
        if (verify) {
            acquireFlags = CRYPT_VERIFYCONTEXT | machine | (newKeyset ? CRYPT_NEWKEYSET : 0);
        } else {
            // The built-in PIN flag wins over a stored PIN; for a provider other than the listed
            // kind-1 one it sets an empty PIN rather than none.
            if (flags & kFlagBuiltInPin) {
                pin.text = kindOne ? DefaultContainerPin() : std::string();
                pin.present = true;
            } else if (const std::string* stored = LibraryCrypt().storedPin();
                       stored && !(flags & kFlagNoStoredPin)) {
                pin.text = *stored;
                pin.present = true;
            }
            // Example: a built-in PIN, a new keyset and a kind-one descriptor give CRYPT_SILENT |
            // CRYPT_NEWKEYSET plus the machine bit, after the step below.
            if (!pin.present) {
                acquireFlags = machine | (newKeyset ? CRYPT_NEWKEYSET : 0);
            } else if (newKeyset && kindOne) {
                // A separate verify context of the same provider gets PP_USE_HARDWARE_RNG first;
                // failures are 36 to open it, 115 to set the parameter and 34 to release it.
                ProviderContext rng;
                if (!fn.CryptAcquireContextW(rng.out(), nullptr, NameOrNull(*descriptor),
                                             static_cast<DWORD>(descriptor->type),
                                             CRYPT_VERIFYCONTEXT))
                    Fail(36);
                if (!fn.CryptSetProvParam(rng.get(), PP_USE_HARDWARE_RNG, nullptr, 0))
                    Fail(115);
                rng.release();
                acquireFlags = CRYPT_SILENT | CRYPT_NEWKEYSET | machine;
            } else if (newKeyset) {
                acquireFlags = CRYPT_NEWKEYSET | machine;
            } else {
                acquireFlags = CRYPT_SILENT | machine;
            }
        }

        ProviderContext context;
        const wchar_t* name = container && !container->empty() ? container->c_str() : nullptr;
        // On failure the slot is cleared so the holder releases nothing.
        if (!fn.CryptAcquireContextW(context.out(), name, NameOrNull(*descriptor),
                                     static_cast<DWORD>(descriptor->type), acquireFlags)) {
            *context.out() = 0;
            Fail(36);
        }
        // Kind-one descriptors get the signature PIN and others the key-exchange PIN; on failure
        // (115) the holder releases the context and Pin wipes its text.
        if (pin.present &&
            !fn.CryptSetProvParam(context.get(),
                                  kindOne ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                                  reinterpret_cast<const uint8_t*>(pin.text.c_str()), 0))
            Fail(115);
        out = context.take();
    });
}

bool ContainerExists(const std::wstring& container, const ProviderDescriptor* descriptor) {
    bool exists = false;
    // The step's code is not returned but stays in the library code for the caller; exists stays
    // false when the step fails early.
    RunStep([&] {
        if (container.empty() || !descriptor) Fail(1);
        ProviderContext context;
        exists = State().fn.CryptAcquireContextW(context.out(), container.c_str(),
                                                 NameOrNull(*descriptor),
                                                 static_cast<DWORD>(descriptor->type),
                                                 CRYPT_SILENT) != 0;
        if (!exists) *context.out() = 0;
        // A failed release sets 34 while exists stays true.
        context.release();
    });
    return exists;
}

int CreateContainerWithKey(const std::wstring& container, std::wstring& uniqueName,
                           const ProviderDescriptor* descriptor, unsigned flags) {
    // No context is kept here, so the kind-1 export-policy check applies.
    return RunStep([&] { CreateContainer(nullptr, container, uniqueName, descriptor, flags); });
}

int CreateContainerKeepContext(HCRYPTPROV& context, const std::wstring& container,
                               std::wstring& uniqueName, const ProviderDescriptor* descriptor,
                               unsigned flags) {
    // Cleared first, so the caller sees 0 whenever creation fails.
    context = 0;
    return RunStep([&] { CreateContainer(&context, container, uniqueName, descriptor, flags); });
}

}  // namespace certreq
