// Chunk planning: where a long reply is cut, and the chunk messages around each piece.

#include "message_text.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace msgtext {

namespace {

// Cuts the text greedily from its start: each piece is the longest stretch, from where the last
// one ended, whose escaped form costs at most `budget` bytes and whose raw bytes number at most
// `maxBytes`, as the view's escapedPrefix measures it. The pieces follow one another with no gap
// and cover every byte; empty text gives no pieces.
template <class View>
std::vector<Piece> measuredPiecesOf(const View& text, std::size_t budget, std::size_t maxBytes)
{
    std::vector<Piece> pieces;
    const std::size_t length = text.size();
    for (std::size_t begin = 0; begin < length;) {
        std::size_t take = text.escapedPrefix(begin, budget, maxBytes);
        if (take == 0)
            take = 1;  // a budget below one character's 12 bytes: never loop for ever
        // A half-open range [begin, begin + take); the next piece starts where this one ends.
        pieces.push_back({begin, begin + take});
        begin += take;
    }
    return pieces;
}

// Checks each piece as its whole chunk message. The overhead is measured per piece because the
// header's numbers change its length: with 10 pieces, num 9 takes one digit and num 10 takes two.
// Stops at the first message over `limit`.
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

// Raw bytes are measured through a FlatText view over them.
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

// Cuts the bytes into `count` pieces at multiples of length / count, and the last piece takes the
// remainder up to `length`. For example, 10 bytes in 3 pieces are cut at 3, 6 and 10. A count of
// zero gives no pieces.
std::vector<Piece> evenPieces(const char* text, std::size_t length, std::size_t count)
{
    std::vector<Piece> pieces;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= count; ++i) {
        std::size_t end = i == count ? length : std::max(begin, length / count * i);
        // Moves a cut back off UTF-8 continuation bytes (10xxxxxx) so no character is split. If
        // every byte back to `begin` is a continuation byte, the cut stops at `begin` and the
        // piece is empty.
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
    // The view must reach the furthest piece end, since the pieces are all that tells the text's
    // length here.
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

namespace {

// A chunk message around a piece that `escapePiece` appends.
template <class EscapePiece>
void appendChunkAround(std::string& out, Layout layout, std::size_t length, const ChunkHeader& header,
                       EscapePiece escapePiece)
{
    const bool pretty = layout == Layout::Indented;
    // Room for the piece unescaped plus the header members; escapes may still grow the string past
    // it.
    out.reserve(out.size() + length + 96);
    const char* open = pretty ? "{\n\t\"chunk\" : \"" : "{\"chunk\":\"";
    const char* sep = pretty ? ",\n\t\"" : ",\"";
    const char* colon = pretty ? "\" : " : "\":";
    out += open;
    // The piece goes in escaped, between the quote opened above and the one closed below.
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
    // Offsets into the flat bytes become a pointer and a length.
    appendChunkMessage(out, layout, text.data + begin, end - begin, header);
}

// Everything in a chunk message except its escaped piece, taken as the message built around an
// empty piece. Compact, with count 2, num 1 and query_id 7, that message is
// {"chunk":"","count":2,"num":1,"query_id":7,"type":17}, which is 53 bytes.
std::size_t chunkMessageOverhead(Layout layout, const ChunkHeader& header)
{
    std::string empty;
    appendChunkMessage(empty, layout, "", 0, header);
    return empty.size();
}

}  // namespace msgtext
