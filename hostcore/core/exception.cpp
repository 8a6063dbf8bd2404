/*
 * Builds FileException messages from localized texts whose ids are chosen by error code, and maps
 * Linux errno values to those codes for the throwing helpers.
 */
#include "core/exception.h"

#include "core/strings_holder.h"
#include "core/strings.h"

#include <cstring>

namespace core {

namespace {

// Any code not listed, kGenericFailure included, uses the general failure text.
const wchar_t* textIdOf(int code) {
    switch (code) {
        case kFileNotFound: return L"IDS_FERROR_FILENOTFOUND";
        case kDirNotFound: return L"IDS_FERROR_DIRNOTFOUND";
        case kBadPath: return L"IDS_FERROR_BADPATH";
        case kAccessDenied: return L"IDS_FERROR_ACCESS";
        case kLockError: return L"IDS_FERROR_LOCK";
        case kDeviceFull: return L"IDS_FERROR_DEVICEFULL";
        case kFileClosed: return L"IDS_FERROR_CLOSED";
        case kFileExists: return L"IDS_FERROR_FILEEXISTS";
        case kReadOnly: return L"IDS_FERROR_READONLY";
        default: return L"IDS_FERROR_FAILURE";
    }
}

// The name is appended in apostrophes only when it is not empty; an empty name leaves the bare
// localized text.
std::wstring describe(const std::wstring& fileName, int code) {
    std::wstring text;
    CStringsHolder::instance()->getWide(textIdOf(code), text);
    if (!fileName.empty()) text += L" '" + fileName + L"'";
    return text;
}

}  // namespace

FileException::FileException(std::wstring name, int errorCode)
    : Exception(describe(name, errorCode)), fileName(std::move(name)), code(errorCode) {}

// Values not listed fall to kGenericFailure; ENOENT and EBADF both count as file not found.
int errnoToFileError(int err) {
    switch (err) {
        case 1: case 13: case 17: case 21: case 26: case 27: case 30: case 100:  // EPERM EACCES EEXIST EISDIR ETXTBSY EFBIG EROFS ENETDOWN
            return kAccessDenied;
        case 2: case 9:  // ENOENT EBADF
            return kFileNotFound;
        case 18: case 19: case 36: case 101: case 105:  // EXDEV ENODEV ENAMETOOLONG ENETUNREACH ENOBUFS
            return kBadPath;
        case 20:  // ENOTDIR
            return kDirNotFound;
        case 28:  // ENOSPC
            return kDeviceFull;
        case 37: case 115:  // ENOLCK EINPROGRESS
            return kLockError;
        default:
            return kGenericFailure;
    }
}

void throwFileError(const std::wstring& fileName, int err) {
    FileException failure(fileName, errnoToFileError(err));
    // error keeps the raw errno next to the mapped code.
    failure.error = err;
    throw failure;
}

void throwWriteError(const std::wstring& fileName, int err) {
    FileException failure(fileName, errnoToFileError(err));
    failure.error = err;
    // Only this variant appends strerror's text to the message, after a colon.
    failure.message += L": " + toWideString(std::strerror(err));
    throw failure;
}

}  // namespace core
