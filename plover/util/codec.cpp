/*
 * Converts between bytes and text: base64 in several line layouts, plus base64 and hex decoding.
 * The lined encoders compute the exact output size with linedLength first and then write with
 * encodeLined, so the two must agree on every line break. base64EncodeU16 stages 1024-character
 * blocks and, with 64-character lines, gives the same layout. The plain decoders delegate to
 * bytetext, while base64DecodeText and hexToBytes allocate with new[] and give the buffer to the
 * caller.
 */
#include "util/codec.h"

#include "byte_text.h"
#include "byte_text_parallel.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

namespace plover {

namespace {

// Indexed by 6-bit values taken from a 24-bit group.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for characters outside the alphabet.
int base64Value(unsigned c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Any character that is not a hex digit counts as 0 rather than failing.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Appends the base64 of one group of 1..3 bytes.
template <typename Out>
void encodeGroup(const uint8_t* g, size_t n, Out& out) {
    // Packs up to three bytes into 24 bits, treating missing bytes as 0 and writing '=' at their
    // output positions; the single byte 0x41 gives "QQ==".
    uint32_t v = static_cast<uint32_t>(g[0]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(g[1]) << 8;
    if (n > 2) v |= g[2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
}

}  // namespace

namespace {

// The library's base64 layout: lines of 64 characters, each followed by CR LF except where the
// text ends; a text whose length is a whole number of lines ends with CR LF too unless that last
// line is the first of a 1024-character staging block (the form base64EncodeU16 writes). `put`
// receives the text in order, one 64-character line or line end at a time, into `Out`'s units.
size_t linedLength(size_t length, size_t* lines, bool* trailingBreak) {
    // For example, 48 bytes give 64 characters on one line with no break. 96 bytes give 128
    // characters and two CR LF, 132 in all. 816 bytes give 1088 characters, and since 1088 % 1024
    // == 64 the last break is dropped, leaving 16 breaks and 1120 characters.
    const size_t chars = (length + 2) / 3 * 4;
    *lines = chars / 64;
    *trailingBreak = chars % 64 == 0 && chars % 1024 != 64;
    size_t breaks = *lines;
    if (chars % 64 == 0 && !*trailingBreak && breaks > 0) --breaks;
    return chars + 2 * breaks;
}

template <class Unit>
void encodeLined(const uint8_t* data, size_t length, Unit* to) {
    size_t lines = 0;
    bool trailingBreak = false;
    linedLength(length, &lines, &trailingBreak);
    size_t column = 0;
    size_t i = 0;
    auto lineEnd = [&] {
        column = 0;
        // CR LF is written only while input remains or when trailingBreak is set; this is the same
        // rule linedLength counts by.
        if (i < length || trailingBreak) {
            to[0] = '\r';
            to[1] = '\n';
            to += 2;
        }
    };
    for (; i + 3 <= length;) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
        to[0] = static_cast<Unit>(kAlphabet[(v >> 18) & 63]);
        to[1] = static_cast<Unit>(kAlphabet[(v >> 12) & 63]);
        to[2] = static_cast<Unit>(kAlphabet[(v >> 6) & 63]);
        to[3] = static_cast<Unit>(kAlphabet[v & 63]);
        to += 4;
        i += 3;
        if ((column += 4) == 64) lineEnd();
    }
    // The last 1 or 2 bytes are padded with '=', and they can complete a 64-character line too.
    if (i < length) {
        const size_t n = length - i;
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (n > 1) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        to[0] = static_cast<Unit>(kAlphabet[(v >> 18) & 63]);
        to[1] = static_cast<Unit>(kAlphabet[(v >> 12) & 63]);
        to[2] = static_cast<Unit>(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
        to[3] = '=';
        to += 4;
        i = length;
        if ((column += 4) == 64) lineEnd();
    }
}

}  // namespace

bool base64DecodeU16(const char16_t* text, size_t count, std::string* out) {
    return static_cast<bool>(bytetext::decodeBase64(text, count, *out));
}

bool base64DecodeBytes(const char* text, size_t count, std::string* out) {
    // The page's data for signing, checking or encrypting can be hundreds of megabytes.
    return static_cast<bool>(bytetext::decodeBase64Parallel(text, count, *out));
}

size_t base64LinedLength(size_t length) {
    size_t lines = 0;
    bool trailingBreak = false;
    return linedLength(length, &lines, &trailingBreak);
}

void base64EncodeLined(const uint8_t* data, size_t length, std::string* out) {
    out->clear();
    // The output is sized exactly beforehand and written in place, which relies on linedLength and
    // encodeLined agreeing.
    out->resize(base64LinedLength(length));
    encodeLined(data, length, &(*out)[0]);
}

void base64EncodeU16(const uint8_t* data, size_t length, std::u16string* out, size_t lineLength) {
    out->clear();
    out->reserve(length / 3 * 4 + 2 * (length / 48) + 10);
    std::u16string block;
    block.reserve(1024);
    size_t column = 0;
    auto flush = [&]() {
        size_t n = block.size();
        // With lineLength 0 no breaks are written. A block that fits in the current line is
        // appended whole.
        if (lineLength == 0 || column + n <= lineLength) {
            out->append(block);
            column += n;
        } else {
            // Otherwise the block is cut from its start into lineLength pieces, each followed by
            // CR LF, and the rest begins a new column count. With lineLength 64, 96 bytes make one
            // 128-character block and two broken lines, 132 characters, the same as
            // base64LinedLength.
            size_t pos = 0;
            while (n - pos >= lineLength) {
                out->append(block, pos, lineLength);
                out->append(u"\r\n");
                pos += lineLength;
            }
            out->append(block, pos, std::u16string::npos);
            column = n - pos;
        }
        block.clear();
    };
    for (size_t i = 0; i < length; i += 3) {
        encodeGroup(data + i, length - i < 3 ? length - i : 3, block);
        // Flushing at 1024 characters keeps the staging block bounded regardless of input size.
        if (block.size() == 1024) flush();
    }
    // Flushes the last partial block; an empty block appends nothing.
    flush();
}

void base64EncodeU16Buffer(const uint8_t* data, int length, char16_t** buffer, size_t* count) {
    // A negative length is encoded as no data.
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    // Written straight into the caller's buffer: no second text of the same size on the way.
    *count = base64LinedLength(n);
    *buffer = new char16_t[*count + 1];
    encodeLined(data, n, *buffer);
}

void base64EncodeU16Buffer(const std::string& data, char16_t** buffer, size_t* count) {
    // A string longer than INT_MAX cannot pass through the int overload, so it gets a one-unit
    // buffer and count 0.
    if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        *buffer = new char16_t[1];
        *count = 0;
        return;
    }
    base64EncodeU16Buffer(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()),
                          buffer, count);
}

void base64EncodeText(const uint8_t* data, unsigned length, const char* header, const char* footer,
                      std::string* out) {
    out->clear();
    // Armoured when either pointer is non-null, even if it points at an empty string. Lines then
    // break every 64 characters and after the last group; otherwise the text is one line.
    bool armoured = header || footer;
    if (header && *header) {
        out->append(header);
        out->append("\r\n");
    }
    size_t column = 0;
    for (size_t i = 0; i < length; i += 3) {
        encodeGroup(data + i, length - i < 3 ? length - i : 3, *out);
        column += 4;
        if (armoured && (column == 64 || i + 3 >= length)) {
            out->append("\r\n");
            column = 0;
        }
    }
    if (footer && *footer) {
        out->append(footer);
        out->append("\r\n");
    }
}

uint8_t* base64DecodeText(const char* text, int length, unsigned* outLength) {
    *outLength = 0;
    if (!text) return nullptr;
    size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t start = 0, end = n;
    while (start < end && space(text[start])) ++start;
    while (end > start && space(text[end - 1])) --end;
    // Empty or all-whitespace input returns nullptr with outLength 0.
    if (start == end) return nullptr;
    // A leading line starting with '-' is dropped through its first LF; without an LF, nothing
    // remains to decode.
    if (text[start] == '-') {
        const void* lf = std::memchr(text + start, '\n', end - start);
        start = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text) + 1 : end;
    }
    // A final line ending with '-' is cut back to just after the previous LF.
    if (start < end && text[end - 1] == '-') {
        size_t cut = end - 1;
        while (cut > start && text[cut - 1] != '\n') --cut;
        end = cut;
    }
    // Each 4 characters yield at most 3 bytes; whitespace only makes the real count smaller.
    size_t capacity = (end - start + 3) / 4 * 3;
    auto* buffer = new uint8_t[capacity ? capacity : 1];
    size_t written = 0;
    size_t i = start;
    while (true) {
        while (i < end && space(text[i])) ++i;
        if (i >= end) break;
        uint32_t bits = 0;
        // yield starts at 3, and each '=' or missing slot lowers it. "QQ==" decodes to yield 1 and
        // the single byte 0x41.
        int yield = 3;
        for (int slot = 0; slot < 4; ++slot) {
            while (i < end && space(text[i])) ++i;
            int v = 0;
            if (i >= end || text[i] == '=') {
                if (yield > 0) --yield;
            } else {
                v = base64Value(static_cast<unsigned char>(text[i]));
                // Characters outside the alphabet contribute zero bits instead of an error.
                if (v < 0) v = 0;
            }
            if (i < end) ++i;
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        // Bytes are taken from the top of the 24 bits, shifting by 16, 8 and 0.
        for (int b = 0; b < yield; ++b) buffer[written++] = static_cast<uint8_t>(bits >> (16 - 8 * b));
    }
    *outLength = static_cast<unsigned>(written);
    // The caller owns the buffer and frees it with delete[].
    return buffer;
}

void bytesToHex(const uint8_t* data, unsigned length, std::string* out) {
    static const char digits[] = "0123456789ABCDEF";
    out->clear();
    out->reserve(2 * static_cast<size_t>(length));
    for (unsigned i = 0; i < length; ++i) {
        // Uppercase digits, two per byte, high nibble first.
        out->push_back(digits[data[i] >> 4]);
        out->push_back(digits[data[i] & 15]);
    }
}

uint8_t* hexToBytes(const char* text, int length, unsigned* outLength) {
    *outLength = 0;
    if (!text) return nullptr;
    size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    // Fewer than two characters return nullptr with outLength 0.
    if (n < 2) return nullptr;
    size_t count = n / 2;
    auto* out = new uint8_t[count];
    for (size_t i = 0; i < count; ++i) {
        // Pairs are taken from the end, so with an odd length the first character is ignored:
        // "ABC" gives the single byte 0xBC.
        size_t lo = n - 1 - 2 * i;
        out[count - 1 - i] = static_cast<uint8_t>(hexValue(text[lo - 1]) << 4 | hexValue(text[lo]));
    }
    *outLength = static_cast<unsigned>(count);
    // The caller owns the returned buffer and frees it with delete[].
    return out;
}

}  // namespace plover
