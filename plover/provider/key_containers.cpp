/*
 * Finds the key container that holds a certificate's private key and wraps it in a CProviderCSP.
 * createProviderForCertificate calls findKeyContainerForCertificate, which first follows the key
 * provider record on the certificate's copy in the system stores. That copy is found by SHA-1
 * thumbprint through findCertificateInSystemStores. When searchAll is set, the fallback is
 * searchProviders, which opens every container of every provider that supports the key algorithm
 * and compares its exported public key with the certificate's. Each handle is held by a scoped
 * wrapper, so early returns free it, and only the handle found is released to the caller.
 */
#include "provider/key_containers.h"

#include <openssl/sha.h>

#include <cstring>

#include "der/der_path.h"
#include "provider/scoped_handle.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// findCertificateInSystemStores searches these stores in this order within each location.
const char* const kStoreNames[] = {"My", "CA", "Root", "AddressBook"};

// The provider types whose container names containerNameToU16 may read as Windows-1251.
bool isGostType(DWORD type) { return type == 75 || type == 80 || type == 81; }

// Text that pathToUtf8 cannot convert gives an empty string.
std::string toUtf8Joined(const std::u16string& text) {
    std::string out;
    return pathToUtf8(text, &out) ? out : std::string();
}

std::wstring wideOf(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// The public-key algorithm OID and key bits of a certificate context.
bool certificateKey(PCCERT_CONTEXT certificate, std::string* oid, std::vector<uint8_t>* bits) {
    const CERT_PUBLIC_KEY_INFO& info = certificate->pCertInfo->SubjectPublicKeyInfo;
    // A key without an algorithm OID counts as absent, so searchProviders gives up on that
    // certificate.
    if (!info.Algorithm.pszObjId) return false;
    *oid = info.Algorithm.pszObjId;
    bits->assign(info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
    return true;
}

HCRYPTPROV openContainer(const CryptoProxy& proxy, const std::wstring& container, const wchar_t* providerName,
                         DWORD providerType, DWORD flags) {
    HCRYPTPROV handle = 0;
    // Returns 0 on failure, so callers test the handle rather than a status.
    if (!proxy.CryptAcquireContextW(&handle, container.c_str(), providerName, providerType, flags)) return 0;
    return handle;
}

// Asks for the signature key first; when that fails, the container is taken to hold an exchange
// key without a check. release drops the handle from the wrapper, so the output of a failed call
// is never destroyed.
DWORD keySpecOf(const CryptoProxy& proxy, HCRYPTPROV handle) {
    ScopedKey key(proxy);
    if (proxy.CryptGetUserKey(handle, AT_SIGNATURE, key.out())) return AT_SIGNATURE;
    key.release();
    return AT_KEYEXCHANGE;
}

// Through the certificate's key provider record in the system stores.
HCRYPTPROV openFromStores(const CryptoProxy& proxy, PCCERT_CONTEXT certificate, bool silent, DWORD* keySpec) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    // The SHA-1 of the whole encoded certificate is the thumbprint the stores are searched by.
    SHA1(certificate->pbCertEncoded, certificate->cbCertEncoded, digest);
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_SHA1_HASH;
    id.HashId.cbData = sizeof digest;
    id.HashId.pbData = digest;
    ScopedCertContext stored(proxy, findCertificateInSystemStores(proxy, &id));
    if (!stored) return 0;
    HCRYPTPROV handle = 0;
    DWORD size = 0;
    // The first call gets the property's size and the second its contents; a certificate without
    // the property, or with size 0, opens nothing.
    if (proxy.CertGetCertificateContextProperty(stored.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size) {
        std::vector<uint8_t> buffer(size);
        if (proxy.CertGetCertificateContextProperty(stored.get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
            // A record with provider type 0 or an empty container name is ignored.
            if (info->dwProvType != 0 && info->pwszContainerName && info->pwszContainerName[0]) {
                // Only the machine-keyset bit of the record's flags is kept, and CRYPT_SILENT is
                // added when silent is set.
                DWORD flags = (info->dwFlags & CRYPT_MACHINE_KEYSET) | (silent ? CRYPT_SILENT : 0);
                handle = openContainer(proxy, info->pwszContainerName, info->pwszProvName, info->dwProvType, flags);
                // keySpec is written only when a container opened.
                if (handle) *keySpec = keySpecOf(proxy, handle);
            }
        }
    }
    return handle;
}

// Every container of every provider that knows the key algorithm, compared by public key.
HCRYPTPROV searchProviders(const CryptoProxy& proxy, PCCERT_CONTEXT certificate, bool silent, DWORD* keySpec) {
    std::string keyOid;
    std::vector<uint8_t> keyBits;
    if (!certificateKey(certificate, &keyOid, &keyBits)) return 0;
    // The cast exists only for isAlgorithmSupported, which takes a non-const proxy.
    CryptoProxy& mutableProxy = const_cast<CryptoProxy&>(proxy);
    for (DWORD index = 0;; ++index) {
        wchar_t name[2048 / sizeof(wchar_t)] = {};
        DWORD type = 0, nameSize = sizeof name;
        // Providers are enumerated by index until the call fails, and that failure ends the whole
        // search with 0.
        if (!proxy.CryptEnumProvidersW(index, nullptr, 0, &type, name, &nameSize)) return 0;
        // Entries of type 0 are skipped.
        if (type == 0) continue;
        ScopedProvider verify(proxy);
        // A verify context needs no container; it serves only to check the algorithm and to list
        // container names.
        if (!proxy.CryptAcquireContextW(verify.out(), nullptr, name, type, CRYPT_VERIFYCONTEXT)) {
            verify.release();
            continue;
        }
        HCRYPTPROV match = 0;
        if (isAlgorithmSupported(&mutableProxy, verify.get(), keyOid, algkind::kSignature)) {
            DWORD size = 0;
            // The CRYPT_FIRST call with a null buffer reports the size used for every name that
            // follows.
            if (proxy.CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST)) {
                std::vector<char> buffer(size + 1);
                for (DWORD flags = CRYPT_FIRST; !match; flags = CRYPT_NEXT) {
                    // The buffer is one byte larger than that size and zero-filled each time, so
                    // the name stays terminated, and strnlen still stops at the buffer's end.
                    DWORD length = size + 1;
                    std::fill(buffer.begin(), buffer.end(), '\0');
                    if (!proxy.CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.data()),
                                                 &length, flags))
                        break;
                    std::string container(buffer.data(), strnlen(buffer.data(), buffer.size()));
                    // An empty name is skipped and the enumeration goes on.
                    if (container.empty()) continue;
                    std::wstring wide = wideOf(containerNameToU16(container, type));
                    ScopedProvider opened(proxy, openContainer(proxy, wide, name, type, silent ? CRYPT_SILENT : 0));
                    // A container that fails to open is skipped.
                    if (!opened) continue;
                    std::vector<uint8_t> bits;
                    std::string oid;
                    DWORD spec = 0;
                    // A match needs both the key bits and the OID to be equal. The handle is then
                    // released from its wrapper and returned, and every other opened container is
                    // closed when its wrapper leaves scope.
                    if (exportContainerPublicKey(proxy, opened.get(), &bits, &oid, &spec) && bits == keyBits &&
                        oid == keyOid) {
                        match = opened.release();
                        *keySpec = spec;
                    }
                }
            }
        }
        // The verify context is freed before returning or moving on to the next provider.
        verify.reset();
        if (match) return match;
    }
}

}  // namespace

// Whether the bytes are UTF-8 throughout (ASCII included).
static bool isUtf8(const std::string& bytes) {
    // Decoding strictly and then re-encoding gives back the same bytes only when they were valid
    // UTF-8.
    std::u16string decoded = utf8ToU16Strict(bytes.data(), bytes.size());
    return toUtf8Joined(decoded) == bytes;
}

std::u16string containerNameToU16(const std::string& name, DWORD providerType) {
    std::u32string wide;
    // Windows-1251 Cyrillic is almost never valid UTF-8, so a name that is valid UTF-8 (as some
    // providers of these types give) is read as such.
    if (isGostType(providerType) && !isUtf8(name)) {
        cp1251ToUcs4(name.data(), static_cast<int>(name.size()), &wide);
        return ucs4ToU16(wide);
    }
    // Names from all other provider types, and names of the listed types that are valid UTF-8, are
    // decoded as UTF-8.
    return utf8ToU16Strict(name.data(), name.size());
}

PCCERT_CONTEXT findCertificateInSystemStores(const CryptoProxy& proxy, CERT_ID* id) {
    // Current-user stores are searched before local-machine ones, stores that fail to open are
    // skipped, and the first match is returned. The caller owns the returned context, which
    // openFromStores wraps in ScopedCertContext.
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        for (const char* storeName : kStoreNames) {
            ScopedCertStore store(proxy, proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                                             location | CERT_STORE_READONLY_FLAG, storeName));
            if (!store) continue;
            PCCERT_CONTEXT found =
                proxy.CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_CERT_ID, id, nullptr);
            if (found) return found;
        }
    }
    return nullptr;
}

bool exportContainerPublicKey(const CryptoProxy& proxy, HCRYPTPROV container, std::vector<uint8_t>* keyBits,
                              std::string* keyOid, DWORD* keySpec) {
    // The signature key is tried before the exchange key; the first that exports wins, and keySpec
    // reports which one it was.
    for (DWORD spec : {static_cast<DWORD>(AT_SIGNATURE), static_cast<DWORD>(AT_KEYEXCHANGE)}) {
        DWORD size = 0;
        // A failing size query, or a size of 0, moves on to the next key spec.
        if (!proxy.CryptExportPublicKeyInfo(container, spec, kEncoding, nullptr, &size) || size == 0) continue;
        std::vector<uint8_t> buffer(size);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
        if (!proxy.CryptExportPublicKeyInfo(container, spec, kEncoding, info, &size)) continue;
        // A missing algorithm OID gives an empty string.
        keyBits->assign(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
        *keyOid = info->Algorithm.pszObjId ? info->Algorithm.pszObjId : "";
        *keySpec = spec;
        return true;
    }
    return false;
}

HCRYPTPROV findKeyContainerForCertificate(const CryptoProxy& proxy, PCCERT_CONTEXT certificate, bool searchAll,
                                          bool silent, DWORD* keySpec) {
    // A null certificate gives 0 and leaves keySpec untouched.
    if (!certificate) return 0;
    HCRYPTPROV handle = openFromStores(proxy, certificate, silent, keySpec);
    // searchProviders runs only when the stores gave nothing and searchAll is set.
    if (!handle && searchAll) handle = searchProviders(proxy, certificate, silent, keySpec);
    return handle;
}

CProviderCSP* createProviderForCertificate(CryptoProxy* proxy, PCCERT_CONTEXT certificate, bool silent, int* error) {
    DWORD keySpec = 0;
    // searchAll is true here, so both lookups can run.
    ScopedProvider handle(*proxy, findKeyContainerForCertificate(*proxy, certificate, true, silent, &keySpec));
    // When no container is found, null is returned and error is not set.
    if (!handle) return nullptr;
    const char* der = reinterpret_cast<const char*>(certificate->pbCertEncoded);
    size_t t, co, cl, ot, oco, ocl;
    // Locates the DER element at that tag path; when it is absent, null is returned with error
    // untouched and the wrapper closes the container.
    if (!findDerPath(der, 0, certificate->cbCertEncoded, "30/30/30[5]/30", &t, &co, &cl)) return nullptr;
    std::string keyOid;
    // Looks for an OBJECT IDENTIFIER (tag 06) inside a SEQUENCE (tag 30) between t and the
    // element's end at co + cl.
    if (findDerPath(der, t, co + cl, "30/06", &ot, &oco, &ocl))
        derOidToText(certificate->pbCertEncoded + oco, static_cast<unsigned>(ocl), &keyOid);
    // An OID that is missing, or that derOidToText leaves empty, sets kUnknownAlgorithm whenever
    // error is non-null.
    if (keyOid.empty()) {
        if (error) *error = status::kUnknownAlgorithm;
        return nullptr;
    }
    // The flags returned for the element's algorithm parameters choose the digest OID, and an
    // empty digest OID is passed as null.
    int flags = logAlgorithmParameters(certificate->pbCertEncoded + t, static_cast<unsigned>(co + cl - t));
    std::string digestOid;
    getGostDigestOid(flags, &digestOid);
    // The provider object owns the handle from here, failures of its constructor included.
    return new CProviderCSP(proxy, handle.release(), static_cast<int>(keySpec), keyOid.c_str(),
                            digestOid.empty() ? nullptr : digestOid.c_str(), flags);
}

}  // namespace plover
