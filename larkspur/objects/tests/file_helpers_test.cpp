#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "page_target.h"
#include "served_user.h"
#include "framework_exceptions.h"
#include "test_folder.h"

using namespace fileobj;

TEST(FileHelpers, PercentEncodingKeepsSeparatorsAndEscapes)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"my file&x=1", "my%20file&x=1"},
        {"\xd0\x90\xd0\xb1 & c", "%d0%90%d0%b1%20&%20c"},
        {"a%20b", "a%20b"},
        {"/kovel/files?cmd=SaveFileEx#top", "/kovel/files?cmd=SaveFileEx#top"},
        {"q\"$+,;<>@[\\]^`{|}\n", "q%22%24%2b%2c%3b%3c%3e%40%5b%5c%5d%5e%60%7b%7c%7d%0a"},
        {"!'()*-./:_~", "!'()*-./:_~"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        percentEncodeUrlText(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

// Only what follows the authority is encoded: brackets, a user name's '@' and the port stay.
TEST(FileHelpers, UrlTargetEncodingLeavesTheAuthority)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"http://[::1]:8080/app/a b?x=\xc3\xa9\t#f", "http://[::1]:8080/app/a%20b?x=%c3%a9%09#f"},
        {"http://u:p@host/d/a b", "http://u:p@host/d/a%20b"},
        {"https://h?q w", "https://h?q%20w"},
        {"http://h:81", "http://h:81"},
        {"http://h/%41[x]", "http://h/%41%5bx%5d"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        percentEncodeUrlTarget(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(FileHelpers, PercentDecodingCutsAtMalformedEscapes)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"a%20b%2F", "a b/"}, {"100%", "100"}, {"a%zzb", "a"}, {"a%2", "a"}, {"%d0%90", "\xd0\x90"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        percentDecodeInPlace(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(FileHelpers, JoinListAndItems)
{
    EXPECT_EQ(joinList({"", "a", "b"}, ';'), "a;b");
    EXPECT_EQ(joinList({"a", "", "b"}, '|'), "a|b");
    EXPECT_EQ(joinList({}, '|'), "");
    std::string out = "keep";
    listItemAt({"x", "y"}, 5, out);
    EXPECT_EQ(out, "keep");
    listItemAt({"x", "y"}, 1, out);
    EXPECT_EQ(out, "y");
    EXPECT_TRUE(equalsNoCaseN("HTTPS://x", "https://y", 8));
}

TEST(FileHelpers, SplitPathParts)
{
    std::string root, folder, stem, ext;
    splitPathParts("/home/u/report.tar.gz", root, folder, stem, ext);
    EXPECT_EQ(root + "|" + folder + "|" + stem + "|" + ext, "/|/home/u/|report.tar|.gz");
    splitPathParts("report", root, folder, stem, ext);
    EXPECT_EQ(root + "|" + folder + "|" + stem + "|" + ext, "|/|report|");
}

TEST(FileHelpers, FolderValidityAndCreation)
{
    EXPECT_FALSE(isValidFolderPath("/tmp/ a"));
    EXPECT_TRUE(isValidFolderPath("/tmp/a b"));
    EXPECT_TRUE(isValidFolderPath("//tmp//a"));

    TestFolder dir;
    dir.write("file");
    // The folder is reached (and held) first, as createDirectory does before its question.
    const auto ensure = [](const std::string& path) {
        loader::Reach reach = loader::reachFolder(path);
        return ensureFolderIn(reach, path);
    };
    EXPECT_EQ(ensure(dir.path()), 0);
    EXPECT_EQ(ensure(dir / "file/sub"), 2);
    EXPECT_EQ(ensure(dir / " bad/x"), 1);
    EXPECT_EQ(ensure(dir / "n1/n2"), 0);
    struct stat st;
    EXPECT_EQ(::stat((dir / "n1/n2").c_str(), &st), 0);
}

TEST(FileHelpers, CopyMoveAndRemove)
{
    TestFolder dir;
    dir.write("a", "first");
    dir.write("b", "second");
    EXPECT_TRUE(copyFileOverwrite(dir / "a", dir / "b"));
    std::uint64_t size = 0;
    EXPECT_TRUE(getRegularFileSize(dir / "b", size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(copyFileOverwrite(dir / "missing", dir / "c"));
    EXPECT_TRUE(moveFileOrCopy(dir / "a", dir / "c"));
    EXPECT_FALSE(fileExists(dir / "a"));
    EXPECT_FALSE(moveFileOrCopy(dir / "a", dir / "d"));

    // Removing a link leaves its folder and everything in it.
    ::mkdir((dir / "target").c_str(), 0700);
    dir.write("target/kept");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_TRUE(removeAllFiles(dir / "link"));
    EXPECT_TRUE(fileExists(dir / "target/kept"));
    EXPECT_TRUE(removeFile(dir / "nothing-here"));
    EXPECT_FALSE(getRegularFileSize(dir / "target", size));
}

namespace {

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : boost::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Copying a file onto itself under any of its names would empty it before reading a byte.
TEST(FileHelpers, CopyOntoTheSameFileIsRefusedAndLeavesIt)
{
    TestFolder dir;
    dir.write("a.txt", "precious");
    ASSERT_EQ(::symlink("a.txt", (dir / "soft").c_str()), 0);
    ASSERT_EQ(::link((dir / "a.txt").c_str(), (dir / "hard").c_str()), 0);
    const struct {
        const char* name;
        std::string source, destination;
    } cases[] = {
        {"the same name", dir / "a.txt", dir / "a.txt"},
        {"through ./", dir / "a.txt", dir.path() + "/./a.txt"},
        {"a link to it", dir / "a.txt", dir / "soft"},
        {"from a link to it", dir / "soft", dir / "a.txt"},
        {"a hard link", dir / "hard", dir / "a.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(copyFileOverwrite(c.source, c.destination)) << c.name;
        EXPECT_EQ(contentOf(dir / "a.txt"), "precious") << c.name;
    }
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"a.txt", "hard", "soft"}));

    // A link at the destination is refused, as by every writer of page-named files: neither it
    // nor the file it leads to changes.
    dir.write("other", "elsewhere");
    ASSERT_EQ(::symlink("other", (dir / "to-other").c_str()), 0);
    EXPECT_FALSE(copyFileOverwrite(dir / "a.txt", dir / "to-other"));
    EXPECT_EQ(contentOf(dir / "other"), "elsewhere");
    struct stat st;
    ASSERT_EQ(::lstat((dir / "to-other").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A folder is never replaced.
    ::mkdir((dir / "folder").c_str(), 0700);
    EXPECT_FALSE(copyFileOverwrite(dir / "a.txt", dir / "folder"));
}

// Needs root: a private mount namespace with a small file system that fills up.
TEST(FileHelpers, CopyThatFillsTheDiskLeavesTheOldFile)
{
    TestFolder dir;
    ::mkdir((dir / "small").c_str(), 0700);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no private mount namespace";
    const std::string old = dir / "small/report.txt";
    std::ofstream(old) << "old contents";
    dir.write("big", std::string(1 << 20, 'b'));
    dir.give();
    EXPECT_FALSE(copyFileOverwrite(dir / "big", old));
    EXPECT_EQ(contentOf(old), "old contents");
    EXPECT_EQ(entriesOf(dir / "small"), std::vector<std::string>{"report.txt"}) << "no partial copy stays";

    // A copy that fits replaces it; the file keeps its own permissions.
    ::chmod(old.c_str(), 0604);
    dir.write("fits", "new contents");
    ::chmod((dir / "fits").c_str(), 0640);
    EXPECT_TRUE(copyFileOverwrite(dir / "fits", old));
    EXPECT_EQ(contentOf(old), "new contents");
    struct stat st;
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(entriesOf(dir / "small"), std::vector<std::string>{"report.txt"});
    ::umount2((dir / "small").c_str(), MNT_DETACH);
}

// A copy is a new file of the user's: never a set-id program, whoever owned the source. A new copy
// gets the source's permission bits less the umask (as cp does), a replaced file keeps its own.
TEST(FileHelpers, CopiesNeverCarrySetIdBits)
{
    TestFolder dir;
    const mode_t oldMask = ::umask(027);
    dir.write("program", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir / "program").c_str(), 06755), 0);
    dir.write("kept", "old");
    ASSERT_EQ(::chmod((dir / "kept").c_str(), 0600), 0);
    dir.write("kept-setid", "old");
    ASSERT_EQ(::chmod((dir / "kept-setid").c_str(), 02750), 0);
    const struct {
        const char* destination;
        mode_t mode;
    } cases[] = {
        {"new", 0750},         // 06755 less the set-id bits, less the umask 027
        {"kept", 0600},        // a replaced file keeps its own permissions
        {"kept-setid", 0750},  // ... but never a set-id bit of its own either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_TRUE(copyFileOverwrite(dir / "program", dir / c.destination));
        struct stat st;
        ASSERT_EQ(::stat((dir / c.destination).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    ::umask(oldMask);
}

// Only the data is copied: a hole before, between and after the data stays a hole, and the copy
// has the source's length and content.
TEST(FileHelpers, CopiesKeepHoles)
{
    TestFolder dir;
    const std::string source = dir / "sparse";
    const off_t length = 64 << 20;
    {
        std::ofstream out(source, std::ios::binary);
    }
    ASSERT_EQ(::truncate(source.c_str(), length), 0);
    const std::string data(4096, 'd');
    std::fstream(source, std::ios::in | std::ios::out | std::ios::binary).seekp(32 << 20) << data;
    struct stat from;
    ASSERT_EQ(::stat(source.c_str(), &from), 0);
    ASSERT_TRUE(copyFileOverwrite(source, dir / "copy"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, length);
    EXPECT_LE(st.st_blocks, from.st_blocks);
    std::ifstream copy(dir / "copy", std::ios::binary);
    std::string got(4098, '\0');
    copy.seekg((32 << 20) - 1);
    copy.read(&got[0], 4098);
    EXPECT_EQ(got, std::string(1, '\0') + data + std::string(1, '\0'));
}

TEST(FileHelpers, StandardFolders)
{
    const std::string old = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    TestFolder dir;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    EXPECT_EQ(tempFolderPath(), dir.path() + "/");
    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    EXPECT_ANY_THROW(tempFolderPath());
    if (old.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", old.c_str(), 1);
    EXPECT_EQ(appDataFolderPath(), documentsFolderPath());
    EXPECT_EQ(appDataFolderPath().back(), '/');
}

// Needs root: a second file system of the test's own in a private mount namespace (/dev/shm lies
// in a place no page writes to).
TEST(FileHelpers, MoveAcrossFileSystemsCopiesWithoutReplacing)
{
    TestFolder dir;
    const std::string other = dir / "other";
    ::mkdir(other.c_str(), 0700);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no private mount namespace";
    dir.write("src", "payload");
    std::ofstream(other + "/taken") << "old";
    dir.give();
    EXPECT_FALSE(moveFileOrCopy(dir / "src", other + "/taken"));
    EXPECT_TRUE(fileExists(dir / "src"));
    std::uint64_t size = 0;
    EXPECT_TRUE(getRegularFileSize(other + "/taken", size));
    EXPECT_EQ(size, 3u);
    // The copy a move falls back to is a copy: no set-id bit goes with it.
    ASSERT_EQ(::chmod((dir / "src").c_str(), 04755), 0);
    EXPECT_TRUE(moveFileOrCopy(dir / "src", other + "/free"));
    EXPECT_FALSE(fileExists(dir / "src"));
    struct stat moved;
    ASSERT_EQ(::stat((other + "/free").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_mode & 07000, 0u);
    EXPECT_TRUE(getRegularFileSize(other + "/free", size));
    EXPECT_EQ(size, 7u);
    // Copying replaces the destination, also across file systems.
    dir.write("again", "0123456789");
    EXPECT_TRUE(copyFileOverwrite(dir / "again", other + "/taken"));
    EXPECT_TRUE(getRegularFileSize(other + "/taken", size));
    EXPECT_EQ(size, 10u);
    removeAllFiles(other);
    ::umount2(other.c_str(), MNT_DETACH);
}

TEST(FileHelpers, APagePathIsReadOneWay)
{
    // Backslashes are separators, "~" is the home before anything else, a leading "//" is "/",
    // "." and ".." go by the text; a relative name lands below the folder given, which is taken as
    // it is (a chooser's folder may hold a backslash). No trailing '/' or "/." is left.
    // Under sudo "~" is the served user's home from the account database, whatever HOME says.
    ::setenv("HOME", "/home/tester", 1);
    const loader::ServedAccount served = loader::servedAccount();
    const std::string home = served.sudo ? served.home : "/home/tester";
    const std::string above = home.rfind('/') == 0 ? std::string() : home.substr(0, home.rfind('/'));
    const struct {
        std::string text, folder, read;
        bool endedAsFolder;
    } cases[] = {
        {"/w/Downloads/old-cache\\..\\..\\precious", "", "/w/precious", false},
        {"/w\\dir\\..\\.hidden", "", "/w/.hidden", false},
        {"/w/Public\\..\\.ssh", "", "/w/.ssh", false},
        {"//bin/../x", "", "/x", false},
        {"~/../x", "", above + "/x", false},
        {"~", "", home, false},
        {"~\\Documents", "", home + "/Documents", false},
        {"/w/newdir/.", "", "/w/newdir", true},
        {"/w/keys-link/", "", "/w/keys-link", true},
        {"/w/a/..", "", "/w", true},
        {"/..", "", "/", false},
        {"/", "", "/", false},
        {"x\\y", "/base", "/base/x/y", false},
        {"../up", "/base/in", "/base/up", false},
        {"\\abs\\f", "/base", "/abs/f", false},
        {"~/f", "/base", home + "/f", false},
        {"n", "/a\\b", "/a\\b/n", false},
    };
    for (const auto& c : cases) {
        if (home.empty() && c.text[0] == '~')
            continue;  // a served user the account database does not know has no home
        const PageTarget target = c.folder.empty() ? readPageTarget(c.text) : readPageTargetBelow(c.text, c.folder);
        EXPECT_EQ(target.path(), c.read) << c.text;
        EXPECT_EQ(target.endedAsFolder(), c.endedAsFolder) << c.text;
    }
    // What names no folder to be in, and what no file can have, is refused with its reason.
    const struct {
        std::string text, says;
    } refused[] = {
        {"", "The path is empty: it names no file"},
        {".", "The path . is relative: it does not say which folder it is in"},
        {"a\\b", "The path a\\b is relative: it does not say which folder it is in"},
        {"old-cache/..", "The path old-cache/.. is relative: it does not say which folder it is in"},
        {"~nosuchuser-t77/x", "The path ~nosuchuser-t77/x is relative: it does not say which folder it is in"},
        {std::string("/a\0b", 4), "The path holds a NUL character"},
        {"/" + std::string(4095, 'p'), "The path is too long: 4096 bytes, at most 4095 are possible"},
        {"/" + std::string(256, 'n'), "A name in the path is too long: 256 bytes, at most 255 are possible"},
    };
    for (const auto& c : refused) {
        try {
            readPageTarget(c.text);
            ADD_FAILURE() << "read: " << c.text;
        } catch (const fileext_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
        }
    }
    EXPECT_THROW(readPageTargetBelow(std::string(4000, 'p'), "/" + std::string(100, 'b')), fileext_exception);
    EXPECT_THROW(readPageTargetBelow("x", "relative"), fileext_exception);
    EXPECT_TRUE(readsAsAbsolute("~/x"));
    EXPECT_TRUE(readsAsAbsolute("\\x"));
    EXPECT_FALSE(readsAsAbsolute("x/y"));
}
