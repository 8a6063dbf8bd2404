#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "managers/cert_store.h"
#include "managers/module_info.h"
#include "managers/signature_descriptions.h"
#include "provider/crypto_proxy.h"
#include "provider/crypto_services.h"
#include "provider/win_certificate.h"
#include "util/codec.h"
#include "util/date_point.h"
#include "util/status.h"

namespace plover {

// A byte range of a file that signEx signs.
struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// One detached signature (base64) over byte ranges of a file, for checkSignatureEx.
struct SignedFileFragment {
    std::vector<ByteRange> ranges;
    std::u16string sign;
};

using AlgorithmMap = std::map<std::u16string, std::vector<std::u16string>>;

// One crypto manager's settings and its binding to the provider. The signing, checking,
// encryption and store operations build on it.
class IStlCryptoManager {
public:
    virtual ~IStlCryptoManager() = default;
    virtual int getHashAlgorithm(std::u16string* out) = 0;
    virtual int setHashAlgorithm(const std::u16string& value) = 0;
    virtual int getSignAlgorithm(std::u16string* out) = 0;
    virtual int setSignAlgorithm(const std::u16string& value) = 0;
    virtual int getEncryptAlgorithm(std::u16string* out) = 0;
    virtual int setEncryptAlgorithm(const std::u16string& value) = 0;
    virtual int getInclSignerCert(int* out) = 0;
    virtual int setInclSignerCert(int value) = 0;
    virtual int getIncludeData(bool* out) = 0;
    virtual int setIncludeData(bool value) = 0;
    virtual int getPrivateKeyAccessPassword(std::u16string* out) = 0;
    virtual int setPrivateKeyAccessPassword(const std::u16string& value) = 0;
    virtual int getInteractiveMode(int* out) = 0;
    virtual int getTimestampServersAddresses(std::vector<std::u16string>* out) = 0;
    virtual int setTimestampServersAddresses(const std::vector<std::u16string>& value) = 0;
    virtual int getMapKeyAlgToHashAlg(AlgorithmMap* out) = 0;
    virtual int setMapKeyAlgToHashAlg(const AlgorithmMap& value) = 0;
    virtual int getMapKeyAlgToEncryptAlg(AlgorithmMap* out) = 0;
    virtual int setMapKeyAlgToEncryptAlg(const AlgorithmMap& value) = 0;
    virtual int getCryptoModuleInfo(IStlCryptoModuleInfo** out) = 0;
    // The name of the container holding the certificate's private key; left as it was when none.
    virtual int findKeyContainer(IStlCryptoCert* certificate, bool searchAll, std::u16string* name) = 0;
    virtual int checkCertificate(IStlCryptoCert* certificate, const std::vector<int>& options, const int date[6]) = 0;
    virtual int getCertStore(int kind, int location, IStlCryptoCertStore** out) = 0;
    virtual int getCertificatesB(const char16_t* text, size_t length, IStlCryptoCertStore* store, CertHolderList* out) = 0;
    virtual int getCertificatesF(const std::u16string& path, IStlCryptoCertStore* store, CertHolderList* out) = 0;
    // Signing: the first letter names the result, the second the source (B base64, F file).
    virtual int signBB(const char16_t* data, size_t count, IStlCryptoCert* certificate, char16_t** out, size_t* outCount,
                       int type) = 0;
    virtual int signBF(const std::u16string& path, IStlCryptoCert* certificate, char16_t** out, size_t* outCount,
                       int type) = 0;
    virtual int signFB(const char16_t* data, size_t count, const std::u16string& outPath, IStlCryptoCert* certificate,
                       int type) = 0;
    virtual int signFF(const std::u16string& path, const std::u16string& outPath, IStlCryptoCert* certificate,
                       int type) = 0;
    // Signs the ranges' bytes and writes the signature's hex text into the same file at offset;
    // ranges holding no byte at all are refused with 87.
    virtual int signEx(const std::u16string& path, const std::vector<ByteRange>& ranges, uint64_t offset,
                       IStlCryptoCert* certificate) = 0;
    // Signature checks: the signer's certificate of a signature over given or embedded data.
    virtual int checkSignatureBB(const char16_t* data, size_t dataCount, const char16_t* signature, size_t signatureCount,
                                 bool full, IStlCryptoCert** out) = 0;
    virtual int checkSignatureBF(const char16_t* data, size_t dataCount, const std::u16string& signaturePath, bool full,
                                 IStlCryptoCert** out) = 0;
    virtual int checkSignatureFB(const std::u16string& dataPath, const char16_t* signature, size_t signatureCount,
                                 bool full, IStlCryptoCert** out) = 0;
    virtual int checkSignatureFF(const std::u16string& dataPath, const std::u16string& signaturePath, bool full,
                                 IStlCryptoCert** out) = 0;
    virtual int checkSignatureB(const char16_t* signature, size_t signatureCount, bool full, IStlCryptoCert** out) = 0;
    virtual int checkSignatureF(const std::u16string& signaturePath, bool full, IStlCryptoCert** out) = 0;
    virtual int checkSignatureEx(const std::u16string& path, const std::vector<SignedFileFragment>& fragments,
                                 std::vector<IStlCryptoCert*>* out) = 0;
    virtual int checkForDataInSignatureB(const char16_t* signature, size_t count, bool* out) = 0;
    virtual int checkForDataInSignatureF(const std::u16string& path, bool* out) = 0;
    virtual int getDataFromSignatureBB(const char16_t* signature, size_t count, char16_t** out, size_t* outCount) = 0;
    virtual int getDataFromSignatureBF(const std::u16string& path, char16_t** out, size_t* outCount) = 0;
    virtual int getDataFromSignatureFB(const char16_t* signature, size_t count, const std::u16string& outPath) = 0;
    virtual int getDataFromSignatureFF(const std::u16string& path, const std::u16string& outPath) = 0;
    // Enveloped messages for recipient certificates and their decryption.
    virtual int encryptBB(const char16_t* data, size_t count, const CertHolderList& recipients, char16_t** out,
                          size_t* outCount) = 0;
    virtual int encryptBF(const std::u16string& path, const CertHolderList& recipients, char16_t** out,
                          size_t* outCount) = 0;
    virtual int encryptFB(const char16_t* data, size_t count, const std::u16string& outPath,
                          const CertHolderList& recipients) = 0;
    virtual int encryptFF(const std::u16string& path, const std::u16string& outPath,
                          const CertHolderList& recipients) = 0;
    virtual int decryptBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount,
                          IStlCryptoCert** certificate, const std::u16string& pin) = 0;
    virtual int decryptBF(const std::u16string& path, char16_t** out, size_t* outCount, IStlCryptoCert** certificate,
                          const std::u16string& pin) = 0;
    virtual int decryptFB(const char16_t* data, size_t count, const std::u16string& outPath,
                          IStlCryptoCert** certificate, const std::u16string& pin) = 0;
    virtual int decryptFF(const std::u16string& path, const std::u16string& outPath, IStlCryptoCert** certificate,
                          const std::u16string& pin) = 0;
    // CAdES enhancement, archive timestamps and signature descriptions.
    virtual int enhanceSignatureBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount,
                                   int level) = 0;
    virtual int enhanceSignatureBF(const std::u16string& path, char16_t** out, size_t* outCount, int level) = 0;
    virtual int enhanceSignatureFB(const char16_t* data, size_t count, const std::u16string& outPath, int level) = 0;
    virtual int enhanceSignatureFF(const std::u16string& path, const std::u16string& outPath, int level) = 0;
    virtual int addArchiveTimestampBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount) = 0;
    virtual int addArchiveTimestampBF(const std::u16string& path, char16_t** out, size_t* outCount) = 0;
    virtual int addArchiveTimestampFB(const char16_t* data, size_t count, const std::u16string& outPath) = 0;
    virtual int addArchiveTimestampFF(const std::u16string& path, const std::u16string& outPath) = 0;
    virtual int getCryptoSignaturesContainerB(const char16_t* signature, size_t count,
                                              ICryptoSignaturesContainer** out) = 0;
    virtual int getCryptoSignaturesContainerF(const std::u16string& path, ICryptoSignaturesContainer** out) = 0;
    virtual int verifyTimestamp(ICryptoSignature* signature, ICryptoTimestamp* timestamp) = 0;

    // The base64 operations above on bytes the caller decoded from the page's text (the strict
    // readers refuse a text that did not decode cleanly, as their UTF-16 forms do), with bytes as
    // results: a document of many megabytes then takes no UTF-16 form on its way in or out.
    virtual int signBytes(DecodedBase64 data, IStlCryptoCert* certificate, std::string* signature, int type) = 0;
    virtual int checkSignatureBytes(DecodedBase64 data, DecodedBase64 signature, bool full, IStlCryptoCert** out) = 0;
    virtual int encryptBytes(DecodedBase64 data, const CertHolderList& recipients, std::string* message) = 0;
    virtual int decryptBytes(DecodedBase64 message, std::string* data, IStlCryptoCert** certificate,
                             const std::u16string& pin) = 0;
    virtual int getDataFromSignatureBytes(DecodedBase64 signature, std::string* data) = 0;
    virtual int getCryptoSignaturesContainerBytes(DecodedBase64 signature, ICryptoSignaturesContainer** out) = 0;
};

// An opened private-key container and a description of the key it holds.
struct KeyContainerRecord {
    HCRYPTPROV handle = 0;
    DWORD keySpec = 0;
};

class CryptoSignature;

class StlCryptoManager : public IStlCryptoManager, public CryptoServices {
public:
    StlCryptoManager() = default;
    ~StlCryptoManager() override;
    StlCryptoManager(const StlCryptoManager&) = delete;
    StlCryptoManager& operator=(const StlCryptoManager&) = delete;

    // Binds the provider library and, when a provider name or type is given, acquires a verify
    // context: 0x80092FF3 no library bound, 0x80092FF2 no context.
    void init(const std::u16string& providerName, const std::u16string& libraryPaths, int providerType,
              int interactiveMode, int compatibilityVersion);

    int getHashAlgorithm(std::u16string* out) override;
    // The three algorithm setters raise instead of returning their failure.
    int setHashAlgorithm(const std::u16string& value) override;
    int getSignAlgorithm(std::u16string* out) override;
    int setSignAlgorithm(const std::u16string& value) override;
    int getEncryptAlgorithm(std::u16string* out) override;
    int setEncryptAlgorithm(const std::u16string& value) override;
    int getInclSignerCert(int* out) override;
    int setInclSignerCert(int value) override;
    int getIncludeData(bool* out) override;
    int setIncludeData(bool value) override;
    int getPrivateKeyAccessPassword(std::u16string* out) override;
    int setPrivateKeyAccessPassword(const std::u16string& value) override;
    int getInteractiveMode(int* out) override;
    int getTimestampServersAddresses(std::vector<std::u16string>* out) override;
    int setTimestampServersAddresses(const std::vector<std::u16string>& value) override;
    int getMapKeyAlgToHashAlg(AlgorithmMap* out) override;
    int setMapKeyAlgToHashAlg(const AlgorithmMap& value) override;
    int getMapKeyAlgToEncryptAlg(AlgorithmMap* out) override;
    int setMapKeyAlgToEncryptAlg(const AlgorithmMap& value) override;
    int getCryptoModuleInfo(IStlCryptoModuleInfo** out) override;
    int findKeyContainer(IStlCryptoCert* certificate, bool searchAll, std::u16string* name) override;
    // A chain and policy check by the provider's chain engine at the date (all zero: now).
    int checkCertificate(IStlCryptoCert* certificate, const std::vector<int>& options, const int date[6]) override;
    int getCertStore(int kind, int location, IStlCryptoCertStore** out) override;
    int getCertificatesB(const char16_t* text, size_t length, IStlCryptoCertStore* store, CertHolderList* out) override;
    int getCertificatesF(const std::u16string& path, IStlCryptoCertStore* store, CertHolderList* out) override;
    int signBB(const char16_t* data, size_t count, IStlCryptoCert* certificate, char16_t** out, size_t* outCount,
               int type) override;
    int signBF(const std::u16string& path, IStlCryptoCert* certificate, char16_t** out, size_t* outCount,
               int type) override;
    int signFB(const char16_t* data, size_t count, const std::u16string& outPath, IStlCryptoCert* certificate,
               int type) override;
    int signFF(const std::u16string& path, const std::u16string& outPath, IStlCryptoCert* certificate,
               int type) override;
    int signEx(const std::u16string& path, const std::vector<ByteRange>& ranges, uint64_t offset,
               IStlCryptoCert* certificate) override;

    int checkSignatureBB(const char16_t* data, size_t dataCount, const char16_t* signature, size_t signatureCount,
                                 bool full, IStlCryptoCert** out) override;
    int checkSignatureBF(const char16_t* data, size_t dataCount, const std::u16string& signaturePath, bool full,
                                 IStlCryptoCert** out) override;
    int checkSignatureFB(const std::u16string& dataPath, const char16_t* signature, size_t signatureCount,
                                 bool full, IStlCryptoCert** out) override;
    int checkSignatureFF(const std::u16string& dataPath, const std::u16string& signaturePath, bool full,
                                 IStlCryptoCert** out) override;
    int checkSignatureB(const char16_t* signature, size_t signatureCount, bool full, IStlCryptoCert** out) override;
    int checkSignatureF(const std::u16string& signaturePath, bool full, IStlCryptoCert** out) override;
    int checkSignatureEx(const std::u16string& path, const std::vector<SignedFileFragment>& fragments,
                                 std::vector<IStlCryptoCert*>* out) override;
    int checkForDataInSignatureB(const char16_t* signature, size_t count, bool* out) override;
    int checkForDataInSignatureF(const std::u16string& path, bool* out) override;
    int getDataFromSignatureBB(const char16_t* signature, size_t count, char16_t** out, size_t* outCount) override;
    int getDataFromSignatureBF(const std::u16string& path, char16_t** out, size_t* outCount) override;
    int getDataFromSignatureFB(const char16_t* signature, size_t count, const std::u16string& outPath) override;
    int getDataFromSignatureFF(const std::u16string& path, const std::u16string& outPath) override;
    int encryptBB(const char16_t* data, size_t count, const CertHolderList& recipients, char16_t** out,
                          size_t* outCount) override;
    int encryptBF(const std::u16string& path, const CertHolderList& recipients, char16_t** out,
                          size_t* outCount) override;
    int encryptFB(const char16_t* data, size_t count, const std::u16string& outPath,
                          const CertHolderList& recipients) override;
    int encryptFF(const std::u16string& path, const std::u16string& outPath,
                          const CertHolderList& recipients) override;
    int decryptBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount,
                          IStlCryptoCert** certificate, const std::u16string& pin) override;
    int decryptBF(const std::u16string& path, char16_t** out, size_t* outCount, IStlCryptoCert** certificate,
                          const std::u16string& pin) override;
    int decryptFB(const char16_t* data, size_t count, const std::u16string& outPath,
                          IStlCryptoCert** certificate, const std::u16string& pin) override;
    int decryptFF(const std::u16string& path, const std::u16string& outPath, IStlCryptoCert** certificate,
                          const std::u16string& pin) override;
    int signBytes(DecodedBase64 data, IStlCryptoCert* certificate, std::string* signature, int type) override;
    int checkSignatureBytes(DecodedBase64 data, DecodedBase64 signature, bool full, IStlCryptoCert** out) override;
    int encryptBytes(DecodedBase64 data, const CertHolderList& recipients, std::string* message) override;
    int decryptBytes(DecodedBase64 message, std::string* data, IStlCryptoCert** certificate,
                     const std::u16string& pin) override;
    int getDataFromSignatureBytes(DecodedBase64 signature, std::string* data) override;
    int getCryptoSignaturesContainerBytes(DecodedBase64 signature, ICryptoSignaturesContainer** out) override;
    // Enveloped data (managers/enveloping.cpp).
    void encryptImpl(std::string data, const CertHolderList& recipients, std::string* out);
    void decryptImpl(std::string message, IStlCryptoCert** certificate, const std::u16string& pin,
                     std::string* out);
    // The CMS check of every signer; the first signer's certificate (managers/checking.cpp).
    IStlCryptoCert* verifyCmsSignatureImpl(const std::string* content, const std::string& signature);
    // The CMS check, then every signer's time-stamps and certificates judged (cades/signature_check.h).
    IStlCryptoCert* checkSignatureImpl(const std::string* content, const std::string& signature);

    // The encoded SignedData over the data (managers/signing.cpp).
    void signImpl(const std::string& data, IStlCryptoCert* certificate, std::string* signature,
                  bool withoutSignedAttributes);
    // The same over the concatenated byte ranges of a file, never with signed attributes.
    void signRangesImpl(const std::u16string& path, const std::vector<ByteRange>& ranges, IStlCryptoCert* certificate,
                        std::string* signature);
    // The signer's path from the signer upward, each element a new wrapper over its DER: the signer
    // always (its own wrapper copied when no path is built), an element with an issuer in the
    // path, and the last element only when includeLast.
    void collectChainCertificates(std::list<WinCertificate>* out, const WinCertificate& signer, bool includeLast) const;
    static void makeSigningTimeAttribute(std::vector<uint8_t>* out);

    // CAdES enhancement of every signer and archive time-stamps (managers/manager_enhance.cpp).
    int enhanceSignatureBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount, int level) override;
    int enhanceSignatureBF(const std::u16string& path, char16_t** out, size_t* outCount, int level) override;
    int enhanceSignatureFB(const char16_t* data, size_t count, const std::u16string& outPath, int level) override;
    int enhanceSignatureFF(const std::u16string& path, const std::u16string& outPath, int level) override;
    int addArchiveTimestampBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount) override;
    int addArchiveTimestampBF(const std::u16string& path, char16_t** out, size_t* outCount) override;
    int addArchiveTimestampFB(const char16_t* data, size_t count, const std::u16string& outPath) override;
    int addArchiveTimestampFF(const std::u16string& path, const std::u16string& outPath) override;
    int verifyTimestamp(ICryptoSignature* signature, ICryptoTimestamp* timestamp) override;
    // Descriptions of every signer of a signature and of its timestamps, nothing verified
    // (managers/descriptions.cpp).
    int getCryptoSignaturesContainerB(const char16_t* data, size_t count, ICryptoSignaturesContainer** out) override;
    int getCryptoSignaturesContainerF(const std::u16string& path, ICryptoSignaturesContainer** out) override;
    void getCryptoSignaturesContainerImpl(std::string signature, ICryptoSignaturesContainer** out);
    // Null for an empty token.
    std::shared_ptr<ICryptoTimestamp> makeTimestampDescription(const std::vector<uint8_t>& token,
                                                               DatePoint generationTime, int kind,
                                                               const std::vector<uint8_t>& imprint,
                                                               const std::string& imprintOid);
    void describeTimestampSigner(const std::vector<uint8_t>& token, CryptoSignature* out);
    // Levels 2, 3, 8 and 10; the sign operations use it too.
    void enhanceImpl(const std::string& signature, std::string* result, int level);
    void addArchiveTimestampImpl(const std::string& signature, std::string* result);
    void verifyTimestampImpl(ICryptoSignature* signature, ICryptoTimestamp* timestamp);

    StlCryptoCertStore* createCertStore(int kind, int location) const;
    // The DER of the one certificate of the personal stores: 0x80092FE5 none, 0x80092FEA several.
    std::string onlyPersonalCertificate() const;

    // The cached container of the certificate (found and opened on first use, the password
    // applied as its PIN outside interactive mode); null when the key is nowhere.
    const KeyContainerRecord* keyContainerForCertificate(const std::string& der);

    // A name or a dotted OID as an OID of the class (0x8000 hash, 0x2000 signature, 0x6000
    // encryption); raises 0x80091002 when it resolves to nothing.
    static std::string resolveAlgorithmOid(const CryptoProxy& proxy, HCRYPTPROV provider,
                                           const std::u16string& text, unsigned algClass);
    std::string resolveAlgorithmOid(const std::u16string& text, unsigned algClass) const {
        return resolveAlgorithmOid(*m_proxy, m_provider, text, algClass);
    }
    // The first candidate of the key's entry that a provider carries out: the given provider, or
    // else a newly acquired one the caller releases. 0 when none fits.
    HCRYPTPROV pickAlgorithmFromMap(HCRYPTPROV provider, const std::string& keyOid, int kind,
                                    const std::map<std::string, std::string>& map, std::string* oid) const;
    static bool firstAlgorithmFromMap(const std::string& keyOid, const std::map<std::string, std::string>& map,
                                      std::string* oid);
    const std::map<std::string, std::string>& hashMap() const { return m_hashMap; }

    // Digest of the data with the given provider, or the manager's, or any installed one that
    // knows the digest.
    void hashImpl(HCRYPTPROV provider, const std::vector<uint8_t>& data, const std::string& digestOid,
                  std::vector<uint8_t>* out) override;
    // A raw signature (big-endian, as in DER) over the data with the certificate's key.
    void verifySignature(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                         const std::string& digestOid, StlCryptoCert* certificate) override;

    void setContainerPin(HCRYPTPROV container, const std::u16string& pin) const;
    bool getContainerPin(HCRYPTPROV container, std::u16string* pin) const;
    void releaseKeyContainers();

    CryptoProxy* proxy() const override { return m_proxy.get(); }
    HCRYPTPROV providerHandle() const { return m_provider; }
    const std::u16string& providerName() const { return m_providerName; }
    int compatibilityVersion() const { return m_compatibilityVersion; }
    int flags() const { return m_flags; }

private:
    int setAlgorithm(std::u16string* field, const std::u16string& value, unsigned algClass, int kind);
    // A provider for the digest: the manager's when it lists it, else one found among the
    // installed providers and kept for the manager's lifetime.
    HCRYPTPROV providerForDigest(const std::string& digestOid);
    // A provider for the digest that also takes the certificate's key.
    HCRYPTPROV providerForKey(StlCryptoCert* certificate, const std::string& digestOid);
    void certificatesOfMessage(std::string bytes, IStlCryptoCertStore* store, CertHolderList* out);

    std::unique_ptr<CryptoProxy> m_proxy;
    HCRYPTPROV m_provider = 0;
    std::u16string m_providerName;
    int m_providerType = 0;
    int m_interactiveMode = 0;
    std::u16string m_hashAlgorithm;
    std::u16string m_signAlgorithm;
    std::u16string m_encryptAlgorithm;
    int m_inclSignerCert = 1;
    std::u16string m_password;
    std::vector<std::u16string> m_timestampServers;
    int m_flags = 0;
    std::map<std::string, std::string> m_hashMap;
    std::map<std::string, std::string> m_encryptMap;
    int m_compatibilityVersion = 0;
    std::map<std::string, KeyContainerRecord> m_keyContainers;
    std::map<std::string, HCRYPTPROV> m_digestProviders;
};

// Splits a candidate text on NUL, line feed, ',' and ';', skipping empty pieces.
std::vector<std::string> splitCandidates(const std::string& text);
// UTF-16 to the provider's wide characters, unit by unit.
std::wstring toProviderWide(const std::u16string& text);

}  // namespace plover
