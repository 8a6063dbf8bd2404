#pragma once

#include "core/file.h"

#include <cstdint>
#include <vector>

namespace core {

// A file kept in 8192-byte pages of globalBufferPool(). Bytes never written (a gap left by
// writing past the end) read as zeros.
class MemoryFile final : public IFile {
public:
    static constexpr std::uint64_t kPageSize = 8192;

    explicit MemoryFile(std::uint64_t initialCapacity = 0);
    ~MemoryFile() override;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::wstring name() override { return std::wstring(); }
    std::uint64_t read(void* data, std::uint64_t length) override;
    std::uint64_t write(const void* data, std::uint64_t length) override;
    void flush() override {}
    std::uint64_t seek(std::int64_t offset, int origin) override;
    std::uint64_t setEnd() override;
    void close() override {}

    std::uint64_t size() const { return m_size; }
    std::size_t pageCount() const { return m_pages.size(); }

private:
    void reserve(std::uint64_t n);
    void zero(std::uint64_t from, std::uint64_t to);

    std::vector<char*> m_pages;
    std::uint64_t m_size = 0;
    std::uint64_t m_position = 0;
};

}  // namespace core
