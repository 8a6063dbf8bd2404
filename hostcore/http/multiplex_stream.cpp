#include "multiplex_stream.h"

#include "net_support.h"

#include "core/exception.h"
#include "open_without_blocking.h"
#include "core/file.h"
#include "core/paths.h"
#include "core/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

MultiplexStream::StrStream::StrStream(const std::string& text) : m_stream(text, std::ios::in | std::ios::binary) {}

uint32_t MultiplexStream::StrStream::read(char* buffer, uint32_t count)
{
    uint32_t done = 0;
    while (done < count) {
        const std::streamsize n = m_stream.readsome(buffer + done, count - done);
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

void MultiplexStream::StrStream::rewind()
{
    m_stream.clear();
    m_stream.seekg(0);
}

// A name checked as a regular file may meanwhile be a FIFO: opened without waiting and judged on
// the descriptor, so a body never blocks the host.
MultiplexStream::FileStream::FileStream(const std::string& path)
    : m_path(path), m_fd(core::openWithoutBlocking(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0, true))
{
}

MultiplexStream::FileStream::~FileStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

uint32_t MultiplexStream::FileStream::read(char* buffer, uint32_t count)
{
    uint32_t done = 0;
    while (done < count && m_fd >= 0) {
        const ssize_t n = ::read(m_fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

void MultiplexStream::FileStream::rewind()
{
    // The same file sent again from its start, never another one found by its name meanwhile:
    // what the user agreed to send is what was opened.
    if (m_fd >= 0)
        ::lseek(m_fd, 0, SEEK_SET);
}

void MultiplexStream::append(std::shared_ptr<BaseStream> piece, uint64_t length)
{
    const bool wasEmpty = m_pieces.empty();
    m_pieces.push_back(Piece{std::move(piece), length, 0});
    if (wasEmpty)
        m_current = m_pieces.begin();
    m_total += length;
}

MultiplexStream& MultiplexStream::addString(const std::string& text)
{
    append(std::make_shared<StrStream>(text), text.size());
    return *this;
}

MultiplexStream& MultiplexStream::addFile(const char* path)
{
    if (!path)
        return *this;
    // The size announced is the size of the very file opened (FileStream keeps only a regular one).
    return addPiece(std::make_shared<FileStream>(path));
}

MultiplexStream& MultiplexStream::addFile(int fd, const std::string& path)
{
    if (fd >= 0)
        ::lseek(fd, 0, SEEK_SET);
    return addPiece(std::make_shared<FileStream>(fd, path));
}

MultiplexStream& MultiplexStream::addPiece(std::shared_ptr<FileStream> piece)
{
    struct stat st {};
    if (!piece->isOpen() || ::fstat(piece->descriptor(), &st) != 0 || !S_ISREG(st.st_mode))
        return *this;
    append(std::move(piece), static_cast<uint64_t>(st.st_size));
    return *this;
}

void MultiplexStream::rewind()
{
    for (auto& piece : m_pieces) {
        piece.stream->rewind();
        piece.taken = 0;
    }
    m_current = m_pieces.begin();
    m_changed = false;
    m_changedName.clear();
}

uint32_t MultiplexStream::read(char* buffer, uint32_t count)
{
    return readPieces(buffer, count, false);
}

uint32_t MultiplexStream::readPieces(char* buffer, uint32_t count, bool stopAtFile)
{
    uint32_t remaining = count;
    while (!m_changed && m_current != m_pieces.end() && remaining > 0 &&
           !(stopAtFile && m_current->stream->descriptor() >= 0)) {
        Piece& piece = *m_current;
        const uint64_t owed = piece.length - piece.taken;
        if (owed == 0) {
            ++m_current;
            continue;
        }
        const uint32_t n = piece.stream->read(buffer, static_cast<uint32_t>(std::min<uint64_t>(remaining, owed)));
        if (n == 0) {
            pieceEnded();
            break;
        }
        piece.taken += n;
        buffer += n;
        remaining -= n;
    }
    return count - remaining;
}

void MultiplexStream::pieceEnded()
{
    // The rest of the body would stand where the missing bytes were announced: none of it goes.
    m_changed = true;
    m_changedName = m_current->stream->name();
}

int MultiplexStream::fileAtHand() const
{
    return m_changed || m_current == m_pieces.end() ? -1 : m_current->stream->descriptor();
}

uint64_t MultiplexStream::fileLeft() const
{
    return fileAtHand() < 0 ? 0 : m_current->length - m_current->taken;
}

void MultiplexStream::fileSent(uint64_t count)
{
    if (fileAtHand() < 0)
        return;
    m_current->taken += std::min(count, fileLeft());
    if (m_current->taken == m_current->length)
        ++m_current;
}

void MultiplexStream::fileEnded()
{
    if (fileLeft() > 0)
        pieceEnded();
}

uint32_t MultiplexStream::readUpToFile(char* buffer, uint32_t count)
{
    return readPieces(buffer, count, true);
}

uint64_t MultiplexStream::size()
{
    return m_total;
}

void MultiplexStream::clear()
{
    m_pieces.clear();
    m_current = m_pieces.end();
    m_total = 0;
    m_changed = false;
    m_changedName.clear();
}

FileWriteStream::~FileWriteStream()
{
    close();
}

int FileWriteStream::put(char byte)
{
    return write(&byte, 1);
}

int FileWriteStream::write(const char* bytes, size_t count)
{
    if (!m_file)
        return EOF;
    if (count && std::fwrite(bytes, 1, count, m_file) != count)
        return EOF;
    return std::fflush(m_file);
}

bool FileWriteStream::restart()
{
    if (!m_file) {
        errno = EBADF;
        return false;
    }
    return std::fflush(m_file) == 0 && ::ftruncate(::fileno(m_file), 0) == 0 && std::fseek(m_file, 0, SEEK_SET) == 0;
}

void FileWriteStream::open(const std::string& path)
{
    openIn(AT_FDCWD, path, path);
}

void FileWriteStream::openIn(int folder, const std::string& name, const std::string& path)
{
    close();
    // Truncated only when it holds something: on some file systems (ext4) truncating a file,
    // even an empty one, makes its close write the whole file out at once, in the caller's time.
    // In a folder held open the name is the caller's own new file: never a link followed.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (folder == AT_FDCWD ? 0 : O_NOFOLLOW),
                            0666);
    struct stat st {};
    const bool empty = fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_size == 0 || ::ftruncate(fd, 0) == 0);
    if (!empty) {
        if (fd >= 0)
            ::close(fd);
        net::throwTransferError("Error opening file " + path, 0);
    }
    adopt(fd, path, true);
}

void FileWriteStream::adopt(int fd, const std::string& path, bool toSudoUser)
{
    close();
    m_file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!m_file) {
        if (fd >= 0)
            ::close(fd);
        net::throwTransferError("Error opening file " + path, 0);
    }
    // Every write is flushed at once: a stream buffer would only split large pieces in two.
    std::setvbuf(m_file, nullptr, _IONBF, 0);
    if (!toSudoUser)
        return;
    try {
        // Under sudo the download belongs to the user who asked for it, not to root.
        core::applySudoOwner(fd, core::localToWide(path));
    } catch (const core::Exception&) {
    }
}

int FileWriteStream::close()
{
    if (!m_file)
        return 0;
    std::fflush(m_file);
    const int rc = std::fclose(m_file);
    m_file = nullptr;
    return rc;
}
