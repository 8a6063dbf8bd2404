#pragma once

// Internal UTF helpers shared by String, Variant and the free conversions.

#include <cstddef>
#include <cstdint>
#include <string>

namespace player::detail {

// Decodes UTF-8, calling emit(code point) for each well-formed character. An invalid lead
// byte is dropped alone; a sequence broken by a non-continuation byte is dropped together
// with that byte; overlong forms, surrogates and values above U+10FFFF are dropped whole;
// a sequence cut short by the end is dropped.
template <class Emit>
void decodeUtf8(const unsigned char* p, size_t n, Emit&& emit)
{
    const unsigned char* e = p + n;
    while (p < e) {
        unsigned lead = *p++;
        if (lead < 0x80) {
            emit(static_cast<uint32_t>(lead));
            continue;
        }
        int trail;
        if (lead < 0xC2)
            continue;
        else if (lead < 0xE0)
            trail = 1;
        else if (lead < 0xF0)
            trail = 2;
        else if (lead <= 0xF4)
            trail = 3;
        else
            continue;
        uint32_t c = lead & ((1u << (6 - trail)) - 1);
        bool ok = true;
        for (int k = 0; k < trail; ++k) {
            if (p == e)
                return;
            unsigned t = *p++;
            if ((t & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (t & 0x3F);
        }
        if (!ok)
            continue;
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            continue;
        int width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (width != trail + 1)
            continue;
        emit(c);
    }
}

inline void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

inline void appendUtf16(std::u16string& out, uint32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

inline std::u16string utf8ToUtf16(const char* p, size_t n)
{
    std::u16string out;
    out.reserve(n);
    decodeUtf8(reinterpret_cast<const unsigned char*>(p), n, [&](uint32_t c) { appendUtf16(out, c); });
    return out;
}

inline std::wstring utf8ToWide(const char* p, size_t n)
{
    std::wstring out;
    out.reserve(n);
    decodeUtf8(reinterpret_cast<const unsigned char*>(p), n,
               [&](uint32_t c) { out += static_cast<wchar_t>(c); });
    return out;
}

// Decodes UTF-16, calling emit(code point) for each character: a pair gives one code
// point; a high surrogate followed by anything but a low surrogate is dropped together
// with that unit; a lone low surrogate and a high surrogate at the end are dropped.
template <class Emit>
void decodeUtf16(const char16_t* p, size_t n, Emit&& emit)
{
    const char16_t* e = p + n;
    while (p < e) {
        uint32_t w1 = *p++;
        if (w1 < 0xD800 || w1 > 0xDFFF) {
            emit(w1);
            continue;
        }
        if (w1 > 0xDBFF || p == e)
            continue;
        uint32_t w2 = *p++;
        if (w2 < 0xDC00 || w2 > 0xDFFF)
            continue;
        emit(0x10000 + ((w1 & 0x3FF) << 10) + (w2 & 0x3FF));
    }
}

inline std::string utf16ToUtf8(const char16_t* p, size_t n)
{
    std::string out;
    out.reserve(n);
    decodeUtf16(p, n, [&](uint32_t c) { appendUtf8(out, c); });
    return out;
}

inline std::wstring utf16ToWide(const char16_t* p, size_t n)
{
    std::wstring out;
    out.reserve(n);
    decodeUtf16(p, n, [&](uint32_t c) { out += static_cast<wchar_t>(c); });
    return out;
}

// Wide text (one code point per element) to UTF-16; values above U+10FFFF are dropped,
// surrogate values are kept as units.
template <class WideChar>
std::u16string wideToUtf16(const WideChar* p, size_t n)
{
    std::u16string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(p[i]);
        if (c > 0x10FFFF)
            continue;
        appendUtf16(out, c);
    }
    return out;
}

} // namespace player::detail
