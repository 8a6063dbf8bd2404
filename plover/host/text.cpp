/*
 * Converts text between UTF-8, UTF-16 and wide strings by hand, without a conversion library. The
 * UTF-8 decoder drops malformed input and keeps going, while the UTF-16 encoder throws
 * text_conversion_error on a lone surrogate. Each converter builds its output in a local string
 * and appends it to *out only at the end, so with append false a failed conversion leaves *out
 * cleared but holding nothing. The pointer-and-length overloads do the work; the string,
 * zero-terminated and value-returning forms forward to them.
 */
#include "host/text.h"

#include "host/exceptions.h"

namespace plover {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Values above U+FFFF become a surrogate pair: for U+1F600, 0x1F600 minus 0x10000 is 0xF600, whose
// top ten bits give 0xD83D and whose low ten bits give 0xDE00.
void appendCodePoint(std::u16string& out, char32_t c) {
    if (c > 0xFFFF) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

}  // namespace

void utf8ToU16String(const char* text, int length, std::u16string* out, bool append) {
    if (!append) out->clear();
    if (length <= 0 || !text) return;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + length;
    std::u16string result;
    // Each input byte yields at most one UTF-16 unit, so the byte count is enough room.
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
            // Stray continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and 0xF5 and above are skipped
            // one byte at a time.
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
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c > 0x10FFFF) continue;
        // Rejects overlong forms by comparing the trail count with the shortest encoding: E0 80 80
        // decodes to 0 but used two trail bytes where none are needed, so it is dropped.
        int needed = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        if (needed != trail) continue;  // overlong
        appendCodePoint(result, c);
    }
    out->append(result);
}

void utf8ToU16String(const std::string& text, std::u16string* out, bool append) {
    utf8ToU16String(text.data(), static_cast<int>(text.size()), out, append);
}

void u16ToUtf8String(const char16_t* text, int length, std::string* out, bool append) {
    if (!append) out->clear();
    if (length <= 0 || !text) return;
    std::string result;
    // One unit gives at most three bytes, and a surrogate pair gives four bytes from two units, so
    // three per unit always suffices.
    result.reserve(static_cast<size_t>(length) * 3);
    for (int i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xDC00 && c <= 0xDFFF) throw text_conversion_error();
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) throw text_conversion_error();
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the low unit is consumed
            // here by the extra increment.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            result.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (c >> 6)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (c >> 12)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (c >> 18)));
            result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out->append(result);
}

void u16ToUtf8String(const char16_t* text, std::string* out, bool append) {
    // Counts units up to the first zero; a null pointer gives length 0, which only clears *out
    // when append is false.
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

void wideToU16(std::u16string* out, const wchar_t* text) {
    out->clear();
    if (!text) return;
    // Wide units above 0xFFFF are not split into pairs: U+1F600 becomes the single unit 0xF600.
    for (; *text; ++text) out->push_back(static_cast<char16_t>(static_cast<unsigned>(*text) & 0xFFFF));
}

}  // namespace plover
