#include "player/library.h"

#include "error_capture.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace player {

using shared::String;

namespace old {

FunctionPointer::FunctionPointer() : d_(std::make_shared<FunctionPointerPrivate>()) {}

FunctionPointer::FunctionPointer(void* address) : FunctionPointer()
{
    d_->address = address;
}

void* FunctionPointer::address() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->address;
}

bool FunctionPointer::isValid() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->address != nullptr;
}

bool FunctionPointer::invalidate()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->address = nullptr;
    return true;
}

} // namespace old

struct PLibraryPrivate {
    mutable std::mutex mutex;
    void* handle = nullptr;
    String path;
    Error lastError;
    std::list<old::FunctionPointer> resolved;
};

namespace {

constexpr const char* kUnit = "plibrary_lin";

Error loaderError(const char* function, int line, const std::string& text)
{
    return shared::detail::raised(2, kUnit, function, line, String("library load error:" + text));
}

} // namespace

bool isTrustedLibraryPath(const std::string& path, std::string* reason)
{
    auto refuse = [reason](const char* why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (path.empty() || path[0] != '/')
        return refuse("not an absolute path");
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return refuse("no such file");
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
        return refuse("not a regular file");
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return refuse("owned by another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse("writable by group or others");
    return true;
}

PLibrary::PLibrary() : d_(std::make_unique<PLibraryPrivate>()) {}

PLibrary::PLibrary(const String& path) : PLibrary()
{
    load(path);
}

PLibrary::~PLibrary() = default;

bool PLibrary::isLoaded() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->handle != nullptr;
}

bool PLibrary::load(const String& path)
{
    if (isLoaded())
        return false;
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->path = path;
    const std::string file = path.toUtf8();
    std::string reason;
    if (!isTrustedLibraryPath(file, &reason)) {
        d_->lastError = loaderError("load", __LINE__, file + ": " + reason);
        return false;
    }
    d_->handle = dlopen(file.c_str(), RTLD_LAZY);
    if (!d_->handle) {
        const char* text = dlerror();
        d_->lastError = loaderError("load", __LINE__, text ? text : "");
    }
    return d_->handle != nullptr;
}

bool PLibrary::unload()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!d_->handle)
        return false;
    for (old::FunctionPointer& f : d_->resolved)
        f.invalidate();
    d_->resolved.clear();
    if (dlclose(d_->handle) != 0) {
        const char* text = dlerror();
        d_->lastError = loaderError("unload", __LINE__, text ? text : "");
        return false;
    }
    d_->handle = nullptr;
    return true;
}

old::FunctionPointer PLibrary::resolve(const String& symbol)
{
    // The lookup and the record share one lock, so an unload cannot slip in between and
    // leave a handle to an address that is gone.
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!d_->handle)
        return old::FunctionPointer();
    void* address = dlsym(d_->handle, symbol.toUtf8().c_str());
    if (!address)
        return old::FunctionPointer();
    old::FunctionPointer f(address);
    d_->resolved.push_back(f);
    return f;
}

String PLibrary::path() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->path;
}

Error PLibrary::lastError() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->lastError;
}

} // namespace player
