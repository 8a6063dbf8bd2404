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
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Utf8ToUtf16(c.utf8) == c.utf16) << c.utf8.size();
        bool ok = false;
        EXPECT_EQ(Utf16ToUtf8(c.utf16, &ok), c.utf8);
        EXPECT_TRUE(ok);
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
