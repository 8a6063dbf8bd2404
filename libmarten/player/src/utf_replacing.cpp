// The conversions that put U+FFFD where input cannot be converted. They run
// over whole documents and canonical forms, most of which is ASCII: runs of
// it are found and widened or narrowed sixteen units at a time.

#include "player/encoding.h"
#include "utf.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace player {

namespace {

// Decodes one character at data[i], advancing i; returns U+FFFD for anything
// that is not a shortest-form scalar value (a byte that breaks a sequence is
// left to be read again).
char32_t decodeUtf8(const unsigned char* data, size_t size, size_t& i)
{
    // A continuation byte, or a lead from F8 up, fails every mask test below and becomes U+FFFD
    // after consuming only that byte.
    unsigned char b0 = data[i++];
    if (b0 < 0x80)
        return b0;
    int extra;
    char32_t c;
    char32_t min;
    // The masks also admit C0, C1 and F5 to F7 as leads, and the min and 0x10FFFF checks reject
    // what they build: C0 80 decodes to 0, which is below min 0x80, so both bytes give one U+FFFD.
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        c = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        c = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0xFFFD;
    }
    for (int k = 0; k < extra; ++k) {
        // The breaking byte is not consumed, so the next call reads it as a lead; a sequence cut
        // short by the end gives one U+FFFD.
        if (i >= size || (data[i] & 0xC0) != 0x80)
            return 0xFFFD;
        c = (c << 6) | (data[i++] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0xFFFD;
    return c;
}

// Length of the run of ASCII bytes at the start of data (at most size).
size_t asciiPrefix(const unsigned char* data, size_t size)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= size; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // The mask has one bit for each byte whose high bit is set, so its lowest set bit marks
        // the first non-ASCII byte: a mask of 0x0008 means three ASCII bytes come before it.
        int high = _mm_movemask_epi8(v);
        if (high)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
#endif
    // Finishes a tail shorter than sixteen bytes, or the whole run when SSE2 is not available.
    while (i < size && data[i] < 0x80)
        ++i;
    return i;
}

} // namespace

// Uses the same decoder and the same one-or-two rule as Utf8ToUtf16ReplacingInto, so its count is
// exactly the number of units that function writes; callers size the output buffer with it.
size_t Utf16LengthOfUtf8Replacing(const char* utf8, size_t n)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
    size_t units = 0;
    size_t i = 0;
    while (i < n) {
        size_t run = asciiPrefix(bytes + i, n - i);
        units += run;
        i += run;
        if (i >= n)
            break;
        // F0 9F 98 80 decodes to U+1F600 and counts as 2 units; a replacement character counts as
        // 1.
        units += decodeUtf8(bytes, n, i) >= 0x10000 ? 2 : 1;
    }
    return units;
}

char16_t* Utf8ToUtf16ReplacingInto(const char* utf8, size_t n, char16_t* out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
    size_t i = 0;
    while (i < n) {
        // ASCII is looked for and widened in the same pass.
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16, out += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            // Any byte with its high bit set stops the block, and the ASCII loop below then copies
            // the bytes before it.
            if (_mm_movemask_epi8(v))
                break;
            // Interleaving with zero widens each byte to one unit: the low eight bytes fill
            // out[0..7] and the high eight fill out[8..15].
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
        }
#endif
        while (i < n && bytes[i] < 0x80)
            *out++ = bytes[i++];
        if (i >= n)
            break;
        char32_t c = decodeUtf8(bytes, n, i);
        if (c >= 0x10000) {
            // A character from U+10000 up becomes a surrogate pair, the two units the length pass
            // counted for it.
            c -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(c);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16Replacing(const char* utf8, size_t n)
{
    std::u16string out(Utf16LengthOfUtf8Replacing(utf8, n), u'\0');
    // &out[0] is not taken for empty input, where nothing would be written.
    if (!out.empty())
        Utf8ToUtf16ReplacingInto(utf8, n, &out[0]);
    return out;
}

// Converts as many whole characters as fit in capacity bytes, returns the bytes written and
// reports the units read through consumed; a character is never written in part. A lone surrogate
// stops the conversion at that unit and sets invalid, which this function only ever sets, so the
// caller starts it false. A high surrogate as the final unit counts as lone.
size_t Utf16ToUtf8Prefix(const char16_t* units, size_t n, size_t& consumed, char* out, size_t capacity,
                         bool& invalid)
{
    size_t i = 0;
    size_t w = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen ASCII units at a time.
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= n && w + 16 <= capacity) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i + 8));
            // The OR of both halves, masked with 0xFF80, is zero in a lane only if both units
            // there are below 0x80; eight zero lanes give a movemask of 0xFFFF, and packus then
            // narrows all sixteen units to bytes exactly.
            __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, zero)) != 0xFFFF)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm_packus_epi16(a, b));
            i += 16;
            w += 16;
        }
#endif
        if (i >= n)
            break;
        char32_t c = units[i];
        size_t used = 1;
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                used = 2;
            } else {
                invalid = true;
                break;
            }
        }
        size_t bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        // A character that does not fit whole ends the call, with consumed pointing at it.
        if (w + bytes > capacity)
            break;
        switch (bytes) {
        case 1:
            out[w] = static_cast<char>(c);
            break;
        case 2:
            out[w] = static_cast<char>(0xC0 | (c >> 6));
            out[w + 1] = static_cast<char>(0x80 | (c & 0x3F));
            break;
        case 3:
            out[w] = static_cast<char>(0xE0 | (c >> 12));
            out[w + 1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[w + 2] = static_cast<char>(0x80 | (c & 0x3F));
            break;
        default:
            out[w] = static_cast<char>(0xF0 | (c >> 18));
            out[w + 1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[w + 2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[w + 3] = static_cast<char>(0x80 | (c & 0x3F));
        }
        w += bytes;
        i += used;
    }
    consumed = i;
    return w;
}

// ASCII is gathered in a fixed 4096-byte block that is appended when full; a lone surrogate
// becomes U+FFFD and clears *ok, while a valid pair becomes one four-byte character.
std::string Utf16ToUtf8Replacing(const char16_t* units, size_t n, bool* ok)
{
    if (ok)
        *ok = true;
    std::string out;
    out.reserve(n);
    char block[4096];
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        char32_t c = units[i];
        if (c < 0x80) {
            // ASCII, most of any document, goes out a block at a time.
            block[used++] = static_cast<char>(c);
            if (used == sizeof block) {
                out.append(block, used);
                used = 0;
            }
            continue;
        }
        // Pending ASCII is flushed before any other character, so the output keeps the input
        // order.
        out.append(block, used);
        used = 0;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (ok)
                *ok = false;
            c = 0xFFFD;
        }
        detail::appendUtf8(out, c);
    }
    out.append(block, used);
    return out;
}

std::string WideToUtf8Replacing(const std::wstring& text, bool* ok)
{
    if (ok)
        *ok = true;
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        // Each element is taken as one code point; values above U+10FFFF and surrogate values
        // become U+FFFD and clear *ok.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            if (ok)
                *ok = false;
            c = 0xFFFD;
        }
        detail::appendUtf8(out, c);
    }
    return out;
}

std::wstring Utf8ToWideReplacingStripBom(const std::string& utf8)
{
    std::wstring out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t i = 0;
    // A leading EF BB BF byte order mark is skipped, and every later character, replaced or not,
    // becomes one wide element.
    if (utf8.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        i = 3;
    while (i < utf8.size())
        out += static_cast<wchar_t>(decodeUtf8(bytes, utf8.size(), i));
    return out;
}

} // namespace player
