#pragma once

#include <cstddef>
#include <string>

#include "byte_text.h"

namespace bytetext {

// decodeBase64 into a string for a text of many megabytes: several processors decode it at once,
// each a slice of the text into its own part of the output, which it is the first to touch. The
// bytes and the verdict are exactly those of decodeBase64.
Decoded decodeBase64Parallel(const char* text, std::size_t length, std::string& out);

// The same cut into `slices` slices of whole groups of four (the last one takes the rest), for a
// given count; what decodeBase64Parallel does once it has chosen the count. Where a slice but the
// last is not all letters (a line end, padding or a foreign character in it), the text is decoded
// on one thread instead, so such texts are judged exactly as decodeBase64 judges them.
Decoded decodeBase64InSlices(const char* text, std::size_t length, std::string& out, unsigned slices);

}  // namespace bytetext
