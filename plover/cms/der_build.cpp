#include "cms/der_build.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <memory>

#include "util/status.h"

namespace plover::derb {

std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else {
        std::string len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(0x80 | len.size()));
        out += len;
    }
    return out + content;
}

std::string sequence(const std::string& content) { return tlv(0x30, content); }

std::string octets(const uint8_t* data, size_t length) {
    return tlv(0x04, std::string(reinterpret_cast<const char*>(data), length));
}

std::string oid(const std::string& dotted) {
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(dotted.c_str(), 1), ASN1_OBJECT_free);
    if (!object) throw StlCryptoException(status::kUnknownAlgorithm);
    int n = i2d_ASN1_OBJECT(object.get(), nullptr);
    if (n <= 0) throw StlCryptoException(status::kUnknownAlgorithm);
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    i2d_ASN1_OBJECT(object.get(), &p);
    return out;
}

std::string algorithm(const std::string& dotted) { return sequence(oid(dotted)); }

std::string time(int64_t unixSeconds) {
    // ASN1_TIME_set picks UTCTime inside 1950..2049 and GeneralizedTime outside, as CMS asks.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_set(nullptr, static_cast<time_t>(unixSeconds)),
                                                            ASN1_TIME_free);
    if (!t) throw StlCryptoException(status::kBadTime);
    int n = i2d_ASN1_TIME(t.get(), nullptr);
    if (n <= 0) throw StlCryptoException(status::kBadTime);
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    i2d_ASN1_TIME(t.get(), &p);
    return out;
}

}  // namespace plover::derb
