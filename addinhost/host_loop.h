#pragma once
// Start-up and message loop of the add-in host: reads length-prefixed JSON messages from standard
// input, routes them to objects, and ends on end of input or a shutdown message.

#include <cstdint>
#include <string>

namespace addin {

// Frames longer than this are read and discarded, so the stream stays in step.
constexpr uint32_t kMaxFrameBody = 256u * 1024u * 1024u;

int runHost(int argc, char** argv);

// Copies without the leading, the trailing, or both runs of ' ' (only that character: tabs and
// line ends stay).
std::string trimLeft(const std::string& text);
std::string trimRight(const std::string& text);
std::string trim(const std::string& text);

}  // namespace addin
