/*
 * Adapts the OCSP status checker to the validator's OCSP source interface. Each entry point turns
 * the entry's certificate and issuer into certificate objects and converts time_t check times into
 * DatePoint ticks. It also hands the checker responder candidates drawn from the signature's
 * certificates and the SignerInfo's certificate values. The constructor wires two callbacks into
 * the checker. The first judges a responder through the validator's cached chain check, using the
 * options last given to requestOcsp. The second looks up responders named by name or key hash in
 * the user's My stores. Results go back as newly allocated buffers, arrays or certificate
 * contexts.
 */
#include "path/ocsp_source.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "path/cert_search.h"
#include "path/certificate_validation.h"

#include "revocation/evidence_helpers.h"
#include "revocation/ocsp_revocation.h"
#include "util/date_point.h"
#include "util/diag_log.h"
#include "util/ossl_helpers.h"
#include "provider/scoped_handle.h"

namespace plover {

namespace {

constexpr int kCertVersion = 80320;

// DatePoint counts ticks from its own epoch, and kUnixEpochDate is where a time_t of zero lands. A
// time_t of 1 therefore becomes kUnixEpochDate plus kTicksPerSecond.
DatePoint toDate(time_t t) { return kUnixEpochDate + static_cast<DatePoint>(t) * kTicksPerSecond; }
// This is the inverse of toDate. Integer division drops any fraction of a second, so
// toTime(toDate(t)) gives back t.
time_t toTime(DatePoint d) { return static_cast<time_t>((d - kUnixEpochDate) / kTicksPerSecond); }

// The entry's certificate and its issuer as certificate objects; false without an issuer.
bool certificatesOf(const CCertStatusInfo* entry, StlCryptoCert* cert, StlCryptoCert* issuer) {
    // Both the certificate context and the issuer context must be present. A parse failure of
    // either also gives false, so every caller treats the entry as having no usable issuer.
    if (!entry->certificate || !entry->issuer) return false;
    try {
        cert->init(entry->der(), entry->derLength(), kCertVersion);
        issuer->init(entry->issuer->pbCertEncoded, entry->issuer->cbCertEncoded, kCertVersion);
    } catch (const StlCryptoException&) {
        return false;
    }
    return true;
}

// Whether a certificate's bytes hold the id-kp-OCSPSigning purpose: the mark of a delegated
// responder, read without parsing the certificate.
bool mentionsOcspSigning(const uint8_t* der, unsigned length) {
    static const uint8_t kOid[] = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};
    // This is a plain byte search over the whole encoding. A match anywhere in the certificate
    // counts, and the search stops at the first one.
    return std::search(der, der + length, std::begin(kOid), std::end(kOid)) != der + length;
}

// Where an embedded answer that does not carry its responder's certificate names it: among the
// signature's certificates and the certificate values of the SignerInfo (the signature's first
// SignerInfo when none is given). A signature can carry any number of them: those that name the
// OCSP-signing purpose come first, and at most kMaxResponderExamined are read.
std::vector<StlCryptoCert> responderCandidates(const uint8_t* signature, unsigned signatureLength,
                                               const uint8_t* signerInfo, unsigned signerInfoLength) {
    // These are pointers into the caller's buffers. Certificates are only built from them further
    // down, so those buffers must outlive this call.
    std::vector<std::pair<const uint8_t*, unsigned>> found;
    auto collect = [&found](const uint8_t* data, unsigned length, const char* path) {
        forEachElementAt(data, length, path, [&found](const uint8_t* element, unsigned elementLength) {
            found.emplace_back(element, elementLength);
            return false;
        });
    };
    if (signature) collect(signature, signatureLength, kSignatureCertificatesPath);
    const uint8_t* first = nullptr;
    size_t firstLength = 0;
    // An explicit SignerInfo takes precedence. Only when none is given is the signature's first
    // SignerInfo located and its certificate values read, in addition to the signature's own
    // certificates.
    if (signerInfo)
        collect(signerInfo, signerInfoLength, kCertValuesPath);
    else if (signature && derAt(signature, signatureLength, kFirstSignerInfoPath, &first, &firstLength))
        collect(first, static_cast<unsigned>(firstLength), kCertValuesPath);
    // stable_partition keeps the found order within each group. OCSP-signing certificates come
    // first in the order they were met, and the rest follow in theirs.
    std::stable_partition(found.begin(), found.end(),
                          [](const auto& f) { return mentionsOcspSigning(f.first, f.second); });
    std::vector<StlCryptoCert> out;
    for (const auto& [element, elementLength] : found) {
        // The bound counts certificates taken, not elements found. An element that fails to parse
        // is still noted as examined and skipped, but it does not use up one of the
        // kMaxResponderExamined slots.
        if (out.size() == kMaxResponderExamined) {
            logMessage(logmask::kWarning, static_cast<unsigned>(logIndent(0)),
                       "Сертификатов в подписи больше %u, остальные не рассматриваются как подписавшие OCSP ответ\n",
                       static_cast<unsigned>(kMaxResponderExamined));
            break;
        }
        noteResponderCandidateExamined();
        StlCryptoCert c;
        try {
            c.init(element, elementLength, kCertVersion);
        } catch (const StlCryptoException&) {
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The pointers refer into certs, so that vector must stay alive and unchanged while they are used.
// findEmbedded and checkOcspResponse keep the vector in a local for that reason.
std::vector<const StlCryptoCert*> pointersTo(const std::vector<StlCryptoCert>& certs) {
    std::vector<const StlCryptoCert*> out;
    for (const StlCryptoCert& c : certs) out.push_back(&c);
    return out;
}

// A new CBuffer built from the bytes; ownership passes through findEmbedded to its caller.
CBuffer* copyOf(const std::string& bytes) {
    return new CBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

OcspCheckerSource::OcspCheckerSource(CertPathValidator& validator, CryptoServices& manager)
    : m_validator(validator), m_manager(manager), m_checker(manager) {
    // The checker calls this for each responder certificate it must judge. The certificate becomes
    // a context of the validator's proxy, and its chain is checked through the cached path using
    // m_options. m_options is set by requestOcsp, so responders of an embedded answer are judged
    // with whatever options the last request stored (zero before any).
    m_checker.setResponderValidator([this](const StlCryptoCert& responder, DatePoint time) {
        CryptoProxy* proxy = m_validator.proxy();
        ScopedCertContext context(*proxy,
                                  proxy->CertCreateCertificateContext(X509_ASN_ENCODING, responder.der(), responder.derLength()));
        // Bytes the proxy will not accept as a certificate refuse the responder with
        // kNotCertificate.
        if (!context) return status::kNotCertificate;
        // The record carries the check time back in seconds, the stored options and a label passed
        // along to the cached check.
        ChainCheckRecord record{toTime(time), m_options, " OCSP службы"};
        return m_validator.checkChainCached(context.get(), nullptr, 0, nullptr, 0, record);
    });
    m_checker.setResponderLookup(
        [this](const X509_NAME* name, const ASN1_OCTET_STRING* keyHash,
               const ResponderTaker& take) { return responderInStores(name, keyHash, take); });
}

bool OcspCheckerSource::responderInStores(const X509_NAME* name, const ASN1_OCTET_STRING* keyHash,
                                          const ResponderTaker& take) const {
    CryptoProxy* proxy = m_validator.proxy();
    // Each store certificate is parsed again as a certificate object and passed to take. One that
    // fails to parse is declined with false; otherwise take's answer goes back to the store
    // search.
    const auto offer = [&take](PCCERT_CONTEXT found) {
        StlCryptoCert c;
        try {
            c.init(found->pbCertEncoded, found->cbCertEncoded, kCertVersion);
        } catch (const StlCryptoException&) {
            return false;
        }
        return take(c);
    };
    // A name is matched as the DER of the subject. When a name is given the key hash is never
    // tried, and a name that fails to encode gives false.
    if (name) {
        const std::string der = evidence::toDer(const_cast<X509_NAME*>(name), i2d_X509_NAME);
        return !der.empty() && offerCertificatesBySubjectInStores(proxy, reinterpret_cast<const uint8_t*>(der.data()),
                                                                  static_cast<unsigned>(der.size()), storemask::kMy, offer);
    }
    // A responder named byKey: the SHA-1 of its public key, which is what a subject key
    // identifier made by the usual method holds, and what the stores take for one without it.
    return keyHash && ASN1_STRING_length(keyHash) > 0 &&
           offerCertificatesByKeyIdInStores(proxy, ASN1_STRING_get0_data(keyHash),
                                            static_cast<unsigned>(ASN1_STRING_length(keyHash)), storemask::kMy, offer);
}

CBuffer* OcspCheckerSource::findEmbedded(Finder find, CCertStatusInfo* entry, const uint8_t* data, unsigned length,
                                         time_t checkTime, const std::function<std::vector<StlCryptoCert>()>& collect) {
    StlCryptoCert cert, issuer;
    std::string basic;
    std::vector<StlCryptoCert> candidates;
    // candidates is filled only if the checker calls this, and it lives in this frame. The
    // pointers returned therefore stay valid until findEmbedded returns.
    const auto responders = [&] {
        candidates = collect();
        return pointersTo(candidates);
    };
    // No data, an entry without an issuer, or a checker that finds no acceptable answer each give
    // nullptr. On success basic holds the basic response the checker returned.
    if (!data || !certificatesOf(entry, &cert, &issuer) ||
        !(m_checker.*find)(cert, &issuer, std::string(reinterpret_cast<const char*>(data), length), toDate(checkTime),
                           &basic, responders))
        return nullptr;
    return copyOf(basic);
}

CBuffer* OcspCheckerSource::findOcspInSignature(CCertStatusInfo* entry, const uint8_t* signature, unsigned length,
                                                time_t checkTime) {
    // Candidates come from the signature's certificates plus the certificate values of the
    // signature's first SignerInfo.
    return findEmbedded(&OcspStatusChecker::findOcspInSignature, entry, signature, length, checkTime,
                        [&] { return responderCandidates(signature, length, nullptr, 0); });
}

CBuffer* OcspCheckerSource::findOcspInRevocationValues(CCertStatusInfo* entry, const uint8_t* signerInfo,
                                                       unsigned length, time_t checkTime) {
    // Only the given SignerInfo's certificate values are searched, since no signature is passed
    // on.
    return findEmbedded(&OcspStatusChecker::findOcspInRevocationValues, entry, signerInfo, length, checkTime,
                        [&] { return responderCandidates(nullptr, 0, signerInfo, length); });
}

int OcspCheckerSource::checkOcspResponse(CCertStatusInfo* entry, const uint8_t* basicResponse, unsigned length,
                                         time_t checkTime, const uint8_t* signature, unsigned signatureLength,
                                         const uint8_t* signerInfo, unsigned signerInfoLength,
                                         PCCERT_CONTEXT* responder) {
    *responder = nullptr;
    StlCryptoCert cert, issuer;
    OcspResponseHolder holder;
    // Only the first SingleResponse of the basic response is examined. An answer that parses but
    // holds none is rejected as a bad answer.
    if (!certificatesOf(entry, &cert, &issuer) ||
        !holder.loadBasic(std::string(reinterpret_cast<const char*>(basicResponse), length)) ||
        OCSP_resp_count(holder.getBasic()) < 1)
        return status::kOcspBadAnswer;
    // Our CertID with the digest the response used.
    const OCSP_CERTID* theirs = OCSP_SINGLERESP_get0_id(OCSP_resp_get0(holder.getBasic(), 0));
    ASN1_OBJECT* algorithm = nullptr;
    std::string digest;
    // The response's CertID names its hash algorithm. Ours is rebuilt with that same digest OID,
    // so the two can be compared whatever algorithm the responder chose.
    if (!theirs || !OCSP_id_get0_info(nullptr, &algorithm, nullptr, nullptr, const_cast<OCSP_CERTID*>(theirs)) ||
        !asn1ObjectToOid(algorithm, &digest))
        return status::kOcspBadAnswer;
    int result = 0;
    StlCryptoCert signer;
    try {
        // makeOcspCertIdObject and checkStatus may throw StlCryptoException. Its code then becomes
        // the return value, and *responder stays null.
        OcspCertIdPtr id = makeOcspCertIdObject(m_manager, cert, issuer, digest);
        if (!id) return status::kOcspBadAnswer;
        OcspCheck check;
        check.issuer = &issuer;
        check.time = toDate(checkTime);
        // Only answers found in the signature come here.
        check.keptWithSignature = true;
        // Held in this scope so the pointers in check.extraCertificates stay valid through
        // checkStatus.
        const std::vector<StlCryptoCert> candidates =
            responderCandidates(signature, signatureLength, signerInfo, signerInfoLength);
        check.extraCertificates = pointersTo(candidates);
        check.findResponder = [this](const X509_NAME* name, const ASN1_OCTET_STRING* keyHash,
                                     const ResponderTaker& take) {
            return responderInStores(name, keyHash, take);
        };
        result = holder.checkStatus(m_manager, id.get(), check, &signer);
    } catch (const StlCryptoException& e) {
        return e.code();
    }
    // A responder context is created only for a zero result with a signer certificate. On any
    // failure *responder stays null.
    if (result == 0 && signer.der())
        *responder = m_validator.proxy()->CertCreateCertificateContext(X509_ASN_ENCODING, signer.der(), signer.derLength());
    return result;
}

int OcspCheckerSource::requestOcsp(CCertStatusInfo* entry, uint8_t** response, unsigned* length, time_t checkTime,
                                   uint32_t options) {
    *response = nullptr;
    *length = 0;
    StlCryptoCert cert, issuer;
    if (!certificatesOf(entry, &cert, &issuer)) return status::kOcspNoResponder;
    // Stored before the request, so the responder validator set in the constructor checks the
    // responder's chain with these options.
    m_options = options;
    OcspStatusChecker::Result result;
    int verdict = m_checker.requestOcsp(cert, &issuer, toDate(checkTime), &result);
    // kOcspReceived marks that some answer arrived, even when the verdict is a failure.
    // kOcspConfirmed is set only for a zero verdict with a non-empty response; a zero verdict with
    // an empty response returns zero with *response null.
    if (result.received) entry->flags |= certflag::kOcspReceived;
    if (verdict != 0 || result.response.empty()) return verdict;
    entry->flags |= certflag::kOcspConfirmed;
    *response = new uint8_t[result.response.size()];
    std::memcpy(*response, result.response.data(), result.response.size());
    *length = static_cast<unsigned>(result.response.size());
    return 0;
}

int validateCertificateAt(CryptoServices& manager, const std::string& certificate, const std::string& signature,
                          const std::string& signerInfo, time_t checkTime, uint32_t options) {
    // A fresh provider manager, validator and OCSP source are built for each call. The OCSP source
    // refers to the validator, and all of them live only until validateCertificate returns.
    CProviderManager providers(manager.proxy());
    CertPathValidator validator(manager.proxy(), &providers);
    OcspCheckerSource ocsp(validator, manager);
    validator.setOcspSource(&ocsp);
    // An empty string is passed as a null pointer with zero length. The validator therefore sees
    // an absent signature or SignerInfo as absent rather than as an empty buffer.
    const auto bytes = [](const std::string& s) {
        return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data());
    };
    return validator.validateCertificate(bytes(certificate), static_cast<unsigned>(certificate.size()), bytes(signature),
                                         static_cast<unsigned>(signature.size()), bytes(signerInfo),
                                         static_cast<unsigned>(signerInfo.size()), checkTime, options);
}

}  // namespace plover
