/*
 * Wraps the OpenSSL calls the library uses for DER: encoding certificates, CRLs, ASN.1 values,
 * integers and OIDs into byte vectors, checking TLV headers, building algorithm identifiers, and
 * converting between ASN.1 times, DatePoint and time_t. Encoders fail by returning
 * opensslFailure(), which empties OpenSSL's error queue. Header checks and algorithm setup raise
 * StlCryptoException instead.
 */
#include "util/ossl_helpers.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>

#include "util/status.h"

namespace plover {

namespace {

// Calls i2d twice: with a null buffer it returns the length, then it writes into the resized
// vector through a copy of the pointer, which i2d advances. A second length that differs from the
// first counts as failure.
template <typename T, typename Encoder>
bool encodeWith(T* value, Encoder i2d, std::vector<uint8_t>* out) {
    if (!value) return opensslFailure();
    int size = i2d(value, nullptr);
    if (size <= 0) return opensslFailure();
    out->resize(static_cast<size_t>(size));
    unsigned char* p = out->data();
    if (i2d(value, &p) != size) return opensslFailure();
    return true;
}

}  // namespace

// The queued errors are printed into a memory BIO that is freed at once, then the queue is
// cleared; returning false lets callers write return opensslFailure().
bool opensslFailure() {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio) {
        ERR_print_errors(bio);
        BIO_free(bio);
    }
    ERR_clear_error();
    return false;
}

bool encodeX509(X509* cert, std::vector<uint8_t>* out) { return encodeWith(cert, i2d_X509, out); }
bool encodeX509Crl(X509_CRL* crl, std::vector<uint8_t>* out) { return encodeWith(crl, i2d_X509_CRL, out); }
bool encodeAsn1Type(ASN1_TYPE* value, std::vector<uint8_t>* out) {
    return encodeWith(value, i2d_ASN1_TYPE, out);
}

bool encodeDerInteger(int64_t value, std::vector<uint8_t>* out) {
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> n(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    if (!n || !ASN1_INTEGER_set_int64(n.get(), value)) return opensslFailure();
    return encodeWith(n.get(), i2d_ASN1_INTEGER, out);
}

bool encodeDerOid(const std::string& dotted, std::vector<uint8_t>* out) {
    // With no_name set to 1, OBJ_txt2obj accepts only dotted numbers; setAlgorithmOid passes 0 and
    // so also accepts names.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> o(OBJ_txt2obj(dotted.c_str(), 1),
                                                                ASN1_OBJECT_free);
    if (!o) return opensslFailure();
    return encodeWith(o.get(), i2d_ASN1_OBJECT, out);
}

bool getDerContentRange(const std::vector<uint8_t>& der, size_t* headerLength, long* contentLength) {
    if (der.empty()) return false;
    const unsigned char* p = der.data();
    long length = 0;
    int tag = 0, cls = 0;
    long available = der.size() > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(der.size());
    int rc = ASN1_get_object(&p, &length, &tag, &cls, available);
    // Bit 0x80 of the result is OpenSSL's error flag; the error it queued is cleared before
    // raising.
    if (rc & 0x80) {
        ERR_clear_error();
        throw StlCryptoException(status::kBadDerHeader);
    }
    *headerLength = static_cast<size_t>(p - der.data());
    // The declared length must fit after the header: in a 10-byte buffer with a 2-byte header, a
    // length of 8 passes and 9 raises.
    if (static_cast<size_t>(length) > der.size() - *headerLength) throw StlCryptoException(status::kBadDerHeader);
    *contentLength = length;
    return true;
}

// Parses the identifier and length bytes by hand without reading past length. With tag 0x30, the
// bytes 30 03 02 01 05 give packed 0x30, length byte 3 and 3 bytes left, so the check holds.
bool isDerTlv(const uint8_t* data, unsigned length, unsigned tag) {
    if (!data || length == 0) return false;
    size_t p = 0;
    uint64_t packed = data[p++];
    // Low five bits all set begin a high tag number: following bytes are appended while their top
    // bit is set, up to eight tag bytes in all.
    if ((packed & 0x1F) == 0x1F) {
        for (;;) {
            if (p >= length || p >= 8) return false;
            uint8_t b = data[p++];
            packed = (packed << 8) | b;
            if (!(b & 0x80)) break;
        }
    }
    if (packed == 0) return false;
    if (tag != 0 && packed != tag) return false;
    if (p >= length) return false;
    uint8_t first = data[p++];
    uint64_t available = length - p;
    if (first < 0x80) return first <= available;
    // The indefinite form is accepted only when the buffer ends in two zero bytes, the
    // end-of-contents marker.
    if (first == 0x80) return available >= 2 && data[length - 1] == 0 && data[length - 2] == 0;
    unsigned count = first - 0x80u;
    if (count > 8 || count > available) return false;
    uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (value >> 56) return false;  // more than fits any buffer
        value = (value << 8) | data[p++];
    }
    // For 30 82 01 00, count is 2 and value 0x100, so at least 256 bytes must follow the length
    // bytes.
    return value <= available - count;
}

void setAlgorithmOid(X509_ALGOR* algorithm, const std::string& oid) {
    ASN1_OBJECT* object = OBJ_txt2obj(oid.c_str(), 0);
    if (!object) {
        opensslFailure();
        throw StlCryptoException(status::kUnknownAlgorithm);
    }
    const ASN1_OBJECT* oldObject = nullptr;
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&oldObject, &parameterType, &parameter, algorithm);
    // Type 0 keeps whatever parameters are there; UNDEF keeps there being none.
    if (!X509_ALGOR_set0(algorithm, object, parameterType == V_ASN1_UNDEF ? V_ASN1_UNDEF : 0, nullptr)) {
        // X509_ALGOR_set0 takes the object only on success, so it is freed here on failure.
        ASN1_OBJECT_free(object);
        opensslFailure();
        throw StlCryptoException(status::kUnknownAlgorithm);
    }
}

// On any failure the new identifier is freed before the exception goes on, so the caller gets
// either a whole identifier or nothing.
X509_ALGOR* newAlgorithmIdentifier(const std::string& oid) {
    X509_ALGOR* algorithm = X509_ALGOR_new();
    if (!algorithm) throw std::bad_alloc();
    try {
        setAlgorithmOid(algorithm, oid);
    } catch (...) {
        X509_ALGOR_free(algorithm);
        throw;
    }
    return algorithm;
}

bool asn1ObjectToOid(const ASN1_OBJECT* object, std::string* out) {
    // The first call measures the dotted text; the second writes it with room for the NUL, which
    // the resize then drops.
    int length = OBJ_obj2txt(nullptr, 0, object, 1);
    if (length <= 0 || length >= 0x7FFFFFFF) return opensslFailure();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    OBJ_obj2txt(&text[0], length + 1, object, 1);
    text.resize(static_cast<size_t>(length));
    *out = text;
    return true;
}

bool asn1TimeToDate(const ASN1_TIME* time, DatePoint* out) {
    if (!time) return false;
    struct tm tm {};
    if (!ASN1_TIME_to_tm(time, &tm)) return opensslFailure();
    *out = dateFromTm(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return true;
}

// The fields hold a calendar year and a 1-based month, which become struct tm's years since 1900
// and 0-based month; timegm reads them as UTC.
time_t dateToTimeT(DatePoint date) {
    int f[6];
    dateToFields(date, f);
    struct tm tm {};
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    return timegm(&tm);
}

void dateToFields(DatePoint date, int fields[6]) {
    splitDateTime(date, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5]);
}

// Orders by the raw 64-bit value of each DatePoint, giving -1, 0 or 1.
int compareDates(const DatePoint* a, const DatePoint* b) {
    auto x = static_cast<uint64_t>(*a), y = static_cast<uint64_t>(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace plover
