/*
 * Tests the file error layer and the path helpers. Every errno is mapped to a file error code with
 * a catch-all default. Each code's localized message is checked with and without a quoted file
 * name, in English and then German. Absolute-path and tilde rules are checked, including the
 * served user's home under sudo, along with directory creation and the handover to SUDO_UID and
 * SUDO_GID of files, folders and spill files the library creates as root.
 */
#include "core/exception.h"
#include "core/file.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/strings_holder.h"
#include "core/temp_file.h"

#include "served_user.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(FileErrors, ErrnoMapCoversEveryValue) {
    const std::map<int, int> listed = {
        {EPERM, 3},   {ENOENT, 0},  {EBADF, 0},        {EACCES, 3},  {EEXIST, 3},      {EXDEV, 2},   {ENODEV, 2},
        {ENOTDIR, 1}, {EISDIR, 3},  {ETXTBSY, 3},      {EFBIG, 3},   {ENOSPC, 6},      {EROFS, 3},   {ENAMETOOLONG, 2},
        {ENOLCK, 5},  {ENETDOWN, 3}, {ENETUNREACH, 2}, {ENOBUFS, 2}, {EINPROGRESS, 5},
    };
    // The sweep from -1 to 140 checks every value missing from the table, so any errno not listed
    // must fall through to code 7.
    for (int err = -1; err <= 140; ++err) {
        auto it = listed.find(err);
        EXPECT_EQ(core::errnoToFileError(err), it == listed.end() ? 7 : it->second) << "errno " << err;
    }
}

TEST(FileErrors, MessageIsTheLocalizedTextAndTheQuotedName) {
    coretest::useEnglish();
    const struct {
        int code;
        const wchar_t* text;
    } cases[] = {
        {0, L"File not found"},
        {1, L"Directory not found"},
        {2, L"Invalid file path"},
        {3, L"File access error"},
        {4, L"File operation error "},
        {5, L"File segment lock error"},
        {6, L"The device is full"},
        {7, L"File operation error "},
        {8, L"Cannot access a closed file"},
        {9, L"File already exists"},
        {10, L"Cannot write to a read-only file"},
        {11, L"File operation error "},
    };
    for (const auto& c : cases) {
        core::FileException plain(L"", c.code);
        EXPECT_EQ(plain.message, c.text);
        core::FileException named(L"/home/u/a.txt", c.code);
        // A named exception appends a blank and the name in single quotes, and it also keeps the
        // code and name as fields.
        EXPECT_EQ(named.message, std::wstring(c.text) + L" '/home/u/a.txt'");
        EXPECT_EQ(named.code, c.code);
        EXPECT_EQ(named.fileName, L"/home/u/a.txt");
    }
    // After switching the holder to "de", exceptions built later take the German text.
    core::CStringsHolder::init("de");
    EXPECT_EQ(core::FileException(L"x", 0).message, L"Datei nicht gefunden 'x'");
    try {
        core::throwFileError(L"/nowhere", ENOSPC);
        FAIL();
    } catch (const core::Exception& e) {  // catchable as the general type
        // The last 10 characters are the quoted name, "'/nowhere'", whatever language the text is
        // in.
        EXPECT_EQ(e.message.substr(e.message.size() - 10), L"'/nowhere'");
    }
}

TEST(Paths, AbsoluteAndTilde) {
    EXPECT_TRUE(core::isAbsolutePath("/a"));
    EXPECT_FALSE(core::isAbsolutePath("a/b"));
    EXPECT_FALSE(core::isAbsolutePath(""));
    EXPECT_EQ(core::makeAbsolutePath("/x/y", "/b"), "/x/y");
    EXPECT_EQ(core::makeAbsolutePath("a", "/b"), "/b/a");
    EXPECT_EQ(core::makeAbsolutePath("../a", "/b"), "/b/../a");  // nothing is resolved
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    // A relative base falls back to the working directory.
    EXPECT_EQ(core::makeAbsolutePath("a", "rel"), std::string(cwd) + "/a");

    ::setenv("HOME", "/home/tester", 1);
    // Under sudo `~` is the served user's home from the account database, whatever HOME says.
    const loader::ServedAccount served = loader::servedAccount();
    // Under sudo the expected home comes from the served account, so setting HOME above does not
    // change it.
    const std::string home = served.sudo ? served.home : "/home/tester";
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"~/x y", home + "/x y"},        // blanks stay part of the path
        {"~/My Docs/a b.txt", home + "/My Docs/a b.txt"},
        {"~", home},
        {"~/$HOME/*.txt", home + "/$HOME/*.txt"},  // nothing but the tilde is interpreted
        {"~/'q' \"r\" `id` $(id)", home + "/'q' \"r\" `id` $(id)"},
        {"~root/a", loader::accountHome(0) + "/a"},  // root's home as the account database has it
        {"~no-such-user-here/a", "~no-such-user-here/a"},
        {"a/~/b", "a/~/b"},
        {"", ""},
        {"/abs/$X", "/abs/$X"},
    };
    for (const auto& c : cases) {
        if (!home.empty() || (std::string(c.in) != "~" && std::string(c.in).rfind("~/", 0) != 0)) {  // no home known
            EXPECT_EQ(core::expandTilde(c.in), c.out) << c.in;
        }
    }
    EXPECT_EQ(core::toSystemPath("/a/b"), "/a/b");
    EXPECT_EQ(core::fromSystemPath("/a/b"), "/a/b");
    EXPECT_EQ(core::toMultibyte(L"\u0436"), "\xd0\xb6");
}

TEST(Paths, TildeUnderSudoIsTheServedUsersHomeNotRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root runs a host under sudo";
    // sudo leaves HOME as root's; the user's `~` is where the account database puts its home.
    const char* names[] = {"HOME", "SUDO_UID", "SUDO_GID"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : names)
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    // Uses uid 1000 when the account database gives it a home, otherwise 65534.
    const uid_t user = loader::accountHome(1000).empty() ? 65534 : 1000;
    ::setenv("HOME", "/root", 1);
    ::setenv("SUDO_UID", std::to_string(user).c_str(), 1);
    ::setenv("SUDO_GID", std::to_string(user).c_str(), 1);
    const std::string home = loader::accountHome(user);
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(core::expandTilde("~/Documents/x"), home + "/Documents/x");
    EXPECT_EQ(core::expandTilde("~"), home);
    EXPECT_EQ(core::expandTilde("~root/a"), loader::accountHome(0) + "/a");  // a named account's home as it is
    // Everything is unset first, then only the values that existed before are put back, so
    // variables this test added do not remain.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

TEST(Paths, CreateDirectoriesMakesMissingParentsAndRefusesAFileInTheWay) {
    coretest::useEnglish();
    coretest::TempDir dir;
    // Working inside the temporary directory makes the relative "x/y/z" land there.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ASSERT_EQ(::mkdir("x", 0755), 0);
    core::createDirectoriesUtf8("x/y/z");
    struct stat st;
    EXPECT_EQ(::stat("x/y/z", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    core::createDirectoriesUtf8("x/y/z");  // existing: nothing to do
    core::createDirectories(core::toWideString(dir.file("w/v/")));
    EXPECT_TRUE(core::pathExists(dir.wfile("w/v")));

    coretest::writeAll(dir.file("plain"), "data");
    try {
        // A plain file where a directory should be, whether as the target or as a parent, must
        // fail with code 9.
        core::createDirectoriesUtf8(dir.file("plain"));
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 9);
    }
    try {
        core::createDirectoriesUtf8(dir.file("plain/sub"));
        FAIL();
    } catch (const core::FileException& e) {
        EXPECT_EQ(e.code, 9);
    }
    EXPECT_FALSE(core::pathExists(dir.wfile("nothing")));
    ASSERT_EQ(::chdir("/"), 0);
}

class SudoOwner : public ::testing::Test {
protected:
    void SetUp() override {
        // Checks the real uid, so changing ownership to other users is possible.
        if (::getuid() != 0) GTEST_SKIP() << "needs root";
        coretest::useEnglish();
        ::chmod(dir.path().c_str(), 0755);
    }
    void TearDown() override {
        ::unsetenv("SUDO_UID");
        ::unsetenv("SUDO_GID");
    }
    static std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
        struct stat st;
        // lstat reports the link itself rather than its target.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return {st.st_uid, st.st_gid};
    }
    coretest::TempDir dir;
};

TEST_F(SudoOwner, FilesAndFoldersTheLibraryCreatesGoToTheSudoUser) {
    ::setenv("SUDO_UID", "4321", 1);
    ::setenv("SUDO_GID", "5432", 1);
    const std::pair<uid_t, gid_t> sudoUser{4321, 5432};

    core::createFile(dir.wfile("new.txt"), core::kCreateAlways, core::kAccessWrite, 0)->close();
    EXPECT_EQ(ownerOf(dir.file("new.txt")), sudoUser);

    core::createDirectoriesUtf8(dir.file("a/b"));
    EXPECT_EQ(ownerOf(dir.file("a")), sudoUser);
    EXPECT_EQ(ownerOf(dir.file("a/b")), sudoUser);

    // A root-owned file that is merely opened with create rights (write-only access keeps
    // O_CREAT) is handed over as well...
    coretest::writeAll(dir.file("rootfile"), "r");
    ASSERT_EQ(ownerOf(dir.file("rootfile")).first, 0u);
    core::createFile(dir.wfile("rootfile"), core::kOpenAlways, core::kAccessWrite, 0)->close();
    EXPECT_EQ(ownerOf(dir.file("rootfile")).first, 4321u);
    // ...but one that belongs to another ordinary user keeps its owner.
    coretest::writeAll(dir.file("other"), "o");
    ASSERT_EQ(::chown(dir.file("other").c_str(), 777, 778), 0);
    // Called directly on a file owned by uid 777, ownership stays 777:778.
    core::applySudoOwner(dir.wfile("other"));
    EXPECT_EQ(ownerOf(dir.file("other")), (std::pair<uid_t, gid_t>{777, 778}));

    // Spill files of temporary files too.
    auto temp = core::createTempFile(0, 0);
    temp->write("x", 1);
    // With spill limit 0, the first one-byte write must already put the content on disk, owned by
    // the sudo user.
    EXPECT_EQ(ownerOf(core::toMultibyte(temp->name())), sudoUser);
    temp->close();
}

TEST_F(SudoOwner, NothingChangesWithoutBothVariables) {
    ::setenv("SUDO_UID", "4321", 1);
    ::unsetenv("SUDO_GID");
    core::createFile(dir.wfile("one.txt"), core::kCreateAlways, core::kAccessWrite, 0)->close();
    // With only SUDO_UID set, a new file stays owned by root.
    EXPECT_EQ(ownerOf(dir.file("one.txt")), (std::pair<uid_t, gid_t>{0, 0}));
    ::unsetenv("SUDO_UID");
    ::setenv("SUDO_GID", "5432", 1);
    core::createDirectoriesUtf8(dir.file("d"));
    // With only SUDO_GID set, a new directory also stays owned by root.
    EXPECT_EQ(ownerOf(dir.file("d")), (std::pair<uid_t, gid_t>{0, 0}));
}

TEST_F(SudoOwner, NonNumericIdsMeanRoot) {
    ::setenv("SUDO_UID", "abc", 1);
    ::setenv("SUDO_GID", "5432", 1);
    core::createFile(dir.wfile("n.txt"), core::kCreateAlways, core::kAccessWrite, 0)->close();
    // "abc" is taken as uid 0 while the numeric gid is still applied, giving 0:5432.
    EXPECT_EQ(ownerOf(dir.file("n.txt")), (std::pair<uid_t, gid_t>{0, 5432}));
}

}  // namespace
