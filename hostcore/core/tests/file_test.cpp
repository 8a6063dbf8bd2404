/*
 * Tests how files are opened, used and refused. The createFile cases are checked against a table
 * of dispositions and access values, each run in a fresh temporary directory, and openCode turns
 * each attempt into the expected FileException code. openWithoutBlocking is tried on a plain file,
 * a FIFO with no peer, a directory, /dev/null and a missing path, comparing errno. The POSIX
 * file's seek, read, write, setEnd and close are traced with concrete numbers, and short writes
 * must report the system's reason. A death test checks the message given before any texts are
 * loaded, and the wide-string reader and writer are stepped through by hand.
 */
#include "core/exception.h"
#include "core/file.h"
#include "core/strings.h"
#include "open_without_blocking.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using coretest::readAll;
using coretest::writeAll;

// -1: success; otherwise the expected FileException code.
int openCode(const std::wstring& path, int disposition, int access, core::FilePtr* out = nullptr) {
    // Only FileException is caught, so any other exception escapes to the test. When out is given,
    // the open file is handed back still open, so the caller can check its position or hold its
    // lock. Otherwise it is closed at once, so no descriptor or lock outlives the check.
    try {
        auto file = core::createFile(path, disposition, access, 0);
        if (out)
            *out = file;
        else
            file->close();
        return -1;
    } catch (const core::FileException& e) {
        return e.code;
    }
}

TEST(CreateFile, Dispositions) {
    coretest::useEnglish();
    const struct {
        int disposition;
        int access;
        bool exists;
        int code;                // -1 = opens
        const char* contentAfter;  // nullptr = file must not exist afterwards
        std::uint64_t position;
    } cases[] = {
        {0, 2, true, -1, "", 0},       {0, 2, false, -1, "", 0},
        {1, 2, true, 9, "old!", 0},    {1, 2, false, -1, "", 0},
        {2, 2, true, -1, "old!", 0},   {2, 2, false, 0, nullptr, 0},
        {3, 2, true, -1, "old!", 0},   {3, 2, false, -1, "", 0},
        {4, 2, true, -1, "", 0},       {4, 2, false, 0, nullptr, 0},
        {5, 2, true, -1, "old!", 4},   {5, 2, false, -1, "", 0},
        {0, 3, true, -1, "", 0},       {2, 3, true, -1, "old!", 0},
        {3, 3, false, -1, "", 0},      {5, 3, true, -1, "old!", 4},
        // read access never creates or truncates
        {0, 1, true, 7, "old!", 0},    {1, 1, false, 7, nullptr, 0},
        {2, 1, true, -1, "old!", 0},   {2, 1, false, 0, nullptr, 0},
        {3, 1, true, -1, "old!", 0},   {3, 1, false, 7, nullptr, 0},
        {4, 1, true, 7, "old!", 0},    {5, 1, true, 7, "old!", 0},
        // out-of-range values
        {6, 2, true, 7, "old!", 0},    {-1, 2, true, 7, "old!", 0},
        {0, 0, true, 7, "old!", 0},    {0, 4, false, 7, nullptr, 0},
    };
    // Case number for SCOPED_TRACE, so a failing row can be found in the table.
    int index = 0;
    for (const auto& c : cases) {
        // A fresh directory per case means "exists" is decided only by the row, never by an
        // earlier case.
        coretest::TempDir dir;
        const std::string path = dir.file("f.txt");
        // Four bytes of old content, so a kept file reads "old!" and a truncated one reads "".
        if (c.exists) writeAll(path, "old!");
        core::FilePtr file;
        int code = openCode(core::toWideString(path), c.disposition, c.access, &file);
        SCOPED_TRACE("case " + std::to_string(index++));
        EXPECT_EQ(code, c.code);
        // file is set only when the open succeeded. position is where the open leaves the pointer:
        // the rows with disposition 5 on an existing file expect 4, the end of "old!".
        if (file) {
            EXPECT_EQ(file->seek(0, core::kSeekCurrent), c.position);
            file->close();
        }
        // A null contentAfter means the path must be absent, which checks that failed or read-only
        // opens create nothing.
        if (c.contentAfter) {
            EXPECT_EQ(readAll(path), c.contentAfter);
        } else {
            EXPECT_NE(::access(path.c_str(), F_OK), 0);
        }
    }
}

TEST(CreateFile, AppendWritesAtTheEndAndReadOnlyOpensRefuseWrites) {
    coretest::useEnglish();
    coretest::TempDir dir;
    writeAll(dir.file("a"), "12345");
    // The existing five bytes stay and the three new ones go after them, giving "12345678".
    auto appender = core::createFile(dir.wfile("a"), core::kOpenForAppend, core::kAccessWrite, 16);
    appender->write("678", 3);
    appender->close();
    EXPECT_EQ(readAll(dir.file("a")), "12345678");

    auto reader = core::createFile(dir.wfile("a"), core::kOpenAlways, core::kAccessRead, 0);
    char buf[4];
    try {
        // The write must throw with code 10, and the exception carries the file's wide name.
        reader->write("x", 1);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 10);
        EXPECT_EQ(e.fileName, dir.wfile("a"));
    }
    try {
        reader->setEnd();
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 10);
    }
    reader->close();

    // A write-and-create open that then reads must throw code 7.
    auto writer = core::openPosixFile(dir.wfile("w"), core::kModeWrite | core::kModeCreate);
    try {
        writer->read(buf, 1);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 7);
    }
    writer->close();
    try {
        // Reopening "w" with kModeKeep alone is expected to fail with code 7.
        core::openPosixFile(dir.wfile("w"), core::kModeKeep);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 7);
    }
}

// Nothing is at the FIFO's other end: any open that waits for a peer would hang the test.
TEST(OpenWithoutBlocking, RefusesWhatIsNotARegularFile) {
    coretest::useEnglish();
    coretest::TempDir dir;
    writeAll(dir.file("plain"), "x");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
    const struct {
        std::string path;
        int flags;
        bool regularOnly;
        int error;  // 0: opens
    } cases[] = {
        {dir.file("plain"), O_RDONLY, true, 0},
        {dir.file("plain"), O_RDWR | O_TRUNC, true, 0},
        {dir.file("new"), O_WRONLY | O_CREAT | O_EXCL, true, 0},
        {dir.file("fifo"), O_RDONLY, true, EINVAL},
        {dir.file("fifo"), O_RDWR, true, EINVAL},
        {dir.file("fifo"), O_WRONLY | O_TRUNC, true, ENXIO},
        {dir.file("dir"), O_RDONLY, true, EISDIR},
        {"/dev/null", O_RDONLY, true, EINVAL},
        {"/dev/null", O_RDONLY, false, 0},
        {dir.file("fifo"), O_RDONLY, false, 0},
        {dir.file("missing"), O_RDONLY, true, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        // errno is cleared so a value left over from an earlier call cannot satisfy the check.
        errno = 0;
        // O_CLOEXEC is added to every row. regularOnly decides whether a FIFO, directory or device
        // is refused or kept. A write-only FIFO opened without blocking fails with ENXIO when
        // nothing reads it, which is why that row expects a different errno from the read rows.
        const int fd = core::openWithoutBlocking(c.path.c_str(), c.flags | O_CLOEXEC, 0600, c.regularOnly);
        if (c.error) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(fd, 0);
        // What is kept blocks again like any descriptor.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(fd);
    }
    // The page-facing open refuses the FIFO for every access instead of waiting on it.
    for (int access : {core::kAccessRead, core::kAccessWrite, core::kAccessReadWrite})
        EXPECT_NE(openCode(dir.wfile("fifo"), core::kOpenExisting, access), -1) << access;
    // A creating disposition must not wait on the FIFO either.
    EXPECT_NE(openCode(dir.wfile("fifo"), core::kCreateAlways, core::kAccessWrite), -1);
}

TEST(CreateFile, LocksShareBetweenReadersAndExcludeWriters) {
    coretest::useEnglish();
    coretest::TempDir dir;
    writeAll(dir.file("l"), "x");
    core::FilePtr first, second;
    // A read open and a read-write open of the same file must both succeed and stay open together.
    EXPECT_EQ(openCode(dir.wfile("l"), core::kOpenExisting, core::kAccessRead, &first), -1);
    EXPECT_EQ(openCode(dir.wfile("l"), core::kOpenExisting, core::kAccessReadWrite, &second), -1);
    try {
        // The open with mode 0x1a must be refused with code 7 while either handle is open.
        core::openFile(dir.wfile("l"), 0x1a, 0);
        FAIL() << "exclusive open succeeded while the file is open";
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 7);
    }
    first->close();
    second->close();
    auto exclusive = core::openFile(dir.wfile("l"), 0x1a, 0);
    // Once the 0x1a open holds the file, a plain read open is refused in turn.
    EXPECT_EQ(openCode(dir.wfile("l"), core::kOpenExisting, core::kAccessRead), 7);
    exclusive->close();
}

TEST(PosixFile, SystemFlagsOfTheModes) {
    coretest::useEnglish();
    coretest::TempDir dir;
    const struct {
        unsigned mode;
        bool existing;
        bool createsMissing;
        bool truncates;
    } cases[] = {
        {0x108, true, false, false}, {0x308, true, false, false}, {0x112, true, true, true},
        {0x111, true, true, false},  {0x11a, true, true, true},   {0x119, true, false, false},
        {0x1a, true, true, true},
    };
    // Each mode is tried twice: on an existing file, to see whether it truncates, and on a missing
    // one, to see whether it creates.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // "e" is rewritten each round because an earlier mode may have truncated it.
        writeAll(dir.file("e"), "abc");
        core::openFile(dir.wfile("e"), c.mode, 0)->close();
        EXPECT_EQ(readAll(dir.file("e")), c.truncates ? "" : "abc");
        ::unlink(dir.file("m").c_str());
        bool created = true;
        try {
            core::openFile(dir.wfile("m"), c.mode, 0)->close();
        } catch (const core::FileException& e) {
            created = false;
            // A mode that does not create must fail with code 0, not with some other error.
            EXPECT_EQ(e.code, 0);
        }
        EXPECT_EQ(created, c.createsMissing);
    }
}

TEST(PosixFile, SeekReadWriteSetEndAndClose) {
    coretest::useEnglish();
    coretest::TempDir dir;
    auto f = core::openFile(dir.wfile("s"), 0x11a, 0);
    EXPECT_EQ(f->name(), dir.wfile("s"));
    EXPECT_EQ(f->write("hello world", 11), 11u);
    // 11 bytes written, then -5 from the end lands at 6. The read returns the 5 bytes "world", and
    // the next read returns 0 at the end.
    EXPECT_EQ(f->seek(-5, core::kSeekEnd), 6u);
    char buf[16] = {};
    EXPECT_EQ(f->read(buf, 16), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f->read(buf, 16), 0u);
    EXPECT_EQ(f->seek(-100, core::kSeekCurrent), 0u);  // refused seek lands at 0
    EXPECT_EQ(f->seek(0, core::kSeekCurrent), 0u);
    EXPECT_EQ(f->seek(3, 99), 3u);                     // unknown origin counts from the start
    // setEnd at position 3 cuts the 11 bytes down to "hel", as the final readAll confirms.
    EXPECT_EQ(f->setEnd(), 3u);
    EXPECT_EQ(f->seek(0, core::kSeekEnd), 3u);
    f->close();
    f->close();  // closing twice is harmless
    EXPECT_EQ(readAll(dir.file("s")), "hel");
    // After close, read and write both throw code 0 instead of touching a stale descriptor.
    try {
        f->read(buf, 1);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 0);  // EBADF
    }
    try {
        f->write("x", 1);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 0);
    }
    // Paths are UTF-8 on disk.
    auto u = core::createFileUtf8(dir.file("\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"), core::kCreateNew, core::kAccessWrite, 0);
    u->close();
    EXPECT_EQ(::access(dir.file("\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb").c_str(), F_OK), 0);
    try {
        core::openFile(dir.wfile("missing-dir/x"), 0x112, 0);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 0);
        // The message is the localized text followed by the quoted wide path.
        EXPECT_EQ(e.message, L"File not found '" + dir.wfile("missing-dir/x") + L"'");
    }
}

// A write is whole or it fails with the system's reason: the file size limit cuts one short (as a
// full disk does), and the caller learns why instead of taking the part for the whole.
TEST(PosixFile, AWriteCutShortFailsWithTheSystemsReason) {
    coretest::useEnglish();
    coretest::TempDir dir;
    auto f = core::openFile(dir.wfile("short"), 0x11a, 0);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction ignore {}, previous {};
    // With SIGXFSZ ignored, going past the size limit makes write fail with EFBIG instead of
    // killing the process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = before;
    // A 4096-byte limit lets the first part of the 8192-byte write through and stops the rest.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(8192, 'x');
    std::wstring failure;
    try {
        f->write(big.data(), big.size());
    } catch (const core::FileException& e) {
        failure = e.message;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_NE(failure.find(L"File too large"), std::wstring::npos) << core::toMultibyteString(failure);
    f->close();

    // Nor is a full device's refusal a success.
    auto full = core::openFile(L"/dev/full", 0x110 | core::kModeKeep, 0);
    try {
        full->write("x", 1);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, core::kDeviceFull);
        EXPECT_NE(e.message.find(L"No space left on device"), std::wstring::npos);
    }
    full->close();
}

TEST(PosixFile, FailuresBeforeTextsAreLoadedReportThatInstead) {
    // A fresh process has no texts: the file error cannot be described yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            try {
                core::openFile(L"/nonexistent-dir/x", 0x108, 0);
            } catch (const core::FileException&) {
                std::exit(1);
            } catch (const core::Exception& e) {
                // Exit codes tell the cases apart: 0 when the general exception carries the
                // not-initialized text, 1 when a FileException was thrown, 2 for any other
                // message, and 3 when nothing was thrown. FileException is caught first because it
                // is also catchable as the general type.
                std::exit(e.message == L"CStringHolder is not initialized yet" ? 0 : 2);
            }
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(WideStrings, ReaderStepsThroughTheCallersString) {
    const std::wstring text = L"abcdef";
    auto reader = core::makeWideStringReader(&text);
    wchar_t buf[8] = {};
    EXPECT_EQ(reader->peek(), 'a');
    EXPECT_EQ(reader->get(), 'a');
    EXPECT_EQ(reader->get(), 'b');
    EXPECT_EQ(reader->read(buf, 2), 2u);
    EXPECT_EQ(std::wstring(buf, 2), L"cd");
    // Four characters have been taken, so skipping one reports 5. Only 'f' is left for the read of
    // 8.
    EXPECT_EQ(reader->skip(1), 5);
    EXPECT_EQ(reader->read(buf, 8), 1u);  // only what is left
    EXPECT_EQ(buf[0], L'f');
    EXPECT_EQ(reader->get(), -1);
    EXPECT_EQ(reader->peek(), -1);
    // At the end get and peek return -1, but eof turns true only after a skip past the end fails.
    EXPECT_FALSE(reader->eof());  // at the end is not beyond it
    EXPECT_EQ(reader->skip(1), -1);
    EXPECT_TRUE(reader->eof());

    const std::wstring empty;
    auto none = core::makeWideStringReader(&empty);
    EXPECT_EQ(none->get(), -1);
    EXPECT_EQ(none->peek(), -1);
    // An empty string reader gives -1 for get and peek at once, yet eof stays false.
    EXPECT_FALSE(none->eof());
}

TEST(WideStrings, WriterOverwritesFromTheStartThenGrows) {
    std::wstring text = L"xyz";
    auto writer = core::makeWideStringWriter(&text);
    writer->put(L'A');
    // The writer starts at index 0 and overwrites: put replaces 'x', and the write replaces "yz"
    // and then appends the rest, growing "xyz" to "A12345".
    EXPECT_EQ(text, L"Ayz");
    writer->write(L"12345", 5);
    EXPECT_EQ(text, L"A12345");
    writer->put(L'B');
    writer->flush();
    EXPECT_EQ(text, L"A12345B");
}
