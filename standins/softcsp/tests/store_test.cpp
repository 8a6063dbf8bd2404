// Certificate stores and CRLs, with fixtures made by OpenSSL and installed by
// the fixture tool in its own process.
#include "util.h"

#include <openssl/sha.h>

namespace softcsp_test {
namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Reads the string two characters at a time as hex bytes, so "0A0001" gives {0x0A, 0x00, 0x01}. A
// trailing odd digit would be dropped, which is why serialOf pads to an even length first.
Bytes fromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The serial number in the provider's order (least significant byte first).
Bytes serialOf(const std::string& pem) {
  int rc = -1;
  std::string out = run({"openssl", "x509", "-in", pem, "-noout", "-serial"}, &rc);
  // openssl prints a line like "serial=0A0001", and only the text after '=' is kept. If no '=' is
  // found, find gives npos, npos + 1 wraps to 0, and the whole output is taken.
  std::string hex = out.substr(out.find('=') + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  // An odd count of digits gets a leading zero, so "B" becomes "0B" and the last digit is not lost
  // in fromHex.
  if (hex.size() % 2) hex = "0" + hex;
  // The DER content keeps a zero sign byte before a top bit that is set; openssl does not print it.
  if (!hex.empty() && hex[0] >= '8') hex = "00" + hex;
  // The big-endian bytes are turned around for the provider. For example, "0A0001" becomes {0x01,
  // 0x00, 0x0A}, the same bytes that CrlTest expects in the revoked certificate's SerialNumber.
  return reversed(fromHex(hex));
}

// Fixture for tests that need a certificate bound to a key. Only tests that call installFixture
// get der_ filled. SoftcspTest gives each test a fresh SOFTCSP_HOME, so "MY" holds nothing else.
class StoreTest : public SoftcspTest {
 protected:
  // A GOST certificate with its key in container "fixture", installed in
  // "MY" and bound to the container, all by the tool.
  void installFixture() {
    // The Cyrillic organisation name lets the text searches below check matching on non-ASCII and
    // mixed-case names.
    makeCert("user", "gost2012_256", "/C=RU/O=Тест/CN=Test User");
    // The container is made with type 80, the same provider type that
    // CertificateIsBoundToItsContainer later reads back from the link.
    RUN_OK(toolPath(), "container", "--name", "fixture", "--key", path("user.key"), "--cert",
           path("user.pem"), "--type", "80");
    RUN_OK(toolPath(), "add-cert", "--store", "MY", "--cert", path("user.pem"), "--container",
           "fixture", "--type", "80");
    // der_ is the reference encoding that each found certificate's bytes are compared with.
    der_ = certDer(path("user.pem"));
    // An ASSERT inside a void helper returns only from the helper. The test that called it goes on
    // running, with the failure recorded.
    ASSERT_FALSE(der_.empty());
  }
  Bytes der_;
};

struct FindCase {
  const char* label;
  DWORD type;
  bool expectFound;
};

// The search types that the loaders use all find the installed certificate
// in "MY" opened under any spelling of its name.
TEST_F(StoreTest, InstalledCertificateIsFoundByEverySearchType) {
  installFixture();
  // ref is decoded from der_ and supplies the issuer and subject names and the ISSUER_OF parameter
  // for the search table. It is freed at the end of the test.
  PCCERT_CONTEXT ref = CertCreateCertificateContext(kEnc, der_.data(), static_cast<DWORD>(der_.size()));
  ASSERT_NE(ref, nullptr);
  // The serial read by openssl must equal the provider's SerialNumber blob. This confirms the byte
  // order produced by serialOf before that order is used in CERT_ID searches.
  Bytes serial = serialOf(path("user.pem"));
  Bytes sha(20);
  // The SHA-1 of the DER encoding is the 20-byte thumbprint that both hash-based search types look
  // for.
  SHA1(der_.data(), der_.size(), sha.data());
  ASSERT_EQ(Bytes(ref->pCertInfo->SerialNumber.pbData, ref->pCertInfo->SerialNumber.pbData + ref->pCertInfo->SerialNumber.cbData), serial);

  CERT_ID byIssuerSerial{};
  byIssuerSerial.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
  byIssuerSerial.IssuerSerialNumber.Issuer = ref->pCertInfo->Issuer;
  byIssuerSerial.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
  CERT_ID byHash{};
  byHash.dwIdChoice = CERT_ID_SHA1_HASH;
  byHash.HashId = {20, sha.data()};
  CRYPT_HASH_BLOB hashBlob{20, sha.data()};
  Bytes otherSerial = serial;
  // Flipping the low bit of the least significant byte makes a serial that differs by exactly one
  // bit, for example 0x07 becomes 0x06. A search with this serial must find nothing.
  otherSerial[0] ^= 1;
  CERT_ID wrongSerial = byIssuerSerial;
  wrongSerial.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(otherSerial.size()), otherSerial.data()};

  // Each row names a search type, its parameter and whether a match is expected. The parameter is
  // untyped because each search type takes a different structure.
  struct Case {
    const char* label;
    DWORD type;
    const void* para;
    bool found;
  } cases[] = {
      {"any", CERT_FIND_ANY, nullptr, true},
      {"cert id issuer+serial", CERT_FIND_CERT_ID, &byIssuerSerial, true},
      {"cert id wrong serial", CERT_FIND_CERT_ID, &wrongSerial, false},
      {"cert id sha1", CERT_FIND_CERT_ID, &byHash, true},
      {"sha1 hash", CERT_FIND_SHA1_HASH, &hashBlob, true},
      {"subject name", CERT_FIND_SUBJECT_NAME, &ref->pCertInfo->Subject, true},
      {"issuer name", CERT_FIND_ISSUER_NAME, &ref->pCertInfo->Issuer, true},
      {"issuer of", CERT_FIND_ISSUER_OF, ref, true},
      {"subject text, other case", CERT_FIND_SUBJECT_STR_W, L"test USER", true},
      {"issuer text, cyrillic", CERT_FIND_ISSUER_STR_W, L"тест", true},
      {"issuer text as X.500", CERT_FIND_ISSUER_STR_W, L"O=Тест, CN=Test User", true},
      {"subject text absent", CERT_FIND_SUBJECT_STR_W, L"nobody", false},
  };
  // All three spellings must open the same store, so store names are matched without regard to
  // case.
  for (const wchar_t* storeName : {L"MY", L"my", L"My"}) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName);
    ASSERT_NE(s, nullptr);
    for (const auto& c : cases) {
      // The error is cleared so that the check after the search sees only what this case's own
      // calls set.
      SetLastError(0);
      // A null previous context starts the search at the store's first certificate.
      PCCERT_CONTEXT f = CertFindCertificateInStore(s, kEnc, 0, c.type, c.para, nullptr);
      EXPECT_EQ(f != nullptr, c.found) << c.label;
      if (f) {
        EXPECT_EQ(Bytes(f->pbCertEncoded, f->pbCertEncoded + f->cbCertEncoded), der_) << c.label;
        EXPECT_TRUE(CertCompareCertificate(kEnc, f->pCertInfo, ref->pCertInfo));
        // Walking on from the match ends the search.
        EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, c.type, c.para, f), nullptr);
      }
      // Every case ends on a failed search: found ones after walking past the match, absent ones
      // at once. So the last error is CRYPT_E_NOT_FOUND in both kinds.
      EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND) << c.label;
    }
    CertCloseStore(s, 0);
  }
  // The narrow system-store opening of the host finds it as well.
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "My");
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT f = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_CERT_ID, &byIssuerSerial, nullptr);
  EXPECT_NE(f, nullptr);
  CertFreeCertificateContext(f);
  CertCloseStore(s, 0);
  CertFreeCertificateContext(ref);
}

// The certificate in "MY" leads to its container: its key signs, and the
// signature verifies with OpenSSL against the certificate.
TEST_F(StoreTest, CertificateIsBoundToItsContainer) {
  installFixture();
  HCERTSTORE s = CertOpenSystemStoreW(0, L"MY");
  ASSERT_NE(s, nullptr);
  // In the test's private home, the first certificate in "MY" is the fixture installed just
  // before.
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  CertCloseStore(s, 0);  // the context outlives its store handle

  DWORD n = 0;
  // The first call has a null buffer and only reports the size needed in n.
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  // The buffer is made of 8-byte units so the structure's pointers are aligned. The size is
  // rounded up, so n = 90 gives 12 units, or 96 bytes.
  std::vector<uint64_t> buf((n + 7) / 8);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  // Asking with one byte too few must fail with ERROR_MORE_DATA. n itself is left unchanged for
  // the real call that follows.
  DWORD small = n - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &n));
  EXPECT_EQ(std::wstring(info->pwszContainerName), L"fixture");
  EXPECT_EQ(info->dwProvType, 80u);
  EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);

  HCRYPTPROV h = 0;
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  // The silent flag forbids any prompt. A TRUE callerFree means the test owns h and releases it
  // with CryptReleaseContext further down.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &h, &spec, &callerFree))
      << std::hex << GetLastError();
  EXPECT_EQ(spec, AT_KEYEXCHANGE);
  EXPECT_TRUE(callerFree);
  // The key's own certificate is the installed one.
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
  // n is reused here to receive the size of the key's stored certificate.
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
  Bytes keyCert(n);
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, keyCert.data(), &n, 0));
  EXPECT_EQ(keyCert, der_);
  CryptDestroyKey(k);

  const std::string data = "signed with the bound key";
  // The same bytes are written to a file so that openssl digests exactly what the provider hashes.
  writeBytes(path("data"), Bytes(data.begin(), data.end()));
  HCRYPTHASH hh = 0;
  ASSERT_TRUE(CryptCreateHash(h, CALG_GR3411_2012_256, 0, 0, &hh));
  ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  // 64 bytes is the size of a GOST R 34.10-2012 signature with a 256-bit key.
  BYTE sig[64];
  DWORD len = sizeof sig;
  ASSERT_TRUE(CryptSignHashW(hh, spec, nullptr, 0, sig, &len));
  CryptDestroyHash(hh);
  // The provider returns the signature in the reverse byte order of what OpenSSL reads, the same
  // as with serials, so it is turned around before verification.
  writeBytes(path("sig"), reversed(Bytes(sig, sig + len)));
  // OpenSSL first computes the digest of the data, then checks the signature over that digest with
  // the public key from the certificate.
  RUN_OK("openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-binary", "-out", path("digest"), path("data"));
  RUN_OK("openssl", "pkeyutl", "-engine", "gost", "-verify", "-certin", "-inkey", path("user.pem"), "-in",
         path("digest"), "-sigfile", path("sig"));
  CryptReleaseContext(h, 0);

  // A certificate whose key is in no container has no private key.
  makeCert("other", "gost2012_256", "/CN=Other");
  Bytes other = certDer(path("other.pem"));
  PCCERT_CONTEXT o = CertCreateCertificateContext(kEnc, other.data(), static_cast<DWORD>(other.size()));
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(o, 0, nullptr, &h, &spec, &callerFree));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
  // Bound by mistake to the fixture's container, it is refused.
  std::wstring cont = L"fixture";
  // The link names the fixture's container with no provider name, type 80, no flags or parameters,
  // and the exchange key.
  CRYPT_KEY_PROV_INFO wrong{&cont[0], nullptr, 80, 0, 0, nullptr, AT_KEYEXCHANGE};
  // The property is set on a standalone context, not on one held in a store.
  ASSERT_TRUE(CertSetCertificateContextProperty(o, CERT_KEY_PROV_INFO_PROP_ID, 0, &wrong));
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(o, 0, nullptr, &h, &spec, &callerFree));
  // The container exists, but its key does not match the certificate's public key, so acquiring
  // the key fails with NTE_BAD_PUBLIC_KEY rather than a missing-key error.
  EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
  CertFreeCertificateContext(o);
  CertFreeCertificateContext(c);
}

// Adds to "Root" under each add disposition, then checks persistence from another process, a
// read-only opening and deletion.
TEST_F(StoreTest, StoresPersistAndHonourDispositions) {
  makeCert("ca", "gost2012_256", "/CN=Persisted CA");
  Bytes der = certDer(path("ca.pem"));
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT added = nullptr;
  // ADD_NEW succeeds on the empty store and hands back the added context. A second ADD_NEW fails
  // with CRYPT_E_EXISTS, while REPLACE_EXISTING and USE_EXISTING both succeed.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_NEW, &added));
  EXPECT_FALSE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  PCCERT_CONTEXT existing = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_USE_EXISTING, &existing));
  CertFreeCertificateContext(existing);
  std::wstring friendly = L"Friendly";
  // The blob length includes the terminating null. With a 4-byte wchar_t that is (8 + 1) × 4 = 36
  // bytes.
  CRYPT_DATA_BLOB fb{static_cast<DWORD>((friendly.size() + 1) * sizeof(wchar_t)),
                     reinterpret_cast<BYTE*>(&friendly[0])};
  // The property is set on the context enumerated from the store, so it is attached to the stored
  // certificate itself.
  PCCERT_CONTEXT inStore = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(inStore, nullptr);
  ASSERT_TRUE(CertSetCertificateContextProperty(inStore, CERT_FRIENDLY_NAME_PROP_ID, 0, &fb));
  // Despite the adds and the replace, enumeration finds a single certificate. The call also
  // releases inStore.
  EXPECT_EQ(CertEnumCertificatesInStore(s, inStore), nullptr);  // exactly one copy
  CertFreeCertificateContext(added);
  CertCloseStore(s, 0);

  // Another process sees the certificate, under another spelling of the name.
  int rc = -1;
  // The tool runs in a separate process and opens the store by another spelling, "ROOT".
  std::string out = run({toolPath(), "list", "--store", "ROOT"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("CN=Persisted CA"), std::string::npos) << out;
  out = run({toolPath(), "list", "--store", "ROOT", "--machine"}, &rc);
  // The machine location is listed apart from the current-user store that the certificate was
  // added to.
  EXPECT_EQ(out.find("Persisted"), std::string::npos) << "the machine location is separate";

  // Properties persist; a read-only opening refuses changes.
  s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"root");
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  DWORD n = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
  // n counts bytes, so dividing by the size of wchar_t gives the element count, including the
  // terminator.
  std::vector<wchar_t> name(n / sizeof(wchar_t));
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, name.data(), &n));
  EXPECT_EQ(std::wstring(name.data()), friendly);
  wchar_t display[64];
  // The count returned includes the terminator, so "Friendly" gives 9.
  EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, display, 64), friendly.size() + 1);
  // ADD_ALWAYS would succeed on a writable store. Here the read-only opening must refuse it with
  // E_ACCESSDENIED.
  EXPECT_FALSE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(GetLastError(), E_ACCESSDENIED);
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);

  // Deleting removes it for everyone.
  s = CertOpenSystemStoreW(0, L"ROOT");
  c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  // Deleting also releases c, so it is not freed afterwards.
  ASSERT_TRUE(CertDeleteCertificateFromStore(c));
  EXPECT_EQ(CertEnumCertificatesInStore(s, nullptr), nullptr);
  CertCloseStore(s, 0);
  // A fresh process, using a third spelling of the name, no longer sees the deleted certificate.
  out = run({toolPath(), "list", "--store", "Root"}, &rc);
  EXPECT_EQ(out.find("Persisted"), std::string::npos) << out;
}

TEST_F(StoreTest, MemoryAndFileStores) {
  makeCert("a", "gost2012_256", "/CN=A");
  // The second certificate uses a 512-bit key, so the file holds certificates of both key sizes.
  makeCert("b", "gost2012_512", "/CN=B");
  // A PEM file with two certificates opens as a read-only store of both.
  Bytes both = readBytes(path("a.pem"));
  Bytes b = readBytes(path("b.pem"));
  // The PEM texts are simply placed one after the other in one file.
  both.insert(both.end(), b.begin(), b.end());
  writeBytes(path("both.pem"), both);
  std::string bothPath = path("both.pem");
  // The path is widened byte by byte, which keeps it intact here because mkdtemp paths under /tmp
  // are ASCII.
  HCERTSTORE f = CertOpenStore(CERT_STORE_PROV_FILENAME_W, kEnc, 0, CERT_STORE_READONLY_FLAG,
                               std::wstring(bothPath.begin(), bothPath.end()).c_str());
  ASSERT_NE(f, nullptr);
  int count = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(f, c))) ++count;
  EXPECT_EQ(count, 2);
  // A DER file works too; a file that is no certificate does not.
  writeBytes(path("a.der"), certDer(path("a.pem")));
  HCERTSTORE d = CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, 0, path("a.der").c_str());
  ASSERT_NE(d, nullptr);
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(d, nullptr);
  ASSERT_NE(first, nullptr);
  writeBytes(path("junk"), Bytes{1, 2, 3});
  // Three bytes are not a certificate in any encoding, so the store cannot be opened and null is
  // returned.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_FILENAME_A, kEnc, 0, 0, path("junk").c_str()), nullptr);
  // A memory store takes a copy and nothing is written anywhere.
  HCERTSTORE m = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  // Unlike REPLACE_EXISTING, ADD_ALWAYS adds the same certificate twice, so the memory store ends
  // up with two entries.
  ASSERT_TRUE(CertAddCertificateContextToStore(m, first, CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_TRUE(CertAddCertificateContextToStore(m, first, CERT_STORE_ADD_ALWAYS, nullptr));
  count = 0;
  while ((c = CertEnumCertificatesInStore(m, c))) ++count;
  EXPECT_EQ(count, 2);
  CertFreeCertificateContext(first);
  CertCloseStore(m, 0);
  CertCloseStore(d, 0);
  CertCloseStore(f, 0);
  // With OPEN_EXISTING, a system store that does not exist yet makes the open fail instead of
  // creating the store.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, L"NoSuchStore"),
            nullptr);
}

// A key made in a container, a request signed with it, the certificate that a
// CA issues for the request attached to the key and copied into "MY" with a
// link that names the container by its unique name.
TEST_F(StoreTest, IssuedCertificateIsInstalledForItsKey) {
  makeCert("ca", "gost2012_256", "/CN=Issuing CA");
  HCRYPTPROV h = 0;
  // CRYPT_NEWKEYSET makes the container "req-box". It starts empty, which the failed
  // CryptGetUserKey on the next line confirms.
  ASSERT_TRUE(CryptAcquireContextW(&h, L"req-box", nullptr, 80, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  EXPECT_FALSE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
  CryptDestroyKey(k);
  DWORD n = 0;
  // This call is another size query, and the buffer that follows is built in 8-byte units for
  // alignment.
  ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, nullptr, &n));
  std::vector<uint64_t> spki((n + 7) / 8);
  auto* pub = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data());
  ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, pub, &n));
  DWORD nameLen = 0;
  // A size query, then the encoding of the subject name into subject.
  ASSERT_TRUE(CertStrToNameW(kEnc, L"CN=Requester", CERT_X500_NAME_STR, nullptr, nullptr, &nameLen, nullptr));
  Bytes subject(nameLen);
  ASSERT_TRUE(CertStrToNameW(kEnc, L"CN=Requester", CERT_X500_NAME_STR, nullptr, subject.data(), &nameLen, nullptr));
  CERT_REQUEST_INFO req{};
  req.Subject = {nameLen, subject.data()};
  req.SubjectPublicKeyInfo = *pub;
  // The signature algorithm is given by its OID string, with empty parameters.
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>("1.2.643.7.1.1.3.2"), {0, nullptr}};
  // A first call with a null buffer sizes the request. The second encodes it, and the resize keeps
  // only the n bytes actually written.
  ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_KEYEXCHANGE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg,
                                            nullptr, nullptr, &n));
  Bytes reqDer(n);
  ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_KEYEXCHANGE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg,
                                            nullptr, reqDer.data(), &n));
  reqDer.resize(n);
  writeBytes(path("req.der"), reqDer);
  // OpenSSL signs the request with the CA key, issuing serial 7 valid for 5 days.
  RUN_OK("openssl", "x509", "-engine", "gost", "-req", "-inform", "DER", "-in", path("req.der"), "-CA",
         path("ca.pem"), "-CAkey", path("ca.key"), "-set_serial", "7", "-days", "5", "-out", path("issued.pem"));

  // The first certificate of the file, attached to the exchange key.
  std::string issuedPath = path("issued.pem");
  std::wstring wpath(issuedPath.begin(), issuedPath.end());
  HCERTSTORE file = CertOpenStore(CERT_STORE_PROV_FILENAME_W, kEnc, 0, CERT_STORE_READONLY_FLAG, wpath.c_str());
  ASSERT_NE(file, nullptr);
  PCCERT_CONTEXT issued = CertEnumCertificatesInStore(file, nullptr);
  ASSERT_NE(issued, nullptr);
  ASSERT_TRUE(CertCloseStore(file, 0));
  // The issued certificate must carry the public key exported from the container, showing that the
  // request kept the key intact.
  EXPECT_TRUE(CertComparePublicKeyInfo(kEnc, pub, &issued->pCertInfo->SubjectPublicKeyInfo));
  ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
  // No length is passed along with the certificate, so its size comes from the DER encoding
  // itself.
  ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, issued->pbCertEncoded, 0)) << std::hex << GetLastError();
  // A certificate of another key is refused.
  EXPECT_FALSE(CryptSetKeyParam(k, KP_CERTIFICATE, certDer(path("ca.pem")).data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
  CryptDestroyKey(k);
  CertFreeCertificateContext(issued);
  CryptReleaseContext(h, 0);

  // Copy the key's certificate into "MY", linked to the container.
  ASSERT_TRUE(CryptAcquireContextW(&h, L"req-box", nullptr, 80, 0));
  ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &k));
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
  Bytes keyCert(n);
  ASSERT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, keyCert.data(), &n, 0));
  PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, keyCert.data(), n);
  ASSERT_NE(c, nullptr);
  char provName[128], unique[256];
  DWORD pn = sizeof provName, un = sizeof unique, type = 0, tn = sizeof type;
  ALG_ID keyAlg = 0;
  DWORD an = sizeof keyAlg;
  ASSERT_TRUE(CryptGetProvParam(h, PP_NAME, reinterpret_cast<BYTE*>(provName), &pn, 0));
  // PP_UNIQUE_CONTAINER gives the name that the link below uses to find the container.
  ASSERT_TRUE(CryptGetProvParam(h, PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(unique), &un, 0));
  ASSERT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&keyAlg), &an, 0));
  ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &tn, 0));
  EXPECT_EQ(GET_ALG_CLASS(keyAlg), ALG_CLASS_KEY_EXCHANGE);
  // The narrow strings are widened byte by byte, which keeps ASCII names intact.
  std::wstring wUnique(unique, unique + strlen(unique)), wProv(provName, provName + strlen(provName));
  CRYPT_KEY_PROV_INFO link{&wUnique[0], &wProv[0], type, 0, 0, nullptr, AT_KEYEXCHANGE};
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
  CryptDestroyKey(k);
  CryptReleaseContext(h, 0);
  // Installing twice with REPLACE_EXISTING must leave a single copy. FORCE closes the store even
  // while contexts from it remain.
  for (int i = 0; i < 2; ++i) {
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_TRUE(CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    ASSERT_TRUE(CertCloseStore(my, CERT_CLOSE_STORE_FORCE_FLAG));
  }
  CertFreeCertificateContext(c);

  // Installing twice left one certificate, and its link opens the key.
  HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
  PCCERT_CONTEXT found = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(found, nullptr);
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(found);
  // Enumerating on from a duplicate of the only certificate gives null, and the call releases dup.
  EXPECT_EQ(CertEnumCertificatesInStore(my, dup), nullptr);
  HCRYPTPROV key = 0;
  DWORD spec = 0;
  BOOL mustFree = FALSE;
  // The key is reached only through the link's unique container name.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(found, 0, nullptr, &key, &spec, &mustFree)) << std::hex << GetLastError();
  HCRYPTHASH hh = 0;
  ASSERT_TRUE(CryptCreateHash(key, CALG_GR3411_2012_256, 0, 0, &hh));
  BYTE sig[64];
  DWORD len = sizeof sig;
  // No data is hashed, so this signs the hash of empty input. It only shows that the linked key is
  // able to sign.
  EXPECT_TRUE(CryptSignHashA(hh, spec, nullptr, 0, sig, &len));
  CryptDestroyHash(hh);
  CryptReleaseContext(key, 0);
  CertFreeCertificateContext(found);
  CertCloseStore(my, 0);
}

// Fixture with a GOST CA, two leaves issued by it, one of them revoked, and a CRL. The CA
// certificate and the CRL are installed in "CA" by the tool.
class CrlTest : public SoftcspTest {
 protected:
  void SetUp() override {
    SoftcspTest::SetUp();
    writeBytes(path("index.txt"), Bytes());
    // openssl ca needs an empty index database and a starting CRL number of "01".
    writeBytes(path("crlnumber"), Bytes{'0', '1', '\n'});
    // Minimal configuration for openssl ca, with a 30-day CRL lifetime so that the current time
    // falls inside its window.
    std::string cnf = "[ ca ]\ndefault_ca = d\n[ d ]\ndatabase = " + path("index.txt") +
                      "\ncrlnumber = " + path("crlnumber") +
                      "\ndefault_md = md_gost12_256\ndefault_crl_days = 30\n";
    writeBytes(path("ca.cnf"), Bytes(cnf.begin(), cnf.end()));
    makeCert("ca", "gost2012_256", "/C=RU/CN=Test CA");
    for (const char* leaf : {"revoked", "good"}) {
      std::string l = leaf;
      RUN_OK("openssl", "req", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
             "-keyout", path(l + ".key"), "-out", path(l + ".csr"), "-subj", "/CN=" + l);
      RUN_OK("openssl", "x509", "-engine", "gost", "-req", "-in", path(l + ".csr"), "-CA", path("ca.pem"), "-CAkey",
             path("ca.key"), "-set_serial", l == "revoked" ? "0x0A0001" : "0x0B", "-out", path(l + ".pem"),
             "-days", "10");
    }
    // Revoking records the leaf in index.txt, so the CRL generated next lists exactly one entry.
    RUN_OK("openssl", "ca", "-engine", "gost", "-config", path("ca.cnf"), "-revoke", path("revoked.pem"), "-keyfile",
           path("ca.key"), "-cert", path("ca.pem"));
    RUN_OK("openssl", "ca", "-engine", "gost", "-config", path("ca.cnf"), "-gencrl", "-keyfile", path("ca.key"),
           "-cert", path("ca.pem"), "-out", path("crl.pem"));
    RUN_OK(toolPath(), "add-cert", "--store", "CA", "--cert", path("ca.pem"));
    RUN_OK(toolPath(), "add-crl", "--store", "CA", "--crl", path("crl.pem"));
  }
  // Returns a standalone context that the caller frees.
  PCCERT_CONTEXT leaf(const std::string& name) {
    Bytes d = certDer(path(name + ".pem"));
    return CertCreateCertificateContext(kEnc, d.data(), static_cast<DWORD>(d.size()));
  }
};

TEST_F(CrlTest, InstalledCrlAnswersForItsCertificates) {
  HCERTSTORE s = CertOpenSystemStoreW(0, L"ca");
  ASSERT_NE(s, nullptr);
  PCCRL_CONTEXT crl = CertEnumCRLsInStore(s, nullptr);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(crl->pCrlInfo->cCRLEntry, 1u);
  // Duplicating returns the same pointer with one more reference, which is released again on the
  // next line.
  PCCRL_CONTEXT dup = CertDuplicateCRLContext(crl);
  EXPECT_EQ(dup, crl);
  CertFreeCRLContext(dup);
  // The store holds one CRL, so moving on from it gives null. The duplicate passed in is used up
  // by the call, so crl keeps its own reference.
  EXPECT_EQ(CertEnumCRLsInStore(s, CertDuplicateCRLContext(crl)), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

  PCCERT_CONTEXT revoked = leaf("revoked"), good = leaf("good");
  // Serial 0A0001 is kept least significant byte first.
  const CRYPT_INTEGER_BLOB& sn = revoked->pCertInfo->SerialNumber;
  EXPECT_EQ(Bytes(sn.pbData, sn.pbData + sn.cbData), (Bytes{0x01, 0x00, 0x0A}));
  PCRL_ENTRY entry = nullptr;
  // The call succeeds in both cases. entry points to the matching CRL entry for the revoked leaf
  // and is null for the good one.
  ASSERT_TRUE(CertFindCertificateInCRL(revoked, crl, 0, nullptr, &entry));
  EXPECT_NE(entry, nullptr);
  ASSERT_TRUE(CertFindCertificateInCRL(good, crl, 0, nullptr, &entry));
  EXPECT_EQ(entry, nullptr);
  EXPECT_TRUE(CertIsValidCRLForCertificate(revoked, crl, 0, nullptr));
  PCCERT_CONTEXT ca = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_ANY, nullptr, nullptr);
  ASSERT_NE(ca, nullptr);

  // A null time means the current time, which lies inside the CRL's window, giving 0.
  EXPECT_EQ(CertVerifyCRLTimeValidity(nullptr, crl->pCrlInfo), 0);
  // A FILETIME is {low, high} in 100 ns ticks since 1601. A high word of 0x01000000 is 2^56 ticks,
  // about 228 years, well before the CRL's update time. 0x7FFFFFFF is about 29,000 years, past its
  // next update.
  FILETIME past{0, 0x01000000};
  EXPECT_EQ(CertVerifyCRLTimeValidity(&past, crl->pCrlInfo), -1);
  FILETIME future{0, 0x7FFFFFFF};
  EXPECT_EQ(CertVerifyCRLTimeValidity(&future, crl->pCrlInfo), 1);

  // The issuer check of a subject against the CA in the same store.
  DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG;
  ASSERT_TRUE(CertVerifySubjectCertificateContext(revoked, ca, &flags));
  EXPECT_EQ(flags, CERT_STORE_REVOCATION_FLAG);
  flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG;
  ASSERT_TRUE(CertVerifySubjectCertificateContext(good, ca, &flags));
  EXPECT_EQ(flags, 0u);
  // A subject checked against the wrong issuer keeps the signature bit.
  flags = CERT_STORE_SIGNATURE_FLAG;
  // When a leaf is checked against itself, the signature does not verify. The call still returns
  // TRUE and leaves the bit set.
  ASSERT_TRUE(CertVerifySubjectCertificateContext(good, good, &flags));
  EXPECT_EQ(flags, CERT_STORE_SIGNATURE_FLAG);
  DWORD gflags = CERT_STORE_SIGNATURE_FLAG;
  // The issuer is looked up in the store, and a zero gflags afterwards means the CA's signature on
  // the leaf verified.
  PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(s, good, nullptr, &gflags);
  ASSERT_NE(issuer, nullptr);
  EXPECT_TRUE(CertCompareCertificate(kEnc, issuer->pCertInfo, ca->pCertInfo));
  EXPECT_EQ(gflags, 0u);
  DWORD selfFlags = 0;
  // The CA signed itself, so asking for its issuer gives null with CRYPT_E_SELF_SIGNED.
  EXPECT_EQ(CertGetIssuerCertificateFromStore(s, ca, nullptr, &selfFlags), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_SELF_SIGNED);

  // A newer CRL of the same issuer replaces the older one.
  Bytes older(crl->pbCrlEncoded, crl->pbCrlEncoded + crl->cbCrlEncoded);
  // ADD_NEWER with the same CRL is not an update, so the store keeps its copy and reports
  // CRYPT_E_EXISTS.
  EXPECT_FALSE(CertAddEncodedCRLToStore(s, kEnc, older.data(), static_cast<DWORD>(older.size()),
                                        CERT_STORE_ADD_NEWER, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  CertFreeCertificateContext(issuer);
  CertFreeCertificateContext(ca);
  CertFreeCertificateContext(revoked);
  CertFreeCertificateContext(good);
  CertFreeCRLContext(crl);
  CertCloseStore(s, 0);

  // The saved bytes decode as a CRL context without any store.
  PCCRL_CONTEXT standalone = CertCreateCRLContext(kEnc, older.data(), static_cast<DWORD>(older.size()));
  ASSERT_NE(standalone, nullptr);
  CertFreeCRLContext(standalone);
  // Five bytes that do not form a CRL, so no context is created.
  const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(CertCreateCRLContext(kEnc, junk, sizeof junk), nullptr);
}

}  // namespace
}  // namespace softcsp_test
