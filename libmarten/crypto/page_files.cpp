#include "crypto/page_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8.h>
#include <vector>

#include "open_without_blocking.h"

namespace detail {
namespace crypto {

PageFile::~PageFile() {
    if (fd_ >= 0) ::close(fd_);
}

PageFileOutcome PageFile::open(const std::string& path, size_t cap) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    error_ = 0;
    size_ = 0;
    // A path holding NUL would name another file than the page wrote.
    if (path.empty() || path.find('\0') != std::string::npos) {
        error_ = ENOENT;
        return PageFileOutcome::CannotOpen;
    }
    // Kept without blocking: the file is read whole, and a regular file never waits anyway.
    struct stat st;
    const int fd = core::openWithoutBlocking(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0,
                                             true, &st);
    if (fd < 0) {
        error_ = errno;
        return error_ == EINVAL || error_ == EISDIR ? PageFileOutcome::NotRegular : PageFileOutcome::CannotOpen;
    }
    if (static_cast<unsigned long long>(st.st_size) > cap) {
        ::close(fd);
        return PageFileOutcome::TooLarge;
    }
    fd_ = fd;
    size_ = static_cast<size_t>(st.st_size);
    return PageFileOutcome::Opened;
}

PageFileOutcome PageFile::read(const std::string& path, std::string& bytes, size_t cap) {
    bytes.clear();
    const PageFileOutcome opened = open(path, cap);
    if (opened != PageFileOutcome::Opened) return opened;
    // One byte more than the cap tells a file that grew past it.
    bytes.resize(size_ + 1);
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

namespace {

// The current folder in the path's own units; empty when it cannot be read.
template <class Text>
Text CurrentFolder() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() >= (size_t(1) << 20)) return Text();
        buffer.resize(buffer.size() * 2);
    }
    const std::string folder(buffer.data());
    Text out;
    try {
        if constexpr (sizeof(typename Text::value_type) == 2) {
            utf8::utf8to16(folder.begin(), folder.end(), std::back_inserter(out));
        } else {
            utf8::utf8to32(folder.begin(), folder.end(), std::back_inserter(out));
        }
    } catch (const utf8::exception&) {
        return Text();
    }
    return out;
}

template <class Text>
Text Normalised(const Text& path) {
    using Unit = typename Text::value_type;
    const Unit slash = static_cast<Unit>('/');
    const Unit dot = static_cast<Unit>('.');
    if (path.empty()) return path;
    Text whole = path;
    if (path[0] != slash) {
        const Text folder = CurrentFolder<Text>();
        if (!folder.empty()) whole = folder + slash + path;
    }
    const bool absolute = whole[0] == slash;
    std::vector<Text> kept;
    bool endsAsFolder = false;
    for (size_t at = 0; at <= whole.size();) {
        size_t end = whole.find(slash, at);
        if (end == Text::npos) end = whole.size();
        const Text part = whole.substr(at, end - at);
        const bool last = end == whole.size();
        at = end + 1;
        const bool isDot = part.size() == 1 && part[0] == dot;
        const bool isDotDot = part.size() == 2 && part[0] == dot && part[1] == dot;
        if (last) endsAsFolder = part.empty() || isDot || isDotDot;
        if (part.empty() || isDot) continue;
        if (isDotDot) {
            if (!kept.empty() && !(kept.back().size() == 2 && kept.back()[0] == dot && kept.back()[1] == dot))
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);  // above a relative start: kept, the root's parent is the root
            continue;
        }
        kept.push_back(part);
    }
    Text out;
    if (absolute) out += slash;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += slash;
        out += kept[i];
    }
    if (endsAsFolder && !kept.empty()) out += slash;
    if (out.empty()) out += dot;
    return out;
}

}  // namespace

std::u16string NormalisedPagePath(const std::u16string& path) { return Normalised(path); }
std::wstring NormalisedPagePath(const std::wstring& path) { return Normalised(path); }

}  // namespace crypto
}  // namespace detail
