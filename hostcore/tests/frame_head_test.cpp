#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "frame_head.h"

namespace wire {

namespace {

struct Seen {
    Json::Value members;
    bool expectsReply;
    int type;
};

// The same bytes fed whole and cut at every position must give the same answer.
Seen scan(const std::string& text, size_t cut = std::string::npos)
{
    FrameHead head;
    if (cut == std::string::npos || cut > text.size()) {
        head.feed(text.data(), text.size());
    } else {
        head.feed(text.data(), cut);
        head.feed(text.data() + cut, text.size() - cut);
    }
    return {head.members(), head.expectsReply(), head.type()};
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

}  // namespace

TEST(FrameHead, FindsTheAddressingMembersWhereverTheyStand)
{
    const std::string big(100000, 'A');
    struct Case {
        std::string text;
        std::string members;
        bool expectsReply;
        int type;
    } cases[] = {
        // After a long parameter, as a page may order them.
        {R"({"type": 2, "cls_id": 0, "method": "m", "params": [")" + big + R"("], "query_id": 555})",
         R"({"cls_id":0,"query_id":555,"type":2})", true, 2},
        // The same keys inside parameters, nested objects and strings are not the message's own.
        {R"({"params": [{"query_id": 1, "type": 10}, "\"query_id\": 2"], "x": {"cls_id": 3}, "query_id": 4,)"
         R"( "type": 8})",
         R"({"query_id":4,"type":8})", true, 8},
        // Escapes inside strings do not end them; a key spelled with an escape is not the plain key.
        {R"({"s": "a\\\"b\\", "t\u0079pe": 12, "type":6,"cls_id":7})", R"({"cls_id":7,"type":6})", true, 6},
        // A real type is truncated; the last of repeated members counts.
        {R"({"type": 2.5, "query_id": 1, "query_id": 9})", R"({"query_id":9,"type":2.5})", true, 2},
        // Kinds that are never answered.
        {R"({"type": 10, "cls_id": 1})", R"({"cls_id":1,"type":10})", false, 10},
        {R"({"type": 12})", R"({"type":12})", false, 12},
        {R"({"type": 14, "query_id": 3})", R"({"query_id":3,"type":14})", false, 14},
        // No usable type: the page may be waiting, so it is answered.
        {R"({"type": "2", "query_id": 3})", R"({"query_id":3})", true, 0},
        {R"({"type": true})", R"({"type":true})", true, 0},
        {R"({"type": 1e12})", R"({"type":1000000000000.0})", true, 0},
        {R"(["type", 2])", R"({})", true, 0},
        {std::string(300, 'x'), R"({})", true, 0},
        {"", R"({})", true, 0},
        // Scalars too long to be a number are left out.
        {R"({"query_id": )" + std::string(200, '1') + R"(, "type": 4})", R"({"type":4})", true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        const Seen whole = scan(c.text);
        EXPECT_EQ(compact(whole.members), c.members);
        EXPECT_EQ(whole.expectsReply, c.expectsReply);
        EXPECT_EQ(whole.type, c.type);
        if (c.text.size() < 400) {
            for (size_t cut = 0; cut <= c.text.size(); ++cut) {
                const Seen part = scan(c.text, cut);
                ASSERT_EQ(compact(part.members), c.members) << "cut at " << cut;
            }
        }
    }
}

TEST(FrameHead, NamesTheCallOnlyAsTheParserWouldReadIt)
{
    const std::string big(100000, 'A');
    const struct {
        std::string text;
        std::string method;
    } cases[] = {
        {R"({"type": 2, "cls_id": 1, "method": "write", "params": [")" + big + R"("], "query_id": 5})", "write"},
        // After the parameters, as a page may order them.
        {R"({"params": [")" + big + R"(", "\"method\": \"x\""], "method":"write", "type": 2})", "write"},
        // The last one counts, as in the parser.
        {R"({"method": "write", "params": [], "method": "runApp"})", "runApp"},
        {R"({"method": "write", "method": 5})", ""},
        // Inside the parameters it is not the call's.
        {R"({"params": [{"method": "write"}], "type": 2})", ""},
        // Spelled with an escape, or where an escaped name or a comment may make the parser read
        // another call: none.
        {R"({"method": "wr\u0069te"})", ""},
        {R"({"method": "write", "m\u0065thod": "runApp"})", ""},
        {R"({"method": "write", "params": [/* " */ "x"]})", ""},
        {R"({"method": ")" + std::string(100, 'w') + R"("})", ""},
        {R"({"type": 2})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        for (size_t cut : {std::string::npos, size_t(3), size_t(12), size_t(20), c.text.size() / 2}) {
            FrameHead head;
            const size_t first = std::min(cut, c.text.size());
            head.feed(c.text.data(), first);
            head.feed(c.text.data() + first, c.text.size() - first);
            EXPECT_EQ(head.method(), c.method) << "cut at " << cut;
        }
    }
}

}  // namespace wire
