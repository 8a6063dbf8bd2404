/*
 * Tests the CMSMessage reader and editor, and the free helpers that add and read OCSP responses,
 * against messages that the openssl command line signs with the fixture's keys. Each test signs a
 * file through the fixture's openssl runner, checks that lastCode is 0, decodes the bytes into a
 * CMSMessage built on the fixture's proxy, and then queries or edits it. Edited encodings are
 * written back to disk so that openssl can verify or print them. This shows that the edits keep
 * the signature valid and appear in the encoding in the expected order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cms/cms_message.h"
#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "cms/tests/cms_fixture.h"
#include "util/codec.h"
#include "util/status.h"
#include "util/tests/test_support.h"

using namespace plover;
using testing_support::CmsFixture;
using testing_support::base64;
using testing_support::commonName;
// Pointer to the fixture's raisedCode, called with a lambda and compared with a status code, so
// each failing call reads as a single expression.
const auto raised = &testing_support::raisedCode;

namespace {

// Returns a complete DER UTF8String TLV (tag 0x0C) as bytes, not the bare text. Attribute values
// added and read back are therefore compared as whole encodings; for example, "x1" becomes the
// four bytes 0C 02 'x' '1'.
std::vector<uint8_t> utf8Value(const std::string& text) {
    std::string der = derb::tlv(0x0C, text);
    return std::vector<uint8_t>(der.begin(), der.end());
}

}  // namespace

TEST_F(CmsFixture, MessageOpensInEveryFormAndAnswersAboutItself) {
    write("data.txt", "message layer");
    openssl({"cms", "-sign", "-binary", "-nodetach", "-outform", "PEM", "-in", file("data.txt"), "-signer",
             file("signer.pem"), "-inkey", file("signer.key"), "-certfile", file("inter.pem"), "-out", file("s.pem")});
    ASSERT_EQ(lastCode, 0);
    openssl({"cms", "-cmsout", "-inform", "PEM", "-in", file("s.pem"), "-outform", "DER", "-out", file("s.der")});
    std::string pem = read("s.pem"), der = read("s.der");
    std::string bare;
    // Drops the PEM header line, cuts at the first "-----" (the END line) and removes the
    // newlines. This leaves a third form of the same message: bare base64 with no armour.
    std::string body = pem.substr(pem.find('\n') + 1);
    body = body.substr(0, body.find("-----"));
    for (char c : body)
        if (c != '\n') bare.push_back(c);

    std::vector<uint8_t> firstEncoding;
    // The same signature arrives as DER, PEM and bare base64; decode must accept all three and
    // give identical answers and an identical re-encoding.
    for (const std::string* form : {&der, &pem, &bare}) {
        CMSMessage message(&m_proxy);
        ASSERT_TRUE(message.decode(form->data(), static_cast<int>(form->size())));
        EXPECT_EQ(message.getSignerCount(), 1u);
        EXPECT_EQ(message.getCertificateCount(), 2u);
        EXPECT_EQ(message.getCrlCount(), 0u);
        std::unique_ptr<IStlCryptoCert> signerCert(message.getSignerCertificate(0));
        EXPECT_EQ(commonName(signerCert.get()), "Signer");
        std::string oid;
        EXPECT_TRUE(message.getSignerHashAlgorithm(0, oid));
        EXPECT_EQ(oid, "1.2.643.7.1.1.2.2");
        std::vector<uint8_t> digest;
        EXPECT_TRUE(message.getMessageDigest(0, digest));
        // 34 bytes is the 2-byte tag and length plus 32 bytes of digest, so getMessageDigest
        // returns the whole OCTET STRING TLV. getMessageDigestValue in the digest test returns
        // only the 32 content bytes.
        EXPECT_EQ(digest.size(), 34u);  // OCTET STRING of a 256-bit digest
        EXPECT_FALSE(message.hasUnauthAttribute(0, "1.2.3.4"));
        std::vector<uint8_t> encoded;
        message.getEncoded(encoded);
        // The first form's encoding becomes the reference that the other two must match byte for
        // byte.
        if (firstEncoding.empty()) firstEncoding = encoded;
        EXPECT_EQ(encoded, firstEncoding);
    }

    // A CMSMessage that was never decoded raises kMessageOpen when queried, and a decode of text
    // that is not a message raises the same code.
    CMSMessage closed(&m_proxy);
    EXPECT_EQ(raised([&] { closed.getSignerCount(); }), status::kMessageOpen);
    EXPECT_EQ(raised([&] { closed.decode("not a message at all", 20); }), status::kMessageOpen);
}

TEST_F(CmsFixture, UnsignedAttributesAndCertificatesAreEditedAndStillVerify) {
    write("data.txt", "edit me");
    openssl({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", file("data.txt"), "-signer",
             file("signer.pem"), "-inkey", file("signer.key"), "-out", file("s.der")});
    std::string der = read("s.der");
    CMSMessage message(&m_proxy);
    message.decode(der.data(), static_cast<int>(der.size()));
    const std::string x = "1.2.643.100.9.1", y = "1.2.643.100.9.2";
    // Two attribute types interleaved five times, so x sits at positions 0, 2 and 4 and y at 1 and
    // 3 among all unsigned attributes.
    const std::pair<std::string, std::string> added[] = {{x, "x1"}, {y, "y1"}, {x, "x2"}, {y, "y2"}, {x, "x3"}};
    for (const auto& a : added) message.addUnauthAttribute(0, a.first, utf8Value(a.second));
    StlCryptoCert second;
    second.initFromFile(utf8ToU16(file("second.pem").c_str()), 80320);
    unsigned before = message.getCertificateCount();
    // The same certificate added twice raises the count by one only, so the second add finds the
    // certificate already present.
    message.addCertificate(second);
    message.addCertificate(second);
    EXPECT_EQ(message.getCertificateCount(), before + 1);
    std::vector<uint8_t> encoded;
    message.getEncoded(encoded);

    // Later reads see the additions; positions count every unsigned attribute.
    std::vector<std::vector<uint8_t>> values;
    std::vector<unsigned> positions;
    // With false, only the attribute values are returned, here the three UTF8String TLVs of x. The
    // positions count every unsigned attribute, not only those of type x.
    EXPECT_TRUE(message.getUnauthAttributes(0, x, values, false, &positions));
    EXPECT_EQ(positions, (std::vector<unsigned>{0, 2, 4}));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2], utf8Value("x3"));
    std::vector<uint8_t> whole;
    unsigned index = 99;
    // With true, the whole Attribute SEQUENCE (OID plus a SET holding the value) is returned, as
    // the expected bytes below show. The index is the position of the first y, 1, overwriting the
    // preset 99.
    EXPECT_TRUE(message.getUnauthAttribute(0, y, whole, true, &index));
    EXPECT_EQ(index, 1u);
    std::string expected = derb::sequence(derb::oid(y) + derb::tlv(0x31, derb::tlv(0x0C, "y1")));
    EXPECT_EQ(std::string(whole.begin(), whole.end()), expected);

    // openssl must still verify the edited message, because unsigned attributes and the
    // certificate set are not covered by the signature.
    write("edited.der", std::string(encoded.begin(), encoded.end()));
    write("trust.pem", read("root.pem") + read("inter.pem"));
    openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", file("edited.der"), "-CAfile", file("trust.pem"),
             "-out", "/dev/null"});
    EXPECT_EQ(lastCode, 0);
    std::string printed = openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", file("edited.der"), "-noout"});
    size_t at = printed.find("unsignedAttrs");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> order;
    // Collects each UTF8STRING value printed after "unsignedAttrs". Adding 11 skips the text
    // "UTF8STRING:" itself, and leading spaces are then skipped. The check below proves that the
    // encoding keeps insertion order rather than sorting the SET.
    for (size_t p = printed.find("UTF8STRING:", at); p != std::string::npos; p = printed.find("UTF8STRING:", p + 1)) {
        size_t start = printed.find_first_not_of(' ', p + 11);
        order.push_back(printed.substr(start, printed.find('\n', start) - start));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"x1", "y1", "x2", "y2", "x3"}));
    EXPECT_NE(printed.find("Second Recipient"), std::string::npos);

    // Removing a type takes all of its attributes and keeps the others in order.
    EXPECT_TRUE(message.removeUnauthAttribute(0, x));
    // Removing a type that has no attributes still returns true.
    EXPECT_TRUE(message.removeUnauthAttribute(0, "1.2.3.999"));
    values.clear();
    positions.clear();
    // The overload without a type returns every unsigned attribute. After x is removed, only y1
    // and y2 remain, in their original order.
    EXPECT_TRUE(message.getUnauthAttributes(0, values, false, &positions));
    EXPECT_EQ(values, (std::vector<std::vector<uint8_t>>{utf8Value("y1"), utf8Value("y2")}));
    EXPECT_FALSE(message.hasUnauthAttribute(0, x));
    message.getEncoded(encoded);
    write("removed.der", std::string(encoded.begin(), encoded.end()));
    // Verifies again after removal, so deleting attributes also leaves the signed part intact.
    openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", file("removed.der"), "-CAfile", file("trust.pem"),
             "-out", "/dev/null"});
    EXPECT_EQ(lastCode, 0);
}

TEST_F(CmsFixture, SignerCertificateFromTheSystemStoresOrNowhere) {
    write("data.txt", "no certs inside");
    // Both messages are signed with -nocerts, so the signer's certificate has to come from outside
    // the message.
    openssl({"cms", "-sign", "-binary", "-nodetach", "-nocerts", "-outform", "DER", "-in", file("data.txt"), "-signer",
             file("signer.pem"), "-inkey", file("signer.key"), "-out", file("s.der")});
    openssl({"cms", "-sign", "-binary", "-nodetach", "-nocerts", "-outform", "DER", "-in", file("data.txt"), "-signer",
             file("second.pem"), "-inkey", file("second.key"), "-out", file("t.der")});
    std::string der = read("s.der");
    CMSMessage message(&m_proxy);
    message.decode(der.data(), static_cast<int>(der.size()));
    EXPECT_EQ(message.getCertificateCount(), 0u);
    std::unique_ptr<IStlCryptoCert> fromStore(message.getSignerCertificate(0));
    // With no certificates in the message, getSignerCertificate still returns the signer's
    // certificate, found outside the message.
    EXPECT_EQ(commonName(fromStore.get()), "Signer");
    std::string other = read("t.der");
    // Decoding again on the same object replaces the first message. The second signer's
    // certificate is found nowhere, and the result is an object without data rather than a null
    // pointer.
    message.decode(other.data(), static_cast<int>(other.size()));
    std::unique_ptr<IStlCryptoCert> nowhere(message.getSignerCertificate(0));
    EXPECT_FALSE(nowhere->hasData());
}

TEST_F(CmsFixture, OcspResponsesGoInAsRfc5940OtherRevocationInfo) {
    write("data.txt", "with evidence");
    openssl({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", file("data.txt"), "-signer",
             file("signer.pem"), "-inkey", file("signer.key"), "-signer", file("second.pem"), "-inkey", file("second.key"),
             "-out", file("s.der")});
    // A real response from openssl's responder over an index naming the signer's certificate as good.
    std::ofstream(file("index.txt")) << "V\t301231235959Z\t\t2002\tunknown\t/CN=Signer/O=Tandril Test\n";
    // Builds an OCSP request for the signer's certificate without a nonce. The responder below
    // signs its answer with the intermediate's key, valid for one day.
    openssl({"ocsp", "-issuer", file("inter.pem"), "-cert", file("signer.pem"), "-no_nonce", "-reqout", file("req.der")});
    openssl({"ocsp", "-index", file("index.txt"), "-CA", file("inter.pem"), "-rsigner", file("inter.pem"), "-rkey",
             file("inter.key"), "-reqin", file("req.der"), "-respout", file("resp.der"), "-ndays", "1"});
    ASSERT_EQ(lastCode, 0);
    const std::string message = read("s.der"), response = read("resp.der");
    std::string once = addOcspResponse(message, response);
    // Adding the same response to a message that already has one appends a second copy, and
    // ocspResponsesOf returns both in order.
    std::string twice = addOcspResponse(once, response);
    EXPECT_EQ(ocspResponsesOf(twice), (std::vector<std::string>{response, response}));
    // The signers keep their bytes and order.
    DerSpan before, after;
    // The same DER path is located in the message before and after the additions, and its bytes
    // must be equal. Adding revocation data therefore leaves the signers untouched.
    ASSERT_TRUE(findSpan(message, "30/A0/30/31[2]", &before));
    ASSERT_TRUE(findSpan(twice, "30/A0/30/31[2]", &after));
    EXPECT_EQ(tlvBytes(message, before), tlvBytes(twice, after));

    write("evidence.der", twice);
    write("trust.pem", read("root.pem") + read("inter.pem"));
    openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", file("evidence.der"), "-CAfile", file("trust.pem"),
             "-out", "/dev/null"});
    EXPECT_EQ(lastCode, 0);
    std::string printed = openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", file("evidence.der"), "-noout"});
    EXPECT_NE(printed.find("1.3.6.1.5.5.7.16.2"), std::string::npos) << printed.substr(0, 400);

    // The older form, with the OID and the response inside one more SEQUENCE, is read as well.
    std::string wrapped = derb::tlv(0xA1, derb::sequence(derb::oid("1.3.6.1.5.5.7.16.2") + response));
    std::string encap = derb::sequence(derb::oid("1.2.840.113549.1.7.1"));
    // Hand-built SignedData: version 1, no digest algorithms, content type only, a crls field
    // whose inner [1] choice wraps the OID and the response in an extra SEQUENCE, and no signers.
    std::string body = derb::sequence(std::string("\x02\x01\x01", 3) + derb::tlv(0x31, "") + encap +
                                      derb::tlv(0xA1, wrapped) + derb::tlv(0x31, ""));
    std::string legacy = derb::sequence(derb::oid("1.2.840.113549.1.7.2") + derb::tlv(0xA0, body));
    EXPECT_EQ(ocspResponsesOf(legacy), std::vector<std::string>{response});
    // A string that is not a SignedData makes addOcspResponse throw instead of returning a
    // message.
    EXPECT_THROW(addOcspResponse("\x30\x00", response), StlCryptoException);
}

// The signer's algorithms and digests, against what openssl signed and openssl dgst computes.
TEST_F(CmsFixture, SignerAlgorithmsAndDigestsMatchOpenssl) {
    write("data.txt", "digest of this content");
    std::string digest = openssl({"dgst", "-md_gost12_256", "-binary", file("data.txt")});
    ASSERT_EQ(digest.size(), 32u);
    const std::vector<uint8_t> expected(digest.begin(), digest.end());
    // Each case signs the same data either with signed attributes or with -noattr, which omits
    // them.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool hasAttribute;
    } cases[] = {
        {"with signed attributes", {}, true},
        {"without signed attributes", {"-noattr"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in",
                                         file("data.txt"), "-signer", file("signer.pem"), "-inkey", file("signer.key"),
                                         "-out", file("s.der")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        openssl(args);
        ASSERT_EQ(lastCode, 0) << c.name;
        std::string der = read("s.der");
        CMSMessage message(&m_proxy);
        message.decode(der.data(), static_cast<int>(der.size()));
        std::string oid;
        EXPECT_TRUE(message.getSignerDigestAlgorithm(0, oid)) << c.name;
        EXPECT_EQ(oid, "1.2.643.7.1.1.2.2") << c.name;
        EXPECT_TRUE(message.getSignerSignatureAlgorithm(0, oid)) << c.name;
        EXPECT_EQ(oid, "1.2.643.7.1.1.1.1") << c.name;
        std::vector<uint8_t> value, content;
        // getMessageDigestValue reports the messageDigest attribute and so succeeds only when
        // signed attributes exist. getContentDigest hashes the content itself and must equal
        // openssl dgst in both cases.
        EXPECT_EQ(message.getMessageDigestValue(0, value), c.hasAttribute) << c.name;
        if (c.hasAttribute) {
            EXPECT_EQ(value, expected) << c.name;
        }
        ASSERT_TRUE(message.getContentDigest(0, content)) << c.name;
        EXPECT_EQ(content, expected) << c.name;
        // An index past the only signer returns false instead of raising.
        EXPECT_FALSE(message.getSignerDigestAlgorithm(1, oid)) << c.name;  // no second signer
    }
}
