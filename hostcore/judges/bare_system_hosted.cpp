// The bare layer: the hosts' answers to the code-folder list, through the C library.
// The hosts' answers to what the code-folder list asks, through the C library.
#include "bare_system.h"
#include "served_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bare {

void* take(size_t bytes) { return ::operator new(bytes); }
void give(void* block, size_t) { ::operator delete(block); }
size_t length(const char* text) { return std::strlen(text); }
bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool starved() { return false; }

int openToRead(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY); }
int openToName(const char* path, bool folder) {
    return ::open(path, O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
}
int openToList(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

long readSome(int fd, void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
    }
}

long listEntries(int fd, void* buffer, size_t size) { return ::getdents64(fd, buffer, size); }
void closeFile(int fd) { ::close(fd); }
long readLink(const char* path, char* buffer, size_t size) { return ::readlink(path, buffer, size); }
unsigned userId() { return ::getuid(); }
namespace {

// The environment the kernel handed the process, each "NAME=value" ending in a NUL: nothing
// changes it once the process runs (setenv and unsetenv change only the list that points into it).
const std::string& startedEnvironment() {
    static const std::string text = [] {
        std::ifstream in("/proc/self/environ", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return text;
}

}  // namespace

const char* variable(const char* name) {
    if (!std::getenv(kStartedMark)) return std::getenv(name);
    const std::string& text = startedEnvironment();
    // A started host has /proc (it checked its judge there); without it, what it has now.
    if (text.empty()) return std::getenv(name);
    const size_t n = std::strlen(name);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        if (end - at > n && text.compare(at, n, name) == 0 && text[at + n] == '=') return text.c_str() + at + n + 1;
        at = end + 1;
    }
    return nullptr;
}

Text platformName() { return Text(reinterpret_cast<const char*>(::getauxval(AT_PLATFORM))); }

Text accountHome() { return Text(loader::accountHome(::getuid()).c_str()); }

Text currentFolder() {
    char* folder = ::getcwd(nullptr, 0);
    if (!folder) return Text();
    Text out(folder);
    std::free(folder);
    return out;
}

Text realPathWithoutProc(const char* path) {
    char* resolved = ::realpath(path, nullptr);
    if (!resolved) return Text();
    Text out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace bare
