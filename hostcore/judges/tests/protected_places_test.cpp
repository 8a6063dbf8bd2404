#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "descriptor.h"
#include "folder_walk.h"
#include "library_folders.h"
#include "named_code.h"
#include "output_file.h"
#include "path_text.h"
#include "place_watch.h"
#include "protected_places.h"
#include "served_user.h"
#include "tests/library_setting.h"
#include "judges/tests/served_fixture.h"

namespace {

using Setting = loader_test::EnvironmentValue;

void makeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

constexpr const char* kProtected = "is a protected place";

// A user's home with the usual hidden entries, a second home-like tree of settings, a folder on
// PATH, a git working tree, and folders a page may use, all below one temporary folder; HOME, the
// XDG settings and PATH name them while a test runs.
class ProtectedPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/protected-places-XXXXXX";
        root_ = ::mkdtemp(name);
        for (const char* folder : {"home", "home/.config", "home/.ssh", "home/.cache", "home/Documents", "home/plain",
                                   "settings", "bin", "repo", "repo/.git", "repo/.git/hooks", "repo/.git/modules",
                                   "repo/.git/modules/sub", "repo/src", "elsewhere", "page"})
            ::mkdir(at(folder).c_str(), 0755);
        makeFile(at("home/.bashrc"), "# the user's own\n");
        makeFile(at("home/.ssh/id_ed25519"), "secret");
        makeFile(at("repo/.git/config"), "[core]\n");
        makeFile(at("repo/.git/HEAD"), "ref: refs/heads/main\n");
        makeFile(at("bin/tool"), "#!/bin/sh\n");
        makeFile(at("page/doc.txt"), "from the page");
        // ~/.local is a link to a folder elsewhere: that folder is the place.
        ::symlink(at("elsewhere").c_str(), at("home/.local").c_str());
        home_ = std::make_unique<Setting>("HOME", at("home"));
        config_ = std::make_unique<Setting>("XDG_CONFIG_HOME", at("settings"));
        data_ = std::make_unique<Setting>("XDG_DATA_HOME", at("data-not-made"));
        path_ = std::make_unique<Setting>("PATH", at("bin") + ":/usr/bin:/bin");
        test_support::giveToServedUser(root_);
    }
    void TearDown() override {
        path_.reset();
        data_.reset();
        config_.reset();
        home_.reset();
        const std::string command = "rm -rf '" + root_ + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    std::string at(const std::string& name) const { return root_ + "/" + name; }

    // Every place the code lists that lies below this test's folder, with the hidden entries of
    // the test's home and the git entries of its working tree: the rules' own lists, made concrete.
    std::vector<std::string> placesHere() const {
        std::vector<std::string> places;
        for (const std::string& text : loader::protectedFolderTexts())
            if (text.compare(0, root_.size() + 1, root_ + "/") == 0) places.push_back(text);
        for (const std::string& home : loader::protectedHomes()) {
            if (home != at("home")) continue;
            for (const std::string& name : namesIn(home))
                if (name[0] == '.') places.push_back(home + "/" + name);
        }
        for (const char* entry : {"hooks", "config", "modules", "HEAD", "new-entry"})
            places.push_back(at("repo/.git/") + entry);
        return places;
    }

    static core::Descriptor descend(int top, int depth, bool make);
    void walkUpADeepTree(const std::string& top);
    void walkUpThroughBindMounts();

    std::string root_;
    std::unique_ptr<Setting> home_, config_, data_, path_;
};

TEST_F(ProtectedPlaces, TheListsNameTheSettingsThePathAndTheSystemsPlaces) {
    const std::vector<std::string> texts = loader::protectedFolderTexts();
    auto listed = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    for (const std::string& expected : {at("settings"), at("data-not-made"), at("bin"), std::string("/usr/bin"),
                                        std::string("/usr/local/bin"), std::string("/sbin"), std::string("/etc"),
                                        std::string("/boot"), std::string("/dev"), std::string("/proc"),
                                        std::string("/sys")})
        EXPECT_TRUE(listed(expected)) << expected;
    const std::vector<std::string> homes = loader::protectedHomes();
    EXPECT_NE(std::find(homes.begin(), homes.end(), at("home")), homes.end());
    {
        // An empty or relative PATH entry names whatever folder a shell stands in: it brings no
        // folder, least of all the one the judging process stands in.
        Setting path("PATH", "::bin:.");
        const std::string here = core::currentFolder();
        const std::vector<std::string> relative = loader::protectedFolderTexts();
        EXPECT_EQ(std::find(relative.begin(), relative.end(), here), relative.end());
        EXPECT_EQ(std::find(relative.begin(), relative.end(), here + "/bin"), relative.end());
    }
}

// A PATH entry brings the tree it belongs to, found by what it is (a virtual environment, a
// prefix of the user's, a package manager's condabin, a project's node_modules/.bin, a folder whose
// programs are links into one beside it): its programs run what lies beside it. The system's
// prefixes, a home and the folders a page may use stay what they were.
TEST_F(ProtectedPlaces, TheTreeOfAProgramFolderOnThePathIsProtected) {
    for (const char* folder : {"home/pyenv", "home/pyenv/bin", "home/pyenv/lib", "home/pyenv/lib/python3.11",
                               "home/pyenv/lib/python3.11/site-packages", "home/pyenv/share", "opt", "opt/tool",
                               "opt/tool/sbin", "home/proj", "home/proj/scripts", "tmp-like", "tmp-like/bin",
                               "home/conda", "home/conda/condabin", "home/web", "home/web/node_modules",
                               "home/web/node_modules/.bin", "home/web/node_modules/tool", "home/kit",
                               "home/kit/commands", "home/kit/libexec", "home/plain/tools"})
        ASSERT_EQ(::mkdir(at(folder).c_str(), 0755), 0) << folder;
    makeFile(at("home/pyenv/lib/python3.11/site-packages/kept.pth"), "import kept\n");
    makeFile(at("home/web/node_modules/tool/cli.js"), "#!/usr/bin/env node\n");
    makeFile(at("home/kit/libexec/run"), "#!/bin/sh\n");
    makeFile(at("home/plain/tools/own"), "#!/bin/sh\n");
    ASSERT_EQ(::symlink("../tool/cli.js", at("home/web/node_modules/.bin/tool").c_str()), 0);
    ASSERT_EQ(::symlink(at("home/kit/libexec/run").c_str(), at("home/kit/commands/run").c_str()), 0);
    test_support::giveToServedUser(root_);
    Setting path("PATH", at("home/pyenv/bin") + ":" + at("opt/tool/sbin/") + ":" + at("home/bin") + ":" +
                             at("home/proj/scripts") + ":" + at("home/conda/condabin") + ":" +
                             at("home/web/node_modules/.bin") + ":" + at("home/kit/commands") + ":" +
                             at("home/plain/tools") + ":/usr/local/bin:/usr/bin:/bin:/tmp/bin");
    const std::vector<std::string> texts = loader::protectedFolderTexts();
    auto listed = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    const struct {
        std::string tree;
        bool protectedTree;
    } trees[] = {
        {at("home/pyenv"), true},  // first on PATH, as a virtual environment's activate puts it
        {at("opt/tool"), true},    // sbin too, however spelled
        {at("home"), false},       // ~/bin's tree is the home
        {at("home/proj"), false},  // a folder not named bin is its own place only
        {at("home/conda"), true},             // a package manager's tree, by its condabin
        {at("home/web/node_modules"), true},  // the packages .bin's links lead into
        {at("home/web"), false},
        {at("home/kit"), true},               // its programs are links into a folder beside it
        {at("home/plain"), false},            // programs of its own lead nowhere beside
        {"/usr/local", false},
        {"/usr", false},
        {"/", false},
        {"/tmp", false},  // a folder a page may use stays one
    };
    for (const auto& row : trees) EXPECT_EQ(listed(row.tree), row.protectedTree) << row.tree;

    const std::string pth = at("home/pyenv/lib/python3.11/site-packages/zz-page.pth");
    for (const std::string& file : {pth, at("home/pyenv/share/x.desktop"), at("home/pyenv/pyvenv.cfg"),
                                    at("home/pyenv/lib/python3.12/site-packages/zz-page.pth"),
                                    at("opt/tool/lib/libx.so"), at("home/conda/lib/python3.11/site-packages/x.pth"),
                                    at("home/web/node_modules/tool/cli.js"), at("home/kit/libexec/run")}) {
        SCOPED_TRACE(file);
        EXPECT_NE(loader::libraryFolderRefusal(file).find(kProtected), std::string::npos)
            << loader::libraryFolderRefusal(file);
        loader::Reach reach = loader::reachFolder(file);
        ASSERT_GE(reach.folder.get(), 0);
        if (!reach.missing.empty()) {
            EXPECT_EQ(core::makeMissingFolders(reach, file).outcome, core::OutputOutcome::LibraryFolder);
        }
        EXPECT_EQ(core::writeOutputFile(file, "import os\n", 10, core::replaceAgreed).outcome,
                  core::OutputOutcome::LibraryFolder);
    }
    EXPECT_FALSE(exists(pth));
    EXPECT_FALSE(exists(at("home/pyenv/lib/python3.12")));
    EXPECT_NE(loader::placeRefusal(at("home/pyenv/lib/python3.11/site-packages/kept.pth")).find(kProtected),
              std::string::npos);
    // Beside them the home, a project's folder and a temporary folder are written as before.
    for (const std::string& file : {at("home/Documents/venv-notes.txt"), at("home/proj/notes.txt"),
                                    at("tmp-like/notes.txt"), at("home/web/index.js"), at("home/plain/notes.txt")}) {
        const core::OutputResult written = core::writeOutputFile(file, "page", 4, core::replaceAgreed);
        EXPECT_TRUE(written.ok()) << file << ": " << written.text;
    }
}

// Mercurial reads a repository's .hg/hgrc at every command, and its [hooks] run commands: the
// whole folder is kept from pages, wherever it lies, as git's hooks and config are.
TEST_F(ProtectedPlaces, AMercurialFolderAnywhereIsProtected) {
    for (const char* folder : {"repo/.hg", "repo/.hg/store", "page/sub"}) ASSERT_EQ(::mkdir(at(folder).c_str(), 0755), 0);
    makeFile(at("repo/.hg/hgrc"), "[ui]\n");
    makeFile(at("repo/.hgignore"), "build\n");
    test_support::giveToServedUser(root_);
    const std::string hgrc = at("repo/.hg/hgrc");
    for (const std::string& file : {hgrc, at("repo/.hg/store/data"), at("page/sub/.hg/hgrc")}) {
        SCOPED_TRACE(file);
        const core::OutputResult written = core::writeOutputFile(file, "[hooks]\n", 8, core::replaceAgreed);
        EXPECT_EQ(written.outcome, core::OutputOutcome::LibraryFolder) << written.text;
        EXPECT_NE(loader::libraryFolderRefusal(file).find(".hg " + std::string(kProtected)), std::string::npos)
            << loader::libraryFolderRefusal(file);
    }
    // A new .hg is never made either, where it would make a repository whose hooks run.
    loader::Reach reach = loader::reachFolder(at("page/sub/.hg/hgrc"));
    ASSERT_GE(reach.folder.get(), 0);
    EXPECT_EQ(core::makeMissingFolders(reach, at("page/sub/.hg/hgrc")).outcome, core::OutputOutcome::LibraryFolder);
    EXPECT_FALSE(exists(at("page/sub/.hg")));
    EXPECT_EQ(contentOf(hgrc), "[ui]\n");
    // Nor read, listed or reached by another name.
    ASSERT_EQ(::symlink(at("repo/.hg").c_str(), at("page/hg-link").c_str()), 0);
    for (const std::string& path : {hgrc, at("repo/.hg"), at("repo/.hg/store"), at("page/hg-link/hgrc"),
                                    at("repo/src/../.hg/hgrc")})
        EXPECT_NE(loader::placeRefusal(path).find(kProtected), std::string::npos) << path;
    core::Descriptor repo(::open(at("repo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(loader::placeRefusalAt(repo.get(), ".hg"), "");
    // The files beside it are the user's business: read as any; a hidden one, a tool's settings, is
    // made by no page, the others are written.
    makeFile(at("repo/.hgignore"), "build\n");
    EXPECT_EQ(loader::placeRefusal(at("repo/.hgignore")), "");
    EXPECT_FALSE(core::writeOutputFile(at("repo/.hgignore"), "dist\n", 5, core::replaceAgreed).ok());
    EXPECT_TRUE(core::writeOutputFile(at("repo/hg-notes.txt"), "dist\n", 5, core::replaceAgreed).ok());
    EXPECT_TRUE(core::writeOutputFile(at("page/hg"), "x", 1, core::replaceAgreed).ok());
}

TEST_F(ProtectedPlaces, TheSessionsFoldersTheHomesProgramFoldersAndWhatAHiddenLinkLeadsToAreProtected) {
    ASSERT_EQ(::mkdir(at("runtime").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("share").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("dotfiles").c_str(), 0755), 0);
    makeFile(at("dotfiles/inputrc"), "# the user's own\n");
    ASSERT_EQ(::symlink("../dotfiles/inputrc", at("home/.inputrc").c_str()), 0);
    // Without ~/.local, whose every entry is a hidden one's anyway.
    ASSERT_EQ(::unlink(at("home/.local").c_str()), 0);
    test_support::giveToServedUser(root_);
    Setting runtime("XDG_RUNTIME_DIR", at("runtime"));
    Setting data("XDG_DATA_DIRS", at("share") + ":/usr/share");
    const std::string uid = std::to_string(::getuid());
    const std::vector<std::string> texts = loader::protectedFolderTexts();
    for (const std::string& listed : {at("runtime"), "/run/user/" + uid, at("share/dbus-1"),
                                      std::string("/usr/share/dbus-1"), at("home/bin"), at("home/.local/bin")})
        EXPECT_NE(std::find(texts.begin(), texts.end(), listed), texts.end()) << listed;
    // Every folder on the way is made by the write, none is there yet but the runtime folder.
    for (const std::string& file : {at("runtime/dbus-1/services/org.a11y.Bus.service"),
                                    at("share/dbus-1/services/x.service"), at("home/bin/xdg-open"),
                                    at("home/.local/bin/xdg-open"), at("dotfiles/inputrc")}) {
        SCOPED_TRACE(file);
        // (~/.local is on the way to the per-user install folder too: refused as that, first.)
        EXPECT_NE(loader::libraryFolderRefusal(file), "");
        loader::Reach reach = loader::reachFolder(file);
        ASSERT_GE(reach.folder.get(), 0);
        if (!reach.missing.empty()) {
            EXPECT_EQ(core::makeMissingFolders(reach, file).outcome, core::OutputOutcome::LibraryFolder);
        }
        EXPECT_EQ(core::writeOutputFile(file, "page", 4, core::replaceAgreed).outcome,
                  core::OutputOutcome::LibraryFolder);
    }
    EXPECT_EQ(namesIn(at("runtime")), std::vector<std::string>{});
    EXPECT_EQ(namesIn(at("share")), std::vector<std::string>{});
    EXPECT_FALSE(exists(at("home/bin")));
    EXPECT_EQ(contentOf(at("dotfiles/inputrc")), "# the user's own\n");
    // What the hidden link leads to is read by nobody's page either, by any of its names.
    EXPECT_NE(loader::placeRefusal(at("dotfiles/inputrc")).find(kProtected), std::string::npos);
    ASSERT_EQ(::link(at("dotfiles/inputrc").c_str(), at("page/hard").c_str()), 0);
    EXPECT_NE(loader::placeRefusal(at("page/hard")).find(kProtected), std::string::npos);
    // Beside it the user's other files are the user's business.
    EXPECT_TRUE(core::writeOutputFile(at("dotfiles/vimrc"), "page", 4, core::replaceAgreed).ok());
    EXPECT_EQ(loader::placeRefusal(at("dotfiles/vimrc")), "");
}

// A data folder or a configuration folder the user's settings add holds what the desktop runs
// unasked: a desktop entry by a handler's id, an autostart entry, a service unit, the list of
// which entry handles a document. The rest of those folders stays the user's.
TEST_F(ProtectedPlaces, TheFoldersOfDataAndConfigurationFoldersThatNameProgramsAreProtected) {
    ASSERT_EQ(::mkdir(at("share").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("share/icons").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("xdgconf").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("xdgconf/autostart").c_str(), 0755), 0);
    test_support::giveToServedUser(root_);
    Setting data("XDG_DATA_DIRS", at("share") + ":/usr/share");
    Setting config("XDG_CONFIG_DIRS", at("xdgconf"));
    for (const std::string& file : {at("share/applications/handler.desktop"), at("share/systemd/user/x.service"),
                                    at("xdgconf/autostart/x.desktop"), at("xdgconf/systemd/user/x.service"),
                                    at("xdgconf/mimeapps.list")}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(core::writeOutputFile(file, "page", 4, core::replaceAgreed).outcome,
                  core::OutputOutcome::LibraryFolder);
    }
    EXPECT_EQ(namesIn(at("share")), std::vector<std::string>{"icons"});
    EXPECT_EQ(namesIn(at("xdgconf")), std::vector<std::string>{"autostart"});
    EXPECT_EQ(namesIn(at("xdgconf/autostart")), std::vector<std::string>{});
    for (const std::string& file : {at("share/icons/x.png"), at("share/notes.txt"), at("xdgconf/gtk-3.0.txt")}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(core::writeOutputFile(file, "page", 4, core::replaceAgreed).ok());
    }
}

// As root a page goes only below the home of the user the host serves, the temporary folders and
// where disks are mounted, the places there still excepted: no list of what root must avoid is
// ever complete. Judged here only; the hosts write for real in private mount namespaces in the
// end-to-end tests.
TEST_F(ProtectedPlaces, AsRootAPageGoesOnlyWhereTheUserItServesGoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rule of a host run as root";
    Setting noSudo("SUDO_UID", "");
    test_support::giveToServedUser(root_);  // root's, as the user it serves
    const struct {
        std::string path;
        bool reached;
    } rows[] = {
        {"/run/systemd/system/x.service", false},
        {"/run/udev/rules.d/99-x.rules", false},
        {"/run/modprobe.d/x.conf", false},
        {"/var/spool/cron/crontabs/root", false},
        {"/srv/x", false},
        {"/usr/share/x", false},
        {"/var/x", false},
        {"/tandril-page-file", false},
        {at("home/.bashrc"), false},  // the served home's places stay places
        {at("home/Documents/report.txt"), true},
        {at("page/out.txt"), true},  // below /tmp
        {"/var/tmp/tandril-page-file", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string write = loader::libraryFolderRefusal(row.path);
        const std::string read = loader::placeRefusal(row.path);
        EXPECT_EQ(write.empty(), row.reached) << write;
        EXPECT_EQ(read.empty(), row.reached) << read;
        if (!row.reached) {
            EXPECT_NE(write.find(kProtected), std::string::npos) << write;
            EXPECT_NE(read.find(kProtected), std::string::npos) << read;
        }
    }
    // The home served is the one the account list gives root, never $HOME (here the test's).
    const struct passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string rootHome = root->pw_dir;
    EXPECT_EQ(loader::servedHome(), loader::usableServedHome(rootHome) ? rootHome : std::string());
    EXPECT_NE(loader::libraryFolderRefusal("/srv/x").find("for a host run as root, which reaches only " +
                                                         (loader::servedHome().empty() ? "" : rootHome + ", ") +
                                                         "/tmp, /var/tmp, /media, /mnt, /run/media"),
              std::string::npos)
        << loader::libraryFolderRefusal("/srv/x");
    // Under sudo the home served is the user's: nobody's here, which does not exist, so none is
    // served and only the shared places are reached.
    Setting sudo("SUDO_UID", "65534");
    EXPECT_EQ(loader::servedHome(), "");
    EXPECT_NE(loader::libraryFolderRefusal("/srv/x").find("reaches only /tmp,"), std::string::npos)
        << loader::libraryFolderRefusal("/srv/x");
    EXPECT_EQ(loader::libraryFolderRefusal(at("page/out.txt")), "");
}

// Whether a folder may be the home a root host serves: never "/" nor one that holds the places of
// the system or of other accounts.
TEST(ServedHome, AFolderHoldingOtherPlacesIsNoHome) {
    char made[] = "/tmp/served-home-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const struct {
        std::string home;
        bool usable;
    } rows[] = {
        {"/", false}, {"/home", false}, {"/var", false}, {"/usr", false}, {"/run", false},
        {"/nonexistent-tandril-home", false}, {"relative", false}, {"", false},
        {std::string(made), true}, {std::string(made) + "/../../", false},  // "/" by another spelling
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.home);
        EXPECT_EQ(loader::usableServedHome(row.home), row.usable);
    }
    const std::string link = std::string(made) + "/to-root";
    ASSERT_EQ(::symlink("/", link.c_str()), 0);
    EXPECT_FALSE(loader::usableServedHome(link));  // leads to "/"
    ::unlink(link.c_str());
    ::rmdir(made);
}

// What a root host starts under sudo has the served user's home and names where the host's were
// (LOGNAME, USER and HOME always); otherwise its environment is left as it is.
TEST(ServedHome, AStartedProgramHasTheServedUsersHomeAndNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root serves another user";
    const struct passwd* nobody = ::getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no account 65534 here";
    const std::string name = nobody->pw_name, home = nobody->pw_dir, shell = nobody->pw_shell;
    // Root's own temporary folder, and one every account may write in.
    char roots[] = "/tmp/served-env-XXXXXX";
    ASSERT_NE(::mkdtemp(roots), nullptr);
    const std::string rootsTemp = roots;
    const std::vector<std::string> given{"HOME=/root", "USER=root", "PATH=/bin", "SHELL=/bin/bash",
                                         "MAIL=/var/mail/root", "HOMEDIR=/usr", "TMPDIR=" + rootsTemp,
                                         "TMP=/tmp", "TEMP=/root", "TEMPDIR="};
    {
        Setting plain("SUDO_UID", "");
        EXPECT_EQ(loader::servedProgramEnvironment(given), given);
    }
    {
        Setting sudo("SUDO_UID", "65534");
        Setting group("SUDO_GID", "65534");
        EXPECT_EQ(loader::servedProgramEnvironment(given),
                  (std::vector<std::string>{"HOME=" + home, "USER=" + name, "PATH=/bin", "SHELL=" + shell,
                                            "MAIL=/var/mail/" + name, "HOMEDIR=/usr", "TMP=/tmp",
                                            "LOGNAME=" + name}));
        // A temporary folder the user may write in is kept.
        ASSERT_EQ(::chmod(roots, 01777), 0);
        EXPECT_EQ(loader::servedProgramEnvironment({"TMPDIR=" + rootsTemp}),
                  (std::vector<std::string>{"TMPDIR=" + rootsTemp, "HOME=" + home, "USER=" + name,
                                            "LOGNAME=" + name}));
    }
    ::rmdir(roots);
}

// Of what a root host under sudo hands what it starts, every setting naming places keeps only
// those the user reaches, whatever the setting's name; nothing else of the environment changes.
TEST(ServedHome, AStartedProgramKeepsOnlyThePlacesTheUserReaches) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root serves another user";
    const struct passwd* nobody = ::getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no account 65534 here";
    char made[] = "/tmp/served-places-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string open = made;  // root's 0755 folder
    ASSERT_EQ(::chmod(made, 0755), 0);
    const std::string closed = open + "/closed";  // root's 0700 folder
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    makeFile(open + "/private", "root's");
    ASSERT_EQ(::chmod((open + "/private").c_str(), 0600), 0);
    makeFile(open + "/public", "anyone's");
    ASSERT_EQ(::chmod((open + "/public").c_str(), 0644), 0);
    const auto socketAt = [](const std::string& path, mode_t mode) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return fd;
    };
    const int rootsSocket = socketAt(open + "/roots.sock", 0600);
    const int sharedSocket = socketAt(open + "/shared.sock", 0666);
    const std::vector<std::string> given{
        "XDG_RUNTIME_DIR=" + closed,           "XDG_CONFIG_HOME=" + closed + "/config",
        "PATH=" + closed + ":/usr/bin:/bin:",  "XDG_DATA_DIRS=" + closed + ":" + closed + "/share",
        "KRB5CCNAME=FILE:" + open + "/private", "TANDRIL_CACHE=DIR:" + open,
        "SSH_AUTH_SOCK=" + open + "/roots.sock", "TANDRIL_SOCKET=" + open + "/shared.sock",
        "XAUTHORITY=" + open + "/private",     "TANDRIL_FILE=" + open + "/public",
        "TANDRIL_NOT_THERE=" + open + "/missing/below", "DISPLAY=:0",
        "KRB5CCNAME2=KEYRING:persistent:0",    "LD_LIBRARY_PATH=" + closed,
        "GTK_PATH=" + closed,                  "PWD=" + closed,
        "TANDRIL_RELATIVE=rel:" + closed,      "TANDRIL_EMPTY=",
    };
    {
        Setting sudo("SUDO_UID", "65534");
        Setting group("SUDO_GID", "65534");
        std::vector<std::string> got = loader::servedProgramEnvironment(given);
        got.erase(std::remove_if(got.begin(), got.end(),
                                 [](const std::string& entry) {
                                     return entry.rfind("HOME=", 0) == 0 || entry.rfind("USER=", 0) == 0 ||
                                            entry.rfind("LOGNAME=", 0) == 0;
                                 }),
                  got.end());
        EXPECT_EQ(got, (std::vector<std::string>{
                           "PATH=/usr/bin:/bin:", "TANDRIL_CACHE=DIR:" + open,
                           "TANDRIL_SOCKET=" + open + "/shared.sock", "TANDRIL_FILE=" + open + "/public",
                           "TANDRIL_NOT_THERE=" + open + "/missing/below", "DISPLAY=:0",
                           "KRB5CCNAME2=KEYRING:persistent:0", "LD_LIBRARY_PATH=" + closed, "GTK_PATH=" + closed,
                           "TANDRIL_RELATIVE=rel", "TANDRIL_EMPTY="}));
    }
    {
        // Root serving root: every place is root's to reach.
        Setting plain("SUDO_UID", "");
        EXPECT_EQ(loader::servedProgramEnvironment(given), given);
    }
    ::close(rootsSocket);
    ::close(sharedSocket);
    for (const char* name : {"/private", "/public", "/roots.sock", "/shared.sock"}) ::unlink((open + name).c_str());
    ::rmdir(closed.c_str());
    ::rmdir(made);
}

#ifdef SYS_setgroups32
constexpr long kSetGroupsCall = SYS_setgroups32;
#else
constexpr long kSetGroupsCall = SYS_setgroups;
#endif

// From here on the kernel refuses this process every change of its groups.
void refuseGroupChanges() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(kSetGroupsCall), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(77);
}

// A thread that acted as the host for the host's own file and cannot be the served user again
// would go on with the page's act as root: the process ends there instead.
TEST(ServedIdentity, AThreadThatCannotBeTheUserAgainEndsTheProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root serves another user";
    if (!::getpwuid(65534)) GTEST_SKIP() << "no account 65534 here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Setting sudo("SUDO_UID", "65534");
    Setting group("SUDO_GID", "65534");
    EXPECT_EXIT(
        {
            const loader::ServedIdentity asUser;
            if (asUser.failed()) ::_exit(78);
            {
                const loader::HostIdentity asHost;
                refuseGroupChanges();
            }
            std::fprintf(stderr, "went on as the host\n");
            ::_exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "could not act as the user it serves again");
}

TEST_F(ProtectedPlaces, EveryPlaceInEverySpellingIsRefusedToEveryWriteAndRead) {
    const std::vector<std::string> places = placesHere();
    ASSERT_GE(places.size(), 10u);
    std::map<std::string, std::vector<std::string>> before;
    for (const std::string& dir : {at("home"), at("settings"), at("bin"), at("repo/.git"), at("elsewhere"),
                                   at("home/.ssh"), at("home/.config"), at("repo/.git/hooks")})
        before[dir] = namesIn(dir);
    int link = 0;
    for (const std::string& place : places) {
        const std::string alias = at("page/alias-" + std::to_string(++link));
        ASSERT_EQ(::symlink(place.c_str(), alias.c_str()), 0);
        // ".." is taken from where the parent's name leads (a link's target), as the kernel takes it.
        std::string parent = place.substr(0, place.rfind('/'));
        if (const std::string real = core::realPath(parent); !real.empty()) parent = real;
        const std::string spellings[] = {
            place,
            alias,                                                                   // a link to it
            parent + "/../" + baseName(parent) + "/" + baseName(place),              // ".." on the way
            "/proc/self/root" + place,                                               // the root again
            at("page/../") + place.substr(root_.size() + 1),                         // ".." from a page folder
        };
        for (const std::string& spelling : spellings) {
            SCOPED_TRACE(spelling);
            struct stat st {};
            const bool folder = ::stat(spelling.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            // Whatever lies there, and the place itself.
            const std::string inside = folder ? spelling + "/page-file" : spelling;
            if (!exists(place)) {
                // A place not made yet is never made; there is nothing to read.
                if (spelling != alias) {
                    EXPECT_NE(loader::libraryFolderRefusal(inside), "");
                }
                EXPECT_NE(core::writeOutputFile(inside, "page", 4, core::replaceAgreed).outcome,
                          core::OutputOutcome::Written);
                continue;
            }
            EXPECT_NE(loader::placeRefusal(inside).find(kProtected), std::string::npos);
            EXPECT_NE(loader::placeRefusal(spelling).find(kProtected), std::string::npos);
            const core::OutputResult written = core::writeOutputFile(inside, "page", 4, core::replaceAgreed);
            if (!folder && spelling == alias) {
                // A write never follows a final link: the link itself is no file to replace.
                EXPECT_EQ(written.outcome, core::OutputOutcome::NotRegular) << written.text;
            } else {
                EXPECT_EQ(written.outcome, core::OutputOutcome::LibraryFolder) << written.text;
                EXPECT_NE(written.text.find(kProtected), std::string::npos) << written.text;
                EXPECT_NE(loader::libraryFolderRefusal(inside).find(kProtected), std::string::npos);
            }
            // A folder below one not made yet is never made.
            loader::Reach reach = loader::reachFolder(folder ? spelling + "/new/deeper/file" : inside);
            if (folder && reach.folder.get() >= 0) {
                const core::OutputResult made = core::makeMissingFolders(reach, spelling + "/new/deeper/file");
                EXPECT_EQ(made.outcome, core::OutputOutcome::LibraryFolder) << made.text;
            }
            // What an open of it reached is judged alike.
            const int fd = ::open(spelling.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) {
                EXPECT_NE(loader::placeRefusalOfOpen(fd).find(kProtected), std::string::npos);
                ::close(fd);
            }
        }
    }
    for (const auto& [dir, names] : before) EXPECT_EQ(namesIn(dir), names) << dir;
    EXPECT_EQ(contentOf(at("home/.bashrc")), "# the user's own\n");
    EXPECT_EQ(contentOf(at("repo/.git/config")), "[core]\n");
    EXPECT_FALSE(exists(at("data-not-made")));
}

// Whether the user a host serves under sudo can open the folder `path` (true when not under sudo),
// asked of the kernel by a child process taking that user's identity.
bool servedUserOpens(const std::string& path) {
    const loader::ServedAccount served = loader::servedAccount();
    if (!served.sudo) return true;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(served.gid, served.gid, served.gid) != 0 ||
            ::setresuid(served.uid, served.uid, served.uid) != 0)
            ::_exit(2);
        ::_exit(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ProtectedPlaces, TheSystemsPlacesAndProgramAndCodeFoldersAreRefusedByTheJudges) {
    // Only judged here (a unit test writes nothing into the system): the hosts' writes into them
    // are tried for real in private mount namespaces by the end-to-end tests. Under sudo a place the
    // served user cannot even open (root's own ~/.local/bin in root's 0700 home) is refused as the
    // kernel refuses that user; nothing could be written there to judge.
    std::vector<std::string> places = loader::protectedFolderTexts();
    for (const loader::CodeFolder& folder : loader::codeFolderTexts()) places.push_back(folder.path);
    int judged = 0;
    for (const std::string& place : places) {
        struct stat st {};
        if (::stat(place.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        SCOPED_TRACE(place);
        ++judged;
        if (!servedUserOpens(place)) {
            // Judged as the user, nothing in it is reached: the act ends at the kernel's refusal.
            const loader::Reach reach = loader::reachFolder(place + "/tandril-page-file");
            EXPECT_LT(reach.folder.get(), 0);
            EXPECT_EQ(reach.error, EACCES);
            EXPECT_NE(loader::placeRefusal(place).find(kProtected), std::string::npos);
        } else {
            EXPECT_NE(loader::libraryFolderRefusal(place + "/tandril-page-file"), "");
            EXPECT_NE(loader::placeRefusal(place + "/tandril-page-file").find(kProtected), std::string::npos);
            EXPECT_NE(loader::placeRefusal(place).find(kProtected), std::string::npos);
        }
        core::Descriptor folder(::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_NE(loader::placeRefusalAt(folder.get(), "."), "");
        EXPECT_NE(loader::placeRefusalAt(folder.get(), "tandril-page-file"), "");
    }
    EXPECT_GE(judged, 8);
    // A link to a file in one is judged by where it leads.
    ASSERT_EQ(::symlink("/etc/passwd", at("page/passwd").c_str()), 0);
    EXPECT_NE(loader::placeRefusal(at("page/passwd")).find("/etc " + std::string(kProtected)), std::string::npos)
        << loader::placeRefusal(at("page/passwd"));
    core::Descriptor page(::open(at("page").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(loader::placeRefusalAt(page.get(), "passwd"), "");
}

TEST_F(ProtectedPlaces, TheWayToAPlaceAndAGitFolderAnywhereAreNeverReplaced) {
    ASSERT_EQ(::mkdir(at("ways").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("ways/cache").c_str(), 0755), 0);
    Setting cache("XDG_CACHE_HOME", at("ways/cache"));
    const loader::WriteGuard guard = loader::WriteGuard::current();
    core::Descriptor root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    core::Descriptor repo(::open(at("repo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    core::Descriptor src(::open(at("repo/src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct Case {
        int folder;
        const char* name;
        const char* why;
        bool readable;  // reading or listing it is a user's ordinary business
    } cases[] = {
        {root.get(), "home", "nor put in its place", true},        // the home itself (on the way to
                                                                   // the hosts' own folder too)
        {root.get(), "ways", "leads to a protected place", true},  // a folder above a setting's
        {root.get(), "data-not-made", kProtected, false},          // a setting's folder not made yet
        {repo.get(), ".git", ".git folder", false},                // replaced, it would bring hooks
        {src.get(), ".git", ".git folder", false},                 // made anywhere
    };
    for (const Case& c : cases) {
        EXPECT_NE(guard.refusalAt(c.folder, c.name).find(c.why), std::string::npos)
            << c.name << ": " << guard.refusalAt(c.folder, c.name);
        EXPECT_EQ(loader::placeRefusalAt(c.folder, c.name).empty(), c.readable) << c.name;
    }
    EXPECT_EQ(guard.refusalAt(repo.get(), "src"), "");
}

TEST_F(ProtectedPlaces, AHiddenFolderMadeAfterTheGuardWasTakenIsAPlaceToo) {
    const loader::WriteGuard guard = loader::WriteGuard::current();
    ASSERT_EQ(::mkdir(at("home/.later").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("home/.later/deeper").c_str(), 0755), 0);
    core::Descriptor deeper(::open(at("home/.later/deeper").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(guard.refusalAt(deeper.get(), "x").find(at("home/.later") + " " + kProtected), std::string::npos)
        << guard.refusalAt(deeper.get(), "x");
    EXPECT_NE(loader::placeRefusalAt(deeper.get(), "x"), "");
}

// The places are kept from one judge to the next and taken again once what they are made of
// changes: a hidden link made in the home to a folder elsewhere, the home's program folder made,
// a setting changed; within one act, what the user did while asked.
TEST_F(ProtectedPlaces, KeptPlacesAreTakenAgainOnceWhatTheyAreMadeOfChanges) {
    for (const char* folder : {"linked", "later", "moved"}) ::mkdir(at(folder).c_str(), 0755);
    for (const char* file : {"linked/f", "later/f", "moved/f"}) makeFile(at(file), "x");
    EXPECT_EQ(loader::placeRefusal(at("linked/f")), "");
    ASSERT_EQ(::symlink(at("linked").c_str(), at("home/.linked").c_str()), 0);
    EXPECT_NE(loader::placeRefusal(at("linked/f")).find(kProtected), std::string::npos);

    ASSERT_EQ(::mkdir(at("home/bin").c_str(), 0755), 0);
    makeFile(at("home/bin/tool"), "#!/bin/sh\n");
    EXPECT_NE(loader::placeRefusal(at("home/bin/tool")).find(kProtected), std::string::npos);
    EXPECT_NE(loader::libraryFolderRefusal(at("home/bin/other")), "");

    {
        const Setting moved("XDG_DATA_HOME", at("moved"));
        EXPECT_NE(loader::placeRefusal(at("moved/f")).find(kProtected), std::string::npos);
    }
    EXPECT_EQ(loader::placeRefusal(at("moved/f")), "");

    {
        const loader::PlaceAct act;
        EXPECT_EQ(loader::placeRefusal(at("later/f")), "");
        ASSERT_EQ(::symlink(at("later").c_str(), at("home/.later").c_str()), 0);
        // What the user did while asked is seen by the act's next judge.
        loader::placesMayHaveChanged();
        EXPECT_NE(loader::placeRefusal(at("later/f")).find(kProtected), std::string::npos);
    }
}

// A place's name is watched as well as the folder it named (renamed away and made again, the new
// folder is the place), and so is every link on a hidden link's way (re-pointed, the new target is
// the place); what a program folder's link leads to is a place, with the folder it lies in, and a
// new link there too.
TEST_F(ProtectedPlaces, APlaceMadeAgainByItsNameAndALinkReachedAnewAreTakenAtTheNextJudge) {
    for (const char* folder : {"bin2", "dot", "dot/v1", "dot/v1/gnupg", "dot/v2", "dot/v2/gnupg", "apps", "apps/tool",
                               "apps/other"})
        ASSERT_EQ(::mkdir(at(folder).c_str(), 0755), 0) << folder;
    makeFile(at("apps/tool/tool.sh"), "#!/bin/sh\n");
    makeFile(at("apps/tool/beside.sh"), "#!/bin/sh\n");
    makeFile(at("apps/other/other.sh"), "#!/bin/sh\n");
    ASSERT_EQ(::symlink("v1", at("dot/cur").c_str()), 0);
    ASSERT_EQ(::symlink(at("dot/cur/gnupg").c_str(), at("home/.gnupg").c_str()), 0);
    ASSERT_EQ(::mkdir(at("home/bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(at("apps/tool/tool.sh").c_str(), at("home/bin/tool").c_str()), 0);
    Setting path("PATH", at("bin2") + ":/usr/bin:/bin");
    const loader::PlaceAct act;
    EXPECT_NE(loader::libraryFolderRefusal(at("bin2/x")).find(kProtected), std::string::npos);
    EXPECT_NE(loader::libraryFolderRefusal(at("dot/v1/gnupg/x")).find(kProtected), std::string::npos);
    EXPECT_EQ(loader::libraryFolderRefusal(at("dot/v2/gnupg/x")), "");
    EXPECT_NE(loader::libraryFolderRefusal(at("apps/tool/tool.sh")).find(kProtected), std::string::npos);
    EXPECT_NE(loader::placeRefusal(at("apps/tool/tool.sh")).find(kProtected), std::string::npos);
    // The fixture lies in the temporary folder, one pages use: the link protects the file it leads
    // to, not the folder beside it.
    EXPECT_EQ(loader::libraryFolderRefusal(at("apps/tool/beside.sh")), "");
    EXPECT_EQ(loader::libraryFolderRefusal(at("apps/other/other.sh")), "");

    ASSERT_EQ(::rename(at("bin2").c_str(), at("bin2.old").c_str()), 0);
    ASSERT_EQ(::mkdir(at("bin2").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("v2", at("dot/next").c_str()), 0);
    ASSERT_EQ(::rename(at("dot/next").c_str(), at("dot/cur").c_str()), 0);
    ASSERT_EQ(::symlink(at("apps/other/other.sh").c_str(), at("home/bin/other").c_str()), 0);
    loader::placesMayHaveChanged();  // the next act
    EXPECT_NE(loader::libraryFolderRefusal(at("bin2/x")).find(kProtected), std::string::npos);
    EXPECT_NE(loader::libraryFolderRefusal(at("dot/v2/gnupg/x")).find(kProtected), std::string::npos);
    EXPECT_NE(loader::libraryFolderRefusal(at("apps/other/other.sh")).find(kProtected), std::string::npos);
    test_support::giveToServedUser(root_);
    EXPECT_TRUE(core::writeOutputFile(at("apps/notes.txt"), "page", 4, core::replaceAgreed).ok());
}

TEST_F(ProtectedPlaces, WhatAHomesHiddenFilesHoldNeverTakesThePlacesAgain) {
    // (A shell's startup file is read for what it sources: its text is watched, see
    // WhatTheSettingsFilesNameAsCodeIsProtected.)
    makeFile(at("home/.bash_history"), "ls\n");
    EXPECT_EQ(loader::placeRefusal(at("page/doc.txt")), "");
    const unsigned long taken = loader::placeGeneration();
    // A shell's history, a session's log: written, rewritten, their modes changed, all day long.
    for (int i = 0; i < 3; ++i) {
        std::ofstream(at("home/.bash_history"), std::ios::app) << "# one more line\n";
        ASSERT_EQ(::chmod(at("home/.bash_history").c_str(), i % 2 ? 0644 : 0600), 0);
        EXPECT_EQ(loader::placeGeneration(), taken);
    }
    // A hidden name made or renamed is taken at once, as before.
    makeFile(at("home/.made-later"), "x");
    const unsigned long made = loader::placeGeneration();
    EXPECT_NE(made, taken);
    EXPECT_EQ(loader::placeRefusal(at("page/doc.txt")), "");
    ASSERT_EQ(::rename(at("home/.made-later").c_str(), at("home/.renamed").c_str()), 0);
    EXPECT_NE(loader::placeGeneration(), made);
}

// Moves this process into a user namespace and a mount namespace of its own, its user and group
// mapped to themselves; false when the system allows none.
bool inUserNamespaceOfItsOwn() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.close();
        return !out.fail();
    };
    return put("/proc/self/setgroups", "deny") &&
           put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// A page may make folders inside folders as deep as it likes; the judges walk up from the deepest,
// past the mounts on the way (a disk of its own, a bind mount of the same disk) as on one disk.
// The mounts need root: a private mount namespace, in a child process whose failures are printed
// above its exit status.
TEST_F(ProtectedPlaces, AWalkUpATwentyThousandDeepTreeIsBoundedAndJudged) {
    for (const char* folder :
         {"page/disk", "page/from", "page/bound", "page/.stash", "page/.stash/bound", "page/.kept", "page/shown"})
        ASSERT_EQ(::mkdir(at(folder).c_str(), 0755), 0) << folder;
    test_support::giveToServedUser(root_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root makes a mount namespace of its own; anyone else, where the system allows it, one
        // owned by a user namespace of its own, in which it is root and stays who it is.
        if (::unshare(CLONE_NEWNS) != 0 && !inUserNamespaceOfItsOwn()) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", at("page/disk").c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount(at("page/from").c_str(), at("page/bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(at("page/from").c_str(), at("page/.stash/bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(at("page/.kept").c_str(), at("page/shown").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "mounting: %s\n", std::strerror(errno));
            ::_exit(78);
        }
        test_support::giveToServedUser(at("page/disk"));
        loader::placesMayHaveChanged();
        walkUpADeepTree(at("page/disk"));
        if (!::testing::Test::HasFatalFailure()) walkUpThroughBindMounts();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace: mounting needs root or a user namespace of the test's own";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "a tmpfs or a bind mount could not be mounted (why is printed above)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the walks below the mounts failed (their failures are above)";
}

// Down `depth` folders named "d" from the folder open as `top`, made on the way when `make`.
core::Descriptor ProtectedPlaces::descend(int top, int depth, bool make) {
    core::Descriptor here(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    for (int level = 1; level <= depth && here.get() >= 0; ++level) {
        if (make && ::mkdirat(here.get(), "d", 0755) != 0) return core::Descriptor();
        here.reset(::openat(here.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return here;
}

void ProtectedPlaces::walkUpADeepTree(const std::string& top) {
    constexpr int kDeep = 20000;
    constexpr int kShallow = 3000;
    core::Descriptor start(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(start.get(), 0) << top;
    core::Descriptor shallow = descend(start.get(), kShallow, true);
    ASSERT_GE(shallow.get(), 0);
    core::Descriptor here = descend(shallow.get(), kDeep - kShallow, true);
    ASSERT_GE(here.get(), 0);
    const auto levels = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };

    const std::shared_ptr<const loader::WayUp> deep = loader::wayUpOf(here.get());
    EXPECT_EQ(deep->end, loader::WalkEnd::TooDeep);
    EXPECT_LT(deep->steps.size(), static_cast<size_t>(kDeep));
    EXPECT_NE(loader::placeRefusalAt(here.get(), "x"), "");

    // Well within the bound the way reaches the root, one step for each folder, and is judged; its
    // path is longer than the kernel says, so the folders' names are found going up.
    const std::shared_ptr<const loader::WayUp> way = loader::wayUpOf(shallow.get());
    EXPECT_EQ(way->end, loader::WalkEnd::Root);
    EXPECT_EQ(way->steps.size(), static_cast<size_t>(kShallow + levels(top) + 1));
    EXPECT_EQ(loader::placeRefusalAt(shallow.get(), "x"), "");
    const loader::PlaceGuard writes = loader::PlaceGuard::current(loader::PlaceAccess::Write);
    EXPECT_EQ(writes.folderRefusal(shallow.get()), "");

    // Taken down from the bottom, one level a call: a removal from the top walks it again and again.
    for (int depth = kDeep; depth > 0; --depth) {
        core::Descriptor up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::unlinkat(up.get(), "d", AT_REMOVEDIR), 0) << depth;
        here = std::move(up);
    }
}

// Trees of the same disk bound at other names, each judged by the names it is reached by, as a
// path the kernel can say is: one below a hidden entry only where a name on its way is hidden.
void ProtectedPlaces::walkUpThroughBindMounts() {
    constexpr int kDepth = 2500;
    for (const char* tree : {"page/from", "page/.kept"}) {
        core::Descriptor top(::open(at(tree).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(descend(top.get(), kDepth, true).get(), 0) << tree;
        test_support::giveToServedUser(at(tree));
    }
    const loader::PlaceGuard writes = loader::PlaceGuard::current(loader::PlaceAccess::Write);
    const struct {
        const char* top;     // reached through
        const char* hidden;  // the hidden name on its way; none when written
    } cases[] = {
        {"page/from", nullptr},    {"page/bound", nullptr}, {"page/.stash/bound", ".stash"},
        {"page/.kept", ".kept"},   {"page/shown", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.top);
        core::Descriptor top(::open(at(c.top).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        core::Descriptor deep = descend(top.get(), kDepth, false);
        ASSERT_GE(deep.get(), 0);
        const std::string why = writes.folderRefusal(deep.get());
        if (!c.hidden) {
            EXPECT_EQ(why, "");
            continue;
        }
        const std::string shown = std::string(c.top).substr(5);  // below page/
        EXPECT_NE(why.find("…/" + shown + "/d/d/"), std::string::npos) << why;
        EXPECT_NE(why.find(" lies in " + std::string(c.hidden) + ", a hidden entry"), std::string::npos) << why;
    }
}

// Git takes commands from far more of a repository's folder than its hooks and config (a
// commondir naming another folder's config, a linked work tree's config.worktree, the filters
// info/attributes names), from a folder a ".git" file names, and from a bare repository: the whole
// metadata folder is kept from pages, found by what it is. Real repositories, made by git.
TEST_F(ProtectedPlaces, ARepositorysMetadataFolderIsProtectedWhole) {
    const std::string git = "git -c user.name=t -c user.email=t@t.invalid -c init.defaultBranch=main ";
    const std::string made = "cd '" + root_ + "' && " + git + "init -q real && " + git +
                             "-C real commit -q --allow-empty -m first && " + git + "-C real worktree add -q ../wt && " +
                             git + "init -q --separate-git-dir '" + at("kept-gitdir") + "' apart && " + git +
                             "init -q --bare bare.git && mkdir -p real/src plain";
    ASSERT_EQ(std::system(made.c_str()), 0);
    makeFile(at("real/.git/info/attributes"), "*.c diff\n");
    test_support::giveToServedUser(root_);
    const std::string writes[] = {
        at("real/.git/commondir"),          at("real/.git/worktrees/wt/commondir"), at("real/.git/config.worktree"),
        at("real/.git/info/attributes"),    at("real/.git/x"),                      at("real/.git/new/x"),
        at("wt/.git"),                      at("kept-gitdir/config"),               at("kept-gitdir/hooks/x"),
        at("apart/.git"),                   at("bare.git/config"),                  at("bare.git/hooks/post-receive"),
        at("plain/.git/config"),
    };
    for (const std::string& file : writes) {
        SCOPED_TRACE(file);
        const bool was = exists(file);
        const std::string before = was ? contentOf(file) : std::string();
        const core::OutputResult written = core::writeOutputFile(file, "[core]\n", 7, core::replaceAgreed);
        EXPECT_EQ(written.outcome, core::OutputOutcome::LibraryFolder) << written.text;
        EXPECT_NE(loader::libraryFolderRefusal(file), "");
        if (was) {
            EXPECT_EQ(contentOf(file), before);
            EXPECT_NE(loader::placeRefusal(file).find(kProtected), std::string::npos) << loader::placeRefusal(file);
        }
    }
    EXPECT_FALSE(exists(at("plain/.git")));
    EXPECT_FALSE(exists(at("real/.git/new")));
    // The metadata folder itself is never moved or removed; a folder holding one is the user's, and
    // goes as `mv` and `rm -r` take it, its repository with it.
    const loader::WriteGuard guard = loader::WriteGuard::current();
    core::Descriptor root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const char* name : {"kept-gitdir", "bare.git"})
        EXPECT_NE(guard.refusalAt(root.get(), name).find(kProtected), std::string::npos) << name;
    for (const char* name : {"real", "wt", "apart"}) EXPECT_EQ(guard.refusalAt(root.get(), name), "") << name;
    core::Descriptor holder(::open(at("real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    loader::Identity landing;
    ASSERT_TRUE(loader::identityOf(holder.get(), landing));
    EXPECT_NE(guard.refusalAt(holder.get(), ".git"), "");
    EXPECT_EQ(guard.carriedRefusalAt(holder.get(), landing, ".git"), "");
    // The work trees beside them are the user's.
    for (const std::string& file : {at("real/src/main.c"), at("real/README"), at("wt/main.c"), at("apart/notes.txt")}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(core::writeOutputFile(file, "int x;\n", 7, core::replaceAgreed).ok());
        EXPECT_EQ(loader::placeRefusal(file), "");
    }
    core::Descriptor real(::open(at("real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(guard.refusalAt(real.get(), "src"), "");
}

// An act is judged by what the folders are after it: no folder is left one git takes as a
// repository's (HEAD with objects and refs, or with commondir: whichever comes last, of any kind),
// no entry named as the user's tools' settings (a leading dot) or node's code (node_modules) is
// made, and nothing is written below one, at any depth. What goes with a folder taken whole is
// carried; the plain files beside are written.
TEST_F(ProtectedPlaces, AnActIsJudgedByWhatTheFoldersAreAfterIt) {
    for (const char* folder : {"p", "p/half", "p/half/objects", "p/half/refs", "p/linked", "p/filed", "p/common",
                               "p/.cargo", "p/app", "p/app/.vscode", "p/app/.vscode/deep", "p/node_modules",
                               "p/node_modules/x", "users", "users/.hidden", "users/.hidden/u"})
        ASSERT_EQ(::mkdir(at(folder).c_str(), 0755), 0) << folder;
    makeFile(at("p/common/HEAD"), "ref: refs/heads/main\n");
    ASSERT_EQ(::symlink("nowhere", at("p/linked/objects").c_str()), 0);  // dangling: what it names may come
    ASSERT_EQ(::mkdir(at("p/linked/refs").c_str(), 0755), 0);
    makeFile(at("p/filed/objects"), "");  // any kind of entry: git only asks to search it
    ASSERT_EQ(::mkdir(at("p/filed/refs").c_str(), 0755), 0);
    test_support::giveToServedUser(root_);
    const std::string refused[][2] = {
        {"p/half/HEAD", "no page act completes one"},      {"p/linked/HEAD", "no page act completes one"},
        {"p/filed/HEAD", "no page act completes one"},     {"p/common/commondir", "no page act completes one"},
        {"p/.cargo/config.toml", "a hidden entry"},        {"p/app/.npmrc", "a name beginning with a dot"},
        {"p/app/.vscode/deep/x.json", "a hidden entry"},   {"p/node_modules/x/index.js", "node_modules"},
        {"p/node_modules/y.js", "node_modules"},           {"p/app/node_modules", "node_modules"},
        {"p/.mvn", "a name beginning with a dot"},
    };
    const loader::WriteGuard guard = loader::WriteGuard::current();
    for (const auto& row : refused) {
        SCOPED_TRACE(row[0]);
        const std::string why = loader::libraryFolderRefusal(at(row[0]));
        EXPECT_NE(why.find(row[1]), std::string::npos) << why;
        loader::Reach reach = loader::reachFolder(at(row[0]));
        ASSERT_GE(reach.folder.get(), 0);
        EXPECT_NE(guard.refusalAt(reach.folder.get(), reach.nextName()), "");
        EXPECT_FALSE(core::writeOutputFile(at(row[0]), "x", 1, core::replaceAgreed).ok());
    }
    EXPECT_FALSE(exists(at("p/half/HEAD")));
    EXPECT_FALSE(exists(at("p/app/.npmrc")));
    // The same entries, carried along with a folder moved, copied or removed whole.
    for (const char* row : {"p/half/HEAD", "p/app/.npmrc", "p/app/node_modules", "p/common/commondir"}) {
        SCOPED_TRACE(row);
        loader::Reach reach = loader::reachFolder(at(row));
        loader::Identity landing;
        ASSERT_TRUE(loader::identityOf(reach.folder.get(), landing));
        EXPECT_EQ(guard.carriedRefusalAt(reach.folder.get(), landing, reach.name), "");
    }
    // Names still to be made below the first are judged before anything is made.
    using Names = std::vector<std::string>;
    EXPECT_NE(loader::namesMadeRefusal(Names{"new", ".idea"}, "x").find("a name beginning with a dot"), std::string::npos);
    EXPECT_NE(loader::namesMadeRefusal(Names{"new", "node_modules"}, "x").find("node_modules"), std::string::npos);
    EXPECT_NE(loader::namesMadeRefusal(Names{"new"}, ".env").find("a name beginning with a dot"), std::string::npos);
    EXPECT_EQ(loader::namesMadeRefusal(Names{"new", "deeper"}, "x"), "");
    EXPECT_EQ(loader::namesMadeRefusal(Names{}, ".env"), "");  // the first is judged with its folder
    // The plain files beside them, and a home that itself lies below a hidden folder.
    Setting home("HOME", at("users/.hidden/u"));
    for (const char* file : {"p/half/config", "p/common/config", "p/app/npmrc", "p/app/config.toml",
                             "users/.hidden/u/notes.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(loader::libraryFolderRefusal(at(file)), "");
        EXPECT_TRUE(core::writeOutputFile(at(file), "x", 1, core::replaceAgreed).ok());
    }
    // Read as any entry outside the home.
    EXPECT_EQ(loader::placeRefusal(at("p/.cargo")), "");
}

TEST_F(ProtectedPlaces, HonestFoldersAreWrittenAndReadAsBefore) {
    for (const std::string& file : {at("home/Documents/report.txt"), at("home/plain/new/report.txt"), at("page/out.txt"),
                                    at("repo/src/main.c"), at("repo/gitignore.txt")}) {
        SCOPED_TRACE(file);
        loader::Reach reach = loader::reachFolder(file);
        ASSERT_GE(reach.folder.get(), 0);
        ASSERT_TRUE(core::makeMissingFolders(reach, file).ok());
        const core::OutputResult written = core::writeOutputFile(file, "page", 4, core::replaceAgreed);
        EXPECT_TRUE(written.ok()) << written.text;
        EXPECT_EQ(contentOf(file), "page");
        EXPECT_EQ(loader::placeRefusal(file), "");
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(loader::placeRefusalOfOpen(fd), "");
        ::close(fd);
    }
    // A folder whose name merely looks like one of git's is not a place.
    ASSERT_EQ(::mkdir(at("page/hooks").c_str(), 0755), 0);
    EXPECT_EQ(loader::placeRefusal(at("page/hooks/x")), "");
    EXPECT_EQ(loader::libraryFolderRefusal(at("page/hooks/x")), "");
}

// What the user's settings files name as code, read as their programs read them: written-out paths
// only (the home's "~/", "$HOME/" and "${HOME}/" put in, git's relative includes beside the file,
// ssh's in ~/.ssh); paths built from other variables, commands or patterns, a shell's relative
// source and a program named without its folder are not followed. A system data folder's menu
// names code too, but for the programs in the system's program folders. Each named file is refused
// to a writer, with a plain file beside it written.
TEST_F(ProtectedPlaces, WhatTheSettingsFilesNameAsCodeIsProtected) {
    const std::string home = at("home");
    for (const char* folder : {"home/scripts", "home/gitinc", "home/sshinc", "home/Apps", "settings/autostart",
                               "elsewhere/share", "elsewhere/share/applications", "system-share",
                               "system-share/applications", "system-share/applications/vendor"})
        ::mkdir(at(folder).c_str(), 0755);
    // The system's data folders are the test's own: the machine's menus name whatever programs it
    // has installed, which no list written here can know.
    const Setting systemData("XDG_DATA_DIRS", at("system-share"));
    makeFile(at("home/.bashrc"),
             "# source ~/scripts/commented.sh\n"
             "[ -f ~/scripts/env.sh ] && . ~/scripts/env.sh\n"
             "if true; then source \"$HOME/scripts/quoted.sh\"; fi\n"
             "source ${HOME}/scripts/braced.sh\n"
             "source $OTHER/scripts/variable.sh\n"
             "source ~/scripts/*.sh\n"
             "source relative.sh\n"
             "echo . ~/scripts/argument.sh\n");
    makeFile(at("home/scripts/env.sh"), ". ~/scripts/nested.sh\n");
    makeFile(at("home/.gitconfig"), "[user]\n\tpath = ~/gitinc/not-an-include\n[include]\n\tpath = gitinc/extra.inc ; a comment\n"
                                    "[includeIf \"gitdir:~/src/\"]\n\tPath = \"~/gitinc/work.inc\"\n");
    makeFile(at("home/.ssh/config"), "Host x\n  Include ~/sshinc/hosts.conf other.conf %d/pattern\n");
    makeFile(at("settings/autostart/app.desktop"),
             "[Desktop Entry]\nExec=env A=1 " + home + "/Apps/app.AppImage %U\nTryExec=" + home + "/Apps/try\n");
    makeFile(at("elsewhere/share/applications/menu.desktop"),
             "[Desktop Entry]\nExec=\"" + home + "/Apps/menu.AppImage\" %F\n[Desktop Action x]\nExec=named-only\n");
    makeFile(at("system-share/applications/vendor/browser.desktop"),
             "[Desktop Entry]\nExec=/opt/vendor/browser/browser %u\nTryExec=/usr/bin/browser\n");
    makeFile(at("system-share/applications/home-tool.desktop"), "[Desktop Entry]\nExec=" + home + "/Apps/shared\n");
    std::vector<std::string> named = loader::namedCodeFiles({home});
    std::sort(named.begin(), named.end());
    std::vector<std::string> expected = {
        at("home/Apps/app.AppImage"),     at("home/Apps/menu.AppImage"),  at("home/Apps/try"),
        at("home/.ssh/other.conf"),       at("home/gitinc/extra.inc"),    at("home/gitinc/work.inc"),
        at("home/scripts/braced.sh"),     at("home/scripts/env.sh"),      at("home/scripts/nested.sh"),
        at("home/scripts/quoted.sh"),     at("home/sshinc/hosts.conf"),   at("home/Apps/shared"),
        "/opt/vendor/browser/browser"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected);
    // Taken with the places: refused to a writer, whether made or not; beside them, written.
    test_support::giveToServedUser(root_);
    for (const char* file : {"home/scripts/env.sh", "home/scripts/quoted.sh", "home/gitinc/extra.inc",
                             "home/sshinc/hosts.conf", "home/Apps/app.AppImage", "home/Apps/menu.AppImage",
                             "home/Apps/shared"}) {
        SCOPED_TRACE(file);
        EXPECT_NE(loader::libraryFolderRefusal(at(file)).find(kProtected), std::string::npos);
    }
    for (const char* file : {"home/scripts/plain.txt", "home/scripts/variable.sh", "home/gitinc/plain.txt",
                             "home/Apps/plain.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(loader::libraryFolderRefusal(at(file)), "");
    }
    // A line added later is taken at the next judge.
    makeFile(at("home/.bashrc"), ". ~/scripts/plain.txt\n");
    EXPECT_NE(loader::libraryFolderRefusal(at("home/scripts/plain.txt")).find(kProtected), std::string::npos);
}

}  // namespace

// Names as each kind of disk takes them: ext4's casefold folders fold Unicode case and decompose
// (the long s, the Kelvin sign), the FAT family upcases and drops trailing dots and spaces, a disk
// that cannot say is judged by either; names no disk takes for a rule's stay apart.
TEST(EntryNames, NamesAreTheRulesAsEachDiskTakesThem) {
    using loader::NameFolding;
    struct Row {
        NameFolding folding;
        const char* name;
        const char* rule;
        bool same;
    };
    const Row rows[] = {
        {NameFolding::Exact, "refs", "refs", true},
        {NameFolding::Exact, "Refs", "refs", false},
        {NameFolding::Case, "Refs", "refs", true},
        {NameFolding::Casefold, "ref\u017f", "refs", true},
        {NameFolding::Casefold, "node_module\u017f", "node_modules", true},
        {NameFolding::Casefold, "\u212aey", "key", true},
        {NameFolding::Casefold, "HE\u200bAD", "HEAD", true},  // left out by older kernels
        {NameFolding::Casefold, "refs.", "refs", false},
        {NameFolding::Casefold, "re\u0301fs", "refs", false},  // a mark stays a character
        {NameFolding::Fat, "refs.", "refs", true},
        {NameFolding::Fat, "HEAD. .", "HEAD", true},
        {NameFolding::Fat, "HEAD ", "HEAD", true},
        {NameFolding::Fat, "ref\u017f", "refs", true},   // upcased to S
        {NameFolding::Fat, "commond\u0131r", "commondir", true},  // dotless i upcased to I
        {NameFolding::Fat, "\u212aey", "key", false},   // the Kelvin sign is its own capital
        {NameFolding::Fat, ".refs", "refs", false},
        {NameFolding::Widest, "ref\u017f", "refs", true},
        {NameFolding::Widest, "OBJECTS.", "objects", true},
        {NameFolding::Widest, "objects-old", "objects", false},
        {NameFolding::Widest, "HEAD.txt", "HEAD", false},
        {NameFolding::Widest, "heads", "HEAD", false},
        {NameFolding::Widest, "refs\xff", "refs", false},  // not UTF-8: its bytes alone
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(loader::sameName(row.folding, row.name, row.rule), row.same) << static_cast<int>(row.folding);
    }
    // A leading dot behind a character some disk leaves out still hides the name.
    EXPECT_TRUE(loader::hiddenName("\u200b.npmrc"));
    EXPECT_FALSE(loader::hiddenName("\u200b.."));
    EXPECT_FALSE(loader::hiddenName("x.npmrc"));
    // Names one call makes in a folder it makes are judged by the disk it will lie on: on an exact
    // disk only the bytes make a repository.
    core::Descriptor exact(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(loader::namesCompleteNewFolder(exact.get(), {"HEAD", "objects", "Refs"}));
    EXPECT_TRUE(loader::namesCompleteNewFolder(exact.get(), {"HEAD", "objects", "refs"}));
}
