#pragma once

#include <functional>
#include <string>
#include <vector>

#include "provider/crypto_services.h"
#include "path/path_validator.h"
#include "revocation/ocsp_client.h"

namespace plover {

// Status gathering's OCSP side over the OCSP client: embedded responses and online requests
// checked by it (signature, responder authorisation, validity window, CertID, nonce), and each
// responder's own certificate judged by the validator through its result cache.
class OcspCheckerSource : public OcspStatusSource {
public:
    OcspCheckerSource(CertPathValidator& validator, CryptoServices& manager);

    CBuffer* findOcspInSignature(CCertStatusInfo* entry, const uint8_t* signature, unsigned length,
                                 time_t checkTime) override;
    CBuffer* findOcspInRevocationValues(CCertStatusInfo* entry, const uint8_t* signerInfo, unsigned length,
                                        time_t checkTime) override;
    int checkOcspResponse(CCertStatusInfo* entry, const uint8_t* basicResponse, unsigned length, time_t checkTime,
                          const uint8_t* signature, unsigned signatureLength, const uint8_t* signerInfo,
                          unsigned signerInfoLength, PCCERT_CONTEXT* responder) override;
    int requestOcsp(CCertStatusInfo* entry, uint8_t** response, unsigned* length, time_t checkTime,
                    uint32_t options) override;

private:
    friend struct OcspCheckerSeam;

    using Finder = bool (OcspStatusChecker::*)(const StlCryptoCert&, const StlCryptoCert*, const std::string&, DatePoint,
                                               std::string*, const OcspStatusChecker::ResponderCandidates&);
    // `collect` gives the certificates a responder is looked for among; called only when the
    // checker has answers to judge.
    CBuffer* findEmbedded(Finder find, CCertStatusInfo* entry, const uint8_t* data, unsigned length, time_t checkTime,
                          const std::function<std::vector<StlCryptoCert>()>& collect);

    // The certificates of the user's My stores with the responder's name, or whose key identifier
    // is the key hash it is named by, offered to take in turn.
    bool responderInStores(const X509_NAME* name, const ASN1_OCTET_STRING* keyHash,
                           const ResponderTaker& take) const;

    CertPathValidator& m_validator;
    CryptoServices& m_manager;
    OcspStatusChecker m_checker;
    uint32_t m_options = 0;
};

}  // namespace plover
