#pragma once
// The one way out to the browser. Add-in objects raise events on threads of their own, so every
// frame (and every run of chunk frames that carries one reply) is written under one lock; the
// lock is recursive because a chunked reply writes its chunks from inside its own send.

#include <mutex>
#include <string>

namespace addin {

std::recursive_mutex& outputMutex();

// Writes one frame through the shared message writer (which also logs it when the log is open).
void writeFrame(const std::string& text);
// One frame without a log line: a chunk of a long message, which is logged whole (masked).
void writeUnloggedFrame(const std::string& text);
// One line in the debug log, when it is open.
void logLine(const std::string& text);
bool logIsOpen();

}  // namespace addin
