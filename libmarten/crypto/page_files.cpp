#include "crypto/page_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8.h>
#include <vector>

#include "open_without_blocking.h"
#include "path_text.h"
#include "protected_places.h"
#include "served_user.h"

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
    refusal_.clear();
    // A path holding NUL would name another file than the page wrote.
    if (path.empty() || path.find('\0') != std::string::npos) {
        error_ = ENOENT;
        return PageFileOutcome::CannotOpen;
    }
    // The host stands in a folder no page chose: read from there, a relative path would name a
    // file the page never meant.
    if (path.front() != '/') {
        refusal_ = core::relativePathRefusal(path);
        error_ = EACCES;
        return PageFileOutcome::Protected;
    }
    // Opened as the user the host serves could open it.
    const loader::ServedIdentity asServed;
    if (asServed.failed()) {
        error_ = EPERM;
        return PageFileOutcome::CannotOpen;
    }
    // Kept without blocking: the file is read whole, and a regular file never waits anyway.
    struct stat st;
    const int fd = core::openWithoutBlocking(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0,
                                             true, &st);
    if (fd < 0) {
        error_ = errno;
        // Under sudo the kernel refused the served user: whoever reports it says whose refusal it is.
        refusal_ = loader::servedUserRefusal("read " + path, error_);
        return error_ == EINVAL || error_ == EISDIR ? PageFileOutcome::NotRegular : PageFileOutcome::CannotOpen;
    }
    // Judged on what the open reached, so that no other name of a protected place gets past.
    refusal_ = loader::placeRefusalOfOpen(fd);
    if (!refusal_.empty()) {
        ::close(fd);
        refusal_ += ": " + path;
        error_ = EACCES;
        return PageFileOutcome::Protected;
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

// The path in UTF-8 and back in its own units; a path that is no valid text is kept as given
// (it names no file that could be opened).
template <class Text>
Text Normalised(const Text& path) {
    if (path.empty()) return path;
    std::string whole;
    Text out;
    try {
        if constexpr (sizeof(typename Text::value_type) == 2)
            utf8::utf16to8(path.begin(), path.end(), std::back_inserter(whole));
        else
            utf8::utf32to8(path.begin(), path.end(), std::back_inserter(whole));
        if (whole[0] != '/') {
            const std::string folder = core::currentFolder();
            if (!folder.empty()) whole = folder + "/" + whole;
        }
        const std::string normal = core::lexicallyNormalPath(whole);
        if constexpr (sizeof(typename Text::value_type) == 2)
            utf8::utf8to16(normal.begin(), normal.end(), std::back_inserter(out));
        else
            utf8::utf8to32(normal.begin(), normal.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        return path;
    }
    return out;
}

}  // namespace

std::u16string NormalisedPagePath(const std::u16string& path) { return Normalised(path); }
std::wstring NormalisedPagePath(const std::wstring& path) { return Normalised(path); }

}  // namespace crypto
}  // namespace detail
