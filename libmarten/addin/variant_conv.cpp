/*
 * Converts between the host's tagged variant values and C++ strings, integers and byte vectors,
 * and writes results back into variants. Readers throw std::invalid_argument through Refuse for a
 * null variant or an unsupported type. Encoding failures from the utf8 library come out as
 * std::runtime_error. Parameter readers throw the add-in's own exception, numbered by parameter
 * position. Writers that return text or bytes copy them into blocks from the host's memory manager
 * and report false when nothing could be placed.
 */
#include "addin/variant_conv.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <sys/utsname.h>
#include <utf8.h>

#include "addin/addon_exception.h"
#include "addin/host_interfaces.h"
#include "player/encoding.h"

namespace {

[[noreturn]] void Refuse() { throw std::invalid_argument("Invalid variant cast type"); }

}  // namespace

std::u16string Utf8ToU16(const std::string& utf8) {
    std::u16string out;
    try {
        utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
    } catch (const utf8::exception& e) {
        // utf8 library errors are rethrown as std::runtime_error with the same message, so callers
        // can catch them as a standard exception.
        throw std::runtime_error(e.what());
    }
    return out;
}

std::string U16ToUtf8(const std::u16string& text) {
    std::string out;
    try {
        utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    } catch (const utf8::exception& e) {
        throw std::runtime_error(e.what());
    }
    return out;
}

// Each wchar_t is read as one UTF-32 code point, and the text passes through UTF-8 on its way to
// UTF-16.
std::u16string WideToU16(const std::wstring& text) {
    std::string u8;
    try {
        utf8::utf32to8(text.begin(), text.end(), std::back_inserter(u8));
    } catch (const utf8::exception& e) {
        throw std::runtime_error(e.what());
    }
    return Utf8ToU16(u8);
}

int32_t VariantToInt(const _tVariant* v) {
    if (!v) Refuse();
    switch (v->vt) {
    case VTYPE_I2: return v->value.i16;
    case VTYPE_I4:
    case VTYPE_ERROR:
    case VTYPE_UI4:
    case VTYPE_INT:
    // All five are read as the same signed 32 bits, so an unsigned 0xFFFFFFFF comes back as -1.
    case VTYPE_UINT: return v->value.i32;
    case VTYPE_R4: return TruncateClamped<int32_t>(v->value.r4);
    case VTYPE_R8: return TruncateClamped<int32_t>(v->value.r8);
    case VTYPE_I1: return v->value.i8;
    case VTYPE_UI1: return v->value.u8;
    case VTYPE_UI2: return v->value.u16;
    // Any other type, BOOL and text included, is refused.
    default: Refuse();
    }
}

uint64_t VariantToLong(const _tVariant* v) {
    if (!v) Refuse();
    if (v->vt == VTYPE_R4) return static_cast<uint64_t>(TruncateClamped<int64_t>(v->value.r4));
    if (v->vt == VTYPE_R8) return static_cast<uint64_t>(TruncateClamped<int64_t>(v->value.r8));
    // Integer types are widened through uint32_t, so -1 becomes 4294967295, not the 64-bit
    // all-ones value.
    return static_cast<uint32_t>(VariantToInt(v));
}

bool VariantToBool(const _tVariant* v) {
    if (!v) Refuse();
    // Accepts BOOL or any type code from VTYPE_I1 through VTYPE_UINT, testing only the first byte
    // of the value.
    if (v->vt == VTYPE_BOOL || (v->vt >= VTYPE_I1 && v->vt <= VTYPE_UINT)) return v->value.u8 != 0;
    Refuse();
}

std::vector<uint8_t> VariantToBytes(const _tVariant* v) {
    if (!v || v->vt != VTYPE_BLOB) Refuse();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v->value.blob.ptr);
    // A null pointer gives an empty vector whatever len says.
    if (!p) return {};
    return std::vector<uint8_t>(p, p + v->value.blob.len);
}

std::u16string VariantToU16String(const _tVariant* v) {
    if (!v) Refuse();
    switch (v->vt) {
    case VTYPE_PWSTR:
        if (!v->value.wstr.ptr) return {};
        // Exactly len units are taken, so embedded zeros survive, unlike SetPropVal's read up to
        // the first zero.
        return std::u16string(v->value.wstr.ptr, v->value.wstr.len);
    case VTYPE_PSTR:
        if (!v->value.str.ptr) return {};
        return Utf8ToU16(std::string(v->value.str.ptr, v->value.str.len));
    case VTYPE_EMPTY: return {};
    default: Refuse();
    }
}

// For PWSTR the view points into the host's buffer without a copy. For other types the converted
// text lands in storage, which must outlive the view.
std::u16string_view VariantToU16View(const _tVariant* v, std::u16string& storage) {
    if (v && v->vt == VTYPE_PWSTR)
        return v->value.wstr.ptr ? std::u16string_view(v->value.wstr.ptr, v->value.wstr.len)
                                 : std::u16string_view();
    storage = VariantToU16String(v);
    return storage;
}

std::string VariantToUtf8(const _tVariant* v) {
    if (!v) Refuse();
    switch (v->vt) {
    case VTYPE_PSTR:
    // A BLOB is read through the str member and returned byte for byte.
    case VTYPE_BLOB:
        if (!v->value.str.ptr) return {};
        return std::string(v->value.str.ptr, v->value.str.len);
    case VTYPE_PWSTR:
        if (!v->value.wstr.ptr) return {};
        return U16ToUtf8(std::u16string(v->value.wstr.ptr, v->value.wstr.len));
    case VTYPE_EMPTY: return {};
    default: Refuse();
    }
}

std::wstring VariantToWString(const _tVariant* v) {
    if (!v) Refuse();
    switch (v->vt) {
    case VTYPE_PWSTR:
        if (!v->value.wstr.ptr) return {};
        return player::Utf16ToWide(v->value.wstr.ptr, v->value.wstr.len);
    case VTYPE_PSTR:
        if (!v->value.str.ptr) return {};
        return player::Utf8ToWide(v->value.str.ptr, v->value.str.len);
    default: Refuse();
    }
}

// The variant is marked PWSTR with length zero before anything else, so an empty text returns
// false yet leaves that type set and the pointer as it was.
bool SetWStringResult(_tVariant* v, const std::u16string& text, IMemoryManager* memory) {
    if (!v || !memory) return false;
    v->vt = VTYPE_PWSTR;
    v->value.wstr.len = 0;
    if (text.empty()) return false;
    void* block = nullptr;
    const unsigned long bytes = (text.size() + 1) * sizeof(char16_t);
    if (!memory->AllocateBlock(&block, bytes) || !block) {
        v->value.wstr.ptr = nullptr;
        return false;
    }
    std::memcpy(block, text.c_str(), bytes);
    v->value.wstr.ptr = static_cast<char16_t*>(block);
    v->value.wstr.len = static_cast<uint32_t>(text.size());
    return true;
}

bool SetUtf8Result(_tVariant* v, const std::string& text, IMemoryManager* memory) {
    if (!v || !memory) return false;
    v->vt = VTYPE_PSTR;
    v->value.str.len = 0;
    if (text.empty()) return false;
    void* block = nullptr;
    // Allocates one byte more than the text, so the copy keeps its terminating zero.
    if (!memory->AllocateBlock(&block, text.size() + 1) || !block) {
        v->value.str.ptr = nullptr;
        return false;
    }
    std::memcpy(block, text.c_str(), text.size() + 1);
    v->value.str.ptr = static_cast<char*>(block);
    v->value.str.len = static_cast<uint32_t>(text.size());
    return true;
}

bool SetBoolResult(_tVariant* v, bool value) {
    if (!v) return false;
    v->value.b = value;
    v->vt = VTYPE_BOOL;
    return true;
}

bool SetScalarResult(_tVariant* v, uint64_t value, uint16_t type) {
    if (!v) return false;
    // All 64 bits are written; type tells which part of the union counts.
    v->value.u64 = value;
    v->vt = type;
    return true;
}

bool SetBlobResult(_tVariant* v, const uint8_t* data, uint32_t size, IMemoryManager* memory) {
    if (!v) return false;
    // The variant is marked EMPTY first, so any failure below leaves no BLOB type behind.
    v->vt = VTYPE_EMPTY;
    if (!memory || !data || size == 0) return false;
    void* block = nullptr;
    if (!memory->AllocateBlock(&block, size) || !block) return false;
    std::memcpy(block, data, size);
    v->value.blob.ptr = static_cast<char*>(block);
    v->value.blob.len = size;
    v->vt = VTYPE_BLOB;
    return true;
}

void GetBoolParam(const _tVariant* params, long index, bool& out) {
    // Parameters are numbered from 2 in the error, so parameter 0 reports entry 2; a null array
    // throws the same way.
    if (!params || params[index].vt != VTYPE_BOOL)
        throw addon_exception::TollundAddInException(static_cast<uint8_t>(index + 2), 0);
    out = params[index].value.u8 != 0;
}

void GetIntParam(const _tVariant* params, long index, int32_t& out) {
    if (!params) throw addon_exception::TollundAddInException(static_cast<uint8_t>(index + 2), 0);
    const _tVariant& v = params[index];
    switch (v.vt) {
    case VTYPE_I4:
    case VTYPE_ERROR: out = v.value.i32; return;
    // Read by their own width: the 32-bit word holds them only in its low bytes.
    case VTYPE_I2: out = v.value.i16; return;
    case VTYPE_UI1: out = v.value.u8; return;
    case VTYPE_R4: out = TruncateClamped<int32_t>(v.value.r4); return;
    case VTYPE_R8: out = TruncateClamped<int32_t>(v.value.r8); return;
    // Unsigned 32-bit and text types are refused here.
    default: throw addon_exception::TollundAddInException(static_cast<uint8_t>(index + 2), 0);
    }
}

std::u16string DescribeOperatingSystem() {
    // Gives "Linux " followed by the machine name, a newline and the kernel version.
    std::u16string out = u"Linux ";
    struct utsname names;
    // Zeroed first because the result of uname below is not checked.
    std::memset(&names, 0, sizeof(names));
    (void)uname(&names);
    try {
        out += Utf8ToU16(names.machine);
        out += u"\n";
        out += Utf8ToU16(names.version);
    } catch (...) {
        // A conversion failure appends " unknown" after whatever was already added.
        out += u" unknown";
    }
    return out;
}
