/*
 * Checks that checkTimeArgument accepts the text, bare-text and object forms with exact field
 * values. It also checks that every malformed, impossible or wrongly typed time throws
 * invalid_args.
 */
#include <gtest/gtest.h>

#include "host/exceptions.h"
#include "objects/date_argument.h"

using namespace plover;

namespace {

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    // A malformed case fails here visibly instead of silently testing an empty value.
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

}  // namespace

TEST(CheckTime, AcceptedForms) {
    const struct {
        const char* json;
        DateFields want;
    } cases[] = {
        {R"({"date": "2020-01-01 00:00:00"})", {2020, 1, 1, 0, 0, 0}},
        {R"({"date": "2024-02-29T23:59:59"})", {2024, 2, 29, 23, 59, 59}},
        {R"({"date": "2021-06-30T12:00:01Z"})", {2021, 6, 30, 12, 0, 1}},
        {R"("1999-12-31 10:20:30")", {1999, 12, 31, 10, 20, 30}},
        {R"({"date": {"year": 2020, "month": 3, "day": 4, "hour": 5, "minute": 6, "second": 7}})",
         {2020, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        DateFields got = checkTimeArgument(parse(c.json));
        // All six fields are compared as one vector, so a failure prints all of them together.
        EXPECT_EQ((std::vector<int>{got.year, got.month, got.day, got.hour, got.minute, got.second}),
                  (std::vector<int>{c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second}))
            << c.json;
    }
}

TEST(CheckTime, RefusedForms) {
    // None of these may become "check now".
    const char* cases[] = {
        R"({"date": "yesterday"})",
        R"({"date": "2020-13-01 00:00:00"})",
        R"({"date": "2023-02-29 00:00:00"})",
        R"({"date": "2020-01-01 24:00:00"})",
        R"({"date": "2020-01-01 00:00:00 garbage"})",
        R"({"date": "2020-0a-01 00:00:00"})",
        R"({"date": "0000-01-01 00:00:00"})",
        R"({"date": 5})",
        R"({"date": {"year": 2020, "month": 1, "day": 1}})",
        R"({"date": {"year": "2020", "month": 1, "day": 1, "hour": 0, "minute": 0, "second": 0}})",
        R"({"date": {"year": 1e12, "month": 1, "day": 1, "hour": 0, "minute": 0, "second": 0}})",
        R"({"when": "2020-01-01 00:00:00"})",
        R"(17)",
        R"(true)",
        R"(["2020-01-01 00:00:00"])",
    };
    for (const char* c : cases) EXPECT_THROW(checkTimeArgument(parse(c)), invalid_args) << c;
}
