/*
 * Validates a certificate against evidence gathered from a signature: certificates keyed by
 * subject key ID, CRLs keyed by authority key ID, and OCSP responses paired with their CertIDs,
 * plus the digest OIDs those CertIDs use. Callers construct the context, call open() to create the
 * chain engine and memory store, add evidence, then call validate. validate asks the provider to
 * build a chain over the store. It then checks every non-root element with checkRevocation across
 * each simple chain and lower-quality context. Elements the evidence leaves undecided go back to
 * the provider in a second build with revocation checking. All provider calls go through m_proxy.
 */
#include "managers/validation_context.h"

#include "managers/crypto_manager.h"
#include "provider/scoped_handle.h"
#include "revocation/crl_revocation.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

// Chain errors that no evidence can make good. A chain that ends short of a root (or runs in a
// circle) reaches no trusted root either.
constexpr DWORD kStructuralErrors = CERT_TRUST_IS_NOT_TIME_VALID | 0x2 /* not time nested */ |
                                    CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                    CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_PARTIAL_CHAIN;
// The provider could not tell the revocation status.
constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

}  // namespace

CertValidationContext::CertValidationContext(StlCryptoManager* manager, const CryptoProxy* proxy)
    : m_manager(manager), m_proxy(proxy) {}

// Evidence and the store are released first and the chain engine last, all through the proxy that
// created them.
CertValidationContext::~CertValidationContext() {
    m_ocspResponses.clear();
    m_certificates.clear();
    m_crls.clear();
    m_store.reset();
    if (m_engine) m_proxy->CertFreeCertificateChainEngine(m_engine);
}

void resetValidationContext(std::unique_ptr<CertValidationContext>& owner, StlCryptoManager* manager,
                            const CryptoProxy* proxy) {
    // Assigning destroys any earlier context held by owner.
    owner = std::make_unique<CertValidationContext>(manager, proxy);
}

void destroyValidationContext(std::unique_ptr<CertValidationContext>& owner) { owner.reset(); }

// The store is created only if the engine was created; buildChain returns false while m_store is
// null.
bool CertValidationContext::open() { return createEngine() && createMemoryStore(); }

bool CertValidationContext::createEngine() {
    // Frees any earlier engine so that repeated calls do not leak. On failure m_engine stays null
    // and cspFailure's result is returned.
    if (m_engine) m_proxy->CertFreeCertificateChainEngine(m_engine);
    m_engine = nullptr;
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = 64;
    config.dwFlags = 1;  // CERT_CHAIN_CACHE_END_CERT
    if (!m_proxy->CertCreateCertificateChainEngine(&config, &m_engine)) {
        m_engine = nullptr;
        return cspFailure(*m_proxy);
    }
    return true;
}

bool CertValidationContext::createMemoryStore() {
    m_store = std::make_unique<MemoryCertStore>(m_proxy);
    return m_store->open();
}

bool CertValidationContext::addCertificate(const StlCryptoCert* cert) {
    std::vector<uint8_t> keyId;
    if (!cert || !cert->getSubjectKeyId(&keyId)) return false;
    // A multimap, so one key ID can hold several certificates; each is a copy, independent of the
    // caller's object.
    m_certificates.emplace(keyId, std::make_unique<StlCryptoCert>(*cert));
    return true;
}

bool CertValidationContext::addCrl(const WinCRL& crl) {
    std::vector<uint8_t> keyId;
    if (!crl.getAuthorityKeyId(&keyId)) return false;
    m_crls.emplace(keyId, crl);
    return true;
}

bool CertValidationContext::addOcspResponse(const OcspResponseHolder& response) {
    OcspCertIdPtr id;
    if (!response.getSingleCertId(id)) return false;
    ASN1_OBJECT* algorithm = nullptr;
    // Reads only the hash algorithm of the response's CertID. Its OID lets checkRevocation rebuild
    // CertIDs with every digest a responder used.
    if (!OCSP_id_get0_info(nullptr, &algorithm, nullptr, nullptr, id.get())) return opensslFailure();
    std::string oid;
    if (!asn1ObjectToOid(algorithm, &oid)) return false;
    m_digestOids.insert(oid);
    m_ocspResponses.emplace_back(std::move(id), response);
    return true;
}

int CertValidationContext::checkRevocation(const StlCryptoCert& cert, const StlCryptoCert& issuer, const DatePoint& time) {
    // Every piece that passes its checks is heard; the one issued last decides (decidesOver).
    bool decided = false;
    EvidenceVerdict deciding;
    // The first heard piece of evidence decides; a later piece replaces it only when decidesOver
    // prefers it.
    const auto hear = [&](int s, DatePoint issuedAt) {
        EvidenceVerdict v{s, issuedAt};
        if (!decided || decidesOver(v, deciding)) deciding = v;
        decided = true;
    };
    if (m_manager) {
        // CertIDs are rebuilt with every digest the gathered responses used.
        OcspCheck check;
        check.issuer = &issuer;
        check.time = time;
        check.memo = std::make_shared<ResponderMemo>();
        for (const auto& entry : m_certificates) check.extraCertificates.push_back(entry.second.get());
        // A CertID that cannot be built for a digest skips that digest. Only stored responses
        // whose CertID matches exactly are checked.
        for (const std::string& digest : m_digestOids) {
            OcspCertIdPtr id;
            try {
                id = makeOcspCertIdObject(*m_manager, cert, issuer, digest);
            } catch (const StlCryptoException&) {
                continue;
            }
            if (!id) continue;
            for (const auto& entry : m_ocspResponses) {
                if (OCSP_id_cmp(entry.first.get(), id.get()) != 0) continue;
                int s = entry.second.checkStatus(*m_manager, id.get(), check);
                DatePoint thisUpdate = 0, nextUpdate = 0;
                // Only definite answers, good or revoked, with readable update times are heard,
                // each weighed by its thisUpdate.
                if ((s == 0 || s == status::kCertRevoked) &&
                    entry.second.getUpdateTimes(id.get(), &thisUpdate, &nextUpdate))
                    hear(s, thisUpdate);
            }
        }
    }

    std::vector<uint8_t> keyId;
    // Without an authority key ID no CRL can be looked up, so any OCSP verdict stands; otherwise
    // the result is kRevocationFailure.
    if (!cert.getAuthorityKeyId(&keyId)) return decided ? deciding.status : status::kRevocationFailure;
    StlCryptoCert copy(cert);
    auto range = m_crls.equal_range(keyId);
    for (auto it = range.first; it != range.second; ++it) {
        // Only a CRL the issuer signed and that is current at the time counts.
        std::vector<uint8_t> der;
        if (!m_manager || !it->second.getEncoded(&der) ||
            checkCrlEvidence(*m_manager, std::string(der.begin(), der.end()), issuer, time) != 0)
            continue;
        int s = it->second.checkCertificate(copy, time);
        // The CRL's thisUpdate weighs it against OCSP answers. For example, a CRL saying revoked
        // outranks an OCSP "good" when decidesOver finds the CRL later.
        if (s == 0 || s == status::kCertRevoked) hear(s, crlThisUpdate(std::string(der.begin(), der.end())));
    }
    return decided ? deciding.status : status::kRevocationFailure;
}

int CertValidationContext::checkSimpleChain(const CERT_SIMPLE_CHAIN* chain, const DatePoint& time) {
    if (!chain || chain->cElement == 0) return status::kRevocationFailure;
    // The revoked flag is tested before structural errors, so a chain carrying both reports
    // kCertRevoked.
    if (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) return status::kCertRevoked;
    if (chain->TrustStatus.dwErrorStatus & kStructuralErrors) return status::kChainPolicy;
    // Every element but the root must be decided; one revoked element decides the chain.
    bool undecided = false;
    // k + 1 < cElement leaves the root unchecked as a subject. With three elements, only the pairs
    // (0,1) and (1,2) are checked.
    for (DWORD k = 0; k + 1 < chain->cElement; ++k) {
        StlCryptoCert subject, issuer;
        subject.init(chain->rgpElement[k]->pCertContext->pbCertEncoded, chain->rgpElement[k]->pCertContext->cbCertEncoded,
                     kInternalCertVersion);
        issuer.init(chain->rgpElement[k + 1]->pCertContext->pbCertEncoded,
                    chain->rgpElement[k + 1]->pCertContext->cbCertEncoded, kInternalCertVersion);
        int s = checkRevocation(subject, issuer, time);
        if (s == status::kCertRevoked) return s;
        if (s != 0) undecided = true;
    }
    return undecided ? status::kRevocationFailure : 0;
}

int CertValidationContext::checkChainContext(PCCERT_CHAIN_CONTEXT chain, const DatePoint& time) {
    int result = status::kRevocationFailure;
    // A fully decided simple chain returns 0 at once. Otherwise the last definite failure (revoked
    // or policy) replaces kRevocationFailure.
    for (DWORD i = 0; i < chain->cChain; ++i) {
        int s = checkSimpleChain(chain->rgpChain[i], time);
        if (s == 0) return 0;
        if (s != status::kRevocationFailure) result = s;
    }
    for (DWORD i = 0; i < chain->cLowerQualityChainContext; ++i) {
        PCCERT_CHAIN_CONTEXT lower = chain->rgpLowerQualityChainContext[i];
        // Lower-quality contexts with any of the 0x2B error bits set are skipped; the rest are
        // checked recursively under the same rules.
        if (lower->TrustStatus.dwErrorStatus & 0x2B) continue;
        int s = checkChainContext(lower, time);
        if (s == 0) return 0;
        if (s != status::kRevocationFailure) result = s;
    }
    return result;
}

bool CertValidationContext::buildChain(const StlCryptoCert* cert, const DatePoint* time, bool withCrls,
                                       PCCERT_CHAIN_CONTEXT* chain) {
    *chain = nullptr;
    if (!cert || !m_store) return false;
    // Gathered certificates are added to the store on every build so the provider can find
    // intermediates among them.
    for (const auto& entry : m_certificates) m_store->addCertificate(CertHolder(entry.second.get(), false));
    DWORD flags = 0xC0;  // no pass-1 quality filtering, lower-quality contexts returned
    if (withCrls) {
        for (const auto& entry : m_crls) {
            std::vector<uint8_t> der;
            if (entry.second.getEncoded(&der)) m_store->addEncodedCrl(der);
        }
        // With CRLs in the store, the provider checks revocation of every element except the root,
        // replacing the 0xC0 flags.
        flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    }
    FILETIME when{};
    // A null or zero time means now: no time is passed to CertGetCertificateChain.
    bool haveTime = time && *time != 0;
    if (haveTime) {
        // Converts seconds since 1970 to FILETIME's 100-ns ticks since 1601. For example, 0 gives
        // 116444736000000000, which is then split into low and high 32-bit halves.
        uint64_t ft = static_cast<uint64_t>(dateToTimeT(*time)) * 10000000ull + 116444736000000000ull;
        when.dwLowDateTime = static_cast<DWORD>(ft);
        when.dwHighDateTime = static_cast<DWORD>(ft >> 32);
    }
    ScopedCertContext context(*m_proxy,
                              m_proxy->CertCreateCertificateContext(X509_ASN_ENCODING, cert->der(), cert->derLength()));
    if (context) {
        CERT_CHAIN_PARA para{};
        para.cbSize = 32;
        if (!m_proxy->CertGetCertificateChain(nullptr, context.get(), haveTime ? &when : nullptr, m_store->handle(), &para,
                                              flags, nullptr, chain))
            *chain = nullptr;
    }
    // A failed context creation and a failed chain build both end here with *chain null.
    if (!*chain) return cspFailure(*m_proxy);
    return true;
}

bool CertValidationContext::validate(const StlCryptoCert* cert, const DatePoint* time, bool chainOnly) {
    ScopedChain chain(*m_proxy);
    if (!buildChain(cert, time, chainOnly, chain.out())) return false;
    // chainOnly is judged solely on the chain's overall error status.
    if (chainOnly) return (chain.get()->TrustStatus.dwErrorStatus & (kStructuralErrors | CERT_TRUST_IS_REVOKED)) == 0;
    // Evidence is judged at the validation time; "no time" means now for it as for the chain.
    DatePoint at = time && *time ? *time : currentUtcDate();
    int s = status::kRevocationFailure;
    // Any exception while checking evidence, such as from parsing chain elements, makes validation
    // fail.
    try {
        s = checkChainContext(chain.get(), at);
    } catch (...) {
        return false;
    }
    // The first chain is released before the holder is refilled by the second build.
    chain.reset();
    if (s == 0) return true;
    // Revoked or policy errors from the evidence are final and the provider is not asked.
    if (s != status::kRevocationFailure) return false;
    // Elements the gathered evidence left open are the provider's to decide, with the gathered
    // CRLs beside its own; a status it cannot tell is no "not revoked".
    if (!buildChain(cert, time, true, chain.out())) return false;
    // The rebuilt chain also fails when its status carries either unknown or offline revocation.
    return (chain.get()->TrustStatus.dwErrorStatus & (kStructuralErrors | CERT_TRUST_IS_REVOKED | kRevocationUnknown)) == 0;
}

}  // namespace plover
