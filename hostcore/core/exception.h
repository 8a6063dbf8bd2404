#pragma once

#include <string>

namespace core {

// The core library's general failure. Deliberately a plain value type: it is thrown by value,
// caught by reference, and whoever catches it reads `message` directly.
class Exception {
public:
    explicit Exception(std::wstring text) : message(std::move(text)) {}

    std::wstring message;
};

// File error codes carried by FileException.
enum FileErrorCode : int {
    kFileNotFound = 0,
    kDirNotFound = 1,
    kBadPath = 2,
    kAccessDenied = 3,
    kLockError = 5,
    kDeviceFull = 6,
    kGenericFailure = 7,
    kFileClosed = 8,
    kFileExists = 9,
    kReadOnly = 10,
};

// A failure of the file layer. The message is the localized description of the code followed by
// the file name in apostrophes; building it needs the localized texts, so before those are loaded
// the constructor throws the text store's core::Exception instead.
class FileException : public Exception {
public:
    FileException(std::wstring fileName, int code);
    virtual ~FileException() = default;

    std::wstring fileName;
    int code;
    int error = 0;  // the system's errno when a system call failed (throwFileError), else 0
};

// Maps a Linux errno value to a file error code.
int errnoToFileError(int err);

// Throws FileException(fileName, errnoToFileError(err)).
[[noreturn]] void throwFileError(const std::wstring& fileName, int err);

// The same with the system's own reason after the name ("No space left on device"): for a write,
// a resize or a close that failed, where the page must learn what went wrong.
[[noreturn]] void throwWriteError(const std::wstring& fileName, int err);

}  // namespace core
