#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plover {

// A tagged certificate property value: boolean, integer, date (time_t), string (UTF-8), binary
// (kept as one line of base64) or an array that owns its items.
class CVariant {
public:
    enum Kind { Boolean = 1, Integer = 2, Date = 3, String = 4, Binary = 5, Array = 6 };

    // length 0xFFFFFFFF: NUL-terminated.
    CVariant(const char* text, uint32_t length);
    CVariant(const uint8_t* bytes, size_t length);
    static CVariant* makeBoolean(bool value);
    static CVariant* makeInteger(int64_t value);
    static CVariant* makeDate(int64_t time);
    static CVariant* makeArray();
    virtual ~CVariant();

    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;

    int kind() const { return m_kind; }
    int64_t value() const { return m_value; }
    const std::string& text() const { return m_text; }
    const std::vector<CVariant*>& items() const { return m_items; }
    void append(CVariant* item) { m_items.push_back(item); }

    // Booleans as JSON booleans, integers unsigned, dates "~date~:YYYY-MM-DDThh:mm:ss", strings
    // (null when empty), binaries "~binary~:" + base64, arrays item by item.
    void toJson(Json::Value* out) const;

private:
    explicit CVariant(int kind) : m_kind(kind) {}

    int m_kind = 0;
    int64_t m_value = 0;
    std::string m_text;
    std::vector<CVariant*> m_items;
};

// The map from extension OID text to value that the certificate fills; the receiver owns the values.
using ExtensionMap = std::map<std::string, CVariant*>;
void clearExtensionMap(ExtensionMap& map);

// Walks the extensions of a certificate's DER and adds one entry per extension: raw, every
// extension's extnValue octets as binary; decoded, only those with a decoder, as their values.
// An OID met again keeps its first value.
void decodeCertificateExtensions(const char* der, size_t length, bool raw, ExtensionMap* out);

}  // namespace plover
