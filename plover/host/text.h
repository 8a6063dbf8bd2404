#pragma once

#include <string>

namespace plover {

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

}  // namespace plover
