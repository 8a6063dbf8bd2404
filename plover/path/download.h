#pragma once

#include <cstdint>
#include <string>

namespace plover {

// One GET for an issuer certificate or a CRL: the body of a 200 answer (text that is not DER
// decoded as base64), or empty for a refused URL, a transport failure or another status.
// *elapsed receives the platform ticks the exchange took.
std::string downloadForValidation(const std::string& url, uint64_t maxBody, int64_t* elapsed);

}  // namespace plover
