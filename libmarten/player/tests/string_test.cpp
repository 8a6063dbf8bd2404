/*
 * Unit tests for how String converts between UTF-8, UTF-16 and wide text, and for how it compares,
 * hashes, searches, trims, splits, replaces and keeps copies apart. Most tests are tables: each
 * case builds a String from bytes or UTF-16 units, applies one operation and compares the result
 * through toU16String. The expectations are therefore exact code units, not decoded text. The
 * helpers U and pieces let a case spell out NUL units and lone surrogates, and compare whole split
 * results. The copy and move tests require that a write through any mutating member leaves every
 * earlier copy as it was.
 */
#include "player/shared/string.h"
#include "player/shared/variant.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

using player::shared::String;

namespace {

// Builds a u16string from a brace list so that a case can hold embedded zero units and lone
// surrogates. A u"" literal would stop at the first NUL when used as a pointer, and cannot spell a
// surrogate at all.
std::u16string U(std::initializer_list<char16_t> units)
{
    return std::u16string(units);
}

// Turns split results into plain u16strings, so that EXPECT_EQ can compare the whole vector and
// print both sides when they differ.
std::vector<std::u16string> pieces(const std::vector<String>& v)
{
    std::vector<std::u16string> out;
    for (const auto& s : v)
        out.push_back(s.toU16String());
    return out;
}

} // namespace

TEST(String, ConstructorsFromPointersAndCounts)
{
    EXPECT_TRUE(String("").isEmpty());
    // A null pointer must give an empty string even when the count is nonzero.
    EXPECT_TRUE(String(static_cast<const char*>(nullptr), 5).isEmpty());
    EXPECT_TRUE(String(static_cast<const char16_t*>(nullptr)).isEmpty());
    EXPECT_TRUE(String(static_cast<const wchar_t*>(nullptr)).isEmpty());

    // With an explicit count of 5 the embedded NUL is kept. With a count of 0 the text is read up
    // to the first NUL instead, which gives "ab".
    EXPECT_EQ(String("ab\0cd", 5).toU16String(), U({'a', 'b', 0, 'c', 'd'}));
    EXPECT_EQ(String("ab\0cd", 0).toU16String(), u"ab");
    EXPECT_EQ(String("abcdef", 3).toU16String(), u"abc");
    // A char16_t pointer with count 4 keeps the zero unit, so the length is 4. Without a count the
    // read stops at it, so the length is 2.
    EXPECT_EQ(String(u"xy\0z", 4).length(), 4u);
    EXPECT_EQ(String(u"xy\0z").length(), 2u);
    EXPECT_EQ(String(L"wide", 2).toU16String(), u"wi");

    EXPECT_EQ(String(size_t(3), 'a').toU16String(), u"aaa");
    EXPECT_TRUE(String(size_t(3), '\xE9').isEmpty()); // a byte above 0x7F alone is no UTF-8
    // The char16_t fill constructor repeats the unit as it is, while the char one above needs a
    // valid UTF-8 byte.
    EXPECT_EQ(String(size_t(2), u'\xE9').toU16String(), u"\u00E9\u00E9");
    EXPECT_TRUE(String(size_t(0), u'x').isEmpty());

    std::u16string source = u"moved";
    String taken(std::move(source));
    EXPECT_EQ(taken.toU16String(), u"moved");
    // Moving a std::u16string in is expected to leave the source empty.
    EXPECT_TRUE(source.empty());
}

TEST(String, Utf8DecodingDropsWhatCannotBeDecoded)
{
    struct Case {
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"plain", u"plain"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", U({0xD83D, 0xDE00})},
        {"\xF4\x8F\xBF\xBF", U({0xDBFF, 0xDFFF})},
        {"\xC3\x41", u""},            // broken sequence consumes the byte that broke it
        {"x\xC3\x41y", u"xy"},
        {"\xC0\x80", u""},            // overlong
        {"\xE0\x80\xAF", u""},        // overlong '/'
        {"\xED\xA0\x80", u""},        // encoded surrogate
        {"\xF4\x90\x80\x80", u""},    // above U+10FFFF
        {"\x80x", u"x"},              // stray continuation byte dropped alone
        {"\xF5\xFFz", u"z"},
        {"ab\xE2\x82", u"ab"},        // cut short at the end
        {std::string("a\0b", 3), U({'a', 0, 'b'})},
    };
    // Each case is decoded twice, through the std::string constructor and through pointer plus
    // count, so both paths must agree. The last case shows that an embedded NUL survives both.
    for (const auto& c : cases) {
        EXPECT_EQ(String(c.bytes).toU16String(), c.units) << "bytes of length " << c.bytes.size();
        EXPECT_EQ(String(c.bytes.data(), c.bytes.size()).toU16String(), c.units);
    }
}

TEST(String, Utf8EncodingOfUnpairedSurrogates)
{
    struct Case {
        std::u16string units;
        std::string bytes;
    } cases[] = {
        {U({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {U({0xD83D, 0x0041}), ""},    // high surrogate takes the following unit with it
        {U({0x0041, 0xDE00}), "A"},   // lone low surrogate
        {U({0x0041, 0xD83D}), "A"},   // high surrogate at the end
        {U({0x00E9, 0x0000, 0x20AC}), std::string("\xC3\xA9\0\xE2\x82\xAC", 6)},
    };
    // A high surrogate followed by a unit that is not a low surrogate drops both. A lone low
    // surrogate, or a high one at the end, drops only itself, so 'A' survives.
    for (const auto& c : cases)
        EXPECT_EQ(String(c.units).toUtf8(), c.bytes);
}

TEST(String, WideTextKeepsCharactersAboveBmp)
{
    // A character above U+FFFF becomes a surrogate pair instead of losing its upper bits.
    EXPECT_EQ(String(std::wstring(L"a\U0001F600b")).toU16String(), U({'a', 0xD83D, 0xDE00, 'b'}));
    // The wide character is stored as a surrogate pair, and that pair then encodes to one
    // four-byte UTF-8 sequence.
    EXPECT_EQ(String(L"\U0001F600").toUtf8(), "\xF0\x9F\x98\x80");
    // Values that are no code point are dropped, the rest stays.
    std::wstring bad = {L'a', static_cast<wchar_t>(0x110000), L'b'};
    // 0x110000 is one past U+10FFFF, so only that element is dropped.
    EXPECT_EQ(String(bad).toU16String(), u"ab");

    // toWString gives one element per unit; the round trip through the wide form is exact,
    // lone surrogates included.
    String pair(U({0xD83D, 0xDE00}));
    // toWString keeps the two surrogate units as two elements rather than joining them into one
    // wchar_t.
    EXPECT_EQ(pair.toWString(), (std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}));
    String odd(U({0xDE00, 'x', 0xD800}));
    // The lone low surrogate and the trailing high one survive the wide round trip, although
    // toUtf8 would drop them.
    EXPECT_EQ(String(odd.toWString()), odd);
}

TEST(String, ComparisonIsByUnsignedUnits)
{
    EXPECT_TRUE(String("ab") < String("abc"));
    EXPECT_TRUE(String("abc") < String("abd"));
    EXPECT_TRUE(String("b") > String("abc"));
    EXPECT_FALSE(String("abc") < String("abc"));
    EXPECT_FALSE(String("abc") > String("abc"));
    EXPECT_TRUE(String("abc") != String("abd"));
    // A surrogate pair sorts before U+E000..U+FFFF.
    EXPECT_TRUE(String(U({0xD83D, 0xDE00})) < String(u"\uE000"));
    EXPECT_TRUE(String(u"\uFFFF") > String(u"\u0041"));
}

TEST(String, HashMatchesWideStringAndServesUnorderedMaps)
{
    String s(u"ключ\u00E9");
    // The hash equals std::hash<std::wstring> of the wide form. So equal text built from char,
    // char16_t or wchar_t sources hashes alike.
    EXPECT_EQ(std::hash<String>()(s), std::hash<std::wstring>()(s.toWString()));
    std::unordered_map<String, int> map;
    map[String("a")] = 1;
    map[String(u"a")] += 1;
    map[String("b")] = 5;
    // "a" built from char and from char16_t are one key: 2 entries in the map, and the count for
    // "a" reaches 2.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map[String(L"a")], 2);
}

TEST(String, SearchAndEnds)
{
    String abc("abc");
    // An empty needle is found at any start from 0 up to the length. A start past the end, or a
    // negative start, returns -1.
    EXPECT_EQ(abc.indexOf(String(), 0), 0);
    EXPECT_EQ(abc.indexOf(String(), 3), 3);
    EXPECT_EQ(abc.indexOf(String(), 4), -1);
    EXPECT_EQ(abc.indexOf(String("c"), -1), -1);
    EXPECT_EQ(abc.indexOf(String("c"), 1), 2);
    EXPECT_EQ(abc.indexOf(String("abcd"), 0), -1);
    EXPECT_TRUE(abc.contains(String()));
    EXPECT_TRUE(abc.contains(String("bc")));
    EXPECT_FALSE(abc.contains(String("ca")));

    EXPECT_TRUE(abc.endsWith(String("bc")));
    // endsWith rejects a suffix equal to the whole string and also the empty suffix. Only a
    // proper, non-empty tail counts.
    EXPECT_FALSE(abc.endsWith(String("abc")));
    EXPECT_FALSE(abc.endsWith(String()));
    EXPECT_FALSE(String().endsWith(String("a")));
    EXPECT_FALSE(abc.endsWith(String("ab")));
}

TEST(String, AccessAndSubstrBounds)
{
    String s("abc");
    EXPECT_EQ(s.at(2), u'c');
    try {
        s.at(3);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // The test pins the exact what() text, which matches std::basic_string::at.
        EXPECT_STREQ(e.what(), "basic_string::at");
    }
    EXPECT_THROW(s.at(-1), std::out_of_range);
    EXPECT_EQ(s.substr(1, 100).toU16String(), u"bc");
    // Start 3 equals the length and gives an empty result; start 4 is past the end and throws.
    EXPECT_EQ(s.substr(3, 1).toU16String(), u"");
    try {
        s.substr(4, 1);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "basic_string::substr");
    }
    EXPECT_EQ(s.toU16String(), u"abc");
    // The reverse iterators walk the UTF-16 units from the last one back.
    std::u16string reversed(s.rbegin(), s.rend());
    EXPECT_EQ(reversed, u"cba");
}

TEST(String, Trimming)
{
    struct Case {
        std::u16string in, both, left, right;
    } cases[] = {
        {u" \t\r\n", u"", u"", u""},
        {U({0, 'x', 0}), u"x", U({'x', 0}), U({0, 'x'})},
        {u"\u00A0x\u00A0", u"\u00A0x\u00A0", u"\u00A0x\u00A0", u"\u00A0x\u00A0"},
        {u"  a b  ", u"a b", u"a b  ", u"  a b"},
        {u"", u"", u"", u""},
    };
    // Each case checks trimmed, trimmedLeft and trimmedRight, then trim in place against trimmed.
    // Space, tab, CR, LF and NUL are stripped, but U+00A0 is not.
    for (const auto& c : cases) {
        String s(c.in);
        EXPECT_EQ(s.trimmed().toU16String(), c.both);
        EXPECT_EQ(s.trimmedLeft().toU16String(), c.left);
        EXPECT_EQ(s.trimmedRight().toU16String(), c.right);
        String t(c.in);
        t.trim();
        EXPECT_EQ(t.toU16String(), c.both);
    }
    // The explicit length 8 keeps the trailing NUL that the literal alone would lose. trimSpaces
    // strips it, and in the next line it also strips a leading NUL and \v.
    EXPECT_EQ(player::shared::trimSpaces(std::string(" \tx y \n\0", 8)), "x y");
    EXPECT_EQ(player::shared::trimSpaces(std::string("\0 \v", 3)), "");
}

TEST(String, CaseMapping)
{
    EXPECT_EQ(String("MiXed 1").toLower().toU16String(), u"mixed 1");
    EXPECT_EQ(String("MiXed 1").toUpper().toU16String(), u"MIXED 1");
    EXPECT_EQ(String("abc").toUpperFirst().toU16String(), u"Abc");
    // An empty string has no first unit to raise and stays empty.
    EXPECT_TRUE(String().toUpperFirst().isEmpty());
    String pair(U({0xD83D, 0xDE00}));
    // Case mapping leaves surrogate units unchanged.
    EXPECT_EQ(pair.toUpper(), pair);
}

TEST(String, SplitAtString)
{
    struct Case {
        std::u16string text, sep;
        bool keepRest;
        std::vector<std::u16string> expected;
    } cases[] = {
        {u"a;;b", u";", true, {u"a", u"", u"b"}},
        {u"a;b;", u";", true, {u"a", u"b"}},
        {u"a;b", u";", false, {u"a"}},
        {u"abc", u";", true, {u"abc"}},
        {u"abc", u";", false, {}},
        {u"", u";", true, {}},
        {u";a", u";", true, {u"", u"a"}},
        {u"a<>b<>c", u"<>", true, {u"a", u"b", u"c"}},
        // An empty separator ends at once with the whole text.
        {u"abc", u"", true, {u"abc"}},
        {u"abc", u"", false, {u"abc"}},
        {u"", u"", true, {}},
    };
    // With keepRest true, the text after the last separator is kept if it is non-empty; with false
    // it is dropped. So "a;b" gives only "a", and "abc" gives nothing. A trailing separator adds
    // no empty piece, but a leading one gives an empty first piece.
    for (const auto& c : cases)
        EXPECT_EQ(pieces(String(c.text).split(String(c.sep), c.keepRest)), c.expected)
            << std::string(c.text.begin(), c.text.end());
}

TEST(String, SplitAtUnit)
{
    struct Case {
        std::u16string text;
        std::vector<std::u16string> expected;
    } cases[] = {
        {u"a,,b", {u"a", u"", u"b"}},
        {u"a,", {u"a"}},
        {u",", {u""}},
        {u"", {}},
        {u"abc", {u"abc"}},
    };
    // Splitting at one unit always keeps a non-empty remainder. "a," gives {"a"}, and "," gives
    // one empty piece.
    for (const auto& c : cases)
        EXPECT_EQ(pieces(String(c.text).split(u',')), c.expected);
}

TEST(String, ReplaceIsCompleteAndTerminates)
{
    struct Case {
        std::u16string text, what, with, expected;
    } cases[] = {
        {u"aaa", u"a", u"", u""},
        {u"abab", u"ab", u"x", u"xx"},
        {u"aaa", u"a", u"aa", u"aaaaaa"},      // replacement contains the needle
        {u"aXa", u"a", u"ba", u"baXba"},       // needle at offset 1 of the replacement
        {u"abc", u"", u"x", u"abc"},           // empty needle changes nothing
        {u"abc", u"", u"", u"abc"},
        {u"abc", u"z", u"y", u"abc"},
        {u"xyz", u"xyz", u"", u""},
    };
    // The search resumes after the inserted text, so a replacement that contains the needle is not
    // replaced again. "aaa" with "a" to "aa" gives six a's and terminates.
    for (const auto& c : cases) {
        String s(c.text);
        s.replace(String(c.what), String(c.with));
        EXPECT_EQ(s.toU16String(), c.expected) << std::string(c.text.begin(), c.text.end());
    }
}

TEST(String, RemoveAndRemoveLeading)
{
    struct Case {
        std::u16string text, what;
        size_t start, count;
        std::u16string expected;
    } removes[] = {
        {u"aaaa", u"a", 0, 2, u"aa"},
        {u"aaaa", u"a", 0, 0, u"aaaa"},
        {u"abab", u"ab", 1, 5, u"ab"},
        {u"abc", u"", 0, 5, u"abc"},
        {u"abc", u"c", 7, 1, u"abc"},
    };
    // remove deletes up to count matches found from start on. In "abab" from 1 only the second
    // "ab" goes; count 0 and a start past the end change nothing.
    for (const auto& c : removes) {
        String s(c.text);
        s.remove(String(c.what), c.start, c.count);
        EXPECT_EQ(s.toU16String(), c.expected);
    }

    struct Leading {
        std::u16string text, units, expected;
    } leading[] = {
        {u"xyz", u"ax", u"z"},     // first unit is among the argument's units: 2 units go
        {u"xyz", u"ab", u"xyz"},
        {u"x", u"abx", u""},
        {u"", u"a", u""},
        {u"abc", u"", u"abc"},
    };
    // An empty set of units leaves the text alone, as does a first unit that is outside the set.
    for (const auto& c : leading) {
        String s(c.text);
        s.removeLeading(String(c.units));
        EXPECT_EQ(s.toU16String(), c.expected);
    }
}

TEST(String, CopiesAreIndependentOfWrites)
{
    // Each writing operation on the original must leave an earlier copy untouched.
    std::vector<std::pair<const char*, void (*)(String&)>> writers = {
        {"operator[]", [](String& s) { s[0] = u'Z'; }},
        {"at", [](String& s) { s.at(1) = u'Z'; }},
        {"begin", [](String& s) { *s.begin() = u'Z'; }},
        {"rbegin", [](String& s) { *s.rbegin() = u'Z'; }},
        {"+=", [](String& s) { s += String("tail"); }},
        {"trim", [](String& s) { s.trim(); }},
        {"swap", [](String& s) { std::u16string o = u"other"; s.swap(o); }},
        {"replace", [](String& s) { s.replace(String("a"), String("b")); }},
        {"remove", [](String& s) { s.remove(String("a"), 0, 1); }},
        {"removeLeading", [](String& s) { s.removeLeading(String(" ")); }},
        {"assign", [](String& s) { s = String("new"); }},
    };
    // Each writer gets a fresh original and copy, so no effect carries over between cases. The
    // streamed name shows which member broke independence.
    for (auto& w : writers) {
        String original(" abca ");
        String copy = original;
        w.second(original);
        EXPECT_EQ(copy.toU16String(), u" abca ") << w.first;
    }
    // And the other way round: writing the copy leaves the original alone.
    String original("shared");
    String copy(original);
    // The write on the copy must leave the original as it was, too.
    copy[0] = u'S';
    EXPECT_EQ(original.toU16String(), u"shared");
    EXPECT_EQ(copy.toU16String(), u"Shared");
}

TEST(String, MovedFromStringIsUsableAndEmpty)
{
    String a("text");
    String b(std::move(a));
    // The moved-from string must be empty and still usable for appending.
    EXPECT_TRUE(a.isEmpty());
    a += String("again");
    EXPECT_EQ(a.toU16String(), u"again");
    String c;
    c = std::move(b);
    EXPECT_EQ(c.toU16String(), u"text");
    EXPECT_TRUE(b.isEmpty());
    String self("self");
    // Appending a string to itself must double it, not read text that the append is changing.
    self += self;
    EXPECT_EQ(self.toU16String(), u"selfself");
    EXPECT_EQ((String("ab") + String("cd")).toU16String(), u"abcd");
}
