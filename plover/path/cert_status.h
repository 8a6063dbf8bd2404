#pragma once

// OpenSSL's X.509 declarations come before the provider's, whose macros would change them.
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "cms/win_crl.h"
#include "provider/crypto_proxy.h"
#include "provider/providers.h"
#include "revocation/revocation_data.h"

namespace plover {

// Bits of CCertStatusInfo::flags.
namespace certflag {
constexpr uint32_t kSignatureChecked = 0x1;
constexpr uint32_t kSignatureValid = 0x100;
constexpr uint32_t kValidityChecked = 0x6;
constexpr uint32_t kValidityValid = 0x600;
constexpr uint32_t kCrlChecked = 0x8;
constexpr uint32_t kRevokedAfterCheckTime = 0x800;
constexpr uint32_t kOcspReceived = 0x10;
constexpr uint32_t kOcspConfirmed = 0x1000;
constexpr uint32_t kFromSignature = 0x10000;
constexpr uint32_t kFromStore = 0x20000;
constexpr uint32_t kFromAia = 0x80000;
}  // namespace certflag

// What path building, status gathering and the path check may do (ValidationOptions). Every bit,
// meaningful or not, is part of the validation result cache's key.
namespace valopt {
constexpr uint32_t kCheckSignatures = 0x1;
constexpr uint32_t kCheckValidity = 0x2;
constexpr uint32_t kIssuersFromStores = 0x10;
constexpr uint32_t kIssuersFromAia = 0x40;
constexpr uint32_t kOnlineOcsp = 0x1000;
constexpr uint32_t kDownloadCrls = 0x2000;
constexpr uint32_t kUseCrls = 0x4000;
constexpr uint32_t kCrlsFromStores = 0x8000;
constexpr uint32_t kRequireTrustedRoot = 0x100000;
// Everything: a trusted, unrevoked path valid at the check time, from every source.
constexpr uint32_t kFull = 0x11F073;
// The same without asking OCSP responders.
constexpr uint32_t kFullOffline = 0x11E073;
}  // namespace valopt

// Results of building, gathering and checking (0 is success), beside the revocation codes
// (0x800B010C revoked, 0x800B010E undecided, 0x112000 4x OCSP) and 0x8009202C (no public key).
namespace status {
constexpr int kCertUncheckable = 0x11200000;
constexpr int kCertNotYetValid = 0x11200001;
constexpr int kNoUsableCrl = 0x11200006;
constexpr int kCertExpired = static_cast<int>(0x800B0101);
constexpr int kPathLengthExceeded = static_cast<int>(0x800B0104);
constexpr int kUnknownCriticalExtension = static_cast<int>(0x800B0105);
constexpr int kUntrustedRoot = static_cast<int>(0x800B0109);
constexpr int kNoIssuer = static_cast<int>(0x800B010A);
constexpr int kIssuerNotAllowed = static_cast<int>(0x800B0110);
constexpr int kCertSignatureInvalid = static_cast<int>(0x80096004);
constexpr int kNotACa = static_cast<int>(0x80096019);
constexpr int kOutOfMemory = 14;
}  // namespace status

// A byte buffer that frees its data only when it owns it.
class CBuffer {
public:
    CBuffer(const uint8_t* data, uint32_t size);  // an owned copy
    CBuffer(bool owns, uint32_t size, uint8_t* data) : owns(owns), size(size), data(data) {}
    virtual ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    bool owns = true;
    uint32_t size = 0;
    uint8_t* data = nullptr;
};

// One certificate of a path with the evidence of its revocation status.
class CCertStatusInfo {
public:
    // certificate is null when the bytes do not decode.
    CCertStatusInfo(CryptoProxy* proxy, const uint8_t* der, unsigned length);
    virtual ~CCertStatusInfo();
    CCertStatusInfo(const CCertStatusInfo&) = delete;
    CCertStatusInfo& operator=(const CCertStatusInfo&) = delete;

    const uint8_t* der() const { return certificate ? certificate->pbCertEncoded : nullptr; }
    unsigned derLength() const { return certificate ? certificate->cbCertEncoded : 0; }
    void setCrl(PCCRL_CONTEXT crl);
    void setOcsp(CBuffer* evidence);

    CryptoProxy* proxy;
    uint32_t flags = 0;
    PCCERT_CONTEXT certificate = nullptr;  // owned
    PCCERT_CONTEXT issuer = nullptr;       // the next entry's certificate, not owned
    PCCRL_CONTEXT crl = nullptr;           // owned
    CBuffer* ocsp = nullptr;               // owned, a BasicOCSPResponse
};

// The owner first, each following entry the issuer of the one before. Owns its entries.
class CertStatusChain : public std::list<CCertStatusInfo*> {
public:
    CertStatusChain() = default;
    ~CertStatusChain() { clear(); }
    CertStatusChain(const CertStatusChain&) = delete;
    CertStatusChain& operator=(const CertStatusChain&) = delete;
    void clear();
};

// Byte-wise equality of two name blobs (no normalisation).
bool sameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b);
bool sameBytes(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

// The whole TLV at a DER path of the bytes, as a view into them; false when absent.
bool derAt(const uint8_t* data, size_t length, const char* path, const uint8_t** tlv, size_t* tlvLength);
// The content of the element at the path.
bool derContentAt(const uint8_t* data, size_t length, const char* path, const uint8_t** content,
                  size_t* contentLength);
// The name for a diagnostic line: "" unless g_logLevel is above 15. flags as derNameToText's.
std::string nameForLog(const uint8_t* nameTlv, size_t length, unsigned flags);
std::string subjectForLog(PCCERT_CONTEXT cert, unsigned flags);
std::string issuerForLog(PCCERT_CONTEXT cert, unsigned flags);
bool logLevelAbove(uint32_t level);

// The text of "30/30/30[4]" / "30/30/30[2]" (a certificate's subject and issuer Name TLVs).
constexpr const char* kSubjectPath = "30/30/30[4]";
constexpr const char* kIssuerPath = "30/30/30[2]";

}  // namespace plover
