#include "managers/crypto_manager.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "host/writer.h"
#include "provider/key_containers.h"
#include "provider/providers.h"
#include "util/status.h"
#include "util/text_convert.h"

namespace plover {

namespace {

const char* const kDefaultMaps[][3] = {
    {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1;1.3.14.3.2.26", "1.2.840.113549.3.7"},
    {"1.2.643.2.2.19", "1.2.643.2.2.9", "1.2.643.2.2.21"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", "1.2.643.7.1.1.5.1;1.2.643.2.2.21"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", "1.2.643.7.1.1.5.1;1.2.643.2.2.21"},
};

const std::pair<const char*, const char*> kAlgorithmNames[] = {
    {"SHA-256", "2.16.840.1.101.3.4.2.1"},
    {"GOST 28147-89", "1.2.643.2.2.21"},
    {"GOST R 34.11-94", "1.2.643.2.2.9"},
};

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool isDottedOid(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

AlgorithmMap readMap(const std::map<std::string, std::string>& map) {
    AlgorithmMap out;
    for (const auto& entry : map) {
        std::vector<std::u16string> list;
        for (const std::string& oid : splitCandidates(entry.second)) list.push_back(utf8ToU16(oid.c_str()));
        out[utf8ToU16(entry.first.c_str())] = list;
    }
    return out;
}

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

void traceError(const CryptoProxy& proxy, const char* what) {
    logLine(what);
    logNumber(proxy.getLastError());
}

// A provider hash object, destroyed with the scope.
class CspHash {
public:
    CspHash(const CryptoProxy& proxy, HCRYPTPROV provider, ALG_ID alg) : m_proxy(proxy) {
        if (!m_proxy.CryptCreateHash(provider, alg, 0, 0, &m_hash)) {
            m_hash = 0;
            traceError(m_proxy, "CryptCreateHash error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
    }
    ~CspHash() {
        if (m_hash) m_proxy.CryptDestroyHash(m_hash);
    }
    CspHash(const CspHash&) = delete;
    CspHash& operator=(const CspHash&) = delete;

    void update(const std::vector<uint8_t>& data) {
        logLine("CryptHashData");
        if (!m_proxy.CryptHashData(m_hash, data.data(), static_cast<DWORD>(data.size()), 0)) {
            traceError(m_proxy, "CryptHashData error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
    }
    void finish(std::vector<uint8_t>* out) {
        DWORD size = 0, sizeLength = sizeof size;
        if (!m_proxy.CryptGetHashParam(m_hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0)) {
            traceError(m_proxy, "CryptGetHashParam error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
        out->resize(size);
        if (!m_proxy.CryptGetHashParam(m_hash, HP_HASHVAL, out->data(), &size, 0)) {
            traceError(m_proxy, "CryptGetHashParam error: ");
            throw StlCryptoException(status::kHashStepFailed);
        }
        out->resize(size);
    }
    HCRYPTHASH handle() const { return m_hash; }

private:
    const CryptoProxy& m_proxy;
    HCRYPTHASH m_hash = 0;
};

// Failures that are not the provider's verdict on a signature: reported as unclassified.
struct VerifierSetupError : std::runtime_error {
    explicit VerifierSetupError(const char* what) : std::runtime_error(what) {}
};

// Imports a certificate's SubjectPublicKeyInfo into the provider.
void importCertificatePublicKey(const CryptoProxy& proxy, StlCryptoCert* certificate, HCRYPTPROV provider,
                                HCRYPTKEY* key) {
    X509* x509 = certificate ? certificate->getX509() : nullptr;
    X509_PUBKEY* pub = x509 ? X509_get_X509_PUBKEY(x509) : nullptr;
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* alg = nullptr;
    if (!pub || !X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLength, &alg, pub))
        throw VerifierSetupError("certificate key unreadable");
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, algorithm, 1) <= 0) throw VerifierSetupError("certificate key unreadable");
    const ASN1_OBJECT* ignored = nullptr;
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&ignored, &parameterType, &parameter, alg);
    std::vector<uint8_t> parameters;
    if (parameterType == V_ASN1_SEQUENCE) {
        const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(parameter);
        parameters.assign(ASN1_STRING_get0_data(seq), ASN1_STRING_get0_data(seq) + ASN1_STRING_length(seq));
    }
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = oid;
    info.Algorithm.Parameters.cbData = static_cast<DWORD>(parameters.size());
    info.Algorithm.Parameters.pbData = parameters.empty() ? nullptr : parameters.data();
    info.PublicKey.cbData = static_cast<DWORD>(bitsLength);
    info.PublicKey.pbData = const_cast<BYTE*>(bits);
    info.PublicKey.cUnusedBits = 0;
    if (!proxy.CryptImportPublicKeyInfo(provider, kEncoding, &info, key)) throw VerifierSetupError("key import failed");
}

class CspSignatureVerifier {
public:
    CspSignatureVerifier(const CryptoProxy& proxy, HCRYPTPROV provider, ALG_ID alg, StlCryptoCert* certificate)
        : m_proxy(proxy) {
        importCertificatePublicKey(m_proxy, certificate, provider, &m_key);
        if (!m_proxy.CryptCreateHash(provider, alg, 0, 0, &m_hash)) {
            m_hash = 0;
            traceError(m_proxy, "CryptCreateHash error: ");
            throw VerifierSetupError("hash creation failed");
        }
    }
    ~CspSignatureVerifier() {
        if (m_hash) m_proxy.CryptDestroyHash(m_hash);
        if (m_key) m_proxy.CryptDestroyKey(m_key);
    }
    CspSignatureVerifier(const CspSignatureVerifier&) = delete;
    CspSignatureVerifier& operator=(const CspSignatureVerifier&) = delete;

    void update(const std::vector<uint8_t>& data) {
        logLine("CryptHashData");
        if (!m_proxy.CryptHashData(m_hash, data.data(), static_cast<DWORD>(data.size()), 0)) {
            traceError(m_proxy, "CryptHashData error: ");
            throw VerifierSetupError("hash update failed");
        }
    }
    void verify(const std::vector<uint8_t>& signature) {
        std::vector<uint8_t> reversed(signature.rbegin(), signature.rend());
        if (!m_proxy.CryptVerifySignatureA(m_hash, reversed.data(), static_cast<DWORD>(reversed.size()), m_key,
                                           nullptr, 0))
            throw StlCryptoException(static_cast<int>(m_proxy.getLastError()));
    }

private:
    const CryptoProxy& m_proxy;
    HCRYPTKEY m_key = 0;
    HCRYPTHASH m_hash = 0;
};

}  // namespace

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

std::wstring toProviderWide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

StlCryptoManager::~StlCryptoManager() {
    releaseKeyContainers();
    if (m_proxy) {
        for (auto& entry : m_digestProviders) m_proxy->CryptReleaseContext(entry.second, 0);
        if (m_provider) m_proxy->CryptReleaseContext(m_provider, 0);
    }
}

void StlCryptoManager::init(const std::u16string& providerName, const std::u16string& libraryPaths, int providerType,
                            int interactiveMode, int compatibilityVersion) {
    auto proxy = std::make_unique<CryptoProxy>();
    bindProvider(libraryPaths, proxy.get());
    m_proxy = std::move(proxy);
    m_compatibilityVersion = compatibilityVersion;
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
    m_inclSignerCert = 3;
    m_flags = 0;
    m_hashMap.clear();
    m_encryptMap.clear();
    for (const auto& row : kDefaultMaps) {
        m_hashMap[row[0]] = row[1];
        m_encryptMap[row[0]] = row[2];
    }
}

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
    if (value < 1 || value > 4) return status::kBadInclSignerCert;
    m_inclSignerCert = value;
    return 0;
}

int StlCryptoManager::getIncludeData(bool* out) {
    *out = (m_flags & 0x10) != 0;
    return 0;
}
int StlCryptoManager::setIncludeData(bool value) {
    m_flags = value ? (m_flags | 0x10) : (m_flags & ~0x10);
    return 0;
}

int StlCryptoManager::getPrivateKeyAccessPassword(std::u16string* out) {
    *out = m_password;
    return 0;
}
int StlCryptoManager::setPrivateKeyAccessPassword(const std::u16string& value) {
    if (!value.empty() && m_interactiveMode == 1) return status::kPasswordInteractive;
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
        if (m_provider) *out = StlCryptoModuleInfo::describe(*m_proxy, m_provider);
        return 0;
    });
}

std::string StlCryptoManager::resolveAlgorithmOid(const CryptoProxy& proxy, HCRYPTPROV provider,
                                                  const std::u16string& text, unsigned algClass) {
    std::string name = u16ToUtf8(text);
    if (name.empty()) return {};
    if (isDottedOid(name)) return name;
    if (!provider) throw StlCryptoException(status::kUnknownAlgorithm);
    std::string oid;
    bool nameFound = false;
    PROV_ENUMALGS record;
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        DWORD size = sizeof record;
        if (!proxy.CryptGetProvParam(provider, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record), &size, flags)) {
            uint32_t code = proxy.getLastError();
            if (code != ERROR_NO_MORE_ITEMS) throw StlCryptoException(static_cast<int>(code));
            break;
        }
        if ((record.aiAlgid & 0xE000u) != algClass) continue;
        std::string shortName(record.szName, strnlen(record.szName, sizeof record.szName));
        if (strcasecmp(shortName.c_str(), name.c_str()) != 0) continue;
        LPCSTR found = proxy.CertAlgIdToOID(record.aiAlgid);
        if (found && *found) oid = found;
        else nameFound = true;
        break;
    }
    if (oid.empty()) {
        for (const auto& row : kAlgorithmNames) {
            if (strcasecmp(row.first, name.c_str()) == 0) {
                oid = row.second;
                break;
            }
        }
    }
    if (oid.empty() && nameFound) {
        PROV_ENUMALGS_EX ex;
        for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
            DWORD size = sizeof ex;
            if (!proxy.CryptGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&ex), &size, flags)) {
                uint32_t code = proxy.getLastError();
                if (code != ERROR_NO_MORE_ITEMS) throw StlCryptoException(static_cast<int>(code));
                break;
            }
            if ((ex.aiAlgid & 0xE000u) != algClass) continue;
            std::string shortName(ex.szName, strnlen(ex.szName, sizeof ex.szName));
            if (strcasecmp(shortName.c_str(), name.c_str()) != 0) continue;
            std::string longName(ex.szLongName, strnlen(ex.szLongName, sizeof ex.szLongName));
            if (isDottedOid(longName)) oid = longName;
            break;
        }
    }
    if (oid.empty()) throw StlCryptoException(status::kUnknownAlgorithm);
    return oid;
}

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

HCRYPTPROV StlCryptoManager::providerForDigest(const std::string& digestOid) {
    if (m_provider && isAlgorithmSupported(m_proxy.get(), m_provider, digestOid, algkind::kDigest)) return m_provider;
    auto it = m_digestProviders.find(digestOid);
    if (it != m_digestProviders.end()) return it->second;
    HCRYPTPROV found = findProviderForAlgorithm(m_proxy.get(), digestOid, algkind::kDigest);
    if (found) m_digestProviders[digestOid] = found;
    return found;
}

void StlCryptoManager::hashImpl(HCRYPTPROV provider, const std::vector<uint8_t>& data, const std::string& digestOid,
                                std::vector<uint8_t>* out) {
    logLine("StlCryptoManager::hashImpl 1");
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
    HCRYPTPROV use = providerForDigest(digestOid);
    if (!use) throw StlCryptoException(status::kUnknownAlgorithm);
    CspSignatureVerifier verifier(*m_proxy, use, alg, certificate);
    verifier.update(data);
    verifier.verify(signature);
}

void StlCryptoManager::setContainerPin(HCRYPTPROV container, const std::u16string& pin) const {
    std::string utf8 = u16ToUtf8(pin);
    for (DWORD param : {32u, 33u}) {  // PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN
        if (m_proxy->CryptSetProvParam(container, param, reinterpret_cast<const BYTE*>(utf8.c_str()), 0)) continue;
        if (pin.empty()) continue;
        uint32_t code = m_proxy->getLastError();
        throw StlCryptoException(code == 0x8009000Au ? status::kPinRefused : static_cast<int>(code));
    }
}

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
    return true;
}

const KeyContainerRecord* StlCryptoManager::keyContainerForCertificate(const std::string& der) {
    auto it = m_keyContainers.find(der);
    if (it != m_keyContainers.end() && it->second.handle) {
        if (m_interactiveMode == 0) setContainerPin(it->second.handle, m_password);
        return &it->second;
    }
    PCCERT_CONTEXT context = m_proxy->CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!context) return nullptr;
    DWORD keySpec = 0;
    HCRYPTPROV handle = findKeyContainerForCertificate(*m_proxy, context, true, m_interactiveMode == 0, &keySpec);
    m_proxy->CertFreeCertificateContext(context);
    if (!handle) return nullptr;
    KeyContainerRecord& record = m_keyContainers[der];
    record = KeyContainerRecord{handle, keySpec};
    if (m_interactiveMode == 0) setContainerPin(handle, m_password);
    return &record;
}

int StlCryptoManager::findKeyContainer(IStlCryptoCert* certificate, bool searchAll, std::u16string* name) {
    std::string der;
    if (!certificate || certificate->doExport(&der) != 0 || der.empty()) return 0;
    PCCERT_CONTEXT context = m_proxy->CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!context) return 0;
    DWORD keySpec = 0;
    HCRYPTPROV handle = findKeyContainerForCertificate(*m_proxy, context, searchAll, m_interactiveMode == 0, &keySpec);
    m_proxy->CertFreeCertificateContext(context);
    if (!handle) return 0;
    DWORD size = 0;
    if (m_proxy->CryptGetProvParam(handle, PP_CONTAINER, nullptr, &size, 0)) {
        std::string bytes(size, '\0');
        if (m_proxy->CryptGetProvParam(handle, PP_CONTAINER, reinterpret_cast<BYTE*>(&bytes[0]), &size, 0)) {
            bytes.resize(strnlen(bytes.c_str(), std::min<size_t>(size, bytes.size())));
            DWORD type = 0, typeSize = sizeof type;
            if (!m_proxy->CryptGetProvParam(handle, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &typeSize, 0)) type = 0;
            *name = containerNameToU16(bytes, type);
        }
    }
    m_proxy->CryptReleaseContext(handle, 0);
    return 0;
}

void StlCryptoManager::releaseKeyContainers() {
    for (auto& entry : m_keyContainers)
        if (entry.second.handle && m_proxy) m_proxy->CryptReleaseContext(entry.second.handle, 0);
    m_keyContainers.clear();
}

}  // namespace plover
