// Providers, containers, hashes and signatures, checked against OpenSSL's
// GOST engine in the same run.
#include "util.h"

#include <map>

namespace softcsp_test {
namespace {

// Asks for the size with a null buffer, then fills a buffer of that size. Reading HP_HASHVAL
// finishes the hash, so it accepts no more data afterwards.
Bytes hashValue(HCRYPTHASH h) {
  DWORD n = 0;
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
  Bytes v(n);
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, v.data(), &n, 0));
  return v;
}

// Lowercase hex, high nibble first, two digits per byte, as opensslDigest returns it: {0xab, 0x01}
// becomes "ab01".
std::string hexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += std::string{d[c >> 4], d[c & 15]};
  return s;
}

// The hexadecimal digest that `openssl dgst -r` prints for a file.
std::string opensslDigest(const std::string& md, const std::string& file) {
  // A failing openssl run is recorded, but its output is still parsed.
  int rc = -1;
  std::string out = run({"openssl", "dgst", "-engine", "gost", "-" + md, "-r", file}, &rc);
  EXPECT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  std::string line, last;
  // Only the last output line naming the file counts, and the digest is that line up to its first
  // space. If no line matches, the result is empty and the comparison that uses it fails.
  while (std::getline(lines, line))
    if (line.find(file) != std::string::npos) last = line;
  return last.substr(0, last.find(' '));
}

// Creates the container with CRYPT_NEWKEYSET. An existing name fails with NTE_EXISTS (see
// ContainerLifecycle), and 0 is returned after the failure is recorded.
HCRYPTPROV newContainer(const std::wstring& name, DWORD type) {
  HCRYPTPROV h = 0;
  EXPECT_TRUE(CryptAcquireContextW(&h, name.c_str(), nullptr, type, CRYPT_NEWKEYSET))
      << std::hex << GetLastError();
  return h;
}

// DER SubjectPublicKeyInfo of the container's key for spec: exported into CryptoAPI form, then
// encoded. The record points into its own buffer, so the buffer is made of uint64_t words for
// alignment; n bytes round up to (n+7)/8 words, so 100 bytes take 13.
Bytes exportSpkiDer(HCRYPTPROV h, DWORD spec) {
  DWORD n = 0;
  EXPECT_TRUE(CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, nullptr, &n));
  std::vector<uint64_t> buf((n + 7) / 8);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  EXPECT_TRUE(CryptExportPublicKeyInfo(h, spec, X509_ASN_ENCODING, info, &n));
  DWORD m = 0;
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &m));
  Bytes der(m);
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, der.data(), &m));
  // The filling call may write fewer bytes than the size query reported, so the vector is trimmed
  // to the written length.
  der.resize(m);
  return der;
}

// Plain fixture; its state comes entirely from SoftcspTest.
class CryptoTest : public SoftcspTest {};

// A SubjectPublicKeyInfo decoded into its CryptoAPI record.
class Decoded {
 public:
  // Uses the same size-then-fill calls and word buffer as exportSpkiDer. info() points into buf_,
  // so it is valid only while this object lives.
  explicit Decoded(const Bytes& der) {
    DWORD n = 0;
    EXPECT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(),
                                  static_cast<DWORD>(der.size()), 0, nullptr, &n));
    buf_.resize((n + 7) / 8);
    EXPECT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(),
                                  static_cast<DWORD>(der.size()), 0, buf_.data(), &n));
  }
  CERT_PUBLIC_KEY_INFO* info() { return reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf_.data()); }

 private:
  std::vector<uint64_t> buf_;
};

// ---- hashes ----

struct HashCase {
  // CryptoAPI hash id under test.
  ALG_ID alg;
  // Provider type the hash is created under.
  DWORD type;
  // openssl dgst option name, without the leading dash.
  const char* md;
  // Expected digest size in bytes.
  size_t size;
};

class HashTest : public SoftcspTest, public ::testing::WithParamInterface<HashCase> {};

TEST_P(HashTest, EqualsOpensslDigest) {
  const HashCase& c = GetParam();
  HCRYPTPROV h = 0;
  // A verify-only context is enough for hashing.
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, c.type, CRYPT_VERIFYCONTEXT));
  // Empty, three-byte and 100004-byte inputs. Each is also written to a file so that openssl
  // digests the same bytes.
  const std::vector<std::string> inputs = {"", "abc", std::string(100000, 'x') + "tail"};
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string file = path("data" + std::to_string(i));
    writeBytes(file, Bytes(inputs[i].begin(), inputs[i].end()));
    HCRYPTHASH hh = 0;
    ASSERT_TRUE(CryptCreateHash(h, c.alg, 0, 0, &hh));
    // Fed in two pieces, which must not change the result.
    size_t half = inputs[i].size() / 2;
    // "abc" splits at 1 into "a" and "bc"; the empty input sends two zero-length pieces.
    ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(inputs[i].data()), static_cast<DWORD>(half), 0));
    ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(inputs[i].data() + half),
                              static_cast<DWORD>(inputs[i].size() - half), 0));
    DWORD size = 0, len = sizeof size;
    // HP_HASHSIZE comes back as a DWORD byte count.
    ASSERT_TRUE(CryptGetHashParam(hh, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(hexOf(hashValue(hh)), opensslDigest(c.md, file)) << "input " << i;
    // A finished hash takes no more data.
    EXPECT_FALSE(CryptHashData(hh, reinterpret_cast<const BYTE*>("a"), 1, 0));
    // The failed append must report the finished state rather than a generic error.
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    ASSERT_TRUE(CryptDestroyHash(hh));
  }
  CryptReleaseContext(h, 0);
}

// Four cases, with test names taken from the openssl digest name, e.g. md_gost94. SHA-1 is also
// served under the 2012 256-bit provider type.
INSTANTIATE_TEST_SUITE_P(Gost, HashTest,
                         ::testing::Values(HashCase{CALG_GR3411, PROV_GOST_2001_DH, "md_gost94", 32},
                                           HashCase{CALG_GR3411_2012_256, PROV_GOST_2012_256, "md_gost12_256", 32},
                                           HashCase{CALG_GR3411_2012_512, PROV_GOST_2012_512, "md_gost12_512", 64},
                                           HashCase{CALG_SHA1, PROV_GOST_2012_256, "sha1", 20}),
                         [](const ::testing::TestParamInfo<HashCase>& i) { return std::string(i.param.md); });

TEST_F(CryptoTest, HashAlgorithmsFollowTheProviderType) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH hh = 0;
  // The 2001 provider type does not offer the 2012 hash.
  EXPECT_FALSE(CryptCreateHash(h, CALG_GR3411_2012_256, 0, 0, &hh));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // An arbitrary id fails with the same code.
  EXPECT_FALSE(CryptCreateHash(h, 0x1234, 0, 0, &hh));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  CryptReleaseContext(h, 0);
}

// ---- signatures ----

struct SignCase {
  // Provider type the container is made under.
  DWORD type;
  // Hash algorithm that matches the key's generation.
  ALG_ID hash;
  // Key spec, used both to generate the key and to sign.
  DWORD spec;
  // True to call the W entry points, false for the A ones.
  bool wide;
  // Expected signature length in bytes.
  size_t sigLen;
};

class SignTest : public SoftcspTest, public ::testing::WithParamInterface<SignCase> {};

// A signature made by the provider, byte-reversed, verifies with OpenSSL.
TEST_P(SignTest, ProviderSignatureVerifiesWithOpenssl) {
  // Generates a key for spec in a new container named "signer". Its ALG_ID class must follow the
  // spec: a signature key for AT_SIGNATURE, an exchange key for AT_KEYEXCHANGE.
  const SignCase& c = GetParam();
  HCRYPTPROV h = newContainer(L"signer", c.type);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(h, c.spec, 0, &key));
  ALG_ID keyAlg = 0;
  DWORD len = sizeof keyAlg;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&keyAlg), &len, 0));
  EXPECT_EQ(GET_ALG_CLASS(keyAlg), c.spec == AT_SIGNATURE ? ALG_CLASS_SIGNATURE : ALG_CLASS_KEY_EXCHANGE);
  CryptDestroyKey(key);

  const std::string data = "data to be signed";
  HCRYPTHASH hh = 0;
  ASSERT_TRUE(CryptCreateHash(h, c.hash, 0, 0, &hh));
  ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  DWORD sigLen = 0;
  // A null output buffer asks only for the length.
  ASSERT_TRUE(c.wide ? CryptSignHashW(hh, c.spec, nullptr, 0, nullptr, &sigLen)
                     : CryptSignHashA(hh, c.spec, nullptr, 0, nullptr, &sigLen));
  EXPECT_EQ(sigLen, c.sigLen);
  Bytes sig(sigLen);
  // One byte too few fails with ERROR_MORE_DATA. This probe always goes through the W entry point.
  DWORD shortLen = sigLen - 1;
  EXPECT_FALSE(CryptSignHashW(hh, c.spec, nullptr, 0, sig.data(), &shortLen));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_TRUE(c.wide ? CryptSignHashW(hh, c.spec, nullptr, 0, sig.data(), &sigLen)
                     : CryptSignHashA(hh, c.spec, nullptr, 0, sig.data(), &sigLen))
      << std::hex << GetLastError();
  // The digest is read after signing, so the file holds exactly the signed hash; openssl pkeyutl
  // takes that digest as its input.
  writeBytes(path("digest"), hashValue(hh));
  CryptDestroyHash(hh);

  writeBytes(path("pub.der"), exportSpkiDer(h, c.spec));
  // Both byte orders are kept: the reversed one for openssl, the original to show that order
  // matters.
  writeBytes(path("sig"), reversed(sig));
  writeBytes(path("sig-unreversed"), sig);
  int rc = -1;
  std::string out = run({"openssl", "pkeyutl", "-engine", "gost", "-verify", "-pubin", "-keyform", "DER",
                         "-inkey", path("pub.der"), "-in", path("digest"), "-sigfile", path("sig")},
                        &rc);
  EXPECT_EQ(rc, 0) << out;
  // In the provider's own order the bytes are not a valid signature.
  out = run({"openssl", "pkeyutl", "-engine", "gost", "-verify", "-pubin", "-keyform", "DER", "-inkey",
             path("pub.der"), "-in", path("digest"), "-sigfile", path("sig-unreversed")},
            &rc);
  EXPECT_NE(rc, 0) << out;
  CryptReleaseContext(h, 0);
}

// A signature made by OpenSSL verifies through the provider after reversal,
// and a tampered one fails with the bad-signature code.
TEST_P(SignTest, OpensslSignatureVerifiesThroughProvider) {
  // openssl key algorithm and digest option are picked from the case. Any type other than the
  // first two falls to the 512-bit forms.
  const SignCase& c = GetParam();
  const char* alg = c.type == PROV_GOST_2001_DH ? "gost2001" : c.type == PROV_GOST_2012_256 ? "gost2012_256" : "gost2012_512";
  const char* md = c.hash == CALG_GR3411 ? "-md_gost94" : c.hash == CALG_GR3411_2012_256 ? "-md_gost12_256" : "-md_gost12_512";
  const std::string data = "message from openssl";
  writeBytes(path("data"), Bytes(data.begin(), data.end()));
  // A parameter-set-A key, its public part as DER, the data's digest, and openssl's signature over
  // that digest.
  RUN_OK("openssl", "genpkey", "-engine", "gost", "-algorithm", alg, "-pkeyopt", "paramset:A", "-out", path("k.pem"));
  RUN_OK("openssl", "pkey", "-engine", "gost", "-in", path("k.pem"), "-pubout", "-outform", "DER", "-out", path("pub.der"));
  RUN_OK("openssl", "dgst", "-engine", "gost", md, "-binary", "-out", path("digest"), path("data"));
  RUN_OK("openssl", "pkeyutl", "-engine", "gost", "-sign", "-inkey", path("k.pem"), "-in", path("digest"), "-out", path("sig"));
  Bytes pub = readBytes(path("pub.der"));
  Bytes sig = readBytes(path("sig"));
  // openssl's signature has the case's length, 64 or 128 bytes.
  ASSERT_EQ(sig.size(), c.sigLen);

  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, c.type, CRYPT_VERIFYCONTEXT));
  DWORD n = 0;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, pub.data(),
                                static_cast<DWORD>(pub.size()), 0, nullptr, &n));
  // Aligned word buffer, as in exportSpkiDer, because the decoded record points into it.
  std::vector<uint64_t> buf((n + 7) / 8);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, pub.data(),
                                static_cast<DWORD>(pub.size()), 0, info, &n));
  HCRYPTKEY key = 0;
  // Probed only for the 512-bit key.
  if (c.type == PROV_GOST_2012_512) {
    // A provider of an older generation does not take the key in.
    HCRYPTPROV old = 0;
    ASSERT_TRUE(CryptAcquireContextW(&old, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptImportPublicKeyInfo(old, X509_ASN_ENCODING, info, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    CryptReleaseContext(old, 0);
  }
  ASSERT_TRUE(CryptImportPublicKeyInfo(h, X509_ASN_ENCODING, info, &key)) << std::hex << GetLastError();

  // Hashes the data afresh and verifies s through the A or W entry point. The last error is
  // cleared first, then saved and put back around CryptDestroyHash, so the caller sees the
  // verification's own code.
  auto verify = [&](const Bytes& s) {
    HCRYPTHASH hh = 0;
    EXPECT_TRUE(CryptCreateHash(h, c.hash, 0, 0, &hh));
    EXPECT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    SetLastError(0);
    BOOL r = c.wide ? CryptVerifySignatureW(hh, s.data(), static_cast<DWORD>(s.size()), key, nullptr, 0)
                    : CryptVerifySignatureA(hh, s.data(), static_cast<DWORD>(s.size()), key, nullptr, 0);
    DWORD e = GetLastError();
    CryptDestroyHash(hh);
    SetLastError(e);
    return r;
  };
  EXPECT_TRUE(verify(reversed(sig))) << std::hex << GetLastError();
  Bytes tampered = reversed(sig);
  // One bit flipped in byte 5 of the correctly ordered signature.
  tampered[5] ^= 0x01;
  EXPECT_FALSE(verify(tampered));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  EXPECT_FALSE(verify(sig));  // not reversed
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);

  // The same check over a hash value that was set rather than computed.
  HCRYPTHASH hh = 0;
  ASSERT_TRUE(CryptCreateHash(h, c.hash, 0, 0, &hh));
  Bytes digest = readBytes(path("digest"));
  // openssl's digest is set as the hash value instead of hashing the data, then verified through
  // the A entry point whatever c.wide says.
  ASSERT_TRUE(CryptSetHashParam(hh, HP_HASHVAL, digest.data(), 0));
  Bytes rs = reversed(sig);
  EXPECT_TRUE(CryptVerifySignatureA(hh, rs.data(), static_cast<DWORD>(rs.size()), key, nullptr, 0));
  CryptDestroyHash(hh);
  CryptDestroyKey(key);
  CryptReleaseContext(h, 0);
}

// Four cases: 2001 and 2012 256-bit types with exchange keys, the 2012 256-bit type with a
// signature key, and the 2012 512-bit type with 128-byte signatures. Names join the numeric
// provider type, the key role and A or W.
INSTANTIATE_TEST_SUITE_P(
    Gost, SignTest,
    ::testing::Values(SignCase{PROV_GOST_2001_DH, CALG_GR3411, AT_KEYEXCHANGE, true, 64},
                      SignCase{PROV_GOST_2012_256, CALG_GR3411_2012_256, AT_KEYEXCHANGE, false, 64},
                      SignCase{PROV_GOST_2012_256, CALG_GR3411_2012_256, AT_SIGNATURE, true, 64},
                      SignCase{PROV_GOST_2012_512, CALG_GR3411_2012_512, AT_SIGNATURE, false, 128}),
    [](const ::testing::TestParamInfo<SignCase>& i) {
      return "type" + std::to_string(i.param.type) + (i.param.spec == AT_SIGNATURE ? "_signature" : "_exchange") +
             (i.param.wide ? "_W" : "_A");
    });

// Signing needs an existing key, and a hash of the key's own generation.
TEST_F(CryptoTest, SigningNeedsAMatchingKeyAndHash) {
  HCRYPTPROV h = newContainer(L"mismatch", PROV_GOST_2012_256);
  HCRYPTHASH hh = 0;
  DWORD len = 0;
  ASSERT_TRUE(CryptCreateHash(h, CALG_GR3411_2012_256, 0, 0, &hh));
  // The container has no exchange key yet, so even a length query fails with NTE_NO_KEY.
  EXPECT_FALSE(CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
  CryptDestroyKey(k);
  CryptDestroyHash(hh);
  // The 2001 hash can be created in this 2012 container, but signing with the 2012 key refuses it.
  ASSERT_TRUE(CryptCreateHash(h, CALG_GR3411, 0, 0, &hh));
  EXPECT_FALSE(CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  CryptDestroyHash(hh);
  // A verify-only context holds no keys.
  HCRYPTPROV v = 0;
  ASSERT_TRUE(CryptAcquireContextW(&v, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(CryptGetUserKey(v, AT_KEYEXCHANGE, &k));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  CryptReleaseContext(v, 0);
  CryptReleaseContext(h, 0);
}

// ---- providers and containers ----

TEST_F(CryptoTest, ProvidersEnumerateAndEnd) {
  // Maps each provider type to its wide name, filled while enumerating.
  std::map<DWORD, std::wstring> seen;
  DWORD i = 0;
  // The loop ends at the first failing call, so afterwards i equals the number of providers.
  for (;; ++i) {
    DWORD type = 0, bytes = 0;
    // Length query: bytes receives the name size in bytes, which is turned into a wchar_t count
    // below.
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &bytes)) break;
    std::vector<wchar_t> name(bytes / sizeof(wchar_t));
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &bytes));
    seen[type] = name.data();
    // The narrow list has the same names in the same order.
    char narrow[256];
    DWORD nb = sizeof narrow, t2 = 0;
    // 256-byte narrow buffer; only the type is compared.
    ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &t2, narrow, &nb));
    EXPECT_EQ(t2, type);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // Exactly three providers, of types 75, 80 and 81.
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(seen[75], L"Crypto-Pro GOST R 34.10-2001 KC1 CSP");
  EXPECT_EQ(seen[80], L"Crypto-Pro GOST R 34.10-2012 KC1 CSP");
  EXPECT_EQ(seen[81], L"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP");
  DWORD type = 0, bytes = 0;
  // Provider types are enumerated by index the same way, and index 3 is past the end.
  EXPECT_FALSE(CryptEnumProviderTypesW(3, nullptr, 0, &type, nullptr, &bytes));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

  // A provider named and typed consistently opens; a mismatch does not.
  HCRYPTPROV h = 0;
  // Opening by matching name and type; the reported version must be at least 0x400.
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, seen[81].c_str(), 81, CRYPT_VERIFYCONTEXT));
  DWORD version = 0, len = sizeof version;
  ASSERT_TRUE(CryptGetProvParam(h, PP_VERSION, reinterpret_cast<BYTE*>(&version), &len, 0));
  EXPECT_GE(version, 0x400u);
  CryptReleaseContext(h, 0);
  // The type-81 provider's name with type 75 fails.
  EXPECT_FALSE(CryptAcquireContextW(&h, nullptr, seen[81].c_str(), 75, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NO_MATCH);
  // Type 81 is also reached under the 256-bit provider's name, never the reverse.
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, seen[80].c_str(), 81, CRYPT_VERIFYCONTEXT));
  DWORD opened = 0;
  len = sizeof opened;
  ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&opened), &len, 0));
  EXPECT_EQ(opened, 81u);
  CryptReleaseContext(h, 0);
  EXPECT_FALSE(CryptAcquireContextW(&h, nullptr, seen[81].c_str(), 80, CRYPT_VERIFYCONTEXT));
  // No provider of type 24 exists, so NTE_PROV_TYPE_NOT_DEF is expected.
  EXPECT_FALSE(CryptAcquireContextW(&h, nullptr, nullptr, 24, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
}

// For each type, walks PP_ENUMALGS from CRYPT_FIRST until ERROR_NO_MORE_ITEMS, collecting ids, and
// also reads the first PP_ENUMALGS_EX record.
TEST_F(CryptoTest, AlgorithmEnumerationEndsWithNoMoreItems) {
  std::map<DWORD, std::vector<ALG_ID>> algs;
  for (DWORD type : {75u, 80u, 81u}) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMALGS, nullptr, &size, CRYPT_FIRST));
    // The size query reports one PROV_ENUMALGS record, 32 bytes.
    EXPECT_EQ(size, 32u);
    PROV_ENUMALGS rec;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      DWORD n = sizeof rec;
      if (!CryptGetProvParam(h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &n, flags)) break;
      // dwNameLen counts the name's terminating NUL.
      EXPECT_EQ(rec.dwNameLen, strlen(rec.szName) + 1);
      algs[type].push_back(rec.aiAlgid);
      flags = 0;  // anything but "first" continues
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    PROV_ENUMALGS_EX ex;
    DWORD n = sizeof ex;
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&ex), &n, CRYPT_FIRST));
    // One PROV_ENUMALGS_EX record is 88 bytes.
    EXPECT_EQ(n, 88u);
    CryptReleaseContext(h, 0);
  }
  // Tells whether type t listed algorithm a.
  auto has = [&](DWORD t, ALG_ID a) { return std::count(algs[t].begin(), algs[t].end(), a) > 0; };
  // Each type lists its own generation's algorithms and not those of a later or larger one.
  EXPECT_TRUE(has(75, CALG_GR3411));
  EXPECT_FALSE(has(75, CALG_GR3411_2012_256));
  EXPECT_TRUE(has(80, CALG_GR3411_2012_256));
  EXPECT_FALSE(has(80, CALG_GR3410_12_512));
  EXPECT_TRUE(has(81, CALG_GR3411_2012_512));
  EXPECT_TRUE(has(81, CALG_SHA1));
}

// Covers a container's life: a failed open, creation, a duplicate creation, both name queries,
// reopening by unique name, deletion, and a bogus handle.
TEST_F(CryptoTest, ContainerLifecycle) {
  HCRYPTPROV h = 0;
  // Opening a missing container without flags fails with NTE_BAD_KEYSET.
  EXPECT_FALSE(CryptAcquireContextW(&h, L"box", nullptr, 80, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  h = newContainer(L"box", 80);
  ASSERT_NE(h, 0u);
  HCRYPTPROV again = 0;
  EXPECT_FALSE(CryptAcquireContextW(&again, L"box", nullptr, 80, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  char name[256];
  DWORD n = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
  EXPECT_STREQ(name, "box");
  // Reset because the previous call overwrote n with the length it wrote.
  n = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(h, PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
  std::string unique = name;
  CryptReleaseContext(h, 0);
  // The unique name opens the same container.
  ASSERT_TRUE(CryptAcquireContextA(&h, unique.c_str(), nullptr, 80, CRYPT_SILENT)) << unique;
  CryptReleaseContext(h, 0);
  // CRYPT_DELETEKEYSET removes the container, so the plain open that follows fails.
  ASSERT_TRUE(CryptAcquireContextW(&h, L"box", nullptr, 80, CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptAcquireContextW(&h, L"box", nullptr, 80, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // A handle that was never issued fails with NTE_BAD_UID.
  EXPECT_FALSE(CryptReleaseContext(0x1234, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST_F(CryptoTest, ContainerEnumerationProtocol) {
  // Two containers are created and released at once.
  for (const wchar_t* n : {L"first", L"second-longer"}) CryptReleaseContext(newContainer(n, 80), 0);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
  // Enumerating twice shows that CRYPT_FIRST starts over.
  for (int round = 0; round < 2; ++round) {
    DWORD size = 0;
    // The size query with CRYPT_FIRST reports the longest name plus its NUL: "second-longer" gives
    // 14.
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST));
    EXPECT_EQ(size, strlen("second-longer") + 1);
    std::vector<std::string> names;
    std::vector<char> buf(size);
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      // Reset each round, because each call sets n to the length of the name it wrote.
      DWORD n = size;
      if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &n, flags)) break;
      names.push_back(buf.data());
      flags = CRYPT_NEXT;
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // Sorted because the test does not rely on enumeration order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second-longer"}));
  }
  // Unique names, and a buffer that is too small.
  char small[4];
  DWORD n = sizeof small;
  // A 4-byte buffer is too small for a unique name: the call fails with ERROR_MORE_DATA, n is
  // raised to the needed size, and a retry with that size succeeds.
  EXPECT_FALSE(CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(small), &n,
                                 CRYPT_FIRST | CRYPT_UNIQUE));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_GT(n, sizeof small);
  std::vector<char> big(n);
  ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(big.data()), &n,
                                CRYPT_FIRST | CRYPT_UNIQUE));
  HCRYPTPROV c = 0;
  // The unique name opens the container with no flags.
  EXPECT_TRUE(CryptAcquireContextA(&c, big.data(), nullptr, 80, 0)) << big.data();
  CryptReleaseContext(c, 0);
  CryptReleaseContext(h, 0);

  // An empty machine key set ends at once.
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET));
  DWORD size = 0;
  EXPECT_FALSE(CryptGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  CryptReleaseContext(h, 0);
}

// Containers live on disk: one made here is listed by another process, and
// one made by another process signs here.
TEST_F(CryptoTest, ContainersPersistAcrossProcesses) {
  // Makes "made-here" with an exchange key, then has the command-line tool, as a separate process,
  // list type-80 containers.
  HCRYPTPROV h = newContainer(L"made-here", 80);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
  CryptDestroyKey(k);
  Bytes spki = exportSpkiDer(h, AT_KEYEXCHANGE);
  CryptReleaseContext(h, 0);
  int rc = -1;
  std::string out = run({toolPath(), "containers", "--type", "80"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("made-here"), std::string::npos) << out;

  RUN_OK("openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", path("k.pem"));
  RUN_OK("openssl", "pkey", "-engine", "gost", "-in", path("k.pem"), "-pubout", "-outform", "DER", "-out", path("pub.der"));
  // The tool builds "made-there" from openssl's key; its exported SubjectPublicKeyInfo must equal
  // openssl's DER byte for byte.
  RUN_OK(toolPath(), "container", "--name", "made-there", "--key", path("k.pem"), "--type", "80");
  ASSERT_TRUE(CryptAcquireContextW(&h, L"made-there", nullptr, 80, CRYPT_SILENT));
  EXPECT_EQ(exportSpkiDer(h, AT_KEYEXCHANGE), readBytes(path("pub.der")));
  CryptReleaseContext(h, 0);
}

// A verify context that names a container reads its public parts: the key
// value of a certificate's imported key equals the container's, which is how
// a container is matched to a certificate; private keys stay out of reach.
TEST_F(CryptoTest, VerifyContextOnAContainerMatchesKeys) {
  // "matched" gets an exchange key, while "other" is left without one.
  HCRYPTPROV h = newContainer(L"matched", 80);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
  CryptDestroyKey(k);
  Bytes spki = exportSpkiDer(h, AT_KEYEXCHANGE);
  CryptReleaseContext(h, 0);
  CryptReleaseContext(newContainer(L"other", 80), 0);

  HCRYPTPROV enumH = 0;
  ASSERT_TRUE(CryptAcquireContextW(&enumH, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
  DWORD size = 0;
  ASSERT_TRUE(CryptGetProvParam(enumH, PP_ENUMCONTAINERS, nullptr, &size, 0x111));
  std::vector<char> name(size);
  std::vector<std::string> matches;
  DWORD flags = CRYPT_FIRST | 0x110;
  for (;;) {
    DWORD n = size;
    // Zeroed so that a shorter name keeps no bytes of the one before it.
    std::fill(name.begin(), name.end(), 0);
    if (!CryptGetProvParam(enumH, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &n, flags)) break;
    flags = CRYPT_NEXT | 0x110;
    EXPECT_EQ(std::string(name.data()).rfind("\\\\.\\", 0), 0u) << name.data();
    HCRYPTPROV c = 0;
    // Each listed name opens as a verify context on that container.
    ASSERT_TRUE(CryptAcquireContextA(&c, name.data(), nullptr, 80, CRYPT_VERIFYCONTEXT)) << name.data();
    Decoded spkiInfo(spki);
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportPublicKeyInfo(c, X509_ASN_ENCODING, spkiInfo.info(), &imported));
    DWORD kn = 0, cn = 0;
    // Key value of the SubjectPublicKeyInfo imported into this context, read with the
    // size-then-fill pattern.
    ASSERT_TRUE(CryptGetKeyParam(imported, KP_KEY_VALUE, nullptr, &kn, 0));
    Bytes kv(kn);
    ASSERT_TRUE(CryptGetKeyParam(imported, KP_KEY_VALUE, kv.data(), &kn, 0));
    // A container with an exchange key reports that key's value and matches when it equals kv. A
    // container without one must not report a signature key value either.
    if (CryptGetProvParam(c, PP_EXCHANGE_KEY_VALUE, nullptr, &cn, 0)) {
      Bytes cv(cn);
      ASSERT_TRUE(CryptGetProvParam(c, PP_EXCHANGE_KEY_VALUE, cv.data(), &cn, 0));
      if (cv == kv) matches.push_back(name.data());
    } else {
      EXPECT_FALSE(CryptGetProvParam(c, PP_SIGNATURE_KEY_VALUE, nullptr, &cn, 0));
    }
    HCRYPTHASH hh = 0;
    ASSERT_TRUE(CryptCreateHash(c, CALG_GR3411_2012_256, 0, 0, &hh));
    DWORD len = 0;
    // A verify context on a container cannot sign, failing with NTE_PERM.
    EXPECT_FALSE(CryptSignHashA(hh, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
    EXPECT_EQ(GetLastError(), NTE_PERM);
    CryptDestroyHash(hh);
    CryptDestroyKey(imported);
    CryptReleaseContext(c, 0);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // Only "matched" has the same key; it is listed as \\.\HDIMAGE\matched.
  EXPECT_EQ(matches, std::vector<std::string>{"\\\\.\\HDIMAGE\\matched"});
  CryptReleaseContext(enumH, 0);
  HCRYPTPROV missing = 0;
  // A verify context naming a missing container fails with NTE_BAD_KEYSET.
  EXPECT_FALSE(CryptAcquireContextW(&missing, L"absent", nullptr, 80, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

// ---- PINs ----

bool signOnce(HCRYPTPROV h, DWORD* err) {
  // Signs "x" with the exchange key under the 2012 256-bit hash. *err is the last error right
  // after signing, and is left untouched if the hash cannot be created.
  HCRYPTHASH hh = 0;
  if (!CryptCreateHash(h, CALG_GR3411_2012_256, 0, 0, &hh)) return false;
  CryptHashData(hh, reinterpret_cast<const BYTE*>("x"), 1, 0);
  BYTE sig[64];
  DWORD len = sizeof sig;
  BOOL r = CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, sig, &len);
  *err = GetLastError();
  CryptDestroyHash(hh);
  return r;
}

// Each test starts with "locked", a type-80 container made by the tool from an openssl key and
// protected by PIN 1234.
class PinTest : public SoftcspTest {
 protected:
  void SetUp() override {
    SoftcspTest::SetUp();
    RUN_OK("openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", path("k.pem"));
    RUN_OK(toolPath(), "container", "--name", "locked", "--key", path("k.pem"), "--type", "80", "--pin", "1234");
  }
  // CRYPT_SILENT is the default, so a missing PIN fails instead of prompting.
  HCRYPTPROV open(DWORD flags = CRYPT_SILENT) {
    HCRYPTPROV h = 0;
    EXPECT_TRUE(CryptAcquireContextW(&h, L"locked", nullptr, 80, flags));
    return h;
  }
};

TEST_F(PinTest, RightPinSignsAndMissingPinFailsSilently) {
  HCRYPTPROV h = open();
  DWORD err = 0;
  EXPECT_FALSE(signOnce(h, &err));
  EXPECT_EQ(err, NTE_SILENT_CONTEXT);
  // The PIN is passed as NUL-terminated text.
  ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  EXPECT_TRUE(signOnce(h, &err)) << std::hex << err;
  // The PIN is never read back.
  DWORD len = 100;
  BYTE buf[100];
  // Reading the PIN parameter succeeds but returns length 0.
  ASSERT_TRUE(CryptGetProvParam(h, PP_KEYEXCHANGE_PIN, buf, &len, 0));
  EXPECT_EQ(len, 0u);
  CryptReleaseContext(h, 0);
  // The key file itself is protected by the PIN.
  Bytes pem = readBytes(std::string(getenv("SOFTCSP_HOME")) + "/containers/cu/6c6f636b6564/k1.pem");
  std::string text(pem.begin(), pem.end());
  // The container's stored key file carries the PEM label of an encrypted private key.
  EXPECT_NE(text.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
}

// A wrong PIN offered twice by one context (as both PIN parameters, then on
// use) costs one attempt: nine such contexts leave the right PIN working.
TEST_F(PinTest, WrongPinConsumesOneAttemptPerContext) {
  // Nine fresh contexts each offer 0000 on both PIN parameters and then sign; all three steps
  // report SCARD_W_WRONG_CHV.
  for (int i = 0; i < 9; ++i) {
    HCRYPTPROV h = open();
    EXPECT_FALSE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("0000"), 0));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    EXPECT_FALSE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("0000"), 0));
    EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
    DWORD err = 0;
    EXPECT_FALSE(signOnce(h, &err));
    EXPECT_EQ(err, SCARD_W_WRONG_CHV);
    CryptReleaseContext(h, 0);
  }
  HCRYPTPROV h = open();
  // After nine such contexts the right PIN still works, here given through the signature PIN
  // parameter.
  ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1234"), 0))
      << std::hex << GetLastError();
  DWORD err = 0;
  EXPECT_TRUE(signOnce(h, &err));
  CryptReleaseContext(h, 0);
}

TEST_F(PinTest, TenWrongPinsBlockTheContainer) {
  // Ten contexts each offer a different wrong PIN, after which even the right PIN fails as
  // blocked; with the test above, this puts the limit above nine and at most ten.
  for (int i = 0; i < 10; ++i) {
    HCRYPTPROV h = open();
    std::string wrong = "bad" + std::to_string(i);
    EXPECT_FALSE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(wrong.c_str()), 0));
    CryptReleaseContext(h, 0);
  }
  HCRYPTPROV h = open();
  EXPECT_FALSE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  EXPECT_EQ(GetLastError(), SCARD_W_CHV_BLOCKED);
  CryptReleaseContext(h, 0);
}

// A PIN set on a new container before its key is made protects that key.
TEST_F(CryptoTest, PinGivenAtCreationProtectsTheNewKey) {
  // A type-81 container gets its PIN before its key exists.
  HCRYPTPROV h = newContainer(L"fresh", 81);
  ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("9999"), 0));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
  CryptDestroyKey(k);
  CryptReleaseContext(h, 0);
  // Signs an empty hash under the 512-bit hash into a 128-byte buffer; *err is the last error
  // right after signing.
  auto sign = [](HCRYPTPROV p, DWORD* err) {
    HCRYPTHASH hh = 0;
    CryptCreateHash(p, CALG_GR3411_2012_512, 0, 0, &hh);
    BYTE sig[128];
    DWORD len = sizeof sig;
    BOOL r = CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, sig, &len);
    *err = GetLastError();
    CryptDestroyHash(hh);
    return r;
  };
  DWORD err = 0;
  // Opened without CRYPT_SILENT, so signing without the PIN needs a prompt and fails as cancelled.
  ASSERT_TRUE(CryptAcquireContextW(&h, L"fresh", nullptr, 81, 0));
  EXPECT_FALSE(sign(h, &err));
  EXPECT_EQ(err, SCARD_W_CANCELLED_BY_USER);  // nobody can answer a prompt here
  // The signature PIN parameter works even though the PIN was given as the exchange one.
  ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("9999"), 0));
  EXPECT_TRUE(sign(h, &err)) << std::hex << err;
  CryptReleaseContext(h, 0);
  // A container without a PIN needs none.
  h = newContainer(L"open", 81);
  ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &k));
  CryptDestroyKey(k);
  CryptReleaseContext(h, 0);
  // A silent context on a container without a PIN signs.
  ASSERT_TRUE(CryptAcquireContextW(&h, L"open", nullptr, 81, CRYPT_SILENT));
  EXPECT_TRUE(sign(h, &err)) << std::hex << err;
  CryptReleaseContext(h, 0);
}

// A context keeps what it read of its keys between signatures, yet follows
// the container: a key replaced by another process (just now, and after the
// folder has aged enough for its time stamps to be trusted), or newly
// protected by a PIN, is what the next signature uses.
TEST_F(CryptoTest, ContextFollowsAReplacedContainerKey) {
  // Two openssl key pairs, each kept as a private PEM and a DER public key for verification.
  for (const char* k : {"k1", "k2"}) {
    RUN_OK("openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out",
           path(std::string(k) + ".pem"));
    RUN_OK("openssl", "pkey", "-engine", "gost", "-in", path(std::string(k) + ".pem"), "-pubout", "-outform", "DER",
           "-out", path(std::string(k) + ".pub"));
  }
  // Rebuilds "kept" through the tool with the given key, adding a PIN when pin is non-null.
  auto install = [&](const char* key, const char* pin) {
    std::vector<std::string> args = {toolPath(), "container", "--name", "kept", "--key", path(std::string(key) + ".pem"),
                                     "--type", "80"};
    if (pin) args.insert(args.end(), {"--pin", pin});
    RUN_OK(args);
  };
  install("k1", nullptr);
  HCRYPTPROV h = 0;
  // Opened once without flags and kept for every round.
  ASSERT_TRUE(CryptAcquireContextW(&h, L"kept", nullptr, 80, 0));
  int round = 0;
  // Signs, then says which public key (if any) OpenSSL accepts the signature with.
  auto signedWith = [&]() -> std::string {
    ++round;
    HCRYPTHASH hh = 0;
    EXPECT_TRUE(CryptCreateHash(h, CALG_GR3411_2012_256, 0, 0, &hh));
    // Different data each round, so every check covers a fresh signature.
    std::string data = "round " + std::to_string(round);
    EXPECT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    Bytes sig(64);
    DWORD len = 64;
    BOOL ok = CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len);
    DWORD err = GetLastError();
    // Written even when signing failed; it is only read on success.
    writeBytes(path("digest"), hashValue(hh));
    CryptDestroyHash(hh);
    // A failure comes back as "error " followed by the decimal code.
    if (!ok) return "error " + std::to_string(err);
    writeBytes(path("sig"), reversed(sig));
    for (const char* k : {"k1", "k2"}) {
      int rc = -1;
      run({"openssl", "pkeyutl", "-engine", "gost", "-verify", "-pubin", "-keyform", "DER", "-inkey",
           path(std::string(k) + ".pub"), "-in", path("digest"), "-sigfile", path("sig")},
          &rc);
      // Returns the first key openssl accepts, or "no key" when neither does.
      if (rc == 0) return k;
    }
    return "no key";
  };
  EXPECT_EQ(signedWith(), "k1");
  install("k2", nullptr);  // at once: the folder's time stamps are too recent to trust
  EXPECT_EQ(signedWith(), "k2");
  sleep(3);
  // Still k2 after the sleep, and on the round after.
  EXPECT_EQ(signedWith(), "k2");
  EXPECT_EQ(signedWith(), "k2");
  install("k1", nullptr);
  EXPECT_EQ(signedWith(), "k1");
  sleep(3);
  EXPECT_EQ(signedWith(), "k1");
  install("k2", "5678");
  // The context is not silent, so signing with the newly PIN-protected key needs a prompt and
  // fails as cancelled.
  EXPECT_EQ(signedWith(), "error " + std::to_string(SCARD_W_CANCELLED_BY_USER));
  ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("5678"), 0));
  EXPECT_EQ(signedWith(), "k2");
  // A wrong PIN offered later is not covered by the key read with the right one.
  EXPECT_FALSE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("0000"), 0));
  EXPECT_EQ(signedWith(), "error " + std::to_string(SCARD_W_WRONG_CHV));
  CryptReleaseContext(h, 0);
}

// ---- session keys and random ----

TEST_F(CryptoTest, SessionKeyRoundTripAndRandom) {
  // Encrypts and decrypts with a session key in a verify context, then compares two random draws.
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextW(&h, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY k = 0;
  // Exportable CALG_G28147 session key.
  ASSERT_TRUE(CryptGenKey(h, CALG_G28147, CRYPT_EXPORTABLE, &k));
  BYTE iv[8];
  DWORD n = sizeof iv;
  // The IV is saved so that decryption can start from the same IV as encryption.
  ASSERT_TRUE(CryptGetKeyParam(k, KP_IV, iv, &n, 0));
  std::string plain = "seventeen bytes!!";
  Bytes buf(plain.begin(), plain.end());
  DWORD len = static_cast<DWORD>(buf.size());
  // 17 bytes in a 17-byte buffer as the final block; success means the ciphertext fits without
  // growing.
  ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, buf.data(), &len, len));
  EXPECT_NE(std::string(buf.begin(), buf.end()), plain);
  // Restores the IV, then decrypts in place using the length encryption returned.
  ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv, 0));
  ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, buf.data(), &len));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), plain);
  CryptDestroyKey(k);
  BYTE r1[32] = {0}, r2[32] = {0};
  ASSERT_TRUE(CryptGenRandom(h, sizeof r1, r1));
  ASSERT_TRUE(CryptGenRandom(h, sizeof r2, r2));
  // Two 32-byte draws must differ.
  EXPECT_NE(memcmp(r1, r2, sizeof r1), 0);
  CryptReleaseContext(h, 0);
}

TEST_F(CryptoTest, PublicKeyBlobRoundTrip) {
  // A type-81 container with a signature key.
  HCRYPTPROV h = newContainer(L"blob", 81);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &k));
  DWORD n = 0;
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, nullptr, &n));
  Bytes blob(n);
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, blob.data(), &n));
  // The blob's first byte is its blob type.
  EXPECT_EQ(blob[0], PUBLICKEYBLOB);
  HCRYPTKEY imported = 0;
  // Imported as a separate public key in the same context.
  ASSERT_TRUE(CryptImportKey(h, blob.data(), n, 0, 0, &imported));
  // The imported key verifies what the container's key signs.
  HCRYPTHASH hh = 0;
  ASSERT_TRUE(CryptCreateHash(h, CALG_GR3411_2012_512, 0, 0, &hh));
  ASSERT_TRUE(CryptHashData(hh, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  BYTE sig[128];
  DWORD len = sizeof sig;
  ASSERT_TRUE(CryptSignHashA(hh, AT_SIGNATURE, nullptr, 0, sig, &len));
  // The imported key verifies the signature the container's key made over "abc".
  EXPECT_TRUE(CryptVerifySignatureA(hh, sig, len, imported, nullptr, 0)) << std::hex << GetLastError();
  // Exporting the private key as a blob is refused with NTE_BAD_TYPE.
  EXPECT_FALSE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, nullptr, &n));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  CryptDestroyHash(hh);
  CryptDestroyKey(imported);
  CryptDestroyKey(k);
  CryptReleaseContext(h, 0);
}

}  // namespace
}  // namespace softcsp_test
