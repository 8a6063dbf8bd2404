#pragma once

// OpenSSL's X.509 declarations come before the provider's, whose macros would change them.
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "path/cert_status.h"
#include "provider/providers.h"

namespace plover {

// The OCSP side of status gathering: embedded responses found in a signature, their check, and
// online requests. Supplied by the OCSP client; without one, status gathering goes straight to CRLs.
class OcspStatusSource {
public:
    virtual ~OcspStatusSource() = default;
    // A new owned copy of the BasicOCSPResponse about the entry's certificate, or null.
    virtual CBuffer* findOcspInSignature(CCertStatusInfo* entry, const uint8_t* signature, unsigned length,
                                         time_t checkTime) = 0;
    virtual CBuffer* findOcspInRevocationValues(CCertStatusInfo* entry, const uint8_t* signerInfo, unsigned length,
                                                time_t checkTime) = 0;
    // The verdict of an embedded BasicOCSPResponse about the entry at the time, its responder
    // looked for in the signature and the SignerInfo too (either may be null); on success
    // *responder is the responder's certificate, which the caller validates and frees.
    virtual int checkOcspResponse(CCertStatusInfo* entry, const uint8_t* basicResponse, unsigned length,
                                  time_t checkTime, const uint8_t* signature, unsigned signatureLength,
                                  const uint8_t* signerInfo, unsigned signerInfoLength, PCCERT_CONTEXT* responder) = 0;
    // Asks the entry's responders; on success *response is a new[] OCSPResponse the caller frees.
    virtual int requestOcsp(CCertStatusInfo* entry, uint8_t** response, unsigned* length, time_t checkTime,
                            uint32_t options) = 0;
};

// Signature checks this process has made of issuer candidates while building paths (for tests).
uint64_t issuerSignatureChecks();

// A check's time, options and the label its diagnostic lines carry after "сертификата".
struct ChainCheckRecord {
    time_t checkTime = 0;
    uint32_t options = 0;
    const char* label = "";
};

// Builds certificate paths from a signature, the system stores and Authority Information Access
// downloads; gathers their revocation evidence; checks them; and caches the verdicts.
//
// Trust: a root is trusted only when a Root store holds the same certificate or one with the same
// SubjectPublicKeyInfo. Issuers must be CAs allowed to sign certificates, within their path
// length; a certificate with a critical extension this check does not know fails the path.
class CertPathValidator {
public:
    CertPathValidator(CryptoProxy* proxy, CProviderManager* providers) : m_proxy(proxy), m_providers(providers) {}
    void setOcspSource(OcspStatusSource* source) { m_ocsp = source; }
    CryptoProxy* proxy() const { return m_proxy; }
    CProviderManager* providers() const { return m_providers; }

    // The whole judgement of one certificate at a time, through the result cache: the path built
    // (with the signature's certificates when given), its evidence gathered (embedded first) and
    // checked. 0, or the status of the first failure. signerInfo null: the signature's first.
    int validateCertificate(const uint8_t* der, unsigned length, const uint8_t* signature, unsigned signatureLength,
                            const uint8_t* signerInfo, unsigned signerInfoLength, time_t checkTime,
                            uint32_t options = valopt::kFull);

    // Issuer searches (the child's issuer name against candidates' subjects).
    PCCERT_CONTEXT findIssuerInSignature(CCertStatusInfo* child, const uint8_t* signature, unsigned length,
                                         uint32_t options);
    PCCERT_CONTEXT findIssuerInCertValues(CCertStatusInfo* child, const uint8_t* signerInfo, unsigned length,
                                          uint32_t options);
    PCCERT_CONTEXT findIssuerInStores(CCertStatusInfo* child, time_t checkTime, uint32_t options);

    bool isRootCertificate(CCertStatusInfo* entry, uint32_t options);
    // The caller passes an empty chain and clears it in every case; after a failure it holds the
    // entries found so far.
    int buildChain(PCCERT_CONTEXT owner, const uint8_t* signature, unsigned signatureLength, const uint8_t* signerInfo,
                   unsigned signerInfoLength, CertStatusChain* chain, time_t checkTime, uint32_t options);
    // type: 1 signature (by the issuer, or the certificate's own key without one), 2 validity, 3 both.
    int checkCertificate(const uint8_t* der, unsigned length, const uint8_t* issuer, unsigned issuerLength,
                         time_t checkTime, int type);
    int checkChain(CertStatusChain* chain, time_t checkTime, uint32_t options);

    // Revocation evidence for each entry of a built chain: embedded OCSP, online OCSP, then CRLs.
    int gatherStatusData(CertStatusChain* chain, const uint8_t* signature, unsigned signatureLength,
                         const uint8_t* signerInfo, unsigned signerInfoLength, time_t checkTime, uint32_t options);
    int findCrl(CCertStatusInfo* entry, const uint8_t* signature, unsigned signatureLength, const uint8_t* signerInfo,
                unsigned signerInfoLength, time_t checkTime, uint32_t options);
    PCCRL_CONTEXT findCrlInSignature(CCertStatusInfo* entry, const uint8_t* signature, unsigned length,
                                     time_t checkTime);
    PCCRL_CONTEXT findCrlInRevocationValues(CCertStatusInfo* entry, const uint8_t* signerInfo, unsigned length,
                                            time_t checkTime);
    PCCRL_CONTEXT findCrlInStores(CCertStatusInfo* entry, time_t checkTime);
    // When the entry was decided "good" by its OCSP answer and the signature (or its revocation
    // values) carries a usable CRL issued at or after that answer that lists the certificate as
    // revoked by the check time, the CRL replaces the answer as the entry's evidence: true.
    bool revokedByLaterCrl(CCertStatusInfo* entry, const uint8_t* signature, unsigned signatureLength,
                           const uint8_t* signerInfo, unsigned signerInfoLength, time_t checkTime);

    // buildChain, gatherStatusData and checkChain through the result cache.
    int checkChainCached(PCCERT_CONTEXT certificate, const uint8_t* signature, unsigned signatureLength,
                         const uint8_t* signerInfo, unsigned signerInfoLength, const ChainCheckRecord& record);

    // Whether the signature of a signed structure (certificate or CRL: SEQUENCE of the signed
    // SEQUENCE, the algorithm, the BIT STRING) verifies with the SubjectPublicKeyInfo (whole TLV).
    int verifySignedStructure(const uint8_t* der, unsigned length, const uint8_t* publicKeyInfo,
                              unsigned publicKeyInfoLength);

private:
    // GET of a URL: the body of a 200 answer (base64 text decoded), or empty; the attempt recorded.
    std::string fetchBytes(const std::string& url, uint64_t maxBody);
    PCCERT_CONTEXT downloadIssuer(CCertStatusInfo* child, uint32_t options);
    PCCRL_CONTEXT downloadCrl(CCertStatusInfo* entry, time_t checkTime);
    // A CRL of the entry's issuer, valid at the time and signed by the issuer: a new context, or null.
    PCCRL_CONTEXT usableCrl(CCertStatusInfo* entry, const uint8_t* der, unsigned length, time_t checkTime,
                            bool logNotValid);
    bool crlSignedByIssuer(const CCertStatusInfo* entry, PCCRL_CONTEXT crl);
    int checkConstraints(const CertStatusChain& chain, CertStatusChain::const_iterator at);
    bool isTrustAnchor(PCCERT_CONTEXT root);
    PCCERT_CONTEXT findIssuerInContainer(CCertStatusInfo* child, const uint8_t* data, unsigned length,
                                         const char* path, uint32_t options, const char* opening);
    // Charges one signature check of an issuer candidate to the path being built; false (and a
    // log line, once) when its allowance is spent.
    bool chargeIssuerCheck();

    CryptoProxy* m_proxy;
    CProviderManager* m_providers;
    OcspStatusSource* m_ocsp = nullptr;
    // Issuer candidates' signature checks of the path being built (buildChain).
    size_t m_issuerChecks = 0;
    bool m_issuerChecksSpent = false;
};

// Whether the CRL is usable at the check time: -1 not a CRL (no thisUpdate), 1 when the time is
// before its nextUpdate (or that cannot be read) or, without a nextUpdate, before thisUpdate +
// evidenceMaxAgeSeconds(); 0 otherwise.
int checkCrlTime(const uint8_t* der, unsigned length, time_t checkTime);

// A new CTlv of the element at the DER path of the buffer, or null; the caller deletes it.
CTlv* newTlvAtPath(unsigned length, const uint8_t* buffer, const char* path);

// The validation result cache.
namespace statuscache {
constexpr uint32_t kReuseWindow = 3600;   // clock units (tenths of a second): 6 minutes
constexpr size_t kPruneAbove = 13333;
constexpr uint32_t kPruneAge = 2700;
constexpr size_t kPruneTarget = 10000;
constexpr uint64_t kInProgress = ~0ull;

// The key: SHA-1 of the certificate, the options and the day number (t + 43200) / 86400, in
// hexadecimal, then "@" and the check time in seconds; followed, when the check used material from a signature, by a digest of that
// material (the signature's certificates and CRLs, the SignerInfo's certificate and revocation
// values), so that one signature's evidence never answers for another's.
std::string makeKey(const uint8_t* der, unsigned length, uint32_t options, time_t checkTime,
                    const uint8_t* signature, unsigned signatureLength, const uint8_t* signerInfo,
                    unsigned signerInfoLength);
int64_t dayNumber(time_t checkTime);
// The cache clock: tenths of a second, low 32 bits of the local date / 1000.
uint32_t now();
void prune();
}  // namespace statuscache

}  // namespace plover
