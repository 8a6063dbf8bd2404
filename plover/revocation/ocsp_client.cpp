#include "revocation/ocsp_client.h"

#include <openssl/rand.h>

#include <list>

#include "cms/cert_id.h"
#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "managers/crypto_manager.h"
#include "revocation/downloads.h"
#include "util/codec.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

const char kNonceOid[] = "1.3.6.1.5.5.7.48.1.2";

std::string certDer(const StlCryptoCert& cert) {
    return cert.der() ? std::string(reinterpret_cast<const char*>(cert.der()), cert.derLength()) : std::string();
}

std::string basicOf(const OcspResponseHolder& holder) {
    std::vector<uint8_t> der;
    OCSP_BASICRESP* basic = holder.getBasic();
    int n = basic ? i2d_OCSP_BASICRESP(basic, nullptr) : 0;
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    return i2d_OCSP_BASICRESP(basic, &p) == n ? out : std::string();
}

bool usable(int s) { return s == 0 || s == status::kCertRevoked; }

}  // namespace

OcspStatusChecker::OcspStatusChecker(StlCryptoManager& manager, CHttpCache& cache) : m_manager(manager), m_cache(cache) {}

OcspCheck OcspStatusChecker::makeCheck(const StlCryptoCert& issuer, DatePoint time, const std::string& nonce) const {
    OcspCheck check;
    check.issuer = &issuer;
    check.time = time;
    check.nonce = nonce;
    check.trustedResponders = m_trusted;
    check.extraCertificates = m_extra;
    return check;
}

int OcspStatusChecker::buildCertId(const StlCryptoCert& cert, const StlCryptoCert& issuer, std::string* der) {
    X509* x = cert.getX509();
    std::string signatureOid;
    if (!x || !asn1ObjectToOid(X509_get0_tbs_sigalg(x)->algorithm, &signatureOid)) return status::kCertIdUnbuilt;
    std::string digest = digestForSignatureAlgorithm(signatureOid);
    if (digest.empty()) return status::kUnknownAlgorithm;
    try {
        *der = makeOcspCertId(m_manager, certDer(cert), certDer(issuer), digest);
    } catch (const StlCryptoException& e) {
        return e.code() == status::kNotCertificate ? status::kIssuerSerial : e.code();
    }
    return 0;
}

std::string OcspStatusChecker::buildRequest(const std::string& certIdDer, std::string* nonceValue) {
    unsigned char nonce[8];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw StlCryptoException(status::kUnexpected);
    *nonceValue = derb::octets(nonce, sizeof nonce);
    std::string extension = derb::sequence(derb::oid(kNonceOid) + derb::tlv(0x04, *nonceValue));
    std::string version("\xA0\x03\x02\x01\x00", 5);
    std::string requestList = derb::sequence(derb::sequence(certIdDer));
    std::string extensions = derb::tlv(0xA2, derb::sequence(extension));
    return derb::sequence(derb::sequence(version + requestList + extensions));
}

int OcspStatusChecker::checkResponse(const std::string& basic, const std::string& certIdDer, const std::string& nonce,
                                     const StlCryptoCert& issuer, DatePoint time, StlCryptoCert* responder) {
    OcspResponseHolder holder;
    OcspCertIdPtr id = decodeOcspCertId(certIdDer);
    if (!holder.loadBasic(basic) || !id) return status::kOcspBadAnswer;
    return holder.checkStatus(m_manager, id.get(), makeCheck(issuer, time, nonce), responder);
}

int OcspStatusChecker::checkResponseEnvelope(const std::string& response, const std::string& certIdDer,
                                             const std::string& nonce, const StlCryptoCert& issuer, DatePoint time,
                                             StlCryptoCert* responder) {
    OcspResponseHolder holder;
    OcspCertIdPtr id = decodeOcspCertId(certIdDer);
    if (!holder.loadResponse(response) || !id) return status::kOcspBadAnswer;
    return holder.checkStatus(m_manager, id.get(), makeCheck(issuer, time, nonce), responder);
}

int OcspStatusChecker::requestOcsp(const StlCryptoCert& cert, const StlCryptoCert* issuer, DatePoint time,
                                   Result* result) {
    *result = Result();
    if (!issuer) return result->status = status::kOcspNoResponder;
    std::list<std::string> urls(m_urls.begin(), m_urls.end());
    if (m_urls.empty()) cert.getOcspUrls(&urls);
    urls.remove_if([](const std::string& u) { return u.empty(); });
    if (urls.empty()) return result->status = status::kOcspNoResponder;

    std::string certId, nonce;
    int s = buildCertId(cert, *issuer, &certId);
    if (s != 0) return result->status = s;
    std::string request = buildRequest(certId, &nonce);
    std::string idText;
    base64EncodeText(reinterpret_cast<const uint8_t*>(certId.data()), static_cast<unsigned>(certId.size()), nullptr,
                     nullptr, &idText);
    if (m_manager.proxy()) m_manager.proxy()->sortUrlsByHistory(urls);

    // Answers are fetched now: their windows are judged now, their status at the check time.
    DatePoint now = m_clock();
    int last = status::kOcspNoAnswer;
    for (const std::string& url : urls) {
        CheckedFetch fetch;
        fetch.url = url;
        fetch.cacheKey = url + "_" + idText;
        fetch.post = true;
        fetch.contentType = "application/ocsp-query";
        fetch.body = request;
        auto responder = std::make_shared<StlCryptoCert>();
        int verdict = status::kOcspNoAnswer;
        auto check = [&](std::string& bytes, bool fromCache) {
            OcspResponseHolder holder;
            OcspCertIdPtr id = decodeOcspCertId(certId);
            if (!holder.loadResponse(bytes) || !id) {
                verdict = status::kOcspBadAnswer;
                return false;
            }
            OcspCheck c = makeCheck(*issuer, time, fromCache ? std::string() : nonce);
            c.freshness = now;
            verdict = holder.checkStatus(m_manager, id.get(), c, responder.get());
            if (usable(verdict) && m_validator) {
                int r = m_validator(*responder, now);
                if (r != 0) verdict = r;
            }
            return usable(verdict);
        };
        std::string answer;
        FetchOutcome outcome = fetchChecked(fetch, check, &answer, m_manager.proxy(), m_cache);
        if (outcome == FetchOutcome::NoAnswer) continue;
        result->received = true;
        last = verdict;
        if (outcome == FetchOutcome::Refused) continue;
        result->status = verdict;
        result->response = std::move(answer);
        result->url = url;
        result->fromCache = outcome == FetchOutcome::FromCache;
        result->confirmed = verdict == 0;
        result->responder = responder;
        return verdict;
    }
    return result->status = last;
}

bool OcspStatusChecker::pickEmbedded(const StlCryptoCert& cert, const StlCryptoCert& issuer,
                                     const std::vector<std::string>& basics, DatePoint time, std::string* basic) {
    for (const std::string& der : basics) {
        OcspResponseHolder holder;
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
        if (!id) continue;
        // Stale, forged or foreign answers are passed over; a later one may still decide.
        if (!usable(holder.checkStatus(m_manager, id.get(), makeCheck(issuer, time, std::string())))) continue;
        *basic = der;
        return true;
    }
    return false;
}

bool OcspStatusChecker::findOcspInSignature(const StlCryptoCert& cert, const StlCryptoCert* issuer,
                                            const std::string& signature, DatePoint time, std::string* basic) {
    if (!issuer || signature.empty()) return false;
    std::vector<std::string> basics;
    for (const std::string& response : ocspResponsesOf(signature)) {
        OcspResponseHolder holder;
        if (holder.loadResponse(response)) basics.push_back(basicOf(holder));
    }
    return pickEmbedded(cert, *issuer, basics, time, basic);
}

bool OcspStatusChecker::findOcspInRevocationValues(const StlCryptoCert& cert, const StlCryptoCert* issuer,
                                                   const std::string& signerInfo, DatePoint time, std::string* basic) {
    if (!issuer || signerInfo.empty()) return false;
    return pickEmbedded(cert, *issuer, revocationValuesOcsp(signerInfo), time, basic);
}

std::vector<std::string> revocationValuesOcsp(const std::string& signerInfo) {
    std::vector<std::string> out;
    DerSpan list;
    if (!findSpan(signerInfo, "30/A1/30[06=2A864886F70D0109100218]/31/30/A1/30", &list)) return out;
    for (const DerSpan& item : childrenOf(signerInfo, list)) out.push_back(tlvBytes(signerInfo, item));
    return out;
}

}  // namespace plover
