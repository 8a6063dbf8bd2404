/*
 * Bit views over bytes: each Bitset holds a shared private that either points at caller-owned
 * bytes or owns a zero-filled ByteArray. Copies share the private. setBit and setBitOrder call
 * detach first, so an owned private that other copies still share is replaced by this object's own
 * copy. maskFor maps a bit index to a byte mask according to bitOrder.
 */
#include "player/shared/bitset.h"

#include <string>

namespace player::shared {

namespace {

const uint8_t kMasks[8] = {1, 2, 4, 8, 16, 32, 64, 128};

// The private points straight at the caller's bytes without copying, so those bytes must outlive
// this bitset and every copy sharing it; the size is 8 bits per byte, and zero bytes give the
// empty private with null data.
template <class T>
std::shared_ptr<BitsetPrivate> borrowed(const T* bytes, size_t byteCount)
{
    auto d = std::make_shared<BitsetPrivate>();
    if (byteCount == 0)
        return d;
    d->data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(bytes));
    d->byteCount = byteCount;
    d->bitCount = 8 * static_cast<uint64_t>(byteCount);
    return d;
}

std::shared_ptr<BitsetPrivate> owned(size_t n)
{
    auto d = std::make_shared<BitsetPrivate>();
    if (n == 0)
        return d;
    // Rounds up to whole bytes: 10 bits take 2 bytes with the last 6 bits unused;
    // ByteArray(size_t) zero-fills, so every bit starts clear.
    size_t bytes = n / 8 + (n % 8 ? 1 : 0);
    d->storage = ByteArray(bytes);
    d->data = reinterpret_cast<unsigned char*>(d->storage.data());
    d->byteCount = bytes;
    d->bitCount = n;
    return d;
}

// Order 1 maps bit 0 of each byte to its most significant bit, and any other order to its least:
// index 10 lands in byte 1 with mask 32 under order 1 and mask 4 otherwise.
uint8_t maskFor(uint8_t order, size_t i)
{
    return order == 1 ? kMasks[7 - (i % 8)] : kMasks[i % 8];
}

} // namespace

Bitset::Bitset() : d_(std::make_shared<BitsetPrivate>()) {}
Bitset::Bitset(const char* bytes, size_t byteCount) : d_(borrowed(bytes, byteCount)) {}
Bitset::Bitset(const unsigned char* bytes, size_t byteCount) : d_(borrowed(bytes, byteCount)) {}
Bitset::Bitset(const signed char* bytes, size_t byteCount) : d_(borrowed(bytes, byteCount)) {}
Bitset::Bitset(const std::byte* bytes, size_t byteCount) : d_(borrowed(bytes, byteCount)) {}
Bitset::Bitset(size_t n) : d_(owned(n)) {}
Bitset::Bitset(const Bitset&, size_t first, size_t last) : d_(owned(last > first ? last - first : 0)) {}

Bitset::Bitset(const ByteArray& bytes) : d_(std::make_shared<BitsetPrivate>())
{
    if (bytes.size() == 0)
        return;
    d_->storage = bytes;
    d_->data = reinterpret_cast<unsigned char*>(d_->storage.data());
    d_->byteCount = d_->storage.size();
    d_->bitCount = 8 * static_cast<uint64_t>(d_->byteCount);
}

Bitset::Bitset(const Bitset& other) = default;

Bitset::Bitset(Bitset&& other) noexcept : d_(std::move(other.d_))
{
    other.d_ = std::make_shared<BitsetPrivate>();
}

Bitset& Bitset::operator=(const Bitset& other) = default;

Bitset& Bitset::operator=(Bitset&& other) noexcept
{
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_ = std::make_shared<BitsetPrivate>();
    }
    return *this;
}

Bitset::~Bitset() = default;

// Borrowed bytes have no storage and are never copied here; only an owned private that other
// Bitsets still share is replaced, by one with its own copy of the bytes and the same size and
// order.
void Bitset::detach()
{
    if (d_->storage.size() == 0)
        return;
    if (d_.use_count() <= 1) {
        std::shared_ptr<BitsetPrivate> order(d_);
        return;
    }
    auto fresh = std::make_shared<BitsetPrivate>();
    fresh->bitCount = d_->bitCount;
    fresh->bitOrder = d_->bitOrder;
    fresh->storage = ByteArray(d_->storage.constData(), d_->storage.size());
    fresh->data = reinterpret_cast<unsigned char*>(fresh->storage.data());
    fresh->byteCount = fresh->storage.size();
    d_ = fresh;
}

uint64_t Bitset::size() const
{
    return d_->bitCount;
}

uint8_t Bitset::bitOrder() const
{
    return d_->bitOrder;
}

bool Bitset::testBit(size_t i) const
{
    // Out-of-range indexes and empty bitsets read as clear instead of failing.
    if (i >= d_->bitCount || !d_->data)
        return false;
    return (d_->data[i / 8] & maskFor(d_->bitOrder, i)) != 0;
}

void Bitset::setBit(size_t i, bool value)
{
    detach();
    if (i >= d_->bitCount || !d_->data)
        return;
    uint8_t m = maskFor(d_->bitOrder, i);
    if (value)
        d_->data[i / 8] |= m;
    else
        d_->data[i / 8] &= static_cast<uint8_t>(~m);
}

void Bitset::setBitOrder(uint8_t order)
{
    detach();
    d_->bitOrder = order;
}

String Bitset::toString() const
{
    std::string text;
    const unsigned char* p = d_->data;
    if (!p)
        return String();
    // With a size that is not a multiple of 8, the first byte holds the leftover bits, printed
    // from bit rest-1 down to bit 0, and the whole bytes follow most significant bit first; for
    // example, 10 bits over bytes 0x02 0xFF give "10" then "11111111".
    uint64_t rest = d_->bitCount % 8;
    if (rest) {
        for (uint64_t b = rest; b > 0; --b)
            text += (p[0] & (1u << (b - 1))) ? '1' : '0';
        ++p;
    }
    for (uint64_t i = 0; i < d_->bitCount / 8; ++i)
        for (int b = 7; b >= 0; --b)
            text += (p[i] & (1u << b)) ? '1' : '0';
    return String(text);
}

} // namespace player::shared
