#include <gtest/gtest.h>

#include <string>
#include <vector>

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
