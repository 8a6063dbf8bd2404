#pragma once

#include <cstddef>
#include <string>

// Stateless text conversions between UTF-8 (std::string), UTF-32 wide text
// (std::wstring, one code point per element) and UTF-16 (std::u16string), and base64.
// Locale-independent. Malformed input never empties the whole result: what cannot be
// converted (malformed or overlong UTF-8, lone surrogates, values above U+10FFFF) is
// dropped and the rest is kept.
namespace player {

// Wide text to UTF-8. A surrogate pair held as two elements (as String::toWString
// gives it) becomes one four-byte form.
std::string WideToUtf8BmpOnly(const std::wstring& text);
// UTF-8 to wide text, skipping a leading byte-order mark.
std::wstring Utf8ToWideStripBom(const std::string& utf8);
// UTF-8 to UTF-16, skipping a leading byte-order mark.
std::u16string Utf8ToUtf16StripBom(const std::string& utf8);
// UTF-16 to UTF-8.
std::string Utf16ToUtf8Units(const std::u16string& units);
// Counted forms that keep a leading byte-order mark (as U+FEFF).
std::wstring Utf8ToWide(const char* utf8, size_t n);
std::u16string Utf8ToUtf16(const char* utf8, size_t n);
// UTF-16 to wide text; a high surrogate followed by anything but a low surrogate is
// dropped together with that unit.
std::wstring Utf16ToWide(const char16_t* units, size_t n);
// Wide text to UTF-8 taking each element as a code point on its own: surrogate values
// are dropped even when two of them would form a pair.
std::string WideToUtf8(const std::wstring& text);
// The elements before the first 0 (null gives empty text).
std::wstring WideFromCString(const wchar_t* text);
// UTF-16 of the elements before the first 0 (null gives empty text).
std::u16string U16FromWideCString(const wchar_t* text);
std::wstring CopyWide(const std::wstring& text);

// Position (0-4) of the unit among NUL, space, tab, LF, CR; 5 when it is none of them.
size_t findTrimUnit(const char16_t& unit);

// True for the 64 base64 alphabet characters and '='.
bool isBase64Symbol(char c);

// Standard alphabet, '=' padding, no line breaks.
std::string Base64EncodeBytes(const void* data, size_t n);
std::string Base64Encode(const std::string& bytes);

// Lenient decoding: characters outside the alphabet and '=' are skipped, missing
// padding is accepted.
std::string Base64DecodeBytes(const char* text, size_t n);
std::string Base64Decode(const std::string& text);

// Strict decoding: only the standard alphabet, length a multiple of 4, at most two
// '=' and only at the end. Anything else throws std::invalid_argument.
std::string Base64DecodeStrict(const std::string& text);

} // namespace player
