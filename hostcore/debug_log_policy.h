#pragma once

#include <initializer_list>
#include <string>

namespace debuglog {

// Opens `path` for the debug log only when it is an existing regular file (not a link) owned by
// the running user with no group or other permissions; truncates it. Returns a descriptor or -1.
int openMarkedLog(const std::string& path);

// Removes secrets from a log line before it is written: in a JSON message the values of members
// named like passwords, PINs, session or authorization headers, and the positional parameters
// registered for a method; in plain text the value after such a name.
std::string redact(const std::string& line);

// Declares that parameters `indexes` (0-based) of calls to `method` carry secrets.
void registerSecretParams(const std::string& method, std::initializer_list<unsigned> indexes);

}  // namespace debuglog
