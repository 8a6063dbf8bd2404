// Revocation evidence of a built path: embedded and online OCSP, then CRLs from the signature,
// the stores and the distribution points.
#include <openssl/ocsp.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "der/der_path.h"
#include "der/tlv.h"
#include "net/http_cache.h"
#include "net/fetch_budget.h"
#include "path/cert_search.h"
#include "path/path_validator.h"
#include "provider/scoped_handle.h"
#include "revocation/revocation_data.h"
#include "util/codec.h"
#include "util/diag_log.h"

namespace plover {

namespace {

// Issuer names in the CRL search lines are shortened to their common name, values only.
constexpr unsigned kNameShort = dername::kCommonNameOnly | dername::kValuesOnly;
// DER paths select elements by tag from the outermost TLV inward; a bracketed part keeps only a
// SEQUENCE whose OID content matches. This one reaches the CRLs carried in the signature's
// SignedData.
constexpr const char* kSignatureCrlsPath = "30/A0/30/A1";
// Reaches the CRLs inside the SignerInfo's revocation-values attribute, as the search line in
// findCrlInRevocationValues says.
constexpr const char* kRevocationCrlsPath = "30/A1/30[06=2A864886F70D0109100218]/31/30/A0/30";
// Reaches the content of the CRL distribution points extension in a certificate; each element
// found is one DistributionPoint.
constexpr const char* kDistributionPointsPath = "30/30/A3/30/30[06=551D1F]/04/30";
// Reaches the INTEGER of the CRL number extension; crlNumber reports 0 when it is absent.
constexpr const char* kCrlNumberPath = "30/30/A0/30/30[06=551D14]/04/02";
// Passed to the HTTP cache as the oldest age a kept CRL may have to be reused.
constexpr uint32_t kCrlCacheAge = 86400;
// Upper bound on a downloaded CRL body: 100 << 20 = 104857600 bytes (100 MiB).
constexpr uint64_t kMaxCrlDownload = 100ull << 20;

// logIndent(0) leaves the indentation unchanged; its result is used as the nesting level of each
// log line here.
unsigned depth() { return static_cast<unsigned>(logIndent(0)); }

// The CRL's number, used only in log lines; 0 when the extension cannot be found.
unsigned long long crlNumber(PCCRL_CONTEXT crl) {
    const uint8_t* content = nullptr;
    size_t length = 0;
    if (!derContentAt(crl->pbCrlEncoded, crl->cbCrlEncoded, kCrlNumberPath, &content, &length)) return 0;
    return static_cast<unsigned long long>(decodeDerInteger(content, static_cast<unsigned>(length)));
}

// Collects the URLs in every DistributionPoint's fullName, in the order they appear; points named
// only by their issuer add nothing.
std::list<std::string> distributionPointUrls(const uint8_t* der, unsigned length) {
    std::list<std::string> urls;
    // The visitors return false so the walk goes on through every element; searchCrlContainer
    // returns true to stop at the first match.
    forEachElementAt(der, length, kDistributionPointsPath, [&](const uint8_t* point, unsigned pointLength) {
        forEachElementAt(point, pointLength, "30/A0/A0", [&](const uint8_t* name, unsigned nameLength) {
            size_t co = 0, cl = 0;
            // Only GeneralName tag 0x86 (the [6] uniformResourceIdentifier) with non-empty content
            // becomes a URL. Other name forms and empty URIs are skipped.
            if (name[0] == 0x86 && parseTlvHeader(reinterpret_cast<const char*>(name), 0, nameLength, &co, &cl) && cl)
                urls.emplace_back(reinterpret_cast<const char*>(name) + co, cl);
            return false;
        });
        return false;
    });
    return urls;
}

// Null when there is no signature or the path finds nothing; in that case *signerInfoLength is
// left untouched. The callers pass a length that goes with a null pointer.
const uint8_t* firstSignerInfo(const uint8_t* signature, unsigned length, unsigned* signerInfoLength) {
    const uint8_t* si = nullptr;
    size_t siLength = 0;
    if (!signature || !derAt(signature, length, kFirstSignerInfoPath, &si, &siLength)) return nullptr;
    *signerInfoLength = static_cast<unsigned>(siLength);
    return si;
}

}  // namespace

int checkCrlTime(const uint8_t* der, unsigned length, time_t checkTime) {
    // thisUpdate is the first time of tbsCertList and nextUpdate, when there is one, the element
    // right after it, whatever the types of the two.
    const uint8_t* tbs = nullptr;
    size_t tbsLength = 0;
    // A buffer without a tbsCertList SEQUENCE is not a CRL: -1.
    if (!derContentAt(der, length, "30/30", &tbs, &tbsLength)) return -1;
    const char* bytes = reinterpret_cast<const char*>(tbs);
    bool seenThisUpdate = false;
    time_t thisUpdate = -1;
    // Without a nextUpdate a CRL is current only for a bounded time after its thisUpdate.
    const auto withinAge = [&] {
        // An unreadable thisUpdate (-1) counts as current. Example: if evidenceMaxAgeSeconds()
        // gave 604800, a check at thisUpdate + 604799 gives 1 and one at thisUpdate + 604800 gives
        // 0.
        return thisUpdate == -1 || checkTime < thisUpdate + static_cast<time_t>(evidenceMaxAgeSeconds()) ? 1 : 0;
    };
    // The version, signature algorithm and issuer Name come before thisUpdate and are skipped
    // because they are not times.
    for (size_t pos = 0; pos < tbsLength;) {
        size_t co = 0, cl = 0;
        size_t total = parseTlvHeader(bytes, pos, tbsLength, &co, &cl);
        // A header that cannot be parsed ends the walk; the answer then depends only on whether
        // thisUpdate was already seen.
        if (total == 0) break;
        uint8_t tag = tbs[pos];
        bool isTime = tag == 0x17 || tag == 0x18;
        if (seenThisUpdate) {
            // Here the element after thisUpdate is, for example, the revokedCertificates SEQUENCE,
            // so the CRL has no nextUpdate and the age rule decides.
            if (!isTime) return withinAge();
            time_t nextUpdate = parseAsn1Time(bytes + co, static_cast<unsigned>(cl), tag == 0x17);
            // An unreadable nextUpdate is treated as current. The bound is exclusive: a check
            // exactly at nextUpdate gives 0.
            return nextUpdate == -1 || checkTime < nextUpdate ? 1 : 0;
        }
        if (isTime) {
            seenThisUpdate = true;
            thisUpdate = parseAsn1Time(bytes + co, static_cast<unsigned>(cl), tag == 0x17);
        }
        pos += total;
    }
    // thisUpdate was the last element, so the age rule applies; no time at all means not a CRL.
    return seenThisUpdate ? withinAge() : -1;
}

PCCRL_CONTEXT CertPathValidator::usableCrl(CCertStatusInfo* entry, const uint8_t* der, unsigned length, time_t checkTime,
                                           bool logNotValid) {
    // The time check comes first, so stale or malformed data is never turned into a context.
    if (checkCrlTime(der, length, checkTime) != 1) {
        if (logNotValid)
            logMessage(logmask::kProgress, depth(), "...список отозванных сертификатов на данный момент времени не действует\n");
        return nullptr;
    }
    // The scoped holder frees the context on each early return. release() at the end hands
    // ownership to the caller.
    ScopedCrlContext crl(*m_proxy, m_proxy->CertCreateCRLContext(X509_ASN_ENCODING, der, length));
    if (!crl) return nullptr;
    // A CRL in the issuer's name that the issuer did not sign is no evidence.
    if (!crlSignedByIssuer(entry, crl.get())) {
        logMessage(logmask::kWarning, depth(), "Подпись списка отозванных сертификатов не принадлежит издателю\n");
        return nullptr;
    }
    return crl.release();
}

namespace {

// The first element of the container in the entry's issuer's name that take turns into a CRL.
PCCRL_CONTEXT searchCrlContainer(CCertStatusInfo* entry, const uint8_t* data, unsigned length, const char* path,
                                 const char* opening, const std::function<PCCRL_CONTEXT(const uint8_t*, unsigned)>& take) {
    // A null container yields null without any log line.
    if (!data) return nullptr;
    logMessage(logmask::kProgress, depth(), "%s", opening);
    logIndent(1);
    // Candidates are matched by the exact DER bytes of the certificate's Issuer, not by a semantic
    // name comparison.
    const CERT_NAME_BLOB& issuer = entry->certificate->pCertInfo->Issuer;
    forEachElementAt(data, length, path, [&](const uint8_t* element, unsigned elementLength) {
        const uint8_t* name = nullptr;
        size_t nameLength = 0;
        if (!derAt(element, elementLength, kIssuerPath, &name, &nameLength) ||
            !sameBytes(name, nameLength, issuer.pbData, issuer.cbData))
            return false;
        // A candidate in the right name that fails the time or signature check is skipped, and the
        // walk moves to the next one.
        PCCRL_CONTEXT crl = take(element, elementLength);
        if (!crl) return false;
        // The entry takes the context. Returning true stops the walk, so only the first usable CRL
        // is kept.
        entry->setCrl(crl);
        logMessage(logmask::kProgress, depth(), "Добавлен CRL за номером: %llu\n", crlNumber(crl));
        return true;
    });
    logMessage(logmask::kProgress, depth(), "...CRL %s\n", entry->crl ? "найден" : "не найден");
    logIndent(-1);
    // Returns the entry's CRL whether or not this search set it.
    return entry->crl;
}

}  // namespace

PCCRL_CONTEXT CertPathValidator::findCrlInSignature(CCertStatusInfo* entry, const uint8_t* signature, unsigned length,
                                                    time_t checkTime) {
    return searchCrlContainer(entry, signature, length, kSignatureCrlsPath,
                              "Поиск списка отозванных сертификатов в поле 'signedData/crls' PKCS#7 подписи...\n",
                              [&](const uint8_t* d, unsigned n) { return usableCrl(entry, d, n, checkTime, true); });
}

PCCRL_CONTEXT CertPathValidator::findCrlInRevocationValues(CCertStatusInfo* entry, const uint8_t* signerInfo,
                                                           unsigned length, time_t checkTime) {
    return searchCrlContainer(entry, signerInfo, length, kRevocationCrlsPath,
                              "Поиск списка отозванных сертификатов в неподписываемом certificate-revocation-values "
                              "атрибуте 'id-aa-ets-revocationValues' PKCS#7 подписи...\n",
                              [&](const uint8_t* d, unsigned n) { return usableCrl(entry, d, n, checkTime, true); });
}

PCCRL_CONTEXT CertPathValidator::findCrlInStores(CCertStatusInfo* entry, time_t checkTime) {
    logMessage(logmask::kProgress, depth(), "Поиск CRL в хранилище сертификатов...\n");
    logIndent(1);
    const CERT_NAME_BLOB& issuer = entry->certificate->pCertInfo->Issuer;
    // Stores are tried non-machine first, then machine, with CA before Root in each; the search
    // stops at the first usable CRL.
    for (bool machine : {false, true}) {
        for (const char* name : {"CA", "Root"}) {
            // Once a CRL is set, every remaining store is skipped without being opened.
            if (entry->crl) break;
            // A store that cannot be opened is passed over without a line.
            ScopedCertStore owned(*m_proxy);
            HCERTSTORE store = storeForSearch(m_proxy, name, machine, &owned, false);
            if (!store) continue;
            // The enumeration frees the context it is handed; the one held when the walk stops is ours.
            ScopedCrlContext crl(*m_proxy);
            // Passing crl.release() hands the previous context to the enumeration, which frees it.
            // When the walk ends with null, nothing is left to free; after a break, the holder
            // frees the current one.
            while (PCCRL_CONTEXT next = m_proxy->CertEnumCRLsInStore(store, crl.release())) {
                crl.reset(next);
                if (!sameBlob(next->pCrlInfo->Issuer, issuer)) continue;
                // usableCrl makes its own new context, so the enumerated one can still be freed by
                // the holder.
                PCCRL_CONTEXT usable = usableCrl(entry, next->pbCrlEncoded, next->cbCrlEncoded, checkTime, true);
                if (!usable) continue;
                entry->setCrl(usable);
                logMessage(logmask::kProgress, depth(), "Добавлен CRL за номером: %llu\n", crlNumber(usable));
                break;
            }
        }
    }
    logMessage(logmask::kProgress, depth(), "...CRL %s\n", entry->crl ? "найден" : "не найден");
    logIndent(-1);
    return entry->crl;
}

PCCRL_CONTEXT CertPathValidator::downloadCrl(CCertStatusInfo* entry, time_t checkTime) {
    // URLs are reordered by the proxy's fetch history and cut by limitUrls; they are then tried in
    // turn until one yields a usable CRL.
    std::list<std::string> urls = distributionPointUrls(entry->der(), entry->derLength());
    m_proxy->sortUrlsByHistory(urls);
    limitUrls(urls);
    for (const std::string& url : urls) {
        logMessage(logmask::kNetwork, depth(), "Загрузка CRL по дополнению CRL Distribution Points...\n");
        logIndent(1);
        logMessage(logmask::kNetwork, depth(), "URL: %s\n", url.c_str());
        unsigned char* cached = nullptr;
        uint32_t cachedSize = 0;
        std::string bytes;
        // On a hit the cache hands over a new[] copy, which is freed right after it is copied into
        // bytes.
        bool fromCache = g_httpCache.get(url.c_str(), kCrlCacheAge, &cached, &cachedSize);
        if (fromCache) {
            bytes.assign(reinterpret_cast<char*>(cached), cachedSize);
            delete[] cached;
            // A CRL kept from an earlier download that does not cover the check time is asked for again.
            if (checkCrlTime(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                             checkTime) != 1) {
                // A refetched body counts as fresh, so if it is genuine it replaces the stale
                // cached copy.
                fromCache = false;
                bytes = fetchBytes(url, kMaxCrlDownload);
            }
        } else {
            bytes = fetchBytes(url, kMaxCrlDownload);
        }
        PCCRL_CONTEXT found = nullptr;
        if (!bytes.empty()) {
            const auto* der = reinterpret_cast<const uint8_t*>(bytes.data());
            auto length = static_cast<unsigned>(bytes.size());
            // Above log level 15, at most 2048 bytes are encoded and at most 2048 characters
            // shown; the "..." marks cut text.
            if (logLevelAbove(15)) {
                std::string text;
                base64EncodeText(der, length < 2048 ? length : 2048, nullptr, nullptr, &text);
                bool more = text.size() > 2048;
                if (more) text.resize(2048);
                logMessage(logmask::kNetwork, depth(),
                           fromCache ? "CRL получен из кэша, %u байт: [%s%s]\n" : "Загружен CRL, %u байт: [%s%s]\n",
                           length, text.c_str(), more ? "..." : "");
            }
            // -1 means the body is not a CRL at all, so no context is even attempted.
            int timeState = checkCrlTime(der, length, checkTime);
            ScopedCrlContext parsed(*m_proxy,
                                    timeState == -1 ? nullptr : m_proxy->CertCreateCRLContext(X509_ASN_ENCODING, der, length));
            // The issuer signature check runs before the period check. That is why a genuine but
            // out-of-period CRL can still be cached.
            bool genuine = parsed && crlSignedByIssuer(entry, parsed.get());
            if (!parsed) {
                logMessage(logmask::kWarning, depth(), "Загруженные данные не являются списком отозванных сертификатов\n");
            } else if (!genuine) {
                logMessage(logmask::kWarning, depth(), "Подпись списка отозванных сертификатов не принадлежит издателю\n");
            } else if (timeState == 0) {
                logMessage(logmask::kWarning, depth(),
                           "Период действия списка отозванных сертификатов не соответствует времени проверки\n");
            } else {
                found = parsed.release();
                logMessage(logmask::kProgress, depth(), "Добавлен CRL за номером: %llu\n", crlNumber(found));
            }
            // Frees the context unless it was released into found.
            parsed.reset();
            // Only a genuine CRL of the issuer is kept for later checks, replacing what was there.
            if (genuine && !fromCache) {
                g_httpCache.erase(url.c_str());
                g_httpCache.put(url.c_str(), der, length);
            }
        }
        logIndent(-1);
        if (found) return found;
    }
    return nullptr;
}

int CertPathValidator::findCrl(CCertStatusInfo* entry, const uint8_t* signature, unsigned signatureLength,
                               const uint8_t* signerInfo, unsigned signerInfoLength, time_t checkTime,
                               uint32_t options) {
    // A root needs no revocation evidence and succeeds at once.
    if (isRootCertificate(entry, options)) return 0;
    logMessage(logmask::kProgress, depth(), "Поиск CRL для издателя '%s'...\n",
               issuerForLog(entry->certificate, kNameShort).c_str());
    logIndent(1);
    if (signature) findCrlInSignature(entry, signature, signatureLength, checkTime);
    if (!entry->crl) {
        // When no SignerInfo is given, the signature's first one is used; the length parameter is
        // overwritten with it.
        if (!signerInfo) signerInfo = firstSignerInfo(signature, signatureLength, &signerInfoLength);
        if (signerInfo) findCrlInRevocationValues(entry, signerInfo, signerInfoLength, checkTime);
    }
    // Stores and downloads are reached only when the embedded sources gave nothing, and each is
    // gated by its own option.
    if (!entry->crl && (options & valopt::kCrlsFromStores)) findCrlInStores(entry, checkTime);
    if (!entry->crl) {
        if (options & valopt::kDownloadCrls) {
            if (PCCRL_CONTEXT crl = downloadCrl(entry, checkTime)) entry->setCrl(crl);
        } else {
            logMessage(logmask::kWarning, depth(), "Загрузка списка отозванных сертификатов отключена!\n");
        }
    }
    // The only failure this search reports is the absence of a usable CRL.
    int result = entry->crl ? 0 : status::kNoUsableCrl;
    if (result)
        logMessage(logmask::kError, depth(), "...поиск CRL выполнен с ошибкой: %u (0x%08x)\n", static_cast<unsigned>(result),
                   static_cast<unsigned>(result));
    else
        logMessage(logmask::kProgress, depth(), "...поиск CRL выполнен успешно\n");
    logIndent(-1);
    return result;
}

namespace {

time_t fileTimeToTime(const FILETIME& ft) {
    // FILETIME counts 100-nanosecond ticks since 1601. Subtracting the Unix-epoch offset and
    // dividing by 10^7 gives whole seconds since 1970.
    int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<time_t>((ticks - 116444736000000000LL) / 10000000LL);
}

// thisUpdate of the first SingleResponse of a BasicOCSPResponse (the one the status was read
// from); -1 when it cannot be read.
time_t ocspThisUpdate(const CBuffer* basic) {
    if (!basic || !basic->data) return -1;
    const unsigned char* p = basic->data;
    // d2i advances a copy of the pointer, so basic->data itself is not moved. The smart pointer
    // frees the parsed response on every path.
    std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> parsed(
        d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basic->size)), OCSP_BASICRESP_free);
    if (!parsed || OCSP_resp_count(parsed.get()) < 1) return -1;
    int reason = 0;
    ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    // Only the first SingleResponse is read, matching the one the status was taken from.
    OCSP_single_get0_status(OCSP_resp_get0(parsed.get(), 0), &reason, &revokedAt, &thisUpdate, &nextUpdate);
    struct tm tm {};
    if (!thisUpdate || ASN1_TIME_to_tm(thisUpdate, &tm) != 1) return -1;
    // ASN1_TIME_to_tm yields UTC, so timegm, not mktime, turns it into seconds.
    return timegm(&tm);
}

}  // namespace

bool CertPathValidator::revokedByLaterCrl(CCertStatusInfo* entry, const uint8_t* signature, unsigned signatureLength,
                                          const uint8_t* signerInfo, unsigned signerInfoLength, time_t checkTime) {
    time_t answered = ocspThisUpdate(entry->ocsp);
    // There is nothing to compare without a readable OCSP thisUpdate, and no CRL can be judged
    // without the entry's issuer.
    if (!entry->issuer || answered == -1) return false;
    const CERT_NAME_BLOB& issuer = entry->certificate->pCertInfo->Issuer;
    PCCRL_CONTEXT revoking = nullptr;
    const auto look = [&](const uint8_t* data, unsigned length, const char* path) {
        if (!data) return;
        forEachElementAt(data, length, path, [&](const uint8_t* element, unsigned elementLength) {
            const uint8_t* name = nullptr;
            size_t nameLength = 0;
            if (!derAt(element, elementLength, kIssuerPath, &name, &nameLength) ||
                !sameBytes(name, nameLength, issuer.pbData, issuer.cbData))
                return false;
            // logNotValid is false: out-of-period CRLs are skipped here without a log line.
            ScopedCrlContext crl(*m_proxy, usableCrl(entry, element, elementLength, checkTime, false));
            if (!crl) return false;
            PCRL_ENTRY listed = nullptr;
            // All three must hold. Example: OCSP thisUpdate 10:00, CRL thisUpdate 10:00 (equal
            // times count), revocation at 09:00 and check at 12:00 means revoked. A revocation at
            // 13:00 would not count.
            bool revokes = fileTimeToTime(crl.get()->pCrlInfo->ThisUpdate) >= answered &&
                           m_proxy->CertFindCertificateInCRL(entry->certificate, crl.get(), 0, nullptr, &listed) && listed &&
                           fileTimeToTime(listed->RevocationDate) <= checkTime;
            if (!revokes) return false;
            // Ownership passes from the holder to revoking, and then to the entry through setCrl.
            revoking = crl.release();
            return true;
        });
    };
    look(signature, signatureLength, kSignatureCrlsPath);
    if (!revoking) {
        // Falls back to the first SignerInfo as findCrl does.
        if (!signerInfo) signerInfo = firstSignerInfo(signature, signatureLength, &signerInfoLength);
        look(signerInfo, signerInfoLength, kRevocationCrlsPath);
    }
    if (!revoking) return false;
    logMessage(logmask::kError, depth(),
               "OCSP ответ опровергнут более поздним списком отозванных сертификатов: сертификат отозван\n");
    // The OCSP answer and both of its flags are dropped, so only the revoking CRL remains as the
    // entry's evidence.
    entry->setOcsp(nullptr);
    entry->flags &= ~(certflag::kOcspReceived | certflag::kOcspConfirmed);
    entry->setCrl(revoking);
    return true;
}

int CertPathValidator::gatherStatusData(CertStatusChain* chain, const uint8_t* signature, unsigned signatureLength,
                                        const uint8_t* signerInfo, unsigned signerInfoLength, time_t checkTime,
                                        uint32_t options) {
    // Every answer judged here may look its responder up in the stores: they are read once.
    CheckStoresScope stores;
    int result = 0;
    // The walk stops at the first entry with a non-zero result, and that status is returned.
    // Otherwise 0 is returned after the last entry.
    for (auto it = chain->begin(); it != chain->end() && result == 0; ++it) {
        CCertStatusInfo* entry = *it;
        logMessage(logmask::kProgress, depth(), "Получение данных для определения статуса сертификата '%s'...\n",
                   subjectForLog(entry->certificate, 0).c_str());
        logIndent(1);
        bool decided = false;
        if (m_ocsp) {
            CBuffer* embedded = m_ocsp->findOcspInSignature(entry, signature, signatureLength, checkTime);
            // The given signerInfo is passed as is, even when null; only the CRL lookups below
            // fall back to the first SignerInfo.
            if (!embedded) embedded = m_ocsp->findOcspInRevocationValues(entry, signerInfo, signerInfoLength, checkTime);
            if (embedded) {
                entry->setOcsp(embedded);
                ScopedCertContext responder(*m_proxy);
                result = m_ocsp->checkOcspResponse(entry, embedded->data, embedded->size, checkTime, signature,
                                                   signatureLength, signerInfo, signerInfoLength, responder.out());
                // When the responder is found, its own path is built and checked through the
                // cache. That result replaces the answer's verdict.
                if (responder) {
                    ChainCheckRecord record{checkTime, options, " OCSP службы"};
                    result = checkChainCached(responder.get(), signature, signatureLength, signerInfo, signerInfoLength,
                                              record);
                    // The responder context is freed before the entry's outcome is decided.
                    responder.reset();
                }
                if (result == 0) {
                    entry->flags |= certflag::kOcspReceived | certflag::kOcspConfirmed;
                    decided = true;
                } else if (result == status::kCertRevoked) {
                    // A revoked verdict keeps the embedded answer and its non-zero result, so the
                    // walk stops at this entry.
                    decided = true;
                } else {
                    // Any other failure discards the embedded answer and clears the result, so
                    // later sources get their turn.
                    entry->setOcsp(nullptr);
                    result = 0;
                }
            }
        }
        // A CRL the signature carries that covers the check time decides before anything is
        // asked online: a signature with complete evidence is judged without the network.
        if (!decided && (options & valopt::kUseCrls) && (signature || signerInfo) &&
            !isRootCertificate(entry, options)) {
            logMessage(logmask::kProgress, depth(), "Поиск CRL для издателя '%s'...\n",
                       issuerForLog(entry->certificate, kNameShort).c_str());
            logIndent(1);
            if (signature) findCrlInSignature(entry, signature, signatureLength, checkTime);
            if (!entry->crl) {
                // Local copies keep signerInfo as given for the later calls, which do their own
                // fallback.
                const uint8_t* info = signerInfo;
                unsigned infoLength = signerInfoLength;
                if (!info) info = firstSignerInfo(signature, signatureLength, &infoLength);
                if (info) findCrlInRevocationValues(entry, info, infoLength, checkTime);
            }
            logIndent(-1);
            if (entry->crl) {
                decided = true;
                result = 0;
            }
        }
        if (!decided && m_ocsp && (options & valopt::kOnlineOcsp)) {
            uint8_t* response = nullptr;
            unsigned responseLength = 0;
            result = m_ocsp->requestOcsp(entry, &response, &responseLength, checkTime, options);
            // The new[] response is freed on every path when this block ends.
            std::unique_ptr<uint8_t[]> owner(response);
            const uint8_t* basic = nullptr;
            size_t basicLength = 0;
            // Inside the OCSPResponse, the path reaches the content of the responseBytes OCTET
            // STRING, which is the BasicOCSPResponse kept as evidence.
            if (response && result == 0 && derContentAt(response, responseLength, "30/A0/30/04", &basic, &basicLength)) {
                entry->setOcsp(new CBuffer(basic, static_cast<uint32_t>(basicLength)));
                decided = true;
            } else if (result == status::kCertRevoked) {
                decided = true;
            } else {
                // When no responder exists the fallback is silent. Every other OCSP failure is
                // logged, then cleared so that CRLs decide.
                if (result != status::kOcspNoResponder)
                    logMessage(logmask::kWarning, depth(),
                               "Игнорируем ошибки определения статуса сертификата по OCSP протоколу, будем определять "
                               "статус по списку отозванных сертификатов\n");
                result = 0;
            }
        }
        // A "good" answer issued before a CRL the signature carries that lists the certificate
        // does not override it: the CRL decides.
        if (decided && result == 0 && entry->ocsp && (options & valopt::kUseCrls))
            revokedByLaterCrl(entry, signature, signatureLength, signerInfo, signerInfoLength, checkTime);
        // An undecided entry takes findCrl's status when CRLs are enabled; otherwise it passes
        // with no evidence at all.
        if (!decided)
            result = (options & valopt::kUseCrls)
                         ? findCrl(entry, signature, signatureLength, signerInfo, signerInfoLength, checkTime, options)
                         : 0;
        logMessage(logmask::kProgress, depth(), "...получение данных для определения статуса сертификата завершено\n");
        logIndent(-1);
    }
    return result;
}

}  // namespace plover
