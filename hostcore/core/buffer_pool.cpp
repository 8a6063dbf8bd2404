/*
 * Carves 4 MiB chunks from malloc into equal blocks, linked through their first word into a free
 * list. allocate pops a block, release pushes one back, and grow adds a chunk when the list is
 * empty. The first block of each chunk holds the link to the previous chunk, and the destructor
 * follows these links to free each chunk.
 */
#include "core/buffer_pool.h"

#include "core/exception.h"

#include <cstdlib>
#include <new>

namespace core {

BufferPool::BufferPool(std::size_t blockSize) : m_blockSize(blockSize) {
    if (!isValidBlockSize(blockSize)) throw Exception(L"Invalid buffer size");
}

BufferPool::~BufferPool() {
    while (m_chunks) {
        void* previous = *static_cast<void**>(m_chunks);
        std::free(m_chunks);
        m_chunks = previous;
    }
}

void BufferPool::grow() {
    char* chunk = static_cast<char*>(std::malloc(kChunkSize));
    if (!chunk) throw std::bad_alloc();
    *reinterpret_cast<void**>(chunk) = m_chunks;
    m_chunks = chunk;
    // Link the remaining blocks in address order in front of the free list.
    const std::size_t blocks = kChunkSize / m_blockSize;
    // Runs down from the last block and stops before block 0, which holds the chunk link, so the
    // free list ends up in ascending address order; with 8192-byte blocks that is 511 blocks per
    // chunk.
    for (std::size_t i = blocks - 1; i >= 1; --i) {
        void* block = chunk + i * m_blockSize;
        *static_cast<void**>(block) = m_free;
        m_free = block;
    }
}

void* BufferPool::allocate() {
    if (!m_free) grow();
    void* block = m_free;
    m_free = *static_cast<void**>(block);
    return block;
}

void BufferPool::release(void* block) {
    if (!block) return;
    *static_cast<void**>(block) = m_free;
    m_free = block;
}

bool BufferPool::isValidBlockSize(std::uint64_t size) {
    return size >= kMinBlock && size <= kMaxBlock && (size & (size - 1)) == 0;
}

std::size_t BufferPool::normalizeBlockSize(std::uint64_t size) {
    if (size <= kMinBlock) return kMinBlock;
    if (size >= kMaxBlock) return kMaxBlock;
    std::size_t result = kMinBlock;
    while (result < size) result <<= 1;
    return result;
}

BufferPool& globalBufferPool() {
    static BufferPool pool(8192);
    return pool;
}

}  // namespace core
