/*
 * Tests createTempFile's files and the TempFileHost name maker. A temp file keeps data in memory
 * up to its limit and creates its disk file only when a write would pass that limit, or at once on
 * a seek when the limit is 0. The disk file has mode 0600, is refused if its name already exists,
 * and is removed on close or destruction. Names share one base under the process TMPDIR and differ
 * in a hexadecimal counter. The fixture loads English texts and restores TMPDIR after each test.
 */
#include "core/exception.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/temp_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TempFiles : public ::testing::Test {
protected:
    // FileException messages come from the English table, so it must be loaded before any file
    // error.
    void SetUp() override { coretest::useEnglish(); }
    // DefaultFolder moves TMPDIR; this puts it back to the process folder for the tests that
    // follow.
    void TearDown() override { ::setenv("TMPDIR", coretest::processTempDir().c_str(), 1); }
    // Looks at the name on disk, so it tells whether the file has spilled yet, not whether the
    // object is open.
    static bool exists(const core::FilePtr& f) { return ::access(core::toMultibyte(f->name()).c_str(), F_OK) == 0; }
    coretest::TempDir dir;
};

TEST_F(TempFiles, NamesShareOneBaseAndDifferInTheCounter) {
    auto a = core::createTempFile(100, 0);
    auto b = core::createTempFile(100, 0);
    std::string na = core::toMultibyte(a->name()), nb = core::toMultibyte(b->name());
    ASSERT_EQ(na.rfind(coretest::processTempDir() + "/qz_", 0), 0u) << na;
    ASSERT_GT(na.size(), 4u);
    EXPECT_EQ(na.substr(na.size() - 4), ".tmp");
    auto underscore = na.rfind('_');
    ASSERT_EQ(nb.rfind('_'), underscore);
    EXPECT_EQ(na.substr(0, underscore), nb.substr(0, underscore));
    // The counter is the hex text between the last '_' and ".tmp"; subtracting underscore + 5
    // skips the '_' and the four-character extension.
    unsigned long ca = std::stoul(na.substr(underscore + 1, na.size() - underscore - 5), nullptr, 16);
    unsigned long cb = std::stoul(nb.substr(underscore + 1, nb.size() - underscore - 5), nullptr, 16);
    EXPECT_EQ(cb, ca + 1);
    EXPECT_FALSE(exists(a));  // nothing on disk yet

    core::TempFileHost host(core::toWideString(dir.file("hostdir")));
    EXPECT_EQ(host.folder(), core::toWideString(dir.file("hostdir/")));
    struct stat st;
    EXPECT_EQ(::stat(dir.file("hostdir").c_str(), &st), 0);  // the folder is made
    // A leading '.' in the extension is optional, an empty extension adds no dot, and the host's
    // counter starts at 0.
    std::wstring n0 = host.makeName(L"dat"), n1 = host.makeName(L".dat"), n2 = host.makeName(L"");
    EXPECT_EQ(n0.substr(n0.size() - 6), L"_0.dat");
    EXPECT_EQ(n1.substr(n1.size() - 6), L"_1.dat");
    EXPECT_EQ(n2.substr(n2.size() - 2), L"_2");
    for (int i = 3; i < 26; ++i) host.makeName(L"x");
    std::wstring n26 = host.makeName(L"x");
    // The counter is written in hex, so name number 26 ends in "_1a".
    EXPECT_EQ(n26.substr(n26.size() - 5), L"_1a.x");
}

TEST_F(TempFiles, SpillsOnlyWhenAWriteWouldPassTheLimit) {
    auto f = core::createTempFile(100, 0);
    std::string sixty(60, 'a'), forty(40, 'b');
    f->write(sixty.data(), 60);
    f->write(forty.data(), 40);
    // 60 + 40 reaches the limit of 100 exactly, so nothing is written to disk.
    EXPECT_FALSE(exists(f));  // exactly up to the limit stays in memory
    f->seek(10, core::kSeekBegin);
    std::string twenty(20, 'c');
    // Overwriting bytes 10 to 29 keeps the size at 100, so the data stays in memory.
    f->write(twenty.data(), 20);
    EXPECT_FALSE(exists(f));
    f->seek(0, core::kSeekEnd);
    // One more byte makes 101, past the limit; the content goes to disk and the position stays
    // after the new byte.
    f->write("d", 1);
    ASSERT_TRUE(exists(f));
    EXPECT_EQ(f->seek(0, core::kSeekCurrent), 101u);
    f->flush();
    // The first 10 'a', the 20 'c' written over bytes 10 to 29, the remaining 30 'a', then the 40
    // 'b' and the final 'd'.
    std::string expected = std::string(10, 'a') + std::string(20, 'c') + std::string(30, 'a') + forty + "d";
    EXPECT_EQ(coretest::readAll(core::toMultibyte(f->name())), expected);

    // The spill file is private to its owner and goes away with close.
    struct stat st;
    ASSERT_EQ(::stat(core::toMultibyte(f->name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    f->close();
    EXPECT_FALSE(exists(f));
    // A second close is expected to do nothing.
    f->close();
}

TEST_F(TempFiles, LimitZeroAndEmptyStates) {
    auto f = core::createTempFile(0, 0);
    char buf[4];
    EXPECT_EQ(f->read(buf, 4), 0u);
    // An empty file reports 0 as its end.
    EXPECT_EQ(f->setEnd(), 0u);
    f->flush();
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(f->seek(0, core::kSeekCurrent), 0u);  // a seek with limit 0 goes to disk at once
    EXPECT_TRUE(exists(f));
    f->close();

    auto g = core::createTempFile(10, 0);
    std::string big(11, 'x');
    g->write(big.data(), big.size());  // first write above the limit: straight to disk
    EXPECT_TRUE(exists(g));
    g.reset();  // dropped without close: still removed
    auto h = core::createTempFile(0, 0);
    // A zero-byte write does not spill, even with limit 0.
    h->write("", 0);
    EXPECT_FALSE(exists(h));
    h->write("y", 1);
    EXPECT_TRUE(exists(h));
    std::string name = core::toMultibyte(h->name());
    h.reset();
    EXPECT_NE(::access(name.c_str(), F_OK), 0);
}

TEST_F(TempFiles, ANameThatIsAlreadyTakenIsNeverFollowed) {
    auto f = core::createTempFile(0, 0);
    std::string name = core::toMultibyte(f->name());
    std::string victim = dir.file("victim");  // outside the temporary folder
    coretest::writeAll(victim, "precious");
    // Plants a link at the name the file will take, pointing outside the temporary folder.
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    try {
        f->write("overwrite", 9);
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 3);  // EEXIST
    }
    // The linked file must keep its content.
    EXPECT_EQ(coretest::readAll(victim), "precious");
    ::unlink(name.c_str());
}

TEST_F(TempFiles, DefaultFolder) {
    // The default folder is TMPDIR plus '/', here the process folder set at start-up.
    EXPECT_EQ(core::defaultTempFolder(), core::toWideString(coretest::processTempDir() + "/"));
    coretest::writeAll(dir.file("regular"), "");
    ::setenv("TMPDIR", dir.file("regular").c_str(), 1);
    // A TMPDIR that names a regular file is ignored in favour of "/tmp/".
    EXPECT_EQ(core::defaultTempFolder(), L"/tmp/");
    ::setenv("TMPDIR", (dir.path() + "/").c_str(), 1);
    // A TMPDIR already ending in '/' gets no second one.
    EXPECT_EQ(core::defaultTempFolder(), core::toWideString(dir.path() + "/"));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(core::defaultTempFolder(), L"/tmp/");
}

TEST_F(TempFiles, CopyFileContentStopsAtCountOrEnd) {
    auto src = core::createTempFile(1 << 20, 0);
    std::string data(40000, 'k');
    src->write(data.data(), data.size());
    src->seek(5, core::kSeekBegin);
    auto dst = core::createTempFile(1 << 20, 0);
    // Copying starts from the source's current position 5 and returns the full count while enough
    // data remains.
    EXPECT_EQ(core::copyFileContent(*dst, *src, 20000), 20000u);
    // With the largest count the copy stops at the source's end: 40000 - 20005 = 19995 bytes.
    EXPECT_EQ(core::copyFileContent(*dst, *src, ~0ull), 40000u - 20005u);
    // The destination holds 20000 + 19995 = 39995 bytes.
    EXPECT_EQ(dst->seek(0, core::kSeekEnd), 39995u);
}

}  // namespace
