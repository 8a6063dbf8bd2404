// The DER reader on arbitrary bytes: headers, TLV objects, lists and value decoders must stay in
// bounds, and whatever parses must re-encode to something that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "der/tlv.h"
#include "util/codec.h"
#include "util/ossl_helpers.h"

using namespace plover;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t co = 0, cl = 0;
    // The header is checked on its own first: a nonzero total must fit the input, and the content
    // range must lie inside it.
    size_t total = parseTlvHeader(bytes, 0, size, &co, &cl);
    if (total) {
        if (total > size || co > size || cl > size - co) std::abort();
    }
    CTlv tlv;
    unsigned used = tlv.parse(bytes, static_cast<unsigned>(size));
    // CTlv::parse must consume exactly the total that parseTlvHeader reports for the same bytes.
    if (used != total) std::abort();
    if (used) {
        unsigned n = 0;
        uint8_t* der = tlv.encode(&n);
        if (der) {
            CTlv again;
            // The re-encoding is always definite, so it must parse whole and give back the same
            // packed tag, length and content bytes.
            if (again.parse(reinterpret_cast<char*>(der), n) != n) std::abort();
            if (again.packedTag() != tlv.packedTag() || again.length() != tlv.length() ||
                (tlv.length() && std::memcmp(again.content(), tlv.content(), tlv.length()) != 0))
                std::abort();
            delete[] der;
        }
        std::string text;
        tlv.toText(&text);
        // Every value decoder runs on the content whatever the tag, only to catch out-of-bounds
        // access; flags 0 and 3 cover the default form and the common-name, values-only form.
        derNameToText(tlv.content(), tlv.length(), 0, &text);
        derNameToText(tlv.content(), tlv.length(), 3, &text);
        derOidToText(tlv.content(), tlv.length(), &text);
        decodeDerInteger(tlv.content(), tlv.length());
        bitStringToFlags(tlv.content(), static_cast<int>(tlv.length()));
        // 0x17 is UTCTime; any other tag is read as GeneralizedTime.
        parseAsn1Time(reinterpret_cast<const char*>(tlv.content()), tlv.length(), tlv.packedTag() == 0x17);
    }
    std::list<CTlv*> list;
    // The list may never claim more bytes than the input holds.
    if (parseTlvList(bytes, static_cast<unsigned>(size), &list) > size) std::abort();
    clearTlvList(list);
    isDerTlv(data, static_cast<unsigned>(size), 0);
    isDerTlv(data, static_cast<unsigned>(size), 0x30);
    unsigned n = 0;
    delete[] base64DecodeText(bytes, static_cast<int>(size), &n);
    delete[] hexToBytes(bytes, static_cast<int>(size), &n);
    return 0;
}
