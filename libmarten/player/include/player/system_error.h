#pragma once

#include "player/error.h"

#include <cstdint>

namespace player {

// The three functions of the provider library that give its last error and its text,
// as the calling thread's binding resolved them.
struct SystemErrorFunctions {
    uint32_t (*GetLastError)() = nullptr;
    // FormatMessage with the allocate-buffer flag: `buffer` receives a char** cast to char*.
    uint32_t (*FormatMessage)(uint32_t flags, const void* source, uint32_t messageId,
                              uint32_t languageId, char* buffer, uint32_t size,
                              void* arguments) = nullptr;
    void* (*LocalFree)(void* memory) = nullptr;
};

// Fills `out` with the calling thread's functions; returns false when the calling thread
// has no provider library loaded. Installed by the provider binding.
using SystemErrorFunctionsForThread = bool (*)(SystemErrorFunctions& out);

// Installs (or, with null, removes) the lookup. Not synchronised: install it before any
// thread asks for a system error.
void setSystemErrorFunctionsForThread(SystemErrorFunctionsForThread lookup);

// The provider library's last error for the calling thread; 0 when no library is loaded.
uint32_t lastSystemErrorCode();

// Error of kind 2 with the provider library's last error code and its message text (UTF-8
// as the library gives it); an empty text when there is none or no library is loaded.
Error lastSystemError();

} // namespace player
