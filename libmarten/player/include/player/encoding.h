#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Stateless text conversions between UTF-8 (std::string), UTF-32 wide text
// (std::wstring, one code point per element) and UTF-16 (std::u16string), and base64.
// Locale-independent. Malformed input never empties the whole result: what cannot be
// converted (malformed or overlong UTF-8, lone surrogates, values above U+10FFFF) is
// dropped and the rest is kept, except by the "Replacing" forms, which put U+FFFD in its
// place.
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
// UTF-16 to UTF-8 with the same rule for surrogates as Utf16ToWide.
std::string Utf16ToUtf8(const char16_t* units, size_t n);
// UTF-16 to wide text for callers that must not lose a unit: a pair becomes one element,
// every other unit (a lone surrogate included) is kept as it is.
std::wstring Utf16ToWideKeepingLone(const char16_t* units, size_t n);
// Wide text to UTF-16: a code point above U+FFFF becomes a pair, surrogate values are kept
// as units, values above U+10FFFF are dropped.
std::u16string WideToUtf16(const wchar_t* text, size_t n);
// Wide text to UTF-8 taking each element as a code point on its own: surrogate values
// are dropped even when two of them would form a pair.
std::string WideToUtf8(const std::wstring& text);
// Conversions for text whose characters must all keep their place (documents and their
// canonical forms): what cannot be converted becomes U+FFFD instead of being dropped.
// From UTF-8, a byte that cannot start a character, an overlong form, an encoded surrogate,
// a value above U+10FFFF and a sequence cut short (by the end, or by a byte that is no
// continuation, which is then read on its own) each become one U+FFFD; a byte-order mark is
// kept as U+FEFF.
std::u16string Utf8ToUtf16Replacing(const char* utf8, size_t n);
// The same in two steps, for writing straight into a block of the caller's: the number of
// units the text becomes, then the units themselves (returns the end of what was written).
size_t Utf16LengthOfUtf8Replacing(const char* utf8, size_t n);
char16_t* Utf8ToUtf16ReplacingInto(const char* utf8, size_t n, char16_t* out);
// UTF-16 to UTF-8: a pair becomes one four-byte form, a lone surrogate becomes U+FFFD and
// sets *ok to false.
std::string Utf16ToUtf8Replacing(const char16_t* units, size_t n, bool* ok = nullptr);
// Converts as much of n units as fits in `capacity` bytes, never splitting a character;
// `consumed` gets the units used. A lone surrogate stops the conversion there and sets
// `invalid`. Returns the bytes written.
size_t Utf16ToUtf8Prefix(const char16_t* units, size_t n, size_t& consumed, char* out, size_t capacity,
                         bool& invalid);
// Wide text to UTF-8, each element a code point: a surrogate value or one above U+10FFFF
// becomes U+FFFD and sets *ok to false.
std::string WideToUtf8Replacing(const std::wstring& text, bool* ok = nullptr);
// UTF-8 kept where it is valid, every invalid sequence in it replaced by U+FFFD: for texts a
// peer hands over that must be shown whatever bytes they hold.
std::string Utf8Replacing(std::string_view utf8);
// UTF-8 to wide text by the rules of Utf8ToUtf16Replacing, skipping a leading byte-order mark.
std::wstring Utf8ToWideReplacingStripBom(const std::string& utf8);

// Checked conversions, for callers that must refuse a text without an exact form rather
// than lose part of it: nullopt for malformed, cut-short or overlong UTF-8, UTF-8 of a
// surrogate or of a value above U+10FFFF, a lone surrogate in UTF-16, and a wide element
// that is no Unicode scalar value. A byte-order mark is kept. Empty text gives empty text.
std::optional<std::u16string> Utf8ToUtf16Checked(std::string_view utf8);
std::optional<std::wstring> Utf8ToWideChecked(std::string_view utf8);
std::optional<std::string> Utf16ToUtf8Checked(std::u16string_view units);
std::optional<std::string> WideToUtf8Checked(std::wstring_view text);
std::optional<std::u16string> WideToUtf16Checked(std::wstring_view text);
// Utf16ToUtf8Checked for a text too long to copy whole: the UTF-8 bytes go to `sink` in
// order, in pieces of at most 200 KiB, none for empty text. A lone surrogate throws
// utf8::invalid_utf16 (after the pieces before it were given).
void Utf16ToUtf8InPieces(std::u16string_view units, const std::function<void(const char*, size_t)>& sink);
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

// What lenient decoding makes of '=': padding (it ends a group as padding, or counts as a
// zero symbol inside the text), or one more character outside the alphabet.
enum class Base64Equals { padding, skipped };

// Lenient decoding: characters outside the alphabet are skipped, missing padding is
// accepted; a last lone symbol carries no whole byte and gives nothing.
std::string Base64DecodeBytes(const char* text, size_t n, Base64Equals equals = Base64Equals::padding);
std::string Base64Decode(const std::string& text);

// Decoding of base64 that stands at the start of a zero-terminated text followed by
// something else. CR and LF are skipped; '=' or any other character at a group boundary
// ends the base64 (success); '=' as a group's second symbol, a symbol after padding or a
// foreign character inside a group is an error (false). Decoding also ends once
// `stopAfter` bytes are written or before a group that would take the output past `cap`.
// `*written` is set on success only.
bool Base64DecodePrefix(const char* text, uint32_t stopAfter, uint8_t* out, uint64_t cap,
                        uint32_t* written);

// A byte text a page hands the component (data, a signature, a certificate, a message),
// decoded whole by the rule every host applies: CR and LF are skipped; any other character
// outside the alphabet, '=' before the last one or two characters, or a text that ends inside
// a group refuses the whole text, which then gives no bytes (as an empty text does). Units of
// wide texts outside ASCII are characters outside the alphabet.
std::string Base64DecodeWhole(const std::string& text);
std::string Base64DecodeWhole(const std::u16string& text);
std::string Base64DecodeWhole(const std::wstring& text);

// Strict decoding: only the standard alphabet, length a multiple of 4, at most two
// '=' and only at the end (the rule of Base64DecodeWhole, with no line end allowed).
// Anything else throws std::invalid_argument.
std::string Base64DecodeStrict(const std::string& text);

// How a PEM text is laid out around its base64 body: the line end written after the
// header, between body lines and before the footer; the body line width (0: the body on
// one line); and whether a line end follows the footer.
struct PemLayout {
    const char* lineEnd;
    size_t width;
    bool endsWithLineEnd;
};

// "-----BEGIN <label>-----", the body, "-----END <label>-----" in the given layout. The
// base64 form takes a body already encoded (and folds it when the layout has a width).
std::string PemFromBase64(const std::string& label, const std::string& base64, const PemLayout& layout);
std::string PemEncode(const std::string& label, const void* der, size_t n, const PemLayout& layout);

} // namespace player
