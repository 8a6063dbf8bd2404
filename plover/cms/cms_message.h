#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "cms/signer_certificate.h"
#include "cms/win_crl.h"
#include "provider/crypto_proxy.h"

namespace plover {

namespace status {
constexpr int kAttributeEncoding = static_cast<int>(0x80092FD3);
constexpr int kMessageRefused = static_cast<int>(0xF1400004);
constexpr int kStructTooSmall = static_cast<int>(0x80092002);
}  // namespace status

// A CMS SignedData opened through the provider's message functions for reading its signers,
// certificates, CRLs and attributes and for adding unsigned attributes and certificates.
class CMSMessage {
public:
    explicit CMSMessage(CryptoProxy* proxy) : m_proxy(proxy) {}
    CMSMessage(const CMSMessage&) = delete;
    CMSMessage& operator=(const CMSMessage&) = delete;
    virtual ~CMSMessage() { close(); }

    // DER, PEM or bare base64; raises 0x80092FE7 when the provider does not take it.
    bool decode(const char* data, int length);
    bool decode(const std::vector<uint8_t>& bytes) {
        return decode(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    void close();
    CryptoProxy* cryptoProxy() const { return m_proxy; }
    bool getParam(unsigned index, unsigned paramType, std::vector<uint8_t>& out) const;

    unsigned getSignerCount() const;
    unsigned getCertificateCount() const;
    unsigned getCrlCount() const;
    bool getSignerHashAlgorithm(unsigned signer, std::string& oid) const;
    // The OIDs of the SignerInfo's digestAlgorithm and signatureAlgorithm.
    bool getSignerDigestAlgorithm(unsigned signer, std::string& oid) const;
    bool getSignerSignatureAlgorithm(unsigned signer, std::string& oid) const;
    std::vector<uint8_t> getSignatureValue(unsigned signer) const;
    // The certificate chooseSignerCertificate picks for the signer; an empty certificate when
    // there is none or the choice is refused.
    virtual IStlCryptoCert* getSignerCertificate(unsigned signer) const;

    std::vector<uint8_t> getCertificateEncoded(unsigned index) const;
    StlCryptoCert* getCertificate(unsigned index) const;
    bool hasCertificate(IStlCryptoCert& cert) const;
    void addCertificate(IStlCryptoCert& cert);
    std::vector<uint8_t> getCrlEncoded(unsigned index) const;
    WinCRL getCrl(unsigned index) const;
    bool hasCrl(const WinCRL& crl) const;

    // The visitor answers 0 to go on, 1 to stop, anything else to fail.
    using AttributeVisitor = std::function<int(const CRYPT_ATTRIBUTE&)>;
    bool forEachAttribute(unsigned signer, bool signedAttributes, const AttributeVisitor& visit) const;
    bool hasUnauthAttribute(unsigned signer, const std::string& oid) const;
    bool getUnauthAttribute(unsigned signer, const std::string& oid, std::vector<uint8_t>& out, bool whole,
                            unsigned* index) const;
    bool getUnauthAttributes(unsigned signer, const std::string& oid, std::vector<std::vector<uint8_t>>& out,
                             bool whole, std::vector<unsigned>* indexes) const;
    bool getUnauthAttributes(unsigned signer, std::vector<std::vector<uint8_t>>& out, bool whole,
                             std::vector<unsigned>* indexes) const;
    bool getAuthAttribute(unsigned signer, const std::string& oid, std::vector<uint8_t>& out) const;
    bool getMessageDigest(unsigned signer, std::vector<uint8_t>& out) const;
    // The digest bytes inside the messageDigest attribute.
    bool getMessageDigestValue(unsigned signer, std::vector<uint8_t>& out) const;
    // The messageDigest value, or without one the digest the provider computed over the content.
    bool getContentDigest(unsigned signer, std::vector<uint8_t>& out) const;
    bool deleteUnauthAttribute(unsigned signer, unsigned index);
    bool removeUnauthAttribute(unsigned signer, const std::string& oid);
    // Appends an attribute with the one DER-encoded value after the signer's others.
    void addUnauthAttribute(unsigned signer, const std::string& oid, const std::vector<uint8_t>& value);
    // The message's new encoding; the message is reopened from it.
    void getEncoded(std::vector<uint8_t>& out);

protected:
    HCRYPTMSG handle() const;

private:
    unsigned count(DWORD param) const;
    bool signerAlgorithm(unsigned signer, bool digest, std::string& oid) const;
    std::vector<uint8_t> required(unsigned index, DWORD param) const;

    CryptoProxy* m_proxy;
    HCRYPTMSG m_handle = nullptr;
    // The message's certificates for choosing signers' certificates, read on first use.
    mutable std::unique_ptr<SignerCertificateIndex> m_signerIndex;
};

// CryptDecodeObject into `out`, `structure` pointing at the decoded structure inside it; false on
// the provider's refusal. A structure reported smaller than its 16-byte blob header raises
// 0x80092002.
bool decodeObject(const CryptoProxy& proxy, const uint8_t* data, unsigned length, LPCSTR structType, DWORD flags,
                  std::vector<uint8_t>& out, void** structure);

// The DER of a whole Attribute (its OID and the SET of its values).
std::vector<uint8_t> encodeAttribute(const CRYPT_ATTRIBUTE& attribute);
// The first value as stored, or with whole the whole Attribute's DER.
bool extractAttribute(const CRYPT_ATTRIBUTE& attribute, bool whole, std::vector<uint8_t>& out);

}  // namespace plover
