/*
 * Converts text between UTF-8, UTF-16 and wide strings, and encodes and decodes base64 and PEM.
 * The conversions differ in how they treat bad input. The unsuffixed ones pass to the detail
 * helpers, and the local loops drop lone surrogates, except Utf16ToWideKeepingLone, which copies
 * them. The Checked ones return no value when utfcpp rejects the input, and Utf8Replacing
 * substitutes U+FFFD. Base64 encoding and both decoders share kAlphabet and the compile-time
 * kValues table; Base64DecodePrefix decodes into a caller's buffer with limits.
 */
#include "player/encoding.h"

#include "utf.h"

#include <utf8.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <stdexcept>

namespace player {

namespace {

// The standard base64 alphabet; each symbol's index is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The units findTrimUnit looks up: NUL, space, tab, line feed and carriage return.
constexpr char16_t kTrimUnits[5] = {0x0000, 0x0020, 0x0009, 0x000A, 0x000D};

// Value of each byte as a base64 symbol ('=' counts as 0), -1 for the rest. Built at
// compile time so that it is usable from other libraries' static initialisers too.
struct ValueTable {
    int v[256];
    constexpr ValueTable() : v()
    {
        for (int& x : v)
            x = -1;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kAlphabet[i])] = i;
        v[static_cast<unsigned char>('=')] = 0;
    }
    constexpr int operator[](char c) const { return v[static_cast<unsigned char>(c)]; }
};

constexpr ValueTable kValues;

// True when the text opens with the UTF-8 byte order mark EF BB BF.
bool hasBom(const std::string& s)
{
    return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
           static_cast<unsigned char>(s[2]) == 0xBF;
}

// Elements are code points; with joinPairs a surrogate pair held as two elements becomes
// one character. Other surrogate values and values above U+10FFFF are dropped.
std::string wideToUtf8(const std::wstring& text, bool joinPairs)
{
    std::string out;
    out.reserve(text.size());
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
        // written as one four-byte sequence.
        if (joinPairs && c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            uint32_t low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                detail::appendUtf8(out, 0x10000 + ((c & 0x3FF) << 10) + (low & 0x3FF));
                ++i;
                continue;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            continue;
        detail::appendUtf8(out, c);
    }
    return out;
}

} // namespace

std::string WideToUtf8BmpOnly(const std::wstring& text)
{
    return wideToUtf8(text, true);
}

std::wstring Utf8ToWideStripBom(const std::string& utf8)
{
    // Only one leading mark is skipped; a mark later in the text is converted like any other
    // character.
    size_t skip = hasBom(utf8) ? 3 : 0;
    return detail::utf8ToWide(utf8.data() + skip, utf8.size() - skip);
}

std::u16string Utf8ToUtf16StripBom(const std::string& utf8)
{
    size_t skip = hasBom(utf8) ? 3 : 0;
    return detail::utf8ToUtf16(utf8.data() + skip, utf8.size() - skip);
}

std::string Utf16ToUtf8Units(const std::u16string& units)
{
    std::string out;
    out.reserve(units.size());
    size_t n = units.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            detail::appendUtf8(out, 0x10000 + ((c & 0x3FF) << 10) + (units[i + 1] & 0x3FFu));
            ++i;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        detail::appendUtf8(out, c);
    }
    return out;
}

std::wstring Utf8ToWide(const char* utf8, size_t n)
{
    return detail::utf8ToWide(utf8, n);
}

std::u16string Utf8ToUtf16(const char* utf8, size_t n)
{
    return detail::utf8ToUtf16(utf8, n);
}

std::wstring Utf16ToWide(const char16_t* units, size_t n)
{
    return detail::utf16ToWide(units, n);
}

std::string Utf16ToUtf8(const char16_t* units, size_t n)
{
    return detail::utf16ToUtf8(units, n);
}

// A pair becomes one code point, while a lone surrogate is copied as its own value, so the result
// may hold surrogates.
std::wstring Utf16ToWideKeepingLone(const char16_t* units, size_t n)
{
    std::wstring out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c & 0x3FF) << 10) + (units[i + 1] & 0x3FFu);
            ++i;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::u16string WideToUtf16(const wchar_t* text, size_t n)
{
    return detail::wideToUtf16(text, n);
}

// Without pair joining, both halves of a pair stored as two elements fail the surrogate check and
// are dropped.
std::string WideToUtf8(const std::wstring& text)
{
    return wideToUtf8(text, false);
}

namespace {

bool isScalarValue(wchar_t c)
{
    const auto v = static_cast<uint32_t>(c);
    return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
}

} // namespace

std::string Utf8Replacing(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(out), 0xFFFD);
    return out;
}

std::optional<std::u16string> Utf8ToUtf16Checked(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    try {
        utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::wstring> Utf8ToWideChecked(std::string_view utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    try {
        utf8::utf8to32(utf8.begin(), utf8.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> Utf16ToUtf8Checked(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    try {
        utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> WideToUtf8Checked(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    try {
        utf8::utf32to8(text.begin(), text.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
    return out;
}

// Each element is checked first, so a surrogate value or one above U+10FFFF returns no value
// before detail::wideToUtf16 is reached.
std::optional<std::u16string> WideToUtf16Checked(std::wstring_view text)
{
    for (wchar_t c : text)
        if (!isScalarValue(c))
            return std::nullopt;
    return detail::wideToUtf16(text.data(), text.size());
}

// Converts up to 65536 units per piece into a stack buffer and hands each piece to sink in order;
// empty input never calls sink.
void Utf16ToUtf8InPieces(std::u16string_view units, const std::function<void(const char*, size_t)>& sink)
{
    // 64 Ki units take at most 192 KiB of UTF-8; one more unit closes a pair cut by the
    // boundary.
    constexpr size_t kUnits = size_t(1) << 16;
    char buffer[(kUnits + 1) * 3 + 4];
    for (size_t at = 0; at < units.size();) {
        size_t n = std::min(kUnits, units.size() - at);
        // A piece whose last unit is a high surrogate takes one more unit, so the pair is
        // converted together; at the very end of the text there is no next unit to take.
        if (at + n < units.size() && units[at + n - 1] >= 0xD800 && units[at + n - 1] <= 0xDBFF)
            ++n;
        // ASCII is copied as it stands (most texts are mostly ASCII); the runs between
        // go through utfcpp.
        const char16_t* p = units.data() + at;
        const char16_t* const e = p + n;
        char* out = buffer;
        while (p < e) {
            if (*p < 0x80) {
                *out++ = static_cast<char>(*p++);
                continue;
            }
            const char16_t* q = p;
            while (q < e && *q >= 0x80)
                ++q;
            // utfcpp's checked utf16to8 throws on a lone surrogate; the exception is not caught
            // here, and pieces already handed to sink stay handed.
            out = utf8::utf16to8(p, q, out);
            p = q;
        }
        sink(buffer, static_cast<size_t>(out - buffer));
        at += n;
    }
}

std::wstring WideFromCString(const wchar_t* text)
{
    if (!text)
        return std::wstring();
    return std::wstring(text, std::wcslen(text));
}

std::u16string U16FromWideCString(const wchar_t* text)
{
    if (!text)
        return std::u16string();
    return detail::wideToUtf16(text, std::wcslen(text));
}

std::wstring CopyWide(const std::wstring& text)
{
    return text;
}

// Returns the unit's index in kTrimUnits (0 to 4), or 5 when it is none of them.
size_t findTrimUnit(const char16_t& unit)
{
    for (size_t i = 0; i < 5; ++i)
        if (kTrimUnits[i] == unit)
            return i;
    return 5;
}

// '=' counts as a symbol too, since kValues maps it to 0.
bool isBase64Symbol(char c)
{
    return kValues[c] >= 0;
}

std::string Base64EncodeBytes(const void* data, size_t n)
{
    if (n == 0)
        return std::string();
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The output is sized to 4 * ceil(n / 3) and pre-filled with '=', so the padding of a partial
    // last group is already in place: 4 bytes give 8 symbols, the last two of them '='.
    std::string out(4 * ((n + 2) / 3), '=');
    size_t full = n - n % 3;
    size_t o = 0;
    for (size_t i = 0; i < full; i += 3) {
        unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        out[o++] = kAlphabet[b0 >> 2];
        out[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[o++] = kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
        out[o++] = kAlphabet[b2 & 0x3F];
    }
    if (n % 3 == 1) {
        unsigned b0 = p[full];
        out[o++] = kAlphabet[b0 >> 2];
        out[o++] = kAlphabet[(b0 & 3) << 4];
    } else if (n % 3 == 2) {
        unsigned b0 = p[full], b1 = p[full + 1];
        out[o++] = kAlphabet[b0 >> 2];
        out[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[o++] = kAlphabet[(b1 & 0x0F) << 2];
    }
    return out;
}

std::string Base64Encode(const std::string& bytes)
{
    return Base64EncodeBytes(bytes.data(), bytes.size());
}

namespace {

// Decodes symbols already known to be in the alphabet or '='; `finalBytes` (0-2) is the
// byte count of the last, partial group that starts at `f`.
std::string decodeGroups(const std::string& s, size_t f, size_t finalBytes)
{
    std::string out((f / 4) * 3 + finalBytes, '\0');
    size_t o = 0;
    for (size_t i = 0; i < f; i += 4) {
        uint32_t v = (uint32_t(kValues[s[i]]) << 18) | (uint32_t(kValues[s[i + 1]]) << 12) |
                     (uint32_t(kValues[s[i + 2]]) << 6) | uint32_t(kValues[s[i + 3]]);
        out[o++] = static_cast<char>(v >> 16);
        out[o++] = static_cast<char>((v >> 8) & 0xFF);
        out[o++] = static_cast<char>(v & 0xFF);
    }
    if (finalBytes >= 1)
        out[o++] = static_cast<char>((kValues[s[f]] << 2) | (kValues[s[f + 1]] >> 4));
    if (finalBytes == 2)
        out[o++] = static_cast<char>(((kValues[s[f + 1]] & 0x0F) << 4) | (kValues[s[f + 2]] >> 2));
    return out;
}

} // namespace

// Any character outside the alphabet is dropped before decoding, and so is '=' unless equals is
// Base64Equals::padding; the kept length then decides the last partial group. For example, "QUI="
// with padding kept has length 4 and ends in one '=', so finalBytes is 2, f is 0 and the result is
// "AB"; without the '=', the three symbols take case 3 and give the same bytes.
std::string Base64DecodeBytes(const char* text, size_t n, Base64Equals equals)
{
    if (n == 0 || !text)
        return std::string();
    const bool keepEquals = equals == Base64Equals::padding;
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (kValues[text[i]] >= 0 && (keepEquals || text[i] != '='))
            s += text[i];
    size_t m = s.size();
    if (m == 0)
        return std::string();
    size_t finalBytes = 0;
    bool hasFinal = false;
    switch (m % 4) {
    case 0:
        if (s[m - 1] == '=') {
            hasFinal = true;
            finalBytes = s[m - 2] == '=' ? 1 : 2;
        }
        break;
    case 3:
        hasFinal = true;
        finalBytes = 2;
        break;
    case 2:
        hasFinal = true;
        finalBytes = 1;
        break;
    default:
        // One symbol after the last full group carries no whole byte: nothing is appended.
        hasFinal = true;
        finalBytes = 0;
        break;
    }
    // f is where the final partial group starts; with no partial group, every kept symbol belongs
    // to full groups.
    size_t f = hasFinal ? 4 * ((m - 1) / 4) : m;
    return decodeGroups(s, f, finalBytes);
}

std::string Base64Decode(const std::string& text)
{
    return Base64DecodeBytes(text.data(), text.size());
}

// Decodes a NUL-terminated text into out. It stops with success at a group boundary where a
// non-symbol or '=' stands, when the next group would pass cap, or once stopAfter bytes are
// written. It returns false only for a null text or a group broken mid-way or by symbols after its
// padding. written must not be null.
bool Base64DecodePrefix(const char* text, uint32_t stopAfter, uint8_t* out, uint64_t cap, uint32_t* written)
{
    if (!text)
        return false;
    if (stopAfter == 0) {
        *written = 0;
        return true;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Leading line ends are skipped; later ones are ignored unless stopAfter has already been
    // reached.
    while (*p == '\r' || *p == '\n')
        ++p;
    uint32_t count = 0;
    unsigned position = 0;
    unsigned padding = 0;
    uint32_t group = 0;
    for (;; ++p) {
        unsigned char c = *p;
        if (c == '\r' || c == '\n') {
            if (count >= stopAfter)
                break;
            continue;
        }
        // '=' gets its own branch because kValues maps it to 0, the same value as 'A'.
        int v = c == '=' ? -1 : kValues[static_cast<char>(c)];
        if (c == '=') {
            if (position == 0)
                break; // success at a group boundary
            if (position == 1)
                return false;
            ++padding;
            v = 0;
        } else if (v < 0) {
            if (position == 0)
                break; // an ending character between groups
            return false;
        } else if (position == 3 && padding > 0) {
            return false; // data after padding was counted
        }
        group = (group << 6) | static_cast<uint32_t>(v);
        if (position == 3) {
            // A completed group is written in full; a second padded group (padding above
            // 2) writes nothing more.
            unsigned bytes = padding <= 2 ? 3 - padding : 0;
            // Bytes are written a whole group at a time, so count can pass stopAfter by up to 2
            // but never passes cap; a group that would exceed cap ends decoding with success,
            // without that group.
            if (count + bytes > cap)
                break;
            const uint8_t b[3] = {uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)};
            for (unsigned k = 0; k < bytes; ++k)
                out[count++] = b[k];
            group = 0;
            position = 0;
        } else {
            ++position;
        }
        if (count >= stopAfter)
            break;
    }
    *written = count;
    return true;
}

// Each body line holds width symbols, the last one shorter: 100 symbols at width 64 give lines of
// 64 and 36. A width of 0 keeps the body on one line, and an empty body leaves an empty line
// between the BEGIN and END lines.
std::string PemFromBase64(const std::string& label, const std::string& base64, const PemLayout& layout)
{
    std::string out = "-----BEGIN " + label + "-----";
    out += layout.lineEnd;
    if (layout.width == 0) {
        out += base64;
    } else {
        for (size_t at = 0; at < base64.size(); at += layout.width) {
            if (at)
                out += layout.lineEnd;
            out.append(base64, at, layout.width);
        }
    }
    out += layout.lineEnd;
    out += "-----END " + label + "-----";
    if (layout.endsWithLineEnd)
        out += layout.lineEnd;
    return out;
}

// Encodes the DER bytes with Base64EncodeBytes first, so empty input yields a PEM block with an
// empty body.
std::string PemEncode(const std::string& label, const void* der, size_t n, const PemLayout& layout)
{
    return PemFromBase64(label, Base64EncodeBytes(der, n), layout);
}

} // namespace player
