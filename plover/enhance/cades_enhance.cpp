/*
 * Raises one signer of the CAdES message in m_message to a later level by adding unsigned
 * attributes. enhance dispatches on the target: toCAdES_T time-stamps the signature value, and
 * toCAdES_C, through completeReferences, adds certificate and revocation references built from the
 * validation data that collectValidationData gathers by building and checking each path.
 * toCAdES_X_Long time-stamps the references or the ESC input and adds the full certificate and
 * revocation values. addArchiveTimestampV3 embeds validation data, builds an ATS hash index and
 * attaches an archive time-stamp carrying it, which verifyArchiveTimestampToken checks in reverse.
 * Collected certificates and revocation pairs are raw owned pointers that each level function
 * frees on every exit, thrown exceptions included.
 */
#include "enhance/cades_enhance.h"

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "cms/cms_verifier.h"
#include "cms/cades_types.h"
#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "provider/crypto_services.h"
#include "path/cert_search.h"
#include "path/ocsp_source.h"
#include "path/path_validator.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "util/ossl_helpers.h"
#include "util/status.h"
#include "provider/scoped_handle.h"

namespace plover {

// The timestamp client's requests (its header and the CAdES message's both name the status of a
// token that does not verify, so only these two are declared here).
bool makeTimestampRequest(CryptoServices& manager, const std::vector<uint8_t>& data, const std::string& hashOid,
                          std::vector<uint8_t>& request);
// urls is taken by non-const reference, so every caller passes a copy of its list; callers delete
// the certificate returned in tsaCertificate.
bool requestTimestamp(CryptoServices& manager, const std::vector<uint8_t>& request, std::list<std::string>& urls,
                      std::vector<uint8_t>& token, IStlCryptoCert*& tsaCertificate);

namespace {

using Bytes = std::vector<uint8_t>;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The new certificate goes to the caller, who usually releases it into a list that the level
// functions free later.
std::unique_ptr<StlCryptoCert> certFromDer(const uint8_t* der, unsigned length) {
    auto cert = std::make_unique<StlCryptoCert>();
    cert->initFromString(std::string(reinterpret_cast<const char*>(der), length), kInternalCertVersion);
    return cert;
}

// Empty for null; certificates are compared by these bytes.
std::string exported(IStlCryptoCert* cert) {
    std::string der;
    if (cert) cert->doExport(&der);
    return der;
}

// The SignedData's revocation information with the items (whole TLVs) appended, spliced into the
// encoding as it stands so that nothing else (signer order above all) changes.
std::string withRevocationItems(const std::string& der, const std::vector<std::string>& items) {
    // signedData is the SignedData SEQUENCE inside content [0], and type is the ContentInfo's
    // contentType OID.
    DerSpan signedData, type;
    if (!findSpan(der, "30/A0/30", &signedData) || !findSpan(der, "30/06", &type))
        throw StlCryptoException(status::kBadMessage);
    std::vector<DerSpan> parts = childrenOf(der, signedData);
    // Version, digest algorithms, encapsulated content and signer infos are the least a SignedData
    // holds.
    if (parts.size() < 4) throw StlCryptoException(status::kBadMessage);
    std::string added;
    for (const auto& item : items) added += item;
    std::string body;
    bool done = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Each part is classified by its first identifier byte; an existing crls [1] field gets
        // the items appended to its content.
        uint8_t tag = static_cast<uint8_t>(der[parts[i].offset]);
        if (tag == 0xA1) {
            body += derb::tlv(0xA1, contentBytes(der, parts[i]) + added);
            done = true;
        } else if (i + 1 == parts.size() && !done) {
            body += derb::tlv(0xA1, added) + tlvBytes(der, parts[i]);
        } else {
            body += tlvBytes(der, parts[i]);
        }
    }
    // The outer ContentInfo and its [0] are rebuilt around the new body because their lengths
    // change.
    return derb::sequence(tlvBytes(der, type) + derb::tlv(0xA0, derb::sequence(body)));
}

// Empty when the path matches nothing.
std::vector<Bytes> childrenAt(const std::string& der, const char* path) {
    std::vector<Bytes> out;
    DerSpan parent;
    if (!findSpan(der, path, &parent)) return out;
    for (const DerSpan& c : childrenOf(der, parent)) out.push_back(bytesOf(tlvBytes(der, c)));
    return out;
}

// An encoding failure gives false instead of an exception.
bool currentEncoding(CAdESMessage& message, std::string* der) {
    Bytes encoded;
    try {
        message.getEncoded(encoded);
    } catch (const StlCryptoException&) {
        return false;
    }
    *der = str(encoded);
    return true;
}

// A TSA certificate's issuers often travel only in its token: they join the signature's
// certificates, where path building looks for issuers (and where the TSA path ends up anyway).
void addTokenCertificates(CAdESMessage& message, CryptoServices& manager, const Bytes& token) {
    // Any exception while decoding or reading stops the copy; certificates added before it stay in
    // the message.
    CMSMessage opened(manager.proxy());
    try {
        opened.decode(token);
        for (unsigned i = 0; i < opened.getCertificateCount(); ++i) {
            std::unique_ptr<StlCryptoCert> cert(opened.getCertificate(i));
            if (cert) message.addCertificate(*cert);
        }
    } catch (const StlCryptoException&) {
        // A token without readable certificates adds none; its path is searched elsewhere.
    }
}

// The holder is nulled so a later release of the same holder does nothing.
void releaseCert(IStlCryptoCert** holder) {
    delete *holder;
    *holder = nullptr;
}

}  // namespace

// --- references ---

bool buildCompleteCertificateRefs(CryptoServices& manager, const std::string& hashOid,
                                  const std::vector<IStlCryptoCert*>& certs, Bytes* out) {
    // The unique_ptr frees the stack and every id already pushed on any early return.
    std::unique_ptr<STACK_OF(OTHER_CERT_ID), Asn1Free<STACK_OF_OTHER_CERT_ID_free>> refs(sk_OTHER_CERT_ID_new_null());
    if (!refs) return opensslFailure();
    // Index 0 is left out of the references; every other entry must be a parsed X.509 certificate
    // or the build fails. Each becomes an OtherCertID with the hash of its DER under hashOid and
    // an IssuerSerial of issuer name and serial.
    for (size_t i = 1; i < certs.size(); ++i) {
        auto* cert = dynamic_cast<StlCryptoCert*>(certs[i]);
        if (!cert || !cert->getX509()) return false;
        Bytes der;
        cert->doExportToVector(&der);
        std::unique_ptr<OTHER_CERT_ID, Asn1Free<OTHER_CERT_ID_free>> id(OTHER_CERT_ID_new());
        if (!id || !makeOtherHash(manager, der, hashOid, &id->otherCertHash)) return false;
        id->issuerSerial = ISSUER_SERIAL_new();
        GENERAL_NAME* name = GENERAL_NAME_new();
        X509_NAME* issuer = X509_NAME_dup(X509_get_issuer_name(cert->getX509()));
        // On these failure paths issuer and name are not yet owned by anything, so they are freed
        // here; after set0 the name owns issuer, and after a successful push the stack owns the
        // name.
        if (!id->issuerSerial || !name || !issuer) {
            GENERAL_NAME_free(name);
            X509_NAME_free(issuer);
            return opensslFailure();
        }
        GENERAL_NAME_set0_value(name, GEN_DIRNAME, issuer);
        // Created only when the new IssuerSerial does not already hold a stack.
        if (!id->issuerSerial->issuer) id->issuerSerial->issuer = sk_GENERAL_NAME_new_null();
        if (!id->issuerSerial->issuer || !sk_GENERAL_NAME_push(id->issuerSerial->issuer, name)) {
            GENERAL_NAME_free(name);
            return opensslFailure();
        }
        // Any serial already in the new IssuerSerial is freed before the copy replaces it.
        ASN1_INTEGER_free(id->issuerSerial->serial);
        id->issuerSerial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert->getX509()));
        if (!id->issuerSerial->serial || !sk_OTHER_CERT_ID_push(refs.get(), id.get())) return opensslFailure();
        // The stack now owns the id.
        id.release();
    }
    unsigned char* der = nullptr;
    int length = i2d_STACK_OF_OTHER_CERT_ID(refs.get(), &der);
    if (length <= 0) return opensslFailure();
    out->assign(der, der + length);
    OPENSSL_free(der);
    return true;
}

// One CrlOcspRef per pair: a pair holding both a CRL and an OCSP response adds both to the same
// ref, and a pair with neither adds an empty ref.
bool buildCompleteRevocationRefs(CryptoServices& manager, const std::string& hashOid,
                                 const std::vector<RevocationPair*>& pairs, Bytes* out) {
    std::unique_ptr<STACK_OF(CRL_OCSP_REF), Asn1Free<STACK_OF_CRL_OCSP_REF_free>> refs(sk_CRL_OCSP_REF_new_null());
    if (!refs) return opensslFailure();
    for (const RevocationPair* pair : pairs) {
        std::unique_ptr<CRL_OCSP_REF, Asn1Free<CRL_OCSP_REF_free>> ref(CRL_OCSP_REF_new());
        if (!ref) return opensslFailure();
        if (pair->crl && !pair->crl->addReference(manager, hashOid, ref.get())) return false;
        if (pair->ocsp && !pair->ocsp->addReference(manager, hashOid, ref.get())) return false;
        if (!sk_CRL_OCSP_REF_push(refs.get(), ref.get())) return opensslFailure();
        ref.release();
    }
    unsigned char* der = nullptr;
    int length = i2d_STACK_OF_CRL_OCSP_REF(refs.get(), &der);
    if (length <= 0) return opensslFailure();
    out->assign(der, der + length);
    OPENSSL_free(der);
    return true;
}

// --- validation data ---

bool CAdESEnhancer::collectValidationData(int signer, IStlCryptoCert* signerCert,
                                          const std::vector<IStlCryptoCert*>& extraCerts,
                                          std::vector<IStlCryptoCert*>* certs, std::vector<RevocationPair*>* pairs,
                                          bool offline) {
    // The signer's certificate comes first, then the extras. All are checked to be parsed X.509
    // before any path is built, so a bad extra fails before any network or store work.
    std::vector<IStlCryptoCert*> all{signerCert};
    all.insert(all.end(), extraCerts.begin(), extraCerts.end());
    for (IStlCryptoCert* cert : all) {
        auto* parsed = dynamic_cast<StlCryptoCert*>(cert);
        if (!parsed || !parsed->getX509()) return false;
    }
    for (size_t i = 0; i < all.size(); ++i)
        if (!collectCertificateValidationData(signer, all[i], certs, pairs, offline, i > 0)) return false;
    return true;
}

// Builds the certificate's path, gathers its CRLs or OCSP responses and checks it, all at the
// current time. On success it appends each path certificate, any OCSP responder certificate, and a
// RevocationPair for each element with loadable evidence. Any failure throws
// kValidationDataFailed, so true is returned only on success.
bool CAdESEnhancer::collectCertificateValidationData(int signer, IStlCryptoCert* cert,
                                                     std::vector<IStlCryptoCert*>* certs,
                                                     std::vector<RevocationPair*>* pairs, bool offline,
                                                     bool tolerateNoStatus) {
    CryptoProxy* proxy = m_manager.proxy();
    std::string der = exported(cert);
    ScopedCertContext owned(*proxy, proxy->CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                                        reinterpret_cast<const BYTE*>(der.data()),
                                                                        static_cast<DWORD>(der.size())));
    PCCERT_CONTEXT context = owned.get();
    if (!context) throw StlCryptoException(status::kValidationDataFailed);
    time_t now = time(nullptr);
    std::string signature, signerInfo;
    // The current signature and this signer's SignerInfo go to the validator; both stay empty when
    // encoding fails or signer is out of range.
    if (currentEncoding(m_message, &signature)) {
        std::vector<Bytes> infos = childrenAt(signature, "30/A0/30/31");
        if (signer >= 0 && static_cast<size_t>(signer) < infos.size()) signerInfo = str(infos[signer]);
    }
    CProviderManager providers(proxy);
    CertPathValidator validator(proxy, &providers);
    OcspCheckerSource ocsp(validator, m_manager);
    validator.setOcspSource(&ocsp);
    // Building, gathering and checking this path read each system store once.
    CheckStoresScope stores;
    // Offline mode keeps the same full checks but without fetching.
    uint32_t options = offline ? valopt::kFullOffline : valopt::kFull;
    CertStatusChain chain;
    const auto* sig = reinterpret_cast<const uint8_t*>(signature.data());
    const auto* info = reinterpret_cast<const uint8_t*>(signerInfo.data());
    auto sigLength = static_cast<unsigned>(signature.size());
    auto infoLength = static_cast<unsigned>(signerInfo.size());
    // A TSA certificate often names no distribution point or responder: without a status source
    // its elements contribute no evidence. The signer's path must have its evidence.
    auto tolerated = [&](int code) {
        // Only a missing usable CRL or a revocation failure is forgiven, and only when
        // tolerateNoStatus is set.
        return tolerateNoStatus && (code == status::kNoUsableCrl || code == status::kRevocationFailure);
    };
    // Status data is gathered only after a path was built; a tolerated code from either step
    // counts as success.
    int result = validator.buildChain(context, sig, sigLength, info, infoLength, &chain, now, options);
    if (!result) result = validator.gatherStatusData(&chain, sig, sigLength, info, infoLength, now, options);
    if (tolerated(result)) result = 0;
    // Evidence that shows the path invalid (revoked, expired, untrusted) is not embedded as if it
    // supported the signature.
    if (!result) {
        result = validator.checkChain(&chain, now, options);
        if (tolerated(result)) result = 0;
    }
    if (!result) {
        for (CCertStatusInfo* entry : chain) {
            certs->push_back(certFromDer(entry->der(), entry->derLength()).release());
            auto pair = std::make_unique<RevocationPair>();
            if (entry->ocsp) {
                std::string basic(reinterpret_cast<const char*>(entry->ocsp->data), entry->ocsp->size);
                // The chain holds a BasicOCSPResponse; it is wrapped as a successful OCSPResponse
                // (status 0, responseBytes of type id-pkix-ocsp-basic) so the holder can load it.
                std::string response = derb::sequence(
                    std::string("\x0A\x01\x00", 3) +
                    derb::tlv(0xA0, derb::sequence(derb::oid("1.3.6.1.5.5.7.48.1.1") + derb::tlv(0x04, basic))));
                OcspResponseHolder holder;
                if (holder.loadResponse(response)) {
                    // The responder is the certificate the ResponderID names, wherever it sits.
                    X509* responder = nullptr;
                    if (OCSP_resp_get0_signer(holder.getBasic(), &responder, nullptr) == 1 && responder) {
                        unsigned char* rder = nullptr;
                        int n = i2d_X509(responder, &rder);
                        // The responder's certificate joins the collected certificates; a response
                        // whose signer is not found adds none.
                        if (n > 0) certs->push_back(certFromDer(rder, static_cast<unsigned>(n)).release());
                        OPENSSL_free(rder);
                    }
                    // The response joins the pair only when it loaded.
                    pair->ocsp = std::make_unique<OCSPRevocationData>(std::move(holder));
                }
            } else if (entry->crl) {
                // The CRL is kept both loaded and as its encoded bytes.
                WinCRL crl(proxy);
                if (crl.load(reinterpret_cast<const char*>(entry->crl->pbCrlEncoded), entry->crl->cbCrlEncoded))
                    pair->crl = std::make_unique<CRLRevocationData>(
                        std::move(crl), Bytes(entry->crl->pbCrlEncoded, entry->crl->pbCrlEncoded + entry->crl->cbCrlEncoded));
            }
            // An element without loadable evidence adds no pair, though its certificate stays in
            // certs.
            if (pair->ocsp || pair->crl) pairs->push_back(pair.release());
        }
    } else {
        logLine("Validation data of the certificate could not be collected:");
        logNumber(static_cast<unsigned>(result));
    }
    chain.clear();
    owned.reset();
    // The chain and the context are already released, so the throw leaves nothing behind.
    if (result) throw StlCryptoException(status::kValidationDataFailed);
    return true;
}

// --- levels ---

bool CAdESEnhancer::stamp(const Bytes& input, const std::string& hashOid, const std::list<std::string>& tsaUrls,
                          Bytes* token, IStlCryptoCert** tsaCert) {
    // *tsaCert ends up holding the TSA certificate or null, deleting what it held; with a null
    // holder the certificate is deleted. Returns requestTimestamp's result.
    Bytes request;
    if (!makeTimestampRequest(m_manager, input, hashOid, request)) return false;
    std::list<std::string> urls = tsaUrls;
    IStlCryptoCert* cert = nullptr;
    bool ok = requestTimestamp(m_manager, request, urls, *token, cert);
    if (tsaCert) {
        delete *tsaCert;
        *tsaCert = cert;
    } else {
        delete cert;
    }
    return ok;
}

bool CAdESEnhancer::enhance(int signer, unsigned target, const std::list<std::string>& tsaUrls) {
    // Targets above 10 throw; values up to 10 other than 2, 3, 7, 8 and 10 return false.
    if (target > 10) throw StlCryptoException(status::kSignatureTypeRefused);
    IStlCryptoCert* tsaCert = nullptr;
    bool result = false;
    switch (target) {
    case 2:
        result = toCAdES_T(signer, tsaUrls, &tsaCert);
        break;
    case 3:
        result = toCAdES_C(signer, tsaUrls, &tsaCert);
        break;
    case 7:
    case 8:
        result = toCAdES_X_Long(signer, tsaUrls, target == 8);
        break;
    case 10:
        if (addArchiveTimestampV3(signer, tsaUrls) != 0) throw StlCryptoException(status::kArchiveTimestampFailed);
        result = true;
        break;
    default:
        break;
    }
    // The TSA certificate filled in by the T and C paths is not passed to the caller and is freed
    // here.
    releaseCert(&tsaCert);
    return result;
}

bool CAdESEnhancer::toCAdES_T(int signer, const std::list<std::string>& tsaUrls, IStlCryptoCert** tsaCert) {
    if (!m_message.isCAdES_BES(signer)) {
        logLine("Message should be at least CAdES-BES to be advanced to CAdES-T");
        throw StlCryptoException(status::kNotBes);
    }
    // An existing signature time-stamp returns true without a request and leaves *tsaCert
    // untouched.
    if (m_message.isCAdES_T(signer)) {
        logLine("Message is already CAdES-T");
        return true;
    }
    std::string hashOid;
    if (!m_message.getSignerDigestAlgorithm(static_cast<unsigned>(signer), hashOid)) return false;
    // The time-stamp covers the signer's signature value, hashed with the signer's own digest
    // algorithm.
    Bytes value = m_message.getSignatureValue(static_cast<unsigned>(signer));
    Bytes request;
    if (!makeTimestampRequest(m_manager, value, hashOid, request)) throw StlCryptoException(status::kNoTimestampRequest);
    std::list<std::string> urls = tsaUrls;
    Bytes token;
    IStlCryptoCert* cert = nullptr;
    bool ok = requestTimestamp(m_manager, request, urls, token, cert);
    // The holder is replaced even when the request fails.
    delete *tsaCert;
    *tsaCert = cert;
    if (!ok) return false;
    m_message.addUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kSignatureTimestamp, token);
    return true;
}

bool CAdESEnhancer::completeReferences(int signer, const std::list<std::string>& tsaUrls, IStlCryptoCert** tsaCert,
                                       const std::string& hashOid, std::vector<IStlCryptoCert*>* certs,
                                       std::vector<RevocationPair*>* pairs) {
    // With an existing signature time-stamp, its TSA certificate comes from the token instead of a
    // new request, and ownership moves to *tsaCert.
    if (m_message.isCAdES_T(signer)) {
        TimestampInfo info;
        if (!m_message.readSignatureTimestamp(signer, &info, false) || !info.tsaCertificate)
            throw StlCryptoException(status::kSignatureTimestampUnreadable);
        delete *tsaCert;
        *tsaCert = info.tsaCertificate;
        info.tsaCertificate = nullptr;
    } else if (!toCAdES_T(signer, tsaUrls, tsaCert)) {
        return false;
    }
    // When both reference attributes exist nothing is added, and certs and pairs stay empty.
    if (m_message.hasUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kCertificateRefs) &&
        m_message.hasUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kRevocationRefs))
        return true;
    Bytes token;
    // The token's certificates are added first so the TSA path can find its issuers.
    if (m_message.getUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kSignatureTimestamp, token, false, nullptr))
        addTokenCertificates(m_message, m_manager, token);
    std::unique_ptr<IStlCryptoCert> signerCert(m_message.getSignerCertificate(static_cast<unsigned>(signer)));
    // The TSA certificate is the only extra, so its path may lack status sources; the signer's
    // path may not.
    if (!collectValidationData(signer, signerCert.get(), {*tsaCert}, certs, pairs, false)) return false;
    Bytes certRefs, revRefs;
    // References are built from every collected certificate except the first and from every pair.
    if (!buildCompleteCertificateRefs(m_manager, hashOid, *certs, &certRefs)) return false;
    m_message.addUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kCertificateRefs, certRefs);
    if (!buildCompleteRevocationRefs(m_manager, hashOid, *pairs, &revRefs)) return false;
    m_message.addUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kRevocationRefs, revRefs);
    // The TSA certificate and all collected path certificates also join the signature's
    // certificates.
    m_message.addCertificate(**tsaCert);
    for (IStlCryptoCert* cert : *certs) m_message.addCertificate(*cert);
    return true;
}

bool CAdESEnhancer::toCAdES_C(int signer, const std::list<std::string>& tsaUrls, IStlCryptoCert** tsaCert) {
    std::string hashOid;
    // A negative signer or an unknown digest algorithm returns false before anything is changed.
    if (signer < 0 || !m_message.getSignerDigestAlgorithm(static_cast<unsigned>(signer), hashOid)) return false;
    std::vector<IStlCryptoCert*> certs;
    std::vector<RevocationPair*> pairs;
    bool ok = false;
    try {
        // certs and pairs are freed on both the normal and the exception path.
        ok = completeReferences(signer, tsaUrls, tsaCert, hashOid, &certs, &pairs);
    } catch (...) {
        deleteCertificates(&certs);
        deleteRevocationPairs(&pairs);
        throw;
    }
    deleteCertificates(&certs);
    deleteRevocationPairs(&pairs);
    return ok;
}

bool CAdESEnhancer::toCAdES_X_Long(int signer, const std::list<std::string>& tsaUrls, bool type2) {
    if (signer < 0) return false;
    auto index = static_cast<unsigned>(signer);
    // type2 time-stamps the two reference attributes; otherwise the time-stamp covers the ESC
    // input, and the other type's attribute is what gets removed.
    const char* stampOid = type2 ? cadesoid::kCertCrlTimestamp : cadesoid::kEscTimestamp;
    const char* otherOid = type2 ? cadesoid::kEscTimestamp : cadesoid::kCertCrlTimestamp;
    // Already done means the chosen time-stamp and both value attributes exist while the other
    // type's time-stamp does not.
    if (m_message.hasUnauthAttribute(index, stampOid) && m_message.hasUnauthAttribute(index, cadesoid::kCertificateValues) &&
        m_message.hasUnauthAttribute(index, cadesoid::kRevocationValues) &&
        !m_message.hasUnauthAttribute(index, otherOid))
        return true;
    std::string hashOid;
    if (!m_message.getSignerDigestAlgorithm(index, hashOid)) return false;
    // One instance of each: the other type's time-stamp, the references and the values go
    // before fresh ones are added.
    for (const char* oid : {cadesoid::kCertificateRefs, cadesoid::kRevocationRefs, otherOid, stampOid,
                            cadesoid::kCertificateValues, cadesoid::kRevocationValues})
        m_message.removeUnauthAttribute(index, oid);
    std::vector<IStlCryptoCert*> certs;
    std::vector<RevocationPair*> pairs;
    IStlCryptoCert* tsaCert = nullptr;
    // Frees certs, pairs and the signature time-stamp's TSA certificate on both exits.
    auto release = [&] {
        deleteCertificates(&certs);
        deleteRevocationPairs(&pairs);
        releaseCert(&tsaCert);
    };
    bool ok = false;
    try {
        // The references were just removed, so completeReferences rebuilds them and fills certs
        // and pairs.
        ok = completeReferences(signer, tsaUrls, &tsaCert, hashOid, &certs, &pairs);
        Bytes input;
        if (ok && type2) {
            Bytes certRefs, revRefs;
            // The type-2 input is the contents of the two freshly added reference attributes
            // joined.
            ok = m_message.getUnauthAttribute(index, cadesoid::kCertificateRefs, certRefs, true, nullptr) &&
                 m_message.getUnauthAttribute(index, cadesoid::kRevocationRefs, revRefs, true, nullptr) &&
                 concatAttributeContents(certRefs, revRefs, &input);
        } else if (ok) {
            ok = m_message.getEscTimestampInput(signer, &input);
        }
        Bytes token;
        IStlCryptoCert* stampCert = nullptr;
        if (ok) ok = stamp(input, hashOid, tsaUrls, &token, &stampCert);
        if (ok) {
            m_message.addUnauthAttribute(index, stampOid, token);
            // The X time-stamp's own TSA path travels in the values too.
            std::unique_ptr<IStlCryptoCert> owned(stampCert);
            addTokenCertificates(m_message, m_manager, token);
            // Only a stamp signed by a different TSA certificate than the signature time-stamp's
            // needs its own path collected, and its elements may lack status sources.
            if (exported(stampCert) != exported(tsaCert))
                ok = collectCertificateValidationData(signer, stampCert, &certs, &pairs, false, true);
            if (ok) m_message.addCertificate(*stampCert);
        }
        Bytes values;
        // values is reused: the revocation values overwrite the certificate values after those
        // were added.
        if (ok) ok = encodeCertificateValues(certs, &values);
        if (ok) m_message.addUnauthAttribute(index, cadesoid::kCertificateValues, values);
        if (ok) ok = encodeRevocationValues(pairs, &values);
        if (ok) m_message.addUnauthAttribute(index, cadesoid::kRevocationValues, values);
    } catch (...) {
        release();
        throw;
    }
    release();
    return ok;
}

// --- archive-time-stamp v3 ---

bool CAdESEnhancer::placeArchiveValidationData(std::vector<RevocationPair*>& pairs) {
    // OCSP responses are embedded as revocation-info choices; a CRL only when neither the message
    // nor an earlier pair already holds the same bytes. m_message is then replaced by decoding the
    // spliced encoding taken at the start.
    std::string der;
    if (!currentEncoding(m_message, &der)) return false;
    std::vector<std::string> items;
    std::vector<Bytes> taken;
    for (RevocationPair* pair : pairs) {
        if (pair->ocsp) {
            Bytes response;
            if (!pair->ocsp->getEncodedResponse(&response)) return false;
            std::unique_ptr<CMS_REVOCATION_INFO_CHOICE_Velmora, Asn1Free<CMS_REVOCATION_INFO_CHOICE_Velmora_free>> choice(
                pair->ocsp->toRevocationInfoChoice());
            if (!choice) return false;
            unsigned char* p = nullptr;
            int n = i2d_CMS_REVOCATION_INFO_CHOICE_Velmora(choice.get(), &p);
            if (n <= 0) return opensslFailure();
            items.emplace_back(reinterpret_cast<char*>(p), static_cast<size_t>(n));
            OPENSSL_free(p);
        } else if (pair->crl) {
            Bytes crl;
            if (!pair->crl->getEncoded(&crl)) return false;
            bool present = m_message.hasCrl(pair->crl->crl());
            // Duplicate CRLs among the pairs are embedded once.
            for (const Bytes& t : taken) present = present || t == crl;
            if (present) continue;
            taken.push_back(crl);
            items.push_back(str(crl));
        }
    }
    // With nothing to embed the message is left as it is.
    if (items.empty()) return true;
    try {
        // A decode failure gives false rather than an exception.
        m_message.decode(bytesOf(withRevocationItems(der, items)));
    } catch (const StlCryptoException&) {
        return false;
    }
    return true;
}

// In v3 mode an attribute is hashed as its type TLV followed by its values' encodings without the
// SET header; an element not shaped like an attribute gives an empty hash and true. Otherwise the
// whole element is hashed. Callers catch exceptions raised while hashing.
bool CAdESEnhancer::hashElement(const Bytes& element, const std::string& hashOid, bool v3, Bytes* out) {
    Bytes input;
    if (v3) {
        // The attribute's type TLV, then its values one after the other (the SET's content).
        std::string e = str(element);
        DerSpan type, values;
        if (!findSpan(e, "30/06", &type) || !findSpan(e, "30/31", &values)) {
            out->clear();
            return true;
        }
        input = bytesOf(tlvBytes(e, type) + contentBytes(e, values));
    } else {
        input = element;
    }
    m_manager.hashImpl(0, input, hashOid, out);
    return true;
}

// Hashes each certificate and CRL of the current SignedData (children of certificates [0] and crls
// [1]) and each unsigned attribute of the signer into an ATS-hash-index. Certificates and CRLs are
// hashed whole, attributes by the v3 rule when v3 is set. The same three lists and modes are what
// checkIndexEntries compares against.
bool CAdESEnhancer::buildAtsHashIndex(int signer, const std::string& hashOid, bool v3, Bytes* out) {
    std::string der;
    if (signer < 0 || !currentEncoding(m_message, &der)) return false;
    std::unique_ptr<ATS_HASH_INDEX_V3, Asn1Free<ATS_HASH_INDEX_V3_free>> index(ATS_HASH_INDEX_V3_new());
    ASN1_OBJECT* oid = OBJ_txt2obj(hashOid.c_str(), 1);
    if (!index || !oid) {
        ASN1_OBJECT_free(oid);
        return opensslFailure();
    }
    if (!index->hashIndAlgorithm) index->hashIndAlgorithm = X509_ALGOR_new();
    // The algorithm gets no parameters, and the ALGOR takes ownership of oid.
    X509_ALGOR_set0(index->hashIndAlgorithm, oid, V_ASN1_UNDEF, nullptr);
    auto fill = [&](STACK_OF(ASN1_OCTET_STRING)** stack, const std::vector<Bytes>& elements, bool mode,
                    const char* failure) {
        if (!*stack) *stack = sk_ASN1_OCTET_STRING_new_null();
        for (const Bytes& element : elements) {
            Bytes hash;
            try {
                hashElement(element, hashOid, mode, &hash);
            } catch (const StlCryptoException&) {
                logLine(failure);
                // A hashing failure is logged with the list's message and rethrown as
                // kHashStepFailed.
                throw StlCryptoException(status::kHashStepFailed);
            }
            ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
            if (!s || !ASN1_OCTET_STRING_set(s, hash.data(), static_cast<int>(hash.size())) ||
                !sk_ASN1_OCTET_STRING_push(*stack, s)) {
                ASN1_OCTET_STRING_free(s);
                return opensslFailure();
            }
        }
        return true;
    };
    std::vector<Bytes> attributes;
    m_message.getUnauthAttributes(static_cast<unsigned>(signer), attributes, true, nullptr);
    if (!fill(&index->certificatesHashIndex, childrenAt(der, "30/A0/30/A0"), false, "Failed to hash certificate") ||
        !fill(&index->crlsHashIndex, childrenAt(der, "30/A0/30/A1"), false, "Failed to hash CRL") ||
        !fill(&index->unsignedAttrValuesHashIndex, attributes, v3, "Failed to hash attribute"))
        return false;
    unsigned char* p = nullptr;
    int n = i2d_ATS_HASH_INDEX_V3(index.get(), &p);
    if (n <= 0) return opensslFailure();
    out->assign(p, p + n);
    OPENSSL_free(p);
    return true;
}

int CAdESEnhancer::addArchiveTimestampV3(int signer, const std::list<std::string>& tsaUrls) {
    if (!m_message.isCAdES_BES(signer)) throw StlCryptoException(status::kNotBes);
    auto index = static_cast<unsigned>(signer);
    std::string hashOid;
    if (!m_message.getSignerDigestAlgorithm(index, hashOid)) return status::kIndexTokenUnreadable;
    std::vector<IStlCryptoCert*> extra;
    // For a T-level signer that is not C (checked with the flag set), the signature time-stamp's
    // TSA certificate becomes an extra whose path is collected too, with the token's certificates
    // added for issuer search.
    if (m_message.isCAdES_T(signer) && !m_message.isCAdES_C(signer, true)) {
        TimestampInfo info;
        if (!m_message.readSignatureTimestamp(signer, &info, false) || !info.tsaCertificate)
            throw StlCryptoException(status::kSignatureTimestampUnreadable);
        extra.push_back(info.tsaCertificate);
        info.tsaCertificate = nullptr;
        Bytes token;
        if (m_message.getUnauthAttribute(index, cadesoid::kSignatureTimestamp, token, false, nullptr))
            addTokenCertificates(m_message, m_manager, token);
    }
    std::vector<IStlCryptoCert*> certs;
    std::vector<RevocationPair*> pairs;
    std::unique_ptr<IStlCryptoCert> signerCert(m_message.getSignerCertificate(index));
    int result = 0;
    try {
        // Validation runs offline. Path certificates join the message before the index is built,
        // so they are hashed into it; placeArchiveValidationData then embeds revocation data and
        // re-decodes the message before hashing.
        if (!collectValidationData(signer, signerCert.get(), extra, &certs, &pairs, true)) {
            result = status::kNoValidationData;
        } else {
            for (IStlCryptoCert* cert : certs) m_message.addCertificate(*cert);
            Bytes hashIndex;
            if (!placeArchiveValidationData(pairs) || !buildAtsHashIndex(signer, hashOid, true, &hashIndex))
                result = status::kIndexUnbuildable;
            else
                result = addArchiveTimestampV3Attribute(signer, hashOid, tsaUrls, hashIndex, true);
        }
    } catch (...) {
        deleteCertificates(&certs);
        // extra holds the TSA certificate taken from the token.
        deleteCertificates(&extra);
        deleteRevocationPairs(&pairs);
        throw;
    }
    deleteCertificates(&certs);
    deleteCertificates(&extra);
    deleteRevocationPairs(&pairs);
    return result;
}

int CAdESEnhancer::requestArchiveTimestampV3(int signer, const std::string& hashOid,
                                             const std::list<std::string>& tsaUrls, const Bytes& index, bool v3,
                                             Bytes* token) {
    Bytes input, request;
    // The request's imprint covers the archive input derived from the index.
    if (!m_message.getArchiveTimestampV3Input(signer, index, &input, hashOid) ||
        !makeTimestampRequest(m_manager, input, hashOid, request))
        return status::kIndexUnbuildable;
    std::list<std::string> urls = tsaUrls;
    IStlCryptoCert* cert = nullptr;
    bool ok = false;
    try {
        ok = requestTimestamp(m_manager, request, urls, *token, cert);
    } catch (const StlCryptoException&) {
        ok = false;
    }
    // The TSA certificate is never kept; an exception during the request counts as no token.
    delete cert;
    if (!ok) return status::kNoArchiveToken;
    // The index travels inside the token, in its signer's unsigned attributes; the token's imprint
    // already covers the index bytes.
    CAdESMessage opened(*m_manager.proxy(), &m_manager);
    opened.decode(*token);
    // The index goes into the token's first signer; decode and encode failures throw to the
    // caller.
    opened.addUnauthAttribute(0, v3 ? cadesoid::kAtsHashIndexV3 : cadesoid::kAtsHashIndex, index);
    opened.getEncoded(*token);
    return 0;
}

int CAdESEnhancer::addArchiveTimestampV3Attribute(int signer, const std::string& hashOid,
                                                  const std::list<std::string>& tsaUrls, const Bytes& index, bool v3) {
    Bytes token;
    int result = requestArchiveTimestampV3(signer, hashOid, tsaUrls, index, v3, &token);
    if (!result) m_message.addUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kArchiveTimestampV3, token);
    return result;
}

// Each element's hash clears at most one still-open entry with equal bytes; an element matching no
// entry is only logged. The result is a mismatch only when some entry stays unmatched, so every
// index entry needs an element, duplicate entries need duplicate elements, and extra elements are
// allowed.
int CAdESEnhancer::checkIndexEntries(const std::string& hashOid, const std::vector<Bytes>& elements,
                                     const STACK_OF(ASN1_OCTET_STRING)* entries, bool v3) {
    std::vector<Bytes> open;
    for (int i = 0; i < sk_ASN1_OCTET_STRING_num(entries); ++i) {
        const ASN1_OCTET_STRING* s = sk_ASN1_OCTET_STRING_value(entries, i);
        open.emplace_back(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    }
    size_t remaining = open.size();
    for (const Bytes& element : elements) {
        // Hashing stops once every entry is matched.
        if (!remaining) break;
        Bytes hash;
        try {
            hashElement(element, hashOid, v3, &hash);
        } catch (const StlCryptoException& e) {
            // Only an undecodable-index code passes through; any other hashing error becomes
            // kIndexHashFailed.
            return e.code() == status::kIndexUndecodable ? status::kIndexUndecodable : status::kIndexHashFailed;
        }
        const unsigned tabs = static_cast<unsigned>(logIndent(0));
        // The hash is turned into hex only when logging above level 63 would print it.
        if (g_logLevel > 63) {
            std::string hex;
            bytesToHex(hash.data(), static_cast<unsigned>(hash.size()), &hex);
            logMessage(64, tabs, "Хеш-значение: [%s]\n", hex.c_str());
        }
        bool found = false;
        for (size_t n = 0; n < open.size(); ++n)
            if (!open[n].empty() && open[n] == hash) {
                logMessage(16, tabs + 1, "В записи %u хеш-значение совпадает\n", static_cast<unsigned>(n + 1));
                open[n].clear();
                --remaining;
                found = true;
                break;
            }
        if (!found) logMessage(64, tabs + 1, "Хеш-значение не найдено\n");
    }
    if (!remaining) return 0;
    logMessage(4, static_cast<unsigned>(logIndent(0)),
               "Отсутствуют данные в PKCS#7 подписи, для которого есть запись в хеш-таблице!\n");
    return status::kIndexMismatch;
}

// Verifies the token's signatures, then takes exactly one hash-index attribute, v3 first and the
// older one otherwise. It checks the token imprint against the archive input built from that
// index, decodes the index and matches its entries against the signer's certificates, CRLs and
// unsigned attributes. Any exception becomes kIndexUnbuildable, and *time is set only on success.
int CAdESEnhancer::verifyArchiveTimestampToken(int signer, const Bytes& token, time_t* time) {
    try {
        std::string tokenDer = str(token);
        std::vector<std::string> tokenSigners;
        int verified = verifySignatures(m_manager, tokenDer, nullptr, &tokenSigners);
        if (verified) return verified;
        CAdESMessage opened(*m_manager.proxy(), &m_manager);
        opened.decode(token);
        std::vector<Bytes> values;
        bool v3 = true;
        opened.getUnauthAttributes(0, cadesoid::kAtsHashIndexV3, values, false, nullptr);
        if (values.empty()) {
            v3 = false;
            opened.getUnauthAttributes(0, cadesoid::kAtsHashIndex, values, false, nullptr);
        }
        // No attribute, or more than one, is refused.
        if (values.size() != 1) return status::kIndexTokenUnreadable;
        TimestampInfo info;
        if (!m_message.readTimestampToken(token, &info, false)) return status::kIndexTokenUnreadable;
        if (!m_message.checkArchiveTimestampV3Imprint(signer, values[0], info.hashOid, info.imprint))
            return status::kIndexMismatch;
        const unsigned char* p = values[0].data();
        std::unique_ptr<ATS_HASH_INDEX_V3, Asn1Free<ATS_HASH_INDEX_V3_free>> index(
            d2i_ATS_HASH_INDEX_V3(nullptr, &p, static_cast<long>(values[0].size())));
        std::string hashOid;
        // The entries are checked with the index's own hash algorithm, not the token's imprint
        // algorithm.
        if (!index || !index->hashIndAlgorithm || !asn1ObjectToOid(index->hashIndAlgorithm->algorithm, &hashOid) ||
            hashOid.empty())
            return status::kIndexUndecodable;
        std::string der;
        if (!currentEncoding(m_message, &der)) return status::kIndexUnbuildable;
        std::vector<Bytes> attributes;
        m_message.getUnauthAttributes(static_cast<unsigned>(signer), attributes, true, nullptr);
        // The lists and hashing modes are the same ones buildAtsHashIndex uses, and the first
        // failing list ends the check.
        int s = checkIndexEntries(hashOid, childrenAt(der, "30/A0/30/A0"), index->certificatesHashIndex, false);
        if (!s) s = checkIndexEntries(hashOid, childrenAt(der, "30/A0/30/A1"), index->crlsHashIndex, false);
        if (!s) s = checkIndexEntries(hashOid, attributes, index->unsignedAttrValuesHashIndex, v3);
        if (s) return s;
        if (time) *time = dateToTimeT(info.generationTime);
        return 0;
    } catch (...) {
        return status::kIndexUnbuildable;
    }
}

}  // namespace plover
