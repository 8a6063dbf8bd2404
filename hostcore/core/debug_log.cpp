/*
 * Keeps one process-wide sink in a function-local static; debugLog passes each line to it only
 * while one is set.
 */
#include "core/debug_log.h"

#include <utility>

namespace core {

namespace {
std::function<void(const std::string&)>& sinkSlot() {
    static std::function<void(const std::string&)> sink;
    return sink;
}
}  // namespace

void setDebugLogSink(std::function<void(const std::string&)> sink) { sinkSlot() = std::move(sink); }

void debugLog(const std::string& line) {
    auto& sink = sinkSlot();
    if (sink) sink(line);
}

}  // namespace core
