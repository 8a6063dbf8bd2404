#include "file_stream_object.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/exception.h"
#include "core/strings.h"
#include "root_object.h"
#include "core/temp_file.h"
#include "desktop.h"
#include "file_helpers.h"
#include "library_folders.h"
#include "json_values.h"
#include "message_text.h"
#include "user_permission.h"

namespace {

const char* const kMethods[] = {"size", "close", "flush", "seek", "setSize", "read", "write"};

// One read call returns at most this much; the page reads on with further calls.
constexpr std::uint64_t kMaxReadPerCall = 16u << 20;

// The file is read and encoded a piece at a time: whole groups of three bytes, so each piece's
// base64 joins the next without padding, and small enough to stay in the processor's cache.
constexpr std::size_t kReadPiece = 3 * (128u << 10);

// The base64 text of the last read, shared by the streams of the thread that handles messages:
// each read's reply goes out before another message is handled, and so a file read block by block
// - or many files one after the other - reuses one buffer instead of touching fresh memory, and
// the memory held stays that of one read however many streams are open.
std::string& readText()
{
    thread_local std::string text;
    return text;
}

}  // namespace

std::uint32_t requiredUInt32(const Json::Value& params, unsigned index)
{
    ArgDouble arg;
    getArgDouble(arg, params, index);
    if (!arg.present)
        throw invalid_args();
    if (!std::isfinite(arg.value))
        return 0;
    const double whole = std::fmod(std::trunc(arg.value), 4294967296.0);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
}

FileStreamScriptableObject::FileStreamScriptableObject()
{
    m_className = "FileStream";
    registerTables();
}

FileStreamScriptableObject::~FileStreamScriptableObject()
{
    if (m_file) {
        try {
            closeFile();
        } catch (...) {
            // A failing close cannot be reported from a destructor.
        }
        m_file.reset();
    }
}

void FileStreamScriptableObject::closeFile()
{
    requireFile().close();
    std::unique_ptr<Replacing> replacing = std::move(m_replacing);
    if (!replacing)
        return;
    // Renamed over the file only while that is still the file the question named, and only where
    // a page's file may be written.
    struct stat now;
    const int folder = replacing->folder.get();
    const bool same = ::fstatat(folder, replacing->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(now.st_mode) && now.st_dev == replacing->device && now.st_ino == replacing->inode;
    if (!same || !loader::libraryFolderRefusalAt(folder, replacing->name).empty() ||
        ::renameat(folder, replacing->beside.c_str(), folder, replacing->name.c_str()) != 0) {
        ::unlinkat(folder, replacing->beside.c_str(), 0);
        throw core::FileException(core::toWideString(m_fileName), core::kGenericFailure);
    }
}

void FileStreamScriptableObject::open(const Json::Value& params)
{
    const bool temporary = requiredUInt32(params, 0) != 0;
    auto permissions = core::UserPermissionManager::instance();
    if (temporary) {
        // Asked even when the page says it asked: the page cannot know what a temporary file is.
        if (!permissions->checkTempFile())
            throw core::Exception(L"Operation was not permitted by user.");
        const std::uint32_t memoryLimit = requiredUInt32(params, 1);
        const std::uint32_t bufferSize = requiredUInt32(params, 2);
        m_file = core::createTempFile(memoryLimit, bufferSize);
        m_position = 0;
        m_size = 0;
        m_fileName = core::toMultibyteString(m_file->name());
        return;
    }
    ArgString path;
    getArgString(path, params, 1);
    // The file as it is opened, and as the question names it.
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    const std::string& name = target.path();
    const std::uint32_t disposition = requiredUInt32(params, 2);
    const std::uint32_t access = requiredUInt32(params, 3);
    const std::uint32_t bufferSize = requiredUInt32(params, 4);
    // A stream that writes is opened in the folder judged before the question, never by its path
    // again; one that only reads opens the path.
    const bool writes = access & core::kAccessWrite;
    // A stream that writes is judged with the writes below; one that only reads, here.
    if (!writes)
        fileobj::refuseProtectedPlace(target);
    loader::Reach folder;
    if (writes) {
        folder = RootScriptableObject::refuseLibraryFolder(target);
        // A folder that is not there is never made for a stream: refused before anything is asked.
        if (folder.folder.get() < 0 || !folder.missing.empty())
            throw core::FileException(core::toWideString(name), core::kDirNotFound);
    }
    // What the open after the question would refuse is refused before it: a stream that reads
    // needs a regular file there (not a folder, a FIFO or a device); one created new needs none.
    {
        struct stat st;
        const bool there = ::stat(name.c_str(), &st) == 0;
        const bool mustExist = !writes || disposition == core::kOpenExisting || disposition == core::kTruncateExisting;
        if (mustExist && !there)
            throw core::FileException(core::toWideString(name), core::kFileNotFound);
        if (there && !S_ISREG(st.st_mode))
            throw core::FileException(core::toWideString(name), core::kAccessDenied);
        struct stat own;
        if (disposition == core::kCreateNew && ::lstat(name.c_str(), &own) == 0)
            throw core::FileException(core::toWideString(name), core::kFileExists);
    }
    if (!permissions->checkFileOpen(target, static_cast<int>(access), m_methodPermissionRequests))
        throw core::Exception(L"Operation was not permitted by user.");
    // A regular file replaced whole is written beside it (new, with its permissions) and renamed
    // over it at close.
    std::unique_ptr<Replacing> replacing;
    struct stat old;
    if (writes && (disposition == core::kCreateAlways || disposition == core::kTruncateExisting) &&
        ::fstatat(folder.folder.get(), folder.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        replacing.reset(new Replacing);
        replacing->folder.reset(::fcntl(folder.folder.get(), F_DUPFD_CLOEXEC, 0));
        replacing->beside = "." + folder.name.substr(0, 200) + "." + fileobj::newUuidString().substr(0, 8) + ".part";
        replacing->name = folder.name;
        replacing->device = old.st_dev;
        replacing->inode = old.st_ino;
        if (replacing->folder.get() < 0)
            throw core::FileException(core::toWideString(name), core::kGenericFailure);
    }
    core::FilePtr file =
        replacing ? core::createFileIn(replacing->folder.get(), replacing->beside, name, core::kCreateNew,
                                       static_cast<int>(access), bufferSize)
        : writes  ? core::createFileIn(folder.folder.get(), folder.name, name, static_cast<int>(disposition),
                                       static_cast<int>(access), bufferSize)
                  : core::createFileUtf8(name, static_cast<int>(disposition), static_cast<int>(access), bufferSize);
    if (replacing) {
        struct stat made;
        if (::fstatat(replacing->folder.get(), replacing->beside.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0)
            ::fchmodat(replacing->folder.get(), replacing->beside.c_str(), old.st_mode & 07777 & ~(S_ISUID | S_ISGID), 0);
    }
    m_replacing = std::move(replacing);
    m_position = file->seek(0, core::kSeekCurrent);
    m_size = 0;
    m_fileName = name;
    m_file = file;
}

bool FileStreamScriptableObject::methodTable(int operation, const std::string& name, Json::Value& params,
                                             Json::Value& result)
{
    return methodListStep(operation, name, kMethods, [&] { return run(params, result); });
}

bool FileStreamScriptableObject::propertyTable(int operation, const std::string&, Json::Value& value)
{
    if (operation == 0) {
        addProperty("fileName", &FileStreamScriptableObject::getFileName, nullptr);
        addProperty("positionLow", &FileStreamScriptableObject::getPositionLow, &FileStreamScriptableObject::ignore);
        addProperty("positionHigh", &FileStreamScriptableObject::getPositionHigh, &FileStreamScriptableObject::ignore);
        addProperty("sizeLow", &FileStreamScriptableObject::getSizeLow, &FileStreamScriptableObject::ignore);
        addProperty("sizeHigh", &FileStreamScriptableObject::getSizeHigh, &FileStreamScriptableObject::ignore);
        return true;
    }
    return propertyTableFromMap(operation, value);
}

core::IFile& FileStreamScriptableObject::requireFile()
{
    if (!m_file)
        throw fileext_exception("File is not opened", 0);
    return *m_file;
}

std::uint64_t FileStreamScriptableObject::readReply(core::IFile& file, std::uint32_t count, Json::Value& result)
{
    const std::uint64_t want = std::min<std::uint64_t>(count, kMaxReadPerCall);
    const std::size_t size = static_cast<std::size_t>((want + 2) / 3 * 4);
    std::string& text = readText();
    // A buffer far larger than this read needs is given back rather than kept.
    if (text.capacity() > (4u << 20) && text.capacity() / 4 > size)
        std::string().swap(text);
    text.clear();
    // Reserved, not touched: a huge count on a small file commits no memory.
    text.reserve(size);
    msgtext::adviseLargePages(text.data(), text.capacity());
    thread_local std::unique_ptr<unsigned char[]> piece(new unsigned char[kReadPiece]);
    thread_local std::unique_ptr<char[]> encoded(new char[kReadPiece / 3 * 4]);
    std::uint64_t done = 0;
    while (done < want) {
        const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, kReadPiece));
        const std::size_t got = static_cast<std::size_t>(file.read(piece.get(), asked));
        // One line of base64 for the whole read, as one encoding of it would be; written through a
        // small buffer so the text's memory is written once.
        text.append(encoded.get(), core::base64EncodeInto(encoded.get(), piece.get(), got));
        done += got;
        if (got < asked)
            break;  // the end of the file
    }
    // The reply is written before another message is handled, so it can refer to the text
    // instead of holding a copy of it (base64 has no NUL to cut it short).
    result = Json::Value(Json::StaticString(text.c_str()));
    return done;
}

bool FileStreamScriptableObject::run(Json::Value& params, Json::Value& result)
{
    const std::string& m = m_methodName;
    if (m == "size") {
        core::IFile& file = requireFile();
        const std::uint64_t size = file.seek(0, core::kSeekEnd);
        m_size = size;
        file.seek(static_cast<std::int64_t>(m_position), core::kSeekBegin);
    } else if (m == "close") {
        closeFile();
    } else if (m == "flush") {
        requireFile().flush();
    } else if (m == "seek") {
        ArgBool forward;
        getArgBool(forward, params, 0);
        if (!forward.present)
            throw invalid_args();
        const std::uint64_t low = requiredUInt32(params, 1);
        const std::uint64_t high = requiredUInt32(params, 2);
        const std::uint32_t origin = requiredUInt32(params, 3);
        const std::int64_t offset = static_cast<std::int64_t>((high << 32) | low);
        m_position = requireFile().seek(forward.value ? offset : -offset, static_cast<int>(origin));
    } else if (m == "setSize") {
        const std::uint64_t low = requiredUInt32(params, 0);
        const std::uint64_t high = requiredUInt32(params, 1);
        const std::uint64_t size = (high << 32) | low;
        core::IFile& file = requireFile();
        file.seek(static_cast<std::int64_t>(size), core::kSeekBegin);
        file.setEnd();
        m_position = size;
    } else if (m == "read") {
        const std::uint32_t count = requiredUInt32(params, 0);
        core::IFile& file = requireFile();
        m_position += readReply(file, count, result);
    } else if (m == "write") {
        ArgString data;
        getArgString(data, params, 0);
        const std::string& text = data.get();
        core::IFile& file = requireFile();
        if (text.empty())
            return true;
        // Decoded from the text as received: a text that is not base64 through and through (a
        // space, a NUL, padding before the end) is refused, never written in part.
        auto bytes = core::base64DecodeToByteArray(text);
        if (!bytes)
            throw invalid_args();
        if (bytes->size > 0)
            m_position += file.write(bytes->data, static_cast<std::uint64_t>(bytes->size));
    } else {
        return false;
    }
    return true;
}
