// Key/value containers, the property bag comparison, host text blocks and the bridge
// between Variant and the platform's variant record.
#include "player/key_value.h"
#include "player/shared/platform_memory.h"
#include "player/shared/property_bag.h"
#include "player/shared/variant.h"

#include "addin/types.h"
#include "test_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace player;
using namespace player::shared;

// Copying a table shares its storage. The first write to the copy detaches it, so the original
// keeps its own key set and values.
TEST(KeyValue, CopiesShareUntilOneIsWritten)
{
    StringKeyValue a;
    a.set(String("k"), String("one"));
    StringKeyValue b = a;
    EXPECT_TRUE(b.sharesWith(a));
    b.set(String("k"), String("two"));
    b.set(String("new"), String("x"));
    EXPECT_FALSE(b.sharesWith(a));
    EXPECT_EQ(a.value(String("k"), String()).toUtf8(), "one");
    EXPECT_FALSE(a.contains(String("new")));
    EXPECT_EQ(b.value(String("k"), String()).toUtf8(), "two");

    // A lookup of an absent key gives the default and inserts nothing.
    EXPECT_EQ(a.value(String("absent"), String("dflt")).toUtf8(), "dflt");
    // The absent lookup left the key count at 1.
    EXPECT_EQ(a.keys().size(), 1u);
    EXPECT_TRUE(StringKeyValue().keys().empty());

    // Detaching a numbered table leaves its inner tables shared until one is written.
    KeyValue<int, StringKeyValue> tables;
    // operator[] inserts an empty inner table under -1 before set writes into it.
    tables[-1].set(String("a"), String("1"));
    KeyValue<int, StringKeyValue> copy = tables;
    copy[7];
    EXPECT_TRUE(copy.value(-1, StringKeyValue()).sharesWith(tables.value(-1, StringKeyValue())));
    // Writing the inner table through the copy detaches it as well, so the original still reads
    // "1".
    copy[-1].set(String("a"), String("2"));
    EXPECT_EQ(tables.value(-1, StringKeyValue()).value(String("a"), String()).toUtf8(), "1");
    EXPECT_FALSE(tables.contains(7));

    StringKeyValue moved = std::move(b);
    EXPECT_EQ(moved.keys().size(), 2u);
    // The moved-from table is left empty.
    EXPECT_TRUE(b.keys().empty());
}

// With an empty key list, equalByKeys compares the whole bags. With keys, it compares only those
// keys. A key missing from both bags counts as unequal. Insertion order does not matter (x,y
// against y,x).
TEST(PropertyBag, EqualByKeys)
{
    PropertyBag a, b;
    EXPECT_TRUE(equalByKeys(a, b, {}));
    EXPECT_FALSE(equalByKeys(a, b, {String("missing")}));
    a.insert(String("x"), Variant(1));
    a.insert(String("y"), Variant("t"));
    PropertyBag c = a;
    b.insert(String("y"), Variant("t"));
    b.insert(String("x"), Variant(1));
    EXPECT_TRUE(equalByKeys(a, b, {String("x"), String("y")}));
    EXPECT_TRUE(equalByKeys(a, c, {}));
    c.update(String("y"), Variant("u"));
    EXPECT_FALSE(equalByKeys(a, c, {}));
    EXPECT_TRUE(equalByKeys(a, c, {String("x")}));
    EXPECT_EQ(a.value(String("y")).toStdString(), "t");
    b.insert(String("z"), Variant(2));
    EXPECT_FALSE(equalByKeys(a, b, {}));
}

TEST(PlatformMemory, CopiesTextIntoHostBlocks)
{
    TestMemory memory;
    uint32_t length = 0;
    char16_t* block = copyToPlatformMemory(&memory, u"abc", &length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(length, 3u);
    // 3 units plus a terminating unit, at 2 bytes each: (3+1)*2 = 8 bytes requested.
    EXPECT_EQ(memory.requests.back(), 8u);
    EXPECT_EQ(std::u16string(block), u"abc");

    // A given length is copied exactly, across 0 units, and left unchanged.
    const char16_t text[] = {u'a', 0, u'b', u'c'};
    length = 3;
    block = copyToPlatformMemory(&memory, text, &length);
    EXPECT_EQ(length, 3u);
    // The 3 given units, including the embedded 0, are copied and then terminated, so 4 units read
    // a,0,b,0.
    EXPECT_EQ(std::u16string(block, 4), std::u16string(u"a\0b\0", 4));

    block = copyToPlatformMemory(&memory, u"", nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    // Empty text still gets a block of one terminating unit: (0+1)*2 = 2 bytes.
    EXPECT_EQ(memory.requests.back(), 2u);

    // A null manager or a refused block gives a null pointer.
    EXPECT_EQ(copyToPlatformMemory(nullptr, u"abc"), nullptr);
    memory.refuse = true;
    EXPECT_EQ(copyToPlatformMemory(&memory, u"abc"), nullptr);
}

TEST(String, LastIndexOfAndSplit)
{
    const String s("abcabc");
    EXPECT_EQ(s.lastIndexOf(String("bc")), 4);
    // An empty needle matches at the end, so the result is the length, 6.
    EXPECT_EQ(s.lastIndexOf(String("")), 6);
    EXPECT_EQ(s.lastIndexOf(String("abcabcx")), -1);
    EXPECT_EQ(s.lastIndexOf(String("xy")), -1);
    EXPECT_EQ(s.lastIndexOf(String("abc")), 3);

    struct {
        const char* text;
        bool keepRest;
        std::vector<const char*> pieces;
    } cases[] = {
        {"a;b", true, {"a", "b"}}, {"a;", true, {"a"}},  {";a", true, {"", "a"}},
        {"ab", true, {"ab"}},      {"a;b", false, {"a"}}, {"ab", false, {}},
    };
    // With keepRest true, a trailing empty piece is dropped and a leading one is kept. With
    // keepRest false, the text after the last separator is dropped, so a text without a separator
    // gives no pieces.
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const String& p : String(c.text).split(String(";"), c.keepRest))
            got.push_back(p.toUtf8());
        EXPECT_EQ(got, std::vector<std::string>(c.pieces.begin(), c.pieces.end())) << c.text;
    }
}

namespace {

// Builds a record cleared by tVarInit and tagged with the given code, leaving the value area as
// tVarInit set it.
_tVariant record(uint16_t vt)
{
    _tVariant v;
    tVarInit(&v);
    v.vt = vt;
    return v;
}

} // namespace

TEST(VariantBridge, ScalarsTakeTheirPlatformCodes)
{
    struct {
        Variant value;
        uint16_t vt;
        int64_t bits;   // the value area read at the code's width
    } cases[] = {
        {Variant(true), VTYPE_BOOL, 1},
        {Variant(static_cast<char>(-2)), VTYPE_I1, -2},
        {Variant(static_cast<short>(-300)), VTYPE_I2, -300},
        {Variant(-1), VTYPE_I4, -1},
        {Variant(static_cast<unsigned int>(4000000000u)), VTYPE_I4, static_cast<int32_t>(4000000000u)},
        // A long is written as INT4 with its low 32 bits.
        {Variant(0x100000002L), VTYPE_I4, 2},
        {Variant(static_cast<long long>(-5000000000LL)), VTYPE_I8, -5000000000LL},
        {Variant(static_cast<unsigned short>(65535)), VTYPE_I2, -1},
    };
    for (const auto& c : cases) {
        // Starting from a BLOB code means a successful call must overwrite the type code.
        _tVariant v = record(VTYPE_BLOB);
        ASSERT_TRUE(Variant::toTVariant(&v, c.value, nullptr)) << c.value.type();
        EXPECT_EQ(v.vt, c.vt) << c.value.type();
        // Reads the value area at the width of the expected code and sign-extends it into int64.
        // For example, 4000000000u read as INT4 gives 4000000000 - 4294967296 = -294967296, and
        // 65535 read as INT2 gives -1.
        int64_t got = c.vt == VTYPE_BOOL ? v.value.b : c.vt == VTYPE_I1 ? v.value.i8 : c.vt == VTYPE_I2 ? v.value.i16
                    : c.vt == VTYPE_I4 ? v.value.i32 : v.value.i64;
        EXPECT_EQ(got, c.bits) << c.value.type();
    }
    _tVariant v = record(VTYPE_I4);
    // float maps to R4 and double to R8. The record's previous I4 code is replaced.
    ASSERT_TRUE(Variant::toTVariant(&v, Variant(1.5f), nullptr));
    EXPECT_EQ(v.vt, VTYPE_R4);
    EXPECT_EQ(v.value.r4, 1.5f);
    ASSERT_TRUE(Variant::toTVariant(&v, Variant(2.25), nullptr));
    EXPECT_EQ(v.vt, VTYPE_R8);
    EXPECT_EQ(v.value.r8, 2.25);

    // The empty value and a null record fail; the record is left VOID.
    v = record(VTYPE_I4);
    EXPECT_FALSE(Variant::toTVariant(&v, Variant(), nullptr));
    EXPECT_EQ(v.vt, VTYPE_EMPTY);
    // A null record gives false before anything is written.
    EXPECT_FALSE(Variant::toTVariant(nullptr, Variant(1), nullptr));
}

TEST(VariantBridge, TextsAndBytesGoIntoHostBlocks)
{
    TestMemory memory;
    _tVariant v = record(VTYPE_EMPTY);
    ASSERT_TRUE(Variant::toTVariant(&v, Variant(std::string("hi")), &memory));
    EXPECT_EQ(v.vt, VTYPE_PSTR);
    // A narrow text asks for its length plus one terminator byte: 2 + 1 = 3. The stored len
    // excludes the terminator.
    EXPECT_EQ(memory.requests.back(), 3u);
    EXPECT_EQ(v.value.str.len, 2u);
    EXPECT_EQ(std::string(v.value.str.ptr, 3), std::string("hi\0", 3));

    // The wide text keeps its embedded 0 unit, so len is 4 and all 4 units are copied.
    ASSERT_TRUE(Variant::toTVariant(&v, Variant(String(u"\u0416a\0b", 4)), &memory));
    EXPECT_EQ(v.vt, VTYPE_PWSTR);
    EXPECT_EQ(v.value.wstr.len, 4u);
    EXPECT_EQ(std::u16string(v.value.wstr.ptr, 4), std::u16string(u"\u0416a\0b", 4));

    // Bytes go into a BLOB with their exact length, including the embedded 0 byte.
    ASSERT_TRUE(Variant::toTVariant(&v, Variant("\x01\x00\x02", 3), &memory));
    EXPECT_EQ(v.vt, VTYPE_BLOB);
    EXPECT_EQ(v.value.blob.len, 3u);
    EXPECT_EQ(std::memcmp(v.value.blob.ptr, "\x01\x00\x02", 3), 0);

    // Without a memory manager, or when the host refuses the block: false, VOID, no pointer.
    for (const Variant& value : {Variant(std::string("hi")), Variant(String("hi")), Variant("\x01", 1)}) {
        v = record(VTYPE_EMPTY);
        EXPECT_FALSE(Variant::toTVariant(&v, value, nullptr));
        EXPECT_EQ(v.vt, VTYPE_EMPTY);
        // The refuse flag is switched on only for the second call and reset at the end of the
        // loop, so each value is tried first without a manager and then with a refusing one.
        memory.refuse = true;
        EXPECT_FALSE(Variant::toTVariant(&v, value, &memory));
        EXPECT_EQ(v.vt, VTYPE_EMPTY);
        EXPECT_EQ(v.value.str.ptr, nullptr);
        EXPECT_EQ(v.value.str.len, 0u);
        memory.refuse = false;
    }
}

TEST(VariantBridge, FromTVariant)
{
    // Each of these type codes gives an empty optional instead of a value.
    for (uint16_t vt : {0, 1, 6, 7, 9, 10, 12, 24, 300})
        EXPECT_FALSE(Variant::fromTVariant(record(vt)).has_value()) << vt;

    _tVariant v = record(VTYPE_I2);
    // Only the low 16 bits, 0xFFFE, are read for INT2, which gives -2 as a 32-bit integer.
    v.value.i32 = 0x7FFF0000 | 0xFFFE;   // the bytes after an INT2 are not part of it
    auto r = Variant::fromTVariant(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type(), TypeInt32);
    EXPECT_EQ(r->toInt32(), -2);
    v.vt = VTYPE_UI1;
    // UI1 reads only the low byte, 0xFE = 254, without sign extension.
    EXPECT_EQ(Variant::fromTVariant(v)->toInt32(), 0xFE);

    v = record(VTYPE_BOOL);
    // Any nonzero byte reads as true.
    v.value.u8 = 7;
    EXPECT_EQ(Variant::fromTVariant(v)->type(), TypeBool);
    EXPECT_TRUE(Variant::fromTVariant(v)->toBool());

    v = record(VTYPE_I8);
    v.value.i64 = -5000000000LL;
    EXPECT_EQ(Variant::fromTVariant(v)->type(), TypeLong);
    EXPECT_EQ(Variant::fromTVariant(v)->toInt64(), -5000000000LL);

    char utf8[] = "\xD0\x96x";
    v = record(VTYPE_PSTR);
    v.value.str.ptr = utf8;
    v.value.str.len = 3;
    EXPECT_EQ(Variant::fromTVariant(v)->type(), TypeNarrowText);
    EXPECT_EQ(Variant::fromTVariant(v)->toString().toU16String(), u"\u0416x");

    char16_t units[] = u"ab";
    v = record(VTYPE_PWSTR);
    v.value.wstr.ptr = units;
    // len, not the terminator, bounds the read, so only the first unit of "ab" is taken.
    v.value.wstr.len = 1;
    EXPECT_EQ(Variant::fromTVariant(v)->type(), TypeStringText);
    EXPECT_EQ(Variant::fromTVariant(v)->toString().toU16String(), u"a");

    // A BLOB with a null pointer and zero length is valid and gives an empty byte array.
    v = record(VTYPE_BLOB);
    auto empty = Variant::fromTVariant(v);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type(), TypeBytes);
    EXPECT_EQ(empty->toByteArray().size(), 0u);
    // A null pointer with a length is not a valid record.
    v.value.blob.len = 4;
    EXPECT_FALSE(Variant::fromTVariant(v).has_value());
}
