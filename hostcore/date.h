#pragma once

#include <json/json.h>

#include <cstdint>
#include <ctime>

// A result record that knows how to write itself as JSON.
class ScriptableObjectBase {
public:
    virtual Json::Value toJSON() const = 0;

protected:
    ~ScriptableObjectBase() = default;
};

// A calendar date and time of day, written as {"date": {...}}. The month counts from 0, as in
// struct tm, both in memory and on the wire. No field is range-checked.
class Date : public ScriptableObjectBase {
public:
    Date() = default;
    explicit Date(const std::tm& tm);
    // Reads the {"date": {...}} form; anything else gives the all-zero date.
    explicit Date(const Json::Value& json);
    virtual ~Date() = default;

    Json::Value toJSON() const override;
    void setFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
};
