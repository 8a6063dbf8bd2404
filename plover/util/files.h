#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "library_folders.h"

namespace plover {

// Whole-file and byte-range access that fails with StlCryptoException: 0x80092FFB cannot open,
// 0x80092FFE cannot seek, 0x80092FFD size unknown, 0x80092FFC short read, 0x80092FF4 short
// write; a size above maxSize raises the caller's tooBigCode before anything is read.
void readFile(const std::u16string& path, std::string* out, unsigned maxSize, int tooBigCode);
void readFileRange(const std::u16string& path, uint8_t* buffer, uint64_t offset, uint64_t length,
                   unsigned maxSize, int tooBigCode);
// The whole file in pieces of at most 1 MiB (the same failures as readFile); the last piece is
// passed with last set, also for an empty file (as an empty piece).
void readFileInPieces(const std::u16string& path, unsigned maxSize, int tooBigCode,
                      const std::function<void(const uint8_t* data, size_t length, bool last)>& piece);
// The file's size after the checks readFile makes before reading.
uint64_t checkedFileSize(const std::u16string& path, unsigned maxSize, int tooBigCode);
// A file mapped read-only for reading in place (the same failures as readFile; an empty file
// gives no bytes); unmapped with the object. When another process cuts the file short while it is
// read, what lay past the new end reads as zeros instead of ending the process, and cutShort()
// says so: what was read is not the file, and the reader reports a short read.
class MappedFile {
public:
    MappedFile(const std::u16string& path, unsigned maxSize, int tooBigCode);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool cutShort() const;

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    void* m_guard = nullptr;
};
// The absolute, normalised form of a path a page named, the one the file operations are then given:
// what an open of it reaches, links of its folders (and of the file itself, when it exists)
// resolved, no "." or ".." or repeated slashes left. A file yet to be made keeps its own name in
// its resolved folder; a missing folder is normalised by the text. A path that cannot be named in
// UTF-16 once resolved is returned as given.
std::u16string resolvedPath(const std::u16string& path);

// A regular file opened without waiting on a FIFO or a device (flags O_RDONLY or O_RDWR), closed
// with the object: 0x80092FFB when it cannot be opened, 0x80092FD9 when it is not a regular file
// (a FIFO, a device, a folder). Every reader above opens its file so.
class RegularFile {
public:
    RegularFile(const std::u16string& path, int flags);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    int fd() const { return m_fd; }
    // The size fstat gave when the file was opened.
    uint64_t size() const { return m_size; }
    // Hands the descriptor over; the object no longer closes it.
    int release();
    // Closes it now; false when the close failed (what was written may not have reached the file).
    bool close();

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

// The folders of one call's outputs, each opened and judged before the question that names its
// file. While it lives, writeFile and a RegularFile opened for writing on this thread write a
// path held here through its folder, whatever was renamed meanwhile. It ends with its call: a call
// that failed or got a No leaves nothing that a later call to the same path would write into.
class CallOutputs {
public:
    CallOutputs();
    ~CallOutputs();
    CallOutputs(const CallOutputs&) = delete;
    CallOutputs& operator=(const CallOutputs&) = delete;
    const loader::Reach* folderFor(const std::string& path) const;

private:
    friend void holdOutputFolder(const std::string& path, loader::Reach folder);
    CallOutputs* m_outer;
    std::vector<std::pair<std::string, loader::Reach>> m_folders;
};

// Keeps the folder of the output `path` (UTF-8, as writeFile will be given it) for the call
// running on this thread (0x80092FFB outside one).
void holdOutputFolder(const std::string& path, loader::Reach folder);
void writeFile(const void* data, size_t length, const std::u16string& path);
void writeFile(const std::string& data, const std::u16string& path);

}  // namespace plover
