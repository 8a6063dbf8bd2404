#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "managers/crypto_manager.h"
#include "provider/win_certificate.h"

namespace plover {

// Signature types the sign operations take: 0 plain SignedData, 1 CAdES-BES, 2/3/8/10 a BES raised
// to a higher level afterwards.
bool isSignatureTypeAccepted(int type);
// The dotted OID of the certificate's public-key algorithm; empty when the DER is no certificate.
std::string publicKeyAlgorithmOid(const std::string& certificateDer);
// Base64 from the page, decoded whole; a text refused as base64 raises 87 (invalid parameter),
// never used in part.
std::string decodePageBase64(const char16_t* text, size_t count);
// The same for bytes the caller decoded: moved out, or 87 when their text did not decode.
std::string decodePageBase64(DecodedBase64&& decoded);
// A data file named by the page, whole.
std::string readDataFile(const std::u16string& path);
bool isEnhancedSignatureType(int type);

// The certificates a new SignedData carries by InclSignerCert, in path order: none (1), the
// signer's own (2: its wrapper copied, holding its own reference to the context), its path
// without (3) or with (4) the last element; any other value none.
std::list<WinCertificate> signatureCertificateSet(const StlCryptoManager& manager, const WinCertificate& signer,
                                                  int inclSignerCert);

// The DER of a SigningCertificateV2 naming the signer certificate by its digest (with the
// algorithm always written out) and its issuer and serial number.
void makeSigningCertificateV2Attribute(StlCryptoManager& manager, HCRYPTPROV provider, const std::string& signerDer,
                                       const std::string& digestOid, std::vector<uint8_t>* out);

// Writes the signature as lower-case hexadecimal text at the offset of an existing regular file
// (anything else raises 0x80092FD9). The text must lie inside the file and outside every signed
// range; otherwise nothing is written and 87 (invalid parameter) is raised.
bool writeSignatureHexToFile(const std::u16string& path, uint64_t offset, const std::string& signature,
                             const std::vector<ByteRange>& signedRanges);

}  // namespace plover
