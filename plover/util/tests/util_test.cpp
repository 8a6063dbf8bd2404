/*
 * Tests the util layer with GoogleTest: status words from slots, the tick-based calendar, base64
 * and hex codecs, text conversions, reading and mapping files, path resolution, the diagnostic log
 * and the OpenSSL DER helpers. Many checks compare against an outside reference (gmtime_r,
 * OpenSSL's EVP_EncodeBlock and PEM writer, iconv), so the expected values follow those libraries
 * rather than hand-made tables. The helpers in the anonymous namespace take ownership of decoder
 * buffers, split dates into fields, make a temporary folder that removes what it registered, and
 * widen UTF-8 test paths to UTF-16. The log test swaps the global sink and level and puts both
 * back before it ends.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "der/tlv.h"
#include "host/writer.h"
#include "util/codec.h"
#include "util/date_point.h"
#include "util/diag_log.h"
#include "util/tests/log_sink_seam.h"
#include "util/files.h"
#include "util/ossl_helpers.h"
#include "util/status.h"
#include "util/text.h"
#include "util/tests/test_support.h"
#include "judges/tests/served_fixture.h"

using namespace plover;

namespace {

using testing_support::bytes;

// Lets tests compare plain strings: the buffer from base64DecodeText is owned here, copied with
// its count n, then released with delete[].
std::string decodeText(const std::string& text) {
    unsigned n = 0;
    // The text length is narrowed to int for the decoder, so inputs here stay far below INT_MAX.
    uint8_t* p = base64DecodeText(text.data(), static_cast<int>(text.size()), &n);
    std::string s(reinterpret_cast<char*>(p), n);
    delete[] p;
    return s;
}

// Takes ownership of an array allocated with new[] (as hexToBytes returns), copies n bytes and
// frees it.
std::string fromBuffer(uint8_t* p, unsigned n) {
    std::string s(reinterpret_cast<char*>(p), n);
    delete[] p;
    return s;
}

// The six calendar fields in the order splitDateTime writes them.
struct Ymdhms {
    int y, mo, d, h, mi, s;
};

// f starts zeroed, so a field the split leaves alone reads as 0.
Ymdhms fields(DatePoint d) {
    Ymdhms f{};
    splitDateTime(d, &f.y, &f.mo, &f.d, &f.h, &f.mi, &f.s);
    return f;
}

// Checks each field on its own so a failure names the field that differs; what labels the case in
// the message.
void expectFields(DatePoint d, Ymdhms want, const std::string& what) {
    Ymdhms got = fields(d);
    EXPECT_EQ(got.y, want.y) << what;
    EXPECT_EQ(got.mo, want.mo) << what;
    EXPECT_EQ(got.d, want.d) << what;
    EXPECT_EQ(got.h, want.h) << what;
    EXPECT_EQ(got.mi, want.mi) << what;
    EXPECT_EQ(got.s, want.s) << what;
}

// A unique folder under /tmp that is removed at scope end. Only paths registered through file()
// are unlinked, so anything else a test creates inside must be removed by that test before the
// destructor's rmdir, which fails on a non-empty folder.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/plover-util-XXXXXX";
        // mkdtemp rewrites its template in place, so the template must be a writable array; path
        // keeps a copy of the result.
        path = ::mkdtemp(tmpl);
        // The served user's, as the files a page names are.
        test_support::giveToServedUser(path);
    }
    // Files go first because rmdir only removes an empty folder.
    ~TempDir() {
        // The folder holds only files this test made.
        for (const auto& f : made) ::unlink(f.c_str());
        ::rmdir(path.c_str());
    }
    // Records the full path for removal and returns it; the file itself is not created here.
    std::string file(const std::string& name) {
        made.push_back(path + "/" + name);
        return made.back();
    }
    std::string path;
    std::vector<std::string> made;
};

// Widens UTF-8 to UTF-16 one code unit per sequence by masking the lead and continuation bits,
// e.g. "\xD0\x96": (0xD0 & 0x1F) << 6 | (0x96 & 0x3F) = 0x400 | 0x16 = U+0416. Tests that need a
// character beyond the BMP write the surrogate pair into a u"" literal instead.
std::u16string u16(const std::string& utf8) {
    std::u16string out;
    // test input is plain UTF-8 without four-byte sequences except where built by hand
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
        } else if (c < 0xE0) {
            out.push_back(static_cast<char16_t>((c & 0x1F) << 6 | (utf8[i + 1] & 0x3F)));
            i += 2;
        } else {
            // Any lead byte of 0xE0 or above is read as a three-byte sequence.
            out.push_back(static_cast<char16_t>((c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F)));
            i += 3;
        }
    }
    return out;
}

}  // namespace

// ---- status words -------------------------------------------------------------------------

TEST(Status, SlotsTurnEveryExceptionIntoAStatus) {
    // runSlot passes a normal return value through unchanged and turns every thrown thing into a
    // status.
    EXPECT_EQ(runSlot([] { return 0; }), 0);
    // An StlCryptoException yields a status derived from its own code, so different codes stay
    // distinct.
    EXPECT_EQ(runSlot([]() -> int { throw StlCryptoException(status::kFileOpen); }),
              static_cast<int>(0x80092FFB));
    // Any other exception, std or not (the thrown int below), yields one catch-all status.
    EXPECT_EQ(runSlot([]() -> int { throw std::runtime_error("x"); }), static_cast<int>(0x80092FFF));
    EXPECT_EQ(runSlot([]() -> int { throw 5; }), static_cast<int>(0x80092FFF));
    // The constants are pinned to their numbers so a change in the status header shows up here.
    EXPECT_EQ(status::kInvalidParameter, 87);
    EXPECT_EQ(static_cast<unsigned>(status::kUnknownAlgorithm), 0x80091002u);
    EXPECT_EQ(static_cast<unsigned>(status::kUserDeclined), 0x80092FDDu);
}

// ---- dates --------------------------------------------------------------------------------

TEST(Dates, ComposeChecksEveryField) {
    // Tick 0 is 0001-01-01, the start of the range.
    EXPECT_EQ(makeDate(1, 1, 1), 0);
    EXPECT_EQ(makeDate(9999, 12, 31), 3155378112000000LL);
    // These constants imply 10,000 ticks per second: the epoch is 719162 days of 864,000,000 ticks
    // (86400 s × 10,000), and 9999-12-31 is 3652058 such days.
    EXPECT_EQ(kUnixEpochDate, 621355968000000LL);
    // Rejected rows: February 29 in 2023 and in 1900 (a century year not divisible by 400, unlike
    // 2000), month 13, day 0, April 31, hour 24, hour -1, second 60, and years 0 and 10000 outside
    // the range.
    struct {
        int y, mo, d, h, mi, s;
        bool valid;
    } cases[] = {
        {2023, 2, 29, 0, 0, 0, false}, {2024, 13, 1, 0, 0, 0, false}, {0, 1, 1, 0, 0, 0, false},
        {10000, 1, 1, 0, 0, 0, false}, {2024, 1, 1, 23, 59, 60, false}, {2024, 1, 1, 24, 0, 0, false},
        {2024, 1, 0, 0, 0, 0, false},  {2024, 1, 1, -1, 0, 0, false},  {2024, 4, 31, 0, 0, 0, false},
        {2000, 2, 29, 0, 0, 0, true},  {1900, 2, 29, 0, 0, 0, false},  {2024, 2, 29, 23, 59, 59, true},
    };
    for (const auto& c : cases) {
        DatePoint d = makeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
        // makeDateTime reports failure as 0, which is also the valid value of 0001-01-01 00:00:00,
        // so no valid row uses that moment.
        EXPECT_EQ(d != 0, c.valid) << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
        if (c.valid) {
            expectFields(d, {c.y, c.mo, c.d, c.h, c.mi, c.s}, "round trip");
        }
    }
}

// Each step adds a week plus 3661 seconds (1 h 1 min 1 s), so the time of day drifts through every
// hour, minute and second over the loop while the date covers leap and century years.
TEST(Dates, SplitAgreesWithTheCLibraryOverManyDays) {
    // Every 7th day from 1601 to 2400 plus the first days of the years where the estimate is low.
    DatePoint start = makeDate(1601, 1, 1);
    for (DatePoint d = start; d < makeDate(2400, 12, 31); d += 7 * kTicksPerDay + 3661 * kTicksPerSecond) {
        // Every point is a whole number of seconds from a whole-second start, so the division is
        // exact even for negative differences before 1970; the ASSERT on gmtime_r requires it to
        // accept years back to 1601.
        time_t t = static_cast<time_t>((d - kUnixEpochDate) / kTicksPerSecond);
        struct tm tm {};
        ASSERT_TRUE(gmtime_r(&t, &tm));
        Ymdhms f = fields(d);
        ASSERT_EQ(f.y, tm.tm_year + 1900) << d;
        ASSERT_EQ(f.mo, tm.tm_mon + 1) << d;
        ASSERT_EQ(f.d, tm.tm_mday) << d;
        ASSERT_EQ(f.h, tm.tm_hour) << d;
        ASSERT_EQ(f.mi, tm.tm_min) << d;
        ASSERT_EQ(f.s, tm.tm_sec) << d;
        // tm_wday counts Sunday as 0, while dayOfWeek runs Monday 1 to Sunday 7, so Sunday maps to
        // 7.
        ASSERT_EQ(dayOfWeek(d), tm.tm_wday == 0 ? 7 : tm.tm_wday) << d;
        // tm_yday is zero-based and dayOfYear one-based.
        ASSERT_EQ(dayOfYear(d), tm.tm_yday + 1) << d;
    }
    // January 1 around leap years, the 400-year boundaries and both ends of the range.
    for (int y : {1999, 2000, 2001, 2002, 2003, 2004, 1, 400, 401, 9999})
        expectFields(makeDate(y, 1, 1), {y, 1, 1, 0, 0, 0}, "January 1 of " + std::to_string(y));
}

// Values outside [0, the last tick of 9999-12-31] split to all zeros, while the boundary functions
// read them as day zero.
TEST(Dates, InvalidValuesSplitToZeroAndReadAsDayZero) {
    expectFields(3155378975999999LL, {9999, 12, 31, 23, 59, 59}, "maximum");
    // 3155378975999999 is the last tick of 9999-12-31, so adding one leaves the range.
    expectFields(3155378976000000LL, {0, 0, 0, 0, 0, 0}, "one past the maximum");
    expectFields(-1, {0, 0, 0, 0, 0, 0}, "negative");
    EXPECT_EQ(yearOf(-5), 0);
    EXPECT_EQ(dayOfYear(-5), 0);
    EXPECT_EQ(quarterOf(-5), 0);
    EXPECT_EQ(weekOfYear(-5, 1), 0);
    EXPECT_EQ(beginOfDay(-5), 0);
    // endOfDay of an invalid value gives the last whole second of day zero: 86399 s × 10,000 ticks
    // = 863990000.
    EXPECT_EQ(endOfDay(-5), 863990000);
    // Day zero is a Monday and the Unix epoch a Thursday.
    EXPECT_EQ(dayOfWeek(0), 1);
    EXPECT_EQ(dayOfWeek(kUnixEpochDate), 4);
}

// For each value, splitDate and every single-field reader must agree, including the all-zero
// result for values out of range.
TEST(Dates, FieldReadersTable) {
    struct Case {
        DatePoint d;
        Ymdhms want;
    };
    const Case cases[] = {
        {makeDateTime(2024, 2, 29, 23, 59, 58) + 9999, {2024, 2, 29, 23, 59, 58}},  // leap day, ticks cut
        {makeDateTime(2023, 3, 1, 0, 0, 1), {2023, 3, 1, 0, 0, 1}},                 // the day after a common February
        {makeDateTime(2000, 12, 31, 12, 34, 56), {2000, 12, 31, 12, 34, 56}},       // last day of a 400-year leap year
        {makeDateTime(1900, 3, 1, 1, 2, 3), {1900, 3, 1, 1, 2, 3}},                 // 1900 is not a leap year
        {0, {1, 1, 1, 0, 0, 0}},
        {kMaxDatePoint, {9999, 12, 31, 23, 59, 59}},
        {kMaxDatePoint + 1, {0, 0, 0, 0, 0, 0}},
        {-kTicksPerDay, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        // Preset to -1 so a split that left its outputs untouched would fail even on the rows
        // expecting 0.
        int y = -1, mo = -1, d = -1;
        splitDate(c.d, &y, &mo, &d);
        EXPECT_EQ(y, c.want.y);
        EXPECT_EQ(mo, c.want.mo);
        EXPECT_EQ(d, c.want.d);
        EXPECT_EQ(yearOf(c.d), c.want.y);
        EXPECT_EQ(monthOf(c.d), c.want.mo);
        EXPECT_EQ(dayOf(c.d), c.want.d);
        EXPECT_EQ(hourOf(c.d), c.want.h);
        EXPECT_EQ(minuteOf(c.d), c.want.mi);
        EXPECT_EQ(secondOf(c.d), c.want.s);
    }
}

// Each begin function drops the finer fields and each end function lands on second 59 of its unit,
// never on the last tick inside it.
TEST(Dates, BoundariesEndOnTheWholeSecond) {
    // 5000 ticks is half a second, so a function that kept the fraction would fail the
    // whole-second check below.
    DatePoint moment = makeDateTime(2024, 5, 10, 13, 14, 15) + 5000;
    struct {
        DatePoint (*op)(const DatePoint&);
        DatePoint in;
        Ymdhms want;
        const char* name;
    } cases[] = {
        {beginOfMinute, moment, {2024, 5, 10, 13, 14, 0}, "beginOfMinute"},
        {endOfMinute, moment, {2024, 5, 10, 13, 14, 59}, "endOfMinute"},
        {beginOfHour, moment, {2024, 5, 10, 13, 0, 0}, "beginOfHour"},
        {endOfHour, moment, {2024, 5, 10, 13, 59, 59}, "endOfHour"},
        {beginOfDay, moment, {2024, 5, 10, 0, 0, 0}, "beginOfDay"},
        {endOfDay, moment, {2024, 5, 10, 23, 59, 59}, "endOfDay"},
        {beginOfMonth, makeDate(2024, 2, 10), {2024, 2, 1, 0, 0, 0}, "beginOfMonth"},
        {endOfMonth, makeDate(2024, 2, 10), {2024, 2, 29, 23, 59, 59}, "endOfMonth leap"},
        {endOfMonth, makeDate(2023, 2, 10), {2023, 2, 28, 23, 59, 59}, "endOfMonth common"},
        {beginOfQuarter, makeDate(2024, 11, 5), {2024, 10, 1, 0, 0, 0}, "beginOfQuarter"},
        {endOfQuarter, makeDate(2024, 11, 5), {2024, 12, 31, 23, 59, 59}, "endOfQuarter"},
        {endOfQuarter, makeDate(2024, 5, 5), {2024, 6, 30, 23, 59, 59}, "endOfQuarter 2"},
        {beginOfYear, moment, {2024, 1, 1, 0, 0, 0}, "beginOfYear"},
        {endOfYear, moment, {2024, 12, 31, 23, 59, 59}, "endOfYear"},
    };
    for (const auto& c : cases) {
        DatePoint r = c.op(c.in);
        expectFields(r, c.want, c.name);
        // Results must be whole seconds, which is what makes endOfX stop at :59 rather than at :59
        // plus 9999 ticks.
        EXPECT_EQ(r % kTicksPerSecond, 0) << c.name;
    }
    EXPECT_EQ(quarterOf(makeDate(2024, 11, 5)), 4);
}

// Adding months keeps the day unless the target month is shorter: January 31 plus one month
// becomes February 29 in 2024 and, plus 13, February 28 in 2025.
TEST(Dates, AddMonthsClampsDayAndRange) {
    DatePoint d = makeDateTime(2024, 1, 31, 10, 20, 30) + 5000;
    // The 5000 extra ticks of d are dropped from the result, as the check after the next line
    // shows.
    DatePoint plus1 = addMonths(d, 1);
    expectFields(plus1, {2024, 2, 29, 10, 20, 30}, "+1");
    EXPECT_EQ(plus1 % kTicksPerSecond, 0);
    expectFields(addMonths(d, -12), {2023, 1, 31, 10, 20, 30}, "-12");
    expectFields(addMonths(d, 13), {2025, 2, 28, 10, 20, 30}, "+13");
    // 100 months before year 5 March lies before year 1, so the month clamps to 0001-01 and the
    // day 15 is kept.
    expectFields(addMonths(makeDate(5, 3, 15), -100), {1, 1, 15, 0, 0, 0}, "clamped to year 1");
    // Going past 9999-12 yields 0, not a clamped date.
    EXPECT_EQ(addMonths(makeDate(9999, 12, 1), 1), 0);
}

// The second argument is the weekday a week starts on, numbered as dayOfWeek does (1 Monday, 7
// Sunday); with a Monday start, Sunday 2023-01-01 forms week 1 alone and 2023-12-31 falls in week
// 53.
TEST(Dates, WeeksStartOnTheGivenWeekday) {
    // 2024-01-01 is a Monday, 2023-01-01 a Sunday.
    EXPECT_EQ(weekOfYear(makeDate(2024, 1, 7), 1), 1);
    EXPECT_EQ(weekOfYear(makeDate(2024, 1, 8), 1), 2);
    EXPECT_EQ(weekOfYear(makeDate(2023, 1, 1), 1), 1);
    EXPECT_EQ(weekOfYear(makeDate(2023, 1, 2), 1), 2);
    EXPECT_EQ(weekOfYear(makeDate(2023, 12, 31), 1), 53);
    expectFields(beginOfWeek(makeDateTime(2024, 5, 10, 8, 0, 0), 1), {2024, 5, 6, 0, 0, 0}, "Monday week");
    // With a Sunday start, the week holding Friday 10 May runs from Sunday 5 May to Saturday 11
    // May.
    expectFields(endOfWeek(makeDateTime(2024, 5, 10, 8, 0, 0), 7), {2024, 5, 11, 23, 59, 59}, "Sunday week");
    // A Sunday-start week holding 0001-01-03 would begin before day zero, so 0 is returned; a
    // start weekday of 9 is out of range and also gives 0.
    EXPECT_EQ(beginOfWeek(makeDate(1, 1, 3), 7), 0);
    EXPECT_EQ(beginOfWeek(makeDate(2024, 5, 10), 9), 0);
    // A week end past the range is clamped to kMaxDatePoint instead of overflowing.
    EXPECT_EQ(endOfWeek(kMaxDatePoint, 1), kMaxDatePoint);
}

TEST(Dates, LeapSecondReadingClampsInsteadOfGivingTheEmptyDate) {
    // dateFromTm takes struct tm style fields (years since 1900, zero-based month), so 116, 11 is
    // December 2016; second 60 is clamped to 59.
    expectFields(dateFromTm(116, 11, 31, 23, 59, 60), {2016, 12, 31, 23, 59, 59}, "leap second");
    // Second 61 is refused with 0.
    EXPECT_EQ(dateFromTm(116, 11, 31, 23, 59, 61), 0);
    // The current UTC date must agree with time() to within two seconds.
    DatePoint now = currentUtcDate();
    EXPECT_NEAR(static_cast<double>((now - kUnixEpochDate) / kTicksPerSecond), static_cast<double>(time(nullptr)), 2.0);
}

// ---- base64 -------------------------------------------------------------------------------

TEST(Base64, Utf16DecodingTable) {
    // Each row goes through both the UTF-16 and the byte decoder. Accepted: whole quanta, padding
    // at the end only, CRLF between quanta, and empty text; refused: a missing quantum tail,
    // leading or extra '=', spaces, characters beyond ASCII, and data after padding.
    struct {
        const char16_t* text;
        bool ok;
        const char* want;
    } cases[] = {
        {u"QUJD", true, "ABC"},      {u"QUI=", true, "AB"},       {u"QQ==", true, "A"},
        {u"QUJD\r\nRA==", true, "ABCD"}, {u"QUJDRA", false, ""},  {u"Q===", false, ""},
        {u"=QUJD", false, ""},       {u"QUJD RA==", false, ""},   {u"", true, ""},
        {u"QU\x0416J", false, ""},   {u"QUJD\x0416", false, ""}, {u"QQ=A", false, ""},
        {u"QQ==QUJD", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        std::u16string text(c.text);
        EXPECT_EQ(base64DecodeU16(text.data(), text.size(), &out), c.ok) << std::string(text.begin(), text.end());
        // A failed decode must leave the output empty.
        EXPECT_EQ(out, c.want);
        // The page's UTF-8 text decodes by the same rules (a character beyond ASCII is foreign).
        std::string utf8;
        // Each unit beyond ASCII becomes the two-byte UTF-8 form of U+0416, so the byte decoder
        // meets a multi-byte character at the same place.
        for (char16_t u : text) {
            if (u < 0x80)
                utf8 += static_cast<char>(u);
            else
                utf8 += "\xD0\x96";
        }
        std::string fromBytes;
        EXPECT_EQ(base64DecodeBytes(utf8.data(), utf8.size(), &fromBytes), c.ok) << utf8;
        EXPECT_EQ(fromBytes, c.want) << utf8;
    }
}

TEST(Base64, WholeQuantaAndCharacterRulesAgreeAcrossLongTexts) {
    // Long texts mix the four-at-a-time path with the rules of single characters: line ends in
    // the middle of a quantum, padding, and a text cut or ended inside the data.
    std::string data(5000, '\0');
    // 5000 bytes of a varying pattern; oneLine is OpenSSL's unbroken encoding of them, 4 × 1667 =
    // 6668 characters.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    // One byte more than the encoding for EVP_EncodeBlock's trailing NUL, then cut to the length
    // it returns.
    std::string oneLine(4 * ((data.size() + 2) / 3) + 1, '\0');
    oneLine.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&oneLine[0]),
                                                       reinterpret_cast<const unsigned char*>(data.data()),
                                                       static_cast<int>(data.size()))));
    // Offsets 1001 and 4001 fall one character into a quantum; 4002 cuts a quantum short; at 4000
    // a quantum boundary gets a trailing word, a complete padded quantum, or an '=' put in place
    // of data.
    struct {
        std::string text;
        bool ok;
        size_t bytes;  // decoded length
    } cases[] = {
        {oneLine, true, data.size()},
        {oneLine.substr(0, 1001) + "\r\n" + oneLine.substr(1001), true, data.size()},
        {oneLine.substr(0, 4001) + "\n\n\r" + oneLine.substr(4001), true, data.size()},
        {oneLine.substr(0, 4002), false, 0},
        {oneLine.substr(0, 4000) + " tail", false, 0},
        {oneLine.substr(0, 4000) + "QQ==" + oneLine.substr(4000), false, 0},
        {oneLine.substr(0, 4001) + "=" + oneLine.substr(4002), false, 0},
    };
    for (const auto& c : cases) {
        std::string bytes, units;
        std::u16string wide(c.text.begin(), c.text.end());
        // Both decoders must accept and refuse the same texts.
        EXPECT_EQ(base64DecodeBytes(c.text.data(), c.text.size(), &bytes), c.ok) << c.text.size();
        EXPECT_EQ(base64DecodeU16(wide.data(), wide.size(), &units), c.ok) << c.text.size();
        if (!c.ok) continue;
        EXPECT_EQ(bytes, units);
        ASSERT_EQ(bytes.size(), c.bytes);
        // The length check covers the whole output; the content check compares the first 3000
        // bytes.
        EXPECT_EQ(bytes.substr(0, 3000), data.substr(0, 3000));
    }
}

// For every length up to 2400, the narrow lined encoder, the UTF-16 encoder with 64-character
// lines, and the allocating buffer variant must produce the same characters, and base64LinedLength
// must predict the size exactly.
TEST(Base64, LinedTextIsTheLibrarysUtf16FormByteForByte) {
    // Every length up to a few staging blocks, where the line ends at the end change.
    for (size_t length = 0; length <= 2400; ++length) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 29 + length);
        std::u16string wide;
        base64EncodeU16(data.data(), data.size(), &wide, 64);
        std::string lined;
        base64EncodeLined(data.data(), data.size(), &lined);
        ASSERT_EQ(lined, std::string(wide.begin(), wide.end())) << length;
        EXPECT_EQ(base64LinedLength(length), lined.size());
        char16_t* buffer = nullptr;
        size_t count = 0;
        // The buffer variant allocates its result with new[]; the caller frees it below.
        base64EncodeU16Buffer(data.data(), static_cast<int>(data.size()), &buffer, &count);
        EXPECT_EQ(std::u16string(buffer, count), wide) << length;
        delete[] buffer;
    }
}

// 48 bytes fill exactly one 64-character line and 49 spill into a second; the table fixes which
// lengths also end with CRLF.
TEST(Base64, Utf16EncodingBreaksLinesPerBlock) {
    struct {
        size_t length;
        size_t lines;
        bool endsWithCrlf;
    } cases[] = {{1, 1, false}, {48, 1, false}, {49, 2, false}, {96, 2, true}, {768, 16, true},
                 {816, 17, false}, {1000, 21, false}, {2000, 42, false}};
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        std::u16string text;
        base64EncodeU16(data.data(), data.size(), &text, 64);
        std::string narrow(text.begin(), text.end());
        // Lines are of 64 characters, separated by CRLF, and join to OpenSSL's own encoding.
        std::string joined;
        size_t lines = 0;
        // Splits on CRLF; each line that is followed by CRLF must be exactly 64 characters, and
        // the lines joined must equal OpenSSL's unbroken encoding.
        for (size_t pos = 0; pos < narrow.size();) {
            size_t crlf = narrow.find("\r\n", pos);
            std::string line = narrow.substr(pos, crlf == std::string::npos ? std::string::npos : crlf - pos);
            if (crlf != std::string::npos) {
                EXPECT_EQ(line.size(), 64u) << c.length;
            }
            joined += line;
            ++lines;
            pos = crlf == std::string::npos ? narrow.size() : crlf + 2;
        }
        std::string reference(4 * ((c.length + 2) / 3) + 1, '\0');
        reference.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&reference[0]),
                                                             data.data(), static_cast<int>(data.size()))));
        EXPECT_EQ(joined, reference) << c.length;
        EXPECT_EQ(lines, c.lines) << c.length;
        EXPECT_EQ(narrow.size() >= 2 && narrow.compare(narrow.size() - 2, 2, "\r\n") == 0, c.endsWithCrlf) << c.length;
        std::string decoded;
        // Whatever the line layout, the text must decode back to the input.
        EXPECT_TRUE(base64DecodeU16(text.data(), text.size(), &decoded));
        EXPECT_EQ(decoded, std::string(data.begin(), data.end()));
    }
    std::u16string one;
    const uint8_t a = 0x41;
    base64EncodeU16(&a, 1, &one, 64);
    EXPECT_EQ(one, u"QQ==");
    std::vector<uint8_t> big(200, 0xAB);
    // A line length of 0 writes no line breaks at all.
    base64EncodeU16(big.data(), big.size(), &one, 0);
    EXPECT_EQ(one.find(u'\r'), std::u16string::npos);

    char16_t* buffer = nullptr;
    size_t count = 0;
    // 96 bytes make 128 characters in two 64-character lines, each followed by CRLF: 64 + 2 + 64 +
    // 2 = 132, with the breaks at 64 and 130.
    base64EncodeU16Buffer(std::string(96, 'x'), &buffer, &count);
    EXPECT_EQ(count, 132u);
    EXPECT_EQ(std::u16string(buffer + 64, 2), u"\r\n");
    EXPECT_EQ(std::u16string(buffer + 130, 2), u"\r\n");
    delete[] buffer;
}

// The reference is a small certificate with a serial and a one-hour validity, signed with a fresh
// P-256 key; its DER from encodeX509 is what every PEM form must decode to.
TEST(Base64, TextDecodingReadsPemAndBareText) {
    // A PEM block written by OpenSSL decodes to OpenSSL's DER.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1234567);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(key);
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    std::vector<uint8_t> der;
    ASSERT_TRUE(encodeX509(cert.get(), &der));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* pemData = nullptr;
    long pemLength = BIO_get_mem_data(bio, &pemData);
    std::string pem(pemData, static_cast<size_t>(pemLength));
    BIO_free(bio);
    // The PEM as OpenSSL writes it and the same text wrapped in spaces and line ends, each also
    // with LF turned into CRLF.
    for (const std::string& text : {pem, "\r\n  " + pem + "  \r\n"}) {
        std::string crlf;
        for (char c : text) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
        for (const std::string& t : {text, crlf}) {
            EXPECT_EQ(decodeText(t), std::string(der.begin(), der.end()));
        }
    }
    // n is preset so the test sees the decoder reset it to 0 on text that is only spaces.
    unsigned n = 99;
    EXPECT_EQ(base64DecodeText("   ", -1, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // Text decoding is looser than the strict decoders: an unpadded tail decodes ("QUJ" gives
    // "AB") and spaces and tabs inside the data are skipped.
    EXPECT_EQ(decodeText("QUJ"), "AB");
    EXPECT_EQ(decodeText("QU JD\tRA=="), "ABCD");
    // A header line with no body decodes to nothing.
    EXPECT_EQ(decodeText("-----BEGIN X-----"), "");

    std::string text;
    // With no header or footer, the output is the bare encoding without line breaks, even for 100
    // bytes.
    base64EncodeText(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr, nullptr, &text);
    EXPECT_EQ(text, "YWJj");
    std::string many(100, 'z');
    base64EncodeText(reinterpret_cast<const uint8_t*>(many.data()), 100, nullptr, nullptr, &text);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // With a header and footer, the output is header, CRLF, the bare body, CRLF, footer, CRLF.
    base64EncodeText(reinterpret_cast<const uint8_t*>(many.data()), 48, "-----BEGIN X-----", "-----END X-----", &text);
    std::string body;
    base64EncodeText(reinterpret_cast<const uint8_t*>(many.data()), 48, nullptr, nullptr, &body);
    EXPECT_EQ(text, "-----BEGIN X-----\r\n" + body + "\r\n-----END X-----\r\n");
    // Empty header and footer differ from null ones: the body is broken into lines, 50 bytes
    // giving a 64-character line and a 4-character line, each with CRLF, for 72 characters.
    base64EncodeText(reinterpret_cast<const uint8_t*>(many.data()), 50, "", "", &text);
    EXPECT_EQ(text.size(), 64u + 2u + 4u + 2u);
    base64EncodeText(reinterpret_cast<const uint8_t*>(many.data()), 0, nullptr, nullptr, &text);
    EXPECT_EQ(text, "");
}

// ---- hexadecimal --------------------------------------------------------------------------

TEST(Hex, DigitsPairFromTheEnd) {
    // hexToBytes pairs digits from the end, so an odd leading digit is dropped ("abc" gives 0xBC);
    // non-hex pairs read as zero; one digit or empty text gives null.
    struct {
        const char* text;
        std::string want;
        bool null;
    } cases[] = {{"0aff", bytes({0x0A, 0xFF}), false}, {"abc", bytes({0xBC}), false}, {"zz", bytes({0}), false},
                 {"0AfF09", bytes({0x0A, 0xFF, 0x09}), false}, {"a", "", true}, {"", "", true}};
    for (const auto& c : cases) {
        unsigned n = 7;
        // n is preset to 7 so a result that ignores the count would show; -1 is passed as the
        // length for these NUL-terminated texts.
        uint8_t* out = hexToBytes(c.text, -1, &n);
        EXPECT_EQ(out == nullptr, c.null) << c.text;
        if (out) {
            EXPECT_EQ(fromBuffer(out, n), c.want) << c.text;
        }
    }
    std::string text;
    const uint8_t b[] = {0x0A, 0xFF};
    // bytesToHex writes upper-case digits and gives an empty string for zero bytes.
    bytesToHex(b, 2, &text);
    EXPECT_EQ(text, "0AFF");
    bytesToHex(b, 0, &text);
    EXPECT_EQ(text, "");
}

// ---- text conversions ---------------------------------------------------------------------

TEST(Text, ConversionsTable) {
    // u16ToUtf8 encodes each surrogate unit on its own as three bytes, so a pair becomes six
    // bytes, not one four-byte character.
    EXPECT_EQ(u16ToUtf8(u"\xD83D\xDE00"), bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
    EXPECT_EQ(u16ToUtf8(u"A\x0416\x20AC"), "A\xD0\x96\xE2\x82\xAC");
    // The lenient decoder drops four-byte sequences and stray continuation bytes.
    EXPECT_EQ(utf8ToU16("\xF0\x9F\x98\x80"), u"");
    EXPECT_EQ(utf8ToU16("a\xF0\x9F\x98\x80" "b\x80" "c"), u"abc");
    // The strict decoder with an explicit length turns a four-byte sequence into a surrogate pair.
    EXPECT_EQ(utf8ToU16Strict("\xF0\x9F\x98\x80", 4), std::u16string(u"\xD83D\xDE00"));
    // The byte that cuts a sequence goes with it.
    EXPECT_EQ(utf8ToU16Strict("a\xC0\xAF" "b\xE2\x82" "cd", 8), u"abd");
    EXPECT_EQ(utf8ToU16("\xD0\x96\xE2\x82\xAC"), u"\x0416\x20AC");
    std::string normalized;
    // normalizeUtf8 removes the four-byte sequence and the lead byte cut off at the end.
    normalizeUtf8("x\xF0\x9F\x98\x80y\xD0", -1, &normalized);
    EXPECT_EQ(normalized, "xy");
    std::u32string wide = {0x41, 0x416, 0x1F600};
    std::string utf8;
    // The return value is the byte count written, 1 + 2 + 3 here.
    EXPECT_EQ(ucs4ToUtf8(wide.data(), 3, &utf8), 1u + 2u + 3u);
    EXPECT_EQ(utf8, "A\xD0\x96\xEF\x98\x80");  // the low 16 bits of U+1F600
    EXPECT_EQ(ucs4ToU16(wide), std::u16string(u"A\x0416\xF600"));
    EXPECT_EQ(u16ToUcs4(u"\x0416"), std::u32string(U"\x0416"));
    std::string s = "  xx  ";
    // The third argument chooses the ends: 1 trims the front only, 3 both ends, and a character of
    // 0 with 7 trims spaces, tabs and newlines from both.
    EXPECT_EQ(trimString(s, ' ', 1), "xx  ");
    s = "--x--";
    EXPECT_EQ(trimString(s, '-', 3), "x");
    s = "\t x \n";
    EXPECT_EQ(trimString(s, 0, 7), "x");
    // stringPrintf replaces the contents of s with the printf-formatted text.
    stringPrintf(&s, "%s=%d%%", "a", 5);
    EXPECT_EQ(s, "a=5%");
}

TEST(Text, Cp1251AgreesWithIconv) {
    // Reading iconv's UTF-32LE output straight into a char32_t expects a little-endian host.
    iconv_t cd = iconv_open("UTF-32LE", "CP1251");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Each defined single byte must map to the same code point as iconv gives.
    for (int b = 1; b < 256; ++b) {
        if (b == 0x98) continue;  // undefined in the code page
        char in = static_cast<char>(b);
        char32_t out = 0;
        char* ip = &in;
        size_t il = 1, ol = sizeof out;
        char* op = reinterpret_cast<char*>(&out);
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << b;
        std::u32string ours;
        cp1251ToUcs4(&in, 1, &ours);
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_EQ(ours[0], out) << "byte " << b;
    }
    iconv_close(cd);
    std::u32string ours;
    // The undefined byte 0x98 passes through as U+0098 instead of failing.
    cp1251ToUcs4("\x98\xC0\x80", -1, &ours);
    EXPECT_EQ(ours, std::u32string(U"\x0098\x0410\x0402"));
}

// ---- files --------------------------------------------------------------------------------

TEST(Files, ReadWriteAndTheirCodes) {
    // Writes, reads whole and reads a range through UTF-16 paths, then checks the status code each
    // failure raises.
    TempDir dir;
    // A name outside the Basic Multilingual Plane: the pair must become one character on disk.
    std::string onDisk = dir.file("cert-\xF0\x9F\x98\x80.der");
    std::u16string path = u16(dir.path) + u"/cert-\xD83D\xDE00.der";
    std::string data = "hello\0world";
    // writeFile converts the UTF-16 path, and the file must then exist under the four-byte UTF-8
    // name.
    writeFile(data, path);
    EXPECT_EQ(::access(onDisk.c_str(), F_OK), 0);
    std::string back;
    readFile(path, &back, status::kMaxCertSize, status::kCertTooLarge);
    EXPECT_EQ(back, data);
    uint8_t range[3];
    // Reads 3 bytes starting at offset 2.
    readFileRange(path, range, 2, 3, status::kMaxDataSize, status::kTooLarge);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(range), 3), "llo");

    // Returns the code of a thrown StlCryptoException, or 0 when nothing was thrown; other
    // exceptions pass through.
    auto code = [](auto&& f) {
        try {
            f();
        } catch (const StlCryptoException& e) {
            return e.code();
        }
        return 0;
    };
    // A size the test expects to exceed status::kMaxCertSize, so the caller's code kCertTooLarge
    // is raised.
    std::string big(0x10001, 'x');
    std::string bigFile = dir.file("big.bin");
    writeFile(big, u16(bigFile));
    EXPECT_EQ(code([&] { readFile(u16(bigFile), &back, status::kMaxCertSize, status::kCertTooLarge); }),
              status::kCertTooLarge);
    EXPECT_EQ(code([&] { readFile(u16(dir.path) + u"/missing", &back, 10, 1); }), status::kFileOpen);
    // A name with an unpaired surrogate fails as an open error rather than being converted.
    EXPECT_EQ(code([&] { readFile(u16(dir.path) + u"/lone-\xD83D", &back, 10, 1); }), status::kFileOpen);
    EXPECT_EQ(code([&] { writeFile(data, u16(dir.path) + u"/no/such/folder/x"); }), status::kFileOpen);
    // A range length that cannot be added to the offset is refused with kFileSize.
    EXPECT_EQ(code([&] { readFileRange(path, range, 0, UINT64_MAX, 10, 1); }), status::kFileSize);
    // A range longer than the caller's limit of 10 raises the caller's own code, 77.
    EXPECT_EQ(code([&] { readFileRange(path, range, 0, 11, 10, 77); }), 77);
    // A range starting past the end of the file raises kFileReadShort.
    EXPECT_EQ(code([&] { readFileRange(path, range, 10, 3, 10, 1); }), status::kFileReadShort);
    // A device is never opened for writing: it lies in a protected place.
    EXPECT_EQ(code([&] { writeFile(data, u"/dev/full"); }), status::kLibraryFolder);
}

// A data file another process cuts short while it is read in place: what lay past the new end
// reads as zeros and the mapping says it was cut, where the read would have ended the process.
// A bus error that is no such read still ends it.
TEST(Files, AMappedFileCutShortWhileReadIsReportedNotFatal) {
    // An 8 MiB file of 0x5A bytes is mapped whole, then truncated under a live mapping.
    TempDir dir;
    const std::string file = dir.file("data.bin");
    const size_t size = 8u << 20;
    writeFile(std::string(size, '\x5A'), u16(file));
    {
        // A mapping of an untouched file reads every byte and is not marked cut short.
        MappedFile whole(u16(file), status::kMaxDataSize, status::kTooLarge);
        size_t sum = 0;
        for (size_t i = 0; i < whole.size(); ++i) sum += whole.data()[i];
        EXPECT_EQ(sum, size * 0x5A);
        EXPECT_FALSE(whole.cutShort());
    }
    // Two rounds, since the second mapping reuses the slot of the first and must still be
    // reported.
    for (int round = 0; round < 2; ++round) {  // the slot of the first mapping is used again
        MappedFile mapped(u16(file), status::kMaxDataSize, status::kTooLarge);
        ASSERT_EQ(mapped.size(), size);
        EXPECT_EQ(mapped.data()[0], 0x5A);
        // The file is cut to 4096 bytes while mapped; reading past the new end must give zeros,
        // not end the process.
        ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
        size_t kept = 0, zeros = 0;
        for (size_t i = 0; i < mapped.size(); ++i) {
            kept += mapped.data()[i] == 0x5A;
            zeros += mapped.data()[i] == 0;
        }
        EXPECT_EQ(kept, 4096u);
        EXPECT_EQ(zeros, size - 4096);
        // The mapping itself records that the read passed the new end.
        EXPECT_TRUE(mapped.cutShort());
        writeFile(std::string(size, '\x5A'), u16(file));
    }
    // A SIGBUS raised directly, not from a mapped read, still kills the process, checked in a
    // death-test child.
    EXPECT_EXIT(::raise(SIGBUS), ::testing::KilledBySignal(SIGBUS), "");
}

// Everything a reader opens must be a regular file, opened without waiting: a FIFO with no writer
// would hold the host for good, a device or a kernel file would be read as something it is not.
TEST(Files, OnlyRegularFilesAreRead) {
    // Each row goes through every reader: readFile, checkedFileSize, MappedFile and
    // readFileInPieces, and readFileRange on the refused kinds; the empty regular file is the one
    // row expected to succeed with code 0.
    TempDir dir;
    std::string fifo = dir.file("pipe");
    // A FIFO with no writer: a blocking open would never return.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test_support::giveToServedUser(fifo);
    std::string empty = dir.file("empty");
    // The regular file of zero length is the accepted row.
    writeFile(std::string(), u16(empty));
    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {fifo, status::kNotRegularFile},
        {"/dev/zero", status::kNotRegularFile},
        {"/dev/null", status::kNotRegularFile},
        {dir.path, status::kNotRegularFile},
        // Regular and "empty" to fstat, yet it has content; it lies in a protected place, which
        // is what is said once it is open. Under sudo the user served may not open a root
        // process's, so the open itself fails.
        {"/proc/self/environ", loader::servedAccount().sudo ? status::kFileOpen : status::kLibraryFolder},
        {empty, 0},
    };
    using testing_support::raisedCode;
    // raisedCode gives the code each reader raises, compared per reader so a failure names the
    // path.
    for (const Case& c : cases) {
        std::u16string path = u16(c.path);
        std::string bytes;
        uint8_t one = 0;
        EXPECT_EQ(raisedCode([&] { readFile(path, &bytes, status::kMaxDataSize, status::kTooLarge); }), c.code)
            << c.path;
        EXPECT_EQ(raisedCode([&] { checkedFileSize(path, status::kMaxDataSize, status::kTooLarge); }), c.code)
            << c.path;
        EXPECT_EQ(raisedCode([&] { MappedFile mapped(path, status::kMaxDataSize, status::kTooLarge); }), c.code)
            << c.path;
        EXPECT_EQ(raisedCode([&] { readFileInPieces(path, status::kMaxDataSize, status::kTooLarge,
                                                    [](const uint8_t*, size_t, bool) {}); }),
                  c.code)
            << c.path;
        // readFileRange is checked only on the rows expecting kNotRegularFile.
        if (c.code == status::kNotRegularFile) {
            EXPECT_EQ(raisedCode([&] { readFileRange(path, &one, 0, 1, status::kMaxDataSize, status::kTooLarge); }),
                      c.code)
                << c.path;
        }
    }
}

// resolvedPath must give the file an open would reach: dot segments, doubled slashes and links
// resolved, a not-yet-made file kept in its resolved folder, and a missing folder normalised as
// text.
TEST(Files, ResolvedPathIsTheFileAnOpenReaches) {
    TempDir dir;
    // Expected results are built on the fully resolved temporary folder, as resolvedPath resolves
    // links in it too.
    char* real = ::realpath(dir.path.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string base = real;
    std::free(real);
    std::string docs = dir.path + "/docs";
    ASSERT_EQ(::mkdir(docs.c_str(), 0700), 0);
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(docs.c_str(), link.c_str()), 0);
    std::string secret = dir.file("secret.txt");
    writeFile(std::string("s"), u16(secret));
    std::string dots;
    // 1900 "./" segments, each of which must collapse.
    for (int i = 0; i < 1900; ++i) dots += "./";
    struct Case {
        std::string path;
        std::string resolved;
    };
    // Through the link, ".." leaves the folder the link names, not the folder holding the link.
    const Case cases[] = {
        {docs + "/" + dots + "../secret.txt", base + "/secret.txt"},
        {dir.path + "//docs/./../secret.txt", base + "/secret.txt"},
        // Through a link: ".." leaves the folder the link names, as the kernel does.
        {link + "/../secret.txt", base + "/secret.txt"},
        {link, base + "/docs"},
        // A file yet to be made keeps its name in its resolved folder.
        {link + "/new.p7s", base + "/docs/new.p7s"},
        // A missing folder: the text alone is normalised.
        {dir.path + "/none/./x/../y.p7s", base + "/none/y.p7s"},
        {"/", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(toUtf8(resolvedPath(u16(c.path))), c.resolved) << c.path;
    // A relative path is taken from the working folder.
    char* cwd = ::getcwd(nullptr, 0);
    // The working folder changes for the relative cases and is put back afterwards.
    ASSERT_EQ(::chdir(docs.c_str()), 0);
    EXPECT_EQ(toUtf8(resolvedPath(u"../secret.txt")), base + "/secret.txt");
    EXPECT_EQ(toUtf8(resolvedPath(u"a/../b.sig")), base + "/docs/b.sig");
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    // A name that names no file is kept for the open to refuse.
    const std::u16string lone = u"/tmp/lone-\xD83D";
    // An unpaired surrogate is returned as given; then docs, which TempDir did not record, is
    // removed by hand so the destructor's rmdir finds the folder empty.
    EXPECT_EQ(resolvedPath(lone), lone);
    ::rmdir(docs.c_str());
}

// ---- diagnostic log -----------------------------------------------------------------------

namespace {
// Lines caught by the test sink, each with its syslog priority.
std::vector<std::pair<int, std::string>> g_lines;
void captureSink(int priority, const char* line) { g_lines.emplace_back(priority, line); }
}  // namespace

TEST(DiagLog, LinesCarryTagIndentAndPrefix) {
    // The sink and level are saved so they can be put back at the end.
    LogSink old = setLogSink(captureSink);
    uint32_t oldLevel = g_logLevel;
    // 0x77 enables 0x1, 0x2, 0x4 and 0x10 but not 0x8, so the "never" line is dropped.
    g_logLevel = 0x77;
    g_lines.clear();
    logMessage(0x4, 2, "x=%d\n", 5);
    logMessage(0x8, 0, "never\n");
    logMessage(0x2, 0, "w\n");
    logMessage(0x10, 1, "%s\n", "http://h/a%20b");
    // An empty message at an enabled level writes no line, so three lines are expected.
    logMessage(0x1, 0, "%s", "");
    ASSERT_EQ(g_lines.size(), 3u);
    // Each line starts with "extweb "; 0x4 is LOG_ERR with "Error! " after the indent tabs, 0x2
    // LOG_WARNING with "Warning! ", 0x10 LOG_DEBUG without a prefix, and a '%' inside an argument
    // stays as it is.
    EXPECT_EQ(g_lines[0], std::make_pair(LOG_ERR, std::string("extweb \t\tError! x=5\n")));
    EXPECT_EQ(g_lines[1], std::make_pair(LOG_WARNING, std::string("extweb Warning! w\n")));
    EXPECT_EQ(g_lines[2], std::make_pair(LOG_DEBUG, std::string("extweb \thttp://h/a%20b\n")));
    // A level of 0 silences every message.
    g_logLevel = 0;
    logMessage(0x4, 0, "off\n");
    EXPECT_EQ(g_lines.size(), 3u);
    g_logLevel = oldLevel;
    setLogSink(old);

    // logIndent stores its argument clamped to 0..32 and returns the previous value: 40 is stored
    // as 32, which the next call returns, and -5 is stored as 0. g_logIndent is left at 0.
    g_logIndent = 0;
    EXPECT_EQ(logIndent(40), 0);
    EXPECT_EQ(logIndent(0), 32);
    g_logIndent = 2;
    EXPECT_EQ(logIndent(-5), 2);
    EXPECT_EQ(logIndent(0), 0);
}

// ---- OpenSSL helpers ----------------------------------------------------------------------

TEST(OsslHelpers, IsDerTlvTable) {
    // isDerTlv accepts a tag and length whose content fits, trailing bytes allowed. A tag argument
    // of 0 accepts any tag, indefinite length is accepted with its end marker, and a multi-byte
    // tag compares as the number of its bytes (1F 81 00 is 0x1F8100).
    struct {
        std::string data;
        unsigned tag;
        bool want;
    } cases[] = {
        {bytes({0x30, 3, 2, 1, 5}), 0x30, true},
        {bytes({0x30, 3, 2, 1, 5, 9, 9}), 0x30, true},
        {bytes({0x30, 5, 2, 1}), 0x30, false},
        {bytes({0x30, 0x80, 2, 1, 5, 0, 0}), 0x30, true},
        {bytes({0x31, 3, 2, 1, 5}), 0x30, false},
        {bytes({0x31, 3, 2, 1, 5}), 0, true},
        {bytes({0x1F, 0x81, 0x00, 1, 7}), 0x1F8100, true},
        {bytes({0x1F, 0x81}), 0, false},
        {bytes({0x00, 0}), 0, false},
        {bytes({0x30}), 0, false},
        {bytes({0x30, 0x82, 0x01}), 0, false},
        {bytes({0x30, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 0, false},
        {bytes({0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0, false},
        {"MIIB", 0x30, false},
    };
    // Refused rows include a content longer than the data, tag byte 0, cut headers, a nine-byte
    // length field, an eight-byte length past the data, and base64 text.
    for (const auto& c : cases)
        EXPECT_EQ(isDerTlv(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<unsigned>(c.data.size()), c.tag),
                  c.want) << testing::PrintToString(c.data);
}

TEST(OsslHelpers, EncodersAgreeWithOpenSsl) {
    std::vector<uint8_t> out;
    // Integers are written in minimal two's complement: -1 is the single byte FF, and 128 needs a
    // leading 00 to stay positive.
    ASSERT_TRUE(encodeDerInteger(-1, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes({2, 1, 0xFF}));
    ASSERT_TRUE(encodeDerInteger(128, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes({2, 2, 0, 0x80}));
    // Dotted OIDs only: 1.2 packs into 0x2A, and 840 and 113549 use base-128 continuation bytes.
    ASSERT_TRUE(encodeDerOid("1.2.840.113549", &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes({6, 6, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}));
    // A name instead of dotted digits fails and leaves nothing on OpenSSL's error queue.
    EXPECT_FALSE(encodeDerOid("sha1", &out));
    EXPECT_EQ(ERR_peek_error(), 0u);
    std::vector<uint8_t> content(300, 7);
    ASSERT_TRUE(derEncodeSequence(content, &out));
    // 300 content bytes need the two-byte long form of the length: 0x82, then 0x012C = 300.
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), bytes({0x30, 0x82, 0x01, 0x2C}));
    size_t header = 0;
    long length = 0;
    // The content range is the 4-byte header and the 300-byte length.
    ASSERT_TRUE(getDerContentRange(out, &header, &length));
    EXPECT_EQ(header, 4u);
    EXPECT_EQ(length, 300);
    // With one content byte missing the range call throws, while empty input returns false.
    out.pop_back();
    EXPECT_THROW(getDerContentRange(out, &header, &length), StlCryptoException);
    EXPECT_FALSE(getDerContentRange({}, &header, &length));
    ASSERT_TRUE(derEncodeWithTag(4, V_ASN1_UNIVERSAL, {1, 2}, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes({4, 2, 1, 2}));

    // A digest name becomes an AlgorithmIdentifier holding the SHA-256 OID.
    X509_ALGOR* alg = newAlgorithmIdentifier("sha256");
    std::string oid;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    ASSERT_TRUE(asn1ObjectToOid(obj, &oid));
    EXPECT_EQ(oid, "2.16.840.1.101.3.4.2.1");
    unsigned char* der = nullptr;
    // 13 bytes: a 2-byte SEQUENCE header around an 11-byte OID (2 header bytes and 9 content
    // bytes).
    int n = i2d_X509_ALGOR(alg, &der);
    EXPECT_EQ(n, 2 + 11);  // SEQUENCE { OID } without parameters
    OPENSSL_free(der);
    X509_ALGOR_free(alg);
    // An unknown name throws instead of returning null.
    EXPECT_THROW(newAlgorithmIdentifier("no-such-algorithm"), StlCryptoException);
}

TEST(OsslHelpers, TimesAndDates) {
    // An ASN1_TIME set from a GeneralizedTime string must convert to the same six fields and to
    // seconds since the Unix epoch.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_new(), ASN1_TIME_free);
    ASSERT_TRUE(ASN1_TIME_set_string(t.get(), "20491231235958Z"));
    DatePoint d = 0;
    ASSERT_TRUE(asn1TimeToDate(t.get(), &d));
    int f[6];
    dateToFields(d, f);
    EXPECT_EQ(std::vector<int>(f, f + 6), (std::vector<int>{2049, 12, 31, 23, 59, 58}));
    EXPECT_EQ(dateToTimeT(d), 2524607998);
    EXPECT_FALSE(asn1TimeToDate(nullptr, &d));
    DatePoint a = 0, b = makeDate(2000, 1, 1), neg = -1;
    EXPECT_EQ(compareDates(&a, &b), -1);
    EXPECT_EQ(compareDates(&b, &a), 1);
    EXPECT_EQ(compareDates(&b, &b), 0);
    // -1 compares above 2000-01-01, so compareDates does not simply order the raw tick values.
    EXPECT_EQ(compareDates(&neg, &b), 1);
}

// Each pointer is deleted through Base*, so the virtual destructor reaches Counted's, which counts
// each deletion.
TEST(OsslHelpers, ClearOwnedPointerListDeletesThroughTheBase) {
    struct Base {
        virtual ~Base() = default;
    };
    struct Counted : Base {
        explicit Counted(int* n) : count(n) {}
        ~Counted() override { ++*count; }
        int* count;
    };
    int destroyed = 0;
    std::list<Base*> list{new Counted(&destroyed), new Counted(&destroyed), new Counted(&destroyed)};
    // All three are deleted and the list is left empty.
    clearOwnedPointerList(list);
    EXPECT_EQ(destroyed, 3);
    EXPECT_TRUE(list.empty());
    // A second call on the empty list deletes nothing more.
    clearOwnedPointerList(list);
    EXPECT_EQ(destroyed, 3);
}
