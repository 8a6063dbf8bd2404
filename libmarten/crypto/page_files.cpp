#include "crypto/page_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace detail {
namespace crypto {

PageFile::~PageFile() {
    if (fd_ >= 0) ::close(fd_);
}

PageFileOutcome PageFile::open(const std::string& path, size_t cap) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    error_ = 0;
    cap_ = cap;
    // A path holding NUL would name another file than the page wrote.
    if (path.empty() || path.find('\0') != std::string::npos) {
        error_ = ENOENT;
        return PageFileOutcome::CannotOpen;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error_ = errno;
        return PageFileOutcome::CannotOpen;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return PageFileOutcome::NotRegular;
    }
    if (static_cast<unsigned long long>(st.st_size) > cap) {
        ::close(fd);
        return PageFileOutcome::TooLarge;
    }
    fd_ = fd;
    return PageFileOutcome::Opened;
}

PageFileOutcome PageFile::read(const std::string& path, std::string& bytes, size_t cap) {
    bytes.clear();
    const PageFileOutcome opened = open(path, cap);
    if (opened != PageFileOutcome::Opened) return opened;
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        error_ = errno;
        return PageFileOutcome::ReadFailed;
    }
    // One byte more than the cap tells a file that grew past it.
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > cap) break;
            bytes.resize(std::min(cap + 1, bytes.size() + (size_t(1) << 16)));
        }
        const ssize_t n = ::read(fd_, &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            bytes.clear();
            return PageFileOutcome::ReadFailed;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (got > cap) {
        bytes.clear();
        return PageFileOutcome::TooLarge;
    }
    return PageFileOutcome::Opened;
}

}  // namespace crypto
}  // namespace detail
