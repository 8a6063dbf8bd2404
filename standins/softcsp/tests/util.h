// Helpers of the soft provider's tests: a private SOFTCSP_HOME per test,
// running openssl and the fixture tool, and small byte utilities.
#pragma once

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "softcsp/capi.h"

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

namespace softcsp_test {

using Bytes = std::vector<uint8_t>;

inline std::string run(const std::vector<std::string>& argv, int* rc = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return std::string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Runs a command and fails the test when it does not exit with 0.
#define RUN_OK(...)                                          \
  do {                                                       \
    int rc_ = -1;                                            \
    std::string out_ = ::softcsp_test::run({__VA_ARGS__}, &rc_); \
    ASSERT_EQ(rc_, 0) << out_;                               \
  } while (0)

inline Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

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
