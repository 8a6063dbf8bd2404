// Helpers of the soft token's tests (and the token engine's): a private
// SOFTTOKEN_HOME per test, the module opened with dlopen the way the token
// layer opens it, token set-up, key pairs with the layer's templates, and
// running openssl.
#pragma once

#include <gtest/gtest.h>

#include "softtoken/softtoken.h"

#include <dlfcn.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../test_support/run_command.h"

namespace p11test {

// Both PINs are 8 characters. LoginRulesAndLock passes the SO PIN's length as a literal 8.
constexpr const char* kSoPin = "87654321";
constexpr const char* kPin = "12345678";

using standin_test::Bytes;
using standin_test::readBytes;
using standin_test::run;
using standin_test::writeBytes;

// A private folder holding the test's token home and files; the fault knobs
// of an earlier test never leak into the next one.
class TempDir {
 public:
  // mkdtemp fills in the X's in place, so the template must be a writable array. The home folder
  // itself is not created here; the module's files appear under it.
  TempDir() {
    char tmpl[] = "/tmp/softtoken-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("SOFTTOKEN_HOME", (dir_ + "/home").c_str(), 1);
    // Every knob the tests use is cleared, so each test starts with none set no matter what the
    // previous one left.
    for (const char* knob : {"SOFTTOKEN_DROP_SYMBOLS", "SOFTTOKEN_FAIL_GET_FUNCTION_LIST", "SOFTTOKEN_NO_TOKEN",
                             "SOFTTOKEN_NO_MECHANISMS", "SOFTTOKEN_FAIL_LOGIN", "SOFTTOKEN_CALL_LOG",
                             "SOFTTOKEN_SLOTS", "SOFTTOKEN_RT_HOME", "SOFTTOKEN_JC_HOME",
                             "SOFTTOKEN_ALREADY_INITIALIZED"})
      unsetenv(knob);
  }
  ~TempDir() {
    // FTW_DEPTH visits a folder's entries before the folder, so remove finds each folder already
    // empty. FTW_PHYS keeps the walk from following symlinks, and 16 caps the open descriptors.
    nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  // The name is joined under the test folder, with no check that it exists.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Holds a dlopen handle and the module's function list. ok() is true only when both the load and
// C_GetFunctionList succeeded.
class Module {
 public:
  explicit Module(const std::string& path) {
    // RTLD_LOCAL keeps each library's exports out of the global namespace, so two personalities
    // exporting the same C_ names can be loaded side by side.
    handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    // If the load or the lookup fails, f_ stays null; then ok() is false and operator-> returns
    // null.
    if (get) get(&f_);
  }
  ~Module() {
    // Its answer is ignored, so finalising an uninitialised module does no harm. The handle is not
    // closed, so reopening the same path reaches the library already in memory.
    if (f_) f_->C_Finalize(nullptr);
  }
  // Copying is deleted so that two objects never finalise the same module.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool ok() const { return f_ != nullptr; }
  CK_FUNCTION_LIST* operator->() const { return f_; }
  CK_FUNCTION_LIST* list() const { return f_; }
  // This works even when ok() is false, which lets FaultKnobs call C_GetFunctionList directly.
  void* symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
  template <typename T>
  T fn(const char* name) const {
    return reinterpret_cast<T>(symbol(name));
  }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
};

inline CK_RV initialize(Module& m) {
  // The args are static and ask for OS locking, with no mutex callbacks and a null reserved
  // pointer.
  static CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
  return m->C_Initialize(&args);
}

inline CK_RV login(Module& m, CK_SESSION_HANDLE s, CK_USER_TYPE who, const char* pin) {
  // The PIN length is strlen, so the terminator is never passed.
  return m->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin));
}

// Initialises slot 0's token with the test PINs and answers an open RW
// session logged in as the user.
inline CK_SESSION_HANDLE setUpToken(Module& m, const std::string& label = "test token") {
  std::string padded = label;
  // C_InitToken takes a fixed 32-byte label. resize pads a short label with spaces and would cut a
  // longer one.
  padded.resize(32, ' ');
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_EQ(m->C_InitToken(0, (CK_UTF8CHAR_PTR)kSoPin, strlen(kSoPin), (CK_UTF8CHAR_PTR)padded.data()), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(m->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(login(m, s, CKU_SO, kSoPin), CKR_OK);
  // C_InitPIN needs the SO logged in. The logout and user login afterwards leave the session ready
  // for user work.
  EXPECT_EQ(m->C_InitPIN(s, (CK_UTF8CHAR_PTR)kPin, strlen(kPin)), CKR_OK);
  EXPECT_EQ(m->C_Logout(s), CKR_OK);
  EXPECT_EQ(login(m, s, CKU_USER, kPin), CKR_OK);
  return s;
}

struct KeyPair {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
};

// A GOST key pair made with the token layer's templates: CKA_ID = label,
// labels with ":public key" / ":private key".
inline KeyPair generate(Module& m, CK_SESSION_HANDLE s, bool is512, const std::string& label,
                        CK_RV* rvOut = nullptr) {
  // Static, so the template pointers stay valid; the bytes are only passed along.
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  static CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  static const uint8_t params256[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
  static const uint8_t hash256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  static const uint8_t params512[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
  static const uint8_t hash512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
  CK_KEY_TYPE type = is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
  std::string pubLabel = label + ":public key", privLabel = label + ":private key";
  auto* params = const_cast<uint8_t*>(is512 ? params512 : params256);
  // The two parameter sets differ in length (9 and 11 bytes), so sizeof picks the length, while
  // both hash tables are 10 bytes, hence the literal 10.
  CK_ULONG paramsLen = is512 ? sizeof params512 : sizeof params256;
  auto* hash = const_cast<uint8_t*>(is512 ? hash512 : hash256);
  CK_ATTRIBUTE pubT[] = {
      {CKA_CLASS, &pubClass, sizeof pubClass},
      {CKA_LABEL, pubLabel.data(), pubLabel.size()},
      {CKA_ID, const_cast<char*>(label.data()), label.size()},
      {CKA_PRIVATE, &no, 1},
      {CKA_TOKEN, &yes, 1},
      {CKA_DERIVE, &yes, 1},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_GOSTR3410_PARAMS, params, paramsLen},
      {CKA_GOSTR3411_PARAMS, hash, 10},
  };
  CK_ATTRIBUTE privT[] = {
      {CKA_CLASS, &privClass, sizeof privClass},
      {CKA_LABEL, privLabel.data(), privLabel.size()},
      {CKA_ID, const_cast<char*>(label.data()), label.size()},
      {CKA_PRIVATE, &yes, 1},
      {CKA_TOKEN, &yes, 1},
      {CKA_DERIVE, &yes, 1},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_GOSTR3410_PARAMS, params, paramsLen},
      {CKA_GOSTR3411_PARAMS, hash, 10},
  };
  CK_MECHANISM mech = {is512 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  KeyPair kp;
  // Both templates have nine entries, and both carry the same CKA_ID so that searches by ID find
  // the pair.
  CK_RV rv = m->C_GenerateKeyPair(s, &mech, pubT, 9, privT, 9, &kp.pub, &kp.priv);
  // When rvOut is given, the caller judges the result. Otherwise any failure fails the test and
  // both handles stay 0.
  if (rvOut) *rvOut = rv;
  else EXPECT_EQ(rv, CKR_OK);
  return kp;
}

inline Bytes attribute(Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                       CK_RV* rvOut = nullptr) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  // The standard two-call read: with a null pValue the first call returns only the length. On
  // failure, empty bytes come back and rv tells why.
  CK_RV rv = m->C_GetAttributeValue(s, o, &a, 1);
  if (rvOut) *rvOut = rv;
  if (rv != CKR_OK) return Bytes();
  Bytes v(a.ulValueLen);
  a.pValue = v.data();
  // The second call fills the buffer sized by the first. Its rv overwrites the first one's.
  rv = m->C_GetAttributeValue(s, o, &a, 1);
  if (rvOut) *rvOut = rv;
  return v;
}

// Stores a DER certificate as a public token object tied to a key pair label.
inline CK_OBJECT_HANDLE importCertificate(Module& m, CK_SESSION_HANDLE s, const Bytes& der, const std::string& id) {
  static CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  static CK_CERTIFICATE_TYPE ctype = CKC_X_509;
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE t[] = {
      {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()},
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_ID, const_cast<char*>(id.data()), id.size()},
      {CKA_TOKEN, &yes, 1},
      {CKA_PRIVATE, &no, 1},
      {CKA_CERTIFICATE_TYPE, &ctype, sizeof ctype},
  };
  CK_OBJECT_HANDLE h = 0;
  // All six attributes are passed, with CKA_ID linking the certificate to the key pair of the same
  // label.
  EXPECT_EQ(m->C_CreateObject(s, t, 6, &h), CKR_OK);
  return h;
}

// A test CA made by openssl with the gost engine, and a certificate it
// issues for a request file (PEM).
inline void makeCa(const TempDir& tmp) {
  // -nodes leaves the CA key unencrypted, so issue can sign with it without a passphrase.
  RUN_OK("openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
         "-nodes", "-keyout", tmp.path("ca.key"), "-out", tmp.path("ca.pem"), "-subj", "/CN=Soft Token Test CA",
         "-days", "3", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
}

inline void issue(const TempDir& tmp, const std::string& req, const std::string& certPem) {
  // -CAcreateserial writes a serial file when none exists. -copy_extensions copyall carries the
  // request's keyUsage into the certificate.
  RUN_OK("openssl", "x509", "-req", "-engine", "gost", "-in", req, "-CA", tmp.path("ca.pem"), "-CAkey",
         tmp.path("ca.key"), "-CAcreateserial", "-days", "2", "-copy_extensions", "copyall", "-out", certPem);
}

inline Bytes pemToDer(const std::string& pem, const char* kind = "x509") {
  int rc = -1;
  std::string der = pem + ".der";
  // The DER file is written next to the PEM with ".der" appended. Empty bytes come back whenever
  // rc is not zero.
  run({"openssl", kind, "-engine", "gost", "-in", pem, "-outform", "DER", "-out", der}, &rc);
  return rc == 0 ? readBytes(der) : Bytes();
}

// A certificate from the test CA for a token key pair, made from the token's
// own request (through the named vendor function) and stored on the token.
inline CK_OBJECT_HANDLE certify(Module& m, CK_SESSION_HANDLE s, const TempDir& tmp, const char* csrName,
                                const char* freeName, const KeyPair& kp, const std::string& label) {
  // Both functions are looked up by name, so the caller chooses which exported CSR and free
  // functions are used.
  auto createCsr = m.fn<softtoken_create_csr_fn>(csrName);
  auto freeBuffer = m.fn<softtoken_free_buffer_fn>(freeName);
  std::string cn = "Holder " + label;
  // Each array holds one name followed by its value, and its length, 2, is passed with it.
  const char* subject[] = {"CN", cn.c_str()};
  const char* exts[] = {"keyUsage", "digitalSignature,keyEncipherment"};
  CK_BYTE_PTR out = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(createCsr(s, kp.pub, (CK_CHAR_PTR*)subject, 2, &out, &len, kp.priv, nullptr, 0, (CK_CHAR_PTR*)exts, 2),
            CKR_OK);
  // The request is copied to a file before the buffer goes back through the module's own free
  // function.
  writeBytes(tmp.path(label + ".csr.der"), Bytes(out, out + len));
  freeBuffer(out);
  // The DER request is turned into PEM for issue, which reads it from that file.
  run({"openssl", "req", "-engine", "gost", "-inform", "DER", "-in", tmp.path(label + ".csr.der"), "-out",
       tmp.path(label + ".csr")});
  issue(tmp, tmp.path(label + ".csr"), tmp.path(label + ".pem"));
  Bytes cert = pemToDer(tmp.path(label + ".pem"));
  EXPECT_FALSE(cert.empty());
  // The certificate is stored with CKA_ID equal to the label, matching the key pair's ID.
  return importCertificate(m, s, cert, label);
}

}  // namespace p11test
