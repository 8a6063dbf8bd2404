#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "cms/win_crl.h"
#include "managers/memory_store.h"
#include "provider/crypto_proxy.h"
#include "revocation/ocsp_revocation.h"
#include "util/date_point.h"

namespace plover {

class StlCryptoManager;

// Checks certificates at a given time against the certificates, CRLs and OCSP responses gathered
// from a signature, building chains with the provider over a memory store that holds them.
class CertValidationContext {
public:
    CertValidationContext(StlCryptoManager* manager, const CryptoProxy* proxy);
    ~CertValidationContext();
    CertValidationContext(const CertValidationContext&) = delete;
    CertValidationContext& operator=(const CertValidationContext&) = delete;

    bool open();
    bool createEngine();
    bool createMemoryStore();
    // Kept under the certificate's subject key identifier.
    bool addCertificate(const StlCryptoCert* cert);
    // Kept under the CRL's authority key identifier; false (not kept) without one.
    bool addCrl(const WinCRL& crl);
    // Kept under the CertID of its only SingleResponse; false (not kept) for any other count.
    bool addOcspResponse(const OcspResponseHolder& response);
    // chainOnly: a chain the provider builds (with the gathered CRLs) free of time, signature,
    // trust and revocation errors. Otherwise also every element but the root decided not revoked
    // by the gathered evidence, the provider deciding where no evidence was gathered.
    bool validate(const StlCryptoCert* cert, const DatePoint* time, bool chainOnly);

    // Status of one certificate by the gathered evidence: 0, 0x800B010C or 0x800B010E. OCSP
    // responses are asked first, then CRLs; evidence that fails its checks (signature, issuer or
    // responder authorisation, validity window at the time) is passed over.
    int checkRevocation(const StlCryptoCert& cert, const StlCryptoCert& issuer, const DatePoint& time);

private:
    int checkSimpleChain(const CERT_SIMPLE_CHAIN* chain, const DatePoint& time);
    int checkChainContext(PCCERT_CHAIN_CONTEXT chain, const DatePoint& time);
    bool buildChain(const StlCryptoCert* cert, const DatePoint* time, bool withCrls, PCCERT_CHAIN_CONTEXT* chain);

    StlCryptoManager* m_manager;
    const CryptoProxy* m_proxy;
    HCERTCHAINENGINE m_engine = nullptr;
    std::unique_ptr<MemoryCertStore> m_store;
    std::multimap<std::vector<uint8_t>, WinCRL> m_crls;
    std::multimap<std::vector<uint8_t>, std::unique_ptr<StlCryptoCert>> m_certificates;
    std::set<std::string> m_digestOids;
    std::vector<std::pair<OcspCertIdPtr, OcspResponseHolder>> m_ocspResponses;
};

void resetValidationContext(std::unique_ptr<CertValidationContext>& owner, StlCryptoManager* manager,
                            const CryptoProxy* proxy);
void destroyValidationContext(std::unique_ptr<CertValidationContext>& owner);

}  // namespace plover
