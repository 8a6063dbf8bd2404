/*
 * Exercises Variant and String::formatArgs through their public calls: each test builds values
 * with the typed constructors, then checks the type word, byte form, text forms, numeric and
 * boolean getters, equality, copy and move, and argument substitution. Most tests are tables of
 * cases run in one loop, so a new case is one more row. The expectations pin down conversions that
 * are easy to change by accident. For example, an int is kept zero-extended to 32 bits, so -1
 * reads back as 4294967295 both in text and through toInt64.
 */
#include "player/shared/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using player::shared::ByteArray;
using player::shared::String;
using player::shared::Variant;

// Each constructor must record its own type word and a byte form of the listed size. Only the
// default Variant has word 0, which is the one case where isValid is false.
TEST(Variant, ConstructorsChooseTheirTypeWords)
{
    struct Case {
        Variant v;
        uint32_t type;
        // Wide text counts four bytes per character here: L"ab" gives 8.
        size_t bytes; // toByteArray size
    } cases[] = {
        {Variant(), 0x000, 0},
        {Variant(true), 0x101, 1},
        {Variant('A'), 0x102, 1},
        {Variant(static_cast<short>(-2)), 0x104, 2},
        {Variant(-1), 0x106, 4},
        {Variant(-1L), 0x108, 4},
        {Variant(-1LL), 0x10a, 8},
        {Variant(static_cast<unsigned char>(65)), 0x10c, 1},
        {Variant(static_cast<unsigned short>(7)), 0x10d, 2},
        {Variant(7u), 0x10e, 4},
        {Variant(7UL), 0x10f, 8},
        {Variant(1.5f), 0x201, 4},
        {Variant(2.0), 0x202, 8},
        {Variant(std::string("ab")), 0x401, 2},
        {Variant("ab"), 0x401, 2},
        {Variant(std::wstring(L"ab")), 0x402, 8},
        {Variant(L"ab"), 0x402, 8},
        {Variant(String("ab")), 0x403, 8},
        {Variant(ByteArray("xyz")), 0x801, 3},
        {Variant("\x01\x02", size_t(2)), 0x801, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.type(), c.type);
        EXPECT_EQ(c.v.isValid(), c.type != 0);
        // Printing the type word in hex names the row that failed.
        EXPECT_EQ(c.v.toByteArray().size(), c.bytes) << std::hex << c.type;
    }
}

TEST(Variant, TextForms)
{
    struct Case {
        Variant v;
        std::string narrow;
        std::wstring wide;
    } cases[] = {
        {Variant(), "", L""},
        {Variant(true), "true", L"true"},
        {Variant(false), "false", L"false"},
        {Variant(-1), "4294967295", L"4294967295"},  // zero-extended 32 bits
        {Variant(-1L), "-1", L"-1"},
        {Variant(static_cast<short>(-1)), "65535", L"65535"},
        {Variant('A'), "A", L"A"},
        {Variant(static_cast<unsigned char>('A')), "65", L"65"},
        {Variant(1.5f), "1.5", L"1.5"},
        {Variant(2.0), "2", L"2"},
        {Variant(1234567.0), "1.23457e+06", L"1.23457e+06"},
        {Variant("\xC3\xA9"), "\xC3\xA9", L"\u00E9"},
        {Variant(ByteArray("A\xC3\xA9\xFF")), "A\xC3\xA9\xFF", L"A\u00E9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.toStdString(), c.narrow);
        EXPECT_EQ(c.v.toStdWString(), c.wide);
        // Byte arrays are left out here because toString reads their bytes as UTF-16 units, which
        // differs from the UTF-8 decoding the wide form uses.
        if (c.v.type() != 0x801) {
            EXPECT_EQ(c.v.toString(), String(c.wide));
        }
    }
    // A char above 0x7F reads as a signed char in the wide form.
    EXPECT_EQ(Variant('\xE9').toStdWString(), std::wstring(1, static_cast<wchar_t>(-23)));
    // Bytes read as little-endian UTF-16 units, an odd last byte ignored.
    EXPECT_EQ(Variant("A\0B", size_t(3)).toString().toU16String(), u"A");
    // Four bytes make two whole units, "A\0" and "B\0", so both characters come through.
    EXPECT_EQ(Variant("A\0B\0", size_t(4)).toString().toU16String(), u"AB");
}

// The byte form of a number is its little-endian bytes, for example 0x01020304 becomes 04 03 02
// 01. A Variant built from a ByteArray hands back that same storage.
TEST(Variant, ByteForms)
{
    ByteArray longBytes = Variant(-1L).toByteArray();
    EXPECT_EQ(longBytes, ByteArray(0xFF, 4));
    ByteArray wide = Variant(L"ab").toByteArray();
    EXPECT_EQ(wide, ByteArray("a\0\0\0b\0\0\0", 8));
    EXPECT_EQ(Variant(0x01020304).toByteArray(), ByteArray("\x04\x03\x02\x01", 4));
    ByteArray shared("payload");
    ByteArray back = Variant(shared).toByteArray();
    // Comparing data pointers checks that the bytes are shared rather than copied.
    EXPECT_EQ(back.constData(), shared.constData());
    EXPECT_EQ(Variant().toByteArray().size(), 0u);
}

// Narrowing getters keep the low bits: 0x1FF becomes byte 0xFF, which is -1 as an int8.
TEST(Variant, NumericGetters)
{
    bool ok = false;
    EXPECT_EQ(Variant(-1).toInt32(&ok), -1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Variant(-1).toInt64(), 0xFFFFFFFFLL); // the stored value is zero-extended
    EXPECT_EQ(Variant(-1L).toInt64(), -1);
    EXPECT_EQ(Variant(0x12345678).toInt16(), 0x5678);
    EXPECT_EQ(Variant(0x1FF).toInt8(), -1);

    // Text is read from its leading number, skipping a leading space and stopping at the first
    // other character. "abc" gives 0 and still reports ok, while toInt64 of "-7" reports not ok.
    EXPECT_EQ(Variant(std::string(" 42abc")).toInt32(&ok), 42);
    EXPECT_TRUE(ok);
    ok = false;
    EXPECT_EQ(Variant(std::string("abc")).toInt32(&ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Variant(std::string("-7")).toInt64(&ok), -7);
    EXPECT_FALSE(ok);
    EXPECT_DOUBLE_EQ(Variant(std::string("2.5x")).toDouble(&ok), 2.5);
    EXPECT_TRUE(ok);

    // Doubles are truncated toward zero. toInt64 and toInt8 of a double report not ok.
    EXPECT_EQ(Variant(2.9).toInt32(&ok), 2);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Variant(-2.9).toInt32(), -2);
    EXPECT_EQ(Variant(2.9).toInt64(&ok), 2);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Variant(1.0e19).toUInt64(), 10000000000000000000ULL);
    EXPECT_FLOAT_EQ(Variant(1.5f).toDouble(), 1.5);

    // Out-of-range and NaN values convert without undefined behaviour.
    EXPECT_EQ(Variant(1e300).toInt32(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(Variant(std::nan("")).toInt64(), 0);
    EXPECT_TRUE(std::isinf(Variant(1e300).toFloat()));

    // An invalid value or a byte array gives 0 and not ok.
    EXPECT_EQ(Variant().toInt32(&ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Variant(ByteArray("12")).toInt32(&ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Variant(3.0).toInt8(&ok), 0);
    EXPECT_FALSE(ok);
}

// Numbers, and text read as numbers, count as true only when positive. "true" and "false" are
// matched in any case, and any other word is false.
TEST(Variant, BoolGetter)
{
    struct Case {
        Variant v;
        bool expected;
    } cases[] = {
        {Variant(0.5), true},
        {Variant(-0.5), false},
        {Variant(0.5f), true},
        {Variant(0), false},
        {Variant(2), true},
        {Variant("TRUE"), true},
        {Variant("False"), false},
        {Variant("5"), true},
        {Variant("-5"), false},
        {Variant("yes"), false},
        {Variant(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.v.toBool(), c.expected) << c.v.toStdString();
}

TEST(Variant, Comparison)
{
    // Two invalid Variants are unequal, yet an invalid one equals "". Infinity and NaN never equal
    // themselves. 5 equals both "5" and 5.0, but not "5.0".
    EXPECT_FALSE(Variant() == Variant());
    EXPECT_TRUE(Variant(5) == Variant("5"));
    EXPECT_TRUE(Variant(5) == Variant(5.0));
    EXPECT_TRUE(Variant(5.0) == Variant("5"));
    EXPECT_FALSE(Variant(5) == Variant("5.0"));
    EXPECT_TRUE(Variant() == Variant(""));          // both text forms are empty
    EXPECT_TRUE(Variant(0.0) == Variant(-0.0));
    EXPECT_FALSE(Variant(std::nan("")) == Variant(std::nan("")));
    double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(Variant(inf) == Variant(inf));
    EXPECT_TRUE(Variant("a") == Variant(L"a"));
    EXPECT_TRUE(Variant(ByteArray("ab")) == Variant("ab", size_t(2)));
    EXPECT_TRUE(Variant(7) != Variant(8));
}

TEST(Variant, CopiesShareAndMovesLeaveInvalid)
{
    Variant a("text");
    Variant b = a;
    EXPECT_TRUE(a == b);
    Variant c(std::move(a));
    // A moved-from Variant is left invalid, which makes isValid the way to check the move.
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(c.toStdString(), "text");
    Variant d;
    d = std::move(c);
    EXPECT_FALSE(c.isValid());
    EXPECT_EQ(d.toStdString(), "text");
    String s("shared");
    EXPECT_EQ(Variant(s).toString(), s);
}

// formatArgs puts the n-th argument in place of %1 to %9. %% becomes % only when arguments are
// given. A number with no argument, and %0, stay as written. Inserted text is never scanned again.
TEST(Variant, FormatArgs)
{
    struct Case {
        std::u16string pattern;
        std::vector<Variant> args;
        std::u16string expected;
    } cases[] = {
        {u"%1 of %2", {Variant(3), Variant(7)}, u"3 of 7"},
        {u"100%%", {Variant(1)}, u"100%"},
        {u"100%%", {}, u"100%%"},
        {u"%3", {Variant(1), Variant(2)}, u"%3"},
        {u"%0", {Variant(1)}, u"%0"},
        {u"end %", {Variant(1)}, u"end %"},
        {u"%%1", {Variant(9)}, u"%1"},
        {u"%1%1", {Variant("x")}, u"xx"},
        {u"%9", {Variant(1), Variant(2), Variant(3), Variant(4), Variant(5), Variant(6), Variant(7), Variant(8), Variant(9)}, u"9"},
        // Inserted texts come out literally, never scanned again.
        {u"%1", {Variant("a%%b")}, u"a%%b"},
        {u"%1", {Variant("x%1")}, u"x%1"},
        {u"[%1] %2", {Variant("%2"), Variant("5%1")}, u"[%2] 5%1"},
        {u"%1", {Variant(-1)}, u"4294967295"},
    };
    // The pattern's UTF-8 text labels a failing case.
    for (const auto& c : cases)
        EXPECT_EQ(String(c.pattern).formatArgs(c.args).toU16String(), c.expected)
            << String(c.pattern).toUtf8();
    EXPECT_EQ(String("n=%1").arg(Variant(true)).toU16String(), u"n=true");
    String pattern("%1");
    // formatArgs returns a new String and leaves the pattern unchanged.
    pattern.formatArgs({Variant(1)});
    EXPECT_EQ(pattern.toU16String(), u"%1");
}
