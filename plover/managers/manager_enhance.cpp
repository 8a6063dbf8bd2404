/*
 * Extends CAdES signatures for every signer, either to a requested enhancement level or with an
 * archive timestamp, and checks a timestamp against the signature it was taken for. Both extending
 * paths decode the signature into a CAdESMessage, turn m_timestampServers into UTF-8 URLs, run a
 * CAdESEnhancer over each signer index in order and re-encode the whole message. The first signer
 * that fails aborts the call with no output. The public methods differ only in whether input and
 * output are base64 text or files, and each runs its work inside runSlot.
 */
#include "enhance/cades_enhance.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "managers/signing.h"
#include "util/diag_log.h"
#include "managers/crypto_manager.h"
#include "util/codec.h"
#include "util/files.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// Error code thrown for a timestamp kind that verifyTimestampImpl does not handle.
constexpr int kTimestampKindRefused = static_cast<int>(0x80092FEC);


// Only levels 2, 3, 8 and 10 are accepted; level 1, for example, is refused before the signature
// is decoded.
bool isEnhancementLevel(int level) { return level == 2 || level == 3 || level == 8 || level == 10; }

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The signature decoded first (its own failure reported before a missing server list), then the
// servers in property order as UTF-8.
std::list<std::string> openWithServers(CAdESMessage& message, const std::string& signature,
                                       const std::vector<std::u16string>& servers) {
    message.decode(bytesOf(signature));
    std::list<std::string> urls;
    // An empty server entry still adds an empty URL; only an empty list is refused.
    for (const auto& url : servers) urls.push_back(u16ToUtf8(url));
    if (urls.empty()) throw StlCryptoException(status::kNoTimestampServers);
    return urls;
}

}  // namespace

void StlCryptoManager::enhanceImpl(const std::string& signature, std::string* result, int level) {
    if (!isEnhancementLevel(level)) throw StlCryptoException(status::kSignatureTypeRefused);
    CAdESMessage message(*proxy(), this);
    std::list<std::string> urls = openWithServers(message, signature, m_timestampServers);
    // The signer count is read once, before enhancing, so the loop covers the signers present in
    // the decoded signature.
    unsigned count = message.getSignerCount();
    CAdESEnhancer enhancer(message, *this);
    // Signers are enhanced in index order with the same server list; a false from any of them
    // discards the whole message.
    for (unsigned i = 0; i < count; ++i)
        if (!enhancer.enhance(static_cast<int>(i), static_cast<unsigned>(level), urls)) {
            logLine("Failed to advance signature");
            throw StlCryptoException(status::kCannotAdvance);
        }
    std::vector<uint8_t> encoded;
    message.getEncoded(encoded);
    result->assign(encoded.begin(), encoded.end());
}

void StlCryptoManager::addArchiveTimestampImpl(const std::string& signature, std::string* result) {
    CAdESMessage message(*proxy(), this);
    std::list<std::string> urls = openWithServers(message, signature, m_timestampServers);
    unsigned count = message.getSignerCount();
    CAdESEnhancer enhancer(message, *this);
    for (unsigned i = 0; i < count; ++i) {
        // A non-zero code is logged as a number and replaced by kArchiveTimestampFailed for the
        // caller.
        int code = enhancer.addArchiveTimestampV3(static_cast<int>(i), urls);
        if (code) {
            logLine("Failed to advance signature");
            logNumber(static_cast<unsigned>(code));
            throw StlCryptoException(status::kArchiveTimestampFailed);
        }
    }
    std::vector<uint8_t> encoded;
    message.getEncoded(encoded);
    result->assign(encoded.begin(), encoded.end());
}

void StlCryptoManager::verifyTimestampImpl(ICryptoSignature* signature, ICryptoTimestamp* timestamp) {
    if (!signature || !timestamp) throw StlCryptoException(status::kInvalidParameter);
    std::vector<uint8_t> bytes, imprint;
    // kind starts at -1, so a timestamp that leaves it unset falls to default and is refused.
    int index = 0, kind = -1;
    std::string hashOid;
    signature->getSignatureBytes(&bytes);
    signature->getIndex(&index);
    timestamp->getKind(&kind);
    timestamp->getImprintAlgorithm(&hashOid);
    timestamp->getImprint(&imprint);
    CAdESMessage message(*proxy(), this);
    message.decode(bytes);
    bool matches = false;
    // Kinds 0, 1, 2 and 4 each compare a different timestamp of the signer at index with the given
    // hash OID and imprint; any other kind, 3 included, is refused.
    switch (kind) {
    case 0:
        matches = message.checkSignatureTimestamp(index, hashOid, imprint);
        break;
    case 1:
        matches = message.checkEscTimestamp(index, hashOid, imprint);
        break;
    case 2:
        matches = message.checkCertCRLTimestamp(index, hashOid, imprint);
        break;
    case 4: {
        // The token the description was made from (its algorithm and imprint), not just the newest.
        std::vector<std::vector<uint8_t>> tokens;
        message.getArchiveTimestamps(index, false, &tokens);
        // With no archive tokens, or none whose algorithm and imprint both match, matches stays
        // false.
        for (const auto& token : tokens) {
            TimestampInfo info;
            if (message.checkArchiveTimestampV3Token(index, token, &info) && info.hashOid == hashOid &&
                info.imprint == imprint) {
                matches = true;
                break;
            }
        }
        break;
    }
    default:
        throw StlCryptoException(kTimestampKindRefused);
    }
    // A timestamp that fails the chosen check ends in kIndexMismatch.
    if (!matches) throw StlCryptoException(status::kIndexMismatch);
}

// The output pointer and count are cleared before the work, so after a failure they stay null and
// zero unless the encoding step had already set them.
int StlCryptoManager::enhanceSignatureBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount,
                                         int level) {
    *out = nullptr;
    *outCount = 0;
    return runSlot([&] {
        std::string result;
        enhanceImpl(decodePageBase64(data, count), &result, level);
        base64EncodeU16Buffer(result, out, outCount);
        return 0;
    });
}

int StlCryptoManager::enhanceSignatureBF(const std::u16string& path, char16_t** out, size_t* outCount, int level) {
    *out = nullptr;
    *outCount = 0;
    return runSlot([&] {
        std::string result;
        enhanceImpl(readDataFile(path), &result, level);
        base64EncodeU16Buffer(result, out, outCount);
        return 0;
    });
}

// Writes the result to outPath, so there are no output pointers to clear.
int StlCryptoManager::enhanceSignatureFB(const char16_t* data, size_t count, const std::u16string& outPath, int level) {
    return runSlot([&] {
        std::string result;
        enhanceImpl(decodePageBase64(data, count), &result, level);
        writeFile(result, outPath);
        return 0;
    });
}

int StlCryptoManager::enhanceSignatureFF(const std::u16string& path, const std::u16string& outPath, int level) {
    return runSlot([&] {
        std::string result;
        enhanceImpl(readDataFile(path), &result, level);
        writeFile(result, outPath);
        return 0;
    });
}

// Same shape as enhanceSignatureBB, with an archive timestamp added to each signer instead of a
// level.
int StlCryptoManager::addArchiveTimestampBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount) {
    *out = nullptr;
    *outCount = 0;
    return runSlot([&] {
        std::string result;
        addArchiveTimestampImpl(decodePageBase64(data, count), &result);
        base64EncodeU16Buffer(result, out, outCount);
        return 0;
    });
}

int StlCryptoManager::addArchiveTimestampBF(const std::u16string& path, char16_t** out, size_t* outCount) {
    *out = nullptr;
    *outCount = 0;
    return runSlot([&] {
        std::string result;
        addArchiveTimestampImpl(readDataFile(path), &result);
        base64EncodeU16Buffer(result, out, outCount);
        return 0;
    });
}

int StlCryptoManager::addArchiveTimestampFB(const char16_t* data, size_t count, const std::u16string& outPath) {
    return runSlot([&] {
        std::string result;
        addArchiveTimestampImpl(decodePageBase64(data, count), &result);
        writeFile(result, outPath);
        return 0;
    });
}

int StlCryptoManager::addArchiveTimestampFF(const std::u16string& path, const std::u16string& outPath) {
    return runSlot([&] {
        std::string result;
        addArchiveTimestampImpl(readDataFile(path), &result);
        writeFile(result, outPath);
        return 0;
    });
}

// The lambda returns 0 only when the timestamp matched; a mismatch leaves it by the kIndexMismatch
// throw.
int StlCryptoManager::verifyTimestamp(ICryptoSignature* signature, ICryptoTimestamp* timestamp) {
    return runSlot([&] {
        verifyTimestampImpl(signature, timestamp);
        return 0;
    });
}

}  // namespace plover
