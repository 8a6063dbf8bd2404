/*
 * Provider-side work of StlCryptoManager. init binds a CryptoProxy to the provider libraries, may
 * acquire a verify-only context, and loads the default maps from key algorithm to hash and
 * encryption candidates. Algorithm setters resolve names to OIDs and test them against that
 * provider. Hashing and signature checks choose a provider by digest and key, caching extra
 * providers in m_digestProviders; key containers are cached per certificate DER in m_keyContainers
 * and receive the password as a PIN. The same proxy serves certificate stores, chain policy checks
 * and certificate extraction from CMS messages. init must run first, because nearly everything
 * dereferences m_proxy. The destructor wipes the password and releases every cached context.
 */
#include "managers/crypto_manager.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "managers/signing.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "util/files.h"
#include "util/ossl_helpers.h"
#include "provider/scoped_handle.h"
#include "provider/key_containers.h"
#include "provider/providers.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// Each row holds a key algorithm OID, its hash candidates and its encryption candidates.
// Candidates separated by ';' are tried in order by pickAlgorithmFromMap.
const char* const kDefaultMaps[][3] = {
    {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1;1.3.14.3.2.26", "1.2.840.113549.3.7"},
    {"1.2.643.2.2.19", "1.2.643.2.2.9", "1.2.643.2.2.21"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.5.1;1.2.643.2.2.21"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", "1.2.643.7.1.1.5.1;1.2.643.2.2.21"},
};

// Fallback name-to-OID pairs, used by resolveAlgorithmOid when the provider yields no OID for a
// name.
const std::pair<const char*, const char*> kAlgorithmNames[] = {
    {"SHA-256", "2.16.840.1.101.3.4.2.1"},
    {"GOST 28147-89", "1.2.643.2.2.21"},
    {"GOST R 34.11-94", "1.2.643.2.2.9"},
};

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Checks only the characters, which must be digits and dots in a non-empty text; the shape of the
// OID is not checked.
bool isDottedOid(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

// Stored values are joined text, so each is split back into a list, for example "a;b" into {"a",
// "b"}.
AlgorithmMap readMap(const std::map<std::string, std::string>& map) {
    AlgorithmMap out;
    for (const auto& entry : map) {
        std::vector<std::u16string> list;
        for (const std::string& oid : splitCandidates(entry.second)) list.push_back(utf8ToU16(oid.c_str()));
        out[utf8ToU16(entry.first.c_str())] = list;
    }
    return out;
}

// Joins each list with ';'. An empty list becomes an empty string, which readMap later returns as
// an empty list.
std::map<std::string, std::string> writeMap(const AlgorithmMap& map) {
    std::map<std::string, std::string> out;
    for (const auto& entry : map) {
        std::string text;
        for (const std::u16string& oid : entry.second) {
            if (!text.empty()) text += ';';
            text += u16ToUtf8(oid);
        }
        out[u16ToUtf8(entry.first)] = text;
    }
    return out;
}

// Logs the message, then the proxy's last error number.
void traceError(const CryptoProxy& proxy, const char* what) {
    logLine(what);
    logNumber(proxy.getLastError());
}

// A provider hash object, destroyed with the scope.
class CspHash {
public:
    // On a failed create, the handle wrapper gives up whatever the call left in it, so its
    // destructor will not destroy a hash that was never made.
    CspHash(const CryptoProxy& proxy, HCRYPTPROV provider, ALG_ID alg) : m_proxy(proxy), m_hash(proxy) {
        if (!m_proxy.CryptCreateHash(provider, alg, 0, 0, m_hash.out())) {
            m_hash.release();
            traceError(m_proxy, "CryptCreateHash error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
    }
    CspHash(const CspHash&) = delete;
    CspHash& operator=(const CspHash&) = delete;

    void update(const std::vector<uint8_t>& data) {
        logLine("CryptHashData");
        if (!m_proxy.CryptHashData(m_hash.get(), data.data(), static_cast<DWORD>(data.size()), 0)) {
            traceError(m_proxy, "CryptHashData error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
    }
    // Two queries: HP_HASHSIZE sizes the buffer, then HP_HASHVAL fills it, and the buffer is
    // trimmed to the length the provider reports.
    void finish(std::vector<uint8_t>* out) {
        DWORD size = 0, sizeLength = sizeof size;
        if (!m_proxy.CryptGetHashParam(m_hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0)) {
            traceError(m_proxy, "CryptGetHashParam error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
        out->resize(size);
        if (!m_proxy.CryptGetHashParam(m_hash.get(), HP_HASHVAL, out->data(), &size, 0)) {
            traceError(m_proxy, "CryptGetHashParam error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
        out->resize(size);
    }
    HCRYPTHASH handle() const { return m_hash.get(); }

private:
    const CryptoProxy& m_proxy;
    ScopedHash m_hash;
};

// Failures that are not the provider's verdict on a signature: reported as unclassified.
struct VerifierSetupError : std::runtime_error {
    explicit VerifierSetupError(const char* what) : std::runtime_error(what) {}
};

// Imports a certificate's SubjectPublicKeyInfo into the provider.
void importCertificatePublicKey(const CryptoProxy& proxy, StlCryptoCert* certificate, HCRYPTPROV provider,
                                HCRYPTKEY* key) {
    // A null certificate, a missing X509 object and an unreadable key all end in
    // VerifierSetupError, not in a provider code.
    X509* x509 = certificate ? certificate->getX509() : nullptr;
    X509_PUBKEY* pub = x509 ? X509_get_X509_PUBKEY(x509) : nullptr;
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* alg = nullptr;
    if (!pub || !X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLength, &alg, pub))
        throw VerifierSetupError("certificate key unreadable");
    // The algorithm OID in dotted numeric form (the final argument 1), limited to 128 bytes.
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, algorithm, 1) <= 0) throw VerifierSetupError("certificate key unreadable");
    const ASN1_OBJECT* ignored = nullptr;
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&ignored, &parameterType, &parameter, alg);
    std::vector<uint8_t> parameters;
    // Only SEQUENCE parameters are passed on; absent or other parameter types leave the parameter
    // blob empty.
    if (parameterType == V_ASN1_SEQUENCE) {
        const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(parameter);
        parameters.assign(ASN1_STRING_get0_data(seq), ASN1_STRING_get0_data(seq) + ASN1_STRING_length(seq));
    }
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = oid;
    info.Algorithm.Parameters.cbData = static_cast<DWORD>(parameters.size());
    info.Algorithm.Parameters.pbData = parameters.empty() ? nullptr : parameters.data();
    info.PublicKey.cbData = static_cast<DWORD>(bitsLength);
    // The key bits point into the certificate's own data and the OID and parameters point to
    // locals, all of which outlive the import call that reads them.
    info.PublicKey.pbData = const_cast<BYTE*>(bits);
    info.PublicKey.cUnusedBits = 0;
    if (!proxy.CryptImportPublicKeyInfo(provider, kEncoding, &info, key)) throw VerifierSetupError("key import failed");
}

// Imports the certificate's key, hashes the data with it, then asks the provider to verify. A
// provider rejection is thrown as StlCryptoException carrying the provider's last error, while
// every step before that throws VerifierSetupError.
class CspSignatureVerifier {
public:
    CspSignatureVerifier(const CryptoProxy& proxy, HCRYPTPROV provider, ALG_ID alg, StlCryptoCert* certificate)
        : m_proxy(proxy), m_key(proxy), m_hash(proxy) {
        importCertificatePublicKey(m_proxy, certificate, provider, m_key.out());
        if (!m_proxy.CryptCreateHash(provider, alg, 0, 0, m_hash.out())) {
            m_hash.release();
            traceError(m_proxy, "CryptCreateHash error: ");
            throw VerifierSetupError("hash creation failed");
        }
    }
    CspSignatureVerifier(const CspSignatureVerifier&) = delete;
    CspSignatureVerifier& operator=(const CspSignatureVerifier&) = delete;

    void update(const std::vector<uint8_t>& data) {
        logLine("CryptHashData");
        if (!m_proxy.CryptHashData(m_hash.get(), data.data(), static_cast<DWORD>(data.size()), 0)) {
            traceError(m_proxy, "CryptHashData error: ");
            throw VerifierSetupError("hash update failed");
        }
    }
    void verify(const std::vector<uint8_t>& signature) {
        // The bytes are reversed before the provider sees them, because CryptoAPI takes signature
        // values least significant byte first.
        std::vector<uint8_t> reversed(signature.rbegin(), signature.rend());
        if (!m_proxy.CryptVerifySignatureA(m_hash.get(), reversed.data(), static_cast<DWORD>(reversed.size()), m_key.get(),
                                           nullptr, 0))
            throw StlCryptoException(static_cast<int>(m_proxy.getLastError()));
    }

private:
    const CryptoProxy& m_proxy;
    // Declared key first: the hash made with it goes first.
    ScopedKey m_key;
    ScopedHash m_hash;
};

}  // namespace

// NUL, newline, comma and semicolon all separate candidates, and empty pieces are dropped, so
// "a;;b," gives {"a", "b"} and "" gives an empty list.
std::vector<std::string> splitCandidates(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == '\0' || c == '\n' || c == ',' || c == ';') {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

// Copies each UTF-16 unit into one wchar_t with no conversion, so a surrogate pair stays as two
// units.
std::wstring toProviderWide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// The password is wiped before anything is released. Contexts are released only when a proxy was
// bound, since init may have thrown before binding one.
StlCryptoManager::~StlCryptoManager() {
    if (!m_password.empty()) OPENSSL_cleanse(&m_password[0], m_password.size() * sizeof(char16_t));
    releaseKeyContainers();
    if (m_proxy) {
        for (auto& entry : m_digestProviders) m_proxy->CryptReleaseContext(entry.second, 0);
        if (m_provider) m_proxy->CryptReleaseContext(m_provider, 0);
    }
}

void StlCryptoManager::init(const std::u16string& providerName, const std::u16string& libraryPaths, int providerType,
                            int interactiveMode, int compatibilityVersion) {
    // The proxy is bound before it is stored, so a failing bindProvider leaves m_proxy as it was.
    auto proxy = std::make_unique<CryptoProxy>();
    bindProvider(libraryPaths, proxy.get());
    m_proxy = std::move(proxy);
    m_compatibilityVersion = compatibilityVersion;
    // A context is acquired only when a provider name or type is given; CRYPT_VERIFYCONTEXT opens
    // it without access to private keys. Otherwise m_provider stays 0, and algorithm checks then
    // search for providers as needed.
    if (!providerName.empty() || providerType != 0) {
        std::wstring name = toProviderWide(providerName);
        HCRYPTPROV handle = 0;
        if (!m_proxy->CryptAcquireContextW(&handle, nullptr, name.c_str(), static_cast<DWORD>(providerType),
                                           CRYPT_VERIFYCONTEXT))
            throw StlCryptoException(status::kNoProviderContext);
        m_provider = handle;
        m_providerType = providerType;
        std::unique_ptr<StlCryptoModuleInfo> info(StlCryptoModuleInfo::describe(*m_proxy, m_provider));
        info->getModuleName(&m_providerName);
    }
    m_interactiveMode = interactiveMode;
    // The defaults below are applied on every successful init, replacing earlier settings and any
    // custom maps.
    m_inclSignerCert = 3;
    m_flags = 0;
    m_hashMap.clear();
    m_encryptMap.clear();
    for (const auto& row : kDefaultMaps) {
        m_hashMap[row[0]] = row[1];
        m_encryptMap[row[0]] = row[2];
    }
}

// An unchanged value returns at once. With a provider, the value must resolve to an OID that the
// provider supports for this kind, or kUnknownAlgorithm is raised; without one, any value is
// stored. The class arguments are the CryptoAPI algorithm class bits, matched against aiAlgid &
// 0xE000.
int StlCryptoManager::setAlgorithm(std::u16string* field, const std::u16string& value, unsigned algClass, int kind) {
    if (value == *field) return 0;
    if (m_provider) {
        std::string oid = resolveAlgorithmOid(value, algClass);
        if (!isAlgorithmSupported(m_proxy.get(), m_provider, oid, kind))
            throw StlCryptoException(status::kUnknownAlgorithm);
    }
    *field = value;
    return 0;
}

int StlCryptoManager::getHashAlgorithm(std::u16string* out) {
    *out = m_hashAlgorithm;
    return 0;
}
int StlCryptoManager::setHashAlgorithm(const std::u16string& value) {
    return setAlgorithm(&m_hashAlgorithm, value, 0x8000, algkind::kDigest);
}
int StlCryptoManager::getSignAlgorithm(std::u16string* out) {
    *out = m_signAlgorithm;
    return 0;
}
int StlCryptoManager::setSignAlgorithm(const std::u16string& value) {
    return setAlgorithm(&m_signAlgorithm, value, 0x2000, algkind::kSignature);
}
int StlCryptoManager::getEncryptAlgorithm(std::u16string* out) {
    *out = m_encryptAlgorithm;
    return 0;
}
int StlCryptoManager::setEncryptAlgorithm(const std::u16string& value) {
    return setAlgorithm(&m_encryptAlgorithm, value, 0x6000, algkind::kEncryption);
}

int StlCryptoManager::getInclSignerCert(int* out) {
    *out = m_inclSignerCert;
    return 0;
}
int StlCryptoManager::setInclSignerCert(int value) {
    // Values outside 1..4 return an error code without throwing, and the old value stays.
    if (value < 1 || value > 4) return status::kBadInclSignerCert;
    m_inclSignerCert = value;
    return 0;
}

int StlCryptoManager::getIncludeData(bool* out) {
    *out = (m_flags & 0x10) != 0;
    return 0;
}
int StlCryptoManager::setIncludeData(bool value) {
    // Bit 0x10 of m_flags alone holds the include-data setting.
    m_flags = value ? (m_flags | 0x10) : (m_flags & ~0x10);
    return 0;
}

int StlCryptoManager::getPrivateKeyAccessPassword(std::u16string* out) {
    *out = m_password;
    return 0;
}
int StlCryptoManager::setPrivateKeyAccessPassword(const std::u16string& value) {
    // A non-empty password is refused in interactive mode 1; an empty one is always accepted.
    if (!value.empty() && m_interactiveMode == 1) return status::kPasswordInteractive;
    if (!m_password.empty()) OPENSSL_cleanse(&m_password[0], m_password.size() * sizeof(char16_t));
    m_password = value;
    releaseKeyContainers();  // so that the new password reaches freshly opened containers
    return 0;
}

int StlCryptoManager::getInteractiveMode(int* out) {
    *out = m_interactiveMode;
    return 0;
}

int StlCryptoManager::getTimestampServersAddresses(std::vector<std::u16string>* out) {
    *out = m_timestampServers;
    return 0;
}
int StlCryptoManager::setTimestampServersAddresses(const std::vector<std::u16string>& value) {
    m_timestampServers = value;
    return 0;
}

// Maps are stored as joined text, so a round trip normalises them: a stored "a;;b" is returned as
// {"a", "b"}.
int StlCryptoManager::getMapKeyAlgToHashAlg(AlgorithmMap* out) {
    *out = readMap(m_hashMap);
    return 0;
}
int StlCryptoManager::setMapKeyAlgToHashAlg(const AlgorithmMap& value) {
    m_hashMap = writeMap(value);
    return 0;
}
int StlCryptoManager::getMapKeyAlgToEncryptAlg(AlgorithmMap* out) {
    *out = readMap(m_encryptMap);
    return 0;
}
int StlCryptoManager::setMapKeyAlgToEncryptAlg(const AlgorithmMap& value) {
    m_encryptMap = writeMap(value);
    return 0;
}

int StlCryptoManager::getCryptoModuleInfo(IStlCryptoModuleInfo** out) {
    return runSlot([&] {
        // Without a provider context, *out is left untouched and the result is still 0.
        if (m_provider) *out = StlCryptoModuleInfo::describe(*m_proxy, m_provider);
        return 0;
    });
}

// Tries in order: empty text gives an empty OID, dotted text is returned as is, and anything else
// needs a provider. The provider's algorithms of the same class are then matched by
// case-insensitive name and mapped through CertAlgIdToOID, with the fallback table consulted next.
// Only when the provider knew the name but gave no OID is the extended list searched, for a dotted
// long name. If none of this yields an OID, kUnknownAlgorithm is raised.
std::string StlCryptoManager::resolveAlgorithmOid(const CryptoProxy& proxy, HCRYPTPROV provider,
                                                  const std::u16string& text, unsigned algClass) {
    std::string name = u16ToUtf8(text);
    if (name.empty()) return {};
    if (isDottedOid(name)) return name;
    if (!provider) throw StlCryptoException(status::kUnknownAlgorithm);
    std::string oid;
    bool nameFound = false;
    auto sameName = [&](const CHAR* field, size_t size) {
        // The provider's name fields are bounded by their size with strnlen, so a name that fills
        // the field without a NUL is still read correctly.
        return strcasecmp(std::string(field, strnlen(field, size)).c_str(), name.c_str()) == 0;
    };
    enumerateProviderAlgorithmsOrRaise<PROV_ENUMALGS>(proxy, provider, PP_ENUMALGS, [&](const PROV_ENUMALGS& r) {
        if ((r.aiAlgid & 0xE000u) != algClass || !sameName(r.szName, sizeof r.szName)) return false;
        LPCSTR found = proxy.CertAlgIdToOID(r.aiAlgid);
        if (found && *found) oid = found;
        else nameFound = true;
        return true;
    });
    // The table is consulted even when the provider does not list the name, so a name found only
    // in kAlgorithmNames still resolves.
    if (oid.empty()) {
        for (const auto& row : kAlgorithmNames) {
            if (strcasecmp(row.first, name.c_str()) == 0) {
                oid = row.second;
                break;
            }
        }
    }
    if (oid.empty() && nameFound) {
        enumerateProviderAlgorithmsOrRaise<PROV_ENUMALGS_EX>(proxy, provider, PP_ENUMALGS_EX, [&](const PROV_ENUMALGS_EX& r) {
            if ((r.aiAlgid & 0xE000u) != algClass || !sameName(r.szName, sizeof r.szName)) return false;
            std::string longName(r.szLongName, strnlen(r.szLongName, sizeof r.szLongName));
            if (isDottedOid(longName)) oid = longName;
            return true;
        });
    }
    if (oid.empty()) throw StlCryptoException(status::kUnknownAlgorithm);
    return oid;
}

// With a provider, returns that provider and the first candidate it supports. Without one, returns
// the first provider that findProviderForAlgorithm finds for a candidate, which this method does
// not cache. Returns 0 and leaves *oid alone when the key is empty, unmapped or nothing is
// supported.
HCRYPTPROV StlCryptoManager::pickAlgorithmFromMap(HCRYPTPROV provider, const std::string& keyOid, int kind,
                                                  const std::map<std::string, std::string>& map, std::string* oid) const {
    if (keyOid.empty()) return 0;
    auto it = map.find(keyOid);
    if (it == map.end()) return 0;
    for (const std::string& candidate : splitCandidates(it->second)) {
        if (provider) {
            if (isAlgorithmSupported(m_proxy.get(), provider, candidate, kind)) {
                *oid = candidate;
                return provider;
            }
        } else if (HCRYPTPROV found = findProviderForAlgorithm(m_proxy.get(), candidate, kind)) {
            *oid = candidate;
            return found;
        }
    }
    return 0;
}

bool StlCryptoManager::firstAlgorithmFromMap(const std::string& keyOid, const std::map<std::string, std::string>& map,
                                             std::string* oid) {
    if (keyOid.empty()) return false;
    auto it = map.find(keyOid);
    if (it == map.end()) return false;
    *oid = it->second.substr(0, it->second.find_first_of(std::string("\0\n,;", 4)));
    return !oid->empty();
}

// Checks the main provider first, then the cache keyed by the bare digest OID, then searches. Only
// successful searches are cached, so a failed search repeats on every call.
HCRYPTPROV StlCryptoManager::providerForDigest(const std::string& digestOid) {
    if (m_provider && isAlgorithmSupported(m_proxy.get(), m_provider, digestOid, algkind::kDigest)) return m_provider;
    auto it = m_digestProviders.find(digestOid);
    if (it != m_digestProviders.end()) return it->second;
    HCRYPTPROV found = findProviderForAlgorithm(m_proxy.get(), digestOid, algkind::kDigest);
    if (found) m_digestProviders[digestOid] = found;
    return found;
}

HCRYPTPROV StlCryptoManager::providerForKey(StlCryptoCert* certificate, const std::string& digestOid) {
    std::u16string keyOid;
    if (!certificate || certificate->getPublicKeyAlgorithm(&keyOid) != 0 || keyOid.empty()) return providerForDigest(digestOid);
    std::string key = u16ToUtf8(keyOid);
    auto usable = [&](HCRYPTPROV p) {
        return p && isAlgorithmSupported(m_proxy.get(), p, digestOid, algkind::kDigest) &&
               isAlgorithmSupported(m_proxy.get(), p, key, algkind::kSignature);
    };
    // A provider that hashes the digest but cannot take the key (a 512-bit key in a 256-bit
    // provider) would refuse the key import: the key decides first.
    if (usable(m_provider)) return m_provider;
    // Shares m_digestProviders with digest-only entries; the '|' keeps key-and-digest entries
    // apart from those keyed by a bare OID.
    std::string cacheKey = key + "|" + digestOid;
    auto it = m_digestProviders.find(cacheKey);
    if (it != m_digestProviders.end()) return it->second;
    ScopedProvider found(*m_proxy, findProviderForAlgorithm(m_proxy.get(), key, algkind::kSignature));
    // The scoped handle releases a provider that takes the key but cannot hash the digest.
    if (found && !isAlgorithmSupported(m_proxy.get(), found.get(), digestOid, algkind::kDigest)) found.reset();
    // Falls back to a digest-only provider, whose key import may then fail with
    // VerifierSetupError.
    if (!found) return providerForDigest(digestOid);
    // The cache takes ownership; the destructor releases it with the other digest providers.
    return m_digestProviders[cacheKey] = found.release();
}

void StlCryptoManager::hashImpl(HCRYPTPROV provider, const std::vector<uint8_t>& data, const std::string& digestOid,
                                std::vector<uint8_t>* out) {
    logLine("StlCryptoManager::hashImpl 1");
    // The size cap is checked before any provider work.
    if (data.size() > status::kMaxDataSize) throw StlCryptoException(status::kTooLarge);
    ALG_ID alg = algorithmIdForOid(m_proxy.get(), provider, digestOid, algkind::kDigest);
    if (alg == 0) throw StlCryptoException(status::kUnknownAlgorithm);
    HCRYPTPROV use = provider ? provider : providerForDigest(digestOid);
    if (!use) throw StlCryptoException(status::kUnknownAlgorithm);
    CspHash hash(*m_proxy, use, alg);
    hash.update(data);
    hash.finish(out);
}

void StlCryptoManager::verifySignature(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                                       const std::string& digestOid, StlCryptoCert* certificate) {
    ALG_ID alg = algorithmIdForOid(m_proxy.get(), m_provider, digestOid, algkind::kDigest);
    if (alg == 0) throw StlCryptoException(status::kUnknownAlgorithm);
    HCRYPTPROV use = providerForKey(certificate, digestOid);
    if (!use) throw StlCryptoException(status::kUnknownAlgorithm);
    // Setup failures and a provider rejection leave this method as different exception types, see
    // CspSignatureVerifier.
    CspSignatureVerifier verifier(*m_proxy, use, alg, certificate);
    verifier.update(data);
    verifier.verify(signature);
}

void StlCryptoManager::setContainerPin(HCRYPTPROV container, const std::u16string& pin) const {
    std::string utf8 = u16ToUtf8(pin);
    int refused = 0;
    // Both PINs are set. A failure is ignored when the PIN is empty; otherwise the first refusal
    // stops the loop, with one provider code mapped to kPinRefused and any other passed on as the
    // raw code.
    for (DWORD param : {32u, 33u}) {  // PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN
        if (m_proxy->CryptSetProvParam(container, param, reinterpret_cast<const BYTE*>(utf8.c_str()), 0)) continue;
        if (pin.empty()) continue;
        uint32_t code = m_proxy->getLastError();
        refused = code == 0x8009000Au ? status::kPinRefused : static_cast<int>(code);
        break;
    }
    // The PIN's copy does not outlive its use.
    if (!utf8.empty()) OPENSSL_cleanse(&utf8[0], utf8.size());
    if (refused) throw StlCryptoException(refused);
}

// Reads parameter 32, falling back to 33, and returns false when neither can be read. A size of 0
// gives true with an empty PIN, and the text is cut at its first NUL.
bool StlCryptoManager::getContainerPin(HCRYPTPROV container, std::u16string* pin) const {
    pin->clear();
    DWORD size = 0;
    DWORD param = 32;
    if (!m_proxy->CryptGetProvParam(container, param, nullptr, &size, 0)) {
        param = 33;
        if (!m_proxy->CryptGetProvParam(container, param, nullptr, &size, 0)) return false;
    }
    if (size == 0) return true;
    std::string bytes(size, '\0');
    if (!m_proxy->CryptGetProvParam(container, param, reinterpret_cast<BYTE*>(&bytes[0]), &size, 0)) return false;
    bytes.resize(strnlen(bytes.c_str(), std::min<size_t>(size, bytes.size())));
    *pin = utf8ToU16(bytes.c_str());
    if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
    return true;
}

// Containers are cached by certificate DER and reused for as long as their handle is non-zero,
// with the PIN reapplied on each use in mode 0. The returned pointer stays valid until
// releaseKeyContainers clears the map.
const KeyContainerRecord* StlCryptoManager::keyContainerForCertificate(const std::string& der) {
    auto it = m_keyContainers.find(der);
    if (it != m_keyContainers.end() && it->second.handle) {
        if (m_interactiveMode == 0) setContainerPin(it->second.handle, m_password);
        return &it->second;
    }
    ScopedCertContext context(*m_proxy, m_proxy->CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
    // Returns null when the DER does not parse or no container holds the certificate; neither
    // outcome is cached.
    if (!context) return nullptr;
    DWORD keySpec = 0;
    // Searches every container (true), silently when interactive mode is 0.
    HCRYPTPROV handle = findKeyContainerForCertificate(*m_proxy, context.get(), true, m_interactiveMode == 0, &keySpec);
    if (!handle) return nullptr;
    KeyContainerRecord& record = m_keyContainers[der];
    record = KeyContainerRecord{handle, keySpec};
    // The record is stored before the PIN is set, so if the PIN is refused the container stays
    // cached while the call throws.
    if (m_interactiveMode == 0) setContainerPin(handle, m_password);
    return &record;
}

// Always returns 0. *name is set only when a container is found and its name reads back, and the
// container handle is released when the method ends.
int StlCryptoManager::findKeyContainer(IStlCryptoCert* certificate, bool searchAll, std::u16string* name) {
    std::string der;
    if (!certificate || certificate->doExport(&der) != 0 || der.empty()) return 0;
    ScopedCertContext context(*m_proxy, m_proxy->CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
    if (!context) return 0;
    DWORD keySpec = 0;
    ScopedProvider handle(*m_proxy, findKeyContainerForCertificate(*m_proxy, context.get(), searchAll,
                                                                   m_interactiveMode == 0, &keySpec));
    if (!handle) return 0;
    DWORD size = 0;
    if (m_proxy->CryptGetProvParam(handle.get(), PP_CONTAINER, nullptr, &size, 0)) {
        std::string bytes(size, '\0');
        if (m_proxy->CryptGetProvParam(handle.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(&bytes[0]), &size, 0)) {
            bytes.resize(strnlen(bytes.c_str(), std::min<size_t>(size, bytes.size())));
            DWORD type = 0, typeSize = sizeof type;
            // A provider type that cannot be read becomes 0 for the name conversion.
            if (!m_proxy->CryptGetProvParam(handle.get(), PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &typeSize, 0))
                type = 0;
            *name = containerNameToU16(bytes, type);
        }
    }
    return 0;
}

void StlCryptoManager::releaseKeyContainers() {
    // Handles are released only when a proxy exists, but the map is cleared either way.
    for (auto& entry : m_keyContainers)
        if (entry.second.handle && m_proxy) m_proxy->CryptReleaseContext(entry.second.handle, 0);
    m_keyContainers.clear();
}

}  // namespace plover

namespace plover {

namespace {

struct CheckOption {
    DWORD policyFlags;
};
// Options 0 to 3 index this table; each sets its own group of chain policy flags.
const CheckOption kCheckOptions[] = {{0x7}, {0x8000000}, {0x100}, {0xC020}};

}  // namespace

// Needs a bound proxy, so init must come first; the caller owns the returned store.
StlCryptoCertStore* StlCryptoManager::createCertStore(int kind, int location) const {
    if (!m_proxy) throw StlCryptoException(status::kInvalidParameter);
    auto store = std::make_unique<StlCryptoCertStore>();
    store->open(*m_proxy, kind, location, m_compatibilityVersion);
    return store.release();
}

int StlCryptoManager::getCertStore(int kind, int location, IStlCryptoCertStore** out) {
    return runSlot([&] {
        *out = createCertStore(kind, location == 0 ? storeloc::kCurrentUser : location);
        return 0;
    });
}

std::string StlCryptoManager::onlyPersonalCertificate() const {
    // Location 0 searches both locations, and exactly one personal certificate must exist across
    // them: none and several are different errors.
    std::unique_ptr<StlCryptoCertStore> store(createCertStore(storekind::kMy, 0));
    CertHolderList list;
    int result = store->getAllCertificates(&list);
    if (result != 0) throw StlCryptoException(result);
    if (list.empty()) throw StlCryptoException(status::kNoPersonalCert);
    if (list.size() > 1) throw StlCryptoException(status::kManyPersonalCerts);
    std::string der;
    list.front().get()->doExport(&der);
    return der;
}

int StlCryptoManager::checkCertificate(IStlCryptoCert* certificate, const std::vector<int>& options, const int date[6]) {
    return runSlot([&] {
        // A date that makes 0 means no date, and the chain is then built for the current time.
        DatePoint when = makeDateTime(date[0], date[1], date[2], date[3], date[4], date[5]);
        FILETIME chainTime{};
        bool haveTime = when != 0;
        if (haveTime) {
            // Seconds are turned into 100-ns ticks and shifted to the 1601 epoch; time_t 1 gives
            // 116444736010000000.
            uint64_t ft = static_cast<uint64_t>(dateToTimeT(when)) * 10000000ull + 116444736000000000ull;
            chainTime.dwLowDateTime = static_cast<DWORD>(ft);
            chainTime.dwHighDateTime = static_cast<DWORD>(ft >> 32);
        }
        DWORD policyFlags = 0;
        bool ignoreRevocationUnknown = false;
        for (int option : options) {
            // Options outside 0..3 are skipped. An option whose flags are already all set raises
            // kOptionTwice, which catches a repeated option.
            if (option < 0 || option > 3) continue;
            DWORD flags = kCheckOptions[option].policyFlags;
            if ((policyFlags & flags) == flags) throw StlCryptoException(status::kOptionTwice);
            policyFlags |= flags;
            if (option == 2) ignoreRevocationUnknown = true;
        }
        int tabs = logIndent(1) + 1;
        logMessage(logmask::kProgress, static_cast<unsigned>(tabs - 1), "Проверка сертификата...\n");
        ScopedChain chain(*m_proxy);
        std::string der;
        // A null, empty or non-exportable certificate builds no chain and ends in kChainBuild.
        if (certificate && certificate->hasData() && certificate->doExport(&der) == 0) {
            ScopedCertContext context(*m_proxy, m_proxy->CertCreateCertificateContext(
                X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
            if (context) {
                CERT_CHAIN_PARA para{};
                para.cbSize = 32;
                if (!m_proxy->CertGetCertificateChain(nullptr, context.get(), haveTime ? &chainTime : nullptr, nullptr,
                                                      &para, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr,
                                                      chain.out()))
                    chain.release();
            }
        }
        if (!chain) {
            uint32_t code = m_proxy->getLastError();
            logMessage(logmask::kError, static_cast<unsigned>(tabs), "Ошибка построения цепочки сертификатов, код ошибки: %u (0x%08X)\n",
                       code, code);
            // Every exit lowers the log indent raised above, keeping the two calls paired.
            logIndent(-1);
            throw StlCryptoException(status::kChainBuild);
        }
        // An unknown or offline revocation status may be overlooked; a revoked certificate and a
        // signature that does not verify never are.
        if (ignoreRevocationUnknown) {
            auto* status = const_cast<CERT_TRUST_STATUS*>(&chain.get()->TrustStatus);
            status->dwErrorStatus &= ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
        }
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = 16;
        policy.dwFlags = policyFlags;
        CERT_CHAIN_POLICY_STATUS verdict{};
        verdict.cbSize = 24;
        BOOL ok = m_proxy->CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), &policy, &verdict);
        // The chain is freed before the verdict is reported, so nothing later may read it.
        chain.reset();
        if (ok && verdict.dwError == 0) {
            logMessage(logmask::kProgress, static_cast<unsigned>(tabs), "...успешно\n");
            logIndent(-1);
            return 0;
        }
        // A failed policy call reports the last error; a zero error falls back to kChainPolicy.
        uint32_t error = ok ? verdict.dwError : m_proxy->getLastError();
        logMessage(logmask::kError, static_cast<unsigned>(tabs), "Ошибка проверки сертификата, код ошибки: %u (0x%08X)\n",
                   error, error);
        logIndent(-1);
        throw StlCryptoException(error ? static_cast<int>(error) : status::kChainPolicy);
    });
}

// Takes bytes by value because non-DER input is replaced by its base64 decoding, while a failed
// decoding keeps the input as it is. For each signer, or each recipient of an enveloped message,
// the certificate is looked up first among the message's own certificates and then in store, and
// each hit is added as an owned entry. An entry whose info cannot be read, or that is found
// nowhere, is skipped.
void StlCryptoManager::certificatesOfMessage(std::string bytes, IStlCryptoCertStore* store, CertHolderList* out) {
    if (!isDerTlv(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0x30)) {
        unsigned n = 0;
        std::unique_ptr<uint8_t[]> text(base64DecodeText(bytes.data(), static_cast<int>(bytes.size()), &n));
        if (text && n) bytes.assign(reinterpret_cast<char*>(text.get()), n);
    }
    ScopedMessage owned(*m_proxy, m_proxy->CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    if (!owned) throw StlCryptoException(status::kMessageOpen);
    HCRYPTMSG message = owned.get();
    // Declared after the message: the store over it closes first.
    ScopedCertStore messageStore(*m_proxy);
    // The whole message is fed in one final call.
    if (!m_proxy->CryptMsgUpdate(message, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), TRUE))
        throw StlCryptoException(status::kMessageFeed);
    // out is cleared only once the message has been decoded, so a failure before this point leaves
    // it untouched.
    out->clear();
    // A store that fails to open stays null, and lookups then go to store only.
    messageStore.reset(m_proxy->CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, CERT_STORE_READONLY_FLAG, message));
    DWORD type = 0, size = sizeof type;
    if (!m_proxy->CryptMsgGetParam(message, CMSG_TYPE_PARAM, 0, &type, &size)) throw StlCryptoException(status::kMessageParam);
    bool enveloped = type == CMSG_ENVELOPED;
    DWORD count = 0;
    size = sizeof count;
    if (!m_proxy->CryptMsgGetParam(message, enveloped ? CMSG_RECIPIENT_COUNT_PARAM : CMSG_SIGNER_COUNT_PARAM, 0, &count, &size))
        count = 0;
    for (DWORD i = 0; i < count; ++i) {
        DWORD length = 0;
        DWORD param = enveloped ? CMSG_RECIPIENT_INFO_PARAM : CMSG_SIGNER_CERT_INFO_PARAM;
        if (!m_proxy->CryptMsgGetParam(message, param, i, nullptr, &length) || length == 0) continue;
        std::vector<uint8_t> buffer(length);
        if (!m_proxy->CryptMsgGetParam(message, param, i, buffer.data(), &length)) continue;
        const auto* info = reinterpret_cast<const CERT_INFO*>(buffer.data());
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer = info->Issuer;
        id.IssuerSerialNumber.SerialNumber = info->SerialNumber;
        ScopedCertContext found(*m_proxy, messageStore ? m_proxy->CertFindCertificateInStore(messageStore.get(), kEncoding, 0,
                                                                                              CERT_FIND_CERT_ID, &id, nullptr)
                                                       : nullptr);
        if (found) {
            auto cert = std::make_unique<StlCryptoCert>();
            // The certificate is copied from the context before the context is freed.
            cert->init(found.get()->pbCertEncoded, found.get()->cbCertEncoded, m_compatibilityVersion);
            found.reset();
            out->emplace_back(cert.release(), true);
            continue;
        }
        if (!store) continue;
        std::u16string issuer, serial;
        base64EncodeU16(info->Issuer.pbData, info->Issuer.cbData, &issuer, 64);
        // The serial number as the certificate reports it: most significant byte first.
        std::vector<uint8_t> bigEndian(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
        // CryptoAPI keeps SerialNumber least significant byte first, so stored bytes 03 02 01
        // become 01 02 03.
        std::reverse(bigEndian.begin(), bigEndian.end());
        base64EncodeU16(bigEndian.data(), bigEndian.size(), &serial, 64);
        IStlCryptoCert* cert = nullptr;
        if (store->findCertByIssuerAndSerialNumber(issuer.data(), issuer.size(), serial.data(), serial.size(), &cert) == 0 && cert)
            out->emplace_back(cert, true);
    }
}

int StlCryptoManager::getCertificatesB(const char16_t* text, size_t length, IStlCryptoCertStore* store, CertHolderList* out) {
    return runSlot([&] {
        // Input given as page base64 text; getCertificatesF reads it from a file with the same
        // size cap.
        certificatesOfMessage(decodePageBase64(text, length), store, out);
        return 0;
    });
}

int StlCryptoManager::getCertificatesF(const std::u16string& path, IStlCryptoCertStore* store, CertHolderList* out) {
    return runSlot([&] {
        std::string bytes;
        readFile(path, &bytes, status::kMaxDataSize, status::kTooLarge);
        certificatesOfMessage(bytes, store, out);
        return 0;
    });
}

}  // namespace plover
