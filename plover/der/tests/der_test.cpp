#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "der/der_path.h"
#include "der/tlv.h"
#include "util/ossl_helpers.h"
#include "util/tests/test_support.h"

using namespace plover;

namespace {

using testing_support::bytes;
using testing_support::ownedEncoding;

// CTlv::encode returns a new[] buffer of n bytes that the caller owns, so it is copied into a
// string and freed here.
std::string encoded(const CTlv& t) {
    unsigned n = 0;
    uint8_t* p = t.encode(&n);
    std::string s(reinterpret_cast<char*>(p), n);
    delete[] p;
    return s;
}

struct Found {
    bool ok;
    size_t tlv, content, length;
};

// Searches the whole string from offset 0; the offsets are meaningful only when ok is true.
Found find(const std::string& data, const char* path) {
    Found f{};
    f.ok = findDerPath(data.data(), 0, data.size(), path, &f.tlv, &f.content, &f.length);
    return f;
}

std::string contentOf(const std::string& data, const char* path) {
    Found f = find(data, path);
    return f.ok ? data.substr(f.content, f.length) : std::string("<none>");
}

// A small certificate made by OpenSSL with the extensions the paths look for.
struct TestCert {
    std::unique_ptr<X509, decltype(&X509_free)> x509{X509_new(), X509_free};
    std::string der;

    // Builds a self-signed v3 certificate (version value 2) on a fresh P-256 key, valid for one
    // day, with keyUsage and, when asked, a hand-encoded private key usage period; its DER goes
    // into der for the path tests.
    explicit TestCert(bool withUsagePeriod) {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        X509* c = x509.get();
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), 0x0102);
        X509_NAME* issuer = X509_NAME_new();
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Issuer CA"), -1, -1, 0);
        X509_set_issuer_name(c, issuer);
        X509_NAME_free(issuer);
        X509_NAME* subject = X509_NAME_new();
        X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Subject"), -1, -1, 0);
        X509_set_subject_name(c, subject);
        X509_NAME_free(subject);
        X509_gmtime_adj(X509_getm_notBefore(c), 0);
        X509_gmtime_adj(X509_getm_notAfter(c), 86400);
        X509_set_pubkey(c, key.get());
        X509V3_CTX ctx;
        // Issuer and subject certificate are both c, as in the self-signed case.
        X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
        auto add = [&](const char* name, const char* value) {
            X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name, value);
            // ASSERT inside a lambda only returns from the lambda, so the constructor goes on
            // after a failed extension.
            ASSERT_NE(ext, nullptr) << name;
            X509_add_ext(c, ext, -1);
            X509_EXTENSION_free(ext);
        };
        add("keyUsage", "digitalSignature");
        if (withUsagePeriod) {
            // privateKeyUsagePeriod has no configuration form: write its DER by hand.
            std::string value = bytes({0x30, 0x22, 0x80, 0x0F}) + "20240101000000Z" + bytes({0x81, 0x0F}) + "20251231235959Z";
            ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
            X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_private_key_usage_period, 0, os);
            X509_add_ext(c, ext, -1);
            X509_EXTENSION_free(ext);
            ASN1_OCTET_STRING_free(os);
        }
        X509_sign(c, key.get(), EVP_sha256());
        std::vector<uint8_t> v;
        encodeX509(c, &v);
        der.assign(v.begin(), v.end());
    }
};

template <typename T, typename I2d>
std::string i2dString(T* value, I2d i2d) {
    unsigned char* p = nullptr;
    // With *p null, the i2d function allocates the output itself, and OPENSSL_free releases it.
    int n = i2d(value, &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
}

}  // namespace

// ---- headers and TLV objects --------------------------------------------------------------

TEST(DerHeader, ParseTable) {
    // Each row gives the expected total TLV size, content offset and content length, where a total
    // of 0 means the header was rejected. 30 03 is short form with content at 2, and 30 82 00 03
    // puts the length in two bytes so content starts at 4. 30 80 is indefinite: the length 3
    // counts only the inner INTEGER, and the total 7 includes the 00 00 end marker. Nested
    // indefinite SEQUENCEs give length 4 because the inner end marker belongs to the outer
    // content.
    struct {
        std::string data;
        size_t total, content, length;
    } cases[] = {
        {bytes({0x30, 3, 2, 1, 5}), 5, 2, 3},
        {bytes({0x30, 0x82, 0, 3, 2, 1, 5}), 7, 4, 3},
        {bytes({0x30, 0x80, 2, 1, 5, 0, 0}), 7, 2, 3},
        {bytes({0x30, 0x80, 0x30, 0x80, 0, 0, 0, 0}), 8, 2, 4},
        {bytes({0x30, 5, 2, 1}), 0, 0, 0},
        {bytes({0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 0, 0},
        {bytes({0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 1}), 0, 0, 0},
        {bytes({0x30, 0x80, 2, 1, 5}), 0, 0, 0},
        {bytes({0x30, 0x80, 2, 7, 5, 0, 0}), 0, 0, 0},
        {bytes({0x1F, 0x81, 0x00, 1, 9}), 5, 4, 1},
        {bytes({0x1F, 0x81, 0x81, 0x81, 0x01, 0}), 6, 6, 0},
        {bytes({0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0}), 0, 0, 0},
        {bytes({0x1F, 0x81}), 0, 0, 0},
        {bytes({0x04}), 0, 0, 0},
        {"", 0, 0, 0},
    };
    // Rejected rows are a length beyond the data, nine length bytes, an eight-byte length far past
    // the data, indefinite content with no end marker or with a child that overruns it, a six-byte
    // identifier, a cut-off identifier, a lone tag and empty input. High tags keep their
    // continuation bytes, so 1F 81 00 is a three-byte identifier with content at 4, and five
    // identifier bytes are still accepted.
    for (const auto& c : cases) {
        // The value 99 marks an unwritten output; cl is compared on every row, so a rejected
        // header must leave the length at 0, while the content offset is checked only on success.
        size_t co = 99, cl = 99;
        size_t total = parseTlvHeader(c.data.data(), 0, c.data.size(), &co, &cl);
        EXPECT_EQ(total, c.total) << testing::PrintToString(c.data);
        if (c.total) {
            EXPECT_EQ(co, c.content) << testing::PrintToString(c.data);
        }
        EXPECT_EQ(cl, c.length) << testing::PrintToString(c.data);
    }
}

TEST(DerHeader, IndefiniteNestingIsBounded) {
    // Builds depth indefinite-length SEQUENCEs inside each other followed by depth end markers;
    // depth 2 gives 30 80 30 80 00 00 00 00.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += bytes({0x30, 0x80});
        for (int i = 0; i < depth; ++i) s += bytes({0, 0});
        return s;
    };
    size_t co, cl;
    // Exactly kMaxDerDepth levels parse as a whole; one level more is rejected, and so is a
    // nesting of 100000 levels.
    std::string ok = nested(kMaxDerDepth);
    EXPECT_EQ(parseTlvHeader(ok.data(), 0, ok.size(), &co, &cl), ok.size());
    std::string deep = nested(kMaxDerDepth + 1);
    EXPECT_EQ(parseTlvHeader(deep.data(), 0, deep.size(), &co, &cl), 0u);
    std::string huge = nested(100000);
    EXPECT_EQ(parseTlvHeader(huge.data(), 0, huge.size(), &co, &cl), 0u);
}

TEST(Tlv, ParseEncodeRoundTrips) {
    CTlv t;
    // An indefinite-length parse consumes all 7 bytes, end marker included, and encode writes back
    // the definite form 30 03.
    EXPECT_EQ(t.parse(bytes({0x30, 0x80, 2, 1, 5, 0, 0}).data(), 7), 7u);
    EXPECT_EQ(encoded(t), bytes({0x30, 3, 2, 1, 5}));
    std::string high = bytes({0x1F, 0x81, 0x00, 2, 0xAA, 0xBB});
    EXPECT_EQ(t.parse(high.data(), static_cast<unsigned>(high.size())), 6u);
    // The packed tag keeps all identifier bytes in order, so 1F 81 00 reads as 0x1F8100.
    EXPECT_EQ(t.packedTag(), 0x1F8100u);
    EXPECT_EQ(encoded(t), high);
    // The longest identifier a parse keeps (five bytes) is written back whole.
    std::string longest = bytes({0x3F, 0x8A, 0xFD, 0xFF, 0x00, 1, 0xCC});
    EXPECT_EQ(t.parse(longest.data(), static_cast<unsigned>(longest.size())), 7u);
    EXPECT_EQ(encoded(t), longest);
    // A failed parse returns 0 and leaves the object empty: no tag, no length, null content.
    EXPECT_EQ(t.parse(bytes({0x30, 5, 2}).data(), 3), 0u);
    EXPECT_EQ(t.packedTag(), 0u);
    EXPECT_EQ(t.length(), 0u);
    EXPECT_EQ(t.content(), nullptr);

    // Short form holds lengths up to 127; beyond that, a first byte of 0x80 | n is followed by n
    // length bytes, so 300 = 0x012C becomes 82 01 2C and 0x1000000 needs four bytes.
    struct {
        size_t size;
        std::string header;
    } lengths[] = {{0, bytes({4, 0})},
                   {127, bytes({4, 0x7F})},
                   {200, bytes({4, 0x81, 0xC8})},
                   {300, bytes({4, 0x82, 0x01, 0x2C})},
                   {0x10000, bytes({4, 0x83, 1, 0, 0})},
                   {0x1000000, bytes({4, 0x84, 1, 0, 0, 0})}};
    for (const auto& c : lengths) {
        std::string content(c.size, 'x');
        CTlv v(0x04, content.data(), static_cast<unsigned>(c.size));
        std::string der = encoded(v);
        EXPECT_EQ(der.substr(0, c.header.size()), c.header) << c.size;
        EXPECT_EQ(der.size(), c.header.size() + c.size);
        // OpenSSL reads our header the same way.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        long len = 0;
        int tag = 0, cls = 0;
        // Bit 0x80 of ASN1_get_object's result flags an error, so it must be clear.
        EXPECT_EQ(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80, 0);
        EXPECT_EQ(static_cast<size_t>(len), c.size);
        CTlv back;
        EXPECT_EQ(back.parse(der.data(), static_cast<unsigned>(der.size())), der.size());
        // The copy, and the same object after self-assignment, must both still encode the same
        // bytes.
        CTlv copy(back);
        EXPECT_EQ(encoded(copy), der);
        copy = copy;
        EXPECT_EQ(encoded(copy), der);
    }
}

TEST(Tlv, IntegersAndOidsMatchOpenSsl) {
    // 128 has its top bit set, so a leading 00 keeps the INTEGER positive; the same holds at
    // UINT64_MAX, which takes nine content bytes.
    EXPECT_EQ(ownedEncoding(newTlvInteger(0)), bytes({2, 1, 0}));
    EXPECT_EQ(ownedEncoding(newTlvInteger(128)), bytes({2, 2, 0, 0x80}));
    EXPECT_EQ(ownedEncoding(newTlvInteger(0x0102)), bytes({2, 2, 1, 2}));
    // The reference encoder takes int64_t, so every value here stays at or below INT64_MAX; the
    // content after the two header bytes must also decode back to the value.
    for (uint64_t v : {1ull, 127ull, 255ull, 256ull, 0x7FFFFFFFull, 0x80000000ull, 0x123456789Aull,
                       0x7FFFFFFFFFFFFFFFull}) {
        std::vector<uint8_t> reference;
        ASSERT_TRUE(encodeDerInteger(static_cast<int64_t>(v), &reference));
        std::string ours = ownedEncoding(newTlvInteger(v));
        EXPECT_EQ(ours, std::string(reference.begin(), reference.end())) << v;
        EXPECT_EQ(decodeDerInteger(reinterpret_cast<const uint8_t*>(ours.data()) + 2, static_cast<unsigned>(ours.size() - 2)),
                  static_cast<int64_t>(v));
    }
    EXPECT_EQ(ownedEncoding(newTlvInteger(UINT64_MAX)), bytes({2, 9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The first two arcs share one byte, 40*1+2 = 0x2A, and larger arcs are split into 7-bit
    // groups with the high bit set on all but the last, so 840 = 0x348 gives 86 48. For 2.999 the
    // first value is 80+999 = 1079 = 0x437, written as 88 37.
    EXPECT_EQ(ownedEncoding(newTlvOid("1.2.840.113549", -1)), bytes({6, 6, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}));
    EXPECT_EQ(ownedEncoding(newTlvOid("2.999", -1)), bytes({6, 2, 0x88, 0x37}));
    // A single arc or empty text gives an OID with empty content.
    EXPECT_EQ(ownedEncoding(newTlvOid("12345", -1)), bytes({6, 0}));
    EXPECT_EQ(ownedEncoding(newTlvOid("", -1)), bytes({6, 0}));
    // A length of 5 limits the read to "1.2.3", so the trailing text is never seen.
    EXPECT_EQ(ownedEncoding(newTlvOid("1.2.3.4xyz", 5)), bytes({6, 2, 0x2A, 3}));
    for (const char* oid : {"1.2.643.7.1.1.1.1", "2.5.29.16", "1.3.6.1.5.5.7.48.1", "0.9.2342.19200300.100.1.25",
                            "1.2.72057594037927935", "2.25.329800735698586629295641978511506172918"}) {
        std::vector<uint8_t> reference;
        // Text that OpenSSL will not encode is skipped.
        if (!encodeDerOid(oid, &reference)) continue;
        std::string ours = ownedEncoding(newTlvOid(oid, -1));
        if (std::strlen(oid) > 40) {
            // Arcs beyond 64 bits are outside what the constructor reads.
            continue;
        }
        EXPECT_EQ(ours, std::string(reference.begin(), reference.end())) << oid;
        std::string text;
        // The text form must read back exactly as given.
        derOidToText(reinterpret_cast<const uint8_t*>(ours.data()) + 2, static_cast<unsigned>(ours.size() - 2), &text);
        EXPECT_EQ(text, oid);
    }
}

TEST(Tlv, ValueDecodersTable) {
    // Content is two's complement, so FF is -1 and 80 00 is -32768, while a leading 00 keeps 00 FF
    // positive at 255. With nine bytes, the expected values are the low 64 bits: 01 followed by
    // eight zeros gives 0, and 00 followed by eight FF gives -1. Empty content and a null pointer
    // both give 0.
    struct {
        std::string content;
        int64_t want;
    } integers[] = {{bytes({0xFF}), -1},
                    {bytes({0x00, 0xFF}), 255},
                    {bytes({0x80, 0x00}), -32768},
                    {bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
                    {bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1},
                    {"", 0}};
    for (const auto& c : integers)
        EXPECT_EQ(decodeDerInteger(reinterpret_cast<const uint8_t*>(c.content.data()), static_cast<unsigned>(c.content.size())),
                  c.want) << testing::PrintToString(c.content);
    EXPECT_EQ(decodeDerInteger(nullptr, 3), 0);

    // The first OID byte splits into two arcs: 0x78 = 120 is at least 80, so 2.40, and 0x27 = 39
    // is below 40, so 0.39. Empty content writes "" over the prior "junk". In the last row the arc
    // of nine encoded bytes is left out, leaving 1.2.
    struct {
        std::string content;
        const char* want;
    } oids[] = {{bytes({0x2A, 0x86, 0x48}), "1.2.840"},
                {bytes({0x78}), "2.40"},
                {bytes({0x88, 0x37}), "2.999"},
                {bytes({0x27}), "0.39"},
                {"", ""},
                {bytes({0x2A, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01}), "1.2"}};
    for (const auto& c : oids) {
        std::string text = "junk";
        derOidToText(reinterpret_cast<const uint8_t*>(c.content.data()), static_cast<unsigned>(c.content.size()), &text);
        EXPECT_EQ(text, c.want);
    }

    // The first content byte counts the unused bits, and the first bit of the string maps to flag
    // bit 0. So A0, with its first and third bits set, gives 0x5, and 80 80 sets bits 0 and 8,
    // giving 0x101.
    std::string ku = bytes({0x05, 0xA0});
    EXPECT_EQ(bitStringToFlags(reinterpret_cast<const uint8_t*>(ku.data()), 2), 0x5u);
    std::string ku2 = bytes({0x07, 0x80, 0x80});
    EXPECT_EQ(bitStringToFlags(reinterpret_cast<const uint8_t*>(ku2.data()), 3), 0x101u);

    // Two-digit UTC years below 50 fall after 2000 and those of 50 or above before it, so 49 gives
    // a positive time and 50 a negative one. A fractional second is dropped, and text cut short
    // gives -1.
    struct {
        const char* text;
        bool utc;
        time_t want;
    } times[] = {{"491231235959Z", true, 2524607999},
                 {"500101000000Z", true, -631152000},
                 {"20240131102030.5Z", false, 1706696430},
                 {"49123123595", true, -1},
                 {"2024013110203", false, -1}};
    for (const auto& c : times)
        EXPECT_EQ(parseAsn1Time(c.text, static_cast<unsigned>(std::strlen(c.text)), c.utc), c.want) << c.text;
}

TEST(Tlv, StringsAndNames) {
    // Text comes back as UTF-8. A PrintableString is copied as is. In the UTF8String the two-byte
    // sequence is kept and the four-byte one dropped. BMPString code units are converted, and an
    // empty one gives "" and true. A one-byte BMPString is rejected, while a three-byte one drops
    // its odd byte. An OCTET STRING is not text, and every false result also empties the output.
    struct {
        std::string der;
        bool ok;
        std::string want;
    } strings[] = {
        {bytes({0x13, 2}) + "AB", true, "AB"},
        {bytes({0x0C, 6}) + "\xD0\x96\xF0\x9F\x98\x80", true, "\xD0\x96"},
        {bytes({0x1E, 4, 0x04, 0x16, 0x00, 0x41}), true, "\xD0\x96" "A"},
        {bytes({0x1E, 0}), true, ""},
        {bytes({0x1E, 1, 0x41}), false, ""},
        {bytes({0x1E, 3, 0, 0x41, 0x42}), true, "A"},
        {bytes({0x04, 2}) + "AB", false, ""},
    };
    for (const auto& c : strings) {
        CTlv t;
        t.parse(c.der.data(), static_cast<unsigned>(c.der.size()));
        std::string text = "junk";
        EXPECT_EQ(t.toText(&text), c.ok) << testing::PrintToString(c.der);
        EXPECT_EQ(text, c.want);
    }

    // Encodes a Name with OpenSSL and strips its outer SEQUENCE header, since derNameToText takes
    // only the content.
    auto nameContent = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
        X509_NAME* name = X509_NAME_new();
        for (const auto& e : entries)
            X509_NAME_add_entry_by_txt(name, e.first, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(e.second), -1, -1, 0);
        std::string der = i2dString(name, i2d_X509_NAME);
        X509_NAME_free(name);
        size_t co, cl;
        parseTlvHeader(der.data(), 0, der.size(), &co, &cl);
        return der.substr(co, cl);
    };
    // Flags 0 prints every attribute in encoded order as label=value, flags 3 gives only the CN
    // value, and flags 4 prints dotted OIDs. Values with a comma or a trailing space are quoted,
    // and quotes inside are doubled. serialNumber has no label here and appears as its OID, while
    // the OID in the last row gets a label of its own.
    struct {
        std::string content;
        unsigned flags;
        std::string want;
    } names[] = {
        {nameContent({{"C", "RU"}, {"O", "Org"}, {"CN", "Name"}}), 0, "C=RU, O=Org, CN=Name"},
        {nameContent({{"C", "RU"}, {"O", "Org"}, {"CN", "Name"}}), 3, "Name"},
        {nameContent({{"C", "RU"}, {"O", "Org"}, {"CN", "Name"}}), 4, "2.5.4.6=RU, 2.5.4.10=Org, 2.5.4.3=Name"},
        {nameContent({{"CN", "A, B"}}), 0, "CN=\"A, B\""},
        {nameContent({{"CN", "trailing "}}), 0, "CN=\"trailing \""},
        {nameContent({{"CN", "say \"hi\""}}), 0, "CN=\"say \"\"hi\"\"\""},
        {nameContent({{"serialNumber", "42"}}), 0, "2.5.4.5=42"},
        {nameContent({{"1.2.643.3.131.1.1", "7700000000"}, {"CN", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"}}), 0,
         "\xD0\x98\xD0\x9D\xD0\x9D=7700000000, CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
    };
    for (const auto& c : names) {
        std::string text;
        derNameToText(reinterpret_cast<const uint8_t*>(c.content.data()), static_cast<unsigned>(c.content.size()), c.flags, &text);
        EXPECT_EQ(text, c.want);
    }
}

TEST(Tlv, ListsAndAppending) {
    auto* seq = new CTlv(0x30, nullptr, 0);
    // kSkipTlv entries are passed over and nullptr ends the list, so only the INTEGER and the OID
    // are appended.
    appendTlvs(seq, newTlvInteger(5), kSkipTlv, newTlvOid("1.2", -1), nullptr);
    EXPECT_EQ(ownedEncoding(seq), bytes({0x30, 6, 2, 1, 5, 6, 1, 0x2A}));
    CTlv parent(0x31, "\x05\x00", 2);
    // Appending nothing but skips leaves the parent's initial content 05 00 as it is.
    appendTlvs(&parent, kSkipTlv, nullptr);
    EXPECT_EQ(encoded(parent), bytes({0x31, 2, 5, 0}));

    // Two INTEGERs are followed by a SEQUENCE header that claims 9 bytes with none present;
    // parsing stops there, returning the 6 bytes consumed and listing the two INTEGERs.
    std::string data = bytes({2, 1, 1, 2, 1, 2, 0x30, 9});
    std::list<CTlv*> list;
    EXPECT_EQ(parseTlvList(data.data(), static_cast<unsigned>(data.size()), &list), 6u);
    EXPECT_EQ(list.size(), 2u);
    clearTlvList(list);
    EXPECT_TRUE(list.empty());
}

// ---- paths --------------------------------------------------------------------------------

TEST(DerPath, SmallFixtures) {
    std::string ints = bytes({0x30, 6, 2, 1, 1, 2, 1, 2});
    std::string firstInner = bytes({0x30, 8, 0x30, 3, 2, 1, 5, 0x30, 1, 0});
    std::string secondInner = bytes({0x30, 8, 0x30, 1, 0, 0x30, 3, 2, 1, 5});
    std::string octets = bytes({0x30, 4, 4, 2, 0x0A, 0x0B});
    std::string longer = bytes({0x30, 5, 4, 3, 0x0A, 0x0B, 0x0C});
    std::string mixed = bytes({0x30, 9, 0x31, 0, 2, 1, 7, 0x31, 2, 5, 0});
    // Indexes count from 1 among same-tag siblings, so [0] and a third INTEGER fail, while [], [.]
    // and [=AA] match any element. In secondInner the first inner SEQUENCE holds only NULL, so the
    // search backtracks to the second, but pinning it with [1] rules that out. [04=0A0B] needs an
    // equal length, so the three-byte child fails, and [04=] never matches. [*] passes over the
    // empty SET. Truncated inputs and "zz", read as tag 0, find nothing.
    struct {
        const std::string& data;
        const char* path;
        std::string want;
    } cases[] = {
        {ints, "30/02[2]", bytes({2})},
        {ints, "30/02[3]", "<none>"},
        {ints, "30/*[2]", bytes({2})},
        {ints, "30/02[0]", "<none>"},
        {ints, "/30/02/", bytes({1})},
        {ints, "30/02[.=02]", bytes({2})},
        {ints, "30/02[]", bytes({1})},
        {ints, "30[1]/02[2]", bytes({2})},
        {ints, "30[02]/02[2]", "<none>"},  // digits only: an index
        {ints, "30[06]/02", "<none>"},  // digits only: an index, and there is no sixth SEQUENCE
        {firstInner, "30/30/02", bytes({5})},
        {secondInner, "30/30/02", bytes({5})},
        {secondInner, "30/30[1]/02", "<none>"},
        {secondInner, "30/30[2]/02", bytes({5})},
        {octets, "30[04=0A0B]", bytes({4, 2, 0x0A, 0x0B})},
        {longer, "30[04=0A0B]", "<none>"},
        {octets, "30[*=0A0B]/04", bytes({0x0A, 0x0B})},
        {octets, "30[04=]", "<none>"},
        {octets, "30[04]", "<none>"},
        {octets, "30[4]/04", "<none>"},
        {mixed, "30[2]", "<none>"},
        {mixed, "30[31]", "<none>"},
        {octets, "30[4]", "<none>"},
        {mixed, "30[0A]", "<none>"},
        {octets, "30[*]/04", bytes({0x0A, 0x0B})},
        {octets, "30[02]", "<none>"},
        {mixed, "30/31[*]", bytes({5, 0})},
        {mixed, "30/31[.]", ""},
        {mixed, "30/31[=AA]", ""},
        {ints, "", "<none>"},
        {ints, "/", "<none>"},
        {ints, "zz", "<none>"},
        {bytes({0x30, 9, 2, 1}), "30", "<none>"},
        {bytes({0x30, 4, 2, 1, 5}), "30/02", "<none>"},
        {bytes({0x1F, 0x81, 0x00, 3, 2, 1, 9}), "1F8100/02", bytes({9})},
    };
    for (const auto& c : cases) EXPECT_EQ(contentOf(c.data, c.path), c.want) << c.path << " over " << testing::PrintToString(c.data);
    // Both the whole-element and the content offsets are reported.
    Found f = find(secondInner, "30/30/02");
    ASSERT_TRUE(f.ok);
    // secondInner is 30 08 | 30 01 00 | 30 03 02 01 05, so the INTEGER header sits at offset 7 and
    // its content byte at 9.
    EXPECT_EQ(f.tlv, 7u);
    EXPECT_EQ(f.content, 9u);
    EXPECT_EQ(f.length, 1u);
    // A later call may start from an earlier result's content range.
    Found outer = find(secondInner, "30");
    size_t t, co, cl;
    // The range [2, 10) holds the two inner SEQUENCEs, and 30[2] selects the second.
    EXPECT_TRUE(findDerPath(secondInner.data(), outer.content, outer.content + outer.length, "30[2]/02", &t, &co, &cl));
}

TEST(DerPath, TooManySegmentsFail) {
    std::string data;
    // Wraps a SEQUENCE around the data 70 times from the inside out, switching to the 0x81 length
    // form once the content reaches 0x80 bytes.
    for (int i = 0; i < 70; ++i) {
        int n = static_cast<int>(data.size());
        data = (n < 0x80 ? bytes({0x30, n}) : bytes({0x30, 0x81, n})) + data;
    }
    std::string path;
    // kMaxDerDepth segments reach the allowed depth, since parsePath drops the trailing slash; one
    // segment more fails while the path is parsed.
    for (int i = 0; i < kMaxDerDepth; ++i) path += "30/";
    EXPECT_TRUE(find(data, path.c_str()).ok);
    path += "30";
    EXPECT_FALSE(find(data, path.c_str()).ok);
}

TEST(DerPath, CertificateElementsMatchOpenSsl) {
    TestCert cert(true);
    X509* x = cert.x509.get();
    // The version is wrapped in [0], so the first INTEGER inside the TBSCertificate is the serial
    // number, and its whole TLV must match OpenSSL's encoding.
    Found serial = find(cert.der, "30/30/02");
    ASSERT_TRUE(serial.ok);
    EXPECT_EQ(cert.der.substr(serial.tlv, serial.content + serial.length - serial.tlv),
              i2dString(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(x)), i2d_ASN1_INTEGER));
    // Inside the TBSCertificate the SEQUENCEs come as signature algorithm, issuer, validity,
    // subject and public key info, hence indexes 4, 2 and 5.
    Found subject = find(cert.der, "30/30/30[4]");
    EXPECT_EQ(cert.der.substr(subject.tlv, subject.content + subject.length - subject.tlv),
              i2dString(X509_get_subject_name(x), i2d_X509_NAME));
    Found issuer = find(cert.der, "30/30/30[2]");
    EXPECT_EQ(cert.der.substr(issuer.tlv, issuer.content + issuer.length - issuer.tlv),
              i2dString(X509_get_issuer_name(x), i2d_X509_NAME));
    Found spki = find(cert.der, "30/30/30[5]");
    EXPECT_EQ(cert.der.substr(spki.tlv, spki.content + spki.length - spki.tlv),
              i2dString(X509_get_X509_PUBKEY(x), i2d_X509_PUBKEY));
    // [06=...] picks the extension whose OID element has those content bytes; inside its OCTET
    // STRING value, the [0] and [1] elements carry the two times that TestCert wrote.
    EXPECT_EQ(contentOf(cert.der, "30/30/A3/30/30[06=551D10]/04/30/80"), "20240101000000Z");
    EXPECT_EQ(contentOf(cert.der, "30/30/A3/30/30[06=551D10]/04/30/81"), "20251231235959Z");
    // The other extension's value is the keyUsage BIT STRING: seven unused bits with only the
    // first bit set.
    EXPECT_EQ(contentOf(cert.der, "30/30/A3/30/30[06=551D0F]/04"), bytes({3, 2, 7, 0x80}));
    Found sig = find(cert.der, "30/03");
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, x);
    // The BIT STRING content adds one leading byte, the unused-bit count, to the signature bytes
    // OpenSSL reports.
    EXPECT_EQ(sig.length, static_cast<size_t>(ASN1_STRING_length(bits)) + 1);
    // The trailing slash is dropped, so both paths address the same element.
    EXPECT_EQ(find(cert.der, "30/30/").tlv, find(cert.der, "30/30").tlv);

    TestCert plain(false);
    // Without the hand-written extension, no element satisfies the selector.
    EXPECT_FALSE(find(plain.der, "30/30/A3/30/30[06=551D10]/04/30/80").ok);
}
