#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "chunk_sender.h"
#include "json_parse.h"

namespace {

using testjson::parse;

// The cut rules the hosts use: averaged and counted pieces in indented messages, measured pieces
// in compact messages ending with a line end.
struct NamedDialect {
    const char* name;
    wire::WireDialect dialect;
};
const NamedDialect kDialects[] = {
    {"averaged", {msgtext::Layout::Indented, false, wire::kFrameLimit, wire::ChunkPlan::Averaged, 946176, 13, 15}},
    {"counted", {msgtext::Layout::Indented, false, wire::kFrameLimit, wire::ChunkPlan::Counted, 1038336, 15, -1}},
    {"measured", {msgtext::Layout::Compact, true, wire::kFrameLimit, wire::ChunkPlan::Measured, 0x80000, -1, -1}},
};

// Records what the routine hands to each way out.
struct RecordingSink : wire::FrameSink {
    bool open = false;
    std::vector<std::string> logged, unlogged, logLines;
    bool logIsOpen() override { return open; }
    void write(const std::string& frame) override { logged.push_back(frame); }
    void writeUnlogged(const std::string& frame) override { unlogged.push_back(frame); }
    void log(const std::string& line) override { logLines.push_back(line); }
};

// Checks that the chunk messages carry the text whole, numbered 1..count, each within one frame
// and ended as the dialect says; returns the joined pieces.
std::string joinChecked(const std::vector<std::string>& messages, const wire::WireDialect& d, uint32_t queryId,
                        const std::string& label)
{
    std::string joined;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        SCOPED_TRACE(label + ", chunk " + std::to_string(i + 1));
        EXPECT_LE(m.size(), d.frameLimit);
        EXPECT_EQ(!m.empty() && m.back() == '\n', d.chunkLineEnd);
        const Json::Value v = parse(m);
        EXPECT_EQ(v["type"].asInt(), kMsgChunk);
        EXPECT_EQ(v["count"].asUInt64(), messages.size());
        EXPECT_EQ(v["num"].asUInt64(), i + 1);
        EXPECT_EQ(v["query_id"].asUInt(), queryId);
        joined += v["chunk"].asString();
    }
    return joined;
}

// Texts whose escaping is even, uneven (a plain part, then a run of characters that grow six-fold)
// and dense, each longer than one frame.
std::vector<std::pair<std::string, std::string>> texts()
{
    std::string uneven(700000, 'a');
    uneven.append(500000, '\x01');
    std::string dense;
    for (int i = 0; i < 300000; ++i)
        dense += "\"\\\n\t";
    return {{"plain", std::string(2500000, 'x')}, {"uneven", uneven}, {"dense", dense}};
}

TEST(ChunkSender, EveryPlanCarriesTheTextWholeWithinFrames)
{
    for (const auto& nd : kDialects) {
        for (const auto& [name, text] : texts()) {
            const std::string label = std::string(nd.name) + "/" + name;
            const msgtext::FlatText view{text.data(), text.size()};
            const std::vector<std::string> messages = wire::chunkMessages(view, nd.dialect, 6);
            ASSERT_GT(messages.size(), 1u) << label;
            EXPECT_EQ(joinChecked(messages, nd.dialect, 6, label), text) << label;

            // What goes out is what chunkMessages shows, unlogged while no log is open; the count
            // returned is every byte written.
            RecordingSink sink;
            const uint64_t written = wire::sendChunks(view, nd.dialect, 6, sink);
            EXPECT_EQ(sink.unlogged, messages) << label;
            EXPECT_TRUE(sink.logged.empty() && sink.logLines.empty()) << label;
            uint64_t total = 0;
            for (const std::string& m : messages)
                total += m.size();
            EXPECT_EQ(written, total) << label;
        }
    }
}

// A secret can straddle two chunks: with the log open, a message that carries one is logged masked
// as a whole, cut into as many lines as the page gets chunks; one without a secret is logged as
// written.
TEST(ChunkSender, LogGetsTheMaskedMessageInAsManyChunks)
{
    const std::string filler(1500000, 'q');
    const std::string secret = "{\"password\": \"Swordfish-77\", \"data\": \"" + filler + "\"}";
    const std::string plain = "{\"data\": \"" + filler + "\"}";
    for (const auto& nd : kDialects) {
        SCOPED_TRACE(nd.name);
        RecordingSink withSecret;
        withSecret.open = true;
        wire::sendChunks(msgtext::FlatText{secret.data(), secret.size()}, nd.dialect, 2, withSecret);
        EXPECT_TRUE(withSecret.logged.empty());
        ASSERT_GT(withSecret.unlogged.size(), 1u);
        EXPECT_EQ(joinChecked(withSecret.unlogged, nd.dialect, 2, "sent"), secret);
        ASSERT_EQ(withSecret.logLines.size(), withSecret.unlogged.size());
        std::string logged;
        for (const std::string& line : withSecret.logLines)
            logged += parse(line)["chunk"].asString();
        EXPECT_EQ(logged.find("Swordfish"), std::string::npos);
        EXPECT_NE(logged.find(filler), std::string::npos);

        RecordingSink withoutSecret;
        withoutSecret.open = true;
        wire::sendChunks(msgtext::FlatText{plain.data(), plain.size()}, nd.dialect, 2, withoutSecret);
        EXPECT_TRUE(withoutSecret.unlogged.empty() && withoutSecret.logLines.empty());
        EXPECT_EQ(joinChecked(withoutSecret.logged, nd.dialect, 2, "logged"), plain);
    }
}

}  // namespace
