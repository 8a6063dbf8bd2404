#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library_folders.h"
#include "output_file.h"
#include "tests/library_setting.h"
#include "judges/tests/file_size_limit.h"
#include "judges/tests/served_fixture.h"

namespace {

using core::OutputOutcome;

struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/output-test-XXXXXX";
        path = ::mkdtemp(name);
        test_support::giveToServedUser(path);
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    std::string at(const std::string& name) const { return path + "/" + name; }
    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        const std::string p = at(name);
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        test_support::giveToServedUser(p);
        return p;
    }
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
    const std::string channel = "/proc/self/fd/" + std::to_string(pipeEnds[1]);

    struct Case {
        std::string path;
        bool agreed;  // the caller would replace a regular file there
        OutputOutcome outcome;
        std::string content;  // what the path holds afterwards ("" for no file)
    };
    const Case cases[] = {
        {t.at("new.txt"), false, OutputOutcome::Written, "data"},
        {old, true, OutputOutcome::Written, "data"},
        {kept, false, OutputOutcome::Declined, "kept"},
        {t.at("fifo"), true, OutputOutcome::NotRegular, ""},
        {t.at("dangling"), true, OutputOutcome::NotRegular, ""},
        {t.at("link-to-kept"), true, OutputOutcome::NotRegular, "kept"},
        {t.at("folder"), true, OutputOutcome::NotRegular, ""},
        // The host's own channel and a device lie in protected places: refused before anything
        // there is looked at.
        {channel, true, OutputOutcome::LibraryFolder, ""},
        {"/dev/null", true, OutputOutcome::LibraryFolder, ""},
        {t.at("missing/x"), true, OutputOutcome::CannotOpen, ""},
        {t.at("folder/"), true, OutputOutcome::BadPath, ""},
        {"", true, OutputOutcome::BadPath, ""},
        {std::string("x\0y", 3), true, OutputOutcome::BadPath, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const core::OutputResult r = write(c.path, "data", c.agreed ? core::ReplaceCheck(core::replaceAgreed) : nullptr);
        EXPECT_EQ(r.outcome, c.outcome) << r.text;
        if (r.outcome != OutputOutcome::Written) {
            EXPECT_FALSE(r.text.empty());
        }
        if (!c.content.empty()) {
            EXPECT_EQ(contentOf(c.path), c.content);
        }
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(contentOf(kept), "kept");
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
    ASSERT_EQ(::link(out.c_str(), t.at("other-name").c_str()), 0);
    EXPECT_TRUE(write(out, "new", core::replaceAgreed).ok());
    EXPECT_EQ(contentOf(out), "new");
    EXPECT_EQ(contentOf(t.at("other-name")), "old contents");

    // The file size limit cuts the write short.
    const std::string big(8192, 'x');
    core::OutputResult replaced, created;
    {
        const test_support::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
        replaced = write(out, big, core::replaceAgreed);
        created = write(t.at("fresh.bin"), big, core::replaceAgreed);
    }
    EXPECT_EQ(replaced.outcome, OutputOutcome::CannotWrite) << replaced.text;
    EXPECT_EQ(created.outcome, OutputOutcome::CannotWrite) << created.text;
    EXPECT_EQ(contentOf(out), "new");
    EXPECT_EQ(t.names(), (std::vector<std::string>{"other-name", "out.bin"}));
}

// Where no new file can stand beside the old one, it is rewritten in place from a whole copy kept
// by the host with no name (a full disk refusing it is shown end to end, on a small tmpfs).
TEST(OutputFile, ARewriteFromAWholeCopyIsWholeAndInPlace) {
    TempFolder t;
    const std::string out = t.file("out.bin", "old contents", 0640);
    struct stat old {};
    ASSERT_EQ(::stat(out.c_str(), &old), 0);
    const int folder = ::open(t.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const int copy = core::makeWholeCopy(-1);
    ASSERT_GE(copy, 0);
    const std::string big(8192, 'n');
    ASSERT_EQ(::write(copy, big.data(), big.size()), static_cast<ssize_t>(big.size()));

    const core::OutputResult whole = core::rewriteFromCopy(folder, "out.bin", out, old, copy);
    EXPECT_TRUE(whole.ok()) << whole.text;
    EXPECT_EQ(contentOf(out), big);
    struct stat now {};
    ASSERT_EQ(::stat(out.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0640u);

    // Shorter content leaves nothing of the longer old one; a file with other names is never rewritten.
    ASSERT_EQ(::ftruncate(copy, 3), 0);
    EXPECT_TRUE(core::rewriteFromCopy(folder, "out.bin", out, old, copy).ok());
    EXPECT_EQ(contentOf(out), "nnn");
    ASSERT_EQ(::link(out.c_str(), t.at("other-name").c_str()), 0);
    ASSERT_EQ(::stat(out.c_str(), &old), 0);
    EXPECT_EQ(core::rewriteFromCopy(folder, "out.bin", out, old, copy).outcome, OutputOutcome::CannotOpen);
    // Nothing of the host's copy lies anywhere by a name.
    EXPECT_EQ(t.names(), (std::vector<std::string>{"other-name", "out.bin"}));
    ::close(copy);
    ::close(folder);
}

// Every writer's in-place rewrite (the folder takes no new entry) takes the room first: content the
// file may not grow to (a file-size limit, as a full disk) is refused with the old file untouched,
// whether handed over whole or streamed; content that fits is written in place.
TEST(OutputFile, AnInPlaceRewriteTakesTheRoomFirst) {
    TempFolder t;
    const std::string folderPath = t.at("locked");
    ASSERT_EQ(::mkdir(folderPath.c_str(), 0755), 0);
    const std::string out = t.file("locked/out.bin", std::string(6000, 'o'));
    // Root makes entries in any folder: the writer then runs as an ordinary user of its own.
    const uid_t writer = ::geteuid() == 0 ? 65534 : ::geteuid();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(out.c_str(), writer, writer), 0);
    }
    ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folderPath.c_str(), 0555), 0);
    struct stat old {};
    ASSERT_EQ(::stat(out.c_str(), &old), 0);

    struct Case {
        const char* what;
        bool streamed;
        size_t length;
        bool fits;
    };
    const Case cases[] = {
        {"whole, too large", false, 12000, false},
        {"streamed, too large", true, 12000, false},
        {"whole, fits", false, 5000, true},
        {"streamed, fits", true, 7000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = contentOf(out);
        const std::string content(c.length, c.streamed ? 's' : 'w');
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(writer) != 0 || ::setuid(writer) != 0)) ::_exit(10);
            const test_support::FileSizeLimit limit(8192);
            if (!limit.set()) ::_exit(11);
            const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            const core::OutputResult r =
                c.streamed ? core::writeOutputFileAt(
                                 folder, "out.bin", out,
                                 [&content](int fd) { return core::writeAll(fd, content.data(), content.size()); },
                                 core::replaceAgreed)
                           : core::writeOutputFileAt(folder, "out.bin", out, content.data(), content.size(),
                                                     core::replaceAgreed);
            if (r.ok()) ::_exit(0);
            std::fprintf(stderr, "%s\n", r.text.c_str());
            ::_exit(r.outcome == OutputOutcome::CannotWrite && r.error == EFBIG ? 1 : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.fits ? 0 : 1);
        EXPECT_EQ(contentOf(out), c.fits ? content : before);
        struct stat now {};
        ASSERT_EQ(::stat(out.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, old.st_ino);  // rewritten in place, never replaced
    }
    EXPECT_EQ(t.names(), (std::vector<std::string>{"locked"}));
    ::chmod(folderPath.c_str(), 0755);
}

// A replacement is to others what the old file was: its permissions (no set-id bit over a page's
// content), its ACL and its attributes; a program's capabilities never go with it.
TEST(OutputFile, AReplacementKeepsPermissionsAclAndAttributesButNoPrivilege) {
    TempFolder t;
    const std::string out = t.file("tool", "old contents", 06775);
    ASSERT_EQ(::setxattr(out.c_str(), "user.origin", "mail", 4, 0), 0);
    ASSERT_EQ(std::system(("setfacl -m user:1001:rw- '" + out + "'").c_str()), 0);
    // A capability set (version 2, CAP_NET_RAW permitted) only root may give.
    const unsigned char capability[] = {0, 0, 0, 2, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const bool privileged =
        ::geteuid() == 0 && ::setxattr(out.c_str(), "security.capability", capability, sizeof capability, 0) == 0;
    char acl[512];
    const ssize_t aclSize = ::getxattr(out.c_str(), "system.posix_acl_access", acl, sizeof acl);
    ASSERT_GT(aclSize, 0);
    struct stat old {};
    ASSERT_EQ(::stat(out.c_str(), &old), 0);

    ASSERT_TRUE(write(out, "new", core::replaceAgreed).ok());
    struct stat now {};
    ASSERT_EQ(::stat(out.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino);  // a new file, put in place whole
    EXPECT_EQ(contentOf(out), "new");
    EXPECT_EQ(now.st_mode & 07777, old.st_mode & 0777);
    char value[16] = {};
    EXPECT_EQ(::getxattr(out.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_EQ(std::string(value), "mail");
    char aclNow[512];
    ASSERT_EQ(::getxattr(out.c_str(), "system.posix_acl_access", aclNow, sizeof aclNow), aclSize);
    EXPECT_EQ(std::string(aclNow, static_cast<size_t>(aclSize)), std::string(acl, static_cast<size_t>(aclSize)));
    if (privileged) {
        EXPECT_LT(::getxattr(out.c_str(), "security.capability", value, sizeof value), 0);
    }
    EXPECT_EQ(t.names(), (std::vector<std::string>{"tool"}));
}

// A folder's default ACL is for new files: a file with none that is replaced takes none from it,
// as `cp` onto the file leaves it.
TEST(OutputFile, AReplacementTakesNothingFromItsFoldersDefaultAcl) {
    TempFolder t;
    ASSERT_EQ(std::system(("setfacl -d -m user:1001:rwx '" + t.path + "'").c_str()), 0);
    const std::string out = t.file("report", "old contents", 0640);
    ASSERT_EQ(std::system(("setfacl -b '" + out + "'").c_str()), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    char acl[512];
    ASSERT_LT(::getxattr(out.c_str(), "system.posix_acl_access", acl, sizeof acl), 0);

    ASSERT_TRUE(write(out, "new", core::replaceAgreed).ok());
    EXPECT_EQ(contentOf(out), "new");
    EXPECT_LT(::getxattr(out.c_str(), "system.posix_acl_access", acl, sizeof acl), 0);
    struct stat now {};
    ASSERT_EQ(::stat(out.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
}

// The caller's check sees the file that is there, open, before anything is written.
TEST(OutputFile, TheReplaceCheckReadsTheExistingFile) {
    TempFolder t;
    const std::string out = t.file("key.bin", "KEY1");
    std::string seen;
    auto sameKind = [&](int fd, const struct stat& st) {
        seen.assign(static_cast<size_t>(st.st_size), '\0');
        return ::pread(fd, &seen[0], seen.size(), 0) == static_cast<ssize_t>(seen.size()) && seen.rfind("KEY", 0) == 0;
    };
    EXPECT_TRUE(write(out, "KEY2", sameKind).ok());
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
    test_support::giveToServedUser(t.at("listed-not"));
    ASSERT_EQ(::symlink(listed.c_str(), t.at("to-listed").c_str()), 0);
    t.file("listed/old.so", "old");
    loader_test::LibrarySetting setting(listed, loader_test::LibrarySetting::Replace);
    struct Case {
        std::string path;
        bool refused;
    };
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
        const std::string judged = loader::libraryFolderRefusal(c.path);
        EXPECT_EQ(!judged.empty(), c.refused) << judged;
        const core::OutputResult r = write(c.path, "\x7f" "ELF", core::replaceAgreed);
        EXPECT_EQ(r.outcome, c.refused ? OutputOutcome::LibraryFolder : OutputOutcome::Written) << r.text;
        if (c.refused) {
            EXPECT_NE(r.text.find("folder libraries are loaded from"), std::string::npos) << r.text;
            EXPECT_NE(contentOf(c.path), "\x7f" "ELF");
        }
    }
    EXPECT_EQ(contentOf(listed + "/old.so"), "old");
    // Should the refusal ever fail as root, nothing stays behind in the system's folders.
    ::unlink("/usr/lib/output-test-never-written.so");
    ::unlink("/opt/output-test-never-written.so");
}

}  // namespace

namespace {

// Whether a page-named write to `path` is refused, asked both ways a host asks: the judgement of
// the path, and the writer itself (making the folders still missing first, as a download does).
bool refusedEverywhere(const std::string& path, std::string& why) {
    why = loader::libraryFolderRefusal(path);
    if (why.empty()) return false;
    const core::OutputResult written = core::writeOutputFile(path, "\x7f" "ELF", 4, core::replaceAgreed);
    if (written.outcome != OutputOutcome::LibraryFolder) {
        why = "written: " + written.text;
        return false;
    }
    loader::Reach reach = loader::reachFolder(path);
    if (reach.folder.get() >= 0 && !reach.missing.empty()) {
        const core::OutputResult made = core::makeMissingFolders(reach, path);
        if (made.outcome != OutputOutcome::LibraryFolder) {
            why = "folders made: " + made.text;
            return false;
        }
    }
    return true;
}

}  // namespace

// Every other name for a library folder, or for one on its way, is judged as the folder itself:
// links followed as the kernel follows them ("<link>/.." is where the link leads, then up), the
// /proc/self/root view, a listed folder not made yet (no file or folder may take its name or one on
// its way), the system's absent lib64 folders. A folder beside them is written as any other.
TEST(OutputFile, EveryPathFormOfALibraryFolderIsRefused) {
    TempFolder t;
    const std::string listed = t.at("listed");
    ASSERT_EQ(::mkdir(listed.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((listed + "/below").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.at("plain").c_str(), 0755), 0);
    test_support::giveToServedUser(t.at("plain"));
    ASSERT_EQ(::symlink(listed.c_str(), t.at("to-listed").c_str()), 0);
    ASSERT_EQ(::symlink((listed + "/below").c_str(), t.at("to-below").c_str()), 0);
    const std::string notYet = t.at("later/libs");
    loader_test::LibrarySetting setting(listed + ":" + notYet, loader_test::LibrarySetting::Replace);
    std::vector<std::string> refused = {
        t.at("to-listed/newsub/x.so"),
        t.at("to-listed/newsub/deeper/x.so"),
        t.at("to-below/../x.so"),
        t.at("to-below/../newsub/x.so"),
        "/proc/self/root" + listed + "/x.so",
        "/proc/self/root" + listed + "/newsub/x.so",
        notYet,
        notYet + "/x.so",
        t.at("later"),
        t.at("later/other/x.so"),
        "/lib/tandril-never-made/x.so",
        "/proc/self/root/usr/lib/tandril-never-made/x.so",
    };
    // The system's own folders that are not there (on Debian 12 /usr/local/lib64) are no place for
    // a page's file either.
    for (const char* absent : {"/usr/local/lib64", "/usr/lib64"}) {
        struct stat st;
        if (::lstat(absent, &st) != 0) {
            refused.push_back(absent);
            refused.push_back(std::string(absent) + "/x.so");
        }
    }
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        std::string why;
        EXPECT_TRUE(refusedEverywhere(path, why)) << why;
    }
    // Should a refusal ever fail as root, the machine keeps nothing of the test's.
    std::vector<std::string> system = {"/usr/lib/tandril-never-made/x.so", "/usr/lib/tandril-never-made"};
    for (const std::string& path : refused)
        if (path.compare(0, 5, "/usr/") == 0) system.insert(system.begin(), path);
    for (const std::string& path : system) {
        struct stat st;
        const bool made = ::lstat(path.c_str(), &st) == 0;
        EXPECT_FALSE(made) << path << " was made";
        if (made) S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    }
    struct stat st;
    EXPECT_NE(::lstat(t.at("later").c_str(), &st), 0);
    EXPECT_NE(::lstat(t.at("x.so").c_str(), &st), 0);
    EXPECT_EQ(contentOf(listed + "/x.so"), "");

    for (const std::string& path : {t.at("plain/x.so"), t.at("listed.so"), t.at("to-listed.so")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(loader::libraryFolderRefusal(path), "");
        EXPECT_TRUE(core::writeOutputFile(path, "ok", 2, core::replaceAgreed).ok());
    }
    const std::string made = t.at("plain/new/deeper/x.txt");
    loader::Reach reach = loader::reachFolder(made);
    ASSERT_GE(reach.folder.get(), 0);
    EXPECT_EQ(reach.missing, (std::vector<std::string>{"new", "deeper"}));
    EXPECT_TRUE(core::makeMissingFolders(reach, made).ok());
    EXPECT_TRUE(core::writeOutputFileAt(reach.folder.get(), reach.name, made, "ok", 2, core::replaceAgreed).ok());
    EXPECT_EQ(contentOf(made), "ok");
}

// A bind mount shows a library folder under another name on another mount: the same folder to
// the kernel, refused alike. Needs root (a private mount namespace, in a child process).
TEST(OutputFile, ABindMountOfALibraryFolderIsRefused) {
    TempFolder t;
    const std::string listed = t.at("listed");
    ASSERT_EQ(::mkdir(listed.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(t.at("bound").c_str(), 0755), 0);
    loader_test::LibrarySetting setting(listed, loader_test::LibrarySetting::Replace);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(listed.c_str(), t.at("bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        std::string why;
        const bool refused = refusedEverywhere(t.at("bound/x.so"), why) && refusedEverywhere(t.at("bound/sub/x.so"), why);
        if (!refused) std::fprintf(stderr, "%s\n", why.c_str());
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(t.names(), (std::vector<std::string>{"bound", "listed"}));
    struct stat st;
    EXPECT_NE(::lstat((listed + "/x.so").c_str(), &st), 0);
}

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// The one naming routine: a finished entry takes its name only while the name is free, and a
// name that would complete a repository's metadata folder is refused there, under the lock every
// host takes on the folder itself.
TEST(OutputFile, AFinishedEntryIsNamedOnlyWhileItsNameIsFree) {
    struct Row {
        const char* what;
        bool folder;        // the finished entry is a folder
        const char* there;  // what stands at the name first: "", "file" or "folder"
        int error;
    };
    const Row rows[] = {
        {"a file to a free name", false, "", 0},
        {"a file onto a file", false, "file", EEXIST},
        {"a folder to a free name", true, "", 0},
        {"a folder onto an empty folder", true, "folder", EEXIST},
        {"a folder onto a file", true, "file", EEXIST},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempFolder dir;
        if (row.folder) {
            ASSERT_EQ(::mkdir(dir.at(".tandril-x").c_str(), 0700), 0);
        } else {
            dir.file(".tandril-x", "new");
        }
        if (std::string(row.there) == "file") dir.file("name", "theirs");
        if (std::string(row.there) == "folder") {
            ASSERT_EQ(::mkdir(dir.at("name").c_str(), 0700), 0);
        }
        core::Descriptor folder(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(core::nameFinished(folder.get(), core::Finished::hiddenEntry(".tandril-x", row.folder), "name"),
                  row.error);
        if (row.error == 0) {
            EXPECT_EQ(dir.names(), std::vector<std::string>{"name"});
        } else {
            // What stood there stands; the host's entry is left to its caller.
            EXPECT_EQ(dir.names(), (std::vector<std::string>{".tandril-x", "name"}));
            if (std::string(row.there) == "file") {
                EXPECT_EQ(readAll(dir.at("name")), "theirs");
            }
        }
    }
    // An unnamed file is linked in.
    TempFolder dir;
    core::Descriptor folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    core::Descriptor unnamed(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_GE(unnamed.get(), 0);
    ASSERT_TRUE(core::writeAll(unnamed.get(), "whole", 5));
    EXPECT_EQ(core::nameFinished(folder.get(), core::Finished::unnamedFile(unnamed.get()), "name"), 0);
    EXPECT_EQ(readAll(dir.at("name")), "whole");
    EXPECT_EQ(core::nameFinished(folder.get(), core::Finished::unnamedFile(unnamed.get()), "name"), EEXIST);
}

TEST(OutputFile, ARepositorysLastPieceIsRefusedAsItIsNamedUnderTheFoldersLock) {
    TempFolder dir;
    ASSERT_EQ(::mkdir(dir.at("objects").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.at("refs").c_str(), 0700), 0);
    dir.file(".tandril-x", "ref: refs/heads/main\n");
    core::Descriptor folder(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string refusal;
    EXPECT_EQ(core::nameFinished(folder.get(), core::Finished::hiddenEntry(".tandril-x"), "HEAD", &refusal), EPERM);
    EXPECT_NE(refusal.find("no page act completes one"), std::string::npos) << refusal;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{".tandril-x", "objects", "refs"}));
    // Any other name is named as ever.
    EXPECT_EQ(core::nameFinished(folder.get(), core::Finished::hiddenEntry(".tandril-x"), "HEAD.txt"), 0);
    // While a piece is judged and named, another host's step in the same folder (reached by a
    // descriptor of its own) waits for it; a lock any account that may read the folder can take on
    // the folder itself holds up neither.
    core::Descriptor other(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    // The other host is a process started before the step is taken (none of the step's own
    // descriptors in it), told to go once the step is held.
    int go[2], named[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(named, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = 0;
        if (::read(go[0], &c, 1) != 1) _exit(2);
        const int again = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const core::NamingStep theirs(again, "HEAD");
        _exit(::write(named[1], theirs.refusal().empty() ? "n" : "r", 1) == 1 ? 0 : 1);
    }
    {
        const core::NamingStep step(folder.get(), "refs");
        EXPECT_TRUE(step.refusal().empty());
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        struct pollfd waiting {named[0], POLLIN, 0};
        EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "a second step went on while the first held the folder";
    }
    char answer = 0;
    EXPECT_EQ(::read(named[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'r');  // HEAD beside objects and refs: judged once the first step was done
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {go[0], go[1], named[0], named[1]}) ::close(fd);
    ::flock(other.get(), LOCK_UN);
}
