#pragma once

#include "player/memory.h"
#include "player/shared/shared_data_ptr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace player::shared {

// Heap buffer of size + 1 bytes whose last byte is a terminating 0 (not content),
// or no buffer at all (size 0).
struct ByteArrayPrivate {
    ByteArrayPrivate() = default;
    ByteArrayPrivate(const ByteArrayPrivate&) = delete;
    ByteArrayPrivate& operator=(const ByteArrayPrivate&) = delete;
    ~ByteArrayPrivate();

    char* data = nullptr;
    size_t size = 0;
};

struct ByteArrayPrivateCopyer {
    static std::shared_ptr<ByteArrayPrivate> copy(const ByteArrayPrivate& from);
};

// Copy-on-write byte buffer.
class ByteArray : public player::IMemory {
public:
    // Empty, no buffer.
    ByteArray();
    // n zero bytes (a one-byte terminator buffer for n = 0).
    explicit ByteArray(size_t n);
    // The bytes of a NUL-terminated text (s must not be null).
    template <class Char, class = std::enable_if_t<std::is_same_v<Char, char>>>
    ByteArray(const Char* s) : ByteArray()
    {
        assignText(s);
    }
    // Copy of n bytes at p; n = 0 gives an empty array without buffer.
    ByteArray(const void* p, size_t n);
    // n bytes equal to the low 8 bits of fill; n = 0 gives an empty array without buffer.
    ByteArray(int fill, size_t n);
    ByteArray(const ByteArray& other);
    ByteArray(ByteArray&& other) noexcept;
    ByteArray& operator=(const ByteArray& other);
    ByteArray& operator=(ByteArray&& other) noexcept;
    ~ByteArray() override;

    char* data() override;
    const char* data() const override;
    const char* constData() const override;
    size_t size() const override;

    // Unchecked: the index must be below size().
    char& operator[](const size_t& i);
    unsigned char operator[](const size_t& i) const;

    // Stores value at i when i < size(); detaches in any case.
    ByteArray& setAt(const size_t& i, char value);
    ByteArray& zeroFill();
    ByteArray& append(const void* src, size_t n);
    ByteArray& append(const player::IMemory& other);
    // Drops this array's reference; other copies keep the old content.
    void clear();

    bool operator==(const ByteArray& other) const;

private:
    void assignText(const char* s);

    SharedDataPtr<ByteArrayPrivate, ByteArrayPrivateCopyer> d_;
};

// Two upper-case hexadecimal digits per byte, high nibble first.
ByteArray toHex(const player::IMemory& block);

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, not reflected, no final XOR).
uint16_t crc16(const void* data, size_t length);
uint16_t crc16(const std::string& data);

} // namespace player::shared
