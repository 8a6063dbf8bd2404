#pragma once
// Start-up and message loop of the add-in host: reads length-prefixed JSON messages from standard
// input, routes them to objects, and ends on end of input or a shutdown message.

#include <cstdint>

namespace addin {

// Frames longer than this are read and discarded, so the stream stays in step.
constexpr uint32_t kMaxFrameBody = 256u * 1024u * 1024u;

int runHost(int argc, char** argv);

}  // namespace addin
