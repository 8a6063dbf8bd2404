#pragma once

#include <string>
#include <vector>

namespace plover {

// Positions of the call parameters that carry secrets (the key password of the decrypt methods).
// They are kept out of the debug log and are not echoed back in call replies.
const std::vector<unsigned>& secretParams(const std::string& method);

}  // namespace plover

namespace plover {

// A received text that did not parse, as the debug log may hold it. The parser's verdict cannot
// be trusted to find the secrets of a broken frame, so the text is scanned leniently: the value
// of every member named like a secret (password, PIN, session, authorization), the "value" of a
// frame that writes such a property, and the whole "params" of a call whose parameters hold one
// become "***", whatever follows or is missing.
std::string maskUnparsedFrame(const std::string& text);

}  // namespace plover
