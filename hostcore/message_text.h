#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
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

// The text of a chunk message {"chunk": piece, "count", "num", "query_id", "type": 17} in the
// given layout, written straight from the piece's bytes.
struct ChunkHeader {
    std::uint64_t count;
    std::uint64_t num;
    std::uint32_t queryId;
};
void appendChunkMessage(std::string& out, Layout layout, const char* piece, std::size_t length, const ChunkHeader& header);
// Its length without the piece's escaped bytes.
std::size_t chunkMessageOverhead(Layout layout, const ChunkHeader& header);

// Sets the allocator to keep freed blocks of any size for reuse, and up to 128 MiB of free
// memory before it returns any to the system. On the virtual machines browsers often run in, the
// first touch of a fresh page costs tens of microseconds, far more than writing it: a reply of
// many megabytes would spend most of its time faulting in new pages, while a file read block by
// block reuses the same memory call after call. Called once at start-up.
void keepMemoryForReplies();

// A piece [begin, end) of a text carried by one chunk message.
struct Piece {
    std::size_t begin;
    std::size_t end;
};

// Pieces each sized by its own escaped length: at most `budget` escaped bytes and `maxBytes`
// bytes, cut between characters. For a text whose escaping is uneven (plain letters, then a run of
// quotes), where a piece sized from the average would not fit one frame.
std::vector<Piece> measuredPieces(const char* text, std::size_t length, std::size_t budget, std::size_t maxBytes);

// `count` pieces of nearly equal length, cut between UTF-8 characters (the last ones can be
// empty): how the debug log cuts a message whose secrets were masked into as many chunk messages
// as the page got of the real one.
std::vector<Piece> evenPieces(const char* text, std::size_t length, std::size_t count);

// Whether each of the pieces' chunk messages (numbered from 1, "count" the number of pieces)
// takes at most `limit` bytes.
bool piecesFit(const char* text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
               std::size_t limit);

// Writes the pieces' chunk messages one at a time through one reused buffer, handing each to
// `emit` (which may append to it); returns the bytes handed over.
template <class Emit>
std::uint64_t emitChunks(const char* text, const std::vector<Piece>& pieces, Layout layout, std::uint32_t queryId,
                         Emit emit)
{
    std::string message;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        message.clear();
        const Piece& p = pieces[i];
        appendChunkMessage(message, layout, text + p.begin, p.end - p.begin, {pieces.size(), i + 1, queryId});
        emit(message);
        total += message.size();
    }
    return total;
}

// Parses a received message as Json::CharReaderBuilder's default reader does (the same texts
// accepted, the same values), but reads long string values (documents, base64 of many megabytes)
// in one copy instead of a character at a time.
bool parse(const std::string& text, Json::Value& out);

// The same verdict and values, without copying the long string values: they are left where they
// stand in `text` (which is changed for it: each ends in a zero byte) and the value refers to
// them there, as copies of it do. For a caller that reads the value only while `text` lives on
// unchanged, and stores none of its strings beyond that.
bool parseInPlace(std::string& text, Json::Value& out);

}  // namespace msgtext
