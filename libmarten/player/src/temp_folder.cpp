#include "player/temp_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace player {

namespace {

void explain(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
}

// The system temporary directory: the first of TMPDIR, TMP, TEMP, TEMPDIR that is set
// (the later ones are not tried once one is set), else /tmp. It must name a directory.
bool systemTempDirectory(std::string& dir, std::string* why)
{
    static const char* const names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    const char* value = nullptr;
    const char* name = nullptr;
    for (const char* n : names) {
        value = std::getenv(n);
        if (value) {
            name = n;
            break;
        }
    }
    dir = value ? value : "/tmp";
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        explain(why, std::string("temporary directory '") + dir + "'" + (name ? std::string(" from ") + name : "") +
                         " is not a directory");
        return false;
    }
    return true;
}

bool isValidUtf8(const std::string& s)
{
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

// An existing entry is accepted only when it is a real folder owned by `owner`.
bool acceptExisting(const std::string& path, const struct stat& st, uid_t owner, std::string* why)
{
    if (S_ISLNK(st.st_mode)) {
        explain(why, "'" + path + "' is a symbolic link, not a folder");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        explain(why, "'" + path + "' exists and is not a folder");
        return false;
    }
    if (st.st_uid != owner) {
        explain(why, "'" + path + "' is owned by user " + std::to_string(st.st_uid) + ", not by " +
                         (owner == ::geteuid() ? std::string("the running user") : "user " + std::to_string(owner)));
        return false;
    }
    return true;
}

// The folder at `path` judged through a descriptor of its own, opened without following a link:
// what the name leads to now, not what a look at the name saw a moment before.
bool acceptOpened(const std::string& path, uid_t owner, std::string* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        explain(why, "cannot open '" + path + "': " + std::strerror(errno));
        return false;
    }
    struct stat st;
    const bool examined = ::fstat(fd, &st) == 0;
    const int error = errno;
    ::close(fd);
    if (!examined) {
        explain(why, "cannot query '" + path + "': " + std::strerror(error));
        return false;
    }
    return acceptExisting(path, st, owner, why);
}

} // namespace

shared::String MakeProcessTempFolder(std::string* why)
{
    std::string dir;
    if (!systemTempDirectory(dir, why))
        return shared::String();
    // The name starts with a separator, so a directory given with a trailing '/' yields "//".
    return MakeProcessTempFolderIn(dir + "/", ::geteuid(), why);
}

shared::String MakeProcessTempFolderIn(const std::string& dir, uid_t owner, std::string* why)
{
    std::string path = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + "QZEXT" + std::to_string(::getpid());
    if (!isValidUtf8(path)) {
        explain(why, "temporary folder path is not valid UTF-8");
        return shared::String();
    }

    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!acceptExisting(path, st, owner, why) || !acceptOpened(path, owner, why))
            return shared::String();
        return shared::String(path);
    }
    if (errno != ENOENT) {
        explain(why, "cannot query '" + path + "': " + std::strerror(errno));
        return shared::String();
    }
    // Made by the calling thread, so its owner is who the thread acts as: no name is handed over.
    if (::mkdir(path.c_str(), 0700) != 0) {
        int err = errno;
        // Another thread may have made it in the meantime; its result is checked like any entry.
        if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && acceptExisting(path, st, owner, why) &&
            acceptOpened(path, owner, why))
            return shared::String(path);
        if (err != EEXIST)
            explain(why, "cannot create '" + path + "': " + std::strerror(err));
        return shared::String();
    }
    if (!acceptOpened(path, owner, why))
        return shared::String();
    return shared::String(path);
}

} // namespace player
