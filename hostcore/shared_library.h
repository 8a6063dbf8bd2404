#pragma once

#include <dlfcn.h>

#include <string>

namespace loader {

// Why the library at `path` must not be loaded, or an empty text when it may. Libraries are named
// by pages and settings, so a path is trusted only when nobody but root or the running user could
// have put code there: absolute, resolved through its symbolic links, a regular file owned by root
// or the running user and not writable by group or others, in a folder owned by root or the
// running user that group and others cannot write (a sticky folder may be writable by others, as
// /tmp is: they cannot replace a file they do not own there).
std::string libraryRefusal(const std::string& path);

// One opened library, closed when its owner goes. Every library the hosts load goes through
// open(), so the rules above hold for all of them.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Opens `path` when libraryRefusal allows it; otherwise stays closed and says why in *why
    // (the refusal, or what the dynamic loader answered).
    bool open(const std::string& path, int flags = RTLD_LAZY, std::string* why = nullptr);
    // Opens a library of the platform by its bare name through the system's search path. Only
    // for names the program itself holds, never for a name from a page or a setting.
    bool openSystem(const char* name, int flags = RTLD_LAZY, std::string* why = nullptr);

    bool isOpen() const { return handle_ != nullptr; }
    void* handle() const { return handle_; }
    void* symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }
    void close();
    // Hands the handle to a caller that keeps the library for as long as it decides (a table
    // that must outlive exit handlers, code whose addresses were patched into another library).
    void* release() { void* h = handle_; handle_ = nullptr; return h; }

private:
    bool adopt(void* handle, std::string* why);
    void* handle_ = nullptr;
};

}  // namespace loader
