#include <gtest/gtest.h>

#include "core/exception.h"
#include "framework_exceptions.h"
#include "host_state.h"
#include "object_arg.h"
#include "object_holder.h"
#include "scriptable_class.h"
#include "json_parse.h"

namespace {

using testjson::parse;

TEST(BrowserRecognition, FirstWordFoundWins)
{
    const struct {
        const char* userAgent;
        int kind;
    } cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", kBrowserFirefox},
        {"Mozilla/5.0 Chrome/118.0 YaBrowser/23.11 Safari/537.36", kBrowserYandex},
        {"Mozilla/5.0 Chrome/120.0 Safari/537.36 Edg/120.0", kBrowserChrome},
        {"Mozilla/5.0 Chromium/120.0", kBrowserChrome},
        {"Firefox YaBrowser Chrome", kBrowserFirefox},
        {"firefox", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(browserKindFromUserAgent(c.userAgent), c.kind) << c.userAgent;

    setBrowserType(kBrowserYandex);
    EXPECT_EQ(browserType(), kBrowserYandex);
    EXPECT_STREQ(browserWindowClass(), "YandexBrowser_WidgetWin_1");
    setBrowserType(kBrowserFirefox);
    EXPECT_STREQ(browserWindowClass(), "MozillaWindowClass");
    EXPECT_THROW(setBrowserType(4), core::Exception);
    EXPECT_THROW(setBrowserType(-1), core::Exception);
    EXPECT_EQ(browserType(), kBrowserFirefox);
}

// Chunks of a text carrying raw multi-byte UTF-8 must each be valid JSON whose pieces join back
// to the original bytes: a character split across two chunks would be mangled by the writer.
TEST(Chunking, CutsOnlyBetweenCharactersAndRejoins)
{
    const std::string patterns[] = {"\xD0\x96", "a\xE2\x82\xAC", "\xF0\x9F\x98\x80xy", "\"\\\n"};
    for (const std::string& pattern : patterns) {
        std::string text;
        while (text.size() < 2500000)
            text += pattern;
        const std::vector<std::string> chunks = chunkMessages(text + "\n\r\n");
        ASSERT_GE(chunks.size(), 2u);
        std::string joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const Json::Value chunk = parse(chunks[i]);
            EXPECT_EQ(chunk["type"].asInt(), kMsgChunk);
            EXPECT_EQ(chunk["num"].asUInt64(), i + 1);
            EXPECT_EQ(chunk["count"].asUInt64(), chunks.size());
            joined += chunk["chunk"].asString();
        }
        // Trailing line ends are cut before chunking, the text's own last one included.
        while (text.back() == '\n')
            text.pop_back();
        EXPECT_TRUE(joined == text) << "pattern of " << pattern.size() << " bytes";
    }
    EXPECT_TRUE(chunkMessages(std::string(kMaxSingleMessage, 'a')).empty());
    EXPECT_TRUE(chunkMessages(std::string(kMaxSingleMessage, 'a') + "\n\n").empty());
    EXPECT_FALSE(chunkMessages(std::string(kMaxSingleMessage + 1, 'a')).empty());
}

// Plain letters, then a run that doubles under escaping, with the run starting at offsets around
// a piece's size: a piece from the run must still fit one frame, so the page gets one sequence of
// chunks (never a chunk message cut into chunks again), and the joined pieces give the text.
TEST(Chunking, UnevenEscapingStaysOneSequenceWithinTheLimit)
{
    const size_t offsets[] = {0, 300000, 630000, 946000, 1200000};
    for (const char* run : {"\"", "\\", "\n"}) {
        for (size_t offset : offsets) {
            const std::string text = std::string(offset, 'a') + std::string(1500000, run[0]) + "z";
            const std::vector<std::string> chunks = chunkMessages(text);
            ASSERT_GE(chunks.size(), 2u);
            std::string joined;
            for (size_t i = 0; i < chunks.size(); ++i) {
                EXPECT_LE(chunks[i].size(), kMaxSingleMessage) << "offset " << offset << ", chunk " << i + 1;
                const Json::Value chunk = parse(chunks[i]);
                EXPECT_EQ(chunk["num"].asUInt64(), i + 1);
                EXPECT_EQ(chunk["count"].asUInt64(), chunks.size());
                joined += chunk["chunk"].asString();
            }
            EXPECT_TRUE(joined == text) << "offset " << offset;
        }
    }
}

}  // namespace

namespace {

// A reply written with its long strings left in place gives the chunks of its flat text: the
// same pieces, envelopes and numbering, on the averaged path and on the measured one.
TEST(Chunking, TextWithStringsInPlaceGivesTheFlatTextsChunks)
{
    const std::string base64(3000000, 'Q');
    const std::string quotes = std::string(200000, 'a') + std::string(1500000, '"') + "z";
    for (const std::string* payload : {&base64, &quotes}) {
        Json::Value reply(Json::objectValue);
        reply["type"] = 3;
        reply["params"] = Json::Value(Json::arrayValue);
        reply["params"].append(*payload);
        reply["retVal"] = Json::StaticString(payload->c_str());
        msgtext::Text text;
        msgtext::writeText(text, reply, msgtext::Layout::Indented);
        const std::vector<std::string> chunks = chunkMessages(text);
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_TRUE(chunks == chunkMessages(jsonToMessageText(reply)));
    }
}

class RegistryProbe : public ScriptableClass<RegistryProbe> {
};

TEST(ObjectRegistry, MembersNameRegisteredObjectsAndDetachedOnesRegisterAgain)
{
    auto* probe = new RegistryProbe();
    const uint32_t id = probe->id();
    const Json::Value holder = parse(R"({"ref": {"cls_id": )" + std::to_string(id) + R"(}, "unknown": {"cls_id": 987654},
        "noId": {"x": 1}, "empty": {}, "null": null, "number": 5})");
    struct Case {
        const char* key;
        bool present;
        ScriptableClassBase* object;
    };
    const Case cases[] = {
        {"ref", true, probe},      {"unknown", true, nullptr}, {"noId", true, nullptr},
        {"empty", false, nullptr}, {"null", false, nullptr},   {"missing", false, nullptr},
    };
    for (const Case& c : cases) {
        ObjectArg arg;
        getMemberObject(arg, holder, c.key);
        EXPECT_EQ(arg.present, c.present) << c.key;
        EXPECT_EQ(arg.object, c.object) << c.key;
    }
    ObjectArg arg;
    EXPECT_THROW(getMemberObject(arg, holder, "number"), invalid_args);
    getMemberObject(arg, parse(R"([{"cls_id": 0}])"), "0");  // not an object: the member is absent
    EXPECT_FALSE(arg.present);

    // An object out of the registry without being destroyed goes back in under its own id.
    ObjectHolder::detach(id);
    EXPECT_EQ(findObject(id), nullptr);
    EXPECT_EQ(registerObject(probe), ScriptableClassBase::nextId());
    EXPECT_EQ(findObject(id), probe);
    unregisterObject(id);
    EXPECT_EQ(findObject(id), nullptr);
}

// A table that runs whatever name it is handed: the framework must hand it only the names it
// registered.
class MethodProbe : public ScriptableClass<MethodProbe> {
public:
    MethodProbe() { registerTables(); }
    bool methodTable(int operation, const std::string& name, Json::Value&, Json::Value&) override
    {
        if (operation == 0)
            m_methods.insert("known");
        if (operation == 1)
            return m_methods.count(name) != 0;
        if (operation == 2)
            ran.push_back(name);
        return true;
    }
    void sendError(int, const std::string& text, const Json::Value&) override { errors.push_back(text); }
    std::vector<std::string> ran;
    std::vector<std::string> errors;
};

TEST(ObjectMethods, OnlyRegisteredNamesReachTheTable)
{
    auto* probe = new MethodProbe();
    EXPECT_TRUE(probe->hasMethod("known"));
    EXPECT_FALSE(probe->hasMethod("unknown"));
    EXPECT_EQ(probe->reserved8(), 0);
    // A call without reply runs a registered name; an unknown one runs nothing, and a call that
    // waits for its reply is told what was not found.
    for (const char* text : {R"({"type": 14, "method": "known", "params": []})",
                             R"({"type": 14, "method": "unknown", "params": []})",
                             R"({"type": 2, "method": "unknown", "params": [], "query_id": 3})"}) {
        Json::Value request = parse(text);
        probe->handleMessage(request);
    }
    EXPECT_EQ(probe->ran, std::vector<std::string>{"known"});
    EXPECT_EQ(probe->errors, std::vector<std::string>{"Method not found: unknown"});
    unregisterObject(probe->id());
}

}  // namespace
