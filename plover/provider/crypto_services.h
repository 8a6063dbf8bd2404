#pragma once

#include <cstdint>
#include <string>
#include <vector>

// OpenSSL before the provider's declarations: some of their macros reuse OpenSSL type names.
#include <openssl/x509.h>

#include "provider/csp_api.h"

namespace plover {

class CryptoProxy;
class StlCryptoCert;

// What the checkers below the crypto manager (revocation evidence, path validation, timestamps,
// OCSP CertIDs) need of it: digests, raw signature checks and the bound provider library. They
// take this instead of the manager so they build and link without it.
class CryptoServices {
public:
    virtual ~CryptoServices() = default;

    // Digest of the data with the given provider, or the manager's, or any installed one that
    // knows the digest.
    virtual void hashImpl(HCRYPTPROV provider, const std::vector<uint8_t>& data, const std::string& digestOid,
                          std::vector<uint8_t>* out) = 0;
    // A raw signature (big-endian, as in DER) over the data with the certificate's key.
    virtual void verifySignature(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                                 const std::string& digestOid, StlCryptoCert* certificate) = 0;
    virtual CryptoProxy* proxy() const = 0;
};

}  // namespace plover
