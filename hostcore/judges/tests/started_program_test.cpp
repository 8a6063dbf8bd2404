#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "served_user.h"
#include "started_program.h"
#include "tests/library_setting.h"

namespace {

using loader::StartRule;

class Folder {
public:
    Folder() {
        char made[] = "/tmp/started-program-XXXXXX";
        if (::mkdtemp(made)) path_ = made;
    }
    ~Folder() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0755) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void copyFile(const std::string& from, const std::string& to) {
    writeFile(to, readFile(from));
}

// Starts what `start` holds as a host's child does (held at its descriptor), waiting for it.
int startAndWait(const loader::HeldStart& start) {
    std::vector<std::string> words = start.argv;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int held = start.file.get();
        if (held != loader::kHeldStartDescriptor &&
            ::dup3(held, loader::kHeldStartDescriptor, O_CLOEXEC) != loader::kHeldStartDescriptor)
            ::_exit(126);
        loader::startHeld(argv.data(), envp);
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

// A script starts through the interpreter its first line names, as the kernel starts one: the
// interpreter held, the script named by its path (where it finds itself), a level at a time.
TEST(StartedProgram, AScriptStartsThroughTheInterpreterItsFirstLineNames) {
    Folder dir;
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.at("inner"), "#!/bin/sh -e\necho inner\n");
    struct Row {
        const char* head;
        std::vector<std::string> leading;  // before the script's path
    };
    const std::vector<Row> rows{
        {"#!/bin/sh\n", {"/bin/sh"}},
        {"#! \t/bin/sh   -x -e \t\nexit 0\n", {"/bin/sh", "-x -e"}},
        {"#!/usr/bin/env sh\n", {"/usr/bin/env", "sh"}},
        {"#!/bin/sh", {"/bin/sh"}},  // no line end in a short file
    };
    for (const Row& row : rows) {
        const std::string script = dir.at("script");
        writeFile(script, row.head);
        const loader::HeldStart start = loader::holdStart(script, {"a b", ""}, StartRule{}, "runs");
        ASSERT_GE(start.file.get(), 0) << row.head << start.refusal;
        std::vector<std::string> expected = row.leading;
        expected.insert(expected.end(), {script, "a b", ""});
        EXPECT_EQ(start.argv, expected) << row.head;
    }
    // An interpreter that is a script itself: its own interpreter in turn.
    writeFile(dir.at("outer"), "#!" + dir.at("inner") + " x\n");
    const loader::HeldStart nested = loader::holdStart(dir.at("outer"), {"a"}, StartRule{}, "runs");
    EXPECT_EQ(nested.argv, (std::vector<std::string>{"/bin/sh", "-e", dir.at("inner"), "x", dir.at("outer"), "a"}));
    // A program is itself, and so is a line the kernel would refuse (a name cut off by its length).
    copyFile("/bin/true", dir.at("program"));
    EXPECT_EQ(loader::holdStart(dir.at("program"), {"a"}, StartRule{}, "runs").argv,
              (std::vector<std::string>{dir.at("program"), "a"}));
    writeFile(dir.at("long"), "#!/" + std::string(400, 'x') + "\n");
    EXPECT_EQ(loader::holdStart(dir.at("long"), {}, StartRule{}, "runs").argv, (std::vector<std::string>{dir.at("long")}));
}

// What was held is what starts, whatever its name leads to by then; a script finds its own path in
// $0, and a program the kernel starts through a handler of its own starts too.
TEST(StartedProgram, WhatWasHeldIsWhatStarts) {
    Folder dir;
    ASSERT_FALSE(dir.path().empty());
    copyFile("/bin/true", dir.at("program"));
    copyFile("/bin/false", dir.at("other"));
    const loader::HeldStart held = loader::holdStart(dir.at("program"), {}, StartRule{}, "runs");
    ASSERT_GE(held.file.get(), 0);
    ASSERT_EQ(::rename(dir.at("other").c_str(), dir.at("program").c_str()), 0);
    EXPECT_EQ(startAndWait(held), 0);

    const std::string out = dir.at("out");
    writeFile(dir.at("script"), "#!/bin/sh\necho \"$0 $1\" >" + out + "\n");
    const loader::HeldStart script = loader::holdStart(dir.at("script"), {"a"}, StartRule{}, "runs");
    ASSERT_GE(script.file.get(), 0);
    EXPECT_EQ(startAndWait(script), 0);
    EXPECT_EQ(readFile(out), dir.at("script") + " a\n");

    // Held as the script itself (no interpreter read), the kernel's handler is given the
    // descriptor's name, which stays open for it.
    loader::HeldStart whole;
    whole.file.reset(::open(dir.at("script").c_str(), O_PATH | O_CLOEXEC));
    whole.argv = {dir.at("script"), "b"};
    EXPECT_EQ(startAndWait(whole), 0);
    EXPECT_EQ(readFile(out).substr(readFile(out).size() - 2), "b\n");
}

// Held for root serving root: nothing another account owns or may change is on the way, the file
// or the interpreter a script names; root's own in folders only root changes is held, a sticky
// folder's root entries among them.
TEST(StartedProgram, ServingRootNothingAnotherAccountMayChangeIsHeld) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root owns files of other accounts";
    constexpr uid_t kOther = 1001;
    Folder dir;
    ASSERT_FALSE(dir.path().empty());
    ::chmod(dir.path().c_str(), 0755);
    const auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
        const std::string path = dir.at(name);
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
        return path;
    };
    const auto program = [&](const std::string& path, mode_t mode = 0755, uid_t owner = 0, gid_t group = 0) {
        writeFile(path, "#!/bin/sh\nexit 0\n", mode);
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
        return path;
    };
    const std::string open = folder("open", 0777), sticky = folder("sticky", 01777), theirs = folder("theirs", 0755, kOther),
                      group = folder("group", 0775, 0, kOther), roots = folder("roots", 0775);
    const std::string link = sticky + "/link";
    ASSERT_EQ(::symlink((roots + "/prog").c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
    const std::string rootsLink = sticky + "/roots-link";
    ASSERT_EQ(::symlink((roots + "/prog").c_str(), rootsLink.c_str()), 0);
    struct Row {
        std::string path;
        std::string refusal;  // what it says; empty when held
    };
    const std::vector<Row> rows{
        {program(roots + "/prog"), ""},
        {program(sticky + "/prog"), ""},
        {rootsLink, ""},
        {program(open + "/prog"), "accounts other than root may change"},
        {program(group + "/prog"), "accounts other than root may change"},
        {program(theirs + "/prog"), "belongs to"},
        {program(sticky + "/theirs", 0755, kOther), "belongs to"},
        {program(roots + "/writable", 0757), "may be changed by accounts other than root"},
        {program(roots + "/group-writable", 0775, 0, kOther), "may be changed by accounts other than root"},
        {program(roots + "/roots-group", 0775), ""},
        {link, "is a link of"},
    };
    program(open + "/interpreter");
    writeFile(roots + "/script", "#!" + open + "/interpreter\n");
    const StartRule rule{true, true};
    for (const Row& row : rows) {
        const loader::HeldStart start = loader::holdStart(row.path, {}, rule, "runs");
        if (row.refusal.empty()) {
            EXPECT_GE(start.file.get(), 0) << row.path << ": " << start.refusal;
            EXPECT_EQ(start.refusal, "") << row.path;
        } else {
            EXPECT_LT(start.file.get(), 0) << row.path;
            EXPECT_NE(start.refusal.find(row.refusal), std::string::npos) << start.refusal;
            EXPECT_NE(start.refusal.find("a host "), std::string::npos) << start.refusal;
            EXPECT_NE(start.refusal.find(" runs nothing"), std::string::npos) << start.refusal;
        }
    }
    const loader::HeldStart script = loader::holdStart(roots + "/script", {}, rule, "runs");
    EXPECT_LT(script.file.get(), 0);
    EXPECT_NE(script.refusal.find("the interpreter " + roots + "/script names"), std::string::npos) << script.refusal;
    // Without the rule each is the user's own to start.
    for (const Row& row : rows) {
        EXPECT_GE(loader::holdStart(row.path, {}, StartRule{}, "runs").file.get(), 0) << row.path;
    }
}

// A D-Bus address handed to what a root host starts under sudo keeps only the addresses whose
// socket, folders or nonce file the user reaches; the setting goes when none is left.
TEST(StartedProgram, ABusAddressTheUserCannotReachIsLeftOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root serves another user";
    const struct passwd* nobody = ::getpwuid(65534);
    if (!nobody) GTEST_SKIP() << "no account 65534 here";
    Folder dir;
    ASSERT_FALSE(dir.path().empty());
    ::chmod(dir.path().c_str(), 0755);
    const std::string closed = dir.at("closed");
    ::mkdir(closed.c_str(), 0700);
    const std::string open = dir.path();
    struct Row {
        std::string value;
        std::string kept;  // empty: the setting goes
    };
    const std::vector<Row> rows{
        {"unix:path=" + closed + "/bus", ""},
        {"unix:path=" + closed + "/bus,guid=0123", ""},
        {"unix:tmpdir=" + closed, ""},
        {"unix:dir=" + closed, ""},
        {"nonce-tcp:host=localhost,port=1,noncefile=" + closed + "/nonce", ""},
        {"unix:path=%2f" + closed.substr(1) + "/bus", ""},
        {"unix:path=" + closed + "/bus;unix:path=" + open + "/bus,guid=0123", "unix:path=" + open + "/bus,guid=0123"},
        {"unix:path=" + open + "/bus", "unix:path=" + open + "/bus"},
        {"unix:abstract=/tmp/dbus-x,guid=1;tcp:host=localhost,port=1", "unix:abstract=/tmp/dbus-x,guid=1;tcp:host=localhost,port=1"},
        {"disabled:", "disabled:"},
    };
    loader_test::EnvironmentValue sudo("SUDO_UID", "65534");
    loader_test::EnvironmentValue group("SUDO_GID", "65534");
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "TANDRIL_BUS"}) {
        for (const Row& row : rows) {
            std::vector<std::string> got = loader::servedProgramEnvironment({std::string(name) + "=" + row.value});
            std::vector<std::string> wanted;
            if (!row.kept.empty()) wanted.push_back(std::string(name) + "=" + row.kept);
            for (const std::string& entry : got) {
                if (entry.rfind("HOME=", 0) != 0 && entry.rfind("USER=", 0) != 0 && entry.rfind("LOGNAME=", 0) != 0) {
                    EXPECT_EQ(std::vector<std::string>{entry}, wanted) << row.value;
                }
            }
            if (!wanted.empty()) {
                EXPECT_NE(std::find(got.begin(), got.end(), wanted.front()), got.end()) << row.value;
            }
        }
    }
}

// The accessibility bus a root host joins: only a unix:path= socket the calling thread may connect
// to, each other entry left out, whatever transport it names.
TEST(StartedProgram, OnlyAReachableSocketIsABusARootHostJoins) {
    Folder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string socketPath = dir.at("bus");
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string plain = dir.at("plain");
    std::ofstream(plain) << "not a socket";
    const std::string bus = "unix:path=" + socketPath;
    struct Row {
        std::string given;
        std::string kept;
    };
    const std::vector<Row> rows{
        {bus, bus},
        {bus + ",guid=0123", bus + ",guid=0123"},
        {"unix:path=%2f" + socketPath.substr(1), "unix:path=%2f" + socketPath.substr(1)},
        {"unixexec:path=/bin/sh,argv1=" + plain, ""},
        {"unixexec:path=/bin/sh;" + bus, bus},
        {"autolaunch:", ""},
        {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", ""},
        {"unix:abstract=/tmp/dbus-x", ""},
        {"unix:tmpdir=" + dir.path(), ""},
        {"unix:path=" + socketPath + ",abstract=x", ""},
        {"tcp:host=localhost,port=1", ""},
        {"unix:path=" + plain, ""},
        {"unix:path=" + dir.at("none"), ""},
        {"unix:path=bus", ""},
        {"unix:guid=0123", ""},
        {"", ""},
        {"not an address", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(loader::socketBusAddresses(row.given), row.kept) << row.given;
    ::close(listening);
}
