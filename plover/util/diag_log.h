#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace plover {

// Diagnostic categories of the certificate library (logmask below); the host sets 119 while its
// debug log is open.
extern uint32_t g_logLevel;

// The debug log file belongs to the host (its message writer keeps it); the library writes its
// lines here and the host connects them at start-up, once the log is open. Until then, and in
// programs that never connect one, lines are dropped and logIsOpen() is false.
using DebugLogSink = std::function<void(const std::string& line)>;
void setDebugLogSink(DebugLogSink sink);
void logLine(const std::string& text);
void logNumber(unsigned long n);
bool logIsOpen();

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

}  // namespace plover
