// What the library takes from the host for its trace lines, without the message writer.
#include <cstdint>
#include <string>

namespace plover {
uint32_t g_logLevel = 0;
void logLine(const std::string&) {}
}  // namespace plover
