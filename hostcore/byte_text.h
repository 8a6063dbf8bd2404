#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Byte texts that a page hands a host (base64 data, byte-block parameters, file blocks) are
// decoded whole or refused, never used in part: data cut short at a stray character would be
// signed, verified, encrypted or written as if it were all.
//
// The rule: CR and LF are skipped wherever they stand; every other character is one of the 64
// letters of the standard alphabet, except that '=' may close the text as its last one or two
// characters, completing the last group of four. So the letters form whole groups of four. An
// empty text (or one of line ends only) is no bytes.
namespace bytetext {

enum class Refusal {
    none,
    foreignCharacter,  // outside the alphabet: a space, tab, NUL, '!', anything from 0x80 on
    misplacedPadding,  // '=' before the end of the text, or in a group's first two places
    unfinishedGroup,   // the text ends inside a group of four
};

struct Decoded {
    std::size_t bytes = 0;  // written at the output
    Refusal refusal = Refusal::none;
    explicit operator bool() const { return refusal == Refusal::none; }
};

// What `out` must hold to decode `length` characters: the fast paths store a whole word per group.
inline std::size_t decodedCapacity(std::size_t length) { return length / 4 * 3 + 3; }

// Decodes into `out` (decodedCapacity(length) bytes). `out` may start at or before `text` in the
// same memory: nothing is written past a character not yet read. On refusal the bytes at `out`
// are unspecified.
Decoded decodeBase64(const char* text, std::size_t length, unsigned char* out);
Decoded decodeBase64(const char16_t* text, std::size_t length, unsigned char* out);

// The same into `out`, resized to the bytes; empty on refusal.
Decoded decodeBase64(const char* text, std::size_t length, std::string& out);
Decoded decodeBase64(const char16_t* text, std::size_t length, std::string& out);

// Decodes a text of many megabytes through a small buffer: the whole text is checked first (as
// decodeBase64 judges it), then decoded a piece at a time into the `room` bytes at `buffer`, each
// piece's bytes handed to `take(bytes, count)` before the next is decoded. Nothing is handed over
// from a text that is refused. The verdict, and the number of bytes handed over, are
// decodeBase64's. `room` is at least kLeastPieceRoom.
inline constexpr std::size_t kLeastPieceRoom = 64;
Decoded decodeBase64InPieces(const char* text, std::size_t length, unsigned char* buffer, std::size_t room,
                             const std::function<void(const unsigned char*, std::size_t)>& take);

}  // namespace bytetext
