/*
 * Opens a path with O_NONBLOCK forced on and checks the descriptor with fstat. Only then does it
 * clear O_NONBLOCK, unless the caller asked for it. Any failure closes the descriptor and returns
 * -1 with the saved errno.
 */
#include "open_without_blocking.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

int openWithoutBlocking(const char* path, int flags, unsigned permissions, bool regularOnly,
                        struct stat* status) {
    return openWithoutBlockingAt(AT_FDCWD, path, flags, permissions, regularOnly, status);
}

int openWithoutBlockingAt(int folder, const char* path, int flags, unsigned permissions, bool regularOnly,
                          struct stat* status) {
    const int fd = ::openat(folder, path, flags | O_NONBLOCK, static_cast<mode_t>(permissions));
    if (fd < 0) return -1;
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (regularOnly && !S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error) {
        ::close(fd);
        // Set after close, which may itself overwrite errno.
        errno = error;
        return -1;
    }
    if (status) *status = st;
    return fd;
}

}  // namespace core
