/*
 * Thin forwarders from the net namespace to the host framework's exception type and debug log.
 */
#include "net_support.h"

#include "core/debug_log.h"
#include "framework_exceptions.h"

namespace net {

void throwTransferError(const std::string& text, int code)
{
    throw fileext_exception(text, code);
}

void log(const std::string& line)
{
    core::debugLog(line);
}

}  // namespace net
