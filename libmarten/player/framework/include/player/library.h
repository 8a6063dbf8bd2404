#pragma once

#include "player/error.h"

#include <list>
#include <memory>
#include <mutex>

namespace player {

namespace old {

struct FunctionPointerPrivate {
    std::mutex mutex;
    void* address = nullptr;
};

// A symbol's address; copies share it, so unloading the library makes every copy invalid.
class FunctionPointer {
public:
    FunctionPointer();
    explicit FunctionPointer(void* address);

    void* address() const;
    bool isValid() const;
    bool invalidate();

private:
    std::shared_ptr<FunctionPointerPrivate> d_;
};

} // namespace old

struct PLibraryPrivate;

// Loads one shared library, resolves symbols into shared handles and unloads it again,
// invalidating every handle it gave out. Only a library the loader's rules accept
// for a page-named library (loader::judgeLibrary) is loaded.
class PLibrary {
public:
    PLibrary();
    explicit PLibrary(const shared::String& path);
    // A library still loaded stays loaded: handles may be held elsewhere.
    ~PLibrary();
    PLibrary(const PLibrary&) = delete;
    PLibrary& operator=(const PLibrary&) = delete;

    bool isLoaded() const;
    // False while a library is loaded; a failure is kept in lastError.
    bool load(const shared::String& path);
    bool unload();
    // An invalid handle when nothing is loaded or the symbol is missing.
    old::FunctionPointer resolve(const shared::String& symbol);
    shared::String path() const;
    Error lastError() const;

private:
    std::unique_ptr<PLibraryPrivate> d_;
};

} // namespace player
