/*
 * Converts between calendar fields and DatePoint tick counts and derives calendar facts and period
 * bounds from them. makeDateTime turns fields into days since 0001-01-01 times kTicksPerDay plus
 * the time of day, and returns 0 for any field out of range. splitDatePoint reverses this by
 * estimating the year from the mean Gregorian year, correcting it, and then reading month and day
 * from precomputed day-of-year tables. Most other functions split a date, change some fields and
 * compose it again, so an invalid input behaves as split's all-zero fields, which is 0001-01-01.
 */
#include "util/date_point.h"

#include <ctime>

namespace plover {

namespace {

// Common-year lengths; February gains its leap day where the tables are filled and in daysInMonth.
constexpr int64_t kMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month in a common year; callers add 1 after February in leap years.
constexpr int64_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Day-of-year tables: zero-based day of month and month for each zero-based day of the year, for
// a leap and a common year.
struct DayTables {
    // 384 entries leave room beyond the at most 366 days that fill writes.
    unsigned char leapDay[384] = {};
    unsigned char leapMonth[384] = {};
    unsigned char commonDay[384] = {};
    unsigned char commonMonth[384] = {};

    DayTables() {
        fill(leapDay, leapMonth, true);
        fill(commonDay, commonMonth, false);
    }
    // q runs through every day of the year in order, so entry q holds the month and day of
    // zero-based day q.
    static void fill(unsigned char* days, unsigned char* months, bool leap) {
        int q = 0;
        for (int m = 0; m < 12; ++m) {
            int len = static_cast<int>(kMonthLengths[m]) + (leap && m == 1 ? 1 : 0);
            for (int dd = 0; dd < len; ++dd, ++q) {
                days[q] = static_cast<unsigned char>(dd);
                months[q] = static_cast<unsigned char>(m);
            }
        }
    }
};

// Built once, on first use, as a function-local static.
const DayTables& dayTables() {
    static const DayTables tables;
    return tables;
}

// The unsigned cast turns negative values into huge ones, so one compare checks 0..kMaxDatePoint.
bool valid(const DatePoint& d) { return static_cast<uint64_t>(d) <= static_cast<uint64_t>(kMaxDatePoint); }

struct Fields {
    int year0, month0, day0, hour, minute, second;
};

Fields split(const DatePoint& d) {
    Fields f{};
    splitDatePoint(d, &f.year0, &f.month0, &f.day0, &f.hour, &f.minute, &f.second);
    return f;
}

DatePoint compose(const Fields& f) {
    return makeDateTime(f.year0 + 1, f.month0 + 1, f.day0 + 1, f.hour, f.minute, f.second);
}

}  // namespace

const DatePoint kUnixEpochDate = makeDate(1970, 1, 1);

bool isLeapYear(int year) {
    // Years before 1 never count as leap years.
    if (year <= 0) return false;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1..12, because it indexes kMonthLengths directly.
int daysInMonth(int year, int month) {
    if (month == 2) return isLeapYear(year) ? 29 : 28;
    return static_cast<int>(kMonthLengths[month - 1]);
}

DatePoint makeDate(int year, int month, int day) { return makeDateTime(year, month, day, 0, 0, 0); }

DatePoint makeDateTime(int year, int month, int day, int hour, int minute, int second) {
    // The unsigned casts reject values below the range in the same compare, so year must be
    // 1..9999 and month 1..12.
    if (static_cast<unsigned>(year - 1) > 9998u || static_cast<unsigned>(month - 1) > 11u) return 0;
    if (static_cast<unsigned>(day - 1) >= static_cast<unsigned>(daysInMonth(year, month))) return 0;
    if (static_cast<unsigned>(hour) > 23u || static_cast<unsigned>(minute) > 59u ||
        static_cast<unsigned>(second) > 59u)
        return 0;
    int64_t y = year - 1;
    // y whole years have passed, with y/4 - y/100 + y/400 leap days among them. For 1970-01-01, y
    // = 1969 and days = 718685 + 492 - 19 + 4 = 719162.
    int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + kDaysBeforeMonth[month - 1] +
                   ((month > 2 && isLeapYear(year)) ? 1 : 0) + (day - 1);
    return days * kTicksPerDay + (hour * 3600 + minute * 60 + second) * kTicksPerSecond;
}

DatePoint dateFromTm(int tmYear, int tmMon, int tmMday, int tmHour, int tmMin, int tmSec) {
    // A leap second becomes second 59 so that makeDateTime does not reject it.
    if (tmSec == 60) tmSec = 59;
    // tm_year counts from 1900 and tm_mon from 0; tm_mday is already 1-based.
    return makeDateTime(tmYear + 1900, tmMon + 1, tmMday, tmHour, tmMin, tmSec);
}

DatePoint currentLocalDate() {
    time_t now = ::time(nullptr);
    struct tm tm {};
    // If the conversion fails, the result is the empty date 0.
    if (!::localtime_r(&now, &tm)) return 0;
    return dateFromTm(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

DatePoint currentUtcDate() {
    time_t now = ::time(nullptr);
    struct tm tm {};
    if (!::gmtime_r(&now, &tm)) return 0;
    return dateFromTm(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void splitDatePoint(const DatePoint& d, int* year0, int* month0, int* day0, int* hour, int* minute,
                    int* second) {
    if (!valid(d)) {
        *year0 = *month0 = *day0 = *hour = *minute = *second = 0;
        return;
    }
    int64_t s = d / kTicksPerSecond;
    *second = static_cast<int>(s % 60);
    *minute = static_cast<int>((s / 60) % 60);
    *hour = static_cast<int>((s / 3600) % 24);
    int64_t days = d / kTicksPerDay;
    // Estimates the zero-based year from 365.2425 days per year. For 719162 days, this gives 1968.
    int64_t y0 = days * 10000 / 3652425;
    // Day within the estimated year. For 719162 days, this is 719162 - 718797 = 365.
    int64_t q = days - 365 * y0 - y0 / 4 + y0 / 100 - y0 / 400;
    bool leap = isLeapYear(static_cast<int>(y0 + 1));
    // The estimate may fall one year short. In the example, 1969 is a common year and q = 365, so
    // y0 becomes 1969 and q becomes 0, which is 1970-01-01.
    if (!leap && q > 364) {
        ++y0;
        q -= 365;
    } else if (leap && q > 365) {
        ++y0;
        q -= 366;
    }
    const DayTables& t = dayTables();
    *year0 = static_cast<int>(y0);
    *month0 = leap ? t.leapMonth[q] : t.commonMonth[q];
    *day0 = leap ? t.leapDay[q] : t.commonDay[q];
}

void splitDate(const DatePoint& d, int* year, int* month, int* day) {
    int h, mi, s;
    splitDateTime(d, year, month, day, &h, &mi, &s);
}

void splitDateTime(const DatePoint& d, int* year, int* month, int* day, int* hour, int* minute,
                   int* second) {
    // Checked here so that an invalid value yields zeros rather than the 1s the increments below
    // would give.
    if (!valid(d)) {
        *year = *month = *day = *hour = *minute = *second = 0;
        return;
    }
    splitDatePoint(d, year, month, day, hour, minute, second);
    ++*year;
    ++*month;
    ++*day;
}

int yearOf(const DatePoint& d) { return valid(d) ? split(d).year0 + 1 : 0; }
int monthOf(const DatePoint& d) { return valid(d) ? split(d).month0 + 1 : 0; }
int dayOf(const DatePoint& d) { return valid(d) ? split(d).day0 + 1 : 0; }
// Invalid values give 0 through split's zeroed fields.
int hourOf(const DatePoint& d) { return split(d).hour; }
int minuteOf(const DatePoint& d) { return split(d).minute; }
int secondOf(const DatePoint& d) { return split(d).second; }

int dayOfYear(const DatePoint& d) {
    if (!valid(d)) return 0;
    Fields f = split(d);
    // Gives a 1-based day; months after February add the leap day.
    return static_cast<int>(kDaysBeforeMonth[f.month0]) +
           ((f.month0 > 1 && isLeapYear(f.year0 + 1)) ? 1 : 0) + f.day0 + 1;
}

int quarterOf(const DatePoint& d) { return valid(d) ? split(d).month0 / 3 + 1 : 0; }

int dayOfWeek(const DatePoint& d) {
    // Day 0 (0001-01-01) maps to 1, Monday; a remainder of 0 is Sunday, returned as 7.
    int w = static_cast<int>(((d / kTicksPerDay) + 1) % 7);
    return w == 0 ? 7 : w;
}

DatePoint addMonths(const DatePoint& d, int months) {
    Fields f = split(d);
    // Counts months since January of year 1, so negative offsets past that point clamp to it.
    int64_t total = static_cast<int64_t>(f.year0) * 12 + f.month0 + months;
    if (total < 0) total = 0;
    int64_t year0 = total / 12;
    if (year0 > 9998) return 0;
    f.year0 = static_cast<int>(year0);
    f.month0 = static_cast<int>(total % 12);
    int last = daysInMonth(f.year0 + 1, f.month0 + 1);
    // Keeps the day in the target month: 2023-01-31 plus 1 month gives 2023-02-28.
    if (f.day0 >= last) f.day0 = last - 1;
    return compose(f);
}

DatePoint beginOfMinute(const DatePoint& d) {
    Fields f = split(d);
    f.second = 0;
    return compose(f);
}
// Adds whole seconds only, so the result carries no sub-second ticks.
DatePoint endOfMinute(const DatePoint& d) { return beginOfMinute(d) + 59 * kTicksPerSecond; }

DatePoint beginOfHour(const DatePoint& d) {
    Fields f = split(d);
    f.minute = f.second = 0;
    return compose(f);
}
DatePoint endOfHour(const DatePoint& d) { return beginOfHour(d) + 3599 * kTicksPerSecond; }

DatePoint beginOfDay(const DatePoint& d) {
    Fields f = split(d);
    f.hour = f.minute = f.second = 0;
    return compose(f);
}
DatePoint endOfDay(const DatePoint& d) { return beginOfDay(d) + 86399 * kTicksPerSecond; }

DatePoint beginOfMonth(const DatePoint& d) {
    Fields f = split(d);
    f.day0 = f.hour = f.minute = f.second = 0;
    return compose(f);
}
DatePoint endOfMonth(const DatePoint& d) {
    Fields f = split(d);
    f.day0 = daysInMonth(f.year0 + 1, f.month0 + 1) - 1;
    f.hour = f.minute = f.second = 0;
    // Midnight of the month's last day plus 86399 s gives 23:59:59.
    return compose(f) + 86399 * kTicksPerSecond;
}

DatePoint beginOfQuarter(const DatePoint& d) {
    Fields f = split(d);
    f.month0 = f.month0 / 3 * 3;
    f.day0 = f.hour = f.minute = f.second = 0;
    return compose(f);
}
DatePoint endOfQuarter(const DatePoint& d) {
    Fields f = split(d);
    f.month0 = f.month0 / 3 * 3 + 2;
    f.day0 = daysInMonth(f.year0 + 1, f.month0 + 1) - 1;
    f.hour = f.minute = f.second = 0;
    return compose(f) + 86399 * kTicksPerSecond;
}

DatePoint beginOfYear(const DatePoint& d) {
    Fields f = split(d);
    f.month0 = f.day0 = f.hour = f.minute = f.second = 0;
    return compose(f);
}
DatePoint endOfYear(const DatePoint& d) {
    Fields f = split(d);
    f.month0 = 11;
    f.day0 = f.hour = f.minute = f.second = 0;
    // Midnight of December 1 plus 30 days and 86399 s gives December 31 23:59:59.
    return compose(f) + 30 * kTicksPerDay + 86399 * kTicksPerSecond;
}

DatePoint beginOfWeek(const DatePoint& d, int firstWeekday) {
    // No weekday outside 1..7 is ever found: the walk would end at day 0 anyway.
    if (firstWeekday < 1 || firstWeekday > 7) return 0;
    // Steps back one day at a time, at most six steps for a valid weekday.
    DatePoint day = beginOfDay(d);
    while (dayOfWeek(day) != firstWeekday && day != 0) day -= kTicksPerDay;
    return day;
}

DatePoint endOfWeek(const DatePoint& d, int firstWeekday) {
    // A week that starts near 9999-12-31 could end past the last representable date, so the end is
    // clamped.
    DatePoint end = beginOfWeek(d, firstWeekday) + 6 * kTicksPerDay + 86399 * kTicksPerSecond;
    return end > kMaxDatePoint ? kMaxDatePoint : end;
}

int weekOfYear(const DatePoint& d, int firstWeekday) {
    if (!valid(d)) return 0;
    // j is Jan 1's weekday, and k = w - j, in 1..7, is the number of days before the first week
    // start after Jan 1. For 2024 (Jan 1 a Monday) with firstWeekday 1, k = 7: Jan 7 falls in week
    // 1 and Jan 8 in week 2.
    unsigned j = static_cast<unsigned>(dayOfWeek(beginOfYear(d)));
    unsigned w = static_cast<unsigned>(firstWeekday);
    if (w <= j) w += 7;
    unsigned k = w - j;
    unsigned z = static_cast<unsigned>(dayOfYear(d) - 1);
    if (z < k) return 1;
    return static_cast<int>((z - k) / 7 + 2);
}

}  // namespace plover
