#pragma once
// The certificate-request library's process-wide state and the helpers every
// step uses. Every step that can fail sets the library code to 0, throws a
// CTCLError carrying its code, and the step's runner turns what was thrown
// into the returned code: no exception leaves the library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "crypto/cert_request.h"
#include "crypto/certreq/csp_function_table.h"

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

// UTF-16 to wide characters, surrogate pairs joined; a text holding a zero unit
// fails with 1.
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

// ---- memory, text-copy and option-record helpers ---------------------------
// Buffers and wide texts handed out here come from the array form of new.

// A byte buffer; null with code 1 for size 0, code 2 when memory runs out.
uint8_t* AllocBuffer(size_t size);
// Zeroes the first n bytes (a secret may have been there), then frees.
void FreeBuffer(uint8_t* buffer, size_t n);
// Frees the text and nulls the pointer; code 1 for a null pointer-to-pointer.
int FreeWideString(wchar_t** text);
// A new copy of a text; of its first n characters, always terminated (n past
// the end copies the whole text). Null for a null text.
wchar_t* DupWideString(const wchar_t* text);
wchar_t* CopyWideChars(const wchar_t* text, size_t n);
// Index of the first occurrence, in characters; -1 when absent.
long FindWideText(const std::wstring& text, const std::wstring& pattern);
long FindNarrowText(const std::string& text, const std::string& pattern);
// As WidenUtf16, cut after n units; n -1 converts the whole text.
std::wstring WidenUtf16Prefix(const std::u16string& units, long n);
// Units before the zero unit; 0 for a null text.
size_t CountU16Units(const char16_t* units);
// Copies n units (n 0: up to the zero unit) and a zero unit into *buffer,
// allocating n + 1 units first when it holds null (the caller then frees it
// with delete[]); a buffer given must have room for them. Answers the units
// copied.
size_t CopyU16Text(char16_t** buffer, const char16_t* units, size_t n);
inline std::u16string WideStringToU16String(const std::wstring& text) { return WideToU16(text); }
// The multibyte text through a pointer; empty for a null pointer.
std::u16string LocalePointerToU16String(const std::string* text);
// WideToCodePage with the size always asked; CodePageToWide without the
// intermediate copy. Both answer the same texts as those two.
std::string WideToCodePageAuto(const std::wstring& text);
std::wstring CodePageToWideDirect(const std::string& text);
// In a catch-all handler: sets the library code to what was caught (a
// CTCLError's own code, 2 for exhausted memory, else 62) and answers it.
int RecordCaughtError();

// A record of twelve 64-bit option slots, numbered 1 to 12.
struct OptionRecord {
    uint64_t slots[12] = {};
    uint64_t& slot(int number) { return slots[number - 1]; }
    uint64_t slot(int number) const { return slots[number - 1]; }
};
void ClearOptionRecord(OptionRecord* record);
void CopyOptionRecord(OptionRecord* target, const OptionRecord* source);
// False for no record; true when flag 0x10 is given and slot 11 is set;
// otherwise, with flag 0x20 and slot 1 set, whether slot 12 is set.
bool TestOptionRecord(const OptionRecord* record, unsigned flags);
// Hands its argument back unchanged.
template <typename T>
T PassThrough(T value) {
    return value;
}

// Writes a file the library produces. An existing file must be a regular file
// the caller may read and write (else 6); a replaced file is written to a new
// temporary file beside it and renamed over it, never in a folder libraries
// load from (6). Codes: 1, 4, 6, 9, 75.
int WriteDataFile(const std::wstring& path, const void* data, size_t length, bool append);

// Writes a file the library produces for the caller, never over a file the
// user did not agree to lose: a missing file is created exclusively (mode
// 0600, no symbolic link followed); an existing one is replaced only when it
// is a regular file that `sameKind` accepts (given at most `kindLimit` bytes
// of it) and `confirm` says yes, through a new file renamed over it; nothing is
// written, or asked, in a folder libraries load from. Codes: 1, 4, 6 (refused
// or declined), 9; why it was not written (a kernel's refusal of the user the host
// serves, else the writer's reason) is kept in RequestFailureReason().
int WriteNewOrConfirmedFile(const std::wstring& path, const std::string& data,
                            const std::function<bool(const std::string& existing)>& sameKind,
                            size_t kindLimit, const std::function<bool()>& confirm);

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

CTCLCrypt& LibraryCrypt();

}  // namespace certreq
