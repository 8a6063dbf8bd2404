#include "addin/component_log.h"

#include "library_folders.h"
#include "output_file.h"
#include "served_user.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace debug {
MessageBuilder::~MessageBuilder() {
    try {
        std::string text = stream_.str();
        if (!text.empty() && callback_) callback_(DebugMessageContext{}, text);
    } catch (...) {
    }
}
}  // namespace debug

namespace {

const char kLogMarker[] = "----------log started ";

// Bytes a shell or a markup reader would act on, besides the controls.
bool IsActiveByte(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    static const char kActive[] = "`$\\'\"<>&;|(){}*?!~#%";
    return std::strchr(kActive, c) != nullptr && c != 0;
}

// A file this component wrote before: a regular file of ours whose first
// line is a start line. Anything else the page names is left alone.
bool IsOwnLog(int fd) {
    struct stat st;
    // Under sudo the log is made as the user the host serves, and is that user's.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != loader::servedAccount().uid) return false;
    char head[sizeof kLogMarker - 1];
    ssize_t n;
    do {
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kLogMarker, sizeof head) == 0;
}

}  // namespace

std::string EscapeLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (IsActiveByte(c)) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool AppendLogLine(const std::string& path, const std::string& text, int* error) {
    if (error) *error = 0;
    // The page named the log: it is written as the user the host serves could write it.
    const loader::ServedIdentity asServed;
    if (asServed.failed()) return false;
    // Non-blocking: a FIFO or device named as the log must not hang the host.
    const int base = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    loader::Reach folder;
    struct stat made {};
    bool created = false;
    int fd = ::open(path.c_str(), base);
    int openError = fd < 0 ? errno : 0;
    if (fd < 0 && openError == ENOENT) {
        // Made in the folder judged, never by the path looked up again.
        folder = loader::reachFolder(path);
        if (folder.folder.get() >= 0 && folder.missing.empty() &&
            loader::libraryFolderRefusalAt(folder.folder.get(), folder.name).empty()) {
            // Judged again as it is named: another act may have made a repository's other pieces.
            const core::NamingStep step(folder.folder.get(), folder.name);
            if (!step.refusal().empty()) {
                if (error) *error = EPERM;
                return false;
            }
            fd = ::openat(folder.folder.get(), folder.name.c_str(), base | O_CREAT | O_EXCL, 0600);
            openError = fd < 0 ? errno : 0;
            created = fd >= 0 && ::fstat(fd, &made) == 0;
        }
    }
    if (fd < 0) {
        if (error) *error = openError;
        return false;
    }
    if (!created && !IsOwnLog(fd)) {
        ::close(fd);
        return false;
    }
    std::string line;
    // A log removed between two lines is begun again with a start line, so
    // that the new file carries the marker later lines look for.
    if (created && text.compare(0, sizeof kLogMarker - 1, kLogMarker) != 0)
        line = std::string(kLogMarker) + LogTimeText() + "------------\n";
    line += EscapeLogText(text) + "\n";
    bool written = core::writeAll(fd, line.data(), line.size());
    int failure = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        failure = errno;
    }
    if (written) return true;
    if (error) *error = failure;
    // A log this write began and could not fill (a full disk, a file-size limit) would stand
    // without its start line, never again taken for this component's log: it goes while its name
    // still holds it, and the next line begins the log afresh.
    struct stat now {};
    if (created && ::fstatat(folder.folder.get(), folder.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        ::unlinkat(folder.folder.get(), folder.name.c_str(), 0);
    return false;
}

std::string LogTimeText() {
    std::time_t now = std::time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) return {};
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d::%H:%M:%S", &local);
    return std::string(buf, n);
}

