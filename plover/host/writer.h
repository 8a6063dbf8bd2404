#pragma once

#include <cstdint>
#include <string>

namespace plover {

// Diagnostic categories of the certificate library; 119 while the debug log is open.
extern uint32_t g_logLevel;

// Creates the process-wide message writer (which takes over standard output) and opens the debug
// log when its marker file is there.
void initMessageWriter();

// The marker file whose presence switches the debug log on.
std::string debugLogPath();

// One message frame on the channel (logged when the log is open).
void writeMessage(const std::string& text);
// One frame without a log line: a chunk of a long message, which is logged whole (masked).
void writeUnloggedMessage(const std::string& text);
void logLine(const std::string& text);
void logNumber(unsigned long n);
// One UTF-16 text as a UTF-8 log line; units that do not convert are written as their low byte.
void logU16(const std::u16string& text);
bool logIsOpen();
void shutdownWriter();

}  // namespace plover
