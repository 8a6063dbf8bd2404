#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plover {

class CryptoServices;

namespace status {
constexpr int kNoContent = 259;
constexpr int kBadMessage = static_cast<int>(0x8009200D);       // CRYPT_E_BAD_MSG
constexpr int kNoSigner = static_cast<int>(0x8009200E);         // CRYPT_E_NO_SIGNER
constexpr int kIssuerSerial = static_cast<int>(0x8009100D);     // CRYPT_E_ISSUER_SERIALNUMBER
constexpr int kSignerNotFound = static_cast<int>(0x8009100E);   // CRYPT_E_SIGNER_NOT_FOUND
constexpr int kAttributeNotFound = static_cast<int>(0x80092004);
constexpr int kHashValue = static_cast<int>(0x80091007);        // CRYPT_E_HASH_VALUE
constexpr int kMissingPublicKey = static_cast<int>(0x8009202C);
constexpr int kBadSignatureRaw = static_cast<int>(0x80090006);  // NTE_BAD_SIGNATURE
constexpr int kBadSignature = static_cast<int>(0x80092FDB);
constexpr int kNoEmbeddedData = static_cast<int>(0xF1400005);
}  // namespace status

// One TLV found in a byte string: where it starts and where its content lies.
struct DerSpan {
    size_t offset = 0;
    size_t contentOffset = 0;
    size_t contentLength = 0;
    size_t end = 0;  // one past the TLV, end-of-contents included
};

// The element a DER path addresses inside bytes[from, to); false when there is none.
bool findSpan(const std::string& bytes, const char* path, DerSpan* out, size_t from = 0, size_t to = std::string::npos);
// The elements directly inside a constructed element, in order.
std::vector<DerSpan> childrenOf(const std::string& bytes, const DerSpan& parent);
inline std::string tlvBytes(const std::string& bytes, const DerSpan& s) { return bytes.substr(s.offset, s.end - s.offset); }
inline std::string contentBytes(const std::string& bytes, const DerSpan& s) {
    return bytes.substr(s.contentOffset, s.contentLength);
}
// The subject of a certificate (DER) as text (derNameToText's form); empty when it has none.
std::string certificateSubjectText(const std::string& certificateDer);

// Signature input in any accepted form (DER, or base64 / PEM text of it) as DER.
std::string signatureToDer(const std::string& bytes);
// The same, moving DER bytes through instead of copying them.
std::string signatureToDer(std::string&& bytes);
// The encapsulated content of a SignedData (primitive or chunked OCTET STRING); false when absent.
bool embeddedContent(const std::string& der, std::string* out);
// Where the encapsulated content lies in the message when it is one primitive OCTET STRING (the
// usual DER form): read in place, not copied. False for chunked or absent content.
bool embeddedContentSpan(const std::string& der, size_t* offset, size_t* length);
// The encapsulated content taken out of the message's own buffer (moved to its front and the rest
// cut off) when it lies there in one piece, else copied out; false when absent. `der` is consumed.
bool takeEmbeddedContent(std::string&& der, std::string* out);

// Verifies every SignerInfo of the SignedData over the content (null: the encapsulated one).
// Returns 0 or the first failure's status; the certificates of the signers found are appended in
// SignerInfo order.
int verifySignatures(CryptoServices& manager, const std::string& der, const std::string* content,
                     std::vector<std::string>* signerCertificates, int* failedSigner = nullptr);
// The same over content that lies elsewhere (a mapped file); null content: the encapsulated one.
int verifySignatures(CryptoServices& manager, const std::string& der, const void* content, size_t contentLength,
                     std::vector<std::string>* signerCertificates, int* failedSigner = nullptr);

}  // namespace plover

namespace plover {

// The SignedData with one more OCSP response among its revocation information, written as
// RFC 5940's other-format choice ([1] id-ri-ocsp-response, OCSPResponse). The other parts, the
// signers among them, keep their bytes and order. Raises 0x8009200D for a message that is no
// SignedData.
std::string addOcspResponse(const std::string& der, const std::string& ocspResponse);
// The OCSP responses of the SignedData's revocation information, in order; both the RFC 5940
// form and the older form with the OID and response inside one more SEQUENCE are read.
std::vector<std::string> ocspResponsesOf(const std::string& der);

}  // namespace plover
