/*
 * Tests core::writeOutputFile, which reports an outcome for each attempt to write a byte buffer to
 * a path. The tests cover which kinds of existing path are written, declined or refused, and what
 * stays on disk after a failed replacement. They also cover the caller's replace check, which is
 * handed the open existing file, and the refusal of folders libraries load from, checked against
 * loader::libraryFolderRefusal. TempFolder makes a scratch folder for each test and lists its
 * names so that the tests can show no extra file was left behind.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library_folders.h"
#include "output_file.h"
#include "tests/library_setting.h"

namespace {

using core::OutputOutcome;

struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/output-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path + "'";
        // A failed removal is only reported, never fatal, since it runs from a destructor.
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    std::string at(const std::string& name) const { return path + "/" + name; }
    // The mode is set with chmod after the write, so it is exact regardless of the umask.
    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        const std::string p = at(name);
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Returns the entries sorted, without "." and "..", so they can be compared with a fixed list
    // to detect leftover files.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(dir))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
            ::closedir(dir);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Passes a pointer and a size, so data with NUL bytes is written whole.
core::OutputResult write(const std::string& path, const std::string& data, const core::ReplaceCheck& replace) {
    return core::writeOutputFile(path, data.data(), data.size(), replace);
}

// What lies at the path decides what the writer does, whether the caller would replace a file or
// not; nothing but a regular file is ever opened for writing, and nothing waits.
TEST(OutputFile, WritesOnlyANewOrAnAgreedRegularFile) {
    TempFolder t;
    const std::string old = t.file("old.txt", "old", 0640);
    const std::string kept = t.file("kept.txt", "kept");
    ASSERT_EQ(::mkfifo(t.at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(t.at("missing/target").c_str(), t.at("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(kept.c_str(), t.at("link-to-kept").c_str()), 0);
    ASSERT_EQ(::mkdir(t.at("folder").c_str(), 0700), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // This names the pipe's write end through /proc, a path that does not lead to a regular file.
    const std::string channel = "/proc/self/fd/" + std::to_string(pipeEnds[1]);

    struct Case {
        std::string path;
        bool agreed;  // the caller would replace a regular file there
        OutputOutcome outcome;
        std::string content;  // what the path holds afterwards ("" for no file)
    };
    // Existing files are replaced only when the caller agrees. A link is refused even when its
    // target is a regular file, and a trailing slash, an empty path or an embedded NUL is a bad
    // path.
    const Case cases[] = {
        {t.at("new.txt"), false, OutputOutcome::Written, "data"},
        {old, true, OutputOutcome::Written, "data"},
        {kept, false, OutputOutcome::Declined, "kept"},
        {t.at("fifo"), true, OutputOutcome::NotRegular, ""},
        {t.at("dangling"), true, OutputOutcome::NotRegular, ""},
        {t.at("link-to-kept"), true, OutputOutcome::NotRegular, "kept"},
        {t.at("folder"), true, OutputOutcome::NotRegular, ""},
        {channel, true, OutputOutcome::NotRegular, ""},
        {"/dev/null", true, OutputOutcome::NotRegular, ""},
        {t.at("missing/x"), true, OutputOutcome::CannotOpen, ""},
        {t.at("folder/"), true, OutputOutcome::BadPath, ""},
        {"", true, OutputOutcome::BadPath, ""},
        {std::string("x\0y", 3), true, OutputOutcome::BadPath, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Without agreement, nullptr is passed as the check, so an existing regular file is
        // declined.
        const core::OutputResult r = write(c.path, "data", c.agreed ? core::ReplaceCheck(core::replaceAgreed) : nullptr);
        EXPECT_EQ(r.outcome, c.outcome) << r.text;
        if (r.outcome != OutputOutcome::Written) {
            // Every outcome other than Written must carry text that explains it.
            EXPECT_FALSE(r.text.empty());
        }
        // An empty expected content means the case does not check what lies at the path.
        if (!c.content.empty()) {
            EXPECT_EQ(contentOf(c.path), c.content);
        }
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(contentOf(kept), "kept");
    // The dangling link was not followed, so its target was never created.
    EXPECT_EQ(::access(t.at("missing/target").c_str(), F_OK), -1);
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its permissions
    // No file written beside another is left behind.
    EXPECT_EQ(t.names(), (std::vector<std::string>{"dangling", "fifo", "folder", "kept.txt", "link-to-kept", "new.txt",
                                                   "old.txt"}));
}

// The old file stays whole until the new one is: it is never opened for writing, and a write that
// fails leaves it and nothing beside it.
TEST(OutputFile, AReplacementThatFailsLeavesTheOldFile) {
    TempFolder t;
    const std::string out = t.file("out.bin", "old contents");
    // A second name for the same file shows that replacing writes a new file. The old contents
    // stay reachable through other-name.
    ASSERT_EQ(::link(out.c_str(), t.at("other-name").c_str()), 0);
    EXPECT_TRUE(write(out, "new", core::replaceAgreed).ok());
    EXPECT_EQ(contentOf(out), "new");
    EXPECT_EQ(contentOf(t.at("other-name")), "old contents");

    // The file size limit cuts the write short.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // With SIGXFSZ ignored, going past the size limit makes the write fail rather than kill the
    // process.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = before;
    // The 8192-byte payload is twice this 4096-byte limit, so both the replacement and the new
    // file are cut short.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(8192, 'x');
    const core::OutputResult replaced = write(out, big, core::replaceAgreed);
    const core::OutputResult created = write(t.at("fresh.bin"), big, core::replaceAgreed);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(replaced.outcome, OutputOutcome::CannotWrite) << replaced.text;
    EXPECT_EQ(created.outcome, OutputOutcome::CannotWrite) << created.text;
    EXPECT_EQ(contentOf(out), "new");
    // Neither the failed new file nor any partial replacement remains, and out.bin keeps its
    // earlier contents.
    EXPECT_EQ(t.names(), (std::vector<std::string>{"other-name", "out.bin"}));
}

// The caller's check sees the file that is there, open, before anything is written.
TEST(OutputFile, TheReplaceCheckReadsTheExistingFile) {
    TempFolder t;
    const std::string out = t.file("key.bin", "KEY1");
    std::string seen;
    // The check reads the whole existing file through the descriptor it is given and agrees only
    // when the content starts with "KEY".
    auto sameKind = [&](int fd, const struct stat& st) {
        seen.assign(static_cast<size_t>(st.st_size), '\0');
        return ::pread(fd, &seen[0], seen.size(), 0) == static_cast<ssize_t>(seen.size()) && seen.rfind("KEY", 0) == 0;
    };
    EXPECT_TRUE(write(out, "KEY2", sameKind).ok());
    // The check saw "KEY1", so it ran on the old file before the new data was written.
    EXPECT_EQ(seen, "KEY1");
    t.file("note.txt", "note");
    EXPECT_EQ(write(t.at("note.txt"), "KEY3", sameKind).outcome, OutputOutcome::Declined);
    EXPECT_EQ(contentOf(t.at("note.txt")), "note");
}

// Folders libraries named by pages load from: the system's and the listed ones, however the path
// reaches them; a folder beside one is written as any other.
TEST(OutputFile, NothingIsWrittenWhereLibrariesLoadFrom) {
    TempFolder t;
    const std::string listed = t.at("listed");
    ASSERT_EQ(::mkdir(listed.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((listed + "/below").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.at("listed-not").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(listed.c_str(), t.at("to-listed").c_str()), 0);
    t.file("listed/old.so", "old");
    // Lists `listed` as a library folder for the cases below.
    loader_test::LibrarySetting setting(listed, loader_test::LibrarySetting::Replace);
    struct Case {
        std::string path;
        bool refused;
    };
    // Refusal reaches subfolders, an existing file, a symbolic link and a ".." path into the
    // listed folder, and also the system folders. A sibling folder whose name begins the same way,
    // and a file named after the folder, are written normally.
    const Case cases[] = {
        {listed + "/x.so", true},
        {listed + "/below/x.so", true},
        {listed + "/old.so", true},
        {t.at("to-listed/x.so"), true},
        {t.at("listed-not/../listed/y.so"), true},
        {"/usr/lib/output-test-never-written.so", true},
        {"/opt/output-test-never-written.so", true},
        {t.at("listed-not/x.so"), false},
        {t.at("listed.so"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A non-empty result means refused, and the writer must agree with it in every case.
        const std::string judged = loader::libraryFolderRefusal(c.path);
        EXPECT_EQ(!judged.empty(), c.refused) << judged;
        // The literal is split so that the hex escape \x7f does not also take "E", which is a hex
        // digit.
        const core::OutputResult r = write(c.path, "\x7f" "ELF", core::replaceAgreed);
        EXPECT_EQ(r.outcome, c.refused ? OutputOutcome::LibraryFolder : OutputOutcome::Written) << r.text;
        if (c.refused) {
            EXPECT_NE(r.text.find("folder libraries are loaded from"), std::string::npos) << r.text;
            EXPECT_NE(contentOf(c.path), "\x7f" "ELF");
        }
    }
    // Even with the caller agreeing to replace, the existing library stays as it was.
    EXPECT_EQ(contentOf(listed + "/old.so"), "old");
    // Should the refusal ever fail as root, nothing stays behind in the system's folders.
    ::unlink("/usr/lib/output-test-never-written.so");
    ::unlink("/opt/output-test-never-written.so");
}

}  // namespace
