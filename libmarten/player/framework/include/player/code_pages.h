#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// 8-bit code pages: the iconv pages in both directions, the Vietnamese table pages
// (TCVN3, VNI, VPS, VISCII, VILAT and their variants) for encoding only.
namespace player {

struct EncodingPrivate {
    int32_t code = 0;          // registry id
    std::string name;
    int32_t altCode = 0;       // Windows code page number, carried only
    std::string iconvName;     // empty for the table pages
    std::string altName;       // carried only
};

// Converter through iconv between wide text (one wchar_t per character) and the bytes
// of one code page. Failures give an empty result, never a partial one.
class Encoding {
public:
    Encoding();
    Encoding(int32_t code, const std::string& name, int32_t altCode, const std::string& iconvName,
             const std::string& altName);
    explicit Encoding(const EncodingPrivate& record);
    virtual ~Encoding();

    virtual bool canEncode(const std::wstring& text) const;
    virtual bool canDecode(const std::string& bytes) const;
    virtual std::string encode(const std::wstring& text) const;
    virtual std::wstring decode(const std::string& bytes) const;

    const EncodingPrivate& record() const { return *d_; }

private:
    std::shared_ptr<EncodingPrivate> d_;
};

// A Vietnamese page written through a fixed table; it cannot decode.
class VietnameseTableEncoding : public Encoding {
public:
    bool canEncode(const std::wstring& text) const override;
    bool canDecode(const std::string& bytes) const override;
    std::string encode(const std::wstring& text) const override;
    std::wstring decode(const std::string& bytes) const override;

    // Writes the bytes of one code point above 127 to out and returns their count (1 or
    // 2); 0 when the table lacks the code point.
    size_t lookup(int32_t codePoint, char out[2]) const;

protected:
    enum class Table { TCVN3, TCVN3Short, TCVN3Low, VNI, VNIShort, VPS, VISCII, VILAT };
    explicit VietnameseTableEncoding(Table table) : table_(table) {}

private:
    Table table_;
};

class TCVN3 : public VietnameseTableEncoding {
public:
    TCVN3() : VietnameseTableEncoding(Table::TCVN3) {}
};
class TCVN3Short : public VietnameseTableEncoding {
public:
    TCVN3Short() : VietnameseTableEncoding(Table::TCVN3Short) {}
};
// Writes lower-case codes only: ASCII capitals are lowered as well.
class TCVN3Low : public VietnameseTableEncoding {
public:
    TCVN3Low() : VietnameseTableEncoding(Table::TCVN3Low) {}
};
class VNI : public VietnameseTableEncoding {
public:
    VNI() : VietnameseTableEncoding(Table::VNI) {}
};
class VNIShort : public VietnameseTableEncoding {
public:
    VNIShort() : VietnameseTableEncoding(Table::VNIShort) {}
};
class VPS : public VietnameseTableEncoding {
public:
    VPS() : VietnameseTableEncoding(Table::VPS) {}
};
class VISCII : public VietnameseTableEncoding {
public:
    VISCII() : VietnameseTableEncoding(Table::VISCII) {}
};
// Every letter as its ASCII base letter, diacritics dropped.
class VILAT : public VietnameseTableEncoding {
public:
    VILAT() : VietnameseTableEncoding(Table::VILAT) {}
};

using EncodingFactoryPrivate = std::map<int32_t, EncodingPrivate>;

// The registry of code pages by numeric id; each factory builds its own.
class EncodingFactory {
public:
    EncodingFactory();
    virtual ~EncodingFactory();

    virtual std::vector<int32_t> encodingIds() const;
    virtual bool hasEncoding(int32_t id) const;
    // A new converter owned by the caller, or null for an unknown id.
    virtual Encoding* createEncoding(int32_t id) const;
    virtual int reserved() const { return 0; }

    const EncodingFactoryPrivate& registry() const { return *d_; }

private:
    std::shared_ptr<EncodingFactoryPrivate> d_;
};

// Table page ids: family * 100000 + variant * 10000 + 1258.
enum CodePageId : int32_t {
    CodePageTCVN3 = 111258,
    CodePageTCVN3Short = 101258,
    CodePageTCVN3Low = 121258,
    CodePageVNI = 211258,
    CodePageVNIShort = 201258,
    CodePageVPS = 311258,
    CodePageVISCII = 411258,
    CodePageVILAT = 511258,
};

std::string encodeToCodePage(const std::wstring& text, int32_t id);
std::wstring decodeFromCodePage(const std::string& bytes, int32_t id);

} // namespace player
