#pragma once

#include <string>

namespace core {

// UTF-8 <-> wide (UCS-4) conversions. They never touch the process locale. A NUL inside the
// input ends the text. Invalid input throws core::Exception with a clear text and leaves the
// output unchanged. append=false replaces the output, append=true adds to its end.
void wideToMultibyte(const wchar_t* chars, long count, std::string& out, bool append = false);
void wideToMultibyte(const wchar_t* text, std::string& out, bool append = false);
void wideToMultibyte(const std::wstring& text, std::string& out, bool append = false);

void multibyteToWide(const char* chars, long count, std::wstring& out, bool append = false);
void multibyteToWide(const char* text, std::wstring& out, bool append = false);
void multibyteToWide(const std::string& text, std::wstring& out, bool append = false);

void convertText(const wchar_t* text, std::string& out, bool append = false);
void convertText(const std::wstring& text, std::string& out, bool append = false);
void convertText(const char* text, std::wstring& out, bool append = false);
void convertText(const std::string& text, std::wstring& out, bool append = false);

// Convenience forms returning a new string.
std::string toMultibyteString(const std::wstring& text);
std::wstring toWideString(const std::string& text);

// The second family: never throws for bad input, answers the empty text instead.
std::string toUtf8(const std::string& text);       // valid UTF-8 unchanged, else empty
std::string asUtf8(const std::string& text);       // same as toUtf8
std::string wideToUtf8(const std::wstring& text);  // empty when a character cannot be encoded
std::string localToUtf8(const std::string& text);  // a copy
std::wstring localToWide(const std::string& text); // empty when the text is not valid UTF-8

// Kept for the callers that bracket their conversions with it; the conversions need no setup.
class ConversionScope {
public:
    ConversionScope() {}
    ~ConversionScope() {}
};

// Replaces every non-overlapping occurrence; returns the count.
int replaceAll(std::wstring& s, const std::wstring& find, const std::wstring& replacement);

// Tokenizer: returns the token at position and moves position past the separator; at or past
// the end it sets position to -1 and returns the empty text.
std::string nextToken(std::string& out, const std::string& source, char separator, int& position);
std::wstring nextToken(std::wstring& out, const std::wstring& source, wchar_t separator, int& position);

bool equalsIgnoreCase(const char* a, const char* b);

}  // namespace core
