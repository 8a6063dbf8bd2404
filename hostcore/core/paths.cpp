#include "core/paths.h"

#include "core/exception.h"
#include "core/file.h"
#include "core/strings.h"
#include "served_user.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

void applySudoOwner(const std::wstring& path) {
    if (getuid() != 0) return;
    const char* uidText = std::getenv("SUDO_UID");
    const char* gidText = std::getenv("SUDO_GID");
    if (!uidText || !gidText) return;
    auto sudoUid = static_cast<uid_t>(std::strtol(uidText, nullptr, 10));
    auto sudoGid = static_cast<gid_t>(std::strtol(gidText, nullptr, 10));
    const std::string native = toMultibyte(path);
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) throwFileError(path, errno);
    uid_t owner = st.st_uid != 0 ? st.st_uid : sudoUid;
    gid_t group = st.st_gid != 0 ? st.st_gid : sudoGid;
    if (::chown(native.c_str(), owner, group) != 0) throwFileError(path, errno);
}

bool lockFile(int fd, unsigned mode) {
    int op = (mode & (kModeShare1 | kModeShare2)) ? LOCK_SH : LOCK_EX;
    return ::flock(fd, op | LOCK_NB) == 0;
}

void createDirectoriesUtf8(const std::string& path) {
    if (path.empty()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw FileException(toWideString(path), kFileExists);
    }
    auto slash = path.rfind('/');
    if (slash != std::string::npos) createDirectoriesUtf8(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        // A parent path written with a trailing or doubled "/" names a folder made a step earlier.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throwFileError(toWideString(path), err);
    }
    applySudoOwner(toWideString(path));
}

void createDirectories(const std::wstring& path) { createDirectoriesUtf8(toMultibyte(path)); }

bool pathExists(const std::wstring& path) {
    struct stat st;
    return ::stat(toMultibyte(path).c_str(), &st) == 0;
}

bool isAbsolutePath(const std::string& path) { return boost::filesystem::path(path).has_root_directory(); }

std::string makeAbsolutePath(const std::string& path, const std::string& base) {
    if (isAbsolutePath(path)) return path;
    if (isAbsolutePath(base)) return boost::filesystem::absolute(path, base).string();
    return boost::filesystem::absolute(path, boost::filesystem::current_path()).string();
}

namespace {
std::string homeOf(const std::string& user) {
    if (user.empty()) {
        // Under sudo HOME is often still root's: `~` is the home of the user the host serves, as
        // the account database has it.
        const loader::ServedAccount account = loader::servedAccount();
        if (account.sudo) return account.home;
        const char* home = std::getenv("HOME");
        if (home) return home;
        struct passwd* pw = ::getpwuid(getuid());
        return pw && pw->pw_dir ? pw->pw_dir : std::string();
    }
    struct passwd* pw = ::getpwnam(user.c_str());
    return pw && pw->pw_dir ? pw->pw_dir : std::string();
}
}  // namespace

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    auto slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = homeOf(user);
    if (home.empty()) return path;  // no such user, or no home known: left as written, like a shell
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (!home.empty() && home.back() == '/' && !rest.empty()) home.pop_back();
    return home + rest;
}

std::string toSystemPath(const std::string& path) { return path; }
std::string fromSystemPath(const std::string& path) { return path; }

std::string toMultibyte(const std::wstring& text) { return toMultibyteString(text); }

}  // namespace core
