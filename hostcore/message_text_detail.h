#pragma once

// What the message-text files share among themselves and with nobody else.

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Where the bytes of a string that take a two-character escape stand, when it has no other kind
// of escape: its escaped form is then read from it through these lists rather than copied.
struct SparseEscapes {
    std::vector<std::uint32_t> at;     // the positions of those bytes, in order
    std::vector<std::uint32_t> heavy;  // which of them (indices into `at`) are a quote or a backslash
};

// One pass over a long string: returns its escaped length and, when every byte it escapes takes a
// two-character escape and there are at most `most` of them (and the string's positions fit 32
// bits), sets `sparse` and fills `escapes`; otherwise leaves `escapes` empty.
std::size_t scanLong(const char* text, std::size_t length, std::size_t most, SparseEscapes& escapes, bool& sparse);

// Below this a string value is written into the text (and, when parsing, left to the reader):
// the gain would not pay for the scan.
constexpr std::size_t kLongString = 64 * 1024;

}  // namespace detail

using detail::classes;
using detail::kLongString;
using detail::plainRun;
using detail::scanLong;
using detail::SparseEscapes;

}  // namespace msgtext
