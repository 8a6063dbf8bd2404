#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_buffer.h"
#include "utf16.h"

using marten_xml::Utf16ToUtf8;
using marten_xml::Utf8ToUtf16;

namespace {

// ASCII goes through a faster path than the rest: each case mixes the two, around the points
// where the paths hand over (a block of 4096 bytes) and where a sequence is cut.
TEST(Utf16, ConversionsOfMixedText) {
    const std::string filler(5000, 'x');
    const std::u16string wideFiller(5000, u'x');
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<Case> cases = {
        {"", u""},
        {"plain", u"plain"},
        {filler + "\xD0\x96" + filler, wideFiller + u"\u0416" + wideFiller},
        {std::string(4095, 'a') + "\xF0\x9F\x98\x80" + "b", std::u16string(4095, u'a') + u"\U0001F600" + u"b"},
        {std::string(4096, 'a') + "\xE2\x82\xAC", std::u16string(4096, u'a') + u"\u20AC"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", u"\u041F\u0440\u0438"},
        // Units that look ASCII in one byte only, inside blocks of sixteen.
        {std::string(20, 'a') + "\xC3\xA9" + std::string(20, 'b'), std::u16string(20, u'a') + u"\u00E9" + std::u16string(20, u'b')},
        {std::string(17, 'a') + "\xEF\xBC\xA1" + std::string(30, 'b'), std::u16string(17, u'a') + u"\uFF21" + std::u16string(30, u'b')},
        {std::string(31, 'a') + "\xC4\x80", std::u16string(31, u'a') + u"\u0100"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Utf8ToUtf16(c.utf8) == c.utf16) << c.utf8.size();
        bool ok = false;
        EXPECT_EQ(Utf16ToUtf8(c.utf16, &ok), c.utf8);
        EXPECT_TRUE(ok);
        EXPECT_EQ(marten_xml::Utf16LengthOfUtf8(c.utf8.data(), c.utf8.size()), c.utf16.size());
        // A piece at a time into small buffers: characters are never split.
        for (size_t capacity : {size_t(1), size_t(3), size_t(4), size_t(7), size_t(4000)}) {
            std::string out;
            std::u16string_view rest = c.utf16;
            bool invalid = false;
            std::string buffer(capacity, '\0');
            while (!rest.empty()) {
                size_t used = 0;
                size_t n = marten_xml::Utf16ToUtf8Some(rest.data(), rest.size(), used, &buffer[0], capacity, invalid);
                ASSERT_TRUE(n > 0 || capacity < 4) << capacity;
                if (n == 0) break;
                out.append(buffer, 0, n);
                rest.remove_prefix(used);
            }
            EXPECT_FALSE(invalid);
            if (capacity >= 4) {
                EXPECT_EQ(out, c.utf8) << capacity;
            }
        }
    }
}

// A character beyond ASCII, or a malformed byte, at every position of the first blocks of
// sixteen: the ASCII around it is widened in blocks as it is found.
TEST(Utf16, EveryPositionAroundTheBlocks) {
    struct Kind {
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<Kind> kinds = {{"\xC3\xA9", u"\u00E9"},
                                     {"\xF0\x9F\x98\x80", u"\U0001F600"},
                                     {"\xD0\x96\xD0\x96", u"\u0416\u0416"},
                                     {"\x80", u"\uFFFD"}};
    for (const Kind& k : kinds) {
        for (size_t at = 0; at <= 48; ++at) {
            const std::string utf8 = std::string(at, 'a') + k.utf8 + std::string(48 - at, 'b');
            const std::u16string want = std::u16string(at, u'a') + k.utf16 + std::u16string(48 - at, u'b');
            EXPECT_TRUE(Utf8ToUtf16(utf8) == want) << at;
            EXPECT_EQ(marten_xml::Utf16LengthOfUtf8(utf8.data(), utf8.size()), want.size()) << at;
        }
    }
}

// The rules at the edges, for both directions: what stands for a character that cannot be
// converted, and how much of the input it takes with it.
TEST(Utf16, EdgeCasesOfBothDirections) {
    const char16_t bad = 0xFFFD;
    struct FromUtf8 {
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<FromUtf8> fromUtf8 = {
        {"", u""},
        {"\xEF\xBB\xBF" "a", u"\uFEFFa"},                           // a byte-order mark is a character
        {"\xC3\xA9\xDF\xBF\xE0\xA0\x80", u"\u00E9\u07FF\u0800"},    // shortest forms at the limits
        {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", u"\uD7FF\uE000\uFFFF"},
        {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},                      // surrogate pairs
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"\xED\xA0\x80", {bad}},                                     // an encoded surrogate, whole
        {"\xED\xBF\xBF" "a", {bad, u'a'}},
        {"\xF4\x90\x80\x80", {bad}},                                 // above U+10FFFF
        {"\xC0\xAF", {bad}},                                         // overlong forms
        {"\xC1\xBF", {bad}},
        {"\xE0\x80\xAF", {bad}},
        {"\xF0\x80\x80\xAF", {bad}},
        {"\x80" "a\xBF", {bad, u'a', bad}},                          // stray continuation bytes
        {"\xFF\xFE", {bad, bad}},                                    // bytes that never start one
        {"\xF8\x88\x80\x80\x80", {bad, bad, bad, bad, bad}},
        {"\xE2\x41", {bad, u'A'}},                                   // cut short by another byte
        {"\xF0\x9F\x98" "\xC3\xA9", {bad, 0x00E9}},
        {"a\xE2\x82", {u'a', bad}},                                  // cut short by the end
        {"\xF0", {bad}},
    };
    for (const FromUtf8& c : fromUtf8) {
        EXPECT_TRUE(Utf8ToUtf16(c.utf8) == c.utf16) << testing::PrintToString(c.utf8);
        EXPECT_EQ(marten_xml::Utf16LengthOfUtf8(c.utf8.data(), c.utf8.size()), c.utf16.size())
            << testing::PrintToString(c.utf8);
        std::u16string into(c.utf16.size() + 1, u'#');
        char16_t* end = marten_xml::Utf8ToUtf16Into(c.utf8.data(), c.utf8.size(), &into[0]);
        EXPECT_EQ(static_cast<size_t>(end - into.data()), c.utf16.size());
        EXPECT_EQ(into.back(), u'#');
    }

    struct FromUtf16 {
        std::u16string utf16;
        std::string utf8;
        bool ok;
    };
    const std::vector<FromUtf16> fromUtf16 = {
        {u"", "", true},
        {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", true},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", true},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", true},
        {{u'a', 0xD800}, "a\xEF\xBF\xBD", false},                   // high surrogate at the end
        {{0xDC00, u'a'}, "\xEF\xBF\xBD" "a", false},                // lone low surrogate
        {{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80", false},
        {{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},      // a pair the wrong way round
        {{0xD800, u'b'}, "\xEF\xBF\xBD" "b", false},                // the unit after is kept
    };
    for (const FromUtf16& c : fromUtf16) {
        bool ok = !c.ok;
        EXPECT_EQ(Utf16ToUtf8(c.utf16, &ok), c.utf8) << testing::PrintToString(c.utf8);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.utf8);
    }

    struct FromWide {
        std::wstring wide;
        std::string utf8;
        bool ok;
    };
    const std::vector<FromWide> fromWide = {
        {L"", "", true},
        {std::wstring{0x41, 0x416, 0x1F600}, "A\xD0\x96\xF0\x9F\x98\x80", true},
        {std::wstring{0x10FFFF}, "\xF4\x8F\xBF\xBF", true},
        {std::wstring{0x110000, 0x41}, "\xEF\xBF\xBD" "A", false},
        // Wide text holds code points: two surrogates are not joined.
        {std::wstring{0xD83D, 0xDE00}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    };
    for (const FromWide& c : fromWide) {
        bool ok = !c.ok;
        EXPECT_EQ(marten_xml::WideToUtf8(c.wide, &ok), c.utf8) << testing::PrintToString(c.utf8);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.utf8);
    }
    // Back to wide text a leading byte-order mark goes, and what cannot be read becomes U+FFFD.
    EXPECT_EQ(marten_xml::Utf8ToWide("\xEF\xBB\xBF" "a\xEF\xBB\xBF"), (std::wstring{L'a', 0xFEFF}));
    EXPECT_EQ(marten_xml::Utf8ToWide("\xC0\xAF\xF0\x9F\x98\x80\xE2"), (std::wstring{0xFFFD, 0x1F600, 0xFFFD}));
    EXPECT_EQ(marten_xml::Utf8ToWide(""), L"");
}

// A canonical form of a document of a megabyte is about one and a half: the memory of what
// has been converted goes back as the UTF-16 form is written, not only once the whole text
// is done, so that the two are never both held whole.
TEST(Utf16, MovedTextIsGivenBackAsItIsConverted) {
    std::string piece = "<a b=\"\xD0\x96\">text \xF0\x9F\x98\x80</a>\n";
    marten_xml::TextBuffer utf8;
    std::string whole;
    while (whole.size() < (3u << 19)) whole += piece;
    utf8.append(whole.data(), whole.size());
    const std::u16string expected = Utf8ToUtf16(whole);
    std::u16string out(expected.size() + 1, u'#');
    char16_t* end = marten_xml::MoveUtf8IntoUtf16(utf8, &out[0]);
    EXPECT_EQ(static_cast<size_t>(end - out.data()), expected.size());
    EXPECT_TRUE(out.compare(0, expected.size(), expected) == 0);
    EXPECT_EQ(out.back(), u'#');
    // All but the last slice reads as given back.
    const size_t back = whole.size() - (128u << 10);
    EXPECT_EQ(std::string(utf8.data(), back).find_first_not_of('\0'), std::string::npos);
}

TEST(Utf16, PiecewiseConversionStopsAtALoneSurrogate) {
    for (const std::u16string& text : {std::u16string(40, u'a') + char16_t(0xDC00) + u"b",
                                       std::u16string(u"x") + char16_t(0xD800),
                                       std::u16string(u"x") + char16_t(0xD800) + char16_t(0xD800)}) {
        char out[64];
        size_t used = 0;
        bool invalid = false;
        size_t n = marten_xml::Utf16ToUtf8Some(text.data(), text.size(), used, out, sizeof out, invalid);
        EXPECT_TRUE(invalid);
        EXPECT_EQ(n, used);
        EXPECT_EQ(std::string(out, n), std::string(n, text[0] == u'a' ? 'a' : 'x'));
    }
}

TEST(Utf16, MalformedInputBecomesReplacementCharacters) {
    // A cut-short sequence before ASCII, at the end, a stray continuation byte, an overlong form.
    EXPECT_TRUE(Utf8ToUtf16("a\xC3" "b") == u"a\uFFFDb");
    EXPECT_TRUE(Utf8ToUtf16(std::string(5000, 'a') + "\xE2\x82") == std::u16string(5000, u'a') + u"\uFFFD");
    EXPECT_TRUE(Utf8ToUtf16("\x80z") == u"\uFFFDz");
    EXPECT_TRUE(Utf8ToUtf16("\xC0\xAF") == u"\uFFFD");

    bool ok = true;
    const std::u16string lone = std::u16string(5000, u'a') + char16_t(0xD800) + u"b";
    EXPECT_EQ(Utf16ToUtf8(lone, &ok), std::string(5000, 'a') + "\xEF\xBF\xBD" "b");
    EXPECT_FALSE(ok);
}

}  // namespace
