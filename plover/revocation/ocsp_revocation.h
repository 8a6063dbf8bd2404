#pragma once

#include <openssl/ocsp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "revocation/revocation_data.h"
#include "util/date_point.h"

namespace plover {

struct OcspCertIdDeleter {
    void operator()(OCSP_CERTID* p) const { OCSP_CERTID_free(p); }
};
struct OcspBasicRespDeleter {
    void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
};
struct OcspResponseDeleter {
    void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
};
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, OcspCertIdDeleter>;
using OcspBasicRespPtr = std::unique_ptr<OCSP_BASICRESP, OcspBasicRespDeleter>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, OcspResponseDeleter>;

// The CertID of (certificate, issuer) with the digest, as OpenSSL's object; null when either
// certificate does not parse. Raises 0x80091002 for a digest no provider offers.
OcspCertIdPtr makeOcspCertIdObject(CryptoServices& manager, const StlCryptoCert& cert, const StlCryptoCert& issuer,
                                   const std::string& digestOid);
bool encodeOcspCertId(const OCSP_CERTID* id, std::string* out);
// OCSP_CERTID from DER; null when it does not parse.
OcspCertIdPtr decodeOcspCertId(const std::string& der);
// The digest an OCSP or CRL signature algorithm goes with ("" for one not known).
std::string digestForSignatureAlgorithm(const std::string& signatureOid);

// Offers the certificates that may be an answer's responder, named by its ResponderID (a Name,
// or the SHA-1 of the key: one of the two is null), one by one to `take` until it takes one;
// true when one was taken.
using ResponderTaker = std::function<bool(const StlCryptoCert&)>;
using ResponderSearch =
    std::function<bool(const X509_NAME* name, const ASN1_OCTET_STRING* keyHash, const ResponderTaker& take)>;

// How many certificates one answer's signer is looked for among: of those that bear the name or
// key hash its ResponderID gives, the ones that can be authorised (the CA, a trusted responder, one
// the CA issued for OCSP signing by name and key identifier) are tried first; past this many
// tried the rest are not, and the log says so.
constexpr size_t kMaxResponderCandidates = 8;
// Signature checks one judgement of many answers makes at most (an answer's signature by a
// candidate's key, a candidate's issuance by the CA), whatever the answers and certificates a
// signature carries; past it the remaining answers are not judged and the log says so.
constexpr size_t kMaxResponderChecks = 256;

// What one judgement of many answers has learnt, so that a pair is judged once: each answer's
// signature by a public key, each candidate's issuance by a CA. Shared by the checks of one call.
struct ResponderMemo {
    // SHA-256 of the answer's signed part and signature + SHA-256 of the key's SubjectPublicKeyInfo.
    std::map<std::string, int> signatures;
    // SHA-256 of the candidate's DER + SHA-256 of the CA's DER.
    std::map<std::string, bool> issued;
    size_t checks = 0;
    bool exhausted = false;
};

// Candidates one search for an answer's signer reads and compares with its ResponderID at most,
// wherever they come from (the answer, the signature, the stores): the same bound as the
// signature checks, so that a signature carrying thousands of certificates costs what this many
// do. Past it the rest are not read, and the log says so.
constexpr size_t kMaxResponderExamined = kMaxResponderChecks;
// Counts one candidate read for a search (for responderCandidatesExamined).
void noteResponderCandidateExamined();
// Candidates this process has read searching for answers' signers (for tests).
uint64_t responderCandidatesExamined();

// Signature checks made so far by this process judging answers' signers (for tests).
uint64_t responderSignatureChecks();

// What a response is judged against.
struct OcspCheck {
    // The CA of the certificate asked about: the responder must be it, or hold a certificate it
    // issued with id-kp-OCSPSigning. Required.
    const StlCryptoCert* issuer = nullptr;
    // The time the status is judged at (a revocation after it does not count); 0 means now.
    DatePoint time = 0;
    // The time the validity windows (thisUpdate <= t < nextUpdate, where thisUpdate +
    // evidenceMaxAgeSeconds() stands for a missing nextUpdate; the responder certificate's
    // validity) are judged at, within kEvidenceSkewSeconds; 0 means `time`. An answer fetched
    // now about a past time is judged fresh now.
    DatePoint freshness = 0;
    // The nonce extension's value (the extnValue content) sent in the request: the response must
    // carry the same. Empty: not checked (embedded and cached answers).
    std::string nonce;
    // The answer was kept with a signature (its crls or revocation values): one issued after
    // `time` and not after now is evidence gathered after the moment it speaks of, and is judged
    // as of its own thisUpdate.
    bool keptWithSignature = false;
    // Responder certificates trusted directly for this check, whoever issued them.
    std::vector<const StlCryptoCert*> trustedResponders;
    // Where the responder's certificate is looked for when the response carries none (the
    // signature's certificates, the stores); finding it there does not authorise it.
    std::vector<const StlCryptoCert*> extraCertificates;
    // Asked for the responder when none of the certificates above signed the answer and may give
    // it (the user's stores): what it offers is judged like the rest and is not authorised by
    // being found.
    ResponderSearch findResponder;
    // Shared by the checks of one call (several answers, several certificates): each answer and
    // candidate pair is judged once, and the call's signature checks are bounded. Unset: the
    // check has its own.
    std::shared_ptr<ResponderMemo> memo;
};

// An OCSP response and its basic response. Either may be null; copies go through DER.
class OcspResponseHolder {
public:
    OcspResponseHolder() = default;
    // Takes ownership of both (basic: the basic response inside response, or a bare one).
    OcspResponseHolder(OCSP_RESPONSE* response, OCSP_BASICRESP* basic) : m_response(response), m_basic(basic) {}
    OcspResponseHolder(const OcspResponseHolder& other);
    OcspResponseHolder& operator=(const OcspResponseHolder& other);
    OcspResponseHolder(OcspResponseHolder&&) noexcept = default;
    OcspResponseHolder& operator=(OcspResponseHolder&&) noexcept = default;

    // An OCSPResponse (status successful, basic response type); false when it is anything else.
    bool loadResponse(const std::string& der);
    // A bare BasicOCSPResponse (the revocation-values attribute); false when it does not parse.
    bool loadBasic(const std::string& der);

    OCSP_RESPONSE* getResponse() const { return m_response.get(); }
    OCSP_BASICRESP* getBasic() const { return m_basic.get(); }
    // The CertID of the only SingleResponse; false (and a log line) for any other count.
    bool getSingleCertId(OcspCertIdPtr& out) const;

    // The certificate's status by this response: 0 good, 0x800B010C revoked at the time,
    // 0x800B010E unknown; 0x11200047 when the response is not about id or misses or mismatches the
    // nonce; 0x800B0101 outside its validity window. The responder is the first certificate that
    // matches the ResponderID, verifies the signature, may answer for the CA and is valid at the
    // time, of at most kMaxResponderCandidates tried (within the memo's kMaxResponderChecks);
    // without one, the refusal of the certificate that came closest: 0x8009100E none
    // matches, 0x80090006 the signature does not verify, 0x800B0110 the signer is not authorised,
    // 0x800B0101 its certificate is not valid then. responder (when given) receives the
    // responder's certificate on success.
    int checkStatus(CryptoServices& manager, const OCSP_CERTID* id, const OcspCheck& check,
                    StlCryptoCert* responder = nullptr) const;
    // thisUpdate / nextUpdate of the SingleResponse about id (next 0 when absent); false when
    // the response has none about id.
    bool getUpdateTimes(const OCSP_CERTID* id, DatePoint* thisUpdate, DatePoint* nextUpdate) const;

private:
    OcspResponsePtr m_response;
    OcspBasicRespPtr m_basic;
};

bool encodeOcspResponse(OCSP_RESPONSE* response, std::vector<uint8_t>* out);
// The BasicOCSPResponse with its certs field left out (what CAdES references hash).
bool encodeBasicResponseWithoutCertificates(OCSP_BASICRESP* basic, std::vector<uint8_t>* out);
// Fills id: ocspIdentifier { the ResponderID as the response carries it, producedAt } and
// ocspRepHash (the basic response without certificates hashed with hashOid).
bool makeOcspResponsesId(CryptoServices& manager, const std::string& hashOid, OCSP_BASICRESP* basic,
                         OCSP_RESPONSES_ID* id);

// One OCSP response as revocation evidence.
class OCSPRevocationData : public IRevocationData {
public:
    OCSPRevocationData(OCSP_RESPONSE* response, OCSP_BASICRESP* basic) : m_holder(response, basic) {}
    explicit OCSPRevocationData(OcspResponseHolder holder) : m_holder(std::move(holder)) {}

    OcspResponseHolder getResponse() const { return m_holder; }
    const OcspResponseHolder& holder() const { return m_holder; }
    bool getEncodedResponse(std::vector<uint8_t>* out) const;
    bool getBasicResponseWithoutCertificates(std::vector<uint8_t>* out) const;

    bool addReference(CryptoServices& manager, const std::string& hashOid, CRL_OCSP_REF* ref) override;
    int getKind() const override { return 0; }
    // [1] { id-ri-ocsp-response, OCSPResponse } (RFC 5940); null for a bare basic response.
    CMS_REVOCATION_INFO_CHOICE_Velmora* toRevocationInfoChoice() const override;

private:
    OcspResponseHolder m_holder;
};

}  // namespace plover
