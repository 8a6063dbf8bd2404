#include "objects/object_frame.h"

#include "library_folders.h"
#include "message_text.h"
#include "path_text.h"
#include "question_text.h"
#include "util/text.h"
#include "util/codec.h"
#include "util/files.h"

namespace plover {

namespace objargs {

namespace {

// The text of parameter `index` where it lies in the message: false when the page left it out or
// empty; anything but a string is the page's error.
bool argumentText(const Json::Value& params, int index, const char** begin, const char** end) {
    const Json::Value* v = params.isArray() && index >= 0 && static_cast<unsigned>(index) < params.size()
                               ? &params[static_cast<unsigned>(index)]
                               : nullptr;
    if (!v || jsonIsEmpty(*v)) return false;
    // Read without measuring the text again: it can be a document of many megabytes.
    if (!msgtext::stringBytes(*v, *begin, *end)) throw invalid_args();
    return true;
}

}  // namespace

ArgData data(const Json::Value& params, int index) {
    ArgData out;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!argumentText(params, index, &begin, &end)) return out;
    out.present = true;
    const size_t n = static_cast<size_t>(end - begin);
    out.units.resize(n);
    char16_t* to = &out.units[0];
    // Base64 is ASCII: a byte above 0x7F stays a unit of its own, which the decoder refuses, where
    // the text reader would drop a malformed one and let the rest decode as if it were all.
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(begin[i]);
    return out;
}

ArgBytes bytes(const Json::Value& params, int index) {
    ArgBytes out;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!argumentText(params, index, &begin, &end)) return out;
    out.present = true;
    const size_t n = static_cast<size_t>(end - begin);
    // Decoded from the message's own text: a foreign character (any byte above 0x7F included)
    // refuses it as it would in its UTF-16 reading.
    out.decoded.ok = base64DecodeBytes(begin, n, &out.decoded.bytes);
    return out;
}

}  // namespace objargs

bool confirmAction(ScriptableClassBase& object, int prompt, const std::u16string& first,
                   const std::u16string* second) {
    if (confirmOperation(prompt, first.c_str(), second ? second->c_str() : nullptr)) return true;
    object.status = kUserDeclinedStatus;
    return false;
}

namespace {

// A relative path would be read from the host's own folder, which no page chose: refused as
// larkspur refuses one, before anything is asked or opened.
void refuseRelative(ScriptableClassBase& object, const ArgString& path) {
    std::string text;
    if (!pathToUtf8(path.get(), &text) || text.empty() || text.front() == '/') return;
    object.status = status::kFileOpen;
    throw lib_exception(core::relativePathRefusal(core::wholeQuestionText(text)), 0);
}

void resolveInPlace(ScriptableClassBase& object, ArgString& path) {
    refuseRelative(object, path);
    path.text = resolvedPath(path.get());
    if (!pathToUtf8(path.text, &path.utf8)) path.utf8.clear();
}

}  // namespace

bool confirmFiles(ScriptableClassBase& object, int prompt, ArgString& file1, ArgString* file2) {
    resolveInPlace(object, file1);
    if (file2) resolveInPlace(object, *file2);
    return confirmAction(object, prompt, file1.get(), file2 ? &file2->get() : nullptr);
}

namespace {

// A path with no UTF-8 form is never opened, so it is left to the write to fail.
void refuseLibraryFolder(ScriptableClassBase& object, ArgString& output) {
    resolveInPlace(object, output);
    if (output.utf8.empty()) return;
    loader::Reach folder = loader::reachFolder(output.utf8);
    const std::string why =
        folder.folder.get() < 0 ? std::string() : loader::libraryFolderRefusalAt(folder.folder.get(), folder.nextName());
    if (why.empty()) {
        holdOutputFolder(output.utf8, std::move(folder));
        return;
    }
    object.status = status::kLibraryFolder;
    throw lib_exception(why + ": " + output.utf8, 0);
}

}  // namespace

bool confirmOutput(ScriptableClassBase& object, int prompt, ArgString& output) {
    refuseLibraryFolder(object, output);
    return confirmFiles(object, prompt, output);
}

bool confirmOutput(ScriptableClassBase& object, int prompt, ArgString& input, ArgString& output) {
    refuseLibraryFolder(object, output);
    return confirmFiles(object, prompt, input, &output);
}

Json::Value U16Buffer::toJson() const {
    Json::Value out;
    jsonFromU16Buffer(data, data ? static_cast<int>(count) : 0, &out);
    return out;
}

Json::Value stringValue(const std::u16string& text) {
    Json::Value out;
    jsonFromU16String(text, &out);
    return out;
}

Json::Value stringList(const std::vector<std::u16string>& list) {
    Json::Value out;
    jsonFromU16StringList(&out, list);
    return out;
}

Json::Value dateValue(const DateFields& fields) { return DateFormat(fields).toJSON(); }

Json::Value mapValue(const Json::Value& first, const Json::Value& second) {
    Map m;
    m.set(first, second);
    return m.toJSON();
}

Json::Value base64Result(std::string&& bytes) {
    std::string text;
    {
        std::string held = std::move(bytes);
        base64EncodeLined(reinterpret_cast<const uint8_t*>(held.data()), held.size(), &text);
    }
    releaseFreedMemory();
    return keptString(std::move(text));
}

Json::Value base64Value(const std::string& bytes) {
    std::u16string text;
    base64EncodeU16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text, 64);
    return stringValue(text);
}

}  // namespace plover
