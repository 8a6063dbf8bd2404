#pragma once
// Text, hexadecimal and PEM helpers of the cryptography layers. The
// buffer-filling functions answer a null output with an upper bound of the
// size they need; their output is never zero-terminated.

#include <cstdint>
#include <string>
#include <vector>

bool Base64DecodeText(const char* text, int32_t limit, uint8_t* out, uint32_t* size);
bool PemToDer(const char* text, uint32_t length, uint8_t* out, uint32_t* size);
// form: 0 PEM certificate, 1 base64, 2 raw copy. *size is the capacity in and
// the length out.
bool DerToPemText(const uint8_t* source, uint32_t length, int form, char* out, uint32_t* size);
void HexDigitsWide(uint64_t value, int count, wchar_t* out);
bool BytesToHexWide(const uint8_t* source, uint64_t length, wchar_t* out, uint32_t* size);
// Writes at most the size the null-output query reports for `length`.
bool HexWideToBytes(const wchar_t* text, uint64_t length, uint8_t* out, uint32_t* size);
std::vector<std::wstring> SplitWideAtAny(const wchar_t* first, const wchar_t* last,
                                         const wchar_t* delimitersFirst,
                                         const wchar_t* delimitersLast);
std::wstring ReverseWideTokens(const std::wstring& text);
std::wstring TrimWide(std::wstring& text);
std::string WideToUtf8SkipInvalid(const std::wstring& text);
std::wstring Utf8ToWideSkipInvalid(const std::string& text);
