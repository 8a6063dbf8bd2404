#pragma once

#include <cstdint>
#include <exception>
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
    // A page's file opened for `open`; `act` is told what is done to it as soon as that is known.
    void openPageFile(const Json::Value& params, std::string& act);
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
    // A stream whose file is not whole (a write, a resize or the close failed) puts nothing in
    // place: a replacement is dropped with the old file kept, a file the stream made is removed,
    // and the failure is thrown again.
    void closeFile();
    // Runs a step that may write to the file (a buffered file writes out on any move); a failure of
    // the file marks it as not whole.
    template <typename Step>
    void writing(Step step);
    // Removes the file the stream made, while its name still holds it.
    void removeMade();

    core::FilePtr m_file;
    // A file replaced whole (created always, or truncated) is written beside it under a hidden
    // name and renamed over it at close, so a failure or an abandoned stream leaves the old file.
    struct Replacing {
        core::Descriptor folder;
        std::string name;
        struct stat old {};     // the file replaced, as the question found it
        core::Standin standin;  // the new file beside it
        core::Descriptor copy;  // or, where none can stand beside it, the whole new content kept
                                // where the host may write, for the old file to be rewritten from
        core::FilePtr file;     // the new file, until the stream takes it
    };
    // The new file that replaces the regular file `name` (as `old` was) of the open folder, made
    // beside it as the old one was to others; where the folder takes no new entry or that cannot
    // be kept, kept whole where the host may write and the old file rewritten from it at close.
    static std::unique_ptr<Replacing> replacementBeside(int folder, const std::string& name, const struct stat& old,
                                                       const std::string& path, int access,
                                                       std::uint64_t bufferSize);
    std::unique_ptr<Replacing> m_replacing;
    // The file the stream made (none was there), removed when it is not written whole.
    struct Made {
        core::Descriptor folder;
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::unique_ptr<Made> m_made;
    // Why the file is not whole, once a write to it failed.
    std::exception_ptr m_failure;
    // What the stream was opened for (core::Access bits).
    int m_access = 0;
    std::uint64_t m_position = 0;
    std::uint64_t m_size = 0;
    std::string m_fileName;
};

// Reads params[index] as an unsigned 32-bit number (any JSON number, truncated toward zero and
// taken modulo 2^32); absent throws invalid_args.
std::uint32_t requiredUInt32(const Json::Value& params, unsigned index);
