/*
 * Tests the text conversions and helpers of core/strings.h. The throwing family (wideToMultibyte,
 * multibyteToWide, convertText) works as UTF-8 whatever the locale, stops at an embedded NUL and
 * honours an append flag. On bad input it throws core::Exception and leaves the output untouched.
 * The second family (toUtf8, asUtf8, wideToUtf8, localToWide) answers an empty string instead of
 * throwing. replaceAll, nextToken and equalsIgnoreCase are checked against small tables of cases.
 */
#include "core/exception.h"
#include "core/strings.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

namespace {

TEST(Conversions, CyrillicIsUtf8WhateverTheLocaleAndTheLocaleStaysAlone) {
    std::string before = std::setlocale(LC_CTYPE, nullptr);
    // The process must still be in the "C" locale, so a pass shows the conversion does not depend
    // on a locale being set.
    ASSERT_EQ(before, "C");
    std::string out;
    core::wideToMultibyte(std::wstring(L"\u041f\u0440\u0438\u0432\u0435\u0442"), out);
    EXPECT_EQ(out, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
    std::wstring back;
    core::multibyteToWide(out, back);
    EXPECT_EQ(back, L"\u041f\u0440\u0438\u0432\u0435\u0442");
    // Characters outside the basic plane and CJK survive the round trip too.
    std::wstring wide = L"\u4e2d\u6587 \U0001F600 \u00e9";
    core::wideToMultibyte(wide, out);
    core::multibyteToWide(out, back);
    EXPECT_EQ(back, wide);
    // The conversions must leave the process locale as they found it.
    EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), before);
}

TEST(Conversions, NulEndsTheTextAndAppendFlagIsHonoured) {
    std::string out = "keep";
    const wchar_t withNul[] = {L'a', L'b', 0, L'c'};
    // The length of 4 covers the NUL at index 2; conversion stops there, and append false replaces
    // "keep".
    core::wideToMultibyte(withNul, 4, out, false);
    EXPECT_EQ(out, "ab");
    std::wstring wout = L"x";
    // With append true, "ab" follows the existing "x", and "cd" after the NUL is dropped.
    core::multibyteToWide("ab\0cd", 5, wout, true);
    EXPECT_EQ(wout, L"xab");

    out = "keep";
    core::wideToMultibyte(L"", 0, out, true);
    EXPECT_EQ(out, "keep");
    // Empty input with append false still clears the output.
    core::wideToMultibyte(L"", 0, out, false);
    EXPECT_EQ(out, "");
    wout = L"keep";
    core::multibyteToWide("", wout, true);
    EXPECT_EQ(wout, L"keep");
    // With a narrow source and a wide target this overload converts towards wide, appending here.
    core::convertText(std::string("z"), wout, true);
    EXPECT_EQ(wout, L"keepz");
}

TEST(Conversions, InvalidInputIsAClearErrorAndLeavesTheOutput) {
    const char* invalid[] = {"\xe9t\xe9", "\xc3", "\xed\xa0\x80", "\xff"};
    // Every input must be refused with the same message, and the output must keep its old value.
    for (const char* text : invalid) {
        std::wstring out = L"unchanged";
        try {
            core::multibyteToWide(text, out);
            ADD_FAILURE() << "accepted invalid UTF-8";
        } catch (const core::Exception& e) {
            EXPECT_EQ(e.message, L"The text is not valid UTF-8");
        }
        EXPECT_EQ(out, L"unchanged");
    }
    std::string out = "unchanged";
    // A lone surrogate cannot be encoded as UTF-8, so the conversion throws.
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    EXPECT_THROW(core::wideToMultibyte(surrogate, out), core::Exception);
    EXPECT_EQ(out, "unchanged");
    // 0x110000 is one past the last Unicode code point.
    const wchar_t tooBig[] = {static_cast<wchar_t>(0x110000), 0};
    EXPECT_THROW(core::wideToMultibyte(tooBig, out), core::Exception);
}

TEST(Conversions, SecondFamilyAnswersEmptyForBadInput) {
    EXPECT_EQ(core::toUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
    // Where the first family would throw, the second answers "".
    EXPECT_EQ(core::toUtf8("\xe9"), "");
    EXPECT_EQ(core::asUtf8("\xe9"), "");
    EXPECT_EQ(core::wideToUtf8(L"\u0436"), "\xd0\xb6");
    EXPECT_EQ(core::wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00))), "");
    // localToUtf8 is expected to return these bytes unchanged, even though toUtf8 rejects them.
    EXPECT_EQ(core::localToUtf8("\xe9x"), "\xe9x");
    EXPECT_EQ(core::localToWide("\xd0\xb6"), L"\u0436");
    EXPECT_EQ(core::localToWide("\xe9"), L"");
    // Only checks that a ConversionScope can be made and destroyed.
    core::ConversionScope scope;
}

TEST(TextFunctions, ReplaceAll) {
    const struct {
        std::wstring s, find, replacement, expected;
        int count;
    } cases[] = {
        {L"aaaa", L"aa", L"a", L"aa", 2},
        {L"aba", L"a", L"bb", L"bbbbb", 2},
        {L"abcabc", L"bc", L"XY", L"aXYaXY", 2},
        {L"aaa", L"a", L"aa", L"aaaaaa", 3},  // replacements are not searched again
        {L"abc", L"x", L"yy", L"abc", 0},
        {L"abc", L"", L"y", L"abc", 0},
        {L"", L"a", L"b", L"", 0},
        {L"a.b.c", L".", L"", L"abc", 2},
    };
    for (auto c : cases) {
        // replaceAll edits s in place and returns the count; matches do not overlap, so "aaaa"
        // with "aa" is two replacements.
        EXPECT_EQ(core::replaceAll(c.s, c.find, c.replacement), c.count);
        EXPECT_EQ(c.s, c.expected);
    }
}

TEST(TextFunctions, NextTokenWalksUntilMinusOne) {
    std::string source = "a,,b";
    std::string out;
    int pos = 0;
    std::vector<std::string> tokens;
    while (pos != -1) tokens.push_back(core::nextToken(out, source, ',', pos));
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b", ""}));

    std::wstring wsource = L"x;y;";
    std::wstring wout;
    pos = 0;
    EXPECT_EQ(core::nextToken(wout, wsource, L';', pos), L"x");
    // pos moves past the separator: "x" ends at index 1, so pos becomes 2.
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(core::nextToken(wout, wsource, L';', pos), L"y");
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(core::nextToken(wout, wsource, L';', pos), L"");
    // With pos already at the end, the call returns an empty token and sets pos to -1.
    EXPECT_EQ(pos, -1);

    EXPECT_TRUE(core::equalsIgnoreCase("MainCls", "maincls"));
    EXPECT_FALSE(core::equalsIgnoreCase("a", "ab"));
}

}  // namespace
