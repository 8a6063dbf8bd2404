/*
 * Defines OpenSSL ASN.1 templates for the CAdES and CMS structures: hash references, certificate,
 * CRL and OCSP identifiers, revocation values, the archive time-stamp hash index and a SignedData
 * ContentInfo. PLOVER_CADES_TYPES expands IMPLEMENT_ASN1_FUNCTIONS over the listed types, which
 * generates the new, free, d2i and i2d functions that the helpers below call. The helpers encode a
 * value into a byte vector, build and read OTHER_HASH, and wrap or unwrap an OCSP response as
 * other revocation info. Objects they return belong to the caller, while the readers hand back
 * pointers into the structure they were given.
 */
#include "cms/cades_types.h"

#include <openssl/err.h>

#include "util/ossl_helpers.h"

// A SET OF whose members keep their order on the wire: a SEQUENCE OF under the universal SET tag.
#define PLOVER_ORDERED_SET_OF(stname, field, type) \
    ASN1_EX_TYPE(ASN1_TFLG_SEQUENCE_OF | ASN1_TFLG_IMPTAG | ASN1_TFLG_UNIVERSAL, V_ASN1_SET, stname, field, type)

// ---- hashes and identifiers ----

ASN1_SEQUENCE(OTHER_HASH_ALG_AND_VALUE) = {
    ASN1_OPT(OTHER_HASH_ALG_AND_VALUE, hashAlg, X509_ALGOR),
    ASN1_SIMPLE(OTHER_HASH_ALG_AND_VALUE, hash, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(OTHER_HASH_ALG_AND_VALUE)

ASN1_CHOICE(OTHER_HASH) = {
    ASN1_IMP(OTHER_HASH, value.otherHashValue, ASN1_OCTET_STRING, 0),
    ASN1_SIMPLE(OTHER_HASH, value.otherHashAlgAndValue, OTHER_HASH_ALG_AND_VALUE),
} ASN1_CHOICE_END(OTHER_HASH)

ASN1_SEQUENCE(ISSUER_SERIAL) = {
    ASN1_SEQUENCE_OF(ISSUER_SERIAL, issuer, GENERAL_NAME),
    ASN1_SIMPLE(ISSUER_SERIAL, serial, ASN1_INTEGER),
} ASN1_SEQUENCE_END(ISSUER_SERIAL)

ASN1_SEQUENCE(OTHER_CERT_ID) = {
    ASN1_SIMPLE(OTHER_CERT_ID, otherCertHash, OTHER_HASH),
    ASN1_OPT(OTHER_CERT_ID, issuerSerial, ISSUER_SERIAL),
} ASN1_SEQUENCE_END(OTHER_CERT_ID)

ASN1_ITEM_TEMPLATE(STACK_OF_OTHER_CERT_ID) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, certids, OTHER_CERT_ID)
ASN1_ITEM_TEMPLATE_END(STACK_OF_OTHER_CERT_ID)

// crlNumber is created with the value, but a CRL without a number leaves it null, and the encoder
// of OpenSSL 3 refuses a null mandatory field: it is optional on the wire, as in RFC 5126.
ASN1_SEQUENCE(CRL_IDENTIFIER) = {
    ASN1_SIMPLE(CRL_IDENTIFIER, crlIssuer, X509_NAME),
    ASN1_SIMPLE(CRL_IDENTIFIER, crlIssuedTime, ASN1_TIME),
    ASN1_OPT(CRL_IDENTIFIER, crlNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(CRL_IDENTIFIER)

ASN1_SEQUENCE(CRL_VALIDATED_ID) = {
    ASN1_SIMPLE(CRL_VALIDATED_ID, crlHash, OTHER_HASH),
    ASN1_SIMPLE(CRL_VALIDATED_ID, crlIdentifier, CRL_IDENTIFIER),
} ASN1_SEQUENCE_END(CRL_VALIDATED_ID)

ASN1_ITEM_TEMPLATE(STACK_OF_CRL_VALIDATED_ID) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, crlValidatedIds, CRL_VALIDATED_ID)
ASN1_ITEM_TEMPLATE_END(STACK_OF_CRL_VALIDATED_ID)

ASN1_SEQUENCE(CRL_LIST_ID) = {
    ASN1_SEQUENCE_OF(CRL_LIST_ID, crls, CRL_VALIDATED_ID),
} ASN1_SEQUENCE_END(CRL_LIST_ID)

ASN1_SEQUENCE(OCSP_IDENTIFIER) = {
    ASN1_SIMPLE(OCSP_IDENTIFIER, responderId, OCSP_RESPID),
    ASN1_SIMPLE(OCSP_IDENTIFIER, producedAt, ASN1_GENERALIZEDTIME),
} ASN1_SEQUENCE_END(OCSP_IDENTIFIER)

ASN1_SEQUENCE(OCSP_RESPONSES_ID) = {
    ASN1_SIMPLE(OCSP_RESPONSES_ID, ocspIdentifier, OCSP_IDENTIFIER),
    ASN1_SIMPLE(OCSP_RESPONSES_ID, ocspRepHash, OTHER_HASH),
} ASN1_SEQUENCE_END(OCSP_RESPONSES_ID)

ASN1_ITEM_TEMPLATE(STACK_OF_OCSP_RESPONSES_ID) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, ocspResponsesIds, OCSP_RESPONSES_ID)
ASN1_ITEM_TEMPLATE_END(STACK_OF_OCSP_RESPONSES_ID)

ASN1_SEQUENCE(OCSP_LIST_ID) = {
    ASN1_SEQUENCE_OF(OCSP_LIST_ID, ocspResponses, OCSP_RESPONSES_ID),
} ASN1_SEQUENCE_END(OCSP_LIST_ID)

ASN1_SEQUENCE(CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora) = {
    ASN1_SIMPLE(CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora, otherRevInfoFormat, ASN1_OBJECT),
    ASN1_OPT(CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora, otherRevInfo, ASN1_ANY),
} ASN1_SEQUENCE_END(CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora)

ASN1_SEQUENCE(CRL_OCSP_REF) = {
    ASN1_EXP_OPT(CRL_OCSP_REF, crlids, CRL_LIST_ID, 0),
    ASN1_EXP_OPT(CRL_OCSP_REF, ocspids, OCSP_LIST_ID, 1),
    ASN1_EXP_OPT(CRL_OCSP_REF, otherRev, CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora, 2),
} ASN1_SEQUENCE_END(CRL_OCSP_REF)

ASN1_ITEM_TEMPLATE(STACK_OF_CRL_OCSP_REF) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, crlsOcspsRef, CRL_OCSP_REF)
ASN1_ITEM_TEMPLATE_END(STACK_OF_CRL_OCSP_REF)

// ---- values ----

ASN1_ITEM_TEMPLATE(STACK_OF_X509_CRL) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, crls, X509_CRL)
ASN1_ITEM_TEMPLATE_END(STACK_OF_X509_CRL)

ASN1_ITEM_TEMPLATE(STACK_OF_OCSP_BASICRESP) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, ocsps, OCSP_BASICRESP)
ASN1_ITEM_TEMPLATE_END(STACK_OF_OCSP_BASICRESP)

ASN1_SEQUENCE(REVOCATION_VALUES) = {
    ASN1_EXP_SEQUENCE_OF_OPT(REVOCATION_VALUES, crlVals, X509_CRL, 0),
    ASN1_EXP_SEQUENCE_OF_OPT(REVOCATION_VALUES, ocspVals, OCSP_BASICRESP, 1),
} ASN1_SEQUENCE_END(REVOCATION_VALUES)

ASN1_SEQUENCE(OCSP_CERTID_Velmora) = {
    ASN1_EMBED(OCSP_CERTID_Velmora, hashAlgorithm, X509_ALGOR),
    ASN1_EMBED(OCSP_CERTID_Velmora, issuerNameHash, ASN1_OCTET_STRING),
    ASN1_EMBED(OCSP_CERTID_Velmora, issuerKeyHash, ASN1_OCTET_STRING),
    ASN1_EMBED(OCSP_CERTID_Velmora, serialNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(OCSP_CERTID_Velmora)

// ---- archive time-stamp hash index ----

ASN1_SEQUENCE(ATS_HASH_INDEX_V3) = {
    ASN1_SIMPLE(ATS_HASH_INDEX_V3, hashIndAlgorithm, X509_ALGOR),
    ASN1_SEQUENCE_OF(ATS_HASH_INDEX_V3, certificatesHashIndex, ASN1_OCTET_STRING),
    ASN1_SEQUENCE_OF(ATS_HASH_INDEX_V3, crlsHashIndex, ASN1_OCTET_STRING),
    ASN1_SEQUENCE_OF(ATS_HASH_INDEX_V3, unsignedAttrValuesHashIndex, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ATS_HASH_INDEX_V3)

// ---- CMS ContentInfo with SignedData ----

ASN1_SEQUENCE(CMS_OTHER_CERTIFICATE_FORMAT_Velmora) = {
    ASN1_SIMPLE(CMS_OTHER_CERTIFICATE_FORMAT_Velmora, otherCertFormat, ASN1_OBJECT),
    ASN1_OPT(CMS_OTHER_CERTIFICATE_FORMAT_Velmora, otherCert, ASN1_ANY),
} ASN1_SEQUENCE_END(CMS_OTHER_CERTIFICATE_FORMAT_Velmora)

ASN1_CHOICE(CMS_CERTIFICATE_CHOICES_Velmora) = {
    ASN1_SIMPLE(CMS_CERTIFICATE_CHOICES_Velmora, d.certificate, X509),
    ASN1_IMP(CMS_CERTIFICATE_CHOICES_Velmora, d.extendedCertificate, ASN1_SEQUENCE, 0),
    ASN1_IMP(CMS_CERTIFICATE_CHOICES_Velmora, d.v1AttrCert, ASN1_SEQUENCE, 1),
    ASN1_IMP(CMS_CERTIFICATE_CHOICES_Velmora, d.v2AttrCert, ASN1_SEQUENCE, 2),
    ASN1_IMP(CMS_CERTIFICATE_CHOICES_Velmora, d.other, CMS_OTHER_CERTIFICATE_FORMAT_Velmora, 3),
} ASN1_CHOICE_END(CMS_CERTIFICATE_CHOICES_Velmora)

// Fields of both forms, each optional: the older form's content starts with a SEQUENCE, RFC
// 5652's with the OID, so the decoder tells them apart by the first tag.
ASN1_SEQUENCE(CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora) = {
    ASN1_OPT(CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora, otherRIF, CMS_OTHER_REVOCATION_INFO_FORMAT_Velmora),
    ASN1_OPT(CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora, otherRevInfoFormat, ASN1_OBJECT),
    ASN1_OPT(CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora, otherRevInfo, ASN1_ANY),
} ASN1_SEQUENCE_END(CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora)

ASN1_CHOICE(CMS_REVOCATION_INFO_CHOICE_Velmora) = {
    ASN1_SIMPLE(CMS_REVOCATION_INFO_CHOICE_Velmora, d.crl, X509_CRL),
    ASN1_IMP(CMS_REVOCATION_INFO_CHOICE_Velmora, d.otherRIFseq, CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora, 1),
} ASN1_CHOICE_END(CMS_REVOCATION_INFO_CHOICE_Velmora)

ASN1_SEQUENCE(CMS_ISSUER_AND_SERIAL_NUMBER_Velmora) = {
    ASN1_SIMPLE(CMS_ISSUER_AND_SERIAL_NUMBER_Velmora, issuer, X509_NAME),
    ASN1_SIMPLE(CMS_ISSUER_AND_SERIAL_NUMBER_Velmora, serialNumber, ASN1_INTEGER),
} ASN1_SEQUENCE_END(CMS_ISSUER_AND_SERIAL_NUMBER_Velmora)

ASN1_CHOICE(CMS_SIGNER_IDENTIFIER_Velmora) = {
    ASN1_SIMPLE(CMS_SIGNER_IDENTIFIER_Velmora, d.issuerAndSerialNumber, CMS_ISSUER_AND_SERIAL_NUMBER_Velmora),
    ASN1_IMP(CMS_SIGNER_IDENTIFIER_Velmora, d.subjectKeyIdentifier, ASN1_OCTET_STRING, 0),
} ASN1_CHOICE_END(CMS_SIGNER_IDENTIFIER_Velmora)

static int signerInfoCallback(int operation, ASN1_VALUE** value, const ASN1_ITEM*, void*) {
    // FREE_POST runs after the template has freed every ASN.1 field, so only the signer
    // certificate, key and digest context are left, and the template knows nothing of them.
    if (operation == ASN1_OP_FREE_POST) {
        auto* info = reinterpret_cast<CMS_SIGNER_INFO_Velmora*>(*value);
        X509_free(info->signer);
        EVP_PKEY_free(info->pkey);
        // Returning 1 lets OpenSSL carry on with whatever operation called the callback, including
        // decode and encode, which this callback ignores.
        EVP_MD_CTX_free(info->mctx);
    }
    return 1;
}

// The callback is attached so that freeing a signer info also releases its non-ASN.1 members;
// signedAttrs and unsignedAttrs are implicit [0] and [1] and may be absent.
ASN1_SEQUENCE_cb(CMS_SIGNER_INFO_Velmora, signerInfoCallback) = {
    ASN1_EMBED(CMS_SIGNER_INFO_Velmora, version, INT32),
    ASN1_SIMPLE(CMS_SIGNER_INFO_Velmora, sid, CMS_SIGNER_IDENTIFIER_Velmora),
    ASN1_SIMPLE(CMS_SIGNER_INFO_Velmora, digestAlgorithm, X509_ALGOR),
    ASN1_IMP_SEQUENCE_OF_OPT(CMS_SIGNER_INFO_Velmora, signedAttrs, X509_ATTRIBUTE, 0),
    ASN1_SIMPLE(CMS_SIGNER_INFO_Velmora, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(CMS_SIGNER_INFO_Velmora, signature, ASN1_OCTET_STRING),
    ASN1_IMP_SEQUENCE_OF_OPT(CMS_SIGNER_INFO_Velmora, unsignedAttrs, X509_ATTRIBUTE, 1),
} ASN1_SEQUENCE_END_cb(CMS_SIGNER_INFO_Velmora, CMS_SIGNER_INFO_Velmora)

ASN1_NDEF_SEQUENCE(CMS_ENCAPSULATED_CONTENT_INFO_Velmora) = {
    ASN1_SIMPLE(CMS_ENCAPSULATED_CONTENT_INFO_Velmora, eContentType, ASN1_OBJECT),
    ASN1_NDEF_EXP_OPT(CMS_ENCAPSULATED_CONTENT_INFO_Velmora, eContent, ASN1_OCTET_STRING_NDEF, 0),
} ASN1_NDEF_SEQUENCE_END(CMS_ENCAPSULATED_CONTENT_INFO_Velmora)

ASN1_NDEF_SEQUENCE(CMS_SIGNED_DATA_Velmora) = {
    ASN1_EMBED(CMS_SIGNED_DATA_Velmora, version, INT32),
    PLOVER_ORDERED_SET_OF(CMS_SIGNED_DATA_Velmora, digestAlgorithms, X509_ALGOR),
    ASN1_SIMPLE(CMS_SIGNED_DATA_Velmora, encapContentInfo, CMS_ENCAPSULATED_CONTENT_INFO_Velmora),
    ASN1_IMP_SEQUENCE_OF_OPT(CMS_SIGNED_DATA_Velmora, certificates, CMS_CERTIFICATE_CHOICES_Velmora, 0),
    ASN1_IMP_SEQUENCE_OF_OPT(CMS_SIGNED_DATA_Velmora, crls, CMS_REVOCATION_INFO_CHOICE_Velmora, 1),
    PLOVER_ORDERED_SET_OF(CMS_SIGNED_DATA_Velmora, signerInfos, CMS_SIGNER_INFO_Velmora),
} ASN1_NDEF_SEQUENCE_END(CMS_SIGNED_DATA_Velmora)

ASN1_NDEF_SEQUENCE(CMS_SIGNED_CONTENT_INFO_Velmora) = {
    ASN1_SIMPLE(CMS_SIGNED_CONTENT_INFO_Velmora, contentType, ASN1_OBJECT),
    ASN1_NDEF_EXP(CMS_SIGNED_CONTENT_INFO_Velmora, signedData, CMS_SIGNED_DATA_Velmora, 0),
} ASN1_NDEF_SEQUENCE_END(CMS_SIGNED_CONTENT_INFO_Velmora)

#define PLOVER_IMPLEMENT_CADES_TYPE(T) IMPLEMENT_ASN1_FUNCTIONS(T)
PLOVER_CADES_TYPES(PLOVER_IMPLEMENT_CADES_TYPE)
#undef PLOVER_IMPLEMENT_CADES_TYPE

namespace plover {

// encode is an i2d-style function: given a null output pointer it returns the length, and
// otherwise it writes and returns the length. A null value returns false without calling
// opensslFailure, and out is changed only on success.
bool encodeAsn1(const void* value, int (*encode)(const void*, unsigned char**), std::vector<uint8_t>* out) {
    if (!value) return false;
    // The first pass only measures: for a 10-byte encoding it returns 10, which sizes the vector.
    int length = encode(value, nullptr);
    if (length <= 0) return opensslFailure();
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    unsigned char* p = bytes.data();
    // The second pass writes into the vector and advances p; a different count means the two
    // passes disagreed, so the bytes are not used.
    if (encode(value, &p) != length) return opensslFailure();
    *out = std::move(bytes);
    return true;
}

// Always builds the algorithm-and-value form, never the bare octet string, with the algorithm
// parameters left absent. It returns null on any failure, and the caller owns the result.
OTHER_HASH* newOtherHash(const std::string& digestOid, const std::vector<uint8_t>& hash) {
    // The flag 1 makes OBJ_txt2obj accept only dotted numeric text, so a short or long name is
    // refused.
    ASN1_OBJECT* oid = OBJ_txt2obj(digestOid.c_str(), 1);
    if (!oid) {
        opensslFailure();
        return nullptr;
    }
    std::unique_ptr<OTHER_HASH, Asn1Free<OTHER_HASH_free>> result(OTHER_HASH_new());
    // Each allocation runs only if the previous one worked, so the first null stops the chain and
    // the check below catches it.
    OTHER_HASH_ALG_AND_VALUE* pair = result ? OTHER_HASH_ALG_AND_VALUE_new() : nullptr;
    X509_ALGOR* algorithm = pair ? X509_ALGOR_new() : nullptr;
    // Until X509_ALGOR_set0 succeeds the OID is still owned here and is freed by hand, as are the
    // algorithm and the pair, which are not yet linked to result.
    if (!algorithm || !X509_ALGOR_set0(algorithm, oid, V_ASN1_UNDEF, nullptr)) {
        ASN1_OBJECT_free(oid);
        X509_ALGOR_free(algorithm);
        OTHER_HASH_ALG_AND_VALUE_free(pair);
        return nullptr;
    }
    // Once pair is linked into result, the unique_ptr owns the whole tree, so the early return
    // below frees everything through OTHER_HASH_free.
    result->type = kOtherHashAlgAndValue;
    result->value.otherHashAlgAndValue = pair;
    pair->hashAlg = algorithm;
    // pair->hash already exists because the generated constructor allocates every mandatory field,
    // so it only needs filling.
    if (!ASN1_OCTET_STRING_set(pair->hash, hash.data(), static_cast<int>(hash.size()))) return nullptr;
    return result.release();
}

// Reads either CHOICE form. For the bare octet string form, and for an algorithm-and-value pair
// with no algorithm, digestOid stays empty. value is written only when true is returned.
bool otherHashValue(const OTHER_HASH* hash, std::string* digestOid, std::vector<uint8_t>* value) {
    if (!hash) return false;
    const ASN1_OCTET_STRING* octets = nullptr;
    digestOid->clear();
    if (hash->type == kOtherHashValue) {
        octets = hash->value.otherHashValue;
    } else if (hash->type == kOtherHashAlgAndValue && hash->value.otherHashAlgAndValue) {
        const OTHER_HASH_ALG_AND_VALUE* pair = hash->value.otherHashAlgAndValue;
        // hashAlg is optional on the wire, so its absence is not an error; only an OID that fails
        // to convert is.
        if (pair->hashAlg && !asn1ObjectToOid(pair->hashAlg->algorithm, digestOid)) return false;
        octets = pair->hash;
    }
    // Covers an unknown CHOICE type and an empty alternative.
    if (!octets) return false;
    // Copies the octets, so the result outlives the OTHER_HASH.
    value->assign(ASN1_STRING_get0_data(octets), ASN1_STRING_get0_data(octets) + ASN1_STRING_length(octets));
    return true;
}

// Wraps a DER OCSPResponse as RFC 5652 other revocation info in the flat form, with format and
// info fields set directly. Returns null on failure, and the caller owns the choice.
CMS_REVOCATION_INFO_CHOICE_Velmora* newOcspRevocationChoice(const std::vector<uint8_t>& ocspResponseDer) {
    const unsigned char* p = ocspResponseDer.data();
    // Parsed only as a check, and the parsed copy is thrown away: the stored bytes are the input
    // as given.
    OCSP_RESPONSE* check = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(ocspResponseDer.size()));
    // p must land exactly at the end, so input with trailing bytes after one response is refused.
    bool whole = check && p == ocspResponseDer.data() + ocspResponseDer.size();
    OCSP_RESPONSE_free(check);
    if (!whole) {
        opensslFailure();
        return nullptr;
    }
    std::unique_ptr<CMS_REVOCATION_INFO_CHOICE_Velmora, Asn1Free<CMS_REVOCATION_INFO_CHOICE_Velmora_free>> choice(
        CMS_REVOCATION_INFO_CHOICE_Velmora_new());
    if (!choice) return nullptr;
    auto* other = CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora_new();
    // choice is still empty here, so the unique_ptr frees it alone.
    if (!other) return nullptr;
    // Setting the type and alternative before the remaining fields means any later return frees
    // other and whatever was already assigned to it, through choice.
    choice->type = kRevocationOther;
    choice->d.otherRIFseq = other;
    other->otherRevInfoFormat = OBJ_txt2obj(kOidOcspRevocationInfo, 1);
    // The response goes in as it is: an ASN1_TYPE holding a SEQUENCE keeps its encoding.
    ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    other->otherRevInfo = ASN1_TYPE_new();
    if (!other->otherRevInfoFormat || !sequence || !other->otherRevInfo ||
        !ASN1_STRING_set(sequence, ocspResponseDer.data(), static_cast<int>(ocspResponseDer.size()))) {
        ASN1_STRING_free(sequence);
        opensslFailure();
        return nullptr;
    }
    // ASN1_TYPE_set takes ownership of sequence, which from here is freed with the choice.
    ASN1_TYPE_set(other->otherRevInfo, V_ASN1_SEQUENCE, sequence);
    return choice.release();
}

// Returns pointers borrowed from choice, valid only while it lives. The nested otherRIF form,
// filled when the older encoding was decoded, wins over the flat fields. True means only that a
// format OID was found: info may still be null because it is optional.
bool otherRevocationInfo(const CMS_REVOCATION_INFO_CHOICE_Velmora* choice, const ASN1_OBJECT** format,
                         const ASN1_TYPE** info) {
    // A CRL alternative or an unfilled other alternative yields false, and format and info are
    // left untouched.
    if (!choice || choice->type != kRevocationOther || !choice->d.otherRIFseq) return false;
    const CMS_OTHER_REVOCATION_INFO_FORMAT_SEQ_Velmora* other = choice->d.otherRIFseq;
    if (other->otherRIF) {
        *format = other->otherRIF->otherRevInfoFormat;
        *info = other->otherRIF->otherRevInfo;
    } else {
        *format = other->otherRevInfoFormat;
        *info = other->otherRevInfo;
    }
    // format and info are set even on this false return, so callers should read them only after
    // true.
    return *format != nullptr;
}

}  // namespace plover
