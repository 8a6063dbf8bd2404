// A file-size limit (ulimit -f) for the span of a test: a write past it fails as on a full disk.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace test_support {

// Sets the soft limit to `bytes` and ignores SIGXFSZ, as every host does; both as they were after.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous_);
        struct rlimit small = before_;
        small.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return set_; }

private:
    struct rlimit before_ {};
    struct sigaction previous_ {};
    bool set_ = false;
};

}  // namespace test_support
