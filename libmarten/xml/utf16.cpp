#include "utf16.h"

namespace marten_xml {

namespace {

void appendUtf8(std::string& out, char32_t c) {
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

// Decodes one character at data[i], advancing i; returns U+FFFD for anything
// that is not a shortest-form scalar value.
char32_t decodeUtf8(const unsigned char* data, size_t size, size_t& i) {
    unsigned char b0 = data[i++];
    if (b0 < 0x80) return b0;
    int extra;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { extra = 1; c = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; c = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; c = b0 & 0x07; min = 0x10000; }
    else return 0xFFFD;
    for (int k = 0; k < extra; ++k) {
        if (i >= size || (data[i] & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (data[i++] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    return c;
}

}  // namespace

std::u16string Utf8ToUtf16(const char* data, size_t size) {
    // Never more units than bytes: written in place, then cut to what was written.
    std::u16string out(size, u'\0');
    char16_t* w = &out[0];
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size) {
        if (bytes[i] < 0x80) {
            *w++ = bytes[i++];
            continue;
        }
        char32_t c = decodeUtf8(bytes, size, i);
        if (c >= 0x10000) {
            c -= 0x10000;
            *w++ = static_cast<char16_t>(0xD800 + (c >> 10));
            *w++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *w++ = static_cast<char16_t>(c);
        }
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

std::u16string Utf8ToUtf16(const std::string& utf8) {
    return Utf8ToUtf16(utf8.data(), utf8.size());
}

std::string Utf16ToUtf8(const std::u16string& text, bool* ok) {
    if (ok) *ok = true;
    std::string out;
    out.reserve(text.size());
    char block[4096];
    size_t used = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c < 0x80) {
            // ASCII, most of any document, goes out a block at a time.
            block[used++] = static_cast<char>(c);
            if (used == sizeof block) {
                out.append(block, used);
                used = 0;
            }
            continue;
        }
        out.append(block, used);
        used = 0;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
            text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (ok) *ok = false;
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    out.append(block, used);
    return out;
}

std::string WideToUtf8(const std::wstring& text, bool* ok) {
    if (ok) *ok = true;
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            if (ok) *ok = false;
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::wstring Utf8ToWide(const std::string& utf8) {
    std::wstring out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t i = 0;
    if (utf8.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
    while (i < utf8.size()) out += static_cast<wchar_t>(decodeUtf8(bytes, utf8.size(), i));
    return out;
}

}  // namespace marten_xml
