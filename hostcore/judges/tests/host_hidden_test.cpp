// The sweep of ended hosts' hidden entries. Every host here is a process of its own, as the user
// (uid 1000 when the test runs as root): one makes entries through makeHiddenEntry, marked as the
// writers mark theirs, and ends at once
// (_exit, as a host killed outright: nothing of its own removes them), or stays running; another,
// a later host, sweeps the folder at its first write there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host_hidden.h"

namespace {

constexpr uid_t kUser = 1000;

// Acts as the user the hosts run as, for good (a child only).
void becomeUser() {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    ::unsetenv("SUDO_USER");
    if (::geteuid() != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
        ::_exit(90);
}

struct Base {
    std::string path;
    Base() {
        char name[] = "/tmp/host-hidden-test-XXXXXX";
        path = ::mkdtemp(name);
        ::mkdir((path + "/run").c_str(), 0700);
        ::mkdir((path + "/folder").c_str(), 0755);
        if (::geteuid() == 0)
            for (const char* each : {"", "/run", "/folder"})
                if (::chown((path + each).c_str(), kUser, kUser) != 0) std::abort();
    }
    ~Base() {
        const std::string command = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    std::string folder() const { return path + "/folder"; }
    bool there(const std::string& name) const {
        struct stat st {};
        return ::lstat((folder() + "/" + name).c_str(), &st) == 0;
    }
};

// Runs `body` in a child host of the user's, with the user's runtime folder; `stay` keeps it
// running once `body` is done (until killed). Answers what `body` wrote to its pipe, and the child.
std::string inHost(const Base& base, const std::function<std::string(int folder)>& body, bool stay = false,
                   pid_t* child = nullptr, int seconds = 60, int* status = nullptr) {
    int out[2];
    if (::pipe(out) != 0) return std::string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        becomeUser();
        ::setenv("XDG_RUNTIME_DIR", (base.path + "/run").c_str(), 1);
        ::alarm(static_cast<unsigned>(seconds));
        const int folder = ::open(base.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string said = body(folder) + "\n";
        if (::write(out[1], said.data(), said.size()) < 0) ::_exit(91);
        ::close(out[1]);
        while (stay) ::pause();
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    if (child) *child = pid;
    if (!stay) {
        int ended = 0;
        ::waitpid(pid, &ended, 0);
        if (status) *status = ended;
    }
    if (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
}

std::string madeFile(int folder) {
    std::string name;
    const int fd = core::makeHiddenEntry(folder, name, [folder](const std::string& candidate) {
        const int fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) core::markHiddenEntry(fd);
        return fd;
    });
    return fd >= 0 ? name : std::string();
}

std::string madeFolder(int folder) {
    std::string name;
    return core::makeHiddenEntry(folder, name, [folder](const std::string& candidate) {
               if (::mkdirat(folder, candidate.c_str(), 0700) != 0) return -1;
               const int made = ::openat(folder, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
               if (made >= 0) core::markHiddenEntry(made);
               ::close(made);
               return 0;
           }) == 0
               ? name
               : std::string();
}

// A later host's first write in the folder: its sweep. True when it ended within `seconds`.
bool sweptByNextHost(const Base& base, int seconds = 60) {
    int status = 0;
    inHost(base, [](int folder) {
        core::sweepStaleHiddenEntries(folder);
        return std::string("swept");
    }, false, nullptr, seconds, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void userFile(const std::string& path) {
    std::ofstream(path) << "mine\n";
    if (::geteuid() == 0 && ::chown(path.c_str(), kUser, kUser) != 0) std::abort();
}

void userFolder(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
    userFile(path + "/inside.txt");
    if (::geteuid() == 0 && ::chown(path.c_str(), kUser, kUser) != 0) std::abort();
}

struct Row {
    const char* what;
    // Sets the folder up; answers the name of the entry the row is about.
    std::function<std::string(const Base&)> setup;
    bool removed;
};

TEST(HostHidden, TheSweepRemovesWhatAnEndedHostOfOursMadeAndNothingElse) {
    const std::vector<Row> rows = {
        {"a file an ended host made", [](const Base& b) { return inHost(b, madeFile); }, true},
        {"a folder an ended host made, with what it holds",
         [](const Base& b) {
             const std::string name = inHost(b, madeFolder);
             userFolder(b.folder() + "/" + name + "/sub");
             return name;
         },
         true},
        {"the user's own file in the old form of the names",
         [](const Base& b) {
             userFile(b.folder() + "/.tandril-40000-7-notes.txt");
             return std::string(".tandril-40000-7-notes.txt");
         },
         false},
        {"the user's own folder in the old form of the names",
         [](const Base& b) {
             userFolder(b.folder() + "/.tandril-40001-7-backup");
             return std::string(".tandril-40001-7-backup");
         },
         false},
        {"the user's own folder renamed under an ended host's very name",
         [](const Base& b) {
             // The host's entry gone, a folder of the user's given its name: not one the host made.
             const std::string name = inHost(b, madeFolder);
             const std::string path = b.folder() + "/" + name;
             ::rmdir(path.c_str());
             userFolder(b.folder() + "/proj");
             ::rename((b.folder() + "/proj").c_str(), path.c_str());
             return name;
         },
         false},
        {"a file of a host still running",
         [](const Base& b) {
             pid_t running = 0;
             const std::string name = inHost(b, madeFile, true, &running);
             return name + "\n" + std::to_string(running);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Base base;
        std::string name = row.setup(base);
        pid_t running = 0;
        if (const size_t line = name.find('\n'); line != std::string::npos) {
            running = static_cast<pid_t>(std::stol(name.substr(line + 1)));
            name.resize(line);
        }
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(base.there(name));
        EXPECT_TRUE(sweptByNextHost(base));
        EXPECT_EQ(base.there(name), !row.removed);
        if (running > 0) {
            ::kill(running, SIGKILL);
            ::waitpid(running, nullptr, 0);
        }
    }
}

TEST(HostHidden, AnEndedHostsFolderHoldingWhatCannotBeRemovedIsSweptOnceAndPassed) {
    // A 0555 folder two levels down with a file in it: the user may not remove that file, so the
    // folder stays; all else goes, and the next host's first write there is answered soon.
    const Base base;
    const std::string name = inHost(base, madeFolder);
    ASSERT_FALSE(name.empty());
    const std::string top = base.folder() + "/" + name;
    userFolder(top + "/album");
    userFolder(top + "/album/locked");
    userFile(top + "/album/beside.txt");
    ::chmod((top + "/album/locked").c_str(), 0555);
    EXPECT_TRUE(sweptByNextHost(base, 30));
    EXPECT_FALSE(base.there(name + "/album/beside.txt"));
    EXPECT_TRUE(base.there(name + "/album/locked/inside.txt"));
    // The next host again passes it over, as soon.
    EXPECT_TRUE(sweptByNextHost(base, 30));
    EXPECT_TRUE(base.there(name + "/album/locked"));
}

TEST(HostHidden, StandInNamesAreShortWholeCharacters) {
    // A name cut inside a letter, or too long for a 143-byte name limit, is one some disk refuses.
    const std::string cyrillic = [] {
        std::string out;
        while (out.size() < 165) out += "\xd0\x94";  // "Д"
        return out + ".pdf";
    }();
    for (const std::string& forName : {cyrillic, std::string(240, 'a'), std::string("a.b. "), std::string()}) {
        const std::string name = core::hostHiddenName(forName);
        EXPECT_LE(name.size(), 100u) << name;
        EXPECT_NE(name.back(), '.');
        EXPECT_NE(name.back(), ' ');
        for (size_t at = 0; at < name.size();) {
            const unsigned char lead = static_cast<unsigned char>(name[at]);
            const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
            ASSERT_LE(at + length, name.size()) << name;
            for (size_t i = 1; i < length; ++i) ASSERT_EQ(static_cast<unsigned char>(name[at + i]) & 0xC0, 0x80) << name;
            at += length;
        }
    }
}

}  // namespace
