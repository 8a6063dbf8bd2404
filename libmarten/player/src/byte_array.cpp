/*
 * Reference-counted byte buffers: each ByteArray holds a private with a heap block and a size, and
 * copies share that private. Members that write call detach on it before touching bytes, while
 * clear and moves swap in a fresh empty private instead. Every block allocateBuffer makes has a
 * zero byte just past the size, so a non-empty array's data ends in a terminator. The file also
 * has uppercase hex encoding and a CRC-16.
 */
#include "player/shared/byte_array.h"

#include <cstring>
#include <limits>
#include <new>

namespace player::shared {

ByteArrayPrivate::~ByteArrayPrivate()
{
    delete[] data;
}

namespace {

// size + 1 bytes with the terminator written; all cleared when zeroed.
char* allocateBuffer(size_t size, bool zeroed)
{
    // For the largest size_t, size + 1 would wrap to 0, so that size is refused with bad_alloc.
    if (size == std::numeric_limits<size_t>::max())
        throw std::bad_alloc();
    char* p = new char[size + 1];
    if (zeroed)
        std::memset(p, 0, size + 1);
    else
        p[size] = 0;
    return p;
}

std::shared_ptr<ByteArrayPrivate> emptyPrivate()
{
    return std::make_shared<ByteArrayPrivate>();
}

} // namespace

// Copies exactly size bytes into a fresh block with its terminator; an empty source still gets a
// one-byte block that holds only the terminator.
std::shared_ptr<ByteArrayPrivate> ByteArrayPrivateCopyer::copy(const ByteArrayPrivate& from)
{
    auto d = std::make_shared<ByteArrayPrivate>();
    d->data = allocateBuffer(from.size, false);
    if (from.size)
        std::memcpy(d->data, from.data, from.size);
    d->size = from.size;
    return d;
}

ByteArray::ByteArray() : d_(emptyPrivate()) {}

ByteArray::ByteArray(size_t n) : d_(emptyPrivate())
{
    d_->data = allocateBuffer(n, true);
    d_->size = n;
}

void ByteArray::assignText(const char* s)
{
    size_t n = std::strlen(s);
    d_->data = allocateBuffer(n, false);
    std::memcpy(d_->data, s, n);
    d_->size = n;
}

// An empty source leaves data null, unlike ByteArray(0), which allocates a zeroed one-byte block;
// both report size 0.
ByteArray::ByteArray(const void* p, size_t n) : d_(emptyPrivate())
{
    if (n == 0)
        return;
    d_->data = allocateBuffer(n, false);
    std::memcpy(d_->data, p, n);
    d_->size = n;
}

ByteArray::ByteArray(int fill, size_t n) : d_(emptyPrivate())
{
    if (n == 0)
        return;
    d_->data = allocateBuffer(n, false);
    std::memset(d_->data, static_cast<unsigned char>(fill), n);
    d_->size = n;
}

ByteArray::ByteArray(const ByteArray& other) : IMemory(), d_(other.d_) {}

ByteArray::ByteArray(ByteArray&& other) noexcept : IMemory(), d_(std::move(other.d_))
{
    other.d_.reset(emptyPrivate());
}

ByteArray& ByteArray::operator=(const ByteArray& other)
{
    d_ = other.d_;
    return *this;
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept
{
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_.reset(emptyPrivate());
    }
    return *this;
}

ByteArray::~ByteArray() = default;

char* ByteArray::data()
{
    d_.detach();
    return d_->data;
}

const char* ByteArray::data() const
{
    return d_->data;
}

const char* ByteArray::constData() const
{
    return d_->data;
}

size_t ByteArray::size() const
{
    return d_->size;
}

// Performs no bounds check: the caller must keep i below size().
char& ByteArray::operator[](const size_t& i)
{
    d_.detach();
    return d_->data[i];
}

unsigned char ByteArray::operator[](const size_t& i) const
{
    return static_cast<unsigned char>(d_->data[i]);
}

// An index at or past size() is ignored, although the array is still detached.
ByteArray& ByteArray::setAt(const size_t& i, char value)
{
    d_.detach();
    if (i < d_->size)
        d_->data[i] = value;
    return *this;
}

ByteArray& ByteArray::zeroFill()
{
    d_.detach();
    if (d_->size)
        std::memset(d_->data, 0, d_->size);
    return *this;
}

ByteArray& ByteArray::append(const void* src, size_t n)
{
    if (n == 0)
        return *this;
    size_t pos = size();
    // Keeps pos + n + 1 within size_t, so any n that would wrap the terminator's slot throws
    // bad_alloc before anything changes.
    if (n > std::numeric_limits<size_t>::max() - 1 - pos)
        throw std::bad_alloc();
    size_t newSize = pos + n;
    d_.detach();
    ByteArrayPrivate& d = *d_;
    // An array with no block yet gets a zeroed one, and the source goes in at offset pos.
    if (!d.data) {
        d.data = allocateBuffer(newSize, true);
        d.size = newSize;
        std::memcpy(d.data + pos, src, n);
        return *this;
    }
    // The source may lie inside the old buffer (appending an array to itself), so it
    // is copied before the old buffer goes.
    char* fresh = allocateBuffer(newSize, false);
    std::memcpy(fresh, d.data, pos);
    std::memcpy(fresh + pos, src, n);
    delete[] d.data;
    d.data = fresh;
    d.size = newSize;
    return *this;
}

ByteArray& ByteArray::append(const player::IMemory& other)
{
    return append(other.constData(), other.size());
}

// Other arrays that shared the old private keep its bytes.
void ByteArray::clear()
{
    d_.reset(emptyPrivate());
}

bool ByteArray::operator==(const ByteArray& other) const
{
    if (size() != other.size())
        return false;
    // Two empty arrays compare equal even when one has a null block and the other has a
    // terminator-only block.
    return size() == 0 || std::memcmp(constData(), other.constData(), size()) == 0;
}

ByteArray toHex(const player::IMemory& block)
{
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.constData());
    size_t n = block.size();
    if (!p || n == 0)
        return ByteArray();
    // The output needs 2n bytes plus the terminator; a byte 0xA7 becomes "A7", high nibble first.
    if (n > (std::numeric_limits<size_t>::max() - 1) / 2)
        throw std::bad_alloc();
    ByteArray out(2 * n);
    char* o = out.data();
    for (size_t i = 0; i < n; ++i) {
        o[2 * i] = digits[p[i] >> 4];
        o[2 * i + 1] = digits[p[i] & 0x0F];
    }
    return out;
}

// MSB-first CRC with register 0xFFFF, polynomial 0x1021 and no final XOR (the CCITT-FALSE
// parameters), so "123456789" gives 0x29B1.
uint16_t crc16(const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint16_t crc16(const std::string& data)
{
    return crc16(data.data(), data.size());
}

} // namespace player::shared
