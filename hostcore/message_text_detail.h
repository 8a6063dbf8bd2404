#pragma once

// What the message-text files share among themselves and with nobody else.

#include <cstddef>

namespace msgtext {
namespace detail {

// 0: copied as it is; 1: a two-character escape; 2: a \u00XX escape; 3: the start of a sequence
// beyond ASCII.
struct ByteClasses {
    unsigned char kind[256];
    ByteClasses();
};

const ByteClasses& classes();

// Length of the run of bytes at the start of `p` that the writer copies as they are, many bytes
// at a time: long base64 and document texts are almost entirely such runs.
std::size_t plainRun(const unsigned char* p, std::size_t length);

// Below this a string value is written into the text (and, when parsing, left to the reader):
// the gain would not pay for the scan.
constexpr std::size_t kLongString = 64 * 1024;

}  // namespace detail

using detail::classes;
using detail::kLongString;
using detail::plainRun;

}  // namespace msgtext
