/*
 * Tests how Date converts between a std::tm, explicit fields and a JSON object held under the
 * "date" key. The std::tm case shows the year gaining 1900 (123 gives 2023) while the zero-based
 * month stays as given (11 stays 11). Reading fills missing or unusable fields with zero, and
 * unreadable values throw.
 */
#include <gtest/gtest.h>

#include "date.h"
#include "json_parse.h"

namespace {

using testjson::parse;

TEST(Date, FromTmKeepsZeroBasedMonth)
{
    std::tm tm{};
    tm.tm_year = 123;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    Date d(tm);
    EXPECT_EQ(d.toJSON(), parse(R"({"date": {"year": 2023, "month": 11, "day": 31,
                                             "hour": 23, "minute": 59, "second": 59}})"));
}

TEST(Date, RoundTripsThroughJson)
{
    Date d;
    d.setFields(2024, 2, 5, 14, 7, 9);
    Date back(d.toJSON());
    EXPECT_EQ(back.toJSON(), d.toJSON());
    EXPECT_EQ(back.month, 2);
}

// Fractions truncate toward zero (1.9 gives 1, -0.5 gives 0), true reads as 1 and null as 0. A
// top-level key other than "date", an array, or a null date leaves every field zero.
TEST(Date, ReadsPartialAndForeignForms)
{
    struct Case {
        const char* json;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {R"({"date": {"year": 2024}})", 2024, 0, 0, 0, 0, 0},
        {R"({"date": {"month": 1.9}})", 0, 1, 0, 0, 0, 0},
        {R"({"date": {"day": true, "hour": null, "second": -0.5}})", 0, 0, 1, 0, 0, 0},
        {R"({"time": {"year": 2000}})", 0, 0, 0, 0, 0, 0},
        {R"([])", 0, 0, 0, 0, 0, 0},
        {R"({"date": null})", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Date d(parse(c.json));
        EXPECT_EQ(d.year, c.year);
        EXPECT_EQ(d.month, c.month);
        EXPECT_EQ(d.day, c.day);
        EXPECT_EQ(d.hour, c.hour);
        EXPECT_EQ(d.minute, c.minute);
        EXPECT_EQ(d.second, c.second);
    }
}

TEST(Date, UnreadableFieldsThrow)
{
    EXPECT_ANY_THROW(Date(parse(R"({"date": {"year": "2024"}})")));
    // 1e12 is refused by throwing rather than being clamped the way an int argument getter clamps.
    EXPECT_ANY_THROW(Date(parse(R"({"date": {"year": 1e12}})")));
    EXPECT_ANY_THROW(Date(parse(R"({"date": 5})")));
}

}  // namespace
