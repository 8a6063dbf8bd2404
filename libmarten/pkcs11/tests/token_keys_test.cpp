// The rules of the key, request and certificate operations that the page
// cannot reach one by one: the token label field, identifier texts, the
// JaCarta certificate description, request descriptions, certificate input.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "pkcs11/token_keys.h"
#include "player/encoding.h"
#include "softtoken/softtoken.h"

namespace {

// The field is always 32 bytes: the label is cut without splitting a UTF-8 character, then padded
// with spaces. Seventeen two-byte characters (34 bytes) keep 16 (32 bytes). "a" plus 16 such
// characters (33 bytes) keeps "a" and 15 characters (31 bytes) plus one space. Thirty 'z' plus a
// four-byte character (34 bytes) keeps the 30 'z' plus two spaces.
TEST(TokenLabelField, CutAtCharacterBoundaryAndPadded) {
    const std::string zhe = "\xD0\x96";  // one two-byte character
    std::string seventeen, sixteen, fifteen;
    for (int i = 0; i < 17; ++i) seventeen += zhe;
    for (int i = 0; i < 16; ++i) sixteen += zhe;
    for (int i = 0; i < 15; ++i) fifteen += zhe;
    const struct {
        std::string label, expected;
    } cases[] = {
        {"", std::string(32, ' ')},
        {"short", "short" + std::string(27, ' ')},
        {std::string(40, 'x'), std::string(32, 'x')},
        {std::string(32, 'y'), std::string(32, 'y')},
        {seventeen, sixteen},
        {"a" + sixteen, "a" + fifteen + " "},
        {std::string(30, 'z') + "\xF0\x9F\x98\x80", std::string(30, 'z') + "  "},  // four-byte character
    };
    for (const auto& c : cases) {
        const std::string field = token_label_field(c.label);
        EXPECT_EQ(field.size(), 32u);
        EXPECT_EQ(field, c.expected) << c.label;
    }
}

// Valid UTF-8 is kept as is. Any other value, including one with a NUL, becomes "0x" and lowercase
// hex of every byte: "a\0b" gives 0x610062.
TEST(AttributeText, Utf8KeptOtherBytesInHex) {
    EXPECT_EQ(attribute_text("key-1"), "key-1");
    EXPECT_EQ(attribute_text("\xD0\x96"), "\xD0\x96");
    EXPECT_EQ(attribute_text(std::string("\xff\x00\x01", 3)), "0xff0001");
    EXPECT_EQ(attribute_text(std::string("a\0b", 3)), "0x610062");
    EXPECT_EQ(attribute_text("\xD0"), "0xd0");  // cut character
    EXPECT_EQ(attribute_text(""), "");
}

// The hex pairs after "Serial Number:" become bytes, with colons ignored and case ignored. The
// lone C of "ABC" is dropped, so only 0xab remains. From "0g12" only 0x12 survives. A missing or
// empty serial gives an empty string.
TEST(JacartaDescription, SerialNumber) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Serial Number: 0a:1B:2c\n", "\x0a\x1b\x2c"},
        {"x\nSerial Number:\t ABC rest", "\xab"},
        {"Serial Number: 0g12", "\x12"},
        {"Serial Number:", ""},
        {"Serial Number:  \n", ""},
        {"no serial here", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_serial_number(c.text), c.bytes) << c.text;
}

// The text on the "Subject:" line itself is skipped. Indented lines are taken without their
// indentation, and \XX escapes become bytes, while an invalid escape is kept. With indentation 0,
// the rest of the text is taken verbatim.
TEST(JacartaDescription, Subject) {
    const struct {
        std::string text, bytes;
    } cases[] = {
        {"Subject:\n    CN=\\D0\\9F\n    O=Org\n  other\n", "CN=\xD0\x9F\nO=Org\n"},
        {"Subject: x\n        a\n        b\nIssuer:\n", "a\nb\n"},
        {"Subject:\n    a\\zz\n", "a\\zz\n"},           // not an escape: kept
        {"Subject:\n    a\\4", "a"},                     // backslash near the end ends the block
        {"Subject:\n    a\r\n    b\n", "a\r"},           // CR ends an indented block
        {"Subject:\na\r\nb\n\nc", "a\r\nb\n\nc"},        // indentation 0: every line
        {"Subject:", ""},
        {"no subject", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_subject(c.text), c.bytes) << c.text;
}

// A DER certificate with a given serial and a Cyrillic common name, signed
// with a throw-away EC key: only its parsing matters here.
std::string MakeCertificate() {
    // The return values are not checked. The serial 0x0A1B2C is what ReadFromTheModulesOwnText
    // expects back as the bytes 0a 1b 2c.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x0A1B2C);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("\xD0\x9F\xD1\x91"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself. A failure (n <= 0) gives an
    // empty string.
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

TEST(JacartaDescription, ReadFromTheModulesOwnText) {
    void* module = dlopen(SOFTTOKEN_DIR "/libjcPKCS11-2.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    // The description is the module's own text with an explicit length, and it must be released
    // through the module's freeBuffer.
    auto info = reinterpret_cast<softtoken_certificate_info_fn>(dlsym(module, "getCertificateInfoEx"));
    auto release = reinterpret_cast<softtoken_free_buffer_fn>(dlsym(module, "freeBuffer"));
    ASSERT_TRUE(info && release);
    std::string der = MakeCertificate();
    CK_CHAR_PTR text = nullptr;
    CK_ULONG length = 0;
    ASSERT_EQ(info(reinterpret_cast<CK_BYTE_PTR>(&der[0]), der.size(), &text, &length), CKR_OK);
    const std::string description(reinterpret_cast<char*>(text), length);
    release(text);
    EXPECT_EQ(parse_serial_number(description), "\x0a\x1b\x2c") << description;
    // The subject holds the common name as raw UTF-8 after its escapes are decoded.
    EXPECT_NE(parse_subject(description).find("CN=\xD0\x9F\xD1\x91"), std::string::npos) << description;
    dlclose(module);
}

TEST(RequestDescriptions, ListsInSortedOrder) {
    std::vector<std::string> list;
    // An object is flattened to key, value pairs in key order, so CN comes before SN. An array
    // uses its indexes as keys, and {} or null give nothing.
    ASSERT_TRUE(description_list(R"({"SN":"Ivanov","CN":"Petr Ivanov"})", false, &list));
    EXPECT_EQ(list, (std::vector<std::string>{"CN", "Petr Ivanov", "SN", "Ivanov"}));
    list.clear();
    ASSERT_TRUE(description_list("{}", false, &list));
    EXPECT_TRUE(list.empty());
    list.clear();
    ASSERT_TRUE(description_list(R"(["a","b"])", false, &list));
    EXPECT_EQ(list, (std::vector<std::string>{"0", "a", "1", "b"}));
    list.clear();
    ASSERT_TRUE(description_list("null", false, &list));
    EXPECT_TRUE(list.empty());
}

TEST(RequestDescriptions, JacartaValueRule) {
    const struct {
        const char* value;
        const char* jacarta;
    } cases[] = {{"RU:Moscow", "Moscow"}, {"x:y:z", "y:z"}, {"x::y", ":y"}, {"x:y:", "y"},
                 {":x", "x"},             {"Moscow", "Moscow"}, {"x:", "x:"}};
    for (const auto& c : cases) {
        std::vector<std::string> jc, rt;
        const std::string text = std::string(R"({"L":")") + c.value + "\"}";
        ASSERT_TRUE(description_list(text, true, &jc));
        ASSERT_TRUE(description_list(text, false, &rt));
        EXPECT_EQ(jc, (std::vector<std::string>{"L", c.jacarta})) << c.value;
        EXPECT_EQ(rt, (std::vector<std::string>{"L", c.value})) << c.value;
    }
}

TEST(RequestDescriptions, RefusedTexts) {
    // Refused: empty or malformed text, non-string, null or nested values, a string holding NUL, a
    // bare number, and a comment.
    for (const char* text : {"", "not json", "{", R"({"CN":5})", R"({"CN":null})", R"({"CN":{"a":"b"}})",
                             R"({"CN":"a\u0000b"})", "7", "// c\n{}"}) {
        std::vector<std::string> list;
        EXPECT_FALSE(description_list(text, false, &list)) << text;
    }
}

TEST(RequestFileName, Refusals) {
    // Only the exact names "." and ".." are refused, so "..a" passes. A slash or a NUL in the name
    // is refused.
    for (const char* ok : {"key1", "ключ", "a.b", "..a"}) EXPECT_EQ(csr_file_refusal(ok), "") << ok;
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("../x"), std::string("a\0b", 3)})
        EXPECT_NE(csr_file_refusal(bad), "") << bad;
}

TEST(CertificateInput, DerFromBase64OrPem) {
    const std::string der = MakeCertificate();
    const std::string b64 = player::Base64Encode(der);
    std::string folded;
    // The PEM form is folded at 64 characters with CR LF.
    for (size_t i = 0; i < b64.size(); i += 64) folded += b64.substr(i, 64) + "\r\n";
    EXPECT_EQ(certificate_der(b64), der);
    EXPECT_EQ(certificate_der("-----BEGIN CERTIFICATE-----\n" + folded + "-----END CERTIFICATE-----\n"), der);
    // Refused: empty or blank text, a non-base64 character, base64 cut short, DER with a trailing
    // extra byte, and a begin marker alone.
    for (const std::string& bad : {std::string(""), std::string(" \n"), b64 + "*", b64.substr(0, b64.size() - 4),
                                  player::Base64Encode(der + "x"), std::string("-----BEGIN CERTIFICATE-----")})
        EXPECT_THROW(certificate_der(bad), std::invalid_argument) << bad;
}

}  // namespace
