#pragma once

// OpenSSL's X.509 declarations come before the provider's, whose macros would change them.
#include <openssl/x509.h>

#include <cstdint>
#include <functional>

#include "provider/crypto_proxy.h"

namespace plover {

// The signature searches' common walk: the first element of the container whose subject equals
// the name and that accept (when given) takes, as a new context; the lines around it. With
// `likely`, the namesakes it holds likely are offered to accept first, each group in the
// container's order.
PCCERT_CONTEXT searchCertificateContainer(CryptoProxy* proxy, const uint8_t* data, unsigned length,
                                          const char* containerPath, const uint8_t* name, unsigned nameLength,
                                          const std::function<bool(const uint8_t*, unsigned)>& accept,
                                          const char* opening, const char* closing,
                                          const std::function<bool(const uint8_t*, unsigned)>& likely = {});

}  // namespace plover
