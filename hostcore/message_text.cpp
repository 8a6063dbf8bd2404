#include "message_text.h"
#include "message_text_detail.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace msgtext {

namespace {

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

}  // namespace

namespace {

// How a long string goes into a Text.
enum class LongForm : char { Copied, Plain, Sparse };

// Where the CR and LF of noted line ends stand.
SparseEscapes lineEnds(const LinedTexts::Lines& lines)
{
    SparseEscapes escapes;
    escapes.at.resize(2 * lines.count);
    std::uint32_t* w = escapes.at.data();
    std::size_t at = lines.first;
    for (std::size_t k = 0; k < lines.count; ++k, at += lines.every + 2) {
        w[2 * k] = static_cast<std::uint32_t>(at);
        w[2 * k + 1] = static_cast<std::uint32_t>(at + 1);
    }
    return escapes;
}

// Counts the bytes a Text keeps of its own, so they are reserved at once: grown step by step, a
// text holding an escaped string of many megabytes would be copied whole as it doubles. Notes
// for each long string, in writing order, how it is written, so that it is looked at once.
class OwnSizeSink {
public:
    OwnSizeSink(std::vector<LongForm>& forms, std::vector<SparseEscapes>& sparse)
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
        if (PlainStrings::known(p, n)) {
            m_forms.push_back(LongForm::Plain);
            return;
        }
        LinedTexts::Lines lines{};
        if (LinedTexts::find(p, n, lines) && 2 * lines.count <= n / 16) {
            m_forms.push_back(LongForm::Sparse);
            m_sparse.push_back(lineEnds(lines));
            return;
        }
        // A string of many megabytes is looked at once: its length escaped, and where its escapes
        // stand when they are few (at most one byte in sixteen) and of two characters each.
        SparseEscapes escapes;
        bool sparse = false;
        const std::size_t escaped = scanLong(p, n, n / 16, escapes, sparse);
        if (sparse && escapes.at.empty()) {
            m_forms.push_back(LongForm::Plain);
        } else if (sparse) {
            m_forms.push_back(LongForm::Sparse);
            m_sparse.push_back(std::move(escapes));
        } else {
            m_forms.push_back(LongForm::Copied);
            m_size += escaped;
        }
    }
    std::size_t size() const { return m_size; }

private:
    std::vector<LongForm>& m_forms;
    std::vector<SparseEscapes>& m_sparse;
    std::size_t m_size = 0;
};

}  // namespace

// Writes into a Text: long strings that escape to themselves are referred to, not copied, and so
// are those whose escapes are few and simple.
class TextSink {
public:
    // `forms` and `sparse`: what OwnSizeSink noted of the same value's long strings.
    TextSink(Text& out, const std::vector<LongForm>& forms, std::vector<SparseEscapes>& sparse)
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
        else {
            SparseEscapes& escapes = m_sparse[m_nextSparse++];
            m_out.addEscaped(p, n, std::move(escapes.at), std::move(escapes.heavy));
        }
        m_from = m_out.m_own.size();
        m_sink.ch('"');
    }
    void finish() { m_out.addOwn(m_from); }

private:
    Text& m_out;
    StringSink m_sink;
    const std::vector<LongForm>& m_forms;
    std::vector<SparseEscapes>& m_sparse;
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
// (asCString reads the value's pointer without measuring the text.)
bool knownString(const Json::Value& v, const char*& begin, std::size_t& size)
{
    const char* p = v.asCString();
    if (!p || !(TextSizes::size(p, size) || PlainStrings::size(p, size)))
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

void Text::addEscaped(const char* bytes, std::size_t size, std::vector<std::uint32_t>&& specials,
                      std::vector<std::uint32_t>&& heavy)
{
    m_escaped.push_back({bytes, std::move(specials), std::move(heavy)});
    const std::size_t form = m_escaped.back().formSize(size);
    m_runs.push_back({m_size, form, bytes, 0, m_escaped.size() - 1});
    m_size += form;
}

std::size_t Text::Escaped::firstSpecialFrom(std::size_t x, bool letter) const
{
    // specials[j] + j grows with j.
    const std::size_t past = letter ? 1 : 0;
    std::size_t j = 0;
    for (std::size_t hi = specials.size(); j < hi;) {
        const std::size_t mid = j + (hi - j) / 2;
        if (specials[mid] + mid + past < x)
            j = mid + 1;
        else
            hi = mid;
    }
    return j;
}

// The escaped form of a string with sparse escapes: specials[j] (a position in the string) is
// written as a backslash at specials[j] + j of the form, then its letter; every other byte of
// the form is the string's, j places back.
template <class Plain, class Special>
void Text::Escaped::walk(std::size_t a, std::size_t b, Plain plain, Special special) const
{
    // The first special whose escape does not end before a.
    std::size_t j = firstSpecialFrom(a, true);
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

// Found from where the escapes stand, not by walking them: every byte of the form counts once, a
// backslash of an escape once more, and so does a letter that is a quote or a backslash.
std::size_t Text::Escaped::escapedLength(std::size_t a, std::size_t b) const
{
    if (a >= b)
        return 0;
    const std::size_t backslashes = firstSpecialFrom(b, false) - firstSpecialFrom(a, false);
    std::size_t heavyLetters = 0;
    if (!heavy.empty()) {
        const auto from = static_cast<std::uint32_t>(firstSpecialFrom(a, true));
        const auto to = static_cast<std::uint32_t>(firstSpecialFrom(b, true));
        heavyLetters = static_cast<std::size_t>(std::lower_bound(heavy.begin(), heavy.end(), to) -
                                                std::lower_bound(heavy.begin(), heavy.end(), from));
    }
    return (b - a) + backslashes + heavyLetters;
}

void Text::Escaped::appendEscaped(std::string& out, std::size_t a, std::size_t b) const
{
    // A piece of a megabyte holds tens of thousands of escapes: they are gathered with the
    // stretches between them in a small buffer and appended in blocks, into room reserved once.
    out.reserve(out.size() + escapedLength(a, b));
    constexpr std::size_t kStage = 16 * 1024;
    char stage[kStage];
    std::size_t fill = 0;
    walk(a, b,
         [&](const char* p, std::size_t n) {
             if (fill + n > kStage) {
                 out.append(stage, fill);
                 fill = 0;
                 if (n > kStage / 2)
                     return out.append(p, n), true;
             }
             std::memcpy(stage + fill, p, n);
             fill += n;
             return true;
         },
         [&](std::size_t j, bool second) {
             if (fill + 2 > kStage) {
                 out.append(stage, fill);
                 fill = 0;
             }
             const unsigned char c = second ? letterOf(j) : '\\';
             if (chunkCost(c) == 2)
                 stage[fill++] = '\\';
             stage[fill++] = static_cast<char>(c);
             return true;
         });
    out.append(stage, fill);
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
    std::vector<SparseEscapes> sparse;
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

namespace {
thread_local TextNotes* t_textSizes = nullptr;
}  // namespace

TextSizes::TextSizes() : TextNotes(t_textSizes) {}

namespace {
thread_local LinedTexts* t_linedTexts = nullptr;
}  // namespace

LinedTexts::LinedTexts() : m_outer(t_linedTexts) { t_linedTexts = this; }

LinedTexts::~LinedTexts() { t_linedTexts = m_outer; }

void LinedTexts::note(const char* text, std::size_t size, const Lines& lines)
{
    // Positions in a text are kept in 32 bits; a longer one is looked at as any other.
    if (size > UINT32_MAX)
        return;
    // A note reaching past the text would have its end read from beyond it: such a one is ignored.
    if (lines.count > 0 && (lines.first >= size || size - lines.first < 2 ||
                            (size - lines.first - 2) / (lines.every + 2) < lines.count - 1))
        return;
    m_known.push_back({text, size, lines});
}

bool LinedTexts::find(const char* text, std::size_t size, Lines& lines)
{
    for (const LinedTexts* scope = t_linedTexts; scope; scope = scope->m_outer)
        for (const Noted& k : scope->m_known)
            if (k.text == text && k.size == size) {
                lines = k.lines;
                return true;
            }
    return false;
}

bool TextSizes::size(const char* text, std::size_t& size) { return find(t_textSizes, text, size, false); }

bool stringBytes(const Json::Value& value, const char*& begin, const char*& end)
{
    if (!value.isString())
        return false;
    std::size_t size = 0;
    if (knownString(value, begin, size)) {
        end = begin + size;
        return true;
    }
    return value.getString(&begin, &end);
}

}  // namespace msgtext
