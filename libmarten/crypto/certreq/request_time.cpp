// Time values of the library, computed in 64-bit arithmetic.

#include "crypto/certreq/request_time.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "crypto/certreq/library.h"

namespace certreq {

namespace {
// Ticks are 100 ns units, so there are 10^7 ticks in a second and 86400 times that in a day.
// kUnixEpochTicks is the tick count at 1970-01-01 00:00 UTC; the tests confirm it by turning it
// back into that date.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 864000000000;
constexpr int64_t kUnixEpochTicks = 116444736000000000;

// Gregorian rule: 2024 and 2000 are leap years, 2023 and 1900 are not.
bool IsLeapYear(int64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// The month must already be 1..12, because it indexes the table directly.
int DaysInMonth(int64_t year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}
}  // namespace

void CurrentFileTimeTicks(uint64_t& ticks) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Whole seconds since 1970 plus the epoch offset, plus microseconds at 10 ticks each.
    ticks = static_cast<uint64_t>(static_cast<int64_t>(now.tv_sec) * kTicksPerSecond +
                                  kUnixEpochTicks + static_cast<int64_t>(now.tv_usec) * 10);
}

void TicksToTimeFields(uint64_t ticks, TimeFields& f) {
    const int64_t t = static_cast<int64_t>(ticks);
    f.milliseconds = static_cast<uint16_t>((t % kTicksPerSecond) / 10000);
    // This is the count of days since 1601-01-01. It drives both the weekday and the calendar
    // date.
    const int64_t days = t / kTicksPerDay;
    const int64_t secondOfDay = t / kTicksPerSecond - days * 86400;
    f.hour = static_cast<uint16_t>(secondOfDay / 3600);
    f.minute = static_cast<uint16_t>((secondOfDay % 3600) / 60);
    f.second = static_cast<uint16_t>(secondOfDay % 60);
    // Day 0, 1601-01-01, is a Monday, so adding 1 makes Sunday 0, the same numbering as struct tm.
    f.weekday = static_cast<uint16_t>((days + 1) % 7);
    // Worked example for ticks 0: d = 28188, y = 76, yd = 429, m = 14, so the month is 1, the year
    // is 76 + 1525 = 1601, and the day is 429 - 428 = 1.
    const int64_t d = days + 28188 + (3 * ((4 * days + 1227) / 146097) + 3) / 4;
    const int64_t y = (20 * d - 2442) / 7305;
    const int64_t yd = d - (y * 1461) / 4;
    const int64_t m = (64 * yd) / 1959;
    // Months are counted from March. An m of 14 or 15 is January or February of the following
    // year, which is why the year gains one in that branch.
    if (m < 14) {
        f.month = static_cast<uint16_t>(m - 1);
        f.year = static_cast<uint16_t>(y + 1524);
    } else {
        f.month = static_cast<uint16_t>(m - 13);
        f.year = static_cast<uint16_t>(y + 1525);
    }
    f.day = static_cast<uint16_t>(yd - (1959 * m) / 64);
}

void TimeFieldsToSystemTime(uint64_t ticks, SYSTEMTIME& time) {
    TimeFields f;
    TicksToTimeFields(ticks, f);
    // The initializer follows SYSTEMTIME's field order: year, month, day of week, day, then the
    // time fields.
    time = {f.year, f.month, f.weekday, f.day, f.hour, f.minute, f.second, f.milliseconds};
}

void GetCurrentSystemTime(SYSTEMTIME& time) {
    uint64_t ticks = 0;
    CurrentFileTimeTicks(ticks);
    TimeFieldsToSystemTime(ticks, time);
}

bool TimeFieldsToTicks(const TimeFields& f, uint64_t& ticks) {
    // The month range is checked before DaysInMonth runs, because || stops at the first true test.
    // A month of 0 or 13 therefore never indexes the table. On any refusal, ticks is left
    // unwritten.
    if (f.milliseconds > 999 || f.second > 59 || f.minute > 59 || f.hour > 23 || f.month < 1 ||
        f.month > 12 || f.year <= 1600 || f.day < 1 || f.day > DaysInMonth(f.year, f.month))
        return false;
    int64_t m, y;
    // January and February are counted as months 13 and 14 of the previous year, so a leap day
    // falls at the end of a counted year.
    if (f.month > 2) {
        m = f.month + 1;
        y = f.year;
    } else {
        m = f.month + 13;
        y = f.year - 1;
    }
    // Worked example for 1601-01-01: m = 14 and y = 1600, so days = 1 + 584400 - 12 + 428 - 584817
    // = 0, and ticks is 0.
    const int64_t days =
        f.day + (y * 36525) / 100 - (3 * (y / 100) + 3) / 4 + (1959 * m) / 64 - 584817;
    ticks = static_cast<uint64_t>(
        ((((days * 24 + f.hour) * 60 + f.minute) * 60 + f.second) * 1000 + f.milliseconds) *
        10000);
    return true;
}

bool SystemTimeRecordToFileTime(const SYSTEMTIME& t, uint64_t& ticks) {
    // The record's day of week is not used. The last field is set to 0 only to fill TimeFields.
    TimeFields f{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, 0};
    return TimeFieldsToTicks(f, ticks);
}

SYSTEMTIME AddYearsToSystemTime(const SYSTEMTIME* time, int mode, int years) {
    SYSTEMTIME result{};
    RunStep([&] {
        // On any failure the result stays zero-filled; the code is left to RunStep's record. mode
        // 0 is refused before any conversion, but any other bad mode only after the provider has
        // converted the time, so a bad time reports 22 first.
        if (mode == 0 || !time) Fail(1);
        const CspFunctionTable& fn = State().fn;
        if (!fn.SystemTimeToFileTime || !fn.FileTimeToSystemTime) Fail(22);
        FILETIME ft{};
        if (!fn.SystemTimeToFileTime(time, &ft)) Fail(22);
        if (mode != 1 && mode != 2) Fail(1);
        if (mode == 2 && years != 0) {
            uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
            // Each step adds the length of the year whose February the step crosses. For example,
            // 2023-03-01 plus one year uses 2024 (366 days) and lands on 2024-03-01, while
            // 2024-01-15 plus one year also uses 2024 and lands on 2025-01-15.
            const bool forward = years > 0;
            const int64_t step = forward ? 1 : -1;
            int64_t year = time->wYear;
            if (forward && time->wMonth > 2) ++year;
            if (!forward && time->wMonth <= 2) --year;
            // For 29 February the crossing starts one year on: 2024-02-29 plus one year adds 365
            // days, the length of 2025, and gives 2025-02-28.
            if (time->wMonth == 2 && time->wDay == 29) year += step;
            for (int64_t n = forward ? years : -static_cast<int64_t>(years); n > 0; --n) {
                // Going backwards, the year counter can reach 0, which has no length here, so the
                // step is refused with code 1.
                if (year == 0) Fail(1);
                const uint64_t span = static_cast<uint64_t>(IsLeapYear(year) ? 366 : 365) *
                                      static_cast<uint64_t>(kTicksPerDay);
                ticks = forward ? ticks + span : ticks - span;
                year += step;
            }
            ft.dwLowDateTime = static_cast<DWORD>(ticks);
            ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        }
        if (!fn.FileTimeToSystemTime(&ft, &result)) Fail(22);
    });
    return result;
}

bool LocalTimeToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
    // mktime would roll an impossible date (31 February, month 13) over into another one.
    uint64_t ticks = 0;
    // The fields are checked first, so an impossible date such as 31 February is refused before
    // mktime can roll it over. The ticks themselves are not used.
    if (!SystemTimeRecordToFileTime(local, ticks)) return false;
    struct tm t {};
    t.tm_year = local.wYear - 1900;
    t.tm_mon = local.wMonth - 1;
    t.tm_mday = local.wDay;
    t.tm_hour = local.wHour;
    t.tm_min = local.wMinute;
    t.tm_sec = local.wSecond;
    t.tm_isdst = -1;  // the zone's rules decide, so summer dates are right
    const struct tm asked = t;
    time_t calendar = mktime(&t);
    // A time the clocks skip when they go forward (02:30 on the night summer time starts) does
    // not exist there: mktime moves it by the gap instead of refusing it.
    if (t.tm_year != asked.tm_year || t.tm_mon != asked.tm_mon || t.tm_mday != asked.tm_mday ||
        t.tm_hour != asked.tm_hour || t.tm_min != asked.tm_min || t.tm_sec != asked.tm_sec)
        return false;
    struct tm u {};
    // Four digits at most: the time is written as a GeneralizedTime.
    if (!gmtime_r(&calendar, &u) || u.tm_year + 1900 < 1601 || u.tm_year + 1900 > 9999) return false;
    // Only the date and the time of day are written. utc keeps the day of week and milliseconds
    // the caller put there, so the caller must fill them in beforehand.
    utc.wYear = static_cast<uint16_t>(u.tm_year + 1900);
    utc.wMonth = static_cast<uint16_t>(u.tm_mon + 1);
    utc.wDay = static_cast<uint16_t>(u.tm_mday);
    utc.wHour = static_cast<uint16_t>(u.tm_hour);
    utc.wMinute = static_cast<uint16_t>(u.tm_min);
    utc.wSecond = static_cast<uint16_t>(u.tm_sec);
    return true;
}

}  // namespace certreq
