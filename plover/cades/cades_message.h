#pragma once

#include "cms/cms_message.h"  // OpenSSL's X509_NAME before the provider's headers

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cades/timestamp_info.h"
#include "tsp/timestamp_client.h"
#include "util/date_point.h"

namespace plover {

class CryptoServices;

namespace cadesoid {
constexpr const char* kContentType = "1.2.840.113549.1.9.3";
constexpr const char* kMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kSignatureTimestamp = "1.2.840.113549.1.9.16.2.14";
constexpr const char* kCertificateRefs = "1.2.840.113549.1.9.16.2.21";
constexpr const char* kRevocationRefs = "1.2.840.113549.1.9.16.2.22";
constexpr const char* kCertificateValues = "1.2.840.113549.1.9.16.2.23";
constexpr const char* kRevocationValues = "1.2.840.113549.1.9.16.2.24";
constexpr const char* kEscTimestamp = "1.2.840.113549.1.9.16.2.25";
constexpr const char* kCertCrlTimestamp = "1.2.840.113549.1.9.16.2.26";
constexpr const char* kArchiveTimestampV2 = "1.2.840.113549.1.9.16.2.48";
constexpr const char* kArchiveTimestampV3 = "0.4.0.1733.2.4";
constexpr const char* kAtsHashIndexV3 = "0.4.0.19122.1.5";
constexpr const char* kAtsHashIndex = "0.4.0.1733.2.5";
}  // namespace cadesoid

// Level codes of a signer.
namespace CAdESType {
constexpr int kNone = 0;
constexpr int kBES = 1;
constexpr int kT = 2;
constexpr int kC = 3;
constexpr int kXLong = 4;
constexpr int kX1 = 5;
constexpr int kX2 = 6;
constexpr int kXLong1 = 7;
constexpr int kXLong2 = 8;
constexpr int kA = 9;
constexpr int kAv3 = 10;
}  // namespace CAdESType

// A CMS message that understands the CAdES attributes of its signers: their levels, the
// timestamp tokens they carry, the imprint inputs of those tokens and the validation data the
// signature holds. Signer indexes are 0-based.
class CAdESMessage : public CMSMessage {
public:
    CAdESMessage(CryptoProxy& binding, CryptoServices* manager) : CMSMessage(&binding), m_manager(manager) {}

    bool isCAdES_BES(int signer) const;
    bool isCAdES_T(int signer) const;
    bool isCAdES_C(int signer, bool withEscTimestamp) const;
    bool isCAdES_X1(int signer) const;
    bool isCAdES_X2(int signer) const;
    bool isCAdES_A_v3(int signer) const;
    int getSignatureType(int signer) const;
    std::set<int> getLevels(int signer) const;
    bool hasLongTermData(int signer) const;

    // readOnly false verifies the token's signature and its signer's right to stamp time; a
    // token that fails gives false.
    bool readTimestampToken(const std::vector<uint8_t>& token, TimestampInfo* info, bool readOnly);
    bool readTimestampAttribute(int signer, const std::string& oid, TimestampInfo* info);
    bool readSignatureTimestamp(int signer, TimestampInfo* info, bool readOnly);
    bool readEscTimestamp(int signer, TimestampInfo* info, bool readOnly);
    bool readCertCrlTimestamp(int signer, TimestampInfo* info, bool readOnly);
    bool getArchiveTimestamps(int signer, bool v2, std::vector<std::vector<uint8_t>>* tokens) const;
    bool findNewestArchiveTimestampV3(int signer, std::vector<uint8_t>* token, TimestampInfo* info, bool checkIndex,
                                      unsigned* attributeIndex, bool readOnly);
    // An archive-time-stamp-v3 token of the signer: its signature and TSA verified and its imprint
    // matching the signer's input with the hash index the token carries.
    bool checkArchiveTimestampV3Token(int signer, const std::vector<uint8_t>& token, TimestampInfo* info = nullptr);
    bool findNewestArchiveTimestampV2(int signer, std::vector<uint8_t>* token, TimestampInfo* info,
                                      unsigned* attributeIndex, bool readOnly);

    // The bytes whose hash a CAdES-X type 1 time-stamp (escTimeStamp) imprints.
    bool getEscTimestampInput(int signer, std::vector<uint8_t>* out) const;
    // The bytes whose hash an archive-time-stamp-v3 imprints, with index the DER of its
    // ATSHashIndexV3. The signed content enters as its hash with the time-stamp's algorithm: the
    // signer's messageDigest when hashOid is empty or the signer's own digest algorithm, else the
    // encapsulated content hashed anew (false for a detached signature).
    bool getArchiveTimestampV3Input(int signer, const std::vector<uint8_t>& index, std::vector<uint8_t>* out,
                                    const std::string& hashOid = std::string());
    bool checkArchiveTimestampV3Imprint(int signer, const std::vector<uint8_t>& index, const std::string& hashOid,
                                        const std::vector<uint8_t>& imprint);
    bool checkSignatureTimestamp(int signer, const std::string& hashOid, const std::vector<uint8_t>& imprint);
    bool checkEscTimestamp(int signer, const std::string& hashOid, const std::vector<uint8_t>& imprint);
    bool checkCertCRLTimestamp(int signer, const std::string& hashOid, const std::vector<uint8_t>& imprint);

    // The certificates to check (the signer's, then the TSA certificates of the timestamps
    // read), the newest TSA certificate apart, the time the timestamps prove (left alone when
    // none does) and every certificate, OCSP response and CRL the signature and its timestamps
    // carry. Every token read is verified; false when one fails. The lists are appended to and
    // their objects belong to the caller.
    bool collectVerificationData(int signer, DatePoint* proofTime, std::vector<IStlCryptoCert*>* checkCerts,
                                 IStlCryptoCert** lastTsaCert, std::vector<IStlCryptoCert*>* certs,
                                 std::vector<std::string>* ocsps, std::vector<std::string>* crls);
    // The same without verifying anything, for describing a signature; always true. Null lists
    // leave out the carried data (every certificate of the message, per signer).
    bool collectSignatureInfoData(int signer, std::vector<IStlCryptoCert*>* checkCerts,
                                  std::vector<IStlCryptoCert*>* certs, std::vector<std::string>* ocsps,
                                  std::vector<std::string>* crls);

    // The certificates of the signer's first certificate-values attribute; false without one.
    bool readCertificateValues(int signer, std::vector<IStlCryptoCert*>* certs) const;
    // The CRLs and basic OCSP responses of the signer's first revocation-values attribute.
    bool readRevocationValues(int signer, std::vector<std::string>* crls, std::vector<std::string>* ocsps) const;
    // The CRLs and (basic) OCSP responses of SignedData.crls.
    bool readSignedDataRevocationItems(std::vector<std::string>* crls, std::vector<std::string>* ocsps);

    CryptoServices* manager() const { return m_manager; }

private:
    // The message's encoding as it stands (the message is reopened from it); false when the
    // provider gives none.
    bool currentEncoding(std::string* der);
    bool hasAttribute(int signer, const char* oid) const;
    bool hasSignedAttribute(int signer, const char* oid) const;
    bool readTimestampAttributeAs(int signer, const char* oid, TimestampInfo* info, bool readOnly);
    bool unauthAttributeWhole(int signer, const char* oid, std::vector<uint8_t>* out) const;
    bool matchesImprint(const std::vector<uint8_t>& input, const std::string& hashOid,
                        const std::vector<uint8_t>& imprint);
    bool findNewest(int signer, const char* oid, std::vector<uint8_t>* token, TimestampInfo* info,
                    unsigned* attributeIndex);
    bool collectTimestampData(int signer, DatePoint* proofTime, std::vector<IStlCryptoCert*>* checkCerts,
                              std::vector<IStlCryptoCert*>* certs, std::vector<std::string>* ocsps,
                              std::vector<std::string>* crls, bool readOnly);
    void collectCarriedData(int signer, std::vector<IStlCryptoCert*>* certs, std::vector<std::string>* ocsps,
                            std::vector<std::string>* crls);

    CryptoServices* m_manager;
};

// The content octets of one DER element appended to out; false for empty input.
bool appendDerContent(const std::vector<uint8_t>& tlv, std::vector<uint8_t>* out);
// The content octets of two whole attributes one after the other (the CAdES-X type 2 input).
bool concatAttributeContents(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                             std::vector<uint8_t>* out);
// The basic response inside an OCSPResponse; empty when it holds none.
std::string basicOcspResponseOf(const std::string& ocspResponse);

}  // namespace plover
