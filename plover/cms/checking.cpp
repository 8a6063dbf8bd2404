/*
 * Implements the signature-checking and embedded-content entry points of StlCryptoManager. Each
 * entry point turns base64 text or a file into bytes and runs its work through runSlot.
 * verifyCmsSignatureImpl checks the CMS signatures and returns the first signer's certificate, and
 * checkSignatureImpl adds the CAdES signer check on top. The full flag chooses between the two.
 * checkSignatureEx builds each fragment's content from byte ranges of one file. The data functions
 * hand the embedded content back as base64 or write it to a file.
 */
#include <memory>

#include "cades/signature_check.h"
#include "cms/signed_data.h"
#include "managers/crypto_manager.h"
#include "util/codec.h"
#include "util/files.h"
#include "util/status.h"

namespace plover {

namespace {

// Page text that does not decode checks as whatever was decoded, which then fails as a signature.
std::string fromBase64(const char16_t* text, size_t count) {
    std::string bytes;
    base64DecodeU16(text, count, &bytes);
    return bytes;
}

// Files larger than kMaxDataSize are refused with kTooLarge, which caps the memory any single
// input can take.
std::string fromFile(const std::u16string& path) {
    std::string bytes;
    readFile(path, &bytes, status::kMaxDataSize, status::kTooLarge);
    return bytes;
}

// A missing signer and a raw signature mismatch both reach the caller as kBadSignature; every
// other non-zero code passes through unchanged.
int mapVerifyStatus(int code) {
    if (code == status::kSignerNotFound || code == status::kBadSignatureRaw) return status::kBadSignature;
    return code;
}

// A detached signature, which carries no content, raises kNoEmbeddedData instead of returning an
// empty string.
std::string extract(const std::string& signature) {
    std::string data;
    if (!embeddedContent(signatureToDer(signature), &data)) throw StlCryptoException(status::kNoEmbeddedData);
    return data;
}

}  // namespace

// A null content pointer comes from the signature-only entry points. On a zero code the
// certificate string of the first listed signer is read with m_compatibilityVersion, and the
// caller owns the returned object.
IStlCryptoCert* StlCryptoManager::verifyCmsSignatureImpl(const std::string* content, const std::string& signature) {
    std::vector<std::string> signers;
    int code = verifySignatures(*this, signatureToDer(signature), content, &signers);
    if (code) throw StlCryptoException(mapVerifyStatus(code));
    // The unique_ptr frees the certificate if initFromString throws.
    auto cert = std::make_unique<StlCryptoCert>();
    cert->initFromString(signers.front(), m_compatibilityVersion);
    return cert.release();
}

IStlCryptoCert* StlCryptoManager::checkSignatureImpl(const std::string* content, const std::string& signature) {
    const std::string der = signatureToDer(signature);
    // Holding the result in a unique_ptr frees it when checkCadesSigners throws, so a CAdES
    // failure returns no certificate.
    std::unique_ptr<IStlCryptoCert> cert(verifyCmsSignatureImpl(content, der));
    checkCadesSigners(*this, der);
    return cert.release();
}

// full adds the time-stamp and certificate judgement to the CMS check.
#define PLOVER_CHECK_SLOT(body)                                   \
    return runSlot([&] {                                          \
        body;                                                     \
        return 0;                                                 \
    })
// Expands to an expression that reads the enclosing method's full parameter, so it can only be
// used in methods that have one; it runs inside the runSlot lambda.
#define PLOVER_CHECK(content, signature) \
    (full ? checkSignatureImpl(content, signature) : verifyCmsSignatureImpl(content, signature))

// Data and signature are both base64 text; content is a local that lives until the check returns,
// so its address is safe to pass.
int StlCryptoManager::checkSignatureBB(const char16_t* data, size_t dataCount, const char16_t* signature,
                                       size_t signatureCount, bool full, IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(std::string content = fromBase64(data, dataCount);
                      *out = PLOVER_CHECK(&content, fromBase64(signature, signatureCount)));
}

// Data is base64 text and the signature is read from a file.
int StlCryptoManager::checkSignatureBF(const char16_t* data, size_t dataCount, const std::u16string& signaturePath,
                                       bool full, IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(std::string content = fromBase64(data, dataCount);
                      *out = PLOVER_CHECK(&content, fromFile(signaturePath)));
}

// Data is read from a file and the signature is base64 text.
int StlCryptoManager::checkSignatureFB(const std::u16string& dataPath, const char16_t* signature,
                                       size_t signatureCount, bool full, IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(std::string content = fromFile(dataPath);
                      *out = PLOVER_CHECK(&content, fromBase64(signature, signatureCount)));
}

int StlCryptoManager::checkSignatureFF(const std::u16string& dataPath, const std::u16string& signaturePath, bool full,
                                       IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(std::string content = fromFile(dataPath);
                      *out = PLOVER_CHECK(&content, fromFile(signaturePath)));
}

// No content is passed, so the signature must carry its own data.
int StlCryptoManager::checkSignatureB(const char16_t* signature, size_t signatureCount, bool full,
                                      IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(*out = PLOVER_CHECK(nullptr, fromBase64(signature, signatureCount)));
}

int StlCryptoManager::checkSignatureF(const std::u16string& signaturePath, bool full, IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(*out = PLOVER_CHECK(nullptr, fromFile(signaturePath)));
}

#undef PLOVER_CHECK_SLOT
#undef PLOVER_CHECK

// Each fragment is checked on its own, and every certificate it yields is pushed onto out for the
// caller to own. Certificates already pushed stay in out when a later fragment throws.
int StlCryptoManager::checkSignatureEx(const std::u16string& path, const std::vector<SignedFileFragment>& fragments,
                                       std::vector<IStlCryptoCert*>* out) {
    return runSlot([&] {
        for (const auto& fragment : fragments) {
            std::string signature = fromBase64(fragment.sign.data(), fragment.sign.size());
            // The lengths are summed in 64 bits and checked against kMaxDataSize before anything
            // is allocated, so a very large range list fails with kTooLarge rather than
            // overflowing.
            uint64_t total = 0;
            for (const auto& range : fragment.ranges) total += range.length;
            if (total > status::kMaxDataSize) throw StlCryptoException(status::kTooLarge);
            std::string content(total, '\0');
            size_t at = 0;
            // Ranges are placed back to back in their listed order. For example, {start 0, length
            // 100} and {start 500, length 50} give 150 bytes: file bytes 0 to 99, then 500 to 549.
            // Empty ranges are skipped.
            for (const auto& range : fragment.ranges) {
                if (range.length)
                    readFileRange(path, reinterpret_cast<uint8_t*>(&content[at]), range.start, range.length,
                                  status::kMaxDataSize, status::kTooLarge);
                at += range.length;
            }
            out->push_back(verifyCmsSignatureImpl(&content, signature));
        }
        return 0;
    });
}

// The extracted data is thrown away; only whether the signature embeds content is reported.
int StlCryptoManager::checkForDataInSignatureB(const char16_t* signature, size_t count, bool* out) {
    return runSlot([&] {
        std::string data;
        *out = embeddedContent(signatureToDer(fromBase64(signature, count)), &data);
        return 0;
    });
}

int StlCryptoManager::checkForDataInSignatureF(const std::u16string& path, bool* out) {
    return runSlot([&] {
        std::string data;
        *out = embeddedContent(signatureToDer(fromFile(path)), &data);
        return 0;
    });
}

// The embedded content is returned as base64 in a buffer filled by base64EncodeU16Buffer; a
// detached signature fails with kNoEmbeddedData.
int StlCryptoManager::getDataFromSignatureBB(const char16_t* signature, size_t count, char16_t** out,
                                             size_t* outCount) {
    return runSlot([&] {
        base64EncodeU16Buffer(extract(fromBase64(signature, count)), out, outCount);
        return 0;
    });
}

int StlCryptoManager::getDataFromSignatureBF(const std::u16string& path, char16_t** out, size_t* outCount) {
    return runSlot([&] {
        base64EncodeU16Buffer(extract(fromFile(path)), out, outCount);
        return 0;
    });
}

// The signature is base64 text, and the embedded content is written raw to outPath.
int StlCryptoManager::getDataFromSignatureFB(const char16_t* signature, size_t count, const std::u16string& outPath) {
    return runSlot([&] {
        writeFile(extract(fromBase64(signature, count)), outPath);
        return 0;
    });
}

int StlCryptoManager::getDataFromSignatureFF(const std::u16string& path, const std::u16string& outPath) {
    return runSlot([&] {
        writeFile(extract(fromFile(path)), outPath);
        return 0;
    });
}

}  // namespace plover
