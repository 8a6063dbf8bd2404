#pragma once

#include <functional>
#include <string>

namespace core {

// The core library does not own the host's debug log; the host installs a sink once at start-up.
// Until then (and in programs that never install one) debugLog() drops its line.
void setDebugLogSink(std::function<void(const std::string&)> sink);
void debugLog(const std::string& line);

}  // namespace core
