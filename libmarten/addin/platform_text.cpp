/*
 * Text and variant conversion helpers for an add-in interface. Strings move between wchar_t and
 * 16-bit code units by plain per-unit casts, so there is no surrogate pairing. Typed values are
 * read out of _tVariant records either leniently (a bool result or an empty value) or strictly
 * (Refuse throws). Results are written back into variants in blocks from an IMemoryManager.
 * Trimming and lower-casing use the global locale's ctype facets. EscapeNonGraphic writes every
 * byte outside 0x21–0x7E as three decimal digits inside parentheses, and Unescape reads that form
 * back.
 */
#include "addin/platform_text.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <locale>
#include <stdexcept>

#include "addin/crypto_helpers.h"
#include "addin/host_interfaces.h"
#include "addin/variant_conv.h"
#include "player/encoding.h"

namespace {
// Every strict VariantCast* function calls this when the pointer is null or the variant type is
// not one it accepts.
[[noreturn]] void Refuse() { throw std::invalid_argument("Invalid variant cast type"); }

uint64_t TruncateUnsigned(double d) {
    // NaN makes d != d true and then fails d <= -1, so it yields 0, as does anything in (-1, 0].
    // Values at or below -1 go through TruncateClamped<int64_t>, and the signed result wraps to
    // its two's-complement unsigned pattern.
    if (d != d || d <= 0) return d <= -1 ? static_cast<uint64_t>(TruncateClamped<int64_t>(d)) : 0;
    // The literal rounds to 2^64 as a double, so anything at or above it saturates instead of
    // reaching an out-of-range cast.
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

// Each call looks up the facet of the global locale current at that moment, so a later
// std::locale::global change takes effect.
const std::ctype<char>& NarrowCtype() { return std::use_facet<std::ctype<char>>(std::locale()); }
const std::ctype<wchar_t>& WideCtype() { return std::use_facet<std::ctype<wchar_t>>(std::locale()); }
}  // namespace

size_t Utf16UnitsLength(const char16_t* units) {
    size_t n = 0;
    if (units)
        while (units[n]) ++n;
    return n;
}

// A count of 0 means wcslen plus the terminator. With a null target the function writes nothing
// and returns that count, so it can serve as a size query. For example, L"ab" with count 0 gives
// available 3, count 3 and units 'a', 'b', 0.
uint32_t WideToUtf16Units(char16_t** target, const wchar_t* text, uint32_t count) {
    const size_t available = text ? std::wcslen(text) + 1 : 0;
    if (count == 0) count = static_cast<uint32_t>(available);
    if (!target || count == 0) return count;
    // The buffer comes from new[], so the caller owns it and must release it with delete[].
    if (!*target) *target = new char16_t[count];
    // Zero-filling first means every unit past the text stays 0, even when count exceeds the text
    // length.
    std::memset(*target, 0, count * sizeof(char16_t));
    // Never read past the text's terminator.
    for (uint32_t i = 0; i < count && i < available; ++i) (*target)[i] = static_cast<char16_t>(text[i]);
    return count;
}

// The function returns the units copied, not count, and stops at the first zero unit. If count is
// not larger than the text length, the buffer is filled completely and gets no terminator.
uint32_t Utf16UnitsToWide(wchar_t** target, const char16_t* units, uint32_t count) {
    if (count == 0) count = static_cast<uint32_t>(Utf16UnitsLength(units) + 1);
    if (!target) return 0;
    if (!*target) *target = new wchar_t[count];
    std::memset(*target, 0, count * sizeof(wchar_t));
    uint32_t copied = 0;
    while (units && copied < count && units[copied]) {
        (*target)[copied] = static_cast<wchar_t>(units[copied]);
        ++copied;
    }
    return copied;
}

std::wstring WideFromUtf16Units(const char16_t* units, uint32_t count) {
    if (!units) return {};
    // An explicit count copies exactly that many units, embedded zeros included; only 0 measures
    // up to the terminator.
    if (count == 0) count = static_cast<uint32_t>(Utf16UnitsLength(units));
    std::wstring out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) out.push_back(static_cast<wchar_t>(units[i]));
    return out;
}

std::wstring WideFromVariantText(const _tVariant* v) {
    if (!v) return {};
    // The wstr fields are read without checking vt, so the caller must already know the variant
    // holds text.
    return WideFromUtf16Units(v->value.wstr.ptr, v->value.wstr.len);
}

std::wstring Utf16ToWideUnits(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}

std::u16string WideToUtf16Truncating(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

std::string Utf16ToUtf8SkipInvalid(const std::u16string& text) { return player::Utf16ToUtf8Units(text); }

std::u16string Utf8ToUtf16SkipInvalid(const std::string& text) {
    return player::Utf8ToUtf16(text.data(), text.size());
}

// The length is reported even when the manager is null or allocation fails. The block holds n+1
// units with a terminator and belongs to the manager's allocator, not to new[].
char16_t* AllocUtf16Copy(IMemoryManager* manager, const wchar_t* text, uint32_t* length) {
    const size_t n = text ? std::wcslen(text) : 0;
    if (length) *length = static_cast<uint32_t>(n);
    if (!manager) return nullptr;
    void* block = nullptr;
    if (!manager->AllocateBlock(&block, (n + 1) * sizeof(char16_t)) || !block) return nullptr;
    char16_t* units = static_cast<char16_t*>(block);
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(text[i]);
    units[n] = 0;
    return units;
}

// Types not listed, including unsigned 16/32-bit and 64-bit values, return false and leave out
// unchanged.
bool VariantToInt32(const _tVariant* v, int32_t& out) {
    if (!v) return false;
    switch (v->vt) {
    case VTYPE_I2: out = v->value.i16; return true;
    case VTYPE_UI1: out = v->value.u8; return true;
    case VTYPE_I4:
    case VTYPE_ERROR: out = v->value.i32; return true;
    case VTYPE_R4: out = TruncateClamped<int32_t>(v->value.r4); return true;
    case VTYPE_R8: out = TruncateClamped<int32_t>(v->value.r8); return true;
    default: return false;
    }
}

int32_t VariantCastInt(const _tVariant* v) { return VariantToInt(v); }

// Signed sources are sign-extended before the unsigned cast, so an I2 of -1 becomes
// 0xFFFFFFFFFFFFFFFF. I8 and UI8 share the u64 field, so a negative I8 keeps its bit pattern.
bool VariantToUInt64(const _tVariant* v, uint64_t& out) {
    if (!v) return false;
    switch (v->vt) {
    case VTYPE_I2: out = static_cast<uint64_t>(static_cast<int64_t>(v->value.i16)); return true;
    case VTYPE_I4:
    case VTYPE_ERROR: out = static_cast<uint64_t>(static_cast<int64_t>(v->value.i32)); return true;
    case VTYPE_UI1: out = v->value.u8; return true;
    case VTYPE_UI2: out = v->value.u16; return true;
    case VTYPE_UI4: out = v->value.u32; return true;
    case VTYPE_I8:
    case VTYPE_UI8: out = v->value.u64; return true;
    case VTYPE_R4: out = TruncateUnsigned(v->value.r4); return true;
    case VTYPE_R8: out = TruncateUnsigned(v->value.r8); return true;
    default: return false;
    }
}

std::string VariantCastNarrow(const _tVariant* v) {
    if (!v || v->vt != VTYPE_PSTR) Refuse();
    // Exactly len bytes are copied, so embedded zeros survive and no terminator is needed.
    return v->value.str.ptr ? std::string(v->value.str.ptr, v->value.str.len) : std::string();
}

bool VariantCastBool(const _tVariant* v) {
    if (!v || v->vt != VTYPE_BOOL) Refuse();
    return v->value.u8 != 0;
}

std::wstring VariantCastWide(const _tVariant* v) {
    if (!v) Refuse();
    if (v->vt == VTYPE_PWSTR) return WideFromUtf16Units(v->value.wstr.ptr, v->value.wstr.len);
    // PSTR bytes are decoded through the UTF-8 helper before widening.
    if (v->vt == VTYPE_PSTR) return Utf8ToWideSkipInvalid(VariantCastNarrow(v));
    Refuse();
}

std::u16string VariantCastUtf16(const _tVariant* v) {
    if (!v) Refuse();
    if (v->vt == VTYPE_PWSTR)
        return v->value.wstr.ptr ? std::u16string(v->value.wstr.ptr, v->value.wstr.len) : std::u16string();
    if (v->vt == VTYPE_BLOB) {
        std::u16string out;
        for (uint32_t i = 0; v->value.blob.ptr && i < v->value.blob.len; ++i)
            out.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(v->value.blob.ptr[i]))));
        return out;
    }
    Refuse();
}

// These lenient readers return empty values where the VariantCast* functions would throw.
std::wstring VariantWideOrEmpty(const _tVariant* v) {
    if (!v || v->vt != VTYPE_PWSTR || !v->value.wstr.ptr) return {};
    return std::wstring(v->value.wstr.ptr, v->value.wstr.ptr + v->value.wstr.len);
}

std::u16string VariantUtf16OrEmpty(const _tVariant* v) {
    if (!v || v->vt != VTYPE_PWSTR || !v->value.wstr.ptr) return {};
    return std::u16string(v->value.wstr.ptr, v->value.wstr.len);
}

player::shared::ByteArray VariantBytesOrEmpty(const _tVariant* v) {
    if (!v || v->vt != VTYPE_BLOB || !v->value.blob.ptr) return player::shared::ByteArray();
    return player::shared::ByteArray(v->value.blob.ptr, v->value.blob.len);
}

// Only the type tag changes; the value union keeps whatever it held.
bool SetVariantVoid(_tVariant* v) {
    if (!v) return false;
    v->vt = VTYPE_EMPTY;
    return true;
}

bool SetVariantRef(_tVariant* v) {
    if (!v) return false;
    v->vt = VTYPE_REF;
    return true;
}

bool SetVariantBool(_tVariant* v, bool value) { return SetBoolResult(v, value); }

// The pointer is stored through the str.ptr slot under any caller-chosen type code, and the length
// field is left untouched.
bool SetVariantPointer(_tVariant* v, void* pointer, uint16_t code) {
    if (!v) return false;
    v->value.str.ptr = static_cast<char*>(pointer);
    v->vt = code;
    return true;
}

bool SetVariantUtf16(_tVariant* v, const std::u16string& text, IMemoryManager* manager) {
    return SetWStringResult(v, text, manager);
}

bool SetVariantWide(_tVariant* v, const std::wstring& text, IMemoryManager* manager) {
    if (!v || !manager) return false;
    // vt and len are set before any failure check. Empty text or a failed allocation therefore
    // returns false with vt already PWSTR, len 0 and ptr left as it was.
    v->value.wstr.len = 0;
    v->vt = VTYPE_PWSTR;
    if (text.empty()) return false;
    uint32_t length = 0;
    char16_t* block = AllocUtf16Copy(manager, text.c_str(), &length);
    if (!block) return false;
    v->value.wstr.ptr = block;
    v->value.wstr.len = length;
    return true;
}

bool SetVariantBlob(_tVariant* v, const void* data, uint32_t n, IMemoryManager* manager) {
    return SetBlobResult(v, static_cast<const uint8_t*>(data), n, manager);
}

std::string TrimNarrowCopy(const std::string& text) {
    const auto& ct = NarrowCtype();
    size_t b = 0, e = text.size();
    while (b < e && ct.is(std::ctype_base::space, text[b])) ++b;
    while (e > b && ct.is(std::ctype_base::space, text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string TrimNarrow(std::string& text) {
    text = TrimNarrowCopy(text);
    return text;
}

std::wstring TrimWideCopy(const std::wstring& text) {
    std::wstring copy = text;
    return TrimWide(copy);
}

std::string ToLowerNarrowCopy(const std::string& text) {
    std::string out = text;
    // For an empty string &out[0] is valid and the range is empty, so tolower does nothing.
    NarrowCtype().tolower(&out[0], &out[0] + out.size());
    return out;
}

std::wstring ToLowerWideCopy(const std::wstring& text) {
    std::wstring out = text;
    WideCtype().tolower(&out[0], &out[0] + out.size());
    return out;
}

bool AlwaysTrue() { return true; }

namespace {
// Graphic in the C locale: 0x21 to 0x7E.
bool GraphicByte(unsigned c) { return c >= 0x21 && c <= 0x7E; }
}  // namespace

std::wstring KeepGraphicWide(const wchar_t* chars, int count) {
    std::wstring out;
    for (int i = 0; chars && i < count; ++i) {
        uint32_t c = static_cast<uint32_t>(chars[i]);
        if (c < 0x80 && GraphicByte(c)) out.push_back(chars[i]);
    }
    return out;
}

std::wstring KeepGraphicWide(const std::wstring& text) {
    return KeepGraphicWide(text.data(), static_cast<int>(text.size()));
}

// Consecutive non-graphic bytes share one pair of parentheses, and each byte is written as three
// digits. For example, "a\n\tb" becomes "a(010009)b". Space (0x20) is escaped as 032.
std::string EscapeNonGraphic(const char* bytes, int count) {
    std::string out;
    bool inRun = false;
    for (int i = 0; bytes && i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (GraphicByte(c)) {
            if (inRun) out += ')';
            inRun = false;
            out += static_cast<char>(c);
        } else {
            if (!inRun) out += '(';
            inRun = true;
            char digits[4];
            digits[0] = static_cast<char>('0' + c / 100);
            digits[1] = static_cast<char>('0' + (c / 10) % 10);
            digits[2] = static_cast<char>('0' + c % 10);
            out.append(digits, 3);
        }
    }
    if (inRun) out += ')';
    return out;
}

std::string EscapeNonGraphic(const std::string& bytes) {
    return EscapeNonGraphic(bytes.data(), static_cast<int>(bytes.size()));
}

std::wstring EscapeNonGraphicWide(const std::wstring& text) {
    // The text makes a round trip through the narrow UTF-8 helpers, so any byte of the narrow form
    // outside 0x21–0x7E comes out as a digit group.
    return Utf8ToWideSkipInvalid(EscapeNonGraphic(WideToUtf8SkipInvalid(text)));
}

std::wstring EscapeNonGraphicWide(const wchar_t* chars, int count) {
    if (!chars || count <= 0) return {};
    return EscapeNonGraphicWide(std::wstring(chars, count));
}

namespace {
// Decodes into `out` (up to `capacity`, unlimited when negative); false on a
// format error. A text ending inside a group keeps the numbers completed.
bool Unescape(const std::wstring& text, std::wstring& out, long capacity) {
    bool inGroup = false;
    int digits = 0;
    int value = 0;
    for (wchar_t c : text) {
        // The capacity check comes before each character is consumed. Hitting the limit counts as
        // success with the output truncated.
        if (capacity >= 0 && static_cast<long>(out.size()) >= capacity) return true;
        if (!inGroup) {
            if (c == L'(') {
                inGroup = true;
                digits = 0;
                value = 0;
            } else if (c == L')') {
                // A closing parenthesis outside a group is a format error.
                return false;
            } else {
                out.push_back(c);
            }
            continue;
        }
        if (c == L')') {
            // A group closed after one or two digits of a number is rejected. For example,
            // "(0651)" fails at ')' with digits at 1.
            if (digits != 0) return false;
            inGroup = false;
        } else if (std::iswdigit(c)) {
            // Three digits can reach 999, so every value from 128 to 999 decodes to WEOF. For
            // example, "(065066)" decodes to L"AB".
            value = value * 10 + (c - L'0');
            if (++digits == 3) {
                // btowc in the C locale: ASCII maps to itself, anything else to WEOF.
                out.push_back(value < 128 ? static_cast<wchar_t>(value) : static_cast<wchar_t>(WEOF));
                digits = 0;
                value = 0;
            }
        } else {
            return false;
        }
    }
    return true;
}
}  // namespace

std::wstring UnescapeNonGraphic(const std::wstring& text) {
    std::wstring out;
    // A format error returns an empty string, which looks the same as empty input.
    if (!Unescape(text, out, -1)) return {};
    return out;
}

int UnescapeNonGraphicInto(const std::wstring& text, wchar_t* out, int capacity) {
    if (text.empty() || capacity <= 0 || !out) return 0;
    std::wstring decoded;
    // Decoding stops at capacity characters. On a format error the whole output buffer is zeroed.
    if (!Unescape(text, decoded, capacity)) {
        std::wmemset(out, 0, static_cast<size_t>(capacity));
        return 0;
    }
    // No terminator is written; the return value is the only record of how many characters are
    // valid.
    std::wmemcpy(out, decoded.data(), decoded.size());
    return static_cast<int>(decoded.size());
}
