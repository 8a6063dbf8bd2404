// CMS messages made and read by the soft provider, checked against
// `openssl cms` with the GOST engine.
#include "util.h"

#include <cstdio>

using namespace softcsp_test;

namespace {

// The encoding type pair passed to the message and certificate calls below.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Attribute OID that must appear exactly once among the signed attributes of the -cades case and
// not at all in the other cases.
const char* kSigningCertV2 = "1.2.840.113549.1.9.16.2.47";

// One key size: the openssl key algorithm used by makeCert, the provider type the tool writes for
// the container and the store link, and the digest OID used when signing with that key.
struct KeyKind {
  const char* alg;
  DWORD provType;
  const char* digest;
};
const KeyKind k256{"gost2012_256", 80, "1.2.643.7.1.1.2.2"};
const KeyKind k512{"gost2012_512", 81, "1.2.643.7.1.1.2.3"};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Appends b to a copy of a; used to join two PEM files into one CA file.
Bytes cat2(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Size query, then fetch. The first call, with a null buffer, reports the length; the second fills
// the buffer and may report a smaller length, hence the resize. Any failure yields an empty
// vector, so an empty result can mean a failed query or an empty value, and callers assert
// non-empty where that matters.
Bytes getParam(HCRYPTMSG h, DWORD param, DWORD index = 0) {
  DWORD n = 0;
  if (!CryptMsgGetParam(h, param, index, nullptr, &n)) return Bytes();
  Bytes b(n);
  if (!CryptMsgGetParam(h, param, index, b.data(), &n)) return Bytes();
  b.resize(n);
  return b;
}

// Starts at 0xFFFFFFFF, so a failed query also shows up as a wrong value in the caller's
// comparison, besides the EXPECT here.
DWORD getDword(HCRYPTMSG h, DWORD param) {
  DWORD v = 0xFFFFFFFF, n = sizeof v;
  EXPECT_TRUE(CryptMsgGetParam(h, param, 0, &v, &n)) << std::hex << GetLastError();
  return v;
}

// Lists attribute OIDs in their stored order; a null attribute block gives an empty list.
std::vector<std::string> attrOids(const CRYPT_ATTRIBUTES* a) {
  std::vector<std::string> out;
  for (DWORD i = 0; a && i < a->cAttr; ++i) out.push_back(a->rgAttr[i].pszObjId);
  return out;
}

struct Collected {
  Bytes bytes;
  bool final = false;
};
// Stream callback for the decoders: appends each piece of content and keeps final set once any
// call has passed it.
BOOL collect(const void* arg, BYTE* p, DWORD n, BOOL final) {
  auto* c = static_cast<Collected*>(const_cast<void*>(arg));
  c->bytes.insert(c->bytes.end(), p, p + n);
  c->final = c->final || final;
  return TRUE;
}

class MsgTest : public SoftcspTest {
 protected:
  // Frees the duplicated contexts kept by signer() before the base fixture's teardown runs.
  void TearDown() override {
    for (auto c : certs_) CertFreeCertificateContext(c);
    SoftcspTest::TearDown();
  }
  // A key container with its certificate installed in "MY"; the store copy.
  PCCERT_CONTEXT signer(const std::string& stem, const KeyKind& k) {
    makeCert(stem, k.alg, "/CN=" + stem);
    int rc = -1;
    std::string out = run({toolPath(), "container", "--name", stem, "--key", path(stem + ".key"), "--cert",
                           path(stem + ".pem"), "--type", std::to_string(k.provType)}, &rc);
    EXPECT_EQ(rc, 0) << out;
    out = run({toolPath(), "add-cert", "--store", "MY", "--cert", path(stem + ".pem"), "--container", stem, "--type",
               std::to_string(k.provType)}, &rc);
    EXPECT_EQ(rc, 0) << out;
    Bytes der = certDer(path(stem + ".pem"));
    // Scans "MY" for the entry whose encoding equals the freshly made certificate. Each
    // enumeration step frees the context passed in, so the match is duplicated first, then its own
    // reference is released and the store closed.
    HCERTSTORE s = CertOpenSystemStoreW(0, L"MY");
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr)
      if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der) break;
    PCCERT_CONTEXT found = c ? CertDuplicateCertificateContext(c) : nullptr;
    if (c) CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    // A missing certificate fails the test but still returns null, so callers check the result
    // before using it.
    EXPECT_NE(found, nullptr);
    if (found) certs_.push_back(found);
    return found;
  }

  // The current UTC time, encoded as a signingTime attribute value, with a size query before the
  // real encode.
  Bytes signingTimeValue() {
    FILETIME ft;
    SYSTEMTIME st;
    GetSystemTime(&st);
    SystemTimeToFileTime(&st, &ft);
    DWORD n = 0;
    EXPECT_TRUE(CryptEncodeObject(kEnc, szOID_RSA_signingTime, &ft, nullptr, &n));
    Bytes b(n);
    EXPECT_TRUE(CryptEncodeObject(kEnc, szOID_RSA_signingTime, &ft, b.data(), &n));
    b.resize(n);
    return b;
  }

  // Signs one block with CryptSignMessage, asking for the size first. The signing time is encoded
  // on every call but attached only when withTime is set. withCert decides whether the signer's
  // certificate travels in the message. rgpMsgCert points at the parameter itself, which lives for
  // the whole call.
  Bytes sign(PCCERT_CONTEXT cert, const KeyKind& k, const Bytes& data, bool detached, bool withTime,
             bool withCert = true) {
    Bytes timeValue = signingTimeValue();
    CRYPT_ATTR_BLOB v{static_cast<DWORD>(timeValue.size()), timeValue.data()};
    CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(szOID_RSA_signingTime), 1, &v};
    CRYPT_SIGN_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = kEnc;
    p.pSigningCert = cert;
    p.HashAlgorithm.pszObjId = const_cast<LPSTR>(k.digest);
    p.cMsgCert = withCert ? 1 : 0;
    p.rgpMsgCert = &cert;
    if (withTime) {
      p.cAuthAttr = 1;
      p.rgAuthAttr = &attr;
    }
    const BYTE* blocks[] = {data.data()};
    DWORD sizes[] = {static_cast<DWORD>(data.size())};
    DWORD n = 0;
    EXPECT_TRUE(CryptSignMessage(&p, detached, 1, blocks, sizes, nullptr, &n)) << std::hex << GetLastError();
    Bytes out(n);
    EXPECT_TRUE(CryptSignMessage(&p, detached, 1, blocks, sizes, out.data(), &n)) << std::hex << GetLastError();
    out.resize(n);
    return out;
  }

  // `openssl cms -verify` of a DER message; returns the content it printed.
  std::string opensslVerify(const std::string& msg, const std::string& ca, const std::string& content,
                            int* rc) {
    // -binary keeps the content byte for byte. The content file is passed with -content only for
    // detached messages, where the caller gives a non-empty path.
    std::vector<std::string> a = {"openssl", "cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", msg,
                                  "-CAfile", ca, "-binary", "-out", path("verified.out")};
    if (!content.empty()) {
      a.push_back("-content");
      a.push_back(content);
    }
    std::string out = run(a, rc);
    Bytes v = readBytes(path("verified.out"));
    // On success, the verified content read back from the output file; otherwise, the tool's
    // output, for the failure message.
    return *rc == 0 ? std::string(v.begin(), v.end()) : out;
  }

  std::vector<PCCERT_CONTEXT> certs_;
};

// Each key size signs both attached and detached. The raw content appears in the message bytes
// only when attached. OpenSSL, given the signer's own certificate as its CA file, must print the
// content back unchanged.
TEST_F(MsgTest, SignedMessagesVerifyWithOpenssl) {
  const Bytes data = bytesOf("Signed content: attached and detached, two key sizes.\n");
  writeBytes(path("data"), data);
  for (const KeyKind* k : {&k256, &k512}) {
    SCOPED_TRACE(k->alg);
    PCCERT_CONTEXT cert = signer(std::string("signer_") + k->alg, *k);
    ASSERT_NE(cert, nullptr);
    std::string ca = path(std::string("signer_") + k->alg + ".pem");
    for (bool detached : {false, true}) {
      SCOPED_TRACE(detached ? "detached" : "attached");
      Bytes msg = sign(cert, *k, data, detached, true);
      ASSERT_FALSE(msg.empty());
      EXPECT_EQ(contains(msg, data), !detached);
      writeBytes(path("msg.der"), msg);
      int rc = -1;
      std::string out = opensslVerify(path("msg.der"), ca, detached ? path("data") : "", &rc);
      ASSERT_EQ(rc, 0) << out;
      EXPECT_EQ(out, std::string(data.begin(), data.end()));
      // OpenSSL sees the signing time among the signed attributes.
      out = run({"openssl", "cms", "-cmsout", "-print", "-engine", "gost", "-inform", "DER", "-in", path("msg.der")});
      EXPECT_NE(out.find("signingTime"), std::string::npos) << out;
      EXPECT_NE(out.find("messageDigest"), std::string::npos);
    }
  }
}

// Messages made by openssl cms -sign in four shapes, read here three ways: through the simple
// verify functions, through the low-level message functions and their parameters, and through a
// streaming decoder fed 7 bytes at a time.
TEST_F(MsgTest, OpensslSignaturesVerifyAndDecode) {
  PCCERT_CONTEXT cert = signer("osigner", k256);
  ASSERT_NE(cert, nullptr);
  const Bytes data = bytesOf("made by openssl cms -sign");
  writeBytes(path("data"), data);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool detached;
    bool cades;
  };
  // -stream gives an indefinite-length BER encoding. The empty option list leaves out -nodetach
  // and so gives a detached signature.
  const Case cases[] = {{"plain", {"-nodetach"}, false, false},
                        {"cades", {"-nodetach", "-cades"}, false, true},
                        {"streamed BER", {"-nodetach", "-stream"}, false, false},
                        {"detached", {}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = {"openssl", "cms", "-sign", "-engine", "gost", "-binary", "-in", path("data"),
                                  "-signer", path("osigner.pem"), "-inkey", path("osigner.key"), "-outform",
                                  "DER", "-out", path("o.der"), "-md", "md_gost12_256"};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    RUN_OK(a);
    Bytes msg = readBytes(path("o.der"));
    // No provider and no signer callback, so the signer certificate must come from the message
    // itself.
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
    PCCERT_CONTEXT who = nullptr;
    if (c.detached) {
      const BYTE* blocks[] = {data.data()};
      DWORD sizes[] = {static_cast<DWORD>(data.size())};
      ASSERT_TRUE(CryptVerifyDetachedMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), 1, blocks,
                                                      sizes, &who))
          << std::hex << GetLastError();
    } else {
      // A size query that asks for no signer, then the real call that also returns the signer's
      // certificate, which this test frees.
      DWORD n = 0;
      ASSERT_TRUE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n,
                                              nullptr))
          << std::hex << GetLastError();
      Bytes out(n);
      ASSERT_TRUE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), out.data(), &n,
                                              &who));
      out.resize(n);
      EXPECT_EQ(out, data);
    }
    ASSERT_NE(who, nullptr);
    EXPECT_EQ(Bytes(who->pbCertEncoded, who->pbCertEncoded + who->cbCertEncoded),
              Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    CertFreeCertificateContext(who);

    // The same message through the message functions.
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE)) << std::hex << GetLastError();
    if (c.detached) {
      ASSERT_TRUE(CryptMsgUpdate(h, data.data(), static_cast<DWORD>(data.size()), TRUE));
    }
    EXPECT_EQ(getDword(h, CMSG_TYPE_PARAM), CMSG_SIGNED);
    EXPECT_EQ(getDword(h, CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_EQ(getDword(h, CMSG_CERT_COUNT_PARAM), 1u);
    EXPECT_EQ(getParam(h, CMSG_CERT_PARAM), Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    // The content is empty for the detached case, because it was never in the message.
    EXPECT_EQ(getParam(h, CMSG_CONTENT_PARAM), c.detached ? Bytes() : data);
    Bytes si = getParam(h, CMSG_SIGNER_INFO_PARAM);
    ASSERT_FALSE(si.empty());
    auto* info = reinterpret_cast<CMSG_SIGNER_INFO*>(si.data());
    EXPECT_TRUE(CertCompareIntegerBlob(&info->SerialNumber, &cert->pCertInfo->SerialNumber));
    EXPECT_TRUE(CertCompareCertificateName(kEnc, &info->Issuer, &cert->pCertInfo->Issuer));
    EXPECT_STREQ(info->HashAlgorithm.pszObjId, "1.2.643.7.1.1.2.2");
    std::vector<std::string> oids = attrOids(&info->AuthAttrs);
    // The signing-certificate attribute appears only in the -cades case. Every case carries
    // exactly one message digest attribute.
    EXPECT_EQ(std::count(oids.begin(), oids.end(), kSigningCertV2), c.cades ? 1 : 0);
    EXPECT_EQ(std::count(oids.begin(), oids.end(), szOID_RSA_messageDigest), 1);
    Bytes cms = getParam(h, CMSG_CMS_SIGNER_INFO_PARAM);
    ASSERT_FALSE(cms.empty());
    auto* cinfo = reinterpret_cast<CMSG_CMS_SIGNER_INFO*>(cms.data());
    // OpenSSL names the signer by issuer and serial number. The signature algorithm reported is
    // the OID of the certificate's own key algorithm.
    EXPECT_EQ(cinfo->SignerId.dwIdChoice, CERT_ID_ISSUER_SERIAL_NUMBER);
    EXPECT_STREQ(cinfo->HashEncryptionAlgorithm.pszObjId, cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    // The signature value made with the 256-bit key kind is 64 bytes.
    EXPECT_EQ(getParam(h, CMSG_ENCRYPTED_DIGEST).size(), 64u);
    EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) << std::hex << GetLastError();
    // The message's own certificate store finds the signer.
    HCERTSTORE ms = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, h);
    ASSERT_NE(ms, nullptr);
    // CMSG_SIGNER_CERT_INFO_PARAM yields a CERT_INFO with the signer's issuer and serial.
    // CERT_FIND_SUBJECT_CERT matches against that in the message's own store.
    Bytes id = getParam(h, CMSG_SIGNER_CERT_INFO_PARAM);
    ASSERT_FALSE(id.empty());
    PCCERT_CONTEXT inMsg = CertFindCertificateInStore(ms, kEnc, 0, CERT_FIND_SUBJECT_CERT, id.data(), nullptr);
    EXPECT_NE(inMsg, nullptr);
    if (inMsg) CertFreeCertificateContext(inMsg);
    CertCloseStore(ms, 0);
    EXPECT_TRUE(CryptMsgClose(h));

    // Streamed decoding in small pieces hands the content out.
    Collected got;
    // Indefinite length, since the decoder is not told the total size in advance.
    CMSG_STREAM_INFO sinfo{CMSG_INDEFINITE_LENGTH, collect, &got};
    h = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, &sinfo);
    for (size_t off = 0; off < msg.size(); off += 7) {
      // The last piece may be shorter than 7 bytes, and final is passed only with it. Seven-byte
      // pieces split tags and lengths across calls.
      size_t take = std::min<size_t>(7, msg.size() - off);
      ASSERT_TRUE(CryptMsgUpdate(h, msg.data() + off, static_cast<DWORD>(take), off + take == msg.size()))
          << std::hex << GetLastError() << " at " << std::dec << off;
    }
    if (c.detached) {
      ASSERT_TRUE(CryptMsgUpdate(h, data.data(), static_cast<DWORD>(data.size()), TRUE));
    }
    // In the detached case no content is handed out, yet the callback still receives a final call.
    EXPECT_EQ(got.bytes, c.detached ? Bytes() : data);
    EXPECT_TRUE(got.final);
    EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptMsgClose(h));
  }
}

// Each tampered message must be refused here and by OpenSSL. The signer output starts at a
// sentinel to show it is cleared on failure.
TEST_F(MsgTest, TamperedMessagesFail) {
  PCCERT_CONTEXT cert = signer("tamper", k256);
  ASSERT_NE(cert, nullptr);
  const Bytes data = bytesOf("content that someone changes on the way");
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
  struct Case {
    const char* name;
    bool withAttrs;
    bool flipSignature;
    DWORD code;
  };
  // With signed attributes a changed content breaks the message digest;
  // without them, and for a changed signature, the signature itself fails.
  const Case cases[] = {{"content, signed attributes", true, false, CRYPT_E_HASH_VALUE},
                        {"content, no signed attributes", false, false, NTE_BAD_SIGNATURE},
                        {"signature value", true, true, NTE_BAD_SIGNATURE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg = sign(cert, k256, data, false, c.withAttrs);
    if (c.flipSignature) {
      msg.back() ^= 0x01;  // the signature value closes a message without unsigned attributes
    } else {
      // XOR with 0x20 on the first content byte found in the message changes its letter case and
      // leaves the DER structure intact.
      auto at = std::search(msg.begin(), msg.end(), data.begin(), data.end());
      ASSERT_NE(at, msg.end());
      *at ^= 0x20;
    }
    DWORD n = 0;
    PCCERT_CONTEXT who = reinterpret_cast<PCCERT_CONTEXT>(1);
    EXPECT_FALSE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, &who));
    // The expected code shows which check failed first, as the case table above sets out.
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(who, nullptr);
    writeBytes(path("t.der"), msg);
    int rc = -1;
    opensslVerify(path("t.der"), path("tamper.pem"), "", &rc);
    EXPECT_NE(rc, 0) << "openssl accepted the tampered message too";
  }
  // A detached signature checked against other data.
  Bytes det = sign(cert, k256, data, true, true);
  Bytes other = data;
  other.push_back('!');
  const BYTE* blocks[] = {other.data()};
  DWORD sizes[] = {static_cast<DWORD>(other.size())};
  EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&vp, 0, det.data(), static_cast<DWORD>(det.size()), 1, blocks,
                                                   sizes, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_HASH_VALUE);
  // Garbage is no message.
  Bytes junk = bytesOf("not a message at all");
  EXPECT_FALSE(CryptVerifyMessageSignature(&vp, 0, junk.data(), static_cast<DWORD>(junk.size()), nullptr, nullptr,
                                           nullptr));
  // Any nonzero error is enough here; no particular code is required.
  EXPECT_NE(GetLastError(), 0u);
}

// Builds a signed message with the low-level encoder, then edits a decoded copy. Unsigned
// attributes are added and deleted and a certificate is added, and the re-encoded message must
// still verify here and in OpenSSL.
TEST_F(MsgTest, EncoderWithAttributesAndUnsignedAttributeControls) {
  PCCERT_CONTEXT cert = signer("low", k256);
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL freeProv = FALSE;
  // Gets the certificate's container key. freeProv tells whether this test must release the
  // context afterwards.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &freeProv));
  // Signed attributes given out of DER order: the message holds them sorted.
  Bytes timeValue = signingTimeValue();
  // A four-byte header plus 256 bytes of 0xAB, 260 bytes in all, far longer than the signing time
  // value. Given first in the array, it is expected last in the decoded order.
  Bytes longValue = {0x04, 0x82, 0x01, 0x00};
  longValue.resize(4 + 256, 0xAB);
  CRYPT_ATTR_BLOB tv{static_cast<DWORD>(timeValue.size()), timeValue.data()};
  CRYPT_ATTR_BLOB lv{static_cast<DWORD>(longValue.size()), longValue.data()};
  CRYPT_ATTRIBUTE auth[] = {{const_cast<LPSTR>("1.2.643.100.9"), 1, &lv},
                            {const_cast<LPSTR>(szOID_RSA_signingTime), 1, &tv}};
  CMSG_SIGNER_ENCODE_INFO si{};
  si.cbSize = sizeof si;
  // Pins the structure size at 168 bytes, so a change in the header's layout fails here rather
  // than inside the encoder.
  ASSERT_EQ(sizeof si, 168u);
  si.pCertInfo = cert->pCertInfo;
  si.hCryptProv = prov;
  si.dwKeySpec = spec;
  si.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.7.1.1.2.2");
  si.cAuthAttr = 2;
  si.rgAuthAttr = auth;
  // The signature algorithm is taken from the certificate's public key algorithm.
  si.HashEncryptionAlgorithm.pszObjId = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  CERT_BLOB cb{cert->cbCertEncoded, cert->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  ASSERT_EQ(sizeof info, 48u);
  info.cSigners = 1;
  info.rgSigners = &si;
  info.cCertEncoded = 1;
  info.rgCertEncoded = &cb;
  const Bytes data = bytesOf("low-level signer content");
  HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr);
  ASSERT_NE(h, nullptr) << std::hex << GetLastError();
  // Upper bound for the encoded length, computed from the content length alone and checked against
  // the real message below.
  DWORD bound = CryptMsgCalculateEncodedLength(kEnc, 0, CMSG_SIGNED, &info, nullptr, static_cast<DWORD>(data.size()));
  ASSERT_TRUE(CryptMsgUpdate(h, data.data(), static_cast<DWORD>(data.size()), TRUE)) << std::hex << GetLastError();
  // For a finished encoder, the content parameter returns the whole encoding, the same bytes as
  // CMSG_ENCODED_MESSAGE.
  Bytes msg = getParam(h, CMSG_CONTENT_PARAM);
  ASSERT_FALSE(msg.empty());
  EXPECT_LE(msg.size(), bound);
  EXPECT_EQ(getParam(h, CMSG_ENCODED_MESSAGE), msg);
  {
    // Written into the caller's buffer: one byte short is refused with the size needed and
    // leaves the buffer alone; a roomier one gets the same bytes and the exact length.
    Bytes shortBuf(msg.size() - 1, 0xEE);
    DWORD got = static_cast<DWORD>(shortBuf.size());
    EXPECT_FALSE(CryptMsgGetParam(h, CMSG_ENCODED_MESSAGE, 0, shortBuf.data(), &got));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(got, msg.size());
    EXPECT_EQ(shortBuf, Bytes(msg.size() - 1, 0xEE));
    Bytes roomy(msg.size() + 100, 0xEE);
    got = static_cast<DWORD>(roomy.size());
    ASSERT_TRUE(CryptMsgGetParam(h, CMSG_ENCODED_MESSAGE, 0, roomy.data(), &got));
    ASSERT_EQ(got, msg.size());
    EXPECT_EQ(Bytes(roomy.begin(), roomy.begin() + got), msg);
  }
  CryptMsgClose(h);
  if (freeProv) CryptReleaseContext(prov, 0);

  // The encoder added contentType and messageDigest to the two given signed attributes, four in
  // all, as the list below expects.
  h = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  Bytes a = getParam(h, CMSG_SIGNER_AUTH_ATTR_PARAM);
  ASSERT_FALSE(a.empty());
  // DER order of the encoded attributes: by their encodings, so the shorter
  // signing time comes before the message digest.
  std::vector<std::string> oids = attrOids(reinterpret_cast<CRYPT_ATTRIBUTES*>(a.data()));
  EXPECT_EQ(oids, (std::vector<std::string>{szOID_RSA_contentType, szOID_RSA_signingTime, szOID_RSA_messageDigest,
                                            "1.2.643.100.9"}));
  // There are no unsigned attributes yet, so even the size query fails with
  // CRYPT_E_ATTRIBUTES_MISSING; bound is reused here only as a scratch length.
  EXPECT_FALSE(CryptMsgGetParam(h, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &bound));
  EXPECT_EQ(GetLastError(), CRYPT_E_ATTRIBUTES_MISSING);
  EXPECT_STREQ(reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(getParam(h, CMSG_SIGNER_HASH_ALGORITHM_PARAM).data())
                   ->pszObjId,
               "1.2.643.7.1.1.2.2");

  // Five unsigned attributes of two types, in the order they were added.
  const char* types[] = {"1.2.3.4", "1.2.3.5", "1.2.3.4", "1.2.3.5", "1.2.3.4"};
  // Each value's third byte holds the loop index, read back below as pbData[2] to tell which
  // attributes survive.
  for (int i = 0; i < 5; ++i) {
    BYTE v[] = {0x02, 0x01, static_cast<BYTE>(i)};
    CRYPT_ATTR_BLOB vb{3, v};
    CRYPT_ATTRIBUTE at{const_cast<LPSTR>(types[i]), 1, &vb};
    DWORD n = 0;
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &at, nullptr, &n));
    Bytes enc(n);
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &at, enc.data(), &n));
    // The attribute goes in already encoded, for signer index 0.
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{sizeof p, 0, {n, enc.data()}};
    ASSERT_EQ(sizeof p, 24u);
    ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p)) << std::hex << GetLastError();
  }
  // Delete every 1.2.3.4 the way a caller walks them: the index stays put.
  CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{sizeof del, 0, 0};
  ASSERT_EQ(sizeof del, 12u);
  for (DWORD idx : {0u, 1u, 2u}) {
    del.dwUnauthAttrIndex = idx;
    ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
  }
  del.dwUnauthAttrIndex = 2;
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
  EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_INDEX);
  Bytes u = getParam(h, CMSG_SIGNER_UNAUTH_ATTR_PARAM);
  auto* ua = reinterpret_cast<CRYPT_ATTRIBUTES*>(u.data());
  ASSERT_EQ(ua->cAttr, 2u);
  EXPECT_STREQ(ua->rgAttr[0].pszObjId, "1.2.3.5");
  EXPECT_EQ(ua->rgAttr[0].rgValue[0].pbData[2], 1);
  EXPECT_EQ(ua->rgAttr[1].rgValue[0].pbData[2], 3);
  // A certificate added to the message.
  Bytes other = certDer(path("low.pem"));
  CERT_BLOB ob{static_cast<DWORD>(other.size()), other.data()};
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_CERT, &ob));
  EXPECT_EQ(getDword(h, CMSG_CERT_COUNT_PARAM), 2u);
  // Re-encoded after the edits. The signature still holds, because unsigned attributes and
  // certificates lie outside the signed data.
  Bytes re = getParam(h, CMSG_ENCODED_MESSAGE);
  CryptMsgClose(h);

  // The new encoding still verifies, here and in OpenSSL, and keeps the attributes.
  h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, re.data(), static_cast<DWORD>(re.size()), TRUE));
  // Verifies signer 0 against a certificate context given directly, rather than against a
  // CERT_INFO.
  CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 0, CMSG_VERIFY_SIGNER_CERT, const_cast<CERT_CONTEXT*>(cert)};
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp)) << std::hex << GetLastError();
  EXPECT_EQ(attrOids(reinterpret_cast<CRYPT_ATTRIBUTES*>(getParam(h, CMSG_SIGNER_UNAUTH_ATTR_PARAM).data())),
            (std::vector<std::string>{"1.2.3.5", "1.2.3.5"}));
  EXPECT_EQ(getParam(h, CMSG_CONTENT_PARAM), data);
  CryptMsgClose(h);
  writeBytes(path("re.der"), re);
  int rc = -1;
  std::string out = opensslVerify(path("re.der"), path("low.pem"), "", &rc);
  EXPECT_EQ(rc, 0) << out;
}

// Enveloped messages made here and opened by OpenSSL, and made by OpenSSL and opened here. It
// covers one and two recipients, both key sizes, callers' own buffers and a store lacking the
// recipient.
TEST_F(MsgTest, EnvelopedMessagesBothWays) {
  PCCERT_CONTEXT cert = signer("recip", k256);
  ASSERT_NE(cert, nullptr);
  const Bytes data = bytesOf("secret for the GOST 2012 recipient");
  writeBytes(path("plain"), data);

  // Ours to OpenSSL.
  CRYPT_ENCRYPT_MESSAGE_PARA ep{};
  ep.cbSize = sizeof ep;
  ASSERT_EQ(sizeof ep, 56u);
  ep.dwMsgEncodingType = kEnc;
  // The content encryption OID used for every message this test encrypts.
  ep.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.2.2.21");
  DWORD n = 0;
  ASSERT_TRUE(CryptEncryptMessage(&ep, 1, &cert, data.data(), static_cast<DWORD>(data.size()), nullptr, &n))
      << std::hex << GetLastError();
  Bytes enc(n);
  ASSERT_TRUE(CryptEncryptMessage(&ep, 1, &cert, data.data(), static_cast<DWORD>(data.size()), enc.data(), &n));
  enc.resize(n);
  // The plain text must not appear anywhere in the cipher text.
  EXPECT_FALSE(contains(enc, data));
  writeBytes(path("ours.der"), enc);
  RUN_OK("openssl", "cms", "-decrypt", "-engine", "gost", "-inform", "DER", "-in", path("ours.der"), "-inkey",
         path("recip.key"), "-recip", path("recip.pem"), "-binary", "-out", path("ours.out"));
  EXPECT_EQ(readBytes(path("ours.out")), data);
  {
    // Callers that skip the size query: a roomy buffer is filled in one call with the exact
    // length; a short one is refused with the size needed.
    Bytes roomy(enc.size() + 4096);
    DWORD got = static_cast<DWORD>(roomy.size());
    ASSERT_TRUE(CryptEncryptMessage(&ep, 1, &cert, data.data(), static_cast<DWORD>(data.size()), roomy.data(), &got));
    roomy.resize(got);
    writeBytes(path("roomy.der"), roomy);
    RUN_OK("openssl", "cms", "-decrypt", "-engine", "gost", "-inform", "DER", "-in", path("roomy.der"), "-inkey",
           path("recip.key"), "-recip", path("recip.pem"), "-binary", "-out", path("roomy.out"));
    EXPECT_EQ(readBytes(path("roomy.out")), data);
    Bytes shortBuf(8);
    got = static_cast<DWORD>(shortBuf.size());
    EXPECT_FALSE(CryptEncryptMessage(&ep, 1, &cert, data.data(), static_cast<DWORD>(data.size()), shortBuf.data(), &got));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // The size reported for the short buffer must exceed the plain text, since the envelope wraps
    // it.
    EXPECT_GT(got, data.size());
  }

  // Two recipients: each one's key opens the message.
  PCCERT_CONTEXT other = signer("recip2", k256);
  ASSERT_NE(other, nullptr);
  PCCERT_CONTEXT both[] = {cert, other};
  n = 0;
  // Both certificates as recipients; OpenSSL then opens the message with the second key alone.
  ASSERT_TRUE(CryptEncryptMessage(&ep, 2, both, data.data(), static_cast<DWORD>(data.size()), nullptr, &n));
  Bytes two(n);
  ASSERT_TRUE(CryptEncryptMessage(&ep, 2, both, data.data(), static_cast<DWORD>(data.size()), two.data(), &n));
  two.resize(n);
  writeBytes(path("two.der"), two);
  RUN_OK("openssl", "cms", "-decrypt", "-engine", "gost", "-inform", "DER", "-in", path("two.der"), "-inkey",
         path("recip2.key"), "-recip", path("recip2.pem"), "-binary", "-out", path("two.out"));
  EXPECT_EQ(readBytes(path("two.out")), data);
  {
    HCRYPTMSG h2 = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h2, two.data(), static_cast<DWORD>(two.size()), TRUE));
    // Recipient index 1 is the second certificate, matched by serial number.
    EXPECT_EQ(getDword(h2, CMSG_RECIPIENT_COUNT_PARAM), 2u);
    Bytes r1 = getParam(h2, CMSG_RECIPIENT_INFO_PARAM, 1);
    ASSERT_FALSE(r1.empty());
    EXPECT_TRUE(CertCompareIntegerBlob(&reinterpret_cast<CERT_INFO*>(r1.data())->SerialNumber,
                                       &other->pCertInfo->SerialNumber));
    HCRYPTPROV p2 = 0;
    DWORD s2 = 0;
    BOOL f2 = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(other, 0, nullptr, &p2, &s2, &f2));
    // The second key with recipient index 0 fails, because index 0 belongs to the first
    // certificate; the same key with index 1 succeeds.
    CMSG_CTRL_DECRYPT_PARA wrongIndex{sizeof wrongIndex, p2, s2, 0};
    EXPECT_FALSE(CryptMsgControl(h2, 0, CMSG_CTRL_DECRYPT, &wrongIndex));
    CMSG_CTRL_DECRYPT_PARA right{sizeof right, p2, s2, 1};
    EXPECT_TRUE(CryptMsgControl(h2, 0, CMSG_CTRL_DECRYPT, &right)) << std::hex << GetLastError();
    EXPECT_EQ(getParam(h2, CMSG_CONTENT_PARAM), data);
    if (f2) CryptReleaseContext(p2, 0);
    CryptMsgClose(h2);
  }

  // Roomy buffers are filled directly, the envelope built around the cipher text in place: the
  // same length as the size asked first, long and short length forms alike, and OpenSSL opens it.
  for (size_t size : {size_t{1}, size_t{200}, size_t{70000}}) {
    Bytes content(size);
    // A byte pattern that varies with position; for example, byte 1 is 1*13+5 = 18.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 13 + 5);
    DWORD asked = 0;
    ASSERT_TRUE(CryptEncryptMessage(&ep, 2, both, content.data(), static_cast<DWORD>(size), nullptr, &asked));
    // Room for the content plus generous slack. got must then equal the size query's answer
    // exactly.
    Bytes direct(size + 64 + 4096 + 100);
    DWORD got = static_cast<DWORD>(direct.size());
    ASSERT_TRUE(CryptEncryptMessage(&ep, 2, both, content.data(), static_cast<DWORD>(size), direct.data(), &got))
        << std::hex << GetLastError();
    EXPECT_EQ(got, asked) << size;
    direct.resize(got);
    writeBytes(path("direct.der"), direct);
    RUN_OK("openssl", "cms", "-decrypt", "-engine", "gost", "-inform", "DER", "-in", path("direct.der"), "-inkey",
           path("recip2.key"), "-recip", path("recip2.pem"), "-binary", "-out", path("direct.out"));
    EXPECT_EQ(readBytes(path("direct.out")), content) << size;
  }

  // OpenSSL's to us, with the recipient found in "MY".
  RUN_OK("openssl", "cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-in", path("plain"), "-outform",
         "DER", "-out", path("theirs.der"), path("recip.pem"));
  Bytes theirs = readBytes(path("theirs.der"));
  HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
  // Recipients are looked up in "MY", where signer() installed the certificates linked to their
  // containers.
  CRYPT_DECRYPT_MESSAGE_PARA dp{sizeof dp, kEnc, 1, &my, 0};
  n = 0;
  ASSERT_TRUE(CryptDecryptMessage(&dp, theirs.data(), static_cast<DWORD>(theirs.size()), nullptr, &n, nullptr))
      << std::hex << GetLastError();
  Bytes plain(n);
  // The second call also returns the certificate of the recipient whose key opened the message;
  // the test frees it.
  PCCERT_CONTEXT xchg = nullptr;
  ASSERT_TRUE(CryptDecryptMessage(&dp, theirs.data(), static_cast<DWORD>(theirs.size()), plain.data(), &n, &xchg));
  plain.resize(n);
  EXPECT_EQ(plain, data);
  ASSERT_NE(xchg, nullptr);
  EXPECT_TRUE(CertCompareIntegerBlob(&xchg->pCertInfo->SerialNumber, &cert->pCertInfo->SerialNumber));
  CertFreeCertificateContext(xchg);

  // The message functions see the recipient, decrypt on request and not before.
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, theirs.data(), static_cast<DWORD>(theirs.size()), TRUE));
  EXPECT_EQ(getDword(h, CMSG_TYPE_PARAM), CMSG_ENVELOPED);
  EXPECT_EQ(getDword(h, CMSG_RECIPIENT_COUNT_PARAM), 1u);
  Bytes ri = getParam(h, CMSG_RECIPIENT_INFO_PARAM, 0);
  ASSERT_FALSE(ri.empty());
  auto* rci = reinterpret_cast<CERT_INFO*>(ri.data());
  EXPECT_TRUE(CertCompareIntegerBlob(&rci->SerialNumber, &cert->pCertInfo->SerialNumber));
  EXPECT_TRUE(CertCompareCertificateName(kEnc, &rci->Issuer, &cert->pCertInfo->Issuer));
  // Before CMSG_CTRL_DECRYPT the content is refused with CRYPT_E_NOT_DECRYPTED.
  EXPECT_FALSE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &n));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_DECRYPTED);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL freeProv = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &freeProv));
  // Recipient index 0, the message's only recipient.
  CMSG_CTRL_DECRYPT_PARA dcp{sizeof dcp, prov, spec, 0};
  ASSERT_EQ(sizeof dcp, 24u);
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &dcp)) << std::hex << GetLastError();
  EXPECT_EQ(getParam(h, CMSG_CONTENT_PARAM), data);
  if (freeProv) CryptReleaseContext(prov, 0);
  CryptMsgClose(h);

  // A 512-bit recipient, both directions.
  PCCERT_CONTEXT big = signer("recip512", k512);
  ASSERT_NE(big, nullptr);
  n = 0;
  ASSERT_TRUE(CryptEncryptMessage(&ep, 1, &big, data.data(), static_cast<DWORD>(data.size()), nullptr, &n));
  Bytes e512(n);
  ASSERT_TRUE(CryptEncryptMessage(&ep, 1, &big, data.data(), static_cast<DWORD>(data.size()), e512.data(), &n));
  e512.resize(n);
  writeBytes(path("e512.der"), e512);
  RUN_OK("openssl", "cms", "-decrypt", "-engine", "gost", "-inform", "DER", "-in", path("e512.der"), "-inkey",
         path("recip512.key"), "-recip", path("recip512.pem"), "-binary", "-out", path("e512.out"));
  EXPECT_EQ(readBytes(path("e512.out")), data);
  RUN_OK("openssl", "cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-in", path("plain"), "-outform",
         "DER", "-out", path("o512.der"), path("recip512.pem"));
  Bytes o512 = readBytes(path("o512.der"));
  HCERTSTORE my2 = CertOpenSystemStoreW(0, L"MY");
  CRYPT_DECRYPT_MESSAGE_PARA dp2{sizeof dp2, kEnc, 1, &my2, 0};
  // No size query: the buffer is preset to the plain text length plus 64 bytes, and n comes back
  // as the exact length.
  n = static_cast<DWORD>(plain.size() + 64);
  Bytes p512(n);
  ASSERT_TRUE(CryptDecryptMessage(&dp2, o512.data(), static_cast<DWORD>(o512.size()), p512.data(), &n, nullptr))
      << std::hex << GetLastError();
  p512.resize(n);
  EXPECT_EQ(p512, data);
  CertCloseStore(my2, 0);

  // A store without the recipient's certificate.
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  // An empty memory store holds no recipient certificate, so decryption fails with
  // CRYPT_E_NO_DECRYPT_CERT.
  CRYPT_DECRYPT_MESSAGE_PARA none{sizeof none, kEnc, 1, &mem, 0};
  EXPECT_FALSE(CryptDecryptMessage(&none, theirs.data(), static_cast<DWORD>(theirs.size()), nullptr, &n, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_DECRYPT_CERT);
  CertCloseStore(mem, 0);
  CertCloseStore(my, 0);
}

// A streaming reader of an envelope gets the content piece by piece as it is decrypted, then one
// closing call: the provider never holds the whole plain text beside the reader's copy.
TEST_F(MsgTest, StreamedDecryptionHandsOutPiecesAsTheyAreDecrypted) {
  PCCERT_CONTEXT cert = signer("srecip", k256);
  ASSERT_NE(cert, nullptr);
  // 100000 bytes in a position-dependent pattern, encrypted by OpenSSL.
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  writeBytes(path("splain"), data);
  RUN_OK("openssl", "cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-in", path("splain"), "-outform",
         "DER", "-out", path("s.der"), path("srecip.pem"));
  const Bytes message = readBytes(path("s.der"));

  // What the callback saw: all the content, each piece's size, and how many calls carried final.
  // It also records whether any call followed a final one, and whether every piece is to be
  // refused.
  struct Pieces {
    Bytes bytes;
    std::vector<DWORD> sizes;
    int finals = 0;
    bool finalLast = true;
    bool refuse = false;
  };
  // Local callback that shadows the file-level collect. finalLast is cleared by any call arriving
  // after a final one.
  auto collect = [](const void* arg, BYTE* d, DWORD n, BOOL final) -> BOOL {
    auto* p = static_cast<Pieces*>(const_cast<void*>(arg));
    if (p->refuse) return FALSE;
    if (p->finals) p->finalLast = false;
    p->bytes.insert(p->bytes.end(), d, d + n);
    p->sizes.push_back(n);
    if (final) ++p->finals;
    return TRUE;
  };
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL freeProv = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &freeProv));
  // The second run refuses the first piece, and the decrypt control must then fail with
  // CRYPT_E_MSG_ERROR.
  for (bool refuse : {false, true}) {
    Pieces pieces;
    pieces.refuse = refuse;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, collect, &pieces};
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &stream);
    ASSERT_TRUE(CryptMsgUpdate(h, message.data(), static_cast<DWORD>(message.size()), TRUE));
    CMSG_CTRL_DECRYPT_PARA dcp{sizeof dcp, prov, spec, 0};
    if (refuse) {
      EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &dcp));
      EXPECT_EQ(GetLastError(), CRYPT_E_MSG_ERROR);
    } else {
      ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &dcp)) << std::hex << GetLastError();
      EXPECT_EQ(pieces.bytes, data);
      // More than two pieces, each at most 16384 bytes, so the 100000 bytes never arrive in one
      // call.
      EXPECT_GT(pieces.sizes.size(), 2u);
      for (DWORD n : pieces.sizes) EXPECT_LE(n, 16384u);
      // Exactly one call carried final, and no call came after it.
      EXPECT_EQ(pieces.finals, 1);
      EXPECT_TRUE(pieces.finalLast);
    }
    CryptMsgClose(h);
  }
  if (freeProv) CryptReleaseContext(prov, 0);
}

// Signers added to and removed from a decoded message, one with a 512-bit
// key and a 256-bit digest (which OpenSSL's GOST code will not check).
TEST_F(MsgTest, SignersAddedAndRemoved) {
  // Two 256-bit signers and one 512-bit signer, each with a container and a certificate in "MY".
  PCCERT_CONTEXT first = signer("first", k256);
  PCCERT_CONTEXT second = signer("second", k256);
  PCCERT_CONTEXT big = signer("big", k512);
  ASSERT_TRUE(first && second && big);
  const Bytes data = bytesOf("content with several signers");
  Bytes msg = sign(first, k256, data, false, true);
  // Adds a signer to a decoded message using the certificate's private key and the given digest,
  // then adds the certificate so the message carries it. It releases the key context when the
  // acquire call says so.
  auto addSigner = [&](HCRYPTMSG h, PCCERT_CONTEXT c, const char* digest) {
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL freeProv = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, &spec, &freeProv));
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = c->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = spec;
    si.HashAlgorithm.pszObjId = const_cast<LPSTR>(digest);
    EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER, &si)) << std::hex << GetLastError();
    CERT_BLOB b{c->cbCertEncoded, c->pbCertEncoded};
    EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_CERT, &b));
    if (freeProv) CryptReleaseContext(prov, 0);
  };
  // The one-signer message is decoded, then extended in place by the added signers.
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  addSigner(h, second, k256.digest);
  EXPECT_EQ(getDword(h, CMSG_SIGNER_COUNT_PARAM), 2u);
  // The encoding is taken with two signers, before the 512-bit signer joins.
  Bytes two = getParam(h, CMSG_ENCODED_MESSAGE);
  // The 512-bit key signs with the 256-bit digest OID.
  addSigner(h, big, "1.2.643.7.1.1.2.2");
  EXPECT_EQ(getDword(h, CMSG_SIGNER_COUNT_PARAM), 3u);
  Bytes three = getParam(h, CMSG_ENCODED_MESSAGE);
  CryptMsgClose(h);

  // OpenSSL checks every signer of the two-signer message.
  writeBytes(path("two.der"), two);
  writeBytes(path("cas.pem"), cat2(readBytes(path("first.pem")), readBytes(path("second.pem"))));
  int rc = -1;
  std::string out = opensslVerify(path("two.der"), path("cas.pem"), "", &rc);
  EXPECT_EQ(rc, 0) << out;

  h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, three.data(), static_cast<DWORD>(three.size()), TRUE));
  // Each signer index is verified against the certificate that was added at that position, in
  // order of addition.
  for (DWORD i = 0; i < 3; ++i) {
    PCCERT_CONTEXT who = i == 0 ? first : i == 1 ? second : big;
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, i, CMSG_VERIFY_SIGNER_CERT, const_cast<CERT_CONTEXT*>(who)};
    EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp)) << i << " " << std::hex << GetLastError();
  }
  // A signer checked with someone else's key.
  CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA wrong{sizeof wrong, 0, 0, CMSG_VERIFY_SIGNER_CERT, const_cast<CERT_CONTEXT*>(second)};
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &wrong));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  DWORD idx = 0;
  // Deleting index 0 removes the first signer, so second and big move down to indices 0 and 1.
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_DEL_SIGNER, &idx));
  EXPECT_EQ(getDword(h, CMSG_SIGNER_COUNT_PARAM), 2u);
  // CMSG_CTRL_VERIFY_SIGNATURE finds the signer by the CERT_INFO's issuer and serial, so the
  // removed first signer is no longer found.
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, second->pCertInfo));
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, first->pCertInfo));
  EXPECT_EQ(GetLastError(), CRYPT_E_SIGNER_NOT_FOUND);
  CryptMsgClose(h);
}

// Data and digest messages from openssl cms decode to CMSG_DATA and CMSG_HASHED. Neither has
// signers, so the signer count query fails.
TEST_F(MsgTest, OtherMessageTypesDecodeToTheirType) {
  const Bytes data = bytesOf("plain data message");
  writeBytes(path("data"), data);
  struct Case {
    const char* option;
    DWORD type;
  };
  for (const Case& c : {Case{"-data_create", CMSG_DATA}, Case{"-digest_create", CMSG_HASHED}}) {
    SCOPED_TRACE(c.option);
    RUN_OK("openssl", "cms", c.option, "-binary", "-in", path("data"), "-outform", "DER", "-out", path("m.der"));
    Bytes msg = readBytes(path("m.der"));
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE)) << std::hex << GetLastError();
    EXPECT_EQ(getDword(h, CMSG_TYPE_PARAM), c.type);
    DWORD n = 0;
    EXPECT_FALSE(CryptMsgGetParam(h, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &n));
    if (c.type == CMSG_DATA) {
      EXPECT_EQ(getParam(h, CMSG_CONTENT_PARAM), data);
    }
    CryptMsgClose(h);
  }
  // A type the caller did not expect.
  RUN_OK("openssl", "cms", "-data_create", "-binary", "-in", path("data"), "-outform", "DER", "-out", path("m.der"));
  Bytes msg = readBytes(path("m.der"));
  // Opened expecting CMSG_SIGNED but given a data message, so the final update is refused.
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, CMSG_SIGNED, 0, nullptr, nullptr);
  EXPECT_FALSE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  EXPECT_EQ(GetLastError(), CRYPT_E_UNEXPECTED_MSG_TYPE);
  CryptMsgClose(h);
}

// The signer-certificate callback: looks the signer up in "MY" and counts
// the certificates of the message store it is handed.
struct Lookup {
  // calls counts the invocations. inMessage stays at -1 until the callback runs, then holds the
  // number of certificates in the message store.
  int calls = 0;
  int inMessage = -1;
};
// Counts the message store's certificates, a null store counting as zero. Then it finds the
// certificate whose issuer and serial match id in "MY", returning null when nothing matches.
PCCERT_CONTEXT lookupInMy(void* arg, DWORD, PCERT_INFO id, HCERTSTORE msgStore) {
  auto* l = static_cast<Lookup*>(arg);
  ++l->calls;
  l->inMessage = 0;
  PCCERT_CONTEXT c = nullptr;
  while (msgStore && (c = CertEnumCertificatesInStore(msgStore, c)) != nullptr) ++l->inMessage;
  HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
  PCCERT_CONTEXT found = CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_SUBJECT_CERT, id, nullptr);
  CertCloseStore(my, 0);
  return found;
}

TEST_F(MsgTest, SignerWithoutEmbeddedCertificateNeedsTheCallback) {
  PCCERT_CONTEXT cert = signer("bare", k256);
  ASSERT_NE(cert, nullptr);
  const Bytes data = bytesOf("no certificates travel with this message");
  // No signing time and no certificate travel in this message.
  Bytes msg = sign(cert, k256, data, false, false, false);
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, kEnc, 0, nullptr, nullptr};
  ASSERT_EQ(sizeof vp, 32u);
  DWORD n = 0;
  // Without a callback the signer cannot be found, since the message carries no certificate.
  EXPECT_FALSE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_SIGNER_NOT_FOUND);
  Lookup l;
  vp.pfnGetSignerCertificate = lookupInMy;
  vp.pvGetArg = &l;
  PCCERT_CONTEXT who = nullptr;
  n = 0;
  ASSERT_TRUE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, &who))
      << std::hex << GetLastError();
  // A null buffer with the callback still yields the content size and the signer.
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(l.calls, 1);
  EXPECT_EQ(l.inMessage, 0);
  ASSERT_NE(who, nullptr);
  EXPECT_TRUE(CertCompareIntegerBlob(&who->pCertInfo->SerialNumber, &cert->pCertInfo->SerialNumber));
  CertFreeCertificateContext(who);
  // A signer index past the last signer.
  EXPECT_FALSE(CryptVerifyMessageSignature(&vp, 1, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_SIGNER);
}

// ---- 100 MiB in pieces ----

long peakRssKiB() {
  // Peak resident set size in KiB from the VmHWM line of /proc/self/status. stol skips the spaces
  // after the label and stops at the unit. Returns -1 if the line is absent.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct FileSink {
  FILE* f;
  uint64_t total;
  bool sawFinal;
};

// Encoder stream sink: writes each piece to the file and counts the bytes, returning FALSE to the
// provider when a write comes up short.
BOOL toFile(const void* arg, BYTE* p, DWORD n, BOOL final) {
  auto* s = static_cast<FileSink*>(const_cast<void*>(arg));
  if (n && fwrite(p, 1, n, s->f) != n) return FALSE;
  s->total += n;
  if (final) s->sawFinal = true;
  return TRUE;
}

// Regenerates a piece from its index alone, so checks never need more than one 1 MiB piece in
// memory.
void fillPiece(Bytes& piece, size_t index) {
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>((index * 131 + i * 7) ^ (i >> 9));
}

// Compares streamed-out content with the generated pieces as it arrives.
struct ContentCheck {
  // Running position in the streamed content. piece caches the regenerated piece pieceIndex, and
  // the SIZE_MAX start forces the first one to be built.
  size_t pieceSize;
  uint64_t offset = 0;
  uint64_t mismatches = 0;
  bool sawFinal = false;
  Bytes piece;
  size_t pieceIndex = SIZE_MAX;
};

// Compares byte by byte with the regenerated content. A new piece is built only when offset
// crosses a piece boundary; for example, offset 1048576 with 1 MiB pieces starts piece 1.
BOOL checkContent(const void* arg, BYTE* p, DWORD n, BOOL final) {
  auto* c = static_cast<ContentCheck*>(const_cast<void*>(arg));
  for (DWORD i = 0; i < n; ++i, ++c->offset) {
    size_t idx = c->offset / c->pieceSize;
    if (idx != c->pieceIndex) {
      c->piece.resize(c->pieceSize);
      fillPiece(c->piece, idx);
      c->pieceIndex = idx;
    }
    if (p[i] != c->piece[c->offset % c->pieceSize]) ++c->mismatches;
  }
  if (final) c->sawFinal = true;
  return TRUE;
}

TEST_F(MsgTest, HundredMegabytesInPiecesWithBoundedMemory) {
  PCCERT_CONTEXT cert = signer("stream", k256);
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL freeProv = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &freeProv));
  CMSG_SIGNER_ENCODE_INFO si{};
  si.cbSize = sizeof si;
  si.pCertInfo = cert->pCertInfo;
  si.hCryptProv = prov;
  si.dwKeySpec = spec;
  si.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.7.1.1.2.2");
  CERT_BLOB cb{cert->cbCertEncoded, cert->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &si;
  info.cCertEncoded = 1;
  info.rgCertEncoded = &cb;

  // 100 pieces of 1 MiB: 100 MiB of content, fed one piece at a time.
  const size_t kPiece = 1 << 20, kPieces = 100;
  Bytes piece(kPiece);
  // Baseline peak taken before any streaming; the check near the end bounds the growth over it.
  long base = peakRssKiB();
  ASSERT_GT(base, 0);

  // Attached, streamed out through the callback into a file.
  FileSink sink{fopen(path("stream.der").c_str(), "wb"), 0, false};
  ASSERT_NE(sink.f, nullptr);
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, toFile, &sink};
  // Attached and streamed, so the encoded message leaves through toFile as it is built.
  HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, &stream);
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < kPieces; ++i) {
    fillPiece(piece, i);
    ASSERT_TRUE(CryptMsgUpdate(h, piece.data(), static_cast<DWORD>(piece.size()), i + 1 == kPieces));
  }
  CryptMsgClose(h);
  fclose(sink.f);
  EXPECT_TRUE(sink.sawFinal);
  // The file holds more than the content, since the message structure, certificate and signer info
  // wrap it.
  EXPECT_GT(sink.total, kPiece * kPieces);

  // Detached, then checked with the content fed in pieces again.
  h = CryptMsgOpenToEncode(kEnc, CMSG_DETACHED_FLAG, CMSG_SIGNED, &info, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < kPieces; ++i) {
    fillPiece(piece, i);
    ASSERT_TRUE(CryptMsgUpdate(h, piece.data(), static_cast<DWORD>(piece.size()), i + 1 == kPieces));
  }
  Bytes sig = getParam(h, CMSG_CONTENT_PARAM);
  CryptMsgClose(h);
  ASSERT_FALSE(sig.empty());
  EXPECT_LT(sig.size(), 4096u);
  // The signature goes in first, then the same 100 pieces as detached content, the last marked
  // final.
  h = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, sig.data(), static_cast<DWORD>(sig.size()), TRUE));
  for (size_t i = 0; i < kPieces; ++i) {
    fillPiece(piece, i);
    ASSERT_TRUE(CryptMsgUpdate(h, piece.data(), static_cast<DWORD>(piece.size()), i + 1 == kPieces));
  }
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) << std::hex << GetLastError();
  CryptMsgClose(h);
  if (freeProv) CryptReleaseContext(prov, 0);

  // The streamed message read back in pieces, its content streamed out.
  ContentCheck check{kPiece, 0, 0, false, Bytes(), SIZE_MAX};
  CMSG_STREAM_INFO in{CMSG_INDEFINITE_LENGTH, checkContent, &check};
  h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &in);
  ASSERT_NE(h, nullptr);
  FILE* sf = fopen(path("stream.der").c_str(), "rb");
  ASSERT_NE(sf, nullptr);
  uint64_t fed = 0;
  for (;;) {
    size_t got = fread(piece.data(), 1, 700001, sf);  // pieces that cut through headers
    fed += got;
    // final is passed exactly when the byte count reaches the file's size.
    ASSERT_TRUE(CryptMsgUpdate(h, piece.data(), static_cast<DWORD>(got), fed == sink.total))
        << std::hex << GetLastError() << " at " << std::dec << fed;
    // Stops after the last byte, or when the file yields nothing more.
    if (fed == sink.total || !got) break;
  }
  fclose(sf);
  // All 100 MiB must have come out through checkContent, with no mismatch and a final call.
  EXPECT_EQ(check.offset, uint64_t(kPiece) * kPieces);
  EXPECT_EQ(check.mismatches, 0u);
  EXPECT_TRUE(check.sawFinal);
  EXPECT_EQ(getDword(h, CMSG_SIGNER_COUNT_PARAM), 1u);
  EXPECT_EQ(getDword(h, CMSG_CERT_COUNT_PARAM), 1u);
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) << std::hex << GetLastError();
  CryptMsgClose(h);
  long peak = peakRssKiB();
  // Peak growth must stay under 64 MiB, less than the 100 MiB that passed through each stage.
  EXPECT_LT(peak - base, 64 * 1024) << "peak " << peak << " KiB, baseline " << base << " KiB";

  // OpenSSL checks the streamed message and its content.
  std::string out;
  int rc = -1;
  out = run({"openssl", "cms", "-verify", "-engine", "gost", "-inform", "DER", "-in", path("stream.der"), "-CAfile",
             path("stream.pem"), "-binary", "-out", path("stream.out")},
            &rc);
  ASSERT_EQ(rc, 0) << out;
  FILE* f = fopen(path("stream.out").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Bytes got(kPiece);
  // OpenSSL's output is compared piece by piece, and nothing may follow the last piece.
  for (size_t i = 0; i < kPieces; ++i) {
    ASSERT_EQ(fread(got.data(), 1, kPiece, f), kPiece);
    fillPiece(piece, i);
    ASSERT_EQ(got, piece) << "piece " << i;
  }
  EXPECT_EQ(fgetc(f), EOF);
  fclose(f);
}

}  // namespace
