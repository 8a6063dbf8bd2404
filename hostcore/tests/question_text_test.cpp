#include <gtest/gtest.h>

#include <string>

#include "question_text.h"

namespace {

const std::string kMark = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

TEST(QuestionText, HiddenCharactersShowAsMarks)
{
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"/tmp/a.txt", "/tmp/a.txt"},
        {"/tmp/файл.txt", "/tmp/файл.txt"},
        // Turned around: "x" RLO "txt.hs" reads as "xsh.txt".
        {"x\xE2\x80\xAEtxt.hs", "x" + kMark + "txt.hs"},
        {"a\tb\nc\rd", "a" + kMark + "b" + kMark + "c" + kMark + "d"},
        // Zero-width space, word joiner, byte-order mark, soft hyphen, Arabic letter mark, C1.
        {"a\xE2\x80\x8B" "b\xE2\x81\xA0" "c\xEF\xBB\xBF" "d\xC2\xAD" "e\xD8\x9C" "f\xC2\x85",
         "a" + kMark + "b" + kMark + "c" + kMark + "d" + kMark + "e" + kMark + "f" + kMark},
        // Isolates and a tag character (outside the first plane: one mark per UTF-16 unit).
        {"\xE2\x81\xA6x\xE2\x81\xA9\xF3\xA0\x80\x81", kMark + "x" + kMark + kMark + kMark},
        // Bytes that are not UTF-8 are marked, not passed on.
        {"a\xFF" "b\xC3", "a" + kMark + "b" + kMark},
        // A character outside the first plane that is shown stays.
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::questionText(c.in), c.shown) << c.in;
        EXPECT_EQ(core::wholeQuestionText(c.in), c.shown) << c.in;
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

}  // namespace
