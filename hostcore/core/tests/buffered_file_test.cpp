/*
 * Tests the block pool, the buffered file wrapper and the paged memory file. BufferPool is checked
 * for carving chunks, reusing released blocks and its block-size rules. BufferedFile is checked
 * for caller-supplied buffer sizes, keeping the caller's position apart from its read-ahead,
 * writing out when dropped, and errors that keep coming back. MemoryFile is checked for paging,
 * zero-filled gaps, clamped seeks, and that pages from a freed file carry no old bytes.
 */
#include "core/buffer_pool.h"
#include "core/buffered_file.h"
#include "core/exception.h"
#include "core/file.h"
#include "core/memory_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace {

using coretest::readAll;
using coretest::writeAll;

TEST(BufferPool, CarvesChunksAndReusesFreedBlocks) {
    core::BufferPool pool(1u << 20);  // 4 blocks per chunk, one of them the chunk header
    std::set<void*> blocks;
    for (int i = 0; i < 3; ++i) blocks.insert(pool.allocate());
    EXPECT_EQ(blocks.size(), 3u);
    auto first = reinterpret_cast<std::uintptr_t>(*blocks.begin());
    // Offsets from the lowest block are multiples of 1 MiB, and the full MiB of each block is
    // written to show it is usable.
    for (void* b : blocks) {
        auto offset = reinterpret_cast<std::uintptr_t>(b) - first;
        EXPECT_EQ(offset % (1u << 20), 0u);  // blocks tile the chunk
        std::memset(b, 0xab, 1u << 20);      // the whole block is usable
    }
    void* fourth = pool.allocate();  // needs a second chunk
    EXPECT_EQ(blocks.count(fourth), 0u);
    pool.release(fourth);
    // A released block is handed out again before fresh space is carved.
    EXPECT_EQ(pool.allocate(), fourth);  // freed blocks are handed out again first

    // Zero, non-powers of two and 4 MiB are each refused by both isValidBlockSize and the
    // constructor.
    for (std::uint64_t bad : {0ull, 4ull, 12ull, 100ull, 10000ull, (4ull << 20)}) {
        EXPECT_FALSE(core::BufferPool::isValidBlockSize(bad));
        EXPECT_THROW(core::BufferPool{static_cast<std::size_t>(bad)}, core::Exception);
    }
    // 0 rises to 8, 100 rounds up to 128, a power of two stays as it is, and very large values are
    // capped at 2 MiB.
    EXPECT_EQ(core::BufferPool::normalizeBlockSize(0), 8u);
    EXPECT_EQ(core::BufferPool::normalizeBlockSize(100), 128u);
    EXPECT_EQ(core::BufferPool::normalizeBlockSize(4096), 4096u);
    EXPECT_EQ(core::BufferPool::normalizeBlockSize(1ull << 40), 2u << 20);
}

TEST(BufferedFile, PageSuppliedBufferSizesAreBroughtToAUsableBlock) {
    coretest::useEnglish();
    coretest::TempDir dir;
    // Sizes from 1 byte to all ones each still carry a 20000-byte round trip.
    for (std::uint64_t size : {1ull, 7ull, 100ull, 10000ull, 3ull << 20, ~0ull}) {
        auto f = core::openFile(dir.wfile("b"), 0x11a, size);
        std::string data(20000, 'q');
        f->write(data.data(), data.size());
        f->seek(0, core::kSeekBegin);
        std::string back(20000, 0);
        EXPECT_EQ(f->read(back.data(), back.size()), 20000u);
        EXPECT_EQ(back, data);
        f->close();
    }
}

TEST(BufferedFile, ReadAheadDoesNotMoveTheCallersPosition) {
    coretest::useEnglish();
    coretest::TempDir dir;
    writeAll(dir.file("r"), "0123456789abcdefghijklmnopqrstuvwxyz");
    auto f = core::openFile(dir.wfile("r"), 0x119, 16);
    char buf[32] = {};
    EXPECT_EQ(f->read(buf, 10), 10u);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // Reading 10 bytes through a 16-byte window keeps the caller at 10; +5 gives 15 and reads
    // "fgh"; -18 from 18 returns to 0.
    EXPECT_EQ(f->seek(5, core::kSeekCurrent), 15u);  // inside the window
    EXPECT_EQ(f->read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "fgh");
    EXPECT_EQ(f->seek(-18, core::kSeekCurrent), 0u);
    EXPECT_EQ(f->read(buf, 4), 4u);
    // After reading 4 bytes, the write replaces bytes 4 to 7, giving "0123WXYZ89…".
    f->write("WXYZ", 4);  // lands where the caller stands, not after the read-ahead
    EXPECT_EQ(f->seek(0, core::kSeekCurrent), 8u);
    EXPECT_EQ(f->read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "89");
    // The file is 36 bytes, so -3 from the end is 33 and only 3 bytes remain.
    EXPECT_EQ(f->seek(-3, core::kSeekEnd), 33u);
    EXPECT_EQ(f->read(buf, 10), 3u);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    f->seek(20, core::kSeekBegin);
    f->read(buf, 1);
    // Position 21 after seek(20) and a 1-byte read becomes the new size, so the file ends at "k".
    EXPECT_EQ(f->setEnd(), 21u);  // truncation where the caller stands
    f->close();
    EXPECT_EQ(readAll(dir.file("r")), "0123WXYZ89abcdefghijk");
}

TEST(BufferedFile, DroppingTheFileWritesOutButLeavesItOpen) {
    coretest::useEnglish();
    coretest::TempDir dir;
    auto inner = core::openFile(dir.wfile("d"), 0x11a, 0);
    {
        core::BufferedFile buffered(inner, 64);
        buffered.write("pending", 7);
        // The pending bytes are still held in the 64-byte buffer and not yet in the file.
        EXPECT_EQ(readAll(dir.file("d")), "");
    }
    // Destroying the wrapper wrote out the buffer but did not close the inner file.
    EXPECT_EQ(readAll(dir.file("d")), "pending");
    EXPECT_EQ(inner->write("!", 1), 1u);  // still open
    inner->close();
    EXPECT_EQ(readAll(dir.file("d")), "pending!");
}

TEST(BufferedFile, AFailedWriteOutKeepsFailing) {
    coretest::useEnglish();
    // /dev/full accepts the open and refuses every write with ENOSPC.
    auto f = core::openFile(L"/dev/full", 0x111, 16);
    f->write("0123456789", 10);  // still buffered
    auto expectFull = [](const std::function<void()>& op) {
        try {
            op();
            ADD_FAILURE() << "no error";
        } catch (const core::FileException& e) {
            EXPECT_EQ(e.code, 6);
            EXPECT_EQ(e.fileName, L"/dev/full");
        }
    };
    expectFull([&] { f->flush(); });
    // The first write-out failure comes back from every later flush, write, setEnd and close with
    // the same code and file name.
    expectFull([&] { f->write("more", 4); });   // later data is not silently dropped
    expectFull([&] { f->flush(); });
    expectFull([&] { f->setEnd(); });
    expectFull([&] { f->close(); });
    // A block-sized write fails at once.
    auto g = core::openFile(L"/dev/full", 0x111, 8);
    // With an 8-byte buffer a 16-byte write cannot be held, so it fails at once.
    expectFull([&] { g->write("0123456789abcdef", 16); });
    expectFull([&] { g->write("x", 1); });
    expectFull([&] { g->close(); });
}

TEST(MemoryFile, PagesGapsAndSetEnd) {
    core::MemoryFile f(0);
    EXPECT_EQ(f.pageCount(), 0u);
    std::string data(8200, 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    f.write(data.data(), data.size());
    // 8200 bytes fill one page of 8192 and start a second.
    EXPECT_EQ(f.pageCount(), 2u);
    f.seek(8190, core::kSeekBegin);
    char buf[16];
    EXPECT_EQ(f.read(buf, 10), 10u);  // crosses the page boundary
    EXPECT_EQ(std::string(buf, 10), data.substr(8190, 10));

    f.seek(100, core::kSeekBegin);
    // Shrinking keeps both pages, so the bytes beyond 100 must not reappear later.
    EXPECT_EQ(f.setEnd(), 100u);  // shorter size, pages kept
    EXPECT_EQ(f.pageCount(), 2u);
    EXPECT_EQ(f.seek(0, core::kSeekEnd), 100u);
    // Writing past the end leaves a gap that must read as zeros, not as the old bytes.
    f.seek(8195, core::kSeekBegin);
    f.write("Z", 1);
    f.seek(100, core::kSeekBegin);
    std::string gap(8095, 'x');
    EXPECT_EQ(f.read(gap.data(), gap.size()), 8095u);
    EXPECT_EQ(gap, std::string(8095, '\0'));
    EXPECT_EQ(f.read(buf, 16), 1u);
    EXPECT_EQ(buf[0], 'Z');

    // Extending with setEnd past the size zero-fills as well.
    f.seek(50, core::kSeekBegin);
    // setEnd at 50 then at 60 extends the file by 10 zero bytes.
    f.setEnd();
    f.seek(60, core::kSeekBegin);
    EXPECT_EQ(f.setEnd(), 60u);
    f.seek(50, core::kSeekBegin);
    EXPECT_EQ(f.read(buf, 16), 10u);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));

    // Seeks are clamped at 0: -5 from the start and -100 from 7 both give 0, origin 3 leaves the
    // position alone, and a seek far past the end is allowed but reads nothing.
    EXPECT_EQ(f.seek(-5, core::kSeekBegin), 0u);
    EXPECT_EQ(f.seek(7, core::kSeekBegin), 7u);
    EXPECT_EQ(f.seek(-100, core::kSeekCurrent), 0u);
    EXPECT_EQ(f.seek(3, 0), 0u);  // unknown origin: position unchanged
    EXPECT_EQ(f.seek(1000000, core::kSeekEnd), 1000060u);
    EXPECT_EQ(f.read(buf, 4), 0u);
    EXPECT_EQ(f.name(), L"");
}

// Three pages of 'S' are freed first; a new file with a gap up to 20000 must read only zeros and
// its single 'e'.
TEST(MemoryFile, PagesFromAFreedFileDoNotLeakIntoANewOne) {
    {
        core::MemoryFile dirty(0);
        std::string secret(3 * 8192, 'S');
        dirty.write(secret.data(), secret.size());
    }
    core::MemoryFile fresh(0);
    fresh.seek(20000, core::kSeekBegin);
    fresh.write("e", 1);
    fresh.seek(0, core::kSeekBegin);
    std::string content(20001, 'x');
    EXPECT_EQ(fresh.read(content.data(), content.size()), 20001u);
    EXPECT_EQ(content.find('S'), std::string::npos);
}

}  // namespace
