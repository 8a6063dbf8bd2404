#pragma once
// The variant record that carries every value across the add-in boundary.
// Shared by the add-in host, libmarten and the test add-in; its layout is
// the contract with add-ins built elsewhere, so it must not change.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

// 16-bit type codes of `_tVariant::vt`.
enum VariantTypeCode : uint16_t {
    VTYPE_EMPTY = 0,        // VOID
    VTYPE_REF = 1,
    VTYPE_I2 = 2,           // INT2
    VTYPE_I4 = 3,           // INT4 ("INT")
    VTYPE_R4 = 4,           // FLOAT ("REAL")
    VTYPE_R8 = 5,           // DOUBLE
    VTYPE_TM = 7,           // struct tm
    VTYPE_PSTR = 8,         // STR: UTF-8 bytes, length in bytes
    VTYPE_ERROR = 10,       // ERRCODE
    VTYPE_BOOL = 11,
    VTYPE_VARIANT = 12,
    VTYPE_I1 = 13,
    VTYPE_UI1 = 14,
    VTYPE_UI2 = 15,
    VTYPE_UI4 = 16,         // "UINT"
    VTYPE_I8 = 17,
    VTYPE_UI8 = 18,
    VTYPE_INT = 19,         // INT_NATIVE (32-bit)
    VTYPE_UINT = 20,        // UINT_NATIVE (32-bit)
    VTYPE_HRESULT = 21,     // RESULT
    VTYPE_PWSTR = 22,       // WSTR: UTF-16 units, length in units
    VTYPE_BLOB = 23,        // bytes, length in bytes
};

// Pointer + length of a text or byte value (codes 8, 22, 23). The length
// never counts a terminator.
template <typename T>
struct VariantData {
    T* ptr;
    uint32_t len;
};

struct _tVariant {
    union Value {
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        float r4;
        double r8;
        bool b;
        struct tm tm;
        _tVariant* variant;            // VARIANT (12)
        VariantData<char> str;         // STR (8)
        VariantData<char16_t> wstr;    // WSTR (22)
        VariantData<char> blob;        // BLOB (23)
    } value;
    uint32_t elements;                 // not read or written by libmarten
    uint16_t vt;                       // VariantTypeCode
};

#if defined(__x86_64__)
static_assert(sizeof(_tVariant) == 64, "_tVariant must be 64 bytes on x86-64");
static_assert(offsetof(_tVariant, vt) == 60, "type code at byte 60");
static_assert(offsetof(_tVariant, value.wstr.len) == 8, "length at byte 8");
#elif defined(__i386__)
static_assert(sizeof(_tVariant) == 52, "_tVariant must be 52 bytes on i386");
static_assert(offsetof(_tVariant, vt) == 48, "type code at byte 48");
static_assert(offsetof(_tVariant, value.wstr.len) == 4, "length at byte 4");
#endif

// A zeroed record is VOID.
inline void tVarInit(_tVariant* v) {
    if (v) {
        std::memset(v, 0, sizeof(*v));
    }
}
