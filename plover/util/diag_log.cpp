/*
 * Sends the library's diagnostics down two paths. logMessage keeps lines whose mask shares a bit
 * with g_logLevel, formats and prefixes them, optionally echoes them to standard output, and hands
 * them to a swappable sink that is syslog by default. logLine passes raw text to the host's
 * DebugLogSink, or drops it when none is connected. logIndent keeps a shared depth clamped to
 * 0..32.
 */
#include "util/diag_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "util/text.h"

namespace plover {

// 0 turns logMessage off for every mask.
uint32_t g_logLevel = 0;
int g_logIndent = 0;

// Declared for the test programs alone (util/tests/log_sink_seam.h).
using LogSink = void (*)(int priority, const char* line);
// Returns the previous sink; null restores syslog.
LogSink setLogSink(LogSink sink);

namespace {

DebugLogSink& debugLogSink() {
    static DebugLogSink sink;
    return sink;
}

void syslogSink(int priority, const char* line) { ::syslog(priority, "%s", line); }

LogSink g_sink = syslogSink;

// Matches the exact mask value, so combined or other bits, such as kProgress, fall back to
// LOG_DEBUG.
int priorityOf(unsigned mask) {
    switch (mask) {
    case 1: return LOG_INFO;
    case 2: return LOG_WARNING;
    case 3: return LOG_DEBUG;
    case 4: return LOG_ERR;
    default: return LOG_DEBUG;
    }
}

}  // namespace

void setDebugLogSink(DebugLogSink sink) { debugLogSink() = std::move(sink); }

void logLine(const std::string& text) {
    if (auto& sink = debugLogSink()) sink(text);
}

void logNumber(unsigned long n) { logLine(std::to_string(n)); }

bool logIsOpen() { return static_cast<bool>(debugLogSink()); }

LogSink setLogSink(LogSink sink) {
    LogSink old = g_sink;
    g_sink = sink ? sink : syslogSink;
    return old;
}

void logMessage(unsigned mask, unsigned tabs, const char* format, ...) {
    // Any shared bit enables the line. For example, level 119 passes kProgress (0x10).
    if ((mask & g_logLevel) == 0) return;
    std::string text;
    va_list args;
    va_start(args, format);
    stringPrintfV(&text, format, args);
    va_end(args);
    if (text.empty()) return;
    std::string line = "extweb ";
    line.append(tabs > 32 ? 32 : tabs, '\t');
    // The prefix applies only when the mask is exactly one of these bits.
    if (mask == logmask::kWarning) line += "Warning! ";
    else if (mask == logmask::kError) line += "Error! ";
    line += text;
    if (g_logLevel & logmask::kEcho) std::printf("%s", line.c_str());
    g_sink(priorityOf(mask), line.c_str());
}

int logIndent(int delta) {
    int previous = g_logIndent;
    if (delta == 0) return previous;
    // Summed as a long so that a large delta cannot overflow before the clamp.
    long depth = static_cast<long>(previous) + delta;
    g_logIndent = static_cast<int>(depth < 0 ? 0 : depth > 32 ? 32 : depth);
    return previous;
}

}  // namespace plover
