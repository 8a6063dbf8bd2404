/*
 * Puts one pooled read block and one pooled write block in front of an inner IFile, drawn from a
 * private BufferPool sized from the requested buffer size. Reads fill the read window from the
 * inner file and copy out of it. Writes first hand back an unread read window by seeking the inner
 * file backwards, then gather bytes until a block is full. Seek, flush and setEnd write pending
 * bytes and release both blocks before passing the call through, except that a seek landing inside
 * the current read window only moves the cursor.
 */
#include "core/buffered_file.h"

#include "core/exception.h"

#include <algorithm>
#include <cstring>

namespace core {

BufferedFile::BufferedFile(FilePtr inner, std::uint64_t bufferSize)
    : m_inner(std::move(inner)),
      m_pool(std::make_shared<BufferPool>(BufferPool::normalizeBlockSize(bufferSize))),
      m_blockSize(m_pool->blockSize()) {}

BufferedFile::~BufferedFile() {
    // Pending bytes are written here, but any failure is swallowed; a caller that must know the
    // outcome calls flush or close first.
    if (!m_writing && !m_failure && m_writeCursor > 0) {
        try {
            flushWriteWindow();
        } catch (...) {
        }
    }
    m_pool->release(m_readBlock);
    m_pool->release(m_writeBlock);
}

std::wstring BufferedFile::name() { return m_inner->name(); }

void BufferedFile::rethrowFailure() {
    if (m_failure) std::rethrow_exception(m_failure);
}

bool BufferedFile::fillReadWindow() {
    if (!m_readBlock) m_readBlock = static_cast<char*>(m_pool->allocate());
    std::uint64_t n = 0;
    // One whole block from the inner file, gathered across short reads.
    while (n < m_blockSize) {
        std::uint64_t got = m_inner->read(m_readBlock + n, m_blockSize - n);
        if (got == 0) break;
        n += got;
    }
    // A short fill is moved to the end of the block, so valid data always ends at m_blockSize:
    // 3000 bytes read into an 8192-byte block start at 5192, and m_readStart and m_readCursor
    // become 5192.
    if (n < m_blockSize) std::memmove(m_readBlock + (m_blockSize - n), m_readBlock, n);
    m_readStart = m_readCursor = m_blockSize - n;
    return n > 0;
}

void BufferedFile::flushWriteWindow() {
    // The first call only obtains the block; there is nothing to write yet.
    if (!m_writeBlock) {
        m_writeBlock = static_cast<char*>(m_pool->allocate());
        m_writeCursor = 0;
        return;
    }
    // Once a failure is recorded, pending bytes are dropped instead of being written again.
    if (!m_writing && !m_failure) {
        m_writing = true;
        try {
            // The inner file's write is whole or throws.
            if (m_inner->write(m_writeBlock, m_writeCursor) != m_writeCursor)
                throw FileException(m_inner->name(), kDeviceFull);
        } catch (...) {
            // The failure is stored before it is rethrown, so that rethrowFailure raises it again
            // on later writes, flushes and setEnd calls.
            m_failure = std::current_exception();
            m_writeCursor = 0;
            throw;
        }
        m_writing = false;
    }
    m_writeCursor = 0;
}

void BufferedFile::releaseWindows() {
    if (m_readBlock) {
        std::uint64_t left = unread();
        if (left > 0) m_inner->seek(-static_cast<std::int64_t>(left), kSeekCurrent);
        m_pool->release(m_readBlock);
        m_readBlock = nullptr;
        m_readStart = m_readCursor = 0;
    }
    if (m_writeBlock) {
        m_pool->release(m_writeBlock);
        m_writeBlock = nullptr;
        m_writeCursor = 0;
    }
}

std::uint64_t BufferedFile::read(void* data, std::uint64_t length) {
    if (m_writeCursor > 0) flushWriteWindow();
    char* out = static_cast<char*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        if (unread() == 0 && !fillReadWindow()) break;
        std::uint64_t n = std::min<std::uint64_t>(unread(), length - done);
        std::memcpy(out + done, m_readBlock + m_readCursor, n);
        m_readCursor += n;
        done += n;
    }
    return done;
}

std::uint64_t BufferedFile::write(const void* data, std::uint64_t length) {
    rethrowFailure();
    // The inner file is first moved back by the bytes not yet read, so that the write lands at the
    // caller's position and not at the end of the read window.
    if (m_readBlock) {
        std::uint64_t left = unread();
        if (left > 0) m_inner->seek(-static_cast<std::int64_t>(left), kSeekCurrent);
        m_pool->release(m_readBlock);
        m_readBlock = nullptr;
        m_readStart = m_readCursor = 0;
    }
    const char* in = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (done < length) {
        if (!m_writeBlock || m_writeCursor == m_blockSize) flushWriteWindow();
        std::uint64_t n = std::min<std::uint64_t>(m_blockSize - m_writeCursor, length - done);
        std::memcpy(m_writeBlock + m_writeCursor, in + done, n);
        m_writeCursor += n;
        done += n;
    }
    // A block that is exactly full is written at once, so the call ends with no full block
    // pending.
    if (m_writeCursor == m_blockSize) flushWriteWindow();
    return length;
}

std::uint64_t BufferedFile::seek(std::int64_t offset, int origin) {
    const std::uint64_t left = unread();
    // With unread data the inner file is left bytes ahead of the caller, so the target is first
    // worked out in the caller's terms.
    if (left > 0) {
        const std::int64_t innerPosition = static_cast<std::int64_t>(m_inner->seek(0, kSeekCurrent));
        const std::int64_t callerPosition = innerPosition - static_cast<std::int64_t>(left);
        std::int64_t target;
        if (origin == kSeekBegin) {
            target = offset;
        } else if (origin == kSeekCurrent) {
            target = callerPosition + offset;
        } else if (origin == kSeekEnd) {
            std::int64_t end = static_cast<std::int64_t>(m_inner->seek(0, kSeekEnd));
            m_inner->seek(innerPosition, kSeekBegin);
            target = end + offset;
        } else {
            target = offset;  // the inner file treats other origins as "from the beginning"
        }
        // The inner position of the window's first valid byte. With an inner position of 16384, a
        // block of 8192 and m_readStart 0, the window covers 8192 to 16383, and a target inside it
        // only moves m_readCursor.
        const std::int64_t windowStart = innerPosition - static_cast<std::int64_t>(m_blockSize - m_readStart);
        if (target >= windowStart && target < innerPosition) {
            m_readCursor = m_readStart + static_cast<std::size_t>(target - windowStart);
            return static_cast<std::uint64_t>(target);
        }
        m_pool->release(m_readBlock);
        m_readBlock = nullptr;
        m_readStart = m_readCursor = 0;
        releaseWindows();
        return m_inner->seek(target, kSeekBegin);
    }
    if (m_writeCursor > 0) flushWriteWindow();
    releaseWindows();
    return m_inner->seek(offset, origin);
}

void BufferedFile::flush() {
    rethrowFailure();
    if (m_writeCursor > 0) flushWriteWindow();
    releaseWindows();
    m_inner->flush();
}

std::uint64_t BufferedFile::setEnd() {
    rethrowFailure();
    if (m_writeCursor > 0) flushWriteWindow();
    releaseWindows();
    return m_inner->setEnd();
}

void BufferedFile::close() {
    try {
        // The inner file is closed even when flush throws, and the flush failure is the exception
        // that propagates.
        flush();
    } catch (...) {
        // The first failure is the one reported.
        try {
            m_inner->close();
        } catch (...) {
        }
        throw;
    }
    m_inner->close();
}

}  // namespace core
