#pragma once

#include <cstdarg>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace plover {

// UTF-16 that cannot be encoded (a lone surrogate). Deliberately not a framework error: inside a
// method handler it is reported as "Unknown error".
class text_conversion_error : public std::runtime_error {
public:
    text_conversion_error() : std::runtime_error("Conversion failed") {}
};

// UTF-8 to UTF-16. Malformed input is dropped silently: a bad lead byte alone; a sequence cut by
// a non-continuation byte together with that byte; a sequence cut by the end; surrogates, values
// above U+10FFFF and overlong forms. Length 0 or less gives nothing.
void utf8ToU16String(const char* text, int length, std::u16string* out, bool append);
void utf8ToU16String(const std::string& text, std::u16string* out, bool append);

// UTF-16 to UTF-8. A lone surrogate stops the conversion with text_conversion_error.
void u16ToUtf8String(const char16_t* text, int length, std::string* out, bool append);
void u16ToUtf8String(const char16_t* text, std::string* out, bool append);
void u16ToUtf8String(const std::u16string& text, std::string* out, bool append);

std::u16string toU16(const std::string& utf8);
std::string toUtf8(const std::u16string& text);

// Copies a wide text unit by unit, each unit cut to its low 16 bits.
void wideToU16(std::u16string* out, const wchar_t* text);


// Each UTF-16 unit on its own (a surrogate pair becomes two three-byte sequences).
std::string u16ToUtf8(const std::u16string& text);
// A file path: surrogate pairs joined into one four-byte sequence. False for a lone surrogate,
// which names no file.
bool pathToUtf8(const std::u16string& path, std::string* out);

// Lenient UTF-8: one- to three-byte sequences; a four-byte sequence and stray bytes vanish;
// continuation bytes are not checked; a sequence cut by the end of the text is dropped.
std::u16string utf8ToU16(const char* text);
std::u16string utf8BytesToU16(const char* text, size_t length);
std::u16string utf8StringToU16(const std::string& text);
size_t utf8ToUcs4(const char* text, int length, std::u32string* out);
size_t ucs4ToUtf8(const char32_t* text, int length, std::string* out);
void normalizeUtf8(const char* text, int length, std::string* out);
std::u32string u16ToUcs4(const std::u16string& text);
std::u16string ucs4ToU16(const std::u32string& text);
// Validating UTF-8: malformed sequences are dropped, four-byte ones become surrogate pairs.
std::u16string utf8ToU16Strict(const char* text, size_t length);
// Windows-1251; the undefined position 0x98 maps to U+0098.
size_t cp1251ToUcs4(const char* text, int length, std::u32string* out);

void stringPrintf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void stringPrintfV(std::string* out, const char* format, va_list args);

// flags: 1 leading, 2 trailing; 4 whitespace instead of c.
std::string& trimString(std::string& s, char c, int flags);

}  // namespace plover
