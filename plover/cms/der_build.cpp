/*
 * Builds DER encodings as strings. tlv prepends a header to ready content, and the other writers
 * either wrap their value with it or take OpenSSL's encoding, so a nested structure is made by
 * passing one result into the next. Failures raise StlCryptoException with a status word.
 */
#include "cms/der_build.h"

#include <openssl/asn1.h>

#include <memory>

#include "der/tlv.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover::derb {

std::string tlv(uint8_t tag, const std::string& content) {
    // The header goes into a fixed buffer; n is the number of bytes writeDerHeader wrote there.
    uint8_t header[kMaxDerHeader];
    size_t n = writeDerHeader(&tag, 1, content.size(), header);
    return std::string(reinterpret_cast<const char*>(header), n) + content;
}

std::string sequence(const std::string& content) { return tlv(0x30, content); }

std::string octets(const uint8_t* data, size_t length) {
    return tlv(0x04, std::string(reinterpret_cast<const char*>(data), length));
}

std::string oid(const std::string& dotted) {
    std::vector<uint8_t> der;
    if (!encodeDerOid(dotted, &der)) throw StlCryptoException(status::kUnknownAlgorithm);
    return std::string(der.begin(), der.end());
}

std::string algorithm(const std::string& dotted) { return sequence(oid(dotted)); }

std::string time(int64_t unixSeconds) {
    // ASN1_TIME_set picks UTCTime inside 1950..2049 and GeneralizedTime outside, as CMS asks.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_set(nullptr, static_cast<time_t>(unixSeconds)),
                                                            ASN1_TIME_free);
    if (!t) throw StlCryptoException(status::kBadTime);
    // Two passes: with a null output the call only reports the encoded size, and the second call
    // writes into a string of exactly that size.
    int n = i2d_ASN1_TIME(t.get(), nullptr);
    if (n <= 0) throw StlCryptoException(status::kBadTime);
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    i2d_ASN1_TIME(t.get(), &p);
    return out;
}

}  // namespace plover::derb
