/*
 * A process-wide lookup function, installed with setSystemErrorFunctionsForThread, fills a
 * SystemErrorFunctions table for the calling thread; the release store pairs with the acquire
 * load, so other threads see the installed pointer. Without a lookup, or without GetLastError in
 * the table, the code reads as 0 and lastSystemError gives a code-0 Error. Otherwise the code is
 * read first and, when FormatMessage is present, its text becomes the description.
 */
#include "player/system_error.h"

#include <atomic>
#include <string>

namespace player {

namespace {

std::atomic<SystemErrorFunctionsForThread> gLookup{nullptr};

bool functionsForThread(SystemErrorFunctions& out)
{
    SystemErrorFunctionsForThread lookup = gLookup.load(std::memory_order_acquire);
    return lookup && lookup(out);
}

// Allocate the buffer, take the text from the system, ignore inserts.
constexpr uint32_t kFormatFlags = 0x1300;
constexpr uint32_t kDefaultLanguage = 0x400;

} // namespace

void setSystemErrorFunctionsForThread(SystemErrorFunctionsForThread lookup)
{
    gLookup.store(lookup, std::memory_order_release);
}

uint32_t lastSystemErrorCode()
{
    SystemErrorFunctions f;
    if (!functionsForThread(f) || !f.GetLastError)
        return 0;
    return f.GetLastError();
}

Error lastSystemError()
{
    SystemErrorFunctions f;
    if (!functionsForThread(f) || !f.GetLastError)
        return Error(ErrorKindSystem, 0, shared::String());
    // Read first: nothing else may run between the failed call and this.
    uint32_t code = f.GetLastError();
    Error result(ErrorKindSystem, static_cast<int>(code), shared::String());
    if (!f.FormatMessage)
        return result;
    char* buffer = nullptr;
    uint32_t n = f.FormatMessage(kFormatFlags, nullptr, code, kDefaultLanguage, reinterpret_cast<char*>(&buffer), 0,
                                 nullptr);
    // When formatting fails, the Error keeps the code with an empty description.
    if (n != 0 && buffer) {
        std::string text(buffer, n);
        if (f.LocalFree)
            f.LocalFree(buffer);
        result = Error(ErrorKindSystem, static_cast<int>(code), shared::String(text));
    }
    return result;
}

} // namespace player
