/*
 * Checks OCSP answers about one certificate and turns them into references and revocation choices
 * for signature evidence. OcspResponseHolder keeps a decoded OCSPResponse with its
 * BasicOCSPResponse, or the basic response alone. checkStatus finds the SingleResponse for a
 * CertID, matches the nonce, fixes the time the answer is judged at, and picks a signer through
 * SignerJudge; only then does it check the answer's window and map its status. SignerJudge
 * verifies each candidate's signature, authorisation and validity. It records the verdicts in a
 * ResponderMemo, which the caller may share across calls so repeated checks cost nothing and one
 * allowance bounds the work. Process-wide atomic counters track the checks performed and the
 * candidates examined.
 */
#include "revocation/ocsp_revocation.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "cms/cert_id.h"
#include "cms/der_build.h"
#include "cms/win_crl.h"
#include "cms/signed_data.h"
#include "util/diag_log.h"
#include "provider/crypto_services.h"
#include "revocation/evidence_helpers.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

using evidence::certDer;
using evidence::dateOf;
using evidence::toDer;

// i2d functions of OpenSSL take non-const pointers for some types.
int encodeResponse(const OCSP_RESPONSE* r, unsigned char** p) { return i2d_OCSP_RESPONSE(const_cast<OCSP_RESPONSE*>(r), p); }
int encodeBasic(const OCSP_BASICRESP* b, unsigned char** p) { return i2d_OCSP_BASICRESP(const_cast<OCSP_BASICRESP*>(b), p); }
int encodeCertId(const OCSP_CERTID* c, unsigned char** p) { return i2d_OCSP_CERTID(const_cast<OCSP_CERTID*>(c), p); }
int encodeRespData(const OCSP_RESPDATA* d, unsigned char** p) { return i2d_OCSP_RESPDATA(const_cast<OCSP_RESPDATA*>(d), p); }
int encodeAlgorithm(const X509_ALGOR* a, unsigned char** p) { return i2d_X509_ALGOR(const_cast<X509_ALGOR*>(a), p); }
int encodeBitString(const ASN1_BIT_STRING* s, unsigned char** p) { return i2d_ASN1_BIT_STRING(const_cast<ASN1_BIT_STRING*>(s), p); }

// Caller owns the result; null when the DER does not parse.
OCSP_RESPONSE* decodeResponse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
}
OCSP_BASICRESP* decodeBasic(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size()));
}

// Clock tolerance for every window comparison, converted from seconds into DatePoint ticks.
constexpr DatePoint kSkew = kEvidenceSkewSeconds * kTicksPerSecond;

// Byte-for-byte DER equality; false when either side has no DER, so two empty certificates never
// match.
bool sameCertificate(const StlCryptoCert& a, const StlCryptoCert& b) {
    return a.der() && b.der() && a.derLength() == b.derLength() && std::memcmp(a.der(), b.der(), a.derLength()) == 0;
}

// The same entity: equal DER, or the same subject with the same public key.
bool sameEntity(const StlCryptoCert& a, const StlCryptoCert& b) {
    if (sameCertificate(a, b)) return true;
    X509* x = a.getX509();
    X509* y = b.getX509();
    if (!x || !y || X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(y)) != 0) return false;
    const ASN1_BIT_STRING* kx = X509_get0_pubkey_bitstr(x);
    const ASN1_BIT_STRING* ky = X509_get0_pubkey_bitstr(y);
    return kx && ky && ASN1_STRING_cmp(kx, ky) == 0;
}

// byName compares the subject name; byKey compares a 20-byte SHA-1 of the public key bits. A byKey
// hash of any other length never matches, and an answer with no readable ResponderID matches
// nothing.
bool matchesResponderId(const OCSP_BASICRESP* basic, X509* cert) {
    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    if (!cert || !OCSP_resp_get0_id(basic, &keyHash, &name)) return false;
    if (name) return X509_NAME_cmp(name, X509_get_subject_name(cert)) == 0;
    if (!keyHash || ASN1_STRING_length(keyHash) != 20) return false;
    // byKey: the SHA-1 of the subjectPublicKey bits (RFC 6960).
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
    unsigned char digest[20];
    unsigned int length = 0;
    if (!key || !EVP_Digest(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key)), digest, &length,
                            EVP_sha1(), nullptr))
        return false;
    return std::memcmp(digest, ASN1_STRING_get0_data(keyHash), 20) == 0;
}

// 0 verified, 0x80091002 algorithm not known, 0x80090006 otherwise.
int verifyWith(CryptoServices& manager, const std::string& signed_, const ASN1_BIT_STRING* signature,
               const X509_ALGOR* algorithm, const StlCryptoCert& signer) {
    // A signature, algorithm or OID that is missing or unreadable counts as a bad signature, not
    // as an unknown algorithm.
    std::string oid;
    if (!signature || !algorithm || !asn1ObjectToOid(algorithm->algorithm, &oid)) return status::kBadSignatureRaw;
    std::string digest = digestForSignatureAlgorithm(oid);
    // An OID absent from digestForSignatureAlgorithm's table yields kUnknownAlgorithm, so callers
    // can tell an unsupported algorithm from a failed check.
    if (digest.empty()) return status::kUnknownAlgorithm;
    std::vector<uint8_t> data(signed_.begin(), signed_.end());
    const unsigned char* bits = ASN1_STRING_get0_data(signature);
    std::vector<uint8_t> value(bits, bits + ASN1_STRING_length(signature));
    // verifySignature takes a mutable certificate pointer, so it works on a copy of the signer.
    StlCryptoCert copy(signer);
    try {
        manager.verifySignature(data, value, digest, &copy);
    } catch (const StlCryptoException& e) {
        // Only the unknown-algorithm code passes through; every other provider error is reported
        // as a bad signature.
        return e.code() == status::kUnknownAlgorithm ? e.code() : status::kBadSignatureRaw;
    } catch (const std::exception&) {
        // A key the provider cannot take (a certificate from outside, whatever it holds)
        // verifies nothing; it must not end the check.
        return status::kBadSignatureRaw;
    }
    return 0;
}

// The issuer signed the certificate: names chain and the issuer's key verifies its signature.
bool issuedByImpl(CryptoServices& manager, const StlCryptoCert& cert, const StlCryptoCert& issuer) {
    X509* x = cert.getX509();
    X509* ca = issuer.getX509();
    // X509_check_issued only matches names and key identifiers; the issuer's signature over the
    // tbsCertificate is verified below.
    if (!x || !ca || X509_check_issued(ca, x) != X509_V_OK) return false;
    DerSpan tbs;
    std::string der = certDer(cert);
    // These are the tbsCertificate bytes, the part the issuer signed; without them the issuer
    // cannot be confirmed and the answer is false.
    if (!findSpan(der, "30/30", &tbs)) return false;
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, x);
    return verifyWith(manager, tlvBytes(der, tbs), signature, algorithm, issuer) == 0;
}

// A zero bound counts as absent. With skew S and notAfter T, a time of T+S-1 still passes and T+S
// fails; with notBefore B, a time of B-S passes.
bool inWindow(DatePoint at, DatePoint notBefore, DatePoint notAfter) {
    if (notBefore && at + kSkew < notBefore) return false;
    if (notAfter && at - kSkew >= notAfter) return false;
    return true;
}

// Counts each check charged to a memo, both answer-signature verifications and issuer checks; memo
// hits are not counted.
std::atomic<uint64_t> g_signatureChecks{0};

// Empty string when hashing fails.
std::string sha256Of(const void* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data, length, digest, &n, EVP_sha256(), nullptr)) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), n);
}

// What a signature check by this certificate depends on: its SubjectPublicKeyInfo.
std::string keyDigestOf(X509* x) {
    X509_PUBKEY* key = x ? X509_get_X509_PUBKEY(x) : nullptr;
    unsigned char* der = nullptr;
    int n = key ? i2d_X509_PUBKEY(key, &der) : -1;
    if (n <= 0) return std::string();
    std::string digest = sha256Of(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return digest;
}

// Empty when the certificate has no DER.
std::string certDigestOf(const StlCryptoCert& c) { return c.der() ? sha256Of(c.der(), c.derLength()) : std::string(); }

// The certificates that may have signed an answer, judged one at a time by RFC 6960's rules (the
// ResponderID, the signature, the authorisation, the validity when the answer is judged). Several
// certificates can bear one name or one key (a responder's renewed certificate and its old one,
// an unrelated CA's responder), so each is judged on its own; when none is taken, the refusal
// of the one that came closest is the answer's. A signature can carry any number of certificates
// of one name: those that can be authorised are offered first, each (answer, key) and (candidate,
// CA) pair is checked once per call through the memo, and past kMaxResponderCandidates
// candidates, or the memo's kMaxResponderChecks, nothing more is tried.
class SignerJudge {
public:
    enum class Offer { Taken, Refused, Exhausted };

    // m_signed, m_check and m_memo are held by reference and must outlive the judge. m_answer
    // hashes the signed bytes, the algorithm and the signature together, so a memo entry is reused
    // only for this exact answer.
    SignerJudge(CryptoServices& manager, const OCSP_BASICRESP* basic, const std::string& signedBytes,
                const OcspCheck& check, DatePoint at, ResponderMemo& memo)
        : m_manager(manager), m_basic(basic), m_signed(signedBytes), m_check(check), m_at(at), m_memo(memo) {
        const ASN1_BIT_STRING* signature = OCSP_resp_get0_signature(basic);
        std::string whole = signedBytes + toDer(OCSP_resp_get0_tbs_sigalg(basic), encodeAlgorithm) +
                            (signature ? toDer(signature, encodeBitString) : std::string());
        m_answer = sha256Of(whole.data(), whole.size());
    }

    // Whether the candidate bears the answer's ResponderID.
    bool named(const StlCryptoCert& candidate) const { return matchesResponderId(m_basic, candidate.getX509()); }

    // Whether the candidate could be authorised at all, judged without a signature check: the CA
    // itself, a trusted responder, or one naming the CA as its issuer (name and key identifier)
    // for OCSP signing.
    bool plausible(const StlCryptoCert& candidate) const {
        if (sameEntity(candidate, *m_check.issuer)) return true;
        for (const StlCryptoCert* t : m_check.trustedResponders)
            if (t && sameCertificate(candidate, *t)) return true;
        X509* x = candidate.getX509();
        X509* ca = m_check.issuer->getX509();
        return x && ca && ocspSigning(x) && X509_check_issued(ca, x) == X509_V_OK;
    }

    // A candidate without the ResponderID is refused at stage 0. Named candidates count against
    // kMaxResponderCandidates, and the stage judge reaches decides which refusal survives.
    Offer offer(const StlCryptoCert& candidate) {
        if (!named(candidate)) {
            note(0, status::kSignerNotFound);
            return Offer::Refused;
        }
        if (m_tried >= kMaxResponderCandidates || m_memo.exhausted) return capped();
        ++m_tried;
        int stage = 1;
        int refusal = judge(candidate, &stage);
        if (refusal == 0) return Offer::Taken;
        // If the memo's allowance ran out during this candidate's checks, the verdict is
        // incomplete and is reported as exhaustion, not refusal.
        if (m_memo.exhausted) return capped();
        note(stage, refusal);
        return Offer::Refused;
    }
    int refusal() const { return m_refusal; }

private:
    static bool ocspSigning(X509* x) {
        return (X509_get_extension_flags(x) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(x) & XKU_OCSP_SIGN);
    }

    // Logs once per judge, naming whichever limit stopped it.
    Offer capped() {
        if (!m_capped) {
            m_capped = true;
            if (m_memo.exhausted)
                logMessage(logmask::kWarning, static_cast<unsigned>(logIndent(0)),
                           "Исчерпан предел проверок подписей OCSP ответов (%u), остальные не проверяются\n",
                           static_cast<unsigned>(kMaxResponderChecks));
            else
                logMessage(logmask::kWarning, static_cast<unsigned>(logIndent(0)),
                           "Кандидатов в подписавшие OCSP ответ больше %u, остальные не проверяются\n",
                           static_cast<unsigned>(kMaxResponderCandidates));
        }
        return Offer::Exhausted;
    }

    // A refusal at an equal or later stage replaces the one kept. Example: A fails its signature
    // (stage 1) and B verifies but is unauthorised (stage 2), so the refusal becomes
    // kResponderNotAuthorised; a later C failing its signature does not overwrite it.
    void note(int stage, int refusal) {
        if (stage >= m_stage) {
            m_stage = stage;
            m_refusal = refusal;
        }
    }

    // Charged to the memo; false when its allowance is spent.
    bool charge() {
        // Once spent, exhausted stays set on the memo, so every later judge that shares it stops
        // too.
        if (m_memo.checks >= kMaxResponderChecks) {
            m_memo.exhausted = true;
            return false;
        }
        ++m_memo.checks;
        ++g_signatureChecks;
        return true;
    }

    // Stage 1 is the signature, stage 2 the authorisation, stage 3 the candidate's validity at
    // m_at. A spent allowance returns kSignerNotFound, and offer then reports Exhausted because
    // the memo is marked.
    int judge(const StlCryptoCert& candidate, int* stage) {
        X509* x = candidate.getX509();
        const std::string key = m_answer + keyDigestOf(x);
        auto known = m_memo.signatures.find(key);
        int s;
        if (known != m_memo.signatures.end()) {
            s = known->second;
        } else {
            if (!charge()) return status::kSignerNotFound;
            s = verifyWith(m_manager, m_signed, OCSP_resp_get0_signature(m_basic), OCSP_resp_get0_tbs_sigalg(m_basic),
                           candidate);
            // Failed signatures are memoised as well, so the same answer and key are never
            // verified twice.
            m_memo.signatures.emplace(key, s);
        }
        if (s != 0) return s;
        *stage = 2;
        if (!authorised(candidate)) return status::kResponderNotAuthorised;
        *stage = 3;
        // m_at is the freshness time from checkStatus, which can be the answer's issue time rather
        // than the check time.
        if (!inWindow(m_at, dateOf(X509_get0_notBefore(x)), dateOf(X509_get0_notAfter(x)))) return status::kEvidenceExpired;
        return 0;
    }

    // The CA itself, a locally trusted responder, or a responder certificate the CA issued for
    // OCSP signing.
    bool authorised(const StlCryptoCert& responder) {
        // The cheap tests come first: same entity, trusted list, OCSP-signing EKU and name match.
        // Only then is the issuer's signature checked, memoised by the pair of certificate
        // digests.
        if (sameEntity(responder, *m_check.issuer)) return true;
        for (const StlCryptoCert* t : m_check.trustedResponders)
            if (t && sameCertificate(responder, *t)) return true;
        X509* x = responder.getX509();
        X509* ca = m_check.issuer->getX509();
        if (!ocspSigning(x) || !ca || X509_check_issued(ca, x) != X509_V_OK) return false;
        const std::string key = certDigestOf(responder) + certDigestOf(*m_check.issuer);
        auto known = m_memo.issued.find(key);
        if (known != m_memo.issued.end()) return known->second;
        if (!charge()) return false;
        bool issued = issuedByImpl(m_manager, responder, *m_check.issuer);
        m_memo.issued.emplace(key, issued);
        return issued;
    }

    CryptoServices& m_manager;
    const OCSP_BASICRESP* m_basic;
    const std::string& m_signed;
    const OcspCheck& m_check;
    DatePoint m_at;
    ResponderMemo& m_memo;
    std::string m_answer;
    size_t m_tried = 0;
    bool m_capped = false;
    // Starts below every stage, so the first refusal noted is always kept.
    int m_stage = 0;
    // Stays the answer when no candidate bears the ResponderID.
    int m_refusal = status::kSignerNotFound;
};

}  // namespace

uint64_t responderSignatureChecks() { return g_signatureChecks.load(); }

namespace {
std::atomic<uint64_t> g_candidatesExamined{0};
}  // namespace

// Called by checkStatus for each certificate from outside input that falls within the examined
// limit.
void noteResponderCandidateExamined() { ++g_candidatesExamined; }

uint64_t responderCandidatesExamined() { return g_candidatesExamined.load(); }

// Maps a signature algorithm OID to the OID of its digest. Any OID not listed gives an empty
// string, which verifyWith reports as kUnknownAlgorithm.
std::string digestForSignatureAlgorithm(const std::string& signatureOid) {
    static const std::map<std::string, std::string> table = {
        {"1.2.840.113549.1.1.4", "1.2.840.113549.2.5"},
        {"1.2.840.113549.1.1.5", "1.3.14.3.2.26"},
        {"1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1"},
        {"1.2.840.113549.1.1.12", "2.16.840.1.101.3.4.2.2"},
        {"1.2.840.113549.1.1.13", "2.16.840.1.101.3.4.2.3"},
        {"1.2.840.10045.4.3.2", "2.16.840.1.101.3.4.2.1"},
        {"1.2.840.10045.4.3.3", "2.16.840.1.101.3.4.2.2"},
        {"1.2.840.10045.4.3.4", "2.16.840.1.101.3.4.2.3"},
        {"1.2.643.2.2.3", "1.2.643.2.2.9"},
        {"1.2.643.7.1.1.3.2", "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.2.3"},
    };
    auto it = table.find(signatureOid);
    return it == table.end() ? std::string() : it->second;
}

OcspCertIdPtr decodeOcspCertId(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return OcspCertIdPtr(d2i_OCSP_CERTID(nullptr, &p, static_cast<long>(der.size())));
}

// kNotCertificate from makeOcspCertId becomes a null result; every other exception propagates.
OcspCertIdPtr makeOcspCertIdObject(CryptoServices& manager, const StlCryptoCert& cert, const StlCryptoCert& issuer,
                                   const std::string& digestOid) {
    std::string der;
    try {
        der = makeOcspCertId(manager, certDer(cert), certDer(issuer), digestOid);
    } catch (const StlCryptoException& e) {
        if (e.code() == status::kNotCertificate) return nullptr;
        throw;
    }
    return decodeOcspCertId(der);
}

// On failure out is left empty and the result is false.
bool encodeOcspCertId(const OCSP_CERTID* id, std::string* out) {
    *out = toDer(id, encodeCertId);
    return !out->empty();
}

// Delegates to assignment, so copies go through the same encode-and-decode path.
OcspResponseHolder::OcspResponseHolder(const OcspResponseHolder& other) { *this = other; }

// Re-encodes and decodes both parts, so the copy owns OpenSSL objects of its own; a part that is
// absent, or fails to encode, ends up null.
OcspResponseHolder& OcspResponseHolder::operator=(const OcspResponseHolder& other) {
    if (this == &other) return *this;
    std::string response = toDer(other.m_response.get(), encodeResponse);
    std::string basic = toDer(other.m_basic.get(), encodeBasic);
    m_response.reset(response.empty() ? nullptr : decodeResponse(response));
    m_basic.reset(basic.empty() ? nullptr : decodeBasic(basic));
    return *this;
}

// A response that is not successful returns false without calling opensslFailure and leaves the
// holder unchanged.
bool OcspResponseHolder::loadResponse(const std::string& der) {
    OcspResponsePtr response(decodeResponse(der));
    if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return false;
    OcspBasicRespPtr basic(OCSP_response_get1_basic(response.get()));
    if (!basic) return opensslFailure();
    m_response = std::move(response);
    m_basic = std::move(basic);
    return true;
}

// The envelope is dropped, so afterwards the holder carries no OCSPResponse, only the basic one.
bool OcspResponseHolder::loadBasic(const std::string& der) {
    OcspBasicRespPtr basic(decodeBasic(der));
    if (!basic) return opensslFailure();
    m_response.reset();
    m_basic = std::move(basic);
    return true;
}

// Requires exactly one SingleResponse and hands back an owned copy of its CertID.
bool OcspResponseHolder::getSingleCertId(OcspCertIdPtr& out) const {
    if (!m_basic || OCSP_resp_count(m_basic.get()) != 1) {
        logLine("OCSP-response should contain exactly one entry");
        return false;
    }
    const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(OCSP_resp_get0(m_basic.get(), 0));
    OCSP_CERTID* copy = id ? OCSP_CERTID_dup(const_cast<OCSP_CERTID*>(id)) : nullptr;
    if (!copy) return opensslFailure();
    out.reset(copy);
    return true;
}

// False when no entry matches the CertID; the times are those of the first matching entry.
bool OcspResponseHolder::getUpdateTimes(const OCSP_CERTID* id, DatePoint* thisUpdate, DatePoint* nextUpdate) const {
    if (!m_basic || !id) return false;
    int index = OCSP_resp_find(m_basic.get(), const_cast<OCSP_CERTID*>(id), -1);
    if (index < 0) return false;
    ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
    int reason = 0;
    OCSP_single_get0_status(OCSP_resp_get0(m_basic.get(), index), &reason, &revoked, &thisUpd, &nextUpd);
    *thisUpdate = dateOf(thisUpd);
    *nextUpdate = dateOf(nextUpd);
    return true;
}

// Order: CertID, nonce, signed bytes, the time to judge at, then signer selection. The answer's
// window and status are checked only once a signer is taken, so a signer refusal is returned
// before any expiry.
int OcspResponseHolder::checkStatus(CryptoServices& manager, const OCSP_CERTID* id, const OcspCheck& check,
                                    StlCryptoCert* responderOut) const {
    OCSP_BASICRESP* basic = m_basic.get();
    if (!basic || !id || !check.issuer) return status::kOcspBadAnswer;
    // The SingleResponse about exactly this CertID: algorithm, both hashes and serial.
    int index = OCSP_resp_find(basic, const_cast<OCSP_CERTID*>(id), -1);
    if (index < 0) return status::kOcspBadAnswer;
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic, index);

    // The nonce is enforced only when the caller sent one; an empty nonce skips the check.
    if (!check.nonce.empty()) {
        // Found by the extension's identity, wherever the responder's identification puts it.
        int at = OCSP_BASICRESP_get_ext_by_NID(basic, NID_id_pkix_OCSP_Nonce, -1);
        if (at < 0) return status::kOcspBadAnswer;
        // The extension's value must equal check.nonce byte for byte and in length.
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(OCSP_BASICRESP_get_ext(basic, at));
        if (!value || static_cast<size_t>(ASN1_STRING_length(value)) != check.nonce.size() ||
            std::memcmp(ASN1_STRING_get0_data(value), check.nonce.data(), check.nonce.size()) != 0)
            return status::kOcspBadAnswer;
    }

    // The ResponseData DER is what the signature covers and what SignerJudge verifies.
    const std::string signedBytes = toDer(OCSP_resp_get0_respdata(basic), encodeRespData);
    if (signedBytes.empty() || !OCSP_resp_get0_signature(basic) || !OCSP_resp_get0_tbs_sigalg(basic))
        return status::kOcspBadAnswer;

    // When: the status at the check time; the answer's window and its signer's validity at the
    // freshness time.
    int reason = 0;
    ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    const int state = OCSP_single_get0_status(single, &reason, &revokedAt, &thisUpdate, &nextUpdate);
    const DatePoint issued = dateOf(thisUpdate);
    DatePoint expires = dateOf(nextUpdate);
    // No nextUpdate: current only for a bounded time after thisUpdate.
    if (!expires && issued) expires = issued + evidenceMaxAgeSeconds() * kTicksPerSecond;
    const DatePoint now = currentUtcDate();
    // A zero check.time means now.
    const DatePoint at = check.time ? check.time : now;
    DatePoint fresh = check.freshness ? check.freshness : at;
    // An answer kept with a signature and issued after the past moment being judged (evidence
    // gathered when the signature was completed) speaks of that moment: what it says held
    // already then, or the revocation time it names tells. It is judged as of its own issue,
    // which must not lie ahead of now.
    if (issued && check.keptWithSignature && !check.freshness && issued > at + kSkew && issued <= now + kSkew)
        fresh = issued;

    // Who signed: of the certificates the answer carries, the CA, the responders trusted directly
    // and those kept beside the answer, then of those the stores offer, the first that the judge
    // takes. Only those bearing the ResponderID are offered, each once, those that can be
    // authorised first.
    std::vector<StlCryptoCert> own;
    const STACK_OF(X509)* carried = OCSP_resp_get0_certs(basic);
    // Carried certificates past kMaxResponderExamined, or any that fail to load, are left out.
    for (int i = 0; i < sk_X509_num(carried) && own.size() < kMaxResponderExamined; ++i) {
        StlCryptoCert c;
        try {
            c.initFromX509(sk_X509_value(carried, i), kInternalCertVersion);
        } catch (const StlCryptoException&) {
            continue;
        }
        own.push_back(std::move(c));
    }
    // Without a caller memo, a fresh one bounds this call alone.
    std::shared_ptr<ResponderMemo> memo = check.memo ? check.memo : std::make_shared<ResponderMemo>();
    SignerJudge judge(manager, basic, signedBytes, check, fresh, *memo);
    std::vector<const StlCryptoCert*> candidates;
    std::set<std::string> seen;
    // What the answer and the signature carry is outside input: at most kMaxResponderExamined of
    // it is read; the CA and the responders the caller trusts always are.
    size_t examined = 0;
    // Skips certificates without X509 or DER. Outside ones count against the limit, with one
    // warning at the first over it. Those not bearing the ResponderID are dropped, as are DER
    // duplicates through seen.
    const auto consider = [&](const StlCryptoCert* c, bool fromOutside) {
        if (!c || !c->getX509() || !c->der()) return;
        if (fromOutside) {
            if (examined == kMaxResponderExamined)
                logMessage(logmask::kWarning, static_cast<unsigned>(logIndent(0)),
                           "Кандидатов в подписавшие OCSP ответ больше %u, остальные не рассматриваются\n",
                           static_cast<unsigned>(kMaxResponderExamined));
            if (examined++ >= kMaxResponderExamined) return;
            noteResponderCandidateExamined();
        }
        if (!judge.named(*c)) return;
        if (seen.insert(std::string(reinterpret_cast<const char*>(c->der()), c->derLength())).second)
            candidates.push_back(c);
    };
    // The CA and the trusted responders go first and are never counted against the limit.
    consider(check.issuer, false);
    for (const StlCryptoCert* c : check.trustedResponders) consider(c, false);
    for (const StlCryptoCert& c : own) consider(&c, true);
    for (const StlCryptoCert* c : check.extraCertificates) consider(c, true);
    // Candidates that can be authorised move to the front, and the order inside each group is
    // kept.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const StlCryptoCert* c) { return judge.plausible(*c); });

    const StlCryptoCert* responder = nullptr;
    bool exhausted = false;
    // The first Taken wins. Exhausted stops everything, including the store lookup below.
    for (const StlCryptoCert* c : candidates) {
        SignerJudge::Offer verdict = judge.offer(*c);
        if (verdict == SignerJudge::Offer::Taken) {
            responder = c;
            break;
        }
        if (verdict == SignerJudge::Offer::Exhausted) {
            exhausted = true;
            break;
        }
    }
    StlCryptoCert stored;
    const X509_NAME* responderName = nullptr;
    const ASN1_OCTET_STRING* responderKey = nullptr;
    // The stores are asked only when no candidate was taken and no limit was hit. A byName
    // ResponderID passes the name only; otherwise the key hash is passed.
    if (!responder && !exhausted && check.findResponder && OCSP_resp_get0_id(basic, &responderKey, &responderName)) {
        bool taken = false;
        check.findResponder(responderName, responderName ? nullptr : responderKey, [&](const StlCryptoCert& c) {
            // Certificates already offered, or without DER, are skipped. The callback answers true
            // once one is taken or a limit is hit, and false after a refusal.
            if (!c.der() || !seen.insert(std::string(reinterpret_cast<const char*>(c.der()), c.derLength())).second)
                return false;
            SignerJudge::Offer verdict = judge.offer(c);
            if (verdict == SignerJudge::Offer::Taken) {
                // Copied into stored, so responder points at a certificate owned by this frame.
                stored = c;
                taken = true;
            }
            return verdict != SignerJudge::Offer::Refused;
        });
        if (taken) responder = &stored;
    }
    // The refusal of the candidate that came closest.
    if (!responder) return judge.refusal();

    // An answer with no thisUpdate is treated as expired.
    if (!issued || !inWindow(fresh, issued, expires)) return status::kEvidenceExpired;

    int result;
    switch (state) {
    case V_OCSP_CERTSTATUS_GOOD:
        result = 0;
        break;
    case V_OCSP_CERTSTATUS_REVOKED: {
        // Revoked after the check time: it was still good then.
        DatePoint when = dateOf(revokedAt);
        // Example: revoked at R with check time at < R gives 0. When at ≥ R, or the revocation
        // time is missing, the result is kCertRevoked.
        result = when && at < when ? 0 : status::kCertRevoked;
        break;
    }
    case V_OCSP_CERTSTATUS_UNKNOWN:
        result = status::kRevocationFailure;
        break;
    default:
        // Returned before responderOut is written, which is set only for a recognised status.
        return status::kOcspBadAnswer;
    }
    if (responderOut) *responderOut = *responder;
    return result;
}

bool encodeOcspResponse(OCSP_RESPONSE* response, std::vector<uint8_t>* out) {
    std::string der = toDer(response, encodeResponse);
    out->assign(der.begin(), der.end());
    return !der.empty();
}

// Rebuilds the BasicOCSPResponse SEQUENCE from ResponseData, algorithm and signature, leaving out
// the optional certificates; this is the form the reference hash covers.
bool encodeBasicResponseWithoutCertificates(OCSP_BASICRESP* basic, std::vector<uint8_t>* out) {
    if (!basic) return false;
    std::string data = toDer(OCSP_resp_get0_respdata(basic), encodeRespData);
    std::string algorithm = toDer(OCSP_resp_get0_tbs_sigalg(basic), encodeAlgorithm);
    std::string signature = toDer(OCSP_resp_get0_signature(basic), encodeBitString);
    if (data.empty() || algorithm.empty() || signature.empty()) return false;
    std::string der = derb::sequence(data + algorithm + signature);
    out->assign(der.begin(), der.end());
    return true;
}

// The OcspIdentifier is the ResponderID followed by producedAt, wrapped in a SEQUENCE; the hash
// covers the response without certificates.
bool makeOcspResponsesId(CryptoServices& manager, const std::string& hashOid, OCSP_BASICRESP* basic,
                         OCSP_RESPONSES_ID* id) {
    std::string data = toDer(OCSP_resp_get0_respdata(basic), encodeRespData);
    DerSpan whole;
    if (!id || data.empty() || !findSpan(data, "30", &whole)) return false;
    // ResponderID and producedAt copied as the response carries them.
    std::string identifier;
    std::vector<DerSpan> fields = childrenOf(data, whole);
    // The loop stops one field short, so a field always follows. The ResponderID is the first [1]
    // or [2] field, and it must be followed by a GeneralizedTime (tag 0x18) or the whole call
    // fails.
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
        uint8_t tag = static_cast<uint8_t>(data[fields[i].offset]);
        if (tag != 0xA1 && tag != 0xA2) continue;
        if (static_cast<uint8_t>(data[fields[i + 1].offset]) != 0x18) return false;
        identifier = derb::sequence(tlvBytes(data, fields[i]) + tlvBytes(data, fields[i + 1]));
        break;
    }
    std::vector<uint8_t> hashed;
    OCSP_IDENTIFIER* decoded =
        identifier.empty() ? nullptr
                           : decodeItem(std::vector<uint8_t>(identifier.begin(), identifier.end()), d2i_OCSP_IDENTIFIER,
                                        OCSP_IDENTIFIER_free);
    std::unique_ptr<OCSP_IDENTIFIER, Asn1Free<OCSP_IDENTIFIER_free>> parsed(decoded);
    if (!parsed || !encodeBasicResponseWithoutCertificates(basic, &hashed) ||
        !makeOtherHash(manager, hashed, hashOid, &id->ocspRepHash))
        return false;
    // Frees whatever identifier id already held and takes ownership of the parsed one.
    OCSP_IDENTIFIER_free(id->ocspIdentifier);
    id->ocspIdentifier = parsed.release();
    return true;
}

bool OCSPRevocationData::getEncodedResponse(std::vector<uint8_t>* out) const {
    return m_holder.getResponse() && encodeOcspResponse(m_holder.getResponse(), out);
}

bool OCSPRevocationData::getBasicResponseWithoutCertificates(std::vector<uint8_t>* out) const {
    return encodeBasicResponseWithoutCertificates(m_holder.getBasic(), out);
}

bool OCSPRevocationData::addReference(CryptoServices& manager, const std::string& hashOid, CRL_OCSP_REF* ref) {
    std::unique_ptr<OCSP_RESPONSES_ID, Asn1Free<OCSP_RESPONSES_ID_free>> id(OCSP_RESPONSES_ID_new());
    if (!ref || !id || !m_holder.getBasic() || !makeOcspResponsesId(manager, hashOid, m_holder.getBasic(), id.get()))
        return false;
    // The OCSP id list and its stack are created on first use and reused afterwards.
    if (!ref->ocspids && !(ref->ocspids = OCSP_LIST_ID_new())) return opensslFailure();
    if (!ref->ocspids->ocspResponses && !(ref->ocspids->ocspResponses = sk_OCSP_RESPONSES_ID_new_null()))
        return opensslFailure();
    if (!sk_OCSP_RESPONSES_ID_push(ref->ocspids->ocspResponses, id.get())) return opensslFailure();
    // Ownership passes to the stack only after the push succeeds; on failure the unique_ptr frees
    // id.
    id.release();
    return true;
}

// Needs the full OCSPResponse, so a holder loaded from a bare basic response yields null.
CMS_REVOCATION_INFO_CHOICE_Velmora* OCSPRevocationData::toRevocationInfoChoice() const {
    std::vector<uint8_t> response;
    return getEncodedResponse(&response) ? newOcspRevocationChoice(response) : nullptr;
}

}  // namespace plover
