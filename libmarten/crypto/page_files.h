#pragma once
// Files a page names for the component to read. A page picks the path, so
// the path may lead to a device that never ends, a FIFO that never answers or
// the host's own input: only a regular file is read, it is opened without
// blocking, and no more than a stated number of bytes is taken from it.

#include <cstddef>
#include <string>

namespace detail {
namespace crypto {

// Certificates, CRLs and requests are far smaller than this.
constexpr size_t kPageFileCap = 16u << 20;

enum class PageFileOutcome {
    Opened,      // a regular file within the cap
    CannotOpen,  // open failed; `error` holds errno
    NotRegular,  // a folder, device, FIFO, socket...
    TooLarge,    // more than the cap
    ReadFailed,  // read failed; `error` holds errno
    Protected,   // it lies in a place no page touches; `refusal` says which
};

// An open regular file a page named, checked on the descriptor that is then used.
class PageFile {
public:
    PageFile() = default;
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;
    ~PageFile();

    // Opens `path` (O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY) and keeps it
    // only when fstat finds a regular file of at most `cap` bytes.
    PageFileOutcome open(const std::string& path, size_t cap = kPageFileCap);
    // The whole file (opened first), no more than `cap` bytes even when it grows meanwhile.
    PageFileOutcome read(const std::string& path, std::string& bytes, size_t cap = kPageFileCap);

    int fd() const { return fd_; }
    int error() const { return error_; }
    // Why a Protected file was not read, naming the place and the path; for a file the kernel
    // refused the user the host serves under sudo (CannotOpen), whose refusal it was.
    const std::string& refusal() const { return refusal_; }

private:
    int fd_ = -1;
    int error_ = 0;
    size_t size_ = 0;  // as fstat found it when the file was opened
    std::string refusal_;
};

// The file a page's path names, as the path that is shown in a question and
// then used: absolute against the current folder, with "." and ".." segments
// and doubled slashes resolved in the text alone (a link is not followed, so
// what is shown is exactly what is opened). A trailing slash stays. When the
// current folder cannot be read a relative path stays relative; a path that is
// no valid text (or lies in a folder whose name is none) is kept as given.
std::u16string NormalisedPagePath(const std::u16string& path);
std::wstring NormalisedPagePath(const std::wstring& path);

}  // namespace crypto
}  // namespace detail
