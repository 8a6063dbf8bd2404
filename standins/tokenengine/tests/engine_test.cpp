// The token engine driven the way the sign session drives it: the library
// opened at run time, the engine set as OpenSSL's default for everything but
// random numbers, token keys wrapped and handed to libcrypto's CMS functions;
// every message checked by the openssl command.
#include "p11.h"
#include "rtengine/rtengine.h"

#include <openssl/pem.h>  // before cms.h, which declares its PEM functions only then
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <fstream>
#include <sstream>

using namespace p11test;

namespace {

// Resolves the engine library's six entry points at run time, the way the sign session loads it,
// so the tests call through the same function pointers instead of linking the library in.
struct EngineLib {
  EngineLib() {
    // RTLD_LAZY defers binding the library's own undefined symbols to first call; when dlopen
    // fails every pointer stays null and ok() reports false, which SetUp and the knob test assert
    // first.
    handle = dlopen((std::string(TOKENENGINE_DIR) + "/librtengine.so.3").c_str(), RTLD_LAZY);
    if (!handle) return;
    load = reinterpret_cast<decltype(load)>(dlsym(handle, "rt_eng_load_engine"));
    get0 = reinterpret_cast<decltype(get0)>(dlsym(handle, "rt_eng_get0_engine"));
    unload = reinterpret_cast<decltype(unload)>(dlsym(handle, "rt_eng_unload_engine"));
    sessionWrap = reinterpret_cast<decltype(sessionWrap)>(dlsym(handle, "rt_eng_p11_session_wrap"));
    keyPairWrap = reinterpret_cast<decltype(keyPairWrap)>(dlsym(handle, "rt_eng_p11_key_pair_wrap"));
    sessionFree = reinterpret_cast<decltype(sessionFree)>(dlsym(handle, "rt_eng_p11_session_free"));
  }
  // True only when all six symbols resolved; a library missing any one of them fails every test at
  // its first assertion instead of crashing on a null call.
  bool ok() const { return load && get0 && unload && sessionWrap && keyPairWrap && sessionFree; }

  void* handle = nullptr;
  decltype(&rt_eng_load_engine) load = nullptr;
  decltype(&rt_eng_get0_engine) get0 = nullptr;
  decltype(&rt_eng_unload_engine) unload = nullptr;
  decltype(&rt_eng_p11_session_wrap) sessionWrap = nullptr;
  decltype(&rt_eng_p11_key_pair_wrap) keyPairWrap = nullptr;
  decltype(&rt_eng_p11_session_free) sessionFree = nullptr;
};

// Reads the first PEM certificate of a file; a file that can't be opened or holds no certificate
// gives nullptr, which callers assert against. The caller owns the result and frees it with
// X509_free.
X509* readCert(const std::string& path) {
  BIO* b = BIO_new_file(path.c_str(), "r");
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  return x;
}

// Returns the whole file as one string; the tests search the soft token's call log with it.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class EngineTest : public ::testing::Test {
 protected:
  // Order matters: the module is initialized and the token set up before the CA is made and the
  // engine loaded, and ENGINE_init must succeed before the engine becomes a default.
  void SetUp() override {
    ASSERT_TRUE(lib.ok());
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(initialize(m), CKR_OK);
    s = setUpToken(m);
    makeCa(tmp);
    ASSERT_EQ(lib.load(), 1);
    engine = lib.get0();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(ENGINE_init(engine), 1);
    // The mask registers the engine as default for every method kind but random numbers, so the
    // digests, ciphers and key methods CMS looks up below resolve to it.
    ASSERT_EQ(ENGINE_set_default(engine, 0xFFF7), 1);
  }

  // SetUp made the engine OpenSSL's default; its key-method, digest and cipher registrations are
  // removed before ENGINE_finish and unload so no later lookup in this process reaches it. Skipped
  // when get0 gave nothing, since then nothing was initialized.
  void TearDown() override {
    if (engine) {
      ENGINE_unregister_pkey_asn1_meths(engine);
      ENGINE_unregister_pkey_meths(engine);
      ENGINE_unregister_digests(engine);
      ENGINE_unregister_ciphers(engine);
      ENGINE_finish(engine);
      lib.unload();
    }
  }

  // A key pair with its certificate on the token and the wrapped key.
  EVP_PKEY* wrappedPair(bool is512, const std::string& label, X509** cert) {
    // Makes a pair on the token, has it certified through the token's CSR entry points, then wraps
    // the session and the pair's handles into an EVP_PKEY whose private operations go to the
    // token. The certificate lands in <label>.pem in the temp directory, which the decrypt test
    // also hands to openssl as the recipient.
    KeyPair kp = generate(m, s, is512, label);
    certify(m, s, tmp, "C_EX_CreateCSR", "C_EX_FreeBuffer", kp, label);
    *cert = readCert(tmp.path(label + ".pem"));
    // EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning void; a
    // null session makes keyPairWrap return nullptr, as the refusal test shows, and the caller
    // asserts on that.
    rt_eng_p11_session* ws = lib.sessionWrap(m.list(), s, 0, nullptr);
    EXPECT_NE(ws, nullptr);
    return lib.keyPairWrap(ws, kp.priv, kp.pub);
  }

  TempDir tmp;
  EngineLib lib;
  Module m{std::string(SOFTTOKEN_DIR) + "/librtpkcs11ecp.so"};
  CK_SESSION_HANDLE s = 0;
  ENGINE* engine = nullptr;
};

TEST_F(EngineTest, CmsSignWithTheWrappedKeySignsInsideTheToken) {
  const std::string data = "CMS content\r\nsecond line\n";
  writeBytes(tmp.path("data"), Bytes(data.begin(), data.end()));
  // Every step runs for a 256-bit and a 512-bit pair under distinct labels, so both pairs live on
  // the same token within one fixture.
  for (bool is512 : {false, true}) {
    SCOPED_TRACE(is512 ? "512" : "256");
    X509* cert = nullptr;
    EVP_PKEY* key = wrappedPair(is512, is512 ? "cms512" : "cms256", &cert);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(cert, nullptr);
    // Set only after the pair was generated and certified, so the log holds the calls made while
    // signing.
    setenv("SOFTTOKEN_CALL_LOG", tmp.path("calls").c_str(), 1);
    // Each value is tested for CMS_DETACHED below; when that bit is set the message carries no
    // content and the verifier must be given the original file with -content.
    for (unsigned flags : {0x100280u, 0x1002C0u}) {
      BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
      CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, flags);
      ASSERT_NE(cms, nullptr) << ERR_error_string(ERR_get_error(), nullptr);
      BIO* out = BIO_new_file(tmp.path("signed.pem").c_str(), "w");
      ASSERT_EQ(PEM_write_bio_CMS(out, cms), 1);
      BIO_free(out);
      CMS_ContentInfo_free(cms);
      BIO_free(in);
      // The openssl command, not this process, checks each message: -CAfile makes it chain the
      // signer to the test CA, and -out writes the content it recovered so it can be compared byte
      // for byte.
      std::vector<std::string> verify = {"openssl", "cms", "-verify", "-engine", "gost", "-cades", "-binary",
                                         "-inform", "PEM", "-in", tmp.path("signed.pem"), "-CAfile",
                                         tmp.path("ca.pem"), "-out", tmp.path("content")};
      if (flags & CMS_DETACHED) {
        verify.push_back("-content");
        verify.push_back(tmp.path("data"));
      }
      int rc = -1;
      std::string outText = run(verify, &rc);
      ASSERT_EQ(rc, 0) << outText;
      // The data mixes a CRLF and a bare LF, so any line-ending translation on either side would
      // show up in this comparison.
      EXPECT_EQ(readBytes(tmp.path("content")), Bytes(data.begin(), data.end()));
    }
    unsetenv("SOFTTOKEN_CALL_LOG");
    // the signatures were made by the token
    std::string calls = slurp(tmp.path("calls"));
    // SignInit followed directly by Sign shows the token made a signature; the search passes if
    // that pair appears anywhere in the log.
    EXPECT_NE(calls.find("C_SignInit\nC_Sign\n"), std::string::npos) << calls;
    // Removed so the 512-bit pass is judged by a log of its own calls only.
    unlink(tmp.path("calls").c_str());
    EVP_PKEY_free(key);
    X509_free(cert);
  }
}

TEST_F(EngineTest, CmsDecryptOpensAnOpensslGost89Envelope) {
  const std::string data = "secret for the token holder";
  writeBytes(tmp.path("plain"), Bytes(data.begin(), data.end()));
  for (bool is512 : {false, true}) {
    SCOPED_TRACE(is512 ? "512" : "256");
    std::string label = is512 ? "env512" : "env256";
    X509* cert = nullptr;
    EVP_PKEY* key = wrappedPair(is512, label, &cert);
    ASSERT_NE(key, nullptr);
    // openssl encrypts to the certificate file wrappedPair left, so the envelope's key transport
    // can only be opened with the pair held by the token.
    RUN_OK("openssl", "cms", "-encrypt", "-engine", "gost", "-gost89", "-binary", "-in", tmp.path("plain"),
           "-outform", "PEM", "-out", tmp.path("env.pem"), tmp.path(label + ".pem"));
    BIO* in = BIO_new_file(tmp.path("env.pem").c_str(), "r");
    CMS_ContentInfo* cms = PEM_read_bio_CMS(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(cms, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    // The certificate selects the matching recipient; the recovered content is written into the
    // memory BIO.
    ASSERT_EQ(CMS_decrypt(cms, key, cert, nullptr, out, 0), 1) << ERR_error_string(ERR_get_error(), nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), data);
    BIO_free(out);
    // the private value was held for that one decryption only
    auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    EXPECT_EQ(EC_KEY_get0_private_key(ec), nullptr);
    // without a logged-in user the token gives nothing
    CMS_ContentInfo_free(cms);
    // Only in the second pass: logging out after the first would leave the 512-bit pass without a
    // logged-in user for its own key generation.
    if (is512) {
      ASSERT_EQ(m->C_Logout(s), CKR_OK);
      in = BIO_new_file(tmp.path("env.pem").c_str(), "r");
      cms = PEM_read_bio_CMS(in, nullptr, nullptr, nullptr);
      BIO_free(in);
      BIO* again = BIO_new(BIO_s_mem());
      // (without the debug flag OpenSSL hides a failed key transport behind a random key)
      EXPECT_NE(CMS_decrypt(cms, key, cert, nullptr, again, CMS_DEBUG_DECRYPT), 1);
      BIO_free(again);
      CMS_ContentInfo_free(cms);
      // Drops the errors the failed decryption queued so they don't turn up in a later
      // ERR_error_string.
      ERR_clear_error();
    }
    EVP_PKEY_free(key);
    X509_free(cert);
  }
}

TEST_F(EngineTest, CiphersOfTheEngineEncryptForATokenHolder) {
  // the way the token layer encrypts: cipher by NID 813's short name, CMS_KEY_PARAM
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(OBJ_nid2sn(813));
  ASSERT_NE(cipher, nullptr);
  X509* cert = nullptr;
  EVP_PKEY* key = wrappedPair(false, "holder", &cert);
  ASSERT_NE(key, nullptr);
  STACK_OF(X509)* recipients = sk_X509_new_null();
  sk_X509_push(recipients, cert);
  const std::string data = "for the holder only";
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  CMS_ContentInfo* cms = CMS_encrypt(recipients, in, cipher, CMS_BINARY | CMS_KEY_PARAM);
  ASSERT_NE(cms, nullptr) << ERR_error_string(ERR_get_error(), nullptr);
  BIO* out = BIO_new_file(tmp.path("env.pem").c_str(), "w");
  PEM_write_bio_CMS(out, cms);
  BIO_free(out);
  std::string printed = run({"openssl", "cms", "-cmsout", "-print", "-inform", "PEM", "-in", tmp.path("env.pem")});
  // openssl's printed structure must name the GOST 28147-89 content cipher, showing the cipher
  // found by name is the one CMS_encrypt used.
  EXPECT_NE(printed.find("GOST 28147-89 (1.2.643.2.2.21)"), std::string::npos) << printed;
  BIO* plain = BIO_new(BIO_s_mem());
  // Opens the envelope just built, in this process, with the wrapped key; the debug flag again
  // turns a failed key transport into a failed call.
  ASSERT_EQ(CMS_decrypt(cms, key, cert, nullptr, plain, CMS_DEBUG_DECRYPT), 1);
  char* p = nullptr;
  long n = BIO_get_mem_data(plain, &p);
  EXPECT_EQ(std::string(p, static_cast<size_t>(n)), data);
  BIO_free(plain);
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  sk_X509_free(recipients);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(EngineTest, WrapRefusesWhatIsNotAGostPairOfTheSession) {
  KeyPair kp = generate(m, s, false, "pair");
  rt_eng_p11_session* ws = lib.sessionWrap(m.list(), s, 0, nullptr);
  // A null function list can't be wrapped.
  EXPECT_EQ(lib.sessionWrap(nullptr, s, 0, nullptr), nullptr);
  // A public handle that is not the pair's, here one far past the private key's handle, is
  // refused.
  EXPECT_EQ(lib.keyPairWrap(ws, kp.priv, kp.priv + 1000), nullptr);
  // A null session wrapper is refused.
  EXPECT_EQ(lib.keyPairWrap(nullptr, kp.priv, kp.pub), nullptr);
  // Whatever wrapping an unopened session handle returns, a pair can't be wrapped through it.
  rt_eng_p11_session* other = lib.sessionWrap(m.list(), s + 99, 0, nullptr);
  EXPECT_EQ(lib.keyPairWrap(other, kp.priv, kp.pub), nullptr);
  // Clears the errors the refused wraps queued, so the text read later holds only the signing
  // failure.
  ERR_clear_error();
  EVP_PKEY* key = lib.keyPairWrap(ws, kp.priv, kp.pub);
  ASSERT_NE(key, nullptr);
  // a failing token signature is an OpenSSL failure, not a made-up signature
  ASSERT_EQ(m->C_Logout(s), CKR_OK);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  // Any 32-byte digest serves: the first byte is 1, the rest zero; the buffer has room for 64
  // signature bytes.
  unsigned char dgst[32] = {1}, sig[64];
  size_t len = sizeof sig;
  // With the user logged out the engine must report failure rather than fill sig.
  EXPECT_NE(EVP_PKEY_sign(ctx, sig, &len, dgst, sizeof dgst), 1);
  BIO* errors = BIO_new(BIO_s_mem());
  ERR_print_errors(errors);
  char* text = nullptr;
  long n = BIO_get_mem_data(errors, &text);
  // The engine pushes the token's return code onto OpenSSL's error queue; its text must appear in
  // what ERR_print_errors wrote.
  EXPECT_NE(std::string(text, static_cast<size_t>(n)).find("token C_SignInit failed: 0x60"), std::string::npos)
      << std::string(text, static_cast<size_t>(n));
  BIO_free(errors);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // released sessions can be wrapped again; a null or unknown one is ignored
  lib.sessionFree(ws);
  lib.sessionFree(other);
  lib.sessionFree(nullptr);
  // The user was logged out above, so logs in again; then the same session and pair wrap anew
  // after their earlier wrapper was released.
  ASSERT_EQ(login(m, s, CKU_USER, kPin), CKR_OK);
  ws = lib.sessionWrap(m.list(), s, 0, nullptr);
  key = lib.keyPairWrap(ws, kp.priv, kp.pub);
  ASSERT_NE(key, nullptr);
  EVP_PKEY_free(key);
  lib.sessionFree(ws);
}

// Runs without the fixture, so the engine is never initialized; the environment switches make load
// fail and get0 return null on request.
TEST(EngineKnobs, LoadAndGet0FailOnRequestAndUnloadIsRepeatable) {
  TempDir tmp;
  EngineLib lib;
  ASSERT_TRUE(lib.ok());
  setenv("SOFTTOKEN_ENGINE_FAIL_LOAD", "1", 1);
  EXPECT_NE(lib.load(), 1);
  unsetenv("SOFTTOKEN_ENGINE_FAIL_LOAD");
  EXPECT_EQ(lib.load(), 1);
  setenv("SOFTTOKEN_ENGINE_GET0_NULL", "1", 1);
  EXPECT_EQ(lib.get0(), nullptr);
  unsetenv("SOFTTOKEN_ENGINE_GET0_NULL");
  EXPECT_NE(lib.get0(), nullptr);
  lib.unload();
  // A second unload is harmless, and after it get0 finds nothing until load runs again.
  lib.unload();
  EXPECT_EQ(lib.get0(), nullptr);
  EXPECT_EQ(lib.load(), 1);
  EXPECT_NE(lib.get0(), nullptr);
  lib.unload();
}

}  // namespace
