/*
 * Turns a page's check-time argument into DateFields. It accepts a bare text, or an object whose
 * "date" member is either a text or an object of six integer fields. The text is read at fixed
 * positions, and every form then passes the same calendar and clock range check, which throws
 * invalid_args on any failure.
 */
#include "objects/date_argument.h"

#include "host/exceptions.h"

namespace plover {

namespace {

// The leap rule: 2024 and 2000 are leap years, while 2023 and 1900 are not, because 1900 is
// divisible by 100 but not by 400.
bool daysOk(int year, int month, int day) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gains a 29th day only in a leap year, so 2024-02-29 passes and 2023-02-29 fails.
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

void validate(const DateFields& f) {
    // Year 0 is refused, and seconds stop at 59, so a leap second of 60 is refused too.
    if (f.year < 1 || f.year > 9999 || !daysOk(f.year, f.month, f.day) || f.hour < 0 || f.hour > 23 ||
        f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59)
        throw invalid_args();
}

DateFields fromText(const std::string& s) {
    // Reads n digits starting at position at. Any non-digit throws, so "0a" as a month is refused
    // rather than read as 0.
    auto digits = [&s](size_t at, size_t n) {
        int r = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') throw invalid_args();
            r = r * 10 + (s[i] - '0');
        }
        return r;
    };
    // The separators sit at fixed positions, so each field must have its full width. For example,
    // "2020-1-01 00:00:00" puts '0' where the second '-' must be.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
        s[16] != ':')
        throw invalid_args();
    // Only a zone designator or fractional seconds may follow.
    if (s.size() > 19 && s[19] != 'Z' && s[19] != '.') throw invalid_args();
    DateFields f;
    f.year = digits(0, 4);
    f.month = digits(5, 2);
    f.day = digits(8, 2);
    f.hour = digits(11, 2);
    f.minute = digits(14, 2);
    f.second = digits(17, 2);
    return f;
}

int member(const Json::Value& object, const char* key) {
    const Json::Value& v = object[key];
    // A member that is missing, a string such as "2020", or a number outside int range such as
    // 1e12 fails isInt and is refused.
    if (!v.isInt()) throw invalid_args();
    return v.asInt();
}

}  // namespace

DateFields checkTimeArgument(const Json::Value& value) {
    DateFields f;
    if (value.isString()) {
        f = fromText(value.asString());
    } else if (value.isObject() && value.isMember("date")) {
        const Json::Value& date = value["date"];
        if (date.isString()) {
            f = fromText(date.asString());
        } else if (date.isObject()) {
            f.year = member(date, "year");
            f.month = member(date, "month");
            f.day = member(date, "day");
            f.hour = member(date, "hour");
            f.minute = member(date, "minute");
            f.second = member(date, "second");
        } else {
            throw invalid_args();
        }
    } else {
        throw invalid_args();
    }
    // This check runs for every form, so an object with month 13 is refused in the same way as the
    // text "2020-13-01 00:00:00".
    validate(f);
    return f;
}

}  // namespace plover
