#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The text of outgoing messages, written in one pass into one buffer. The bytes are exactly what
// jsoncpp's StreamWriterBuilder writes (its escaping of strings, its number forms, its line
// layout), so peers and stored logs see no difference; only the cost changes: no stream, no
// second serialisation to learn a length, no copies of long strings.
namespace msgtext {

enum class Layout {
    // The builder's defaults with "commentStyle" "None": tab indentation, one member per line.
    Indented,
    // "indentation" "" with the builder's other defaults: one line, comments the value carries kept.
    Compact,
};

// Appends the text of `value` to `out`.
void append(std::string& out, const Json::Value& value, Layout layout);
std::string write(const Json::Value& value, Layout layout);

// The bytes `text` takes once escaped inside a JSON string (quotes not counted), and the
// escaping itself (appended without quotes), both as the JSON writer does them: quotes,
// backslashes and control characters escaped, every other character beyond ASCII written as
// \u escapes.
std::size_t escapedLength(const char* text, std::size_t length);
inline std::size_t escapedLength(const std::string& text) { return escapedLength(text.data(), text.size()); }
void appendEscaped(std::string& out, const char* text, std::size_t length);
// The length of the longest start of `text` that is at most `maxBytes` long, ends between two
// characters as the writer reads them, and escapes into at most `budget` bytes.
std::size_t escapedPrefix(const char* text, std::size_t length, std::size_t budget, std::size_t maxBytes);

// A message's text as it goes out: the writer's own bytes, with the long string values that need
// no escaping, or only a few two-character escapes, left where they are instead of copied (the
// value written must outlive the text).
// Pieces are measured, cut and escaped from it exactly as from the flat text, so the chunks of a
// reply of many megabytes cost one pass over its long strings and no copy of the whole message.
class Text {
public:
    std::size_t size() const { return m_size; }
    unsigned char at(std::size_t i) const;
    // Of the bytes [begin, end): their escaped length, their escaping appended to `out`.
    std::size_t escapedLength(std::size_t begin, std::size_t end) const;
    void appendEscaped(std::string& out, std::size_t begin, std::size_t end) const;
    // escapedPrefix (below) of the text from `begin`.
    std::size_t escapedPrefix(std::size_t begin, std::size_t budget, std::size_t maxBytes) const;
    std::string flat() const;
    // Drops the line ends the text closes with.
    void trimLineEnds();

private:
    friend class TextSink;
    friend void writeText(Text& out, const Json::Value& value, Layout layout);
    static constexpr std::size_t kNotEscaped = static_cast<std::size_t>(-1);
    struct Run {
        std::size_t at;        // where the run starts in the text
        std::size_t size;
        const char* outside;   // a string value referred to, or null: the text's own bytes
        std::size_t own;       // where the run's bytes start in m_own
        std::size_t escaped = kNotEscaped;  // for a string written escaped: its entry in m_escaped
    };
    // A long string whose escaping is sparse and of two characters each (text in lines): its
    // escaped form is read from the string and where those bytes stand, not copied.
    struct Escaped {
        const char* source;
        std::vector<std::uint32_t> specials;  // where its bytes with a two-character escape stand
        std::vector<std::uint32_t> heavy;     // which of those (indices into specials) are '"' or '\\'
        std::size_t formSize(std::size_t sourceSize) const { return sourceSize + specials.size(); }
        // Over the bytes [a, b) of the escaped form: `plain(bytes, n)` for stretches copied from
        // the string, `special(j, second)` for either character of the escape of specials[j].
        template <class Plain, class Special>
        void walk(std::size_t a, std::size_t b, Plain plain, Special special) const;
        unsigned char letterOf(std::size_t j) const;
        // The first special whose backslash (or, with `letter`, whose letter) stands at `x` of the form or after it.
        std::size_t firstSpecialFrom(std::size_t x, bool letter) const;
        unsigned char at(std::size_t x) const;
        std::size_t escapedLength(std::size_t a, std::size_t b) const;
        void appendEscaped(std::string& out, std::size_t a, std::size_t b) const;
        void appendForm(std::string& out, std::size_t a, std::size_t b) const;
        std::size_t escapedPrefix(std::size_t a, std::size_t end, std::size_t budget, std::size_t most,
                                  std::size_t& cost) const;
    };
    std::size_t runOf(std::size_t i) const;
    const char* bytesOf(const Run& run) const { return run.outside ? run.outside : m_own.data() + run.own; }
    void addOwn(std::size_t from);
    void addOutside(const char* bytes, std::size_t size);
    void addEscaped(const char* bytes, std::size_t size, std::vector<std::uint32_t>&& specials,
                    std::vector<std::uint32_t>&& heavy);
    void clear();

    std::string m_own;
    std::vector<Run> m_runs;
    std::vector<Escaped> m_escaped;
    std::size_t m_size = 0;
};

// Writes `value` into `out` (replacing what it held): the bytes of `write`, long strings that need
// no escaping, or few and simple ones, referred to in place.
void writeText(Text& out, const Json::Value& value, Layout layout);

// A flat text seen the way Text is, for the helpers below that take either.
struct FlatText {
    const char* data;
    std::size_t length;
    std::size_t size() const { return length; }
    unsigned char at(std::size_t i) const { return static_cast<unsigned char>(data[i]); }
    std::size_t escapedLength(std::size_t begin, std::size_t end) const;
    void appendEscaped(std::string& out, std::size_t begin, std::size_t end) const;
    std::size_t escapedPrefix(std::size_t begin, std::size_t budget, std::size_t maxBytes) const;
    std::string flat() const { return std::string(data, length); }
};

// The text of a chunk message {"chunk": piece, "count", "num", "query_id", "type": 17} in the
// given layout, written straight from the piece's bytes.
struct ChunkHeader {
    std::uint64_t count;
    std::uint64_t num;
    std::uint32_t queryId;
};
void appendChunkMessage(std::string& out, Layout layout, const char* piece, std::size_t length, const ChunkHeader& header);
// The same for the bytes [begin, end) of a text.
void appendChunkMessage(std::string& out, Layout layout, const Text& text, std::size_t begin, std::size_t end,
                        const ChunkHeader& header);
void appendChunkMessage(std::string& out, Layout layout, const FlatText& text, std::size_t begin, std::size_t end,
                        const ChunkHeader& header);
// Its length without the piece's escaped bytes.
std::size_t chunkMessageOverhead(Layout layout, const ChunkHeader& header);

// Sets the allocator to keep freed blocks of any size for reuse, and up to 128 MiB of free
// memory before it returns any to the system, that memory grown ahead and backed by large pages
// (adviseLargePages below). On the virtual machines browsers often run in, the
// first touch of a fresh page costs tens of microseconds, far more than writing it: a reply of
// many megabytes would spend most of its time faulting in new pages, while a file read block by
// block reuses the same memory call after call. Called once at start-up.
void keepMemoryForReplies();

// Asks for the whole 2 MiB pages inside [p, p + n) to be backed by large pages when first
// touched: one fault per 2 MiB instead of one per 4 KiB, the difference between filling a fresh
// buffer of many megabytes at memory speed and at a tenth of it. For buffers about to be filled;
// a no-op for small ones and where the system declines.
void adviseLargePages(const void* p, std::size_t n);

// A piece [begin, end) of a text carried by one chunk message.
struct Piece {
    std::size_t begin;
    std::size_t end;
};

// Pieces each sized by its own escaped length: at most `budget` escaped bytes and `maxBytes`
// bytes, cut between characters. For a text whose escaping is uneven (plain letters, then a run of
// quotes), where a piece sized from the average would not fit one frame.
std::vector<Piece> measuredPieces(const char* text, std::size_t length, std::size_t budget, std::size_t maxBytes);
std::vector<Piece> measuredPieces(const Text& text, std::size_t budget, std::size_t maxBytes);
std::vector<Piece> measuredPieces(const FlatText& text, std::size_t budget, std::size_t maxBytes);

// `count` pieces of nearly equal length, cut between UTF-8 characters (the last ones can be
// empty): how the debug log cuts a message whose secrets were masked into as many chunk messages
// as the page got of the real one.
std::vector<Piece> evenPieces(const char* text, std::size_t length, std::size_t count);

// Whether each of the pieces' chunk messages (numbered from 1, "count" the number of pieces)
// takes at most `limit` bytes.
bool piecesFit(const char* text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
               std::size_t limit);
bool piecesFit(const Text& text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
               std::size_t limit);
bool piecesFit(const FlatText& text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
               std::size_t limit);

// Writes the pieces' chunk messages one at a time through one reused buffer, handing each to
// `emit` (which may append to it); returns the bytes handed over.
// `text` is a Text or a FlatText.
template <class View, class Emit, class = std::enable_if_t<!std::is_pointer<View>::value>>
std::uint64_t emitChunks(const View& text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
                         Emit emit)
{
    std::string message;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        message.clear();
        const Piece& p = pieces[i];
        appendChunkMessage(message, layout, text, p.begin, p.end, {pieces.size(), i + 1, queryId});
        emit(message);
        total += message.size();
    }
    return total;
}
template <class Emit>
std::uint64_t emitChunks(const char* text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
                         Emit emit)
{
    std::size_t length = 0;
    for (const Piece& p : pieces)
        length = p.end > length ? p.end : length;
    return emitChunks(FlatText{text, length}, pieces, layout, queryId, emit);
}

// The most values (scalars, arrays and objects, the root included) one received message may hold.
// The reader's tree costs about a hundred bytes a value, fifty times the two bytes of "0,": a
// message past this is refused before it is read, as one that does not parse. No request a page
// makes comes near it; its long texts are one value each.
inline constexpr std::size_t kMaxValues = 262144;

// Why a received message was not read.
enum class Refusal {
    NotJson,        // the reader refused it (not JSON, nested too deep)
    TooManyValues,  // more than kMaxValues
    OutOfMemory,    // its values did not fit in memory
};

// Parses a received message as Json::CharReaderBuilder's default reader does (the same texts
// accepted, the same values), but reads long string values (documents, base64 of many megabytes)
// in one copy instead of a character at a time. A text of more than kMaxValues values is refused
// unread, and running out of memory while reading is a refusal too, never an exception; `why`
// (when given) then says which.
bool parse(const std::string& text, Json::Value& out, Refusal* why = nullptr);

// The same verdict and values, without copying the long string values: they are left where they
// stand in `text` (which is changed for it: each ends in a zero byte) and the value refers to
// them there, as copies of it do. For a caller that reads the value only while `text` lives on
// unchanged, and stores none of its strings beyond that.
// A text refused as not JSON or for its values is left as it came.
bool parseInPlace(std::string& text, Json::Value& out, Refusal* why = nullptr);
// The same for the `size` bytes at `text`.
bool parseInPlace(char* text, std::size_t size, Json::Value& out, Refusal* why = nullptr);

// Texts noted with their sizes in scopes nested on one thread: a lookup sees every scope of its
// kind still alive there, innermost first. A scope must not outlive the texts it notes nor see
// them changed.
class TextNotes {
public:
    TextNotes(const TextNotes&) = delete;
    TextNotes& operator=(const TextNotes&) = delete;
    void note(const char* text, std::size_t size) { m_known.push_back({text, size}); }

protected:
    // `innermost` is the thread's innermost scope of the kind, which this one becomes.
    explicit TextNotes(TextNotes*& innermost) : m_innermost(innermost), m_outer(innermost) { innermost = this; }
    ~TextNotes() { m_innermost = m_outer; }
    // The size noted for the bytes at `text` by `scope` or one around it (only a note of exactly
    // `size` bytes when `exact`).
    static bool find(const TextNotes* scope, const char* text, std::size_t& size, bool exact);

private:
    TextNotes*& m_innermost;
    TextNotes* m_outer;
    std::vector<std::pair<const char*, std::size_t>> m_known;
};

// While one exists on a thread, parseInPlace notes there the long strings it found to need no
// escaping, and writeText refers to them without scanning them again: make it beside the parsed
// message.
class PlainStrings : public TextNotes {
public:
    PlainStrings();
    // Whether a scope alive on this thread noted exactly these bytes.
    static bool known(const char* text, std::size_t size);
    // The size noted for the string at `text` by a scope alive on this thread: a reader of the
    // parsed value learns its length from there instead of counting up to its zero byte.
    static bool size(const char* text, std::size_t& size);
};

// A string value's bytes; false for a value that is no string. A string the parser left in place
// (PlainStrings) or a text noted in TextSizes is not counted again up to its zero byte: a
// parameter, or the reply echoing it, can be a document of many megabytes.
bool stringBytes(const Json::Value& value, const char*& begin, const char*& end);

// While one exists on a thread, the writer takes the size of the texts noted in it from there
// instead of measuring them: a text of many megabytes kept aside for a reply is measured once, not
// at every pass over the reply. Make it beside the texts kept for one reply.
class TextSizes : public TextNotes {
public:
    TextSizes();
    // The size noted for the bytes at `text` by a scope alive on this thread.
    static bool size(const char* text, std::size_t& size);
};

// While one exists on a thread, the writer takes where the texts noted in it need escaping from
// the note instead of looking: texts whose maker put CR LF at known places and nothing else to
// escape in them (a byte block's text form). A reply echoing one of many megabytes is then not read
// through once more before it is sent. Make it beside the texts kept for one reply.
class LinedTexts {
public:
    // `count` line ends, the first after `first` bytes, each after `every` more.
    struct Lines {
        std::size_t first;
        std::size_t every;
        std::size_t count;
    };
    LinedTexts();
    ~LinedTexts();
    LinedTexts(const LinedTexts&) = delete;
    LinedTexts& operator=(const LinedTexts&) = delete;
    // `text` (of `size` bytes) must hold no byte to escape but those line ends, and not change
    // while this lives.
    void note(const char* text, std::size_t size, const Lines& lines);
    // The lines noted for exactly these bytes by a scope alive on this thread.
    static bool find(const char* text, std::size_t size, Lines& lines);

private:
    struct Noted {
        const char* text;
        std::size_t size;
        Lines lines;
    };
    LinedTexts* m_outer;
    std::vector<Noted> m_known;
};

}  // namespace msgtext
