#pragma once

// The CAdES reference and value structures, the archive-time-stamp hash index, an OCSP CertID and
// a description of a CMS ContentInfo with SignedData, as OpenSSL ASN.1 items. Every type T has
// d2i_T, i2d_T, T_new and T_free with OpenSSL's usual ownership rules: a value owns everything
// its fields point to, and putting an object into a field or onto a stack hands it over.
//
// Some types keep the layout that signatures made by earlier versions of this system carry, which
// differs from RFC 5126 (noted at each type); reading and writing them the same way keeps those
// signatures readable.

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ossl_free.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---- hashes and identifiers ----

// hashAlg is OPTIONAL here (mandatory in RFC 5126).
struct OTHER_HASH_ALG_AND_VALUE {
    X509_ALGOR* hashAlg;
    ASN1_OCTET_STRING* hash;
};

// Selector 0: a bare hash written as [0] IMPLICIT OCTET STRING (RFC 5126 writes it untagged).
struct OTHER_HASH {
    int type;
    union {
        ASN1_OCTET_STRING* otherHashValue;
        OTHER_HASH_ALG_AND_VALUE* otherHashAlgAndValue;
    } value;
};
constexpr int kOtherHashValue = 0;
constexpr int kOtherHashAlgAndValue = 1;

struct ISSUER_SERIAL {
    STACK_OF(GENERAL_NAME)* issuer;
    ASN1_INTEGER* serial;
};

struct OTHER_CERT_ID {
    OTHER_HASH* otherCertHash;
    ISSUER_SERIAL* issuerSerial;  // OPTIONAL
};
DEFINE_STACK_OF(OTHER_CERT_ID)
// The value of the complete-certificate-references attribute.
typedef STACK_OF(OTHER_CERT_ID) STACK_OF_OTHER_CERT_ID;

// crlIssuedTime is a Time (UTCTime or GeneralizedTime). A new value has a crlNumber; a null one
// (a CRL without a number) is left out of the encoding.
struct CRL_IDENTIFIER {
    X509_NAME* crlIssuer;
    ASN1_TIME* crlIssuedTime;
    ASN1_INTEGER* crlNumber;
};

// crlIdentifier is mandatory.
struct CRL_VALIDATED_ID {
    OTHER_HASH* crlHash;
    CRL_IDENTIFIER* crlIdentifier;
};
DEFINE_STACK_OF(CRL_VALIDATED_ID)
typedef STACK_OF(CRL_VALIDATED_ID) STACK_OF_CRL_VALIDATED_ID;

struct CRL_LIST_ID {
    STACK_OF(CRL_VALIDATED_ID)* crls;
};

struct OCSP_IDENTIFIER {
    OCSP_RESPID* responderId;
    ASN1_GENERALIZEDTIME* producedAt;
};

// ocspRepHash is mandatory.
struct OCSP_RESPONSES_ID {
    OCSP_IDENTIFIER* ocspIdentifier;
    OTHER_HASH* ocspRepHash;
};
DEFINE_STACK_OF(OCSP_RESPONSES_ID)
typedef STACK_OF(OCSP_RESPONSES_ID) STACK_OF_OCSP_RESPONSES_ID;

struct OCSP_LIST_ID {
    STACK_OF(OCSP_RESPONSES_ID)* ocspResponses;
};

// otherRevInfoFormat, then otherRevInfo (OPTIONAL here).
struct CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora {
    ASN1_OBJECT* otherRevInfoFormat;
    ASN1_TYPE* otherRevInfo;
};

struct CRL_OCSP_REF {
    CRL_LIST_ID* crlids;                                 // [0] EXPLICIT OPTIONAL
    OCSP_LIST_ID* ocspids;                               // [1] EXPLICIT OPTIONAL
    CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora* otherRev;  // [2] EXPLICIT OPTIONAL
};
DEFINE_STACK_OF(CRL_OCSP_REF)
// The value of the complete-revocation-references attribute.
typedef STACK_OF(CRL_OCSP_REF) STACK_OF_CRL_OCSP_REF;

// ---- values ----

DEFINE_STACK_OF(OCSP_BASICRESP)
typedef STACK_OF(X509_CRL) STACK_OF_X509_CRL;
typedef STACK_OF(OCSP_BASICRESP) STACK_OF_OCSP_BASICRESP;

// The value of the revocation-values attribute; there is no otherRevVals field.
struct REVOCATION_VALUES {
    STACK_OF(X509_CRL)* crlVals;          // [0] EXPLICIT OPTIONAL
    STACK_OF(OCSP_BASICRESP)* ocspVals;   // [1] EXPLICIT OPTIONAL
};

// The CertID of RFC 6960; the structure holds the four objects themselves.
struct OCSP_CERTID_Velmora {
    X509_ALGOR hashAlgorithm;
    ASN1_OCTET_STRING issuerNameHash;
    ASN1_OCTET_STRING issuerKeyHash;
    ASN1_INTEGER serialNumber;
};

// ---- archive time-stamp hash index ----

DEFINE_STACK_OF(ASN1_OCTET_STRING)

// The value of ats-hash-index-v3 and of the older ats-hash-index; hashIndAlgorithm is always
// written (the DEFAULT sha256 case without it does not decode).
struct ATS_HASH_INDEX_V3 {
    X509_ALGOR* hashIndAlgorithm;
    STACK_OF(ASN1_OCTET_STRING)* certificatesHashIndex;
    STACK_OF(ASN1_OCTET_STRING)* crlsHashIndex;
    STACK_OF(ASN1_OCTET_STRING)* unsignedAttrValuesHashIndex;
};

// ---- CMS ContentInfo with SignedData ----
//
// The SETs of the SignedData (digest algorithms, certificates, revocation information, signers
// and both attribute sets) are kept in the order they were read and written back in that order:
// sorting them would reorder the signers and break signatures whose signed attributes were not
// sorted.

struct CMS_OTHER_CERTIFICATE_FORMAT_Velmora {
    ASN1_OBJECT* otherCertFormat;
    ASN1_TYPE* otherCert;  // OPTIONAL here
};

struct CMS_CERTIFICATE_CHOICES_Velmora {
    int type;
    union {
        X509* certificate;
        ASN1_STRING* extendedCertificate;  // [0] IMPLICIT, raw
        ASN1_STRING* v1AttrCert;           // [1] IMPLICIT, raw
        ASN1_STRING* v2AttrCert;           // [2] IMPLICIT, raw
        CMS_OTHER_CERTIFICATE_FORMAT_Velmora* other;  // [3] IMPLICIT
    } d;
};
DEFINE_STACK_OF(CMS_CERTIFICATE_CHOICES_Velmora)

// The content of an "other" revocation choice ([1] IMPLICIT). Two forms are read: RFC 5652's,
// where the format OID follows the [1] header directly (otherRevInfoFormat and otherRevInfo),
// and the older one of this system with the OID and the information inside one more SEQUENCE
// (otherRIF). Values made here use RFC 5652's form, which openssl and other CMS readers parse.
struct CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora {
    CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora* otherRIF;  // older form, OPTIONAL
    ASN1_OBJECT* otherRevInfoFormat;                     // RFC 5652 form, OPTIONAL
    ASN1_TYPE* otherRevInfo;                             // RFC 5652 form, OPTIONAL
};

struct CMS_REVOCATION_INFO_CHOICE_Velmora {
    int type;
    union {
        X509_CRL* crl;
        CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora* otherRIFseq;  // [1] IMPLICIT
    } d;
};
DEFINE_STACK_OF(CMS_REVOCATION_INFO_CHOICE_Velmora)
constexpr int kRevocationCrl = 0;
constexpr int kRevocationOther = 1;

struct CMS_ISSUER_AND_SERIAL_NUMBER_Velmora {
    X509_NAME* issuer;
    ASN1_INTEGER* serialNumber;
};

struct CMS_SIGNER_IDENTIFIER_Velmora {
    int type;
    union {
        CMS_ISSUER_AND_SERIAL_NUMBER_Velmora* issuerAndSerialNumber;
        ASN1_OCTET_STRING* subjectKeyIdentifier;  // [0] IMPLICIT
    } d;
};

// After the fields: a signer certificate, key, digest context and key context, null after
// decoding; freeing the value frees the certificate, the key and the digest context.
struct CMS_SIGNER_INFO_Velmora {
    int32_t version;
    CMS_SIGNER_IDENTIFIER_Velmora* sid;
    X509_ALGOR* digestAlgorithm;
    STACK_OF(X509_ATTRIBUTE)* signedAttrs;  // [0] IMPLICIT OPTIONAL
    X509_ALGOR* signatureAlgorithm;
    ASN1_OCTET_STRING* signature;
    STACK_OF(X509_ATTRIBUTE)* unsignedAttrs;  // [1] IMPLICIT OPTIONAL
    X509* signer;
    EVP_PKEY* pkey;
    EVP_MD_CTX* mctx;
    EVP_PKEY_CTX* pctx;
};
DEFINE_STACK_OF(CMS_SIGNER_INFO_Velmora)

struct CMS_ENCAPSULATED_CONTENT_INFO_Velmora {
    ASN1_OBJECT* eContentType;
    ASN1_OCTET_STRING* eContent;  // [0] EXPLICIT OPTIONAL
};

struct CMS_SIGNED_DATA_Velmora {
    int32_t version;
    STACK_OF(X509_ALGOR)* digestAlgorithms;
    CMS_ENCAPSULATED_CONTENT_INFO_Velmora* encapContentInfo;
    STACK_OF(CMS_CERTIFICATE_CHOICES_Velmora)* certificates;  // [0] IMPLICIT OPTIONAL
    STACK_OF(CMS_REVOCATION_INFO_CHOICE_Velmora)* crls;       // [1] IMPLICIT OPTIONAL
    STACK_OF(CMS_SIGNER_INFO_Velmora)* signerInfos;
};

struct CMS_SIGNED_CONTENT_INFO_Velmora {
    ASN1_OBJECT* contentType;
    CMS_SIGNED_DATA_Velmora* signedData;  // [0] EXPLICIT
};

#define PLOVER_CADES_TYPES(X)                       \
    X(OTHER_HASH_ALG_AND_VALUE)                     \
    X(OTHER_HASH)                                   \
    X(ISSUER_SERIAL)                                \
    X(OTHER_CERT_ID)                                \
    X(STACK_OF_OTHER_CERT_ID)                       \
    X(CRL_IDENTIFIER)                               \
    X(CRL_VALIDATED_ID)                             \
    X(STACK_OF_CRL_VALIDATED_ID)                    \
    X(CRL_LIST_ID)                                  \
    X(OCSP_IDENTIFIER)                              \
    X(OCSP_RESPONSES_ID)                            \
    X(STACK_OF_OCSP_RESPONSES_ID)                   \
    X(OCSP_LIST_ID)                                 \
    X(CRL_OCSP_REF)                                 \
    X(STACK_OF_CRL_OCSP_REF)                        \
    X(STACK_OF_X509_CRL)                            \
    X(STACK_OF_OCSP_BASICRESP)                      \
    X(REVOCATION_VALUES)                            \
    X(OCSP_CERTID_Velmora)                          \
    X(ATS_HASH_INDEX_V3)                            \
    X(CMS_OTHER_CERTIFICATE_FORMAT_Velmora)         \
    X(CMS_CERTIFICATE_CHOICES_Velmora)              \
    X(CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora)     \
    X(CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora) \
    X(CMS_REVOCATION_INFO_CHOICE_Velmora)           \
    X(CMS_ISSUER_AND_SERIAL_NUMBER_Velmora)         \
    X(CMS_SIGNER_IDENTIFIER_Velmora)                \
    X(CMS_SIGNER_INFO_Velmora)                      \
    X(CMS_ENCAPSULATED_CONTENT_INFO_Velmora)        \
    X(CMS_SIGNED_DATA_Velmora)                      \
    X(CMS_SIGNED_CONTENT_INFO_Velmora)

#define PLOVER_DECLARE_CADES_TYPE(T) DECLARE_ASN1_FUNCTIONS(T)
PLOVER_CADES_TYPES(PLOVER_DECLARE_CADES_TYPE)
#undef PLOVER_DECLARE_CADES_TYPE

namespace plover {

// The DER of a value through its encode function: encoded twice (length, then bytes); false and
// OpenSSL's error queue drained (opensslFailure) when the encoder fails or gives nothing.
bool encodeAsn1(const void* value, int (*encode)(const void*, unsigned char**), std::vector<uint8_t>* out);
template <typename T>
bool encodeItem(const T* value, int (*encode)(const T*, unsigned char**), std::vector<uint8_t>* out) {
    return encodeAsn1(value, reinterpret_cast<int (*)(const void*, unsigned char**)>(encode), out);
}

// A value decoded from the whole of `der` (trailing bytes refused); null when it does not parse.
template <typename T>
T* decodeItem(const std::vector<uint8_t>& der, T* (*decode)(T**, const unsigned char**, long), void (*release)(T*)) {
    const unsigned char* p = der.data();
    T* value = decode(nullptr, &p, static_cast<long>(der.size()));
    if (value && p != der.data() + der.size()) {
        release(value);
        return nullptr;
    }
    return value;
}

// Owning pointer for any of the types: std::unique_ptr<T, Asn1Free<T_free>>.
template <auto FreeFn>
using Asn1Free = ossl::Free<FreeFn>;

// An OTHER_HASH of the second kind: the digest's AlgorithmIdentifier (OID without parameters)
// and the hash. Null when the OID is no dotted OID.
OTHER_HASH* newOtherHash(const std::string& digestOid, const std::vector<uint8_t>& hash);
// The hash of either kind, and the algorithm's dotted OID (empty for the bare kind).
bool otherHashValue(const OTHER_HASH* hash, std::string* digestOid, std::vector<uint8_t>* value);

// id-ri-ocsp-response (RFC 5940).
constexpr const char* kOidOcspRevocationInfo = "1.3.6.1.5.5.7.16.2";
// A revocation choice holding an OCSPResponse in RFC 5940's form; null when the bytes are no
// OCSPResponse.
CMS_REVOCATION_INFO_CHOICE_Velmora* newOcspRevocationChoice(const std::vector<uint8_t>& ocspResponseDer);
// The format and the information of an "other" revocation choice in either form; false for a CRL
// or an empty choice.
bool otherRevocationInfo(const CMS_REVOCATION_INFO_CHOICE_Velmora* choice, const ASN1_OBJECT** format,
                         const ASN1_TYPE** info);

}  // namespace plover
