#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "net/http_cache.h"
#include "revocation/ocsp_revocation.h"
#include "util/date_point.h"

namespace plover {

class CryptoServices;

// The library's OCSP client for one certificate of a path: an answer embedded in a signature, or
// one asked of the certificate's responders, checked as OcspResponseHolder::checkStatus does
// (signature, responder authorisation, validity window, CertID in full, nonce).
class OcspStatusChecker {
public:
    explicit OcspStatusChecker(CryptoServices& manager, CHttpCache& cache = g_httpCache);

    // The responder's own certificate is judged by the caller's path validation: it answers 0
    // when the responder may be relied on at the time. Unset: the responder is not judged further.
    using ResponderValidator = std::function<int(const StlCryptoCert& responder, DatePoint time)>;
    void setResponderValidator(ResponderValidator validator) { m_validator = std::move(validator); }
    // Where the certificate of a responder that an answer names (by name or by key) without
    // carrying it is looked for after the certificates kept with the answer (the user's stores).
    // Unset: nowhere else.
    void setResponderLookup(ResponderSearch lookup) { m_lookup = std::move(lookup); }

    // CertID DER with the digest that goes with the certificate's signature algorithm:
    // 0x11200000 no signature algorithm, 0x80091002 no provider for its digest, 0x8009100D no
    // issuer name or serial.
    int buildCertId(const StlCryptoCert& cert, const StlCryptoCert& issuer, std::string* der);
    // OCSPRequest { tbsRequest { version 0, one Request, nonce extension } } for the CertID; the
    // nonce (8 bytes from RAND_bytes) goes to nonceValue as the extension's value (an OCTET STRING).
    static std::string buildRequest(const std::string& certIdDer, std::string* nonceValue);

    struct Result {
        int status = status::kOcspNoAnswer;
        std::string response;      // the OCSPResponse that decided (empty on failure)
        std::string url;           // where it came from
        bool fromCache = false;
        bool received = false;     // some responder answered
        bool confirmed = false;    // status 0 and the responder accepted
        std::shared_ptr<StlCryptoCert> responder;  // the responder's certificate, when the answer was checked
    };
    // Asks the certificate's responders in the order of the URL registry. An answer that is not
    // usable (refused by the checks, or unknown) moves on to the next URL; the first usable one
    // decides. Usable answers are cached under "URL_base64(CertID)" until their nextUpdate (one
    // day at most); cached answers are used without their nonce. Returns Result::status.
    int requestOcsp(const StlCryptoCert& cert, const StlCryptoCert* issuer, DatePoint time, Result* result);

    // Status of the certificate by an OCSPResponse: 0x11200047 when it is not a successful basic
    // response, else checkResponse.
    int checkResponseEnvelope(const std::string& response, const std::string& certIdDer, const std::string& nonce,
                              const StlCryptoCert& issuer, DatePoint time, StlCryptoCert* responder);
    // Status of the certificate by a BasicOCSPResponse (OcspResponseHolder::checkStatus codes).
    int checkResponse(const std::string& basic, const std::string& certIdDer, const std::string& nonce,
                      const StlCryptoCert& issuer, DatePoint time, StlCryptoCert* responder);

    // The deciding BasicOCSPResponse (DER) about the certificate, valid at the time, among the
    // OCSP responses of a SignedData's crls / of a SignerInfo's revocation-values attribute.
    // Responses about other certificates and stale ones are skipped; of the rest the one issued
    // last decides (decidesOver). False when none.
    // An answer that does not carry its responder's certificate is judged with the responder
    // looked for among what `responders` gives: the certificates of the signature it was kept
    // with, asked for once and only when there are answers to judge.
    using ResponderCandidates = std::function<std::vector<const StlCryptoCert*>()>;
    bool findOcspInSignature(const StlCryptoCert& cert, const StlCryptoCert* issuer, const std::string& signature,
                             DatePoint time, std::string* basic, const ResponderCandidates& responders = {});
    bool findOcspInRevocationValues(const StlCryptoCert& cert, const StlCryptoCert* issuer,
                                    const std::string& signerInfo, DatePoint time, std::string* basic,
                                    const ResponderCandidates& responders = {});

private:
    // Responders trusted directly and responder URLs used in place of the certificate's are set
    // by the test tools alone (their own OcspCheckerSeam); the hosts never configure them.
    friend struct OcspCheckerSeam;

    OcspCheck makeCheck(const StlCryptoCert& issuer, DatePoint time, const std::string& nonce) const;
    int walkResponders(const StlCryptoCert& cert, const StlCryptoCert& issuer, DatePoint time,
                       std::list<std::string>& urls, Result* result);
    bool pickEmbedded(const StlCryptoCert& cert, const StlCryptoCert& issuer, const std::vector<std::string>& basics,
                      DatePoint time, std::string* basic, const ResponderCandidates& responders);
    bool pickEmbeddedQuietly(const StlCryptoCert& cert, const StlCryptoCert& issuer,
                             const std::vector<std::string>& basics, DatePoint time, std::string* basic,
                             const ResponderCandidates& responders);

    CryptoServices& m_manager;
    CHttpCache& m_cache;
    ResponderValidator m_validator;
    ResponderSearch m_lookup;
    std::vector<const StlCryptoCert*> m_trusted;
    std::vector<std::string> m_urls;
    std::function<DatePoint()> m_clock = currentUtcDate;
};

// The BasicOCSPResponses of a SignerInfo's revocation-values attribute (ocspVals), in order.
std::vector<std::string> revocationValuesOcsp(const std::string& signerInfo);

}  // namespace plover
