/*
 * Maps algorithm OIDs to CryptoAPI algorithm ids, finds installed providers that support them, and
 * wraps a provider context in CProviderCSP to hash, sign and verify. CProviderManager keeps the
 * providers it has made and hands one out per key or digest OID. It opens a new verify context
 * only when no kept provider serves that OID. An OID lookup goes through a signature-to-key/digest
 * table, then CryptFindOIDInfo, then a process-wide cache filled from a default table and from
 * provider enumeration. The remaining functions build and read DER AlgorithmIdentifier and
 * SubjectPublicKeyInfo structures, with GOST parameter sets coded as bit flags in paramFlags: the
 * low 16 bits hold a key set, the higher bits a hash set.
 */
#include "provider/providers.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "der/der_path.h"
#include "provider/scoped_handle.h"
#include "util/diag_log.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// One GOST parameter set: its OID, the description that logAlgorithmParameters logs next to it,
// and a single-bit flag. Flags up to 0x8000 are key sets held in the low 16 bits of paramFlags;
// larger flags are hash sets.
struct ParameterSet {
    const char* oid;
    const char* description;
    int flag;
};

// Each flag is a distinct bit, so several sets read from one identifier can be ORed into one
// paramFlags value.
const ParameterSet kGostParameterSets[] = {
    {"1.2.643.2.2.35.0", "Тестовые параметры алгоритма ГОСТ Р 34.10-2001", 0x1},
    {"1.2.643.2.2.35.1", "Параметры алгоритма ГОСТ Р 34.10-2001 CryptoPro_A_ParamSet, параметры по умолчанию", 0x2},
    {"1.2.643.2.2.35.2", "Параметры алгоритма ГОСТ Р 34.10-2001 CryptoPro_B_ParamSet, параметры Оскар 2.x", 0x4},
    {"1.2.643.2.2.35.3", "Параметры алгоритма ГОСТ Р 34.10-2001 CryptoPro_C_ParamSet, параметры подписи 1", 0x8},
    {"1.2.643.2.2.36.0", "Параметры алгоритма ГОСТ Р 34.10-2001 CryptoPro_XchA_ParamSet, параметры обмена по умолчанию", 0x10},
    {"1.2.643.2.2.36.1", "Параметры алгоритма ГОСТ Р 34.10-2001 CryptoPro_XchB_ParamSet, параметры обмена 1", 0x20},
    {"1.2.643.7.1.2.1.1.1", "Параметры алгоритма ГОСТ Р 34.10-2012 256 бит, набор A", 0x100},
    {"1.2.643.7.1.2.1.1.2", "Параметры алгоритма ГОСТ Р 34.10-2012 256 бит, набор B", 0x200},
    {"1.2.643.7.1.2.1.1.3", "Параметры алгоритма ГОСТ Р 34.10-2012 256 бит, набор C", 0x400},
    {"1.2.643.7.1.2.1.1.4", "Параметры алгоритма ГОСТ Р 34.10-2012 256 бит, набор D", 0x800},
    {"1.2.643.7.1.2.1.2.0", "Тестовые параметры алгоритма ГОСТ Р 34.10-2012 512 бит", 0x1000},
    {"1.2.643.7.1.2.1.2.1", "Параметры алгоритма ГОСТ Р 34.10-2012 512 бит по умолчанию", 0x2000},
    {"1.2.643.7.1.2.1.2.2", "Параметры алгоритма ГОСТ Р 34.10-2012 512 бит, набор B", 0x4000},
    {"1.2.643.7.1.2.1.2.3", "Параметры алгоритма ГОСТ Р 34.10-2012 512 бит, набор C", 0x8000},
    {"1.2.643.2.2.30.0", "Тестовые параметры функции хэширования ГОСТ Р 34.11-94", 0x10000},
    {"1.2.643.2.2.30.1", "Параметры функции хэширования ГОСТ Р 34.11-94 по умолчанию", 0x20000},
    {"1.2.643.2.2.30.2", "Параметры функции хэширования ГОСТ Р 34.11-94, вариант 1", 0x40000},
    {"1.2.643.2.2.30.3", "Параметры функции хэширования ГОСТ Р 34.11-94, вариант 2", 0x80000},
    {"1.2.643.2.2.30.4", "Параметры функции хэширования ГОСТ Р 34.11-94, вариант 3", 0x100000},
    {"1.2.643.7.1.1.2.2", "Функция хэширования ГОСТ Р 34.11-2012 256 бит", 0x200000},
    {"1.2.643.7.1.1.2.3", "Функция хэширования ГОСТ Р 34.11-2012 512 бит", 0x400000},
};

// The ECDSA key is id-ecPublicKey (1.2.840.10045.2.1); 1.2.840.10045.4.3, the signature arc that
// older tables used in its place, stays known as an alias.
constexpr const char* kEcPublicKey = "1.2.840.10045.2.1";
constexpr const char* kEcAlias = "1.2.840.10045.4.3";

// Ties a signature algorithm OID to the key OID and digest OID it combines.
struct SignatureAlgorithm {
    const char* signature;
    const char* key;
    const char* digest;
};

// algorithmIdForOid and makeAlgorithmIdentifier read every row; splitSignatureAlgorithm reads only
// the first kSplittableRows.
const SignatureAlgorithm kSignatureAlgorithms[] = {
    {"1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},
    {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},
    {"1.2.643.2.2.3", "1.2.643.2.2.19", "1.2.643.2.2.9"},
    {"1.2.840.113549.1.1.5", "1.2.840.113549.1.1.1", "1.3.14.3.2.26"},
    {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1"},
    {"1.2.840.113549.1.1.12", "1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.2"},
    {"1.2.840.113549.1.1.13", "1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.3"},
    {"1.2.840.113549.1.1.4", "1.2.840.113549.1.1.1", "1.2.840.113549.2.5"},
    {"1.2.840.10045.4.3.2", kEcPublicKey, "2.16.840.1.101.3.4.2.1"},
    {"1.2.840.10045.4.3.3", kEcPublicKey, "2.16.840.1.101.3.4.2.2"},
    {"1.2.840.10045.4.3.4", kEcPublicKey, "2.16.840.1.101.3.4.2.3"},
    {"1.2.112.0.2.0.34.101.45.12", "1.2.112.0.2.0.34.101.45.2.1", "1.2.112.0.2.0.34.101.31.81"},
};
// splitSignatureAlgorithm stops before the last row, so the final signature OID is never split
// into key and digest there, though algorithmIdForOid still maps it.
constexpr size_t kSplittableRows = 11;

// Seeds the algorithm id cache, which is consulted only after CryptFindOIDInfo gives no usable id.
// The EC key OID and its alias map to the same id.
const std::pair<const char*, ALG_ID> kDefaultAlgorithmIds[] = {
    {"2.16.840.1.101.3.4.2.1", 0x800C}, {"2.16.840.1.101.3.4.2.2", 0x800D}, {"2.16.840.1.101.3.4.2.3", 0x800E},
    {"1.2.840.113549.1.1.1", 0x2400},   {kEcPublicKey, 0x2203},             {kEcAlias, 0x2203},
    {"2.16.840.1.101.3.4.1.42", 0x6610}, {"1.2.643.2.2.9", 0x801E},         {"1.2.643.7.1.1.2.2", 0x8021},
    {"1.2.643.7.1.1.2.3", 0x8022},      {"1.2.643.2.2.20", 0x2E1E},         {"1.2.643.2.2.19", 0x2E23},
    {"1.2.643.7.1.1.1.1", 0x2E49},      {"1.2.643.7.1.1.1.2", 0x2E3D},      {"1.2.643.2.2.21", 0x661E},
    {"1.2.643.7.1.1.5.1", 0x6630},      {"1.2.643.7.1.1.5.2", 0x6631},      {"1.2.112.0.2.0.34.101.45.2.1", 0x203E},
};

// Process-wide OID-to-ALG_ID map, filled from kDefaultAlgorithmIds on first use and grown by
// algorithmIdForOid with ids found by enumerating a provider. An id learned through one provider
// is therefore returned for every later lookup of that OID.
std::map<std::string, ALG_ID>& algorithmIdCache() {
    static std::map<std::string, ALG_ID> cache;
    if (cache.empty())
        for (const auto& row : kDefaultAlgorithmIds) cache.emplace(row.first, row.second);
    return cache;
}

// The CryptFindOIDInfo group for a lookup kind. algkind::kAny and unknown kinds give 0, which
// searches every group.
DWORD groupOf(int kind) {
    switch (kind) {
    case algkind::kSignature: return CRYPT_SIGN_ALG_OID_GROUP_ID;
    case algkind::kDigest: return CRYPT_HASH_ALG_OID_GROUP_ID;
    case algkind::kEncryption: return CRYPT_ENCRYPT_ALG_OID_GROUP_ID;
    default: return 0;
    }
}

// Passes only the ALG_ID of each PP_ENUMALGS record to visit, and returns what
// enumerateProviderAlgorithms returns (0 when visit stopped it).
template <typename Visit>
uint32_t enumerateAlgorithms(CryptoProxy* proxy, HCRYPTPROV provider, Visit visit) {
    return enumerateProviderAlgorithms<PROV_ENUMALGS>(*proxy, provider, PP_ENUMALGS,
                                                      [&](const PROV_ENUMALGS& r) { return visit(r.aiAlgid); });
}

// Empty when CryptoAPI knows no OID for the id, so a comparison with a non-empty OID never
// matches.
std::string oidOfAlgorithm(CryptoProxy* proxy, ALG_ID id) {
    LPCSTR oid = proxy->CertAlgIdToOID(id);
    return oid ? std::string(oid) : std::string();
}

// A null text becomes an empty OID rather than a null argument.
CTlv* newOid(const char* text) { return newTlvOid(text ? text : "", -1); }

// Linear search over kGostParameterSets; null for any OID outside the table.
const ParameterSet* parameterSetOf(const std::string& oid) {
    for (const ParameterSet& p : kGostParameterSets)
        if (oid == p.oid) return &p;
    return nullptr;
}

}  // namespace

CProvider::CProvider(int type, const char* keyOid, const char* digestOid, int paramFlags)
    : m_type(type), m_keyOid(keyOid ? keyOid : ""), m_digestOid(digestOid ? digestOid : ""), m_paramFlags(paramFlags) {}

CProviderCSP::CProviderCSP(CryptoProxy* proxy, HCRYPTPROV handle, int keySpec, const char* keyOid,
                           const char* digestOid, int paramFlags)
    : CProvider(0, keyOid, digestOid, paramFlags), m_proxy(proxy), m_handle(handle), m_keySpec(keySpec) {
    // Fills an empty digest or key OID with the OID of the provider's first listed hash-class
    // (0x8000) or signature-class (0x2000) algorithm. If no such algorithm has an OID, the field
    // stays empty.
    try {
        if (m_digestOid.empty()) firstAlgorithmOfClass(m_proxy, m_handle, 0x8000, &m_digestOid);
        if (m_keyOid.empty()) firstAlgorithmOfClass(m_proxy, m_handle, 0x2000, &m_keyOid);
    } catch (...) {
        if (m_handle) m_proxy->CryptReleaseContext(m_handle, 0);
        throw;
    }
}

CProviderCSP::~CProviderCSP() {
    if (m_handle) m_proxy->CryptReleaseContext(m_handle, 0);
}

// A provider can fail without setting an error code; 0 becomes status::kInternalError so that a
// failure is never reported as success.
int CProviderCSP::lastError() const {
    uint32_t code = m_proxy->getLastError();
    return code ? static_cast<int>(code) : status::kInternalError;
}

bool CProviderCSP::supports(const std::string& oid, int kind) { return isAlgorithmSupported(m_proxy, m_handle, oid, kind); }

// The digest id is resolved from m_digestOid on every call. A length over 32 bits is refused
// because CryptHashData takes a DWORD.
HCRYPTHASH CProviderCSP::startHash(const uint8_t* data, size_t length, bool isData, int* result) {
    ALG_ID alg = algorithmIdForOid(m_proxy, m_handle, m_digestOid, algkind::kDigest);
    if (alg == 0) {
        *result = status::kUnknownAlgorithm;
        return 0;
    }
    if (length > 0xFFFFFFFFu) {
        *result = status::kTooLarge;
        return 0;
    }
    ScopedHash hash(*m_proxy);
    if (!m_proxy->CryptCreateHash(m_handle, alg, 0, 0, hash.out())) {
        // The failed call may have written to the slot; release drops that value without
        // destroying it.
        hash.release();
        *result = lastError();
        return 0;
    }
    // With isData false the bytes are set as the hash value directly and length is not passed on,
    // so data must already be a digest of the algorithm's size.
    BOOL ok = isData ? m_proxy->CryptHashData(hash.get(), data, static_cast<DWORD>(length), 0)
                     : m_proxy->CryptSetHashParam(hash.get(), HP_HASHVAL, data, 0);
    if (!ok) {
        *result = lastError();
        return 0;
    }
    *result = 0;
    // Ownership passes to the caller; without release the ScopedHash would destroy the hash here.
    return hash.release();
}

int CProviderCSP::hash(const uint8_t* data, size_t length, uint8_t** digest, unsigned* digestLength) {
    *digest = nullptr;
    *digestLength = 0;
    int result = 0;
    ScopedHash h(*m_proxy, startHash(data, length, true, &result));
    if (!h) return result;
    DWORD size = 0, sizeLength = sizeof size;
    std::unique_ptr<uint8_t[]> out;
    // HP_HASHSIZE gives the digest length first so the buffer is sized exactly; the one-byte
    // minimum keeps new[] away from a zero size.
    if (m_proxy->CryptGetHashParam(h.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0)) {
        out.reset(new uint8_t[size ? size : 1]);
        if (m_proxy->CryptGetHashParam(h.get(), HP_HASHVAL, out.get(), &size, 0)) {
            *digest = out.release();
            *digestLength = size;
        }
    }
    // Any failure after the hash was made leaves *digest null and reports the provider's error.
    if (!*digest) result = lastError();
    return result;
}

int CProviderCSP::signHash(const uint8_t* data, size_t length, bool isData, uint8_t** signature,
                           unsigned* signatureLength) {
    *signature = nullptr;
    *signatureLength = 0;
    int result = 0;
    ScopedHash h(*m_proxy, startHash(data, length, isData, &result));
    if (!h) return result;
    DWORD size = 0;
    // The first call, with a null buffer, asks for the signature size; the second fills the
    // buffer. m_keySpec chooses which container key signs, and providers made by the manager get
    // 0.
    if (m_proxy->CryptSignHashA(h.get(), static_cast<DWORD>(m_keySpec), nullptr, 0, nullptr, &size)) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[size ? size : 1]);
        if (m_proxy->CryptSignHashA(h.get(), static_cast<DWORD>(m_keySpec), nullptr, 0, out.get(), &size)) {
            std::reverse(out.get(), out.get() + size);  // the provider's little-endian order
            *signature = out.release();
            *signatureLength = size;
        }
    }
    if (!*signature) result = lastError();
    return result;
}

int CProviderCSP::verifySignature(const uint8_t* data, size_t length, bool isData, const uint8_t* signature,
                                  unsigned signatureLength, const uint8_t* publicKeyInfo, unsigned infoLength) {
    // Checked before decoding, so an unknown digest is reported as kUnknownAlgorithm rather than
    // as a later provider error.
    if (algorithmIdForOid(m_proxy, m_handle, m_digestOid, algkind::kDigest) == 0) return status::kUnknownAlgorithm;
    std::vector<uint8_t> info;
    // publicKeyInfo is DER; CryptImportPublicKeyInfo needs the decoded CERT_PUBLIC_KEY_INFO
    // structure.
    if (!m_proxy->decodeObjectToVector(publicKeyInfo, infoLength, X509_PUBLIC_KEY_INFO, &info)) return lastError();
    ScopedKey key(*m_proxy);
    if (!m_proxy->CryptImportPublicKeyInfo(m_handle, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                           reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), key.out())) {
        key.release();
        return lastError();
    }
    int result = 0;
    // When startHash fails, result already holds its status.
    ScopedHash h(*m_proxy, startHash(data, length, isData, &result));
    if (h) {
        // Callers pass big-endian signatures, so the bytes are reversed back to the provider's
        // order before verifying: 01 02 03 becomes 03 02 01.
        std::vector<uint8_t> reversed(signature, signature + signatureLength);
        std::reverse(reversed.begin(), reversed.end());
        if (!m_proxy->CryptVerifySignatureA(h.get(), reversed.data(), signatureLength, key.get(), nullptr, 0))
            result = lastError();
    }
    return result;
}

// Deletes every provider made by getProvider, so every pointer it handed out becomes invalid.
CProviderManager::~CProviderManager() {
    for (CProvider* p : m_providers) CProvider::release(p);
    m_providers.clear();
}

// A key OID takes precedence over a digest OID. With neither, no kept provider matches and no
// search is made, so the call fails with kNoProviderForAlgorithm.
CProvider* CProviderManager::getProvider(const char* keyOid, const char* digestOid, int paramFlags, unsigned* error) {
    if (error) *error = 0;
    std::string key = keyOid ? keyOid : "", digest = digestOid ? digestOid : "";
    for (CProvider* p : m_providers) {
        if (!key.empty()) {
            if (p->keyOid() == key) return p;
            // A kept provider that merely supports the OID is retargeted to it. This changes the
            // key OID seen by any earlier holder of that pointer.
            if (p->supports(key, algkind::kSignature)) {
                p->setKeyOid(key);
                return p;
            }
        } else if (!digest.empty()) {
            if (p->digestOid() == digest) return p;
            if (p->supports(digest, algkind::kDigest)) {
                p->setDigestOid(digest);
                return p;
            }
        }
    }
    // The search follows the same preference: the key OID as a signature kind, else the digest
    // OID.
    HCRYPTPROV handle = 0;
    if (!key.empty()) handle = findProviderForAlgorithm(m_proxy, key, algkind::kSignature);
    else if (!digest.empty()) handle = findProviderForAlgorithm(m_proxy, digest, algkind::kDigest);
    if (!handle) {
        if (error) *error = static_cast<unsigned>(status::kNoProviderForAlgorithm);
        return nullptr;
    }
    // Runs only at log level 64 or above. Type and name are queried just for the message and are
    // zeroed on failure; the name buffer keeps one byte spare so the string stays terminated.
    if (static_cast<int32_t>(g_logLevel) >= 64) {
        DWORD type = 0, size = sizeof type;
        if (!m_proxy->CryptGetProvParam(handle, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0)) type = 0;
        char name[512] = {};
        size = sizeof name - 1;
        if (!m_proxy->CryptGetProvParam(handle, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0)) name[0] = 0;
        logMessage(logmask::kNetwork, static_cast<unsigned>(logIndent(0)), "Создан криптопровайдер с типом %u: '%s'\n",
                   type, name);
    }
    // keySpec is 0, and whichever OID was not given is filled by the constructor. The new provider
    // goes to the front, so it is matched first next time.
    auto* provider = new CProviderCSP(m_proxy, handle, 0, key.empty() ? nullptr : key.c_str(),
                                      digest.empty() ? nullptr : digest.c_str(), paramFlags);
    m_providers.push_front(provider);
    return provider;
}

ALG_ID algorithmIdForOid(CryptoProxy* proxy, HCRYPTPROV provider, const std::string& text, int kind) {
    if (text.empty()) return 0;
    std::string oid = text;
    if (kind == algkind::kSignature || kind == algkind::kDigest) {
        for (const SignatureAlgorithm& row : kSignatureAlgorithms) {
            if (oid == row.signature) {
                oid = kind == algkind::kSignature ? row.key : row.digest;
                break;
            }
        }
    }
    PCCRYPT_OID_INFO info = proxy->CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(oid.c_str()), groupOf(kind));
    // An Algid of 0 or 0xFFFFFFFF counts as no id and falls through to the cache.
    if (info && info->Algid != 0 && info->Algid != 0xFFFFFFFFu) return info->Algid;
    auto& cache = algorithmIdCache();
    auto it = cache.find(oid);
    if (it != cache.end()) return it->second;
    // Without a provider handle, only CryptFindOIDInfo and the cache are consulted.
    if (!provider) return 0;
    ALG_ID found = 0;
    // Stops at the first listed id whose CryptoAPI OID equals oid.
    enumerateAlgorithms(proxy, provider, [&](ALG_ID id) {
        if (oidOfAlgorithm(proxy, id) != oid) return false;
        found = id;
        return true;
    });
    // Only hits are cached, so a miss is looked up again on the next call.
    if (found) cache.emplace(oid, found);
    return found;
}

// Raises when no handle is given. The visitor stops at the first id of the class that has an OID,
// so an end of 0 means found and ERROR_NO_MORE_ITEMS means none; any other end code is raised.
bool firstAlgorithmOfClass(CryptoProxy* proxy, HCRYPTPROV provider, unsigned algClass, std::string* oid) {
    if (!provider) throw StlCryptoException(status::kUnknownAlgorithm);
    std::string found;
    uint32_t end = enumerateAlgorithms(proxy, provider, [&](ALG_ID id) {
        // 0xE000 masks the class bits of an ALG_ID, so algClass must be given in that position,
        // e.g. 0x8000 for hashes.
        if ((id & 0xE000u) != algClass) return false;
        found = oidOfAlgorithm(proxy, id);
        return !found.empty();
    });
    if (end == 0) {
        *oid = found;
        return true;
    }
    if (end == ERROR_NO_MORE_ITEMS) return false;
    throw StlCryptoException(static_cast<int>(end));
}

// True only when the OID maps to an id and the provider also lists that id; a cache hit alone is
// not enough.
bool isAlgorithmSupported(CryptoProxy* proxy, HCRYPTPROV provider, const std::string& oid, int kind) {
    if (!provider) return false;
    ALG_ID alg = algorithmIdForOid(proxy, provider, oid, kind);
    if (alg == 0) return false;
    bool listed = false;
    // The assignment doubles as the stop signal, so listed ends true only when a match stopped the
    // enumeration.
    enumerateAlgorithms(proxy, provider, [&](ALG_ID id) { return listed = (id == alg); });
    return listed;
}

// Walks installed providers by index until CryptEnumProvidersW fails. It opens a verify context
// for each and keeps the first one that supports the algorithm.
HCRYPTPROV findProviderForAlgorithm(CryptoProxy* proxy, const std::string& oid, int kind) {
    for (DWORD index = 0;; ++index) {
        // The name buffer and its size are in bytes, as CryptEnumProvidersW takes them. size is
        // reset each round because the call overwrites it.
        wchar_t name[2048 / sizeof(wchar_t)] = {};
        DWORD type = 0, size = sizeof name;
        if (!proxy->CryptEnumProvidersW(index, nullptr, 0, &type, name, &size)) return 0;
        if (type == 0) continue;
        ScopedProvider handle(*proxy);
        // A provider that cannot be opened is skipped, and its slot is dropped without a release
        // call.
        if (!proxy->CryptAcquireContextW(handle.out(), nullptr, name, type, CRYPT_VERIFYCONTEXT)) {
            handle.release();
            continue;
        }
        // Handed to the caller on a match; otherwise ScopedProvider closes the context at the end
        // of the iteration.
        if (isAlgorithmSupported(proxy, handle.get(), oid, kind)) return handle.release();
    }
}

// Only the first kSplittableRows rows are consulted, and the outputs are left untouched on false.
bool splitSignatureAlgorithm(const std::string& signatureOid, std::string* keyOid, std::string* digestOid) {
    for (size_t i = 0; i < kSplittableRows; ++i) {
        if (signatureOid == kSignatureAlgorithms[i].signature) {
            *keyOid = kSignatureAlgorithms[i].key;
            *digestOid = kSignatureAlgorithms[i].digest;
            return true;
        }
    }
    return false;
}

// Ignores the low 16 bits and needs exactly one hash-set flag. 0x20002 gives 1.2.643.2.2.9, while
// 0x30000 matches no case and gives false.
bool getGostDigestOid(int paramFlags, std::string* digestOid) {
    switch (paramFlags & ~0xFFFF) {
    case 0x10000:
    case 0x20000:
    case 0x40000:
    case 0x80000:
    case 0x100000: *digestOid = "1.2.643.2.2.9"; return true;
    case 0x200000: *digestOid = "1.2.643.7.1.1.2.2"; return true;
    case 0x400000: *digestOid = "1.2.643.7.1.1.2.3"; return true;
    default: return false;
    }
}

// Flags 0 or an RSA key give ASN.1 NULL (tag 0x05). Otherwise the result is a SEQUENCE of the
// key-set OID for the low bits, then the hash-set OID for the high bits: 0x20002 gives SEQUENCE
// {1.2.643.2.2.35.1, 1.2.643.2.2.30.1}.
CTlv* makeAlgorithmParameters(const char* keyOid, int paramFlags) {
    if (paramFlags == 0 || (keyOid && std::strcmp(keyOid, "1.2.840.113549.1.1.1") == 0)) return new CTlv(0x05, nullptr, 0);
    auto* seq = new CTlv(0x30, nullptr, 0);
    int low = paramFlags & 0xFFFF, high = paramFlags & ~0xFFFF;
    for (const ParameterSet& p : kGostParameterSets) {
        // Only key-set flags are compared with the low part, and only an exact single flag
        // matches, so a low part of 0x3 adds no OID.
        if (p.flag <= 0x8000 && p.flag == low) {
            appendTlvs(seq, newTlvOid(p.oid, -1), nullptr);
            break;
        }
    }
    const char* digest = nullptr;
    switch (high) {
    case 0x10000: digest = "1.2.643.2.2.30.0"; break;
    case 0x20000: digest = "1.2.643.2.2.30.1"; break;
    case 0x40000: digest = "1.2.643.2.2.30.2"; break;
    case 0x80000: digest = "1.2.643.2.2.30.3"; break;
    case 0x100000: digest = "1.2.643.2.2.30.4"; break;
    case 0x200000: digest = "1.2.643.7.1.1.2.2"; break;
    case 0x400000: digest = "1.2.643.7.1.1.2.3"; break;
    default: break;
    }
    if (digest) appendTlvs(seq, newTlvOid(digest, -1), nullptr);
    return seq;
}

// The caller owns the returned SEQUENCE of algorithm OID and parameters. GOST R 34.10-2012 keys
// get NULL parameters for a digest (flags forced to 0) and no parameters at all for a signature.
CTlv* makeAlgorithmIdentifier(const char* keyOid, const char* digestOid, int paramFlags, int kind) {
    std::string key = keyOid ? keyOid : "", digest = digestOid ? digestOid : "";
    bool gost2012 = key == "1.2.643.7.1.1.1.1" || key == "1.2.643.7.1.1.1.2";
    CTlv* oid = nullptr;
    CTlv* parameters = nullptr;
    switch (kind) {
    case 1:
        oid = newOid(digest.c_str());
        parameters = makeAlgorithmParameters(keyOid, gost2012 ? 0 : paramFlags);
        break;
    case 2: {
        oid = newOid(key.c_str());
        int low = paramFlags & 0xFFFF;
        // For the 2012 256-bit key with set B, C or D, only the key set goes in, with no hash-set
        // OID.
        bool setOnly = key == "1.2.643.7.1.1.1.1" && (low == 0x200 || low == 0x400 || low == 0x800);
        parameters = makeAlgorithmParameters(keyOid, setOnly ? low : paramFlags);
        break;
    }
    case 3: {
        const char* signature = "";
        if (key == "1.2.643.2.2.19") signature = "1.2.643.2.2.3";
        else if (key == "1.2.643.7.1.1.1.1") signature = "1.2.643.7.1.1.3.2";
        else if (key == "1.2.643.7.1.1.1.2") signature = "1.2.643.7.1.1.3.3";
        else if (key == "1.2.840.113549.1.1.1") {
            for (const SignatureAlgorithm& row : kSignatureAlgorithms)
                if (row.key == key && digest == row.digest) signature = row.signature;
        }
        oid = newOid(signature);
        if (!gost2012) parameters = makeAlgorithmParameters(keyOid, paramFlags);
        break;
    }
    // Any other kind uses the digest OID as kind 1 does, but keeps the flags for 2012 keys.
    default:
        oid = newOid(digest.c_str());
        parameters = makeAlgorithmParameters(keyOid, paramFlags);
        break;
    }
    // kSkipTlv takes the parameters position when no parameters were built.
    return appendTlvs(new CTlv(0x30, nullptr, 0), oid, parameters ? parameters : kSkipTlv, nullptr);
}

// Looks for a SEQUENCE nested in the outer SEQUENCE of the given AlgorithmIdentifier; NULL or
// absent parameters return 0 with nothing logged. Each OID element is logged, with its description
// when it is a known set, and its flag is ORed into the result.
int logAlgorithmParameters(const uint8_t* algorithmIdentifier, unsigned length) {
    const char* der = reinterpret_cast<const char*>(algorithmIdentifier);
    size_t t, co, cl;
    // Returns before logIndent(1), so the indent is raised only on the path that lowers it again
    // at the end.
    if (!findDerPath(der, 0, length, "30/30", &t, &co, &cl)) return 0;
    int tabs = logIndent(1) + 1;
    logMessage(logmask::kProgress, static_cast<unsigned>(tabs), "Параметры алгоритма:\n");
    int flags = 0;
    if (cl == 0) {
        logMessage(logmask::kProgress, static_cast<unsigned>(tabs), "...параметры отсутствуют...\n");
    } else {
        for (size_t q = co; q < co + cl;) {
            size_t eco, ecl;
            size_t n = parseTlvHeader(der, q, co + cl, &eco, &ecl);
            // A header that does not parse ends the walk; the flags gathered so far are still
            // returned.
            if (n == 0) break;
            // Non-OID elements are stepped over by their full length n.
            if (readDerTag(der + q) == 0x06) {
                std::string oid;
                derOidToText(algorithmIdentifier + eco, static_cast<unsigned>(ecl), &oid);
                std::string line = oid;
                if (const ParameterSet* p = parameterSetOf(oid)) {
                    flags |= p->flag;
                    stringPrintf(&line, "%s - '%s'", oid.c_str(), p->description);
                }
                logMessage(logmask::kProgress, static_cast<unsigned>(tabs), "%s\n", line.c_str());
            }
            q += n;
        }
    }
    logIndent(-1);
    return flags;
}

// Outputs are reset first. A later failure may leave keyOid and paramFlags filled, but *key is set
// only on success.
int parseSubjectPublicKeyInfo(const uint8_t* der, unsigned length, uint8_t** key, unsigned* keyLength,
                              std::string* keyOid, int* paramFlags) {
    *key = nullptr;
    *keyLength = 0;
    keyOid->clear();
    *paramFlags = 0;
    const char* data = reinterpret_cast<const char*>(der);
    size_t at, aco, acl;
    if (!findDerPath(data, 0, length, "30/30", &at, &aco, &acl)) return status::kNoPublicKeyInfo;
    size_t ot, oco, ocl;
    // The OID search is bounded by the end of the AlgorithmIdentifier content, so an OID found
    // elsewhere is not taken.
    if (findDerPath(data, at, aco + acl, "30/06", &ot, &oco, &ocl))
        derOidToText(der + oco, static_cast<unsigned>(ocl), keyOid);
    logMessage(logmask::kProgress, static_cast<unsigned>(logIndent(0)),
               "OID алгоритма ключа проверки электронной подписи: %s\n", keyOid->c_str());
    // The OID is logged, even when empty, before this check.
    if (keyOid->empty()) return status::kUnknownAlgorithm;
    *paramFlags = logAlgorithmParameters(der + at, static_cast<unsigned>(aco + acl - at));
    size_t bt, bco, bcl;
    // A BIT STRING needs its unused-bits byte plus at least one key byte; bits then skips that
    // first byte.
    if (!findDerPath(data, 0, length, "30/03", &bt, &bco, &bcl) || bcl < 2) return status::kNoPublicKeyInfo;
    const uint8_t* bits = der + bco + 1;
    size_t bitsLength = bcl - 1;
    size_t kco = 0, kcl = 0;
    // Only a GOST key comes wrapped: an EC point begins with 0x04 too, and one whose first
    // coordinate begins with its own remaining length reads as a whole OCTET STRING.
    const bool gost = keyOid->rfind("1.2.643.", 0) == 0;
    // Worked case: a GOST 2001 key's BIT STRING holds 00 04 40 and 64 key bytes, so bitsLength is
    // 66, the OCTET STRING header plus content also spans 66, and the key is the 64 bytes. For
    // other keys wrapped is 0, which never equals bitsLength because that is at least 1.
    size_t wrapped = gost && bits[0] == 0x04 ? parseTlvHeader(data, bco + 1, bco + bcl, &kco, &kcl) : 0;
    if (wrapped == bitsLength) {
        // A key wrapped in an OCTET STRING (GOST): its content.
        bits = der + kco;
        bitsLength = kcl;
    } else if (bits[0] != 0x30 && bits[0] != 0x04) {
        // 0x30: a SEQUENCE (RSA); 0x04 not spanning the string: an uncompressed EC point.
        return status::kBadPublicKeyForm;
    }
    *key = new uint8_t[bitsLength ? bitsLength : 1];
    // The caller owns *key, a new[] buffer of at least one byte.
    std::memcpy(*key, bits, bitsLength);
    *keyLength = static_cast<unsigned>(bitsLength);
    return 0;
}

}  // namespace plover
