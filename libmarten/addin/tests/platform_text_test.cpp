// Platform text and variant helpers, narrow trimming and the escaping of
// non-graphic characters.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "addin/host_interfaces.h"
#include "addin/platform_text.h"

namespace {

// Zeroed blocks are kept until destruction. `fail` makes every allocation return false, to drive
// the setters' failure paths.
struct Memory : IMemoryManager {
    bool AllocateBlock(void** block, unsigned long size) override {
        if (fail) return false;
        *block = std::calloc(1, size);
        blocks.push_back(*block);
        return true;
    }
    void FreeBlock(void**) override {}
    ~Memory() override {
        for (void* b : blocks) std::free(b);
    }
    bool fail = false;
    std::vector<void*> blocks;
};

// Only the type tag is set, and each test fills the value itself.
_tVariant Make(uint16_t vt) {
    _tVariant v;
    tVarInit(&v);
    v.vt = vt;
    return v;
}

}  // namespace

// Each row sets all 64 bits, then the type, so only the type's width is read: 0xFF is -1 as I1 but
// 255 as UI1. Refused conversions leave the output untouched. Signed types sign-extend into the
// 64-bit result, so I2 0xFFFE gives 0xFFFFFFFFFFFFFFFE, while UI4 zero-extends. VTYPE_INT and
// VTYPE_UINT cast, but both checked conversions refuse them.
TEST(VariantCasts, IntegerCodes) {
    struct Case {
        uint16_t vt;
        uint64_t bits;
        int32_t castInt;        // VariantCastInt
        bool toInt32;           // VariantToInt32 accepts
        bool toUInt64;          // VariantToUInt64 accepts
        uint64_t asUInt64;
    };
    const Case cases[] = {
        {VTYPE_I1, 0xFF, -1, false, false, 0},
        {VTYPE_I2, 0xFFFE, -2, true, true, 0xFFFFFFFFFFFFFFFEull},
        {VTYPE_UI1, 0xFF, 255, true, true, 255},
        {VTYPE_UI2, 0xFFFF, 65535, false, true, 65535},
        {VTYPE_I4, 0xFFFFFFFF, -1, true, true, 0xFFFFFFFFFFFFFFFFull},
        {VTYPE_UI4, 0xFFFFFFFF, -1, false, true, 0xFFFFFFFFull},
        {VTYPE_INT, 7, 7, false, false, 0},
        {VTYPE_UINT, 7, 7, false, false, 0},
        {VTYPE_I8, 0x100000000ull, 0, false, true, 0x100000000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vt);
        _tVariant v = Make(c.vt);
        v.value.u64 = c.bits;
        // VariantCastInt throws for I8, even though VariantToUInt64 accepts the same value.
        if (c.vt == VTYPE_I8) {
            EXPECT_THROW(VariantCastInt(&v), std::invalid_argument);
        } else {
            EXPECT_EQ(VariantCastInt(&v), c.castInt);
        }
        int32_t i = 1234;
        EXPECT_EQ(VariantToInt32(&v, i), c.toInt32);
        if (!c.toInt32) {
            EXPECT_EQ(i, 1234);
        }
        uint64_t u = 99;
        EXPECT_EQ(VariantToUInt64(&v, u), c.toUInt64);
        EXPECT_EQ(u, c.toUInt64 ? c.asUInt64 : 99u);
    }
    // A double converts to UInt64 even above the signed 64-bit range (1e19), and the int cast
    // truncates toward zero, so -3.7 gives -3.
    _tVariant d = Make(VTYPE_R8);
    d.value.r8 = 1e19;
    uint64_t u = 0;
    EXPECT_TRUE(VariantToUInt64(&d, u));
    EXPECT_EQ(u, 10000000000000000000ull);
    d.value.r8 = -3.7;
    EXPECT_EQ(VariantCastInt(&d), -3);
    EXPECT_THROW(VariantCastInt(nullptr), std::invalid_argument);
}

TEST(VariantCasts, TextAndBytes) {
    std::u16string units = u"aЖ";
    _tVariant w = Make(VTYPE_PWSTR);
    w.value.wstr.ptr = units.data();
    w.value.wstr.len = 2;
    EXPECT_EQ(VariantCastWide(&w), L"aЖ");
    EXPECT_EQ(VariantCastUtf16(&w), u"aЖ");
    EXPECT_EQ(VariantWideOrEmpty(&w), L"aЖ");
    EXPECT_EQ(VariantUtf16OrEmpty(&w), u"aЖ");
    EXPECT_EQ(WideFromVariantText(&w), L"aЖ");
    EXPECT_THROW(VariantCastNarrow(&w), std::invalid_argument);

    std::string bytes = "a\x80\xff";
    _tVariant b = Make(VTYPE_BLOB);
    b.value.blob.ptr = bytes.data();
    b.value.blob.len = 3;
    // Each blob byte widens as a signed char, so 0x80 becomes 0xFF80 and 0xFF becomes 0xFFFF. The
    // OrEmpty variants return empty wide text for a blob instead of throwing.
    EXPECT_EQ(VariantCastUtf16(&b), (std::u16string{u'a', char16_t(0xFF80), char16_t(0xFFFF)}));
    EXPECT_EQ(VariantBytesOrEmpty(&b).size(), 3u);
    EXPECT_EQ(VariantWideOrEmpty(&b), L"");
    EXPECT_THROW(VariantCastWide(&b), std::invalid_argument);

    std::string utf8 = "\xD0\x96\xC3";
    _tVariant s = Make(VTYPE_PSTR);
    s.value.str.ptr = utf8.data();
    s.value.str.len = 3;
    // The narrow cast returns the bytes unchanged, trailing 0xC3 included. The wide cast decodes
    // them and drops that invalid byte.
    EXPECT_EQ(VariantCastNarrow(&s), utf8);
    EXPECT_EQ(VariantCastWide(&s), L"Ж");
    EXPECT_EQ(VariantBytesOrEmpty(nullptr).size(), 0u);
    EXPECT_THROW(VariantCastBool(&s), std::invalid_argument);
}

TEST(VariantSetters, WriteThroughTheManager) {
    Memory memory;
    _tVariant v = Make(VTYPE_I4);
    // SetVariantVoid refuses null. SetVariantPointer stores the pointer in the value union, read
    // back here through str.ptr.
    EXPECT_FALSE(SetVariantVoid(nullptr));
    EXPECT_TRUE(SetVariantRef(&v));
    EXPECT_EQ(v.vt, VTYPE_REF);
    EXPECT_TRUE(SetVariantBool(&v, true));
    EXPECT_EQ(v.vt, VTYPE_BOOL);
    int x = 0;
    EXPECT_TRUE(SetVariantPointer(&v, &x, VTYPE_VARIANT));
    EXPECT_EQ(static_cast<void*>(v.value.str.ptr), static_cast<void*>(&x));

    EXPECT_FALSE(SetVariantUtf16(&v, u"", &memory));
    EXPECT_EQ(v.vt, VTYPE_PWSTR);
    EXPECT_TRUE(SetVariantWide(&v, L"ab", &memory));
    EXPECT_EQ(std::u16string(v.value.wstr.ptr), u"ab");
    EXPECT_EQ(v.value.wstr.len, 2u);

    _tVariant untouched = Make(VTYPE_I4);
    // A null manager leaves the variant as it was. A zero-length blob or a failed allocation
    // resets it to VTYPE_EMPTY.
    EXPECT_FALSE(SetVariantUtf16(&untouched, u"x", nullptr));
    EXPECT_EQ(untouched.vt, VTYPE_I4);
    EXPECT_FALSE(SetVariantBlob(&untouched, "x", 0, &memory));
    EXPECT_EQ(untouched.vt, VTYPE_EMPTY);
    memory.fail = true;
    EXPECT_FALSE(SetVariantBlob(&v, "xy", 2, &memory));
    EXPECT_EQ(v.vt, VTYPE_EMPTY);
    memory.fail = false;
    EXPECT_TRUE(SetVariantBlob(&v, "xy", 2, &memory));
    EXPECT_EQ(v.vt, VTYPE_BLOB);

    uint32_t length = 0;
    // Returns a zero-terminated copy allocated through the manager, and reports the length without
    // the terminator. A null manager gives null.
    char16_t* copy = AllocUtf16Copy(&memory, L"hey", &length);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::u16string(copy), u"hey");
    EXPECT_EQ(AllocUtf16Copy(nullptr, L"hey", &length), nullptr);
}

TEST(PlatformText, UnitArrays) {
    EXPECT_EQ(Utf16UnitsLength(u"abc"), 3u);
    char16_t* units = nullptr;
    // With count 0, the result is allocated for the caller to release with delete[], and the
    // return value includes the terminator (3 for "ab"). With a count, it writes into the given
    // buffer and pads with zeros up to that count.
    EXPECT_EQ(WideToUtf16Units(&units, L"ab", 0), 3u);
    EXPECT_EQ(std::u16string(units), u"ab");
    delete[] units;
    // A count beyond the text reads no further than its terminator.
    char16_t fixed[8];
    char16_t* target = fixed;
    EXPECT_EQ(WideToUtf16Units(&target, L"ab", 8), 8u);
    EXPECT_EQ(std::u16string(fixed, 8), std::u16string(u"ab\0\0\0\0\0\0", 8));

    wchar_t* wide = nullptr;
    // Returns 3 for "xyz", without the terminator, unlike WideToUtf16Units.
    EXPECT_EQ(Utf16UnitsToWide(&wide, u"xyz", 0), 3u);
    EXPECT_EQ(std::wstring(wide), L"xyz");
    delete[] wide;
    EXPECT_EQ(WideFromUtf16Units(u"xyz", 2), L"xy");
    EXPECT_EQ(WideFromUtf16Units(nullptr, 0), L"");
    // The truncating conversion keeps the low 16 bits (0x1F600 gives 0xF600). Utf16ToWideUnits
    // copies surrogate units one per wchar_t without combining them.
    EXPECT_EQ(WideToUtf16Truncating(std::wstring(1, 0x1F600)), std::u16string(1, char16_t(0xF600)));
    EXPECT_EQ(Utf16ToWideUnits(u"\xD83D\xDE00"), (std::wstring{0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8SkipInvalid(std::u16string{u'a', char16_t(0xD800), u'b'}), "ab");
    EXPECT_EQ(Utf8ToUtf16SkipInvalid("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(PlatformText, TrimAndLower) {
    // TrimNarrow trims its argument in place, while the Copy variants leave the input alone.
    std::string s = " \t x y\r\n";
    EXPECT_EQ(TrimNarrow(s), "x y");
    EXPECT_EQ(s, "x y");
    const std::string kept = "  k ";
    EXPECT_EQ(TrimNarrowCopy(kept), "k");
    EXPECT_EQ(kept, "  k ");
    EXPECT_EQ(TrimWideCopy(L" w "), L"w");
    EXPECT_EQ(ToLowerNarrowCopy("MiXeD"), "mixed");
    EXPECT_EQ(ToLowerWideCopy(L"ABC"), L"abc");
    EXPECT_TRUE(AlwaysTrue());
}

// Each non-graphic byte, space included, becomes a three-digit decimal code, and a run of them
// shares one pair of parentheses: "\r\n" gives "(013010)". UnescapeNonGraphic reverses this.
TEST(NonGraphicEscaping, RoundTripsAndFormatErrors) {
    struct Case {
        std::string raw;
        std::string escaped;
    };
    const Case cases[] = {
        {"a b", "a(032)b"},
        {"a\tb", "a(009)b"},
        {"x\r\n", "x(013010)"},
        {"\x7f" "z", "(127)z"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(EscapeNonGraphic(c.raw), c.escaped);
        std::wstring wide(c.escaped.begin(), c.escaped.end());
        std::wstring back = UnescapeNonGraphic(wide);
        EXPECT_EQ(back, std::wstring(c.raw.begin(), c.raw.end()));
    }
    // With 0 as the second argument, nothing is produced.
    EXPECT_EQ(EscapeNonGraphic("abc", 0), "");
    // The wide form escapes é through its UTF-8 bytes 195 and 169 in one group. KeepGraphicWide
    // drops space, tab and é.
    EXPECT_EQ(EscapeNonGraphicWide(L"\u00e9"), L"(195169)");
    EXPECT_EQ(KeepGraphicWide(L"a b\tc\u00e9"), L"abc");

    // Fewer than three digits, an unmatched or nested parenthesis, or a non-digit makes the whole
    // result empty.
    for (const wchar_t* bad : {L"a(32)b", L"a)b", L"a((032)b", L"a(03x)b"}) {
        SCOPED_TRACE(testing::Message() << bad);
        EXPECT_EQ(UnescapeNonGraphic(bad), L"");
    }
    EXPECT_EQ(UnescapeNonGraphic(L"(200)"), std::wstring(1, static_cast<wchar_t>(WEOF)));

    // The call writes at most the given count and returns how many units it wrote. On malformed
    // input it returns 0 and all four units read back as zero.
    wchar_t out[4] = {L'q', L'q', L'q', L'q'};
    EXPECT_EQ(UnescapeNonGraphicInto(L"a(032)bcdef", out, 3), 3);
    EXPECT_EQ(std::wstring(out, 3), L"a b");
    EXPECT_EQ(UnescapeNonGraphicInto(L"a)b", out, 4), 0);
    EXPECT_EQ(std::wstring(out, 4), std::wstring(4, L'\0'));
    EXPECT_EQ(UnescapeNonGraphicInto(L"", out, 4), 0);
}
