#include <gtest/gtest.h>

#include <string>

#include "question_text.h"

namespace {

// "⟨U+XXXX⟩": how a character a question never shows as it is appears instead.
std::string mark(const char* code)
{
    return std::string("\xE2\x9F\xA8") + code + "\xE2\x9F\xA9";
}

TEST(QuestionText, HiddenCharactersShowAsTheirCodes)
{
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"/tmp/a.txt", "/tmp/a.txt"},
        {"/tmp/файл.txt", "/tmp/файл.txt"},
        // Turned around: "x" RLO "txt.hs" reads as "xsh.txt".
        {"x\xE2\x80\xAEtxt.hs", "x" + mark("U+202E") + "txt.hs"},
        {"a\tb\nc\rd", "a" + mark("U+0009") + "b" + mark("U+000A") + "c" + mark("U+000D") + "d"},
        // Zero-width space, word joiner, byte-order mark, soft hyphen, Arabic letter mark, C1.
        {"a\xE2\x80\x8B" "b\xE2\x81\xA0" "c\xEF\xBB\xBF" "d\xC2\xAD" "e\xD8\x9C" "f\xC2\x85",
         "a" + mark("U+200B") + "b" + mark("U+2060") + "c" + mark("U+FEFF") + "d" + mark("U+00AD") + "e" +
             mark("U+061C") + "f" + mark("U+0085")},
        // Isolates and a tag character outside the first plane.
        {"\xE2\x81\xA6x\xE2\x81\xA9\xF3\xA0\x80\x81", mark("U+2066") + "x" + mark("U+2069") + mark("U+E0001")},
        // Characters that show nothing, or a blank: combining grapheme joiner, Hangul fillers,
        // Khmer inherent vowels, Mongolian selectors and vowel separator, braille blank, halfwidth
        // filler, variation selectors, musical format characters.
        {"a\xCD\x8F" "b\xE1\x85\x9F" "c\xE1\x85\xA0" "d\xE1\x9E\xB4" "e\xE1\x9E\xB5" "f",
         "a" + mark("U+034F") + "b" + mark("U+115F") + "c" + mark("U+1160") + "d" + mark("U+17B4") + "e" +
             mark("U+17B5") + "f"},
        {"\xE1\xA0\x8B\xE1\xA0\x8F\xE2\xA0\x80\xE3\x85\xA4\xEF\xBE\xA0",
         mark("U+180B") + mark("U+180F") + mark("U+2800") + mark("U+3164") + mark("U+FFA0")},
        {"x\xEF\xB8\x80y\xEF\xB8\x8Fz\xF3\xA0\x84\x80w\xF3\xA0\x87\xAF",
         "x" + mark("U+FE00") + "y" + mark("U+FE0F") + "z" + mark("U+E0100") + "w" + mark("U+E01EF")},
        {"\xF0\x9D\x85\xB3\xF0\x9D\x85\xBA", mark("U+1D173") + mark("U+1D17A")},
        // Spaces other than U+0020: two words in a command are two arguments, "a b" one.
        {"a\xE2\x80\x82" "b\xC2\xA0" "c\xE3\x80\x80" "d\xE2\x80\xAF" "e\xE1\x9A\x80" "f\xE2\x81\x9F" "g h",
         "a" + mark("U+2002") + "b" + mark("U+00A0") + "c" + mark("U+3000") + "d" + mark("U+202F") + "e" +
             mark("U+1680") + "f" + mark("U+205F") + "g h"},
        // A real U+FFFD, a tab, a byte that is not UTF-8 and a mark typed as text: four texts.
        {"a\xEF\xBF\xBD" "b", "a" + mark("U+FFFD") + "b"},
        {"a\xFF" "b\xC3", "a" + mark("xFF") + "b" + mark("xC3")},
        {"a\xE2\x9F\xA8U+0009\xE2\x9F\xA9" "b", "a" + mark("U+27E8") + "U+0009" + mark("U+27E9") + "b"},
        // A character outside the first plane that is shown stays.
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::questionText(c.in), c.shown) << c.in;
        EXPECT_EQ(core::wholeQuestionText(c.in), c.shown) << c.in;
    }
    // No two of these texts look alike.
    const std::string lookAlike[] = {"a\tb", "a\xEF\xBF\xBD" "b", "a\xFF" "b", "a\xE2\x80\x82" "b", "a b",
                                     "a\xE2\x9F\xA8U+0009\xE2\x9F\xA9" "b", "a\xE2\x80\x8B" "b"};
    for (const std::string& x : lookAlike)
        for (const std::string& y : lookAlike)
            if (&x != &y) {
                EXPECT_NE(core::questionText(x), core::questionText(y)) << x << " / " << y;
            }
}

TEST(QuestionText, LongNamesKeepTheirStartAndTheirOwnName)
{
    const std::string head(core::kShownUnits / 3, 'a');
    const std::string tail(core::kShownUnits - core::kShownUnits / 3 - 1 - 9, 'b');
    const std::string whole = head + std::string(3000, '/') + tail + "/file.txt";
    EXPECT_EQ(core::questionText(whole), head + "\xE2\x80\xA6" + tail + "/file.txt");
    // The whole name is kept for the list beside the question.
    EXPECT_EQ(core::wholeQuestionText(whole), whole);
    const std::string exact(core::kShownUnits, 'c');
    EXPECT_EQ(core::questionText(exact), exact);

    // No cut splits a surrogate pair.
    std::u16string pairs;
    for (int i = 0; i < 200; ++i)
        pairs += u"\xD83D\xDE00";
    const std::u16string shown = core::questionText(pairs);
    EXPECT_LE(shown.size(), core::kShownUnits);
    EXPECT_EQ(shown.front(), 0xD83D);
    EXPECT_EQ(shown.back(), 0xDE00);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == 0xD83D) {
            EXPECT_EQ(shown.at(i + 1), 0xDE00) << i;
        }
    }
}

TEST(QuestionText, CutsFallBetweenMarks)
{
    // Tabs only: every piece of the sentence is a whole mark, the ellipsis between two of them.
    std::string tabs(300, '\t');
    const std::string shown = core::questionText(tabs);
    const std::string tab = mark("U+0009");
    const std::size_t head = shown.find("\xE2\x80\xA6");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(head % tab.size(), 0u);
    EXPECT_EQ((shown.size() - head - 3) % tab.size(), 0u);
    EXPECT_EQ(shown.compare(0, tab.size(), tab), 0);

    // A list item already shown whole is cut the same way to any length, and kept when it fits.
    const std::string whole = core::wholeQuestionText("start" + std::string(5000, '\t') + "\xF0\x9F\x98\x80" + "end");
    const std::string cut = core::shortenedQuestionText(whole, 100);
    std::u16string units;
    for (std::size_t i = 0; i < cut.size(); ++i)
        if ((static_cast<unsigned char>(cut[i]) & 0xC0) != 0x80)
            units += static_cast<unsigned char>(cut[i]) >= 0xF0 ? u"xx" : u"x";
    EXPECT_LE(units.size(), 100u);
    EXPECT_EQ(cut.compare(0, 5 + tab.size(), "start" + tab), 0);
    EXPECT_EQ(cut.substr(cut.size() - 7 - tab.size()), tab + "\xF0\x9F\x98\x80" + "end");
    const std::string middle = cut.substr(5, cut.size() - 12);
    EXPECT_EQ(middle.find("\xE2\x80\xA6") % tab.size(), 0u);
    EXPECT_EQ(core::shortenedQuestionText("short" + tab, 100), "short" + tab);
}

}  // namespace
