// What writing and chunking a reply of many megabytes allocates: every operator new of this
// process is counted (hence a program of its own). Counts, not times: they cannot be noisy, and a
// copy of the long text or a list grown by doubling shows at once.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "chunk_sender.h"
#include "message_text.h"

namespace {

struct Allocations {
    std::size_t large = 0;       // blocks of 64 KiB or more
    std::size_t largeBytes = 0;
    std::size_t bytes = 0;
};

bool g_counting = false;
Allocations g_seen;

void* allocate(std::size_t n)
{
    if (g_counting) {
        g_seen.bytes += n;
        if (n >= 64 * 1024) {
            ++g_seen.large;
            g_seen.largeBytes += n;
        }
    }
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Counts what `work` allocates.
template <class Work>
Allocations counted(Work work)
{
    g_seen = Allocations();
    g_counting = true;
    work();
    g_counting = false;
    return g_seen;
}

// The add-in host's form of a byte block: base64 in lines of 64 characters ended by CR LF.
std::string textInLines(std::size_t lines)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve(lines * 66);
    for (std::size_t i = 0; i < lines; ++i) {
        for (std::size_t k = 0; k < 64; ++k)
            s.push_back(alphabet[(i * 7 + k * 13) % 64]);
        s += "\r\n";
    }
    return s;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// A reply echoing a parameter of 13 MB in lines, as the add-in host sends it: the text of the
// message refers to the parameter where it stands, with one list of where its 400 000 line ends
// stand (allocated once, at its size), and its chunk messages are written through one reused
// buffer. What is cut and written is the library's own text.
TEST(MessageTextMemory, LongTextInLinesIsNeitherCopiedNorRegrown)
{
    const std::string lines = textInLines(200000);
    const std::size_t escapes = 2 * 200000;
    Json::Value reply(Json::objectValue);
    reply["params"] = Json::Value(Json::arrayValue);
    reply["params"].append(Json::Value(Json::StaticString(lines.c_str())));
    reply["params"].append("short");
    reply["retVal"] = true;
    reply["type"] = 3;

    const std::string flat = msgtext::write(reply, msgtext::Layout::Indented);
    msgtext::Text text;
    const Allocations writing = counted([&] { msgtext::writeText(text, reply, msgtext::Layout::Indented); });
    EXPECT_EQ(writing.large, 1u);
    EXPECT_GE(writing.largeBytes, escapes * 4);
    EXPECT_LE(writing.largeBytes, escapes * 4 * 5 / 4);
    EXPECT_LT(writing.bytes, lines.size() / 2);
    ASSERT_EQ(text.size(), flat.size());

    const wire::WireDialect dialect{msgtext::Layout::Indented, false, wire::kFrameLimit, wire::ChunkPlan::Counted,
                                    1038336, 15, -1};
    std::vector<msgtext::Piece> pieces;
    const Allocations planning = counted([&] { pieces = wire::planChunks(text, dialect, 7); });
    EXPECT_EQ(planning.large, 0u);
    ASSERT_GT(pieces.size(), 12u);

    std::string joined;
    joined.reserve(text.size() * 2);
    const Allocations sending = counted([&] {
        msgtext::emitChunks(text, pieces, msgtext::Layout::Indented, 7, [&](const std::string& m) {
            joined += m;
        });
    });
    EXPECT_LE(sending.large, 2u);
    EXPECT_LT(sending.bytes, 4u << 20);

    std::string want;
    msgtext::emitChunks(flat.data(), pieces, msgtext::Layout::Indented, 7, [&](const std::string& m) { want += m; });
    EXPECT_TRUE(joined == want);
}

// Markup escapes a quote every few bytes: it is written escaped into the text's own bytes, reserved
// once at their size, and nothing else of its size is allocated on the way (no list of its escapes).
TEST(MessageTextMemory, DenseMarkupIsWrittenIntoOneBlock)
{
    std::string markup;
    for (std::size_t i = 0; markup.size() < (4u << 20); ++i)
        markup += "<item id=\"" + std::to_string(i) + "\" kind=\"plain\">some text</item>";
    Json::Value reply(Json::objectValue);
    reply["retVal"] = Json::Value(Json::StaticString(markup.c_str()));
    const std::string flat = msgtext::write(reply, msgtext::Layout::Indented);
    msgtext::Text text;
    const Allocations writing = counted([&] { msgtext::writeText(text, reply, msgtext::Layout::Indented); });
    EXPECT_EQ(writing.large, 1u);
    EXPECT_LT(writing.bytes, flat.size() + (64u << 10));
    EXPECT_TRUE(text.flat() == flat);
}

// A message of many small values is refused before the reader builds its tree: sixteen megabytes
// of zeros (eight million values, a tree of about a gigabyte) are refused for what a few small
// blocks take, in place and copied alike.
TEST(MessageTextMemory, ManySmallValuesAreRefusedUnread)
{
    std::string text = "{\"type\":2,\"cls_id\":0,\"method\":\"m\",\"params\":[";
    text.reserve(text.size() + (16u << 20) + 32);
    while (text.size() < (16u << 20))
        text += "0,";
    text += "0],\"query_id\":5}";
    Json::Value message;
    msgtext::Refusal why = msgtext::Refusal::NotJson;
    const Allocations inPlace = counted([&] { EXPECT_FALSE(msgtext::parseInPlace(text, message, &why)); });
    EXPECT_EQ(why, msgtext::Refusal::TooManyValues);
    EXPECT_LT(inPlace.bytes, 64u * 1024) << "bytes allocated to refuse it";
    const Allocations copied = counted([&] { EXPECT_FALSE(msgtext::parse(text, message, &why)); });
    EXPECT_LT(copied.bytes, 64u * 1024) << "bytes allocated to refuse it";
}
