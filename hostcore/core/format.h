#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace core {

// The library's own printf-style engine. It has its own rules (size prefixes I64/I32/L/h/l,
// conversions E G X c d e f g i n o p s u x, exponents of at least three digits), so its
// output differs from the C library's in places; see the unit tests for the exact behaviour.

// Append to out; return the number of characters appended.
int formatString(std::string& out, const char* format, ...);
int formatStringV(std::string& out, const char* format, va_list args);
int formatWString(std::wstring& out, const wchar_t* format, ...);
int formatWStringV(std::wstring& out, const wchar_t* format, va_list args);

// Bounded output: writes at most limit characters, adds a NUL when there is room; returns the
// count, or -1 as soon as a character does not fit.
int formatToBuffer(char* buffer, const char* format, ...);
int formatEngineBuffer(char* buffer, std::size_t limit, const char* format, va_list args);
int formatEngineString(std::string& out, const char* format, va_list args);
int formatEngineWString(std::wstring& out, const wchar_t* format, va_list args);

// Text of one floating-point conversion (letter e, f or g) into out, NUL-terminated; out must
// hold kFormatDoubleBufferSize characters.
constexpr std::size_t kFormatDoubleBufferSize = 640;
void formatDouble(double value, char* out, char letter, int precision, bool capital, bool alternate);

}  // namespace core
