#pragma once

#include <string>

#include "util/diag_log.h"

namespace plover {

// Creates the process-wide message writer (which takes over standard output), opens the debug
// log when its marker file is there and connects the library's debug log lines to it.
void initMessageWriter();

// The marker file whose presence switches the debug log on.
std::string debugLogPath();

// One message frame on the channel (logged when the log is open).
void writeMessage(const std::string& text);
// One frame without a log line: a chunk of a long message, which is logged whole (masked).
void writeUnloggedMessage(const std::string& text);
// One UTF-16 text as a UTF-8 log line; units that do not convert are written as their low byte.
void logU16(const std::u16string& text);
void shutdownWriter();

}  // namespace plover
