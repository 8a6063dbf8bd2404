#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "json_values.h"
#include "message_text.h"

namespace {

// What the JSON library itself writes: the reference every byte is compared with.
std::string libraryText(const Json::Value& v, msgtext::Layout layout)
{
    Json::StreamWriterBuilder builder;
    if (layout == msgtext::Layout::Indented)
        builder["commentStyle"] = "None";
    else
        builder["indentation"] = "";
    return Json::writeString(builder, v);
}

void expectSameText(const Json::Value& v, const std::string& what)
{
    for (auto layout : {msgtext::Layout::Indented, msgtext::Layout::Compact}) {
        const std::string want = libraryText(v, layout);
        const std::string got = msgtext::write(v, layout);
        ASSERT_EQ(got, want) << what << (layout == msgtext::Layout::Indented ? " (indented)" : " (compact)");
    }
}

std::string randomBytes(std::mt19937& rng, size_t max)
{
    // Mostly text, with every kind of byte the writer treats apart: escapes, controls, NUL,
    // well-formed and broken sequences beyond ASCII, and a truncated sequence at the end.
    static const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'),
                                         "\x01", "\x1f", "\x7f", "\xD0\x96", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                         "\xC0\xAF", "\xED\xA0\x80", "\xF0\x80\x80\x80", "\x80", "\xBF\"", "\xFF",
                                         "\xF8\x88\x80\x80\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "/"};
    std::string s;
    const size_t n = rng() % (max + 1);
    while (s.size() < n)
        s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    return s;
}

Json::Value randomShape(std::mt19937& rng, int depth);

// Now and then with a comment, as a request parsed with comments carries them.
Json::Value randomValue(std::mt19937& rng, int depth)
{
    Json::Value v = randomShape(rng, depth);
    if (rng() % 40 == 0)
        v.setComment(std::string("// note"), rng() % 2 ? Json::commentBefore : Json::commentAfterOnSameLine);
    return v;
}

Json::Value randomShape(std::mt19937& rng, int depth)
{
    switch (rng() % (depth > 0 ? 9 : 7)) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<Json::Int64>(static_cast<Json::Int64>(rng()) - (1LL << 31) * static_cast<int>(rng() % 3)));
    case 2: return Json::Value(static_cast<Json::UInt64>(rng()) << (rng() % 33));
    case 3: {
        static const double reals[] = {0.1, -0.0, 2.0, 1e300, -1.5e-300, 3.141592653589793, 1e21, 123456789.125,
                                       std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity()};
        return Json::Value(reals[rng() % (sizeof reals / sizeof reals[0])]);
    }
    case 4: return Json::Value(rng() % 2 == 0);
    case 5:
    case 6: {
        const std::string s = randomBytes(rng, rng() % 4 == 0 ? 200 : 12);
        return Json::Value(s.data(), s.data() + s.size());
    }
    case 7: {
        Json::Value a(Json::arrayValue);
        // Up to 30 elements: the layout changes at 25 elements and at 74 characters a line.
        const unsigned n = rng() % 31;
        for (unsigned i = 0; i < n; ++i)
            a.append(randomValue(rng, rng() % 3 == 0 ? depth - 1 : 0));
        return a;
    }
    default: {
        Json::Value o(Json::objectValue);
        const unsigned n = rng() % 6;
        for (unsigned i = 0; i < n; ++i) {
            const std::string key = randomBytes(rng, 6);
            o[key] = randomValue(rng, depth - 1);
        }
        return o;
    }
    }
}

}  // namespace

// Every byte of every message must stay what the JSON library wrote before: the page, the tests
// that compare frames and old logs all rely on it.
TEST(MessageText, SameBytesAsTheJsonLibrary)
{
    Json::Value fixed(Json::objectValue);
    fixed["type"] = 3;
    fixed["params"] = Json::Value(Json::arrayValue);
    fixed["params"].append("\xD0\x96\xD0\xB6 \"quoted\" \\ \x01");
    fixed["params"].append(Json::Value(Json::objectValue));
    fixed["params"].append(Json::Value(Json::arrayValue));
    fixed["retVal"] = Json::Value(Json::objectValue);
    fixed["retVal"]["nested"]["deeper"] = Json::Value(Json::arrayValue);
    fixed["retVal"]["nested"]["deeper"].append(1.5);
    fixed["retVal"]["list"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 24; ++i)
        fixed["retVal"]["list"].append(i);
    fixed["retVal"]["long"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 25; ++i)
        fixed["retVal"]["long"].append(i);
    fixed["retVal"]["wide"] = Json::Value(Json::arrayValue);
    fixed["retVal"]["wide"].append(std::string(70, 'w'));
    fixed["retVal"]["narrow"] = Json::Value(Json::arrayValue);
    fixed["retVal"]["narrow"].append(std::string(67, 'n'));
    fixed[std::string("k\0ey", 4)] = "embedded NUL in a key";
    expectSameText(fixed, "fixed message");
    expectSameText(Json::Value("root string"), "root scalar");
    expectSameText(Json::Value(Json::arrayValue), "empty root array");

    std::mt19937 rng(20261213);
    for (int i = 0; i < 3000; ++i)
        expectSameText(randomValue(rng, 4), "random value " + std::to_string(i));
}

TEST(MessageText, EscapingMatchesTheWritersString)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        const std::string s = randomBytes(rng, 64);
        Json::Value holder(Json::objectValue);
        holder["chunk"] = Json::Value(s.data(), s.data() + s.size());
        Json::Value empty(Json::objectValue);
        empty["chunk"] = "";
        const std::string with = libraryText(holder, msgtext::Layout::Compact);
        ASSERT_EQ(msgtext::escapedLength(s), with.size() - libraryText(empty, msgtext::Layout::Compact).size());
        std::string escaped;
        msgtext::appendEscaped(escaped, s.data(), s.size());
        ASSERT_EQ("{\"chunk\":\"" + escaped + "\"}", with);
    }
}

// Long plain stretches are scanned many bytes at a time, and stretches with only two-character
// escapes are measured block by block: a byte of each kind at every position of texts around
// those blocks' sizes must measure, escape and cut as the library's writer has it.
TEST(MessageText, EscapingAgreesAtEveryPositionOfABlock)
{
    const std::vector<std::string> kinds = {
        "\"", "\\", "\n", "\r", "\b", "\t", "\f", "\x0B", std::string(1, '\0'), "\x1F", " ", "\x7F",
        "\xD0\x96", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\x80", "\xFF", "\xC3",
    };
    Json::Value empty(Json::objectValue);
    empty["chunk"] = "";
    const std::size_t emptySize = libraryText(empty, msgtext::Layout::Compact).size();
    for (const std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 255, 256, 257, 300}) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& kind : kinds) {
                // Base64-like filler, with a line end every 64 bytes in the longer texts (the blob form).
                std::string s(length, 'A');
                for (std::size_t i = 0; i < length; ++i)
                    s[i] = length > 200 && i % 66 >= 64 ? (i % 66 == 64 ? '\r' : '\n') : "QUJDRGVm+/09"[i % 12];
                if (at < length)
                    s = s.substr(0, at) + kind + s.substr(at + 1);
                SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at) + " byte " +
                             std::to_string(static_cast<unsigned char>(kind[0])));
                Json::Value holder(Json::objectValue);
                holder["chunk"] = Json::Value(s.data(), s.data() + s.size());
                const std::string with = libraryText(holder, msgtext::Layout::Compact);
                ASSERT_EQ(msgtext::escapedLength(s), with.size() - emptySize);
                std::string escaped;
                msgtext::appendEscaped(escaped, s.data(), s.size());
                ASSERT_EQ("{\"chunk\":\"" + escaped + "\"}", with);
                const std::size_t cut = msgtext::escapedPrefix(s.data(), s.size(), escaped.size() / 2, s.size());
                ASSERT_LE(msgtext::escapedLength(s.data(), cut), escaped.size() / 2);
            }
        }
    }
}

// Stretches where most 32-byte blocks hold several two-character escapes, up to a block of
// nothing else, escaped across the staging buffer's flushes: as the library's writer has them.
TEST(MessageText, EscapingOfDenselyEscapedBlocks)
{
    const std::string alphabet[] = {"\"\\\n\r\t\b\f", "a\"", "abcdefgh\\\"<>=/", "a\r\n"};
    std::mt19937 rng(32);
    for (const std::string& letters : alphabet) {
        for (const std::size_t length : {256, 300, 4096, 9000}) {
            for (int round = 0; round < 20; ++round) {
                std::string s(length, ' ');
                // Plain runs now and then, so blocks with nothing to escape come between.
                const std::size_t plainFrom = rng() % length, plainTo = plainFrom + rng() % 200;
                for (std::size_t i = 0; i < length; ++i)
                    s[i] = i >= plainFrom && i < plainTo ? 'p' : letters[rng() % letters.size()];
                Json::Value holder(Json::objectValue);
                holder["chunk"] = Json::Value(s.data(), s.data() + s.size());
                std::string escaped;
                msgtext::appendEscaped(escaped, s.data(), s.size());
                ASSERT_EQ("{\"chunk\":\"" + escaped + "\"}", libraryText(holder, msgtext::Layout::Compact))
                    << letters << " " << length;
                ASSERT_EQ(msgtext::escapedLength(s), escaped.size());
            }
        }
    }
}

// A value whose comments the compact layout keeps (a request written by hand) is still written
// exactly as the library writes it.
TEST(MessageText, CommentsKeptInTheCompactLayout)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = "{ // note\n \"a\": [1, /* two */ 2], \"b\": {\"c\": null} // end\n}";
    Json::Value v;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    expectSameText(v, "value with comments");
}

TEST(MessageText, ChunkMessagesAsTheLibraryWritesThem)
{
    const std::string pieces[] = {"", "plain", std::string("\"\\\n\x01\xD0\x96", 7), std::string(5000, 'x')};
    const msgtext::ChunkHeader headers[] = {{1, 1, 0}, {13, 12, 4294967295u}, {1ull << 40, 7, 77}};
    for (auto layout : {msgtext::Layout::Indented, msgtext::Layout::Compact}) {
        for (const std::string& piece : pieces) {
            for (const auto& h : headers) {
                Json::Value envelope(Json::objectValue);
                envelope["type"] = 17;
                envelope["chunk"] = piece;
                envelope["count"] = Json::UInt64(h.count);
                envelope["num"] = Json::UInt64(h.num);
                envelope["query_id"] = Json::UInt(h.queryId);
                std::string got;
                msgtext::appendChunkMessage(got, layout, piece.data(), piece.size(), h);
                EXPECT_EQ(got, libraryText(envelope, layout));
                EXPECT_EQ(got.size(), msgtext::chunkMessageOverhead(layout, h) + msgtext::escapedLength(piece));
            }
        }
    }
}

namespace {

// Long string values take a faster way through the parse: every text must give what the
// library's default reader gives, accepted or refused, values and comments alike.
TEST(MessageParse, SameVerdictAndValuesAsTheLibraryReader)
{
    const std::string big(70 * 1024, 'p');
    const std::string cyrillic = [] {
        std::string s;
        while (s.size() < 70 * 1024)
            s += "\xD0\x96\xD0\xBE";
        return s;
    }();
    const std::string quoted = big + "\\\"a\\\\b\\/c\\n\\t\\r\\b\\f" + big;
    // Escaped markup: a quote or backslash every few bytes, on both sides of every 16-byte block.
    std::string markup;
    for (std::size_t i = 0; markup.size() < 70 * 1024; ++i)
        markup += "<item id=\\\"" + std::to_string(i) + "\\\" k=\\\"a\\\\b\\\">" + std::string(i % 19, 't') + "</item>";
    const std::vector<std::string> texts = {
        "{\"type\":2,\"params\":[\"" + big + "\"]}",
        "{\"params\":[\"" + big + "\", \"" + cyrillic + "\" , 3],\"x\":\"" + big + "\"}",
        "{\"params\":[\"" + quoted + "\"]}",
        "{\"params\":[\"" + markup + "\", \"" + markup + "\\\\\", \"" + markup + "\\\"\"]}",
        "{\"params\":[\"" + big + "\\u0416\"]}",                    // a \u escape: left to the reader
        "{\"" + big + "\":1}",                                      // a long key
        "{\"" + big + "\" /* c */ : 1}",
        "{\"a\":\"" + big + "\" // after\n}",                       // a value followed by a comment
        "/* \" */ {\"a\":\"" + big + "\"}",                         // quotes inside comments
        "// \"\n{\"a\":[\"" + big + "\"]}",
        "{\"a\":\"" + big + "\", \"a\":\"" + big + "x\"}",          // a repeated key: the last wins
        "{\"a\":\"" + big + "\"} trailing \"text",                  // the reader stops after the root
        "{\"a\":\"" + big + "\"",                                   // not closed
        "{\"a\":\"" + big,                                          // the string not closed
        "{\"a\":\"" + big + "\\",
        "{\"a\":\"" + big + "\" \"b\"}",
        "{\"a\" \"" + big + "\"}",
        "[\"" + big + "\", @]",
        "{\"a\":\"\x7F" "long:0\",\"b\":\"" + big + "\"}",          // looks like the stand-in
        "{\"a\":\"" + big + "\\q\"}",                               // an escape the reader refuses
        std::string("{\"a\":\"") + big + std::string(1, '\0') + big + "\"}",
        "{\"type\":2,\"params\":[\"short\"]}",
    };
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const std::string& text : texts) {
        Json::Value want;
        std::string errors;
        const bool wantOk = reader->parse(text.data(), text.data() + text.size(), &want, &errors);
        Json::Value got;
        const bool gotOk = msgtext::parse(text, got);
        const std::string what = text.substr(0, 40) + "..." + text.substr(text.size() - std::min<size_t>(text.size(), 30));
        EXPECT_EQ(gotOk, wantOk) << what;
        EXPECT_TRUE(got == want) << what;
        EXPECT_EQ(got.toStyledString(), want.toStyledString()) << what;

        // Read in place: the same, while the text it refers to lives on.
        std::string kept = text;
        Json::Value inPlace;
        EXPECT_EQ(msgtext::parseInPlace(kept, inPlace), wantOk) << what;
        EXPECT_TRUE(inPlace == want) << what;
        EXPECT_EQ(inPlace.toStyledString(), want.toStyledString()) << what;
        // Copies of its values are equal too, and outlive nothing: they are compared here.
        const Json::Value copy = inPlace;
        EXPECT_EQ(msgtext::write(copy, msgtext::Layout::Compact), msgtext::write(want, msgtext::Layout::Compact))
            << what;
    }
}

}  // namespace

namespace {

// Long strings a reply carries: plain ones (left where they are) on both sides of the length
// from which they are, and ones that need escaping (written into the text).
std::string longString(std::size_t size, const std::string& tail = "")
{
    std::string s;
    s.reserve(size + tail.size());
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    for (std::size_t i = 0; i < size; ++i)
        s.push_back(alphabet[(i * 7 + i / 64) % 65]);
    return s + tail;
}

std::vector<Json::Value> repliesWithLongStrings()
{
    const std::size_t big = 64 * 1024;
    std::vector<Json::Value> out;
    // Text in lines ended by CR LF (the add-in host's blob form), and sparse escapes at both ends
    // and next to each other: written escaped from where they stand.
    std::string lines;
    for (std::size_t i = 0; lines.size() < 300000; ++i)
        lines += longString(64) + "\r\n";
    const std::string ends = "\\" + longString(big) + "\t\\\"\b\f";
    // Markup whose quotes come every few bytes, and strings with exactly one sixteenth of their
    // bytes escaped, or one more, or one escape of the \u00XX kind.
    std::string markup;
    for (std::size_t i = 0; markup.size() < 200000; ++i)
        markup += "<item id=\"" + std::to_string(i) + "\" kind=\"plain\">some text &amp; more</item>";
    std::string sixteenth(big * 2, 'x');
    for (std::size_t i = 0; i < sixteenth.size(); i += 16)
        sixteenth[i] = '"';
    std::string overSixteenth = sixteenth;
    overSixteenth[7] = '\\';
    std::string control = longString(big);
    control[big / 2] = '\x01';
    // Escapes at every offset of a 32-byte block, quotes and backslashes among them; text in lines
    // that turns out to hold another kind of escape only near its end; and a string whose escapes
    // pass one in sixteen only in its second half, inside a block; and one whose start is dense
    // although the whole is not.
    std::string offsets = longString(big);
    for (std::size_t i = 0; i < offsets.size(); i += 97)
        offsets[i] = "\"\\\n\t"[i % 4];
    std::string plainThenDense = longString(3 * big) + std::string(big / 4 + 3, '"');
    for (const std::string& s : {longString(big - 1), longString(big), longString(300000), longString(big, "\""),
                                 longString(200000, "\xD0\x96"), std::string(100000, '"') + longString(big), lines,
                                 ends, markup, sixteenth, overSixteenth, control, offsets, lines + "\xD0\x96",
                                 lines + "\x01" + lines, plainThenDense, std::string(5000, '"') + longString(100000)}) {
        Json::Value reply(Json::objectValue);
        reply["type"] = 3;
        reply["params"] = Json::Value(Json::arrayValue);
        reply["params"].append(s);
        reply["params"].append(longString(2 * big));
        reply["retVal"] = s;
        reply["method"] = "read";
        out.push_back(reply);
    }
    out.push_back(Json::Value(longString(150000)));  // a root that is one long string
    Json::Value key(Json::objectValue);
    key[longString(big)] = longString(big);  // a long key, referred to like a value
    out.push_back(key);
    Json::Value staticString(Json::objectValue);
    static const std::string lent = longString(500000);  // lent to the value: it must outlive it
    staticString["retVal"] = Json::StaticString(lent.c_str());
    out.push_back(staticString);
    return out;
}

// The text a chunk sequence is cut from, with its long strings referred to: every measure and
// every chunk must be what the flat text gives, or the page would see other frames.
TEST(MessageText, TextWithLongStringsInPlaceActsAsTheFlatText)
{
    std::mt19937 rng(32);
    for (const Json::Value& reply : repliesWithLongStrings()) {
        for (auto layout : {msgtext::Layout::Indented, msgtext::Layout::Compact}) {
            msgtext::Text text;
            msgtext::writeText(text, reply, layout);
            const std::string flat = msgtext::write(reply, layout);
            ASSERT_EQ(text.size(), flat.size());
            ASSERT_TRUE(text.flat() == flat);
            const msgtext::FlatText same{flat.data(), flat.size()};
            for (int i = 0; i < 100; ++i) {
                std::size_t begin = rng() % (flat.size() + 1);
                std::size_t end = rng() % (flat.size() + 1);
                if (begin > end)
                    std::swap(begin, end);
                ASSERT_EQ(text.at(begin == flat.size() ? 0 : begin), same.at(begin == flat.size() ? 0 : begin));
                ASSERT_EQ(text.escapedLength(begin, end), same.escapedLength(begin, end)) << begin << ".." << end;
                std::string a, b;
                text.appendEscaped(a, begin, end);
                same.appendEscaped(b, begin, end);
                ASSERT_TRUE(a == b) << begin << ".." << end;
                const std::size_t budget = rng() % 400000;
                const std::size_t most = rng() % 2 ? flat.size() : rng() % 300000;
                ASSERT_EQ(text.escapedPrefix(begin, budget, most), same.escapedPrefix(begin, budget, most))
                    << begin << " budget " << budget << " most " << most;
            }
            for (std::size_t budget : {std::size_t(20000), std::size_t(70000), std::size_t(946000)}) {
                const auto pieces = msgtext::measuredPieces(text, budget, 524288);
                const auto flatPieces = msgtext::measuredPieces(flat.data(), flat.size(), budget, 524288);
                ASSERT_EQ(pieces.size(), flatPieces.size());
                std::vector<std::string> chunks, flatChunks;
                msgtext::emitChunks(text, pieces, layout, 9, [&](const std::string& m) { chunks.push_back(m); });
                msgtext::emitChunks(flat.data(), flatPieces, layout, 9,
                                    [&](const std::string& m) { flatChunks.push_back(m); });
                ASSERT_TRUE(chunks == flatChunks) << "budget " << budget;
                ASSERT_EQ(msgtext::piecesFit(text, pieces, layout, 9, 1048566),
                          msgtext::piecesFit(flat.data(), flatPieces, layout, 9, 1048566));
            }
        }
    }
}

// Strings a request carries, read in place with their plainness noted, are written back from
// where they stand only when they need no escaping: the echo of a parsed request is the text the
// writer gives for the same value.
TEST(MessageText, EchoOfARequestReadInPlace)
{
    const std::string plain = longString(100000);
    const std::string request = "{\"params\":[\"" + plain + "\",\"" + longString(70000, "\\\"q") + "\",\"" +
                                longString(70000, "\xD0\x96") + "\",\"" + longString(70000, "\\n") + "\"],\"type\":2}";
    Json::Value want;
    ASSERT_TRUE(msgtext::parse(request, want));
    for (auto layout : {msgtext::Layout::Indented, msgtext::Layout::Compact}) {
        std::string text = request;
        msgtext::PlainStrings noted;
        Json::Value got;
        ASSERT_TRUE(msgtext::parseInPlace(&text[0], text.size(), got));
        ASSERT_TRUE(got == want);
        msgtext::Text out;
        msgtext::writeText(out, got, layout);
        EXPECT_TRUE(out.flat() == msgtext::write(want, layout));
        const char* begin = nullptr;
        const char* end = nullptr;
        ASSERT_TRUE(got["params"][0].getString(&begin, &end));
        EXPECT_TRUE(msgtext::PlainStrings::known(begin, plain.size()));
        ASSERT_TRUE(got["params"][2].getString(&begin, &end));
        EXPECT_FALSE(msgtext::PlainStrings::known(begin, static_cast<std::size_t>(end - begin)));
    }
}

// A string read in place is read with the size the parser noted, not measured up to a zero byte:
// measuring a document of many megabytes again at every reading of it was a pass over it each time.
// The zero byte after the string is taken away here, so a measured reading would run on.
TEST(MessageText, StringsReadInPlaceAreNotMeasuredAgain)
{
    const std::string plain = longString(100000);
    std::string text = "{\"params\":[\"" + plain + "\",\"short\"],\"type\":2}";
    msgtext::PlainStrings noted;
    Json::Value got;
    ASSERT_TRUE(msgtext::parseInPlace(&text[0], text.size(), got));
    const char* begin = nullptr;
    const char* end = nullptr;
    ASSERT_TRUE(msgtext::stringBytes(got["params"][0], begin, end));
    ASSERT_EQ(static_cast<std::size_t>(end - begin), plain.size());
    const_cast<char*>(begin)[plain.size()] = '"';
    ASSERT_TRUE(msgtext::stringBytes(got["params"][0], begin, end));
    EXPECT_EQ(static_cast<std::size_t>(end - begin), plain.size());
    EXPECT_TRUE(std::string(begin, end) == plain);
    // The reply echoing it is written from the same size.
    msgtext::Text out;
    msgtext::writeText(out, got, msgtext::Layout::Compact);
    EXPECT_EQ(out.flat().find(plain + "\",\"short\""), std::string("{\"params\":[\"").size());
    // Strings the parser copied, and values that are no strings.
    ASSERT_TRUE(msgtext::stringBytes(got["params"][1], begin, end));
    EXPECT_EQ(std::string(begin, end), "short");
    EXPECT_FALSE(msgtext::stringBytes(got["type"], begin, end));
    EXPECT_FALSE(msgtext::stringBytes(got["params"], begin, end));
}

// A value with comments goes through the library; its text is still whole, and a text that
// ends in line ends loses them alone.
TEST(MessageText, TextOfCommentedValueAndTrimmedLineEnds)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string request = "{\"a\": \"" + longString(100000) + "\" // after\n}";
    Json::Value v;
    std::string errors;
    ASSERT_TRUE(reader->parse(request.data(), request.data() + request.size(), &v, &errors)) << errors;
    msgtext::Text text;
    msgtext::writeText(text, v, msgtext::Layout::Compact);
    const std::string flat = msgtext::write(v, msgtext::Layout::Compact);
    EXPECT_TRUE(text.flat() == flat);

    for (const std::string& tail : {std::string("\n// tail\n"), std::string(" /* tail */")}) {
        const std::string commented = "{\"a\": \"" + longString(100000) + "\"}" + tail;
        ASSERT_TRUE(reader->parse(commented.data(), commented.data() + commented.size(), &v, &errors)) << errors;
        msgtext::writeText(text, v, msgtext::Layout::Compact);
        std::string trimmed = msgtext::write(v, msgtext::Layout::Compact);
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
            trimmed.pop_back();
        text.trimLineEnds();
        EXPECT_TRUE(text.flat() == trimmed) << tail;
    }

    msgtext::writeText(text, Json::Value(longString(70000)), msgtext::Layout::Compact);
    const std::size_t size = text.size();
    text.trimLineEnds();
    EXPECT_EQ(text.size(), size) << "a text ending in a quote keeps it";
}

// A text nested beyond the reader's stack limit is refused like any text that does not parse
// (the reader itself throws for it), with and without long strings in it.
TEST(MessageText, TooDeepIsNotParsed)
{
    const std::string deep = std::string(1100, '[') + std::string(1100, ']');
    const std::string big(70000, 'x');
    for (const std::string& text : {"{\"type\":2,\"params\":" + deep + "}",
                                    "{\"type\":2,\"a\":\"" + big + "\",\"params\":" + deep + "}"}) {
        Json::Value got;
        EXPECT_FALSE(msgtext::parse(text, got));
        std::string kept = text;
        EXPECT_FALSE(msgtext::parseInPlace(kept, got));
    }
    // Nesting the reader takes is read as before.
    Json::Value shallow;
    EXPECT_TRUE(msgtext::parse(std::string(900, '[') + std::string(900, ']'), shallow));
}

std::string repeated(const std::string& piece, std::size_t count)
{
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Values a message may hold: up to the bound read as before, one more refused unread (the text
// left as it came), whatever their kind; what stands in strings and comments is no value, and a
// long string is one.
TEST(MessageText, ValuesAreBounded)
{
    const std::size_t most = msgtext::kMaxValues;
    // The root object, "type" and "params" are three values: an array of n zeros makes n + 3.
    auto call = [](std::size_t zeros) { return "{\"type\":2,\"params\":[" + repeated("0,", zeros - 1) + "0]}"; };
    // n members make n + 1 values.
    auto members = [](std::size_t n) {
        std::string t = "{";
        for (std::size_t i = 0; i < n; ++i)
            t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":true";
        return t + "}";
    };
    const std::string commas(3 * most, ',');
    struct Case {
        const char* what;
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {"zeros at the bound", call(most - 3), true},
        {"one zero more", call(most - 2), false},
        {"members at the bound", members(most - 1), true},
        {"one member more", members(most), false},
        {"commas in a long string", "{\"type\":2,\"params\":[\"" + commas + "\"]}", true},
        {"commas in short strings", "[" + repeated("\"" + std::string(40000, ',') + "\",", 20) + "0]", true},
        {"commas in a comment", "{\"type\":2, /*" + commas + "*/ \"params\":[0]}", true},
        {"too many values before text that is no JSON", call(most) + " @", false},
    };
    for (const Case& c : cases) {
        Json::Value got;
        msgtext::Refusal why = msgtext::Refusal::NotJson;
        EXPECT_EQ(msgtext::parse(c.text, got, &why), c.read) << c.what;
        std::string kept = c.text;
        Json::Value inPlace;
        msgtext::Refusal whyInPlace = msgtext::Refusal::NotJson;
        EXPECT_EQ(msgtext::parseInPlace(kept, inPlace, &whyInPlace), c.read) << c.what;
        if (c.read) {
            EXPECT_TRUE(got.isObject() || got.isArray()) << c.what;
            continue;
        }
        EXPECT_EQ(why, msgtext::Refusal::TooManyValues) << c.what;
        EXPECT_EQ(whyInPlace, msgtext::Refusal::TooManyValues) << c.what;
        EXPECT_TRUE(kept == c.text) << c.what;
        EXPECT_TRUE(got.isNull() && inPlace.isNull()) << c.what;
    }
    // A text the reader refuses otherwise says so.
    Json::Value got;
    msgtext::Refusal why = msgtext::Refusal::OutOfMemory;
    EXPECT_FALSE(msgtext::parse("{\"type\":2,\"params\":[\"\\ud800\"]}", got, &why));
    EXPECT_EQ(why, msgtext::Refusal::NotJson);
}

std::size_t addressSpace()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    std::size_t kib = 0;
    while (status && std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1)
            break;
    if (status)
        std::fclose(status);
    return kib * 1024;
}

// Running out of memory while a message is read is a refusal the caller answers, never an
// exception out of the parser: in a child whose address space ends 16 MiB above what it holds, a
// text of 150 000 strings (a tree of about 165 MB, more than the heap can hold free, within the
// bound of values) is refused as out of memory, its half-built tree freed, and the next message
// is read.
TEST(MessageTextDeathTest, RunningOutOfMemoryIsARefusal)
{
    const std::string text = "{\"type\":2,\"params\":[" + repeated("\"" + std::string(1000, 's') + "\",", 149999) + "1]}";
    EXPECT_EXIT(
        {
            std::string kept = text;
            rlimit cap{};
            cap.rlim_cur = cap.rlim_max = addressSpace() + (16u << 20);
            if (::setrlimit(RLIMIT_AS, &cap) != 0)
                std::_Exit(3);
            Json::Value message;
            msgtext::Refusal why = msgtext::Refusal::NotJson;
            const bool read = msgtext::parseInPlace(kept, message, &why);
            Json::Value next;
            const bool nextRead = msgtext::parse("{\"type\":0}", next);
            std::_Exit(read ? 4 : why != msgtext::Refusal::OutOfMemory ? 5 : !message.isNull() ? 6 : !nextRead ? 7 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
