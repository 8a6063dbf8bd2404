// Path building, the certificate check and the path check.
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "certs/extension_values.h"
#include "der/der_path.h"
#include "der/tlv.h"
#include "net/http_cache.h"
#include "net/fetch_budget.h"
#include "path/cert_search.h"
#include "path/download.h"
#include "path/path_validator.h"
#include "path/search_internal.h"
#include "provider/scoped_handle.h"
#include "revocation/ocsp_revocation.h"
#include "util/codec.h"
#include "util/date_point.h"
#include "util/diag_log.h"

namespace plover {

namespace {

// Log names are shortened to the common name's value alone.
constexpr unsigned kNameShort = dername::kCommonNameOnly | dername::kValuesOnly;
// Longest path building follows: mutually-issuing CAs would otherwise never end the walk.
constexpr size_t kMaxPathLength = 16;
// Caps the body of a downloaded issuer certificate at 10 MiB (10 << 20 = 10485760 bytes).
constexpr uint64_t kMaxCertificateDownload = 10ull << 20;
// Authority Information Access (id-ad-caIssuers entries).
constexpr const char* kAiaPath = "30/30/A3/30/30[06=2B06010505070101]/04";

// The current log indentation, used as each message's depth; logIndent(0) reads it, while 1 and -1
// open and close a level.
unsigned depth() { return static_cast<unsigned>(logIndent(0)); }

// Signature checks the issuer searches of one path may make (a child's signature by a candidate
// bearing its issuer's name), the same bound as an answer's signers get: a signature can carry
// any number of certificates of one name.
constexpr size_t kMaxIssuerChecks = kMaxResponderChecks;
// Counts issuer signature checks across all validators, read through issuerSignatureChecks. The
// per-path bound is kept in m_issuerChecks instead.
std::atomic<uint64_t> g_issuerChecks{0};

// The keyIdentifier of the certificate's authorityKeyIdentifier, or of its subjectKeyIdentifier.
std::string keyIdentifierAt(const uint8_t* der, size_t length, const char* path) {
    const uint8_t* id = nullptr;
    size_t idLength = 0;
    // A null certificate or a missing extension gives an empty string. Callers treat that as
    // having no identifier, so no candidate is preferred by key.
    if (!der || !derContentAt(der, length, path, &id, &idLength)) return {};
    return std::string(reinterpret_cast<const char*>(id), idLength);
}
// Inside the extension's OCTET STRING: the AuthorityKeyIdentifier SEQUENCE and its [0]
// keyIdentifier field.
constexpr const char* kAuthorityKeyIdPath = "30/30/A3/30/30[06=551D23]/04/30/80";
// The subjectKeyIdentifier value is itself an OCTET STRING wrapped in the extension's OCTET
// STRING.
constexpr const char* kSubjectKeyIdPath = "30/30/A3/30/30[06=551D0E]/04/04";

std::string formatTime(time_t t) {
    struct tm tm {};
    char text[64] = {};
    // UTC time as hour:minute:second day.month.year. A time that gmtime_r cannot convert gives an
    // empty string.
    if (gmtime_r(&t, &tm)) strftime(text, sizeof text, "%H:%M:%S %d.%m.%Y", &tm);
    return text;
}

// Extensions this check understands; any other marked critical fails the path.
const std::set<std::string>& knownExtensions() {
    // Each entry is compared with an extension's pszObjId as exact dotted text.
    static const std::set<std::string> known = {
        "2.5.29.14",  // subjectKeyIdentifier
        "2.5.29.15",  // keyUsage
        "2.5.29.17",  // subjectAltName
        "2.5.29.18",  // issuerAltName
        "2.5.29.19",  // basicConstraints
        "2.5.29.31",  // cRLDistributionPoints
        "2.5.29.32",  // certificatePolicies (no policy is required of a path)
        "2.5.29.35",  // authorityKeyIdentifier
        "2.5.29.37",  // extKeyUsage
        "2.5.29.46",  // freshestCRL
        "1.3.6.1.5.5.7.1.1",   // authorityInfoAccess
        "1.3.6.1.5.5.7.1.11",  // subjectInfoAccess
        "1.3.6.1.5.5.7.48.1.5",  // id-pkix-ocsp-nocheck
    };
    return known;
}

// Basic constraints and key usage of an issuer, in the form checkConstraints and crlSignedByIssuer
// use them.
struct CaTraits {
    bool isCa = false;
    long pathLength = -1;   // -1: no limit
    bool hasKeyUsage = false;
    uint32_t keyUsage = 0;  // keyusage:: flags
    // Set when either extension is present but cannot be decoded; checkConstraints then refuses
    // the certificate as a CA.
    bool malformed = false;
};

// With no basicConstraints extension the result is not a CA and has no path limit. With no
// keyUsage, hasKeyUsage stays false and callers allow any use.
CaTraits caTraitsOf(PCCERT_CONTEXT cert, CryptoProxy* proxy) {
    CaTraits t;
    const CERT_INFO* info = cert->pCertInfo;
    if (PCERT_EXTENSION bc = proxy->CertFindExtension("2.5.29.19", info->cExtension, info->rgExtension)) {
        BasicConstraintsValue value;
        if (readBasicConstraints(bc->Value.pbData, bc->Value.cbData, &value)) {
            t.isCa = value.isCa;
            t.pathLength = value.pathLength;
        } else {
            t.malformed = true;
        }
    }
    if (PCERT_EXTENSION ku = proxy->CertFindExtension("2.5.29.15", info->cExtension, info->rgExtension)) {
        t.hasKeyUsage = true;
        if (!readKeyUsage(ku->Value.pbData, ku->Value.cbData, &t.keyUsage)) t.malformed = true;
    }
    return t;
}

// Returns the OID of the first critical extension not in knownExtensions, or "?" for a critical
// extension without an OID. Returns nullptr when every critical extension is known.
const char* unknownCriticalExtension(PCCERT_CONTEXT cert) {
    const CERT_INFO* info = cert->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& e = info->rgExtension[i];
        if (e.fCritical && (!e.pszObjId || !knownExtensions().count(e.pszObjId))) return e.pszObjId ? e.pszObjId : "?";
    }
    return nullptr;
}

bool spkiOf(PCCERT_CONTEXT cert, const uint8_t** spki, size_t* length) {
    // The pointer refers into the certificate's own encoding, so it is valid only as long as the
    // context is.
    return cert && derAt(cert->pbCertEncoded, cert->cbCertEncoded, "30/30/30[5]", spki, length);
}

// Hex of the serial's content bytes, used for the failure log. It is empty if the field cannot be
// found.
std::string serialHex(const CCertStatusInfo* entry) {
    const uint8_t* serial = nullptr;
    size_t length = 0;
    std::string hex;
    if (derContentAt(entry->der(), entry->derLength(), "30/30/02", &serial, &length))
        bytesToHex(serial, static_cast<unsigned>(length), &hex);
    return hex;
}

// The caIssuers URLs of the certificate, in document order.
std::list<std::string> caIssuerUrls(const uint8_t* der, unsigned length) {
    std::list<std::string> urls;
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    std::vector<AccessLocation> locations;
    if (!derContentAt(der, length, kAiaPath, &value, &valueLength) ||
        !readAuthorityInfoAccess(value, valueLength, &locations))
        return urls;
    // Only caIssuers entries with a non-empty URI are kept; other access methods in the same
    // extension are ignored.
    for (const AccessLocation& location : locations)
        if (location.method == NID_ad_ca_issuers && !location.uri.empty()) urls.push_back(location.uri);
    return urls;
}

}  // namespace

// Returns a CTlv the caller owns for the element at path. It returns nullptr when the path is
// absent or the element fails to parse, and the half-built object is deleted first.
CTlv* newTlvAtPath(unsigned length, const uint8_t* buffer, const char* path) {
    const uint8_t* tlv = nullptr;
    size_t tlvLength = 0;
    if (!derAt(buffer, length, path, &tlv, &tlvLength)) return nullptr;
    auto* out = new CTlv;
    if (out->parse(reinterpret_cast<const char*>(tlv), static_cast<unsigned>(tlvLength)) == 0) {
        delete out;
        return nullptr;
    }
    return out;
}

// Verifies the signature of a signed DER structure of the form SEQUENCE { tbs, algorithm, BIT
// STRING }, such as a certificate or a CRL, against a subjectPublicKeyInfo. The tbs part is
// re-encoded, hashed by the digest provider and checked by the verifying provider.
int CertPathValidator::verifySignedStructure(const uint8_t* der, unsigned length, const uint8_t* publicKeyInfo,
                                             unsigned publicKeyInfoLength) {
    const uint8_t *tbs = nullptr, *bits = nullptr, *oid = nullptr;
    size_t tbsLength = 0, bitsLength = 0, oidLength = 0;
    // bitsLength < 2 rejects a BIT STRING holding only its unused-bits byte. The signature starts
    // after that byte, hence bits + 1 and bitsLength - 1 further down.
    if (!derAt(der, length, "30/30", &tbs, &tbsLength) || !derContentAt(der, length, "30/03", &bits, &bitsLength) ||
        bitsLength < 2)
        return status::kCertUncheckable;
    if (!derContentAt(der, length, "30/30[2]/06", &oid, &oidLength)) return status::kCertUncheckable;
    std::string signatureOid, keyOid, digestOid;
    derOidToText(oid, static_cast<unsigned>(oidLength), &signatureOid);
    logMessage(logmask::kDetail, depth(), "OID алгоритма электронной подписи: %s\n", signatureOid.c_str());
    // Either half may come out empty. A missing digest is filled in from the key's parameter
    // flags, and a missing key OID from the SPKI's own key OID.
    splitSignatureAlgorithm(signatureOid, &keyOid, &digestOid);
    // Checked after the OID is logged, so the log shows the algorithm even when no key is at hand.
    if (!publicKeyInfo || !publicKeyInfoLength) return status::kNoPublicKeyInfo;

    CTlv tbsTlv;
    if (tbsTlv.parse(reinterpret_cast<const char*>(tbs), static_cast<unsigned>(tbsLength)) == 0)
        return status::kCertUncheckable;
    unsigned encodedLength = 0;
    // The digest covers this re-encoding of the parsed tbs, not the parsed bytes themselves.
    std::unique_ptr<uint8_t[]> encoded(tbsTlv.encode(&encodedLength));
    if (!encoded) return status::kOutOfMemory;

    uint8_t* key = nullptr;
    unsigned keyLength = 0;
    std::string spkiKeyOid;
    int paramFlags = 0;
    int result = parseSubjectPublicKeyInfo(publicKeyInfo, publicKeyInfoLength, &key, &keyLength, &spkiKeyOid, &paramFlags);
    // Only the key OID and parameter flags are needed here, so the extracted key bytes are freed
    // at once.
    delete[] key;
    if (result) return result;
    if (digestOid.empty()) getGostDigestOid(paramFlags, &digestOid);
    if (keyOid.empty()) keyOid = spkiKeyOid;

    unsigned error = 0;
    // The hash provider is chosen with the low 16 bits of the parameter flags masked off. The
    // verifying provider gets all of the flags.
    CProvider* hasher = m_providers->getProvider(nullptr, digestOid.c_str(), paramFlags & ~0xFFFF, &error);
    if (!hasher) return static_cast<int>(error);
    uint8_t* digest = nullptr;
    unsigned digestLength = 0;
    result = hasher->hash(encoded.get(), encodedLength, &digest, &digestLength);
    // Ownership is taken before result is checked, so the digest is freed on every return.
    std::unique_ptr<uint8_t[]> digestOwner(digest);
    if (result) return result;
    CProvider* verifier = m_providers->getProvider(keyOid.c_str(), digestOid.c_str(), paramFlags, &error);
    if (!verifier) return static_cast<int>(error);
    int code = verifier->verifySignature(digest, digestLength, false, bits + 1, static_cast<unsigned>(bitsLength - 1),
                                         publicKeyInfo, publicKeyInfoLength);
    // Any non-zero provider code is logged and reported as kCertSignatureInvalid; the provider's
    // own code does not reach the caller.
    if (code) {
        logMessage(logmask::kError, depth(), "Ошибка проверки электронной подписи: %u (0x%08x)\n",
                   static_cast<unsigned>(code), static_cast<unsigned>(code));
        return status::kCertSignatureInvalid;
    }
    logMessage(logmask::kDetail, depth(), "Электронная подпись верна!\n");
    return 0;
}

// type is a bit set: 1 checks the signature, 2 the validity window, 3 both. With no issuer given,
// the certificate's own key verifies it, as for a self-signed one.
int CertPathValidator::checkCertificate(const uint8_t* der, unsigned length, const uint8_t* issuer,
                                        unsigned issuerLength, time_t checkTime, int type) {
    const uint8_t* subject = nullptr;
    size_t subjectLength = 0;
    // Only used for logging; its result is not checked.
    derAt(der, length, kSubjectPath, &subject, &subjectLength);
    logMessage(logmask::kProgress, depth(), "Проверка сертификата владельца '%s'...\n",
               nameForLog(subject, subjectLength, kNameShort).c_str());
    // The single return at the end passes through logIndent(-1), so the indentation stays
    // balanced.
    logIndent(1);
    const char* kind = type == 1 ? "подпись" : type == 2 ? "срок действия" : type == 3 ? "срок действия и подпись" : "неизвестная";
    logMessage(logmask::kDetail, depth(), "Тип проверки:                      %s\n", kind);
    if (logLevelAbove(31)) {
        if (type & 2) logMessage(logmask::kDetail, depth(), "Время проверки:                    %s\n", formatTime(checkTime).c_str());
        logMessage(logmask::kDetail, depth(), "Владелец проверяемого сертификата: %s\n",
                   nameForLog(subject, subjectLength, 0).c_str());
    }
    int result = 0;
    const uint8_t *tbs = nullptr, *bits = nullptr;
    size_t tbsLength = 0, bitsLength = 0;
    // Both parts must exist before any check runs; otherwise the certificate is uncheckable
    // whatever type asks for.
    if (!derAt(der, length, "30/30", &tbs, &tbsLength) || !derAt(der, length, "30/03", &bits, &bitsLength))
        result = status::kCertUncheckable;

    if (!result && (type & 1)) {
        const uint8_t* spki = nullptr;
        size_t spkiLength = 0;
        if (issuer) {
            if (logLevelAbove(31)) {
                const uint8_t* issuerSubject = nullptr;
                size_t issuerSubjectLength = 0;
                derAt(issuer, issuerLength, kSubjectPath, &issuerSubject, &issuerSubjectLength);
                logMessage(logmask::kDetail, depth(), "Владелец сертификата издателя:     %s\n",
                           nameForLog(issuerSubject, issuerSubjectLength, 0).c_str());
            }
            // The issuer's key comes from its certificate. If it is absent, spki stays null and
            // verifySignedStructure returns kNoPublicKeyInfo.
            derAt(issuer, issuerLength, "30/30/30[5]", &spki, &spkiLength);
        } else {
            logMessage(logmask::kDetail, depth(), "Сертификат является самоподписанным\n");
            derAt(der, length, "30/30/30[5]", &spki, &spkiLength);
        }
        result = verifySignedStructure(der, length, spki, static_cast<unsigned>(spkiLength));
    }

    if (!result && (type & 2)) {
        const uint8_t* validity = nullptr;
        size_t validityLength = 0;
        // The parsed CTlv objects belong to this list until clearTlvList frees them.
        std::list<CTlv*> times;
        if (derContentAt(der, length, "30/30/30[3]", &validity, &validityLength))
            parseTlvList(reinterpret_cast<const char*>(validity), static_cast<unsigned>(validityLength), &times);
        // The validity field must hold exactly two times: notBefore, then notAfter.
        if (times.size() != 2) result = status::kCertUncheckable;
        int which = 0;
        for (CTlv* t : times) {
            if (result) break;
            // Tag 0x17 is UTCTime and is parsed as such; any other tag is parsed as
            // GeneralizedTime.
            time_t value = parseAsn1Time(reinterpret_cast<const char*>(t->content()), t->length(), t->tag()[0] == 0x17);
            if (value == -1) {
                result = status::kCertUncheckable;
                break;
            }
            if (logLevelAbove(31))
                logMessage(logmask::kDetail, depth(), "Действителен %s: %s\n", which == 0 ? "с" : "по",
                           formatTime(value).c_str());
            // Example: with notBefore 1000 and notAfter 2000, check times 1000 through 1999 pass.
            // 2000 itself already counts as expired, and 999 as not yet valid.
            if (which == 0 && checkTime < value) {
                result = status::kCertNotYetValid;
                logMessage(logmask::kError, depth(), "Срок действия сертификата %s\n", "ещё не наступил");
            } else if (which == 1 && checkTime >= value) {
                result = status::kCertExpired;
                logMessage(logmask::kError, depth(), "Срок действия сертификата %s\n", "уже просрочен");
            }
            ++which;
        }
        // Frees the parsed times whether or not the loop broke early.
        clearTlvList(times);
    }

    if (result)
        logMessage(logmask::kError, depth(), "Проверка сертификата выполнена с ошибкой: %u (0x%08x)\n",
                   static_cast<unsigned>(result), static_cast<unsigned>(result));
    else
        logMessage(logmask::kProgress, depth(), "...проверка сертификата выполнена успешно\n");
    logIndent(-1);
    return result;
}

// A certificate whose issuer name equals its subject is a root here. Its self-signature is checked
// at most once, and only with signature checks on. The outcome goes into kSignatureValid while
// true is returned either way, so checkChain catches a bad root signature through the flags.
bool CertPathValidator::isRootCertificate(CCertStatusInfo* entry, uint32_t options) {
    const CERT_INFO* info = entry->certificate->pCertInfo;
    if (!sameBlob(info->Issuer, info->Subject)) return false;
    if ((entry->flags & certflag::kSignatureChecked) || !(options & valopt::kCheckSignatures)) return true;
    entry->flags |= certflag::kSignatureChecked;
    // The check time of zero plays no part, since type 1 checks only the signature.
    if (checkCertificate(entry->der(), entry->derLength(), nullptr, 0, 0, 1) == 0)
        entry->flags |= certflag::kSignatureValid;
    return true;
}

uint64_t issuerSignatureChecks() { return g_issuerChecks.load(); }

// Charges one candidate signature check against the per-path bound, which buildChain resets. Once
// the bound is reached every further call returns false, and the warning is logged only the first
// time.
bool CertPathValidator::chargeIssuerCheck() {
    if (m_issuerChecks >= kMaxIssuerChecks) {
        if (!m_issuerChecksSpent)
            logMessage(logmask::kWarning, depth(),
                       "Исчерпан предел проверок подписей кандидатов в издатели (%u), остальные не проверяются\n",
                       static_cast<unsigned>(kMaxIssuerChecks));
        m_issuerChecksSpent = true;
        return false;
    }
    ++m_issuerChecks;
    ++g_issuerChecks;
    return true;
}

// Searches the certificates at path within a signature or SignerInfo for the child's issuer. The
// candidate must carry the child's issuer name and, with signature checks on, must verify the
// child's signature.
PCCERT_CONTEXT CertPathValidator::findIssuerInContainer(CCertStatusInfo* child, const uint8_t* data, unsigned length,
                                                        const char* path, uint32_t options, const char* opening) {
    const CERT_NAME_BLOB& issuer = child->certificate->pCertInfo->Issuer;
    bool verify = options & valopt::kCheckSignatures;
    // With signatures checked, the namesakes whose key the child names as its authority's are
    // tried first: the others of that name (any number of them) cost the search nothing until
    // those are refused. Without, the first namesake is taken, as ever.
    const std::string authorityKey =
        verify ? keyIdentifierAt(child->der(), child->derLength(), kAuthorityKeyIdPath) : std::string();
    // The first lambda accepts a candidate, and the second marks preferred candidates to be tried
    // first. Without signature checks the first namesake is accepted, and authorityKey stays
    // empty, so none is preferred.
    PCCERT_CONTEXT found = searchCertificateContainer(
        m_proxy, data, length, path, issuer.pbData, issuer.cbData,
        [&](const uint8_t* candidate, unsigned candidateLength) {
            // A candidate refused because the bound is spent is never verified. The search can
            // then end without an issuer even when a valid one is present.
            return !verify || (chargeIssuerCheck() &&
                               checkCertificate(child->der(), child->derLength(), candidate, candidateLength, 0, 1) == 0);
        },
        opening, "...сертификат издателя %s\n",
        [&](const uint8_t* candidate, unsigned candidateLength) {
            return !authorityKey.empty() &&
                   keyIdentifierAt(candidate, candidateLength, kSubjectKeyIdPath) == authorityKey;
        });
    // The child's signature was verified while this candidate was being accepted, so checkChain
    // does not repeat it.
    if (found && verify) child->flags |= certflag::kSignatureChecked | certflag::kSignatureValid;
    return found;
}

PCCERT_CONTEXT CertPathValidator::findIssuerInSignature(CCertStatusInfo* child, const uint8_t* signature,
                                                        unsigned length, uint32_t options) {
    return findIssuerInContainer(child, signature, length, kSignatureCertificatesPath, options,
                                 "Поиск сертификата издателя в поле 'signedData/certificates' PKCS#7 подписи...\n");
}

PCCERT_CONTEXT CertPathValidator::findIssuerInCertValues(CCertStatusInfo* child, const uint8_t* signerInfo,
                                                         unsigned length, uint32_t options) {
    return findIssuerInContainer(child, signerInfo, length, kCertValuesPath, options,
                                 "Поиск сертификата издателя в неподписываемом certificate-values атрибуте "
                                 "'id-aa-ets-certValues' PKCS#7 подписи...\n");
}

// Searches the CA and Root stores for the child's issuer, first with the issuer-of query, then by
// issuer name. The returned context belongs to the caller.
PCCERT_CONTEXT CertPathValidator::findIssuerInStores(CCertStatusInfo* child, time_t checkTime, uint32_t options) {
    logMessage(logmask::kProgress, depth(), "Поиск сертификата издателя в хранилище сертификатов...\n");
    logIndent(1);
    PCCERT_CONTEXT accepted = nullptr;
    // With signature checks on, a candidate must verify the child's signature, and that check is
    // charged against the bound. With validity checks on, the candidate must also be within its
    // own validity at checkTime.
    const auto acceptable = [&](PCCERT_CONTEXT candidate) {
        if ((options & valopt::kCheckSignatures) &&
            (!chargeIssuerCheck() ||
             checkCertificate(child->der(), child->derLength(), candidate->pbCertEncoded, candidate->cbCertEncoded, 0, 1)))
            return false;
        if ((options & valopt::kCheckValidity) &&
            checkCertificate(candidate->pbCertEncoded, candidate->cbCertEncoded, nullptr, 0, checkTime, 2))
            return false;
        return true;
    };
    // The search order is user CA, user Root, machine CA, machine Root. The first acceptable
    // candidate ends the search.
    for (bool machine : {false, true}) {
        for (const char* name : {"CA", "Root"}) {
            // break leaves only the inner loop; the outer loop's next pass then breaks at once,
            // since accepted is set.
            if (accepted) break;
            ScopedCertStore owned(*m_proxy);
            // A store that cannot be opened is skipped.
            HCERTSTORE store = storeForSearch(m_proxy, name, machine, &owned);
            if (!store) continue;
            const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
            // The issuers by subject first; then the self-issued certificates with the child's
            // issuer name, a query that starts afresh since the first released its last candidate.
            PCCERT_CONTEXT candidate = nullptr;
            // Each call is given the previous candidate to continue from it. An accepted candidate
            // ends the loop and is returned to the caller as the issuer.
            while (!accepted && (candidate = m_proxy->CertFindCertificateInStore(store, encoding, 0, CERT_FIND_ISSUER_OF,
                                                                                 child->certificate, candidate)))
                if (acceptable(candidate)) accepted = candidate;
            candidate = nullptr;
            while (!accepted &&
                   (candidate = m_proxy->CertFindCertificateInStore(store, encoding, 0, CERT_FIND_ISSUER_NAME,
                                                                    &child->certificate->pCertInfo->Issuer, candidate)))
                if (acceptable(candidate)) accepted = candidate;
        }
    }
    if (accepted && (options & valopt::kCheckSignatures))
        child->flags |= certflag::kSignatureChecked | certflag::kSignatureValid;
    if (logLevelAbove(15)) {
        std::string name = accepted ? subjectForLog(accepted, kNameShort) : "";
        std::string text = !accepted ? "не найден" : name.empty() ? "найден" : "найден, владелец: " + name;
        logMessage(logmask::kProgress, depth(), "...сертификат издателя %s\n", text.c_str());
    }
    logIndent(-1);
    return accepted;
}

// Tries the child's caIssuers URLs in the order the proxy's URL history gives, trimmed by
// limitUrls. Each body comes from the HTTP cache or the network. The first certificate whose
// subject is the child's issuer, and which verifies the child when signatures are checked, is
// returned. Only such a body, when freshly downloaded, is put into the cache.
PCCERT_CONTEXT CertPathValidator::downloadIssuer(CCertStatusInfo* child, uint32_t options) {
    std::list<std::string> urls = caIssuerUrls(child->der(), child->derLength());
    m_proxy->sortUrlsByHistory(urls);
    limitUrls(urls);
    for (const std::string& url : urls) {
        logMessage(logmask::kNetwork, depth(), "Загрузка сертификата по дополнению Authority Information Access...\n");
        logMessage(logmask::kNetwork, depth(), "URL: %s\n", url.c_str());
        unsigned char* cached = nullptr;
        uint32_t cachedSize = 0;
        std::string bytes;
        bool fromCache = g_httpCache.get(url.c_str(), 0, &cached, &cachedSize);
        if (fromCache) {
            bytes.assign(reinterpret_cast<char*>(cached), cachedSize);
            // The cache hands back an array that is released here with delete[].
            delete[] cached;
        } else {
            // fetchBytes also records the URL's outcome in the proxy's history, which
            // sortUrlsByHistory consults on later calls.
            bytes = fetchBytes(url, kMaxCertificateDownload);
        }
        // An empty body, from a failure or a non-200 answer, moves on to the next URL.
        if (bytes.empty()) continue;
        if (logLevelAbove(15)) {
            std::string text;
            base64EncodeText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), nullptr,
                             nullptr, &text);
            logMessage(logmask::kNetwork, depth(), fromCache ? "Сертификат получен из кэша: [%s]\n" : "Загружен сертификат: [%s]\n",
                       text.c_str());
        }
        ScopedCertContext owned(*m_proxy, m_proxy->CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
        PCCERT_CONTEXT found = owned.get();
        // Only the child's issuer is kept: another certificate (or a forged one) counts as none.
        bool issues = found && sameBlob(found->pCertInfo->Subject, child->certificate->pCertInfo->Issuer) &&
                      (!(options & valopt::kCheckSignatures) ||
                       checkCertificate(child->der(), child->derLength(), found->pbCertEncoded, found->cbCertEncoded, 0, 1) == 0);
        if (!issues) continue;
        if (options & valopt::kCheckSignatures) child->flags |= certflag::kSignatureChecked | certflag::kSignatureValid;
        if (!fromCache)
            g_httpCache.put(url.c_str(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        // release hands the context to the caller; for every URL skipped, owned frees its context.
        return owned.release();
    }
    return nullptr;
}

std::string CertPathValidator::fetchBytes(const std::string& url, uint64_t maxBody) {
    int64_t elapsed = 0;
    std::string bytes = downloadForValidation(url, maxBody, &elapsed);
    // A failed download is recorded with 0xFFFFFFFF in place of the elapsed time.
    m_proxy->recordUrlResult(url, bytes.empty() ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed));
    return bytes;
}

// Builds the path from owner toward a root, appending one CCertStatusInfo per certificate to
// chain. Each issuer is looked for in the signature's certificates, then in the SignerInfo's
// certificate values, then, as options allow, in the stores and at the AIA URLs. The walk ends at
// a self-issued certificate, a missing issuer, a repeated certificate or kMaxPathLength entries.
// On failure, chain keeps the entries built so far.
int CertPathValidator::buildChain(PCCERT_CONTEXT owner, const uint8_t* signature, unsigned signatureLength,
                                  const uint8_t* signerInfo, unsigned signerInfoLength, CertStatusChain* chain,
                                  time_t checkTime, uint32_t options) {
    logMessage(logmask::kProgress, depth(), "Формирование цепочки сертификатов для сертификата владельца '%s'...\n",
               subjectForLog(owner, kNameShort).c_str());
    logIndent(1);
    // The issuer-check bound is per path, so every build starts it from zero.
    m_issuerChecks = 0;
    m_issuerChecksSpent = false;
    int result = 0;
    auto* first = new CCertStatusInfo(m_proxy, owner ? owner->pbCertEncoded : nullptr, owner ? owner->cbCertEncoded : 0);
    if (!first->certificate) {
        result = static_cast<int>(m_proxy->getLastError());
        // A proxy that reports no error still yields a failure code, kNotCertificate.
        if (!result) result = status::kNotCertificate;
        delete first;
    } else {
        chain->push_back(first);
        if (isRootCertificate(first, options)) {
            logMessage(logmask::kProgress, depth(), "Исходный сертификат является корневым сертификатом\n");
        } else {
            // True once a SignerInfo is known. The signature's first SignerInfo is therefore
            // looked up at most once per build, and never when the caller supplied one.
            bool signerInfoTaken = signerInfo != nullptr;
            CCertStatusInfo* current = first;
            for (;;) {
                logMessage(logmask::kProgress, depth(), "Поиск сертификата издателя '%s'...\n",
                           issuerForLog(current->certificate, kNameShort).c_str());
                PCCERT_CONTEXT found = nullptr;
                // The origin stays kFromSignature for an issuer found in the signature or in the
                // SignerInfo's certificate values.
                uint32_t origin = certflag::kFromSignature;
                if (signature) found = findIssuerInSignature(current, signature, signatureLength, options);
                if (!found && !signerInfoTaken && signature) {
                    signerInfoTaken = true;
                    const uint8_t* si = nullptr;
                    size_t siLength = 0;
                    if (derAt(signature, signatureLength, kFirstSignerInfoPath, &si, &siLength)) {
                        signerInfo = si;
                        signerInfoLength = static_cast<unsigned>(siLength);
                    }
                }
                if (!found && signerInfo) found = findIssuerInCertValues(current, signerInfo, signerInfoLength, options);
                // origin is overwritten even when this search fails, so on a hit it always names
                // the source that found the issuer.
                if (!found && (options & valopt::kIssuersFromStores)) {
                    found = findIssuerInStores(current, checkTime, options);
                    origin = certflag::kFromStore;
                }
                if (!found && (options & valopt::kIssuersFromAia)) {
                    found = downloadIssuer(current, options);
                    origin = certflag::kFromAia;
                }
                if (!found) {
                    result = status::kNoIssuer;
                    break;
                }
                // found is released right after next is built from its bytes; nothing later uses
                // found.
                ScopedCertContext issuer(*m_proxy, found);
                auto* next = new CCertStatusInfo(m_proxy, found->pbCertEncoded, found->cbCertEncoded);
                issuer.reset();
                if (!next->certificate) {
                    result = static_cast<int>(m_proxy->getLastError());
                    if (!result) result = status::kNotCertificate;
                    delete next;
                    break;
                }
                // An issuer already in the path (CAs that issue each other) or a path past the
                // bound cannot be completed.
                bool repeats = false;
                // Compared byte for byte with every entry, the owner included.
                for (const CCertStatusInfo* e : *chain)
                    repeats = repeats || sameBytes(e->der(), e->derLength(), next->der(), next->derLength());
                // Example: with kMaxPathLength 16, a chain already holding 16 entries refuses a
                // 17th, so at most 16 certificates are built.
                if (repeats || chain->size() >= kMaxPathLength) {
                    logMessage(logmask::kError, depth(), "Цепочка сертификатов замкнута или слишком длинна: %u\n",
                               static_cast<unsigned>(chain->size()));
                    delete next;
                    result = status::kNoIssuer;
                    break;
                }
                next->flags |= origin;
                chain->push_back(next);
                // The child's issuer is the new entry's certificate context. checkChain,
                // checkConstraints and crlSignedByIssuer read it from there.
                current->issuer = next->certificate;
                bool root = isRootCertificate(next, options);
                logMessage(logmask::kProgress, depth(), "Добавлен сертификат издателя%s: %s\n", root ? " [корневой]" : "",
                           subjectForLog(next->certificate, 0).c_str());
                if (root) break;
                current = next;
            }
        }
    }
    if (result)
        logMessage(logmask::kError, depth(), "...формирование цепочки сертификатов выполнено с ошибкой: %u (0x%08X)\n",
                   static_cast<unsigned>(result), static_cast<unsigned>(result));
    else
        logMessage(logmask::kProgress, depth(),
                   "...формирование цепочки сертификатов выполнено успешно, найдено сертификатов: %u\n",
                   static_cast<unsigned>(chain->size()));
    logIndent(-1);
    return result;
}

bool CertPathValidator::isTrustAnchor(PCCERT_CONTEXT root) {
    // The same certificate, or one with the same key, in a Root store: never a name and serial.
    for (bool machine : {false, true}) {
        ScopedCertStore owned(*m_proxy);
        HCERTSTORE store = storeForSearch(m_proxy, "Root", machine, &owned);
        if (!store) continue;
        const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        // An exact match is tried first, then any Root certificate with the same
        // SubjectPublicKeyInfo. The scoped holder releases each hit.
        ScopedCertContext hit(*m_proxy, m_proxy->CertFindCertificateInStore(store, encoding, 0, CERT_FIND_EXISTING,
                                                                             root, nullptr));
        if (!hit)
            hit.reset(m_proxy->CertFindCertificateInStore(store, encoding, 0, CERT_FIND_PUBLIC_KEY,
                                                          &root->pCertInfo->SubjectPublicKeyInfo, nullptr));
        if (hit) return true;
    }
    return false;
}

// The entry at at must carry no unknown critical extension. Its issuer, the next chain entry, must
// be a CA by basicConstraints, must allow keyCertSign when it has keyUsage, and must stay within
// its pathLenConstraint. The last entry, or one without an issuer, gets only the extension check.
int CertPathValidator::checkConstraints(const CertStatusChain& chain, CertStatusChain::const_iterator at) {
    const CCertStatusInfo* entry = *at;
    if (const char* oid = unknownCriticalExtension(entry->certificate)) {
        logMessage(logmask::kError, depth(), "Неизвестное критическое дополнение сертификата: %s\n", oid);
        return status::kUnknownCriticalExtension;
    }
    auto next = std::next(at);
    if (!entry->issuer || next == chain.end()) return 0;
    CaTraits ca = caTraitsOf((*next)->certificate, m_proxy);
    if (ca.malformed || !ca.isCa) {
        logMessage(logmask::kError, depth(), "Издатель не является удостоверяющим центром (basicConstraints)\n");
        return status::kNotACa;
    }
    if (ca.hasKeyUsage && !(ca.keyUsage & keyusage::kKeyCertSign)) {
        logMessage(logmask::kError, depth(), "Ключ издателя не предназначен для подписи сертификатов (keyUsage)\n");
        return status::kIssuerNotAllowed;
    }
    if (ca.pathLength >= 0) {
        // Intermediate CAs between the owner and this issuer; self-issued ones do not count.
        long below = 0;
        // Example: chain owner, CA1, CA2, checked at CA1. next is CA2, and the loop counts only
        // CA1, so below is 1 and CA2 needs a pathLenConstraint of at least 1. Checked at the
        // owner, the loop is empty and below is 0.
        for (auto it = std::next(chain.begin()); it != next; ++it) {
            const CERT_INFO* info = (*it)->certificate->pCertInfo;
            if (!sameBlob(info->Issuer, info->Subject)) ++below;
        }
        if (below > ca.pathLength) {
            logMessage(logmask::kError, depth(), "Превышена допустимая длина цепочки (pathLenConstraint %ld)\n",
                       ca.pathLength);
            return status::kPathLengthExceeded;
        }
    }
    return 0;
}

// A CRL counts only if its issuer name equals the entry's issuer name and the issuer certificate
// allows cRLSign when it has keyUsage. Its signature must also verify with that issuer's key.
bool CertPathValidator::crlSignedByIssuer(const CCertStatusInfo* entry, PCCRL_CONTEXT crl) {
    if (!entry->issuer || !sameBlob(crl->pCrlInfo->Issuer, entry->certificate->pCertInfo->Issuer)) return false;
    CaTraits ca = caTraitsOf(entry->issuer, m_proxy);
    if (ca.hasKeyUsage && !(ca.keyUsage & keyusage::kCrlSign)) return false;
    const uint8_t* spki = nullptr;
    size_t spkiLength = 0;
    if (!spkiOf(entry->issuer, &spki, &spkiLength)) return false;
    return verifySignedStructure(crl->pbCrlEncoded, crl->cbCrlEncoded, spki, static_cast<unsigned>(spkiLength)) == 0;
}

// Walks the chain from owner to root and stops at the first failure. For each entry, flags from
// earlier checks replace repeating a signature or validity check, and then constraints are
// checked. The root must be a trust anchor when kRequireTrustedRoot is set. Other entries without
// an OCSP answer need a CRL from their issuer when kUseCrls is set.
int CertPathValidator::checkChain(CertStatusChain* chain, time_t checkTime, uint32_t options) {
    logMessage(logmask::kProgress, depth(), "Проверка цепочки сертификатов...\n");
    logIndent(1);
    int result = 0;
    CCertStatusInfo* failed = nullptr;
    for (auto it = chain->begin(); it != chain->end() && !result; ++it) {
        CCertStatusInfo* entry = *it;
        // local drops checks already done for this entry only, while options stays whole for the
        // next entry.
        uint32_t local = options;
        logMessage(logmask::kProgress, depth(), "Проверка сертификата '%s'...\n", subjectForLog(entry->certificate, 0).c_str());
        logIndent(1);
        if (!entry->issuer)
            logMessage(logmask::kProgress, depth(), "Сертификат издателя отсутствует - корневой сертификат\n");
        else
            logMessage(logmask::kProgress, depth(), "Сертификат издателя '%s'...\n", subjectForLog(entry->issuer, 0).c_str());
        if (local & valopt::kCheckSignatures) {
            if (entry->flags & certflag::kSignatureChecked) {
                if (!(entry->flags & certflag::kSignatureValid)) result = status::kCertSignatureInvalid;
                local &= ~valopt::kCheckSignatures;
            }
        } else {
            logMessage(logmask::kWarning, depth(), "Проверка подписи сертификата отключена!\n");
        }
        if (!result) {
            if (local & valopt::kCheckValidity) {
                if (entry->flags & certflag::kValidityChecked) {
                    if (entry->flags & certflag::kValidityValid) local &= ~valopt::kCheckValidity;
                    else result = status::kCertExpired;
                }
            } else {
                logMessage(logmask::kWarning, depth(), "Проверка срока действия сертификата отключена!\n");
            }
        }
        if (!result && (local & valopt::kCheckSignatures)) {
            entry->flags |= certflag::kSignatureChecked;
            // A root has no issuer and is verified with its own key.
            result = checkCertificate(entry->der(), entry->derLength(), entry->issuer ? entry->issuer->pbCertEncoded : nullptr,
                                      entry->issuer ? entry->issuer->cbCertEncoded : 0, checkTime, 1);
            if (!result) entry->flags |= certflag::kSignatureValid;
        }
        if (!result && (local & valopt::kCheckValidity)) {
            entry->flags |= certflag::kValidityChecked;
            result = checkCertificate(entry->der(), entry->derLength(), nullptr, 0, checkTime, 2);
            if (!result) entry->flags |= certflag::kValidityValid;
        }
        if (!result) result = checkConstraints(*chain, it);
        if (!result && !entry->issuer) {
            if ((options & valopt::kRequireTrustedRoot) && !isTrustAnchor(entry->certificate)) {
                logMessage(logmask::kError, depth(),
                           "Корневой сертификат отсутствует в хранилище доверенных корневых сертификатов\n");
                result = status::kUntrustedRoot;
            }
        } else if (!result && !entry->ocsp && (options & valopt::kUseCrls)) {
            entry->flags |= certflag::kCrlChecked;
            if (!entry->crl) {
                logMessage(logmask::kError, depth(), "Не найден список отозванных сертификатов для данного издателя (Issuer)\n");
                result = status::kNoUsableCrl;
            } else if (!crlSignedByIssuer(entry, entry->crl)) {
                logMessage(logmask::kWarning, depth(),
                           "Список отозванных сертификатов не соответствует издателю, выпустившего сертификат\n");
                logMessage(logmask::kError, depth(), "Не найден список отозванных сертификатов для данного издателя (Issuer)\n");
                result = status::kNoUsableCrl;
            } else {
                PCRL_ENTRY revoked = nullptr;
                // Success with a returned entry means the certificate is listed in the CRL;
                // anything else counts as not revoked.
                if (m_proxy->CertFindCertificateInCRL(entry->certificate, entry->crl, 0, nullptr, &revoked) && revoked) {
                    const FILETIME& ft = revoked->RevocationDate;
                    // FILETIME counts 100-nanosecond intervals since 1601. Subtracting the
                    // 1601-to-1970 offset and dividing by ten million gives Unix seconds.
                    int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
                    time_t revokedAt = static_cast<time_t>((ticks - 116444736000000000LL) / 10000000LL);
                    // A revocation dated after the check time does not fail the entry; it only
                    // sets kRevokedAfterCheckTime.
                    if (checkTime < revokedAt) {
                        entry->flags |= certflag::kRevokedAfterCheckTime;
                        logMessage(logmask::kProgress, depth(), "Сертификат отозван %s ВВ, уже после времени проверки\n",
                                   formatTime(revokedAt).c_str());
                    } else {
                        logMessage(logmask::kError, depth(), "Сертификат отозван\n");
                        result = status::kCertRevoked;
                    }
                    if (PCERT_EXTENSION reason = m_proxy->CertFindExtension("2.5.29.21", revoked->cExtension,
                                                                            revoked->rgExtension)) {
                        // Only a three-byte value is logged: an ENUMERATED tag (0x0A), a length
                        // and one value byte, which is the code shown. Other encodings are not
                        // logged.
                        if (reason->Value.cbData == 3 && reason->Value.pbData[0] == 0x0A)
                            logMessage(logmask::kProgress, depth(), "Код причины отзыва: %u\n", reason->Value.pbData[2]);
                    }
                } else {
                    logMessage(logmask::kProgress, depth(), "Сертификат не отозван\n");
                }
            }
        }
        // failed keeps the entry whose serial number the final error log reports.
        if (result) failed = entry;
        else logMessage(logmask::kProgress, depth(), "...проверка сертификата завершена\n");
        logIndent(-1);
    }
    if (result) {
        logMessage(logmask::kError, depth(), "...проверка сертификата с серийным номером '%s' выполнена с ошибкой: %u (0x%08x)\n",
                   serialHex(failed).c_str(), static_cast<unsigned>(result), static_cast<unsigned>(result));
        logMessage(logmask::kError, depth(), "...проверка цепочки сертификатов выполнена с ошибкой: %u (0x%08x)\n",
                   static_cast<unsigned>(result), static_cast<unsigned>(result));
    } else {
        logMessage(logmask::kProgress, depth(), "...проверка цепочки сертификатов выполнена успешно\n");
    }
    logIndent(-1);
    return result;
}

}  // namespace plover
