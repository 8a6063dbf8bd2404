#pragma once

#include <cstdint>

namespace plover {

// The diagnostic mask lives with the message writer (g_logLevel); these are its categories.
namespace logmask {
constexpr unsigned kInfo = 0x1;
constexpr unsigned kWarning = 0x2;
constexpr unsigned kError = 0x4;
constexpr unsigned kProgress = 0x10;
constexpr unsigned kDetail = 0x20;
constexpr unsigned kNetwork = 0x40;
constexpr unsigned kEcho = 0x8000000;  // every written line also goes to standard output
}  // namespace logmask

extern int g_logIndent;

// One line "extweb" + blank + tabs + prefix + text to syslog when mask meets g_logLevel. The
// callers' formats carry their own line end.
void logMessage(unsigned mask, unsigned tabs, const char* format, ...) __attribute__((format(printf, 3, 4)));
// 0 reads the depth; any other delta moves it within 0..32 and returns the previous depth.
int logIndent(int delta);

// Where logMessage sends its lines; syslog unless a test replaces it.
using LogSink = void (*)(int priority, const char* line);
LogSink setLogSink(LogSink sink);

}  // namespace plover
