// The signature builder's operations against the real soft provider. What it
// signs is checked by independent tools: `openssl dgst -verify` for raw
// signatures, `openssl cms -verify` for CMS messages, and the XML-signature
// verifier of the add-in host tests (xmllint canonical forms, openssl) for
// whole-document and element signatures.

#include <cstdlib>
#include <string>
#include <vector>

#include "../../../standins/softcsp/tests/util.h"
#include "addin/host_interfaces.h"
#include "canonicalize.h"
#include "crypto/cms_messages.h"
#include "crypto/crypto_api.h"
#include "crypto/crypto_context.h"
#include "player/encoding.h"
#include "player/error.h"
#include "signature_builder.h"
#include "signed_info.h"
#include "utf16.h"
#include "xml_exception.h"

using addon_exception::CryptoException;
using addon_exception::TollundException;
using addon_exception::XMLDocException;
using marten_xml::Utf16ToUtf8;
using marten_xml::Utf8ToUtf16;
using softcsp_test::Bytes;
using softcsp_test::run;

namespace {

const std::u16string kProvider = u"" SOFTCSP_DIR "/libcapi20.so";
constexpr int kType = 80;  // GOST R 34.10-2012 256-bit

std::u16string U16(const std::string& utf8) { return Utf8ToUtf16(utf8); }
std::string U8(const std::u16string& text) { return Utf16ToUtf8(text); }

class HeapMemory : public IMemoryManager {
public:
    bool AllocateBlock(void** block, unsigned long size) override {
        *block = std::calloc(size ? size : 1, 1);
        ++allocated;
        return *block != nullptr;
    }
    void FreeBlock(void** block) override {
        std::free(*block);
        *block = nullptr;
        ++freed;
    }
    int allocated = 0, freed = 0;
};

// Two keys of one self-signed certificate each in the user's "MY" store: one
// opens without a PIN, the other only with "1234".
class SignatureOperations : public softcsp_test::SoftcspTest {
protected:
    void SetUp() override {
        SoftcspTest::SetUp();
        for (const char* stem : {"open", "locked"}) {
            makeCert(stem, "gost2012_256", std::string("/CN=Builder ") + stem);
            if (std::string(stem) == "locked") setenv("SOFTCSP_TOOL_PIN", "1234", 1);
            RUN_OK(softcsp_test::toolPath(), "container", "--name", stem, "--key",
                   path(std::string(stem) + ".key"), "--cert", path(std::string(stem) + ".pem"),
                   "--type", "80");
            unsetenv("SOFTCSP_TOOL_PIN");
            RUN_OK(softcsp_test::toolPath(), "add-cert", "--store", "MY", "--cert",
                   path(std::string(stem) + ".pem"), "--container", stem, "--type", "80", "--spec",
                   "exchange");
        }
        open = CertificateText("open");
        locked = CertificateText("locked");
        ASSERT_TRUE(LoadCspLibrary(kProvider));
    }
    void TearDown() override {
        ReleaseCryptoProxyForThread();
        SoftcspTest::TearDown();
    }

    std::u16string CertificateText(const std::string& stem) {
        Bytes der = softcsp_test::certDer(path(stem + ".pem"));
        return U16(player::Base64EncodeBytes(der.data(), der.size()));
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        softcsp_test::writeBytes(path(name), Bytes(bytes.begin(), bytes.end()));
        return path(name);
    }
    // openssl's verdict on a raw signature (base64) over the bytes.
    bool DgstVerifies(const std::string& stem, const std::string& data, const std::u16string& b64) {
        std::string sig = player::Base64Decode(U8(b64));
        run({"openssl", "pkey", "-engine", "gost", "-in", path(stem + ".key"), "-pubout", "-out",
             path(stem + ".pub")});
        int rc = -1;
        std::string out = run({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-verify",
                               path(stem + ".pub"), "-signature", Write("sig", sig),
                               Write("data", data)},
                              &rc);
        return rc == 0 && out.find("Verified OK") != std::string::npos;
    }
    // openssl's verdict on a DER SignedData; the content it recovers for an
    // attached one. `extra` adds options (the detached content, -certfile).
    bool CmsVerifies(const std::string& message, std::vector<std::string> extra = {},
                     std::string* content = nullptr, std::string* log = nullptr) {
        std::vector<std::string> args = {"openssl", "cms", "-verify", "-engine", "gost", "-binary",
                                         "-inform", "DER", "-in", Write("msg.der", message),
                                         "-CAfile", path("open.pem"), "-purpose", "any", "-out",
                                         path("content.out")};
        args.insert(args.end(), extra.begin(), extra.end());
        int rc = -1;
        std::string out = run(args, &rc);
        if (log) *log = out;
        if (content) {
            Bytes b = softcsp_test::readBytes(path("content.out"));
            content->assign(b.begin(), b.end());
        }
        return rc == 0;
    }
    // Certificates a DER SignedData carries, as openssl lists them.
    int CertificatesIn(const std::string& message) {
        std::string out = run({"openssl", "pkcs7", "-inform", "DER", "-in", Write("p7.der", message),
                               "-print_certs", "-noout"});
        int n = 0;
        for (size_t at = 0; (at = out.find("subject=", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::string OpensslHexDigest(const std::string& data) {
        int rc = -1;
        std::string out = run({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-r",
                               Write("digest.in", data)},
                              &rc);
        EXPECT_EQ(rc, 0) << out;
        size_t line = out.rfind('\n', out.size() - 2);
        return out.substr(line == std::string::npos ? 0 : line + 1, 64);
    }
    // The independent XML-signature verifier over a document: its exit code,
    // its output (the Reference URIs or the reason) in `out`.
    bool XmlVerifies(const std::string& document, std::string* out = nullptr) {
        int rc = -1;
        std::string said = run({PYTHON3, XMLDSIG_VERIFY, Write("signed.xml", document)}, &rc);
        if (out) *out = said;
        return rc == 0;
    }

    std::u16string open, locked;
};

TEST_F(SignatureOperations, RawSignaturesVerifyWithOpenssl) {
    const std::string text = "Платёж № 7: 100 руб.";
    {
        Tollund t(u"", u"", open, u"", 0, 0, 1);
        std::u16string sig = t.signText(U16(text));
        // The UTF-8 form is what is signed, and what verifySignature reads.
        EXPECT_TRUE(DgstVerifies("open", text, sig));
        EXPECT_TRUE(t.verifySignature(U16(text), sig, open, kType));
        EXPECT_FALSE(t.verifySignature(U16("Платёж № 7: 900 руб."), sig, open, kType));
        EXPECT_FALSE(t.verifySignature(U16(text), sig, locked, kType));  // another key
    }
    {
        const std::string bytes("\x00\x01\xFF binary\x00", 11);
        Tollund t(u"", u"", locked, u"1234", 0, 0, 1);
        PMemoryRef block(const_cast<char*>(bytes.data()), bytes.size());
        std::u16string sig = t.signBlock(block);
        EXPECT_TRUE(DgstVerifies("locked", bytes, sig));
        EXPECT_FALSE(DgstVerifies("locked", bytes.substr(1), sig));
    }
    // A signed document changed in one attribute, or by one trailing byte, is refused.
    {
        const std::u16string document = u"<Платёж сумма=\"100\"><Кому>Иванову</Кому></Платёж>";
        Tollund t(u"", u"", open, u"", 0, 0, 1);
        std::u16string sig = t.signText(document);
        EXPECT_TRUE(DgstVerifies("open", U8(document), sig));
        EXPECT_TRUE(t.verifySignature(document, sig, open, kType));
        std::u16string changed = document;
        changed.replace(changed.find(u"100"), 3, u"900");
        EXPECT_FALSE(t.verifySignature(changed, sig, open, kType));
        EXPECT_FALSE(t.verifySignature(document + u" ", sig, open, kType));
    }
    // A wrong PIN reaches the provider, which refuses to sign.
    Tollund wrong(u"", u"", locked, u"9999", 0, 0, 1);
    EXPECT_THROW(wrong.signText(u"x"), CryptoException);
    // Texts that a byte-wise cut would make equal sign differently.
    Tollund a(u"", u"", open, u"", 0, 0, 1), b(u"", u"", open, u"", 0, 0, 1);
    const std::u16string cyrillic = u"\u0416", control = u"\u0016";
    std::u16string sig = a.signText(cyrillic);
    EXPECT_TRUE(b.verifySignature(cyrillic, sig, open, kType));
    EXPECT_FALSE(b.verifySignature(control, sig, open, kType));
}

TEST_F(SignatureOperations, DigestsAndCertificateOid) {
    const std::string text = "abc Ж";
    const std::string hex = OpensslHexDigest(text);
    Tollund t(u"", u"", u"", u"", 0, 0, 1);
    EXPECT_EQ(player::Base64Decode(U8(t.hashText(U16(text), u"1.2.643.7.1.1.2.2", kType))), hex);
    const std::string bytes("\x00\xFE\x01", 3);
    Tollund b(u"", u"", u"", u"", 0, 0, 1);
    EXPECT_EQ(player::Base64Decode(U8(b.hashBlock(PMemoryRef(const_cast<char*>(bytes.data()), 3),
                                                  u"1.2.643.7.1.1.2.2", kType))),
              OpensslHexDigest(bytes));
    Tollund unknown(u"", u"", u"", u"", 0, 0, 1);
    EXPECT_THROW(unknown.hashText(u"abc", u"1.2.3", kType), CryptoException);

    // The signature algorithm as openssl reads it from the certificate.
    std::string printed = run({"openssl", "x509", "-in", path("open.pem"), "-noout", "-text"});
    EXPECT_NE(printed.find("GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"), std::string::npos)
        << printed;
    EXPECT_EQ(Tollund::signatureAlgorithmOid(open), u"1.2.643.7.1.1.3.2");
    EXPECT_EQ(Tollund::signatureAlgorithmOid(u"AAAA"), u"");  // base64, not a certificate
    try {
        Tollund::signatureAlgorithmOid(u"not base64!");
        ADD_FAILURE() << "no error";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.id(), 47);
    }
    EXPECT_EQ(Tollund::defaultOidMap, signature_hash_oid_map);
}

TEST_F(SignatureOperations, CmsMessagesVerifyWithOpenssl) {
    const std::string data = "CMS содержимое\x00\x01";
    struct Case {
        const char* name;
        bool detached;
        int32_t inclusion;
        int certificates;
        bool locked;
    } cases[] = {
        {"attached, signer certificate", false, 0x01, 1, false},
        {"detached, signer certificate", true, 0x01, 1, false},
        {"no certificates", false, 0x00, 0, false},
        {"0x10 carries the signer", true, 0x10, 1, false},
        {"bits outside 0x11 ignored", false, 0x0101, 1, false},
        {"PIN-protected key", false, 0x01, 1, true},
        {"PIN-protected key, detached, none", true, 0x00, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tollund t(u"", u"", c.locked ? locked : open, c.locked ? u"1234" : u"", 0, 0, 1);
        std::string message = t.cmsSignToString(data, 77, c.detached, c.inclusion);
        EXPECT_EQ(CertificatesIn(message), c.certificates);
        const std::string stem = c.locked ? "locked" : "open";
        std::vector<std::string> extra = {"-CAfile", path(stem + ".pem")};
        if (c.certificates == 0) extra.insert(extra.end(), {"-certfile", path(stem + ".pem")});
        if (c.detached) extra.insert(extra.end(), {"-content", Write("content.in", data)});
        std::string content, log;
        EXPECT_TRUE(CmsVerifies(message, extra, &content, &log)) << log;
        if (!c.detached) {
            EXPECT_EQ(content, data);
        } else {
            // The detached form carries no content: verifying it alone fails.
            EXPECT_FALSE(CmsVerifies(message, {"-CAfile", path(stem + ".pem")}));
        }
    }

    // The text form: UTF-8 of the text, or the bytes of base64 (data form 128).
    Tollund text(u"", u"", open, u"", 0, 0, 1);
    std::string message = player::Base64Decode(U8(text.cmsSignText(u"Текст", 0, false, 1, 0)));
    std::string content;
    EXPECT_TRUE(CmsVerifies(message, {}, &content));
    EXPECT_EQ(content, "Текст");
    Tollund encoded(u"", u"", open, u"", 0, 0, 1);
    message = player::Base64Decode(U8(encoded.cmsSignText(u"AP8BAg==", 0, false, 1, 128)));
    EXPECT_TRUE(CmsVerifies(message, {}, &content));
    EXPECT_EQ(content, std::string("\x00\xFF\x01\x02", 4));
    Tollund bad(u"", u"", open, u"", 0, 0, 1);
    EXPECT_THROW(bad.cmsSignText(u"AP8BAg", 0, false, 1, 128), CryptoException);

    // The block form: the message block comes from the host's memory manager.
    HeapMemory memory;
    {
        Tollund t(u"", u"", open, u"", 0, 0, 1);
        PMemoryRef block =
            t.cmsSignBlock(PMemoryRef(const_cast<char*>(data.data()), data.size()), &memory, 0,
                           true, 0x01);
        message.assign(static_cast<const char*>(block.data()), block.size());
        void* p = block.data();
        memory.FreeBlock(&p);
    }
    EXPECT_TRUE(CmsVerifies(message, {"-content", Write("content.in", data)}));
    EXPECT_EQ(memory.allocated, memory.freed);

    // A key the store does not hold: the context finds no certificate, and
    // the signer itself, handed another context, no key.
    softcsp_test::SoftcspTest::makeCert("stranger", "gost2012_256", "/CN=Stranger");
    const std::u16string strangerText = CertificateText("stranger");
    Tollund stranger(u"", u"", strangerText, u"", 0, 0, 1);
    try {
        stranger.cmsSignToString(data, 0, false, 1);
        ADD_FAILURE() << "signed without a key";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.provider_code(), 0x80092004u);
    }
    CryptoContext context;
    context.acquire(open, true, u"", 75);
    try {
        cms_sign_to_string(context, data, strangerText, u"", 0, false, 1);
        ADD_FAILURE() << "signed without a key";
    } catch (const player::Error& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_EQ(e.function().toUtf8(), "cms_sign");
    }
}

TEST_F(SignatureOperations, CmsVerification) {
    const std::string data = "проверяемые данные";
    // A message openssl made is verified as well as our own.
    RUN_OK("openssl", "cms", "-sign", "-engine", "gost", "-binary", "-nodetach", "-outform", "DER",
           "-signer", path("open.pem"), "-inkey", path("open.key"), "-md", "md_gost12_256", "-in",
           Write("data.in", data), "-out", path("openssl.der"));
    Bytes theirs = softcsp_test::readBytes(path("openssl.der"));
    Tollund signer(u"", u"", open, u"", 0, 0, 1);
    const std::string ours = signer.cmsSignToString(data, 0, false, 1);
    const std::string detached = Tollund(u"", u"", open, u"", 0, 0, 1).cmsSignToString(data, 0, true, 1);
    auto b64 = [](const std::string& s) { return U16(player::Base64EncodeBytes(s.data(), s.size())); };

    for (const std::string& message : {ours, std::string(theirs.begin(), theirs.end())}) {
        EXPECT_TRUE(Tollund(u"", u"", u"", u"", 0, 0, 1).cmsVerify(b64(message), false, U16(data), kType));
        // Attached content that differs from the data: a plain no.
        EXPECT_FALSE(Tollund(u"", u"", u"", u"", 0, 0, 1)
                         .cmsVerify(b64(message), false, U16(data + "!"), kType));
    }
    EXPECT_TRUE(Tollund(u"", u"", u"", u"", 0, 0, 1).cmsVerify(b64(detached), true, U16(data), kType));
    // Detached over other data: the provider refuses the signature.
    EXPECT_THROW(Tollund(u"", u"", u"", u"", 0, 0, 1).cmsVerify(b64(detached), true, u"x", kType),
                 player::Error);
    EXPECT_THROW(Tollund(u"", u"", u"", u"", 0, 0, 1).cmsVerify(u"AB", true, u"x", kType),
                 CryptoException);

    // The block form names the signer and refuses other content.
    player::shared::ByteArray who;
    PMemoryRef message(const_cast<char*>(ours.data()), ours.size());
    PMemoryRef same(const_cast<char*>(data.data()), data.size());
    EXPECT_TRUE(Tollund(u"", u"", u"", u"", 0, 0, 1).cmsVerifyBlock(message, false, same, &who, kType));
    Bytes der = softcsp_test::certDer(path("open.pem"));
    EXPECT_EQ(Bytes(who.data(), who.data() + who.size()), der);
    std::string changed = data;
    changed[0] ^= 1;
    PMemoryRef other(const_cast<char*>(changed.data()), changed.size());
    try {
        Tollund(u"", u"", u"", u"", 0, 0, 1).cmsVerifyBlock(message, false, other, &who, kType);
        ADD_FAILURE() << "changed content accepted";
    } catch (const player::Error& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code()), 0x80090006u);
    }
    EXPECT_EQ(who.size(), 0u);
}

// ---- XML signatures ------------------------------------------------------------

const char kWsse[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

// The signature placed as the last child of the document element.
std::string Place(const std::string& document, const std::u16string& signature) {
    size_t end = document.rfind("</");
    return document.substr(0, end) + U8(signature) + document.substr(end);
}

TEST_F(SignatureOperations, WholeDocumentSignatureVerifies) {
    const std::string document =
        "<p:Doc xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" Id=\"d\"><!-- note --><p:a q:x=\"1\">"
        "Сумма &amp; НДС</p:a><b><![CDATA[<c/>]]></b></p:Doc>";
    Tollund t(U16(document), u"a", open, u"", 1, 1, 1);
    std::u16string signature = t.buildSignature();
    EXPECT_NE(signature.find(u"<Reference URI=\"\">"), std::u16string::npos) << U8(signature);
    // The digest covers the whole document, not the element that was looked up.
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16Document(U16(document)));
    const std::string whole = marten_xmlsig::CanonicalDocument(h.doc());
    EXPECT_EQ(whole.find("<!--"), std::string::npos);
    EXPECT_EQ(whole.compare(0, 7, "<p:Doc "), 0) << whole;

    const std::string signed_ = Place(document, signature);
    std::string said;
    EXPECT_TRUE(XmlVerifies(signed_, &said)) << said;
    EXPECT_NE(said.find("''"), std::string::npos) << said;
    // Every part of the document is covered, the element named or not.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"Сумма", "Сумма 2"}, {"<c/>", "<d/>"}, {"Id=\"d\"", "Id=\"e\""},
             {"q:x=\"1\"", "q:x=\"2\""}}) {
        std::string changed = signed_;
        changed.replace(changed.find(from), from.size(), to);
        EXPECT_FALSE(XmlVerifies(changed, &said)) << from;
        EXPECT_NE(said.find("DigestValue"), std::string::npos) << said;
    }
    // Comments are not signed.
    std::string commented = signed_;
    commented.replace(commented.find("note"), 4, "other");
    EXPECT_TRUE(XmlVerifies(commented, &said)) << said;

    // The element looked up must still exist; it needs no Id.
    Tollund missing(U16(document), u"zz", open, u"", 1, 1, 1);
    EXPECT_THROW(missing.buildSignature(), TollundException);
    Tollund plain(U16("<r><a/></r>"), u"a", open, u"", 1, 1, 1);
    EXPECT_TRUE(XmlVerifies(Place("<r><a/></r>", plain.buildSignature()), &said)) << said;
}

TEST_F(SignatureOperations, ElementSignatureThroughEverySignatureCall) {
    const std::string document =
        "<r xmlns:wsse=\"" + std::string(kWsse) +
        "\"><Doc Id=\"body7\"><v>1</v></Doc>"
        "<wsse:BinarySecurityToken Id=\"SenderCertificate\">" + U8(open) +
        "</wsse:BinarySecurityToken></r>";
    // buildSignature and getSignature (createSignature through the virtual
    // table) write the same element over the element's own Id.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        Tollund t(U16(document), u"Doc", open, u"", 0, call == 2 ? 1 : 0, 1);
        std::u16string signature = call == 0 ? t.buildSignature() : call == 1 ? t.getSignature()
                                                                             : t.createSignature();
        std::string said;
        EXPECT_TRUE(XmlVerifies(Place(document, signature), &said)) << said;
        EXPECT_NE(said.find("'#body7'"), std::string::npos) << said;
        // One object, one signature.
        try {
            t.buildSignature();
            ADD_FAILURE() << "second signature";
        } catch (const XMLDocException& e) {
            EXPECT_EQ(e.id(), 5);
        }
    }
    // createSignature opens the key without the object's PIN.
    Tollund withPin(U16(document), u"Doc", locked, u"1234", 0, 1, 1);
    EXPECT_FALSE(withPin.buildSignature().empty());
    Tollund noPin(U16(document), u"Doc", locked, u"1234", 0, 1, 1);
    EXPECT_THROW(noPin.createSignature(), CryptoException);
    // A document that does not parse is reported after the key was opened.
    Tollund broken(u"<r>", u"r", open, u"", 0, 0, 1);
    try {
        broken.getSignature();
        ADD_FAILURE() << "no error";
    } catch (const TollundException& e) {
        EXPECT_EQ(e.code(), 3);
    }
}

TEST(SignatureBuilderText, SignedInfoText) {
    Tollund element(u"", u"", u"", u"", 0, 0, 1);
    const std::u16string text = element.signedInfoText(u"ZGlnZXN0");
    // The component's SignedInfo method writes the same text.
    EXPECT_EQ(text, BuildSignedInfo(u"ZGlnZXN0"));
    EXPECT_EQ(U8(text),
              "<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><CanonicalizationMethod "
              "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/><SignatureMethod "
              "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411\"/>"
              "<Reference URI=\"#body\"><Transforms><Transform "
              "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/><Transform "
              "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></Transforms><DigestMethod "
              "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#gostr3411\"/>"
              "<DigestValue>ZGlnZXN0</DigestValue></Reference></SignedInfo>");
    Tollund whole(u"", u"", u"", u"", 1, 0, 1);
    std::u16string wholeText = whole.signedInfoText(u"<&>");
    EXPECT_NE(wholeText.find(u"<Reference URI=\"\">"), std::u16string::npos);
    // The value is text, never markup.
    EXPECT_NE(wholeText.find(u"<DigestValue>&lt;&amp;&gt;</DigestValue>"), std::u16string::npos);

    // buildReference: attributes in order, Transforms only when there are any.
    XMLDocHolder holder;
    holder.createDocument();
    XMLNodeRef reference = element.buildReference(holder, {{"Id", "r1"}, {"URI", "#x"}}, "dv",
                                                  "urn:digest", {});
    holder.setRoot(reference);
    EXPECT_EQ(U8(serializeNodeUtf16(holder, reference)),
              "<Reference Id=\"r1\" URI=\"#x\"><DigestMethod Algorithm=\"urn:digest\"/>"
              "<DigestValue>dv</DigestValue></Reference>");
}

}  // namespace
