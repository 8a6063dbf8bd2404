#include "file_stream_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "byte_text.h"
#include "core/base64.h"
#include "core/exception.h"
#include "core/strings.h"
#include "root_object.h"
#include "core/temp_file.h"
#include "desktop.h"
#include "descriptor.h"
#include "framework_exceptions.h"
#include "open_without_blocking.h"
#include "output_file.h"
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

// A write is decoded into a buffer of this size a piece at a time, written after each piece.
constexpr std::size_t kWritePiece = 3 * (128u << 10);

// The base64 text of the last read, shared by the streams of the thread that handles messages:
// each read's reply goes out before another message is handled, and so a file read block by block
// - or many files one after the other - reuses one buffer instead of touching fresh memory, and
// the memory held stays that of one read however many streams are open.
std::string& readText()
{
    thread_local std::string text;
    return text;
}

// A refusal of the writer's: the file layer's own words for it, in the page's language and naming
// the file, then the writer's reason.
core::FileException refusal(const std::string& path, int code, const std::string& why)
{
    core::FileException failure(core::toWideString(path), code);
    failure.message += L": " + core::toWideString(why);
    return failure;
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
    // However the close ends, what it leaves is settled below: a close that fails (a buffer that
    // cannot be written out, a file system that reports a lost write only now) leaves the file
    // not whole like any failed write.
    std::exception_ptr closing;
    try {
        writing([this] { requireFile().close(); });
    } catch (...) {
        closing = std::current_exception();
    }
    std::unique_ptr<Replacing> replacing = std::move(m_replacing);
    std::unique_ptr<Made> made = std::move(m_made);
    if (m_failure || closing) {
        // Not whole: the old file stays as it was, and a file the stream made goes.
        if (replacing)
            core::dropStandin(replacing->standin);
        if (made) {
            m_made = std::move(made);
            removeMade();
        }
        std::rethrow_exception(m_failure ? m_failure : closing);
    }
    if (!replacing)
        return;
    // Put in place only where a page's file may still be written, and only while the name holds
    // the file the question named.
    const std::string why = loader::libraryFolderRefusalAt(replacing->folder.get(), replacing->name);
    if (!why.empty()) {
        core::dropStandin(replacing->standin);
        throw refusal(m_fileName, core::kAccessDenied, why);
    }
    const core::OutputResult put =
        replacing->copy.get() >= 0
            ? core::rewriteFromCopy(replacing->folder.get(), replacing->name, m_fileName, replacing->old,
                                    replacing->copy.get())
            : core::putStandin(replacing->standin, replacing->name, m_fileName, replacing->old);
    if (!put.ok()) {
        core::dropStandin(replacing->standin);
        throw refusal(m_fileName, put.error != 0 ? core::errnoToFileError(put.error) : core::kGenericFailure, put.text);
    }
}

template <typename Step>
void FileStreamScriptableObject::writing(Step step)
{
    try {
        step();
    } catch (const core::FileException&) {
        // The file layer's failure (a short write, a full disk, a failed close); running out of
        // memory for a reply says nothing about the file.
        if (!m_failure)
            m_failure = std::current_exception();
        throw;
    }
}

void FileStreamScriptableObject::removeMade()
{
    std::unique_ptr<Made> made = std::move(m_made);
    struct stat now;
    if (made && ::fstatat(made->folder.get(), made->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == made->device && now.st_ino == made->inode)
        ::unlinkat(made->folder.get(), made->name.c_str(), 0);
}

std::unique_ptr<FileStreamScriptableObject::Replacing>
FileStreamScriptableObject::replacementBeside(int folder, const std::string& name, const struct stat& old,
                                              const std::string& path, int access, std::uint64_t bufferSize)
{
    std::unique_ptr<Replacing> replacing(new Replacing);
    replacing->folder.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (replacing->folder.get() < 0)
        throw core::FileException(core::toWideString(path), core::kGenericFailure);
    replacing->name = name;
    replacing->old = old;
    int fd = -1;
    if (core::makeStandin(replacing->folder.get(), name, old, (access & core::kAccessRead) != 0,
                          replacing->standin)) {
        fd = replacing->standin.file.take();
    } else {
        // Where no new file can stand in as the old one stood, the old file is rewritten in place
        // at close, from the whole new content kept meanwhile where the host may write: a stream
        // that is not written whole leaves the old file as it was. Never one with other names.
        if (old.st_nlink > 1)
            throw core::FileException(core::toWideString(path), core::kAccessDenied);
        replacing->copy.reset(core::makeWholeCopy(replacing->folder.get()));
        if (replacing->copy.get() >= 0)
            fd = ::fcntl(replacing->copy.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            core::throwWriteError(core::toWideString(path), errno);
    }
    try {
        replacing->file = core::createFileFrom(fd, path, core::kOpenExisting, access, bufferSize);
    } catch (...) {
        core::dropStandin(replacing->standin);
        throw;
    }
    return replacing;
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
        m_access = core::kAccessReadWrite;
        return;
    }
    // Under sudo a kernel's refusal of the open is the served user's: the page hears whose.
    std::string act;
    try {
        openPageFile(params, act);
    } catch (core::FileException& failure) {
        fileobj::addServedUserReason(failure, act);
        throw;
    }
}

void FileStreamScriptableObject::openPageFile(const Json::Value& params, std::string& act)
{
    auto permissions = core::UserPermissionManager::instance();
    ArgString path;
    getArgString(path, params, 1);
    // The file as it is opened, and as the question names it.
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    const std::string& name = target.path();
    const std::uint32_t disposition = requiredUInt32(params, 2);
    const std::uint32_t access = requiredUInt32(params, 3);
    const std::uint32_t bufferSize = requiredUInt32(params, 4);
    // What the Yes acts on is opened before the question and judged there, then judged again after
    // it: a stream that writes through the folder holding the file, one that only reads through
    // the file itself. Neither looks the path up again.
    const bool writes = access & core::kAccessWrite;
    act = (writes ? "write " : "read ") + name;
    // A stream that writes is judged with the writes below; one that only reads, here.
    if (!writes)
        fileobj::refuseProtectedPlace(target);
    loader::Reach folder;
    core::Descriptor reading;
    if (writes) {
        folder = RootScriptableObject::refuseLibraryFolder(target);
        // A folder that is not there is never made for a stream: refused before anything is asked.
        if (folder.folder.get() < 0 || !folder.missing.empty())
            throw core::FileException(core::toWideString(name), core::kDirNotFound);
        // What the open after the question would refuse is refused before it: a regular file
        // there for the dispositions that need one, nothing at all for one created new.
        struct stat st;
        const bool there = ::fstatat(folder.folder.get(), folder.name.c_str(), &st, 0) == 0;
        if ((disposition == core::kOpenExisting || disposition == core::kTruncateExisting) && !there)
            throw core::FileException(core::toWideString(name), core::kFileNotFound);
        if (there && !S_ISREG(st.st_mode))
            throw core::FileException(core::toWideString(name), core::kAccessDenied);
        // A file the user may not write is not written over, replaced or not (every writer's rule).
        if (there) {
            const std::string readOnly = core::readOnlyRefusal(folder.folder.get(), folder.name, name);
            if (!readOnly.empty())
                throw refusal(name, core::kAccessDenied, readOnly);
        }
        if (disposition == core::kCreateNew &&
            ::fstatat(folder.folder.get(), folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            throw core::FileException(core::toWideString(name), core::kFileExists);
    } else {
        // A regular file, opened without waiting on a FIFO, judged where the open reached it.
        reading.reset(core::openWithoutBlocking(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0, true));
        if (reading.get() < 0) {
            const int error = errno;
            if (error == EINVAL || error == EISDIR)
                throw core::FileException(core::toWideString(name), core::kAccessDenied);
            core::throwFileError(core::toWideString(name), error);
        }
        fileobj::refuseReadingOpen(reading.get(), name);
    }
    if (!permissions->checkFileOpen(target, static_cast<int>(access), m_methodPermissionRequests))
        throw core::Exception(L"Operation was not permitted by user.");
    // Judged again: the folder or the file may have been moved into a place no page reaches while
    // the question was open.
    core::FilePtr file;
    std::unique_ptr<Replacing> replacing;
    if (!writes) {
        fileobj::refuseReadingOpen(reading.get(), name);
        file = core::createFileFrom(reading.take(), name, static_cast<int>(disposition), static_cast<int>(access),
                                    bufferSize);
    } else {
        const std::string why = loader::libraryFolderRefusalAt(folder.folder.get(), folder.name);
        if (!why.empty())
            throw refusal(name, core::kAccessDenied, why);
        // A regular file replaced whole is written beside it (new, as the old one was to others)
        // and renamed over it at close; where that cannot be, it is rewritten in place.
        struct stat old;
        if ((disposition == core::kCreateAlways || disposition == core::kTruncateExisting) &&
            ::fstatat(folder.folder.get(), folder.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(old.st_mode))
            replacing = replacementBeside(folder.folder.get(), folder.name, old, name, static_cast<int>(access),
                                          bufferSize);
        if (replacing) {
            file = std::move(replacing->file);
        } else {
            const bool absent = ::fstatat(folder.folder.get(), folder.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0;
            {
                // Judged again as it is made: another act may have made a repository's other pieces.
                const core::NamingStep step(folder.folder.get(), folder.name);
                if (!step.refusal().empty())
                    throw refusal(name, core::kAccessDenied, step.refusal());
                file = core::createFileIn(folder.folder.get(), folder.name, name, static_cast<int>(disposition),
                                          static_cast<int>(access), bufferSize);
            }
            // Made by this stream: removed again when it is not written whole.
            struct stat made;
            if (absent && ::fstatat(folder.folder.get(), folder.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
                m_made.reset(new Made);
                m_made->folder.reset(::fcntl(folder.folder.get(), F_DUPFD_CLOEXEC, 0));
                m_made->name = folder.name;
                m_made->device = made.st_dev;
                m_made->inode = made.st_ino;
            }
        }
    }
    m_replacing = std::move(replacing);
    m_position = file->seek(0, core::kSeekCurrent);
    m_size = 0;
    m_fileName = name;
    m_access = static_cast<int>(access);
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
        // A move within a buffered file writes what the buffer holds: its failure is a write's.
        writing([&] {
            m_size = file.seek(0, core::kSeekEnd);
            file.seek(static_cast<std::int64_t>(m_position), core::kSeekBegin);
        });
    } else if (m == "close") {
        closeFile();
    } else if (m == "flush") {
        writing([this] { requireFile().flush(); });
    } else if (m == "seek") {
        ArgBool forward;
        getArgBool(forward, params, 0);
        if (!forward.present)
            throw invalid_args();
        const std::uint64_t low = requiredUInt32(params, 1);
        const std::uint64_t high = requiredUInt32(params, 2);
        const std::uint32_t origin = requiredUInt32(params, 3);
        const std::int64_t offset = static_cast<std::int64_t>((high << 32) | low);
        writing([&] { m_position = requireFile().seek(forward.value ? offset : -offset, static_cast<int>(origin)); });
    } else if (m == "setSize") {
        const std::uint64_t low = requiredUInt32(params, 0);
        const std::uint64_t high = requiredUInt32(params, 1);
        const std::uint64_t size = (high << 32) | low;
        core::IFile& file = requireFile();
        writing([&] {
            file.seek(static_cast<std::int64_t>(size), core::kSeekBegin);
            file.setEnd();
        });
        m_position = size;
    } else if (m == "read") {
        const std::uint32_t count = requiredUInt32(params, 0);
        core::IFile& file = requireFile();
        // A stream opened only to write refuses the read, as the file layer would, before the
        // file is touched: that call's error, nothing said about what was written.
        if (!(m_access & core::kAccessRead))
            throw core::FileException(core::toWideString(m_fileName), core::kGenericFailure);
        writing([&] { m_position += readReply(file, count, result); });
    } else if (m == "write") {
        // Read where the request holds it, never copied: a page may write a file in one call.
        const std::string_view text = requiredArgText(params, 0);
        core::IFile& file = requireFile();
        if (text.empty())
            return true;
        // Decoded from the text as received: a text that is not base64 through and through (a
        // space, a NUL, padding before the end) is refused, never written in part. Judged whole
        // first, then decoded and written a piece at a time through a buffer that stays in the
        // processor's cache.
        // A file already not whole takes no more: the bytes would land where the missing ones belong.
        if (m_failure)
            std::rethrow_exception(m_failure);
        std::vector<unsigned char> buffer(
            std::max(bytetext::kLeastPieceRoom, std::min(kWritePiece, bytetext::decodedCapacity(text.size()) + 6)));
        bytetext::Decoded decoded{};
        // Each piece is written whole or the write fails with the system's reason (a full disk),
        // which ends the decoding and is the request's answer.
        writing([&] {
            decoded = bytetext::decodeBase64InPieces(
                text.data(), text.size(), buffer.data(), buffer.size(),
                [&](const unsigned char* bytes, std::size_t count) { m_position += file.write(bytes, count); });
        });
        if (!decoded)
            throw invalid_args();
    } else {
        return false;
    }
    return true;
}
