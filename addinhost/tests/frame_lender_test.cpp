// A long byte-block parameter decoded into the memory of the request it came in, driven the way the
// host drives a call: the request read into a frame buffer and parsed in place, the frame's lender
// alive, the parameters converted by the real adapter for a real add-in (FrameProbe, which tells
// where its blocks lie), and the reply's values written as the host writes them. Each case is also
// run with no lender, the host's other path, whose reply must come out byte for byte the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adapter_native.h"
#include "frame_buffer.h"
#include "message_text.h"
#include "variant_json.h"

using namespace addin;

namespace {

const std::string kMarker = kBlobMarker;

std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 131 + i / 7 + seed);
    return bytes;
}

// The host's text of a byte block (marker, base64 in lines with CR LF).
std::string blobText(const std::string& bytes)
{
    return blobToText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The same without line ends, as a page's own encoder writes it: a JSON string with nothing to
// escape.
std::string plainBlobLiteral(const std::string& bytes)
{
    std::string text = blobText(bytes);
    std::string out = "\"";
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out + "\"";
}

// The host's own text, line ends escaped in the JSON string.
std::string escapedBlobLiteral(const std::string& bytes)
{
    std::string out = "\"";
    for (char c : blobText(bytes))
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
}

std::string textLiteral(size_t size, char letter) { return "\"" + std::string(size, letter) + "\""; }

std::string request(const std::string& method, const std::vector<std::string>& params, const std::string& before = "",
                    const std::string& after = "")
{
    std::string text = "{\"type\":2,\"cls_id\":1," + before + "\"method\":\"callExt\",\"params\":[\"" + method + "\"";
    for (const std::string& p : params)
        text += "," + p;
    return text + "]," + after + "\"query_id\":7}";
}

#ifndef FRAME_PROBE_LIBRARY
#error FRAME_PROBE_LIBRARY must name the probe add-in
#endif

// A FrameProbe object behind the host's adapter.
struct Probe {
    AdapterNative* adapter = new AdapterNative;
    Probe() { adapter->createObject(u"FrameProbe", u"" FRAME_PROBE_LIBRARY); }
    ~Probe() { adapter->release(); }
};

// One call as the host makes it. With `lend`, the request's frame is on loan.
struct Call {
    FrameBuffer frame;
    std::optional<FrameLender> lender;
    Json::Value message;
    std::vector<std::string> params;  // the texts the reply carries back
    std::string result;
    std::string reply;  // the text of the parameters and the rest of the message, as the host writes it
    std::string error;  // what the call threw, when it did
    bool lent = false;
    uintptr_t block = 0;  // the frame's block

    Call(const std::string& text, bool lend)
    {
        EXPECT_TRUE(frame.reserve(text.size()));
        std::memcpy(frame.data(), text.data(), text.size());
        frame.setSize(text.size());
        frame.data()[text.size()] = '\0';
        block = reinterpret_cast<uintptr_t>(frame.data());
        if (lend)
            lender.emplace(frame.data(), frame.size());
        EXPECT_TRUE(msgtext::parseInPlace(frame.data(), frame.size(), message));
        if (lender)
            lender->noteMessage(message);
        // The call's parameters leave the message, the method name stays behind (as the add-in
        // site passes them on).
        Json::Value all = std::move(message["params"]);
        Json::Value args(Json::arrayValue);
        for (Json::ArrayIndex i = 1; i < all.size(); ++i)
            args.append(std::move(all[i]));
        const std::string method = all[0].asString();
        Probe probe;
        try {
            // Long texts of the reply live as long as this does.
            ReplyTexts kept;
            Json::Value value;
            probe.adapter->callMethod(std::u16string(method.begin(), method.end()), args, value);
            result = value.asString();
            for (const Json::Value& p : args)
                params.push_back(p.isString() ? p.asString() : std::string());
            Json::Value both(Json::arrayValue);
            both.append(args);
            both.append(message);  // what else the reply echoes
            reply = msgtext::write(both, msgtext::Layout::Indented);
        } catch (const std::exception& e) {
            // As the host's loop has it: the call answers an error, and the frame is dealt with after.
            error = e.what();
        }
        lent = lender && lender->lent();
        if (lent)
            frame.abandon();
    }

    // The addresses FrameProbe reported.
    std::vector<uintptr_t> where() const
    {
        std::vector<uintptr_t> out;
        const std::string& text = result;
        size_t at = 0;
        while (at <= text.size()) {
            const size_t comma = std::min(text.find(',', at), text.size());
            out.push_back(comma > at ? std::stoull(text.substr(at, comma - at)) : 0);
            at = comma + 1;
        }
        return out;
    }
};

}  // namespace

// The frame goes to the one long byte block that may take it, and the reply reads the same as when
// no frame is lent.
TEST(FrameLender, LongBlobParametersAndTheirReplies)
{
    const std::string big = pattern(200000, 1);
    const std::string other = pattern(150000, 2);
    struct Case {
        const char* name;
        std::string text;
        std::vector<bool> inFrame;  // for each address FrameProbe reports
        std::vector<std::string> echoed;  // the byte blocks the reply's parameters carry, in order
    };
    const std::vector<Case> cases = {
        {"a long blob first", request("Where", {plainBlobLiteral(big)}), {true}, {big}},
        {"after a long text parameter", request("Where2", {textLiteral(100000, 't'), plainBlobLiteral(big)}),
         {false, true}, {"", big}},
        {"before a long text parameter", request("Where2", {plainBlobLiteral(big), textLiteral(100000, 't')}),
         {true, false}, {big, ""}},
        {"two long blobs: the first takes it", request("Where2", {plainBlobLiteral(big), plainBlobLiteral(other)}),
         {true, false}, {big, other}},
        {"line ends escaped in the text", request("Where", {escapedBlobLiteral(big)}), {true}, {big}},
        {"a long member before the parameters", request("Where", {plainBlobLiteral(big)}, "\"note\":" + textLiteral(70000, 'n') + ","),
         {false}, {big}},
        {"a long member after the parameters", request("Where", {plainBlobLiteral(big)}, "", "\"note\":" + textLiteral(70000, 'n') + ","),
         {false}, {big}},
        {"a long string inside an earlier parameter",
         request("Where2", {"[" + textLiteral(70000, 'a') + "]", plainBlobLiteral(big)}), {false, false}, {"", big}},
        {"more parameters than declared, the blob converted",
         request("Where", {plainBlobLiteral(big), textLiteral(100000, 't')}), {true}, {big}},
        {"more parameters than declared, the blob left out",
         request("Where", {textLiteral(100000, 't'), plainBlobLiteral(big)}), {false}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call loaned(c.text, true);
        Call unloaned(c.text, false);
        EXPECT_FALSE(unloaned.lent);
        const bool anyInFrame = std::find(c.inFrame.begin(), c.inFrame.end(), true) != c.inFrame.end();
        EXPECT_EQ(loaned.lent, anyInFrame);
        const std::vector<uintptr_t> where = loaned.where();
        ASSERT_EQ(where.size(), c.inFrame.size());
        for (size_t i = 0; i < where.size(); ++i)
            EXPECT_EQ(where[i] == loaned.block, c.inFrame[i]) << "parameter " << i;
        for (size_t i = 0; i < c.echoed.size(); ++i)
            if (!c.echoed[i].empty()) {
                EXPECT_TRUE(loaned.params[i] == blobText(c.echoed[i]))
                    << "parameter " << i;
            }
        EXPECT_TRUE(loaned.reply == unloaned.reply) << "the reply differs from the one made without a loan";
    }
}

// Around the length from which the reader leaves a string where it stands: a shorter blob was
// copied out of the frame and decodes into a block of its own.
TEST(FrameLender, BlobsAroundTheLengthThatStaysInTheFrame)
{
    for (size_t length : {size_t(65535), size_t(65536), size_t(65537)}) {
        SCOPED_TRACE(length);
        // Whole groups, made as long as the JSON text must be by escapes: an escaped '/' (the
        // bytes begin with FF, so the text with "/") and an escaped line end, which the decoder skips.
        const size_t groups = (length - kMarker.size()) / 4;
        const std::string bytes = "\xFF\xFF\xFF" + pattern(groups * 3 - 3, 3);
        std::string literal = plainBlobLiteral(bytes);
        const size_t extra = length - kMarker.size() - groups * 4;
        ASSERT_EQ(literal[1 + kMarker.size()], '/');
        if (extra % 2)
            literal.insert(1 + kMarker.size(), "\\");
        if (extra >= 2)
            literal.insert(literal.size() - 1, "\\n");
        ASSERT_EQ(literal.size(), length + 2);
        Call loaned(request("Where", {literal}), true);
        Call unloaned(request("Where", {literal}), false);
        EXPECT_EQ(loaned.lent, length >= 65536);
        EXPECT_EQ(loaned.where()[0] == loaned.block, length >= 65536);
        EXPECT_TRUE(loaned.params[0] == blobText(bytes));
        EXPECT_TRUE(loaned.reply == unloaned.reply);
    }
}

// A spoilt text is refused as it is without a loan, and the frame's block, taken already, is freed
// once, with the parameters (the valgrind run of this test checks it).
TEST(FrameLender, MalformedBlobIsRefusedAsWithoutALoan)
{
    const std::string bytes = pattern(90000, 4);
    for (const char* spoil : {"A=B=", "AB*C", "ABC ", " ABC"}) {
        SCOPED_TRACE(spoil);
        std::string literal = plainBlobLiteral(bytes);
        literal.replace(literal.size() / 2 / 4 * 4 + 1, 4, spoil);
        Call loaned(request("Where", {literal}), true);
        Call unloaned(request("Where", {literal}), false);
        EXPECT_TRUE(loaned.lent);
        EXPECT_EQ(loaned.error, "Invalid arguments");
        EXPECT_EQ(unloaned.error, "Invalid arguments");
    }
}

// The add-in frees the block it was given and leaves one of its own: the host sends that one back
// and frees it, and the frame's block is freed once, by the add-in (the valgrind run of this test
// checks both).
TEST(FrameLender, AnAddInReplacesTheFrameItWasGiven)
{
    const std::string bytes = pattern(300000, 5);
    const std::string reversed(bytes.rbegin(), bytes.rend());
    Call loaned(request("Replace", {escapedBlobLiteral(bytes)}), true);
    Call unloaned(request("Replace", {escapedBlobLiteral(bytes)}), false);
    EXPECT_TRUE(loaned.lent);
    EXPECT_EQ(loaned.where()[0], loaned.block);
    EXPECT_TRUE(loaned.params[0] == blobText(reversed));
    // The reply names the freed block's address, which differs between the two runs.
    EXPECT_TRUE(loaned.params == unloaned.params);
}

// Conversions outside a call's parameters never take the frame, nor does anything once the frame
// has been taken or before the message was noted.
TEST(FrameLender, OnlyACallsParametersTakeTheFrame)
{
    const std::string bytes = pattern(100000, 6);
    const std::string text = request("Where", {plainBlobLiteral(bytes)});
    FrameBuffer frame;
    ASSERT_TRUE(frame.reserve(text.size()));
    std::memcpy(frame.data(), text.data(), text.size());
    frame.setSize(text.size());
    frame.data()[text.size()] = '\0';
    FrameLender lender(frame.data(), frame.size());
    Json::Value message;
    ASSERT_TRUE(msgtext::parseInPlace(frame.data(), frame.size(), message));
    Json::Value args(Json::arrayValue);
    args.append(message["params"][1]);
    std::vector<_tVariant> variants(1);
    tVarInit(&variants[0]);
    // Not noted yet.
    callParamsToVariants(args, variants);
    EXPECT_FALSE(lender.lent());
    EXPECT_EQ(std::string(variants[0].value.blob.ptr, variants[0].value.blob.len), bytes);
    freeVariantData(&variants[0]);
    lender.noteMessage(message);
    // A value converted on its own, as a property's is.
    tVarInit(&variants[0]);
    ASSERT_TRUE(jsonToVariant(args[0], variants[0]));
    EXPECT_FALSE(lender.lent());
    EXPECT_NE(variants[0].value.blob.ptr, frame.data());
    freeVariantData(&variants[0]);
    // The same value as a call's parameter.
    tVarInit(&variants[0]);
    callParamsToVariants(args, variants);
    EXPECT_TRUE(lender.lent());
    EXPECT_EQ(variants[0].value.blob.ptr, frame.data());
    EXPECT_EQ(std::string(variants[0].value.blob.ptr, variants[0].value.blob.len), bytes);
    frame.abandon();
    freeVariantData(&variants[0]);
}

// A long frame's block has room for the text form of any block its base64 decodes to.
TEST(FrameLender, LongFramesHaveRoomForTheReplyText)
{
    for (size_t size : {size_t(100), size_t(65536), size_t(1000001), size_t(140000000)}) {
        SCOPED_TRACE(size);
        const size_t base64 = size - kMarker.size() - 20;  // a frame holding little else
        const size_t decoded = base64 / 4 * 3;
        if (size >= 65536) {
            EXPECT_GT(FrameBuffer::blockSize(size), blobTextLength(decoded) + 1);
        } else {
            EXPECT_EQ(FrameBuffer::blockSize(size), size + 1);
        }
    }
    EXPECT_EQ(FrameBuffer::blockSize(SIZE_MAX), 0u);
}
