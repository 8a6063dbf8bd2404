#pragma once

#include "core/file.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace core {

// An owned block of bytes.
struct ByteArray {
    explicit ByteArray(std::int32_t n);
    ~ByteArray();
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;

    unsigned char* data;
    std::int32_t size;
};

// Simple codec on byte strings. The decoder never fails: it stops at the first '=' or at the
// first character outside the alphabet.
std::string base64Encode(const void* bytes, std::uint32_t count);
std::string base64EncodeString(const std::string& bytes);
std::string base64Decode(const std::string& text);

// Encoder on wide text. lineLength 0 means no line breaks (CR LF otherwise).
void base64EncodeToWriter(const void* bytes, std::uint64_t count, IWriter& writer, std::uint32_t lineLength,
                          std::uint32_t& column);
void base64EncodeBytes(const void* bytes, std::uint64_t count, IWriter& writer, std::uint32_t lineLength);
std::wstring base64EncodeWide(const void* bytes, std::uint64_t count, std::uint32_t lineLength);
// The same characters as base64EncodeWide, as narrow text written in one pass: a quarter of the
// memory and no conversion afterwards.
std::string base64EncodeText(const void* bytes, std::uint64_t count, std::uint32_t lineLength);
// The same, appended to `out` (whose memory the caller may have prepared).
void base64EncodeText(std::string& out, const void* bytes, std::uint64_t count, std::uint32_t lineLength);
// One line of base64 (padding included) written at `out`, which has room for (count + 2) / 3 * 4
// characters; returns how many were written.
std::size_t base64EncodeInto(char* out, const void* bytes, std::size_t count);

// A page's byte text (its UTF-8 as received, read byte by byte: a NUL or any byte above 0x7F is
// foreign) decoded whole by hostcore's byte-text rule (bytetext::decodeBase64); null when refused.
boost::shared_ptr<ByteArray> base64DecodeToByteArray(const std::string& text);

}  // namespace core
