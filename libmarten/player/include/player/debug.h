#pragma once

#include "player/shared/string.h"

#include <cstdint>
#include <functional>
#include <string>

namespace player {

class Debug {
public:
    enum DetailLevel : uint8_t {
        DetailNone = 0,
    };

    struct Context {
        const char* file = nullptr;
        const char* function = nullptr;
        int line = 0;
    };

    using Sink = std::function<void(const Context&, const std::string&)>;

    // Stores the level and installs a sink that appends each message and a newline to
    // the named file (opened and closed per message; unwritable messages are dropped).
    static void setGlobal(DetailLevel level, const shared::String& fileName);

    // The process-wide level and sink (empty until setGlobal). Not synchronised.
    static DetailLevel level();
    static const Sink& sink();
};

// "/tmp/".
std::string defaultLogDirectory();

// prefix + "_x64_t" + thread id + "_" + local time as %Y%m%d%H%M%S + suffix.
std::string makeLogFileName(const std::string& prefix, const std::string& suffix);

} // namespace player
