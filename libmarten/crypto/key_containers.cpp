/*
 * Opens, probes and creates key containers of the provider through the calling thread's proxy, and
 * drives the certificate-request library from a text description. Provider types map to a family
 * (1, 2 or 0) and to a display name. Together they decide which acquire flags and whether a
 * default PIN apply when a container is opened. create_key_container checks that the name is free,
 * opens it with the create flag, then ensures an exchange key exists and reports the container's
 * unique name. Every failure surfaces as a CryptoException entry.
 */
#include "crypto/key_containers.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "crypto/cert_request.h"
#include "crypto/certreq/request_builder.h"
#include "crypto/certreq/request_description.h"
#include "crypto/provider_text.h"

using addon_exception::CryptoException;

namespace {

// csp_display_name reads this with at(), so any type outside these six throws std::out_of_range.
const std::map<uint32_t, std::wstring>& CspDisplayNames() {
    // Left to the process at exit.
    static const auto* names = new std::map<uint32_t, std::wstring>{
        {2, L"Infotecs Cryptographic Service Provider"},
        {77, L"Infotecs GOST 2012/512 Cryptographic Service Provider"},
        {78, L"Infotecs GOST 2012/1024 Cryptographic Service Provider"},
        {75, L"Crypto-Pro GOST R 34.10-2001 KC1 CSP"},
        {80, L"Crypto-Pro GOST R 34.10-2012 KC1 CSP"},
        {81, L"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP"},
    };
    return *names;
}

// A null name lets the provider choose the default for the type.
const wchar_t* NameOrNull(const ProviderReference& provider) {
    return provider.name.empty() ? nullptr : provider.name.c_str();
}

// Family 1 types are all in the display table, so the lookup cannot throw here. A family-1
// provider named anything other than its display name (or empty) is treated like the other
// families.
bool FamilyOne(const ProviderReference& provider) {
    if (csp_family(provider.type) != 1) return false;
    if (provider.name.empty() || Utf8OfText(U16OfWide(provider.name)).empty()) return true;
    return provider.name == csp_display_name(provider.type);
}

}  // namespace

std::wstring csp_display_name(uint32_t type) { return CspDisplayNames().at(type); }

// Every type in the display table has a non-zero family: 2, 77 and 78 give 1; 75, 80 and 81 give
// 2; any other type gives 0.
int csp_family(uint32_t type) {
    switch (type) {
        case 2: case 77: case 78: return 1;
        case 75: case 80: case 81: return 2;
        default: return 0;
    }
}

// The environment variable overrides the built-in PIN; the caller receives a copy it is expected
// to wipe, as open_key_container does.
std::string DefaultKeyContainerPin() {
    const char* setting = std::getenv("TANDRIL_DEFAULT_CONTAINER_PIN");
    return setting ? setting : "907581";
}

// A silent acquire that succeeds means the container exists; any failed acquire reads as absent. A
// handle that cannot be released is entry 33 even when the container exists.
bool container_exists(const CryptoProxy& proxy, const std::wstring& name,
                      const ProviderReference& provider) {
    HCRYPTPROV handle = 0;
    bool acquired = proxy.CryptAcquireContextW(&handle, name.c_str(), NameOrNull(provider),
                                               provider.type, CRYPT_SILENT) != FALSE;
    if (handle && !proxy.CryptReleaseContext(handle, 0u)) throw CryptoException(33, 0);
    return acquired;
}

// Flags map to acquire flags. Verify-only ignores the default PIN. Create uses NEWKEYSET, adding
// SILENT and the PIN only for family 1. A plain open with the default PIN is always silent, with
// the PIN only for family 1. Failures are entries 2, 9, 10 and 33.
bool open_key_container(const CryptoProxy& proxy, HCRYPTPROV* handle,
                        const ProviderReference& provider, const std::wstring& name,
                        uint32_t flags) {
    if (!handle) throw CryptoException(2, 0);
    const bool familyOne = FamilyOne(provider);
    const DWORD machine = (flags & kContainerMachineKeySet) ? CRYPT_MACHINE_KEYSET : 0u;
    const bool create = flags & kContainerCreate;
    DWORD acquire = machine;
    std::string pin;
    if (flags & kContainerVerifyOnly) {
        acquire |= CRYPT_VERIFYCONTEXT;
        if (create) acquire |= familyOne ? (CRYPT_NEWKEYSET | CRYPT_SILENT) : CRYPT_NEWKEYSET;
    } else if (create) {
        acquire |= familyOne ? (CRYPT_NEWKEYSET | CRYPT_SILENT) : CRYPT_NEWKEYSET;
        if ((flags & kContainerDefaultPin) && familyOne) pin = DefaultKeyContainerPin();
    } else if (flags & kContainerDefaultPin) {
        acquire |= CRYPT_SILENT;
        if (familyOne) pin = DefaultKeyContainerPin();
    }
    // Family-1 creation first sets PP_USE_HARDWARE_RNG on a separate verify-only context, released
    // before the container itself is acquired.
    if (create && familyOne) {
        ScopedProvider temporary(proxy);
        if (!proxy.CryptAcquireContextW(temporary.out(), nullptr, NameOrNull(provider),
                                        provider.type, CRYPT_VERIFYCONTEXT))
            throw CryptoException(9, 0);
        if (!proxy.CryptSetProvParam(temporary.get(), PP_USE_HARDWARE_RNG, nullptr, 0u))
            throw CryptoException(10, 0);
        if (!proxy.CryptReleaseContext(temporary.release(), 0u)) throw CryptoException(33, 0);
    }
    ScopedProvider opened(proxy);
    if (!proxy.CryptAcquireContextW(opened.out(), name.c_str(), NameOrNull(provider), provider.type,
                                    acquire))
        throw CryptoException(9, 0);
    if (!pin.empty()) {
        bool set = proxy.CryptSetProvParam(opened.get(),
                                           familyOne ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN,
                                           reinterpret_cast<const BYTE*>(pin.c_str()), 0u) != FALSE;
        // The PIN is wiped before a failed set is thrown, so it never outlives this call.
        explicit_bzero(&pin[0], pin.size());
        if (!set) throw CryptoException(10, 0);
    }
    if ((flags & kContainerNoUi) &&
        !proxy.CryptSetProvParam(opened.get(), PP_DELETEKEY, nullptr, 0u))
        throw CryptoException(10, 0);
    *handle = opened.release();
    return true;
}

// unique_name is filled only when a new exchange key had to be generated; an existing key leaves
// it empty. Entry 8 when the name is taken, 12 to 14 for key and parameter failures, 33 when the
// context will not release.
bool create_key_container(const std::wstring& name, std::wstring& unique_name, uint32_t flags,
                          const ProviderReference& provider) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    if (container_exists(proxy, name, provider)) throw CryptoException(8, 0);
    ScopedProvider handle(proxy);
    HCRYPTPROV raw = 0;
    if (!open_key_container(proxy, &raw, provider, name, flags | kContainerCreate))
        throw CryptoException(11, 0);
    handle.reset(raw);
    ScopedKey key(proxy);
    unique_name.clear();
    if (!proxy.CryptGetUserKey(handle.get(), AT_KEYEXCHANGE, key.out())) {
        key.release();
        if (!proxy.CryptGenKey(handle.get(), AT_KEYEXCHANGE,
                               (flags & kContainerExportable) ? CRYPT_EXPORTABLE : 0u, key.out())) {
            key.release();
            throw CryptoException(12, 0);
        }
        DWORD size = 0;
        // Two-call pattern: the first call sizes the buffer, and a zero size counts as failure 13.
        if (!proxy.CryptGetProvParam(handle.get(), PP_UNIQUE_CONTAINER, nullptr, &size, 0u) ||
            size == 0)
            throw CryptoException(13, 0);
        std::string unique(size, '\0');
        if (!proxy.CryptGetProvParam(handle.get(), PP_UNIQUE_CONTAINER,
                                     reinterpret_cast<BYTE*>(&unique[0]), &size, 0u))
            throw CryptoException(13, 0);
        unique_name = utf8_to_wide_or_error(unique.c_str());
    }
    if (!proxy.CryptDestroyKey(key.release())) throw CryptoException(14, 0);
    if (!proxy.CryptReleaseContext(handle.release(), 0u)) throw CryptoException(33, 0);
    return true;
}

// Runs init, parse, build and free in that order; a failing build throws before free is reached.
// The lambda's own throw lies outside its try, so the CryptoException always escapes with the
// step's entry (11, 34, 35 or 36). Answers 1 on success.
int request_from_description(const std::wstring& provider_name, int provider_type,
                             const std::wstring& container, const std::wstring& output_path,
                             unsigned flags, const std::wstring& description) {
    // Each step of the request library answers a code and may still throw; either is its failure.
    auto step = [](int failure, const auto& call) {
        int code = 0;
        try {
            code = call();
        } catch (...) {
            code = -1;
        }
        if (code != 0) throw CryptoException(failure, 0);
    };
    step(11, [] { return InitCertRequestLibrary(); });
    certreq::RequestDescription record;
    step(34, [&] { return certreq::ParseRequestDescription(record, description); });
    const certreq::ProviderDescriptor provider{provider_name, provider_type};
    std::string detail;
    step(35, [&] {
        return certreq::BuildSignedRequest(record, container, provider, output_path, detail, flags);
    });
    step(36, [&] { return certreq::FreeRequestDescription(record); });
    return 1;
}
