#pragma once

#include <vector>

#include "managers/cert_store.h"
#include "provider/crypto_proxy.h"

namespace plover {

// One in-memory provider store that certificates and encoded CRLs are added to.
class MemoryCertStore {
public:
    explicit MemoryCertStore(const CryptoProxy* proxy) : m_proxy(proxy) {}
    ~MemoryCertStore() { close(); }
    MemoryCertStore(const MemoryCertStore&) = delete;
    MemoryCertStore& operator=(const MemoryCertStore&) = delete;

    bool open();
    void close();
    HCERTSTORE handle() const { return m_handle; }
    void setHandle(HCERTSTORE handle) { m_handle = handle; }
    // Raise the provider's last error when the provider refuses the certificate or the CRL.
    bool addCertificate(const CertHolder& certificate);
    bool addEncodedCrl(const std::vector<uint8_t>& crl);
    bool openWith(const CertHolderList& certificates);

private:
    HCERTSTORE m_handle = nullptr;
    const CryptoProxy* m_proxy;
};

// Result bits of a direct certificate check.
namespace verifybits {
constexpr unsigned kAskSignature = 1;
constexpr unsigned kAskRevocation = 2;
constexpr unsigned kAskTime = 4;
constexpr unsigned kTimeInvalid = 0x1;
constexpr unsigned kRevoked = 0x4;
constexpr unsigned kSignatureInvalid = 0x8;
constexpr unsigned kNoRevocationInfo = 0x40;
}  // namespace verifybits

// Checks a certificate against its issuer (null: itself) as asked; 0 when every asked check
// passed.
unsigned verifyCertificateWithIssuer(const CryptoProxy* proxy, PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer,
                                     unsigned checks);

}  // namespace plover
