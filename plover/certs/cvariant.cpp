/*
 * Builds CVariant values, turns them into JSON, and decodes a certificate's extensions into an
 * ExtensionMap of them. decodeCertificateExtensions walks the DER down to the extension list and
 * reads each extension's OID and extnValue. It then either wraps the raw octets as a binary
 * variant or hands them to the decoder for that OID from a fixed table. Decoders walk the value
 * with findDerPath and parseTlvHeader and mostly build arrays of string or date variants; a
 * decoder that returns null adds no entry. Every variant lives on the heap, arrays own their
 * items, and the map's values stay with the caller until clearExtensionMap deletes them.
 */
#include "certs/cvariant.h"

#include <openssl/objects.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "certs/extension_values.h"
#include "der/der_path.h"
#include "der/tlv.h"
#include "util/codec.h"
#include "util/text.h"

namespace plover {

// A null text leaves an empty string; the all-ones length makes assign read up to the first NUL,
// and any other length copies exactly that many bytes, NULs included.
CVariant::CVariant(const char* text, uint32_t length) : m_kind(String) {
    if (!text) return;
    if (length == 0xFFFFFFFFu) m_text.assign(text);
    else m_text.assign(text, length);
}

// Stores the bytes as base64 text; a length beyond 32 bits leaves the text empty rather than
// narrowing the count passed to the encoder.
CVariant::CVariant(const uint8_t* bytes, size_t length) : m_kind(Binary) {
    if (length > 0xFFFFFFFFu) return;
    base64EncodeText(bytes, static_cast<unsigned>(length), nullptr, nullptr, &m_text);
}

CVariant* CVariant::makeBoolean(bool value) {
    auto* v = new CVariant(Boolean);
    v->m_value = value ? 1 : 0;
    return v;
}

CVariant* CVariant::makeInteger(int64_t value) {
    auto* v = new CVariant(Integer);
    v->m_value = value;
    return v;
}

CVariant* CVariant::makeDate(int64_t time) {
    auto* v = new CVariant(Date);
    v->m_value = time;
    return v;
}

CVariant* CVariant::makeArray() { return new CVariant(Array); }

CVariant::~CVariant() {
    for (CVariant* item : m_items) delete item;
}

// Starts from a null value, so any case that breaks early (bad date, empty string, undecodable
// binary, unknown kind) yields JSON null.
void CVariant::toJson(Json::Value* out) const {
    *out = Json::Value();
    switch (m_kind) {
    case Boolean:
        *out = m_value != 0;
        break;
    case Integer:
        *out = Json::Value(static_cast<Json::UInt64>(m_value));
        break;
    case Date: {
        // Dates are formatted in UTC; the 20-byte buffer fits the 19 characters of
        // YYYY-MM-DDThh:mm:ss plus the NUL, and strftime returns 0 for a longer result such as a
        // five-digit year, which leaves null.
        time_t t = static_cast<time_t>(m_value);
        struct tm tm {};
        if (!gmtime_r(&t, &tm)) break;
        char buffer[20];
        if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm) == 0) break;
        std::string text;
        stringPrintf(&text, "~date~:%s", buffer);
        *out = text;
        break;
    }
    case String: {
        std::string text;
        // The normalized text is cut at its first NUL, so "ab\0cd" becomes "ab"; text that is
        // empty after this stays null.
        normalizeUtf8(m_text.data(), static_cast<int>(m_text.size()), &text);
        size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        if (!text.empty()) *out = text;
        break;
    }
    case Binary: {
        unsigned n = 0;
        // The stored text is decoded and encoded again rather than copied, so the output is
        // freshly encoded base64; a non-empty text that does not decode gives null, while an empty
        // text goes on to encode zero bytes.
        std::unique_ptr<uint8_t[]> bytes(base64DecodeText(m_text.data(), static_cast<int>(m_text.size()), &n));
        if (!bytes && !m_text.empty()) break;
        std::string base64;
        base64EncodeText(bytes.get(), n, nullptr, nullptr, &base64);
        std::string text;
        stringPrintf(&text, "~binary~:%s", base64.c_str());
        *out = text;
        break;
    }
    // Items are converted recursively and appended in order; an item that converts to null still
    // takes its slot.
    case Array:
        *out = Json::Value(Json::arrayValue);
        for (const CVariant* item : m_items) {
            Json::Value v;
            item->toJson(&v);
            out->append(v);
        }
        break;
    default:
        break;
    }
}

// Deleting a value also deletes the items of any array value, through the CVariant destructor.
void clearExtensionMap(ExtensionMap& map) {
    for (auto& entry : map) delete entry.second;
    map.clear();
}

namespace {

// The elements of a content range, one TLV after another, until the end or a header that does
// not parse.
template <typename Visit>
void forEachElement(const char* data, size_t offset, size_t end, Visit visit) {
    // parseTlvHeader returns the whole element size and fills the content offset and length; visit
    // gets the element's start and content, and the loop advances by the whole size, stopping at
    // the first header that does not parse.
    while (offset < end) {
        size_t co, cl;
        size_t n = parseTlvHeader(data, offset, end, &co, &cl);
        if (n == 0) return;
        visit(offset, co, cl);
        offset += n;
    }
}

std::string normalized(const char* data, size_t offset, size_t length) {
    std::string out;
    normalizeUtf8(data + offset, static_cast<int>(length), &out);
    return out;
}

bool tlvText(const char* data, size_t start, size_t end, std::string* out) {
    CTlv tlv;
    tlv.parse(data + start, static_cast<unsigned>(end - start));
    return tlv.toText(out);
}

// A value that does not decode returns null, so the extension gets no entry; otherwise bit n of
// the BIT STRING is bit n of the integer.
CVariant* decodeKeyUsage(const char* v, size_t n) {
    uint32_t flags = 0;
    if (!readKeyUsage(reinterpret_cast<const uint8_t*>(v), n, &flags)) return nullptr;
    return CVariant::makeInteger(flags);
}

CVariant* decodeUsagePeriod(const char* v, size_t n) {
    CVariant* array = CVariant::makeArray();
    // Each of the two optional fields is looked for inside the outer SEQUENCE; a missing one is
    // skipped, so the array holds zero, one or two dates and a lone date at index 0 may be either
    // field.
    for (const char* path : {"30/80", "30/81"}) {
        size_t t, co, cl;
        if (findDerPath(v, 0, n, path, &t, &co, &cl))
            array->append(CVariant::makeDate(parseAsn1Time(v + co, static_cast<unsigned>(cl), false)));
    }
    return array;
}

CVariant* decodeSubjectAltName(const char* v, size_t n) {
    CVariant* array = CVariant::makeArray();
    size_t co, cl;
    // The outer SEQUENCE header gives the range of names; if it does not parse, the array stays
    // empty.
    if (parseTlvHeader(v, 0, n, &co, &cl) == 0) return array;
    forEachElement(v, co, co + cl, [&](size_t start, size_t eco, size_t ecl) {
        std::string text;
        // Only five name tags give text: three are taken as UTF-8 content, one is rendered as a
        // distinguished name and one as dotted OID text; other names, and names whose text comes
        // out empty, are dropped.
        switch (readDerTag(v + start)) {
        case 0x81:
        case 0x82:
        case 0x86:
            text = normalized(v, eco, ecl);
            break;
        case 0x84:
            derNameToText(reinterpret_cast<const uint8_t*>(v + eco), static_cast<unsigned>(ecl), 0, &text);
            break;
        case 0x88:
            derOidToText(reinterpret_cast<const uint8_t*>(v + eco), static_cast<unsigned>(ecl), &text);
            break;
        default:
            break;
        }
        if (!text.empty()) array->append(new CVariant(text.data(), static_cast<uint32_t>(text.size())));
    });
    return array;
}

// False only when the value asserts cA; a value that does not decode asserts nothing.
CVariant* decodeBasicConstraints(const char* v, size_t n) {
    BasicConstraintsValue bc;
    bool isCa = readBasicConstraints(reinterpret_cast<const uint8_t*>(v), n, &bc) && bc.isCa;
    return CVariant::makeBoolean(!isCa);
}

// Runs visit over the elements of the SEQUENCE found at "30".
template <typename Visit>
void forEachInSequence(const char* v, size_t n, Visit visit) {
    size_t t, co, cl;
    if (findDerPath(v, 0, n, "30", &t, &co, &cl)) forEachElement(v, co, co + cl, visit);
}

CVariant* decodeCrlDistributionPoints(const char* v, size_t n) {
    CVariant* array = CVariant::makeArray();
    forEachInSequence(v, n, [&](size_t, size_t co, size_t cl) {
        size_t t, nco, ncl;
        // Only a point whose path holds two nested [0] tags is followed, so names relative to the
        // CRL issuer and points without a name are skipped; inside, only URI names are kept.
        if (!findDerPath(v, co, co + cl, "A0/A0", &t, &nco, &ncl)) return;
        forEachElement(v, nco, nco + ncl, [&](size_t start, size_t gco, size_t gcl) {
            if (readDerTag(v + start) != 0x86) return;
            std::string text = normalized(v, gco, gcl);
            if (!text.empty()) array->append(new CVariant(text.data(), static_cast<uint32_t>(text.size())));
        });
    });
    return array;
}

// Unlike the other decoders, this appends even when the OID text comes out empty.
void appendOidText(CVariant* array, const char* v, size_t co, size_t cl) {
    std::string text;
    derOidToText(reinterpret_cast<const uint8_t*>(v + co), static_cast<unsigned>(cl), &text);
    array->append(new CVariant(text.data(), static_cast<uint32_t>(text.size())));
}

CVariant* decodePolicies(const char* v, size_t n) {
    CVariant* array = CVariant::makeArray();
    forEachInSequence(v, n, [&](size_t, size_t co, size_t cl) {
        size_t t, oco, ocl;
        // Only the policy identifier at the start of each PolicyInformation is taken; qualifiers
        // are ignored.
        if (findDerPath(v, co, co + cl, "06", &t, &oco, &ocl)) appendOidText(array, v, oco, ocl);
    });
    return array;
}

CVariant* decodeExtendedKeyUsage(const char* v, size_t n) {
    CVariant* array = CVariant::makeArray();
    std::vector<std::string> oids;
    // A value that does not decode gives an empty array, not a missing entry.
    if (readExtendedKeyUsage(reinterpret_cast<const uint8_t*>(v), n, &oids))
        for (const std::string& oid : oids) array->append(new CVariant(oid.data(), static_cast<uint32_t>(oid.size())));
    return array;
}

CVariant* decodeAuthorityInfoAccess(const char* v, size_t n) {
    CVariant* array = CVariant::makeArray();
    std::vector<AccessLocation> locations;
    if (!readAuthorityInfoAccess(reinterpret_cast<const uint8_t*>(v), n, &locations)) return array;
    for (const AccessLocation& location : locations) {
        // OCSP and CA-issuer locations share one array in the value's order; the method itself is
        // not kept, and other methods are dropped.
        if (location.method != NID_ad_OCSP && location.method != NID_ad_ca_issuers) continue;
        std::string text = normalized(location.uri.data(), 0, location.uri.size());
        array->append(new CVariant(text.data(), static_cast<uint32_t>(text.size())));
    }
    return array;
}

CVariant* decodeStringValue(const char* v, size_t n, bool requireString) {
    std::string text;
    // When the value is not a text TLV, requireString decides: false keeps an empty string variant
    // (JSON null), true returns null so the extension gets no entry.
    if (!tlvText(v, 0, n, &text) && requireString) return nullptr;
    return new CVariant(text.data(), static_cast<uint32_t>(text.size()));
}

CVariant* decodeIssuerSignTool(const char* v, size_t n) {
    CVariant* array = CVariant::makeArray();
    forEachInSequence(v, n, [&](size_t start, size_t co, size_t cl) {
        std::string text;
        // The range runs from the element's start to its content end, so tlvText sees the whole
        // TLV; elements that are not text are skipped.
        if (tlvText(v, start, co + cl, &text))
            array->append(new CVariant(text.data(), static_cast<uint32_t>(text.size())));
    });
    return array;
}

CVariant* decodeInteger(const char* v, size_t n) {
    const auto* b = reinterpret_cast<const uint8_t*>(v);
    // Accepts only an INTEGER TLV whose one length byte spans the rest exactly, e.g. 02 01 05 with
    // n=3, passing the content to decodeDerInteger; the result is narrowed to 32 bits.
    if (n < 3 || b[0] != 0x02 || static_cast<size_t>(b[1]) + 2 != n) return nullptr;
    return CVariant::makeInteger(static_cast<uint32_t>(decodeDerInteger(b + 2, b[1])));
}

struct ExtensionDecoder {
    const char* oid;
    CVariant* (*decode)(const char* value, size_t length);
};

// Searched by a linear scan on the dotted OID text; in decoded mode an OID absent from the table
// gets no entry.
const ExtensionDecoder kExtensionDecoders[] = {
    {"2.5.29.15", decodeKeyUsage},
    {"2.5.29.16", decodeUsagePeriod},
    {"2.5.29.17", decodeSubjectAltName},
    {"2.5.29.19", decodeBasicConstraints},
    {"2.5.29.31", decodeCrlDistributionPoints},
    {"2.5.29.32", decodePolicies},
    {"2.5.29.37", decodeExtendedKeyUsage},
    {"1.3.6.1.5.5.7.1.1", decodeAuthorityInfoAccess},
    {"1.2.643.2.2.49.2", [](const char* v, size_t n) { return decodeStringValue(v, n, false); }},
    {"1.2.643.100.111", [](const char* v, size_t n) { return decodeStringValue(v, n, true); }},
    {"1.2.643.100.112", decodeIssuerSignTool},
    {"1.2.643.100.114", decodeInteger},
};

}  // namespace

void decodeCertificateExtensions(const char* der, size_t length, bool raw, ExtensionMap* out) {
    size_t t, co, cl;
    // The path steps through Certificate, tbsCertificate, the [3] extensions wrapper and its
    // SEQUENCE; a certificate without extensions adds nothing.
    if (!findDerPath(der, 0, length, "30/30/A3/30", &t, &co, &cl)) return;
    forEachElement(der, co, co + cl, [&](size_t, size_t eco, size_t ecl) {
        size_t ot, oco, ocl, vt, vco, vcl;
        // Within each Extension the first OBJECT IDENTIFIER and OCTET STRING are taken, so the
        // optional critical BOOLEAN is passed over; an extension lacking either is skipped.
        if (!findDerPath(der, eco, eco + ecl, "06", &ot, &oco, &ocl) ||
            !findDerPath(der, eco, eco + ecl, "04", &vt, &vco, &vcl))
            return;
        std::string oid;
        derOidToText(reinterpret_cast<const uint8_t*>(der + oco), static_cast<unsigned>(ocl), &oid);
        // Checking the map before decoding means an OID already present, from this certificate or
        // an earlier call on the same map, keeps its value and nothing is allocated.
        if (out->count(oid)) return;
        CVariant* value = nullptr;
        if (raw) {
            value = new CVariant(reinterpret_cast<const uint8_t*>(der + vco), vcl);
        } else {
            for (const ExtensionDecoder& d : kExtensionDecoders) {
                if (oid == d.oid) {
                    value = d.decode(der + vco, vcl);
                    break;
                }
            }
        }
        // A decoder returning null adds nothing; otherwise the map takes ownership of the new
        // value.
        if (value) out->emplace(oid, value);
    });
}

}  // namespace plover
