#include "shared_library.h"
#include "host_start.h"
#include "path_text.h"
#include "tests/library_setting.h"
#include "judges/tests/served_fixture.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pwd.h>

namespace {

using Kind = loader::Refusal::Kind;
using loader::Naming;

constexpr const char* kUntrustedText = "library is not in a system library folder or a folder listed in TANDRIL_LIBRARY_DIRS: ";

// What a forked child wrote to the descriptor it was handed, and how it ended. The child runs
// `work` and ends with 0 when `work` returns; `sendAll` ends it with 3 should the answer not go.
struct ChildAnswer {
    std::string text;
    int status = -1;
    bool clean() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

ChildAnswer answerOfChild(const std::function<void(int out)>& work) {
    ChildAnswer answer;
    int ends[2];
    if (::pipe(ends) != 0) return answer;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        work(ends[1]);
        ::_exit(0);
    }
    ::close(ends[1]);
    if (child > 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            answer.text.append(buffer, static_cast<size_t>(n));
    }
    ::close(ends[0]);
    if (child > 0) ::waitpid(child, &answer.status, 0);
    return answer;
}

void sendAll(int out, const std::string& text) {
    if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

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
    std::string at(const std::string& name) const { return path + "/" + name; }
    std::string folder(const std::string& name, mode_t mode) const {
        const std::string p = at(name);
        ::mkdir(p.c_str(), 0700);
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string copy(const std::string& from, const std::string& name, mode_t mode) const {
        const std::string p = at(name);
        {
            std::ifstream in(from, std::ios::binary);
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
        }
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string text(const std::string& name, mode_t mode) const {
        const std::string p = at(name);
        std::ofstream(p) << "not a library\n";
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string link(const std::string& target, const std::string& name) const {
        const std::string p = at(name);
        EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
        return p;
    }
};

std::string systemLibraryPath() {
    Dl_info info{};
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
    return info.dli_fname ? info.dli_fname : "";
}

std::string realFolder(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    std::string out = real ? real : "";
    std::free(real);
    return out;
}

// Lines the fixture libraries' code wrote, per name: how often each one ran.
int runsOf(const std::string& marker, const std::string& name) {
    std::ifstream in(marker);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == name;
    return count;
}

size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

std::string fixtureName(const loader::SharedLibrary& library) {
    using NameFn = const char* (*)();
    auto name = reinterpret_cast<NameFn>(library.symbol("loader_fixture_name"));
    return name ? name() : "";
}

using loader_test::EnvironmentValue;

std::string programFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    const std::string program = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    return program.substr(0, program.rfind('/'));
}

// The one list of code folders: the system's, the setting's absolute entries, LD_LIBRARY_PATH's
// absolute entries, the program's own folder, the per-user install folder and the manifest
// folders; as texts whether they exist or not, resolved when they do.
TEST(CodeFolders, OneListOfTheSystemsTheSettingsTheLoadersAndTheHostsFolders) {
    TempFolder t;
    const std::string listed = t.folder("listed", 0755);
    const std::string other = t.folder("other", 0755);
    t.link(other, "other-link");
    const std::string searched = t.folder("searched", 0755);
    const std::string home = t.folder("home", 0755);
    t.folder("home/.local", 0755);
    t.folder("home/.local/lib", 0755);
    const std::string installed = t.folder("home/.local/lib/tandril", 0755);
    t.folder("home/.mozilla", 0755);
    const std::string manifests = t.folder("home/.mozilla/native-messaging-hosts", 0755);
    loader_test::LibrarySetting setting(
        ":relative/folder::" + listed + "/:" + t.at("other-link") + ":" + t.at("missing") + ":",
        loader_test::LibrarySetting::Replace);
    EnvironmentValue libraryPath("LD_LIBRARY_PATH", ":relative;" + searched + ":$ORIGIN/below:" + t.at("not-yet"));
    EnvironmentValue homeValue("HOME", home);

    std::vector<std::string> folders;
    for (const loader::CodeFolder& folder : loader::codeFolders()) folders.push_back(folder.path);
    for (const std::string& folder : folders) EXPECT_EQ(folder.front(), '/') << folder;
    auto has = [&](const std::string& folder) {
        return std::find(folders.begin(), folders.end(), folder) != folders.end();
    };
    EXPECT_TRUE(has(realFolder("/usr/lib")));
    EXPECT_TRUE(has(realFolder("/lib")));
    EXPECT_TRUE(has("/opt"));
    EXPECT_TRUE(has(listed));  // trailing slash gone
    EXPECT_TRUE(has(other));   // by its resolved form
    EXPECT_FALSE(has(t.at("other-link")));
    EXPECT_FALSE(has(t.at("missing")));
    EXPECT_TRUE(has(searched));
    EXPECT_TRUE(has(realFolder(programFolder())));
    EXPECT_TRUE(has(installed));
    EXPECT_TRUE(has(manifests));
    EXPECT_FALSE(has(t.path));
    // Every folder the dynamic loader's configuration names, through its includes.
    size_t confFolders = 0;
    std::ifstream conf("/etc/ld.so.conf.d/" + std::string(
#if defined(__x86_64__)
        "x86_64-linux-gnu.conf"
#else
        "i386-linux-gnu.conf"
#endif
        ));
    for (std::string line; std::getline(conf, line);) {
        if (line.empty() || line.front() != '/' || realFolder(line).empty()) continue;
        EXPECT_TRUE(has(realFolder(line))) << line;
        ++confFolders;
    }
    EXPECT_GT(confFolders, 0u);

    // Folders not made yet stay on the list as texts: the writers keep them from being made.
    std::vector<std::string> texts;
    for (const loader::CodeFolder& folder : loader::codeFolderTexts()) texts.push_back(folder.path);
    auto named = [&](const std::string& folder) { return std::find(texts.begin(), texts.end(), folder) != texts.end(); };
    EXPECT_TRUE(named(t.at("missing")));
    EXPECT_TRUE(named(t.at("not-yet")));
    EXPECT_TRUE(named(programFolder() + "/below"));
    EXPECT_TRUE(named(home + "/.config/google-chrome/NativeMessagingHosts"));
    EXPECT_TRUE(named("/etc/opt/chrome/native-messaging-hosts"));
    EXPECT_FALSE(named("relative/folder"));
    EXPECT_FALSE(named("relative"));
    EXPECT_FALSE(named(""));
    // LD_LIBRARY_PATH's relative entry is read from the program's folder, where a host starts.
    EXPECT_TRUE(named(programFolder() + "/relative"));
    // Only the system's are root's alone.
    for (const loader::CodeFolder& folder : loader::codeFolders()) {
        if (folder.path == listed || folder.path == searched || folder.path == installed) {
            EXPECT_FALSE(folder.system) << folder.path;
        }
        if (folder.path == "/opt") {
            EXPECT_TRUE(folder.system);
        }
    }
}

// The dynamic loader's settings read as the dynamic loader reads them, each row a form that once
// left the folder it names off the list: $LIB and $PLATFORM (either spelling), a relative entry,
// LD_PRELOAD's files, the manifests below $XDG_CONFIG_HOME, and the install folder of the account's
// home when HOME is unset, empty or relative.
TEST(CodeFolders, ReadTheLoadersSettingsAsTheLoaderDoes) {
    TempFolder t;
    const std::string program = programFolder();
    const std::string platform = loader::platformName();
    ASSERT_FALSE(platform.empty());
    ASSERT_NE(loader::kLibExpansion, nullptr);
    struct passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const std::string accountHome = account->pw_dir;
    struct Case {
        const char* name;
        const char* value;
        std::string listed;
    };
    const Case cases[] = {
        {"LD_LIBRARY_PATH", "/srv/v/$LIB", std::string("/srv/v/") + loader::kLibExpansion},
        {"LD_LIBRARY_PATH", "/srv/v/${LIB}/x", std::string("/srv/v/") + loader::kLibExpansion + "/x"},
        {"LD_LIBRARY_PATH", "/srv/v/$PLATFORM", "/srv/v/" + platform},
        {"LD_LIBRARY_PATH", "/srv/v/${PLATFORM}/y", "/srv/v/" + platform + "/y"},
        {"LD_LIBRARY_PATH", "$ORIGIN/../v/$LIB", core::lexicallyNormalPath(program + "/../v/" + loader::kLibExpansion)},
        {"LD_LIBRARY_PATH", "v/lib:", program + "/v/lib"},
        {"LD_LIBRARY_PATH", "../v", core::lexicallyNormalPath(program + "/../v")},
        {"LD_PRELOAD", "/srv/p/libpre.so", "/srv/p/libpre.so"},
        {"LD_PRELOAD", "libbare.so /srv/p/$LIB/libq.so", std::string("/srv/p/") + loader::kLibExpansion + "/libq.so"},
        {"LD_PRELOAD", "libbare.so:/srv/p/libr.so", "/srv/p/libr.so"},
        // GIO's and GTK's module settings, read as LD_LIBRARY_PATH is.
        {"GIO_EXTRA_MODULES", "/srv/gio:rel/gio", "/srv/gio"},
        {"GIO_EXTRA_MODULES", "/srv/gio:rel/gio", program + "/rel/gio"},
        {"GIO_MODULE_DIR", "/srv/giodir", "/srv/giodir"},
        {"GTK_PATH", "/srv/gtk1:/srv/gtk2", "/srv/gtk2"},
        {"GTK_MODULES", "gail:/srv/gtkm/libm.so", "/srv/gtkm/libm.so"},
        {"GTK_IM_MODULE_FILE", "/srv/im/immodules.cache", "/srv/im/immodules.cache"},
        {"GDK_PIXBUF_MODULE_FILE", "/srv/px/loaders.cache", "/srv/px/loaders.cache"},
        {"GDK_PIXBUF_MODULEDIR", "/srv/px/loaders", "/srv/px/loaders"},
        {"XDG_CONFIG_HOME", "/srv/config", "/srv/config/chromium/NativeMessagingHosts"},
        {"XDG_CONFIG_HOME", "/srv/config", "/srv/config/google-chrome/NativeMessagingHosts"},
        {"HOME", "", accountHome + "/.local/lib/tandril"},
        {"HOME", "relative/home", accountHome + "/.local/lib/tandril"},
    };
    for (const Case& c : cases) {
        EnvironmentValue value(c.name, c.value);
        std::vector<std::string> texts;
        for (const loader::CodeFolder& folder : loader::codeFolderTexts()) texts.push_back(folder.path);
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.listed), texts.end()) << c.name << "=" << c.value;
        for (const std::string& text : texts) EXPECT_EQ(text.find('$'), std::string::npos) << text;
    }
    {
        ::unsetenv("HOME");
        EnvironmentValue restore("HOME", accountHome);
        ::unsetenv("HOME");
        std::vector<std::string> texts;
        for (const loader::CodeFolder& folder : loader::codeFolderTexts()) texts.push_back(folder.path);
        EXPECT_NE(std::find(texts.begin(), texts.end(), accountHome + "/.local/lib/tandril"), texts.end());
    }
    // A started host reads the settings it was started with, whatever it changed since: the
    // dynamic loader and its judge read no others.
    {
        EnvironmentValue started("TANDRIL_STARTED", "1");
        EnvironmentValue changed("LD_LIBRARY_PATH", "/srv/set-after-start");
        EnvironmentValue module("GTK_PATH", "/srv/set-after-start-gtk");
        std::vector<std::string> texts;
        for (const loader::CodeFolder& folder : loader::codeFolderTexts()) texts.push_back(folder.path);
        EXPECT_EQ(std::find(texts.begin(), texts.end(), "/srv/set-after-start"), texts.end());
        EXPECT_EQ(std::find(texts.begin(), texts.end(), "/srv/set-after-start-gtk"), texts.end());
        const char* read = loader::loaderLibraryPath();
        EXPECT_STRNE(read ? read : "", "/srv/set-after-start");
    }
    // The folders $LIB and $PLATFORM name are the ones the writers keep out of, not their texts;
    // the way to them is one the served user may take, as a page's would be.
    test_support::giveToServedUser(t.path);
    for (const std::string& token : {std::string("$LIB"), std::string("${PLATFORM}")}) {
        EnvironmentValue path("LD_LIBRARY_PATH", t.path + "/v/" + token);
        const std::string folder =
            t.path + "/v/" + (token == "$LIB" ? std::string(loader::kLibExpansion) : platform);
        EXPECT_NE(loader::libraryFolderRefusal(folder + "/libc.so.6"), "") << token;
        EXPECT_NE(loader::libraryFolderRefusal(t.path + "/v"), "") << token;  // nor the way to it
        EXPECT_EQ(loader::libraryFolderRefusal(t.path + "/w/libc.so.6"), "") << token;
    }
    // A preloaded file is guarded itself: no write puts anything in its place.
    const std::string preload = t.at("libpre.so");
    t.text("libpre.so", 0644);
    EnvironmentValue value("LD_PRELOAD", preload);
    EXPECT_NE(loader::libraryFolderRefusal(preload), "");
    EXPECT_EQ(loader::libraryFolderRefusal(t.at("beside.txt")), "");
}

// Folders listed in the setting, folders that are not, links in and out of them and folder modes
// all the way up: each path judged as a page's name and as the program's own, and probed.
TEST(JudgeLibrary, TrustedAndUntrustedFoldersLinkChainsAndFolderModes) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    const std::string untrusted = t.folder("untrusted", 0755);
    const std::string lib = t.copy(ACCEPTED_FIXTURE, "trusted/lib.so", 0644);
    t.folder("trusted/below", 0755);
    t.folder("trusted/below/deeper", 0755);
    t.copy(ACCEPTED_FIXTURE, "trusted/below/deeper/lib.so", 0644);
    for (const auto& [folder, mode] : {std::pair<const char*, mode_t>{"open", 0777}, {"group", 0775}, {"sticky", 01777}}) {
        t.folder(std::string("trusted/") + folder, mode);
        t.copy(ACCEPTED_FIXTURE, std::string("trusted/") + folder + "/lib.so", 0644);
    }
    t.copy(ACCEPTED_FIXTURE, "trusted/gw.so", 0664);
    t.copy(ACCEPTED_FIXTURE, "trusted/ow.so", 0646);
    t.text("trusted/text.so", 0644);
    ASSERT_EQ(::mkfifo(t.at("trusted/fifo.so").c_str(), 0644), 0);
    t.folder("trusted/dir.so", 0755);
    const std::string outside = t.copy(ACCEPTED_FIXTURE, "untrusted/lib.so", 0644);
    t.link("lib.so", "trusted/link-in.so");
    t.link(outside, "trusted/link-out.so");
    t.link(lib, "untrusted/link-back.so");
    t.link(t.at("untrusted/link-back.so"), "trusted/chain.so");
    t.link(trusted, "via-link");
    // A folder the setting lists, below one that others can write: they could swap it.
    t.folder("loose", 0777);
    const std::string underLoose = t.folder("loose/trusted", 0755);
    t.copy(ACCEPTED_FIXTURE, "loose/trusted/lib.so", 0644);
    loader_test::LibrarySetting setting(trusted + ":" + underLoose, loader_test::LibrarySetting::Replace);

    struct Case {
        std::string path;
        Kind page;     // judged as a page's name
        Kind program;  // judged as the program's own
        std::string part;  // a part of the page's refusal
        bool elf = true;
    };
    std::vector<Case> cases = {
        {lib, Kind::None, Kind::None, ""},
        {t.at("trusted/below/deeper/lib.so"), Kind::None, Kind::None, ""},
        {t.at("trusted/sticky/lib.so"), Kind::None, Kind::None, ""},
        {t.at("trusted/link-in.so"), Kind::None, Kind::None, ""},
        {t.at("trusted/chain.so"), Kind::None, Kind::None, ""},  // through an untrusted folder, ends inside
        {t.at("untrusted/link-back.so"), Kind::None, Kind::None, ""},
        {t.at("via-link/lib.so"), Kind::None, Kind::None, ""},
        {systemLibraryPath(), Kind::None, Kind::None, ""},
        // Off the code folders, whoever named it.
        {outside, Kind::Untrusted, Kind::Untrusted, kUntrustedText + outside},
        {t.at("trusted/link-out.so"), Kind::Untrusted, Kind::Untrusted,
         kUntrustedText + t.at("trusted/link-out.so") + " (" + outside + ")"},
        {t.at("trusted/gw.so"), Kind::Unsafe, Kind::Unsafe, "library is writable by group or others"},
        {t.at("trusted/ow.so"), Kind::Unsafe, Kind::Unsafe, "library is writable by group or others"},
        {t.at("trusted/open/lib.so"), Kind::Unsafe, Kind::Unsafe,
         "library folder is writable by group or others: " + t.at("trusted/open")},
        {t.at("trusted/group/lib.so"), Kind::Unsafe, Kind::Unsafe,
         "library folder is writable by group or others: " + t.at("trusted/group")},
        {t.at("loose/trusted/lib.so"), Kind::Unsafe, Kind::Unsafe,
         "library folder is writable by group or others: " + t.at("loose")},
        {t.at("trusted/fifo.so"), Kind::Unsafe, Kind::Unsafe, "not a regular file"},
        {t.at("trusted/dir.so"), Kind::Unsafe, Kind::Unsafe, "not a regular file"},
        {t.at("trusted/missing.so"), Kind::Missing, Kind::Missing, "library not found"},
        {"", Kind::Unsafe, Kind::Unsafe, "is empty"},
        {std::string("/lib\0x.so", 9), Kind::Unsafe, Kind::Unsafe, "NUL byte"},
        {"relative/lib.so", Kind::Unsafe, Kind::Unsafe, "not absolute"},
        {"lib.so", Kind::Unsafe, Kind::Unsafe, "not absolute"},
        {t.at("trusted/text.so"), Kind::None, Kind::None, "", false},
    };
    if (::geteuid() == 0) {
        // Tests run as root: hand files and folders to another user.
        const std::string theirs = t.copy(ACCEPTED_FIXTURE, "trusted/theirs.so", 0644);
        const std::string theirFolder = t.folder("trusted/their-folder", 0755);
        t.copy(ACCEPTED_FIXTURE, "trusted/their-folder/lib.so", 0644);
        const std::string theirTop = t.folder("their-top", 0755);
        const std::string inner = t.folder("their-top/inner", 0755);
        t.copy(ACCEPTED_FIXTURE, "their-top/inner/lib.so", 0644);
        for (const std::string& p : {theirs, theirFolder, theirTop}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        ::setenv(loader::kLibraryDirsSetting, (trusted + ":" + underLoose + ":" + inner).c_str(), 1);
        cases.push_back({theirs, Kind::Unsafe, Kind::Unsafe, "library is owned by another user"});
        cases.push_back({theirFolder + "/lib.so", Kind::Unsafe, Kind::Unsafe,
                         "library folder is owned by another user: " + theirFolder});
        cases.push_back({inner + "/lib.so", Kind::Unsafe, Kind::Unsafe,
                         "library folder is owned by another user: " + theirTop});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const loader::Refusal page = loader::judgeLibrary(c.path, Naming::Page);
        EXPECT_EQ(page.kind, c.page) << page.text;
        EXPECT_NE(page.text.find(c.part), std::string::npos) << page.text;
        if (c.page == Kind::None) {
            EXPECT_EQ(page.text, "");
        } else if (c.page == Kind::Untrusted) {
            EXPECT_EQ(page.text, c.part);
        }
        EXPECT_EQ(loader::judgeLibrary(c.path, Naming::Program).kind, c.program);
        loader::Refusal probed;
        EXPECT_EQ(loader::probeLibrary(c.path, Naming::Page, &probed), c.page == Kind::None && c.elf) << probed.text;
        if (c.page == Kind::None && !c.elf) {
            EXPECT_EQ(probed.kind, Kind::Unloadable);
        }
    }
}

TEST(SharedLibrary, LoadsTheJudgedDescriptorAndOnlyWhatTheRulesAllow) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    t.folder("untrusted", 0755);
    const std::string marker = t.at("marker");
    ::setenv("LOADER_FIXTURE_MARKER", marker.c_str(), 1);
    const std::string accepted = t.copy(ACCEPTED_FIXTURE, "trusted/accepted.so", 0644);
    const std::string other = t.copy(REFUSED_FIXTURE, "trusted/other.so", 0644);
    const std::string outside = t.copy(REFUSED_FIXTURE, "untrusted/lib.so", 0644);
    const std::string link = t.link("accepted.so", "trusted/link.so");
    loader_test::LibrarySetting setting(trusted, loader_test::LibrarySetting::Replace);

    loader::SharedLibrary refused;
    loader::Refusal why;
    EXPECT_FALSE(refused.open(outside, Naming::Page, RTLD_NOW, &why));
    EXPECT_EQ(why.kind, Kind::Untrusted);
    EXPECT_EQ(why.text, kUntrustedText + outside);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(refused.symbol("loader_fixture_name"), nullptr);
    EXPECT_EQ(runsOf(marker, "refused"), 0);  // its code never ran
    EXPECT_FALSE(refused.open(t.text("trusted/text.so", 0644), Naming::Page, RTLD_NOW, &why));
    EXPECT_EQ(why.kind, Kind::Unloadable);
    EXPECT_NE(why.text.find(t.at("trusted/text.so")), std::string::npos) << why.text;

    loader::SharedLibrary first;
    ASSERT_TRUE(first.open(accepted, Naming::Page, RTLD_NOW, &why)) << why.text;
    EXPECT_EQ(fixtureName(first), "accepted");
    EXPECT_EQ(runsOf(marker, "accepted"), 1);
    // Loaded where it lies: the dynamic loader knows it by its own path.
    Dl_info info{};
    ASSERT_NE(::dladdr(first.symbol("loader_fixture_name"), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), accepted);
    EXPECT_EQ(loader::loadedFileName(info.dli_fname), accepted);
    EXPECT_EQ(loader::loadedFileName(link.c_str()), accepted);
    EXPECT_EQ(loader::loadedFileName("/usr/lib/other.so"), "/usr/lib/other.so");

    // The same file by another name: the same library, and no further descriptor held.
    const size_t descriptors = openDescriptors();
    loader::SharedLibrary again;
    ASSERT_TRUE(again.open(link, Naming::Page, RTLD_NOW, &why)) << why.text;
    EXPECT_EQ(again.handle(), first.handle());
    EXPECT_EQ(openDescriptors(), descriptors);
    // Another file while the first stays loaded: never mistaken for it, whatever descriptor
    // number it is opened under.
    loader::SharedLibrary second;
    ASSERT_TRUE(second.open(other, Naming::Page, RTLD_NOW, &why)) << why.text;
    EXPECT_EQ(fixtureName(second), "refused");
    EXPECT_NE(second.handle(), first.handle());

    loader::SharedLibrary moved(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(moved.isOpen());
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    ::unsetenv("LOADER_FIXTURE_MARKER");
}

// Loads `name` over and over while another thread turns the link `turned` between a file the
// rules accept and one they refuse. `good` tells whether a loaded library reached the accepted
// file. At least this many loads, and on until both sides of the link were met: on a busy machine
// the turner can sit still for a whole run of loads. The cap only ends a turner that never ran.
struct RaceCounts {
    int loaded = 0, refusals = 0, wrongLoads = 0, other = 0, loads = 0;
};
RaceCounts loadWhileTurning(const std::string& name, const std::string& turned, const std::string& accepted,
                            const std::string& refused, const std::function<bool(const loader::SharedLibrary&)>& good) {
    const std::string next = turned + ".next";
    std::atomic<bool> done{false};
    std::thread turner([&] {
        for (unsigned i = 0; !done.load(); ++i) {
            ::unlink(next.c_str());
            if (::symlink(i % 2 ? accepted.c_str() : refused.c_str(), next.c_str()) == 0)
                ::rename(next.c_str(), turned.c_str());
        }
    });
    constexpr int kLoads = 3000;
    constexpr int kMostLoads = 300000;
    RaceCounts n;
    for (; n.loads < kMostLoads && (n.loads < kLoads || n.loaded == 0 || n.refusals == 0); ++n.loads) {
        loader::SharedLibrary library;
        loader::Refusal why;
        if (library.open(name, Naming::Page, RTLD_NOW, &why)) {
            ++n.loaded;
            n.wrongLoads += !good(library);
        } else if (why.kind == Kind::Untrusted) {
            ++n.refusals;
        } else {
            ++n.other;
            ADD_FAILURE() << why.text;
        }
    }
    done = true;
    turner.join();
    return n;
}

// Every load reached the accepted file and ran its code once; the refused file's code never ran.
void expectOnlyTheAcceptedRan(const RaceCounts& n, const std::string& marker, const char* accepted, const char* refused) {
    EXPECT_EQ(n.wrongLoads, 0);
    EXPECT_EQ(runsOf(marker, refused), 0);
    EXPECT_EQ(runsOf(marker, accepted), n.loaded);
    EXPECT_EQ(n.loaded + n.refusals + n.other, n.loads);
    // Both sides of the link were met, so the race was run.
    EXPECT_GT(n.loaded, 0);
    EXPECT_GT(n.refusals, 0);
}

// A link turned between a library the rules accept and one they refuse, while the same name is
// loaded over and over: the refused file's code must never run. Counted, not timed.
TEST(SharedLibrary, ALinkTurnedDuringLoadsNeverLoadsTheRefusedFile) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    t.folder("untrusted", 0755);
    const std::string marker = t.at("marker");
    const std::string accepted = t.copy(ACCEPTED_FIXTURE, "trusted/accepted.so", 0644);
    const std::string refusedFile = t.copy(REFUSED_FIXTURE, "untrusted/refused.so", 0644);
    const std::string name = t.link(accepted, "trusted/current.so");
    loader_test::LibrarySetting setting(trusted, loader_test::LibrarySetting::Replace);
    ::setenv("LOADER_FIXTURE_MARKER", marker.c_str(), 1);

    const RaceCounts n = loadWhileTurning(name, name, accepted, refusedFile,
                                          [](const loader::SharedLibrary& l) { return fixtureName(l) == "accepted"; });
    ::unsetenv("LOADER_FIXTURE_MARKER");
    expectOnlyTheAcceptedRan(n, marker, "accepted", "refused");
}

// What a fixture chain's top library reached at its bottom: the dependency the dynamic loader linked.
std::string bottomOf(const loader::SharedLibrary& library) {
    using NameFn = const char* (*)();
    auto bottom = reinterpret_cast<NameFn>(library.symbol("loader_fixture_bottom"));
    return bottom ? bottom() : "";
}

// Whether the dynamic loader holds a library known by `name`.
bool loadedAs(const char* name) {
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// A folder holding a library chain as a vendor ships it: the top library and what it needs beside it.
struct Chain {
    std::string top, mid, dep;
};
Chain layChain(const TempFolder& t, const std::string& folder, const char* top = NEEDS_FIXTURE,
               const char* mid = MID_FIXTURE) {
    return Chain{t.copy(top, folder + "/libvendor.so", 0644), t.copy(mid, folder + "/libloader_mid.so", 0644),
                 t.copy(DEP_ACCEPTED_FIXTURE, folder + "/libloader_dep.so", 0644)};
}

// Libraries that need others beside them ($ORIGIN in RUNPATH, or in an RPATH the middle library
// inherits) load, each dependency from the folder the library was judged in; once unloaded, they
// go.
TEST(SharedLibrary, LoadsTheLibrariesItFindsBesideIt) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    const std::string marker = t.at("marker");
    loader_test::LibrarySetting setting(trusted, loader_test::LibrarySetting::Replace);
    ::setenv("LOADER_FIXTURE_MARKER", marker.c_str(), 1);
    struct Case {
        const char* folder;
        const char* top;
        const char* mid;
        const char* topName;
        const char* midName;
    };
    const Case cases[] = {
        {"runpath", NEEDS_FIXTURE, MID_FIXTURE, "needs", "mid"},
        {"rpath", NEEDS_RPATH_FIXTURE, MID_BARE_FIXTURE, "needs-rpath", "mid-bare"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_FALSE(loadedAs("libloader_dep.so"));
        const Chain chain = layChain(t, t.folder(std::string("trusted/") + c.folder, 0755).substr(t.path.size() + 1),
                                     c.top, c.mid);
        {
            loader::SharedLibrary library;
            loader::Refusal why;
            ASSERT_TRUE(library.open(chain.top, Naming::Page, RTLD_NOW, &why)) << why.text;
            EXPECT_EQ(bottomOf(library), "dep-accepted");
            EXPECT_EQ(loader::judgeLibrary(chain.top, Naming::Page).kind, Kind::None);
            EXPECT_TRUE(loader::probeLibrary(chain.top, Naming::Page));
            // Each one loaded where it was judged.
            Dl_info info{};
            ASSERT_NE(::dladdr(library.symbol("loader_dep_bottom"), &info), 0);
            EXPECT_EQ(std::string(info.dli_fname), chain.dep);
            EXPECT_EQ(loader::loadedFileName(info.dli_fname), chain.dep);
            // Loaded again while it is loaded: the same library, no code run twice.
            loader::SharedLibrary again;
            ASSERT_TRUE(again.open(chain.top, Naming::Page, RTLD_NOW, &why)) << why.text;
            EXPECT_EQ(again.handle(), library.handle());
        }
        EXPECT_EQ(runsOf(marker, "dep-accepted"), 1);
        EXPECT_EQ(runsOf(marker, c.midName), 1);
        EXPECT_EQ(runsOf(marker, c.topName), 1);
        EXPECT_FALSE(loadedAs("libloader_dep.so"));
        ::unlink(marker.c_str());
    }
    ::unsetenv("LOADER_FIXTURE_MARKER");
}

// A library beside another is judged like the library itself, and a refusal says which one and
// who needs it; nothing of the chain runs.
TEST(SharedLibrary, DependenciesAreJudgedLikeTheLibrary) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    t.folder("untrusted", 0755);
    const std::string open = t.folder("trusted/open", 0777);
    const std::string outside = t.copy(DEP_ACCEPTED_FIXTURE, "untrusted/libloader_dep.so", 0644);
    const std::string loose = t.copy(DEP_ACCEPTED_FIXTURE, "trusted/open/libloader_dep.so", 0644);
    const std::string marker = t.at("marker");
    loader_test::LibrarySetting setting(trusted, loader_test::LibrarySetting::Replace);
    ::setenv("LOADER_FIXTURE_MARKER", marker.c_str(), 1);

    struct Case {
        std::string name;
        std::function<void(const Chain&)> spoil;
        Kind page;
        Kind program;
        std::string text;  // the page's refusal, with {dep} and {mid} for the case's paths
    };
    std::vector<Case> cases = {
        {"group-writable", [](const Chain& c) { ::chmod(c.dep.c_str(), 0664); }, Kind::Unsafe, Kind::Unsafe,
         "library is writable by group or others: {dep} (needed by {mid})"},
        {"link-outside",
         [&](const Chain& c) { ::unlink(c.dep.c_str()); ::symlink(outside.c_str(), c.dep.c_str()); },
         Kind::Untrusted, Kind::Untrusted,
         std::string(kUntrustedText) + "{dep} (" + outside + ") (needed by {mid})"},
        {"link-into-open-folder",
         [&](const Chain& c) { ::unlink(c.dep.c_str()); ::symlink(loose.c_str(), c.dep.c_str()); },
         Kind::Unsafe, Kind::Unsafe, "library folder is writable by group or others: " + open + " (needed by {mid})"},
        {"fifo", [](const Chain& c) { ::unlink(c.dep.c_str()); ::mkfifo(c.dep.c_str(), 0644); }, Kind::Unsafe,
         Kind::Unsafe, "library is not a regular file: {dep} (needed by {mid})"},
        {"text",
         [](const Chain& c) { std::ofstream(c.dep, std::ios::trunc) << "not a library\n"; },
         Kind::Unloadable, Kind::Unloadable, "library dependency is not a shared library of this machine: {dep}"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"theirs", [](const Chain& c) { ASSERT_EQ(::chown(c.dep.c_str(), 65534, 65534), 0); },
                         Kind::Unsafe, Kind::Unsafe, "library is owned by another user: {dep} (needed by {mid})"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.folder("trusted/" + c.name, 0755);
        const Chain chain = layChain(t, "trusted/" + c.name);
        c.spoil(chain);
        std::string text = c.text;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dep}", chain.dep}, {"{mid}", chain.mid}}) {
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        }
        const loader::Refusal page = loader::judgeLibrary(chain.top, Naming::Page);
        EXPECT_EQ(page.kind, c.page);
        EXPECT_EQ(page.text, text);
        EXPECT_EQ(loader::judgeLibrary(chain.top, Naming::Program).kind, c.program);
        EXPECT_FALSE(loader::probeLibrary(chain.top, Naming::Page));
        loader::SharedLibrary library;
        loader::Refusal why;
        EXPECT_FALSE(library.open(chain.top, Naming::Page, RTLD_NOW, &why));
        EXPECT_EQ(why.text, text);
    }
    // Under another SONAME it is still the file plain dlopen would load: judged sound, and here
    // the dynamic loader finds it lacks what the library above needs and says so.
    const Chain renamed = layChain(t, t.folder("trusted/other-soname", 0755).substr(t.path.size() + 1));
    ::unlink(renamed.dep.c_str());
    t.copy(ACCEPTED_FIXTURE, "trusted/other-soname/libloader_dep.so", 0644);
    EXPECT_EQ(loader::judgeLibrary(renamed.top, Naming::Page).text, "");
    {
        loader::SharedLibrary library;
        loader::Refusal why;
        EXPECT_FALSE(library.open(renamed.top, Naming::Page, RTLD_NOW, &why));
        EXPECT_EQ(why.kind, Kind::Unloadable);
        EXPECT_NE(why.text.find("loader_dep_bottom"), std::string::npos) << why.text;
    }
    // Not beside it, nor in the system's folders: found nowhere judged, the load fails saying so,
    // and the dynamic loader is never left to search on its own.
    const Chain missing = layChain(t, t.folder("trusted/missing", 0755).substr(t.path.size() + 1));
    ::unlink(missing.dep.c_str());
    const std::string notFound = "library dependency not found: libloader_dep.so (needed by " + missing.mid + ")";
    EXPECT_EQ(loader::judgeLibrary(missing.top, Naming::Page).text, notFound);
    EXPECT_EQ(loader::judgeLibrary(missing.top, Naming::Page).kind, Kind::Missing);
    loader::SharedLibrary library;
    loader::Refusal why;
    EXPECT_FALSE(library.open(missing.top, Naming::Page, RTLD_NOW, &why));
    EXPECT_EQ(why.kind, Kind::Missing);
    EXPECT_EQ(why.text, notFound);
    ::unsetenv("LOADER_FIXTURE_MARKER");
    for (const char* name : {"dep-accepted", "mid", "needs"}) EXPECT_EQ(runsOf(marker, name), 0) << name;
}

}  // namespace

// Under the system's library folders a page-named library is root's alone: one that the running
// user owns, or that lies in a folder the user owns or anyone may write (sticky or not), may be a
// file a page had a host write. A folder the setting lists keeps the ordinary rules, and the
// program's own libraries are judged as before. Judged as another user than root, in a folder made
// under /opt for the test: only root can make one there.
TEST(JudgeLibrary, UnderSystemFoldersOnlyRootsOwnLibrariesLoad) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder under /opt";
    constexpr uid_t kUser = 65534;
    char name[] = "/opt/loader-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::string top = name;
    TempFolder cleanup;
    cleanup.path = top;  // removed with the test
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    cleanup.folder("user", 0755);
    const std::string theirs = cleanup.copy(ACCEPTED_FIXTURE, "user/lib.so", 0644);
    cleanup.folder("rooted", 0755);
    const std::string usersFile = cleanup.copy(ACCEPTED_FIXTURE, "rooted/users.so", 0644);
    const std::string rootsFile = cleanup.copy(ACCEPTED_FIXTURE, "rooted/roots.so", 0644);
    cleanup.folder("sticky", 01777);
    const std::string inSticky = cleanup.copy(ACCEPTED_FIXTURE, "sticky/lib.so", 0644);
    cleanup.folder("listed", 0755);
    const std::string listed = cleanup.copy(ACCEPTED_FIXTURE, "listed/lib.so", 0644);
    for (const std::string& p : {cleanup.at("user"), theirs, usersFile, cleanup.at("listed"), listed})
        ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    loader_test::LibrarySetting setting(cleanup.at("listed"), loader_test::LibrarySetting::Replace);

    struct Case {
        std::string path;
        Kind page;
        std::string part;
    };
    const std::vector<Case> cases = {
        {theirs, Kind::Unsafe, "library in a system library folder is not owned by root: " + theirs},
        {usersFile, Kind::Unsafe, "library in a system library folder is not owned by root: " + usersFile},
        {rootsFile, Kind::None, ""},
        {inSticky, Kind::Unsafe, "library folder is writable by group or others: " + cleanup.at("sticky")},
        {listed, Kind::None, ""},
    };
    // Judged by a child running as that user; each answer comes back as a line.
    const ChildAnswer answers = answerOfChild([&](int out) {
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
        std::string lines;
        for (const Case& c : cases) {
            const loader::Refusal page = loader::judgeLibrary(c.path, Naming::Page);
            const loader::Refusal program = loader::judgeLibrary(c.path, Naming::Program);
            lines += std::to_string(static_cast<int>(page.kind)) + " " + std::to_string(static_cast<int>(program.kind)) +
                     " " + page.text + "\n";
        }
        sendAll(out, lines);
    });
    ASSERT_TRUE(answers.clean()) << answers.status;
    std::istringstream lines(answers.text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int page = -1, program = -1;
        std::string text;
        lines >> page >> program;
        std::getline(lines, text);
        if (!text.empty() && text.front() == ' ') text.erase(0, 1);
        EXPECT_EQ(page, static_cast<int>(c.page)) << text;
        EXPECT_EQ(text, c.part);
        // As the program's own library the user's file, and a sticky folder, are as good as before.
        EXPECT_EQ(program, static_cast<int>(Kind::None));
    }
}

namespace {

// Builds a small library with the C compiler, as a vendor's build would: `name` is what its code
// records when it runs and what loader_case_bottom() answers at the bottom of what it needs.
class CaseBuilder {
public:
    explicit CaseBuilder(const TempFolder& t) : t_(t) {
        source_ = t.at("case.c");
        std::ofstream(source_) << R"(#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void ran(void) {
    const char* marker = getenv("LOADER_FIXTURE_MARKER");
    FILE* file = marker ? fopen(marker, "a") : NULL;
    if (!file) return;
    fputs(CASE_NAME "\n", file);
    fclose(file);
}
#ifdef CASE_NEEDS
const char* loader_case_dep(void);
const char* loader_case_bottom(void) { return loader_case_dep(); }
#else
const char* loader_case_dep(void) { return CASE_NAME; }
#endif
)";
    }
    // Builds `out` from the source; `options` go to the compiler after it (libraries to link, -Wl,...).
    void build(const std::string& out, const std::string& name, bool needs, std::vector<std::string> options) const {
        std::vector<std::string> args = {C_COMPILER, "-shared", "-fPIC", "-o", out, "-DCASE_NAME=\"" + name + "\"",
                                         source_, "-Wl,--no-as-needed"};
        if (needs) args.insert(args.begin() + 5, "-DCASE_NEEDS");
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot build " << out;
    }

private:
    const TempFolder& t_;
    std::string source_;
};

std::string caseBottom(const loader::SharedLibrary& library) {
    using NameFn = const char* (*)();
    auto bottom = reinterpret_cast<NameFn>(library.symbol("loader_case_bottom"));
    return bottom ? bottom() : "";
}

#if defined(__x86_64__)
constexpr const char* kLibFolder = "lib/x86_64-linux-gnu";
#elif defined(__i386__)
constexpr const char* kLibFolder = "lib/i386-linux-gnu";
#else
constexpr const char* kLibFolder = "lib/aarch64-linux-gnu";
#endif

}  // namespace

// Every file the dynamic loader would open for a page-named library: through a needed path, a
// RUNPATH or RPATH entry of any kind, or $ORIGIN however it climbs. Each case either loads from the
// files judged (the judged dependency's code is what ran) or is refused with a reason that names
// the entry; a file planted where a world-writable folder or the current folder would have given
// it to the dynamic loader never runs. Libraries without a SONAME, found through $LIB or needing
// each other load as plain dlopen loads them.
TEST(SharedLibrary, EveryFileTheDynamicLoaderWouldOpenIsJudged) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    const std::string open = t.folder("open", 0777);
    const std::string shared = t.folder("shared", 01777);
    const std::string here = t.folder("here", 0755);  // the current folder while loading
    const std::string build = t.folder("build", 0755);
    const std::string marker = t.at("marker");
    loader_test::LibrarySetting setting(trusted, loader_test::LibrarySetting::Replace);
    const CaseBuilder builder(t);
    // What a page could have had written in a folder others can write, or in the current folder.
    builder.build(open + "/libdep.so", "dep-planted", false, {});
    builder.build(here + "/libdep.so", "dep-planted", false, {});
    builder.build(open + "/libplanted.so", "dep-planted", false, {});
    ::chmod((open + "/libdep.so").c_str(), 0644);
    ::chmod((open + "/libplanted.so").c_str(), 0644);
    // The judged dependency, built without a SONAME as a bare "gcc -shared" builds it.
    builder.build(build + "/libdep.so", "dep-judged", false, {});
    const std::string linkDep = "-L" + build;  // with -ldep: needed as "libdep.so"

    struct Case {
        std::string name;
        // Lays the case out in `folder` (in the listed folder); answers the library to load.
        std::function<std::string(const std::string& folder)> lay;
        Kind kind;         // Kind::None: it loads, and the judged dependency is what ran
        std::string text;  // the refusal, {folder} standing for the case's folder
    };
    auto top = [&](const std::string& folder, std::vector<std::string> options) {
        builder.build(folder + "/libtop.so", "top", true, std::move(options));
        return folder + "/libtop.so";
    };
    auto copyDep = [&](const std::string& folder) {
        ::mkdir(folder.c_str(), 0755);
        std::ifstream in(build + "/libdep.so", std::ios::binary);
        std::ofstream(folder + "/libdep.so", std::ios::binary) << in.rdbuf();
        ::chmod((folder + "/libdep.so").c_str(), 0644);
    };
    auto runpath = [](const std::string& entry) { return "-Wl,--enable-new-dtags,-rpath," + entry; };
    const std::string openRelative = open.substr(1);  // the open folder from "/"
    const std::vector<Case> cases = {
        {"no-soname",
         [&](const std::string& f) { copyDep(f); return top(f, {linkDep, "-ldep", runpath("$ORIGIN")}); }, Kind::None, ""},
        {"lib-token",
         [&](const std::string& f) {
             const std::string lib = f + "/" + kLibFolder;
             ::mkdir((f + "/lib").c_str(), 0755);
             copyDep(lib);
             return top(f, {linkDep, "-ldep", runpath("$ORIGIN/$LIB")});
         },
         Kind::None, ""},
        {"cycle",
         [&](const std::string& f) {
             // libtop.so and libdep.so need each other, each found beside the other.
             const std::string first = top(f, {linkDep, "-ldep", runpath("$ORIGIN"), "-Wl,-soname,libtop.so"});
             builder.build(f + "/libdep.so", "dep-judged", false,
                           {first, runpath("$ORIGIN"), "-Wl,-soname,libdep.so"});
             ::chmod((f + "/libdep.so").c_str(), 0644);
             return top(f, {f + "/libdep.so", runpath("$ORIGIN"), "-Wl,-soname,libtop.so"});
         },
         Kind::None, ""},
        {"origin-climbing",
         [&](const std::string& f) {
             // Three folders up and down again, beside the library's own folders.
             copyDep(f + "/lib");
             const std::string deep = f + "/a";
             ::mkdir(deep.c_str(), 0755);
             ::mkdir((deep + "/b").c_str(), 0755);
             ::mkdir((deep + "/b/c").c_str(), 0755);
             return top(deep + "/b/c", {linkDep, "-ldep", runpath("$ORIGIN/../../../lib")});
         },
         Kind::None, ""},
        {"origin-climbing-to-the-open-folder",
         [&](const std::string& f) {
             // Three folders up from the library's own folder is the case's folder: the open
             // folder's path below it is nowhere, and the name is found nowhere else either.
             const std::string deep = f + "/a";
             ::mkdir(deep.c_str(), 0755);
             ::mkdir((deep + "/b").c_str(), 0755);
             ::mkdir((deep + "/b/c").c_str(), 0755);
             return top(deep + "/b/c", {linkDep, "-ldep", runpath("$ORIGIN/../../../" + openRelative)});
         },
         Kind::Missing, "library dependency not found: libdep.so (needed by {folder}/a/b/c/libtop.so)"},
        {"absolute-needed",
         [&](const std::string& f) {
             copyDep(f + "/deps");
             return top(f, {f + "/deps/libdep.so"});
         },
         Kind::None, ""},
        {"absolute-needed-in-an-open-folder",
         [&](const std::string& f) { return top(f, {open + "/libdep.so"}); }, Kind::Unsafe,
         "library folder is writable by group or others: " + open + " (needed by {folder}/libtop.so as " + open +
             "/libdep.so)"},
        {"relative-needed",
         [&](const std::string& f) {
             return top(f, {"./libdep.so"});
         },
         Kind::Unsafe,
         "library needs another by a path that is relative to the current folder: ./libdep.so (needed by "
         "{folder}/libtop.so)"},
        {"runpath-dot",
         [&](const std::string& f) { return top(f, {linkDep, "-ldep", runpath(".")}); }, Kind::Unsafe,
         "library search path entry is relative to the current folder: \".\" (RUNPATH of {folder}/libtop.so)"},
        {"rpath-empty-entry-never-reached",
         [&](const std::string& f) {
             // Found beside it first: the current folder the empty entry names is never searched.
             copyDep(f);
             return top(f, {linkDep, "-ldep", "-Wl,--disable-new-dtags,-rpath,$ORIGIN:"});
         },
         Kind::None, ""},
        {"rpath-empty-entry",
         [&](const std::string& f) {
             copyDep(f);
             return top(f, {linkDep, "-ldep", "-Wl,--disable-new-dtags,-rpath,:$ORIGIN"});
         },
         Kind::Unsafe,
         "library search path entry is relative to the current folder: \"\" (RPATH of {folder}/libtop.so)"},
        {"runpath-off-the-code-folders",
         [&](const std::string& f) { return top(f, {linkDep, "-ldep", runpath(build)}); }, Kind::Untrusted,
         "library search folder is not in a system library folder or a folder listed in TANDRIL_LIBRARY_DIRS: " +
             build + " (RUNPATH of {folder}/libtop.so)"},
        {"runpath-off-the-code-folders-after-the-one-it-is-found-in",
         [&](const std::string& f) {
             copyDep(f);
             return top(f, {linkDep, "-ldep", runpath("$ORIGIN:" + build)});
         },
         Kind::None, ""},
        {"auxiliary-filtee-in-an-open-folder",
         [&](const std::string& f) {
             copyDep(f);
             return top(f, {linkDep, "-ldep", runpath("$ORIGIN"), "-Wl,--auxiliary=" + open + "/libdep.so"});
         },
         Kind::Unsafe,
         "library folder is writable by group or others: " + open + " (needed by {folder}/libtop.so as " + open +
             "/libdep.so)"},
        {"filtee-through-an-open-folder",
         [&](const std::string& f) {
             copyDep(f);
             return top(f, {linkDep, "-ldep", runpath("$ORIGIN:" + open), "-Wl,--filter=libplanted.so"});
         },
         Kind::Unsafe, "library folder is writable by group or others: " + open + " (RUNPATH of {folder}/libtop.so)"},
        {"filtee-found-nowhere",
         [&](const std::string& f) {
             copyDep(f);
             return top(f, {linkDep, "-ldep", runpath("$ORIGIN"), "-Wl,--filter=libnowhere.so"});
         },
         Kind::Missing, "library filtee not found: libnowhere.so (needed by {folder}/libtop.so)"},
        {"auxiliary-filtee-found-nowhere",
         [&](const std::string& f) {
             copyDep(f);
             return top(f, {linkDep, "-ldep", runpath("$ORIGIN"), "-Wl,--auxiliary=libnowhere.so"});
         },
         Kind::None, ""},
        {"runpath-open-folder",
         [&](const std::string& f) { return top(f, {linkDep, "-ldep", runpath(open)}); }, Kind::Unsafe,
         "library folder is writable by group or others: " + open + " (RUNPATH of {folder}/libtop.so)"},
        {"runpath-missing-folder-in-a-sticky-folder",
         [&](const std::string& f) { return top(f, {linkDep, "-ldep", runpath(shared + "/not-yet")}); }, Kind::Unsafe,
         "library search folder does not exist and others may make it in: " + shared +
             " (RUNPATH of {folder}/libtop.so)"},
        {"runpath-absolute",
         [&](const std::string& f) {
             copyDep(f + "/vendor");
             return top(f, {linkDep, "-ldep", runpath(f + "/vendor")});
         },
         Kind::None, ""},
        {"runpath-absolute-group-writable-dependency",
         [&](const std::string& f) {
             copyDep(f + "/vendor");
             ::chmod((f + "/vendor/libdep.so").c_str(), 0664);
             return top(f, {linkDep, "-ldep", runpath(f + "/vendor")});
         },
         Kind::Unsafe, "library is writable by group or others: {folder}/vendor/libdep.so (needed by {folder}/libtop.so)"},
        {"runpath-platform",
         [&](const std::string& f) { return top(f, {linkDep, "-ldep", runpath("$ORIGIN/$PLATFORM")}); }, Kind::Unsafe,
         "library search path entry names $PLATFORM, a folder the processor chooses: \"$ORIGIN/$PLATFORM\" (RUNPATH "
         "of {folder}/libtop.so)"},
        {"runpath-origin-inside",
         [&](const std::string& f) { return top(f, {linkDep, "-ldep", runpath(f + "/$ORIGIN")}); }, Kind::Unsafe,
         "library search path entry names $ORIGIN other than at its start: \"{folder}/$ORIGIN\" (RUNPATH of "
         "{folder}/libtop.so)"},
    };
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(here.c_str()), 0);
    ::setenv("LOADER_FIXTURE_MARKER", marker.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = t.folder("trusted/" + c.name, 0755);
        const std::string library = c.lay(folder);
        ::chmod(library.c_str(), 0644);
        std::string text = c.text;
        for (size_t at; (at = text.find("{folder}")) != std::string::npos;) text.replace(at, 8, folder);
        ::unlink(marker.c_str());
        const loader::Refusal judged = loader::judgeLibrary(library, Naming::Page);
        loader::SharedLibrary loaded;
        loader::Refusal why;
        const bool opened = loaded.open(library, Naming::Page, RTLD_NOW, &why);
        EXPECT_EQ(runsOf(marker, "dep-planted"), 0);
        if (c.kind == Kind::None) {
            EXPECT_EQ(judged.text, "");
            EXPECT_TRUE(opened) << why.text;
            EXPECT_EQ(caseBottom(loaded), "dep-judged");
            EXPECT_EQ(runsOf(marker, "dep-judged"), 1);
            EXPECT_EQ(runsOf(marker, "top"), 1);
        } else {
            EXPECT_EQ(judged.kind, c.kind) << judged.text;
            EXPECT_EQ(judged.text, text);
            EXPECT_FALSE(opened);
            EXPECT_EQ(why.text, text);
            EXPECT_EQ(runsOf(marker, "top"), 0);
        }
    }
    ::unsetenv("LOADER_FIXTURE_MARKER");
    ASSERT_EQ(::chdir(previous), 0);
}

// A library without a RUNPATH is searched, after its own RPATH, through the RPATH of the program
// that loads it. A folder named there that others can write is refused, naming it and the
// program; a file found there is judged like the library.
TEST(SharedLibrary, TheLoadingProgramsRpathIsJudgedToo) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    const std::string build = t.folder("build", 0755);
    const std::string marker = t.at("marker");
    const CaseBuilder builder(t);
    builder.build(build + "/libdep.so", "dep-judged", false, {});
    builder.build(trusted + "/libtop.so", "top", true, {"-L" + build, "-ldep"});
    ::chmod((trusted + "/libtop.so").c_str(), 0644);
    const std::string probe = realFolder(RPATH_PROBE);
    const std::string folder = probe.substr(0, probe.rfind('/')) + "/loader-rpath-probe";
    TempFolder cleanup;
    cleanup.path = folder;  // removed with the test
    ::mkdir(folder.c_str(), 0755);
    builder.build(folder + "/libdep.so", "dep-beside-the-program", false, {});
    ::chmod((folder + "/libdep.so").c_str(), 0644);
    loader_test::LibrarySetting setting(trusted, loader_test::LibrarySetting::Replace);
    ::setenv("LOADER_FIXTURE_MARKER", marker.c_str(), 1);

    auto run = [&] {
        std::string out = answerOfChild([&](int out) {
                              ::dup2(out, 1);
                              ::execl(probe.c_str(), probe.c_str(), (trusted + "/libtop.so").c_str(),
                                      static_cast<char*>(nullptr));
                              ::_exit(127);
                          }).text;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(run(), "library folder is writable by group or others: " + folder + " (RPATH of " + probe + ")");
    EXPECT_EQ(runsOf(marker, "dep-beside-the-program"), 0);
    EXPECT_EQ(runsOf(marker, "top"), 0);
    // Below the program's own folder, a code folder no page can write: found there, as plain
    // dlopen finds it.
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(run(), "loaded");
    ::unsetenv("LOADER_FIXTURE_MARKER");
    EXPECT_EQ(runsOf(marker, "dep-beside-the-program"), 1);
    EXPECT_EQ(runsOf(marker, "top"), 1);
}

// LD_LIBRARY_PATH as the dynamic loader reads it: an empty entry names the current folder, which
// refuses a library only when a name would be searched through it. A library whose needs are
// loaded already, or found through its RPATH before LD_LIBRARY_PATH, loads; one whose RUNPATH
// comes after it is refused, and a planted file in the current folder never runs.
TEST(SharedLibrary, AnEmptyLibraryPathEntryRefusesOnlyWhatWouldBeSearchedThroughIt) {
    TempFolder t;
    const std::string trusted = t.folder("trusted", 0755);
    const std::string here = t.folder("here", 0755);
    const std::string build = t.folder("build", 0755);
    const std::string marker = t.at("marker");
    loader_test::LibrarySetting setting(trusted, loader_test::LibrarySetting::Replace);
    const CaseBuilder builder(t);
    builder.build(here + "/libdep.so", "dep-planted", false, {});
    builder.build(build + "/libdep.so", "dep-judged", false, {});
    const std::string plain = t.copy(ACCEPTED_FIXTURE, "trusted/plain.so", 0644);
    t.folder("trusted/rpath", 0755);
    t.copy(build + "/libdep.so", "trusted/rpath/libdep.so", 0644);
    builder.build(trusted + "/rpath/libtop.so", "top", true,
                  {"-L" + build, "-ldep", "-Wl,--disable-new-dtags,-rpath,$ORIGIN"});
    t.folder("trusted/runpath", 0755);
    t.copy(build + "/libdep.so", "trusted/runpath/libdep.so", 0644);
    builder.build(trusted + "/runpath/libtop.so", "top", true,
                  {"-L" + build, "-ldep", "-Wl,--enable-new-dtags,-rpath,$ORIGIN"});
    for (const char* library : {"trusted/rpath/libtop.so", "trusted/runpath/libtop.so"})
        ::chmod(t.at(library).c_str(), 0644);
    struct Case {
        std::string library;
        std::string setting;
        std::string refusal;  // empty: it loads
    };
    const std::string entry = "library search path entry is relative to the current folder: ";
    const std::vector<Case> cases = {
        {plain, ":/nonexistent", ""},
        {plain, "", ""},
        {trusted + "/rpath/libtop.so", ":" + trusted, ""},
        {trusted + "/runpath/libtop.so", "", ""},
        {trusted + "/runpath/libtop.so", ":" + trusted, entry + "\"\" (LD_LIBRARY_PATH)"},
        {trusted + "/runpath/libtop.so", trusted + "::", entry + "\"\" (LD_LIBRARY_PATH)"},
        {trusted + "/runpath/libtop.so", "relative", entry + "\"relative\" (LD_LIBRARY_PATH)"},
    };
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(here.c_str()), 0);
    ::setenv("LOADER_FIXTURE_MARKER", marker.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library + " with LD_LIBRARY_PATH=" + c.setting);
        // Read by the walk alone: this process's dynamic loader took its value when it started.
        EnvironmentValue libraryPath("LD_LIBRARY_PATH", c.setting);
        loader::SharedLibrary loaded;
        loader::Refusal why;
        EXPECT_EQ(loaded.open(c.library, Naming::Page, RTLD_NOW, &why), c.refusal.empty()) << why.text;
        EXPECT_EQ(why.text, c.refusal);
    }
    ::unsetenv("LOADER_FIXTURE_MARKER");
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(runsOf(marker, "dep-planted"), 0);
}

// A vendor's library loaded where it lies finds its own files as plain dlopen finds them: dladdr
// names its real folder, the plugin it opens later at $ORIGIN/../plugins is its own, and a
// companion it opens later by name comes through its RUNPATH $ORIGIN.
TEST(SharedLibrary, AVendorsLibraryFindsItsPluginsAndCompanionsInItsOwnFolders) {
    TempFolder t;
    const std::string vendor = t.folder("vendor", 0755);
    t.folder("vendor/lib", 0755);
    t.folder("vendor/plugins", 0755);
    const std::string marker = t.at("marker");
    loader_test::LibrarySetting setting(vendor, loader_test::LibrarySetting::Replace);
    const std::string source = t.at("vendor.c");
    std::ofstream(source) << R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
static char where[4096];
const char* vendor_folder(void) {
    Dl_info info;
    if (!dladdr((void*)&vendor_folder, &info) || !info.dli_fname) return "";
    snprintf(where, sizeof where, "%s", info.dli_fname);
    char* slash = strrchr(where, '/');
    if (slash) *slash = 0;
    return where;
}
static const char* named(void* handle, const char* symbol) {
    const char* (*name)(void) = handle ? (const char* (*)(void))dlsym(handle, symbol) : NULL;
    return name ? name() : dlerror();
}
const char* vendor_plugin(void) {
    char path[4200];
    snprintf(path, sizeof path, "%s/../plugins/libplugin.so", vendor_folder());
    return named(dlopen(path, RTLD_NOW), "loader_fixture_name");
}
const char* vendor_companion(void) { return named(dlopen("libloader_dep.so", RTLD_NOW), "loader_dep_bottom"); }
)";
    const std::string library = vendor + "/lib/libvendor.so";
    {
        const std::vector<std::string> args = {C_COMPILER, "-shared", "-fPIC", "-o", library, source, "-ldl",
                                               "-Wl,--enable-new-dtags,-rpath,$ORIGIN"};
        const ChildAnswer built = answerOfChild([&](int) {
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        });
        ASSERT_TRUE(built.clean()) << "cannot build " << library;
    }
    ::chmod(library.c_str(), 0644);
    t.copy(ACCEPTED_FIXTURE, "vendor/plugins/libplugin.so", 0644);
    t.copy(DEP_ACCEPTED_FIXTURE, "vendor/lib/libloader_dep.so", 0644);

    loader::SharedLibrary loaded;
    loader::Refusal why;
    ASSERT_TRUE(loaded.open(library, Naming::Page, RTLD_NOW, &why)) << why.text;
    using NameFn = const char* (*)();
    auto call = [&](const char* symbol) {
        auto fn = reinterpret_cast<NameFn>(loaded.symbol(symbol));
        return fn ? std::string(fn()) : std::string("no ") + symbol;
    };
    EXPECT_EQ(call("vendor_folder"), vendor + "/lib");
    EXPECT_EQ(call("vendor_plugin"), "accepted");
    EXPECT_EQ(call("vendor_companion"), "dep-accepted");
}

// A vendor's bare name is looked for as the dynamic loader looks for it, in code folders alone:
// LD_LIBRARY_PATH's folders (the current folder an empty entry names refuses the search), then
// the system's own folders; found nowhere, it says so.
TEST(FindByName, LooksInTheLibraryPathThenTheSystemsFoldersAndNowhereElse) {
    TempFolder t;
    const std::string searched = t.folder("searched", 0755);
    const std::string here = t.folder("here", 0755);
    t.copy(ACCEPTED_FIXTURE, "searched/libvendor-module.so", 0644);
    t.copy(REFUSED_FIXTURE, "here/libvendor-module.so", 0644);
    // The C library this process runs with, by any name the system's folders give it.
    const std::string system = "{libc}";
    struct Case {
        std::string setting;
        std::string name;
        std::string found;
        Kind kind;
        std::string text;
    };
    const std::string entry = "library search path entry is relative to the current folder: ";
    const std::vector<Case> cases = {
        {searched, "libvendor-module.so", searched + "/libvendor-module.so", Kind::None, ""},
        {"/nonexistent:" + searched, "libvendor-module.so", searched + "/libvendor-module.so", Kind::None, ""},
        {"", "libc.so.6", system, Kind::None, ""},
        {searched, "libc.so.6", system, Kind::None, ""},
        {":" + searched, "libvendor-module.so", "", Kind::Unsafe, entry + "\"\" (LD_LIBRARY_PATH)"},
        {"here", "libvendor-module.so", "", Kind::Unsafe, entry + "\"here\" (LD_LIBRARY_PATH)"},
        {"", "libvendor-module.so", "", Kind::Missing, "library not found in LD_LIBRARY_PATH or the system's library folders: libvendor-module.so"},
        {searched, "../searched/libvendor-module.so", "", Kind::Unsafe,
         "library name is no bare file name: ../searched/libvendor-module.so"},
    };
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(t.path.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " with LD_LIBRARY_PATH=" + c.setting);
        EnvironmentValue libraryPath("LD_LIBRARY_PATH", c.setting);
        loader::Refusal why;
        const std::string found = loader::findByName(c.name, &why);
        if (c.found == system) {
            EXPECT_EQ(realFolder(found), realFolder(systemLibraryPath()));
        } else {
            EXPECT_EQ(found, c.found);
        }
        EXPECT_EQ(why.kind, c.kind);
        EXPECT_EQ(why.text, c.text);
    }
    {
        EnvironmentValue libraryPath("LD_LIBRARY_PATH", searched);
        loader::SharedLibrary library;
        loader::Refusal why;
        ASSERT_TRUE(library.openByName("libvendor-module.so", Naming::Program, RTLD_NOW, &why)) << why.text;
        EXPECT_EQ(fixtureName(library), "accepted");
    }
    ASSERT_EQ(::chdir(previous), 0);
}
