#pragma once

#include <string>
#include <vector>

namespace plover {

class CryptoServices;

namespace status {
constexpr int kArchiveTimestampInvalid = static_cast<int>(0xF1400002);
constexpr int kCadesCheckFailed = static_cast<int>(0xF14F0001);
}  // namespace status

// The full check of a signature whose CMS signatures have verified (der: the ContentInfo;
// verifiedSigners: the certificate whose key verified each SignerInfo, in order). For every
// signer: each archive-time-stamp-v3 token verified against the signer (else 0xF1400002); the
// timestamps it carries verified and their time taken as the check time (now without any); then
// the certificate that verified the signer and the certificates of the timestamp authorities
// judged at that time: a path to a trusted root, every element valid and not revoked by the
// signature's own evidence or by OCSP and CRLs fetched, the signer's key usage allowing
// signatures and each authority's certificate made for time-stamping (else 0xF14F0001). Raises
// StlCryptoException.
void checkCadesSigners(CryptoServices& manager, const std::string& der,
                       const std::vector<std::string>& verifiedSigners);

}  // namespace plover
