/*
 * Converts text among UTF-8, UTF-16, UCS-4, wide strings and Windows-1251, and also formats
 * printf-style strings and trims characters. Two UTF-8 paths coexist. utf8ToU16String and
 * u16ToUtf8String validate their input and join surrogate pairs. The utf8ToUcs4 path decodes
 * without checking continuation bytes, and ucs4ToU16, ucs4ToUtf8 and u16ToUtf8 cut each value to
 * 16 bits. Both encoders end in appendUtf8Form: appendUtf8 sizes the form by the whole code point,
 * appendUnit by a single 16-bit unit.
 */
#include "util/text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace plover {

namespace {

// True only for 10xxxxxx bytes, the one form a trailing byte of a multi-byte sequence may take.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Values above U+FFFF become a pair. For U+1F600, c - 0x10000 is 0xF600, which gives high unit
// 0xD800|0x3D = 0xD83D and low unit 0xDC00|0x200 = 0xDE00.
void appendCodePoint(std::u16string& out, char32_t c) {
    if (c > 0xFFFF) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// The UTF-8 form of `c` in `width` bytes (1 to 4).
void appendUtf8Form(std::string& out, char32_t c, int width) {
    // Index 0 is never used. The lead byte holds the width marker and the top bits of c, followed
    // by one 10xxxxxx byte per further six bits. For U+00E9 at width 2: 0xC0|(0xE9>>6) = 0xC3,
    // then 0x80|0x29 = 0xA9. At width 1 the loop starts at shift -6 and writes nothing. High bits
    // are not masked, so the width must fit c.
    static const unsigned char kLead[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    out.push_back(static_cast<char>(kLead[width] | (c >> (6 * (width - 1)))));
    for (int shift = 6 * (width - 2); shift >= 0; shift -= 6)
        out.push_back(static_cast<char>(0x80 | ((c >> shift) & 0x3F)));
}

void appendUtf8(std::string& out, char32_t c) {
    appendUtf8Form(out, c, c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
}

}  // namespace

void utf8ToU16String(const char* text, int length, std::u16string* out, bool append) {
    if (!append) out->clear();
    if (length <= 0 || !text) return;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + length;
    std::u16string result;
    result.reserve(static_cast<size_t>(length));
    while (p < end) {
        unsigned char lead = *p++;
        if (lead < 0x80) {
            result.push_back(lead);
            continue;
        }
        int trail;
        char32_t c;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            c = lead & 0x07;
        } else {
            continue;  // not a lead byte
        }
        bool broken = false;
        for (int i = 0; i < trail; ++i) {
            if (p == end) {
                broken = true;
                break;
            }
            unsigned char b = *p++;
            if (!isContinuation(b)) {
                broken = true;  // the offending byte is consumed with the sequence
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (broken) continue;
        // Decoded surrogates (from ED A0 80 up) are dropped, and so are values past U+10FFFF,
        // which F4 90 and above can reach.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c > 0x10FFFF) continue;
        // needed is the trail count of the shortest form of c. E0 80 80 decodes to 0 with trail 2
        // but needed 0, so it is dropped as overlong.
        int needed = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        if (needed != trail) continue;  // overlong
        appendCodePoint(result, c);
    }
    out->append(result);
}

void utf8ToU16String(const std::string& text, std::u16string* out, bool append) {
    utf8ToU16String(text.data(), static_cast<int>(text.size()), out, append);
}

// A high surrogate must be followed by a low one, and the low unit is consumed. D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = 0x1F600, written as four bytes. On a throw, out is already empty when
// append is false, and is otherwise left unchanged.
void u16ToUtf8String(const char16_t* text, int length, std::string* out, bool append) {
    if (!append) out->clear();
    if (length <= 0 || !text) return;
    std::string result;
    result.reserve(static_cast<size_t>(length) * 3);
    for (int i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xDC00 && c <= 0xDFFF) throw text_conversion_error();
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) throw text_conversion_error();
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(result, c);
    }
    out->append(result);
}

// Counts units up to the first zero unit. A null pointer counts as zero units.
void u16ToUtf8String(const char16_t* text, std::string* out, bool append) {
    int n = 0;
    if (text)
        while (text[n]) ++n;
    u16ToUtf8String(text, n, out, append);
}

void u16ToUtf8String(const std::u16string& text, std::string* out, bool append) {
    u16ToUtf8String(text.data(), static_cast<int>(text.size()), out, append);
}

std::u16string toU16(const std::string& utf8) {
    std::u16string out;
    utf8ToU16String(utf8, &out, false);
    return out;
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    u16ToUtf8String(text, &out, false);
    return out;
}

// A unit above 0xFFFF keeps only its low 16 bits instead of becoming a surrogate pair.
void wideToU16(std::u16string* out, const wchar_t* text) {
    out->clear();
    if (!text) return;
    for (; *text; ++text) out->push_back(static_cast<char16_t>(static_cast<unsigned>(*text) & 0xFFFF));
}

namespace {

// Windows-1251 positions 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F.
const char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457};

// A negative length means NUL-terminated. A null text measures zero.
size_t measure(const char* text, int length) {
    if (!text) return 0;
    return length < 0 ? std::strlen(text) : static_cast<size_t>(length);
}

// One unit on its own: values above U+FFFF keep their low 16 bits, in three bytes.
void appendUnit(std::string& out, char32_t c) {
    if (c < 0x80) appendUtf8Form(out, c, 1);
    else if (c < 0x800) appendUtf8Form(out, c, 2);
    else appendUtf8Form(out, c & 0xFFFF, 3);
}

}  // namespace

std::string u16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    // A pair D83D DE00 comes out as ED A0 BD ED B8 80, six bytes instead of four.
    for (char16_t c : text) appendUnit(out, c);
    return out;
}

// Catches only text_conversion_error. out is emptied on failure, so it never holds part of a path.
bool pathToUtf8(const std::u16string& path, std::string* out) {
    try {
        u16ToUtf8String(path, out, false);
        return true;
    } catch (const text_conversion_error&) {
        out->clear();
        return false;
    }
}

// Lead bytes are told apart only by their top bits, and the low six bits of each following byte
// are taken as they are: C3 41 yields (3<<6)|1 = U+00C1. Every other byte, including each byte of
// a four-byte sequence, is skipped alone. A sequence cut by the end stops the loop. Returns the
// code point count.
size_t utf8ToUcs4(const char* text, int length, std::u32string* out) {
    out->clear();
    size_t n = measure(text, length);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    out->reserve(n);
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out->push_back(b);
            ++i;
        } else if ((b & 0xE0) == 0xC0) {
            if (n - i < 2) break;
            out->push_back(static_cast<char32_t>((b & 0x1F) << 6 | (p[i + 1] & 0x3F)));
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            if (n - i < 3) break;
            out->push_back(static_cast<char32_t>((b & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 |
                                                 (p[i + 2] & 0x3F)));
            i += 3;
        } else {
            ++i;
        }
    }
    return out->size();
}

size_t ucs4ToUtf8(const char32_t* text, int length, std::string* out) {
    out->clear();
    if (!text) return 0;
    // A negative length means zero-terminated. Returns the byte count.
    size_t n = length < 0 ? std::char_traits<char32_t>::length(text) : static_cast<size_t>(length);
    out->reserve(n * 3);
    for (size_t i = 0; i < n; ++i) appendUnit(*out, text[i]);
    return out->size();
}

// Rewrites whatever utf8ToUcs4 reinterprets: C3 41 comes back as C3 81.
void normalizeUtf8(const char* text, int length, std::string* out) {
    std::u32string wide;
    utf8ToUcs4(text, length, &wide);
    ucs4ToUtf8(wide.data(), static_cast<int>(wide.size()), out);
}

std::u16string utf8StringToU16(const std::string& text) {
    std::u32string wide;
    utf8ToUcs4(text.data(), static_cast<int>(text.size()), &wide);
    // utf8ToUcs4 yields nothing above U+FFFF, so the 16-bit cut in ucs4ToU16 loses nothing here.
    return ucs4ToU16(wide);
}

std::u16string utf8BytesToU16(const char* text, size_t length) {
    if (!text) return {};
    return utf8StringToU16(std::string(text, length));
}

std::u16string utf8ToU16(const char* text) { return text ? utf8BytesToU16(text, std::strlen(text)) : std::u16string(); }

std::u32string u16ToUcs4(const std::u16string& text) { return std::u32string(text.begin(), text.end()); }

std::u16string ucs4ToU16(const std::u32string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (char32_t c : text) out.push_back(static_cast<char16_t>(c & 0xFFFF));
    return out;
}

std::u16string utf8ToU16Strict(const char* text, size_t length) {
    std::u16string out;
    if (text && length <= static_cast<size_t>(INT32_MAX))
        utf8ToU16String(text, static_cast<int>(length), &out, false);
    return out;
}

// 0xC0..0xFF map linearly: 0xC0 gives U+0410 and 0xFF gives U+044F. The returned count always
// equals the input byte count.
size_t cp1251ToUcs4(const char* text, int length, std::u32string* out) {
    out->clear();
    size_t n = measure(text, length);
    out->reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) out->push_back(b);
        else if (b < 0xC0) out->push_back(kCp1251High[b - 0x80]);
        else out->push_back(0x0410 + (b - 0xC0));
    }
    return out->size();
}

// The sizing pass works on a copy because vsnprintf consumes the va_list it receives. size
// excludes the terminator, hence the extra byte. A formatting error or a failed allocation leaves
// out empty.
void stringPrintfV(std::string* out, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size < 0) {
        out->clear();
        return;
    }
    char* buffer = new (std::nothrow) char[static_cast<size_t>(size) + 1];
    if (!buffer) {
        out->clear();
        return;
    }
    std::vsnprintf(buffer, static_cast<size_t>(size) + 1, format, args);
    out->assign(buffer, static_cast<size_t>(size));
    delete[] buffer;
}

void stringPrintf(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    stringPrintfV(out, format, args);
    va_end(args);
}

// The trailing pass runs before the leading one. When flag 4 is set, c is ignored. If every
// character matches, the first pass empties s. Returns s so calls can be chained.
std::string& trimString(std::string& s, char c, int flags) {
    auto hit = [&](char ch) {
        return (flags & 4) ? std::isspace(static_cast<unsigned char>(ch)) != 0 : ch == c;
    };
    if (flags & 2) {
        size_t end = s.size();
        while (end > 0 && hit(s[end - 1])) --end;
        s.erase(end);
    }
    if (flags & 1) {
        size_t start = 0;
        while (start < s.size() && hit(s[start])) ++start;
        s.erase(0, start);
    }
    return s;
}

}  // namespace plover
