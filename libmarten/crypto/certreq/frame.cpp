// The certificate-request library's frame: global objects, function
// resolution, messages, text conversions and file writing.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include <utf8.h>

#include "addin/request_messages.h"
#include "descriptor.h"
#include "library_folders.h"
#include "output_file.h"
#include "served_user.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/provider_kinds.h"
#include "player/encoding.h"

namespace certreq {

namespace {
// Constructed in this order when the library loads, destroyed in reverse.
CTCLGlobal g_global;
CTCLError g_error;
CTCLLog g_log(&g_error, &g_global);
CTCLCrypt g_crypt(&g_error, &g_log);
CspKindRecord g_kindRecord;
LibraryState g_state;
}  // namespace

CTCLError& LibraryError() { return g_error; }

}  // namespace certreq

std::string& RequestFailureReason() {
    thread_local std::string text;
    return text;
}

namespace certreq {
CTCLCrypt& LibraryCrypt() { return g_crypt; }
CspKindRecord& InstalledKindRecord() { return g_kindRecord; }
LibraryState& State() { return g_state; }

int CaughtErrorCode() {
    try {
        throw;
    } catch (const CTCLError& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return 2;
    } catch (...) {
        return 62;
    }
}

// ---- function resolution --------------------------------------------------

void* ResolveCspFunction(const char* name) {
    if (!g_state.primary) return nullptr;
    void* f = dlsym(g_state.primary, name);
    if (!f && g_state.secondary) f = dlsym(g_state.secondary, name);
    return f;
}

namespace {
// Names a provider may export a function under when it lacks the usual one.
const char* AlternateNameOf(const char* name) {
    return std::strcmp(name, "CryptEnumProvidersA") == 0 ? "CryptEnumProviders" : nullptr;
}

template <typename Fn>
bool TakeCspFunction(Fn& slot, const char* name) {
    void* f = ResolveCspFunction(name);
    if (!f)
        if (const char* alternate = AlternateNameOf(name)) f = ResolveCspFunction(alternate);
    slot = reinterpret_cast<Fn>(f);
    return f != nullptr;
}
}  // namespace

bool ResolveCspFunctionTable() {
    CspFunctionTable t{};
    bool ok = true;
    // Stops at the first required name found nowhere.
#define CERTREQ_TAKE_REQUIRED(name) ok = ok && TakeCspFunction(t.name, #name);
    CERTREQ_REQUIRED_CSP_FUNCTIONS(CERTREQ_TAKE_REQUIRED)
#undef CERTREQ_TAKE_REQUIRED
#define CERTREQ_TAKE_OPTIONAL(name) TakeCspFunction(t.name, #name);
    CERTREQ_OPTIONAL_CSP_FUNCTIONS(CERTREQ_TAKE_OPTIONAL)
#undef CERTREQ_TAKE_OPTIONAL
    g_state.fn = ok ? t : CspFunctionTable{};
    return ok;
}

// ---- messages -------------------------------------------------------------

std::wstring ErrorTextOfCode(unsigned code) {
    if (code <= static_cast<unsigned>(INT_MAX))
        if (const std::wstring* message = RequestLibraryMessage(static_cast<int>(code)))
            return *message;
    return L"Ошибка " + std::to_wstring(code);
}

// ---- texts ----------------------------------------------------------------

std::wstring WidenUtf16(const std::u16string& text) {
    // The texts name containers, files and request fields: cut at a zero unit they would name
    // something else than the page gave, so such a text is refused whole.
    if (text.find(u'\0') != std::u16string::npos) Fail(1);
    // The request library passes every other unit on, a lone surrogate included.
    return player::Utf16ToWideKeepingLone(text.data(), text.size());
}

std::u16string WideToU16(const std::wstring& text) {
    return player::WideToUtf16(text.data(), text.size());
}

std::string WideToCodePage(const std::wstring& text) {
    const auto convert = g_state.fn.WideCharToMultiByte;
    if (!convert) Fail(1);
    int size = convert(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size < 1) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    int written = convert(CP_ACP, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    if (written < 1) Fail(28);
    out.resize(strnlen(out.c_str(), static_cast<size_t>(written)));
    return out;
}

std::wstring CodePageToWide(const std::string& text) {
    const auto convert = g_state.fn.MultiByteToWideChar;
    if (!convert) Fail(1);
    int count = convert(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (count < 1) return std::wstring();
    std::wstring out(static_cast<size_t>(count), L'\0');
    int written = convert(CP_ACP, 0, text.c_str(), -1, &out[0], count);
    if (written < 1) Fail(28);
    out.resize(wcsnlen(out.c_str(), static_cast<size_t>(written)));
    return out;
}

std::wstring WideSubstring(const std::wstring& text, size_t start, size_t count) {
    if (start >= text.size()) return text;
    if (count == 0 || count >= text.size() - start) return text.substr(start);
    return text.substr(start, count);
}

// ---- memory, text-copy and option-record helpers ---------------------------

uint8_t* AllocBuffer(size_t size) {
    LibraryError().setCode(0);
    if (size == 0) {
        LibraryError().setCode(1);
        return nullptr;
    }
    uint8_t* buffer = new (std::nothrow) uint8_t[size];
    if (!buffer) LibraryError().setCode(2);
    return buffer;
}

void FreeBuffer(uint8_t* buffer, size_t n) {
    LibraryError().setCode(0);
    if (!buffer) return;
    if (n) explicit_bzero(buffer, n);
    delete[] buffer;
}

int FreeWideString(wchar_t** text) {
    LibraryError().setCode(0);
    if (!text) {
        LibraryError().setCode(1);
        return 1;
    }
    delete[] *text;
    *text = nullptr;
    return 0;
}

wchar_t* DupWideString(const wchar_t* text) { return text ? CopyWideChars(text, wcslen(text)) : nullptr; }

wchar_t* CopyWideChars(const wchar_t* text, size_t n) {
    if (!text) return nullptr;
    n = wcsnlen(text, n);
    auto* copy = new wchar_t[n + 1];
    wmemcpy(copy, text, n);
    copy[n] = L'\0';
    return copy;
}

long FindWideText(const std::wstring& text, const std::wstring& pattern) {
    const size_t at = text.find(pattern);
    return at == std::wstring::npos ? -1 : static_cast<long>(at);
}

long FindNarrowText(const std::string& text, const std::string& pattern) {
    const size_t at = text.find(pattern);
    return at == std::string::npos ? -1 : static_cast<long>(at);
}

std::wstring WidenUtf16Prefix(const std::u16string& units, long n) {
    if (n < 0) return WidenUtf16(units);
    return WidenUtf16(units.substr(0, static_cast<size_t>(n)));
}

size_t CountU16Units(const char16_t* units) {
    size_t n = 0;
    if (units)
        while (units[n]) ++n;
    return n;
}

size_t CopyU16Text(char16_t** buffer, const char16_t* units, size_t n) {
    if (!buffer || !units) return 0;
    const size_t available = CountU16Units(units);
    if (n == 0 || n > available) n = available;
    if (!*buffer) *buffer = new char16_t[n + 1];
    std::copy(units, units + n, *buffer);
    (*buffer)[n] = u'\0';
    return n;
}

std::u16string LocalePointerToU16String(const std::string* text) {
    return text ? LocaleToU16String(*text) : std::u16string();
}

std::string WideToCodePageAuto(const std::wstring& text) { return WideToCodePage(text); }

std::wstring CodePageToWideDirect(const std::string& text) { return CodePageToWide(text); }

int RecordCaughtError() {
    const int code = CaughtErrorCode();
    LibraryError().setCode(code);
    return code;
}

void ClearOptionRecord(OptionRecord* record) {
    if (record) *record = OptionRecord{};
}

void CopyOptionRecord(OptionRecord* target, const OptionRecord* source) {
    if (!target || !source) return;
    for (int i = 1; i <= 12; ++i) target->slot(i) = source->slot(i);
}

bool TestOptionRecord(const OptionRecord* record, unsigned flags) {
    if (!record) return false;
    if ((flags & 0x10) && record->slot(11)) return true;
    if ((flags & 0x20) && record->slot(1)) return record->slot(12) != 0;
    return false;
}

void WipeString(std::string& secret) {
    if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
    secret.clear();
    secret.shrink_to_fit();
}

// ---- files ----------------------------------------------------------------

namespace {

std::string NarrowPath(const std::wstring& path) {
    // Paths are taken as UTF-8, whatever the provider's code page.
    std::string out;
    for (wchar_t w : path) {
        uint32_t c = static_cast<uint32_t>(w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) Fail(28);
        utf8::append(static_cast<char32_t>(c), std::back_inserter(out));
    }
    return out;
}

// Under sudo, whose refusal a page-named output met: the kernel's, for the user the host serves,
// when it opened or wrote the file, or when it kept that user from examining the folders on the
// way (the judge's text then says so); else empty.
std::string ServedRefusalOf(const core::OutputResult& result, const std::string& file) {
    if (result.outcome == core::OutputOutcome::CannotOpen || result.outcome == core::OutputOutcome::CannotWrite)
        return loader::servedUserRefusal("write " + file, result.error);
    if (result.outcome != core::OutputOutcome::LibraryFolder) return std::string();
    const std::string lead = loader::servedUserRefusal(std::string(), EACCES);
    const size_t named = lead.find(" may not ");
    return named != std::string::npos && result.text.compare(0, named, lead, 0, named) == 0 ? result.text
                                                                                           : std::string();
}

// Keeps why a page-named output was not written for the page (RequestFailureReason): whose refusal
// it was under sudo, else the writer's own words. A file the user chose to keep needs no reason.
void KeepReason(const core::OutputResult& result, const std::string& file) {
    if (result.ok() || result.outcome == core::OutputOutcome::Declined) return;
    const std::string served = ServedRefusalOf(result, file);
    RequestFailureReason() = served.empty() ? result.text : served;
}

// The request library's code for a page-named output the shared writer did not write.
int OutputCode(const core::OutputResult& result) {
    switch (result.outcome) {
    case core::OutputOutcome::Written: return 0;
    case core::OutputOutcome::BadPath: return 1;
    case core::OutputOutcome::CannotOpen: return result.error == EACCES ? 6 : 4;
    case core::OutputOutcome::CannotWrite: return 9;
    default: return 6;  // a library folder, not a regular file, or declined
    }
}

// Appends `data` to the file `name` in the open folder `folder` whole or not at all, making it
// (0600) when missing, with the identity the calling thread acts as now. Fails with the request
// library's code.
void AppendWhole(int folder, const std::string& name, const void* data, size_t length) {
    const int base = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (!loader::libraryFolderRefusalAt(folder, name).empty()) Fail(6);
    // An existing file must be a regular file we may read and write, with no other name (a
    // hard link elsewhere, a library's too, would change with it).
    int fd = openat(folder, name.c_str(), O_RDWR | O_APPEND | base);
    if (fd < 0 && errno != ENOENT) Fail(errno == EACCES || errno == ELOOP || errno == EISDIR ? 6 : 4);
    const bool made = fd < 0;
    struct stat st {};
    if (made) {
        // Judged again as it is named: another act may have made a repository's other pieces.
        const core::NamingStep step(folder, name);
        if (!step.refusal().empty()) Fail(6);
        fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | base, 0600);
        if (fd < 0) Fail(4);
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        close(fd);
        Fail(6);
    }
    int code = core::writeAll(fd, data, length) ? 0 : 9;
    // An append is whole or not there: what a short write left is cut off again, and a file
    // made for it goes.
    if (code && !made) (void)ftruncate(fd, st.st_size);
    if (close(fd) != 0 && code == 0) code = 75;
    if (code && made) unlinkat(folder, name.c_str(), 0);
    if (code) Fail(code);
}

}  // namespace

int WriteDataFile(const std::wstring& path, const void* data, size_t length, bool append) {
    return RunStep([&] {
        if (path.empty() || !data || length == 0) Fail(1);
        std::string file = NarrowPath(path);
        if (file.find('\0') != std::string::npos) Fail(1);
        if (!append) {
            const core::OutputResult written = core::writeOutputFile(file, data, length, core::replaceAgreed, 0600);
            KeepReason(written, file);
            if (int code = OutputCode(written)) Fail(code);
            return;
        }
        // Appended as the user the host serves could append.
        const loader::ServedIdentity asServed;
        if (asServed.failed()) Fail(6);
        // Appended in the folder judged, never by the path looked up again.
        const loader::Reach reach = loader::reachFolder(file);
        if (reach.folder.get() < 0 || !reach.missing.empty()) Fail(4);
        AppendWhole(reach.folder.get(), reach.name, data, length);
    });
}

int WriteNewOrConfirmedFile(const std::wstring& path, const std::string& data,
                            const std::function<bool(const std::string& existing)>& sameKind,
                            size_t kindLimit, const std::function<bool()>& confirm) {
    return RunStep([&] {
        if (path.empty() || data.empty()) Fail(1);
        const std::string file = NarrowPath(path);
        if (file.find('\0') != std::string::npos) Fail(1);
        // Something is there: it may go only when it is what we would write and the user agrees.
        auto mayReplace = [&](int fd, const struct stat& st) {
            if (static_cast<unsigned long long>(st.st_size) > kindLimit) return false;
            std::string existing(static_cast<size_t>(st.st_size), '\0');
            size_t got = 0;
            while (got < existing.size()) {
                ssize_t n = pread(fd, &existing[got], existing.size() - got, static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            return got == existing.size() && sameKind && sameKind(existing) && confirm && confirm();
        };
        const core::OutputResult written = core::writeOutputFile(file, data.data(), data.size(), mayReplace, 0600);
        KeepReason(written, file);
        if (int code = OutputCode(written)) Fail(code);
    });
}

// ---- global objects ---------------------------------------------------------

CTCLLog::CTCLLog(CTCLError* error, CTCLGlobal* global)
    : path_(std::string(global->logFolder()) + "mevl.log"), error_(error) {}

int CTCLLog::Write(const std::string& text) {
    int code = RunStep([&] {
        if (text.empty()) Fail(1);
        // The library's own log, written as the host whoever a request serves.
        const std::string file = NarrowPath(CodePageToWide(path_));
        const size_t slash = file.rfind('/');
        if (file.find('\0') != std::string::npos || slash == std::string::npos || slash + 1 == file.size()) Fail(1);
        const loader::HostIdentity asHost;
        const core::Descriptor folder(
            open(slash == 0 ? "/" : file.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) Fail(4);
        AppendWhole(folder.get(), file.substr(slash + 1), text.data(), text.size());
    });
    error_->setCode(code);
    return code;
}

int CTCLLog::WriteWide(const std::wstring& text) {
    int code = RunStep([&] {
        std::string converted = WideToCodePage(text);
        int written = Write(converted);
        if (written) Fail(written);
    });
    error_->setCode(code);
    return code;
}

CTCLCrypt::~CTCLCrypt() { WipeString(pin_); }

int CTCLCrypt::SetPin(const std::wstring& pin) {
    if (pin.empty()) return ClearPin();
    return RunStep([&] {
        std::string converted = WideToCodePage(pin);
        WipeString(pin_);
        hasPin_ = !converted.empty();
        pin_ = converted;
        WipeString(converted);
    });
}

int CTCLCrypt::ClearPin() {
    return RunStep([&] {
        WipeString(pin_);
        hasPin_ = false;
    });
}

}  // namespace certreq

// ---- public entry points of the frame --------------------------------------

void SetCspLibraryHandles(void* primary, void* secondary) {
    certreq::State().primary = primary;
    certreq::State().secondary = secondary;
}

std::wstring CTCLError::GetText() const {
    return certreq::ErrorTextOfCode(static_cast<unsigned>(code_));
}

// Decoded as UTF-8 whatever the process locale says: the process-wide locale
// is never changed, and characters above U+FFFF become surrogate pairs.
std::u16string LocaleToU16String(const std::string& text) {
    std::u16string out;
    std::string valid;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid), 0xFFFD);
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
    return out;
}
