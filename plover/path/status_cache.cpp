// The validation result cache and the one-call judgement of a certificate.
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/http_cache.h"
#include "net/fetch_budget.h"
#include "path/cert_search.h"
#include "path/path_validator.h"
#include "util/codec.h"
#include "util/date_point.h"
#include "util/diag_log.h"
#include "provider/scoped_handle.h"

namespace plover {

namespace statuscache {

// Declared for the test programs alone (path/tests/status_cache_seam.h).
using Clock = uint32_t (*)();
Clock setClock(Clock clock);

namespace {

uint32_t localClock() { return static_cast<uint32_t>(currentLocalDate() / 1000); }
Clock g_clock = localClock;

constexpr const char* kCertValuesAttributePath = "30/A1/30[06=2A864886F70D0109100217]";
constexpr const char* kRevocationValuesAttributePath = "30/A1/30[06=2A864886F70D0109100218]";

bool digest(const EVP_MD* md, const std::vector<std::pair<const uint8_t*, size_t>>& parts, std::vector<uint8_t>* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr);
    for (const auto& part : parts) {
        // Each part with its length, so that material cannot move from one part to the next.
        uint64_t length = part.first ? part.second : ~0ull;
        ok = ok && EVP_DigestUpdate(ctx, &length, sizeof length);
        if (part.first) ok = ok && EVP_DigestUpdate(ctx, part.first, part.second);
    }
    unsigned size = 0;
    out->resize(EVP_MAX_MD_SIZE);
    ok = ok && EVP_DigestFinal_ex(ctx, out->data(), &size);
    out->resize(ok ? size : 0);
    EVP_MD_CTX_free(ctx);
    return ok;
}

bool hasNoCheck(PCCERT_CONTEXT cert, CryptoProxy* proxy) {
    return proxy->CertFindExtension("1.3.6.1.5.5.7.48.1.5", cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension) !=
           nullptr;
}

bool reusable(uint32_t result) {
    return result == 0 || result == static_cast<uint32_t>(status::kCertNotYetValid) ||
           result == static_cast<uint32_t>(status::kCertExpired) ||
           result == static_cast<uint32_t>(status::kCertRevoked);
}

}  // namespace

Clock setClock(Clock clock) {
    Clock previous = g_clock;
    g_clock = clock ? clock : localClock;
    return previous;
}

uint32_t now() { return g_clock(); }

// Seconds between the moment a caller took as "now" and the key's making.
constexpr time_t kPresentSlack = 2;

int64_t dayNumber(time_t checkTime) { return (static_cast<int64_t>(checkTime) + 43200) / 86400; }

std::string makeKey(const uint8_t* der, unsigned length, uint32_t options, time_t checkTime, const uint8_t* signature,
                    unsigned signatureLength, const uint8_t* signerInfo, unsigned signerInfoLength) {
    std::vector<uint8_t> key(20);
    unsigned size = 0;
    EVP_Digest(der, length, key.data(), &size, EVP_sha1(), nullptr);
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<uint8_t>(options >> (8 * i)));
    uint64_t day = static_cast<uint64_t>(dayNumber(checkTime));
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<uint8_t>(day >> (8 * i)));
    std::string text;
    bytesToHex(key.data(), static_cast<unsigned>(key.size()), &text);
    // The day alone would let a result for one moment answer for another of the same day: a
    // certificate revoked at noon was good at nine, which is what a signature time-stamped at
    // nine must be told. A check at the present moment (the caller took the time just now) is
    // keyed as "now", so that repeated checks of the present share a result for the reuse
    // window, as the cache is meant to.
    const time_t wall = time(nullptr);
    const bool present = checkTime >= wall - kPresentSlack && checkTime <= wall + kPresentSlack;
    text += present ? std::string("@now") : "@" + std::to_string(static_cast<long long>(checkTime));

    if (!signerInfo && signature) {
        const uint8_t* si = nullptr;
        size_t siLength = 0;
        if (derAt(signature, signatureLength, kFirstSignerInfoPath, &si, &siLength)) {
            signerInfo = si;
            signerInfoLength = static_cast<unsigned>(siLength);
        }
    }
    std::vector<std::pair<const uint8_t*, size_t>> material;
    bool any = false;
    const auto add = [&](const uint8_t* data, unsigned dataLength, const char* path) {
        const uint8_t* tlv = nullptr;
        size_t tlvLength = 0;
        if (data && derAt(data, dataLength, path, &tlv, &tlvLength)) {
            material.emplace_back(tlv, tlvLength);
            any = true;
        } else {
            material.emplace_back(nullptr, 0);
        }
    };
    add(signature, signatureLength, kSignatureCertificatesPath);
    add(signature, signatureLength, "30/A0/30/A1");
    add(signerInfo, signerInfoLength, kCertValuesAttributePath);
    add(signerInfo, signerInfoLength, kRevocationValuesAttributePath);
    if (any) {
        std::vector<uint8_t> sum;
        digest(EVP_sha256(), material, &sum);
        std::string hex;
        bytesToHex(sum.data(), static_cast<unsigned>(sum.size()), &hex);
        text += "-" + hex;
    }
    return text;
}

void prune() {
    TimedResultMap& map = g_certStatusCache;
    if (map.size() <= kPruneAbove) return;
    uint32_t clock = now();
    // Markers of validations still running are kept: their callers record under them.
    for (auto it = map.begin(); it != map.end();) {
        bool old = it->second != kInProgress && static_cast<uint32_t>(clock - static_cast<uint32_t>(it->second >> 32)) > kPruneAge;
        it = old ? map.erase(it) : std::next(it);
    }
    for (auto it = map.begin(); it != map.end() && map.size() > kPruneTarget;)
        it = it->second != kInProgress ? map.erase(it) : std::next(it);
}

}  // namespace statuscache

int CertPathValidator::checkChainCached(PCCERT_CONTEXT certificate, const uint8_t* signature, unsigned signatureLength,
                                        const uint8_t* signerInfo, unsigned signerInfoLength,
                                        const ChainCheckRecord& record) {
    // The system stores this check searches are read once for all of it.
    CheckStoresScope stores;
    const char* label = record.label ? record.label : "";
    std::string subject = subjectForLog(certificate, dername::kCommonNameOnly | dername::kValuesOnly);
    std::string key = statuscache::makeKey(certificate->pbCertEncoded, certificate->cbCertEncoded, record.options,
                                           record.checkTime, signature, signatureLength, signerInfo, signerInfoLength);
    uint32_t clock = statuscache::now();
    int result = 0;
    auto found = g_certStatusCache.find(key);
    if (found != g_certStatusCache.end() && found->second == statuscache::kInProgress) {
        logMessage(logmask::kProgress, static_cast<unsigned>(logIndent(0)),
                   "Проверка цепочки сертификатов для сертификата%s '%s' уже выполняется в данный момент\n", label,
                   subject.c_str());
        // Only a responder exempt from revocation checking may vouch for itself.
        result = statuscache::hasNoCheck(certificate, m_proxy) ? 0 : status::kRevocationFailure;
    } else if (found != g_certStatusCache.end() && statuscache::reusable(static_cast<uint32_t>(found->second)) &&
               static_cast<uint32_t>(clock - static_cast<uint32_t>(found->second >> 32)) <= statuscache::kReuseWindow) {
        result = static_cast<int>(static_cast<uint32_t>(found->second));
        logMessage(logmask::kProgress, static_cast<unsigned>(logIndent(0)),
                   "Проверка цепочки сертификатов для сертификата%s '%s' была выполнена прежде с результатом: %u (0x%08x)\n",
                   label, subject.c_str(), static_cast<unsigned>(result), static_cast<unsigned>(result));
    } else {
        logMessage(logmask::kProgress, static_cast<unsigned>(logIndent(0)),
                   "Формирование и проверка цепочки сертификатов для сертификата%s '%s'...\n", label, subject.c_str());
        logIndent(1);
        g_certStatusCache[key] = statuscache::kInProgress;
        CertStatusChain chain;
        result = buildChain(certificate, signature, signatureLength, signerInfo, signerInfoLength, &chain,
                            record.checkTime, record.options);
        // Signatures, validity, constraints and trust first: a path that fails them reports its
        // own fault and costs no revocation downloads.
        const bool judgesRevocation = record.options & valopt::kUseCrls;
        if (result == 0 && judgesRevocation)
            result = checkChain(&chain, record.checkTime, record.options & ~valopt::kUseCrls);
        if (result == 0)
            result = gatherStatusData(&chain, signature, signatureLength, signerInfo, signerInfoLength, record.checkTime,
                                      record.options);
        if (result == 0) result = checkChain(&chain, record.checkTime, record.options);
        chain.clear();
        if (result)
            logMessage(logmask::kProgress, static_cast<unsigned>(logIndent(0)),
                       "...формирование и проверка цепочки сертификатов для сертификата%s '%s' выполнено с ошибкой: %u "
                       "(0x%08x)\n",
                       label, subject.c_str(), static_cast<unsigned>(result), static_cast<unsigned>(result));
        else
            logMessage(logmask::kProgress, static_cast<unsigned>(logIndent(0)),
                       "...формирование и проверка цепочки сертификатов для сертификата%s '%s' выполнено успешно\n", label,
                       subject.c_str());
        logIndent(-1);
        // Looked up again: a nested validation may have pruned or replaced the entry.
        g_certStatusCache[key] = (static_cast<uint64_t>(clock) << 32) | static_cast<uint32_t>(result);
    }
    statuscache::prune();
    return result;
}

int CertPathValidator::validateCertificate(const uint8_t* der, unsigned length, const uint8_t* signature,
                                           unsigned signatureLength, const uint8_t* signerInfo,
                                           unsigned signerInfoLength, time_t checkTime, uint32_t options) {
    ScopedCertContext owned(*m_proxy, m_proxy->CertCreateCertificateContext(X509_ASN_ENCODING, der, length));
    PCCERT_CONTEXT cert = owned.get();
    if (!cert) {
        int error = static_cast<int>(m_proxy->getLastError());
        return error ? error : status::kNotCertificate;
    }
    // Every step (issuers, CRLs, OCSP answers) looks in the same SignerInfo: the signature's first
    // when none is named.
    const uint8_t* first = nullptr;
    size_t firstLength = 0;
    if (!signerInfo && signature && derAt(signature, signatureLength, kFirstSignerInfoPath, &first, &firstLength)) {
        signerInfo = first;
        signerInfoLength = static_cast<unsigned>(firstLength);
    }
    ChainCheckRecord record{checkTime, options, ""};
    // All the downloads of this judgement (issuers, CRLs, OCSP, the responders' own paths) share
    // one allowance of time.
    FetchBudgetScope budget;
    return checkChainCached(cert, signature, signatureLength, signerInfo, signerInfoLength, record);
}

}  // namespace plover
