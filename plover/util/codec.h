#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plover {

// Base64 a page sent, over UTF-16 or over byte text (the page's UTF-8 as received), decoded whole
// or refused (hostcore's byte-text rule: CR and LF skipped, any other character outside the
// alphabet, or padding before the end, refuses the text). False on refusal, with *out empty.
bool base64DecodeU16(const char16_t* text, size_t count, std::string* out);
bool base64DecodeBytes(const char* text, size_t count, std::string* out);

// Bytes a page sent as base64, decoded, and whether its text was taken (see base64DecodeBytes).
struct DecodedBase64 {
    std::string bytes;
    bool ok = true;
};

// The library's base64 form (what base64EncodeU16 writes with lines of 64, and
// base64EncodeU16Buffer) as byte text, and its length.
void base64EncodeLined(const uint8_t* data, size_t length, std::string* out);
size_t base64LinedLength(size_t length);
// lineLength 0: one line; otherwise lines of lineLength characters separated by CRLF, written per
// staging block of 1024 characters.
void base64EncodeU16(const uint8_t* data, size_t length, std::u16string* out, size_t lineLength);
// The same with 64-character lines into a new[] buffer; *count receives the units written.
void base64EncodeU16Buffer(const uint8_t* data, int length, char16_t** buffer, size_t* count);
void base64EncodeU16Buffer(const std::string& data, char16_t** buffer, size_t* count);

// Base64 over byte text. Without header and footer: one line, no break. With either pointer
// given: the header line, the body in 64-character CRLF lines, the footer line.
void base64EncodeText(const uint8_t* data, unsigned length, const char* header, const char* footer,
                      std::string* out);
// Bare base64 or a PEM block into a new[] buffer. Null for empty or all-whitespace text; an
// empty (non-null) buffer when text was there but nothing decodable. Never reports malformed
// input: missing padding is tolerated, foreign characters read as 0. length -1: NUL-terminated.
uint8_t* base64DecodeText(const char* text, int length, unsigned* outLength);

// Two upper-case digits per byte.
void bytesToHex(const uint8_t* data, unsigned length, std::string* out);
// Digits pair up from the end of the text (an odd first digit is ignored); a non-digit reads as 0.
// Null for fewer than two characters. length -1: NUL-terminated.
uint8_t* hexToBytes(const char* text, int length, unsigned* outLength);

}  // namespace plover
