// Code pages: the registry, the Vietnamese tables against independent oracles (iconv's
// VISCII and TCVN5712-1, the published VNI and VPS layouts, base letters for VILAT) and
// the iconv pages against direct iconv.
#include "player/code_pages.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace player;

namespace {

std::wstring wide(const char* utf8)
{
    // UTF-8 to code points, enough for the well-formed literals of these tests.
    std::wstring out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p) {
        uint32_t c = *p++;
        // The lead byte gives the number of continuation bytes and keeps only its low bits. For E1
        // BA BF, extra is 2, the lead keeps 0x01, and the two continuations build 0x1EBF.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra)
            c &= 0x3F >> extra;
        while (extra--)
            c = (c << 6) | (*p++ & 0x3F);
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        // Writes upper-case byte pairs separated by spaces with no leading space, the form the
        // expected strings use, such as "54 69".
        std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

// Direct iconv, the reference the converters are measured against; nullopt-like flag on failure.
bool iconvDirect(const char* to, const char* from, const std::string& in, std::string& out)
{
    // An unknown pair of character sets makes iconv_open return -1, and the helper then fails with
    // no output.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Leaves room for four output bytes per input byte, which a single-byte page decoded to
    // four-byte WCHAR_T needs, plus some slack.
    std::string buffer(in.size() * 4 + 32, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = &buffer[0];
    size_t dstLeft = buffer.size();
    bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
    // The call with null input flushes any state or held-back character into the output; without
    // it a stateful converter could lose its last character.
    ok = ok && iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    // Whatever was written is kept even on failure; callers that see false ignore it or replace
    // it.
    out.assign(buffer.data(), buffer.size() - dstLeft);
    return ok;
}

std::string utf8Of(wchar_t c)
{
    // The wchar_t's own bytes in machine order, which is the form iconv's WCHAR_T reads.
    std::string in(reinterpret_cast<const char*>(&c), sizeof c), out;
    // Fails the current test if iconv cannot turn the character into UTF-8.
    EXPECT_TRUE(iconvDirect("UTF-8", "WCHAR_T", in, out));
    return out;
}

std::string encodeWith(int32_t id, const std::wstring& text)
{
    return encodeToCodePage(text, id);
}

// The Vietnamese vowels in the tone order none, grave, acute, hook above, tilde, dot below.
struct VowelRow {
    const char* forms;   // six letters, the toneless one first
    char base;           // ASCII base letter
    char shape;          // 'p' plain, 'b' breve, 'c' circumflex, 'h' horn
};

const VowelRow kVowels[] = {
    {"aàáảãạ", 'a', 'p'}, {"ăằắẳẵặ", 'a', 'b'}, {"âầấẩẫậ", 'a', 'c'}, {"eèéẻẽẹ", 'e', 'p'},
    {"êềếểễệ", 'e', 'c'}, {"iìíỉĩị", 'i', 'p'}, {"oòóỏõọ", 'o', 'p'}, {"ôồốổỗộ", 'o', 'c'},
    {"ơờớởỡợ", 'o', 'h'}, {"uùúủũụ", 'u', 'p'}, {"ưừứửữự", 'u', 'h'}, {"yỳýỷỹỵ", 'y', 'p'},
    {"AÀÁẢÃẠ", 'A', 'p'}, {"ĂẰẮẲẴẶ", 'A', 'b'}, {"ÂẦẤẨẪẬ", 'A', 'c'}, {"EÈÉẺẼẸ", 'E', 'p'},
    {"ÊỀẾỂỄỆ", 'E', 'c'}, {"IÌÍỈĨỊ", 'I', 'p'}, {"OÒÓỎÕỌ", 'O', 'p'}, {"ÔỒỐỔỖỘ", 'O', 'c'},
    {"ƠỜỚỞỠỢ", 'O', 'h'}, {"UÙÚỦŨỤ", 'U', 'p'}, {"ƯỪỨỬỮỰ", 'U', 'h'}, {"YỲÝỶỸỴ", 'Y', 'p'},
};
// The first twelve rows are lower case, and row r + 12 holds the capitals of row r.
constexpr size_t kLowerRows = 12;

struct Letter {
    wchar_t ch;
    size_t row;   // index in kVowels
    int tone;     // 0..5
};

// The 132 vowel letters outside ASCII (đ and Đ are handled apart).
std::vector<Letter> vowelLetters()
{
    std::vector<Letter> out;
    for (size_t r = 0; r < sizeof kVowels / sizeof kVowels[0]; ++r) {
        const std::wstring forms = wide(kVowels[r].forms);
        EXPECT_EQ(forms.size(), 6u);
        for (int t = 0; t < 6; ++t)
            if (forms[static_cast<size_t>(t)] > 127)
                out.push_back({forms[static_cast<size_t>(t)], r, t});
    }
    return out;
}

std::string oneByte(int value)
{
    return std::string(1, static_cast<char>(value));
}

} // namespace

// Checks every record's fields, the order of ids, that 1252 is absent, and that two factories do
// not share one registry.
TEST(CodePageRegistry, HoldsTheSeventeenPagesInIdOrder)
{
    struct Row {
        int32_t id;
        const char* name;
        int32_t altCode;
        const char* iconvName;
        const char* altName;
    };
    // 20127 is US-ASCII, which iconv knows as "ASCII".
    const Row rows[] = {
        {0, "", 0, "", ""},
        {775, "CP775", 775, "CP775", "CP775"},
        {866, "CP866", 866, "CP866", "CP866"},
        {1251, "CP1251", 1251, "CP1251", "CP1251"},
        {1257, "CP1257", 1257, "CP1257", "CP1257"},
        {1258, "CP1258", 1258, "CP1258", "CP1258"},
        {20127, "CP20127", 65001, "ASCII", "CP20127"},
        {20866, "KOI8-R", 20866, "KOI8-R", "KOI8-R"},
        {65001, "UTF-8", 65001, "UTF-8", "UTF-8"},
        {101258, "TCVN3_SHORT", 0, "", ""},
        {111258, "TCVN3", 0, "", ""},
        {121258, "TCVN3_LOW", 0, "", ""},
        {201258, "VNI_SHORT", 0, "", ""},
        {211258, "VNI", 0, "", ""},
        {311258, "VPS", 0, "", ""},
        {411258, "VISCII", 0, "", ""},
        {511258, "VILAT", 0, "", ""},
    };
    EncodingFactory factory;
    std::vector<int32_t> expected;
    for (const Row& row : rows) {
        expected.push_back(row.id);
        ASSERT_TRUE(factory.hasEncoding(row.id)) << row.id;
        // registry() exposes each record by id, and at() fails the test if an id is missing.
        const EncodingPrivate& r = factory.registry().at(row.id);
        EXPECT_EQ(r.code, row.id);
        EXPECT_EQ(r.name, row.name);
        EXPECT_EQ(r.altCode, row.altCode) << row.id;
        EXPECT_EQ(r.iconvName, row.iconvName);
        EXPECT_EQ(r.altName, row.altName);
    }
    // encodingIds must come back in the order of rows, which is ascending by id.
    EXPECT_EQ(factory.encodingIds(), expected);
    EXPECT_FALSE(factory.hasEncoding(1252));
    // An id with no record gives a null encoding rather than some fallback.
    EXPECT_EQ(factory.createEncoding(1252), nullptr);

    // Each factory has its own registry.
    EncodingFactory other;
    // Different addresses show that the registries are separate, yet both hold the same ids.
    EXPECT_NE(&other.registry(), &factory.registry());
    EXPECT_EQ(other.encodingIds(), expected);
}

TEST(CodePageRegistry, CreatesTheTableClassForTableIdsAndIconvConvertersOtherwise)
{
    EncodingFactory factory;
    struct {
        int32_t id;
        bool table;
    } cases[] = {{111258, true}, {101258, true}, {121258, true}, {211258, true}, {201258, true},
                 {311258, true}, {411258, true}, {511258, true}, {1251, false}, {0, false}};
    for (const auto& c : cases) {
        // createEncoding hands over an owned pointer, which unique_ptr then releases.
        std::unique_ptr<Encoding> e(factory.createEncoding(c.id));
        ASSERT_TRUE(e) << c.id;
        EXPECT_EQ(dynamic_cast<VietnameseTableEncoding*>(e.get()) != nullptr, c.table) << c.id;
        // Table encodings and the empty record report that they cannot decode; only the iconv
        // pages say they can.
        EXPECT_EQ(e->canDecode("x"), !c.table && c.id != 0) << c.id;
    }
    std::unique_ptr<Encoding> tcvn(factory.createEncoding(CodePageTCVN3));
    EXPECT_NE(dynamic_cast<TCVN3*>(tcvn.get()), nullptr);
    std::unique_ptr<Encoding> vilat(factory.createEncoding(CodePageVILAT));
    EXPECT_NE(dynamic_cast<VILAT*>(vilat.get()), nullptr);
    // The empty record converts nothing.
    std::unique_ptr<Encoding> none(factory.createEncoding(0));
    EXPECT_FALSE(none->canEncode(L"a"));
    EXPECT_EQ(none->encode(L"a"), "");
    EXPECT_EQ(none->decode("a"), L"");
}

TEST(VietnameseTables, EncodeSamplesOfEachTableAndMarkWhatNoTableHolds)
{
    struct {
        const char* text;
        int32_t id;
        const char* bytes;
    } cases[] = {
        {"Tiếng Việt", CodePageTCVN3, "54 69 D5 6E 67 20 56 69 D6 74"},
        {"Tiếng Việt", CodePageVNI, "54 69 65 E1 6E 67 20 56 69 65 E4 74"},
        {"Tiếng Việt", CodePageVPS, "54 69 89 6E 67 20 56 69 8C 74"},
        {"Tiếng Việt", CodePageVISCII, "54 69 AA 6E 67 20 56 69 AE 74"},
        {"Tiếng Việt", CodePageVILAT, "54 69 65 6E 67 20 56 69 65 74"},
        {"Tiếng Việt", CodePageTCVN3Low, "74 69 D5 6E 67 20 76 69 D6 74"},
        {"ĐẠI HỌC", CodePageTCVN3, "A7 41 B9 49 20 48 4F E4 43"},
        {"ĐẠI HỌC", CodePageTCVN3Short, "A7 41 49 20 48 4F 43"},
        {"ĐẠI HỌC", CodePageTCVN3Low, "AE B9 69 20 68 E4 63"},
        {"Ơn €", CodePageTCVN3, "A5 6E 20 3F"},
        // Decomposed input is not composed first.
        {"a\xCC\x81", CodePageTCVN3, "61 3F"},
        {"a\xCC\x81", CodePageVNI, "61 3F"},
        {"a\xCC\x81", CodePageVILAT, "61 3F"},
        // The code point after the last key and letters of other languages are in no table.
        {"\xE1\xBB\xBA", CodePageVISCII, "3F"},
        {"üçñ", CodePageVPS, "3F 3F 3F"},
        {"", CodePageVNI, ""},
        // Control-range bytes are real values.
        {"ẲẴẪỶỸỴ", CodePageVISCII, "02 05 06 14 19 1E"},
        {"ẠẬẶẸỆỊỌỘỢỤỰỴẪỮ", CodePageVPS, "02 03 04 05 06 10 11 12 13 14 15 19 1C 1D"},
        // VISCII's 0xA0 is Õ: it has no no-break space.
        {"Õ\xC2\xA0", CodePageVISCII, "A0 3F"},
    };
    // Each case goes from UTF-8 to code points, is encoded and is compared as hex. For example, ế
    // is the single byte D5 in TCVN3, while VNI writes it as the base e (65) followed by the mark
    // E1.
    for (const auto& c : cases)
        EXPECT_EQ(hex(encodeWith(c.id, wide(c.text))), c.bytes) << c.text << " with " << c.id;
    // Every table except VISCII writes the no-break space as A0, and decoding with a table gives
    // an empty string.
    for (int32_t id : {111258, 101258, 121258, 211258, 201258, 311258, 511258}) {
        EXPECT_EQ(hex(encodeWith(id, wide("\xC2\xA0"))), "A0") << id;
        EXPECT_EQ(decodeFromCodePage("abc", id), L"") << id;
    }
}

TEST(VietnameseTables, VisciiMatchesIconvOverTheTablesRange)
{
    // Every character from 0x80 to past the last key: the byte iconv's VISCII writes, or a
    // question mark where iconv refuses the character (the no-break space among them).
    VISCII viscii;
    size_t written = 0;
    // Each character is encoded on its own and compared byte for byte with iconv.
    for (wchar_t ch = 0x80; ch <= 0x1EFA; ++ch) {
        std::string expected;
        if (iconvDirect("VISCII", "UTF-8", utf8Of(ch), expected))
            ++written;
        else
            expected = "?";
        EXPECT_EQ(hex(viscii.encode(std::wstring(1, ch))), hex(expected)) << std::hex << ch;
    }
    // 134 is the count of the 132 vowel letters plus đ and Đ, the characters iconv's VISCII writes
    // in this range.
    EXPECT_EQ(written, 134u);
}

TEST(VietnameseTables, TcvnFamilyMatchesIconvTcvn5712)
{
    // TCVN3 is the part of TCVN 5712 in 0xA1-0xFE: the lower-case letters and the seven
    // toneless capitals Ă Â Ê Ô Ơ Ư Đ. A capital with a tone is written as its toneless
    // capital followed by the lower-case letter's byte.
    auto standard = [](wchar_t ch) {
        std::string out;
        EXPECT_TRUE(iconvDirect("TCVN5712-1", "UTF-8", utf8Of(ch), out)) << std::hex << ch;
        return out;
    };
    auto singleByte = [&](wchar_t ch) {
        if (ch < 128)
            return std::string(1, static_cast<char>(ch));
        const std::string b = standard(ch);
        EXPECT_EQ(b.size(), 1u) << std::hex << ch;
        EXPECT_GE(static_cast<unsigned char>(b[0]), 0xA1) << std::hex << ch;
        return b;
    };
    TCVN3 full;
    TCVN3Short shortForm;
    TCVN3Low low;
    for (const Letter& l : vowelLetters()) {
        const bool upper = l.row >= kLowerRows;
        const std::wstring forms = wide(kVowels[l.row].forms);
        // The lower-case form with the same tone sits in the row twelve places up when the letter
        // is a capital.
        const wchar_t lower = wide(kVowels[upper ? l.row - kLowerRows : l.row].forms)[static_cast<size_t>(l.tone)];
        std::string expected;
        // A capital with a tone, such as Ấ, is expected as Â's byte followed by ấ's byte; every
        // other letter is expected as one byte.
        if (!upper || l.tone == 0)
            expected = singleByte(l.ch);
        else
            expected = singleByte(forms[0]) + singleByte(lower);
        const std::wstring text(1, l.ch);
        EXPECT_EQ(hex(full.encode(text)), hex(expected)) << std::hex << l.ch;
        // The short form keeps only the first byte, so a capital with a tone becomes its toneless
        // capital.
        EXPECT_EQ(hex(shortForm.encode(text)), hex(expected.substr(0, 1))) << std::hex << l.ch;
        // The low form writes the lower-case letter's byte for every letter.
        EXPECT_EQ(hex(low.encode(text)), hex(singleByte(lower))) << std::hex << l.ch;
    }
    EXPECT_EQ(hex(full.encode(L"\x110\x111")), hex(standard(0x110) + standard(0x111)));
    // The low form writes both Đ and đ as đ's byte.
    EXPECT_EQ(hex(low.encode(L"\x110\x111")), hex(standard(0x111) + standard(0x111)));
    // The low form lowers ASCII capitals as well.
    EXPECT_EQ(low.encode(L"AZ az"), "az az");
}

TEST(VietnameseTables, VniFollowsItsBaseAndMarkLayout)
{
    // Mark bytes by shape and tone (none, grave, acute, hook, tilde, dot), lower / upper.
    const int plain[6][2] = {{0, 0}, {0xF8, 0xD8}, {0xF9, 0xD9}, {0xFB, 0xDB}, {0xF5, 0xD5}, {0xEF, 0xCF}};
    const int circumflex[6][2] = {{0xE2, 0xC2}, {0xE0, 0xC0}, {0xE1, 0xC1}, {0xE5, 0xC5}, {0xE3, 0xC3}, {0xE4, 0xC4}};
    const int breve[6][2] = {{0xEA, 0xCA}, {0xE8, 0xC8}, {0xE9, 0xC9}, {0xFA, 0xDA}, {0xFC, 0xDC}, {0xEB, 0xCB}};
    const struct {
        const char* letter;
        int byte;
    } singles[] = {{"ì", 0xEC}, {"í", 0xED}, {"ỉ", 0xE6}, {"ĩ", 0xF3}, {"ị", 0xF2}, {"Ì", 0xCC},
                   {"Í", 0xCD}, {"Ỉ", 0xC6}, {"Ĩ", 0xD3}, {"Ị", 0xD2}, {"ỵ", 0xEE}, {"Ỵ", 0xCE},
                   {"ơ", 0xF4}, {"Ơ", 0xD4}, {"ư", 0xF6}, {"Ư", 0xD6}, {"đ", 0xF1}, {"Đ", 0xD1}};
    VNI vni;
    VNIShort vniShort;
    size_t checked = 0;
    for (const auto& s : singles) {
        EXPECT_EQ(hex(vni.encode(wide(s.letter))), hex(oneByte(s.byte))) << s.letter;
        EXPECT_EQ(hex(vniShort.encode(wide(s.letter))), hex(oneByte(s.byte))) << s.letter;
    }
    for (const Letter& l : vowelLetters()) {
        const VowelRow& row = kVowels[l.row];
        const bool upper = l.row >= kLowerRows;
        bool single = false;
        for (const auto& s : singles)
            single = single || wide(s.letter)[0] == l.ch;
        // Letters that have their own single byte in singles were checked above and are skipped
        // here.
        if (single)
            continue;
        int base = row.base;
        if (row.shape == 'h')
            base = row.base == 'o' ? 0xF4 : row.base == 'O' ? 0xD4 : row.base == 'u' ? 0xF6 : 0xD6;
        const int(*marks)[2] = row.shape == 'c' ? circumflex : row.shape == 'b' ? breve : plain;
        // For example, ấ has base 'a' (61), the circumflex table, tone 2 (acute) and the
        // lower-case column, which gives E1, so the expected bytes are 61 E1.
        const int mark = marks[l.tone][upper ? 1 : 0];
        std::string expected = oneByte(base);
        if (mark)
            expected += oneByte(mark);
        EXPECT_EQ(hex(vni.encode(std::wstring(1, l.ch))), hex(expected)) << std::hex << l.ch;
        // The short form keeps only the last byte: the mark, or the base when there is no mark.
        EXPECT_EQ(hex(vniShort.encode(std::wstring(1, l.ch))), hex(expected.substr(expected.size() - 1)))
            << std::hex << l.ch;
        ++checked;
    }
    // The composed letters and the singles must together cover all 134: 116 checked here plus the
    // 18 singles.
    EXPECT_EQ(checked + sizeof singles / sizeof singles[0], 134u);
}

TEST(VietnameseTables, VpsFollowsItsPublishedGrid)
{
    // Rows in the order of kVowels; 0 marks the toneless plain vowels, which are ASCII.
    const int grid[24][6] = {
        {0, 0xE0, 0xE1, 0xE4, 0xE3, 0xE5},    {0xE6, 0xA2, 0xA1, 0xA3, 0xA4, 0xA5},
        {0xE2, 0xC0, 0xC3, 0xC4, 0xC5, 0xC6}, {0, 0xE8, 0xE9, 0xC8, 0xEB, 0xCB},
        {0xEA, 0x8A, 0x89, 0x8B, 0xCD, 0x8C}, {0, 0xEC, 0xED, 0xCC, 0xEF, 0xCE},
        {0, 0xF2, 0xF3, 0xD5, 0xF5, 0x86},    {0xF4, 0xD2, 0xD3, 0xB0, 0x87, 0xB6},
        {0xD6, 0xA9, 0xA7, 0xAA, 0xAB, 0xAE}, {0, 0xF9, 0xFA, 0xFB, 0xDB, 0xF8},
        {0xDC, 0xD8, 0xD9, 0xBA, 0xBB, 0xBF}, {0, 0xFF, 0x9A, 0x9B, 0xCF, 0x9C},
        {0, 0x80, 0xC1, 0x81, 0x82, 0x02},    {0x88, 0x8E, 0x8D, 0x8F, 0xF0, 0x04},
        {0xC2, 0x84, 0x83, 0x85, 0x1C, 0x03}, {0, 0xD7, 0xC9, 0xDE, 0xFE, 0x05},
        {0xCA, 0x93, 0x90, 0x94, 0x95, 0x06}, {0, 0xB5, 0xB4, 0xB7, 0xB8, 0x10},
        {0, 0xBC, 0xB9, 0xBD, 0xBE, 0x11},    {0xD4, 0x97, 0x96, 0x98, 0x99, 0x12},
        {0xF7, 0x9E, 0x9D, 0x9F, 0xA6, 0x13}, {0, 0xA8, 0xDA, 0xD1, 0xAC, 0x14},
        {0xD0, 0xAF, 0xAD, 0xB1, 0x1D, 0x15}, {0, 0xB2, 0xDD, 0xFD, 0xB3, 0x19},
    };
    VPS vps;
    // Each vowel letter must encode to the one byte at its row and tone; ấ, at row 2 and tone 2,
    // gives C3.
    for (const Letter& l : vowelLetters())
        EXPECT_EQ(hex(vps.encode(std::wstring(1, l.ch))), hex(oneByte(grid[l.row][l.tone]))) << std::hex << l.ch;
    // đ is written as C7 and Đ as F1.
    EXPECT_EQ(hex(vps.encode(L"\x111\x110")), "C7 F1");
}

TEST(VietnameseTables, VilatDropsEveryDiacritic)
{
    VILAT vilat;
    for (const Letter& l : vowelLetters())
        EXPECT_EQ(vilat.encode(std::wstring(1, l.ch)), std::string(1, kVowels[l.row].base)) << std::hex << l.ch;
    EXPECT_EQ(vilat.encode(L"\x111\x110"), "dD");
}

TEST(IconvPages, RoundTripEveryByteAgainstDirectIconv)
{
    struct {
        int32_t id;
        const char* charset;
    } pages[] = {{1251, "CP1251"}, {866, "CP866"}, {1257, "CP1257"}, {1258, "CP1258"},
                 {775, "CP775"},   {20866, "KOI8-R"}, {20127, "ASCII"}};
    for (const auto& page : pages) {
        // Every byte the page decodes on its own, in one text.
        std::string bytes;
        for (int b = 1; b < 256; ++b) {
            std::string one(1, static_cast<char>(b)), ignored;
            // A byte is kept only if iconv decodes it on its own to some output; bytes that fail
            // or give nothing are left out.
            if (iconvDirect("WCHAR_T", page.charset, one, ignored) && !ignored.empty())
                bytes += one;
        }
        ASSERT_FALSE(bytes.empty()) << page.charset;
        std::string reference;
        ASSERT_TRUE(iconvDirect("WCHAR_T", page.charset, bytes, reference)) << page.charset;
        // The reference is read as wchar_t units, the same type the decoder returns.
        const std::wstring expected(reinterpret_cast<const wchar_t*>(reference.data()), reference.size() / sizeof(wchar_t));
        const std::wstring decoded = decodeFromCodePage(bytes, page.id);
        EXPECT_EQ(decoded, expected) << page.charset;
        std::string encodedReference;
        ASSERT_TRUE(iconvDirect(page.charset, "WCHAR_T", reference, encodedReference)) << page.charset;
        // Encoding the decoded text must give the same bytes as iconv's own encoding of the
        // reference, compared as hex.
        EXPECT_EQ(hex(encodeToCodePage(decoded, page.id)), hex(encodedReference)) << page.charset;
    }
    const std::wstring text = wide("Grüße, мир, 😀");
    // The UTF-8 page round-trips text beyond the 16-bit range, such as the emoji.
    const std::string utf8 = encodeToCodePage(text, 65001);
    EXPECT_EQ(utf8, "Grüße, мир, 😀");
    EXPECT_EQ(decodeFromCodePage(utf8, 65001), text);
}

TEST(IconvPages, Utf8HoldsUnicodeCodePointsOnly)
{
    // iconv's UTF-32 judges each value: the page converts what it converts and refuses the
    // rest, in both directions (glibc's wide form alone would take any 31-bit value).
    const char* utf32 = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-32LE" : "UTF-32BE";
    size_t refused = 0;
    for (uint32_t value : {0x7Fu, 0xFFFFu, 0x10000u, 0x10FFFFu, 0x110000u, 0x1FFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        const std::wstring text = {L'a', static_cast<wchar_t>(value)};
        std::string expected;
        // Each value follows an 'a'. The 8 bytes cover both units when wchar_t is four bytes wide,
        // as it is with glibc.
        if (!iconvDirect("UTF-8", utf32, std::string(reinterpret_cast<const char*>(text.data()), 8), expected)) {
            // A refused value means the whole text fails, leading a included, so the expected
            // output is empty.
            expected.clear();
            ++refused;
        }
        EXPECT_EQ(hex(encodeToCodePage(text, 65001)), hex(expected)) << std::hex << value;
    }
    const char* sequences[] = {"\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF",
                               "\xF8\x88\x80\x80\x80", "\xFD\xBF\xBF\xBF\xBF\xBF", "\xED\xA0\x80"};
    for (const char* bytes : sequences) {
        const std::string in = std::string("a") + bytes;
        std::string units;
        std::wstring expected;
        // Each sequence follows an 'a' and is judged by iconv's UTF-32. The decoder must give the
        // same units, or an empty string where iconv refuses.
        if (iconvDirect(utf32, "UTF-8", in, units))
            expected.assign(reinterpret_cast<const wchar_t*>(units.data()), units.size() / sizeof(wchar_t));
        else
            ++refused;
        EXPECT_EQ(decodeFromCodePage(in, 65001), expected) << hex(in);
    }
    // Both loops together must produce 9 refusals.
    EXPECT_EQ(refused, 9u);
    // The first sequence on its own decodes to U+10FFFF.
    EXPECT_EQ(decodeFromCodePage("\xF4\x8F\xBF\xBF", 65001), L"\x10FFFF");
}

TEST(IconvPages, Cp1258KeepsTheLastCharacter)
{
    // The CP1258 decoder holds a character back until it knows no combining mark follows;
    // the flushing call gives it out.
    const std::wstring text = wide("Tiếng Việt");
    const std::string bytes = encodeToCodePage(text, 1258);
    ASSERT_FALSE(bytes.empty());
    const std::wstring back = decodeFromCodePage(bytes, 1258);
    // Ten characters shows that the final t was not lost.
    EXPECT_EQ(back.size(), 10u);
    EXPECT_EQ(back, text);
}

TEST(IconvPages, FailuresGiveEmptyResults)
{
    EXPECT_EQ(decodeFromCodePage("\xCF\xF0\xE8\xE2\xE5\xF2", 1251), L"\x41F\x440\x438\x432\x435\x442");
    EXPECT_EQ(encodeToCodePage(wide("Привет"), 1251), "\xCF\xF0\xE8\xE2\xE5\xF2");
    // A character the page lacks: no partial output.
    EXPECT_EQ(encodeToCodePage(wide("ab ấ"), 1251), "");
    // ï is outside US-ASCII, so the whole text fails and nothing is output.
    EXPECT_EQ(encodeToCodePage(wide("naïve"), 20127), "");
    EXPECT_EQ(encodeToCodePage(L"plain", 20127), "plain");
    // Invalid and incomplete byte sequences.
    EXPECT_EQ(decodeFromCodePage("ok\xFF", 65001), L"");
    // A sequence cut off at the end fails in the same way as an invalid byte.
    EXPECT_EQ(decodeFromCodePage("ok\xD0", 65001), L"");
    // US-ASCII refuses every byte from 0x80 up.
    EXPECT_EQ(decodeFromCodePage("\x80", 20127), L"");
    // Empty input, the empty record and unknown ids.
    for (int32_t id : {1251, 65001, 111258}) {
        EXPECT_EQ(encodeToCodePage(L"", id), "");
        EXPECT_EQ(decodeFromCodePage("", id), L"");
    }
    EXPECT_EQ(encodeToCodePage(L"abc", 0), "");
    EXPECT_EQ(decodeFromCodePage("abc", 0), L"");
    EXPECT_EQ(encodeToCodePage(L"abc", 1252), "");
    EXPECT_EQ(decodeFromCodePage("abc", -5), L"");
    // A record naming a character set iconv does not know converts nothing.
    Encoding unknown(9, "X", 9, "NO-SUCH-CHARSET", "X");
    EXPECT_TRUE(unknown.canEncode(L"a"));
    EXPECT_EQ(unknown.encode(L"a"), "");
    EXPECT_EQ(unknown.decode("a"), L"");
}
