/*
 * Gives what a host run as root under sudo creates to the invoking user, makes chains of folders,
 * takes non-blocking locks, and turns relative and tilde paths into absolute ones. Whether to
 * change owners comes from the real user id and SUDO_UID/SUDO_GID. The change is made through a
 * descriptor, so the object changed is the one that was opened. createDirectoriesUtf8 makes
 * parents first and hands over each folder it makes.
 */
#include "core/paths.h"

#include "core/exception.h"
#include "core/file.h"
#include "core/strings.h"
#include "served_user.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

// The user and group a root-owned file goes to: root running under sudo with both set.
bool sudoOwner(uid_t& uid, gid_t& gid) {
    if (getuid() != 0) return false;
    const char* uidText = std::getenv("SUDO_UID");
    const char* gidText = std::getenv("SUDO_GID");
    if (!uidText || !gidText) return false;
    // strtol answers 0 for text that is not a number, and 0 names root.
    uid = static_cast<uid_t>(std::strtol(uidText, nullptr, 10));
    gid = static_cast<gid_t>(std::strtol(gidText, nullptr, 10));
    return true;
}

}  // namespace

void applySudoOwner(int fd, const std::wstring& path) {
    uid_t sudoUid = 0;
    gid_t sudoGid = 0;
    if (!sudoOwner(sudoUid, sudoGid)) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) throwFileError(path, errno);
    // Only a root owner or root group is replaced: a file owned by 0 with group 1000 gets the sudo
    // user and keeps group 1000.
    uid_t owner = st.st_uid != 0 ? st.st_uid : sudoUid;
    gid_t group = st.st_gid != 0 ? st.st_gid : sudoGid;
    // An empty name with AT_EMPTY_PATH changes the descriptor's own file, which also works for an
    // O_PATH descriptor.
    if (::fchownat(fd, "", owner, group, AT_EMPTY_PATH) != 0) throwFileError(path, errno);
}

void applySudoOwner(const std::wstring& path) {
    uid_t sudoUid = 0;
    gid_t sudoGid = 0;
    if (!sudoOwner(sudoUid, sudoGid)) return;
    // O_PATH needs no read permission; without O_NOFOLLOW a final link is followed, so the file it
    // leads to is the one handed over.
    const int fd = ::open(toMultibyte(path).c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) throwFileError(path, errno);
    // The descriptor is closed both when the change throws and when it succeeds.
    try {
        applySudoOwner(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

bool lockFile(int fd, unsigned mode) {
    // Either share bit asks for a shared lock; with LOCK_NB a conflicting lock held elsewhere
    // answers false at once instead of waiting.
    int op = (mode & (kModeShare1 | kModeShare2)) ? LOCK_SH : LOCK_EX;
    return ::flock(fd, op | LOCK_NB) == 0;
}

void createDirectoriesUtf8(const std::string& path) {
    if (path.empty()) return;
    struct stat st;
    // A folder that already exists ends the walk, so it never gets a new owner.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw FileException(toWideString(path), kFileExists);
    }
    auto slash = path.rfind('/');
    // Parents come first, one recursion per component: "/a/b" makes "/a" once "" has returned at
    // once.
    if (slash != std::string::npos) createDirectoriesUtf8(path.substr(0, slash));
    // The 0777 mode is reduced by the process umask.
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        // A parent path written with a trailing or doubled "/" names a folder made a step earlier.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throwFileError(toWideString(path), err);
    }
    uid_t uid = 0;
    gid_t gid = 0;
    // Only folders this call made reach this point.
    if (!sudoOwner(uid, gid)) return;
    // The folder just made, never a link put in its place since.
    const int made = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) throwFileError(toWideString(path), errno);
    try {
        applySudoOwner(made, toWideString(path));
    } catch (...) {
        ::close(made);
        throw;
    }
    ::close(made);
}

void createDirectories(const std::wstring& path) { createDirectoriesUtf8(toMultibyte(path)); }

bool pathExists(const std::wstring& path) {
    struct stat st;
    return ::stat(toMultibyte(path).c_str(), &st) == 0;
}

bool isAbsolutePath(const std::string& path) { return boost::filesystem::path(path).has_root_directory(); }

std::string makeAbsolutePath(const std::string& path, const std::string& base) {
    if (isAbsolutePath(path)) return path;
    // A relative base is not used: the path resolves against the current directory instead.
    if (isAbsolutePath(base)) return boost::filesystem::absolute(path, base).string();
    return boost::filesystem::absolute(path, boost::filesystem::current_path()).string();
}

namespace {
std::string homeOf(const std::string& user) {
    if (user.empty()) {
        // Under sudo HOME is often still root's: `~` is the home of the user the host serves, as
        // the account database has it.
        const loader::ServedAccount account = loader::servedAccount();
        // Under sudo the served account's home is the answer even when empty, and expandTilde then
        // leaves the path as written.
        if (account.sudo) return account.home;
        const char* home = std::getenv("HOME");
        if (home) return home;
        // Without HOME the real user's entry in the account database is used.
        struct passwd* pw = ::getpwuid(getuid());
        return pw && pw->pw_dir ? pw->pw_dir : std::string();
    }
    // For "~name" the name is looked up in the account database; an unknown name gives an empty
    // home.
    struct passwd* pw = ::getpwnam(user.c_str());
    return pw && pw->pw_dir ? pw->pw_dir : std::string();
}
}  // namespace

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    auto slash = path.find('/');
    // "~bob/x" gives user "bob" and rest "/x"; "~" and "~/x" give the empty user.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = homeOf(user);
    if (home.empty()) return path;  // no such user, or no home known: left as written, like a shell
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    // Keeps the slash from doubling: home "/" with "~/x" gives "/x", and "/home/a/" with "~/docs"
    // gives "/home/a/docs".
    if (!home.empty() && home.back() == '/' && !rest.empty()) home.pop_back();
    return home + rest;
}

// Paths pass through unchanged in both directions.
std::string toSystemPath(const std::string& path) { return path; }
std::string fromSystemPath(const std::string& path) { return path; }

std::string toMultibyte(const std::wstring& text) { return toMultibyteString(text); }

}  // namespace core
