/*
 * Tests the manager's signature checks and data extraction against messages made by the openssl
 * command line, by the manager itself and by hand with derb, and tests the embedded-content
 * helpers on their own. The CmsFixture tests use the fixture's manager, its scratch files through
 * write, read and file, its openssl runner with lastCode, and its signer certificate, and they
 * compare results with the status constants. Certificates and buffers the manager hands out are
 * owned by the test and freed with delete or delete[].
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "cms/tests/cms_fixture.h"
#include "util/codec.h"
#include "util/status.h"

using namespace plover;
using testing_support::CmsFixture;
using testing_support::base64;
using testing_support::commonName;

namespace {

// A SignedData with the given eContent bytes (already wrapped) and signerInfos content.
std::string signedData(const std::string& eContent, const std::string& signerInfos) {
    // A minimal SignedData built by hand: version 1, an empty digestAlgorithms set, id-data
    // content with the given [0] eContent, no certificates, and the given signerInfos set.
    std::string encap = derb::sequence(derb::oid("1.2.840.113549.1.7.1") + derb::tlv(0xA0, eContent));
    std::string body = derb::sequence(std::string("\x02\x01\x01", 3) + derb::tlv(0x31, "") + encap +
                                      derb::tlv(0x31, signerInfos));
    return derb::sequence(derb::oid("1.2.840.113549.1.7.2") + derb::tlv(0xA0, body));
}

// Replaces the first match only. A missing match fails the test and returns the text unchanged, so
// a case cannot quietly test the unedited message.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Checks four forms made by openssl: attached, detached, two signers and indefinite length. A
// detached one must be refused alone with kNoContent and pass with the data file. Only attached
// ones report and give back embedded data, and every form gives kHashValue and no certificate when
// checked over other data.
TEST_F(CmsFixture, OpensslSignaturesCheckAndGiveTheirData) {
    const std::string data = "checked by plover\n";
    write("data.txt", data);
    const auto path = [&](const std::string& name) { return utf8ToU16(file(name).c_str()); };
    struct Case {
        std::string name;
        std::vector<std::string> extra;
        bool attached;
    };
    // -stream makes openssl write indefinite-length BER; the second signer's certificate and key
    // come from the fixture's files.
    const Case cases[] = {
        {"attached", {}, true},
        {"detached", {}, false},
        {"two-signers", {"-signer", file("second.pem"), "-inkey", file("second.key")}, true},
        {"indefinite", {"-stream"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"cms", "-sign", "-binary", "-outform", "DER", "-in", file("data.txt"), "-signer",
                                      file("signer.pem"), "-inkey", file("signer.key"), "-out", file(c.name + ".der")};
        if (c.attached) args.push_back("-nodetach");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        openssl(args);
        ASSERT_EQ(lastCode, 0);
        std::string signature = read(c.name + ".der");
        if (c.name == "indefinite") {
            // An indefinite-length outer SEQUENCE has 0x80 as its length octet, right after the
            // tag.
            EXPECT_EQ(static_cast<uint8_t>(signature[1]), 0x80);
        }

        IStlCryptoCert* cert = nullptr;
        if (c.attached) {
            ASSERT_EQ(manager->checkSignatureF(path(c.name + ".der"), false, &cert), 0);
        } else {
            EXPECT_EQ(manager->checkSignatureF(path(c.name + ".der"), false, &cert), status::kNoContent);
            EXPECT_EQ(cert, nullptr);
            ASSERT_EQ(manager->checkSignatureFF(path("data.txt"), path(c.name + ".der"), false, &cert), 0);
        }
        std::unique_ptr<IStlCryptoCert> owned(cert);
        // With two signers, the returned certificate is still the one named Signer.
        EXPECT_EQ(commonName(cert), "Signer");

        // Preset to the wrong answer, so the call must write the value.
        bool has = !c.attached;
        EXPECT_EQ(manager->checkForDataInSignatureF(path(c.name + ".der"), &has), 0);
        EXPECT_EQ(has, c.attached);
        if (c.attached) {
            ASSERT_EQ(manager->getDataFromSignatureFF(path(c.name + ".der"), path(c.name + ".out")), 0);
            EXPECT_EQ(read(c.name + ".out"), data);
        } else {
            EXPECT_EQ(manager->getDataFromSignatureFF(path(c.name + ".der"), path(c.name + ".out")),
                      status::kNoEmbeddedData);
        }
        // Other data than was signed.
        std::u16string other = base64("other data\n"), sig = base64(signature);
        // Reset so that a failing check is seen to leave it null.
        cert = nullptr;
        EXPECT_EQ(manager->checkSignatureBB(other.data(), other.size(), sig.data(), sig.size(), false, &cert),
                  status::kHashValue);
        EXPECT_EQ(cert, nullptr);
    }

    // The same data signed as PEM text; the page then sends base64 of that text.
    openssl({"cms", "-sign", "-binary", "-outform", "PEM", "-nodetach", "-in", file("data.txt"), "-signer",
             file("signer.pem"), "-inkey", file("signer.key"), "-out", file("pem.txt")});
    // Base64 of PEM text is accepted like base64 of DER.
    std::u16string pem = base64(read("pem.txt"));
    char16_t* out = nullptr;
    size_t count = 0;
    ASSERT_EQ(manager->getDataFromSignatureBB(pem.data(), pem.size(), &out, &count), 0);
    std::string back;
    // out is a new[] buffer of UTF-16 base64 that the caller frees.
    base64DecodeU16(out, count, &back);
    delete[] out;
    EXPECT_EQ(back, data);
    IStlCryptoCert* cert = nullptr;
    EXPECT_EQ(manager->checkSignatureB(pem.data(), pem.size(), false, &cert), 0);
    delete cert;
}

// Signs with types 0 and 1, detached and attached, and checks each signature against its data. It
// then breaks one bit of the signature value and expects kBadSignature and no certificate.
TEST_F(CmsFixture, OwnSignaturesCheckAndFaultsAreReported) {
    const std::string data = "round trip";
    std::u16string text = base64(data);
    for (int type : {0, 1}) {
        for (bool attached : {false, true}) {
            manager->setIncludeData(attached);
            char16_t* out = nullptr;
            size_t count = 0;
            ASSERT_EQ(manager->signBB(text.data(), text.size(), &signer, &out, &count, type), 0);
            IStlCryptoCert* cert = nullptr;
            EXPECT_EQ(manager->checkSignatureBB(text.data(), text.size(), out, count, false, &cert), 0);
            std::unique_ptr<IStlCryptoCert> owned(cert);
            ASSERT_NE(cert, nullptr);
            EXPECT_EQ(commonName(cert), "Signer");
            std::string der;
            base64DecodeU16(out, count, &der);
            delete[] out;
            // A flipped bit of the signature value is a bad signature.
            DerSpan value;
            ASSERT_TRUE(findSpan(der, "30/A0/30/31[2]/30/04", &value));
            // The XOR flips the low bit of the fourth content byte. Lengths stay the same, so the
            // message still parses and only the signature check can fail.
            der[value.contentOffset + 3] ^= 0x01;
            std::u16string broken = base64(der);
            cert = nullptr;
            EXPECT_EQ(manager->checkSignatureBB(text.data(), text.size(), broken.data(), broken.size(), false, &cert),
                      status::kBadSignature)
                << type << attached;
            EXPECT_EQ(cert, nullptr);
        }
    }
}

// Edits a valid openssl signature: the first two cases rewrite byte sequences found in its signed
// attributes, and the third is a SignedData with content but an empty signerInfos set. Each must
// fail with its listed code and leave cert null.
TEST_F(CmsFixture, SignedAttributesMustBindTheContent) {
    write("data.txt", "bound");
    openssl({"cms", "-sign", "-binary", "-outform", "DER", "-nodetach", "-in", file("data.txt"), "-signer",
             file("signer.pem"), "-inkey", file("signer.key"), "-out", file("s.der")});
    const std::string good = read("s.der");
    const std::string contentTypeAttr = std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03\x31\x0B\x06\x09", 15);
    const std::string messageDigestOid = std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 11);
    struct Case {
        const char* name;
        std::string der;
        int expected;
    };
    const Case cases[] = {
        {"content type differs", replaceOnce(good, contentTypeAttr + std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9),
                                             contentTypeAttr + std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9)),
         status::kBadMessage},
        {"no messageDigest", replaceOnce(good, messageDigestOid, std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09\x14", 11)),
         status::kBadMessage},
        {"no SignerInfo", signedData(derb::octets(reinterpret_cast<const uint8_t*>("abc"), 3), ""), status::kNoSigner},
    };
    for (const auto& c : cases) {
        std::u16string text = base64(c.der);
        IStlCryptoCert* cert = nullptr;
        EXPECT_EQ(manager->checkSignatureB(text.data(), text.size(), false, &cert), c.expected) << c.name;
        EXPECT_EQ(cert, nullptr);
    }
    // The unedited message still checks, so the failures above come from the edits.
    std::u16string text = base64(good);
    IStlCryptoCert* cert = nullptr;
    EXPECT_EQ(manager->checkSignatureB(text.data(), text.size(), false, &cert), 0);
    delete cert;
}

// Content in nested constructed OCTET STRINGs (tag 0x24) is joined depth-first: abc, de and f give
// abcdef.
TEST_F(CmsFixture, EmbeddedDataForms) {
    // Data in a constructed OCTET STRING come back joined, chunk headers left out.
    std::string chunked = signedData(
        derb::tlv(0x24, derb::octets(reinterpret_cast<const uint8_t*>("abc"), 3) +
                            derb::tlv(0x24, derb::octets(reinterpret_cast<const uint8_t*>("de"), 2)) +
                            derb::octets(reinterpret_cast<const uint8_t*>("f"), 1)),
        "");
    std::u16string text = base64(chunked);
    char16_t* out = nullptr;
    size_t count = 0;
    ASSERT_EQ(manager->getDataFromSignatureBB(text.data(), text.size(), &out, &count), 0);
    std::string back;
    base64DecodeU16(out, count, &back);
    delete[] out;
    EXPECT_EQ(back, "abcdef");
    // Random text is no signature and carries no data, without an error.
    std::u16string noise = u"bm90IGEgc2lnbmF0dXJl";
    // Preset to true, so a false result shows that the call wrote it.
    bool has = true;
    EXPECT_EQ(manager->checkForDataInSignatureB(noise.data(), noise.size(), &has), 0);
    EXPECT_FALSE(has);
    EXPECT_EQ(manager->getDataFromSignatureFB(noise.data(), noise.size(), utf8ToU16(file("x").c_str())),
              status::kNoEmbeddedData);
}

// Runs three helpers over the same messages. embeddedContentSpan finds content in place only for a
// single primitive OCTET STRING, embeddedContent copies the content, and takeEmbeddedContent moves
// the message into the output. A detached message has no eContent, so none of them finds content.
TEST(EmbeddedContent, TakenFromTheMessageBufferWhenInOnePiece) {
    const auto octets = [](const std::string& s) {
        return derb::octets(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    // Long enough for a multi-byte length, so the content does not start near the front.
    const std::string big(70000, 'x');
    const struct {
        const char* name;
        std::string der;
        bool found;
        bool inPlace;
        std::string content;
    } cases[] = {
        {"primitive", signedData(octets("payload"), ""), true, true, "payload"},
        {"long primitive", signedData(octets(big), derb::tlv(0x30, "")), true, true, big},
        {"empty", signedData(octets(""), ""), true, true, ""},
        {"chunked", signedData(derb::tlv(0x24, octets("ab") + derb::tlv(0x24, octets("c"))), ""), true, false, "abc"},
        {"detached", derb::sequence(derb::oid("1.2.840.113549.1.7.2") +
                                    derb::tlv(0xA0, derb::sequence(std::string("\x02\x01\x01", 3) + derb::tlv(0x31, "") +
                                                                   derb::sequence(derb::oid("1.2.840.113549.1.7.1")) +
                                                                   derb::tlv(0x31, "")))),
         false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t offset = 0, length = 0;
        EXPECT_EQ(embeddedContentSpan(c.der, &offset, &length), c.inPlace);
        if (c.inPlace) {
            EXPECT_EQ(c.der.substr(offset, length), c.content);
        }
        std::string copied;
        EXPECT_EQ(embeddedContent(c.der, &copied), c.found);

        std::string message = c.der;
        const char* buffer = message.data();
        // Preset to a non-empty value, so a found result must replace it.
        std::string taken = "left over";
        EXPECT_EQ(takeEmbeddedContent(std::move(message), &taken), c.found);
        if (!c.found) continue;
        EXPECT_EQ(taken, c.content);
        EXPECT_EQ(taken, copied);
        // One piece: the message's own buffer becomes the content, no second buffer of its size.
        if (c.inPlace && c.content.size() > 15) {
            // std::string may keep a short text inside the object itself, so only contents longer
            // than 15 bytes are expected to reuse the message's heap buffer.
            EXPECT_EQ(taken.data(), buffer);
        }
    }
}

// Three signatures over two-range fragments of a 3000-byte file. Each ByteRange is a start and a
// length, so {0,500} and {600,400} cover bytes 0-499 and 600-999. The second fragment signs other
// bytes, so the check stops there with kBadSignature and returns only the first fragment's
// certificate; once it is removed, both remaining fragments pass.
TEST_F(CmsFixture, CheckSignatureExOverRangesStopsAtTheFirstFailure) {
    std::string document(3000, 'q');
    for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>('A' + i % 23);
    write("doc.bin", document);
    manager->setIncludeData(false);
    // Signs, detached and as type 0, exactly the bytes the ranges will cover, and pairs those
    // ranges with the base64 signature.
    auto fragmentFor = [&](uint64_t a, uint64_t b, const std::string& content) {
        std::u16string text = base64(content);
        char16_t* out = nullptr;
        size_t count = 0;
        EXPECT_EQ(manager->signBB(text.data(), text.size(), &signer, &out, &count, 0), 0);
        SignedFileFragment f{{{0, a}, {a + 100, b}}, std::u16string(out, count)};
        delete[] out;
        return f;
    };
    std::vector<SignedFileFragment> fragments{
        fragmentFor(500, 400, document.substr(0, 500) + document.substr(600, 400)),
        fragmentFor(500, 400, "something else"),
        fragmentFor(10, 10, document.substr(0, 10) + document.substr(110, 10)),
    };
    std::vector<IStlCryptoCert*> certs;
    EXPECT_EQ(manager->checkSignatureEx(utf8ToU16(file("doc.bin").c_str()), fragments, &certs), status::kBadSignature);
    ASSERT_EQ(certs.size(), 1u);
    for (auto* c : certs) delete c;
    certs.clear();
    fragments.erase(fragments.begin() + 1);
    EXPECT_EQ(manager->checkSignatureEx(utf8ToU16(file("doc.bin").c_str()), fragments, &certs), 0);
    EXPECT_EQ(certs.size(), 2u);
    for (auto* c : certs) delete c;
}

// -nocerts leaves every certificate out of the message, so the check must find the signer's
// certificate elsewhere. The second signer's certificate cannot be found, and that check fails
// without returning a certificate.
TEST_F(CmsFixture, SignerCertificateOutsideTheMessage) {
    write("data.txt", "no certificates inside");
    for (const char* who : {"signer", "second"})
        openssl({"cms", "-sign", "-binary", "-nodetach", "-nocerts", "-outform", "DER", "-in", file("data.txt"),
                 "-signer", file(std::string(who) + ".pem"), "-inkey", file(std::string(who) + ".key"), "-out",
                 file(std::string(who) + ".der")});
    // The signer's certificate is in the personal store; the second one is nowhere.
    IStlCryptoCert* cert = nullptr;
    ASSERT_EQ(manager->checkSignatureF(utf8ToU16(file("signer.der").c_str()), false, &cert), 0);
    std::unique_ptr<IStlCryptoCert> owned(cert);
    EXPECT_EQ(commonName(cert), "Signer");
    cert = nullptr;
    EXPECT_NE(manager->checkSignatureF(utf8ToU16(file("second.der").c_str()), false, &cert), 0);
    EXPECT_EQ(cert, nullptr);
}
