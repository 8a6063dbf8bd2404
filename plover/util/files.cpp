#include "util/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "open_without_blocking.h"
#include "path_text.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// Closes the file on every way out, so a raise never leaks it. A file opened for reading is a
// RegularFile first.
class FileHandle {
public:
    FileHandle(const std::u16string& path, const char* mode) {
        if (mode[0] == 'r') {
            RegularFile regular(path, O_RDONLY);
            m_size = regular.size();
            m_file = ::fdopen(regular.fd(), mode);
            if (!m_file) throw StlCryptoException(status::kFileOpen);
            regular.release();
            return;
        }
        std::string name;
        if (!pathToUtf8(path, &name)) throw StlCryptoException(status::kFileOpen);
        m_file = std::fopen(name.c_str(), mode);
        if (!m_file) throw StlCryptoException(status::kFileOpen);
    }
    ~FileHandle() {
        if (m_file) std::fclose(m_file);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    FILE* get() const { return m_file; }
    // The size fstat gave when the file was opened for reading.
    uint64_t statSize() const { return m_size; }
    // Closing flushes; a failing flush means the data did not all reach the file.
    bool close() {
        FILE* f = m_file;
        m_file = nullptr;
        return std::fclose(f) == 0;
    }

private:
    FILE* m_file = nullptr;
    uint64_t m_size = 0;
};

// The size of the open file, positioned at its start. Files of the kernel's own file systems call
// themselves regular and empty yet have content: a file of size 0 must really end at once, or its
// size is unknown (signing "nothing" in place of what it holds would be a lie).
uint64_t sizeOf(const FileHandle& file, unsigned maxSize, int tooBigCode) {
    uint64_t size = file.statSize();
    if (size > maxSize) throw StlCryptoException(tooBigCode);
    if (size == 0 && std::fgetc(file.get()) != EOF) throw StlCryptoException(status::kFileSize);
    if (fseeko(file.get(), 0, SEEK_SET) != 0) throw StlCryptoException(status::kFileSeek);
    return size;
}

}  // namespace

RegularFile::RegularFile(const std::u16string& path, int flags) {
    std::string name;
    if (!pathToUtf8(path, &name)) throw StlCryptoException(status::kFileOpen);
    // Kept without blocking: a regular file never waits, and the readers take what read() gives.
    struct stat info {};
    m_fd = core::openWithoutBlocking(name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, true, &info);
    if (m_fd < 0)
        throw StlCryptoException(errno == EINVAL || errno == EISDIR ? status::kNotRegularFile : status::kFileOpen);
    m_size = static_cast<uint64_t>(info.st_size);
}

RegularFile::~RegularFile() { close(); }

int RegularFile::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool RegularFile::close() {
    int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

std::u16string resolvedPath(const std::u16string& path) {
    std::string name;
    if (!pathToUtf8(path, &name) || name.empty()) return path;
    if (name[0] != '/') {
        const std::string folder = core::currentFolder();
        if (folder.empty()) return path;
        name = folder + "/" + name;
    }
    std::string resolved = core::realPath(name);
    if (resolved.empty()) {
        // A file yet to be made: its folder resolved, its own name kept.
        std::string normal = core::lexicallyNormalPath(name);
        if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
        size_t slash = normal.rfind('/');
        std::string folder = core::realPath(slash == 0 ? std::string("/") : normal.substr(0, slash));
        if (folder.empty()) resolved = normal;
        else resolved = (folder == "/" ? std::string() : folder) + normal.substr(slash);
    }
    std::u16string out = utf8ToU16Strict(resolved.data(), resolved.size());
    // A resolved name that is not UTF-8 has no UTF-16 form that names it: the page's own path stays.
    std::string back;
    if (!pathToUtf8(out, &back) || back != resolved) return path;
    return out;
}

void readFile(const std::u16string& path, std::string* out, unsigned maxSize, int tooBigCode) {
    FileHandle file(path, "rb");
    uint64_t size = sizeOf(file, maxSize, tooBigCode);
    out->resize(static_cast<size_t>(size));
    if (size > 0 && std::fread(&(*out)[0], 1, out->size(), file.get()) != out->size())
        throw StlCryptoException(status::kFileReadShort);
}

void readFileRange(const std::u16string& path, uint8_t* buffer, uint64_t offset, uint64_t length,
                   unsigned maxSize, int tooBigCode) {
    FileHandle file(path, "rb");
    if (length == UINT64_MAX) throw StlCryptoException(status::kFileSize);
    if (length > maxSize) throw StlCryptoException(tooBigCode);
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        throw StlCryptoException(status::kFileSeek);
    if (length > 0 && std::fread(buffer, 1, length, file.get()) != length)
        throw StlCryptoException(status::kFileReadShort);
}

uint64_t checkedFileSize(const std::u16string& path, unsigned maxSize, int tooBigCode) {
    FileHandle file(path, "rb");
    return sizeOf(file, maxSize, tooBigCode);
}

void readFileInPieces(const std::u16string& path, unsigned maxSize, int tooBigCode,
                      const std::function<void(const uint8_t*, size_t, bool)>& piece) {
    FileHandle file(path, "rb");
    uint64_t size = sizeOf(file, maxSize, tooBigCode);
    std::vector<uint8_t> buffer(size < (1u << 20) ? static_cast<size_t>(size) : (1u << 20));
    uint64_t left = size;
    do {
        size_t n = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
        if (n > 0 && std::fread(buffer.data(), 1, n, file.get()) != n) throw StlCryptoException(status::kFileReadShort);
        left -= n;
        piece(buffer.data(), n, left == 0);
    } while (left > 0);
}

MappedFile::MappedFile(const std::u16string& path, unsigned maxSize, int tooBigCode) {
    FileHandle file(path, "rb");
    m_size = static_cast<size_t>(sizeOf(file, maxSize, tooBigCode));
    if (m_size == 0) return;
    void* p = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fileno(file.get()), 0);
    if (p == MAP_FAILED) {
        m_size = 0;
        throw StlCryptoException(status::kFileReadShort);
    }
    // Read front to back once: read-ahead helps and pages already read may go first.
    madvise(p, m_size, MADV_SEQUENTIAL);
    m_data = static_cast<uint8_t*>(p);
}

MappedFile::~MappedFile() {
    if (m_data) munmap(m_data, m_size);
}

void writeFile(const void* data, size_t length, const std::u16string& path) {
    FileHandle file(path, "wb");
    if (length > 0 && std::fwrite(data, 1, length, file.get()) != length)
        throw StlCryptoException(status::kFileWriteShort);
    if (!file.close()) throw StlCryptoException(status::kFileWriteShort);
}

void writeFile(const std::string& data, const std::u16string& path) { writeFile(data.data(), data.size(), path); }

}  // namespace plover
