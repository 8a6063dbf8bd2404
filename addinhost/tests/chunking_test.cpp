#include <gtest/gtest.h>

#include "json_values.h"
#include "scriptable.h"

using namespace addin;

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors));
    return v;
}

std::vector<Json::Value> chunks(const std::string& text, uint32_t queryId)
{
    std::vector<Json::Value> out;
    for (const std::string& m : chunkMessages(text, queryId))
        out.push_back(parse(m));
    return out;
}

}  // namespace

TEST(Chunking, PiecesJoinToTheText)
{
    struct Case {
        size_t length;
        char fill;
        uint32_t queryId;
        size_t count;       // 0: not checked
        size_t lastPiece;   // 0: not checked
    };
    const Case cases[] = {
        {1048567, 'a', 0, 2, 0},
        // The envelope takes 74 bytes, so 1,038,262 per piece: two pieces would fall 76 short.
        {2076600, 'a', 0, 3, 76},
        {3000000, 'b', 4000000000u, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, c.fill);
        text[0] = 'X';
        text[text.size() - 1] = 'Z';
        const auto messages = chunks(text, c.queryId);
        if (c.count) {
            EXPECT_EQ(messages.size(), c.count);
        }
        std::string joined;
        for (size_t i = 0; i < messages.size(); ++i) {
            const Json::Value& m = messages[i];
            EXPECT_EQ(m["type"].asInt(), 17);
            EXPECT_EQ(m["num"].asUInt64(), i + 1);
            EXPECT_EQ(m["count"].asUInt64(), messages.size());
            EXPECT_EQ(m["query_id"].asUInt(), c.queryId);
            joined += m["chunk"].asString();
        }
        EXPECT_EQ(joined, text);
        if (c.lastPiece) {
            EXPECT_EQ(messages.back()["chunk"].asString().size(), c.lastPiece);
        }
    }
}

TEST(Chunking, EscapedTextLeavesTrailingEmptyChunks)
{
    // Quotes double in length once escaped, so the count from the escaped size outnumbers the
    // pieces of raw text; the extra chunks carry "" and every chunk message stays below 1 MiB.
    const std::string text(1500000, '"');
    const auto messages = chunkMessages(text, 9);
    std::string joined;
    size_t empty = 0;
    for (const std::string& m : messages) {
        EXPECT_LE(m.size(), ScriptableClassBase::kDirectLimit);
        const Json::Value v = parse(m);
        joined += v["chunk"].asString();
        empty += v["chunk"].asString().empty();
    }
    EXPECT_EQ(joined, text);
    EXPECT_GE(empty, 1u);
}

// Plain letters, then a run that doubles under escaping, starting at offsets around a piece's
// size: every chunk message must fit one frame (a chunk message chunked again cannot be joined by
// the page) and the pieces must join to the text.
TEST(Chunking, UnevenEscapingStaysOneSequenceWithinTheLimit)
{
    const size_t offsets[] = {0, 300000, 690000, 1038000, 1300000};
    for (char run : {'"', '\\', '\t'}) {
        for (size_t offset : offsets) {
            SCOPED_TRACE(offset);
            const std::string text = std::string(offset, 'a') + std::string(1500000, run) + "z";
            const auto messages = chunkMessages(text, 5);
            ASSERT_GE(messages.size(), 2u);
            std::string joined;
            for (size_t i = 0; i < messages.size(); ++i) {
                EXPECT_LE(messages[i].size(), ScriptableClassBase::kDirectLimit) << "chunk " << i + 1;
                const Json::Value m = parse(messages[i]);
                EXPECT_EQ(m["num"].asUInt64(), i + 1);
                EXPECT_EQ(m["count"].asUInt64(), messages.size());
                EXPECT_EQ(m["query_id"].asUInt(), 5u);
                joined += m["chunk"].asString();
            }
            EXPECT_EQ(joined, text);
        }
    }
}
