/*
 * Implements IFile over a POSIX descriptor, with the ways to open one: by path, by a name inside a
 * folder descriptor held open, or from a descriptor already open. createFileWhere turns a
 * disposition and an access into mode bits. openPosixFileWhere turns those bits into open flags,
 * checks the file it gets and locks it. openFileWhere may wrap the result in a BufferedFile. In a
 * held folder, opening adds O_NOFOLLOW, refuses writing to a file with more than one link, and
 * truncates only after that check. A string reader and a string writer over std::wstring complete
 * the file.
 */
#include "core/file.h"

#include "core/buffered_file.h"
#include "core/exception.h"
#include "core/paths.h"
#include "open_without_blocking.h"
#include "output_file.h"
#include "core/strings.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

File::File(int fd, std::wstring name, unsigned mode) : m_fd(fd), m_name(std::move(name)), m_mode(mode) {}

std::wstring File::name() { return m_name; }

// Refused without kModeRead. Returns what a single read call gives, so fewer bytes than asked, and
// 0 at end of file, are normal results.
std::uint64_t File::read(void* data, std::uint64_t length) {
    if (!(m_mode & kModeRead)) throw FileException(m_name, kGenericFailure);
    ssize_t n = ::read(m_fd, data, static_cast<std::size_t>(length));
    if (n < 0) throwFileError(m_name, errno);
    return static_cast<std::uint64_t>(n);
}

std::uint64_t File::write(const void* data, std::uint64_t length) {
    if (!(m_mode & kModeWrite)) throw FileException(m_name, kReadOnly);
    // Whole or failed: a short write (a disk filling up, a signal) goes on with the rest, and the
    // call that then fails says why, so no caller takes a part for the whole.
    if (!writeAll(m_fd, data, static_cast<std::size_t>(length))) throwWriteError(m_name, errno);
    return length;
}

void File::flush() {}

// An unknown origin counts as from the beginning. A failed seek moves to offset 0 and returns 0;
// it throws only if that move fails too.
std::uint64_t File::seek(std::int64_t offset, int origin) {
    int whence = origin == kSeekCurrent ? SEEK_CUR : origin == kSeekEnd ? SEEK_END : SEEK_SET;
    off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (pos >= 0) return static_cast<std::uint64_t>(pos);
    pos = ::lseek(m_fd, 0, SEEK_SET);
    if (pos < 0) throwFileError(m_name, errno);
    return 0;
}

std::uint64_t File::setEnd() {
    if (!(m_mode & kModeWrite)) throw FileException(m_name, kReadOnly);
    // The file is cut at the current position, and that position is returned as the new length.
    std::uint64_t length = seek(0, kSeekCurrent);
    if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0) throwWriteError(m_name, errno);
    return length;
}

void File::close() {
    if (m_fd >= 0) {
        // A file system may report a write it could not finish only here (NFS, a quota).
        const int closed = ::close(m_fd);
        // The descriptor is forgotten before any throw, so a second close does nothing.
        m_fd = -1;
        // EINTR, and any failure of a file not opened for writing, are not reported.
        if (closed != 0 && errno != EINTR && (m_mode & kModeWrite)) throwWriteError(m_name, errno);
    }
}

namespace {

// Write access creates and truncates by default. Read together with write keeps O_RDWR but clears
// create and truncate. kModeKeep drops truncation, and kModeCreate, applied last, adds both back
// and so wins over kModeKeep.
int systemFlags(unsigned mode) {
    int flags = 0;
    bool read = mode & kModeRead;
    bool write = mode & kModeWrite;
    if (write) flags = (read ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    else if (read) flags = O_RDONLY;
    if (read) flags &= ~(O_CREAT | O_TRUNC);
    if (mode & kModeKeep) flags &= ~O_TRUNC;
    if (mode & kModeCreate) flags |= O_CREAT | O_TRUNC;
    return flags;
}

}  // namespace

namespace {

// Where a file is opened: by its path, or as a name in a folder held open (then never through a
// final link, and never in place through a file that has other names).
struct Where {
    int folder = AT_FDCWD;
    // The name, or the path, in the system's multibyte form.
    std::string native;
    // Set for createFileIn: the name is resolved inside folder, and a final link is not followed.
    bool held = false;
    int opened = -1;  // the file itself, already open (taken over)
};

FilePtr openPosixFileWhere(const Where& where, const std::wstring& path, unsigned mode) {
    if (!(mode & (kModeRead | kModeWrite))) throw FileException(path, kGenericFailure);
    int flags = systemFlags(mode);
    // In a held folder the file is emptied only once it is known to have no other name.
    const bool truncate = where.held && (flags & O_TRUNC);
    // Truncation is taken out of the open and done below, after the link count check.
    if (where.held) flags = (flags & ~O_TRUNC) | O_NOFOLLOW;
    struct stat st {};
    int fd = where.opened;
    if (fd >= 0) {
        // A descriptor taken over is checked with fstat instead of being opened, and it is closed
        // on refusal because it belongs to this call now.
        if (::fstat(fd, &st) != 0 || ((mode & kModeRegularOnly) && !S_ISREG(st.st_mode))) {
            ::close(fd);
            throw FileException(path, kAccessDenied);
        }
    } else {
        fd = openWithoutBlockingAt(where.folder, where.native.c_str(), flags | O_CLOEXEC, 0660, mode & kModeRegularOnly,
                                   &st);
    }
    if (fd < 0) throwFileError(path, errno);
    if (where.held && (mode & kModeWrite) && st.st_nlink > 1) {
        // Its other names may lie anywhere, a folder libraries load from too.
        ::close(fd);
        throw FileException(path, kAccessDenied);
    }
    // An already empty file is not truncated.
    if (truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        throwFileError(path, error);
    }
    // Only a file this call opened with O_CREAT gets applySudoOwner; a descriptor taken over never
    // does.
    if ((flags & O_CREAT) && where.opened < 0) {
        try {
            applySudoOwner(fd, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    // If the lock fails, the descriptor is closed and a general failure is thrown.
    if (!lockFile(fd, mode)) {
        ::close(fd);
        throw FileException(path, kGenericFailure);
    }
    return FilePtr(new File(fd, path, mode));
}

FilePtr openFileWhere(const Where& where, const std::wstring& path, unsigned mode, std::uint64_t bufferSize) {
    FilePtr file = openPosixFileWhere(where, path, mode);
    if (bufferSize == 0) return file;
    return FilePtr(new BufferedFile(file, bufferSize));
}

FilePtr createFileWhere(const Where& where, const std::wstring& path, int disposition, int access,
                        std::uint64_t bufferSize);

}  // namespace

// Relative paths resolve against the working directory, and a final link is followed.
FilePtr openPosixFile(const std::wstring& path, unsigned mode) {
    return openPosixFileWhere(Where{AT_FDCWD, toMultibyte(path), false}, path, mode);
}

// bufferSize 0 means unbuffered; any other value is rounded by BufferedFile to a block size the
// pool can serve.
FilePtr openFile(const std::wstring& path, unsigned mode, std::uint64_t bufferSize) {
    FilePtr file = openPosixFile(path, mode);
    if (bufferSize == 0) return file;
    return FilePtr(new BufferedFile(file, bufferSize));
}

FilePtr openFileUtf8(const std::string& path, unsigned mode, std::uint64_t bufferSize) {
    return openFile(toWideString(path), mode, bufferSize);
}

namespace {

// Checks the disposition against the access and against whether the file exists, builds the mode,
// opens, then moves to the end for kOpenForAppend and to the start otherwise.
FilePtr createFileWhere(const Where& where, const std::wstring& path, int disposition, int access,
                        std::uint64_t bufferSize) {
    // A file already open is closed when refused here, before openFileWhere takes it over.
    const auto refuse = [&where, &path](int code) {
        if (where.opened >= 0) ::close(where.opened);
        throw FileException(path, code);
    };
    struct stat st {};
    // A descriptor taken over counts as existing; in a held folder a final link is examined itself
    // and not its target.
    const bool exists = where.opened >= 0 ||
                        ::fstatat(where.folder, where.native.c_str(), &st, where.held ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    // Read access allows only dispositions that neither create nor change the file, and
    // kOpenAlways only when the file exists.
    if (access == kAccessRead) {
        if (disposition == kCreateAlways || disposition == kCreateNew || disposition == kTruncateExisting ||
            disposition == kOpenForAppend || (disposition == kOpenAlways && !exists))
            refuse(kGenericFailure);
    } else if (disposition == kCreateNew && exists) {
        refuse(kFileExists);
    }
    if ((disposition == kOpenExisting || disposition == kTruncateExisting) && !exists)
        refuse(kFileNotFound);
    if (access != kAccessRead && access != kAccessWrite && access != kAccessReadWrite)
        refuse(kGenericFailure);
    if (disposition < 0 || disposition > kOpenForAppend) refuse(kGenericFailure);

    unsigned mode = access == kAccessWrite ? 0x110u : access == kAccessReadWrite ? 0x118u : 0x108u;
    // Writing creates, and so truncates, for the creating dispositions and for kOpenAlways or
    // kOpenForAppend on a missing file; every other case keeps the existing contents.
    if (access != kAccessRead) {
        if (disposition == kCreateAlways || disposition == kCreateNew || disposition == kTruncateExisting ||
            ((disposition == kOpenAlways || disposition == kOpenForAppend) && !exists))
            mode |= kModeCreate;
        else
            mode |= kModeKeep;
    } else {
        mode |= 0x300u;
    }
    // The page names the file: a FIFO or a device would stall every later message.
    mode |= kModeRegularOnly;
    FilePtr file = openFileWhere(where, path, mode, bufferSize);
    // The position is set once, after opening, so append does not move to the end again before
    // each write.
    file->seek(0, disposition == kOpenForAppend ? kSeekEnd : kSeekBegin);
    return file;
}

}  // namespace

FilePtr createFile(const std::wstring& path, int disposition, int access, std::uint64_t bufferSize) {
    return createFileWhere(Where{AT_FDCWD, toMultibyte(path), false}, path, disposition, access, bufferSize);
}

// name is looked up in the folder descriptor; path names the file in messages and is the name
// passed to applySudoOwner.
FilePtr createFileIn(int folder, const std::string& name, const std::string& path, int disposition, int access,
                     std::uint64_t bufferSize) {
    return createFileWhere(Where{folder, name, true}, toWideString(path), disposition, access, bufferSize);
}

// fd is taken over and closed on any refusal; path only gives the file its name.
FilePtr createFileFrom(int fd, const std::string& path, int disposition, int access, std::uint64_t bufferSize) {
    return createFileWhere(Where{AT_FDCWD, path, false, fd}, toWideString(path), disposition, access, bufferSize);
}

FilePtr createFileUtf8(const std::string& path, int disposition, int access, std::uint64_t bufferSize) {
    return createFile(toWideString(path), disposition, access, bufferSize);
}

// -1 marks the end of the text.
int WideStringReader::get() {
    if (m_index >= m_text->size()) return -1;
    return static_cast<int>((*m_text)[m_index++]);
}

int WideStringReader::peek() {
    if (m_index >= m_text->size()) return -1;
    return static_cast<int>((*m_text)[m_index]);
}

std::size_t WideStringReader::read(wchar_t* dest, std::size_t count) {
    std::size_t remaining = m_index < m_text->size() ? m_text->size() - m_index : 0;
    std::size_t n = count < remaining ? count : remaining;
    m_text->copy(dest, n, m_index);
    m_index += n;
    return n;
}

// Moves the index without a bound check. Past the end it returns -1, and only then does eof report
// true; reading up to the end does not.
long WideStringReader::skip(long count) {
    m_index += static_cast<std::size_t>(count);
    if (m_index > m_text->size()) return -1;
    return static_cast<long>(m_index);
}

bool WideStringReader::eof() { return m_index > m_text->size(); }

// Overwrites at the index while inside the string and appends past its end.
void WideStringWriter::put(wchar_t c) {
    if (m_index < m_text->size())
        (*m_text)[m_index] = c;
    else
        m_text->push_back(c);
    ++m_index;
}

// Grows the string with NULs when needed, then overwrites count characters starting at the index.
void WideStringWriter::write(const wchar_t* chars, std::size_t count) {
    if (m_text->size() < m_index + count) m_text->resize(m_index + count, L'\0');
    m_text->replace(m_index, count, chars, count);
    m_index += count;
}

boost::shared_ptr<IReader> makeWideStringReader(const std::wstring* text) {
    return boost::shared_ptr<IReader>(new WideStringReader(text));
}

boost::shared_ptr<IWriter> makeWideStringWriter(std::wstring* text) {
    return boost::shared_ptr<IWriter>(new WideStringWriter(text));
}

}  // namespace core
