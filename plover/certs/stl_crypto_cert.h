#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "certs/cvariant.h"
#include "util/date_point.h"

namespace plover {

// The certificate as the page-facing certificate object reads it. Every slot but
// getCertificateExtensions and hasData returns a status (0 success).
class IStlCryptoCert {
public:
    virtual ~IStlCryptoCert() = default;
    virtual int getVersion(std::u16string* out) = 0;
    virtual int getSerialNumber(std::string* out) = 0;
    virtual int getIssuer(std::map<std::u16string, std::u16string>* out) = 0;
    virtual int getNotBefore(DateFields* out) = 0;
    virtual int getNotAfter(DateFields* out) = 0;
    virtual int getSubject(std::map<std::u16string, std::u16string>* out) = 0;
    virtual int getPublicKeyAlgorithm(std::u16string* out) = 0;
    virtual int getPublicKey(std::string* out) = 0;
    virtual int getSignatureAlgorithm(std::u16string* out) = 0;
    virtual int getSignatureValue(std::string* out) = 0;
    virtual int getThumbprint(std::string* out) = 0;
    virtual int getSignAllowed(bool* out) = 0;
    virtual int getCryptAllowed(bool* out) = 0;
    virtual int getExtensions(std::map<std::u16string, std::vector<std::u16string>>* out) = 0;
    virtual void getCertificateExtensions(ExtensionMap* out, bool raw) = 0;
    virtual int getKeyNotBefore(DateFields* out) = 0;
    virtual int getKeyNotAfter(DateFields* out) = 0;
    virtual int doExport(std::string* out) = 0;
    // new[] buffer of base64 in 64-character CRLF lines; the caller deletes it.
    virtual int doExportBase64(char16_t** buffer, size_t* count) = 0;
    virtual int doExportFile(const std::u16string& path) = 0;
    virtual bool hasData() = 0;
};

// Serial numbers gain their DER sign byte from this compatibility version on.
constexpr int kSerialSignByteVersion = 80309;
// The version of certificates the library makes from signatures, chains and downloads.
constexpr int kInternalCertVersion = 80320;

class StlCryptoCert : public IStlCryptoCert {
public:
    StlCryptoCert() = default;
    // Copies raise 0x80092FF9 when the source is empty.
    StlCryptoCert(const StlCryptoCert& other);
    StlCryptoCert& operator=(const StlCryptoCert& other);
    ~StlCryptoCert() override;

    // DER (the first TLV, when the bytes begin with a whole SEQUENCE) or base64/PEM text.
    // Raises 0x80092FFA above 0x10000 bytes, 0x80092FF9 for nothing or no certificate;
    // whitespace-only text leaves the object empty.
    void init(const void* bytes, size_t length, int compatibilityVersion);
    void initFromString(const std::string& bytes, int version);
    void initFromFile(const std::u16string& path, int version);
    void initFromBytes(const std::vector<uint8_t>& bytes, int version);
    void initFromX509(X509* cert, int version);

    int getVersion(std::u16string* out) override;
    int getSerialNumber(std::string* out) override;
    int getIssuer(std::map<std::u16string, std::u16string>* out) override;
    int getNotBefore(DateFields* out) override;
    int getNotAfter(DateFields* out) override;
    int getSubject(std::map<std::u16string, std::u16string>* out) override;
    int getPublicKeyAlgorithm(std::u16string* out) override;
    int getPublicKey(std::string* out) override;
    int getSignatureAlgorithm(std::u16string* out) override;
    int getSignatureValue(std::string* out) override;
    int getThumbprint(std::string* out) override;
    int getSignAllowed(bool* out) override;
    int getCryptAllowed(bool* out) override;
    int getExtensions(std::map<std::u16string, std::vector<std::u16string>>* out) override;
    void getCertificateExtensions(ExtensionMap* out, bool raw) override;
    int getKeyNotBefore(DateFields* out) override;
    int getKeyNotAfter(DateFields* out) override;
    int doExport(std::string* out) override;
    int doExportBase64(char16_t** buffer, size_t* count) override;
    int doExportFile(const std::u16string& path) override;
    bool hasData() override;

    X509* getX509() const { return m_x509; }
    const uint8_t* der() const { return m_der; }
    uint32_t derLength() const { return m_derLength; }
    int compatibilityVersion() const { return m_version; }
    int compare(const StlCryptoCert* other) const;
    bool getOcspUrls(std::list<std::string>* out) const;
    bool getAccessLocations(int accessMethodNid, std::list<std::string>* out) const;
    bool getCrlDistributionPoints(std::list<std::string>* out) const;
    bool getAuthorityKeyId(std::vector<uint8_t>* out) const;
    bool getSubjectKeyId(std::vector<uint8_t>* out) const;
    int doExportToVector(std::vector<uint8_t>* out) const;

private:
    void reset();
    void requireParsed() const;
    int readValidity(const ASN1_TIME* time, DateFields* out) const;
    void readUsagePeriod(const char* path, DateFields* out) const;
    std::u16string oidAt(const char* path) const;

    uint8_t* m_der = nullptr;
    uint32_t m_derLength = 0;
    X509* m_x509 = nullptr;
    int m_version = 0;
};

// The name's attributes by short key (O, OU, C, L, E, CN, ST, SN, GN, T, Street) and by
// "OID" + dotted OID with "_" for "."; the first value of an attribute wins.
void nameToMap(X509_NAME* name, std::map<std::u16string, std::u16string>* out);
bool asn1StringToUtf8(const ASN1_STRING* text, std::string* out);

// The certificate's key may sign documents: it has no key usage extension, or one that allows
// digitalSignature or nonRepudiation. A key usage that cannot be read allows nothing.
bool keyUsageAllowsSigning(X509* cert);
// A time-stamping unit's certificate: a critical extended key usage naming id-kp-timeStamping
// and a key that may sign (keyUsageAllowsSigning).
bool isTimeStampingUnit(X509* cert);

}  // namespace plover
