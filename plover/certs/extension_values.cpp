/*
 * Reads single certificate extensions through OpenSSL's decoders: decodeWhole runs a d2i function
 * over the complete value and rejects trailing bytes, and each reader copies the decoded structure
 * into plain types before the OpenSSL object is freed. singleExtensionValue finds the one copy of
 * an extension in a parsed X509, so a caller can check presence and criticality before handing the
 * octets to a reader.
 */
#include "certs/extension_values.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>

#include "der/tlv.h"

namespace plover {

namespace {

// Decodes the whole value with d2i; null (and OpenSSL's error queue cleared) when it does not
// decode or leaves bytes over.
template <typename T>
std::unique_ptr<T, void (*)(T*)> decodeWhole(const uint8_t* value, size_t length,
                                             T* (*d2i)(T**, const unsigned char**, long), void (*release)(T*)) {
    std::unique_ptr<T, void (*)(T*)> out(nullptr, release);
    // A null, empty or over-LONG_MAX input returns the empty pointer before d2i runs, since d2i
    // takes a long length.
    if (!value || length == 0 || length > static_cast<size_t>(LONG_MAX)) return out;
    const unsigned char* p = value;
    out.reset(d2i(nullptr, &p, static_cast<long>(length)));
    // d2i advances p past what it parsed; any byte left means the value was not exactly one
    // structure, so the result is dropped.
    if (!out || p != value + length) {
        out.reset();
        ERR_clear_error();
    }
    return out;
}

}  // namespace

std::string oidText(const ASN1_OBJECT* oid) {
    std::string text;
    const unsigned char* content = OBJ_get0_data(oid);
    if (content) derOidToText(content, static_cast<unsigned>(OBJ_length(oid)), &text);
    return text;
}

bool readBasicConstraints(const uint8_t* value, size_t length, BasicConstraintsValue* out) {
    auto bc = decodeWhole(value, length, d2i_BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free);
    if (!bc) return false;
    BasicConstraintsValue v;
    v.isCa = bc->ca != 0;
    // pathLenConstraint is optional and without it pathLength stays -1; a value outside
    // 0..INT32_MAX fails the whole read and leaves out untouched.
    if (bc->pathlen) {
        int64_t n = 0;
        if (ASN1_INTEGER_get_int64(&n, bc->pathlen) != 1 || n < 0 || n > INT32_MAX) {
            ERR_clear_error();
            return false;
        }
        v.pathLength = static_cast<long>(n);
    }
    *out = v;
    return true;
}

bool readKeyUsage(const uint8_t* value, size_t length, uint32_t* flags) {
    auto bits = decodeWhole(value, length, d2i_ASN1_BIT_STRING, ASN1_BIT_STRING_free);
    if (!bits) return false;
    uint32_t f = 0;
    // ASN1_BIT_STRING_get_bit gives 0 for bits past the string's end, so a one-byte value sets at
    // most bits 0 to 7.
    for (int n = 0; n < 32; ++n)
        if (ASN1_BIT_STRING_get_bit(bits.get(), n)) f |= 1u << n;
    *flags = f;
    return true;
}

bool readExtendedKeyUsage(const uint8_t* value, size_t length, std::vector<std::string>* oids) {
    auto eku = decodeWhole(value, length, d2i_EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free);
    if (!eku) return false;
    // oids is cleared only after a successful decode, so on failure it keeps its earlier content.
    oids->clear();
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) oids->push_back(oidText(sk_ASN1_OBJECT_value(eku.get(), i)));
    return true;
}

bool readAuthorityInfoAccess(const uint8_t* value, size_t length, std::vector<AccessLocation>* out) {
    auto aia = decodeWhole(value, length, d2i_AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free);
    if (!aia) return false;
    out->clear();
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
        // Descriptions whose location is not a URI are skipped rather than failing the read.
        if (!ad->location || ad->location->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
        AccessLocation location;
        location.method = OBJ_obj2nid(ad->method);
        location.uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                            static_cast<size_t>(ASN1_STRING_length(uri)));
        out->push_back(std::move(location));
    }
    return true;
}

const ASN1_OCTET_STRING* singleExtensionValue(X509* cert, int nid, bool* present, bool* critical) {
    *present = false;
    if (critical) *critical = false;
    if (!cert) return nullptr;
    int at = X509_get_ext_by_NID(cert, nid, -1);
    // An absent extension returns with present false; from here on present is true even when the
    // value returned is null.
    if (at < 0) return nullptr;
    *present = true;
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    if (critical) *critical = X509_EXTENSION_get_critical(ext) != 0;
    // A repeated extension is ambiguous: neither copy is believed.
    if (X509_get_ext_by_NID(cert, nid, at) >= 0) return nullptr;
    return X509_EXTENSION_get_data(ext);
}

}  // namespace plover
