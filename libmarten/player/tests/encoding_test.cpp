/*
 * Tests the text conversions, Base64 and PEM helpers, plus String and Variant decoding, largely by
 * checking them against glibc iconv and OpenSSL's EVP Base64 on fixed and seeded random inputs.
 * iconvConvert is the reference: its refusal marks input as malformed, and its output on the valid
 * part is what the lenient converters must keep. W, bytesOf and u16Of move between code points,
 * strings and raw bytes, which are compared with iconv's UTF-32LE and UTF-16LE output. The tests
 * therefore take a 4-byte wchar_t on a little-endian host. Fixed seeds keep every random run
 * repeatable.
 */
#include "player/encoding.h"
#include "player/shared/string.h"
#include "player/shared/variant.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <utf8.h>

using player::shared::String;

namespace {

// Builds a wide string one element at a time with no checks, so surrogates and values above
// U+10FFFF can be put in on purpose.
std::wstring W(std::initializer_list<uint32_t> cps)
{
    std::wstring w;
    for (uint32_t c : cps)
        w += static_cast<wchar_t>(c);
    return w;
}

// glibc iconv in-process: nullopt when it rejects the input.
std::optional<std::string> iconvConvert(const char* to, const char* from, const std::string& in)
{
    // A converter that cannot be opened throws, so it is never mistaken for a refused input.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv_open failed");
    // Four output bytes per input byte plus slack covers any conversion among UTF-8, UTF-16 and
    // UTF-32. A -1 from iconv therefore means invalid or incomplete input, not a full buffer.
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        return std::nullopt;
    // dstLeft is the part iconv did not use, so this trims the string to the bytes written.
    out.resize(out.size() - dstLeft);
    return out;
}

std::string bytesOf(const std::u16string& s)
{
    // Raw code units in memory order, to compare with iconv's little-endian output.
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

std::string bytesOf(const std::wstring& s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 4);
}

std::u16string u16Of(const std::string& bytes)
{
    // An odd trailing byte is dropped.
    std::u16string s(bytes.size() / 2, u'\0');
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Picks a UTF-8 length class first, so 2-, 3- and 4-byte characters turn up as often as ASCII. NUL
// is left out so C-string conversions see the whole text. Surrogates are left out because they are
// no characters. U+FEFF is left out because the StripBom converters would drop it at the start.
uint32_t randomCodePoint(std::mt19937& rng)
{
    std::uniform_int_distribution<int> range(0, 3);
    for (;;) {
        uint32_t c;
        switch (range(rng)) {
        case 0: c = std::uniform_int_distribution<uint32_t>(1, 0x7F)(rng); break;
        case 1: c = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng); break;
        case 2: c = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF)(rng); break;
        default: c = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng); break;
        }
        if ((c < 0xD800 || c > 0xDFFF) && c != 0xFEFF)
            return c;
    }
}

} // namespace

// The cases show WideToUtf8BmpOnly keeping supplementary characters and joining a pair held in two
// elements. They also show it dropping lone surrogates and values above U+10FFFF, while keeping
// NUL.
TEST(Encoding, WideToUtf8)
{
    struct Case {
        std::wstring in;
        std::string out;
    } cases[] = {
        {W({0xE9}), "\xC3\xA9"},
        {W({0x20AC}), "\xE2\x82\xAC"},
        {W({'a', 0x1F600, 'b'}), "a\xF0\x9F\x98\x80" "b"},          // kept, not an empty result
        {W({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},                  // a pair held as two elements
        {W({'a', 0xD83D, 'b', 0xDE00}), "ab"},                      // lone surrogates dropped
        {W({'x', 0x110000, 'y'}), "xy"},
        {W({'x', 0xFFFFFFFF, 'y'}), "xy"},
        {W({0}), std::string(1, '\0')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::WideToUtf8BmpOnly(c.in), c.out);
}

// Both StripBom decoders remove one leading EF BB BF and leave out malformed pieces, including the
// cut-short E2 82 at the end.
TEST(Encoding, Utf8ToWideAndUtf16)
{
    struct Case {
        std::string in;
        std::wstring wide;
        std::u16string units;
    } cases[] = {
        {"\xEF\xBB\xBF" "A", L"A", u"A"},
        {"\xEF\xBB" "A", L"", u""},                  // not a byte-order mark: EF BB A is broken
        {"\xC3\xA9", W({0xE9}), u"\u00E9"},
        {"x\xF0\x9F\x98\x80", W({'x', 0x1F600}), u"x\U0001F600"},
        {"\x85" "A", L"A", u"A"},                    // a stray continuation byte goes alone
        {"\xC0\xBC" "b", L"b", u"b"},                // overlong '<' is not decoded
        {"\xED\xA0\xBD\xED\xB8\x80", L"", u""},       // encoded surrogates
        {"a\xFF" "b", L"ab", u"ab"},
        {"ab\xE2\x82", L"ab", u"ab"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", W({0xFEFF}), u"\uFEFF"}, // only the first mark goes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(player::Utf8ToWideStripBom(c.in), c.wide);
        EXPECT_EQ(player::Utf8ToUtf16StripBom(c.in), c.units);
    }
}

// The counted forms serve callers that must keep a leading U+FEFF, and the wide-to-UTF-8
// form that reads every element as a code point of its own.
TEST(Encoding, CountedFormsKeepTheMarkAndReadElementsAlone)
{
    // C3 takes the 0x41 after it along, so no 'A' appears. These counted forms keep the leading
    // mark as U+FEFF.
    const std::string marked = "\xEF\xBB\xBF" "a\xC3\x41" "\xF0\x9F\x98\x80";
    EXPECT_EQ(player::Utf8ToWide(marked.data(), marked.size()), W({0xFEFF, 'a', 0x1F600}));
    EXPECT_EQ(player::Utf8ToUtf16(marked.data(), marked.size()), (std::u16string{0xFEFF, u'a', 0xD83D, 0xDE00}));

    struct {
        std::u16string in;
        std::wstring out;
    } units[] = {
        {u"x\U0001F600", W({'x', 0x1F600})},
        {{0xD83D, u'A', u'b'}, L"b"},      // a broken pair takes the unit after it along
        {{u'a', 0xDE00, u'b'}, L"ab"},
        {{u'a', 0xD83D}, L"a"},
    };
    for (const auto& c : units)
        EXPECT_EQ(player::Utf16ToWide(c.in.data(), c.in.size()), c.out);

    // WideToUtf8 reads each element alone, so both halves of the pair are lone surrogates and are
    // dropped.
    EXPECT_EQ(player::WideToUtf8(W({0xD83D, 0xDE00})), "");
    EXPECT_EQ(player::WideToUtf8(W({'a', 0x1F600, 0x110000})), "a\xF0\x9F\x98\x80");
}

TEST(Encoding, Utf16ToUtf8AndWideCStrings)
{
    // A unit between a broken high surrogate and its low one is kept here: D83D 'A' DE00 gives
    // "A".
    EXPECT_EQ(player::Utf16ToUtf8Units(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(player::Utf16ToUtf8Units(std::u16string{0xD83D, u'A', 0xDE00}), "A");
    const wchar_t wide[] = {0xE9, 0x1F600, 0};
    EXPECT_EQ(player::U16FromWideCString(wide), (std::u16string{0xE9, 0xD83D, 0xDE00}));
    // The C-string forms stop at the first NUL and treat null as empty.
    EXPECT_EQ(player::WideFromCString(L"ab\0cd"), L"ab");
    EXPECT_EQ(player::WideFromCString(nullptr), L"");
    EXPECT_EQ(player::U16FromWideCString(nullptr), u"");
    EXPECT_EQ(player::CopyWide(L"copy"), L"copy");
}

TEST(Encoding, TrimUnitsAndBase64Symbols)
{
    struct {
        char16_t unit;
        size_t position;
    } cases[] = {{0x0000, 0}, {u' ', 1}, {u'\t', 2}, {u'\n', 3}, {u'\r', 4}, {u'A', 5}, {0x00A0, 5}};
    // findTrimUnit gives the unit's position in the set NUL, space, tab, LF, CR. For anything
    // else, including U+00A0, it gives 5, one past the end.
    for (const auto& c : cases)
        EXPECT_EQ(player::findTrimUnit(c.unit), c.position);
    // '=' and '/' count as Base64 symbols, while '-' and line ends do not.
    EXPECT_TRUE(player::isBase64Symbol('='));
    EXPECT_TRUE(player::isBase64Symbol('/'));
    EXPECT_FALSE(player::isBase64Symbol('-'));
    EXPECT_FALSE(player::isBase64Symbol('\n'));
}

TEST(Base64, Rfc4648Vectors)
{
    const char* vectors[][2] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // Each vector must round-trip through the encoder and both decoders.
    for (const auto& v : vectors) {
        EXPECT_EQ(player::Base64Encode(v[0]), v[1]);
        EXPECT_EQ(player::Base64Decode(v[1]), v[0]);
        EXPECT_EQ(player::Base64DecodeStrict(v[1]), v[0]);
    }
}

// The lenient decoder skips foreign characters and line ends, accepts missing padding and reads an
// inner '=' as the zero symbol. In Zg==Zg== the first group gives f 00 00, and the last, trimmed
// by its padding, gives f.
TEST(Base64, LenientDecoding)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"!!!", ""},
        {"Zg==Zg==", std::string("f\0\0f", 4)},
        {"====", std::string(1, '\0')},
        {"Zm9v-_", "foo"},
        {"Zm9vY", "foo"},     // a lone trailing symbol carries no byte
        {"Zm 9v\tYm\xC3\xA9" "Fy", "foobar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::Base64Decode(c.in), c.out) << c.in;
}

TEST(Base64, LenientDecodingWithEqualsSkipped)
{
    // Where '=' is one more foreign character, a '=' inside the text does not count as
    // a zero symbol: the groups around it join up.
    struct Case {
        std::string in, padding, skipped;
    } cases[] = {
        {"Zg==", "f", "f"},
        {"Zm9v\r\nYmFy", "foobar", "foobar"},
        {"Zg==Zg==", std::string("f\0\0f", 4), "f\x06`"},
        {"Zm=9v", "f`=", "foo"},
        {"====", std::string(1, '\0'), ""},
    };
    // With '=' skipped, Zg==Zg== reads as ZgZg: 25, 32, 25, 32 pack into 66 06 60, that is f, 0x06
    // and '`'. With '=' as zero, Zm=9 packs 25, 38, 0, 61 into f ` =, and the lone v adds nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(player::Base64DecodeBytes(c.in.data(), c.in.size()), c.padding) << c.in;
        EXPECT_EQ(player::Base64DecodeBytes(c.in.data(), c.in.size(), player::Base64Equals::skipped), c.skipped)
            << c.in;
    }
}

TEST(Base64, PrefixDecodingEndsAtTheFirstForeignCharacterBetweenGroups)
{
    struct Case {
        const char* in;
        uint32_t stopAfter;
        uint64_t cap;
        bool ok;
        std::string out;
    } cases[] = {
        {"Zm9vYmFy-----END", 64, 64, true, "foobar"},
        {"\r\nZm9v\r\nYmFy", 64, 64, true, "foobar"},
        {"Zm9vYg==\n-----END", 64, 64, true, "foob"},
        {"Zm9vYg==Zm9v", 64, 64, false, ""}, // padding ends the base64: more symbols are an error
        {"Zm9vYg=a", 64, 64, false, ""},  // a symbol after padding
        {"Zm9vY-", 64, 64, false, ""},    // a foreign character inside a group
        {"Zm9vZ=", 64, 64, false, ""},    // '=' as the second symbol
        {"Zm9vYmFy", 3, 64, true, "foo"}, // stops once enough bytes are written
        {"Zm9vYmFy", 64, 5, true, "foo"}, // a group that would pass the cap is not written
        {"Zm9v", 0, 64, true, ""},
    };
    // Decoding ends cleanly at a foreign character between groups, at padding, once stopAfter
    // bytes are written, or before a group that would pass cap. With cap 5 the second group would
    // bring the total to 6, so only foo is written. A foreign character or misplaced '=' inside a
    // group, or symbols after padding, make the call fail.
    for (const auto& c : cases) {
        uint8_t out[64] = {};
        // 12345 is a sentinel, since a failed call must leave written untouched.
        uint32_t written = 12345;
        EXPECT_EQ(player::Base64DecodePrefix(c.in, c.stopAfter, out, c.cap, &written), c.ok) << c.in;
        if (c.ok)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), c.out) << c.in;
        else
            EXPECT_EQ(written, 12345u) << c.in;
    }
    uint32_t written = 0;
    // A null text fails without being read.
    EXPECT_FALSE(player::Base64DecodePrefix(nullptr, 4, nullptr, 4, &written));
}

TEST(Pem, EachLayoutKeepsItsBytes)
{
    const std::string der(58, '\x5a'); // 80 base64 characters: one fold at 64 or 76
    const std::string b64 = player::Base64Encode(der);
    ASSERT_EQ(b64.size(), 80u);
    // In these cases the layout holds the line end, a fold width, and a flag that also ends the
    // END line. A width of 0 or of 80 leaves the 80-character body on one line.
    struct Case {
        player::PemLayout layout;
        std::string expected;
    } cases[] = {
        {{"\r\n", 0, false}, "-----BEGIN X-----\r\n" + b64 + "\r\n-----END X-----"},
        {{"\r\n", 76, true},
         "-----BEGIN X-----\r\n" + b64.substr(0, 76) + "\r\n" + b64.substr(76) + "\r\n-----END X-----\r\n"},
        {{"\n", 0, true}, "-----BEGIN X-----\n" + b64 + "\n-----END X-----\n"},
        {{"\n", 64, true}, "-----BEGIN X-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) + "\n-----END X-----\n"},
        {{"\n", 80, true}, "-----BEGIN X-----\n" + b64 + "\n-----END X-----\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(player::PemEncode("X", der.data(), der.size(), c.layout), c.expected);
        // PemFromBase64 must lay out an already encoded body exactly as PemEncode does.
        EXPECT_EQ(player::PemFromBase64("X", b64, c.layout), c.expected);
    }
    // An empty body still stands on its own (empty) line.
    EXPECT_EQ(player::PemEncode("X", "", 0, {"\r\n", 76, true}), "-----BEGIN X-----\r\n\r\n-----END X-----\r\n");
}

TEST(Encoding, Utf16RulesForLoneSurrogates)
{
    // The units are 'a', a valid pair, a D800 that takes 'b' along, a lone DC00, and a D801 cut
    // off at the end.
    const std::u16string units{u'a', 0xD83D, 0xDE00, 0xD800, u'b', 0xDC00, 0xD801};
    const std::string dropped = player::Utf16ToUtf8(units.data(), units.size());
    EXPECT_EQ(dropped, "a\xF0\x9F\x98\x80"); // a high surrogate takes the unit after it along
    EXPECT_EQ(player::Utf16ToWide(units.data(), units.size()), W({'a', 0x1F600}));
    // The KeepingLone form passes each lone surrogate through as its own element.
    EXPECT_EQ(player::Utf16ToWideKeepingLone(units.data(), units.size()),
              W({'a', 0x1F600, 0xD800, 'b', 0xDC00, 0xD801}));
    const std::wstring wide = W({'a', 0x1F600, 0xDC00, 0x110000});
    // WideToUtf16 keeps the lone DC00 as a unit but drops 0x110000.
    EXPECT_EQ(player::WideToUtf16(wide.data(), wide.size()), (std::u16string{u'a', 0xD83D, 0xDE00, 0xDC00}));
}

TEST(Base64, StrictDecodingRejectsWhatIsNotBase64)
{
    // What the lenient decoder forgives is refused here: missing or inner padding, line ends,
    // foreign characters and a trailing lone symbol.
    const char* invalid[] = {
        "Zg", "Zm8", "Zg=", "Zg==Zg==", "====", "Z===", "Zm9v\r\nYmFy", "Zm9v-_==", "Zm9v YmFy",
        "Z=g=", "Zm9vY", "Zm9v!A==", "Zm9vYg=a",
        // Line ends in whole groups of four, which the whole-text rule would skip.
        "Zm9v\r\n\r\nYmFy", "\r\n\r\n", "Zm9vYmFy\n\n\n\n",
    };
    for (const char* s : invalid)
        EXPECT_THROW(player::Base64DecodeStrict(s), std::invalid_argument) << s;
    EXPECT_EQ(player::Base64DecodeStrict(""), "");
    EXPECT_EQ(player::Base64DecodeStrict("Zh=="), "f"); // unused low bits are not checked
}

// Page texts: line ends skipped, anything else foreign refuses the whole text (no bytes), in every
// unit width; a wide unit never passes for the letter its low bits spell.
TEST(Base64, WholeDecodingOfPageTexts)
{
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"Zm9vYmFy", "foobar"}, {"Zm9v\r\nYmFy\n", "foobar"}, {"Zm8=", "fo"}, {"", ""},
        {"Zm9v YmFy", ""}, {"Zm9v!", ""}, {"Zg==Zg==", ""}, {"Zm9vY", ""}, {"Zm9v\tYmFy", ""},
    };
    // Each text is also widened unit by unit to UTF-16 and to a wide string, and both must decode
    // the same way.
    for (const Case& c : cases) {
        const std::string text(c.text);
        EXPECT_EQ(player::Base64DecodeWhole(text), c.bytes) << c.text;
        EXPECT_EQ(player::Base64DecodeWhole(std::u16string(text.begin(), text.end())), c.bytes) << c.text;
        EXPECT_EQ(player::Base64DecodeWhole(std::wstring(text.begin(), text.end())), c.bytes) << c.text;
    }
    // U+0141, U+015A and U+1005A end in the bytes of 'A', 'Z' and 'Z'.
    EXPECT_EQ(player::Base64DecodeWhole(std::u16string(u"Zm9v\u0141\u015AAA")), "");
    EXPECT_EQ(player::Base64DecodeWhole(W({'Z', 'm', '9', 'v', 0x141, 0x15A, 'A', 'A'})), "");
    EXPECT_EQ(player::Base64DecodeWhole(W({'Z', 'm', '9', 'v', 0x1005A, 'Z', 'A', 'A'})), "");
    EXPECT_EQ(player::Base64DecodeWhole(W({'Z', 'm', '9', 'v'})), "foo");
}

// Encoding must match EVP_EncodeBlock byte for byte, and strict decoding must undo it.
TEST(Base64, AgreesWithOpenSsl)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        std::string data(std::uniform_int_distribution<size_t>(0, 200)(rng), '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        // EVP_EncodeBlock writes 4 * ceil(n / 3) characters plus a terminating NUL and returns the
        // count without the NUL.
        std::string theirs(4 * ((data.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        theirs.resize(static_cast<size_t>(n));
        ASSERT_EQ(player::Base64Encode(data), theirs);
        ASSERT_EQ(player::Base64DecodeStrict(theirs), data);

        // OpenSSL's line-broken form decodes with the lenient decoder.
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        EVP_EncodeInit(ctx);
        // EVP_EncodeUpdate breaks its output into 64-character lines ending in '\n'. Twice the
        // input plus 80 bytes holds the text, the line ends and the final block.
        std::string lines(data.size() * 2 + 80, '\0');
        int len = 0, total = 0;
        EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(lines.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        total = len;
        EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(lines.data()) + total, &len);
        total += len;
        EVP_ENCODE_CTX_free(ctx);
        lines.resize(static_cast<size_t>(total));
        ASSERT_EQ(player::Base64Decode(lines), data);
    }
}

TEST(Base64, StrictDecoderAcceptsExactlyWhatOpenSslAccepts)
{
    // Random texts over the alphabet, '=' and one foreign character (no white space, which
    // OpenSSL skips and the strict decoder refuses).
    const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(777);
    int accepted = 0, rejected = 0;
    for (int round = 0; round < 20000; ++round) {
        size_t len = std::uniform_int_distribution<size_t>(0, 14)(rng);
        std::string text;
        for (size_t i = 0; i < len; ++i) {
            int pick = std::uniform_int_distribution<int>(0, 99)(rng);
            // About 12% of characters are '=' and 2% are '!'. Every third text of four or more
            // characters is then given a trailing == so that padded, acceptable texts are common.
            if (pick < 12)
                text += '=';
            else if (pick < 14)
                text += '!';
            else
                text += symbols[rng() % 64];
        }
        // Bias towards well-formed endings.
        if (round % 3 == 0 && len >= 4)
            text.replace(len - 2, 2, "==");

        std::optional<std::string> theirs;
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        EVP_DecodeInit(ctx);
        std::string out(text.size() + 8, '\0');
        int n = 0, total = 0;
        int rv = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        // EVP_DecodeUpdate returns -1 on an error and EVP_DecodeFinal returns 1 on success.
        // OpenSSL only counts as accepting the text when both pass.
        if (rv >= 0) {
            total = n;
            if (EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n) == 1) {
                total += n;
                out.resize(static_cast<size_t>(total));
                theirs = out;
            }
        }
        EVP_ENCODE_CTX_free(ctx);

        std::optional<std::string> ours;
        try {
            ours = player::Base64DecodeStrict(text);
        } catch (const std::invalid_argument&) {
        }
        ASSERT_EQ(ours.has_value(), theirs.has_value()) << "'" << text << "'";
        if (ours) {
            ASSERT_EQ(*ours, *theirs) << text;
            ++accepted;
        } else {
            ++rejected;
        }
    }
    // Both counts must be large so that acceptance and refusal are each compared often.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(rejected, 1000);
}

// Valid random text must convert the same way through String, the StripBom decoders, every encoder
// and Variant's byte decoding, with iconv's output as the expected result.
TEST(Encoding, ValidTextAgreesWithIconv)
{
    std::mt19937 rng(4242);
    for (int round = 0; round < 3000; ++round) {
        std::wstring wide;
        size_t len = std::uniform_int_distribution<size_t>(0, 40)(rng);
        for (size_t i = 0; i < len; ++i)
            wide += static_cast<wchar_t>(randomCodePoint(rng));
        // No check is needed here because the generated code points are always valid characters.
        std::string utf8 = *iconvConvert("UTF-8", "UTF-32LE", bytesOf(wide));
        std::u16string utf16 = u16Of(*iconvConvert("UTF-16LE", "UTF-32LE", bytesOf(wide)));

        ASSERT_EQ(String(utf8).toU16String(), utf16);
        ASSERT_EQ(String(utf16).toUtf8(), utf8);
        ASSERT_EQ(String(wide).toU16String(), utf16);
        ASSERT_EQ(player::Utf8ToWideStripBom(utf8), wide);
        ASSERT_EQ(player::Utf8ToUtf16StripBom(utf8), utf16);
        ASSERT_EQ(player::WideToUtf8BmpOnly(wide), utf8);
        // The wide string is rebuilt from UTF-16 through String, which checks that pairs are
        // joined.
        ASSERT_EQ(player::WideToUtf8BmpOnly(String(utf16).toWString()), utf8);
        ASSERT_EQ(player::Utf16ToUtf8Units(utf16), utf8);
        ASSERT_EQ(player::U16FromWideCString(wide.c_str()), utf16);
        ASSERT_EQ(player::shared::Variant(utf8.data(), utf8.size()).toStdWString(), wide);
    }
}

namespace {

// A random input made of valid characters and malformed pieces. `valid` collects what a
// converter must keep: the input with the malformed pieces taken out.
struct Mixed {
    std::string input;
    std::string valid;
};

// The bad pieces are stray continuation and invalid lead bytes, overlong forms, encoded surrogates
// and values above U+10FFFF. The last three are lead bytes followed by a letter that is dropped
// along with them, so the letter never reaches valid.
Mixed mixedUtf8(std::mt19937& rng)
{
    static const std::vector<std::string> bad = {
        "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xF5", "\xFF", "\xFE",
        "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF", // overlong
        "\xED\xA0\x80", "\xED\xBF\xBF",                                         // surrogates
        "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF",                                 // above U+10FFFF
        "\xC3" "A", "\xE2\x82" "B", "\xF0\x9F\x98" "C",                         // broken by a byte
    };
    Mixed m;
    size_t tokens = std::uniform_int_distribution<size_t>(1, 30)(rng);
    bool anyBad = false;
    for (size_t i = 0; i < tokens; ++i) {
        if (rng() % 4 == 0) {
            m.input += bad[rng() % bad.size()];
            anyBad = true;
        } else {
            std::wstring one(1, static_cast<wchar_t>(randomCodePoint(rng)));
            std::string bytes = *iconvConvert("UTF-8", "UTF-32LE", bytesOf(one));
            m.input += bytes;
            m.valid += bytes;
        }
    }
    // At least one malformed piece makes sure iconv refuses the input, which the test asserts
    // first.
    if (!anyBad)
        m.input += "\xFF";
    // A cut-short tail at the very end must be dropped as well.
    if (rng() % 5 == 0)
        m.input += "\xF0\x9F\x98"; // cut short at the end
    return m;
}

} // namespace

TEST(Encoding, MalformedUtf8AgreesWithIconvOnWhatIsKept)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        Mixed m = mixedUtf8(rng);
        // iconv's refusal confirms the input is malformed, and its output on the valid part
        // becomes the expected result.
        ASSERT_FALSE(iconvConvert("UTF-16LE", "UTF-8", m.input).has_value()) << "iconv accepted malformed input";
        std::u16string expected16 = u16Of(*iconvConvert("UTF-16LE", "UTF-8", m.valid));
        std::string expected32 = *iconvConvert("UTF-32LE", "UTF-8", m.valid);

        ASSERT_EQ(String(m.input).toU16String(), expected16);
        ASSERT_EQ(player::Utf8ToUtf16StripBom(m.input), expected16);
        ASSERT_EQ(bytesOf(player::Utf8ToWideStripBom(m.input)), expected32);
        ASSERT_EQ(bytesOf(player::shared::Variant(m.input.data(), m.input.size()).toStdWString()), expected32);
    }
}

// Three expected texts are built side by side. String::toUtf8 drops the unit after a broken high
// surrogate, while Utf16ToUtf8Units and WideToUtf8BmpOnly keep it, and only the wide input meets
// values above U+10FFFF.
TEST(Encoding, MalformedUtf16AndUtf32AgreeWithIconvOnWhatIsKept)
{
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round) {
        std::u16string input, keptByString, keptByUnits;
        std::wstring wideInput;
        std::u16string wideKept;
        size_t tokens = std::uniform_int_distribution<size_t>(1, 30)(rng);
        for (size_t i = 0; i < tokens; ++i) {
            uint32_t c = randomCodePoint(rng);
            std::u16string good = u16Of(*iconvConvert("UTF-16LE", "UTF-32LE", bytesOf(std::wstring(1, c))));
            switch (rng() % 5) {
            case 0: { // lone low surrogate
                char16_t low = static_cast<char16_t>(0xDC00 + rng() % 0x400);
                input += low;
                wideInput += static_cast<wchar_t>(low);
                break;
            }
            case 1: { // high surrogate followed by an ordinary unit
                char16_t high = static_cast<char16_t>(0xD800 + rng() % 0x400);
                char16_t plain = static_cast<char16_t>(0x20 + rng() % 0x5F);
                input += high;
                input += plain;
                keptByUnits += plain; // String::toUtf8 drops the unit after the broken pair
                wideInput += static_cast<wchar_t>(high);
                wideInput += static_cast<wchar_t>(plain);
                wideKept += plain;
                break;
            }
            case 2: // a value beyond U+10FFFF (wide input only)
                wideInput += static_cast<wchar_t>(0x110000 + rng() % 0x1000000);
                break;
            default:
                input += good;
                keptByString += good;
                keptByUnits += good;
                wideInput += static_cast<wchar_t>(c);
                wideKept += good;
                break;
            }
        }
        std::string expectedString = *iconvConvert("UTF-8", "UTF-16LE", bytesOf(keptByString));
        std::string expectedUnits = *iconvConvert("UTF-8", "UTF-16LE", bytesOf(keptByUnits));
        std::string expectedWide = *iconvConvert("UTF-8", "UTF-16LE", bytesOf(wideKept));
        // Only a malformed UTF-16 token makes input differ from keptByUnits; case 2 adds to the
        // wide input alone and leaves them equal.
        if (input != keptByUnits) {
            ASSERT_FALSE(iconvConvert("UTF-8", "UTF-16LE", bytesOf(input)).has_value());
        }

        ASSERT_EQ(String(input).toUtf8(), expectedString);
        ASSERT_EQ(player::Utf16ToUtf8Units(input), expectedUnits);
        ASSERT_EQ(player::WideToUtf8BmpOnly(wideInput), expectedWide);
    }
}

TEST(Encoding, CheckedConversionsRefuseExactlyWhatIconvRefuses)
{
    // UTF-8 in: iconv's answer (a refusal or the units) is the checked conversion's.
    const std::string utf8Inputs[] = {
        "",
        "plain",
        "\xD0\x9A\xD0\xBE\xD0\xBD\xD1\x82",   // Cyrillic
        "\xEF\xBB\xBF" "a",                   // a byte-order mark is kept
        "\xF0\x9F\x98\x80",                   // above U+FFFF
        "\xC3\x28",                           // broken sequence
        "\xFF",                               // no lead byte
        "\xC0\x80",                           // overlong NUL
        "\xE0\x80\xAF",                       // overlong '/'
        "\xED\xA0\x80",                       // an encoded surrogate
        "\xF4\x90\x80\x80",                   // above U+10FFFF
        "ok\xE2\x82",                         // cut short at the end
        std::string("a\0b", 3),               // NUL is a character
    };
    // Each checked conversion gives nullopt exactly where iconv refuses and iconv's output
    // otherwise, keeping a leading byte-order mark.
    for (const std::string& in : utf8Inputs) {
        SCOPED_TRACE(::testing::PrintToString(in));
        const std::optional<std::string> units = iconvConvert("UTF-16LE", "UTF-8", in);
        const std::optional<std::u16string> ours16 = player::Utf8ToUtf16Checked(in);
        ASSERT_EQ(ours16.has_value(), units.has_value());
        if (units) {
            EXPECT_EQ(bytesOf(*ours16), *units);
        }
        const std::optional<std::string> points = iconvConvert("UTF-32LE", "UTF-8", in);
        const std::optional<std::wstring> oursWide = player::Utf8ToWideChecked(in);
        ASSERT_EQ(oursWide.has_value(), points.has_value());
        if (points) {
            EXPECT_EQ(bytesOf(*oursWide), *points);
        }
    }

    // UTF-16 in: lone surrogates anywhere are refused, pairs joined.
    const char16_t high = 0xD83D, low = 0xDE00;
    // In {high, high, low} the first high surrogate is lone even though a pair follows it.
    const std::u16string utf16Inputs[] = {
        u"", u"a", u"\u0416\u20AC", {high, low}, {u'a', high}, {low, u'b'}, {high, u'x', low}, {low, high},
        {high, high, low},
    };
    for (const std::u16string& in : utf16Inputs) {
        SCOPED_TRACE(::testing::PrintToString(bytesOf(in)));
        const std::optional<std::string> theirs = iconvConvert("UTF-8", "UTF-16LE", bytesOf(in));
        const std::optional<std::string> ours = player::Utf16ToUtf8Checked(in);
        ASSERT_EQ(ours.has_value(), theirs.has_value());
        if (theirs) {
            EXPECT_EQ(*ours, *theirs);
        }
        std::string pieces;
        // Utf16ToUtf8InPieces hands the UTF-8 out through the callback and throws the utfcpp
        // library's utf8::invalid_utf16 wherever iconv refuses.
        auto collect = [&] {
            player::Utf16ToUtf8InPieces(in, [&](const char* p, size_t n) { pieces.append(p, n); });
        };
        if (theirs) {
            collect();
            EXPECT_EQ(pieces, *theirs);
        } else {
            EXPECT_THROW(collect(), utf8::invalid_utf16);
        }
    }

    // Wide in: surrogate values and values above U+10FFFF are no characters.
    const std::wstring wideInputs[] = {
        L"", L"a\U0001F600", W({0xD800}), W({'a', 0xDFFF}), W({0x110000}), W({0xFFFFFFFF}), W({0x10FFFF, 0xFFFE}),
    };
    for (const std::wstring& in : wideInputs) {
        SCOPED_TRACE(::testing::PrintToString(bytesOf(in)));
        const std::optional<std::string> utf8 = iconvConvert("UTF-8", "UTF-32LE", bytesOf(in));
        const std::optional<std::string> ours8 = player::WideToUtf8Checked(in);
        ASSERT_EQ(ours8.has_value(), utf8.has_value());
        if (utf8) {
            EXPECT_EQ(*ours8, *utf8);
        }
        const std::optional<std::string> utf16 = iconvConvert("UTF-16LE", "UTF-32LE", bytesOf(in));
        const std::optional<std::u16string> ours16 = player::WideToUtf16Checked(in);
        ASSERT_EQ(ours16.has_value(), utf16.has_value());
        if (utf16) {
            EXPECT_EQ(bytesOf(*ours16), *utf16);
        }
    }
}

// Each text has before BMP characters, then an emoji pair, then 140000 more. The pieces must equal
// the whole conversion, in four calls of at most 200 KiB, whichever side of unit 65536 the pair
// falls on.
TEST(Encoding, PiecesNeverCutAPairAndStayBounded)
{
    // A pair across each possible piece boundary, then a lone surrogate after many pieces.
    for (size_t before : {size_t(65534), size_t(65535), size_t(65536)}) {
        std::u16string text(before, u'\u0416');
        text += u"\U0001F600";
        text += std::u16string(140000, u'\u20AC');
        const std::string whole = *player::Utf16ToUtf8Checked(text);
        std::string pieces;
        size_t calls = 0, largest = 0;
        player::Utf16ToUtf8InPieces(text, [&](const char* p, size_t n) {
            pieces.append(p, n);
            ++calls;
            largest = std::max(largest, n);
        });
        EXPECT_EQ(pieces, whole) << before;
        EXPECT_EQ(calls, 4u) << before;
        EXPECT_LE(largest, size_t(200) * 1024) << before;

        // A lone low surrogate at the end makes the conversion throw, and the pieces handed out
        // before that must be a prefix of the whole result.
        text += char16_t(0xDC00);
        pieces.clear();
        EXPECT_THROW(player::Utf16ToUtf8InPieces(text, [&](const char* p, size_t n) { pieces.append(p, n); }),
                     utf8::invalid_utf16);
        EXPECT_EQ(whole.compare(0, pieces.size(), pieces), 0) << "the pieces given are the text's start";
    }
    size_t calls = 0;
    // An empty text must not call the callback at all.
    player::Utf16ToUtf8InPieces(u"", [&](const char*, size_t) { ++calls; });
    EXPECT_EQ(calls, 0u);
}
