// The text, hexadecimal and PEM helpers, the load-time tables, the error
// texts and the variant conversions, called directly.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "addin/addon_exception.h"
#include "addin/component_log.h"
#include "addin/crypto_helpers.h"
#include "addin/load_tables.h"
#include "addin/request_messages.h"
#include "addin/host_interfaces.h"
#include "addin/variant_conv.h"
#include "crypto/crypto_exception.h"

namespace {

// Result of one Base64DecodeText call as the caller sees it: the success flag, the decoded bytes
// (filled only on success) and whatever the call left in its size argument.
struct DecodeResult {
    bool ok;
    std::string bytes;
    uint32_t size;
};

// Decodes into a 256-byte buffer prefilled with 0xAA, with the size preset to 12345. A failed call
// shows up as the size still reading 12345. The buffer's capacity is never passed, so `limit` is
// the only bound, and every case must decode to 256 bytes or fewer.
DecodeResult Decode(const std::string& text, int32_t limit) {
    std::vector<uint8_t> out(256, 0xAA);
    uint32_t size = 12345;
    bool ok = Base64DecodeText(text.c_str(), limit, out.data(), &size);
    DecodeResult r{ok, {}, size};
    // Bytes are copied only on success, because on failure `size` is still the 12345 preset and
    // would read past the 256-byte buffer.
    if (ok) r.bytes.assign(out.begin(), out.begin() + size);
    return r;
}

// Two-pass use of PemToDer: a null output asks for the size, then the real call gets that size as
// its capacity. The vector has one spare byte, so one byte written past the promised size stays
// inside it, and EXPECT_LE catches a result longer than the query allowed.
std::string Pem(const std::string& text) {
    uint32_t size = 0;
    PemToDer(text.c_str(), static_cast<uint32_t>(text.size()), nullptr, &size);
    std::vector<uint8_t> out(size + 1);
    uint32_t got = size;
    EXPECT_TRUE(PemToDer(text.c_str(), static_cast<uint32_t>(text.size()), out.data(), &got));
    EXPECT_LE(got, size);
    return std::string(out.begin(), out.begin() + got);
}

}  // namespace

// The size column is compared in every row. For failing rows, 12345 proves the caller's value was
// left alone. For rows ended by '=' or a space, it is the count of bytes decoded before decoding
// stopped.
TEST(Base64DecodeText, Groups) {
    struct Case {
        const char* text;
        int32_t limit;
        bool ok;
        const char* bytes;
        uint32_t size;  // checked when !ok: the caller's value stays
    };
    // Incomplete trailing groups of 5, 6 or 7 characters fail, while CR and LF are skipped
    // anywhere. A limit of 0 or below decodes nothing yet still succeeds with size 0.
    const Case cases[] = {
        {"YWJj", 100, true, "abc", 3},
        {"YWI=", 100, true, "ab", 2},
        {"YQ==", 100, true, "a", 1},
        {"YW\r\nJj", 100, true, "abc", 3},
        {"\r\n\nYWJj\r\nZGVm", 100, true, "abcdef", 6},
        {"YWJjZ", 100, false, "", 12345},
        {"YWJjZG", 100, false, "", 12345},
        {"YWJjZGV", 100, false, "", 12345},
        {"YQ==YWJj", 100, false, "", 12345},   // unpadded group after a padded one
        {"=YWJj", 100, true, "", 0},            // '=' first in a group ends decoding
        {"YWJj=ZGVm", 100, true, "abc", 3},
        {"Y=Jj", 100, false, "", 12345},        // '=' at the second position
        {"YWJj ZGVm", 100, true, "abc", 3},     // a space ends decoding
        {"YW Jj", 100, false, "", 12345},       // inside a group it fails
        {"YWJjZGVm", 3, true, "abc", 3},        // stops once the limit is reached
        {"YWJjZGVm", 2, true, "abc", 3},        // a completed group is written in full
        {"YWJj", 0, true, "", 0},
        {"YWJj", -4, true, "", 0},
        {"YWJj-----END", 100, true, "abc", 3},
        {"YW\xc3\xa9Jj", 100, false, "", 12345},
    };
    // Bytes are compared only for successful rows, since Decode leaves them empty on failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DecodeResult r = Decode(c.text, c.limit);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.bytes, c.bytes);
        }
        EXPECT_EQ(r.size, c.size);
    }
}

// With a null output the call reports a size taken from the limit alone and ignores the empty
// text. The expected values match the limit rounded down to a multiple of 3: 8 gives 6, 9 gives 9.
TEST(Base64DecodeText, SizeQuery) {
    uint32_t size = 0;
    EXPECT_TRUE(Base64DecodeText("", 8, nullptr, &size));
    EXPECT_EQ(size, 6u);
    EXPECT_TRUE(Base64DecodeText("", 9, nullptr, &size));
    EXPECT_EQ(size, 9u);
}

// PEM with CRLF or LF line ends, with or without a trailing newline, and bare base64 all decode to
// the same three bytes.
TEST(PemToDer, Forms) {
    const std::string body = "MIIB";  // bytes 30 82 01
    const std::string der = "\x30\x82\x01";
    EXPECT_EQ(Pem("-----BEGIN CERTIFICATE-----\r\n" + body + "\r\n-----END CERTIFICATE-----"), der);
    EXPECT_EQ(Pem("-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n"), der);
    EXPECT_EQ(Pem(body), der);
    // DER (second byte 0x80 or above) is copied unchanged.
    const std::string raw("\x30\x82\x01\x0a\x00\xff", 6);
    EXPECT_EQ(Pem(raw), raw);
    // A BEGIN marker without END: the whole text decodes to nothing at '-'.
    EXPECT_EQ(Pem("-----BEGIN CERTIFICATE-----\n" + body), "");
    // Both markers and a length of 52 or less: nothing.
    EXPECT_EQ(Pem("-----BEGIN CERTIFICATE----------END CERTIFICATE-----"), "");
    // For text that is neither PEM nor DER, the size query reports the text's own length, 3 for
    // "abc".
    uint32_t size = 0;
    PemToDer("abc", 3, nullptr, &size);
    EXPECT_EQ(size, 3u);
}

// The third argument picks the output form: 0 gives full PEM with CRLF-separated markers, 1 gives
// bare base64, and 2 copies the bytes unchanged. Form 3 is refused.
TEST(DerToPemText, FormsAndCapacity) {
    const uint8_t three[] = {0x00, 0x01, 0x00};
    uint32_t size = 0;
    ASSERT_TRUE(DerToPemText(three, 3, 0, nullptr, &size));
    // Query and write both report 60 for form 0: 27 for the BEGIN line, plus 2 for CRLF, 4 base64
    // characters, 2 for CRLF and 25 for the END line.
    EXPECT_EQ(size, 60u);
    std::vector<char> out(size);
    ASSERT_TRUE(DerToPemText(three, 3, 0, out.data(), &size));
    EXPECT_EQ(std::string(out.data(), size),
              "-----BEGIN CERTIFICATE-----\r\nAAEA\r\n-----END CERTIFICATE-----");
    EXPECT_EQ(size, 60u);

    std::vector<uint8_t> fortyEight(48, 0xFF);
    ASSERT_TRUE(DerToPemText(fortyEight.data(), 48, 1, nullptr, &size));
    // The query asks for 66, but 48 bytes encode to exactly 64 base64 characters ('/' for all-0xFF
    // input), so the write reports 64 and two characters of the queried room stay unused.
    EXPECT_EQ(size, 66u);
    std::vector<char> b64(size);
    ASSERT_TRUE(DerToPemText(fortyEight.data(), 48, 1, b64.data(), &size));
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(std::string(b64.data(), size), std::string(64, '/'));

    // One short of the text: refused, buffer and size unchanged.
    std::vector<char> small(63, 'x');
    uint32_t capacity = 63;
    // The size argument carries the capacity in. 63 against the 64 needed is refused, and both the
    // size and the buffer stay as given.
    EXPECT_FALSE(DerToPemText(fortyEight.data(), 48, 1, small.data(), &capacity));
    EXPECT_EQ(capacity, 63u);
    EXPECT_EQ(std::string(small.begin(), small.end()), std::string(63, 'x'));

    char raw[3];
    uint32_t rawSize = 99;
    // Form 2 copies the input and leaves rawSize at 99, so this form reports no length. The caller
    // sizes `raw` to the input length.
    EXPECT_TRUE(DerToPemText(three, 3, 2, raw, &rawSize));
    EXPECT_EQ(rawSize, 99u);
    EXPECT_EQ(std::memcmp(raw, three, 3), 0);
    EXPECT_FALSE(DerToPemText(three, 3, 3, nullptr, &rawSize));
}

// HexDigitsWide writes exactly `count` lowercase digits. It drops high digits (0x1F5 in 2 digits
// gives "f5") and pads with zeros on the left (a 64-bit value in 18 digits gets two leading
// zeros).
TEST(HexHelpers, Output) {
    wchar_t digits[24];
    HexDigitsWide(0x1F5, 2, digits);
    EXPECT_EQ(std::wstring(digits, 2), L"f5");
    HexDigitsWide(0x1F5, 4, digits);
    EXPECT_EQ(std::wstring(digits, 4), L"01f5");
    HexDigitsWide(0xFFFFFFFFFFFFFFFFull, 18, digits);
    EXPECT_EQ(std::wstring(digits, 18), L"00ffffffffffffffff");

    const uint8_t bytes[] = {0x01, 0xA2, 0xFF};
    uint32_t size = 0;
    // The query asks for three characters per byte (9 for 3 bytes). The write then reports 8,
    // because no separator follows the last pair. One byte gives 2, and zero bytes give 0.
    BytesToHexWide(bytes, 3, nullptr, &size);
    EXPECT_EQ(size, 9u);
    std::vector<wchar_t> out(size);
    BytesToHexWide(bytes, 3, out.data(), &size);
    EXPECT_EQ(std::wstring(out.data(), size), L"01 a2 ff");
    BytesToHexWide(bytes, 1, out.data(), &size);
    EXPECT_EQ(size, 2u);
    BytesToHexWide(bytes, 0, out.data(), &size);
    EXPECT_EQ(size, 0u);
}

// The buffer is the queried size plus one guard byte of 0xCC. Since 777 is larger than any buffer
// here, EXPECT_LE and the untouched guard byte are what catch a write past the queried size.
TEST(HexHelpers, Input) {
    struct Case {
        const wchar_t* text;
        std::vector<uint8_t> bytes;
    };
    // Characters outside the hex digits still produce bytes, for example "zz" gives 0xEF and "4 "
    // gives 0x3F, and so do units in the U+FF00 range. The byte count is bounded by the length:
    // five characters leave room for two bytes.
    const Case cases[] = {
        {L"ff a2 01", {0xFF, 0xA2, 0x01}},
        {L"0A 0a", {0x0A, 0x0A}},
        {L"4", {}},  // one character: the size query gives 0, nothing fits
        {L"4 4 ", {0x3F, 0x3F}},
        {L"zz", {0xEF}},
        {L"\xFF10\xFF21", {0xFA}},
        {L"\xFF41\xFF26", {0xAF}},
        {L"", {}},
        {L"    ", {}},
        {L"1 2 3", {0x0F, 0x1F}},  // five characters: room for two bytes only
    };
    for (const Case& c : cases) {
        // Rows are traced by index, since the texts are wide strings.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        uint64_t length = std::wcslen(c.text);
        uint32_t size = 0;
        HexWideToBytes(c.text, length, nullptr, &size);
        std::vector<uint8_t> out(size + 1, 0xCC);
        uint32_t written = 777;
        EXPECT_TRUE(HexWideToBytes(c.text, length, out.data(), &written));
        EXPECT_LE(written, size);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + written), c.bytes);
        EXPECT_EQ(out[size], 0xCC);
    }
}

// SplitWideAtAny drops the empty pieces between repeated separators. ReverseWideTokens reverses
// space-separated tokens, joins them with single spaces and drops outer spaces, but returns
// whitespace-only text unchanged. TrimWide trims its argument in place and also returns it.
TEST(WideTextHelpers, SplitReverseTrim) {
    const std::wstring text = L"  a  b ";
    const wchar_t space = L' ';
    auto parts = SplitWideAtAny(text.data(), text.data() + text.size(), &space, &space + 1);
    EXPECT_EQ(parts, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(ReverseWideTokens(L" a  b "), L"b a");
    EXPECT_EQ(ReverseWideTokens(L"01 a2 ff"), L"ff a2 01");
    EXPECT_EQ(ReverseWideTokens(L" \t \r\n"), L" \t \r\n");
    EXPECT_EQ(ReverseWideTokens(L""), L"");
    std::wstring t = L"\t x y \r\n";
    EXPECT_EQ(TrimWide(t), L"x y");
    EXPECT_EQ(t, L"x y");
}

// Invalid UTF-8 is skipped: stray continuation bytes, overlong forms, encoded surrogates, code
// points past U+10FFFF and a cut-off sequence. In the first case the 'A' after 0xC3 is dropped
// too. A byte-order mark is kept as U+FEFF. In the other direction, a lone surrogate or a value of
// 0x110000 yields nothing.
TEST(WideTextHelpers, Utf8Conversions) {
    EXPECT_EQ(Utf8ToWideSkipInvalid("\xC3\x41"), L"");
    EXPECT_EQ(Utf8ToWideSkipInvalid("\xEF\xBB\xBF"), std::wstring(1, 0xFEFF));
    EXPECT_EQ(Utf8ToWideSkipInvalid("a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xF4\x90\x80\x80" "e\xE2\x82"),
              L"abcde");
    EXPECT_EQ(Utf8ToWideSkipInvalid("\xD0\x96"), L"Ж");
    EXPECT_EQ(WideToUtf8SkipInvalid(std::wstring(1, 0xD800)), "");
    EXPECT_EQ(WideToUtf8SkipInvalid(std::wstring(1, 0x1F600)), "\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8SkipInvalid(std::wstring(1, static_cast<wchar_t>(0x110000))), "");
}

// KeyAlgorithmHashOidMap is keyed by dotted OID text, and CspDisplayNameMap by provider type,
// where 79 is absent. FindGostAlgorithmSet looks sets up by number and returns null for 4. Among
// the 145 request messages, number 125 has no text.
TEST(LoadTables, CryptoAndRequestTables) {
    EXPECT_EQ(KeyAlgorithmHashOidMap.at("1.2.643.7.1.1.1.2"), "1.2.643.7.1.1.2.3");
    EXPECT_EQ(KeyAlgorithmHashOidMap.at("1.2.643.2.2.19"), "1.2.643.2.2.9");
    EXPECT_EQ(KeyAlgorithmHashOidMap.count("1.2.840.113549.1.1.1"), 0u);
    EXPECT_THROW(CspDisplayNameMap.at(79), std::out_of_range);
    EXPECT_EQ(CspDisplayNameMap.at(81), L"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP");

    ASSERT_EQ(GostAlgorithmSetList.size(), 3u);
    const GostAlgorithmSet* second = FindGostAlgorithmSet(2);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->entries.size(), 3u);
    EXPECT_EQ(second->entries.front().oid, "1.2.643.7.1.1.2.2");
    EXPECT_EQ(second->entries.front().oidGroup, 1);
    EXPECT_EQ(second->entries.back().algId, 0x8021u);  // the hash's identifier
    EXPECT_EQ(second->entries.back().oidGroup, 4);
    EXPECT_EQ(FindGostAlgorithmSet(4), nullptr);
    EXPECT_EQ(LookupAlgorithmClass(9), 0);
    ASSERT_EQ(CspList.size(), 6u);
    // std::next counts from the start of CspList, so this checks the fourth entry in list order,
    // whose algorithm pointer must be the very set that FindGostAlgorithmSet(3) returns.
    auto it = std::next(CspList.begin(), 3);
    EXPECT_EQ(it->providerType, 81);
    EXPECT_EQ(it->name, "Crypto-Pro GOST R 34.10-2012 KC1 CSP");
    EXPECT_EQ(it->algorithms, FindGostAlgorithmSet(3));

    EXPECT_EQ(RequestLibraryMessageCount(), 145u);
    EXPECT_EQ(RequestLibraryMessage(125), nullptr);
    // ThrowRequestLibraryError throws the message as a plain std::wstring, so it is caught as one
    // rather than as std::exception. For a number without text, such as 125, it throws nothing.
    try {
        ThrowRequestLibraryError(110);
        ADD_FAILURE() << "no exception";
    } catch (const std::wstring& text) {
        EXPECT_EQ(text, L"Дополнительный криптографический функционал : Контейнер уже существует");
    }
    EXPECT_NO_THROW(ThrowRequestLibraryError(125));
}

// Different codes may share a text: 10601 and 10603, and 0x69 and 0x6A. The PKCS#11 texts are
// compared after conversion to std::u16string. The text for 0xC0 begins with a space.
TEST(LoadTables, TokenTables) {
    EXPECT_EQ(Pkcs11LibraryFolders.front(), "/usr/local/lib64/");
    EXPECT_EQ(BackendDefaultSettings.at("jacarta").at("pkcs11_library_path"), "libjcPKCS11-2.so");
    EXPECT_EQ(BackendDefaultSettings.at("rutoken").size(), 4u);
    EXPECT_EQ(Pkcs11WrapperErrorTexts.at(10601), Pkcs11WrapperErrorTexts.at(10603));
    EXPECT_EQ(TokenExceptionTexts.count(255), 0u);
    EXPECT_EQ(Pkcs11ExceptionTexts.size(), 86u);
    EXPECT_EQ(Pkcs11ExceptionTexts.count(0x4), 0u);
    EXPECT_EQ(std::u16string(Pkcs11ExceptionTexts.at(0x69)), Pkcs11ExceptionTexts.at(0x6A));
    EXPECT_EQ(std::u16string(Pkcs11ExceptionTexts.at(0xC0)).front(), u' ');
    EXPECT_EQ(VendorMechanismNames.size(), 31u);
    EXPECT_EQ(VendorMechanismNames.at(0xD4321005), "CKM_GOSTR3410_512_KEY_PAIR_GEN");
    EXPECT_EQ(VendorMechanismNames.at(0xD4321004), "CKK_KUZNECHIK");
    EXPECT_EQ(MechanismFlagLabels.count(0x400), 0u);
    EXPECT_EQ(MechanismNames.size(), 216u);
    EXPECT_EQ(MechanismFlagLabels.size(), 18u);
}

// TollundAddInException is built from (id, code), as the id() and code() checks show.
// TwoDigitCodeText keeps the last two decimal digits without padding: 123 gives "23" and 0 gives
// "0". A CryptoException given a third argument uses that text in place of the table's.
TEST(ErrorTexts, ExceptionsOfTheComponentAndTheCryptoLayer) {
    using addon_exception::CryptoException;
    using addon_exception::TollundAddInException;
    TollundAddInException systemFlag(5, 1);
    EXPECT_EQ(systemFlag.code(), 1);
    EXPECT_EQ(systemFlag.id(), 5);
    EXPECT_EQ(systemFlag.text(), u"Системная криптографическая ошибка - 0x");
    TollundAddInException param(8, 0);
    EXPECT_EQ(param.caption(), u"Неправильный параметр");
    EXPECT_EQ(param.text(), u"Неправильный тип параметра ");
    EXPECT_EQ(param.code_text(), u"8");
    EXPECT_EQ(addon_exception::TwoDigitCodeText(123), u"23");
    EXPECT_EQ(addon_exception::TwoDigitCodeText(0), u"0");
    EXPECT_EQ(addon_exception::TwoDigitCodeText(12), u"12");

    CryptoException entry(47, 0);
    EXPECT_EQ(entry.caption(), u"Ошибка криптографии");
    EXPECT_EQ(entry.text(), u"Ошибка декодирования base64.");
    EXPECT_EQ(entry.code_text(), u"47");
    CryptoException system(1, 1, u"provider says no");
    EXPECT_EQ(system.text(), u"provider says no");
    EXPECT_EQ(system.code(), 1);
}

// `make` fills the whole 64-bit field before setting the type, so narrower types read only their
// low bytes: 0xC8 tagged VTYPE_I1 is -56. Reals truncate toward zero (2.9 gives 2, -2.9 gives -2).
// VTYPE_I8 and null throw std::invalid_argument. VariantToLong zero-extends an I4 of -1 to
// 4294967295.
TEST(VariantConversions, Integers) {
    auto make = [](uint16_t vt, uint64_t bits) {
        _tVariant v;
        tVarInit(&v);
        v.value.u64 = bits;
        v.vt = vt;
        return v;
    };
    _tVariant u1 = make(VTYPE_UI1, 200);
    EXPECT_EQ(VariantToInt(&u1), 200);
    _tVariant i1 = make(VTYPE_I1, 0xC8);
    EXPECT_EQ(VariantToInt(&i1), -56);
    _tVariant d = make(VTYPE_R8, 0);
    d.value.r8 = 2.9;
    EXPECT_EQ(VariantToInt(&d), 2);
    d.value.r8 = -2.9;
    EXPECT_EQ(VariantToInt(&d), -2);
    _tVariant f = make(VTYPE_R4, 0);
    f.value.r4 = 7.5f;
    EXPECT_EQ(VariantToInt(&f), 7);
    _tVariant i8 = make(VTYPE_I8, 1);
    EXPECT_THROW(VariantToInt(&i8), std::invalid_argument);
    _tVariant neg = make(VTYPE_I4, 0);
    neg.value.i32 = -1;
    EXPECT_EQ(VariantToLong(&neg), 4294967295ull);
    EXPECT_THROW(VariantToInt(nullptr), std::invalid_argument);
    _tVariant b = make(VTYPE_UINT, 1);
    EXPECT_TRUE(VariantToBool(&b));
    _tVariant w = make(VTYPE_PWSTR, 0);
    EXPECT_THROW(VariantToBool(&w), std::invalid_argument);
}

// An empty variant converts to an empty u16string, but VariantToWString refuses it.
TEST(VariantConversions, Texts) {
    _tVariant v;
    tVarInit(&v);
    EXPECT_EQ(VariantToU16String(&v), u"");
    EXPECT_THROW(VariantToWString(&v), std::invalid_argument);
    EXPECT_THROW(VariantToU16String(nullptr), std::invalid_argument);

    std::u16string zh = u"Ж";
    v.vt = VTYPE_PWSTR;
    v.value.wstr.ptr = zh.data();
    v.value.wstr.len = 1;
    // "Ж" is one UTF-16 unit and becomes two UTF-8 bytes.
    EXPECT_EQ(VariantToUtf8(&v), "\xD0\x96");

    // Lone surrogates are dropped by the wide conversion and refused (not
    // as a type error) by the strict one.
    std::u16string broken = {u'a', char16_t(0xD800), u'b', u'c', char16_t(0xDC00)};
    v.value.wstr.ptr = broken.data();
    v.value.wstr.len = static_cast<uint32_t>(broken.size());
    EXPECT_EQ(VariantToWString(&v), L"ac");
    // The strict conversion must throw some std::exception other than std::invalid_argument, which
    // these helpers keep for wrong variant types.
    try {
        VariantToUtf8(&v);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "reported as a type error";
    } catch (const std::exception&) {
    }

    // A lone 0xC3 byte: the wide conversion drops it and returns empty text, while the UTF-16
    // conversion throws.
    std::string bad = "\xC3";
    v.vt = VTYPE_PSTR;
    v.value.str.ptr = bad.data();
    v.value.str.len = 1;
    EXPECT_EQ(VariantToWString(&v), L"");
    EXPECT_ANY_THROW(VariantToU16String(&v));
}

// Blocks are zeroed and kept until `memory` is destroyed. FreeBlock does nothing, so results
// written by the setters stay readable for the whole test.
TEST(VariantConversions, ResultWriters) {
    struct Memory : IMemoryManager {
        bool AllocateBlock(void** block, unsigned long size) override {
            *block = std::calloc(1, size);
            blocks.push_back(*block);
            return true;
        }
        void FreeBlock(void**) override {}
        ~Memory() override {
            for (void* b : blocks) std::free(b);
        }
        std::vector<void*> blocks;
    } memory;
    _tVariant v;
    tVarInit(&v);
    // Empty text returns false, yet the variant is still tagged PWSTR with length 0. A null
    // manager also returns false.
    EXPECT_FALSE(SetWStringResult(&v, u"", &memory));
    EXPECT_EQ(v.vt, VTYPE_PWSTR);
    EXPECT_EQ(v.value.wstr.len, 0u);
    EXPECT_FALSE(SetWStringResult(&v, u"x", nullptr));
    EXPECT_TRUE(SetWStringResult(&v, u"ab", &memory));
    EXPECT_EQ(std::u16string(v.value.wstr.ptr), u"ab");

    // A zero-length blob returns false and resets the variant to VTYPE_EMPTY.
    EXPECT_FALSE(SetBlobResult(&v, reinterpret_cast<const uint8_t*>("x"), 0, &memory));
    EXPECT_EQ(v.vt, VTYPE_EMPTY);
    EXPECT_TRUE(SetBlobResult(&v, reinterpret_cast<const uint8_t*>("xyz"), 3, &memory));
    EXPECT_EQ(v.vt, VTYPE_BLOB);
    EXPECT_EQ(std::string(v.value.blob.ptr, v.value.blob.len), "xyz");
    EXPECT_TRUE(SetUtf8Result(&v, "hi", &memory));
    EXPECT_EQ(std::string(v.value.str.ptr), "hi");
    // SetBoolResult refuses a null variant.
    EXPECT_FALSE(SetBoolResult(nullptr, true));
}

// Control characters and shell, markup and JSON punctuation become %XX in uppercase hex. Letters,
// digits, Cyrillic, space and "-=+.,/@^:[]" stay as they are, so an embedded newline cannot start
// a line of its own.
TEST(ComponentLog, NoLineCanBeForgedOrReadAsShellOrMarkup) {
    const struct {
        std::string text, written;
    } cases[] = {
        {"a\tb", "a%09b"},
        {"line\n----------log ended------------", "line%0A----------log ended------------"},
        {std::string("\x7f\r", 2), "%7F%0D"},
        {"rutoken:$(id>/tmp/x)", "rutoken:%24%28id%3E/tmp/x%29"},
        {"`id`;rm -rf ~ | cat & x", "%60id%60%3Brm -rf %7E %7C cat %26 x"},
        {"<script>alert('x')</script>", "%3Cscript%3Ealert%28%27x%27%29%3C/script%3E"},
        {"{\"a\":\"b\\c\"} *?!#%", "%7B%22a%22:%22b%5Cc%22%7D %2A%3F%21%23%25"},
        // What the component's own lines use stays readable.
        {"getWraperFor:195:[128,10201] Неверный слот :rutoken:x", "getWraperFor:195:[128,10201] Неверный слот :rutoken:x"},
        {"Ж ok-=+.,/@^", "Ж ok-=+.,/@^"},
    };
    // The raw text is streamed into the failure message.
    for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.text), c.written) << c.text;
}

// MechanismTypeName pads most names with spaces, and returns "Unknown type" for an absent type.
// MechanismTypeOfName matches "CKM_RSA_PKCS" only in its padded form (unpadded gives -1), yet maps
// "CKM_GOSTR3411" unpadded to 0x1210.
TEST(LoadTables, MechanismNameLookups) {
    struct Case {
        uint64_t type;
        std::string name;
    };
    const Case named[] = {
        {0x1210, "CKM_GOSTR3411                "},
        {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN    "},
        {0x80000000, "CKM_VENDOR_DEFINED           "},
        {0x255, "CKM_SHA224"},
        {0x46, "CKM_SHA224_RSA_PKCS"},
        {0x320, "CKM_CAST5_KEY_GEN            "},
        {0x3A4, "CKM_PBE_MD5_CAST5_CBC        "},
        {0x1040, "CKM_EC_KEY_PAIR_GEN          "},
        {0x1200, "CKM_GOSTR3410_256_KEY_PAIR_GEN"},
        {0x1201, "CKM_GOSTR3410_256            "},
        {0x362, "CKM_CONCATENATE_BASE_AND_DATA"},
        {0xD4321004, "CKK_KUZNECHIK"},
        {0x13, "Unknown type"},
    };
    for (const Case& c : named) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MechanismTypeName(c.type), c.name);
    }
    EXPECT_EQ(MechanismTypeOfName("CKM_GOSTR3411"), 0x1210);
    EXPECT_EQ(MechanismTypeOfName("CKM_RSA_PKCS"), -1);
    EXPECT_EQ(MechanismTypeOfName("CKM_RSA_PKCS                 "), 0x1);
    EXPECT_EQ(MechanismTypeOfName("CKM_KDF_TREE_GOSTR3411_2012_256"), 0xD4321028);
    // The length floor is checked over every MechanismNames entry: 29 characters, or 10 for the
    // three shorter names 0x255, 0x46 and 0x47.
    for (const auto& [type, name] : MechanismNames) {
        SCOPED_TRACE(type);
        EXPECT_GE(name.size(), type == 0x255 || type == 0x46 || type == 0x47 ? 10u : 29u);
    }
}
