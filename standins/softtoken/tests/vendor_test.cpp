// Vendor functions of both personalities, checked by openssl: requests,
// CAdES-BES messages, message parsing and verification, certificate
// descriptions, module buffers.
#include "p11.h"

using namespace p11test;

namespace {

struct Personality {
  const char* file;
  const char* csr;
  const char* freeBuffer;
  bool cades;  // exports the functions looked up by name in the second module
};

const Personality kPersonalities[] = {
    {"librtpkcs11ecp.so", "C_EX_CreateCSR", "C_EX_FreeBuffer", false},
    {"libjcPKCS11-2.so", "createCSR", "freeBuffer", true},
};

void PrintTo(const Personality& p, std::ostream* os) { *os << p.file; }

std::string modulePath(const char* file) { return std::string(SOFTTOKEN_DIR) + "/" + file; }

class VendorTest : public ::testing::TestWithParam<Personality> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(initialize(m), CKR_OK);
    s = setUpToken(m);
    createCsr = m.fn<softtoken_create_csr_fn>(GetParam().csr);
    freeBuffer = m.fn<softtoken_free_buffer_fn>(GetParam().freeBuffer);
    ASSERT_TRUE(createCsr && freeBuffer);
  }

  // Runs the request function with name/value lists; the DER request on success.
  CK_RV request(const KeyPair& kp, std::vector<const char*> subject, std::vector<const char*> exts, Bytes& der) {
    CK_BYTE_PTR out = nullptr;
    CK_ULONG len = 0;
    CK_RV rv = createCsr(s, kp.pub, (CK_CHAR_PTR*)subject.data(), subject.size(), &out, &len, kp.priv, nullptr, 0,
                         (CK_CHAR_PTR*)exts.data(), exts.size());
    if (rv == CKR_OK) {
      der.assign(out, out + len);
      EXPECT_EQ(freeBuffer(out), CKR_OK);
    }
    return rv;
  }

  CK_OBJECT_HANDLE certify(const KeyPair& kp, const std::string& label) {
    return p11test::certify(m, s, tmp, GetParam().csr, GetParam().freeBuffer, kp, label);
  }

  TempDir tmp;
  Module m{modulePath(GetParam().file)};
  CK_SESSION_HANDLE s = 0;
  softtoken_create_csr_fn createCsr = nullptr;
  softtoken_free_buffer_fn freeBuffer = nullptr;
};

TEST_P(VendorTest, ExportsTheNamesOfItsPersonality) {
  const bool jc = GetParam().cades;
  const std::pair<const char*, bool> names[] = {
      {"C_EX_CreateCSR", !jc},   {"C_EX_PKCS7Sign", !jc}, {"C_EX_FreeBuffer", !jc}, {"createCSR", jc},
      {"pkcs7Sign", jc},         {"freeBuffer", jc},      {"getCertificateInfoEx", jc},
      {"cadesBesSign", jc},      {"cadesBesParse", jc},   {"pkcs7Verify", jc},
      {"C_GetFunctionList", true}, {"C_GenerateKeyPair", true}, {"C_WaitForSlotEvent", true},
  };
  for (auto& [name, present] : names) EXPECT_EQ(m.symbol(name) != nullptr, present) << name;
  auto pkcs7Sign = m.fn<softtoken_pkcs7_sign_fn>(jc ? "pkcs7Sign" : "C_EX_PKCS7Sign");
  CK_BYTE_PTR out = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(pkcs7Sign(s, nullptr, 0, 0, &out, &len, 0, nullptr, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_P(VendorTest, RequestIsSignedByTheTokenKeyAndCarriesSubjectAndExtensions) {
  for (bool is512 : {false, true}) {
    SCOPED_TRACE(is512 ? "512" : "256");
    KeyPair kp = generate(m, s, is512, is512 ? "pair512" : "pair256");
    Bytes der;
    ASSERT_EQ(request(kp, {"CN", "Иван Петров", "O", "Рога и копыта", "C", "RU", "2.5.4.4", "Петров"},
                      {"keyUsage", "critical,digitalSignature,nonRepudiation", "extendedKeyUsage",
                       "clientAuth,emailProtection", "subjectAltName", "email:ivan@example.test"},
                      der),
              CKR_OK);
    writeBytes(tmp.path("req.der"), der);
    int rc = -1;
    std::string out = run({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", tmp.path("req.der"),
                           "-verify", "-noout", "-text", "-nameopt", "utf8,sep_comma_plus_space"},
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CN=Иван Петров, O=Рога и копыта, C=RU, SN=Петров"), std::string::npos) << out;
    EXPECT_NE(out.find(is512 ? "GOST R 34.10-2012 with 512 bit modulus" : "GOST R 34.10-2012 with 256 bit modulus"),
              std::string::npos) << out;
    EXPECT_NE(out.find("X509v3 Key Usage: critical"), std::string::npos);
    EXPECT_NE(out.find("Digital Signature, Non Repudiation"), std::string::npos);
    EXPECT_NE(out.find("TLS Web Client Authentication, E-mail Protection"), std::string::npos);
    EXPECT_NE(out.find("email:ivan@example.test"), std::string::npos);
    // the request's key is the token's public key
    Bytes pubValue = attribute(m, s, kp.pub, CKA_VALUE);
    RUN_OK("openssl", "req", "-engine", "gost", "-inform", "DER", "-in", tmp.path("req.der"), "-pubkey", "-noout",
           "-out", tmp.path("req.pub"));
    // SubjectPublicKeyInfo ends with the key's octet string, X||Y little-endian
    RUN_OK("openssl", "pkey", "-engine", "gost", "-pubin", "-in", tmp.path("req.pub"), "-outform", "DER", "-out",
           tmp.path("req.pub.der"));
    Bytes spki = readBytes(tmp.path("req.pub.der"));
    ASSERT_GT(spki.size(), pubValue.size());
    EXPECT_EQ(Bytes(spki.end() - pubValue.size(), spki.end()), pubValue);
  }
}

TEST_P(VendorTest, RequestErrors) {
  KeyPair a = generate(m, s, false, "a");
  KeyPair b = generate(m, s, false, "b");
  Bytes der;
  const struct {
    const char* what;
    KeyPair keys;
    std::vector<const char*> subject, exts;
    CK_RV rv;
  } cases[] = {
      {"odd subject list", a, {"CN"}, {}, CKR_ARGUMENTS_BAD},
      {"unknown attribute", a, {"notAnAttribute", "x"}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"bad extension", a, {"CN", "x"}, {"keyUsage", "notAUsage"}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"keys of two pairs", {a.pub, b.priv}, {"CN", "x"}, {}, CKR_KEY_HANDLE_INVALID},
      {"public key as private", {a.pub, a.pub}, {"CN", "x"}, {}, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.keys, c.subject, c.exts, der), c.rv) << c.what;
  ASSERT_EQ(m->C_Logout(s), CKR_OK);
  EXPECT_EQ(request(a, {"CN", "x"}, {}, der), CKR_USER_NOT_LOGGED_IN);
  // only buffers the module handed out are released
  uint8_t own[4];
  EXPECT_EQ(freeBuffer(own), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(freeBuffer(nullptr), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Personalities, VendorTest, ::testing::ValuesIn(kPersonalities),
                         [](const auto& info) { return std::string(info.param.cades ? "jc" : "rt"); });

class CadesTest : public VendorTest {
 protected:
  void SetUp() override {
    VendorTest::SetUp();
    makeCa(tmp);
    sign = m.fn<softtoken_cades_sign_fn>("cadesBesSign");
    parse = m.fn<softtoken_cades_parse_fn>("cadesBesParse");
    verify = m.fn<softtoken_pkcs7_verify_fn>("pkcs7Verify");
    info = m.fn<softtoken_certificate_info_fn>("getCertificateInfoEx");
    ASSERT_TRUE(sign && parse && verify && info);
  }

  Bytes cades(CK_OBJECT_HANDLE cert, CK_OBJECT_HANDLE key, const std::string& data, CK_ULONG flags) {
    CK_BYTE_PTR out = nullptr;
    CK_ULONG len = 0;
    EXPECT_EQ(sign(s, (CK_BYTE_PTR)data.data(), data.size(), cert, &out, &len, key, nullptr, 0, flags), CKR_OK);
    Bytes der(out, out + len);
    freeBuffer(out);
    return der;
  }

  softtoken_cades_sign_fn sign = nullptr;
  softtoken_cades_parse_fn parse = nullptr;
  softtoken_pkcs7_verify_fn verify = nullptr;
  softtoken_certificate_info_fn info = nullptr;
};

TEST_P(CadesTest, SignsAttachedAndDetachedMessagesOpensslAccepts) {
  const std::string data = "payload, данные\n\x01\x02";
  writeBytes(tmp.path("data"), Bytes(data.begin(), data.end()));
  for (bool is512 : {false, true}) {
    SCOPED_TRACE(is512 ? "512" : "256");
    std::string label = is512 ? "signer512" : "signer256";
    KeyPair kp = generate(m, s, is512, label);
    CK_OBJECT_HANDLE cert = certify(kp, label);
    Bytes attached = cades(cert, kp.priv, data, 4);
    writeBytes(tmp.path("attached.der"), attached);
    RUN_OK("openssl", "cms", "-verify", "-engine", "gost", "-cades", "-binary", "-inform", "DER", "-in",
           tmp.path("attached.der"), "-CAfile", tmp.path("ca.pem"), "-out", tmp.path("content"));
    EXPECT_EQ(readBytes(tmp.path("content")), Bytes(data.begin(), data.end()));
    Bytes detached = cades(cert, kp.priv, data, 5);
    writeBytes(tmp.path("detached.der"), detached);
    RUN_OK("openssl", "cms", "-verify", "-engine", "gost", "-cades", "-binary", "-inform", "DER", "-in",
           tmp.path("detached.der"), "-content", tmp.path("data"), "-CAfile", tmp.path("ca.pem"), "-out",
           "/dev/null");
    int rc = -1;
    writeBytes(tmp.path("other"), Bytes{'x'});
    run({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", tmp.path("detached.der"),
         "-content", tmp.path("other"), "-CAfile", tmp.path("ca.pem"), "-out", "/dev/null"},
        &rc);
    EXPECT_NE(rc, 0);
    // the module's own check agrees
    EXPECT_EQ(verify(attached.data(), attached.size(), nullptr, 0), CKR_OK);
    EXPECT_EQ(verify(detached.data(), detached.size(), (CK_BYTE_PTR)data.data(), data.size()), CKR_OK);
    EXPECT_EQ(verify(detached.data(), detached.size(), (CK_BYTE_PTR) "x", 1), CKR_SIGNATURE_INVALID);
  }
}

TEST_P(CadesTest, SignErrors) {
  KeyPair a = generate(m, s, false, "a");
  KeyPair b = generate(m, s, false, "b");
  CK_OBJECT_HANDLE certA = certify(a, "a");
  // the module fills in what the certificate says
  Bytes subject = attribute(m, s, certA, CKA_SUBJECT), issuer = attribute(m, s, certA, CKA_ISSUER);
  std::string cn = "Holder a", ca = "Soft Token Test CA";
  EXPECT_NE(std::search(subject.begin(), subject.end(), cn.begin(), cn.end()), subject.end());
  EXPECT_NE(std::search(issuer.begin(), issuer.end(), ca.begin(), ca.end()), issuer.end());
  EXPECT_EQ(attribute(m, s, certA, CKA_SERIAL_NUMBER).at(0), 0x02);
  CK_BYTE_PTR out = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(sign(s, (CK_BYTE_PTR) "x", 1, certA, &out, &len, b.priv, nullptr, 0, 4), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(sign(s, (CK_BYTE_PTR) "x", 1, a.pub, &out, &len, a.priv, nullptr, 0, 4), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(sign(s + 100, (CK_BYTE_PTR) "x", 1, certA, &out, &len, a.priv, nullptr, 0, 4),
            CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(m->C_Logout(s), CKR_OK);
  EXPECT_EQ(sign(s, (CK_BYTE_PTR) "x", 1, certA, &out, &len, a.priv, nullptr, 0, 4), CKR_USER_NOT_LOGGED_IN);
}

TEST_P(CadesTest, ParsesEachSignerAndVerifiesOpensslSignatures) {
  // two signers made by openssl alone
  for (const char* who : {"one", "two"}) {
    RUN_OK("openssl", "req", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
           "-keyout", tmp.path(std::string(who) + ".key"), "-out", tmp.path(std::string(who) + ".csr"), "-subj",
           std::string("/CN=") + who);
    issue(tmp, tmp.path(std::string(who) + ".csr"), tmp.path(std::string(who) + ".pem"));
  }
  writeBytes(tmp.path("data"), Bytes{'a', 'b', 'c'});
  RUN_OK("openssl", "cms", "-sign", "-engine", "gost", "-binary", "-nodetach", "-in", tmp.path("data"), "-signer",
         tmp.path("one.pem"), "-inkey", tmp.path("one.key"), "-signer", tmp.path("two.pem"), "-inkey",
         tmp.path("two.key"), "-outform", "DER", "-out", tmp.path("two.der"));
  Bytes msg = readBytes(tmp.path("two.der"));
  softtoken_parse_result* rec = nullptr;
  ASSERT_EQ(parse(msg.data(), msg.size(), &rec), CKR_OK);
  ASSERT_EQ(rec->count, 2u);
  const Bytes certs[] = {pemToDer(tmp.path("one.pem")), pemToDer(tmp.path("two.pem"))};
  for (CK_ULONG i = 0; i < rec->count; ++i) {
    const auto& e = rec->entries[i];
    EXPECT_EQ(Bytes(e.certificate, e.certificate + e.certificate_len), certs[i]) << i;
    EXPECT_EQ(verify(e.signature, e.signature_len, nullptr, 0), CKR_OK) << i;
    // each entry is a message of its own signer alone
    writeBytes(tmp.path("entry.der"), Bytes(e.signature, e.signature + e.signature_len));
    std::string out = run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", tmp.path("entry.der")});
    EXPECT_EQ(out.find(i == 0 ? "CN=two" : "CN=one", out.find("signerInfos")), std::string::npos) << out;
  }
  EXPECT_EQ(freeBuffer(reinterpret_cast<CK_BYTE_PTR>(rec)), CKR_OK);
  EXPECT_EQ(verify(msg.data(), msg.size(), nullptr, 0), CKR_OK);
  // a changed byte of the content makes the signatures invalid
  Bytes changed = msg;
  auto at = std::search(changed.begin(), changed.end(), std::begin("abc"), std::end("abc") - 1);
  ASSERT_NE(at, changed.end());
  *at = 'X';
  EXPECT_EQ(verify(changed.data(), changed.size(), nullptr, 0), CKR_SIGNATURE_INVALID);
  Bytes junk{0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(verify(junk.data(), junk.size(), nullptr, 0), CKR_DATA_INVALID);
  EXPECT_EQ(parse(junk.data(), junk.size(), &rec), CKR_DATA_INVALID);
}

TEST_P(CadesTest, CertificateDescriptionNamesSerialAndSubject) {
  RUN_OK("openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
         "-keyout", tmp.path("k.pem"), "-out", tmp.path("c.pem"), "-utf8", "-subj", "/CN=Пётр\\\\Иванов/O=Org",
         "-set_serial", "0x0a1b2c3d", "-days", "2");
  Bytes der = pemToDer(tmp.path("c.pem"));
  CK_CHAR_PTR text = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(info(der.data(), der.size(), &text, &len), CKR_OK);
  std::string desc(reinterpret_cast<char*>(text), len);
  freeBuffer(text);
  EXPECT_NE(desc.find("Serial Number: 0a:1b:2c:3d\n"), std::string::npos) << desc;
  // one RDN a line, indented alike; bytes outside ASCII and the backslash escaped
  EXPECT_NE(desc.find("Subject:\n        CN=\\D0\\9F\\D1\\91\\D1\\82\\D1\\80\\5C\\D0\\98\\D0\\B2\\D0\\B0\\D0\\BD"
                      "\\D0\\BE\\D0\\B2\n        O=Org\n    Issuer:"),
            std::string::npos)
      << desc;
  Bytes junk{1, 2, 3};
  EXPECT_EQ(info(junk.data(), junk.size(), &text, &len), CKR_DATA_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Jc, CadesTest, ::testing::Values(kPersonalities[1]),
                         [](const auto&) { return std::string("jc"); });

}  // namespace
