/*
 * Encodes bytes to base64 along several paths and decodes it two ways. base64Encode and
 * base64Decode work on byte strings. base64EncodeToWriter streams wide characters to an IWriter in
 * blocks of kBlockFlush. base64EncodeInto fills a caller's buffer through a table of character
 * pairs. base64EncodeText builds narrow text with base64EncodeInto, then cuts it into CR LF lines
 * with the same block and column arithmetic as flushBlock, so its breaks match base64EncodeWide
 * character for character. Strict decoding into a ByteArray is left to bytetext::decodeBase64.
 */
#include "core/base64.h"

#include "byte_text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace core {

namespace {

const std::string& alphabet() {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return kAlphabet;
}

// Gives a character's 6-bit value in the standard alphabet, or -1 for anything else, '=' and
// whitespace included; base64Decode stops at the first -1.
int simpleValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The number of wide characters gathered before flushBlock hands them to the writer;
// base64EncodeText cuts its text at the same size so that its line breaks come out the same.
constexpr std::size_t kBlockFlush = 1024;

// Writes the gathered block, inserts CR LF each time column reaches lineLength, and empties the
// block. Example with lineLength 76, column 70 and a block of 20: 6 characters finish the line, CR
// LF follows, the other 14 are written and column becomes 14.
void flushBlock(std::wstring& block, IWriter& writer, std::uint32_t lineLength, std::uint32_t& column) {
    const std::size_t e = block.size();
    if (e == 0) return;
    const wchar_t* p = block.data();
    if (lineLength == 0 || column + e <= lineLength) {
        writer.write(p, e);
        column += static_cast<std::uint32_t>(e);
    } else {
        static const wchar_t kBreak[] = {L'\r', L'\n'};
        // A column already at lineLength, left by an earlier block that filled its line exactly,
        // gives first 0, so the break is written before any character.
        std::size_t first = column < lineLength ? lineLength - column : 0;
        writer.write(p, first);
        writer.write(kBreak, 2);
        std::size_t done = first;
        // Each whole line gets its break at once, even when the block ends exactly at a line's
        // end; column is then 0.
        while (e - done >= lineLength) {
            writer.write(p + done, lineLength);
            writer.write(kBreak, 2);
            done += lineLength;
        }
        if (done < e) writer.write(p + done, e - done);
        column = static_cast<std::uint32_t>(e - done);
    }
    block.clear();
}

}  // namespace

// At least one byte is allocated, so an n of zero or below still gives an array delete[] can free;
// size keeps n as given.
ByteArray::ByteArray(std::int32_t n) : data(new unsigned char[n > 0 ? n : 1]), size(n) {}
ByteArray::~ByteArray() { delete[] data; }

// Turns each three bytes into four characters, then pads a last one or two bytes with "==" or "=";
// 4 bytes give 8 characters ending in "==".
std::string base64Encode(const void* bytes, std::uint32_t count) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    const std::string& a = alphabet();
    std::string out;
    out.reserve((static_cast<std::size_t>(count) + 2) / 3 * 4);
    std::uint32_t i = 0;
    for (; i + 3 <= count; i += 3) {
        out += a[in[i] >> 2];
        out += a[(in[i] & 3) << 4 | in[i + 1] >> 4];
        out += a[(in[i + 1] & 15) << 2 | in[i + 2] >> 6];
        out += a[in[i + 2] & 63];
    }
    if (count - i == 1) {
        out += a[in[i] >> 2];
        out += a[(in[i] & 3) << 4];
        out += "==";
    } else if (count - i == 2) {
        out += a[in[i] >> 2];
        out += a[(in[i] & 3) << 4 | in[i + 1] >> 4];
        out += a[(in[i + 1] & 15) << 2];
        out += '=';
    }
    return out;
}

std::string base64EncodeString(const std::string& bytes) {
    return base64Encode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Turns each four values into three bytes and ends at the first character outside the alphabet, so
// text after any padding is never read.
std::string base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3 / 4 + 1);
    int group[4];
    int k = 0;
    for (unsigned char c : text) {
        int v = simpleValue(c);
        if (v < 0) break;  // '=' included
        group[k++] = v;
        if (k == 4) {
            out += static_cast<char>(group[0] << 2 | group[1] >> 4);
            out += static_cast<char>((group[1] & 15) << 4 | group[2] >> 2);
            out += static_cast<char>((group[2] & 3) << 6 | group[3]);
            k = 0;
        }
    }
    // Leftover values after the last full group: two give one byte, three give two, one gives
    // nothing. For "QQ" both values are 16, so the byte is 16 << 2 | 16 >> 4 = 65.
    if (k >= 2) out += static_cast<char>(group[0] << 2 | group[1] >> 4);
    if (k >= 3) out += static_cast<char>((group[1] & 15) << 4 | group[2] >> 2);
    return out;
}

// column is read and updated through the reference, so line breaks go on from wherever the
// caller's current line stands.
void base64EncodeToWriter(const void* bytes, std::uint64_t count, IWriter& writer, std::uint32_t lineLength,
                          std::uint32_t& column) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    const std::string& a = alphabet();
    std::wstring block;
    block.reserve(kBlockFlush + 8);
    const std::uint64_t groups = count / 3;
    for (std::uint64_t g = 0; g < groups; ++g) {
        const unsigned char* p = in + g * 3;
        block += static_cast<wchar_t>(a[p[0] >> 2]);
        block += static_cast<wchar_t>(a[(p[0] & 3) << 4 | p[1] >> 4]);
        block += static_cast<wchar_t>(a[(p[1] & 15) << 2 | p[2] >> 6]);
        block += static_cast<wchar_t>(a[p[2] & 63]);
        // A block is flushed inside the loop only when more groups follow. A block filled by the
        // final group is flushed just below, before the padding, so the padding then forms a block
        // of its own.
        if (block.size() >= kBlockFlush && g + 1 < groups) flushBlock(block, writer, lineLength, column);
    }
    if (block.size() >= kBlockFlush) flushBlock(block, writer, lineLength, column);
    const unsigned char* p = in + groups * 3;
    switch (count - groups * 3) {
        case 1:
            block += static_cast<wchar_t>(a[p[0] >> 2]);
            block += static_cast<wchar_t>(a[(p[0] & 3) << 4]);
            block += L"==";
            break;
        case 2:
            block += static_cast<wchar_t>(a[p[0] >> 2]);
            block += static_cast<wchar_t>(a[(p[0] & 3) << 4 | p[1] >> 4]);
            block += static_cast<wchar_t>(a[(p[1] & 15) << 2]);
            block += L'=';
            break;
    }
    // Flushes the rest, padding included; an empty block writes nothing.
    flushBlock(block, writer, lineLength, column);
}

void base64EncodeBytes(const void* bytes, std::uint64_t count, IWriter& writer, std::uint32_t lineLength) {
    std::uint32_t column = 0;
    base64EncodeToWriter(bytes, count, writer, lineLength, column);
}

std::wstring base64EncodeWide(const void* bytes, std::uint64_t count, std::uint32_t lineLength) {
    std::wstring out;
    out.reserve(count * 2);
    WideStringWriter writer(&out);
    base64EncodeBytes(bytes, count, writer, lineLength);
    return out;
}

std::string base64EncodeText(const void* bytes, std::uint64_t count, std::uint32_t lineLength) {
    std::string out;
    base64EncodeText(out, bytes, count, lineLength);
    return out;
}

// Whole groups go through a table holding two characters for each 12-bit value; the padded tail
// follows base64Encode. The count returned is always a multiple of four.
std::size_t base64EncodeInto(char* out, const void* bytes, std::size_t count) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    const char* a = alphabet().data();
    const std::size_t groups = count / 3;
    char* o = out;
    // Two characters per lookup: each 12 bits of input give two characters of output.
    static const struct Pairs {
        char text[4096][2];
        // Built once, on first use: entry v holds the characters for its high and its low six
        // bits.
        Pairs() {
            for (int v = 0; v < 4096; ++v) {
                text[v][0] = alphabet()[static_cast<std::size_t>(v >> 6)];
                text[v][1] = alphabet()[static_cast<std::size_t>(v & 63)];
            }
        }
    } pairs;
    for (std::size_t g = 0; g < groups; ++g, in += 3, o += 4) {
        // Packs three bytes into 24 bits; the upper 12 bits and the lower 12 bits each index one
        // pair of characters.
        const unsigned v = static_cast<unsigned>(in[0]) << 16 | static_cast<unsigned>(in[1]) << 8 | in[2];
        std::memcpy(o, pairs.text[v >> 12], 2);
        std::memcpy(o + 2, pairs.text[v & 4095], 2);
    }
    switch (count - groups * 3) {
        case 1:
            o[0] = a[in[0] >> 2];
            o[1] = a[(in[0] & 3) << 4];
            o[2] = o[3] = '=';
            o += 4;
            break;
        case 2:
            o[0] = a[in[0] >> 2];
            o[1] = a[(in[0] & 3) << 4 | in[1] >> 4];
            o[2] = a[(in[1] & 15) << 2];
            o[3] = '=';
            o += 4;
            break;
    }
    return static_cast<std::size_t>(o - out);
}

// Encodes everything in one pass. Without breaks the text goes straight into out; otherwise it
// goes into a scratch string, which is then copied to out block by block with CR LF added.
void base64EncodeText(std::string& out, const void* bytes, std::uint64_t count, std::uint32_t lineLength) {
    const std::uint64_t groups = count / 3;
    const std::uint64_t plainSize = (count + 2) / 3 * 4;
    // Breaks are needed only when the unbroken text is longer than one line: with lineLength 76,
    // 57 bytes give exactly 76 characters and no break.
    const bool breaks = lineLength != 0 && plainSize > lineLength;
    // Without line breaks the characters go straight into `out`.
    std::string lined;
    std::string& plain = breaks ? lined : out;
    // Writing starts after whatever out already holds.
    const std::size_t at = plain.size();
    plain.resize(at + plainSize);
    base64EncodeInto(&plain[at], bytes, static_cast<std::size_t>(count));
    if (!breaks) return;

    // Line breaks fall where the wide encoder puts them: it hands its text over in blocks of
    // kBlockFlush characters (the padding goes with the last one), and a block that ends exactly
    // at a line's end gets its line break at once.
    out.reserve(out.size() + plainSize + plainSize / lineLength * 2 + 2);
    // Example: 800 bytes give groupChars 1064 and plainSize 1068, so the blocks are 1024
    // characters and then 44, which are 40 group characters plus the padding.
    const std::uint64_t groupChars = groups * 4;
    std::uint32_t column = 0;
    std::uint64_t start = 0;
    while (start < plainSize) {
        // Whole blocks while whole groups fill them; then the rest, padding included.
        const std::uint64_t end = start + kBlockFlush <= groupChars ? start + kBlockFlush : plainSize;
        const std::uint64_t e = end - start;
        const char* p = plain.data() + start;
        // The steps below mirror flushBlock with `out` as the writer, so column and the breaks
        // follow it exactly.
        if (column + e <= lineLength) {
            out.append(p, e);
            column += static_cast<std::uint32_t>(e);
        } else {
            std::uint64_t first = column < lineLength ? lineLength - column : 0;
            out.append(p, first);
            out.append("\r\n", 2);
            std::uint64_t done = first;
            while (e - done >= lineLength) {
                out.append(p + done, lineLength);
                out.append("\r\n", 2);
                done += lineLength;
            }
            if (done < e) out.append(p + done, e - done);
            column = static_cast<std::uint32_t>(e - done);
        }
        start = end;
    }
}

// Sizes the array with bytetext::decodedCapacity, decodes into it, then sets size to the bytes
// actually decoded; a refused text gives an empty pointer.
boost::shared_ptr<ByteArray> base64DecodeToByteArray(const std::string& text) {
    const std::size_t capacity = bytetext::decodedCapacity(text.size());
    // ByteArray keeps its size as int32, so a capacity beyond that range is reported as
    // std::bad_alloc.
    if (capacity > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) throw std::bad_alloc();
    auto array = boost::shared_ptr<ByteArray>(new ByteArray(static_cast<std::int32_t>(capacity)));
    const bytetext::Decoded decoded = bytetext::decodeBase64(text.data(), text.size(), array->data);
    if (!decoded) return {};
    array->size = static_cast<std::int32_t>(decoded.bytes);
    return array;
}

}  // namespace core
