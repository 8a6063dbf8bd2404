#pragma once

#include "core/buffer_pool.h"
#include "core/file.h"

#include <cstdint>
#include <exception>
#include <memory>

namespace core {

// A read window and a write window in front of another file. The buffer size is brought to a
// block size the pool can serve (a power of two from 8 bytes to 2 MiB, rounded up).
// Once writing out buffered bytes has failed, every later write, flush, setEnd and close
// reports that failure again instead of silently dropping data.
class BufferedFile final : public IFile {
public:
    BufferedFile(FilePtr inner, std::uint64_t bufferSize);
    ~BufferedFile() override;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    std::wstring name() override;
    std::uint64_t read(void* data, std::uint64_t length) override;
    std::uint64_t write(const void* data, std::uint64_t length) override;
    void flush() override;
    std::uint64_t seek(std::int64_t offset, int origin) override;
    std::uint64_t setEnd() override;
    void close() override;

    std::size_t bufferSize() const { return m_blockSize; }

private:
    bool fillReadWindow();
    void flushWriteWindow();
    std::uint64_t unread() const { return m_readBlock ? m_blockSize - m_readCursor : 0; }
    // Gives both windows back; an unread read window first moves the inner file back to the caller.
    void releaseWindows();
    void rethrowFailure();

    FilePtr m_inner;
    std::shared_ptr<BufferPool> m_pool;
    std::size_t m_blockSize;

    char* m_readBlock = nullptr;
    std::size_t m_readStart = 0;
    std::size_t m_readCursor = 0;  // the window's valid data is [m_readStart, m_blockSize)

    char* m_writeBlock = nullptr;
    std::size_t m_writeCursor = 0;

    bool m_writing = false;
    std::exception_ptr m_failure;
};

}  // namespace core
