/*
 * Checks the certificate layer from two sides: extension values built byte by byte with tlv, oid
 * and extension and fed straight to decodeCertificateExtensions, and whole certificates made and
 * signed through OpenSSL by CertBuilder and loaded into StlCryptoCert. Results are compared as
 * compact JSON text, both sides run through jsoncpp so that spacing and key order cannot differ.
 * The decoded extension map and the single-extension readers used for trust decisions are held to
 * the same inputs, and malformed or repeated values are checked to decide nothing. The object
 * tests cover loading from DER, PEM and files, export, serial form by compatibility version,
 * names, usages, key identifiers and distribution points.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <json/json.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "certs/cvariant.h"
#include "certs/extension_values.h"
#include "certs/stl_crypto_cert.h"
#include "der/tlv.h"
#include "util/ossl_helpers.h"
#include "util/status.h"
#include "util/tests/test_support.h"
#include "judges/tests/served_fixture.h"

using namespace plover;

namespace {

using testing_support::bytes;

// One DER TLV made by CTlv; encode hands back a new[] buffer and its length, copied into a string
// before the buffer is freed.
std::string tlv(int tag, const std::string& content) {
    CTlv t(static_cast<unsigned>(tag), content.data(), static_cast<unsigned>(content.size()));
    unsigned n = 0;
    uint8_t* p = t.encode(&n);
    std::string s(reinterpret_cast<char*>(p), n);
    delete[] p;
    return s;
}

// The DER OBJECT IDENTIFIER TLV for dotted text, used as the first element of extensions, access
// descriptions and name attributes.
std::string oid(const char* dotted) { return testing_support::ownedEncoding(newTlvOid(dotted, -1)); }

// An Extension SEQUENCE: the OID, then the BOOLEAN TRUE bytes 1,1,0xFF only when critical, then
// the value wrapped in an OCTET STRING.
std::string extension(const char* dotted, const std::string& value, bool critical = false) {
    return tlv(0x30, oid(dotted) + (critical ? bytes({1, 1, 0xFF}) : "") + tlv(0x04, value));
}

// Just the layers that the extension walk reads: Certificate, TBSCertificate, [3], Extensions.
std::string certWithExtensions(const std::string& extensions) {
    // The INTEGER 1 stands before the [3] tag and nothing else of a TBSCertificate is present, so
    // these bytes suit decodeCertificateExtensions only, never a certificate loader.
    return tlv(0x30, tlv(0x30, bytes({2, 1, 1}) + tlv(0xA3, tlv(0x30, extensions))));
}

// With raw set, every extension comes back as ~binary~ of its OCTET STRING contents instead of a
// decoded value (see the last DecoderTable check).
Json::Value decoded(const std::string& der, bool raw = false) {
    ExtensionMap map;
    decodeCertificateExtensions(der.data(), der.size(), raw, &map);
    Json::Value out(Json::objectValue);
    for (const auto& e : map) {
        Json::Value v;
        e.second->toJson(&v);
        out[e.first] = v;
    }
    clearExtensionMap(map);
    return out;
}

// Empty indentation gives one-line text, so the actual and expected JSON compare as strings.
std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Compared as compact text: jsoncpp tells a parsed 5 (int) from our unsigned 5.
std::string parse(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    in >> v;
    return compact(v);
}

// A fresh P-256 key for each builder; with the SHA-256 signing in der() it fixes the algorithm
// OIDs checked in ValidityAndSignatureValue.
struct Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
};

// Certificates made by OpenSSL's own API for the object tests.
class CertBuilder {
public:
    // Defaults: version value 2 (read back as "V3"), serial 0x0102, valid from now for 86400
    // seconds, subject CN=Test.
    CertBuilder() : m_cert(X509_new(), X509_free) {
        X509_set_version(m_cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_cert.get()), 0x0102);
        X509_gmtime_adj(X509_getm_notBefore(m_cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(m_cert.get()), 86400);
        name("CN", "Test");
    }
    // Stores the magnitude bytes as given; negative changes only the ASN.1 type, not the bytes.
    CertBuilder& serial(const std::string& magnitude, bool negative = false) {
        ASN1_INTEGER* s = ASN1_INTEGER_new();
        ASN1_STRING_set(s, magnitude.data(), static_cast<int>(magnitude.size()));
        if (negative) s->type = V_ASN1_NEG_INTEGER;
        X509_set_serialNumber(m_cert.get(), s);
        ASN1_INTEGER_free(s);
        return *this;
    }
    // Each call appends a new RDN at the end (loc -1, set 0), so repeated fields are kept, which
    // the OU test relies on.
    CertBuilder& name(const char* field, const char* value) {
        X509_NAME_add_entry_by_txt(X509_get_subject_name(m_cert.get()), field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
        return *this;
    }
    // Any bytes become a non-critical extension value without being checked, so malformed or
    // repeated extensions can be built; X509V3_EXT_conf would refuse them.
    CertBuilder& rawExt(int nid, const std::string& value) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
        X509_EXTENSION* e = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
        X509_add_ext(m_cert.get(), e, -1);
        X509_EXTENSION_free(e);
        ASN1_OCTET_STRING_free(os);
        return *this;
    }
    // Takes OpenSSL configuration text such as "critical,CA:TRUE,pathlen:0"; the certificate is
    // both subject and issuer in the context. A line that does not convert fails the test and adds
    // nothing.
    CertBuilder& ext(const char* name, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, m_cert.get(), m_cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, name, value);
        EXPECT_NE(e, nullptr) << name << " " << value;
        if (e) X509_add_ext(m_cert.get(), e, -1);
        X509_EXTENSION_free(e);
        return *this;
    }
    // Issuer is copied from subject only here, so names added before der() appear in both; the key
    // is set and the certificate signed again on each call.
    std::string der() {
        X509_set_issuer_name(m_cert.get(), X509_get_subject_name(m_cert.get()));
        X509_set_pubkey(m_cert.get(), m_key.key.get());
        X509_sign(m_cert.get(), m_key.key.get(), EVP_sha256());
        std::vector<uint8_t> v;
        encodeX509(m_cert.get(), &v);
        return std::string(v.begin(), v.end());
    }

private:
    std::unique_ptr<X509, decltype(&X509_free)> m_cert;
    Key m_key;
};

// Versions default to kInternalCertVersion; the serial tests pass older ones.
StlCryptoCert load(const std::string& data, int version = kInternalCertVersion) {
    StlCryptoCert c;
    c.initFromString(data, version);
    return c;
}

// Given a lambda, yields the status code the call raises, for the EXPECT_EQ checks against status
// constants.
const auto raised = &testing_support::raisedCode;

// The expected thumbprint: SHA-1 over exactly the certificate's DER.
std::string sha1(const std::string& data) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// OpenSSL's own PEM of the DER, with LF line ends; CRLF and leading-whitespace variants are made
// from it.
std::string pemOf(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(x);
    return pem;
}

}  // namespace

// ---- values and their JSON ----------------------------------------------------------------

TEST(CVariantJson, EachKindsForm) {
    // Reused for every case; each toJson writes over it.
    Json::Value v;
    struct {
        CVariant* value;
        const char* json;
    } cases[] = {
        {CVariant::makeBoolean(true), "true"},
        {CVariant::makeBoolean(false), "false"},
        {CVariant::makeInteger(-1), "18446744073709551615"},
        {CVariant::makeInteger(5), "5"},
        {CVariant::makeDate(0), "\"~date~:1970-01-01T00:00:00\""},
        {CVariant::makeDate(1706696430), "\"~date~:2024-01-31T10:20:30\""},
        {new CVariant("", 0), "null"},
        {new CVariant("a\0b", 3), "\"a\""},
        {new CVariant("\xD0\x96\xF0\x9F\x98\x80z", 0xFFFFFFFFu), "\"\xD0\x96z\""},
        {new CVariant(reinterpret_cast<const uint8_t*>("\x01\x02\xFF"), 3), "\"~binary~:AQL/\""},
        {new CVariant(reinterpret_cast<const uint8_t*>(""), 0), "\"~binary~:\""},
        {CVariant::makeArray(), "[]"},
    };
    // Expected forms: -1 prints as the unsigned 64-bit 18446744073709551615, an empty string as
    // null, text stops at an embedded NUL, binary and dates carry the ~binary~: and ~date~:
    // prefixes. The 0xFFFFFFFF-length case is expected to keep the two-byte sequence and z but not
    // the four-byte one. Each value is deleted after its check.
    for (auto& c : cases) {
        c.value->toJson(&v);
        EXPECT_EQ(compact(v), parse(c.json)) << c.json;
        delete c.value;
    }
    // Only the array is deleted after two values are appended, and its JSON lists them in order,
    // the empty string as null.
    CVariant* array = CVariant::makeArray();
    array->append(new CVariant("", 0));
    array->append(CVariant::makeInteger(7));
    array->toJson(&v);
    EXPECT_EQ(compact(v), parse("[null, 7]"));
    delete array;
    // A 100-byte binary value must render as one line of base64, with no line breaks in its text.
    std::string longBinary(100, 'q');
    CVariant bin(reinterpret_cast<const uint8_t*>(longBinary.data()), longBinary.size());
    EXPECT_EQ(bin.text().find('\n'), std::string::npos);
}

// Key usage is a BIT STRING: 3,2,5,0xA0 has 5 unused bits and byte 0xA0, whose first and third
// bits give 1+4 = 5; a second byte 0x80 adds bit 8, so 3,3,7,0x80,0x80 gives 1+256 = 257. A length
// that disagrees with the contents, or an OCTET STRING, drops the entry. The basicConstraints
// entry is false when cA is TRUE and true when cA is absent or FALSE.
TEST(Extensions, DecoderTable) {
    // A [6] URI GeneralName, the first location of the authority information access case.
    std::string gen = tlv(0x86, "http://ocsp.test/") ;
    // Subject alternative names keep DNS, email, directory name and registered ID in order,
    // skipping the empty SEQUENCE and the empty DNS name; CRL points keep only fullName URIs,
    // skipping a point with just cRLIssuer; access descriptions keep only the 48.1 and 48.2
    // methods.
    struct {
        std::string ext;
        const char* json;
    } cases[] = {
        {extension("2.5.29.15", bytes({3, 2, 5, 0xA0}), true), R"({"2.5.29.15": 5})"},
        {extension("2.5.29.15", bytes({3, 3, 7, 0x80, 0x80})), R"({"2.5.29.15": 257})"},
        {extension("2.5.29.15", bytes({3, 4, 7, 0x80, 0x80})), R"({})"},
        {extension("2.5.29.15", bytes({4, 2, 5, 0xA0})), R"({})"},
        {extension("2.5.29.19", bytes({0x30, 3, 1, 1, 0xFF})), R"({"2.5.29.19": false})"},
        {extension("2.5.29.19", bytes({0x30, 0})), R"({"2.5.29.19": true})"},
        {extension("2.5.29.19", bytes({0x30, 3, 1, 1, 0})), R"({"2.5.29.19": true})"},
        {extension("2.5.29.16", tlv(0x30, tlv(0x80, "20240101000000Z") + tlv(0x81, "20251231235959Z"))),
         R"({"2.5.29.16": ["~date~:2024-01-01T00:00:00", "~date~:2025-12-31T23:59:59"]})"},
        {extension("2.5.29.16", tlv(0x30, tlv(0x81, "20251231235959Z"))), R"({"2.5.29.16": ["~date~:2025-12-31T23:59:59"]})"},
        {extension("2.5.29.17", tlv(0x30, tlv(0x82, "host.test") + tlv(0xA4, tlv(0x30, "")) + tlv(0x81, "a@b.test") +
                                            tlv(0x84, tlv(0x31, tlv(0x30, oid("2.5.4.3") + tlv(0x13, "X")))) +
                                            tlv(0x88, bytes({0x2A, 3})) + tlv(0x82, ""))),
         R"({"2.5.29.17": ["host.test", "a@b.test", "CN=X", "1.2.3"]})"},
        {extension("2.5.29.31", tlv(0x30, tlv(0x30, tlv(0xA0, tlv(0xA0, tlv(0x86, "http://crl/1") + tlv(0x82, "dns")))) +
                                            tlv(0x30, tlv(0xA2, "x")) +
                                            tlv(0x30, tlv(0xA0, tlv(0xA0, tlv(0x86, "http://crl/2")))))),
         R"({"2.5.29.31": ["http://crl/1", "http://crl/2"]})"},
        {extension("2.5.29.32", tlv(0x30, tlv(0x30, oid("1.2.643.100.113.1")) + tlv(0x30, oid("2.5.29.32.0") + tlv(0x30, "")))),
         R"({"2.5.29.32": ["1.2.643.100.113.1", "2.5.29.32.0"]})"},
        {extension("2.5.29.37", tlv(0x30, oid("1.3.6.1.5.5.7.3.1") + oid("1.2.3.4"))),
         R"({"2.5.29.37": ["1.3.6.1.5.5.7.3.1", "1.2.3.4"]})"},
        {extension("1.3.6.1.5.5.7.1.1", tlv(0x30, tlv(0x30, oid("1.3.6.1.5.5.7.48.1") + gen) +
                                                    tlv(0x30, oid("1.3.6.1.5.5.7.48.2") + tlv(0x86, "http://ca/ca.crt")) +
                                                    tlv(0x30, oid("1.3.6.1.5.5.7.48.5") + tlv(0x86, "http://other")))),
         R"({"1.3.6.1.5.5.7.1.1": ["http://ocsp.test/", "http://ca/ca.crt"]})"},
        {extension("1.2.643.2.2.49.2", tlv(0x04, "x")), R"({"1.2.643.2.2.49.2": null})"},
        {extension("1.2.643.100.111", tlv(0x0C, "\xD0\xA1\xD0\x9A\xD0\x97\xD0\x98")), R"({"1.2.643.100.111": "СКЗИ"})"},
        {extension("1.2.643.100.111", tlv(0x04, "x")), R"({})"},
        {extension("1.2.643.100.112", tlv(0x30, tlv(0x0C, "one") + tlv(0x04, "skip") + tlv(0x13, "two"))),
         R"({"1.2.643.100.112": ["one", "two"]})"},
        {extension("1.2.643.100.114", bytes({2, 1, 0xFF})), R"({"1.2.643.100.114": 4294967295})"},
        {extension("1.2.643.100.114", bytes({2, 2, 1, 0})), R"({"1.2.643.100.114": 256})"},
        {extension("1.2.3.4", bytes({5, 0})), R"({})"},
        {extension("2.5.29.15", bytes({3, 2, 7, 0x80})) + extension("2.5.29.15", bytes({3, 2, 5, 0xA0})), R"({"2.5.29.15": 1})"},
        {extension("2.5.29.37", tlv(0x30, "")) + extension("2.5.29.19", bytes({0x30, 0})),
         R"({"2.5.29.19": true, "2.5.29.37": []})"},
        {tlv(0x30, oid("2.5.29.15")) + extension("2.5.29.19", bytes({0x30, 0})), R"({"2.5.29.19": true})"},
    };
    // Also expected: of two key usage copies the first gives the value (1, not 5), an empty
    // extended key usage gives [], and an entry with no value is skipped while later entries still
    // decode.
    for (const auto& c : cases) EXPECT_EQ(compact(decoded(certWithExtensions(c.ext))), parse(c.json)) << c.json;
    // A TBSCertificate with no [3] part decodes to an empty map.
    EXPECT_EQ(compact(decoded(tlv(0x30, tlv(0x30, bytes({2, 1, 1}))))), parse("{}"));
    EXPECT_EQ(compact(decoded(certWithExtensions(extension("1.2.3.4", bytes({5, 0})) + extension("2.5.29.19", bytes({0x30, 0}))), true)),
              parse(R"({"1.2.3.4": "~binary~:BQA=", "2.5.29.19": "~binary~:MAA="})"));
}

// Certificates made by OpenSSL from configuration lines, read back through the decoded extension
// map and through the readers that trust decisions use. The two must agree whatever the layout:
// critical flags, pathLenConstraint after cA, a second key usage byte, any extension order.
TEST(Extensions, TrustExtensionsOfOpensslCertificates) {
    // keyUsage -1 marks a certificate without the extension, whose flags are then expected to be
    // 0.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> extensions;  // in certificate order
        const char* json;                                           // basicConstraints and keyUsage entries
        bool isCa;
        long pathLength;
        long keyUsage;  // -1: no key usage extension
    };
    // Flag sums follow the key usage bit order: keyCertSign and cRLSign are bits 5 and 6, 32+64 =
    // 96; decipherOnly adds bit 8, 96+256 = 352. pathlen 300 needs two INTEGER content bytes.
    const Case cases[] = {
        {"no extensions", {}, "{}", false, -1, -1},
        {"cA TRUE", {{"basicConstraints", "CA:TRUE"}}, R"({"2.5.29.19": false})", true, -1, -1},
        {"cA TRUE, critical, pathLen 0",
         {{"basicConstraints", "critical,CA:TRUE,pathlen:0"}},
         R"({"2.5.29.19": false})", true, 0, -1},
        {"cA TRUE, pathLen 300 (two content bytes)",
         {{"basicConstraints", "CA:TRUE,pathlen:300"}},
         R"({"2.5.29.19": false})", true, 300, -1},
        {"cA FALSE", {{"basicConstraints", "critical,CA:FALSE"}}, R"({"2.5.29.19": true})", false, -1, -1},
        {"one key usage byte",
         {{"keyUsage", "digitalSignature,keyEncipherment"}},
         R"({"2.5.29.15": 5})", false, -1, keyusage::kDigitalSignature | keyusage::kKeyEncipherment},
        {"two key usage bytes",
         {{"keyUsage", "critical,digitalSignature,decipherOnly"}},
         R"({"2.5.29.15": 257})", false, -1, keyusage::kDigitalSignature | keyusage::kDecipherOnly},
        {"CA usages, critical, after basicConstraints",
         {{"basicConstraints", "critical,CA:TRUE,pathlen:2"}, {"keyUsage", "critical,keyCertSign,cRLSign"}},
         R"({"2.5.29.19": false, "2.5.29.15": 96})", true, 2, keyusage::kKeyCertSign | keyusage::kCrlSign},
        {"the same, key usage first and other extensions between",
         {{"keyUsage", "critical,keyCertSign,cRLSign,decipherOnly"},
          {"subjectAltName", "DNS:ca.test"},
          {"extendedKeyUsage", "critical,timeStamping"},
          {"basicConstraints", "critical,CA:TRUE,pathlen:2"}},
         R"({"2.5.29.19": false, "2.5.29.15": 352})", true, 2,
         keyusage::kKeyCertSign | keyusage::kCrlSign | keyusage::kDecipherOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertBuilder builder;
        for (const auto& e : c.extensions) builder.ext(e.first, e.second);
        StlCryptoCert cert = load(builder.der());
        ExtensionMap map;
        cert.getCertificateExtensions(&map, false);
        Json::Value trust(Json::objectValue);
        for (const auto& e : map) {
            // Only the two entries trust decisions read are compared; the other extensions only
            // change layout and order.
            if (e.first != "2.5.29.19" && e.first != "2.5.29.15") continue;
            e.second->toJson(&trust[e.first]);
        }
        clearExtensionMap(map);
        EXPECT_EQ(compact(trust), parse(c.json));

        // Without basicConstraints bc keeps its defaults, which the cases expect to be isCa false
        // and pathLength -1.
        bool present = false;
        BasicConstraintsValue bc;
        // A value comes back only for exactly one copy of the extension; present is set whenever
        // any copy exists.
        if (const ASN1_OCTET_STRING* v = singleExtensionValue(cert.getX509(), NID_basic_constraints, &present)) {
            ASSERT_TRUE(readBasicConstraints(ASN1_STRING_get0_data(v), ASN1_STRING_length(v), &bc));
        }
        EXPECT_EQ(bc.isCa, c.isCa);
        EXPECT_EQ(bc.pathLength, c.pathLength);
        uint32_t flags = 0;
        const ASN1_OCTET_STRING* ku = singleExtensionValue(cert.getX509(), NID_key_usage, &present);
        EXPECT_EQ(present, c.keyUsage >= 0);
        if (ku) {
            ASSERT_TRUE(readKeyUsage(ASN1_STRING_get0_data(ku), ASN1_STRING_length(ku), &flags));
        }
        // flags stays 0 when the extension is absent, matching the 0 expected for keyUsage -1.
        EXPECT_EQ(static_cast<long>(flags), c.keyUsage < 0 ? 0 : c.keyUsage);
    }
}

// Values that are not what they claim, or that carry more than one structure, decide nothing.
TEST(Extensions, ReadersRefuseWhatDoesNotDecodeWhole) {
    // Every case breaks one rule: wrong outer tag, trailing byte, length past the data, a negative
    // or over-32-bit pathLen, or cA placed after pathLen.
    struct Case {
        const char* name;
        std::string value;
    };
    const Case basicConstraints[] = {
        {"empty", ""},
        {"no SEQUENCE", bytes({0x31, 3, 1, 1, 0xFF})},
        {"bytes after the SEQUENCE", bytes({0x30, 3, 1, 1, 0xFF, 0})},
        {"truncated", bytes({0x30, 5, 1, 1, 0xFF, 2})},
        {"negative pathLen", bytes({0x30, 6, 1, 1, 0xFF, 2, 1, 0xFF})},
        {"pathLen past 32 bits", bytes({0x30, 0x0A, 1, 1, 0xFF, 2, 5, 1, 0, 0, 0, 0})},
        {"cA after pathLen", bytes({0x30, 6, 2, 1, 0, 1, 1, 0xFF})},
    };
    // Each must fail the reader, and the decoded map must show the same value as having no CA.
    for (const Case& c : basicConstraints) {
        SCOPED_TRACE(c.name);
        BasicConstraintsValue bc;
        EXPECT_FALSE(readBasicConstraints(reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size(), &bc));
        // In the page's map such a value asserts no CA.
        EXPECT_EQ(compact(decoded(certWithExtensions(extension("2.5.29.19", c.value)))),
                  parse(R"({"2.5.29.19": true})"));
    }
    // The reader refuses a non-BIT STRING, a trailing byte, and an unused-bit count of eight.
    const Case keyUsage[] = {
        {"OCTET STRING", bytes({4, 2, 5, 0xA0})},
        {"bytes after the BIT STRING", bytes({3, 2, 5, 0xA0, 0})},
        {"eight unused bits", bytes({3, 2, 8, 0})},
    };
    for (const Case& c : keyUsage) {
        SCOPED_TRACE(c.name);
        uint32_t flags = 0;
        EXPECT_FALSE(readKeyUsage(reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size(), &flags));
    }
    // One well-formed caIssuers location reads back as method NID and URI; one zero byte appended
    // after it makes the whole read fail rather than being ignored.
    std::vector<AccessLocation> locations;
    std::string aia = tlv(0x30, tlv(0x30, oid("1.3.6.1.5.5.7.48.2") + tlv(0x86, "http://ca/ca.crt")));
    ASSERT_TRUE(readAuthorityInfoAccess(reinterpret_cast<const uint8_t*>(aia.data()), aia.size(), &locations));
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].method, NID_ad_ca_issuers);
    EXPECT_EQ(locations[0].uri, "http://ca/ca.crt");
    aia += bytes({0});
    EXPECT_FALSE(readAuthorityInfoAccess(reinterpret_cast<const uint8_t*>(aia.data()), aia.size(), &locations));
}

// A repeated extension is believed in neither copy.
TEST(Extensions, RepeatedKeyUsageAllowsNoSigning) {
    // Two identical copies: no single value is returned, yet present is true, so signing is
    // refused rather than treated as it would be with no key usage at all.
    StlCryptoCert twice = load(CertBuilder()
                                   .rawExt(NID_key_usage, bytes({3, 2, 7, 0x80}))
                                   .rawExt(NID_key_usage, bytes({3, 2, 7, 0x80}))
                                   .der());
    bool present = false;
    EXPECT_EQ(singleExtensionValue(twice.getX509(), NID_key_usage, &present), nullptr);
    EXPECT_TRUE(present);
    EXPECT_FALSE(keyUsageAllowsSigning(twice.getX509()));
}

// ---- the certificate object ---------------------------------------------------------------

TEST(Cert, LoadsDerPemAndBase64Alike) {
    // DER, LF PEM, CRLF PEM and PEM after leading whitespace must each export the same DER and the
    // SHA-1 thumbprint of it.
    std::string der = CertBuilder().der();
    std::string pem = pemOf(der);
    std::string crlfPem;
    for (char c : pem) crlfPem += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string thumb = sha1(der);
    for (const std::string& input : {der, pem, crlfPem, "  \n" + pem}) {
        StlCryptoCert c = load(input);
        ASSERT_TRUE(c.hasData());
        std::string out;
        EXPECT_EQ(c.doExport(&out), 0);
        EXPECT_EQ(out, der);
        EXPECT_EQ(c.getThumbprint(&out), 0);
        EXPECT_EQ(out, thumb);
    }
    // Only the certificate is held: what follows it does not reach the thumbprint or the export.
    StlCryptoCert trailing = load(der + "garbage after the certificate");
    std::string out;
    trailing.getThumbprint(&out);
    EXPECT_EQ(out, thumb);
    trailing.doExport(&out);
    EXPECT_EQ(out, der);
    // compare gives 0 for the same DER whether or not bytes trailed it on load.
    StlCryptoCert plain = load(der);
    EXPECT_EQ(trailing.compare(&plain), 0);

    // Whitespace alone loads without raising but holds nothing: getters return kNotCertificate,
    // and copying or assigning from it raises that status.
    StlCryptoCert empty = load(" \r\n\t ");
    EXPECT_FALSE(empty.hasData());
    EXPECT_EQ(empty.getThumbprint(&out), status::kNotCertificate);
    EXPECT_EQ(raised([&] { StlCryptoCert copy(empty); }), status::kNotCertificate);
    StlCryptoCert target = load(der);
    EXPECT_EQ(raised([&] { target = empty; }), status::kNotCertificate);

    // 65537 bytes is one past 0x10000, so kCertTooLarge is raised before the text is looked at.
    EXPECT_EQ(raised([&] { load(std::string(65537, '0')); }), status::kCertTooLarge);
    EXPECT_EQ(raised([&] { load(""); }), status::kNotCertificate);
    EXPECT_EQ(raised([&] { load("not a certificate at all"); }), status::kNotCertificate);
    EXPECT_EQ(raised([&] { load("-----BEGIN CERTIFICATE-----"); }), status::kNotCertificate);
    // A complete SEQUENCE that holds only an INTEGER is still not a certificate.
    EXPECT_EQ(raised([&] { load(bytes({0x30, 3, 2, 1, 5})); }), status::kNotCertificate);

    // A copy keeps both the DER and the compatibility version.
    StlCryptoCert copy(load(der));
    copy.doExport(&out);
    EXPECT_EQ(out, der);
    EXPECT_EQ(copy.compatibilityVersion(), kInternalCertVersion);
}

TEST(Cert, FilesInAndOut) {
    // mkdtemp replaces the X's in place, so dir then names the new directory.
    char dir[] = "/tmp/plover-certs-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    test_support::giveToServedUser(dir);  // the served user's, as the files a page names are
    std::string der = CertBuilder().der();
    std::u16string base(dir, dir + std::strlen(dir));
    StlCryptoCert c = load(der);
    EXPECT_EQ(c.doExportFile(base + u"/out.cer"), 0);
    std::ifstream in(std::string(dir) + "/out.cer", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, der);
    StlCryptoCert back;
    // 80320 is the value of kInternalCertVersion.
    back.initFromFile(base + u"/out.cer", 80320);
    EXPECT_EQ(back.compare(&c), 0);
    // Exporting into a missing directory returns kFileOpen, while loading a missing file raises
    // it.
    EXPECT_EQ(c.doExportFile(base + u"/missing/out.cer"), status::kFileOpen);
    EXPECT_EQ(raised([&] { StlCryptoCert x; x.initFromFile(base + u"/none.cer", 1); }), status::kFileOpen);
    ::unlink((std::string(dir) + "/out.cer").c_str());
    ::rmdir(dir);

    // Works after the files are gone, from the DER held in memory; the buffer is new[], so the
    // caller frees it with delete[], and the first CRLF falls right after 64 characters.
    char16_t* buffer = nullptr;
    size_t count = 0;
    EXPECT_EQ(c.doExportBase64(&buffer, &count), 0);
    std::u16string text(buffer, count);
    delete[] buffer;
    EXPECT_EQ(text.substr(64, 2), u"\r\n");
    EXPECT_NE(text.find(u"\r\n"), std::u16string::npos);
}

TEST(Cert, SerialNumberFormDependsOnVersion) {
    // 0x80,0x01 has its high bit set, so from version 80309 (kSerialSignByteVersion) a leading
    // zero is added, and 80308 gets the bare bytes. 0x01,0x02 never gains a byte, and the negative
    // case expects its two stored bytes with no zero added.
    struct {
        std::string magnitude;
        bool negative;
        int version;
        std::string want;
    } cases[] = {
        {bytes({0x80, 0x01}), false, 80320, bytes({0, 0x80, 0x01})},
        {bytes({0x80, 0x01}), false, 80309, bytes({0, 0x80, 0x01})},
        {bytes({0x80, 0x01}), false, 80308, bytes({0x80, 0x01})},
        {bytes({0x01, 0x02}), false, 80320, bytes({0x01, 0x02})},
        {bytes({0x01, 0x02}), false, 1, bytes({0x01, 0x02})},
        {bytes({0x80, 0x01}), true, 80320, bytes({0x80, 0x01})},
    };
    for (const auto& c : cases) {
        std::string der = CertBuilder().serial(c.magnitude, c.negative).der();
        std::string out;
        EXPECT_EQ(load(der, c.version).getSerialNumber(&out), 0);
        EXPECT_EQ(out, c.want) << c.version;
    }
}

TEST(Cert, UsageFlagsNamesAndKeyIdentifiers) {
    // With no key usage both signing and crypt are allowed; digitalSignature with keyEncipherment
    // is expected to allow signing but not crypt.
    StlCryptoCert none = load(CertBuilder().der());
    bool sign = false, crypt = false;
    none.getSignAllowed(&sign);
    none.getCryptAllowed(&crypt);
    EXPECT_TRUE(sign);
    EXPECT_TRUE(crypt);
    StlCryptoCert limited = load(CertBuilder().ext("keyUsage", "digitalSignature,keyEncipherment").der());
    limited.getSignAllowed(&sign);
    limited.getCryptAllowed(&crypt);
    EXPECT_TRUE(sign);
    EXPECT_FALSE(crypt);

    // Of two OU values the first is kept under both OU and OID2_5_4_11, and serialNumber appears
    // only in OID form, so OU, OID2_5_4_11, CN, OID2_5_4_3 and OID2_5_4_5 make the five entries.
    StlCryptoCert named = load(CertBuilder().name("OU", "First").name("OU", "Second").name("serialNumber", "42").der());
    std::map<std::u16string, std::u16string> subject;
    named.getSubject(&subject);
    EXPECT_EQ(subject[u"OU"], u"First");
    EXPECT_EQ(subject[u"OID2_5_4_11"], u"First");
    EXPECT_EQ(subject[u"CN"], u"Test");
    EXPECT_EQ(subject[u"OID2_5_4_5"], u"42");
    EXPECT_EQ(subject.size(), 5u);

    // Known usages read as OpenSSL's long name with the OID in parentheses, unknown ones as the
    // bare OID. The same map, filled earlier, comes back empty from a certificate without the
    // extension, so the getter clears its output.
    std::map<std::u16string, std::vector<std::u16string>> eku;
    StlCryptoCert withEku = load(CertBuilder().ext("extendedKeyUsage", "serverAuth,1.2.3.4").der());
    withEku.getExtensions(&eku);
    EXPECT_EQ(eku[u"EKU"], (std::vector<std::u16string>{u"TLS Web Server Authentication (1.3.6.1.5.5.7.3.1)", u"1.2.3.4"}));
    none.getExtensions(&eku);
    EXPECT_TRUE(eku.empty());

    // Fields start at 1 to show that a certificate without a private key usage period gets status
    // 0 and all six fields zeroed.
    DateFields f{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(none.getKeyNotBefore(&f), 0);
    EXPECT_EQ(f.year + f.month + f.day + f.hour + f.minute + f.second, 0);

    // Without the extension the subject key ID is expected to be the SHA-1 of the public key BIT
    // STRING contents; an explicit extension value is returned as written.
    std::vector<uint8_t> skid;
    ASSERT_TRUE(none.getSubjectKeyId(&skid));
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(none.getX509());
    EXPECT_EQ(std::string(skid.begin(), skid.end()),
              sha1(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)), static_cast<size_t>(ASN1_STRING_length(bits)))));
    StlCryptoCert withSkid = load(CertBuilder().ext("subjectKeyIdentifier", "0102030405").der());
    ASSERT_TRUE(withSkid.getSubjectKeyId(&skid));
    EXPECT_EQ(skid, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    std::vector<uint8_t> akid;
    EXPECT_FALSE(none.getAuthorityKeyId(&akid));

    // The OCSP list excludes the caIssuers URI; CRL URIs keep certificate order; a certificate
    // with neither extension makes both getters return false.
    std::list<std::string> urls;
    StlCryptoCert aia = load(CertBuilder().ext("authorityInfoAccess", "OCSP;URI:http://ocsp.test/,caIssuers;URI:http://ca.test/ca.crt")
                                 .ext("crlDistributionPoints", "URI:http://crl.test/a.crl,URI:http://crl.test/b.crl").der());
    ASSERT_TRUE(aia.getOcspUrls(&urls));
    EXPECT_EQ(urls, (std::list<std::string>{"http://ocsp.test/"}));
    ASSERT_TRUE(aia.getCrlDistributionPoints(&urls));
    EXPECT_EQ(urls, (std::list<std::string>{"http://crl.test/a.crl", "http://crl.test/b.crl"}));
    EXPECT_FALSE(none.getOcspUrls(&urls));
    EXPECT_FALSE(none.getCrlDistributionPoints(&urls));
}

TEST(Cert, DistributionPointWithOnlyCrlIssuerStopsTheList) {
    // Two points; the first names only its cRLIssuer.
    std::string value = tlv(0x30, tlv(0x30, tlv(0xA2, tlv(0x86, "http://issuer"))) +
                                      tlv(0x30, tlv(0xA0, tlv(0xA0, tlv(0x86, "http://crl.test/x.crl")))));
    std::string der = CertBuilder().rawExt(NID_crl_distribution_points, value).der();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    StlCryptoCert c;
    c.initFromX509(x.get(), 80320);
    // "stale" shows that failure empties the list. Unlike the decoded map, which skips a
    // cRLIssuer-only point, this getter fails outright, though the second point carries a URI.
    std::list<std::string> urls{"stale"};
    EXPECT_FALSE(c.getCrlDistributionPoints(&urls));
    EXPECT_TRUE(urls.empty());
}

TEST(Cert, ValidityAndSignatureValue) {
    std::string der = CertBuilder().der();
    StlCryptoCert c = load(der);
    DateFields nb{}, na{};
    ASSERT_EQ(c.getNotBefore(&nb), 0);
    ASSERT_EQ(c.getNotAfter(&na), 0);
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    EXPECT_EQ(nb.year, tm.tm_year + 1900);
    std::string sig;
    c.getSignatureValue(&sig);
    // The expected value is the signature BIT STRING contents preceded by a single zero byte.
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, c.getX509());
    EXPECT_EQ(sig, std::string(1, '\0') + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                                                      static_cast<size_t>(ASN1_STRING_length(bits))));
    std::u16string alg;
    c.getSignatureAlgorithm(&alg);
    EXPECT_EQ(alg, u"1.2.840.10045.4.3.2");
    c.getPublicKeyAlgorithm(&alg);
    EXPECT_EQ(alg, u"1.2.840.10045.2.1");
    std::u16string version;
    c.getVersion(&version);
    EXPECT_EQ(version, u"V3");
}

// Whose key may sign a document, and whose a time-stamp: the key usage allows digitalSignature or
// nonRepudiation (or is absent); a unit also needs the critical time-stamping usage.
TEST(Cert, SigningAndTimeStampingUsages) {
    // A unit needs both the critical time-stamping usage and a key usage that allows signing; a
    // non-critical usage or an enciphering-only key makes no unit.
    struct Case {
        const char* name;
        std::function<void(CertBuilder&)> build;
        bool signs;
        bool stamps;
    };
    const Case cases[] = {
        {"no key usage", [](CertBuilder&) {}, true, false},
        {"digitalSignature", [](CertBuilder& b) { b.ext("keyUsage", "critical,digitalSignature"); }, true, false},
        {"nonRepudiation", [](CertBuilder& b) { b.ext("keyUsage", "nonRepudiation"); }, true, false},
        {"CA key", [](CertBuilder& b) { b.ext("keyUsage", "critical,keyCertSign,cRLSign"); }, false, false},
        {"encipherment only", [](CertBuilder& b) { b.ext("keyUsage", "keyEncipherment,dataEncipherment"); }, false,
         false},
        // A BIT STRING that does not decode.
        {"unreadable key usage", [](CertBuilder& b) { b.rawExt(NID_key_usage, bytes({0x03, 0x05, 0x00})); }, false,
         false},
        {"unit", [](CertBuilder& b) { b.ext("extendedKeyUsage", "critical,timeStamping"); }, true, true},
        {"unit with a signing key usage",
         [](CertBuilder& b) {
             b.ext("keyUsage", "critical,digitalSignature,nonRepudiation");
             b.ext("extendedKeyUsage", "critical,timeStamping");
         },
         true, true},
        {"unit whose key enciphers only",
         [](CertBuilder& b) {
             b.ext("keyUsage", "critical,keyEncipherment");
             b.ext("extendedKeyUsage", "critical,timeStamping");
         },
         false, false},
        {"time-stamping usage not critical", [](CertBuilder& b) { b.ext("extendedKeyUsage", "timeStamping"); }, true,
         false},
        {"another usage, critical", [](CertBuilder& b) { b.ext("extendedKeyUsage", "critical,emailProtection"); },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CertBuilder builder;
        c.build(builder);
        StlCryptoCert cert = load(builder.der());
        ASSERT_NE(cert.getX509(), nullptr);
        EXPECT_EQ(keyUsageAllowsSigning(cert.getX509()), c.signs);
        EXPECT_EQ(isTimeStampingUnit(cert.getX509()), c.stamps);
    }
    // A null certificate neither signs nor stamps.
    EXPECT_FALSE(keyUsageAllowsSigning(nullptr));
    EXPECT_FALSE(isTimeStampingUnit(nullptr));
}
