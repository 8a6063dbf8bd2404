// JSON string escaping, as the writer does it, many bytes at a time.

#include "message_text.h"
#include "message_text_detail.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace msgtext {

namespace detail {

ByteClasses::ByteClasses()
{
    for (int c = 0; c < 256; ++c)
        kind[c] = c < 0x20 ? 2 : c < 0x80 ? 0 : 3;
    for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
        kind[c] = 1;
}

const ByteClasses& classes()
{
    static const ByteClasses table;
    return table;
}

}  // namespace detail

namespace {

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define MSGTEXT_WIDE_SCAN 1

bool haveWideScan()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// Of the 32 bytes in `v`: those that are a quote or a backslash; those below a space, each byte
// from 0x80 included (a signed comparison).
__attribute__((target("avx2"))) inline __m256i quotesOf(__m256i v)
{
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
}

__attribute__((target("avx2"))) inline __m256i belowSpace(__m256i v)
{
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
}

// Those that are a control with a two-character escape of its own (\b \t \n \f \r).
__attribute__((target("avx2"))) inline __m256i namedControls(__m256i v)
{
    const __m256i tabs = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\b')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')));
    const __m256i lines = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\f')));
    return _mm256_or_si256(_mm256_or_si256(tabs, lines), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')));
}

// Of a block of thirty-two bytes: a bit for each byte that takes a two-character escape
// (`special`), and those of them that are a quote or a backslash (`quotes`). False when the block
// holds a byte beyond ASCII or a control written as \u00XX.
__attribute__((target("avx2"))) inline bool blockEscapes(__m256i v, unsigned& special, unsigned& quotes)
{
    if (_mm256_movemask_epi8(v) != 0)
        return false;
    special = static_cast<unsigned>(_mm256_movemask_epi8(belowSpace(v)));
    if (special != 0 && static_cast<unsigned>(_mm256_movemask_epi8(namedControls(v))) != special)
        return false;
    quotes = static_cast<unsigned>(_mm256_movemask_epi8(quotesOf(v)));
    special |= quotes;
    return true;
}

// The position of the first byte the writer does not copy as it is, thirty-two bytes at a time;
// where fewer than thirty-two are left to look at when there is none before them.
__attribute__((target("avx2"))) std::size_t plainRunWide(const unsigned char* p, std::size_t length)
{
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(belowSpace(v), quotesOf(v))));
        if (mask != 0)
            return i + static_cast<unsigned>(__builtin_ctz(mask));
    }
    return i;
}

// The bytes at `p`, thirty-two at a time, while each block holds only ASCII bytes that are copied
// or take a two-character escape; `extra` grows by the escapes' count. Returns the bytes taken
// (whole blocks), stopping before a block with a character beyond ASCII or another control.
__attribute__((target("avx2"))) std::size_t simpleEscapeBlocks(const unsigned char* p, std::size_t length,
                                                               std::size_t& extra)
{
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        unsigned special = 0;
        unsigned quotes = 0;
        if (!blockEscapes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), special, quotes))
            break;
        extra += static_cast<unsigned>(__builtin_popcount(special));
    }
    return i;
}

// The bytes at `p`, thirty-two at a time, while each block holds only ASCII bytes that are copied
// or take a two-character escape, recording where those escapes stand (`base` added) as long as
// they are at most `most`. Returns the bytes taken (whole blocks), stopping before a block it
// cannot take: the caller finds out why within that block.
__attribute__((target("avx2"))) std::size_t recordSimpleBlocks(const unsigned char* p, std::size_t length,
                                                               std::size_t base, std::size_t most,
                                                               SparseEscapes& escapes)
{
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        unsigned special = 0;
        unsigned quotes = 0;
        if (!blockEscapes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), special, quotes))
            break;
        if (special == 0)
            continue;
        if (escapes.at.size() + static_cast<unsigned>(__builtin_popcount(special)) > most)
            break;
        const auto at = static_cast<std::uint32_t>(base + i);
        if (quotes == 0) {
            for (; special != 0; special &= special - 1)
                escapes.at.push_back(at + static_cast<unsigned>(__builtin_ctz(special)));
            continue;
        }
        for (; special != 0; special &= special - 1) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(special));
            if (quotes & (1u << bit))
                escapes.heavy.push_back(static_cast<std::uint32_t>(escapes.at.size()));
            escapes.at.push_back(at + bit);
        }
    }
    return i;
}
#endif

}  // namespace

namespace detail {

std::size_t plainRun(const unsigned char* p, std::size_t length)
{
    std::size_t i = 0;
#ifdef __SSE2__
    // A signed comparison with 0x20 catches the controls and every byte from 0x80 at once.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    auto scan = [&](std::size_t limit) {
        for (; i + 16 <= limit; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i special = _mm_or_si128(
                _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            if (mask != 0) {
                i += static_cast<unsigned>(__builtin_ctz(mask));
                return true;
            }
        }
        return false;
    };
    // Short runs (a line of base64 between its line ends) are found here, without a call.
    if (scan(std::min<std::size_t>(length, 128)))
        return i;
#ifdef MSGTEXT_WIDE_SCAN
    if (length - i >= 64 && haveWideScan()) {
        i += plainRunWide(p + i, length - i);
        if (length - i >= 32)
            return i;  // stopped at a byte to escape
    }
#endif
    if (scan(length))
        return i;
#else
    const std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t highs = 0x8080808080808080ull;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t q = w ^ (ones * '"');
        const std::uint64_t b = w ^ (ones * '\\');
        const std::uint64_t special =
            (w & highs) | ((w - ones * 0x20) & ~w & highs) | ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs);
        if (special)
            break;
    }
#endif
    const unsigned char* kind = classes().kind;
    while (i < length && kind[p[i]] == 0)
        ++i;
    return i;
}

}  // namespace detail

namespace {

const unsigned kReplacement = 0xFFFD;

// Reads the character starting at text[i] the way the JSON writer does: the lead byte alone
// decides how many bytes belong to it (the rest are not checked to be continuation bytes); a
// sequence cut short by the end, an overlong form or a surrogate reads as U+FFFD. Returns the
// code point and advances i past the bytes it took.
unsigned readCodepoint(const unsigned char* text, std::size_t length, std::size_t& i)
{
    const unsigned first = text[i];
    const std::size_t left = length - i;
    unsigned cp;
    std::size_t take;
    if (first < 0xE0) {
        if (left < 2) {
            ++i;
            return kReplacement;
        }
        cp = ((first & 0x1F) << 6) | (text[i + 1] & 0x3Fu);
        take = 2;
        if (cp < 0x80)
            cp = kReplacement;
    } else if (first < 0xF0) {
        if (left < 3) {
            ++i;
            return kReplacement;
        }
        cp = ((first & 0x0F) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
        take = 3;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x800)
            cp = kReplacement;
    } else if (first < 0xF8) {
        if (left < 4) {
            ++i;
            return kReplacement;
        }
        cp = ((first & 0x07) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
             (text[i + 3] & 0x3Fu);
        take = 4;
        if (cp < 0x10000)
            cp = kReplacement;
    } else {
        ++i;
        return kReplacement;
    }
    i += take;
    return cp;
}

char* writeHex(char* w, unsigned unit)
{
    static const char digits[] = "0123456789abcdef";
    w[0] = '\\';
    w[1] = 'u';
    w[2] = digits[(unit >> 12) & 15];
    w[3] = digits[(unit >> 8) & 15];
    w[4] = digits[(unit >> 4) & 15];
    w[5] = digits[unit & 15];
    return w + 6;
}

char* writeEscapeOf(char* w, unsigned char c)
{
    char second;
    switch (c) {
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    case '\b': second = 'b'; break;
    case '\f': second = 'f'; break;
    case '\n': second = 'n'; break;
    case '\r': second = 'r'; break;
    case '\t': second = 't'; break;
    default: return writeHex(w, c);
    }
    w[0] = '\\';
    w[1] = second;
    return w + 2;
}

// Collects short pieces of escaped text and appends them in one go: text that needs escaping
// every few dozen bytes (base64 in lines) would otherwise grow the string a piece at a time.
class Staged {
public:
    explicit Staged(std::string& out) : m_out(out) {}
    ~Staged() { flush(); }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    void append(const char* p, std::size_t n)
    {
        if (n > kRoom / 4) {
            flush();
            m_out.append(p, n);
            return;
        }
        if (m_fill + n > kRoom)
            flush();
        std::memcpy(m_buffer + m_fill, p, n);
        m_fill += n;
    }
    // Room for one character's escape (at most twelve bytes), or for `n` bytes; written through the
    // pointer given, then committed with done().
    char* room(std::size_t n = 12)
    {
        if (m_fill + n > kRoom)
            flush();
        return m_buffer + m_fill;
    }
    void done(char* end) { m_fill = static_cast<std::size_t>(end - m_buffer); }

private:
    void flush()
    {
        m_out.append(m_buffer, m_fill);
        m_fill = 0;
    }
    static constexpr std::size_t kRoom = 4096;
    std::string& m_out;
    char m_buffer[kRoom];
    std::size_t m_fill = 0;
};

}  // namespace

std::size_t escapedLength(const char* text, std::size_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* kind = classes().kind;
    std::size_t total = 0;
    std::size_t i = 0;
#ifdef MSGTEXT_WIDE_SCAN
    // Where the blocks stopped at a byte they leave to the loop below: tried again past it.
    std::size_t wideFrom = length >= 256 && haveWideScan() ? 0 : SIZE_MAX;
#endif
    while (i < length) {
#ifdef MSGTEXT_WIDE_SCAN
        if (i >= wideFrom) {
            if (length - i < 64)
                wideFrom = SIZE_MAX;
            else {
                std::size_t extra = 0;
                const std::size_t done = simpleEscapeBlocks(p + i, length - i, extra);
                total += done + extra;
                i += done;
                wideFrom = i + 32;
                continue;
            }
        }
#endif
        switch (kind[p[i]]) {
        case 0: {
            const std::size_t run = plainRun(p + i, length - i);
            total += run;
            i += run;
            break;
        }
        case 1: total += 2; ++i; break;
        case 2: total += 6; ++i; break;
        default: total += readCodepoint(p, length, i) >= 0x10000 ? 12 : 6; break;
        }
    }
    return total;
}

namespace detail {

std::size_t scanLong(const char* text, std::size_t length, std::size_t most, SparseEscapes& escapes, bool& sparse)
{
    escapes.at.clear();
    escapes.heavy.clear();
    sparse = false;
    if (length > UINT32_MAX)
        return escapedLength(text, length);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // The list is reserved once from what the start of the string holds (text in lines is even):
    // grown step by step, the list for a text of many megabytes would be copied as it doubles,
    // each time into memory touched for the first time.
    constexpr std::size_t kSample = 64 * 1024;
    const std::size_t sample = std::min(length, kSample);
    const std::size_t sampled = escapedLength(text, sample) - sample;
    if (sampled > sample / 16) {
        // A start this dense (markup, most likely) is a string written escaped: a count alone
        // tells, without listing escapes only to drop them. Each escape adds at least a byte.
        const std::size_t total = escapedLength(text, length);
        if (total - length > most)
            return total;
        escapes.at.reserve(total - length);
    } else if (sampled > 0) {
        // Text in lines has as many escapes in every stretch of the sample's length, give or take
        // one line: a sixty-fourth more covers that, and the list stays close to its size.
        const double share = static_cast<double>(sampled) / static_cast<double>(sample);
        const auto estimate = static_cast<std::size_t>(share * static_cast<double>(length) * (1.0 + 1.0 / 64)) + 64;
        escapes.at.reserve(std::min(most, estimate));
    }
    std::size_t i = 0;
#ifdef MSGTEXT_WIDE_SCAN
    if (length >= 64 && haveWideScan())
        i = recordSimpleBlocks(p, length, 0, most, escapes);
#endif
    const unsigned char* kind = classes().kind;
    while (i < length) {
        i += plainRun(p + i, length - i);
        if (i == length)
            break;
        if (kind[p[i]] != 1 || escapes.at.size() == most) {
            // Everything before i is plain or took a two-character escape.
            const std::size_t total = i + escapes.at.size() + escapedLength(text + i, length - i);
            escapes = SparseEscapes();
            return total;
        }
        if (p[i] == '"' || p[i] == '\\')
            escapes.heavy.push_back(static_cast<std::uint32_t>(escapes.at.size()));
        escapes.at.push_back(static_cast<std::uint32_t>(i));
        ++i;
    }
    sparse = true;
    return length + escapes.at.size();
}

}  // namespace detail

namespace {

#ifdef MSGTEXT_WIDE_SCAN
// Escapes into `out` blocks of 32 bytes that hold only bytes copied as they are or taking a
// two-character escape (text in lines, text already escaped once); the bytes taken. Stops before
// any other block, and after four blocks in a row with nothing to escape: a long plain stretch is
// the caller's to copy straight.
__attribute__((target("avx2"))) std::size_t appendSimpleBlocks(const unsigned char* p, std::size_t length,
                                                               Staged& out)
{
    // The second character of each two-character escape.
    static const struct Seconds {
        char of[128] = {};
        Seconds()
        {
            of['"'] = '"';
            of['\\'] = '\\';
            of['\b'] = 'b';
            of['\f'] = 'f';
            of['\n'] = 'n';
            of['\r'] = 'r';
            of['\t'] = 't';
        }
    } seconds;
    std::size_t i = 0;
    int quiet = 0;
    for (; i + 32 <= length; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        unsigned special = 0;
        unsigned quotes = 0;
        if (!blockEscapes(v, special, quotes))
            break;
        if (special == 0) {
            if (++quiet == 4)
                break;
            out.append(reinterpret_cast<const char*>(p + i), 32);
            continue;
        }
        quiet = 0;
        // Each stretch between escapes is copied as a whole 32-byte store; what a store writes past
        // the stretch's end is overwritten by what follows it. At most 64 bytes come out of a block,
        // and the last store reaches 32 past them. The loads read on into the next block, or, at
        // the end of the text, into a padded copy (read straight from the text otherwise: a load
        // of a copy just stored waits for the store).
        alignas(32) unsigned char padded[64];
        const unsigned char* block = p + i;
        if (i + 64 > length) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(padded), v);
            _mm256_store_si256(reinterpret_cast<__m256i*>(padded + 32), _mm256_setzero_si256());
            block = padded;
        }
        char* w = out.room(96);
        unsigned from = 0;
        for (; special != 0; special &= special - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(special));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(w),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + from)));
            w += at - from;
            w[0] = '\\';
            w[1] = seconds.of[block[at]];
            w += 2;
            from = at + 1;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + from)));
        out.done(w + (32 - from));
    }
    return i;
}
#endif

}  // namespace

void appendEscaped(std::string& out, const char* text, std::size_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* kind = classes().kind;
    Staged staged(out);
#ifdef MSGTEXT_WIDE_SCAN
    const bool wide = length >= 256 && haveWideScan();
#endif
    std::size_t i = 0;
    while (i < length) {
        const std::size_t run = plainRun(p + i, length - i);
        staged.append(text + i, run);
        i += run;
        if (i == length)
            break;
        char* w = staged.room();
        if (kind[p[i]] != 3) {
            w = writeEscapeOf(w, p[i]);
            ++i;
        } else {
            unsigned cp = readCodepoint(p, length, i);
            if (cp < 0x10000) {
                w = writeHex(w, cp);
            } else {
                cp -= 0x10000;
                w = writeHex(w, 0xD800 + ((cp >> 10) & 0x3FF));
                w = writeHex(w, 0xDC00 + (cp & 0x3FF));
            }
        }
        staged.done(w);
#ifdef MSGTEXT_WIDE_SCAN
        if (wide && length - i >= 64)
            i += appendSimpleBlocks(p + i, length - i, staged);
#endif
    }
}

std::size_t escapedPrefix(const char* text, std::size_t length, std::size_t budget, std::size_t maxBytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* kind = classes().kind;
    const std::size_t limit = std::min(length, maxBytes);
    std::size_t cost = 0;
    std::size_t i = 0;
    while (i < limit) {
        std::size_t next = i;
        std::size_t c;
        switch (kind[p[i]]) {
        case 0: {
            const std::size_t run = std::min(plainRun(p + i, limit - i), budget - cost);
            if (run == 0)
                return i;
            cost += run;
            i += run;
            continue;
        }
        case 1: c = 2; ++next; break;
        case 2: c = 6; ++next; break;
        default: c = readCodepoint(p, length, next) >= 0x10000 ? 12 : 6; break;
        }
        if (cost + c > budget || next > limit)
            return i;
        cost += c;
        i = next;
    }
    return i;
}

}  // namespace msgtext
