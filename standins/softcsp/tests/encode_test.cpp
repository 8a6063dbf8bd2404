// Encoding and decoding of structures, names and OIDs, certificate requests,
// text conversions and time records.
#include "util.h"

namespace softcsp_test {
namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

template <typename T>
struct Decoded {
  std::vector<uint64_t> buf;
  T* get() { return reinterpret_cast<T*>(buf.data()); }
};

template <typename T>
bool decode(LPCSTR type, const BYTE* p, DWORD n, Decoded<T>& out) {
  DWORD size = 0;
  if (!CryptDecodeObject(kEnc, type, p, n, 0, nullptr, &size)) return false;
  // Rounds the byte count up to whole 8-byte words, so a reported size of 13 gives 2 words (16
  // bytes); the uint64_t storage keeps the decoded structure and the pointers inside it aligned.
  out.buf.assign((size + 7) / 8, 0);
  // The second call writes into the buffer sized by the first call and passes the same size
  // variable, so it fails only if the decoder now needs more than it reported.
  return CryptDecodeObject(kEnc, type, p, n, 0, out.buf.data(), &size);
}

// Returns an empty vector on any failure, which callers check with empty() or by comparing against
// expected bytes.
Bytes encode(LPCSTR type, const void* info) {
  DWORD n = 0;
  if (!CryptEncodeObject(kEnc, type, info, nullptr, &n)) return Bytes();
  Bytes out(n);
  if (!CryptEncodeObject(kEnc, type, info, out.data(), &n)) return Bytes();
  // Trims to the length reported by the second call, which may be shorter than the size query
  // returned.
  out.resize(n);
  return out;
}

// The first call, with no buffer, returns the character count including the terminating null, and
// the second call is expected to return that same count. The result is built from the
// null-terminated buffer, so the terminator is dropped.
std::wstring nameToStr(const CERT_NAME_BLOB& b, DWORD type) {
  DWORD n = CertNameToStrW(kEnc, const_cast<CERT_NAME_BLOB*>(&b), type, nullptr, 0);
  std::vector<wchar_t> buf(n);
  EXPECT_EQ(CertNameToStrW(kEnc, const_cast<CERT_NAME_BLOB*>(&b), type, buf.data(), n), n);
  return buf.data();
}

// Uses the size-query-then-fill pattern; the error-position argument is null here, so a parse
// failure shows up only as an empty result.
Bytes strToName(const std::wstring& s, DWORD type = CERT_X500_NAME_STR) {
  DWORD n = 0;
  if (!CertStrToNameW(kEnc, s.c_str(), type, nullptr, nullptr, &n, nullptr)) return Bytes();
  Bytes out(n);
  if (!CertStrToNameW(kEnc, s.c_str(), type, nullptr, out.data(), &n, nullptr)) return Bytes();
  return out;
}

// Adds nothing to SoftcspTest; the helpers makeCert, certDer, path, run and writeBytes used below
// come from that base.
class EncodeTest : public SoftcspTest {};

// Names of OpenSSL-made certificates turn into text and back into the same
// bytes, which is how issuer texts are looked up.
TEST_F(EncodeTest, NameTextRoundTrip) {
  struct Case {
    const char* subject;
    const wchar_t* x500;
    const wchar_t* simple;
  } cases[] = {
      {"/C=RU/O=Тест/CN=Test User", L"C=RU, O=Тест, CN=Test User", L"RU, Тест, Test User"},
      {"/CN=Comma, Inc./emailAddress=a@b.ru", L"CN=\"Comma, Inc.\", E=a@b.ru", L"Comma, Inc., a@b.ru"},
      {"/CN=Quote \"q\"/OU=Unit", L"CN=\"Quote \"\"q\"\"\", OU=Unit", L"Quote \"q\", Unit"},
  };
  for (const auto& c : cases) {
    // Each case reuses the name "n", so n.pem is replaced on every pass.
    makeCert("n", "gost2012_256", c.subject);
    Bytes der = certDer(path("n.pem"));
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr) << c.subject;
    const CERT_NAME_BLOB& name = cert->pCertInfo->Subject;
    EXPECT_EQ(nameToStr(name, CERT_X500_NAME_STR), c.x500);
    EXPECT_EQ(nameToStr(name, CERT_SIMPLE_NAME_STR), c.simple);
    // Parsing the X.500 text back must pick the same string types OpenSSL used, or the DER bytes
    // differ.
    EXPECT_EQ(strToName(c.x500), Bytes(name.pbData, name.pbData + name.cbData)) << c.subject;
    CertFreeCertificateContext(cert);
  }
  // Reverse order, OID keys and separators.
  Bytes a = strToName(L"C=RU, CN=X");
  // With the reverse flag, the semicolon-separated text in the opposite order must give the same
  // DER as the forward comma form.
  EXPECT_EQ(strToName(L"CN=X; C=RU", CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG), a);
  // Bare dotted OIDs and the "OID." prefix are both accepted as attribute keys.
  EXPECT_EQ(strToName(L"2.5.4.6=RU, OID.2.5.4.3=X"), a);
  CERT_NAME_BLOB blob{static_cast<DWORD>(a.size()), a.data()};
  EXPECT_EQ(nameToStr(blob, CERT_OID_NAME_STR), L"2.5.4.6=RU, 2.5.4.3=X");
  EXPECT_EQ(nameToStr(blob, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_SEMICOLON_FLAG),
            L"CN=X; C=RU");
  LPCWSTR err = nullptr;
  DWORD n = 0;
  const wchar_t* bad = L"CN=X, NOTAKEY=Y";
  EXPECT_FALSE(CertStrToNameW(kEnc, bad, CERT_X500_NAME_STR, nullptr, nullptr, &n, &err));
  EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_X500_STRING);
  // The error pointer lands on the first character of the bad key: "CN=X, " is 6 characters, so it
  // points at "NOTAKEY".
  EXPECT_EQ(err, bad + 6);
}

TEST_F(EncodeTest, DecodedNameCarriesWideValues) {
  Bytes der = strToName(L"C=RU, O=Тест, CN=Иван + SN=Иванов");
  ASSERT_FALSE(der.empty());
  Decoded<CERT_NAME_INFO> d;
  ASSERT_TRUE(decode(CAPI_X509_NAME, der.data(), static_cast<DWORD>(der.size()), d));
  CERT_NAME_INFO* ni = d.get();
  ASSERT_EQ(ni->cRDN, 3u);
  // The third RDN holds the two attributes joined by "+" in the input text.
  EXPECT_EQ(ni->rgRDN[2].cRDNAttr, 2u);
  CERT_RDN_ATTR* c = CertFindRDNAttr("2.5.4.6", ni);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dwValueType, CERT_RDN_PRINTABLE_STRING);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->Value.pbData), c->Value.cbData), "RU");
  CERT_RDN_ATTR* o = CertFindRDNAttr("2.5.4.10", ni);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->dwValueType, CERT_RDN_UTF8_STRING);
  // For a UTF-8 value the decoded Value holds wide characters, so its byte count is divided by
  // sizeof(wchar_t).
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(o->Value.pbData), o->Value.cbData / sizeof(wchar_t)), L"Тест");
  wchar_t text[32];
  // The return value of 5 counts the four characters plus the terminating null.
  EXPECT_EQ(CertRDNValueToStrW(o->dwValueType, &o->Value, text, 32), 5u);
  EXPECT_EQ(std::wstring(text), L"Тест");
  EXPECT_EQ(CertFindRDNAttr("2.5.4.7", ni), nullptr);
  // Encoding the decoded structure gives the bytes back.
  EXPECT_EQ(encode(CAPI_X509_NAME, ni), der);
  // A short buffer reports the size it needs.
  DWORD size = 0, small = 8;
  // The size query succeeds first, so the failing call below can be checked against the exact
  // required size.
  ASSERT_TRUE(CryptDecodeObject(kEnc, CAPI_X509_NAME, der.data(), static_cast<DWORD>(der.size()), 0, nullptr, &size));
  // Passes an 8-byte capacity, far below what the decoded name needs; on failure the call writes
  // the required size back into small.
  EXPECT_FALSE(CryptDecodeObject(kEnc, CAPI_X509_NAME, der.data(), static_cast<DWORD>(der.size()), 0, d.buf.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, size);
}

// The string type of each attribute is respected or refused.
TEST_F(EncodeTest, NameValueTypes) {
  struct Case {
    const char* label;
    const char* oid;
    DWORD type;
    std::string narrow;
    std::wstring wide;
    // A nonzero value is the error the encode call must fail with; a zero means encoding must
    // succeed and the tag check runs.
    DWORD error;  // 0: encodes
    // The expected DER tag of the value, for example 0x13 for PrintableString and 0x0C for
    // UTF8String.
    uint8_t tag;
  } cases[] = {
      {"country", "2.5.4.6", CERT_RDN_PRINTABLE_STRING, "RU", L"", 0, 0x13},
      {"cyrillic country", "2.5.4.6", CERT_RDN_PRINTABLE_STRING, "\xD0\xA0\xD0\xA4", L"", CRYPT_E_INVALID_PRINTABLE_STRING, 0},
      {"inn", "1.2.643.3.131.1.1", CERT_RDN_NUMERIC_STRING, "123456789012", L"", 0, 0x12},
      {"inn with letters", "1.2.643.3.131.1.1", CERT_RDN_NUMERIC_STRING, "12345A", L"", CRYPT_E_INVALID_NUMERIC_STRING, 0},
      {"email", "1.2.840.113549.1.9.1", CERT_RDN_IA5_STRING, "a@b.ru", L"", 0, 0x16},
      {"utf8 from wide", "2.5.4.3", CERT_RDN_UTF8_STRING, "", L"Пётр", 0, 0x0C},
      {"bad oid", "2.5.x", CERT_RDN_UTF8_STRING, "", L"x", CRYPT_E_OID_FORMAT, 0},
  };
  for (auto& c : cases) {
    CERT_RDN_ATTR attr{const_cast<char*>(c.oid), c.type, {}};
    // UTF-8 attributes are given as wide-character input with a byte count, while the other types
    // take narrow bytes as they are.
    if (c.type == CERT_RDN_UTF8_STRING) {
      attr.Value.cbData = static_cast<DWORD>(c.wide.size() * sizeof(wchar_t));
      attr.Value.pbData = reinterpret_cast<BYTE*>(&c.wide[0]);
    } else {
      attr.Value.cbData = static_cast<DWORD>(c.narrow.size());
      attr.Value.pbData = reinterpret_cast<BYTE*>(&c.narrow[0]);
    }
    CERT_RDN rdn{1, &attr};
    CERT_NAME_INFO ni{1, &rdn};
    DWORD n = 0;
    // A size-only query is enough to trigger validation of the string type and the OID.
    BOOL r = CryptEncodeObject(kEnc, CAPI_X509_NAME, &ni, nullptr, &n);
    if (c.error) {
      EXPECT_FALSE(r) << c.label;
      EXPECT_EQ(GetLastError(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(r) << c.label;
    Bytes der = encode(CAPI_X509_NAME, &ni);
    // SEQUENCE { SET { SEQUENCE { OID, value } } }: the value's tag follows the OID.
    size_t oidLen = der[6 + 1];
    EXPECT_EQ(der[6 + 2 + oidLen], c.tag) << c.label;
  }
  // Values of one attribute type in one RDN come out in DER set order.
  std::wstring v1 = L"b", v2 = L"a";
  // The values are given as "b" then "a"; the cbData of 4 is a byte count, not a character count.
  CERT_RDN_ATTR two[2] = {{const_cast<char*>("2.5.4.11"), CERT_RDN_UTF8_STRING, {4, reinterpret_cast<BYTE*>(&v1[0])}},
                          {const_cast<char*>("2.5.4.11"), CERT_RDN_UTF8_STRING, {4, reinterpret_cast<BYTE*>(&v2[0])}}};
  CERT_RDN rdn{2, two};
  CERT_NAME_INFO ni{1, &rdn};
  Bytes der = encode(CAPI_X509_NAME, &ni);
  CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  // DER sorts SET OF members by their encodings, so "a" comes out before "b" whatever the input
  // order.
  EXPECT_EQ(nameToStr(blob, CERT_X500_NAME_STR), L"OU=a + OU=b");
}

TEST_F(EncodeTest, CertificateExtensionsDecode) {
  makeCert("ext", "gost2012_256", "/CN=Ext",
           "crlDistributionPoints=URI:http://127.0.0.1/ca.crl,URI:http://127.0.0.1/b.crl");
  Bytes der = certDer(path("ext.pem"));
  PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  PCERT_EXTENSION e = CertFindExtension(szOID_CRL_DIST_POINTS, c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
  ASSERT_NE(e, nullptr);
  Decoded<CRL_DIST_POINTS_INFO> dp;
  ASSERT_TRUE(decode(szOID_CRL_DIST_POINTS, e->Value.pbData, e->Value.cbData, dp));
  // OpenSSL makes one distribution point per URI.
  ASSERT_EQ(dp.get()->cDistPoint, 2u);
  const wchar_t* urls[] = {L"http://127.0.0.1/ca.crl", L"http://127.0.0.1/b.crl"};
  for (int i = 0; i < 2; ++i) {
    const CRL_DIST_POINT& p = dp.get()->rgDistPoint[i];
    ASSERT_EQ(p.DistPointName.dwDistPointNameChoice, CRL_DIST_POINT_FULL_NAME);
    ASSERT_EQ(p.DistPointName.FullName.cAltEntry, 1u);
    EXPECT_EQ(p.DistPointName.FullName.rgAltEntry[0].dwAltNameChoice, CERT_ALT_NAME_URL);
    EXPECT_EQ(std::wstring(p.DistPointName.FullName.rgAltEntry[0].pwszURL), urls[i]);
  }
  EXPECT_EQ(CertFindExtension("1.2.3.4", c->pCertInfo->cExtension, c->pCertInfo->rgExtension), nullptr);
  // A failed extension lookup also sets the last error, not just the null return.
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  CertFreeCertificateContext(c);

  makeCert("ku", "gost2012_256", "/CN=KU", "keyUsage=critical,digitalSignature,keyEncipherment,cRLSign");
  der = certDer(path("ku.pem"));
  c = CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
  e = CertFindExtension(szOID_KEY_USAGE, c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->fCritical);
  Decoded<CRYPT_BIT_BLOB> ku;
  ASSERT_TRUE(decode(X509_KEY_USAGE, e->Value.pbData, e->Value.cbData, ku));
  ASSERT_GE(ku.get()->cbData, 1u);
  // The KeyUsage bits are digitalSignature (0x80), keyEncipherment (0x20) and cRLSign (0x02),
  // which sum to 0xA2.
  EXPECT_EQ(ku.get()->pbData[0], 0xA2);
  wchar_t display[32];
  // The return value of 3 is "KU" plus the terminating null.
  EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, display, 32), 3u);
  EXPECT_EQ(std::wstring(display), L"KU");
  CertFreeCertificateContext(c);
}

TEST_F(EncodeTest, AttributesTimesAndIntegers) {
  // Signing time: UTCTime up to 2049, GeneralizedTime from 2050.
  SYSTEMTIME st{2049, 12, 0, 31, 23, 59, 58, 0};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  Bytes t = encode(szOID_RSA_signingTime, &ft);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0], 0x17);
  // Skips the tag and length bytes to compare the time text.
  EXPECT_EQ(std::string(t.begin() + 2, t.end()), "491231235958Z");
  st.wYear = 2050;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  t = encode(szOID_RSA_signingTime, &ft);
  // Tag 0x18 is GeneralizedTime, used once the year reaches 2050.
  EXPECT_EQ(t[0], 0x18);
  Decoded<FILETIME> back;
  // Decoding under PKCS_UTC_TIME also accepts the GeneralizedTime form and restores the exact
  // FILETIME.
  ASSERT_TRUE(decode(PKCS_UTC_TIME, t.data(), static_cast<DWORD>(t.size()), back));
  EXPECT_EQ(back.get()->dwLowDateTime, ft.dwLowDateTime);
  EXPECT_EQ(back.get()->dwHighDateTime, ft.dwHighDateTime);

  // An attribute round trip.
  Bytes v = encode(szOID_RSA_signingTime, &ft);
  CRYPT_ATTR_BLOB val{static_cast<DWORD>(v.size()), v.data()};
  CRYPT_ATTRIBUTE attr{const_cast<char*>(szOID_RSA_signingTime), 1, &val};
  Bytes a = encode(PKCS_ATTRIBUTE, &attr);
  Decoded<CRYPT_ATTRIBUTE> ad;
  ASSERT_TRUE(decode(PKCS_ATTRIBUTE, a.data(), static_cast<DWORD>(a.size()), ad));
  EXPECT_STREQ(ad.get()->pszObjId, szOID_RSA_signingTime);
  ASSERT_EQ(ad.get()->cValue, 1u);
  EXPECT_EQ(Bytes(ad.get()->rgValue[0].pbData, ad.get()->rgValue[0].pbData + ad.get()->rgValue[0].cbData), v);
  // The decoded attribute is passed as a one-element array, so a match returns its own address.
  EXPECT_EQ(CertFindAttribute(szOID_RSA_signingTime, 1, ad.get()), ad.get());

  int32_t ints[] = {0, 127, 128, -1, 0x7FFFFFFF};
  // 128 needs a leading 00 byte because a set high bit would make it negative, while -1 fits in
  // the single byte ff.
  const char* expect[] = {"020100", "02017f", "02020080", "0201ff", "02047fffffff"};
  for (size_t i = 0; i < 5; ++i) {
    Bytes b = encode(X509_INTEGER, &ints[i]);
    std::string h;
    for (uint8_t x : b) {
      char buf[3];
      snprintf(buf, sizeof buf, "%02x", x);
      h += buf;
    }
    EXPECT_EQ(h, expect[i]);
    Decoded<int32_t> d;
    ASSERT_TRUE(decode(X509_INTEGER, b.data(), static_cast<DWORD>(b.size()), d));
    EXPECT_EQ(*d.get(), ints[i]);
  }
  // With no size pointer the call fails; no error code is checked in that case.
  EXPECT_FALSE(CryptEncodeObject(kEnc, reinterpret_cast<LPCSTR>(999), &ints[0], nullptr, nullptr));
  DWORD n = 0;
  EXPECT_FALSE(CryptEncodeObject(kEnc, reinterpret_cast<LPCSTR>(999), &ints[0], nullptr, &n));
  // A numeric type id the encoder does not know is refused with CRYPT_E_BAD_ENCODE.
  EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
}

TEST_F(EncodeTest, OidInformation) {
  EXPECT_EQ(CertOIDToAlgId("1.2.643.7.1.1.2.2"), CALG_GR3411_2012_256);
  EXPECT_EQ(CertOIDToAlgId("1.2.643.7.1.1.3.3"), CALG_GR3411_2012_512);  // signature OID gives its hash
  EXPECT_EQ(CertOIDToAlgId("1.2.643.2.2.19"), CALG_GR3410EL);
  // An unknown OID maps to 0 rather than failing.
  EXPECT_EQ(CertOIDToAlgId("1.2.3"), 0u);
  EXPECT_STREQ(CertAlgIdToOID(CALG_GR3411), "1.2.643.2.2.9");
  EXPECT_STREQ(CertAlgIdToOID(CALG_G28147), "1.2.643.2.2.21");
  EXPECT_EQ(CertAlgIdToOID(0x1234), nullptr);
  PCCRYPT_OID_INFO i = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>("1.2.643.7.1.1.3.2"), 0);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->dwGroupId, CRYPT_SIGN_ALG_OID_GROUP_ID);
  EXPECT_NE(std::wstring(i->pwszName).find(L"34.10-2012"), std::wstring::npos);
  // The OID exists, but the group filter excludes it, so nothing is found.
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>("1.2.643.7.1.1.3.2"),
                             CRYPT_HASH_ALG_OID_GROUP_ID),
            nullptr);
  ALG_ID alg = CALG_GR3411_2012_512;
  i = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &alg, CRYPT_HASH_ALG_OID_GROUP_ID);
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->pszOID, "1.2.643.7.1.1.2.3");
  // A name-key lookup takes a wide string and matches the short name "cn".
  i = CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, const_cast<wchar_t*>(L"cn"), CRYPT_RDN_ATTR_OID_GROUP_ID);
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->pszOID, "2.5.4.3");
}

// A request signed through the provider passes OpenSSL's check.
TEST_F(EncodeTest, SignedCertificateRequestVerifies) {
  // Each provider type gets its own container, named req<type>, created with CRYPT_NEWKEYSET.
  for (DWORD type : {80u, 81u, 75u}) {
    std::wstring cont = L"req" + std::to_wstring(type);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, cont.c_str(), nullptr, type, CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &k));
    CryptDestroyKey(k);
    DWORD n = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, nullptr, &n));
    // The exported public key info contains pointers, so it is placed in 8-byte-aligned storage
    // sized with the same rounding as decode.
    std::vector<uint64_t> spki((n + 7) / 8);
    ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, kEnc, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data()), &n));
    Bytes subject = strToName(L"C=RU, CN=Заявитель");
    // 0xF0 sets the first four KeyUsage bits, keyEncipherment among them, which is what the
    // OpenSSL output is later checked for.
    BYTE usage = 0xF0;
    CRYPT_BIT_BLOB ku{1, &usage, 0};
    Bytes kuDer = encode(X509_KEY_USAGE, &ku);
    CERT_EXTENSION ext{const_cast<char*>(szOID_KEY_USAGE), TRUE, {static_cast<DWORD>(kuDer.size()), kuDer.data()}};
    CERT_EXTENSIONS exts{1, &ext};
    Bytes extDer = encode(szOID_CERT_EXTENSIONS, &exts);
    CRYPT_ATTR_BLOB val{static_cast<DWORD>(extDer.size()), extDer.data()};
    // The extension list travels as the PKCS#9 extension request attribute.
    CRYPT_ATTRIBUTE attr{const_cast<char*>("1.2.840.113549.1.9.14"), 1, &val};
    CERT_REQUEST_INFO req{};
    req.dwVersion = 0;
    req.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
    // A shallow copy whose pointers still point into spki, so that buffer must outlive the signing
    // calls.
    req.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki.data());
    req.cAttribute = 1;
    req.rgAttribute = &attr;
    // Pairs provider type 75 with 1.2.643.2.2.3, type 80 with 1.2.643.7.1.1.3.2, and type 81 with
    // 1.2.643.7.1.1.3.3.
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(type == 75 ? "1.2.643.2.2.3" : type == 80 ? "1.2.643.7.1.1.3.2" : "1.2.643.7.1.1.3.3"), {0, nullptr}};
    DWORD size = 0;
    // The first call only reports the size of the signed encoding.
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_KEYEXCHANGE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg,
                                              nullptr, nullptr, &size));
    Bytes out(size);
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_KEYEXCHANGE, kEnc, X509_CERT_REQUEST_TO_BE_SIGNED, &req, &alg,
                                              nullptr, out.data(), &size))
        << std::hex << GetLastError();
    out.resize(size);
    // The same file is rewritten on each pass, so OpenSSL always checks the request from the
    // current provider type.
    writeBytes(path("req.der"), out);
    int rc = -1;
    std::string o = run({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", path("req.der"), "-verify",
                         "-noout", "-text"},
                        &rc);
    EXPECT_EQ(rc, 0) << o;
    EXPECT_NE(o.find("verify OK"), std::string::npos) << o;
    EXPECT_NE(o.find("Key Encipherment"), std::string::npos) << o;
    // The container created for this type is not deleted here; only the handle is released.
    CryptReleaseContext(h, 0);
  }
}

TEST_F(EncodeTest, TextConversions) {
  // Windows-1251 and UTF-8, with the size query and a short buffer.
  const char cp1251[] = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет"
  // With a length of -1 the terminator is counted, so six letters give 7.
  int n = MultiByteToWideChar(1251, 0, cp1251, -1, nullptr, 0);
  EXPECT_EQ(n, 7);
  wchar_t w[16];
  ASSERT_EQ(MultiByteToWideChar(1251, 0, cp1251, -1, w, 16), 7);
  EXPECT_EQ(std::wstring(w), L"Привет");
  // A 3-character buffer cannot hold the 7 needed, so the call returns 0 and sets the error rather
  // than truncating.
  EXPECT_EQ(MultiByteToWideChar(1251, 0, cp1251, -1, w, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char back[32];
  ASSERT_EQ(WideCharToMultiByte(1251, 0, L"Привет", -1, back, sizeof back, nullptr, nullptr), 7);
  EXPECT_STREQ(back, cp1251);
  // Each Cyrillic letter takes 2 bytes in UTF-8, so 6 × 2 + 1 terminator gives 13.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"Привет", -1, back, sizeof back, nullptr, nullptr), 13);
  EXPECT_STREQ(back, "Привет");
  // An explicit length of 2 excludes the terminator, so only 2 bytes are written.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ab", 2, back, sizeof back, nullptr, nullptr), 2);
  // The test expects the ANSI code page to read the narrow literal the same way as the UTF-8 text
  // above.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "Привет", -1, w, 16), 7);
  EXPECT_EQ(std::wstring(w), L"Привет");
  // An unknown code page is rejected with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "x", -1, w, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(EncodeTest, TimeRecords) {
  // 2024 is a leap year, so February 29 is valid here; the day-of-week field is filled in on the
  // way back.
  SYSTEMTIME st{2024, 2, 0, 29, 13, 14, 15, 16};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wHour, 13);
  EXPECT_EQ(back.wMilliseconds, 16);
  FILETIME epoch;
  SYSTEMTIME unix0{1970, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&unix0, &epoch));
  // FILETIME counts 100-nanosecond intervals since 1601, so the Unix epoch is 116444736000000000.
  EXPECT_EQ((static_cast<uint64_t>(epoch.dwHighDateTime) << 32) | epoch.dwLowDateTime, 116444736000000000ull);
  // The three records fail for different reasons: February 29 in a non-leap year, month 13, and
  // hour 25.
  for (SYSTEMTIME bad : {SYSTEMTIME{2023, 2, 0, 29, 0, 0, 0, 0}, SYSTEMTIME{2024, 13, 0, 1, 0, 0, 0, 0},
                         SYSTEMTIME{2024, 1, 0, 1, 25, 0, 0, 0}}) {
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SYSTEMTIME now;
  GetSystemTime(&now);
  // Only checks that the clock is plausible, not the exact time.
  EXPECT_GE(now.wYear, 2024);
}

}  // namespace
}  // namespace softcsp_test
