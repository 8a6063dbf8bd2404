#include "addin/component_log.h"

#include <cerrno>
#include <cstdio>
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

std::string EscapeLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "(%03u)", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void AppendLogLine(const std::string& path, const std::string& text) {
    // Non-blocking open and a regular-file check: a FIFO or device named as
    // the log must not hang or feed anything but a file.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::string line = EscapeLogText(text) + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string LogTimeText() {
    std::time_t now = std::time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) return {};
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d::%H:%M:%S", &local);
    return std::string(buf, n);
}

