// Parsing of requests: long strings are found ahead and kept out of the reader's way.

#include "message_text.h"
#include "message_text_detail.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace msgtext {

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
// Counts the values on the way, as far as it reads: in an array or object every element but the
// first follows a ',', and the first follows the '[' or '{' that opens it (outside strings and
// comments), so there are at most one more values than those three characters (an empty array or
// object is counted twice); the count stops once past `most`.
bool findLongStrings(const char* p, std::size_t n, std::vector<LongString>& found, std::size_t most,
                     std::size_t& values)
{
    std::size_t i = 0;
    values = 1;
    while (i < n) {
        const char c = p[i];
        if (c == ',' || c == '[' || c == '{') {
            if (++values > most)
                return false;
            ++i;
        } else if (c == '"') {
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

// The reader's verdict on the text as it is. Running out of memory inside it throws
// std::bad_alloc.
bool parseWhole(const char* text, std::size_t size, Json::Value& out)
{
    // A reader keeps state while it parses: one per thread.
    thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    try {
        return reader->parse(text, text + size, &out, &errors);
    } catch (const Json::Exception& e) {
        // The library's tree nodes fail with std::bad_alloc, but a string value it could not
        // allocate is an exception of its own, told apart by its text from the one other it
        // throws while reading: a text it refuses outright (nesting beyond its stack limit),
        // which is as unparseable as any other, never the end of the host reading it.
        if (std::strstr(e.what(), "Failed to allocate"))
            throw std::bad_alloc();
        return false;
    }
}

}  // namespace

namespace {

// The reader's work on a copy of `text` whose long strings (found ahead) are stand-ins.
bool parseShortened(const char* text, std::size_t size, Json::Value& value, const std::vector<LongString>& found)
{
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

// Reads `text` into `out`: through stand-ins for its long strings, each then put back as the value
// `make` gives for it, when it has any and that reading succeeds; else by the reader over the text
// as it came, which then judges it.
template <class Make>
bool parseText(const char* text, std::size_t size, Json::Value& out, Refusal* why, Make make)
{
    Refusal refusal = Refusal::NotJson;
    try {
        std::vector<LongString> found;
        bool tokenised = false;
        // A shorter text holds too few values to matter, and no long string.
        if (size >= kLongString) {
            std::size_t values = 0;
            tokenised = findLongStrings(text, size, found, kMaxValues, values);
            if (values > kMaxValues) {
                if (why)
                    *why = Refusal::TooManyValues;
                return false;
            }
        }
        Json::Value value;
        if (tokenised && !found.empty() && parseShortened(text, size, value, found)) {
            restoreLongStrings(value, found, make);
            out.swap(value);
            return true;
        }
        if (parseWhole(text, size, out))
            return true;
    } catch (const std::bad_alloc&) {
        // What the reader built before it stopped goes at once: the refusal is answered next.
        Json::Value().swap(out);
        refusal = Refusal::OutOfMemory;
    }
    if (why)
        *why = refusal;
    return false;
}

thread_local TextNotes* t_plainStrings = nullptr;

}  // namespace

bool parse(const std::string& text, Json::Value& out, Refusal* why)
{
    auto copy = [&text](const LongString& s) {
        return s.escaped ? Json::Value(unescapeSimple(text.data() + s.begin, s.end - s.begin))
                         : Json::Value(text.data() + s.begin, text.data() + s.end);
    };
    return parseText(text.data(), text.size(), out, why, copy);
}

bool parseInPlace(char* text, std::size_t size, Json::Value& out, Refusal* why)
{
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
    return parseText(text, size, out, why, refer);
}

bool parseInPlace(std::string& text, Json::Value& out, Refusal* why)
{
    return parseInPlace(&text[0], text.size(), out, why);
}

PlainStrings::PlainStrings() : TextNotes(t_plainStrings) {}

bool PlainStrings::known(const char* text, std::size_t size) { return find(t_plainStrings, text, size, true); }

bool PlainStrings::size(const char* text, std::size_t& size) { return find(t_plainStrings, text, size, false); }

}  // namespace msgtext
