#pragma once

#include <cstddef>
#include <string>

namespace marten_xml {

// UTF-8 from libxml2 to UTF-16 units; characters above U+FFFF become surrogate
// pairs. Malformed sequences (libxml2 never produces them) become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& utf8);
std::u16string Utf8ToUtf16(const char* data, size_t size);
// The same in two steps, for writing straight into a block of the caller's:
// the number of units the text becomes, then the units themselves (returns
// the end of what was written).
size_t Utf16LengthOfUtf8(const char* data, size_t size);
char16_t* Utf8ToUtf16Into(const char* data, size_t size, char16_t* out);
// The whole of a text buffer written into `out` (room for
// Utf16LengthOfUtf8 units) a slice at a time, each slice's memory given back
// once converted, so that the text and its UTF-16 form are not both held
// whole. Returns the end of what was written.
class TextBuffer;
char16_t* MoveUtf8IntoUtf16(TextBuffer& utf8, char16_t* out);

// UTF-16 to UTF-8; a surrogate pair becomes one four-byte sequence. A lone
// surrogate cannot be encoded: *ok is set to false and it becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text, bool* ok = nullptr);

// Converts as much of n UTF-16 units as fits in `capacity` bytes, never
// splitting a character; `consumed` gets the units used. A lone surrogate
// stops the conversion there and sets `invalid`. Returns the bytes written.
size_t Utf16ToUtf8Some(const char16_t* in, size_t n, size_t& consumed, char* out, size_t capacity,
                       bool& invalid);

// 32-bit wide text to UTF-8; values that are no character become U+FFFD.
std::string WideToUtf8(const std::wstring& text, bool* ok = nullptr);
std::wstring Utf8ToWide(const std::string& utf8);

}  // namespace marten_xml
