#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "der/tlv.h"
#include "provider/crypto_proxy.h"
#include "util/status.h"

namespace plover {

namespace status {
constexpr int kNoProviderForAlgorithm = 0x11200010;
constexpr int kNoPublicKeyInfo = static_cast<int>(0x8009202C);
constexpr int kBadPublicKeyForm = 13;
constexpr int kInternalError = 1359;
}  // namespace status

// Kinds of algorithm lookups: which CryptFindOIDInfo group an OID is looked up in.
namespace algkind {
constexpr int kSignature = 1;
constexpr int kDigest = 2;
constexpr int kAny = 3;
constexpr int kEncryption = 4;
}  // namespace algkind

// A provider that hashes, signs and verifies for one key algorithm and one digest.
class CProvider {
public:
    CProvider(int type, const char* keyOid, const char* digestOid, int paramFlags);
    virtual ~CProvider() = default;
    static void release(CProvider* provider) { delete provider; }

    virtual bool supports(const std::string& oid, int kind) = 0;
    // Outputs are new[] buffers the caller deletes.
    virtual int hash(const uint8_t* data, size_t length, uint8_t** digest, unsigned* digestLength) = 0;
    // isData false: data is the finished hash value. Signatures are big-endian.
    virtual int signHash(const uint8_t* data, size_t length, bool isData, uint8_t** signature,
                         unsigned* signatureLength) = 0;
    virtual int verifySignature(const uint8_t* data, size_t length, bool isData, const uint8_t* signature,
                                unsigned signatureLength, const uint8_t* publicKeyInfo, unsigned infoLength) = 0;

    int type() const { return m_type; }
    const std::string& keyOid() const { return m_keyOid; }
    const std::string& digestOid() const { return m_digestOid; }
    int paramFlags() const { return m_paramFlags; }
    void setKeyOid(const std::string& oid) { m_keyOid = oid; }
    void setDigestOid(const std::string& oid) { m_digestOid = oid; }

protected:
    int m_type;
    std::string m_keyOid;
    std::string m_digestOid;
    int m_paramFlags;
};

// A provider context of the bound CryptoAPI library; releases its context when destroyed.
class CProviderCSP : public CProvider {
public:
    CProviderCSP(CryptoProxy* proxy, HCRYPTPROV handle, int keySpec, const char* keyOid, const char* digestOid,
                 int paramFlags);
    ~CProviderCSP() override;
    CProviderCSP(const CProviderCSP&) = delete;
    CProviderCSP& operator=(const CProviderCSP&) = delete;

    bool supports(const std::string& oid, int kind) override;
    int hash(const uint8_t* data, size_t length, uint8_t** digest, unsigned* digestLength) override;
    int signHash(const uint8_t* data, size_t length, bool isData, uint8_t** signature,
                 unsigned* signatureLength) override;
    int verifySignature(const uint8_t* data, size_t length, bool isData, const uint8_t* signature,
                        unsigned signatureLength, const uint8_t* publicKeyInfo, unsigned infoLength) override;
    HCRYPTPROV handle() const { return m_handle; }

private:
    int lastError() const;
    // A hash object over the data (or with it as the finished value); 0 with the status set.
    HCRYPTHASH startHash(const uint8_t* data, size_t length, bool isData, int* status);

    CryptoProxy* m_proxy;
    HCRYPTPROV m_handle;
    int m_keySpec;
};

// Providers found for key or digest algorithms, newest first; they live as long as the manager.
class CProviderManager {
public:
    explicit CProviderManager(CryptoProxy* proxy) : m_proxy(proxy) {}
    virtual ~CProviderManager();
    CProviderManager(const CProviderManager&) = delete;
    CProviderManager& operator=(const CProviderManager&) = delete;

    // Borrowed; null with *error 0x11200010 when no provider serves the algorithm.
    CProvider* getProvider(const char* keyOid, const char* digestOid, int paramFlags, unsigned* error);
    size_t size() const { return m_providers.size(); }

private:
    CryptoProxy* m_proxy;
    std::list<CProvider*> m_providers;
};

// Calls visit(record) for each algorithm the provider lists (PP_ENUMALGS into a PROV_ENUMALGS,
// PP_ENUMALGS_EX into a PROV_ENUMALGS_EX) until it returns true. Gives 0 after a stop, else the
// code that ended the enumeration (ERROR_NO_MORE_ITEMS at a normal end).
template <typename Record, typename Visit>
uint32_t enumerateProviderAlgorithms(const CryptoProxy& proxy, HCRYPTPROV provider, DWORD param, Visit visit) {
    Record record;
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        DWORD size = sizeof record;
        if (!proxy.CryptGetProvParam(provider, param, reinterpret_cast<BYTE*>(&record), &size, flags))
            return proxy.getLastError();
        if (visit(record)) return 0;
    }
}
// The same, raising any end other than ERROR_NO_MORE_ITEMS.
template <typename Record, typename Visit>
void enumerateProviderAlgorithmsOrRaise(const CryptoProxy& proxy, HCRYPTPROV provider, DWORD param, Visit visit) {
    uint32_t end = enumerateProviderAlgorithms<Record>(proxy, provider, param, visit);
    if (end != 0 && end != ERROR_NO_MORE_ITEMS) throw StlCryptoException(static_cast<int>(end));
}

ALG_ID algorithmIdForOid(CryptoProxy* proxy, HCRYPTPROV provider, const std::string& oid, int kind);
// Raises 0x80091002 without a handle; false when the provider lists no algorithm of the class
// with an OID.
bool firstAlgorithmOfClass(CryptoProxy* proxy, HCRYPTPROV provider, unsigned algClass, std::string* oid);
bool isAlgorithmSupported(CryptoProxy* proxy, HCRYPTPROV provider, const std::string& oid, int kind);
// A verify context of the first installed provider supporting the algorithm (the caller releases
// it), or 0.
HCRYPTPROV findProviderForAlgorithm(CryptoProxy* proxy, const std::string& oid, int kind);

bool splitSignatureAlgorithm(const std::string& signatureOid, std::string* keyOid, std::string* digestOid);
bool getGostDigestOid(int paramFlags, std::string* digestOid);
CTlv* makeAlgorithmParameters(const char* keyOid, int paramFlags);
// kind 1 digest, 2 public key, 3 signature.
CTlv* makeAlgorithmIdentifier(const char* keyOid, const char* digestOid, int paramFlags, int kind);
int logAlgorithmParameters(const uint8_t* algorithmIdentifier, unsigned length);
int parseSubjectPublicKeyInfo(const uint8_t* der, unsigned length, uint8_t** key, unsigned* keyLength,
                              std::string* keyOid, int* paramFlags);

}  // namespace plover
