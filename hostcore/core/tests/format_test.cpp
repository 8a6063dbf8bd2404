/*
 * Tests the printf-style formatting engine against tables of expected output. fmt and wfmt turn
 * variadic calls into va_list calls of the narrow and wide engines on a fresh string. The cases
 * cover flags, widths, precisions, size prefixes, pointers, characters, strings, floating point
 * with three-digit exponents, %n, appending variants with their counts, and a bounded buffer that
 * stops when full.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <string>

namespace {

std::string fmt(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    // out starts empty, so the result holds only this call's output, even though the engine
    // appends.
    core::formatStringV(out, format, args);
    va_end(args);
    return out;
}

std::wstring wfmt(const wchar_t* format, ...) {
    std::wstring out;
    va_list args;
    va_start(args, format);
    core::formatWStringV(out, format, args);
    va_end(args);
    return out;
}

struct Case {
    std::string got;
    // got is filled while the array is initialized, so every format call runs before any
    // comparison is made.
    const char* expected;
};

TEST(Formatter, IntegersFlagsAndWidths) {
    const Case cases[] = {
        {fmt("%%"), "%"},
        {fmt("%5F"), "F"},
        {fmt("abc%"), "abc"},
        {fmt("%5%"), "%"},
        {fmt("a%zb"), "azb"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%-05d", 42), "42   "},
        {fmt("%5d|", 42), "   42|"},
        {fmt("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
        {fmt("%.3d", 7), "007"},
        {fmt("%08.3d", 7), "     007"},  // a precision turns zero padding off
        {fmt("%.0d", 0), ""},
        {fmt("%d", INT_MIN), "-2147483648"},
        {fmt("%u", -1), "4294967295"},
        {fmt("%hd", 65535), "-1"},
        {fmt("%hu", 65536 + 5), "5"},
        {fmt("%x %X", 255, 255), "ff FF"},
        {fmt("%#x", 0), "0"},
        {fmt("%#x", 255), "0xff"},
        {fmt("%#X", 255), "0XFF"},
        {fmt("%#06x", 255), "0x00ff"},
        {fmt("%o", 8), "10"},
        {fmt("%#o", 8), "010"},
        {fmt("%#o", 0), "0"},
        {fmt("%#.0o", 0), "0"},
        {fmt("%*d|", 5, 42), "   42|"},
        {fmt("%*d|", -5, 42), "42   |"},
        {fmt("%.*d", 4, 7), "0007"},
        {fmt("%.*d", -1, 7), "7"},
        {fmt("%ld", static_cast<long long>(0x180000005LL)), "-2147483643"},
        {fmt("%I64d", static_cast<long long>(0x180000005LL)), "6442450949"},
        {fmt("%Ld", static_cast<long long>(-6442450949LL)), "-6442450949"},
        {fmt("%I64d", LLONG_MIN), "-9223372036854775808"},
        {fmt("%I64x", static_cast<unsigned long long>(0x123456789abcdef0ULL)), "123456789abcdef0"},
        {fmt("%I64u", ULLONG_MAX), "18446744073709551615"},
        {fmt("%LI32d", 7), "7"},
        {fmt("%Id", 5), "5"},
        {fmt("%Iq"), "Iq"},
        {fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {fmt("%p", reinterpret_cast<void*>(0x123456789aULL)), "000000123456789A"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Formatter, CharactersAndStrings) {
    const Case cases[] = {
        {fmt("%c", 'A'), "A"},
        {fmt("%3c", 'A'), "  A"},
        {fmt("%-3c|", 'A'), "A  |"},
        {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%.2s", "abc"), "ab"},
        {fmt("%.0s|", "abc"), "|"},
        {fmt("%.*s", 2, "abc"), "ab"},
        {fmt("%5s|", "ab"), "   ab|"},
        {fmt("%-5s|", "ab"), "ab   |"},
        {fmt("%05s", "ab"), "000ab"},  // zero padding reaches strings too
        {fmt("%ls", "ab"), "ab"},      // size prefixes do not change what %s reads
        {fmt("%s: %d of %s", "copy", 3, "x"), "copy: 3 of x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Formatter, FloatingPoint) {
    const Case cases[] = {
        {fmt("%e", 12345.678), "1.234568e+004"},
        {fmt("%E", 0.5), "5.000000E-001"},
        {fmt("%e", 0.0), "0.000000e+000"},
        {fmt("%.0e", 1.5), "2e+000"},
        {fmt("%#.0e", 1.5), "2.e+000"},
        {fmt("%g", 1000000.0), "1e+006"},
        {fmt("%g", 100000.0), "100000"},
        {fmt("%g", 0.0001), "0.0001"},
        {fmt("%g", 0.00001), "1e-005"},
        {fmt("%G", 1e-10), "1E-010"},
        {fmt("%.3g", 3.14159), "3.14"},
        {fmt("%g", 2.5), "2.5"},
        {fmt("%#g", 1.5), "1.50000"},
        {fmt("%f", 3.14159), "3.141590"},
        {fmt("%f", 0.0), "0.000000"},
        {fmt("%f", -1.5), "-1.500000"},
        {fmt("%f", 0.001234), "0.001234"},
        {fmt("%.0f", 3.7), "4"},
        {fmt("%#.0f", 3.0), "3."},
        {fmt("%+.2f", 2.5), "+2.50"},
        {fmt("% .1f", 2.25), " 2.2"},
        {fmt("%08.3f", -3.14159), "-003.142"},
        {fmt("%-8.1f|", 3.0), "3.0     |"},
        {fmt("%e", 1e100), "1.000000e+100"},
        {fmt("%e", 1e-300), "1.000000e-300"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// %n writes the number of characters produced so far and prints nothing. Width and flags are
// ignored, and h stores into a short.
TEST(Formatter, CountConversionStoresAndPrintsNothing) {
    int n = -1;
    short s = -1;
    EXPECT_EQ(fmt("ab%ncd", &n), "abcd");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(fmt("xyz%-9n|", &n), "xyz|");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(fmt("%d%hn", 12345, &s), "12345");
    EXPECT_EQ(s, 5);
}

TEST(Formatter, StringVariantsAppendAndCount) {
    std::string out = "pre:";
    // The returned count is what this call added, 4 for "12-x", not the 8 characters now in out.
    EXPECT_EQ(core::formatString(out, "%d-%s", 12, "x"), 4);
    EXPECT_EQ(out, "pre:12-x");

    std::wstring wout = L">";
    EXPECT_EQ(core::formatWString(wout, L"%s und %d", L"\u0436x", 5), 8);
    EXPECT_EQ(wout, L">\u0436x und 5");
    EXPECT_EQ(wfmt(L"%c", 0x10041), L"A");  // the wide engine keeps the low 16 bits
    EXPECT_EQ(wfmt(L"%-4s|%04d", L"ab", -7), L"ab  |-007");
    EXPECT_EQ(wfmt(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)");
    EXPECT_EQ(wfmt(L"%.1e", 12.5), L"1.2e+001");
}

// Like fmt, but the engine writes into a raw buffer and stops at limit characters.
int bounded(char* buffer, std::size_t limit, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = core::formatEngineBuffer(buffer, limit, format, args);
    va_end(args);
    return n;
}

TEST(Formatter, BoundedOutputStopsWhenFull) {
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    // "abcdef" does not fit in 3, so the result is -1, exactly 3 bytes are written and the fourth
    // is untouched.
    EXPECT_EQ(bounded(buffer, 3, "abcdef"), -1);
    EXPECT_EQ(std::string(buffer, 4), "abc#");  // stopped at once, nothing past the limit

    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(bounded(buffer, 4, "%d", 123), 3);
    EXPECT_STREQ(buffer, "123");  // NUL added when there is room
    std::memset(buffer, '#', sizeof(buffer));
    // Three digits fill a limit of 3 exactly. The count is 3 and no terminator is written past
    // them.
    EXPECT_EQ(bounded(buffer, 3, "%d", 123), 3);
    EXPECT_EQ(buffer[3], '#');  // no room for the NUL: none written

    EXPECT_EQ(core::formatToBuffer(buffer, "%+04d", -5), 4);
    EXPECT_STREQ(buffer, "-005");
}

}  // namespace
