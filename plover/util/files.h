#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plover {

// Whole-file and byte-range access that fails with StlCryptoException: 0x80092FFB cannot open,
// 0x80092FFE cannot seek, 0x80092FFD size unknown, 0x80092FFC short read, 0x80092FF4 short
// write; a size above maxSize raises the caller's tooBigCode before anything is read.
void readFile(const std::u16string& path, std::string* out, unsigned maxSize, int tooBigCode);
void readFileRange(const std::u16string& path, uint8_t* buffer, uint64_t offset, uint64_t length,
                   unsigned maxSize, int tooBigCode);
void writeFile(const void* data, size_t length, const std::u16string& path);
void writeFile(const std::string& data, const std::u16string& path);

}  // namespace plover
