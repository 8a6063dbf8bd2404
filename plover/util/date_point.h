#pragma once

#include <cstdint>

namespace plover {

// A date as the page reads and writes it, field by field.
struct DateFields {
    int year = 0;
    int month = 0;  // counted from 1
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The platform's date: ticks of 1/10000 s since 0001-01-01 00:00:00 (proleptic Gregorian), no
// time zone. 0 is the empty date.
using DatePoint = int64_t;

constexpr DatePoint kTicksPerSecond = 10000;
constexpr DatePoint kTicksPerDay = 864000000;
constexpr DatePoint kMaxDatePoint = 3155378975999999;  // 9999-12-31 23:59:59.9999

extern const DatePoint kUnixEpochDate;

DatePoint makeDate(int year, int month, int day);
DatePoint makeDateTime(int year, int month, int day, int hour, int minute, int second);
DatePoint currentLocalDate();
DatePoint currentUtcDate();

// Zero-based year, month and day; all six 0 for an invalid value.
void splitDatePoint(const DatePoint& d, int* year0, int* month0, int* day0, int* hour, int* minute,
                    int* second);
void splitDate(const DatePoint& d, int* year, int* month, int* day);
void splitDateTime(const DatePoint& d, int* year, int* month, int* day, int* hour, int* minute,
                   int* second);

int yearOf(const DatePoint& d);
int monthOf(const DatePoint& d);
int dayOf(const DatePoint& d);
int hourOf(const DatePoint& d);
int minuteOf(const DatePoint& d);
int secondOf(const DatePoint& d);
int dayOfYear(const DatePoint& d);
int quarterOf(const DatePoint& d);
int dayOfWeek(const DatePoint& d);  // 1 Monday .. 7 Sunday

bool isLeapYear(int year);
int daysInMonth(int year, int month);
DatePoint addMonths(const DatePoint& d, int months);

DatePoint beginOfMinute(const DatePoint& d);
DatePoint endOfMinute(const DatePoint& d);
DatePoint beginOfHour(const DatePoint& d);
DatePoint endOfHour(const DatePoint& d);
DatePoint beginOfDay(const DatePoint& d);
DatePoint endOfDay(const DatePoint& d);
DatePoint beginOfMonth(const DatePoint& d);
DatePoint endOfMonth(const DatePoint& d);
DatePoint beginOfQuarter(const DatePoint& d);
DatePoint endOfQuarter(const DatePoint& d);
DatePoint beginOfYear(const DatePoint& d);
DatePoint endOfYear(const DatePoint& d);
DatePoint beginOfWeek(const DatePoint& d, int firstWeekday);
DatePoint endOfWeek(const DatePoint& d, int firstWeekday);
int weekOfYear(const DatePoint& d, int firstWeekday);

// A broken-down clock reading (struct tm fields) as a DatePoint. A leap second (tm_sec 60) counts
// as second 59 so that the reading still gives a date.
DatePoint dateFromTm(int tmYear, int tmMon, int tmMday, int tmHour, int tmMin, int tmSec);

}  // namespace plover
