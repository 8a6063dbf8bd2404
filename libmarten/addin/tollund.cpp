/*
 * Implements the add-in object that the host drives through properties and methods chosen by
 * index. The host first hands over a memory manager and a connection. Every text returned to the
 * host is copied into a block from that manager, so no text result can be produced before
 * SetMemoryManager. CallAsProc and CallAsFunc dispatch by index to member bodies taken from the
 * method table and turn exceptions into a false result. Failures are kept in two places:
 * lastError_ holds only the newest one and is skipped while messages are suppressed, and
 * errorList_ gathers one line per failure until property 6 is read.
 */
#include "addin/tollund.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "addin/method_table.h"
#include "addin/temp_folder.h"
#include "addin/variant_conv.h"
#include "crypto/crypto_api.h"
#include "crypto/crypto_exception.h"
#include "pkcs11/pkcs11_layer.h"
#include "shared_library.h"

const char16_t* const kClassName = u"Marten";

// Shared by all objects; the destructor uses it to find the last one.
std::atomic<int> CTollund::instances_{0};

CTollund::CTollund() {
    ++instances_;
    tempFolder_ = MakeComponentTempFolder();
    // A missing temp folder does not fail construction; it is only recorded as the last error,
    // with code text -1.
    if (tempFolder_.empty()) setLastError(1006, kClassName, u"getTempFolder error", u"-1");
}

CTollund::~CTollund() {
    // Only the object that brings the count to zero resets the shared signing session. Anything
    // the reset throws is dropped, because an exception leaving a destructor would terminate the
    // program.
    if (--instances_ <= 0) {
        try {
            reset_sign_session(log_);
        } catch (...) {
        }
    }
}

bool CTollund::Initialize(IAddInDefBaseEx* connection) {
    try {
        // Loads the provider library with an empty path; any failure is dropped so that the result
        // depends on the connection alone.
        LoadCspLibrary(u"");
    } catch (...) {
    }
    connection_ = connection;
    return connection != nullptr;
}

bool CTollund::SetMemoryManager(IMemoryManager* memoryManager) {
    memory_ = memoryManager;
    return memoryManager != nullptr;
}

long CTollund::GetInterfaceVersion() { return 2004; }

void CTollund::Shutdown() {
    try {
        // Releases the crypto proxy of the calling thread; failures are dropped because Shutdown
        // has no way to report them.
        ReleaseCryptoProxyForThread();
    } catch (...) {
    }
}

char16_t* CTollund::allocText(const std::u16string& text) {
    if (!memory_) return nullptr;
    void* block = nullptr;
    // Counts the terminating zero: a 3-character text needs (3 + 1) * 2 = 8 bytes, and the memcpy
    // copies that zero too, so the host receives a terminated string.
    const unsigned long bytes = (text.size() + 1) * sizeof(char16_t);
    // Returns nullptr both when no memory manager is set and when allocation fails; callers treat
    // either as failure.
    if (!memory_->AllocateBlock(&block, bytes) || !block) return nullptr;
    std::memcpy(block, text.c_str(), bytes);
    return static_cast<char16_t*>(block);
}

bool CTollund::GetExtensionName(char16_t** name) {
    if (!name) return false;
    char16_t* block = allocText(kClassName);
    // On failure *name is left untouched.
    if (!block) return false;
    *name = block;
    return true;
}

long CTollund::GetPropCount() { return kPropCount; }

long CTollund::LookupProp(const char16_t* name) { return FindName(name, false); }

const char16_t* CTollund::GetPropName(long index, long alias) {
    // alias picks one of two name tables, 0 or 1; anything out of range returns nullptr instead of
    // indexing past kPropNames.
    if (index < 0 || index >= kPropCount || alias < 0 || alias > 1) return nullptr;
    return allocText(kPropNames[alias][index]);
}

bool CTollund::IsPropReadable(long) { return true; }

// Properties 4 and 6 are read-only; SetPropVal has no case for them either, so a write fails there
// as well.
bool CTollund::IsPropWritable(long index) { return index != 4 && index != 6; }

std::u16string CTollund::oidMapText() const {
    std::string text;
    // Each pair becomes one line: key a and value b give "<a> <b>" followed by a newline. std::map
    // yields the lines in key order.
    for (const auto& [key, value] : oidMap_) text += "<" + key + "> <" + value + ">\n";
    return Utf8ToU16(text);
}

bool CTollund::oidMapFromText(const std::u16string& text16) {
    if (text16.empty()) return false;
    std::string text;
    try {
        text = U16ToUtf8(text16);
    } catch (...) {
        return false;  // an unpaired surrogate cannot be a key or value
    }
    // The old map is dropped only after the text has converted, so an empty text, or one with an
    // unpaired surrogate, keeps the previous map.
    oidMap_.clear();
    // Pairs are read as <key> then <value>, and text outside brackets is skipped: "<a> <b> <c>
    // <d>" gives {a: b, c: d}. A key with no value after it, or an unclosed key, is stored with an
    // empty value and ends the walk. An unclosed value runs to the end of the text.
    size_t a = text.find('<');
    while (a != std::string::npos) {
        size_t b = text.find('>', a);
        std::string key = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b == std::string::npos) {
            oidMap_.emplace(key, "");
            break;
        }
        size_t c = text.find('<', b);
        if (c == std::string::npos) {
            oidMap_.emplace(key, "");
            break;
        }
        size_t d = text.find('>', c);
        std::string value = text.substr(c + 1, d == std::string::npos ? std::string::npos : d - c - 1);
        // emplace keeps an existing key, so when a key repeats, its first value wins.
        oidMap_.emplace(key, value);
        if (d == std::string::npos) break;
        a = text.find('<', d);
    }
    // Text without any '<' clears the map and returns false, leaving the map empty.
    return !oidMap_.empty();
}

bool CTollund::GetPropVal(long index, _tVariant* value) {
    if (index < 0 || index >= kPropCount || !value) return false;
    auto writeText = [&](const std::u16string& text) {
        // Empty text, or no memory manager, counts as success and leaves the variant as the host
        // passed it.
        if (text.empty() || !memory_) return true;
        char16_t* block = allocText(text);
        if (!block) return false;
        value->value.wstr.ptr = block;
        value->value.wstr.len = static_cast<uint32_t>(text.size());
        value->vt = VTYPE_PWSTR;
        return true;
    };
    try {
        switch (index) {
        case 0: return writeText(cryptoProviderPath_);
        case 2: return writeText(cryptoProviderName_);
        case 1: return SetBoolResult(value, silentMode_);
        case 7: return SetBoolResult(value, doNotShowErrorMessage_);
        case 3: return SetScalarResult(value, static_cast<uint32_t>(cryptoProviderType_), VTYPE_I4);
        case 4:
            // An empty store name is answered as a null PWSTR of length zero, rather than left
            // untouched like the other empty texts.
            if (storeName_.empty()) {
                value->vt = VTYPE_PWSTR;
                value->value.wstr.ptr = nullptr;
                value->value.wstr.len = 0;
                return true;
            }
            return writeText(WideToU16(storeName_));
        case 5:
            // The map can be empty only after a write whose text held no '<'; in that case the
            // variant is left untouched.
            if (oidMap_.empty()) return true;
            return writeText(oidMapText());
        case 6: {
            // Without a memory manager the list is kept, so errors are not lost while nothing can
            // carry them.
            if (errorList_.empty() || !memory_) return true;
            bool ok = writeText(errorList_);
            // Reading drains the list: it is cleared once copied, even when the copy failed.
            errorList_.clear();
            return ok;
        }
        }
    } catch (...) {
        return false;
    }
    // An index inside the range that has no case here returns false.
    return false;
}

bool CTollund::acceptProviderPaths(const std::u16string& paths) {
    // Each candidate must be a library the platform may load; an unsafe or
    // empty entry is the component's error and nothing is loaded.
    std::string list;
    try {
        list = U16ToUtf8(paths);
    } catch (...) {
        // A failed conversion leaves the list empty, so the walk below judges a single empty
        // entry.
        list.clear();
    }
    // An empty value is accepted unchecked; SetPropVal then stores it and loads with an empty
    // path.
    if (paths.empty()) return true;
    size_t start = 0;
    while (true) {
        // Entries are split at ':'. "x.so:y.so" is judged as "x.so" and then "y.so", an empty
        // piece between two colons is judged too, and the first refusal ends the walk.
        size_t end = list.find(':', start);
        std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const loader::Refusal why = loader::judgeLibrary(entry, loader::Naming::Page);
        if (why.kind != loader::Refusal::Kind::None) {
            std::u16string text = u"Небезопасный путь к библиотеке криптопровайдера: ";
            try {
                text += Utf8ToU16(entry);
                // The refusal reason is appended only where tellsThePage allows it for that entry;
                // a failed conversion keeps whatever text was built so far.
                if (loader::tellsThePage(why, entry)) text += u" (" + Utf8ToU16(why.text) + u")";
            } catch (...) {
            }
            // The last error honours doNotShowErrorMessage_; the error list does not.
            if (!doNotShowErrorMessage_) setLastError(1006, kClassName, text, u"-1");
            appendErrorLine(text);
            return false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

bool CTollund::SetPropVal(long index, _tVariant* value) {
    if (!value) return false;
    // Reads up to the first zero unit and ignores wstr.len, so a value with an embedded zero is
    // cut short.
    auto textUpToZero = [&]() {
        const char16_t* p = value->value.wstr.ptr;
        return p ? std::u16string(p) : std::u16string();
    };
    try {
        switch (index) {
        case 0: {
            if (value->vt != VTYPE_PWSTR) return false;
            std::u16string paths = textUpToZero();
            // The path is stored only after every entry has passed; a load failure after that is
            // dropped and the write still succeeds.
            if (!acceptProviderPaths(paths)) return false;
            cryptoProviderPath_ = paths;
            try {
                LoadCspLibrary(cryptoProviderPath_);
            } catch (...) {
            }
            return true;
        }
        case 1:
        case 7:
            // Both flags test only the first byte of the value.
            if (value->vt != VTYPE_BOOL) return false;
            (index == 1 ? silentMode_ : doNotShowErrorMessage_) = value->value.u8 != 0;
            return true;
        case 2:
            if (value->vt != VTYPE_PWSTR) return false;
            cryptoProviderName_ = textUpToZero();
            return true;
        case 3:
            // Only VTYPE_UINT is taken, although VariantToInt would accept more types.
            if (value->vt != VTYPE_UINT) return false;
            cryptoProviderType_ = VariantToInt(value);
            return true;
        case 5:
            if (value->vt != VTYPE_PWSTR) return false;
            // The write succeeds only when the parsed map ends up non-empty; a failed parse may
            // still have replaced the map.
            return oidMapFromText(textUpToZero());
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

long CTollund::GetMethodCount() { return kMethodCount; }

long CTollund::LookupMethod(const char16_t* name) { return FindName(name, true); }

const char16_t* CTollund::GetMethodName(long index, long alias) {
    if (index < 0 || index >= kMethodCount || alias < 0 || alias > 1) return nullptr;
    const MethodInfo& m = MethodAt(index);
    // alias 0 gives the table entry's English name and 1 its Russian one.
    return allocText(alias == 0 ? m.english : m.russian);
}

long CTollund::GetNParams(long methodIndex) {
    if (methodIndex < 0 || methodIndex >= kMethodCount) return 0;
    return MethodAt(methodIndex).params;
}

bool CTollund::HasRetVal(long methodIndex) {
    if (methodIndex < 0 || methodIndex >= kMethodCount) return false;
    return MethodAt(methodIndex).hasRetVal;
}

// Only a few method and parameter pairs have defaults. Any other pair returns false, and for
// unlisted methods the variant is first set to empty.
bool CTollund::GetParamDefValue(long method, long param, _tVariant* value) {
    auto setInt = [&](int32_t n) {
        if (value) {
            value->value.i32 = n;
            value->vt = VTYPE_I4;
        }
        return true;
    };
    switch (method) {
    // Methods 11, 23 and 25 need a non-null variant; 63 and 67 return true even without one,
    // because setInt then writes nothing.
    case 11: return param == 1 && value ? setInt(65536) : false;
    case 23: return param == 3 && value ? setInt(0) : false;
    case 25: return param == 2 && value ? setInt(0) : false;
    case 63: return param == 3 ? setInt(111) : false;
    case 67: return param == 3 ? setInt(813) : false;
    case 45:
    case 61:
        if (param != 1 || !value) return false;
        value->vt = VTYPE_PWSTR;
        value->value.wstr.ptr = nullptr;
        value->value.wstr.len = 0;
        return true;
    case 26:
        // Method 26 answers every parameter with an empty variant and succeeds whenever one is
        // given.
        if (value) value->vt = VTYPE_EMPTY;
        return value != nullptr;
    default:
        if (value) value->vt = VTYPE_EMPTY;
        return false;
    }
}

bool CTollund::CallAsProc(long methodIndex, _tVariant* params, long paramCount) {
    try {
        // Only methods 10 and 28 run as procedures. Method 10 has a function body, so it gets a
        // throwaway result variant that the host never sees.
        if (methodIndex == 10) {
            _tVariant scratch;
            tVarInit(&scratch);
            return MethExportKey(&scratch, params, paramCount);
        }
        if (methodIndex == 28) return MethCreateCryptoManager(nullptr, params, paramCount);
    } catch (...) {
    }
    return false;
}

bool CTollund::CallAsFunc(long methodIndex, _tVariant* result, _tVariant* params, long paramCount) {
    // Method 28 is refused here, so it can run only through CallAsProc.
    if (methodIndex < 0 || methodIndex >= kMethodCount || methodIndex == 28)
        return false;
    const MethodInfo& m = MethodAt(methodIndex);
    try {
        if (!m.body) return false;
        // The body is a member pointer from the table, called on this object.
        bool ok = (this->*m.body)(result, params, paramCount);
        // Method 11 reports success to the host whatever its body returned.
        return methodIndex == 11 ? true : ok;
    } catch (const std::wstring& text) {
        // A certificate-request failure left CreateContainer,
        // CreateRequestCertificate or BindCertToContainerAndSystemStore.
        std::u16string line;
        try {
            line = WideToU16(text);
        } catch (...) {
        }
        // If the wide text did not convert, an empty line still marks the failure in the error
        // list.
        appendErrorLine(line);
        return false;
    } catch (const std::bad_alloc&) {
        // The host answers the request: out of memory.
        throw;
    } catch (...) {
        return false;
    }
}

void CTollund::ApplyLocale(const char16_t*) {}
void CTollund::ApplyUserLanguage(const char16_t*) {}

void CTollund::setLastError(int, const std::u16string& caption, const std::u16string& text,
                            const std::u16string& codeText) {
    // The integer code is not formatted; only codeText appears. Caption Marten, text x and code
    // text -1 give "Marten : x ( =-1).".
    lastError_ = caption + u" : " + text + u" ( =" + codeText + u").";
}

void CTollund::appendErrorLine(const std::u16string& text) {
    errorList_ += text;
    errorList_ += u"\n";
}

void CTollund::recordError(const addon_exception::AddonException& e, bool toErrorList) {
    if (!doNotShowErrorMessage_) setLastError(e.code(), e.caption(), e.text(), e.code_text());
    if (toErrorList) appendErrorLine(e.text());
}

void CTollund::recordClassError(int code, const std::u16string& description, bool toErrorList) {
    // The code text is the decimal code, so 1006 gives "1006".
    if (!doNotShowErrorMessage_)
        setLastError(code, kClassName, description, Utf8ToU16(std::to_string(code)));
    if (toErrorList) appendErrorLine(description);
}

void CTollund::recordInternal(uint8_t entry) {
    // Wraps the entry in a CryptoException with second argument 0 and keeps it out of the error
    // list.
    recordError(addon_exception::CryptoException(entry, 0), false);
}

bool CTollund::askUser(const std::u16string& question) {
    if (!connection_) return false;
    // The message box comes from the host connection; without either one, the answer is no.
    auto* box = static_cast<IMsgBoxN*>(connection_->GetInterfaceById(eIMsgBox));
    if (!box) return false;
    _tVariant answer;
    tVarInit(&answer);
    // A refused or failed dialog counts as no.
    if (!box->AskConfirmation(question.c_str(), &answer)) return false;
    switch (answer.vt) {
    // Only a bool or a 32-bit integer answer is read; a nonzero integer means yes.
    case VTYPE_BOOL: return answer.value.b;
    case VTYPE_I4:
    case VTYPE_UI4: return answer.value.i32 != 0;
    default: return false;
    }
}
