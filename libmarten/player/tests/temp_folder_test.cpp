/*
 * Tests MakeProcessTempFolder: which environment variable picks the base directory, that the
 * process folder is made private and reused, and which existing entries make it refuse. The
 * fixture creates a scratch directory and saves and unsets TMPDIR, TMP, TEMP and TEMPDIR. It also
 * sets umask 022; TearDown restores both and deletes the directory, so each test sees only the
 * variables it sets. An expected path is the base plus folderName, that is "/QZEXT" followed by
 * the process id. A failure returns an empty string and puts a reason in the optional out string.
 */
#include "player/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace {

// Each test gets its own temporary directory and a clean set of the four variables.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TMPDIR is read before the loop below unsets it, so the scratch directory still follows
        // the caller's setting.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/player-temp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
            unsetenv(name);
        }
        // A fixed umask keeps the modes of created entries independent of the caller. The old mask
        // is kept for TearDown.
        old_umask_ = umask(022);
    }
    void TearDown() override
    {
        umask(old_umask_);
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // This runs after the variables are restored. The quotes keep a path with spaces as one
        // argument.
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Creates a 0755 subdirectory of the scratch root and returns its path. The mkdir result is
    // ignored, so a name that exists already is simply reused.
    std::string dir(const std::string& name)
    {
        std::string p = root_ + "/" + name;
        mkdir(p.c_str(), 0755);
        return p;
    }
    // The leading '/' means the expected path is always base + folderName. A base ending in '/'
    // therefore gives "//QZEXT...".
    static std::string folderName() { return "/QZEXT" + std::to_string(getpid()); }

    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    mode_t old_umask_ = 0;
};

} // namespace

TEST_F(TempFolder, FirstSetVariableWins)
{
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string expectedDir; // empty: the call fails
    };
    std::string a = dir("a"), b = dir("b");
    Case cases[] = {
        {{{"TMP", a}}, a},
        {{{"TEMP", a}, {"TEMPDIR", b}}, a},
        {{{"TEMPDIR", b}}, b},
        {{{"TMPDIR", b}, {"TMP", a}}, b},
        {{{"TMPDIR", root_ + "/missing"}, {"TMP", a}}, ""}, // later variables are not tried
        {{{"TMPDIR", ""}, {"TMP", a}}, ""},
        {{{"TMPDIR", root_ + "/file"}}, ""},
    };
    // The last case needs a regular file at root_/file, where a directory is expected.
    int fd = open((root_ + "/file").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // All four variables are cleared before each case. Checked in the order TMPDIR, TMP, TEMP,
    // TEMPDIR, the first one set decides; if it is empty, missing or a file, the call fails with a
    // reason and no later variable is tried.
    for (const auto& c : cases) {
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
            unsetenv(name);
        for (const auto& [name, value] : c.env)
            setenv(name, value.c_str(), 1);
        std::string why;
        std::string path = player::MakeProcessTempFolder(&why).toUtf8();
        if (c.expectedDir.empty()) {
            EXPECT_EQ(path, "");
            EXPECT_FALSE(why.empty());
        } else {
            EXPECT_EQ(path, c.expectedDir + folderName());
        }
    }
}

TEST_F(TempFolder, CreatedPrivateOnceAndReused)
{
    std::string a = dir("a");
    setenv("TMPDIR", (a + "/").c_str(), 1);
    std::string first = player::MakeProcessTempFolder().toUtf8();
    EXPECT_EQ(first, a + "/" + folderName()); // trailing separator kept: "//QZEXT..."
    struct stat st;
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // lstat does not follow links, and the mode must be exactly 0700 whatever the umask.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file left inside shows the second call did not recreate the folder.
    std::string marker = first + "/keep";
    int fd = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The same path comes back and the marker survives, so the existing private folder was
    // accepted as it is.
    EXPECT_EQ(player::MakeProcessTempFolder().toUtf8(), first);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(TempFolder, UnusableEntriesAreRefused)
{
    std::string a = dir("a");
    setenv("TMPDIR", a.c_str(), 1);
    std::string path = a + folderName();
    std::string why;

    // A regular file of that name.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // An existing regular file at the folder's path is refused, with "not a folder" in the reason.
    EXPECT_TRUE(player::MakeProcessTempFolder(&why).isEmpty());
    EXPECT_NE(why.find("not a folder"), std::string::npos) << why;
    unlink(path.c_str());

    // A symbolic link to a folder the user owns.
    std::string target = dir("target");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // A symbolic link is refused even when it points to a folder the user owns.
    EXPECT_TRUE(player::MakeProcessTempFolder(&why).isEmpty());
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    unlink(path.c_str());

    // A dangling symbolic link is not followed to create anything.
    ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), path.c_str()), 0);
    EXPECT_TRUE(player::MakeProcessTempFolder(&why).isEmpty());
    // The link target must still be absent, so nothing was created through the link.
    EXPECT_NE(access((root_ + "/elsewhere").c_str(), F_OK), 0);
    unlink(path.c_str());
}

TEST_F(TempFolder, FolderOwnedByAnotherUserIsRefused)
{
    // Only root can chown a folder to another user, so other users skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    std::string a = dir("a");
    setenv("TMPDIR", a.c_str(), 1);
    std::string path = a + folderName();
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_TRUE(player::MakeProcessTempFolder(&why).isEmpty());
    // The reason names the owner's numeric user id.
    EXPECT_NE(why.find("owned by user 65534"), std::string::npos) << why;
}

TEST_F(TempFolder, UnwritablePlaceFails)
{
    std::string a = dir("a");
    chmod(a.c_str(), 0755);
    setenv("TMPDIR", a.c_str(), 1);
    // Run as a user that may not write into the directory (root may write anywhere).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        // A child that is not root makes the directory unwritable instead, since root would ignore
        // the mode.
        if (geteuid() != 0)
            chmod(a.c_str(), 0555);
        _exit(player::MakeProcessTempFolder().isEmpty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The write permission is restored so that TearDown can remove the directory.
    chmod(a.c_str(), 0755);
}
