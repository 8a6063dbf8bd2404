#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace core {

// Seek origins.
enum SeekOrigin : int { kSeekBegin = 1, kSeekCurrent = 2, kSeekEnd = 4 };

// Open mode bits of openPosixFile / openFile.
enum OpenMode : unsigned {
    kModeKeep = 0x1,       // never truncate an existing file
    kModeCreate = 0x2,     // create and truncate
    kModeRead = 0x8,
    kModeWrite = 0x10,
    kModeShare1 = 0x100,   // either share bit: shared lock instead of exclusive
    kModeShare2 = 0x200,
    kModeRegularOnly = 0x1000,  // refuse anything but a regular file (a FIFO, a device, a folder)
};


// A byte file. Every failure is reported by throwing core::FileException.
// Files are owned through shared pointers and closed explicitly: dropping the last pointer
// releases memory but does not promise to close the underlying descriptor.
class IFile {
public:
    virtual std::wstring name() = 0;
    virtual std::uint64_t read(void* data, std::uint64_t length) = 0;
    // Whole or failed: returns `length`, or throws (a short write is never returned).
    virtual std::uint64_t write(const void* data, std::uint64_t length) = 0;
    virtual void flush() = 0;
    virtual std::uint64_t seek(std::int64_t offset, int origin) = 0;
    virtual std::uint64_t setEnd() = 0;
    virtual void close() = 0;

    virtual ~IFile() = default;
};

using FilePtr = boost::shared_ptr<IFile>;

// Character source over wide text.
class IReader {
public:
    virtual int get() = 0;                              // next character, -1 at the end
    virtual int peek() = 0;                             // the same without advancing
    virtual std::size_t read(wchar_t* dest, std::size_t count) = 0;
    virtual long skip(long count) = 0;                  // new position, or -1 past the end
    virtual bool eof() = 0;
    virtual ~IReader() = default;
};

// Character sink of wide text.
class IWriter {
public:
    virtual void put(wchar_t c) = 0;
    virtual void write(const wchar_t* chars, std::size_t count) = 0;
    virtual void flush() = 0;
    virtual ~IWriter() = default;
};

// A file on a POSIX descriptor, holding a flock lock for as long as it is open.
class File final : public IFile {
public:
    File(int fd, std::wstring name, unsigned mode);

    std::wstring name() override;
    std::uint64_t read(void* data, std::uint64_t length) override;
    std::uint64_t write(const void* data, std::uint64_t length) override;
    void flush() override;
    std::uint64_t seek(std::int64_t offset, int origin) override;
    std::uint64_t setEnd() override;
    void close() override;

    int descriptor() const { return m_fd; }

private:
    int m_fd;
    std::wstring m_name;
    unsigned m_mode;
};

FilePtr openPosixFile(const std::wstring& path, unsigned mode);

// bufferSize 0: the File itself; otherwise a BufferedFile over it.
FilePtr openFile(const std::wstring& path, unsigned mode, std::uint64_t bufferSize);
FilePtr openFileUtf8(const std::string& path, unsigned mode, std::uint64_t bufferSize);

// Dispositions of createFile.
enum Disposition : int {
    kCreateAlways = 0,
    kCreateNew = 1,
    kOpenExisting = 2,
    kOpenAlways = 3,
    kTruncateExisting = 4,
    kOpenForAppend = 5,
};

// Access kinds of createFile.
enum Access : int { kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };

FilePtr createFile(const std::wstring& path, int disposition, int access, std::uint64_t bufferSize);
FilePtr createFileUtf8(const std::string& path, int disposition, int access, std::uint64_t bufferSize);
// The same for the file `name` in the folder open as `folder` (held since a question named it, so
// no path is looked up again): a final link is never followed, and a file that has other names
// (hard links, which may lie anywhere) is never opened for writing in place. `path` names the
// file in errors and in the file's name.
FilePtr createFileIn(int folder, const std::string& name, const std::string& path, int disposition, int access,
                     std::uint64_t bufferSize);
// The same for a file already open as `fd` (opened for reading or writing as `access` says, before
// a question that named it, so what the Yes reaches is what was opened): the file is taken over and
// closed with the result, or at once when a failure is thrown. Dispositions that would create or
// empty a file are refused for a file only read, as createFile refuses them.
FilePtr createFileFrom(int fd, const std::string& path, int disposition, int access, std::uint64_t bufferSize);

// Reader over a caller-owned string, which must outlive it.
class WideStringReader final : public IReader {
public:
    explicit WideStringReader(const std::wstring* text) : m_text(text) {}
    int get() override;
    int peek() override;
    std::size_t read(wchar_t* dest, std::size_t count) override;
    long skip(long count) override;
    bool eof() override;

private:
    const std::wstring* m_text;
    std::size_t m_index = 0;
};

// Writer over a caller-owned string; overwrites from the start and appends past its end.
class WideStringWriter final : public IWriter {
public:
    explicit WideStringWriter(std::wstring* text) : m_text(text) {}
    void put(wchar_t c) override;
    void write(const wchar_t* chars, std::size_t count) override;
    void flush() override {}

private:
    std::wstring* m_text;
    std::size_t m_index = 0;
};

boost::shared_ptr<IReader> makeWideStringReader(const std::wstring* text);
boost::shared_ptr<IWriter> makeWideStringWriter(std::wstring* text);

}  // namespace core
