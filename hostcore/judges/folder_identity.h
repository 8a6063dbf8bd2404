// Folder identities: a folder known by device and inode, never by its path text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace loader {

// A file or folder as the kernel knows it, whatever name reaches it: what the judges of page-named
// files compare, never a path's text.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity& other) const { return dev == other.dev && ino == other.ino; }
};

inline Identity identityOf(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

// The identity of the open descriptor `fd`; false when fstat fails.
inline bool identityOf(int fd, Identity& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out = identityOf(st);
    return true;
}

}  // namespace loader
