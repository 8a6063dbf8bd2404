#include "player/code_pages.h"

#include "vietnamese_tables.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <new>

namespace player {

namespace {

// Per-table bytes of each row, and a map from code point to row, built once at load.
struct Code {
    uint8_t length = 0;
    char bytes[2] = {0, 0};
};

constexpr int32_t kHighestKey = 0x1EF9;
constexpr uint8_t kNoRow = 0xFF;
constexpr size_t kTableCount = 8;

// A table without the character writes the question mark that stands for every character
// outside the tables.
Code makeCode(const char* bytes, bool firstOnly, bool lastOnly)
{
    Code c;
    if (!bytes)
        bytes = "?";
    size_t n = std::strlen(bytes);
    if (n == 2 && firstOnly)
        n = 1;
    if (n == 2 && lastOnly) {
        ++bytes;
        n = 1;
    }
    c.length = static_cast<uint8_t>(n);
    std::memcpy(c.bytes, bytes, n);
    return c;
}

struct VietnameseTables {
    std::array<uint8_t, kHighestKey + 1> rowOf;
    std::array<std::array<Code, detail::kVietnameseRowCount>, kTableCount> codes;

    VietnameseTables()
    {
        rowOf.fill(kNoRow);
        for (size_t r = 0; r < detail::kVietnameseRowCount; ++r)
            rowOf[static_cast<size_t>(detail::kVietnameseRows[r].codePoint)] = static_cast<uint8_t>(r);
        for (size_t r = 0; r < detail::kVietnameseRowCount; ++r) {
            const detail::VietnameseRow& row = detail::kVietnameseRows[r];
            codes[0][r] = makeCode(row.tcvn3, false, false);
            codes[1][r] = makeCode(row.tcvn3, true, false);
            codes[2][r] = makeCode(row.tcvn3, false, false);
            codes[3][r] = makeCode(row.vni, false, false);
            codes[4][r] = makeCode(row.vni, false, true);
            codes[5][r] = makeCode(row.vps, false, false);
            codes[6][r] = makeCode(row.viscii, false, false);
            codes[7][r] = makeCode(row.vilat, false, false);
        }
        // The low form writes every letter with the byte of its lower-case form.
        for (size_t r = 0; r < detail::kVietnameseRowCount; ++r) {
            const int32_t lower = lowerCase(detail::kVietnameseRows[r].codePoint);
            if (lower != detail::kVietnameseRows[r].codePoint)
                codes[2][r] = codes[0][rowOf[static_cast<size_t>(lower)]];
        }
    }

    // Lower-case partner of a table key (the keys pair up as Latin-1, Latin Extended-A/B
    // and Latin Extended Additional letters do).
    int32_t lowerCase(int32_t cp) const
    {
        int32_t lower = cp;
        if (cp >= 0xC0 && cp <= 0xDD)
            lower = cp + 0x20;
        else if (cp >= 0x100 && cp <= 0x1B0 && cp != 0x1AF && cp % 2 == 0)
            lower = cp + 1;
        else if (cp == 0x1AF)
            lower = 0x1B0;
        else if (cp >= 0x1EA0 && cp % 2 == 0)
            lower = cp + 1;
        return lower <= kHighestKey && rowOf[static_cast<size_t>(lower)] != kNoRow ? lower : cp;
    }
};

const VietnameseTables kTables;

// iconv through one descriptor, ending with the flushing call so that a converter that
// holds a character back (waiting for a combining mark) gives it out.
bool convert(const char* from, const char* to, const char* in, size_t inBytes, char* out, size_t outBytes,
             size_t& written)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t left = outBytes;
    bool ok = iconv(cd, &src, &inBytes, &dst, &left) != static_cast<size_t>(-1) && inBytes == 0;
    if (ok)
        ok = iconv(cd, nullptr, nullptr, &dst, &left) != static_cast<size_t>(-1);
    iconv_close(cd);
    written = outBytes - left;
    return ok;
}

// glibc's wide form takes any 31-bit value, and its UTF-8 writes U+110000 as F4 90 80 80
// and reads such a sequence back; wide texts here hold Unicode code points, up to U+10FFFF.
// The other pages have no byte for such a value and refuse it themselves.
bool passesBeyondUnicode(const std::string& charset)
{
    return charset == "UTF-8";
}

bool beyondUnicode(const wchar_t* text, size_t n)
{
    uint32_t highest = 0;
    for (size_t i = 0; i < n; ++i)
        highest = std::max(highest, static_cast<uint32_t>(text[i]));
    return highest > 0x10FFFF;
}

} // namespace

Encoding::Encoding() : d_(std::make_shared<EncodingPrivate>()) {}

Encoding::Encoding(int32_t code, const std::string& name, int32_t altCode, const std::string& iconvName,
                   const std::string& altName)
    : d_(std::make_shared<EncodingPrivate>())
{
    d_->code = code;
    d_->name = name;
    d_->altCode = altCode;
    d_->iconvName = iconvName;
    d_->altName = altName;
}

Encoding::Encoding(const EncodingPrivate& record) : d_(std::make_shared<EncodingPrivate>(record)) {}

Encoding::~Encoding() = default;

bool Encoding::canEncode(const std::wstring&) const
{
    return d_->code > 0 && !d_->iconvName.empty();
}

bool Encoding::canDecode(const std::string&) const
{
    return d_->code > 0 && !d_->iconvName.empty();
}

std::string Encoding::encode(const std::wstring& text) const
{
    try {
        if (!canEncode(text) || text.empty())
            return std::string();
        if (passesBeyondUnicode(d_->iconvName) && beyondUnicode(text.data(), text.size()))
            return std::string();
        // Four bytes per character is the most any of the pages needs; the margin takes
        // what the flushing call writes.
        std::string out(text.size() * 4 + 16, '\0');
        size_t written = 0;
        if (!convert("WCHAR_T", d_->iconvName.c_str(), reinterpret_cast<const char*>(text.data()),
                     text.size() * sizeof(wchar_t), &out[0], out.size(), written))
            return std::string();
        out.resize(written);
        return out;
    } catch (...) {
        return std::string();
    }
}

std::wstring Encoding::decode(const std::string& bytes) const
{
    if (bytes.empty() || d_->iconvName.empty())
        return std::wstring();
    std::wstring out(bytes.size() + 1, L'\0');
    size_t written = 0;
    if (!convert(d_->iconvName.c_str(), "WCHAR_T", bytes.data(), bytes.size(), reinterpret_cast<char*>(&out[0]),
                 out.size() * sizeof(wchar_t), written))
        return std::wstring();
    out.resize(written / sizeof(wchar_t));
    if (passesBeyondUnicode(d_->iconvName) && beyondUnicode(out.data(), out.size()))
        return std::wstring();
    return out;
}

bool VietnameseTableEncoding::canEncode(const std::wstring&) const
{
    return true;
}

bool VietnameseTableEncoding::canDecode(const std::string&) const
{
    return false;
}

size_t VietnameseTableEncoding::lookup(int32_t codePoint, char out[2]) const
{
    if (codePoint < 0 || codePoint > kHighestKey)
        return 0;
    const uint8_t row = kTables.rowOf[static_cast<size_t>(codePoint)];
    if (row == kNoRow)
        return 0;
    const Code& c = kTables.codes[static_cast<size_t>(table_)][row];
    out[0] = c.bytes[0];
    out[1] = c.bytes[1];
    return c.length;
}

std::string VietnameseTableEncoding::encode(const std::wstring& text) const
{
    const bool lowerAscii = table_ == Table::TCVN3Low;
    const Code* codes = kTables.codes[static_cast<size_t>(table_)].data();
    const uint8_t* rowOf = kTables.rowOf.data();
    // At most two bytes per character; both bytes of a code are stored and the pointer
    // moves by its length, so the loop has no per-length branch.
    std::string out(text.size() * 2, '\0');
    char* p = &out[0];
    for (wchar_t w : text) {
        const uint32_t ch = static_cast<uint32_t>(w);
        if (ch < 0x80) {
            char c = static_cast<char>(ch);
            if (lowerAscii && c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            *p++ = c;
            continue;
        }
        const uint8_t row = ch <= static_cast<uint32_t>(kHighestKey) ? rowOf[ch] : kNoRow;
        if (row == kNoRow) {
            *p++ = '?';
            continue;
        }
        const Code& c = codes[row];
        p[0] = c.bytes[0];
        p[1] = c.bytes[1];
        p += c.length;
    }
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}

std::wstring VietnameseTableEncoding::decode(const std::string&) const
{
    return std::wstring();
}

EncodingFactory::EncodingFactory() : d_(std::make_shared<EncodingFactoryPrivate>())
{
    EncodingFactoryPrivate& r = *d_;
    auto put = [&r](int32_t code, const char* name, int32_t altCode, const char* iconvName, const char* altName) {
        EncodingPrivate e;
        e.code = code;
        e.name = name;
        e.altCode = altCode;
        e.iconvName = iconvName;
        e.altName = altName;
        r[code] = std::move(e);
    };
    put(0, "", 0, "", "");
    put(1251, "CP1251", 1251, "CP1251", "CP1251");
    put(866, "CP866", 866, "CP866", "CP866");
    put(1257, "CP1257", 1257, "CP1257", "CP1257");
    put(1258, "CP1258", 1258, "CP1258", "CP1258");
    put(775, "CP775", 775, "CP775", "CP775");
    put(20866, "KOI8-R", 20866, "KOI8-R", "KOI8-R");
    put(65001, "UTF-8", 65001, "UTF-8", "UTF-8");
    // Windows' 20127 is US-ASCII; iconv knows it under that name, not as "CP20127".
    put(20127, "CP20127", 65001, "ASCII", "CP20127");
    put(CodePageTCVN3, "TCVN3", 0, "", "");
    put(CodePageTCVN3Short, "TCVN3_SHORT", 0, "", "");
    put(CodePageTCVN3Low, "TCVN3_LOW", 0, "", "");
    put(CodePageVNI, "VNI", 0, "", "");
    put(CodePageVNIShort, "VNI_SHORT", 0, "", "");
    put(CodePageVPS, "VPS", 0, "", "");
    put(CodePageVISCII, "VISCII", 0, "", "");
    put(CodePageVILAT, "VILAT", 0, "", "");
}

EncodingFactory::~EncodingFactory() = default;

std::vector<int32_t> EncodingFactory::encodingIds() const
{
    std::vector<int32_t> ids;
    ids.reserve(d_->size());
    for (const auto& entry : *d_)
        ids.push_back(entry.first);
    return ids;
}

bool EncodingFactory::hasEncoding(int32_t id) const
{
    return d_->count(id) != 0;
}

Encoding* EncodingFactory::createEncoding(int32_t id) const
{
    switch (id) {
    case CodePageTCVN3: return new TCVN3();
    case CodePageTCVN3Short: return new TCVN3Short();
    case CodePageTCVN3Low: return new TCVN3Low();
    case CodePageVNI: return new VNI();
    case CodePageVNIShort: return new VNIShort();
    case CodePageVPS: return new VPS();
    case CodePageVISCII: return new VISCII();
    case CodePageVILAT: return new VILAT();
    default: break;
    }
    if (!hasEncoding(id))
        return nullptr;
    return new Encoding(d_->at(id));
}

std::string encodeToCodePage(const std::wstring& text, int32_t id)
{
    EncodingFactory factory;
    if (!factory.hasEncoding(id))
        return std::string();
    std::unique_ptr<Encoding> encoding(factory.createEncoding(id));
    if (!encoding || !encoding->canEncode(text))
        return std::string();
    return encoding->encode(text);
}

std::wstring decodeFromCodePage(const std::string& bytes, int32_t id)
{
    EncodingFactory factory;
    if (!factory.hasEncoding(id))
        return std::wstring();
    std::unique_ptr<Encoding> encoding(factory.createEncoding(id));
    if (!encoding || !encoding->canDecode(bytes))
        return std::wstring();
    return encoding->decode(bytes);
}

} // namespace player
