#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "path/path_validator.h"

namespace plover {

class CryptoServices;

// The judgement of one certificate of a signature at a time, for signature checks: a path to a
// trusted root (issuers from the signature's certificates and certificate-values, the stores and
// AIA downloads), every certificate valid at the time and not revoked by the evidence found
// (the signature's own OCSP answers and CRLs first, then OCSP responders and CRL downloads as the
// options allow). 0 or the first failure's status (0x800B0109 untrusted root, 0x800B010A no
// path, 0x800B010C revoked, 0x800B0101 expired, 0x11200001 not yet valid, 0x11200006 no usable
// CRL, ...). signature: the ContentInfo DER, or empty; signerInfo: the SignerInfo the
// certificate signed, or empty for the signature's first. Results are kept for six minutes in
// the process-wide validation cache, keyed with the signature's material.
int validateCertificateAt(CryptoServices& manager, const std::string& certificate, const std::string& signature,
                          const std::string& signerInfo, time_t checkTime, uint32_t options = valopt::kFull);

}  // namespace plover
