#include "date.h"

Date::Date(const std::tm& tm)
    : year(tm.tm_year + 1900), month(tm.tm_mon), day(tm.tm_mday), hour(tm.tm_hour), minute(tm.tm_min),
      second(tm.tm_sec)
{
}

Date::Date(const Json::Value& json)
{
    if (!json.isObject() || !json.isMember("date"))
        return;
    // A "date" that is neither an object nor null makes the library's lookup throw, as does a
    // field it cannot read as an int; both reach the message loop like any handler error.
    const Json::Value& d = json["date"];
    const struct {
        const char* name;
        int32_t* field;
    } fields[] = {{"year", &year},   {"month", &month},   {"day", &day},
                  {"hour", &hour},   {"minute", &minute}, {"second", &second}};
    for (const auto& f : fields) {
        if (d.isMember(f.name))
            *f.field = d[f.name].asInt();
    }
}

Json::Value Date::toJSON() const
{
    Json::Value inner(Json::objectValue);
    inner["year"] = year;
    inner["month"] = month;
    inner["day"] = day;
    inner["hour"] = hour;
    inner["minute"] = minute;
    inner["second"] = second;
    Json::Value out(Json::objectValue);
    out["date"] = inner;
    return out;
}

void Date::setFields(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s)
{
    year = y;
    month = mo;
    day = d;
    hour = h;
    minute = mi;
    second = s;
}
