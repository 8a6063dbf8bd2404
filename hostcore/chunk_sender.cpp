#include "chunk_sender.h"

#include <algorithm>
#include <cmath>

#include "debug_log_policy.h"

namespace wire {

namespace {

using msgtext::Piece;

// Pieces cut from the text's average growth under escaping, cut between UTF-8 characters: a
// multi-byte character split across two chunks would not survive the JSON writer.
template <class View>
std::vector<Piece> averagedPieces(const View& text, size_t escaped, const WireDialect& dialect, uint32_t queryId)
{
    const size_t length = text.size();
    const double per =
        static_cast<double>(length) / static_cast<double>(escaped) * static_cast<double>(dialect.chunkTarget);
    const size_t perWhole = static_cast<size_t>(per);
    size_t provisional = static_cast<size_t>(std::floor(static_cast<double>(escaped) / per));
    if (perWhole == 0 || escaped % perWhole != 0)
        ++provisional;
    const double envelopeSize =
        static_cast<double>(msgtext::chunkMessageOverhead(dialect.layout, {provisional, 1, queryId}));
    size_t piece = per > envelopeSize ? static_cast<size_t>(per - envelopeSize) : 0;
    if (piece < 4)
        piece = 4;  // room for one whole UTF-8 character
    std::vector<Piece> pieces;
    for (size_t begin = 0; begin < length;) {
        size_t end = std::min(length, begin + piece);
        while (end < length && end > begin + 1 && (text.at(end) & 0xC0) == 0x80)
            --end;
        pieces.push_back({begin, end});
        begin = end;
    }
    return pieces;
}

// A count from the escaped length and pieces of one size cut at any byte; trailing pieces stay
// empty when the count outnumbers them.
template <class View>
std::vector<Piece> countedPieces(const View& text, size_t escaped, const WireDialect& dialect, uint32_t queryId)
{
    const uint32_t length = static_cast<uint32_t>(text.size());
    const double ratio = escaped ? static_cast<double>(length) / static_cast<double>(escaped) : 1.0;
    const double per = ratio * static_cast<double>(dialect.chunkTarget);
    uint64_t count = static_cast<uint64_t>(std::ceil(static_cast<double>(escaped) / per));
    const double overhead = static_cast<double>(msgtext::chunkMessageOverhead(dialect.layout, {count, 0, queryId}));
    const uint64_t piece = per > overhead + 1 ? static_cast<uint64_t>(per - overhead) : 1;
    if (count * piece < length)
        count = (length + piece - 1) / piece;
    std::vector<Piece> pieces;
    size_t offset = 0;
    for (uint64_t num = 1; num <= count; ++num) {
        const size_t take = std::min<size_t>(piece, text.size() - offset);
        pieces.push_back({offset, offset + take});
        offset += take;
    }
    return pieces;
}

// Where the escaping is uneven, a piece sized from the average can come from an escape-heavy part
// and not fit one frame; it would be chunked a second time, which the page cannot join. Such a
// text is cut into pieces each sized by its own escaped length.
template <class View>
std::vector<Piece> plan(const View& text, const WireDialect& dialect, uint32_t queryId)
{
    const size_t length = text.size();
    if (dialect.plan == ChunkPlan::Measured) {
        // The widest header ("count" and "num" at their largest) and the line end, so that every
        // chunk message fits whatever its number.
        const size_t overhead =
            msgtext::chunkMessageOverhead(dialect.layout, {0xFFFFFFFFu, 0xFFFFFFFFu, queryId}) +
            (dialect.chunkLineEnd ? 1 : 0);
        return msgtext::measuredPieces(text, dialect.frameLimit - overhead, dialect.chunkTarget);
    }
    const size_t escaped = text.escapedLength(0, length);
    std::vector<Piece> pieces = dialect.plan == ChunkPlan::Averaged ? averagedPieces(text, escaped, dialect, queryId)
                                                                    : countedPieces(text, escaped, dialect, queryId);
    if (!msgtext::piecesFit(text, pieces, dialect.layout, queryId, dialect.frameLimit)) {
        const size_t budget =
            dialect.chunkTarget - msgtext::chunkMessageOverhead(dialect.layout, {length, length, queryId});
        pieces = msgtext::measuredPieces(text, budget, length);
    }
    return pieces;
}

template <class View, class Emit>
uint64_t emit(const View& text, const std::vector<Piece>& pieces, const WireDialect& dialect, uint32_t queryId,
              Emit out)
{
    return msgtext::emitChunks(text, pieces, dialect.layout, queryId, [&dialect, &out](std::string& m) {
        if (dialect.chunkLineEnd)
            m += '\n';
        out(m);
    });
}

template <class View>
uint64_t send(const View& text, const WireDialect& dialect, uint32_t queryId, FrameSink& sink)
{
    const std::vector<Piece> pieces = plan(text, dialect, queryId);
    bool logEach = sink.logIsOpen();
    if (logEach) {
        // A piece of a message cannot be masked on its own (the secret can straddle two): mask the
        // whole message first, and log it cut into as many chunk messages as the page gets.
        const std::string whole = text.flat();
        const std::string safe = debuglog::redact(whole);
        if (safe != whole) {
            const msgtext::FlatText masked{safe.data(), safe.size()};
            emit(masked, msgtext::evenPieces(safe.data(), safe.size(), pieces.size()), dialect, queryId,
                 [&sink](const std::string& m) { sink.log(m); });
            logEach = false;
        }
    }
    return emit(text, pieces, dialect, queryId, [&sink, logEach](const std::string& m) {
        if (logEach)
            sink.write(m);
        else
            sink.writeUnlogged(m);
    });
}

template <class View>
std::vector<std::string> collect(const View& text, const WireDialect& dialect, uint32_t queryId)
{
    std::vector<std::string> out;
    emit(text, plan(text, dialect, queryId), dialect, queryId, [&out](const std::string& m) { out.push_back(m); });
    return out;
}

}  // namespace

std::vector<Piece> planChunks(const msgtext::FlatText& text, const WireDialect& dialect, uint32_t queryId)
{
    return plan(text, dialect, queryId);
}

std::vector<Piece> planChunks(const msgtext::Text& text, const WireDialect& dialect, uint32_t queryId)
{
    return plan(text, dialect, queryId);
}

uint64_t sendChunks(const msgtext::FlatText& text, const WireDialect& dialect, uint32_t queryId, FrameSink& sink)
{
    return send(text, dialect, queryId, sink);
}

uint64_t sendChunks(const msgtext::Text& text, const WireDialect& dialect, uint32_t queryId, FrameSink& sink)
{
    return send(text, dialect, queryId, sink);
}

std::vector<std::string> chunkMessages(const msgtext::FlatText& text, const WireDialect& dialect, uint32_t queryId)
{
    return collect(text, dialect, queryId);
}

std::vector<std::string> chunkMessages(const msgtext::Text& text, const WireDialect& dialect, uint32_t queryId)
{
    return collect(text, dialect, queryId);
}

}  // namespace wire
