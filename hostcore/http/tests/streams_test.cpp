#include "multiplex_stream.h"

#include "framework_exceptions.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nettest::TempFolder;

std::string readAll(MultiplexStream& s, uint32_t step)
{
    std::string out;
    std::string buf(step, '\0');
    for (;;) {
        const uint32_t n = s.read(&buf[0], step);
        out.append(buf, 0, n);
        if (n < step)
            return out;
    }
}

TEST(MultiplexStream, ReadsPiecesInOrderAcrossBoundaries)
{
    TempFolder dir;
    MultiplexStream body;
    body.addString("a").addString("bc").addFile(dir.write("f", "xyz").c_str());
    EXPECT_EQ(body.size(), 6u);
    char buf[8] = {};
    ASSERT_EQ(body.read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "abcx");
    ASSERT_EQ(body.read(buf, 4), 2u);
    EXPECT_EQ(std::string(buf, 2), "yz");
    EXPECT_EQ(body.read(buf, 4), 0u);
    EXPECT_EQ(body.read(buf, 0), 0u);

    body.rewind();
    EXPECT_EQ(readAll(body, 1), "abcxyz");
    body.rewind();
    EXPECT_EQ(readAll(body, 1000), "abcxyz");
}

// A body sent again (after the server asked for credentials) carries the file it carried first,
// whatever its name leads to by then: the one opened by name and one handed over open alike.
TEST(MultiplexStream, ARewoundBodyReadsTheFilesItOpenedNotTheirNamesAgain)
{
    TempFolder dir;
    const std::string byName = dir.write("named", "first");
    const std::string handed = dir.write("handed", "agreed");
    MultiplexStream body;
    body.addFile(byName.c_str()).addString("|").addFile(::open(handed.c_str(), O_RDONLY | O_CLOEXEC), handed);
    EXPECT_EQ(readAll(body, 3), "first|agreed");
    for (const std::string& path : {byName, handed}) {
        ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
        dir.write(path.substr(path.rfind('/') + 1), "other");
    }
    body.rewind();
    EXPECT_EQ(readAll(body, 100), "first|agreed");
    EXPECT_FALSE(body.changed());
}

// What a sender that hands files to the kernel sees: files by their descriptor (read here as
// the kernel would), every other piece through readUpToFile, in order, and again after a rewind.
TEST(MultiplexStream, FilePiecesAreHandedOverAndMemoryPiecesReadAroundThem)
{
    TempFolder dir;
    MultiplexStream body;
    body.addString("")
        .addString("ab")
        .addFile(dir.write("f", "xyz").c_str())
        .addString("")
        .addFile(dir.write("empty", "").c_str())
        .addString("cde")
        .addFile(dir.write("g", "PQ").c_str());
    const auto drain = [&body]() {
        std::string out;
        char buf[2];
        for (int guard = 0; guard < 100; ++guard) {
            const int fd = body.fileAtHand();
            if (fd >= 0) {
                const ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, body.fileLeft()));
                if (n > 0)
                    out.append(buf, static_cast<size_t>(n));
                body.fileSent(n > 0 ? static_cast<uint64_t>(n) : 0);
                continue;
            }
            const uint32_t n = body.readUpToFile(buf, sizeof buf);
            out.append(buf, n);
            if (n == 0 && body.fileAtHand() < 0)
                return out;
        }
        return out + "<endless>";
    };
    EXPECT_EQ(drain(), "abxyzcdePQ");
    EXPECT_EQ(body.fileAtHand(), -1);
    body.rewind();
    EXPECT_EQ(drain(), "abxyzcdePQ");
    // The plain reader still sees the same bytes.
    body.rewind();
    EXPECT_EQ(readAll(body, 3), "abxyzcdePQ");
}

// A file that changes between being added and being sent: the body stays exactly as long as
// announced. A longer file is cut at its announced length; a shorter one stops the body where
// it ends (nothing of the later pieces takes the missing bytes' place) and names the file. Read
// as a plain reader and as a sender that hands files to the kernel would.
TEST(MultiplexStream, BodyKeepsItsAnnouncedLengthWhenAFileChanges)
{
    struct Case {
        const char* name;
        const char* now;  // the file's content when it is sent
        const char* sent;
        bool changed;
    };
    const Case cases[] = {
        {"grew", "0123456789ABCDEF", "<h>0123456789<t>", false},
        {"shrank", "012", "<h>012", true},
        {"emptied", "", "<h>", true},
    };
    for (const auto& c : cases) {
        for (const bool kernel : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kernel ? " sendfile" : " read"));
            TempFolder dir;
            const std::string path = dir.write("f", "0123456789");
            MultiplexStream body;
            body.addString("<h>").addFile(path.c_str()).addString("<t>");
            ASSERT_EQ(body.size(), 16u);
            dir.write("f", c.now);  // rewritten in place: the open descriptor sees the change
            std::string out;
            char buf[4];
            for (int guard = 0; guard < 100; ++guard) {
                const int fd = kernel ? body.fileAtHand() : -1;
                if (fd >= 0) {
                    const ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, body.fileLeft()));
                    if (n > 0) {
                        out.append(buf, static_cast<size_t>(n));
                        body.fileSent(static_cast<uint64_t>(n));
                    } else if (body.fileLeft() > 0) {
                        body.fileEnded();
                    } else {
                        body.fileSent(0);
                    }
                    continue;
                }
                const uint32_t n = kernel ? body.readUpToFile(buf, sizeof buf) : body.read(buf, sizeof buf);
                out.append(buf, n);
                if (n == 0 && body.fileAtHand() < 0)
                    break;
            }
            EXPECT_EQ(out, c.sent);
            EXPECT_EQ(body.changed(), c.changed);
            EXPECT_EQ(body.changedName(), c.changed ? path : "");
            // Sent again (after a challenge): the same rule, and the state starts afresh.
            body.rewind();
            EXPECT_FALSE(body.changed());
            EXPECT_EQ(readAll(body, 5), c.sent);
            EXPECT_EQ(body.changed(), c.changed);
        }
    }
}

TEST(MultiplexStream, LargeFileIsStreamedWhole)
{
    TempFolder dir;
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 % 256);
    MultiplexStream body;
    body.addString("--head--").addFile(dir.write("big", big).c_str()).addString("--tail--");
    EXPECT_EQ(body.size(), big.size() + 16);
    EXPECT_EQ(readAll(body, 0x80000), "--head--" + big + "--tail--");
}

TEST(MultiplexStream, UnusableFilesAddNothing)
{
    TempFolder dir;
    const std::string unreadable = dir.write("secret", "abc");
    ::chmod(unreadable.c_str(), 0);
    MultiplexStream body;
    body.addString("x");
    body.addFile(dir.path().c_str());
    body.addFile((dir.path() + "/missing").c_str());
    body.addFile(nullptr);
    if (::geteuid() != 0)
        body.addFile(unreadable.c_str());
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(readAll(body, 10), "x");
}

// True when `step` ends within a few seconds. A step that hangs is left behind on its own thread
// (the test fails and the process ends with it).
bool endsPromptly(std::function<void()> step)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([step, done] {
        step();
        done->set_value();
    }).detach();
    return ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// A FIFO without a writer would hold a plain open for good: a piece naming one is refused at once
// and sends nothing; a file swapped for one before the body is sent again is never opened (the
// body sends the file it opened first).
TEST(MultiplexStream, AFifoIsRefusedWithoutWaiting)
{
    TempFolder dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(endsPromptly([fifo] { EXPECT_FALSE(MultiplexStream::FileStream(fifo).isOpen()); }));

    auto body = std::make_shared<MultiplexStream>();
    ASSERT_TRUE(endsPromptly([body, fifo] { body->addString("x").addFile(fifo.c_str()); }));
    EXPECT_EQ(body->size(), 1u);

    const std::string path = dir.write("f", "0123456789");
    body->addFile(path.c_str()).addString("<t>");
    ASSERT_EQ(body->size(), 14u);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_TRUE(endsPromptly([body] { body->rewind(); }));
    std::string sent;
    ASSERT_TRUE(endsPromptly([body, &sent] { sent = readAll(*body, 5); }));
    EXPECT_EQ(sent, "x0123456789<t>");
    EXPECT_FALSE(body->changed());
}

TEST(MultiplexStream, EmptyAndClearedBodiesDeliverNothing)
{
    MultiplexStream body;
    char buf[4];
    EXPECT_EQ(body.read(buf, 4), 0u);
    body.addString("abc");
    body.clear();
    EXPECT_EQ(body.size(), 0u);
    EXPECT_EQ(body.read(buf, 4), 0u);
    body.addString("de");
    EXPECT_EQ(readAll(body, 4), "de");
}

TEST(FileWriteStream, WritesCreatesTruncatesAndClosesSafely)
{
    TempFolder dir;
    const std::string path = dir.write("out", "old content that must go");
    {
        FileWriteStream w;
        EXPECT_FALSE(w.isOpen());
        EXPECT_EQ(w.close(), 0);
        w.open(path);
        EXPECT_TRUE(w.isOpen());
        EXPECT_EQ(w.write("abc", 3), 0);
        EXPECT_EQ(w.put('\0'), 0);
        // Flushed at once: a reader sees the bytes before the writer closes.
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("abc\0", 4));
    }  // the destructor closes
    FileWriteStream w;
    w.open(path);
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(w.close(), 0);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST(FileWriteStream, OpenFailureNamesThePath)
{
    FileWriteStream w;
    try {
        w.open("/nonexistent-folder/x");
        FAIL() << "open must throw";
    } catch (const fileext_exception& e) {
        EXPECT_STREQ(e.what(), "Error opening file /nonexistent-folder/x");
        EXPECT_EQ(e.code(), 0);
    }
    EXPECT_FALSE(w.isOpen());
}

TEST(FileWriteStream, UnderSudoTheFileBelongsToTheInvokingUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempFolder dir;
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_GID", "65534", 1);
    FileWriteStream w;
    w.open(dir.path() + "/mine");
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST(FileWriteStream, AFullDiskIsReported)
{
    FileWriteStream w;
    w.open("/dev/full");
    EXPECT_NE(w.write("abc", 3), 0);
}

}  // namespace
