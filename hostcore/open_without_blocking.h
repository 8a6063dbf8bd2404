#pragma once

// A POSIX open that never waits, in a library of its own so that every layer that opens files a
// page names (hostcore's files, plover's library, libmarten) can share it without taking in
// anything else.
struct stat;

namespace core {

// open(2) that never waits: the file is opened with O_NONBLOCK, so a FIFO without a peer cannot
// hold the caller, and O_NONBLOCK is cleared again on what is kept (unless the caller asked for
// it). With regularOnly the open descriptor is checked and anything but a regular file is closed
// and refused with EINVAL (EISDIR for a folder). Returns the descriptor, or -1 with errno set;
// `status`, when given, receives what fstat said of the descriptor kept.
int openWithoutBlocking(const char* path, int flags, unsigned permissions, bool regularOnly,
                        struct stat* status = nullptr);
// The same, relative to the open folder `folder` (openat).
int openWithoutBlockingAt(int folder, const char* path, int flags, unsigned permissions, bool regularOnly,
                          struct stat* status = nullptr);

}  // namespace core
