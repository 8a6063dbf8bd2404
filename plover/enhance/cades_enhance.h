#pragma once

#include "cades/cades_message.h"  // OpenSSL's X509_NAME before the provider's headers

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "enhance/validation_values.h"

namespace plover {

namespace status {
constexpr int kNotBes = static_cast<int>(0xF14F0002);
constexpr int kSignatureTimestampUnreadable = static_cast<int>(0xF14F0003);
constexpr int kNoTimestampRequest = static_cast<int>(0xF14F0004);
constexpr int kCannotAdvance = static_cast<int>(0xF14F0006);
constexpr int kArchiveTimestampFailed = static_cast<int>(0xF1400001);
constexpr int kValidationDataFailed = static_cast<int>(0xF1400007);
constexpr int kIndexUnbuildable = 1359;
constexpr int kNoArchiveToken = static_cast<int>(0x800C0008);
constexpr int kNoValidationData = static_cast<int>(0x800B010A);
constexpr int kIndexTokenUnreadable = static_cast<int>(0x8009200D);
constexpr int kIndexMismatch = static_cast<int>(0x80091007);
constexpr int kIndexUndecodable = static_cast<int>(0x80091002);
constexpr int kIndexHashFailed = static_cast<int>(0x80090002);
}  // namespace status

// Raising a signer of a CAdES message to a higher level by adding unsigned attributes with
// evidence from timestamp servers, OCSP responders and CRL distribution points. Every piece of
// evidence is judged before it is embedded: a signer path that is revoked, expired or not
// trusted fails the operation.
class CAdESEnhancer {
public:
    CAdESEnhancer(CAdESMessage& message, CryptoServices& manager) : m_message(message), m_manager(manager) {}

    // target: 2 T, 3 C, 7 X-Long type 1, 8 X-Long type 2, 10 archive-time-stamp-v3; 0, 1, 4, 5, 6
    // and 9 give false without a change; above 10 raises 0xFFF12FE6.
    bool enhance(int signer, unsigned target, const std::list<std::string>& tsaUrls);

    bool toCAdES_T(int signer, const std::list<std::string>& tsaUrls, IStlCryptoCert** tsaCert);
    bool toCAdES_C(int signer, const std::list<std::string>& tsaUrls, IStlCryptoCert** tsaCert);
    bool toCAdES_X_Long(int signer, const std::list<std::string>& tsaUrls, bool type2);
    // 0 or the failure's status.
    int addArchiveTimestampV3(int signer, const std::list<std::string>& tsaUrls);

    // The signer's path and the TSA certificate's path with the evidence of every element. The
    // paths are judged (trusted, valid now, not revoked); raises 0xF1400007 when they fail.
    bool collectValidationData(int signer, IStlCryptoCert* signerCert, const std::vector<IStlCryptoCert*>& extraCerts,
                               std::vector<IStlCryptoCert*>* certs, std::vector<RevocationPair*>* pairs, bool offline);

    bool buildAtsHashIndex(int signer, const std::string& hashOid, bool v3, std::vector<uint8_t>* out);
    // A token over the archive imprint input with that index, carrying the index as its
    // ats-hash-index-v3 (v3) or older ats-hash-index attribute; 0 or the failure's status.
    int requestArchiveTimestampV3(int signer, const std::string& hashOid, const std::list<std::string>& tsaUrls,
                                  const std::vector<uint8_t>& index, bool v3, std::vector<uint8_t>* token);
    // The same token added to the signer as an archive-time-stamp-v3 attribute.
    int addArchiveTimestampV3Attribute(int signer, const std::string& hashOid, const std::list<std::string>& tsaUrls,
                                       const std::vector<uint8_t>& index, bool v3);
    // A token's own signature and its index against this signature (the signature's encoding
    // given); 0, or the status of the first failure. time: the token's genTime.
    int verifyArchiveTimestampToken(int signer, const std::vector<uint8_t>& token, time_t* time);

private:
    bool completeReferences(int signer, const std::list<std::string>& tsaUrls, IStlCryptoCert** tsaCert,
                            const std::string& hashOid, std::vector<IStlCryptoCert*>* certs,
                            std::vector<RevocationPair*>* pairs);
    bool collectCertificateValidationData(int signer, IStlCryptoCert* cert, std::vector<IStlCryptoCert*>* certs,
                                          std::vector<RevocationPair*>* pairs, bool offline, bool tolerateNoStatus);
    bool stamp(const std::vector<uint8_t>& input, const std::string& hashOid, const std::list<std::string>& tsaUrls,
               std::vector<uint8_t>* token, IStlCryptoCert** tsaCert);
    bool placeArchiveValidationData(std::vector<RevocationPair*>& pairs);
    int checkIndexEntries(const std::string& hashOid, const std::vector<std::vector<uint8_t>>& elements,
                          const STACK_OF(ASN1_OCTET_STRING)* entries, bool v3);
    bool hashElement(const std::vector<uint8_t>& element, const std::string& hashOid, bool v3,
                     std::vector<uint8_t>* out);

    CAdESMessage& m_message;
    CryptoServices& m_manager;
};

// complete-certificate-references of every certificate but the first (30 00 for fewer than two).
bool buildCompleteCertificateRefs(CryptoServices& manager, const std::string& hashOid,
                                  const std::vector<IStlCryptoCert*>& certs, std::vector<uint8_t>* out);
// complete-revocation-references: one CRL_OCSP_REF per record.
bool buildCompleteRevocationRefs(CryptoServices& manager, const std::string& hashOid,
                                 const std::vector<RevocationPair*>& pairs, std::vector<uint8_t>* out);

}  // namespace plover
