/*
 * Fetches revocation downloads through the HTTP cache, accepting bytes only after a
 * caller-supplied check, and uses this to get a certificate's CRL. fetchChecked tries the cache
 * first and erases a cached copy the check refuses. It then fetches over HTTP, records the latency
 * or failure in the proxy's URL registry, and caches only accepted bodies.
 * downloadCrlForCertificate walks the distribution points in registry order, normalises each
 * download to DER, and keeps the first one that checkCrlEvidence accepts and the provider can
 * load.
 */
#include "revocation/downloads.h"

#include <chrono>
#include <memory>

#include "fetch_budget.h"
#include "http_client.h"
#include "provider/crypto_services.h"
#include "revocation/ocsp_revocation.h"
#include "util/codec.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

// DER of a download that may also come as PEM or bare base64 text.
bool asDer(std::string& bytes) {
    // Bytes that already form a DER SEQUENCE are kept as they are. Anything else is decoded as
    // base64 text, and the input is replaced only when the decoded bytes form a SEQUENCE, so a
    // refused download is left as it came.
    if (isDerTlv(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0x30)) return true;
    unsigned n = 0;
    std::unique_ptr<uint8_t[]> decoded(base64DecodeText(bytes.data(), static_cast<int>(bytes.size()), &n));
    if (!decoded || n == 0 || !isDerTlv(decoded.get(), n, 0x30)) return false;
    bytes.assign(reinterpret_cast<const char*>(decoded.get()), n);
    return true;
}

std::list<std::string> orderedUrls(CryptoServices& manager, std::list<std::string> urls) {
    // Empty entries are dropped before ranking; with no proxy the certificate's own order stands.
    urls.remove_if([](const std::string& u) { return u.empty(); });
    if (manager.proxy()) manager.proxy()->sortUrlsByHistory(urls);
    return urls;
}

}  // namespace

FetchOutcome fetchChecked(const CheckedFetch& request, const DownloadCheck& check, std::string* out,
                          CryptoProxy* registry, CHttpCache& cache) {
    // OCSP callers set cacheKey so that answers from one URL about different certificates keep
    // separate entries.
    const std::string& key = request.cacheKey.empty() ? request.url : request.cacheKey;
    unsigned char* data = nullptr;
    uint32_t size = 0;
    if (cache.get(key.c_str(), request.maxAge, &data, &size)) {
        std::string bytes(reinterpret_cast<const char*>(data), size);
        delete[] data;
        if (check(bytes, true)) {
            *out = std::move(bytes);
            return FetchOutcome::FromCache;
        }
        // A cached copy the check refuses is erased, so the network is asked next and an accepted
        // answer takes its place.
        cache.erase(key.c_str());
    }
    // On a cache miss with an unfetchable URL nothing is recorded in the registry.
    if (!isFetchableUrl(request.url)) return FetchOutcome::NoAnswer;
    auto started = std::chrono::steady_clock::now();
    std::string body;
    int httpStatus = 0;
    // Any exception from the client counts as no answer (status 0), which keeps fetchChecked from
    // throwing.
    try {
        CHttpClient client;
        client.setMaxBody(request.maxBody);
        client.fetch(request.url.c_str(), request.post ? CHttpClient::POST : CHttpClient::GET, request.contentType,
                     request.body);
        httpStatus = client.status;
        if (httpStatus == 200) client.getBody(&body, 0);
    } catch (const std::exception&) {
        httpStatus = 0;
    }
    // A 200 with an empty body is treated like no answer.
    if (httpStatus != 200 || body.empty()) {
        if (registry) registry->recordUrlResult(request.url, 0xFFFFFFFFu);
        return FetchOutcome::NoAnswer;
    }
    // A server whose answers fail their checks ranks with the ones that gave none.
    bool accepted = check(body, false);
    if (registry) {
        // Ticks of 1/10000 s, as the registry ranks them.
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        // For example, 250 ms elapsed is 250000 microseconds, which is recorded as 2500.
        registry->recordUrlResult(request.url, accepted ? static_cast<uint32_t>(elapsed.count() / 100) : 0xFFFFFFFFu);
    }
    if (!accepted) return FetchOutcome::Refused;
    // The check may have rewritten body (PEM to DER), so the cache stores the normalised bytes and
    // later hits skip the conversion.
    cache.put(key.c_str(), reinterpret_cast<const unsigned char*>(body.data()), static_cast<uint32_t>(body.size()));
    *out = std::move(body);
    return FetchOutcome::Fetched;
}

int downloadCrlForCertificate(CryptoServices& manager, const StlCryptoCert& cert, const StlCryptoCert& issuer,
                              DatePoint time, std::unique_ptr<CRLRevocationData>* out, CHttpCache& cache) {
    std::list<std::string> points;
    cert.getCrlDistributionPoints(&points);
    points = orderedUrls(manager, points);
    limitUrls(points);
    if (points.empty()) return status::kOcspNoResponder;
    FetchBudgetScope budget;
    // Each refused URL overwrites result. If the first point's CRL is refused as not current and
    // the second gives no answer, the not-current status is returned.
    int result = status::kOcspNoAnswer;
    for (const std::string& url : points) {
        CheckedFetch request;
        request.url = url;
        request.maxBody = kMaxCrlBody;
        int refusal = 0;
        std::string der;
        FetchOutcome outcome = fetchChecked(
            request,
            [&](std::string& bytes, bool) {
                if (!asDer(bytes)) {
                    refusal = status::kNotCertificate;
                    return false;
                }
                // This also runs on cached copies, so a CRL that has stopped being current is
                // refused, erased and fetched again.
                refusal = checkCrlEvidence(manager, bytes, issuer, time);
                return refusal == 0;
            },
            &der, manager.proxy(), cache);
        if (outcome == FetchOutcome::Refused) result = refusal;
        if (outcome != FetchOutcome::FromCache && outcome != FetchOutcome::Fetched) continue;
        WinCRL crl(manager.proxy());
        // A CRL the provider cannot load moves on to the next point without changing result.
        if (!crl.load(reinterpret_cast<const char*>(der.data()), static_cast<unsigned>(der.size()))) continue;
        *out = std::make_unique<CRLRevocationData>(std::move(crl), std::vector<uint8_t>(der.begin(), der.end()));
        return 0;
    }
    return result;
}

}  // namespace plover
