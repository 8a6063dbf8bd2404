#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// Hands out equal blocks carved from 4 MiB chunks; freed blocks are kept on a list and chunks
// are returned to the system only when the pool is destroyed.
class BufferPool {
public:
    static constexpr std::size_t kChunkSize = 4u << 20;
    static constexpr std::size_t kMinBlock = 8;
    static constexpr std::size_t kMaxBlock = 2u << 20;

    // blockSize must be a power of two from kMinBlock to kMaxBlock (core::Exception otherwise).
    explicit BufferPool(std::size_t blockSize);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    void* allocate();
    void release(void* block);
    std::size_t blockSize() const { return m_blockSize; }

    // Whether a size can tile a chunk; and the nearest size that can (rounded up, clamped).
    static bool isValidBlockSize(std::uint64_t size);
    static std::size_t normalizeBlockSize(std::uint64_t size);

private:
    void grow();

    std::size_t m_blockSize;
    void* m_chunks = nullptr;
    void* m_free = nullptr;
};

// The pool of 8192-byte pages behind every MemoryFile.
BufferPool& globalBufferPool();

}  // namespace core
