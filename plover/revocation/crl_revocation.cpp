#include "revocation/crl_revocation.h"

#include <openssl/x509v3.h>

#include <memory>

#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "managers/crypto_manager.h"
#include "revocation/ocsp_revocation.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

struct CrlDeleter {
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;

CrlPtr parseCrl(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return CrlPtr(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

template <typename T>
std::string toDer(T* object, int (*encode)(T*, unsigned char**)) {
    int n = object ? encode(object, nullptr) : 0;
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    return encode(object, &p) == n ? out : std::string();
}

int encodeName(X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); }
int encodeTime(ASN1_TIME* t, unsigned char** p) { return i2d_ASN1_TIME(t, p); }
int encodeInteger(ASN1_INTEGER* i, unsigned char** p) { return i2d_ASN1_INTEGER(i, p); }

DatePoint dateOf(const ASN1_TIME* time) {
    DatePoint d = 0;
    return time && asn1TimeToDate(time, &d) ? d : 0;
}

}  // namespace

int checkCrlEvidence(StlCryptoManager& manager, const std::string& crlDer, const StlCryptoCert& issuer, DatePoint time) {
    CrlPtr crl = parseCrl(crlDer);
    X509* ca = issuer.getX509();
    if (!crl || !ca) return status::kNotCertificate;
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca)) != 0) return status::kCrlWrongIssuer;
    // A key identifier, when the CRL names one, must be the issuer's.
    int critical = 0;
    std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> aki(
        static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl.get(), NID_authority_key_identifier, &critical, nullptr)),
        AUTHORITY_KEYID_free);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca);
    if (aki && aki->keyid && ski && ASN1_STRING_cmp(aki->keyid, ski) != 0) return status::kCrlWrongIssuer;

    // The signed bytes as they arrived, not a re-encoding.
    DerSpan tbs;
    if (!findSpan(crlDer, "30/30", &tbs)) return status::kNotCertificate;
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_CRL_get0_signature(crl.get(), &signature, &algorithm);
    std::string oid;
    if (!signature || !algorithm || !asn1ObjectToOid(algorithm->algorithm, &oid)) return status::kBadSignatureRaw;
    std::string digest = digestForSignatureAlgorithm(oid);
    if (digest.empty()) return status::kUnknownAlgorithm;
    std::string signedBytes = tlvBytes(crlDer, tbs);
    const unsigned char* bits = ASN1_STRING_get0_data(signature);
    StlCryptoCert signer(issuer);
    try {
        manager.verifySignature(std::vector<uint8_t>(signedBytes.begin(), signedBytes.end()),
                                std::vector<uint8_t>(bits, bits + ASN1_STRING_length(signature)), digest, &signer);
    } catch (const StlCryptoException& e) {
        return e.code() == status::kUnknownAlgorithm ? e.code() : status::kBadSignatureRaw;
    }

    DatePoint at = time ? time : currentUtcDate();
    constexpr DatePoint skew = kEvidenceSkewSeconds * kTicksPerSecond;
    DatePoint thisUpdate = dateOf(X509_CRL_get0_lastUpdate(crl.get()));
    DatePoint nextUpdate = dateOf(X509_CRL_get0_nextUpdate(crl.get()));
    if (!thisUpdate || at + skew < thisUpdate) return status::kEvidenceExpired;
    if (nextUpdate && at - skew >= nextUpdate) return status::kEvidenceExpired;
    return 0;
}

int CRLRevocationData::checkEvidence(StlCryptoManager& manager, const StlCryptoCert& issuer, DatePoint time) const {
    std::vector<uint8_t> der;
    if (!getEncoded(&der)) return status::kNotCertificate;
    return checkCrlEvidence(manager, std::string(der.begin(), der.end()), issuer, time);
}

bool CRLRevocationData::addReference(StlCryptoManager& manager, const std::string& hashOid, CrlOcspRef* ref) {
    std::vector<uint8_t> der;
    if (!ref || !getEncoded(&der)) return false;
    CrlPtr crl = parseCrl(std::string(der.begin(), der.end()));
    if (!crl) return opensslFailure();
    std::string identifier = toDer(X509_CRL_get_issuer(crl.get()), encodeName) +
                             toDer(const_cast<ASN1_TIME*>(X509_CRL_get0_lastUpdate(crl.get())), encodeTime);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr)), ASN1_INTEGER_free);
    if (number) identifier += toDer(number.get(), encodeInteger);
    std::string hash;
    if (!makeOtherHash(manager, der, hashOid, &hash)) return false;
    if (!ref->crlIds) ref->crlIds.emplace();
    ref->crlIds->push_back(derb::sequence(hash + derb::sequence(identifier)));
    return true;
}

std::string CRLRevocationData::toRevocationInfoChoice() const {
    std::vector<uint8_t> der;
    if (!getEncoded(&der) || !parseCrl(std::string(der.begin(), der.end()))) return {};
    return std::string(der.begin(), der.end());
}

}  // namespace plover
