/*
 * Unit tests for ByteArray, Bitset and PMemoryRef. They cover the three empty forms of a
 * ByteArray, copy-on-write sharing and detaching, appends that include a ByteArray's own buffer,
 * the hex and CRC helpers, Bitset over borrowed and owned bytes in both bit orders, and when a
 * PMemoryRef counts as valid. The two helpers read content without touching a null buffer and
 * check the zero byte kept just past the content.
 */
#include "player/memory.h"
#include "player/shared/bitset.h"
#include "player/shared/byte_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using player::shared::Bitset;
using player::shared::ByteArray;

namespace {

std::string content(const ByteArray& a)
{
    return a.constData() ? std::string(a.constData(), a.size()) : std::string();
}

// The buffer, when there is one, ends in a zero byte just past the content.
void expectTerminated(const ByteArray& a)
{
    if (a.constData()) {
        EXPECT_EQ(a.constData()[a.size()], '\0');
    }
}

} // namespace

TEST(ByteArray, EmptyFormsDifferOnlyInTheBuffer)
{
    // A default ByteArray has no buffer, while one sized zero or built from "" holds a buffer with
    // only the terminator; all three still compare equal.
    ByteArray none;
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.data(), nullptr);
    ByteArray zero(size_t(0));
    ASSERT_NE(zero.constData(), nullptr);
    EXPECT_EQ(*zero.constData(), '\0');
    ByteArray text("");
    ASSERT_NE(text.constData(), nullptr);
    EXPECT_EQ(text.size(), 0u);
    EXPECT_TRUE(none == zero);
    EXPECT_TRUE(zero == text);
    // A null pointer, or a fill count of zero, gives the form with no buffer.
    EXPECT_EQ(ByteArray(static_cast<const void*>(nullptr), 0).constData(), nullptr);
    EXPECT_EQ(ByteArray('x', 0).constData(), nullptr);
}

TEST(ByteArray, Constructors)
{
    EXPECT_EQ(content(ByteArray(size_t(3))), std::string(3, '\0'));
    EXPECT_EQ(content(ByteArray("abc")), "abc");
    EXPECT_EQ(content(ByteArray("a\0c", 3)), std::string("a\0c", 3));
    EXPECT_EQ(content(ByteArray(0x141, 3)), "AAA"); // low 8 bits of the fill value
    expectTerminated(ByteArray("abc"));
    expectTerminated(ByteArray(0x41, 2));
}

TEST(ByteArray, CopyOnWrite)
{
    ByteArray a("hello");
    ByteArray b = a;
    EXPECT_EQ(a.constData(), b.constData()); // shared until written
    b.data()[0] = 'J';
    EXPECT_EQ(content(a), "hello");
    EXPECT_EQ(content(b), "Jello");

    ByteArray c = a;
    c[1] = 'a';
    EXPECT_EQ(content(a), "hello");
    EXPECT_EQ(content(c), "hallo");

    // setAt beyond the end changes nothing but still detaches.
    ByteArray d = a;
    d.setAt(100, 'x');
    EXPECT_EQ(content(d), "hello");
    EXPECT_NE(d.constData(), a.constData());
    d.setAt(0, 'y');
    EXPECT_EQ(content(d), "yello");

    ByteArray e = a;
    e.zeroFill();
    EXPECT_EQ(content(e), std::string(5, '\0'));
    EXPECT_EQ(content(a), "hello");
    ByteArray empty;
    empty.zeroFill();
    EXPECT_EQ(empty.size(), 0u);

    ByteArray f = a;
    f.clear();
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(content(a), "hello");

    // f is assigned from a and then moved into g, which must leave f empty.
    ByteArray g(std::move(f = a));
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(content(g), "hello");
}

TEST(ByteArray, AppendToEveryEmptyForm)
{
    ByteArray empty;
    ByteArray zero(size_t(0));
    // copyOfEmpty shares zero's buffer, so its append has to detach before writing.
    ByteArray copyOfEmpty = zero;
    for (ByteArray* a : {&empty, &zero, &copyOfEmpty}) {
        a->append("xyz", 3);
        EXPECT_EQ(content(*a), "xyz");
        expectTerminated(*a);
    }
    EXPECT_EQ(zero.size(), 3u);
    ByteArray base("ab");
    ByteArray shared = base;
    shared.append(ByteArray("cd"));
    EXPECT_EQ(content(shared), "abcd");
    EXPECT_EQ(content(base), "ab");
    shared.append("", 0);
    EXPECT_EQ(content(shared), "abcd");
}

TEST(ByteArray, AppendToItself)
{
    ByteArray a("abc");
    // Appending an array to itself must read the source before the buffer grows or moves.
    a.append(a);
    EXPECT_EQ(content(a), "abcabc");
    ByteArray b("xy");
    ByteArray c = b;
    c.append(c.constData(), c.size());
    EXPECT_EQ(content(c), "xyxy");
    EXPECT_EQ(content(b), "xy");
    ByteArray d("12345");
    d.append(d.constData() + 1, 2); // a slice of its own buffer
    EXPECT_EQ(content(d), "1234523");
}

TEST(ByteArray, HexAndCrc)
{
    ByteArray bytes("\x00\xAB\x1F", 3);
    EXPECT_EQ(content(player::shared::toHex(bytes)), "00AB1F");
    EXPECT_EQ(player::shared::toHex(ByteArray()).size(), 0u);
    EXPECT_EQ(player::shared::crc16(nullptr, 0), 0xFFFF);
    EXPECT_EQ(player::shared::crc16(std::string("123456789")), 0x29B1);
    EXPECT_EQ(player::shared::crc16("A", 1), 0xB915);
}

TEST(Bitset, BorrowedBytesAndOrders)
{
    // Bits are numbered from byte 0. By default bit i is bit i % 8 of its byte counted from the
    // low end, so 0x01 is bit 0 and 0x80 in byte 1 is bit 15. After setBitOrder(1) they become
    // bits 7 and 8.
    unsigned char bytes[2] = {0x01, 0x80};
    Bitset set(bytes, 2);
    EXPECT_EQ(set.size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(set.testBit(i), i == 0 || i == 15) << i;
    Bitset msb(bytes, 2);
    msb.setBitOrder(1);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(msb.testBit(i), i == 7 || i == 8) << i;
    EXPECT_FALSE(set.testBit(16));
    // toString writes byte 0 first and each byte high bit first whatever the bit order, so both
    // sets print the same text.
    EXPECT_EQ(set.toString().toUtf8(), "0000000110000000");
    EXPECT_EQ(msb.toString().toUtf8(), "0000000110000000");

    // Writes through a copy land in the borrowed bytes, seen by both.
    Bitset copy = set;
    // The copy borrows the same bytes, so setting bit 1 turns 0x01 into 0x03 for both sets.
    copy.setBit(1, true);
    EXPECT_EQ(bytes[0], 0x03);
    EXPECT_TRUE(set.testBit(1));

    EXPECT_EQ(Bitset(bytes, 0).size(), 0u);
    EXPECT_TRUE(Bitset().toString().isEmpty());
}

TEST(Bitset, OwnedStorage)
{
    // Ten owned bits: reading bit 10 gives false and writing it is ignored.
    Bitset ten(size_t(10));
    EXPECT_EQ(ten.size(), 10u);
    EXPECT_FALSE(ten.testBit(10));
    ten.setBit(9, true);
    ten.setBit(10, true); // out of range: ignored
    EXPECT_TRUE(ten.testBit(9));
    EXPECT_FALSE(ten.testBit(10));
    // Owned storage is copied on write.
    Bitset copy = ten;
    copy.setBit(0, true);
    EXPECT_FALSE(ten.testBit(0));
    EXPECT_TRUE(copy.testBit(0));

    ByteArray source("\x0F", 1);
    // Built from a ByteArray, the Bitset writes to its own bytes. The source keeps 0x0F while
    // setting bit 7 makes 0x8F, printed as 10001111.
    Bitset fromArray(source);
    fromArray.setBit(7, true);
    EXPECT_EQ(static_cast<unsigned char>(source.constData()[0]), 0x0F);
    EXPECT_EQ(fromArray.toString().toUtf8(), "10001111");

    // Bits 3 up to 8 of the ten make a 5-bit set.
    Bitset range(ten, 3, 8);
    EXPECT_EQ(range.size(), 5u);
    // A size that is not a whole number of bytes: the first group holds the odd bits.
    Bitset twelve(size_t(12));
    twelve.setBit(0, true);
    EXPECT_EQ(twelve.toString().toUtf8(), "0001" "00000000");
}

TEST(PMemoryRef, ValidOnlyWithDataAndSize)
{
    // A default PMemoryRef is not valid, and kind() reports the same value through the OldIMemory
    // base.
    PMemoryRef none;
    EXPECT_EQ(none.kind(), 3);
    EXPECT_FALSE(none.isValid());
    char buffer[4] = "abc";
    size_t zero = 0, three = 3;
    // Validity needs a nonzero size as well as a data pointer.
    EXPECT_FALSE(PMemoryRef(buffer, zero).isValid());
    PMemoryRef ref(buffer, three);
    EXPECT_TRUE(ref.isValid());
    PMemoryRef copy = ref;
    EXPECT_EQ(copy.data(), static_cast<void*>(buffer));
    EXPECT_EQ(copy.size(), 3u);
    const OldIMemory& base = copy;
    EXPECT_EQ(base.kind(), 3);
}
