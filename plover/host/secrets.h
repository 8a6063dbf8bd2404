#pragma once

#include <string>
#include <vector>

namespace plover {

// Positions of the call parameters that carry secrets (the key password of the decrypt methods).
// They are kept out of the debug log and are not echoed back in call replies.
const std::vector<unsigned>& secretParams(const std::string& method);

}  // namespace plover
