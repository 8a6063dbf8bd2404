// The bare layer: the system calls the loader's judge makes without a C library.
#pragma once

// The system calls the dynamic loader's judge makes for itself, beside what the code-folder list
// asks (bare_system.h): it has no C library to make them through. x86_64 and i386.

#include <stddef.h>
#include <stdint.h>

namespace bare {

// A file or folder as the kernel knows it, whatever name reaches it.
struct Identity {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint64_t ino = 0;
    bool operator==(const Identity& other) const {
        return major == other.major && minor == other.minor && ino == other.ino;
    }
};

// openat(2) with O_PATH | O_DIRECTORY | O_CLOEXEC: -1 when `name` in `folder` is no folder.
int openFolderAt(int folder, const char* name);
// The identity of what `path` names (links followed), or of the open `fd` when `path` is empty.
bool identityOf(int fd, const char* path, Identity& out);
// Writes all of `size` bytes to `fd` unless it fails.
void writeAll(int fd, const char* data, size_t size);
// A copy of `fd` numbered 3 or above that is closed on exec, or -1.
int duplicate(int fd);
// Whether the kernel marked the open file `fd` (POLLPRI or POLLERR: /proc/self/mountinfo's mark,
// when the mount table changed since it was opened or last asked): Unmarked, Marked, or Closed
// when `fd` is no open file any more (a child closed it, say); Marked when it cannot tell.
enum class Mark { Unmarked, Marked, Closed };
Mark marked(int fd);

// The program's environment, as the dynamic loader hands it to the judge's start.
void keepEnvironment(char** environment);

}  // namespace bare
