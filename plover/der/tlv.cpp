/*
 * Reads and writes single DER tag-length-value objects and decodes common value types. parseHeader
 * is the bounds-checked core: parseTlvHeader, CTlv::parse, parseTlvList and derNameToText all
 * reach it. An indefinite length becomes a definite content range by walking the nested TLVs up to
 * the end-of-contents. CTlv owns a new[] copy of its content and keeps up to five identifier
 * bytes; encodeTo rebuilds a minimal definite header through writeDerHeader, so an indefinite
 * input re-encodes as definite. The other helpers build INTEGER and OID values, and turn INTEGER,
 * BIT STRING, OID, time and Name contents into numbers or text.
 */
#include "der/tlv.h"

#include <openssl/asn1.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "der/der_path.h"
#include "util/text.h"

namespace plover {

namespace {

// Recursive worker where depth counts nested indefinite lengths and stops at kMaxDerDepth.
// *contentLength is zeroed first so a failed call leaves no stale length, while *contentOffset is
// written only on success.
size_t parseHeader(const char* data, size_t offset, size_t end, size_t* contentOffset,
                   size_t* contentLength, int depth) {
    *contentLength = 0;
    if (offset >= end) return 0;
    const auto* d = reinterpret_cast<const uint8_t*>(data);
    size_t p = offset;
    uint8_t first = d[p++];
    // High-tag-number form takes at most four further bytes, the last with bit 8 clear; a fourth
    // byte still carrying bit 8 fails. E.g. 1F 81 00 uses two bytes after the first.
    if ((first & 0x1F) == 0x1F) {
        for (int n = 1;; ++n) {
            if (p >= end) return 0;
            uint8_t b = d[p++];
            if (!(b & 0x80)) break;
            if (n == 4) return 0;
        }
    }
    if (p >= end) return 0;
    uint8_t lengthOctet = d[p++];
    size_t length = 0;
    if (lengthOctet < 0x80) {
        length = lengthOctet;
    } else if (lengthOctet == 0x80) {
        if (depth >= kMaxDerDepth) return 0;
        size_t q = p;
        for (;;) {
            // The end-of-contents 00 00 closes the value. Every item before it must be a complete
            // TLV, possibly indefinite itself, so a nested end marker is consumed as part of its
            // own item.
            if (end - q >= 2 && d[q] == 0 && d[q + 1] == 0) break;
            size_t co, cl;
            size_t n = parseHeader(data, q, end, &co, &cl, depth + 1);
            if (n == 0) return 0;
            q += n;
        }
        *contentOffset = p;
        *contentLength = q - p;
        // The total counts the header, the content and the two end-of-contents bytes: 30 80 02 01
        // 05 00 00 gives content offset 2, length 3 and total 7.
        return q + 2 - offset;
    } else {
        size_t count = lengthOctet - 0x80u;
        // At most eight length bytes, all inside the buffer; the value is then compared with the
        // bytes left, so the size_t cast below cannot truncate.
        if (count > 8 || count > end - p) return 0;
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i) value = (value << 8) | d[p++];
        if (value > end - p) return 0;
        length = static_cast<size_t>(value);
    }
    // Short-form lengths are bounded here: 04 05 followed by only three bytes returns 0.
    if (length > end - p) return 0;
    *contentOffset = p;
    *contentLength = length;
    return p - offset + length;
}

// One attribute type's dotted OID paired with the short name derNameToText prints.
struct ShortName {
    const char* oid;
    const char* name;
};

// Types not listed keep their dotted form in derNameToText.
const ShortName kShortNames[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"1.2.840.113549.1.9.1", "E"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.2.643.100.1", "\xD0\x9E\xD0\x93\xD0\xA0\xD0\x9D"},                // OGRN
    {"1.2.643.100.3", "\xD0\xA1\xD0\x9D\xD0\x98\xD0\x9B\xD0\xA1"},        // SNILS
    {"1.2.643.3.131.1.1", "\xD0\x98\xD0\x9D\xD0\x9D"},                    // INN
};

// A value is quoted when it starts or ends with a space or holds any of the listed specials; an
// empty value stays unquoted.
bool needsQuotes(const std::string& v) {
    if (v.empty()) return false;
    if (v.front() == ' ' || v.back() == ' ') return true;
    return v.find_first_of("\n\"#+,;<=>") != std::string::npos;
}

}  // namespace

// The identifier is cut to kMaxDerIdentifier bytes so out cannot overflow. Long form uses the
// fewest bytes: content length 300 gives 82 01 2C.
size_t writeDerHeader(const uint8_t* identifier, size_t identifierLength, uint64_t contentLength,
                      uint8_t out[kMaxDerHeader]) {
    if (identifierLength > kMaxDerIdentifier) identifierLength = kMaxDerIdentifier;
    std::memcpy(out, identifier, identifierLength);
    uint8_t* p = out + identifierLength;
    if (contentLength < 0x80) {
        *p++ = static_cast<uint8_t>(contentLength);
    } else {
        int bytes = 0;
        for (uint64_t v = contentLength; v; v >>= 8) ++bytes;
        *p++ = static_cast<uint8_t>(0x80 | bytes);
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(contentLength >> shift);
    }
    return static_cast<size_t>(p - out);
}

// Context class 0x80 with number 200 gives 9F 81 48: leading zero groups are dropped and every
// group but the last carries bit 8. Numbers below 2^21 fit three groups, so out never takes more
// than four bytes.
size_t derIdentifier(unsigned classBits, unsigned tagNumber, uint8_t out[4]) {
    if (tagNumber < 0x1F) {
        out[0] = static_cast<uint8_t>(classBits | tagNumber);
        return 1;
    }
    if (tagNumber >= (1u << 21)) return 0;
    out[0] = static_cast<uint8_t>(classBits | 0x1F);
    size_t n = 1;
    for (int shift = 14; shift >= 0; shift -= 7) {
        uint8_t group = static_cast<uint8_t>((tagNumber >> shift) & 0x7F);
        if (n == 1 && group == 0 && shift > 0) continue;
        out[n++] = static_cast<uint8_t>(group | (shift ? 0x80 : 0));
    }
    return n;
}

size_t parseTlvHeader(const char* data, size_t offset, size_t end, size_t* contentOffset,
                      size_t* contentLength) {
    return parseHeader(data, offset, end, contentOffset, contentLength, 0);
}

// Packs the first byte and, in high-tag form, up to three more bytes until one has bit 8 clear; 9F
// 81 48 packs to 0x9F8148. The caller must supply that many readable bytes.
unsigned readDerTag(const char* tagBytes) {
    const auto* d = reinterpret_cast<const uint8_t*>(tagBytes);
    unsigned packed = d[0];
    if ((d[0] & 0x1F) != 0x1F) return packed;
    for (int i = 1; i < 4; ++i) {
        packed = (packed << 8) | d[i];
        if (!(d[i] & 0x80)) break;
    }
    return packed;
}

// Deep copy: the content is duplicated through setContent, not shared.
CTlv::CTlv(const CTlv& other) {
    std::memcpy(m_tag, other.m_tag, sizeof m_tag);
    setContent(other.m_content, other.m_length);
}

CTlv& CTlv::operator=(const CTlv& other) {
    if (this != &other) {
        std::memcpy(m_tag, other.m_tag, sizeof m_tag);
        setContent(other.m_content, other.m_length);
    }
    return *this;
}

// E.g. packed tag 0x30 with content bytes builds a SEQUENCE whose content is a private copy.
CTlv::CTlv(unsigned packedTag, const void* content, unsigned size) {
    setPackedTag(packedTag);
    setContent(content, size);
}

// A null pointer or non-positive length leaves an empty object with tag 0.
CTlv::CTlv(const char* der, int length) {
    if (der && length > 0) parse(der, static_cast<unsigned>(length));
}

CTlv::~CTlv() { delete[] m_content; }

void CTlv::clearContent() {
    delete[] m_content;
    m_content = nullptr;
    m_length = 0;
}

// The copy is made before the old content is freed, so a source lying inside the current content
// still works; passing the current pointer itself changes nothing. A failed allocation or size 0
// leaves the content empty.
void CTlv::setContent(const void* content, unsigned size) {
    if (content == m_content && m_content) return;
    uint8_t* copy = nullptr;
    if (content && size > 0) {
        copy = new (std::nothrow) uint8_t[size];
        if (copy) std::memcpy(copy, content, size);
    }
    clearContent();
    if (copy) {
        m_content = copy;
        m_length = size;
    }
}

// The sum is checked against the 32-bit length field before allocating; on any failure the old
// content is kept.
bool CTlv::appendContent(const void* bytes, size_t size) {
    if (size == 0) return true;
    if (size > std::numeric_limits<uint32_t>::max() - m_length) return false;
    auto* grown = new (std::nothrow) uint8_t[m_length + size];
    if (!grown) return false;
    if (m_length) std::memcpy(grown, m_content, m_length);
    std::memcpy(grown + m_length, bytes, size);
    delete[] m_content;
    m_content = grown;
    m_length += static_cast<uint32_t>(size);
    return true;
}

// Leading zero bytes are dropped: 0x9F8148 becomes 9F 81 48, and 0 leaves every byte zero, i.e.
// tag 0.
void CTlv::setPackedTag(unsigned packed) {
    std::memset(m_tag, 0, sizeof m_tag);
    int n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t b = static_cast<uint8_t>(packed >> shift);
        if (n == 0 && b == 0) continue;
        m_tag[n++] = b;
    }
}

unsigned CTlv::packedTag() const { return readDerTag(reinterpret_cast<const char*>(m_tag)); }

// Counts the first byte and, in high-tag form, the following bytes up to the first without bit 8,
// capped at five.
unsigned CTlv::tagLength() const {
    if ((m_tag[0] & 0x1F) != 0x1F) return 1;
    unsigned n = 1;
    while (n < 5) {
        uint8_t b = m_tag[n++];
        if (!(b & 0x80)) break;
    }
    return n;
}

// The object is emptied first, so a failed parse always leaves tag 0 and no content.
unsigned CTlv::parse(const char* der, unsigned length) {
    clearContent();
    std::memset(m_tag, 0, sizeof m_tag);
    size_t contentOffset = 0, contentLength = 0;
    size_t total = parseTlvHeader(der, 0, length, &contentOffset, &contentLength);
    if (total == 0) return 0;
    const auto* d = reinterpret_cast<const uint8_t*>(der);
    m_tag[0] = d[0];
    if ((d[0] & 0x1F) == 0x1F) {
        // Identifier bytes are copied only up to the content offset and at most five, matching
        // what parseHeader accepted.
        for (size_t i = 1; i < 5 && i < contentOffset; ++i) {
            m_tag[i] = d[i];
            if (!(d[i] & 0x80)) break;
        }
    }
    if (contentLength <= std::numeric_limits<uint32_t>::max())
        setContent(der + contentOffset, static_cast<unsigned>(contentLength));
    return static_cast<unsigned>(total);
}

// Called with null to size the buffer; encode calls it again to write, so both calls must yield
// the same length.
unsigned CTlv::encodeTo(void* out) const {
    uint8_t header[kMaxDerHeader];
    size_t headerLength = writeDerHeader(m_tag, tagLength(), m_length, header);
    uint64_t total = static_cast<uint64_t>(headerLength) + m_length;
    if (total > std::numeric_limits<uint32_t>::max()) return 0;
    if (out) {
        auto* p = static_cast<uint8_t*>(out);
        std::memcpy(p, header, headerLength);
        if (m_length) std::memcpy(p + headerLength, m_content, m_length);
    }
    return static_cast<unsigned>(total);
}

uint8_t* CTlv::encode(unsigned* length) const {
    *length = 0;
    unsigned size = encodeTo(nullptr);
    if (size == 0) return nullptr;
    auto* out = new (std::nothrow) uint8_t[size];
    if (!out) return nullptr;
    encodeTo(out);
    *length = size;
    return out;
}

// Numeric, Printable and IA5 strings are copied byte for byte; UniversalString is also copied as
// raw bytes. UTF8String goes through normalizeUtf8.
bool CTlv::toText(std::string* out) const {
    out->clear();
    const char* bytes = reinterpret_cast<const char*>(m_content);
    switch (packedTag()) {
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x1C:
        if (m_length) out->assign(bytes, m_length);
        return true;
    case 0x0C:
        normalizeUtf8(bytes, static_cast<int>(m_length), out);
        return true;
    // BMPString is two big-endian bytes per character; an odd trailing byte is ignored, but a
    // content of exactly one byte is refused.
    case 0x1E: {
        if (m_length == 1) return false;
        std::u32string wide;
        wide.reserve(m_length / 2);
        for (unsigned i = 0; i + 1 < m_length; i += 2)
            wide.push_back(static_cast<char32_t>(m_content[i] << 8 | m_content[i + 1]));
        ucs4ToUtf8(wide.data(), static_cast<int>(wide.size()), out);
        return true;
    }
    default:
        return false;
    }
}

// The argument list must end with a null pointer. Each child is deleted after its encoding is
// appended, even when encoding or appending fails, so every argument except kSkipTlv is consumed.
CTlv* appendTlvs(CTlv* parent, ...) {
    va_list args;
    va_start(args, parent);
    for (;;) {
        CTlv* child = va_arg(args, CTlv*);
        if (!child) break;
        if (child == kSkipTlv) continue;
        unsigned size = 0;
        uint8_t* encoded = child->encode(&size);
        if (encoded) parent->appendContent(encoded, size);
        delete[] encoded;
        delete child;
    }
    va_end(args);
    return parent;
}

// Minimal two's complement of an unsigned value: leading zero bytes go, and a zero byte is put in
// front when the top bit is set. 0 gives 00, 128 gives 00 80, 2^64 - 1 gives nine bytes.
CTlv* newTlvInteger(uint64_t value) {
    uint8_t bytes[9];
    int n = 0;
    for (int shift = 56; shift >= 0; shift -= 8) {
        uint8_t b = static_cast<uint8_t>(value >> shift);
        if (n == 0 && b == 0 && shift > 0) continue;
        if (n == 0 && (b & 0x80)) bytes[n++] = 0;
        bytes[n++] = b;
    }
    return new CTlv(0x02, bytes, static_cast<unsigned>(n));
}

CTlv* newTlvOid(const char* dotted, int length) {
    auto* tlv = new CTlv(0x06, nullptr, 0);
    if (!dotted) return tlv;
    std::string text = length < 0 ? std::string(dotted) : std::string(dotted, static_cast<size_t>(length));
    if (text.find('.') == std::string::npos) return tlv;
    std::string out;
    // Base-128 groups, most significant first, with bit 8 set on all but the last.
    auto appendArc = [&out](uint64_t arc) {
        uint8_t groups[10];
        int n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(arc & 0x7F);
            arc >>= 7;
        } while (arc && n < 10);
        while (n > 0) {
            --n;
            out.push_back(static_cast<char>(groups[n] | (n ? 0x80 : 0)));
        }
    };
    std::vector<uint64_t> arcs;
    size_t pos = 0;
    for (;;) {
        arcs.push_back(static_cast<uint64_t>(std::strtoll(text.c_str() + pos, nullptr, 10)));
        size_t dot = text.find('.', pos);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    appendArc(40 * arcs[0] + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) appendArc(arcs[i]);
    tlv->setContent(out.data(), static_cast<unsigned>(out.size()));
    return tlv;
}

// Stops at the first range that is not a complete TLV and returns the bytes consumed, so a result
// below length means trailing bytes. The caller owns the pushed objects and frees them with
// clearTlvList.
unsigned parseTlvList(const char* data, unsigned length, std::list<CTlv*>* out) {
    unsigned used = 0;
    while (used < length) {
        auto* tlv = new CTlv;
        unsigned n = tlv->parse(data + used, length - used);
        if (n == 0) {
            delete tlv;
            break;
        }
        out->push_back(tlv);
        used += n;
    }
    return used;
}

void clearTlvList(std::list<CTlv*>& list) {
    for (CTlv* t : list) delete t;
    list.clear();
}

// Sign-extends from the first byte: FF gives -1 and 00 80 gives 128. Nine bytes are taken only
// with a leading 00; null, empty or longer content returns 0.
int64_t decodeDerInteger(const uint8_t* content, unsigned length) {
    if (!content || length == 0) return 0;
    if (length > 9 || (length == 9 && content[0] != 0)) return 0;
    uint64_t value = (content[0] & 0x80) ? ~static_cast<uint64_t>(0) : 0;
    for (unsigned i = 0; i < length; ++i) value = (value << 8) | content[i];
    return static_cast<int64_t>(value);
}

// The first content byte, the unused-bit count, is skipped; bit 8 of the first data byte becomes
// flag bit 0, so content 07 A0 gives flags 5. Only eight data bytes are read.
uint64_t bitStringToFlags(const uint8_t* content, int length) {
    uint64_t flags = 0;
    if (!content || length < 2) return 0;
    int bytes = length - 1 > 8 ? 8 : length - 1;
    for (int i = 0; i < bytes; ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (content[1 + i] & (0x80 >> bit)) flags |= static_cast<uint64_t>(1) << (8 * i + bit);
    return flags;
}

// The first subidentifier splits into two arcs: below 40 under 0, below 80 under 1, the rest under
// 2, so 2A 86 48 gives 1.2.840. A final byte still carrying bit 8 adds nothing.
void derOidToText(const uint8_t* content, unsigned length, std::string* out) {
    out->clear();
    if (!content) return;
    bool first = true;
    uint64_t value = 0;
    unsigned groupBytes = 0;
    char buffer[48];
    for (unsigned i = 0; i < length; ++i) {
        value = (value << 7) | (content[i] & 0x7F);
        if (++groupBytes > 8) return;  // a subidentifier beyond 8 bytes ends the text
        if (content[i] & 0x80) continue;
        if (first) {
            if (value < 40) std::snprintf(buffer, sizeof buffer, "0.%llu", static_cast<unsigned long long>(value));
            else if (value < 80) std::snprintf(buffer, sizeof buffer, "1.%llu", static_cast<unsigned long long>(value - 40));
            else std::snprintf(buffer, sizeof buffer, "2.%llu", static_cast<unsigned long long>(value - 80));
            first = false;
        } else {
            std::snprintf(buffer, sizeof buffer, ".%llu", static_cast<unsigned long long>(value));
        }
        out->append(buffer);
        value = 0;
        groupBytes = 0;
    }
}

// UTCTime years 50 to 99 fall in the 1900s and 00 to 49 in the 2000s: 49 gives 2049, 50 gives
// 1950. Only the first 12 or 14 characters are read and taken as UTC through timegm.
time_t parseAsn1Time(const char* text, unsigned length, bool utc) {
    if (!text || length < (utc ? 12u : 14u)) return -1;
    auto two = [text](unsigned at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    struct tm tm {};
    unsigned p = 0;
    if (utc) {
        int yy = two(0);
        tm.tm_year = (yy >= 50 ? 1900 + yy : 2000 + yy) - 1900;
        p = 2;
    } else {
        tm.tm_year = two(0) * 100 + two(2) - 1900;
        p = 4;
    }
    tm.tm_mon = two(p) - 1;
    tm.tm_mday = two(p + 2);
    tm.tm_hour = two(p + 4);
    tm.tm_min = two(p + 6);
    tm.tm_sec = two(p + 8);
    return timegm(&tm);
}

// Each top-level TLV is one RDN SET; only its first AttributeTypeAndValue is used, with the OID
// from 30/06 and the value from the second element. An RDN missing either part is skipped.
void derNameToText(const uint8_t* nameContent, unsigned length, unsigned flags, std::string* out) {
    out->clear();
    if (!nameContent) return;
    const char* data = reinterpret_cast<const char*>(nameContent);
    // Values-only output prints no type names, so the short-name lookup is switched off as well.
    if (flags & dername::kValuesOnly) flags |= dername::kDottedTypes;
    size_t offset = 0;
    while (offset < length) {
        size_t rdnContent, rdnLength;
        size_t total = parseTlvHeader(data, offset, length, &rdnContent, &rdnLength);
        if (total == 0) break;
        offset += total;
        size_t tlv, typeOffset, typeLength, valueTlv, valueOffset, valueLength;
        if (!findDerPath(data, rdnContent, rdnContent + rdnLength, "30/06", &tlv, &typeOffset, &typeLength) ||
            !findDerPath(data, rdnContent, rdnContent + rdnLength, "30/*[2]", &valueTlv, &valueOffset, &valueLength))
            continue;
        std::string type;
        derOidToText(nameContent + typeOffset, static_cast<unsigned>(typeLength), &type);
        // The common-name filter compares the dotted OID, before any short name replaces it.
        if ((flags & dername::kCommonNameOnly) && type != "2.5.4.3") continue;
        std::string name = type;
        if (!(flags & dername::kDottedTypes)) {
            for (const ShortName& s : kShortNames) {
                if (type == s.oid) {
                    name = s.name;
                    break;
                }
            }
        }
        CTlv value;
        // The value is parsed from its own TLV to the end of the RDN, so its header bounds it; a
        // non-string value gives empty text.
        value.parse(data + valueTlv, static_cast<unsigned>(rdnContent + rdnLength - valueTlv));
        std::string text;
        value.toText(&text);
        if (needsQuotes(text)) {
            std::string quoted = "\"";
            for (char c : text) {
                // Inside quotes a double quote is doubled, so a"b becomes "a""b".
                if (c == '"') quoted += '"';
                quoted += c;
            }
            quoted += '"';
            text.swap(quoted);
        }
        if (!out->empty()) out->append(", ");
        if (!(flags & dername::kValuesOnly)) {
            out->append(name);
            out->push_back('=');
        }
        out->append(text);
    }
}

// tagClass takes OpenSSL's class constants, which equal the identifier's class bits. Only tag
// numbers 16 and 17 get the constructed bit.
bool derEncodeWithTag(int tagNumber, int tagClass, const std::vector<uint8_t>& content,
                      std::vector<uint8_t>* out) {
    if (content.size() > static_cast<size_t>(INT32_MAX) || tagNumber < 0) return false;
    unsigned constructed = (tagNumber == 16 || tagNumber == 17) ? V_ASN1_CONSTRUCTED : 0;
    uint8_t identifier[4];
    size_t identifierLength =
        derIdentifier(static_cast<unsigned>(tagClass) | constructed, static_cast<unsigned>(tagNumber), identifier);
    if (identifierLength == 0) return false;
    uint8_t header[kMaxDerHeader];
    size_t headerLength = writeDerHeader(identifier, identifierLength, content.size(), header);
    out->assign(header, header + headerLength);
    out->insert(out->end(), content.begin(), content.end());
    return true;
}

// Universal class and number 16 with the constructed bit give identifier 0x30.
bool derEncodeSequence(const std::vector<uint8_t>& content, std::vector<uint8_t>* out) {
    return derEncodeWithTag(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, content, out);
}

}  // namespace plover
