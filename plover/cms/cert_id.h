#pragma once

#include <string>

namespace plover {

class CryptoServices;

// The DER of the OCSP CertID (RFC 6960) of a certificate: the digest of the issuer's subject name
// and of its public key bits with the given digest (its AlgorithmIdentifier with NULL parameters,
// as OCSP requests carry it), and the certificate's serial number. Raises 0x80092FF9 when either
// certificate does not parse.
std::string makeOcspCertId(CryptoServices& manager, const std::string& certificateDer, const std::string& issuerDer,
                           const std::string& digestOid);

}  // namespace plover
