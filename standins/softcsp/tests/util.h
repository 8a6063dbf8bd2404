// Helpers of the soft provider's tests: a private SOFTCSP_HOME per test,
// running openssl and the fixture tool, and small byte utilities.
#pragma once

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cryptoapi/capi.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../test_support/run_command.h"

namespace softcsp_test {

using standin_test::Bytes;
using standin_test::readBytes;
using standin_test::run;
using standin_test::writeBytes;

inline Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

inline std::string toolPath() { return std::string(SOFTCSP_DIR) + "/softcsp-tool"; }

// DER of the certificate in a PEM file.
inline Bytes certDer(const std::string& pemPath) {
  FILE* f = fopen(pemPath.c_str(), "r");
  if (!f) return Bytes();
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!x) return Bytes();
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Every test gets its own provider home and work folder.
class SoftcspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/softcsp-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("SOFTCSP_HOME", (dir_ + "/home").c_str(), 1);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) run({"rm", "-rf", dir_});
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A self-signed GOST certificate and its key made by OpenSSL.
  void makeCert(const std::string& stem, const std::string& alg, const std::string& subject,
                const std::string& extra = std::string()) {
    std::vector<std::string> args = {"openssl", "req", "-x509", "-engine", "gost", "-newkey", alg,
                                     "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                                     path(stem + ".key"), "-out", path(stem + ".pem"), "-subj",
                                     subject, "-utf8", "-days", "30"};
    if (!extra.empty()) {
      args.push_back("-addext");
      args.push_back(extra);
    }
    int rc = -1;
    std::string out = run(args, &rc);
    ASSERT_EQ(rc, 0) << out;
  }

  std::string dir_;
};

}  // namespace softcsp_test
