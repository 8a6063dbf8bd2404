// The signature methods of the crypto manager: signing, checking, enhancement, archive
// timestamps, signature descriptions and the data a signature carries.
#include <memory>

#include "objects/crypto_cert.h"
#include "objects/crypto_manager.h"
#include "objects/signature_descriptions.h"

namespace plover {
namespace manager_methods {

using namespace objargs;

namespace {

// A signer certificate the library returned (or none) as the method's result.
void signerResult(IStlCryptoCert* signer, Json::Value& result) {
    // A null signer gives a JSON null result rather than an object description.
    result = signer ? describeNewCert(signer) : Json::Value();
}

// A non-negative integer argument (block offsets and lengths).
uint64_t position(const ArgInt& a) {
    // Example: 0 and 512 pass through as 0 and 512, while -1 refuses the call with invalid_args.
    // Because the value comes from an int, the result never exceeds INT_MAX.
    int v = a.get();
    if (v < 0) throw invalid_args();
    return static_cast<uint64_t>(v);
}

unsigned memberUInt(const Json::Value& element, const char* key) {
    // A missing or null member counts as 0, so a fragment may leave out any block field.
    if (!element.isMember(key) || element[key].isNull()) return 0;
    const Json::Value& v = element[key];
    // Accepts 0 through 4294967295; 4294967296, -1, true and strings all refuse the whole call.
    // The bound keeps jsonToUInt within 32 unsigned bits.
    if (!v.isNumeric() || v.isBool() || v.asDouble() < 0 || v.asDouble() >= 4294967296.0) throw invalid_args();
    return jsonToUInt(v);
}

}  // namespace

void signBB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgBytes data = objargs::bytes(params, 0);
    auto signer = object<CryptoCert>(params, 1);
    ArgInt type = integer(params, 2);
    IStlCryptoCert* cert = certificateArg(signer, false);
    // The decoded bytes are moved out of the argument and then into signBytes; data is not used
    // again.
    DecodedBase64 d = data.take();
    int t = type.get();
    std::string out;
    // The library writes the signature bytes into out, which comes back base64-encoded; t is
    // passed through unchanged.
    libraryCall(o, [&] { return o.manager().signBytes(std::move(d), cert, &out, t); });
    result = base64Result(std::move(out));
}

void signBF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    auto signer = object<CryptoCert>(params, 1);
    ArgInt type = integer(params, 2);
    // Declining returns with result unset and the signer not yet resolved.
    if (!confirmFiles(o, kPromptSignBF, path)) return;
    IStlCryptoCert* cert = certificateArg(signer, false);
    int t = type.get();
    U16Buffer out;
    // The signature comes back in a U16Buffer that the library fills and toJson converts.
    libraryCall(o, [&] { return o.manager().signBF(path.get(), cert, &out.data, &out.count, t); });
    result = out.toJson();
}

void signFB(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgData data = objargs::data(params, 0);
    ArgString output = text(params, 1);
    auto signer = object<CryptoCert>(params, 2);
    ArgInt type = integer(params, 3);
    // Only the output path is confirmed, since the data comes with the call itself.
    if (!confirmOutput(o, kPromptSignFB, output)) return;
    IStlCryptoCert* cert = certificateArg(signer, false);
    const std::u16string& d = data.get();
    int t = type.get();
    libraryCall(o, [&] { return o.manager().signFB(d.data(), d.size(), output.get(), cert, t); });
}

void signFF(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgString path = text(params, 0);
    ArgString output = text(params, 1);
    auto signer = object<CryptoCert>(params, 2);
    ArgInt type = integer(params, 3);
    // Both paths are confirmed together before anything is signed.
    if (!confirmOutput(o, kPromptSignFF, path, output)) return;
    IStlCryptoCert* cert = certificateArg(signer, false);
    int t = type.get();
    libraryCall(o, [&] { return o.manager().signFF(path.get(), output.get(), cert, t); });
}

void checkSignatureBB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgBytes data = objargs::bytes(params, 0);
    ArgBytes signature = objargs::bytes(params, 1);
    ArgBool archive = flag(params, 2);
    DecodedBase64 d = data.take();
    DecodedBase64 s = signature.take();
    bool full = require(archive);
    // The library stores the signer certificate it found here; it stays null when none is
    // returned.
    IStlCryptoCert* signer = nullptr;
    // Both decoded buffers are moved into the library call and not used afterwards.
    libraryCall(o, [&] { return o.manager().checkSignatureBytes(std::move(d), std::move(s), full, &signer); });
    signerResult(signer, result);
}

void checkSignatureFB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    ArgData signature = objargs::data(params, 1);
    ArgBool archive = flag(params, 2);
    if (!confirmFiles(o, kPromptCheckSignatureFB, path)) return;
    const std::u16string& s = signature.get();
    bool full = require(archive);
    IStlCryptoCert* signer = nullptr;
    // The signature goes in as UTF-16 code units plus their count, alongside the path of the data
    // file.
    libraryCall(o, [&] { return o.manager().checkSignatureFB(path.get(), s.data(), s.size(), full, &signer); });
    signerResult(signer, result);
}

void checkSignatureBF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgData data = objargs::data(params, 0);
    ArgString path = text(params, 1);
    ArgBool archive = flag(params, 2);
    if (!confirmFiles(o, kPromptCheckSignatureBF, path)) return;
    const std::u16string& d = data.get();
    bool full = require(archive);
    IStlCryptoCert* signer = nullptr;
    libraryCall(o, [&] { return o.manager().checkSignatureBF(d.data(), d.size(), path.get(), full, &signer); });
    signerResult(signer, result);
}

void checkSignatureFF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString dataPath = text(params, 0);
    ArgString path = text(params, 1);
    ArgBool archive = flag(params, 2);
    // The data file and the signature file are both named in one confirmation before either is
    // read.
    if (!confirmFiles(o, kPromptCheckSignatureFF, dataPath, &path)) return;
    bool full = require(archive);
    IStlCryptoCert* signer = nullptr;
    libraryCall(o, [&] { return o.manager().checkSignatureFF(dataPath.get(), path.get(), full, &signer); });
    signerResult(signer, result);
}

void checkSignatureB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgData signature = objargs::data(params, 0);
    ArgBool archive = flag(params, 1);
    const std::u16string& s = signature.get();
    bool full = require(archive);
    IStlCryptoCert* signer = nullptr;
    // Only the signature is passed, with no separate data, so the library checks it alone.
    libraryCall(o, [&] { return o.manager().checkSignatureB(s.data(), s.size(), full, &signer); });
    signerResult(signer, result);
}

void checkSignatureF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    ArgBool archive = flag(params, 1);
    if (!confirmFiles(o, kPromptCheckSignatureF, path)) return;
    bool full = require(archive);
    IStlCryptoCert* signer = nullptr;
    // The signature file is the only input; full and the signer slot work as in the other check
    // methods.
    libraryCall(o, [&] { return o.manager().checkSignatureF(path.get(), full, &signer); });
    signerResult(signer, result);
}

void signEx(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgString path = text(params, 0);
    ArgInt start1 = integer(params, 1), length1 = integer(params, 2);
    ArgInt start2 = integer(params, 3), length2 = integer(params, 4);
    ArgInt offset = integer(params, 5);
    auto signer = object<CryptoCert>(params, 6);
    // The range checks run after this prompt, so a negative start, length or offset is refused
    // only once the user has answered.
    if (!confirmOutput(o, kPromptSignEx, path)) return;
    // There are always exactly two ranges, each filled length first; the first negative value
    // throws invalid_args and stops the call.
    std::vector<ByteRange> ranges(2);
    ranges[0].length = position(length1);
    ranges[0].start = position(start1);
    ranges[1].length = position(length2);
    ranges[1].start = position(start2);
    IStlCryptoCert* cert = certificateArg(signer, true);
    // The offset passed to signEx alongside the two ranges, checked the same way.
    uint64_t at = position(offset);
    libraryCall(o, [&] { return o.manager().signEx(path.get(), ranges, at, cert); });
}

void checkSignatureEx(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    ArgValue array = objargs::array(params, 1);
    std::vector<SignedFileFragment> fragments;
    for (const Json::Value& element : array.get()) {
        // Every element is a signature to check: one that is not an object is refused, never
        // skipped, so the answer always covers what the page sent.
        if (!element.isObject()) throw invalid_args();
        SignedFileFragment fragment;
        // Every fragment gets two ranges, from startBlock1/lengthBlock1 and
        // startBlock2/lengthBlock2. Example: {"startBlock1":0,"lengthBlock1":100} gives ranges
        // {0,100} and {0,0}.
        fragment.ranges.resize(2);
        fragment.ranges[0].start = memberUInt(element, "startBlock1");
        fragment.ranges[0].length = memberUInt(element, "lengthBlock1");
        fragment.ranges[1].start = memberUInt(element, "startBlock2");
        fragment.ranges[1].length = memberUInt(element, "lengthBlock2");
        // The sign member is optional: absent or null leaves fragment.sign empty, and any other
        // non-string refuses the call.
        if (element.isMember("sign") && !element["sign"].isNull()) {
            if (!element["sign"].isString()) throw invalid_args();
            fragment.sign = jsonToU16String(element["sign"]);
        }
        fragments.push_back(std::move(fragment));
    }
    // The whole array is checked before this prompt, so malformed input is refused without asking
    // the user.
    if (!confirmFiles(o, kPromptCheckSignatureEx, path)) return;
    std::vector<IStlCryptoCert*> signers;
    // Release deletes whatever certificates remain in signers on any exit, including a throw from
    // libraryCall or from describeNewCert.
    struct Release {
        std::vector<IStlCryptoCert*>& list;
        ~Release() {
            for (IStlCryptoCert* c : list) delete c;
        }
    } release{signers};
    libraryCall(o, [&] { return o.manager().checkSignatureEx(path.get(), fragments, &signers); });
    Json::Value out(Json::arrayValue);
    for (IStlCryptoCert*& cert : signers) {
        // The entry is cleared before describeNewCert so that Release does not delete a
        // certificate already handed over; deleting nullptr does nothing.
        IStlCryptoCert* taken = cert;
        cert = nullptr;
        out.append(describeNewCert(taken));
    }
    // One description per returned signer, in the library's order; an empty signers list gives an
    // empty array.
    result = std::move(out);
}

void enhanceSignatureBB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgData signature = objargs::data(params, 0);
    ArgInt level = integer(params, 1);
    const std::u16string& s = signature.get();
    int l = level.get();
    U16Buffer out;
    // The level is passed through unchanged, and the enhanced signature comes back as a U16Buffer.
    libraryCall(o, [&] { return o.manager().enhanceSignatureBB(s.data(), s.size(), &out.data, &out.count, l); });
    result = out.toJson();
}

void enhanceSignatureFB(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgData signature = objargs::data(params, 0);
    ArgString output = text(params, 1);
    ArgInt level = integer(params, 2);
    // Only the output file is confirmed, since the signature arrives with the call.
    if (!confirmOutput(o, kPromptEnhanceSignatureFB, output)) return;
    const std::u16string& s = signature.get();
    int l = level.get();
    libraryCall(o, [&] { return o.manager().enhanceSignatureFB(s.data(), s.size(), output.get(), l); });
}

void enhanceSignatureBF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    ArgInt level = integer(params, 1);
    // Declining returns before the signature file is read, leaving result unset.
    if (!confirmFiles(o, kPromptEnhanceSignatureBF, path)) return;
    int l = level.get();
    U16Buffer out;
    libraryCall(o, [&] { return o.manager().enhanceSignatureBF(path.get(), &out.data, &out.count, l); });
    result = out.toJson();
}

void enhanceSignatureFF(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgString path = text(params, 0);
    ArgString output = text(params, 1);
    ArgInt level = integer(params, 2);
    if (!confirmOutput(o, kPromptEnhanceSignatureFF, path, output)) return;
    int l = level.get();
    libraryCall(o, [&] { return o.manager().enhanceSignatureFF(path.get(), output.get(), l); });
}

void addArchiveTimestampBB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgData signature = objargs::data(params, 0);
    const std::u16string& s = signature.get();
    U16Buffer out;
    // The timestamped signature comes back in a U16Buffer filled by the library.
    libraryCall(o, [&] { return o.manager().addArchiveTimestampBB(s.data(), s.size(), &out.data, &out.count); });
    result = out.toJson();
}

void addArchiveTimestampFB(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgData signature = objargs::data(params, 0);
    ArgString output = text(params, 1);
    // Only the output file is confirmed, since the signature arrives with the call.
    if (!confirmOutput(o, kPromptAddArchiveTimestampFB, output)) return;
    const std::u16string& s = signature.get();
    libraryCall(o, [&] { return o.manager().addArchiveTimestampFB(s.data(), s.size(), output.get()); });
}

void addArchiveTimestampBF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    if (!confirmFiles(o, kPromptAddArchiveTimestampBF, path)) return;
    U16Buffer out;
    libraryCall(o, [&] { return o.manager().addArchiveTimestampBF(path.get(), &out.data, &out.count); });
    result = out.toJson();
}

void addArchiveTimestampFF(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgString path = text(params, 0);
    ArgString output = text(params, 1);
    if (!confirmOutput(o, kPromptAddArchiveTimestampFF, path, output)) return;
    libraryCall(o, [&] { return o.manager().addArchiveTimestampFF(path.get(), output.get()); });
}

void getCryptoSignaturesContainerB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgBytes signature = objargs::bytes(params, 0);
    DecodedBase64 s = signature.take();
    ICryptoSignaturesContainer* container = nullptr;
    libraryCall(o, [&] { return o.manager().getCryptoSignaturesContainerBytes(std::move(s), &container); });
    // A null container gives JSON null instead of a description.
    result = container ? describeNewContainer(container) : Json::Value();
}

void getCryptoSignaturesContainerF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    if (!confirmFiles(o, kPromptGetCryptoSignaturesContainerF, path)) return;
    ICryptoSignaturesContainer* container = nullptr;
    libraryCall(o, [&] { return o.manager().getCryptoSignaturesContainerF(path.get(), &container); });
    result = container ? describeNewContainer(container) : Json::Value();
}

void verifyTimestamp(CryptoManager& o, const Json::Value& params, Json::Value&) {
    auto signature = object<CryptoSignatureChr>(params, 0);
    auto timestamp = object<CryptoTimestampChr>(params, 1);
    ICryptoSignature* s = signature.get()->signature();
    ICryptoTimestamp* t = timestamp.get()->timestamp();
    // If either object lacks its underlying signature or timestamp, the call is refused before the
    // library sees it.
    if (!s || !t) throw invalid_args();
    libraryCall(o, [&] { return o.manager().verifyTimestamp(s, t); });
}

void checkForDataInSignatureB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgData signature = objargs::data(params, 0);
    const std::u16string& s = signature.get();
    bool carries = false;
    libraryCall(o, [&] { return o.manager().checkForDataInSignatureB(s.data(), s.size(), &carries); });
    // The result is a plain JSON boolean; it stays false if the library never sets carries.
    result = carries;
}

void checkForDataInSignatureF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    if (!confirmFiles(o, kPromptCheckForDataInSignatureF, path)) return;
    bool carries = false;
    libraryCall(o, [&] { return o.manager().checkForDataInSignatureF(path.get(), &carries); });
    // Same boolean rule as the in-memory form, after the file read is confirmed.
    result = carries;
}

void getDataFromSignatureBB(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgBytes signature = objargs::bytes(params, 0);
    DecodedBase64 s = signature.take();
    std::string out;
    // The decoded signature is moved into the library, and the data it carries comes back
    // base64-encoded.
    libraryCall(o, [&] { return o.manager().getDataFromSignatureBytes(std::move(s), &out); });
    result = base64Result(std::move(out));
}

void getDataFromSignatureBF(CryptoManager& o, const Json::Value& params, Json::Value& result) {
    ArgString path = text(params, 0);
    if (!confirmFiles(o, kPromptGetDataFromSignatureBF, path)) return;
    U16Buffer out;
    libraryCall(o, [&] { return o.manager().getDataFromSignatureBF(path.get(), &out.data, &out.count); });
    // The carried data comes back as a U16Buffer rather than base64.
    result = out.toJson();
}

void getDataFromSignatureFB(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgData signature = objargs::data(params, 0);
    ArgString output = text(params, 1);
    if (!confirmOutput(o, kPromptGetDataFromSignatureFB, output)) return;
    const std::u16string& s = signature.get();
    // The carried data is written to the confirmed output file, and no result is set.
    libraryCall(o, [&] { return o.manager().getDataFromSignatureFB(s.data(), s.size(), output.get()); });
}

void getDataFromSignatureFF(CryptoManager& o, const Json::Value& params, Json::Value&) {
    ArgString path = text(params, 0);
    ArgString output = text(params, 1);
    if (!confirmOutput(o, kPromptGetDataFromSignatureFF, path, output)) return;
    // Both paths are confirmed together, and the carried data goes straight to the output file.
    libraryCall(o, [&] { return o.manager().getDataFromSignatureFF(path.get(), output.get()); });
}

}  // namespace manager_methods
}  // namespace plover
