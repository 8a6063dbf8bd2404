#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/file.h"
#include "descriptor.h"
#include "output_file.h"
#include "scriptable_class.h"

// "FileStream": byte access to one local file or a new temporary file, in base64 blocks.
class FileStreamScriptableObject : public ScriptableClass<FileStreamScriptableObject> {
public:
    FileStreamScriptableObject();
    ~FileStreamScriptableObject() override;

    // Runs once after construction with the create message's "params"; the permission context
    // must already have been read from the create message.
    void open(const Json::Value& params);

    bool methodTable(int operation, const std::string& name, Json::Value& params, Json::Value& result) override;
    bool propertyTable(int operation, const std::string& name, Json::Value& value) override;

private:
    // Reads up to `count` bytes (no more than one call's cap) into the reply's base64 text; the
    // bytes read.
    std::uint64_t readReply(core::IFile& file, std::uint32_t count, Json::Value& result);

    bool run(Json::Value& params, Json::Value& result);
    core::IFile& requireFile();

    void getFileName(Json::Value& v) { v = m_fileName; }
    void getPositionLow(Json::Value& v) { v = Json::UInt(m_position & 0xFFFFFFFFu); }
    void getPositionHigh(Json::Value& v) { v = Json::UInt(m_position >> 32); }
    void getSizeLow(Json::Value& v) { v = Json::UInt(m_size & 0xFFFFFFFFu); }
    void getSizeHigh(Json::Value& v) { v = Json::UInt(m_size >> 32); }
    void ignore(Json::Value&) {}

    // Closes the file; a replacement written beside the file it replaces is renamed over it now.
    void closeFile();

    core::FilePtr m_file;
    // A file replaced whole (created always, or truncated) is written beside it under a hidden
    // name and renamed over it at close, so a failure or an abandoned stream leaves the old file.
    struct Replacing {
        core::Descriptor folder;
        std::string name;
        struct stat old {};     // the file replaced, as the question found it
        core::Standin standin;  // the new file beside it
        core::FilePtr file;     // the new file, until the stream takes it
    };
    // The new file that replaces the regular file `name` (as `old` was) of the open folder, made
    // beside it as the old one was to others; none when the folder takes no new entry or that
    // cannot be kept, and the file is then rewritten in place.
    static std::unique_ptr<Replacing> replacementBeside(int folder, const std::string& name, const struct stat& old,
                                                       const std::string& path, int access,
                                                       std::uint64_t bufferSize);
    std::unique_ptr<Replacing> m_replacing;
    std::uint64_t m_position = 0;
    std::uint64_t m_size = 0;
    std::string m_fileName;
};

// Reads params[index] as an unsigned 32-bit number (any JSON number, truncated toward zero and
// taken modulo 2^32); absent throws invalid_args.
std::uint32_t requiredUInt32(const Json::Value& params, unsigned index);
