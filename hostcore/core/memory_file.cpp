/*
 * Keeps a file's bytes in memory as pages taken from globalBufferPool(), all of them given back
 * when the file is destroyed; byte p lives in page p >> 13 at offset p & 8191. One position is
 * shared by read, write and seek and may pass the end. write and setEnd grow the size and zero any
 * stretch between the old end and the new data.
 */
#include "core/memory_file.h"

#include "core/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace core {

MemoryFile::MemoryFile(std::uint64_t initialCapacity) {
    // With a capacity of 0 no page is taken yet; the first write reserves what it needs.
    if (initialCapacity > 0) reserve(initialCapacity);
}

MemoryFile::~MemoryFile() {
    // Every page goes back here, including those past the size that setEnd kept when it shortened
    // the file.
    for (char* page : m_pages) globalBufferPool().release(page);
}

void MemoryFile::reserve(std::uint64_t n) {
    // Enough pages for byte n itself to have one: n = 8191 needs 1 page, n = 8192 needs 2, and n =
    // 0 still gets 1. The list only grows.
    const std::uint64_t wanted = (n >> 13) + 1;
    while (m_pages.size() < wanted) {
        // The slot exists before the page is taken, so a failing push_back leaves no pool page
        // without an owner.
        m_pages.push_back(nullptr);
        m_pages.back() = static_cast<char*>(globalBufferPool().allocate());
    }
}

void MemoryFile::zero(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        std::uint64_t offset = from & (kPageSize - 1);
        // Each step stops at a page's end: zeroing 8190 to 8200 clears 2 bytes of page 0, then 8
        // bytes of page 1.
        std::uint64_t n = std::min(kPageSize - offset, to - from);
        std::memset(m_pages[from >> 13] + offset, 0, n);
        from += n;
    }
}

std::uint64_t MemoryFile::read(void* data, std::uint64_t length) {
    // A position at or past the end, which seek allows, reads nothing.
    if (m_position >= m_size || length == 0) return 0;
    std::uint64_t total = std::min(length, m_size - m_position);
    char* out = static_cast<char*>(data);
    std::uint64_t done = 0;
    while (done < total) {
        std::uint64_t offset = m_position & (kPageSize - 1);
        std::uint64_t n = std::min(kPageSize - offset, total - done);
        std::memcpy(out + done, m_pages[m_position >> 13] + offset, n);
        done += n;
        m_position += n;
    }
    return total;
}

std::uint64_t MemoryFile::write(const void* data, std::uint64_t length) {
    if (length == 0) return 0;
    const std::uint64_t end = m_position + length;
    if (end > m_size) {
        reserve(end);
        // Pages come from the pool uncleared; a gap must not expose their old bytes.
        if (m_position > m_size) zero(m_size, m_position);
    }
    const char* in = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        std::uint64_t offset = m_position & (kPageSize - 1);
        std::uint64_t n = std::min(kPageSize - offset, length - done);
        std::memcpy(m_pages[m_position >> 13] + offset, in + done, n);
        done += n;
        m_position += n;
    }
    // The size only grows; overwriting bytes inside the file keeps it.
    m_size = std::max(m_size, m_position);
    return length;
}

std::uint64_t MemoryFile::seek(std::int64_t offset, int origin) {
    std::int64_t target;
    switch (origin) {
        case kSeekBegin: target = offset; break;
        case kSeekCurrent: target = static_cast<std::int64_t>(m_position) + offset; break;
        case kSeekEnd: target = static_cast<std::int64_t>(m_size) + offset; break;
        // An unknown origin leaves the position as it was.
        default: return m_position;
    }
    // A target before the start clamps to 0; one past the end stays there, and a later write fills
    // the gap with zeros.
    m_position = target < 0 ? 0 : static_cast<std::uint64_t>(target);
    return m_position;
}

std::uint64_t MemoryFile::setEnd() {
    const std::uint64_t old = m_size;
    m_size = m_position;
    reserve(m_size);
    // Lengthening zeroes the new bytes; shortening keeps the pages, and later growth zeroes the
    // reused stretch, so old bytes never show.
    if (m_size > old) zero(old, m_size);
    return m_size;
}

}  // namespace core
