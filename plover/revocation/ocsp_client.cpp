/*
 * Asks OCSP responders about a certificate and finds OCSP answers embedded in a signature, judging
 * each answer and writing progress to the diagnostic log. requestOcsp picks the URLs: the
 * configured ones, or else the certificate's own. walkResponders then builds a CertID and a
 * request with a random nonce, and posts it to each URL through fetchChecked, whose check decodes
 * and judges the answer; the first usable answer fills Result. The embedded search collects basic
 * responses, and pickEmbeddedQuietly keeps the usable one that decidesOver the rest. judged wraps
 * OcspResponseHolder::checkStatus, and makeCheck gives every check the checker's trusted
 * responders and lookup.
 */
#include "revocation/ocsp_client.h"

#include <openssl/rand.h>

#include <ctime>
#include <list>
#include <memory>
#include <set>

#include "cms/cert_id.h"
#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "der/tlv.h"
#include "provider/crypto_services.h"
#include "net/fetch_budget.h"
#include "revocation/downloads.h"
#include "revocation/evidence_helpers.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

const char kNonceOid[] = "1.3.6.1.5.5.7.48.1.2";

using evidence::certDer;

std::string basicOf(const OcspResponseHolder& holder) {
    // Empty when the holder has no basic response, since toDer encodes nothing for a null object.
    return evidence::toDer(holder.getBasic(), i2d_OCSP_BASICRESP);
}

// A verified "revoked" answer is evidence to keep, not a failure that sends the search on to the
// next responder.
bool usable(int s) { return s == 0 || s == status::kCertRevoked; }

unsigned tabs() { return static_cast<unsigned>(logIndent(0)); }

// One level deeper in the diagnostic log for the scope's lifetime.
struct LogNest {
    LogNest() { logIndent(1); }
    ~LogNest() { logIndent(-1); }
    LogNest(const LogNest&) = delete;
    LogNest& operator=(const LogNest&) = delete;
};

// Base64 dumps only at the detailed levels.
void logDump(const char* format, const char* suffix, const std::string& bytes) {
    // Below this threshold no base64 encoding work is done.
    if (g_logLevel <= 63) return;
    std::string text;
    base64EncodeText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), nullptr, nullptr,
                     &text);
    if (suffix)
        logMessage(logmask::kNetwork, tabs(), format, suffix, text.c_str());
    else
        logMessage(logmask::kNetwork, tabs(), format, text.c_str());
}

// "%H:%M:%S %d.%m.%Y" of a time in UTC; empty when it cannot be read.
std::string revocationTimeText(const ASN1_GENERALIZEDTIME* time) {
    struct tm tm {};
    // Empty also when strftime does not fit the text into the buffer and returns 0.
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::string();
    char text[32];
    return std::strftime(text, sizeof text, "%H:%M:%S %d.%m.%Y", &tm) ? std::string(text) : std::string();
}

// The subject of a certificate as the diagnostic lines name it.
std::string subjectText(const StlCryptoCert& cert) { return certificateSubjectText(certDer(cert)); }

// The lines about who signed the response and with what, once its signature verified.
void logResponder(const OcspResponseHolder& holder, const StlCryptoCert& responder) {
    logMessage(logmask::kNetwork, tabs(), "Владелец сертификата OCSP службы:  %s\n", subjectText(responder).c_str());
    std::string oid;
    const X509_ALGOR* algorithm = OCSP_resp_get0_tbs_sigalg(holder.getBasic());
    if (algorithm && asn1ObjectToOid(algorithm->algorithm, &oid))
        logMessage(logmask::kProgress, tabs(), "OID алгоритма электронной подписи: %s\n", oid.c_str());
    logMessage(logmask::kProgress, tabs(), "Электронная подпись верна!\n");
}

// The revocation's time and reason as the SingleResponse about id gives them.
void logRevocation(const OcspResponseHolder& holder, const OCSP_CERTID* id) {
    // A start index of -1 makes OCSP_resp_find search from the first SingleResponse.
    int index = holder.getBasic() ? OCSP_resp_find(holder.getBasic(), const_cast<OCSP_CERTID*>(id), -1) : -1;
    if (index < 0) return;
    int reason = OCSP_REVOKED_STATUS_NOSTATUS;
    ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    // Only a revoked entry gets past here; reason keeps OCSP_REVOKED_STATUS_NOSTATUS when the
    // answer gives none, and the check below then skips the code line.
    if (OCSP_single_get0_status(OCSP_resp_get0(holder.getBasic(), index), &reason, &revokedAt, &thisUpdate,
                                &nextUpdate) != V_OCSP_CERTSTATUS_REVOKED)
        return;
    std::string when = revocationTimeText(revokedAt);
    if (!when.empty()) logMessage(logmask::kProgress, tabs(), "Время отзыва: %s ВВ\n", when.c_str());
    if (reason >= 0) logMessage(logmask::kProgress, tabs(), "Код причины отзыва: %u\n", static_cast<unsigned>(reason));
}

// Whether the SingleResponse about id says "revoked" (whatever the time it names).
bool answersRevoked(const OcspResponseHolder& holder, const OCSP_CERTID* id) {
    int index = holder.getBasic() ? OCSP_resp_find(holder.getBasic(), const_cast<OCSP_CERTID*>(id), -1) : -1;
    return index >= 0 && OCSP_single_get0_status(OCSP_resp_get0(holder.getBasic(), index), nullptr, nullptr, nullptr,
                                                 nullptr) == V_OCSP_CERTSTATUS_REVOKED;
}

// The diagnostic lines of one response check around its verdict.
int judged(CryptoServices& manager, const OcspResponseHolder& holder, const OCSP_CERTID* id, const OcspCheck& check,
           StlCryptoCert* responder) {
    logMessage(logmask::kProgress, tabs(), "Проверка статуса сертификата по OCSP ответу...\n");
    int s;
    {
        LogNest nest;
        StlCryptoCert signer;
        s = holder.checkStatus(manager, id, check, &signer);
        if (responder && signer.der()) *responder = signer;
        // The responder is handed back only when its signature verified and it may answer.
        if (signer.der()) logResponder(holder, signer);
        // A verdict of 0 can come with a SingleResponse that says revoked, when the revocation
        // falls after the check time; that case is logged differently from a current "good".
        bool revoked = (s == 0 || s == status::kCertRevoked) && answersRevoked(holder, id);
        if (s == 0 && revoked)
            logMessage(logmask::kProgress, tabs(), "Сертификат отозван после времени проверки\n");
        else if (s == 0)
            logMessage(logmask::kProgress, tabs(), "Сертификат действующий, НЕ отозван\n");
        else if (s == status::kCertRevoked)
            logMessage(logmask::kError, tabs(), "Сертификат отозван!\n");
        // Time and reason are logged both for a revocation after the check time and for one that
        // counts.
        if (revoked) logRevocation(holder, id);
        else if (s == status::kRevocationFailure)
            logMessage(logmask::kWarning, tabs(), "OCSP служба не может определить статус для данного сертификата\n");
        else if (s == status::kBadSignatureRaw)
            logMessage(logmask::kError, tabs(), "Ошибка проверки электронной подписи: %u (0x%08x)\n", static_cast<unsigned>(s),
                       static_cast<unsigned>(s));
    }
    // These summary lines are written at the caller's depth, after the nest has closed.
    if (s == 0)
        logMessage(logmask::kProgress, tabs(), "...проверка статуса сертификата выполнена успешно\n");
    else
        logMessage(logmask::kError, tabs(), "...проверка статуса сертификата выполнена с ошибкой: %u (0x%08x)\n",
                   static_cast<unsigned>(s), static_cast<unsigned>(s));
    return s;
}

}  // namespace

OcspStatusChecker::OcspStatusChecker(CryptoServices& manager, CHttpCache& cache) : m_manager(manager), m_cache(cache) {}

OcspCheck OcspStatusChecker::makeCheck(const StlCryptoCert& issuer, DatePoint time, const std::string& nonce) const {
    OcspCheck check;
    // Only a pointer is kept, so issuer must outlive the returned check.
    check.issuer = &issuer;
    check.time = time;
    check.nonce = nonce;
    check.trustedResponders = m_trusted;
    check.findResponder = m_lookup;
    return check;
}

int OcspStatusChecker::buildCertId(const StlCryptoCert& cert, const StlCryptoCert& issuer, std::string* der) {
    X509* x = cert.getX509();
    std::string signatureOid;
    // The digest for the CertID follows the certificate's own signature algorithm; an algorithm
    // with no known digest ends with kUnknownAlgorithm.
    if (!x || !asn1ObjectToOid(X509_get0_tbs_sigalg(x)->algorithm, &signatureOid)) return status::kCertIdUnbuilt;
    logMessage(logmask::kDetail, tabs(), "OID алгоритма электронной подписи: %s\n", signatureOid.c_str());
    std::string digest = digestForSignatureAlgorithm(signatureOid);
    if (digest.empty()) return status::kUnknownAlgorithm;
    try {
        *der = makeOcspCertId(m_manager, certDer(cert), certDer(issuer), digest);
    } catch (const StlCryptoException& e) {
        // A kNotCertificate from building the CertID is reported as kIssuerSerial; other codes
        // pass through.
        return e.code() == status::kNotCertificate ? status::kIssuerSerial : e.code();
    }
    return 0;
}

std::string OcspStatusChecker::buildRequest(const std::string& certIdDer, std::string* nonceValue) {
    unsigned char nonce[8];
    // A failing random source throws rather than sending a request without a nonce; walkResponders
    // does not catch this.
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw StlCryptoException(status::kUnexpected);
    *nonceValue = derb::octets(nonce, sizeof nonce);
    std::string extension = derb::sequence(derb::oid(kNonceOid) + derb::tlv(0x04, *nonceValue));
    std::string version("\xA0\x03\x02\x01\x00", 5);
    // The request list holds a single Request made of the CertID alone.
    std::string requestList = derb::sequence(derb::sequence(certIdDer));
    std::string extensions = derb::tlv(0xA2, derb::sequence(extension));
    // An OCSPRequest wrapping its TBSRequest, with no signature.
    return derb::sequence(derb::sequence(version + requestList + extensions));
}

int OcspStatusChecker::checkResponse(const std::string& basic, const std::string& certIdDer, const std::string& nonce,
                                     const StlCryptoCert& issuer, DatePoint time, StlCryptoCert* responder) {
    OcspResponseHolder holder;
    OcspCertIdPtr id = decodeOcspCertId(certIdDer);
    // An answer or CertID that does not decode is refused before any judging or logging.
    if (!holder.loadBasic(basic) || !id) return status::kOcspBadAnswer;
    return judged(m_manager, holder, id.get(), makeCheck(issuer, time, nonce), responder);
}

int OcspStatusChecker::checkResponseEnvelope(const std::string& response, const std::string& certIdDer,
                                             const std::string& nonce, const StlCryptoCert& issuer, DatePoint time,
                                             StlCryptoCert* responder) {
    OcspResponseHolder holder;
    OcspCertIdPtr id = decodeOcspCertId(certIdDer);
    // Unlike checkResponse, this takes the whole OCSPResponse envelope instead of the bare basic
    // response.
    if (!holder.loadResponse(response) || !id) return status::kOcspBadAnswer;
    return judged(m_manager, holder, id.get(), makeCheck(issuer, time, nonce), responder);
}

int OcspStatusChecker::requestOcsp(const StlCryptoCert& cert, const StlCryptoCert* issuer, DatePoint time,
                                   Result* result) {
    *result = Result();
    if (!issuer) return result->status = status::kOcspNoResponder;
    std::list<std::string> urls(m_urls.begin(), m_urls.end());
    // Configured responders replace the certificate's Authority Information Access URLs entirely.
    if (m_urls.empty()) cert.getOcspUrls(&urls);
    urls.remove_if([](const std::string& u) { return u.empty(); });
    if (urls.empty()) {
        logMessage(logmask::kProgress, tabs(),
                   "Отсутствуют данные в дополнении Authority Information Access сертификата подписанта для запроса его "
                   "статуса по протоколу OCSP\n");
        return result->status = status::kOcspNoResponder;
    }
    logMessage(logmask::kProgress, tabs(), "Запрашиваем статус сертификата по протоколу OCSP...\n");
    LogNest nest;
    // The log nest and the fetch budget cover the whole walk over the URLs.
    FetchBudgetScope budget;
    int s = walkResponders(cert, *issuer, time, urls, result);
    if (s != 0)
        logMessage(logmask::kError, tabs(), "...запрос статуса сертификата выполнен с ошибкой: %u (0x%08x)\n",
                   static_cast<unsigned>(s), static_cast<unsigned>(s));
    else
        logMessage(logmask::kProgress, tabs(), "...запрос статуса сертификата выполнен успешно\n");
    return s;
}

int OcspStatusChecker::walkResponders(const StlCryptoCert& cert, const StlCryptoCert& issuer, DatePoint time,
                                      std::list<std::string>& urls, Result* result) {
    std::string certId, nonce;
    int s = buildCertId(cert, issuer, &certId);
    if (s != 0) return result->status = s;
    std::string request = buildRequest(certId, &nonce);
    logDump("OCSP запрос: [%s]\n", nullptr, request);
    std::string idText;
    base64EncodeText(reinterpret_cast<const uint8_t*>(certId.data()), static_cast<unsigned>(certId.size()), nullptr,
                     nullptr, &idText);
    // Ranking applies both to configured URLs and to the certificate's.
    if (m_manager.proxy()) m_manager.proxy()->sortUrlsByHistory(urls);
    // The certificate's own list is outside data: only its best-ranked few are asked. Responders
    // the caller configured are all asked.
    if (m_urls.empty()) limitUrls(urls);

    // Answers are fetched now: their windows are judged now, their status at the check time.
    DatePoint now = m_clock();
    int last = status::kOcspNoAnswer;
    for (const std::string& url : urls) {
        logMessage(logmask::kProgress, tabs(), "Выполнение HTTP запроса по протоколу OCSP...\n");
        LogNest urlNest;
        logMessage(logmask::kProgress, tabs(), "URL: %s\n", url.c_str());
        CheckedFetch fetch;
        fetch.url = url;
        // Each request carries a fresh nonce, so the request bytes cannot key the cache. The URL
        // plus the base64 CertID keeps answers about different certificates apart.
        fetch.cacheKey = url + "_" + idText;
        fetch.post = true;
        fetch.contentType = "application/ocsp-query";
        fetch.body = request;
        // A fresh signer holder for each URL, so a refused answer's responder is never handed back
        // with a later one.
        auto responder = std::make_shared<StlCryptoCert>();
        int verdict = status::kOcspNoAnswer;
        auto check = [&](std::string& bytes, bool fromCache) {
            OcspResponseHolder holder;
            OcspCertIdPtr id = decodeOcspCertId(certId);
            if (!holder.loadResponse(bytes) || !id) {
                verdict = status::kOcspBadAnswer;
                return false;
            }
            // A cached answer is judged without the nonce, since any nonce it carries belongs to
            // an earlier request.
            OcspCheck c = makeCheck(issuer, time, fromCache ? std::string() : nonce);
            c.freshness = now;
            logDump("OCSP ответ%s: [%s]\n", fromCache ? " получен из кэша" : "", bytes);
            verdict = judged(m_manager, holder, id.get(), c, responder.get());
            // The validator runs only on a usable verdict; a nonzero result replaces the verdict,
            // and fetchChecked then treats the answer as refused.
            if (usable(verdict) && m_validator) {
                int r = m_validator(*responder, now);
                if (r != 0) verdict = r;
            }
            return usable(verdict);
        };
        std::string answer;
        FetchOutcome outcome = fetchChecked(fetch, check, &answer, m_manager.proxy(), m_cache);
        // A URL that gave no answer leaves both received and last unchanged.
        if (outcome == FetchOutcome::NoAnswer) continue;
        result->received = true;
        // If one URL's answer is refused for a bad signature and the next gives none, the walk
        // returns the bad-signature status with received set.
        last = verdict;
        if (outcome == FetchOutcome::Refused) continue;
        result->status = verdict;
        result->response = std::move(answer);
        result->url = url;
        result->fromCache = outcome == FetchOutcome::FromCache;
        // A verified "revoked" is returned with confirmed false.
        result->confirmed = verdict == 0;
        result->responder = responder;
        return verdict;
    }
    return result->status = last;
}

bool OcspStatusChecker::pickEmbedded(const StlCryptoCert& cert, const StlCryptoCert& issuer,
                                     const std::vector<std::string>& basics, DatePoint time, std::string* basic,
                                     const ResponderCandidates& responders) {
    bool found = false;
    {
        LogNest nest;
        // The nest indents everything the search logs under the summary line that follows.
        found = pickEmbeddedQuietly(cert, issuer, basics, time, basic, responders);
    }
    logMessage(logmask::kProgress, tabs(), "...OCSP ответ %s\n", found ? "найден" : "не найден");
    return found;
}

bool OcspStatusChecker::pickEmbeddedQuietly(const StlCryptoCert& cert, const StlCryptoCert& issuer,
                                            const std::vector<std::string>& basics, DatePoint time, std::string* basic,
                                            const ResponderCandidates& responders) {
    bool found = false;
    EvidenceVerdict chosen;
    // The extra signer candidates are asked for once, and only when there are answers and a
    // callback to ask.
    const std::vector<const StlCryptoCert*> extra =
        basics.empty() || !responders ? std::vector<const StlCryptoCert*>() : responders();
    // One memo for all the answers: a signer candidate is judged once per answer and key, and
    // the whole search is bounded however many answers and certificates the signature carries.
    const auto memo = std::make_shared<ResponderMemo>();
    std::set<std::string> judgedAnswers;
    for (const std::string& der : basics) {
        // Once the shared memo reports its bound is reached, the remaining answers are not judged
        // at all.
        if (memo->exhausted) {
            logMessage(logmask::kWarning, tabs(), "Остальные OCSP ответы не проверяются\n");
            break;
        }
        // A copy of an answer already judged says nothing new.
        if (!judgedAnswers.insert(der).second) continue;
        OcspResponseHolder holder;
        // An answer with no SingleResponse is skipped; only the first SingleResponse is consulted
        // for the digest.
        if (!holder.loadBasic(der) || OCSP_resp_count(holder.getBasic()) < 1) continue;
        // Our CertID with the digest this response used.
        const OCSP_CERTID* theirs = OCSP_SINGLERESP_get0_id(OCSP_resp_get0(holder.getBasic(), 0));
        ASN1_OBJECT* algorithm = nullptr;
        std::string digest;
        if (!theirs || !OCSP_id_get0_info(nullptr, &algorithm, nullptr, nullptr, const_cast<OCSP_CERTID*>(theirs)) ||
            !asn1ObjectToOid(algorithm, &digest))
            continue;
        OcspCertIdPtr id;
        try {
            id = makeOcspCertIdObject(m_manager, cert, issuer, digest);
        } catch (const StlCryptoException&) {
            continue;
        }
        // If our CertID cannot be built with that digest, the answer is passed over rather than
        // failing the search.
        if (!id) continue;
        // Stale, forged or foreign answers are passed over; of the usable ones the answer issued
        // last decides, so an old "good" kept beside a later "revoked" never hides it.
        OcspCheck check = makeCheck(issuer, time, std::string());
        check.keptWithSignature = true;
        check.extraCertificates = extra;
        check.memo = memo;
        int s = holder.checkStatus(m_manager, id.get(), check);
        // An expired answer is logged and then skipped, like any other unusable verdict.
        if (s == status::kEvidenceExpired)
            logMessage(logmask::kProgress, tabs(), "...OCSP ответ на данный момент времени не действует\n");
        if (!usable(s)) continue;
        DatePoint thisUpdate = 0, nextUpdate = 0;
        holder.getUpdateTimes(id.get(), &thisUpdate, &nextUpdate);
        EvidenceVerdict verdict{s, thisUpdate};
        // The first usable answer is taken outright; a later one replaces it only when decidesOver
        // ranks its verdict and thisUpdate above the one chosen.
        if (found && !decidesOver(verdict, chosen)) continue;
        chosen = verdict;
        *basic = der;
        found = true;
    }
    return found;
}

bool OcspStatusChecker::findOcspInSignature(const StlCryptoCert& cert, const StlCryptoCert* issuer,
                                            const std::string& signature, DatePoint time, std::string* basic,
                                            const ResponderCandidates& responders) {
    // Without an issuer or a signature the search ends before anything is logged.
    if (!issuer || signature.empty()) return false;
    logMessage(logmask::kProgress, tabs(), "Поиск OCSP ответа в поле 'signedData/crls' PKCS#7 подписи...\n");
    std::vector<std::string> basics;
    for (const std::string& response : ocspResponsesOf(signature)) {
        OcspResponseHolder holder;
        // Responses that do not load are dropped; the rest are reduced to their basic response
        // DER.
        if (holder.loadResponse(response)) basics.push_back(basicOf(holder));
    }
    return pickEmbedded(cert, *issuer, basics, time, basic, responders);
}

bool OcspStatusChecker::findOcspInRevocationValues(const StlCryptoCert& cert, const StlCryptoCert* issuer,
                                                   const std::string& signerInfo, DatePoint time, std::string* basic,
                                                   const ResponderCandidates& responders) {
    if (!issuer || signerInfo.empty()) return false;
    logMessage(logmask::kProgress, tabs(),
               "Поиск OCSP ответа в неподписываемом certificate-revocation-values атрибуте "
               "'id-aa-ets-revocationValues' PKCS#7 подписи...\n");
    return pickEmbedded(cert, *issuer, revocationValuesOcsp(signerInfo), time, basic, responders);
}

std::vector<std::string> revocationValuesOcsp(const std::string& signerInfo) {
    std::vector<std::string> out;
    DerSpan list;
    // Without the path in signerInfo the list is empty.
    if (!findSpan(signerInfo, "30/A1/30[06=2A864886F70D0109100218]/31/30/A1/30", &list)) return out;
    // Each child of the span the path ends at is taken whole, tag and length included, as one
    // basic response.
    for (const DerSpan& item : childrenOf(signerInfo, list)) out.push_back(tlvBytes(signerInfo, item));
    return out;
}

}  // namespace plover
