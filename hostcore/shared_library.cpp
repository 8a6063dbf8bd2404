#include "shared_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

namespace loader {

namespace {

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

std::string libraryRefusal(const std::string& path) {
    if (path.empty()) return "library path is empty";
    if (path.find('\0') != std::string::npos) return "library path holds a NUL byte";
    if (path.front() != '/') return "library path is not absolute: " + path;
    // The checks apply to the file the loader would open, not to a link that points at it.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return "library not found: " + path;
    const std::string resolved(real);
    std::free(real);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return "library not found: " + path;
    if (!S_ISREG(st.st_mode)) return "library is not a regular file: " + path;
    if (!ownedByUs(st)) return "library is owned by another user: " + path;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "library is writable by group or others: " + path;
    std::string folder = resolved.substr(0, resolved.rfind('/'));
    if (folder.empty()) folder = "/";
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
        return "library folder not found: " + folder;
    if (!ownedByUs(dir)) return "library folder is owned by another user: " + folder;
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
        return "library folder is writable by group or others: " + folder;
    return std::string();
}

SharedLibrary::~SharedLibrary() { close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool SharedLibrary::open(const std::string& path, int flags, std::string* why) {
    close();
    const std::string refusal = libraryRefusal(path);
    if (!refusal.empty()) {
        if (why) *why = refusal;
        return false;
    }
    return adopt(::dlopen(path.c_str(), flags), why);
}

bool SharedLibrary::openSystem(const char* name, int flags, std::string* why) {
    close();
    return adopt(::dlopen(name, flags), why);
}

bool SharedLibrary::adopt(void* handle, std::string* why) {
    handle_ = handle;
    if (!handle_ && why) {
        const char* text = ::dlerror();
        *why = text ? text : "the library could not be loaded";
    }
    return handle_ != nullptr;
}

void SharedLibrary::close() {
    if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace loader
