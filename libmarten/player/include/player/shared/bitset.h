#pragma once

#include "player/shared/byte_array.h"
#include "player/shared/string.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace player::shared {

struct BitsetPrivate {
    uint64_t bitCount = 0;
    // 0: bit i is value 1 << (i % 8) of byte i / 8; 1: value 0x80 >> (i % 8); others behave as 0.
    uint8_t bitOrder = 0;
    ByteArray storage;
    unsigned char* data = nullptr;
    uint64_t byteCount = 0;
};

// Bit-addressed view over bytes that the set owns or borrows. Borrowed bytes are
// never copied: writes through any copy land in them.
class Bitset {
public:
    Bitset();
    Bitset(const char* bytes, size_t byteCount);
    Bitset(const unsigned char* bytes, size_t byteCount);
    Bitset(const signed char* bytes, size_t byteCount);
    Bitset(const std::byte* bytes, size_t byteCount);
    // n clear bits in owned storage.
    explicit Bitset(size_t n);
    // last - first clear bits; `source` is not read.
    Bitset(const Bitset& source, size_t first, size_t last);
    // Owned copy of the bytes.
    explicit Bitset(const ByteArray& bytes);
    Bitset(const Bitset& other);
    Bitset(Bitset&& other) noexcept;
    Bitset& operator=(const Bitset& other);
    Bitset& operator=(Bitset&& other) noexcept;
    ~Bitset();

    uint64_t size() const;
    uint8_t bitOrder() const;
    bool testBit(size_t i) const;
    void setBit(size_t i, bool value);
    void setBitOrder(uint8_t order);

    // '1'/'0' per bit, most significant bit of each byte first, whatever the bit order.
    String toString() const;

private:
    void detach();

    std::shared_ptr<BitsetPrivate> d_;
};

} // namespace player::shared
