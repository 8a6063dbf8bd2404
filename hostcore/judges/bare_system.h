// The bare layer: what the code-folder list asks of the system, answered by the hosts or the judge.
#pragma once

// What the code-folder list asks of the system, in the few words it needs. The hosts answer
// through the C library (bare_system_hosted.cpp); the dynamic loader's judge, which has none,
// through system calls of its own (bare_system_calls.cpp). What differs between them is only how
// a fact is fetched, never which facts make the list.

#include "bare_text.h"

#include <stddef.h>

namespace bare {

// A descriptor for reading `path` (O_RDONLY, O_CLOEXEC, O_NOCTTY), or -1.
int openToRead(const char* path);
// A descriptor that only names `path` (O_PATH, O_CLOEXEC, with O_DIRECTORY when `folder`), or -1.
int openToName(const char* path, bool folder);
// A descriptor of the folder `path` for listing its entries, or -1.
int openToList(const char* path);
// Up to `size` bytes, retried when a signal came first; 0 at the end, -1 on an error.
long readSome(int fd, void* buffer, size_t size);
// Entries of a folder open for listing, as the kernel's getdents64 gives them; 0 at the end.
long listEntries(int fd, void* buffer, size_t size);
void closeFile(int fd);
// A small file's text (the first MiB at most; empty when it cannot be read).
Text fileText(const char* path);
// The target of the link `path`, as readlink(2) gives it (no NUL), or -1.
long readLink(const char* path, char* buffer, size_t size);

unsigned userId();
// The process's environment variable `name` as it was given, or nullptr. In a started host (one
// with kStartedMark set), as the process was started with it, whatever was changed since: the
// dynamic loader and its judge read that environment, and the writers keep to the same list.
const char* variable(const char* name);
inline constexpr const char* kStartedMark = "TANDRIL_STARTED";
// The processor's name the kernel handed the program (AT_PLATFORM), empty when none.
Text platformName();
// The running account's home as the account database gives it, empty when it gives none.
Text accountHome();
// The current folder, empty when it cannot be read.
Text currentFolder();
// Where `path` leads, links and "." and ".." resolved by realpath(3), which needs no /proc;
// empty when it cannot tell (and always in the judge).
Text realPathWithoutProc(const char* path);

// Whether some memory was asked for and none was given since the last call (the hosts never
// return without it).
bool starved();

#ifdef TANDRIL_JUDGE_STARVED_SEARCH
// A test build: the next `blocks` blocks are given, then none (only that one, with `once`).
void starveAfter(long blocks, bool once);
#endif

}  // namespace bare
