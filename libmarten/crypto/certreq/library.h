#pragma once
// The certificate-request library's process-wide state and the helpers every
// step uses. Every step that can fail sets the library code to 0, throws a
// CTCLError carrying its code, and the step's runner turns what was thrown
// into the returned code: no exception leaves the library.

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "crypto/cert_request.h"
#include "crypto/certreq/csp_functions.h"

namespace certreq {

// The library's one error state (the global CTCLError).
CTCLError& LibraryError();

struct LibraryState {
    void* primary = nullptr;
    void* secondary = nullptr;
    bool initialised = false;
    CspFunctionTable fn{};
};
LibraryState& State();

[[noreturn]] inline void Fail(int code) { throw CTCLError(code); }

// The code of whatever a catch-all handler caught: a CTCLError's own code,
// 2 for exhausted memory, 62 for anything else.
int CaughtErrorCode();

// Runs one library step: code 0 first, the step's failure code (the first
// one) afterwards. Cleanup runs in destructors, so it cannot replace that code.
template <typename F>
int RunStep(F&& step) {
    LibraryError().setCode(0);
    int code = 0;
    try {
        std::forward<F>(step)();
    } catch (...) {
        code = CaughtErrorCode();
    }
    LibraryError().setCode(code);
    return code;
}

// Looks a provider function up in the primary handle, then the secondary one;
// nothing without a primary handle.
void* ResolveCspFunction(const char* name);
// Fills the function table; false at the first name found nowhere.
bool ResolveCspFunctionTable();

// The message of a code: its table entry, or "Ошибка " and the signed number.
std::wstring ErrorTextOfCode(unsigned code);

// ---- texts ----------------------------------------------------------------

// UTF-16 to wide characters, surrogate pairs joined; stops at a zero unit.
std::wstring WidenUtf16(const std::u16string& text);
// Wide characters to UTF-16, characters above U+FFFF as surrogate pairs.
std::u16string WideToU16(const std::wstring& text);
// Through the provider's conversions for code page 0. An empty result is
// returned for a text the provider sizes as nothing.
std::string WideToCodePage(const std::wstring& text);
std::wstring CodePageToWide(const std::string& text);
// A part of a text: count 0 is "to the end"; a start past the end gives the
// whole text.
std::wstring WideSubstring(const std::wstring& text, size_t start, size_t count);

// Writes a file the library produces. An existing file must be a regular file
// the caller may read and write (else 6); a replaced file is written to a new
// temporary file beside it and renamed over it. Codes: 1, 4, 6, 9, 75.
int WriteDataFile(const std::wstring& path, const void* data, size_t length, bool append);

// Wipes and frees a secret held in a string.
void WipeString(std::string& secret);

// ---- the library's global objects -----------------------------------------

// The folder of the library's log.
class CTCLGlobal {
public:
    virtual ~CTCLGlobal() = default;
    const char* logFolder() const { return logFolder_; }

private:
    char logFolder_[17] = "/var/log/brisen/";
};

// The library's log file (its folder followed by "mevl.log"). The text is
// appended unchanged; the file is created when missing.
class CTCLLog {
public:
    CTCLLog(CTCLError* error, CTCLGlobal* global);
    virtual ~CTCLLog() = default;
    const std::string& path() const { return path_; }
    void setPath(const std::string& path) { path_ = path; }
    int Write(const std::string& text);
    int WriteWide(const std::wstring& text);

private:
    std::string path_;
    CTCLError* error_;
};

// The PIN the library may set on contexts it opens; none unless SetPin was
// called. Held in the provider's code page and wiped when dropped.
class CTCLCrypt {
public:
    CTCLCrypt(CTCLError* error, CTCLLog* log) : error_(error), log_(log) {}
    virtual ~CTCLCrypt();
    int SetPin(const std::wstring& pin);
    int ClearPin();
    const std::string* storedPin() const { return hasPin_ ? &pin_ : nullptr; }

private:
    CTCLError* error_;
    CTCLLog* log_;
    std::string pin_;
    bool hasPin_ = false;
};

CTCLLog& LibraryLog();
CTCLCrypt& LibraryCrypt();

}  // namespace certreq
