#pragma once

#include <openssl/asn1.h>

#include <string>

#include "certs/stl_crypto_cert.h"
#include "util/date_point.h"
#include "util/ossl_helpers.h"

namespace plover::evidence {

// DER of an OpenSSL object through its i2d function; empty on failure.
template <typename T, typename Encode>
std::string toDer(T* object, Encode encode) {
    int n = object ? encode(object, nullptr) : 0;
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    return encode(object, &p) == n ? out : std::string();
}

// An ASN.1 time as a date; 0 when absent or unreadable.
inline DatePoint dateOf(const ASN1_TIME* time) {
    DatePoint d = 0;
    return time && asn1TimeToDate(time, &d) ? d : 0;
}

inline std::string certDer(const StlCryptoCert& cert) {
    return cert.der() ? std::string(reinterpret_cast<const char*>(cert.der()), cert.derLength()) : std::string();
}

}  // namespace plover::evidence
