#pragma once

#include <string>

// The few services of the host framework that the transfer client uses, in one place.
namespace net {

// Throws the framework's fileext_exception, which the message loop answers as an error reply.
[[noreturn]] void throwTransferError(const std::string& text, int code);

// One line of the host's debug log (dropped when the log is closed).
void log(const std::string& line);

}  // namespace net
