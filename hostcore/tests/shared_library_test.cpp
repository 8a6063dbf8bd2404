/*
 * Checks the rules that refuse a shared library by path, file mode, folder mode and owner.
 * `TempFolder` builds the files and folders these rules judge. It also checks that `SharedLibrary`
 * opens only what those rules accept, resolves symbols, and hands its handle on when moved.
 */
#include "shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// A fresh folder under /tmp, removed with all its contents when the object goes out of scope.
struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/loader-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempFolder() {
        std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    // The file is created as 0600 and then chmod-ed, because the mode passed to open is masked by
    // the umask while chmod sets the bits exactly.
    std::string file(const std::string& name, mode_t mode) const {
        const std::string p = path + "/" + name;
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd >= 0) ::close(fd);
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Same reasoning as `file`: chmod after mkdir so that modes such as 0777 and 01777 survive the
    // umask.
    std::string folder(const std::string& name, mode_t mode) const {
        const std::string p = path + "/" + name;
        ::mkdir(p.c_str(), 0700);
        ::chmod(p.c_str(), mode);
        return p;
    }
};

// dladdr reports the file of the loaded object that holds getpid. That object sits in a system
// folder, so it should pass every rule.
std::string systemLibraryPath() {
    Dl_info info{};
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
    return info.dli_fname ? info.dli_fname : "";
}

TEST(LibraryRefusal, RulesForFileFolderAndLinks) {
    TempFolder t;
    const std::string good = t.file("good.so", 0644);
    const std::string link = t.path + "/link.so";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    const std::string openFolder = t.folder("open", 0777);
    const std::string inOpenFolder = openFolder + "/lib.so";
    t.file("open/lib.so", 0644);
    const std::string groupFolder = t.folder("group", 0775);
    t.file("group/lib.so", 0644);
    // Sticky plus world-writable: the cases below expect this folder to be accepted, unlike the
    // plain 0777 one.
    const std::string sticky = t.folder("sticky", 01777);
    t.file("sticky/lib.so", 0644);
    // A link from a safe folder to a file in an unsafe one is judged where the file lies.
    const std::string linkOut = t.path + "/link-out.so";
    ASSERT_EQ(::symlink(inOpenFolder.c_str(), linkOut.c_str()), 0);

    struct Case {
        std::string path;
        const char* refusal;  // a part of the reason, or nullptr when the path is accepted
    } cases[] = {
        {good, nullptr},
        {link, nullptr},
        {sticky + "/lib.so", nullptr},
        {systemLibraryPath(), nullptr},
        {"", "is empty"},
        {std::string("/lib\0x.so", 9), "NUL byte"},
        {"relative/lib.so", "not absolute"},
        {"lib.so", "not absolute"},
        {t.path + "/missing.so", "not found"},
        {t.path, "not a regular file"},
        {t.file("group-writable.so", 0664), "writable by group or others"},
        {t.file("world-writable.so", 0646), "writable by group or others"},
        {inOpenFolder, "folder is writable"},
        {groupFolder + "/lib.so", "folder is writable"},
        {linkOut, "folder is writable"},
    };
    for (const Case& c : cases) {
        // An empty reason means accepted. A refusal only needs to contain the expected phrase.
        const std::string why = loader::libraryRefusal(c.path);
        if (c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.path << ": " << why;
        } else {
            EXPECT_EQ(why, "") << c.path;
        }
    }
}

TEST(LibraryRefusal, OwnersOtherThanRootOrUsAreRefused) {
    // Handing a file to another user needs root, so without it the test is skipped rather than
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempFolder t;
    const std::string theirs = t.file("theirs.so", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_NE(loader::libraryRefusal(theirs).find("owned by another user"), std::string::npos);
    const std::string folder = t.folder("their-folder", 0755);
    t.file("their-folder/lib.so", 0644);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_NE(loader::libraryRefusal(folder + "/lib.so").find("folder is owned by another user"),
              std::string::npos);
}

TEST(SharedLibrary, OpensOnlyWhatTheRulesAllowAndClosesWithItsOwner) {
    TempFolder t;
    loader::SharedLibrary refused;
    std::string why;
    // Mode 0666 fails the rules, so the file is refused before the loader is ever asked.
    EXPECT_FALSE(refused.open(t.file("unsafe.so", 0666), RTLD_LAZY, &why));
    EXPECT_NE(why.find("writable by group or others"), std::string::npos);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(refused.symbol("getpid"), nullptr);

    // Accepted by the rules but not a library: the loader's own answer is reported.
    EXPECT_FALSE(refused.open(t.file("empty.so", 0644), RTLD_LAZY, &why));
    EXPECT_FALSE(why.empty());

    loader::SharedLibrary library;
    ASSERT_TRUE(library.open(systemLibraryPath(), RTLD_LAZY, &why)) << why;
    EXPECT_NE(library.symbol("getpid"), nullptr);
    // Moving transfers the handle. The source reports closed, so only one owner will close the
    // library.
    loader::SharedLibrary moved(std::move(library));
    EXPECT_FALSE(library.isOpen());
    EXPECT_TRUE(moved.isOpen());
    moved.close();
    EXPECT_FALSE(moved.isOpen());
}

}  // namespace
