// Speed of the soft provider against the GOST engine driven through OpenSSL's
// EVP calls in a plain loop, both measured in the same run: GOST R 34.11-2012
// (256) hashing of a large buffer, and GOST R 34.10-2012 (256) signatures and
// verifications per second (each one hashing a short message first). Prints
// the ratios provider / engine (goal: at least 0.9 each), per second of
// processor time. Three rounds alternate between the two sides and each
// side's best round counts.
//
//   softcsp_bench [--mib N] [--seconds S]   (defaults: 100 MiB, 1 s per rate and round)
//
// Keys live in a throw-away SOFTCSP_HOME made under /tmp.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoapi/capi.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "softcsp_bench: %s failed (0x%x)\n", what, GetLastError());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Processor time of this process (user and system): other work on a shared
// machine slows both sides' wall-clock figures unevenly, not this.
double cpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `op` repeatedly for about `seconds` of wall time; operations per
// second of processor time.
template <typename F>
double rate(double seconds, F op) {
  long n = 0;
  auto t = Clock::now();
  double cpu = cpuSeconds();
  do {
    for (int i = 0; i < 16; ++i) op();
    n += 16;
  } while (since(t) < seconds);
  return n / (cpuSeconds() - cpu);
}

struct Engine {
  ENGINE* e = nullptr;
  const EVP_MD* md = nullptr;
  EVP_PKEY* key = nullptr;

  Engine() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    e = ENGINE_by_id("gost");
    if (!e || !ENGINE_init(e)) die("loading the gost engine");
    ENGINE_set_default(e, ENGINE_METHOD_ALL);
    md = ENGINE_get_digest(e, NID_id_GostR3411_2012_256);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, e);
    if (!md || !c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_CTX_ctrl_str(c, "paramset", "XA") <= 0 ||
        EVP_PKEY_keygen(c, &key) != 1)
      die("engine key generation");
    EVP_PKEY_CTX_free(c);
  }

  void digest(const unsigned char* p, size_t n, unsigned char* out) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    unsigned int len = 0;
    if (!c || EVP_DigestInit_ex(c, md, e) != 1 || EVP_DigestUpdate(c, p, n) != 1 ||
        EVP_DigestFinal_ex(c, out, &len) != 1)
      die("engine digest");
    EVP_MD_CTX_free(c);
  }

  void sign(const unsigned char* msg, size_t n, unsigned char* sig) {
    unsigned char h[32];
    digest(msg, n, h);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, e);
    size_t len = 64;
    if (!c || EVP_PKEY_sign_init(c) != 1 || EVP_PKEY_sign(c, sig, &len, h, sizeof h) != 1)
      die("engine signature");
    EVP_PKEY_CTX_free(c);
  }

  void verify(const unsigned char* msg, size_t n, const unsigned char* sig) {
    unsigned char h[32];
    digest(msg, n, h);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, e);
    if (!c || EVP_PKEY_verify_init(c) != 1 || EVP_PKEY_verify(c, sig, 64, h, sizeof h) != 1)
      die("engine verification");
    EVP_PKEY_CTX_free(c);
  }
};

struct Provider {
  HCRYPTPROV prov = 0;
  HCRYPTKEY pub = 0;

  Provider() {
    if (!CryptAcquireContextA(&prov, "bench", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET))
      die("CryptAcquireContext");
    HCRYPTKEY k = 0;
    if (!CryptGenKey(prov, AT_SIGNATURE, 0, &k)) die("CryptGenKey");
    CryptDestroyKey(k);
    if (!CryptGetUserKey(prov, AT_SIGNATURE, &pub)) die("CryptGetUserKey");
  }

  HCRYPTHASH hash(const unsigned char* p, size_t n) {
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &h)) die("CryptCreateHash");
    // CryptHashData takes at most 4 GiB - 1 at a time.
    while (n) {
      DWORD part = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
      if (!CryptHashData(h, p, part, 0)) die("CryptHashData");
      p += part;
      n -= part;
    }
    return h;
  }

  void digest(const unsigned char* p, size_t n, unsigned char* out) {
    HCRYPTHASH h = hash(p, n);
    DWORD len = 32;
    if (!CryptGetHashParam(h, HP_HASHVAL, out, &len, 0)) die("CryptGetHashParam");
    CryptDestroyHash(h);
  }

  void sign(const unsigned char* msg, size_t n, unsigned char* sig) {
    HCRYPTHASH h = hash(msg, n);
    DWORD len = 64;
    if (!CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &len)) die("CryptSignHash");
    CryptDestroyHash(h);
  }

  void verify(const unsigned char* msg, size_t n, const unsigned char* sig) {
    HCRYPTHASH h = hash(msg, n);
    if (!CryptVerifySignatureA(h, sig, 64, pub, nullptr, 0)) die("CryptVerifySignature");
    CryptDestroyHash(h);
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 100;
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--mib N] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  char home[] = "/tmp/softcsp-bench-XXXXXX";
  if (!mkdtemp(home)) die("mkdtemp");
  setenv("SOFTCSP_HOME", home, 1);

  Engine engine;
  Provider provider;

  std::vector<unsigned char> big(mib << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  // Rounds alternate between the two sides, and each side's best round
  // counts, so that a burst of load elsewhere on the machine hurts neither.
  const int rounds = 3;
  double engineHash = 1e9, providerHash = 1e9;
  for (int r = 0; r < rounds; ++r) {
    unsigned char a[32], b[32];
    double t = cpuSeconds();
    engine.digest(big.data(), big.size(), a);
    engineHash = std::min(engineHash, cpuSeconds() - t);
    t = cpuSeconds();
    provider.digest(big.data(), big.size(), b);
    providerHash = std::min(providerHash, cpuSeconds() - t);
    if (std::memcmp(a, b, 32) != 0) die("comparing the two digests");
  }

  const std::string text = "A short document to sign, as a page hands it over.";
  const auto* msg = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char sig[64];
  provider.sign(msg, text.size(), sig);
  // Each side's signature checks with the other's verification: the
  // provider's (least significant byte first) through the engine, the
  // engine's through the provider with the engine key imported.
  unsigned char engineSig[64], swapped[64];
  for (int i = 0; i < 64; ++i) swapped[i] = sig[63 - i];
  engine.sign(msg, text.size(), engineSig);
  {
    DWORD n = 0;
    if (!CryptExportPublicKeyInfo(provider.prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &n)) die("export");
    std::vector<unsigned char> info(n);
    auto* pi = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
    if (!CryptExportPublicKeyInfo(provider.prov, AT_SIGNATURE, X509_ASN_ENCODING, pi, &n)) die("export");
    EVP_PKEY* theirs = nullptr;
    {
      // The provider's key as OpenSSL reads it: DER SubjectPublicKeyInfo.
      DWORD len = 0;
      if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, pi, nullptr, &len)) die("encode");
      std::vector<unsigned char> der(len);
      if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, pi, der.data(), &len)) die("encode");
      const unsigned char* q = der.data();
      theirs = d2i_PUBKEY(nullptr, &q, static_cast<long>(len));
      if (!theirs) die("reading the provider's key");
    }
    unsigned char h[32];
    engine.digest(msg, text.size(), h);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(theirs, engine.e);
    if (!c || EVP_PKEY_verify_init(c) != 1 || EVP_PKEY_verify(c, swapped, 64, h, 32) != 1)
      die("the engine's check of the provider's signature");
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(theirs);

    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(engine.key, &der);
    DWORD size = 0;
    if (len <= 0 || !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, len, 0, nullptr,
                                         nullptr, &size))
      die("decoding the engine's key");
    std::vector<unsigned char> decoded(size);
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, len, 0, nullptr, decoded.data(), &size))
      die("decoding the engine's key");
    OPENSSL_free(der);
    HCRYPTKEY engineKey = 0;
    if (!CryptImportPublicKeyInfo(provider.prov, X509_ASN_ENCODING,
                                  reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(decoded.data()), &engineKey))
      die("CryptImportPublicKeyInfo");
    for (int i = 0; i < 64; ++i) swapped[i] = engineSig[63 - i];
    HCRYPTHASH hh = provider.hash(msg, text.size());
    if (!CryptVerifySignatureA(hh, swapped, 64, engineKey, nullptr, 0))
      die("the provider's check of the engine's signature");
    CryptDestroyHash(hh);
    CryptDestroyKey(engineKey);
  }
  double engineSign = 0, providerSign = 0, engineVerify = 0, providerVerify = 0;
  for (int r = 0; r < rounds; ++r) {
    engineSign = std::max(engineSign, rate(seconds, [&] { engine.sign(msg, text.size(), engineSig); }));
    providerSign = std::max(providerSign, rate(seconds, [&] { provider.sign(msg, text.size(), sig); }));
    engineVerify = std::max(engineVerify, rate(seconds, [&] { engine.verify(msg, text.size(), engineSig); }));
    providerVerify = std::max(providerVerify, rate(seconds, [&] { provider.verify(msg, text.size(), sig); }));
  }

  double mb = static_cast<double>(big.size()) / (1 << 20);
  std::printf("GOST R 34.11-2012 (256) over %zu MiB\n", mib);
  std::printf("  engine through EVP : %8.1f MiB/s\n", mb / engineHash);
  std::printf("  soft provider      : %8.1f MiB/s   ratio %.2f\n", mb / providerHash, engineHash / providerHash);
  std::printf("GOST R 34.10-2012 (256) signatures, each over a %zu-byte text\n", text.size());
  std::printf("  engine through EVP : %8.0f /s\n", engineSign);
  std::printf("  soft provider      : %8.0f /s   ratio %.2f\n", providerSign, providerSign / engineSign);
  std::printf("GOST R 34.10-2012 (256) verifications\n");
  std::printf("  engine through EVP : %8.0f /s\n", engineVerify);
  std::printf("  soft provider      : %8.0f /s   ratio %.2f\n", providerVerify, providerVerify / engineVerify);

  CryptDestroyKey(provider.pub);
  CryptReleaseContext(provider.prov, 0);
  HCRYPTPROV gone = 0;
  CryptAcquireContextA(&gone, "bench", nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET);
  rmdir((std::string(home) + "/containers/cu").c_str());
  rmdir((std::string(home) + "/containers").c_str());
  rmdir(home);
  return 0;
}
