/*
 * Declares the description objects built from a decoded signature: one CryptoSignature per signer,
 * a container holding them in order, and CryptoTimestamp for a timestamp token, whose own signer
 * is again a CryptoSignature in a one-entry container. Each object is default-constructed and then
 * filled once through fill, after which every getter returns the stored values without verifying
 * anything.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "managers/signature_descriptions.h"

namespace plover {

class CryptoSignaturesContainer;

// What one SignerInfo (or a timestamp token's signer) says, read once from the signature and
// never verified.
class CryptoSignature : public ICryptoSignature {
public:
    CryptoSignature() = default;
    ~CryptoSignature() override;
    // Copying is deleted because the signer certificate is a raw owned pointer, and two copies
    // would delete it twice.
    CryptoSignature(const CryptoSignature&) = delete;
    CryptoSignature& operator=(const CryptoSignature&) = delete;

    // Takes over the signer certificate.
    void fill(int index, int type, const std::u16string& digestOid, const std::u16string& signatureOid,
              StlCryptoCert* signerCertificate, std::vector<std::shared_ptr<StlCryptoCert>> certificates,
              const DateFields& signingTime, std::shared_ptr<ICryptoTimestamp> signatureTimestamp,
              std::shared_ptr<ICryptoTimestamp> verificationDataTimestamp,
              std::vector<std::shared_ptr<ICryptoTimestamp>> archiveTimestamps,
              std::shared_ptr<const std::string> encoded);

    int getIndex(int* out) override;
    int getSignatureType(int* out) override;
    int getHashAlgorithm(std::u16string* out) override;
    int getSignAlgorithm(std::u16string* out) override;
    int getSignCertificate(IStlCryptoCert** out) override;
    int getCertificatesForVerifySignature(CertHolderList* out) override;
    int getUnverifiedSignatureTime(DateFields* out) override;
    int getSignatureTimestamp(std::shared_ptr<ICryptoTimestamp>* out) override;
    int getSignatureVerificationDataTimestamp(std::shared_ptr<ICryptoTimestamp>* out) override;
    int getArchiveTimestamps(std::vector<std::shared_ptr<ICryptoTimestamp>>* out) override;
    int getData(char16_t** out, size_t* count) override;
    int getDataText(std::string* out) override;
    int getSignatureBytes(std::vector<uint8_t>* out) override;

private:
    // The signer's position in the message; 0 for a timestamp's signer.
    int m_index = 0;
    int m_type = 0;
    // Empty when the message did not report the algorithm.
    std::u16string m_digestOid;
    std::u16string m_signatureOid;
    // Set by fill; fill and the destructor delete m_signerCertificate only while this is true.
    bool m_ownsCertificate = true;
    StlCryptoCert* m_signerCertificate = nullptr;
    // Certificates offered for verification, without duplicates; for a timestamp's signer this
    // holds one entry, which is null when the token had no certificate.
    std::vector<std::shared_ptr<StlCryptoCert>> m_certificates;
    DateFields m_signingTime;
    std::shared_ptr<ICryptoTimestamp> m_signatureTimestamp;
    std::shared_ptr<ICryptoTimestamp> m_verificationDataTimestamp;
    std::vector<std::shared_ptr<ICryptoTimestamp>> m_archiveTimestamps;
    // The whole signature, shared by the descriptions of all its signers.
    std::shared_ptr<const std::string> m_encoded;
};

class CryptoSignaturesContainer : public ICryptoSignaturesContainer {
public:
    int getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) override;
    // Signers are kept in the order they are added, which is the message's signer order.
    void add(std::shared_ptr<ICryptoSignature> signature) { m_signatures.push_back(std::move(signature)); }

private:
    std::vector<std::shared_ptr<ICryptoSignature>> m_signatures;
};

class CryptoTimestamp : public ICryptoTimestamp {
public:
    CryptoTimestamp() = default;
    // Takes over the container of the token's signer.
    void fill(const DateFields& generationTime, std::vector<uint8_t> imprint, std::string imprintOid, int kind,
              std::unique_ptr<CryptoSignaturesContainer> signers);

    int getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) override;
    int getDate(DateFields* out) override;
    int getImprint(std::vector<uint8_t>* out) override;
    int getImprintAlgorithm(std::string* out) override;
    int getKind(int* out) override;

private:
    DateFields m_generationTime;
    // Null when fill was not given a container; getSignatures then reports an empty list.
    std::unique_ptr<CryptoSignaturesContainer> m_signers;
    std::vector<uint8_t> m_imprint;
    // 0 for a signature timestamp, 1 for ESC, 2 for cert-CRL, 3 for a version-2 archive and 4 for
    // any other archive, as set by getCryptoSignaturesContainerImpl.
    int m_kind = 0;
    std::string m_imprintOid;
};

// The claimed signing time of a signingTime attribute value (UTCTime or GeneralizedTime); the
// empty date for anything that does not decode.
DateFields signingTimeFields(const std::vector<uint8_t>& attributeValue);

}  // namespace plover
