#include "util/files.h"

#include <sys/mman.h>

#include <cstdio>
#include <vector>

#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// Closes the file on every way out, so a raise never leaks it.
class FileHandle {
public:
    FileHandle(const std::u16string& path, const char* mode) {
        std::string name;
        if (pathToUtf8(path, &name)) m_file = std::fopen(name.c_str(), mode);
        if (!m_file) throw StlCryptoException(status::kFileOpen);
    }
    ~FileHandle() {
        if (m_file) std::fclose(m_file);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    FILE* get() const { return m_file; }
    // Closing flushes; a failing flush means the data did not all reach the file.
    bool close() {
        FILE* f = m_file;
        m_file = nullptr;
        return std::fclose(f) == 0;
    }

private:
    FILE* m_file = nullptr;
};

// The size of the open file, positioned back at its start.
uint64_t sizeOf(const FileHandle& file, unsigned maxSize, int tooBigCode) {
    if (fseeko(file.get(), 0, SEEK_END) != 0) throw StlCryptoException(status::kFileSeek);
    off_t size = ftello(file.get());
    if (size < 0) throw StlCryptoException(status::kFileSize);
    if (static_cast<uint64_t>(size) > maxSize) throw StlCryptoException(tooBigCode);
    if (fseeko(file.get(), 0, SEEK_SET) != 0) throw StlCryptoException(status::kFileSeek);
    return static_cast<uint64_t>(size);
}

}  // namespace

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
