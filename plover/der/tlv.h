#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

namespace plover {

// Nesting that any DER walk follows at most (indefinite lengths inside each other, path
// segments); deeper input is treated as unparsable.
constexpr int kMaxDerDepth = 64;

// One DER tag-length-value. The content of a constructed value is its children's encodings one
// after another; there are no child objects.
class CTlv {
public:
    CTlv() = default;
    CTlv(const CTlv& other);
    CTlv& operator=(const CTlv& other);
    CTlv(unsigned packedTag, const void* content, unsigned size);
    CTlv(const char* der, int length);
    virtual ~CTlv();

    // Replaces the object with the first TLV of the bytes; returns the bytes it occupies, 0 when
    // no complete TLV starts there (the object is then empty with tag 0). An indefinite length
    // becomes definite: the content is what lies between the header and the end-of-contents.
    unsigned parse(const char* der, unsigned length);
    // The DER length; the encoding is written to out when it is not null. 0 when the encoding
    // would not fit in 32 bits.
    unsigned encodeTo(void* out) const;
    // new[] bytes; null and 0 when empty or not allocatable.
    uint8_t* encode(unsigned* length) const;
    // The text of a string value (NumericString, PrintableString, IA5String, UniversalString,
    // UTF8String, BMPString); false and empty text for any other tag.
    bool toText(std::string* out) const;

    void setPackedTag(unsigned packed);
    unsigned packedTag() const;
    const uint8_t* tag() const { return m_tag; }
    unsigned length() const { return m_length; }
    const uint8_t* content() const { return m_content; }
    // Replaces the content with a copy of the bytes (empty for size 0 or null).
    void setContent(const void* content, unsigned size);
    // Appends bytes to the content; false (content unchanged) when it cannot grow.
    bool appendContent(const void* bytes, size_t size);

private:
    void clearContent();
    unsigned tagLength() const;

    uint8_t m_tag[5] = {};
    uint32_t m_length = 0;
    uint8_t* m_content = nullptr;
};

// Longest header writeDerHeader produces: five identifier bytes (the most a parsed tag keeps), a
// length byte and eight length bytes.
constexpr size_t kMaxDerIdentifier = 5;
constexpr size_t kMaxDerHeader = kMaxDerIdentifier + 1 + 8;
// Writes the identifier bytes and the minimal definite length of a value with that much content;
// returns the header's size. Every DER writer in the library goes through here.
size_t writeDerHeader(const uint8_t* identifier, size_t identifierLength, uint64_t contentLength,
                      uint8_t out[kMaxDerHeader]);
// The identifier bytes of a tag number in a class (the class bits, 0x20 when constructed);
// numbers from 31 on take the high-tag-number form. Returns their count (0 above 2^21 - 1).
size_t derIdentifier(unsigned classBits, unsigned tagNumber, uint8_t out[4]);
// The whole encoding of a value with that content under a tag number and an OpenSSL tag class
// (V_ASN1_UNIVERSAL and the rest); SEQUENCE and SET come out constructed. False for a negative
// number or content longer than 2^31 - 1.
bool derEncodeWithTag(int tagNumber, int tagClass, const std::vector<uint8_t>& content,
                      std::vector<uint8_t>* out);
bool derEncodeSequence(const std::vector<uint8_t>& content, std::vector<uint8_t>* out);

// A child pointer that appendTlvs passes over.
CTlv* const kSkipTlv = reinterpret_cast<CTlv*>(~static_cast<uintptr_t>(0));

// Appends each child's encoding to the parent's content and deletes the child, up to a null.
CTlv* appendTlvs(CTlv* parent, ...);
CTlv* newTlvInteger(uint64_t value);
// length -1: NUL-terminated.
CTlv* newTlvOid(const char* dotted, int length);

// The TLV at offset that must end at or before end: its total length (header, content and the
// end-of-contents of the indefinite form) with the content's offset and length; 0 when there is
// no complete TLV.
size_t parseTlvHeader(const char* data, size_t offset, size_t end, size_t* contentOffset,
                      size_t* contentLength);
// The packed tag (1 to 4 identifier bytes, big-endian) of the identifier at that position.
unsigned readDerTag(const char* tagBytes);

unsigned parseTlvList(const char* data, unsigned length, std::list<CTlv*>* out);
void clearTlvList(std::list<CTlv*>& list);

int64_t decodeDerInteger(const uint8_t* content, unsigned length);
uint64_t bitStringToFlags(const uint8_t* content, int length);
void derOidToText(const uint8_t* content, unsigned length, std::string* out);
// UTCTime (utc) or GeneralizedTime text to seconds since 1970 UTC; -1 when too short.
time_t parseAsn1Time(const char* text, unsigned length, bool utc);

namespace dername {
constexpr unsigned kCommonNameOnly = 0x1;
constexpr unsigned kValuesOnly = 0x2;
constexpr unsigned kDottedTypes = 0x4;
}  // namespace dername
// The text of a Name's content (its RDN SETs one after another).
void derNameToText(const uint8_t* nameContent, unsigned length, unsigned flags, std::string* out);

}  // namespace plover
