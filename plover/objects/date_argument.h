#pragma once

#include <json/json.h>

#include "host/args.h"

namespace plover {

// A check time from the page: the date object form {"date": {"year", "month", "day", "hour",
// "minute", "second"}} or the text form {"date": "YYYY-MM-DD hh:mm:ss"} ('T' instead of the
// blank, and a bare text, also do). Anything that does not name a real calendar time is
// invalid_args: a check must never fall back to "now" on a typo.
DateFields checkTimeArgument(const Json::Value& value);

}  // namespace plover
