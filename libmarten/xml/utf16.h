#pragma once

#include <cstddef>
#include <string>

#include "player/encoding.h"

// The XML layer's text conversions, from libmarten's codecs: what cannot be
// converted becomes U+FFFD, so that no character of a document moves.
namespace marten_xml {

// UTF-8 from libxml2 to UTF-16 units; characters above U+FFFF become surrogate
// pairs. Malformed sequences (libxml2 never produces them) become U+FFFD.
inline std::u16string Utf8ToUtf16(const char* data, size_t size) { return player::Utf8ToUtf16Replacing(data, size); }
inline std::u16string Utf8ToUtf16(const std::string& utf8) { return Utf8ToUtf16(utf8.data(), utf8.size()); }
// The same in two steps, for writing straight into a block of the caller's:
// the number of units the text becomes, then the units themselves (returns
// the end of what was written).
inline size_t Utf16LengthOfUtf8(const char* data, size_t size) {
    return player::Utf16LengthOfUtf8Replacing(data, size);
}
inline char16_t* Utf8ToUtf16Into(const char* data, size_t size, char16_t* out) {
    return player::Utf8ToUtf16ReplacingInto(data, size, out);
}
// The whole of a text buffer written into `out` (room for
// Utf16LengthOfUtf8 units) a slice at a time, each slice's memory given back
// once converted, so that the text and its UTF-16 form are not both held
// whole. Returns the end of what was written.
class TextBuffer;
char16_t* MoveUtf8IntoUtf16(TextBuffer& utf8, char16_t* out);

// UTF-16 to UTF-8; a surrogate pair becomes one four-byte sequence. A lone
// surrogate cannot be encoded: *ok is set to false and it becomes U+FFFD.
inline std::string Utf16ToUtf8(const std::u16string& text, bool* ok = nullptr) {
    return player::Utf16ToUtf8Replacing(text.data(), text.size(), ok);
}

// Converts as much of n UTF-16 units as fits in `capacity` bytes, never
// splitting a character; `consumed` gets the units used. A lone surrogate
// stops the conversion there and sets `invalid`. Returns the bytes written.
inline size_t Utf16ToUtf8Some(const char16_t* in, size_t n, size_t& consumed, char* out, size_t capacity,
                              bool& invalid) {
    return player::Utf16ToUtf8Prefix(in, n, consumed, out, capacity, invalid);
}

// 32-bit wide text to UTF-8; values that are no character become U+FFFD.
inline std::string WideToUtf8(const std::wstring& text, bool* ok = nullptr) {
    return player::WideToUtf8Replacing(text, ok);
}
// Back, skipping a leading byte-order mark.
inline std::wstring Utf8ToWide(const std::string& utf8) { return player::Utf8ToWideReplacingStripBom(utf8); }

}  // namespace marten_xml
