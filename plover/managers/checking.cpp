/*
 * Verifies CMS signatures for StlCryptoManager and extracts the content embedded in them, taking
 * data and signatures as page base64 text, as decoded buffers or as file paths. Each public method
 * hands a lambda to runSlot and returns what runSlot returns; the work inside reports failures by
 * throwing StlCryptoException. A check decodes its inputs to bytes, converts the signature to DER
 * only when it is not DER already, and runs verifySignatures over the given content, or over the
 * encapsulated content when none is given. The first signer becomes a new StlCryptoCert for the
 * caller, and a full check adds the CAdES signer judgement. Detached data held in a file is read
 * through a read-only mapping.
 */
#include <memory>

#include "cades/signature_check.h"
#include "cms/signed_data.h"
#include "managers/signing.h"
#include "managers/crypto_manager.h"
#include "util/codec.h"
#include "util/files.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

// Reads the whole file, passing readFile the kMaxDataSize cap and the kTooLarge code for a file
// above it.
std::string readDataFile(const std::u16string& path) {
    std::string bytes;
    readFile(path, &bytes, status::kMaxDataSize, status::kTooLarge);
    return bytes;
}

namespace {


// A missing signer and a raw signature failure both become kBadSignature; every other code passes
// through unchanged.
int mapVerifyStatus(int code) {
    if (code == status::kSignerNotFound || code == status::kBadSignatureRaw) return status::kBadSignature;
    return code;
}

// Converts the signature to DER and returns its encapsulated content, raising kNoEmbeddedData when
// the signature carries none.
std::string extract(const std::string& signature) {
    std::string data;
    if (!embeddedContent(signatureToDer(signature), &data)) throw StlCryptoException(status::kNoEmbeddedData);
    return data;
}

}  // namespace

namespace {

// Content for a check: bytes that lie elsewhere, or (null data) the encapsulated content.
struct Content {
    // Null means the check uses the signature's own content; a non-null pointer with size 0 means
    // empty detached content.
    const void* data = nullptr;
    size_t size = 0;
};

// A null text yields the null Content, so the check is made as for an attached signature.
Content contentOf(const std::string* text) { return text ? Content{text->data(), text->size()} : Content{}; }

// The signature as DER without copying it when it is DER already: an attached signature may be
// as large as its document.
const std::string& derOf(const std::string& signature, std::string* decoded) {
    // A leading DER SEQUENCE tag (0x30) means the text is returned as is; otherwise it is
    // converted into decoded. The returned reference may point into decoded, so the caller's
    // buffer must outlive its use.
    if (isDerTlv(reinterpret_cast<const uint8_t*>(signature.data()), static_cast<unsigned>(signature.size()), 0x30))
        return signature;
    *decoded = signatureToDer(signature);
    return *decoded;
}

// Any non-zero verification code is mapped and thrown before a certificate is built. Otherwise the
// certificate comes from signers.front(), so this step relies on verifySignatures naming at least
// one signer whenever it returns 0.
IStlCryptoCert* checkCms(StlCryptoManager& manager, const Content& content, const std::string& signature, bool full) {
    std::string decoded;
    const std::string& der = derOf(signature, &decoded);
    std::vector<std::string> signers;
    int code = verifySignatures(manager, der, content.data, content.size, &signers);
    if (code) throw StlCryptoException(mapVerifyStatus(code));
    // The unique_ptr frees the certificate if initialisation or the CAdES check throws; on success
    // the caller takes ownership.
    auto cert = std::make_unique<StlCryptoCert>();
    cert->initFromString(signers.front(), manager.compatibilityVersion());
    // The CAdES check runs only after the CMS check has passed, and it reuses the same DER and
    // signer list.
    if (full) checkCadesSigners(manager, der, signers);
    return cert.release();
}

// A data file is read in place through a read-only mapping, never copied whole.
IStlCryptoCert* checkOverFile(StlCryptoManager& manager, const std::u16string& dataPath, const std::string& signature,
                              bool full) {
    // The mapping carries the same size cap and too-large code as readDataFile.
    MappedFile data(dataPath, status::kMaxDataSize, status::kTooLarge);
    static const uint8_t kNothing = 0;  // an empty file is empty content, not absent content
    // A file cut short while it was read was not checked, whatever the check said.
    std::unique_ptr<IStlCryptoCert> signer;
    try {
        // An empty mapping may have no data pointer, so kNothing provides a non-null address and a
        // size of 0 still reads as empty detached content rather than as encapsulated content.
        signer.reset(checkCms(manager, Content{data.size() ? data.data() : &kNothing, data.size()}, signature, full));
    } catch (...) {
        // When the mapping reports that it was cut short, the check's own failure is replaced by
        // kFileReadShort, so a truncated file is not reported as a bad signature.
        if (data.cutShort()) throw StlCryptoException(status::kFileReadShort);
        throw;
    }
    // A check that passed over truncated bytes says nothing about the file, so a short read fails
    // here as well.
    if (data.cutShort()) throw StlCryptoException(status::kFileReadShort);
    return signer.release();
}

}  // namespace

// CMS check only: no time-stamp or certificate judgement.
IStlCryptoCert* StlCryptoManager::verifyCmsSignatureImpl(const std::string* content, const std::string& signature) {
    return checkCms(*this, contentOf(content), signature, false);
}

// The same CMS check followed by the CAdES signer check.
IStlCryptoCert* StlCryptoManager::checkSignatureImpl(const std::string* content, const std::string& signature) {
    return checkCms(*this, contentOf(content), signature, true);
}

// full adds the time-stamp and certificate judgement to the CMS check.
#define PLOVER_CHECK_SLOT(body)                                   \
    return runSlot([&] {                                          \
        body;                                                     \
        return 0;                                                 \
    })
// Reads the full argument of whichever method expands it, choosing the full check or the CMS-only
// check.
#define PLOVER_CHECK(content, signature) \
    (full ? checkSignatureImpl(content, signature) : verifyCmsSignatureImpl(content, signature))

// Both data and signature are page base64 text; the data is decoded into a local so that its
// address can serve as detached content.
int StlCryptoManager::checkSignatureBB(const char16_t* data, size_t dataCount, const char16_t* signature,
                                       size_t signatureCount, bool full, IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(std::string content = decodePageBase64(data, dataCount);
                      *out = PLOVER_CHECK(&content, decodePageBase64(signature, signatureCount)));
}

int StlCryptoManager::checkSignatureBytes(DecodedBase64 data, DecodedBase64 signature, bool full,
                                          IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(std::string content = decodePageBase64(std::move(data));
                      *out = PLOVER_CHECK(&content, decodePageBase64(std::move(signature))));
}

int StlCryptoManager::checkSignatureBF(const char16_t* data, size_t dataCount, const std::u16string& signaturePath,
                                       bool full, IStlCryptoCert** out) {
    // Data comes from base64 text and the signature from a file.
    PLOVER_CHECK_SLOT(std::string content = decodePageBase64(data, dataCount);
                      *out = PLOVER_CHECK(&content, readDataFile(signaturePath)));
}

int StlCryptoManager::checkSignatureFB(const std::u16string& dataPath, const char16_t* signature,
                                       size_t signatureCount, bool full, IStlCryptoCert** out) {
    // The data file is mapped and checked in place rather than being copied into memory.
    PLOVER_CHECK_SLOT(*out = checkOverFile(*this, dataPath, decodePageBase64(signature, signatureCount), full));
}

int StlCryptoManager::checkSignatureFF(const std::u16string& dataPath, const std::u16string& signaturePath, bool full,
                                       IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(*out = checkOverFile(*this, dataPath, readDataFile(signaturePath), full));
}

int StlCryptoManager::checkSignatureB(const char16_t* signature, size_t signatureCount, bool full,
                                      IStlCryptoCert** out) {
    // No content is given, so the signature must carry its data.
    PLOVER_CHECK_SLOT(*out = PLOVER_CHECK(nullptr, decodePageBase64(signature, signatureCount)));
}

int StlCryptoManager::checkSignatureF(const std::u16string& signaturePath, bool full, IStlCryptoCert** out) {
    PLOVER_CHECK_SLOT(*out = PLOVER_CHECK(nullptr, readDataFile(signaturePath)));
}

#undef PLOVER_CHECK_SLOT
#undef PLOVER_CHECK

// Each fragment's byte ranges of one file are joined in order into a single buffer, which is then
// CMS-checked (never the full check) against that fragment's signature. Signer certificates are
// pushed in fragment order, and those already pushed stay in out if a later fragment throws.
// Example: ranges {start 0, length 100} and {start 500, length 50} give a 150-byte buffer, with
// bytes 0..99 of the file followed by bytes 500..549.
int StlCryptoManager::checkSignatureEx(const std::u16string& path, const std::vector<SignedFileFragment>& fragments,
                                       std::vector<IStlCryptoCert*>* out) {
    return runSlot([&] {
        for (const auto& fragment : fragments) {
            std::string signature = decodePageBase64(fragment.sign.data(), fragment.sign.size());
            uint64_t total = 0;
            // Summed in 64 bits so that many large ranges cannot wrap before the cap test.
            for (const auto& range : fragment.ranges) total += range.length;
            if (total > status::kMaxDataSize) throw StlCryptoException(status::kTooLarge);
            std::string content(total, '\0');
            size_t at = 0;
            for (const auto& range : fragment.ranges) {
                // A zero-length range reads nothing and leaves the write position where it was.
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

int StlCryptoManager::checkForDataInSignatureB(const char16_t* signature, size_t count, bool* out) {
    return runSlot([&] {
        std::string data;
        *out = embeddedContent(signatureToDer(decodePageBase64(signature, count)), &data);
        return 0;
    });
}

int StlCryptoManager::checkForDataInSignatureF(const std::u16string& path, bool* out) {
    return runSlot([&] {
        std::string data;
        *out = embeddedContent(signatureToDer(readDataFile(path)), &data);
        return 0;
    });
}

int StlCryptoManager::getDataFromSignatureBB(const char16_t* signature, size_t count, char16_t** out,
                                             size_t* outCount) {
    return runSlot([&] {
        // The extracted content is re-encoded as base64 into a freshly filled UTF-16 buffer for
        // the caller.
        base64EncodeU16Buffer(extract(decodePageBase64(signature, count)), out, outCount);
        return 0;
    });
}

int StlCryptoManager::getDataFromSignatureBytes(DecodedBase64 signature, std::string* data) {
    return runSlot([&] {
        // Writes the content straight into data, with no base64 round trip.
        if (!takeEmbeddedContent(signatureToDer(decodePageBase64(std::move(signature))), data))
            throw StlCryptoException(status::kNoEmbeddedData);
        return 0;
    });
}

int StlCryptoManager::getDataFromSignatureBF(const std::u16string& path, char16_t** out, size_t* outCount) {
    return runSlot([&] {
        base64EncodeU16Buffer(extract(readDataFile(path)), out, outCount);
        return 0;
    });
}

int StlCryptoManager::getDataFromSignatureFB(const char16_t* signature, size_t count, const std::u16string& outPath) {
    return runSlot([&] {
        // The extracted content is written to outPath; the FF variant differs only in reading the
        // signature from a file.
        writeFile(extract(decodePageBase64(signature, count)), outPath);
        return 0;
    });
}

int StlCryptoManager::getDataFromSignatureFF(const std::u16string& path, const std::u16string& outPath) {
    return runSlot([&] {
        writeFile(extract(readDataFile(path)), outPath);
        return 0;
    });
}

}  // namespace plover
