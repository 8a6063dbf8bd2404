/*
 * Reads a positive bound in seconds from the environment and falls back on the default for any
 * text that is not a plain decimal in range.
 */
#include "util/settings.h"

#include <cerrno>
#include <cstdlib>

namespace plover {

int64_t secondsSetting(const char* name, int64_t fallback, int64_t most) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    // Cleared first, so that an ERANGE means this strtoll overflowed.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > most) return fallback;
    return static_cast<int64_t>(value);
}

}  // namespace plover
