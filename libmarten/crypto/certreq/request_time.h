#pragma once
// Time values of the library: FILETIME ticks (100 ns since 1601-01-01 UTC)
// and SYSTEMTIME records, computed without the provider.

#include <cstdint>

#include "crypto/certreq/csp_function_table.h"

namespace certreq {

struct TimeFields {
    uint16_t year, month, day, hour, minute, second, milliseconds, weekday;
};

void CurrentFileTimeTicks(uint64_t& ticks);
void TicksToTimeFields(uint64_t ticks, TimeFields& fields);
void TimeFieldsToSystemTime(uint64_t ticks, SYSTEMTIME& time);
void GetCurrentSystemTime(SYSTEMTIME& time);
// False, and nothing written, for a field out of range or a year before 1601.
bool TimeFieldsToTicks(const TimeFields& fields, uint64_t& ticks);
bool SystemTimeRecordToFileTime(const SYSTEMTIME& time, uint64_t& ticks);
// Mode 1: the time unchanged; mode 2: moved by whole calendar years. Sets the
// library code (1 for a bad mode or year 0, 22 when the provider cannot
// convert).
SYSTEMTIME AddYearsToSystemTime(const SYSTEMTIME* time, int mode, int years);
// A local date and time (the process's time zone, daylight saving decided by
// the zone's rules) to UTC; day of week and milliseconds are kept. False, and
// nothing written, for a date that does not exist, a local time the zone's
// clocks skip (the gap when summer time starts), or a UTC year outside
// 1601-9999.
bool LocalTimeToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc);

}  // namespace certreq
