#pragma once

#include <cstdint>

namespace plover {

// A number of seconds from the environment variable `name`: the default when it is unset or does
// not read as a whole number from 1 to `most`, so a mistyped value never switches a bound off.
int64_t secondsSetting(const char* name, int64_t fallback, int64_t most);

}  // namespace plover
