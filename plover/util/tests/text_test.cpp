/*
 * Tests the text conversions in both directions: how malformed UTF-8 is dropped, how append and
 * explicit lengths behave, lone surrogates raising text_conversion_error, and wide units cut to 16
 * bits.
 */
#include <gtest/gtest.h>

#include "util/text.h"

namespace plover {
namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

TEST(PloverText, Utf8DecodingDropsMalformedSequences) {
    const DecodeCase cases[] = {
        {"plain", "abc", u"abc"},
        {"lead cut by ASCII takes the ASCII byte too", "\x41\xC3\x41\x42", u"AB"},
        {"four bytes give a surrogate pair", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"encoded surrogate", "\xED\xA0\x80", u""},
        {"overlong slash", "\xC0\xAF", u""},
        {"overlong three-byte", "\xE0\x80\xAF" "x", u"x"},
        {"above U+10FFFF", "\xF4\x90\x80\x80" "y", u"y"},
        {"bad lead bytes", "\x80\xC1\xF5\xFFz", u"z"},
        {"cut by the end", "a\xE2\x82", u"a"},
        {"Cyrillic", "\xD0\x96\xD0\xB0", u"Жа"},
    };
    for (const auto& c : cases) {
        // The output starts non-empty, so each case also checks that append=false replaces it.
        std::u16string out = u"old";
        utf8ToU16String(c.bytes, &out, false);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(PloverText, AppendAndEmptyLengths) {
    std::u16string out = u"x";
    utf8ToU16String("yz", 2, &out, true);
    EXPECT_EQ(out, u"xyz");
    utf8ToU16String("q", 0, &out, true);
    EXPECT_EQ(out, u"xyz");
    // A length of -1 gives empty output here rather than reading up to the NUL.
    utf8ToU16String("q", -1, &out, false);
    EXPECT_EQ(out, u"");

    std::string s = "keep";
    u16ToUtf8String(u"", 0, &s, true);
    EXPECT_EQ(s, "keep");
    u16ToUtf8String(u"a", 0, &s, false);
    EXPECT_EQ(s, "");
}

TEST(PloverText, Utf16EncodingStopsAtLoneSurrogates) {
    std::string out;
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    u16ToUtf8String(pair, &out, false);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");

    // A high surrogate alone, a low one first, and a high one between letters all count as lone
    // surrogates.
    const std::u16string bad[] = {std::u16string{0xD800}, std::u16string{0xDC00, u'a'},
                                  std::u16string{u'a', 0xD800, u'b'}};
    for (const auto& text : bad) {
        try {
            u16ToUtf8String(text, &out, false);
            ADD_FAILURE() << "lone surrogate accepted";
        } catch (const text_conversion_error& e) {
            EXPECT_STREQ(e.what(), "Conversion failed");
        }
    }
}

TEST(PloverText, WideUnitsAreCutToSixteenBits) {
    std::u16string out;
    // 0x1F600 keeps only its low 16 bits, 0xF600, rather than becoming a surrogate pair.
    const wchar_t text[] = {L'a', static_cast<wchar_t>(0x1F600), 0};
    wideToU16(&out, text);
    EXPECT_EQ(out, (std::u16string{u'a', 0xF600}));
}

}  // namespace
}  // namespace plover
