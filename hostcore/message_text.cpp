#include "message_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <memory>
#include <random>
#include <sstream>

namespace msgtext {

namespace {

// 0: copied as it is; 1: a two-character escape; 2: a \u00XX escape; 3: the start of a sequence
// beyond ASCII.
struct ByteClasses {
    unsigned char kind[256];
    ByteClasses()
    {
        for (int c = 0; c < 256; ++c)
            kind[c] = c < 0x20 ? 2 : c < 0x80 ? 0 : 3;
        for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
            kind[c] = 1;
    }
};

const ByteClasses& classes()
{
    static const ByteClasses table;
    return table;
}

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
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const unsigned high = static_cast<unsigned>(_mm256_movemask_epi8(v));
        if (high != 0)
            break;
        unsigned special = static_cast<unsigned>(_mm256_movemask_epi8(belowSpace(v)));
        if (special != 0 && static_cast<unsigned>(_mm256_movemask_epi8(namedControls(v))) != special)
            break;  // a control written as \u00XX
        special |= static_cast<unsigned>(_mm256_movemask_epi8(quotesOf(v)));
        extra += static_cast<unsigned>(__builtin_popcount(special));
    }
    return i;
}
#endif

// Length of the run of bytes at the start of `p` that the writer copies as they are, many bytes
// at a time: long base64 and document texts are almost entirely such runs.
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

// Where the writer's output goes: into a string, or only counted (to reserve the string ahead, so
// a long message is never copied while it grows).
class StringSink {
public:
    explicit StringSink(std::string& out) : m_out(out) {}
    void text(const char* p, std::size_t n) { m_out.append(p, n); }
    void text(const std::string& s) { m_out += s; }
    void ch(char c) { m_out.push_back(c); }
    void tabs(std::size_t n) { m_out.append(n, '\t'); }
    void quoted(const char* p, std::size_t n)
    {
        m_out.push_back('"');
        appendEscaped(m_out, p, n);
        m_out.push_back('"');
    }

private:
    std::string& m_out;
};

class CountSink {
public:
    // Counted exactly up to `enough`; past it a string counts its bytes alone (its escaping only
    // adds to them), so a question such as "is this line long?" never scans a long string.
    explicit CountSink(std::size_t enough = SIZE_MAX) : m_enough(enough) {}
    void text(const char*, std::size_t n) { m_size += n; }
    void text(const std::string& s) { m_size += s.size(); }
    void ch(char) { ++m_size; }
    void tabs(std::size_t n) { m_size += n; }
    void quoted(const char* p, std::size_t n)
    {
        m_size += (n >= m_enough - std::min(m_enough, m_size) ? n : escapedLength(p, n)) + 2;
    }
    std::size_t size() const { return m_size; }

private:
    std::size_t m_enough;
    std::size_t m_size = 0;
};

// Below this a string value is written into the text (and, when parsing, left to the reader):
// the gain would not pay for the scan.
constexpr std::size_t kLongString = 64 * 1024;

}  // namespace

namespace {

// Whether a long string goes out as it is (and is referred to from the text) or escaped (and
// copied into it).
bool isPlainLong(const char* p, std::size_t n)
{
    return PlainStrings::known(p, n) || plainRun(reinterpret_cast<const unsigned char*>(p), n) == n;
}

// Where the bytes of a long string that take a two-character escape stand, when it has no other
// escape and at most one such byte in sixteen: its escaped form is then read from it through
// that list rather than copied. False for any other string.
bool sparseEscapes(const char* text, std::size_t n, std::vector<std::uint32_t>& specials)
{
    if (n > UINT32_MAX)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* kind = classes().kind;
    const std::size_t most = n / 16;
    std::size_t i = 0;
    while (i < n) {
        i += plainRun(p + i, n - i);
        if (i == n)
            break;
        if (kind[p[i]] != 1 || specials.size() == most)
            return false;
        specials.push_back(static_cast<std::uint32_t>(i));
        ++i;
    }
    return true;
}

// How a long string goes into a Text.
enum class LongForm : char { Copied, Plain, Sparse };

// Counts the bytes a Text keeps of its own, so they are reserved at once: grown step by step, a
// text holding an escaped string of many megabytes would be copied whole as it doubles. Notes
// for each long string, in writing order, how it is written, so that it is looked at once.
class OwnSizeSink {
public:
    OwnSizeSink(std::vector<LongForm>& forms, std::vector<std::vector<std::uint32_t>>& sparse)
        : m_forms(forms), m_sparse(sparse)
    {
    }
    void text(const char*, std::size_t n) { m_size += n; }
    void text(const std::string& s) { m_size += s.size(); }
    void ch(char) { ++m_size; }
    void tabs(std::size_t n) { m_size += n; }
    void quoted(const char* p, std::size_t n)
    {
        m_size += 2;
        if (n < kLongString) {
            m_size += escapedLength(p, n);
            return;
        }
        if (isPlainLong(p, n)) {
            m_forms.push_back(LongForm::Plain);
            return;
        }
        // Each escape adds at least one byte: a string that grows by more than a sixteenth cannot
        // be sparse, and is known so from one quick count rather than a walk from escape to escape.
        const std::size_t escaped = escapedLength(p, n);
        if (escaped - n <= n / 16) {
            // A sparse string's escapes are all of two characters: one entry for each byte it
            // grows by. Reserved at once, the list for a text of many megabytes is not grown
            // through a run of doubling copies, each into memory touched for the first time.
            std::vector<std::uint32_t> specials;
            specials.reserve(escaped - n);
            if (sparseEscapes(p, n, specials)) {
                m_forms.push_back(LongForm::Sparse);
                m_sparse.push_back(std::move(specials));
                return;
            }
        }
        m_forms.push_back(LongForm::Copied);
        m_size += escaped;
    }
    std::size_t size() const { return m_size; }

private:
    std::vector<LongForm>& m_forms;
    std::vector<std::vector<std::uint32_t>>& m_sparse;
    std::size_t m_size = 0;
};

}  // namespace

// Writes into a Text: long strings that escape to themselves are referred to, not copied, and so
// are those whose escapes are few and simple.
class TextSink {
public:
    // `forms` and `sparse`: what OwnSizeSink noted of the same value's long strings.
    TextSink(Text& out, const std::vector<LongForm>& forms, std::vector<std::vector<std::uint32_t>>& sparse)
        : m_out(out), m_sink(out.m_own), m_forms(forms), m_sparse(sparse)
    {
    }
    void text(const char* p, std::size_t n) { m_sink.text(p, n); }
    void text(const std::string& s) { m_sink.text(s); }
    void ch(char c) { m_sink.ch(c); }
    void tabs(std::size_t n) { m_sink.tabs(n); }
    void quoted(const char* p, std::size_t n)
    {
        const LongForm form = n < kLongString ? LongForm::Copied : m_forms[m_next++];
        if (form == LongForm::Copied) {
            m_sink.quoted(p, n);
            return;
        }
        m_sink.ch('"');
        m_out.addOwn(m_from);
        if (form == LongForm::Plain)
            m_out.addOutside(p, n);
        else
            m_out.addEscaped(p, n, std::move(m_sparse[m_nextSparse++]));
        m_from = m_out.m_own.size();
        m_sink.ch('"');
    }
    void finish() { m_out.addOwn(m_from); }

private:
    Text& m_out;
    StringSink m_sink;
    const std::vector<LongForm>& m_forms;
    std::vector<std::vector<std::uint32_t>>& m_sparse;
    std::size_t m_next = 0;
    std::size_t m_nextSparse = 0;
    std::size_t m_from = 0;  // where the own bytes not yet in a run start
};

namespace {

bool isScalarOrEmpty(const Json::Value& v)
{
    return !(v.isArray() || v.isObject()) || v.empty();
}

// The JSON writer's own layout, step for step: `m_indented` is its note that the current line
// needs no new line before the next token.
// A string value whose bytes were noted with their size by a TextSizes scope on this thread: the
// size is taken from there rather than measured again (a value referring to a zero-terminated text
// kept aside would otherwise be measured in full at every pass of the writer).
bool knownString(const Json::Value& v, const char*& begin, std::size_t& size)
{
    const char* p = v.asCString();
    if (!p || !TextSizes::size(p, size))
        return false;
    begin = p;
    return true;
}

template <class Sink>
class Writer {
public:
    Writer(Sink& out, Layout layout) : m_out(out), m_pretty(layout == Layout::Indented) {}

    // False when the value carries comments that the compact layout would print: the caller then
    // leaves the work to the library.
    bool writeRoot(const Json::Value& root)
    {
        m_indented = true;
        return writeValue(root);
    }

private:
    static bool hasAnyComment(const Json::Value& v)
    {
        return v.hasComment(Json::commentBefore) || v.hasComment(Json::commentAfterOnSameLine) ||
               v.hasComment(Json::commentAfter);
    }

    bool hasComments(const Json::Value& v) const { return !m_pretty && hasAnyComment(v); }

    void newLine()
    {
        if (!m_pretty)
            return;
        m_out.ch('\n');
        m_out.tabs(m_depth);
    }

    void withIndent(char token)
    {
        if (!m_indented)
            newLine();
        m_out.ch(token);
        m_indented = false;
    }

    bool writeValue(const Json::Value& v)
    {
        if (hasComments(v))
            return false;
        switch (v.type()) {
        case Json::nullValue: m_out.text("null", 4); return true;
        case Json::intValue: m_out.text(Json::valueToString(v.asLargestInt())); return true;
        case Json::uintValue: m_out.text(Json::valueToString(v.asLargestUInt())); return true;
        case Json::realValue: m_out.text(Json::valueToString(v.asDouble())); return true;
        case Json::stringValue: {
            const char* begin = nullptr;
            std::size_t size = 0;
            if (knownString(v, begin, size)) {
                m_out.quoted(begin, size);
                return true;
            }
            const char* end = nullptr;
            if (v.getString(&begin, &end))
                m_out.quoted(begin, static_cast<std::size_t>(end - begin));
            return true;
        }
        case Json::booleanValue:
            if (v.asBool())
                m_out.text("true", 4);
            else
                m_out.text("false", 5);
            return true;
        case Json::arrayValue: return writeArray(v);
        case Json::objectValue: return writeObject(v);
        }
        return true;
    }

    bool writeObject(const Json::Value& v)
    {
        if (v.empty()) {
            m_out.text("{}", 2);
            return true;
        }
        withIndent('{');
        ++m_depth;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                m_out.ch(',');
            first = false;
            if (hasComments(*it))
                return false;
            if (!m_indented)
                newLine();
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            m_out.quoted(name, static_cast<std::size_t>(end - name));
            m_indented = false;
            if (m_pretty)
                m_out.text(" : ", 3);
            else
                m_out.ch(':');
            if (!writeValue(*it))
                return false;
        }
        --m_depth;
        withIndent('}');
        return true;
    }

    // An array goes on one line when it is short and holds no filled array or object.
    bool multiLine(const Json::Value& v) const
    {
        if (!m_pretty)
            return true;  // the compact layout keeps comments, and then the writer always takes this path
        const Json::ArrayIndex size = v.size();
        if (size * 3 >= 74)
            return true;
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            // An element carrying a comment (kept from a parsed request) is put on a line of its
            // own even though the comment itself is not written.
            if (!isScalarOrEmpty(v[i]) || hasAnyComment(v[i]))
                return true;
        }
        CountSink line(74);
        Writer<CountSink> measure(line, Layout::Indented);
        for (Json::ArrayIndex i = 0; i < size; ++i)
            measure.writeValue(v[i]);
        return 4 + (size - 1) * 2 + line.size() >= 74;
    }

    bool writeArray(const Json::Value& v)
    {
        const Json::ArrayIndex size = v.size();
        if (size == 0) {
            m_out.text("[]", 2);
            return true;
        }
        if (!multiLine(v)) {
            m_out.text("[ ", 2);
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0)
                    m_out.text(", ", 2);
                writeValue(v[i]);
            }
            m_out.text(" ]", 2);
            return true;
        }
        withIndent('[');
        ++m_depth;
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            if (i > 0)
                m_out.ch(',');
            if (hasComments(v[i]))
                return false;
            if (!m_indented)
                newLine();
            m_indented = true;
            if (!writeValue(v[i]))
                return false;
            m_indented = false;
        }
        --m_depth;
        withIndent(']');
        return true;
    }

    template <class>
    friend class Writer;

    Sink& m_out;
    bool m_pretty;
    bool m_indented = true;
    std::size_t m_depth = 0;
};

Json::StreamWriter& libraryWriter(Layout layout)
{
    static const std::unique_ptr<Json::StreamWriter> indented = [] {
        Json::StreamWriterBuilder builder;
        builder["commentStyle"] = "None";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    static const std::unique_ptr<Json::StreamWriter> compact = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    return layout == Layout::Indented ? *indented : *compact;
}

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
        if (_mm256_movemask_epi8(v) != 0)
            break;
        unsigned special = static_cast<unsigned>(_mm256_movemask_epi8(belowSpace(v)));
        if (special != 0 && static_cast<unsigned>(_mm256_movemask_epi8(namedControls(v))) != special)
            break;
        special |= static_cast<unsigned>(_mm256_movemask_epi8(quotesOf(v)));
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

namespace {

template <class View>
std::vector<Piece> measuredPiecesOf(const View& text, std::size_t budget, std::size_t maxBytes)
{
    std::vector<Piece> pieces;
    const std::size_t length = text.size();
    for (std::size_t begin = 0; begin < length;) {
        std::size_t take = text.escapedPrefix(begin, budget, maxBytes);
        if (take == 0)
            take = 1;  // a budget below one character's 12 bytes: never loop for ever
        pieces.push_back({begin, begin + take});
        begin += take;
    }
    return pieces;
}

template <class View>
bool piecesFitOf(const View& text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
                 std::size_t limit)
{
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        const std::size_t size =
            chunkMessageOverhead(layout, {pieces.size(), i + 1, queryId}) + text.escapedLength(p.begin, p.end);
        if (size > limit)
            return false;
    }
    return true;
}

}  // namespace

std::vector<Piece> measuredPieces(const char* text, std::size_t length, std::size_t budget, std::size_t maxBytes)
{
    return measuredPiecesOf(FlatText{text, length}, budget, maxBytes);
}

std::vector<Piece> measuredPieces(const Text& text, std::size_t budget, std::size_t maxBytes)
{
    return measuredPiecesOf(text, budget, maxBytes);
}

std::vector<Piece> measuredPieces(const FlatText& text, std::size_t budget, std::size_t maxBytes)
{
    return measuredPiecesOf(text, budget, maxBytes);
}

void keepMemoryForReplies()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    // The heap is grown once, ahead, by memory marked for large pages and handed straight back
    // (it stays the allocator's, untouched, below the trim threshold): the buffers of long replies
    // and requests are then faulted in 2 MiB at a time, for about 2 MiB more resident at idle.
    constexpr std::size_t kBlock = 30u << 20;
    void* blocks[4];
    for (void*& b : blocks)
        b = std::malloc(kBlock);
    const char* first = static_cast<const char*>(blocks[0]);
    const char* last = static_cast<const char*>(blocks[3]);
    // Blocks that follow one another in the heap (not mapped apart) are advised as one range.
    if (first && last && last > first && static_cast<std::size_t>(last - first) < 4 * kBlock)
        adviseLargePages(first, static_cast<std::size_t>(last - first) + kBlock);
    for (void* b : blocks)
        std::free(b);
    // Blocks above the largest mapping threshold the allocator accepts are still mapped afresh for
    // each reply; serving them from the heap instead (M_MMAP_MAX 0) was measured to raise the add-in
    // host's peak memory by a quarter for no steady gain in speed, so they stay mapped.
}

void adviseLargePages(const void* p, std::size_t n)
{
    constexpr std::uintptr_t kLarge = 2u << 20;
    if (n < 2 * kLarge)
        return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kLarge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::vector<Piece> evenPieces(const char* text, std::size_t length, std::size_t count)
{
    std::vector<Piece> pieces;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= count; ++i) {
        std::size_t end = i == count ? length : std::max(begin, length / count * i);
        while (end > begin && end < length && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        pieces.push_back({begin, end});
        begin = end;
    }
    return pieces;
}

bool piecesFit(const char* text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
               std::size_t limit)
{
    std::size_t length = 0;
    for (const Piece& p : pieces)
        length = std::max(length, p.end);
    return piecesFitOf(FlatText{text, length}, pieces, layout, queryId, limit);
}

bool piecesFit(const Text& text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
               std::size_t limit)
{
    return piecesFitOf(text, pieces, layout, queryId, limit);
}

bool piecesFit(const FlatText& text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
               std::size_t limit)
{
    return piecesFitOf(text, pieces, layout, queryId, limit);
}

void append(std::string& out, const Json::Value& value, Layout layout)
{
    const std::size_t start = out.size();
    CountSink counter;
    if (Writer<CountSink>(counter, layout).writeRoot(value)) {
        out.reserve(start + counter.size());
        StringSink sink(out);
        Writer<StringSink>(sink, layout).writeRoot(value);
        return;
    }
    // Comments are rare (a request written by hand); the library prints them its own way.
    out.resize(start);
    std::ostringstream stream;
    libraryWriter(layout).write(value, &stream);
    out += stream.str();
}

std::string write(const Json::Value& value, Layout layout)
{
    std::string out;
    append(out, value, layout);
    return out;
}

namespace {

// A chunk message around a piece that `escapePiece` appends.
template <class EscapePiece>
void appendChunkAround(std::string& out, Layout layout, std::size_t length, const ChunkHeader& header,
                       EscapePiece escapePiece)
{
    const bool pretty = layout == Layout::Indented;
    out.reserve(out.size() + length + 96);
    const char* open = pretty ? "{\n\t\"chunk\" : \"" : "{\"chunk\":\"";
    const char* sep = pretty ? ",\n\t\"" : ",\"";
    const char* colon = pretty ? "\" : " : "\":";
    out += open;
    escapePiece();
    out.push_back('"');
    // The other members in key order, as the writer sorts them.
    const std::pair<const char*, std::string> members[] = {{"count", std::to_string(header.count)},
                                                           {"num", std::to_string(header.num)},
                                                           {"query_id", std::to_string(header.queryId)},
                                                           {"type", "17"}};
    for (const auto& member : members) {
        out += sep;
        out += member.first;
        out += colon;
        out += member.second;
    }
    out += pretty ? "\n}" : "}";
}

}  // namespace

void appendChunkMessage(std::string& out, Layout layout, const char* piece, std::size_t length,
                        const ChunkHeader& header)
{
    appendChunkAround(out, layout, length, header, [&] { appendEscaped(out, piece, length); });
}

void appendChunkMessage(std::string& out, Layout layout, const Text& text, std::size_t begin, std::size_t end,
                        const ChunkHeader& header)
{
    appendChunkAround(out, layout, end - begin, header, [&] { text.appendEscaped(out, begin, end); });
}

void appendChunkMessage(std::string& out, Layout layout, const FlatText& text, std::size_t begin, std::size_t end,
                        const ChunkHeader& header)
{
    appendChunkMessage(out, layout, text.data + begin, end - begin, header);
}

std::size_t FlatText::escapedLength(std::size_t begin, std::size_t end) const
{
    return msgtext::escapedLength(data + begin, end - begin);
}

void FlatText::appendEscaped(std::string& out, std::size_t begin, std::size_t end) const
{
    msgtext::appendEscaped(out, data + begin, end - begin);
}

std::size_t FlatText::escapedPrefix(std::size_t begin, std::size_t budget, std::size_t maxBytes) const
{
    return msgtext::escapedPrefix(data + begin, length - begin, budget, maxBytes);
}

void Text::clear()
{
    m_own.clear();
    m_runs.clear();
    m_escaped.clear();
    m_size = 0;
}

void Text::addEscaped(const char* bytes, std::size_t size, std::vector<std::uint32_t>&& specials)
{
    m_escaped.push_back({bytes, std::move(specials)});
    const std::size_t form = m_escaped.back().formSize(size);
    m_runs.push_back({m_size, form, bytes, 0, m_escaped.size() - 1});
    m_size += form;
}

// The escaped form of a string with sparse escapes: specials[j] (a position in the string) is
// written as a backslash at specials[j] + j of the form, then its letter; every other byte of
// the form is the string's, j places back.
template <class Plain, class Special>
void Text::Escaped::walk(std::size_t a, std::size_t b, Plain plain, Special special) const
{
    // The first special whose escape does not end before a (specials[j] + j grows with j).
    std::size_t j = 0;
    for (std::size_t hi = specials.size(); j < hi;) {
        const std::size_t mid = j + (hi - j) / 2;
        if (specials[mid] + mid + 1 < a)
            j = mid + 1;
        else
            hi = mid;
    }
    std::size_t x = a;
    while (x < b) {
        const std::size_t backslash = j < specials.size() ? specials[j] + j : SIZE_MAX;
        if (x < backslash) {
            const std::size_t end = std::min(backslash, b);
            if (!plain(source + (x - j), end - x))
                return;
            x = end;
            continue;
        }
        if (x == backslash) {
            if (!special(j, false) || ++x == b)
                return;
        }
        if (!special(j, true))
            return;
        ++x;
        ++j;
    }
}

namespace {

// The second character of each two-character escape ('"' and '\\' stand for themselves).
struct EscapeLetters {
    unsigned char of[256] = {};
    EscapeLetters()
    {
        const std::pair<unsigned char, unsigned char> named[] = {
            {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
        for (const auto& n : named)
            of[n.first] = n.second;
    }
};

const EscapeLetters kEscapeLetters;

}  // namespace

inline unsigned char Text::Escaped::letterOf(std::size_t j) const
{
    return kEscapeLetters.of[static_cast<unsigned char>(source[specials[j]])];
}

unsigned char Text::Escaped::at(std::size_t x) const
{
    unsigned char c = 0;
    walk(x, x + 1, [&](const char* p, std::size_t) { return c = static_cast<unsigned char>(*p), true; },
         [&](std::size_t j, bool second) { return c = second ? letterOf(j) : '\\', true; });
    return c;
}

namespace {

// What a byte of an escaped form takes once escaped again inside a chunk: its backslashes, and
// letters that are a quote or a backslash, take two bytes; the string's own bytes are plain.
std::size_t chunkCost(unsigned char c) { return c == '"' || c == '\\' ? 2 : 1; }

}  // namespace

std::size_t Text::Escaped::escapedLength(std::size_t a, std::size_t b) const
{
    std::size_t total = 0;
    walk(a, b, [&](const char*, std::size_t n) { return total += n, true; },
         [&](std::size_t j, bool second) { return total += chunkCost(second ? letterOf(j) : '\\'), true; });
    return total;
}

void Text::Escaped::appendEscaped(std::string& out, std::size_t a, std::size_t b) const
{
    walk(a, b, [&](const char* p, std::size_t n) { return out.append(p, n), true; },
         [&](std::size_t j, bool second) {
             const unsigned char c = second ? letterOf(j) : '\\';
             if (chunkCost(c) == 2)
                 out.push_back('\\');
             out.push_back(static_cast<char>(c));
             return true;
         });
}

void Text::Escaped::appendForm(std::string& out, std::size_t a, std::size_t b) const
{
    walk(a, b, [&](const char* p, std::size_t n) { return out.append(p, n), true; },
         [&](std::size_t j, bool second) {
             out.push_back(static_cast<char>(second ? letterOf(j) : '\\'));
             return true;
         });
}

// The longest start of the form's bytes [a, end) of at most `most` bytes escaping into at most
// `budget`; its escaped length in `cost`.
std::size_t Text::Escaped::escapedPrefix(std::size_t a, std::size_t end, std::size_t budget, std::size_t most,
                                         std::size_t& cost) const
{
    cost = 0;
    std::size_t x = a;
    walk(a, a + std::min(most, end - a),
         [&](const char*, std::size_t n) {
             const std::size_t take = std::min(n, budget - cost);
             cost += take;
             x += take;
             return take == n;
         },
         [&](std::size_t j, bool second) {
             const std::size_t c = chunkCost(second ? letterOf(j) : '\\');
             if (cost + c > budget)
                 return false;
             cost += c;
             ++x;
             return true;
         });
    return x - a;
}

void Text::addOwn(std::size_t from)
{
    if (m_own.size() > from) {
        m_runs.push_back({m_size, m_own.size() - from, nullptr, from});
        m_size += m_own.size() - from;
    }
}

void Text::addOutside(const char* bytes, std::size_t size)
{
    if (size > 0) {
        m_runs.push_back({m_size, size, bytes, 0});
        m_size += size;
    }
}

std::size_t Text::runOf(std::size_t i) const
{
    const auto after = std::upper_bound(m_runs.begin(), m_runs.end(), i,
                                        [](std::size_t at, const Run& run) { return at < run.at; });
    return static_cast<std::size_t>(after - m_runs.begin()) - 1;
}

unsigned char Text::at(std::size_t i) const
{
    const Run& run = m_runs[runOf(i)];
    if (run.escaped != kNotEscaped)
        return m_escaped[run.escaped].at(i - run.at);
    return static_cast<unsigned char>(bytesOf(run)[i - run.at]);
}

// Runs never cut a character: a string referred to is all ASCII and has a quote on either side.
// So whatever is measured or escaped run by run gives what the flat text would.

std::size_t Text::escapedLength(std::size_t begin, std::size_t end) const
{
    std::size_t total = 0;
    for (std::size_t r = begin < end ? runOf(begin) : m_runs.size(); r < m_runs.size() && m_runs[r].at < end; ++r) {
        const Run& run = m_runs[r];
        const std::size_t from = std::max(begin, run.at) - run.at;
        const std::size_t to = std::min(end, run.at + run.size) - run.at;
        if (run.escaped != kNotEscaped)
            total += m_escaped[run.escaped].escapedLength(from, to);
        else
            total += run.outside ? to - from : msgtext::escapedLength(bytesOf(run) + from, to - from);
    }
    return total;
}

void Text::appendEscaped(std::string& out, std::size_t begin, std::size_t end) const
{
    for (std::size_t r = begin < end ? runOf(begin) : m_runs.size(); r < m_runs.size() && m_runs[r].at < end; ++r) {
        const Run& run = m_runs[r];
        const std::size_t from = std::max(begin, run.at) - run.at;
        const std::size_t to = std::min(end, run.at + run.size) - run.at;
        if (run.escaped != kNotEscaped)
            m_escaped[run.escaped].appendEscaped(out, from, to);
        else if (run.outside)
            out.append(run.outside + from, to - from);
        else
            msgtext::appendEscaped(out, bytesOf(run) + from, to - from);
    }
}

std::size_t Text::escapedPrefix(std::size_t begin, std::size_t budget, std::size_t maxBytes) const
{
    std::size_t taken = 0;
    std::size_t cost = 0;
    for (std::size_t r = begin < m_size ? runOf(begin) : m_runs.size(); r < m_runs.size() && taken < maxBytes; ++r) {
        const Run& run = m_runs[r];
        const std::size_t from = begin + taken - run.at;
        const std::size_t left = run.size - from;
        const std::size_t most = std::min(left, maxBytes - taken);
        std::size_t take;
        if (run.escaped != kNotEscaped) {
            std::size_t spent = 0;
            take = m_escaped[run.escaped].escapedPrefix(from, run.size, budget - cost, most, spent);
            cost += spent;
        } else if (run.outside) {
            take = std::min(most, budget - cost);
            cost += take;
        } else {
            take = msgtext::escapedPrefix(bytesOf(run) + from, left, budget - cost, most);
            cost += msgtext::escapedLength(bytesOf(run) + from, take);
        }
        taken += take;
        if (take < most || most < left)
            break;
    }
    return taken;
}

std::string Text::flat() const
{
    std::string out;
    out.reserve(m_size);
    for (const Run& run : m_runs) {
        if (run.escaped != kNotEscaped)
            m_escaped[run.escaped].appendForm(out, 0, run.size);
        else
            out.append(bytesOf(run), run.size);
    }
    return out;
}

void Text::trimLineEnds()
{
    while (!m_runs.empty() && !m_runs.back().outside) {
        Run& last = m_runs.back();
        const char c = m_own[last.own + last.size - 1];
        if (c != '\n' && c != '\r')
            return;
        m_own.pop_back();
        --m_size;
        if (--last.size == 0)
            m_runs.pop_back();
    }
}

void writeText(Text& out, const Json::Value& value, Layout layout)
{
    out.clear();
    std::vector<LongForm> forms;
    std::vector<std::vector<std::uint32_t>> sparse;
    OwnSizeSink counter(forms, sparse);
    if (Writer<OwnSizeSink>(counter, layout).writeRoot(value)) {
        out.m_own.reserve(counter.size());
        out.m_escaped.reserve(sparse.size());
        TextSink sink(out, forms, sparse);
        Writer<TextSink>(sink, layout).writeRoot(value);
        sink.finish();
        return;
    }
    out.clear();
    append(out.m_own, value, layout);
    out.addOwn(0);
}

std::size_t chunkMessageOverhead(Layout layout, const ChunkHeader& header)
{
    std::string empty;
    appendChunkMessage(empty, layout, "", 0, header);
    return empty.size();
}

namespace {

struct LongString {
    std::size_t begin;  // the literal's content, between its quotes
    std::size_t end;
    bool escaped;
    bool plain;  // every byte is one the writer copies as it is
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool simpleEscape(char c)
{
    switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return true;
    default:
        return false;
    }
}

// Where the first quote or backslash stands in `p`; `length` when there is none. One scan for
// both: in escaped markup they come every few bytes.
std::size_t quoteOrBackslash(const unsigned char* p, std::size_t length)
{
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        if (mask != 0)
            return i + static_cast<unsigned>(__builtin_ctz(mask));
    }
#endif
    while (i < length && p[i] != '"' && p[i] != '\\')
        ++i;
    return i;
}

// Finds the long string values, tokenising as the reader does: strings (a backslash takes the
// next character with it) and both kinds of comment; everything else holds no quote. Keys, values
// followed by a comment and strings with \u escapes are left to the reader. False for a text the
// reader is to judge on its own (an unterminated string or comment).
bool findLongStrings(const char* p, std::size_t n, std::vector<LongString>& found)
{
    std::size_t i = 0;
    while (i < n) {
        const char c = p[i];
        if (c == '"') {
            const std::size_t start = i + 1;
            std::size_t j = start;
            bool escaped = false;
            bool simple = true;
            // One scan finds the closing quote of a string whose bytes all go out as they are,
            // the bulk of any long parameter, and tells the writer it needs no second one.
            j += plainRun(reinterpret_cast<const unsigned char*>(p + j), n - j);
            const bool plain = j < n && p[j] == '"';
            while (j < n && p[j] != '"') {
                if (p[j] == '\\') {
                    if (j + 1 >= n)
                        return false;
                    escaped = true;
                    simple = simple && simpleEscape(p[j + 1]);
                    j += 2;
                } else {
                    j += quoteOrBackslash(reinterpret_cast<const unsigned char*>(p + j), n - j);
                }
            }
            if (j >= n)
                return false;
            std::size_t k = j + 1;
            while (k < n && isJsonSpace(p[k]))
                ++k;
            const bool valueEnds = k == n || p[k] == ',' || p[k] == ']' || p[k] == '}';
            if (valueEnds && simple && j - start >= kLongString)
                found.push_back({start, j, escaped, plain});
            i = j + 1;
        } else if (c == '/' && i + 1 < n && p[i + 1] == '*') {
            const char* close = nullptr;
            for (std::size_t k = i + 2; k + 1 < n; ++k)
                if (p[k] == '*' && p[k + 1] == '/') {
                    close = p + k;
                    break;
                }
            if (!close)
                return false;
            i = static_cast<std::size_t>(close - p) + 2;
        } else if (c == '/' && i + 1 < n && p[i + 1] == '/') {
            i += 2;
            while (i < n && p[i] != '\n' && p[i] != '\r')
                ++i;
        } else {
            ++i;
        }
    }
    return true;
}

// Undoes the simple escapes of a string's content where it stands (the text only shrinks); its new
// length.
std::size_t unescapeInPlace(char* p, std::size_t n)
{
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != '\\') {
            const void* slash = std::memchr(p + i, '\\', n - i);
            const std::size_t run = slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - (p + i)) : n - i;
            if (w != i)
                std::memmove(p + w, p + i, run);
            w += run;
            i += run - 1;
            continue;
        }
        const char e = p[++i];
        switch (e) {
        case 'b': p[w++] = '\b'; break;
        case 'f': p[w++] = '\f'; break;
        case 'n': p[w++] = '\n'; break;
        case 'r': p[w++] = '\r'; break;
        case 't': p[w++] = '\t'; break;
        default: p[w++] = e; break;  // '"', '\\', '/'
        }
    }
    return w;
}

std::string unescapeSimple(const char* p, std::size_t n)
{
    std::string out(p, n);
    out.resize(unescapeInPlace(&out[0], n));
    return out;
}

// Stands in for a long string while the reader parses the rest. Random per process, so no text
// a page sends can pass for one.
const std::string& placeholderMark()
{
    static const std::string mark = [] {
        std::random_device device;
        std::string m = "\x7F" "long:";
        for (int i = 0; i < 4; ++i) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(device()));
            m += hex;
        }
        return m + ":";
    }();
    return mark;
}

// Puts each long string back in place of its stand-in, as the value `make` gives for it.
template <class Make>
void restoreLongStrings(Json::Value& v, const std::vector<LongString>& found, Make& make)
{
    if (v.isArray() || v.isObject()) {
        for (Json::Value& child : v)
            restoreLongStrings(child, found, make);
        return;
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!v.isString() || !v.getString(&begin, &end))
        return;
    const std::string& mark = placeholderMark();
    const std::size_t size = static_cast<std::size_t>(end - begin);
    if (size <= mark.size() || std::memcmp(begin, mark.data(), mark.size()) != 0)
        return;
    const std::size_t index = std::strtoul(std::string(begin + mark.size(), end).c_str(), nullptr, 10);
    if (index >= found.size())
        return;
    // The payload alone changes: a comment the reader attached to the value stays with it.
    Json::Value restored = make(found[index]);
    v.swapPayload(restored);
}

bool parseWhole(const char* text, std::size_t size, Json::Value& out)
{
    // A reader keeps state while it parses: one per thread.
    thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    return reader->parse(text, text + size, &out, &errors);
}

}  // namespace

namespace {

// The reader's work on a copy of `text` whose long strings are stand-ins: false when there are
// none, or when that copy does not parse (the caller then lets the reader judge the text itself).
bool parseShortened(const char* text, std::size_t size, Json::Value& value, std::vector<LongString>& found)
{
    if (size < kLongString || !findLongStrings(text, size, found) || found.empty())
        return false;
    std::string shortened;
    shortened.reserve(size - (found.back().end - found.front().begin) + found.size() * 64);
    std::size_t at = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        shortened.append(text + at, found[i].begin - at);
        shortened += placeholderMark();
        shortened += std::to_string(i);
        at = found[i].end;
    }
    shortened.append(text + at, size - at);
    return parseWhole(shortened.data(), shortened.size(), value);
}

thread_local TextNotes* t_plainStrings = nullptr;

}  // namespace

bool parse(const std::string& text, Json::Value& out)
{
    std::vector<LongString> found;
    Json::Value value;
    if (!parseShortened(text.data(), text.size(), value, found))
        return parseWhole(text.data(), text.size(), out);  // the reader's own verdict on the text as it came
    auto copy = [&text](const LongString& s) {
        return s.escaped ? Json::Value(unescapeSimple(text.data() + s.begin, s.end - s.begin))
                         : Json::Value(text.data() + s.begin, text.data() + s.end);
    };
    restoreLongStrings(value, found, copy);
    out.swap(value);
    return true;
}

bool parseInPlace(char* text, std::size_t size, Json::Value& out)
{
    std::vector<LongString> found;
    Json::Value value;
    if (!parseShortened(text, size, value, found))
        return parseWhole(text, size, out);
    // Each long string is made a zero-terminated text where it stands (its closing quote, or the
    // room its escapes took, holds the zero); the value refers to it there. No text the reader
    // takes holds a zero byte, and strings with \u escapes are never long ones, so the zero ends
    // exactly the string's own characters.
    auto refer = [text](const LongString& s) {
        char* begin = text + s.begin;
        if (s.plain) {
            // No zero byte in it (a control character would have ended the plain run).
            begin[s.end - s.begin] = '\0';
            if (t_plainStrings)
                t_plainStrings->note(begin, s.end - s.begin);
            return Json::Value(Json::StaticString(begin));
        }
        const std::size_t size = s.escaped ? unescapeInPlace(begin, s.end - s.begin) : s.end - s.begin;
        if (std::memchr(begin, 0, size))
            return Json::Value(begin, begin + size);  // a zero byte inside would cut it short
        begin[size] = '\0';
        return Json::Value(Json::StaticString(begin));
    };
    restoreLongStrings(value, found, refer);
    out.swap(value);
    return true;
}

bool parseInPlace(std::string& text, Json::Value& out)
{
    return parseInPlace(&text[0], text.size(), out);
}

bool TextNotes::find(const TextNotes* scope, const char* text, std::size_t& size, bool exact)
{
    for (; scope; scope = scope->m_outer)
        for (const auto& k : scope->m_known)
            if (k.first == text && (!exact || k.second == size)) {
                size = k.second;
                return true;
            }
    return false;
}

PlainStrings::PlainStrings() : TextNotes(t_plainStrings) {}

bool PlainStrings::known(const char* text, std::size_t size) { return find(t_plainStrings, text, size, true); }

namespace {
thread_local TextNotes* t_textSizes = nullptr;
}  // namespace

TextSizes::TextSizes() : TextNotes(t_textSizes) {}

bool TextSizes::size(const char* text, std::size_t& size) { return find(t_textSizes, text, size, false); }

}  // namespace msgtext
