/*
 * Wraps a shared library opened through loader::SharedLibrary, with one mutex guarding its state,
 * and hands out symbol addresses as old::FunctionPointer handles. resolve keeps a copy of each
 * handle it returns. unload clears the address in those kept handles before closing the library,
 * so they then report isValid false. A failed open is stored as a code 2 error readable through
 * lastError.
 */
#include "player/library.h"

#include "error_capture.h"

#include "shared_library.h"

namespace player {

using shared::String;

namespace old {

// Each handle gets its own state block at construction, so the accessors below can always lock its
// mutex.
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

// Always answers true; clearing under the handle's lock means a concurrent address() sees either
// the old address or null.
bool FunctionPointer::invalidate()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->address = nullptr;
    return true;
}

} // namespace old

struct PLibraryPrivate {
    mutable std::mutex mutex;
    loader::SharedLibrary library;
    String path;
    Error lastError;
    std::list<old::FunctionPointer> resolved;
};

namespace {

constexpr const char* kUnit = "plibrary_lin";

// Turns the loader's refusal text into a code 2 error, e.g. "not found" becomes "library load
// error:not found".
Error loaderError(const char* function, int line, const std::string& text)
{
    return shared::detail::raised(2, kUnit, function, line, String("library load error:" + text));
}

} // namespace

PLibrary::PLibrary() : d_(std::make_unique<PLibraryPrivate>()) {}

PLibrary::PLibrary(const String& path) : PLibrary()
{
    load(path);
}

PLibrary::~PLibrary()
{
    // Handles given out may still be called: a loaded library stays loaded.
    d_->library.release();
}

bool PLibrary::isLoaded() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->library.isOpen();
}

// Returns false without touching anything when a library is already open. The path is stored
// before opening, so path() names the file even after a failed open; a successful load leaves an
// earlier error in place.
bool PLibrary::load(const String& path)
{
    if (isLoaded())
        return false;
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->path = path;
    const std::string file = path.toUtf8();
    loader::Refusal why;
    if (!d_->library.open(file, loader::Naming::Page, RTLD_LAZY, &why))
        d_->lastError = loaderError("load", __LINE__, why.text);
    return d_->library.isOpen();
}

// Returns false when nothing is open; the kept handles are invalidated before close so none of
// them holds an address into the closed library.
bool PLibrary::unload()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!d_->library.isOpen())
        return false;
    for (old::FunctionPointer& f : d_->resolved)
        f.invalidate();
    d_->resolved.clear();
    d_->library.close();
    return true;
}

old::FunctionPointer PLibrary::resolve(const String& symbol)
{
    // The lookup and the record share one lock, so an unload cannot slip in between and
    // leave a handle to an address that is gone.
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!d_->library.isOpen())
        return old::FunctionPointer();
    void* address = d_->library.symbol(symbol.toUtf8().c_str());
    // A closed library or a missing symbol yields a default handle, and only found symbols are
    // kept for unload.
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
