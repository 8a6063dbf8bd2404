/*
 * Checks a CRL against its issuer and a point in time, and turns a CRL into the ASN.1 structures
 * that reference or embed it. checkCrlEvidence parses the CRL with OpenSSL and matches the issuer
 * name and key identifier. It then verifies the signature through CryptoServices over the
 * to-be-signed bytes as received, and tests the validity window with a skew allowance.
 * addReference builds a CrlIdentifier and a hash of the encoding and appends them to a reference's
 * CRL list. toRevocationInfoChoice wraps a parsed CRL as a revocation info choice; both members
 * read the CRL bytes through getEncoded.
 */
#include "revocation/crl_revocation.h"

#include <openssl/x509v3.h>

#include <memory>

#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "provider/crypto_services.h"
#include "revocation/evidence_helpers.h"
#include "revocation/ocsp_revocation.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

using evidence::dateOf;
using evidence::toDer;

struct CrlDeleter {
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;

CrlPtr parseCrl(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return CrlPtr(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

// Typed wrappers around the i2d functions, passed to toDer as its encoder.
int encodeName(X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); }
int encodeTime(ASN1_TIME* t, unsigned char** p) { return i2d_ASN1_TIME(t, p); }
int encodeInteger(ASN1_INTEGER* i, unsigned char** p) { return i2d_ASN1_INTEGER(i, p); }

}  // namespace

int checkCrlEvidence(CryptoServices& manager, const std::string& crlDer, const StlCryptoCert& issuer, DatePoint time) {
    CrlPtr crl = parseCrl(crlDer);
    X509* ca = issuer.getX509();
    // A CRL that does not parse and an issuer with no X509 form both report kNotCertificate.
    if (!crl || !ca) return status::kNotCertificate;
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca)) != 0) return status::kCrlWrongIssuer;
    // A key identifier, when the CRL names one, must be the issuer's.
    int critical = 0;
    std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> aki(
        static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl.get(), NID_authority_key_identifier, &critical, nullptr)),
        AUTHORITY_KEYID_free);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca);
    // Checked only when the CRL's key identifier and the issuer's subject key identifier both
    // exist; if either is missing, the name match is the only issuer test.
    if (aki && aki->keyid && ski && ASN1_STRING_cmp(aki->keyid, ski) != 0) return status::kCrlWrongIssuer;

    // The signed bytes as they arrived, not a re-encoding.
    DerSpan tbs;
    if (!findSpan(crlDer, "30/30", &tbs)) return status::kNotCertificate;
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_CRL_get0_signature(crl.get(), &signature, &algorithm);
    std::string oid;
    if (!signature || !algorithm || !asn1ObjectToOid(algorithm->algorithm, &oid)) return status::kBadSignatureRaw;
    // Reduces the signature OID to a digest; an OID with no mapping gives an empty string and
    // kUnknownAlgorithm.
    std::string digest = digestForSignatureAlgorithm(oid);
    if (digest.empty()) return status::kUnknownAlgorithm;
    std::string signedBytes = tlvBytes(crlDer, tbs);
    const unsigned char* bits = ASN1_STRING_get0_data(signature);
    StlCryptoCert signer(issuer);
    try {
        manager.verifySignature(std::vector<uint8_t>(signedBytes.begin(), signedBytes.end()),
                                std::vector<uint8_t>(bits, bits + ASN1_STRING_length(signature)), digest, &signer);
    } catch (const StlCryptoException& e) {
        // Only kUnknownAlgorithm passes through; every other provider failure becomes
        // kBadSignatureRaw.
        return e.code() == status::kUnknownAlgorithm ? e.code() : status::kBadSignatureRaw;
    }

    // A time of 0 means check against now.
    DatePoint at = time ? time : currentUtcDate();
    constexpr DatePoint skew = kEvidenceSkewSeconds * kTicksPerSecond;
    DatePoint thisUpdate = dateOf(X509_CRL_get0_lastUpdate(crl.get()));
    DatePoint nextUpdate = dateOf(X509_CRL_get0_nextUpdate(crl.get()));
    // A missing thisUpdate, or one later than the check time plus skew, counts as expired; with at
    // 100, skew 10 and thisUpdate 115, 110 < 115 fails.
    if (!thisUpdate || at + skew < thisUpdate) return status::kEvidenceExpired;
    // No nextUpdate: current only for a bounded time after thisUpdate.
    if (!nextUpdate) nextUpdate = thisUpdate + evidenceMaxAgeSeconds() * kTicksPerSecond;
    // Expired once at minus skew reaches nextUpdate, so the skew widens the window at both ends.
    if (at - skew >= nextUpdate) return status::kEvidenceExpired;
    return 0;
}

DatePoint crlThisUpdate(const std::string& crlDer) {
    CrlPtr crl = parseCrl(crlDer);
    // 0 when the bytes do not parse.
    return crl ? dateOf(X509_CRL_get0_lastUpdate(crl.get())) : 0;
}

bool CRLRevocationData::addReference(CryptoServices& manager, const std::string& hashOid, CRL_OCSP_REF* ref) {
    std::vector<uint8_t> der;
    // Fails when ref is null or this object cannot produce its CRL encoding.
    if (!ref || !getEncoded(&der)) return false;
    CrlPtr crl = parseCrl(std::string(der.begin(), der.end()));
    if (!crl) return opensslFailure();
    // CrlIdentifier { issuer, thisUpdate as the CRL writes it, crlNumber when it has one }.
    std::string identifier = toDer(X509_CRL_get_issuer(crl.get()), encodeName) +
                             toDer(const_cast<ASN1_TIME*>(X509_CRL_get0_lastUpdate(crl.get())), encodeTime);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr)), ASN1_INTEGER_free);
    // crlNumber is appended only when the CRL carries that extension.
    if (number) identifier += toDer(number.get(), encodeInteger);
    std::string sequence = derb::sequence(identifier);
    // The identifier is encoded by hand and parsed back with d2i_CRL_IDENTIFIER, so the stored
    // structure comes from exactly those bytes.
    std::unique_ptr<CRL_VALIDATED_ID, Asn1Free<CRL_VALIDATED_ID_free>> id(CRL_VALIDATED_ID_new());
    CRL_IDENTIFIER* parsed =
        decodeItem(std::vector<uint8_t>(sequence.begin(), sequence.end()), d2i_CRL_IDENTIFIER, CRL_IDENTIFIER_free);
    if (!id || !parsed) {
        CRL_IDENTIFIER_free(parsed);
        return opensslFailure();
    }
    // Frees whatever CRL_VALIDATED_ID_new put in the field before replacing it; from here id owns
    // parsed, so later failures free both.
    CRL_IDENTIFIER_free(id->crlIdentifier);
    id->crlIdentifier = parsed;
    if (!makeOtherHash(manager, der, hashOid, &id->crlHash)) return false;
    if (!ref->crlids && !(ref->crlids = CRL_LIST_ID_new())) return opensslFailure();
    if (!ref->crlids->crls && !(ref->crlids->crls = sk_CRL_VALIDATED_ID_new_null())) return opensslFailure();
    // id is released only after a successful push, so a failed push still frees it through the
    // unique_ptr.
    if (!sk_CRL_VALIDATED_ID_push(ref->crlids->crls, id.get())) return opensslFailure();
    id.release();
    return true;
}

CMS_REVOCATION_INFO_CHOICE_Velmora* CRLRevocationData::toRevocationInfoChoice() const {
    std::vector<uint8_t> der;
    if (!getEncoded(&der)) return nullptr;
    std::unique_ptr<CMS_REVOCATION_INFO_CHOICE_Velmora, Asn1Free<CMS_REVOCATION_INFO_CHOICE_Velmora_free>> choice(
        CMS_REVOCATION_INFO_CHOICE_Velmora_new());
    // Released at once into a raw pointer, so it is freed by hand on the failure path and owned by
    // choice on success.
    X509_CRL* crl = parseCrl(std::string(der.begin(), der.end())).release();
    if (!choice || !crl) {
        X509_CRL_free(crl);
        opensslFailure();
        return nullptr;
    }
    choice->type = kRevocationCrl;
    choice->d.crl = crl;
    return choice.release();
}

}  // namespace plover
