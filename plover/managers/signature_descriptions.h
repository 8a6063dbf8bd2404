#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "managers/cert_store.h"

namespace plover {

class ICryptoTimestamp;

// One SignerInfo of an analysed signature (or the signer of a timestamp token). Built once,
// never changed; every getter hands out copies.
class ICryptoSignature {
public:
    virtual ~ICryptoSignature() = default;
    virtual int getIndex(int* out) = 0;
    // The CAdES level code (0 not BES ... 10 A with archive-time-stamp-v3).
    virtual int getSignatureType(int* out) = 0;
    virtual int getHashAlgorithm(std::u16string* out) = 0;
    virtual int getSignAlgorithm(std::u16string* out) = 0;
    // A new certificate the caller owns.
    virtual int getSignCertificate(IStlCryptoCert** out) = 0;
    // Appends new owned certificates.
    virtual int getCertificatesForVerifySignature(CertHolderList* out) = 0;
    virtual int getUnverifiedSignatureTime(DateFields* out) = 0;
    virtual int getSignatureTimestamp(std::shared_ptr<ICryptoTimestamp>* out) = 0;
    virtual int getSignatureVerificationDataTimestamp(std::shared_ptr<ICryptoTimestamp>* out) = 0;
    virtual int getArchiveTimestamps(std::vector<std::shared_ptr<ICryptoTimestamp>>* out) = 0;
    // new[] base64 text of the embedded content (64-character CRLF lines); null and 0 without one.
    virtual int getData(char16_t** out, size_t* count) = 0;
    // The same text as bytes (base64 is ASCII): the form a reply carries, without the UTF-16 buffer
    // of a content of many megabytes. Empty without content.
    virtual int getDataText(std::string* out) {
        char16_t* units = nullptr;
        size_t count = 0;
        out->clear();
        int status = getData(&units, &count);
        if (units) out->assign(units, units + count);
        delete[] units;
        return status;
    }
    virtual int getSignatureBytes(std::vector<uint8_t>* out) = 0;
};

// What a timestamp token says and which attribute it came from.
class ICryptoTimestamp {
public:
    virtual ~ICryptoTimestamp() = default;
    virtual int getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) = 0;
    virtual int getDate(DateFields* out) = 0;
    virtual int getImprint(std::vector<uint8_t>* out) = 0;
    virtual int getImprintAlgorithm(std::string* out) = 0;
    // 0 signature-time-stamp, 1 escTimeStamp, 2 certCRLTimestamp, 3 archiveTimestampV2,
    // 4 archive-time-stamp-v3.
    virtual int getKind(int* out) = 0;
};

// Every SignerInfo of a signature, in signer order.
class ICryptoSignaturesContainer {
public:
    virtual ~ICryptoSignaturesContainer() = default;
    virtual int getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) = 0;
};

}  // namespace plover
