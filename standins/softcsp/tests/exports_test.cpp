// The library loads as the three loaders load it and resolves every name
// of their tables; functions of the later message layer fail cleanly.
#include "tables.h"
#include "util.h"

#include <dlfcn.h>

#include <thread>

namespace softcsp_test {
namespace {

// Library path under SOFTCSP_DIR. Every parameterised case below opens this one file.
const std::string kLib = std::string(SOFTCSP_DIR) + "/libcapi20.so";

// One loader's symbol table. It holds a display name, which becomes the test name's suffix, the
// names that loader looks up, how many there are, and the dlopen flags it passes.
struct Table {
  const char* name;
  const char* const* names;
  size_t count;
  int flags;
};

class ExportsTest : public ::testing::TestWithParam<Table> {};

// Opens the library with the table's own flags and looks up each name with dlsym. Every name that
// fails to resolve is reported, not only the first.
TEST_P(ExportsTest, EveryNameResolves) {
  const Table& t = GetParam();
  void* h = dlopen(kLib.c_str(), t.flags);
  ASSERT_NE(h, nullptr) << dlerror();
  for (size_t i = 0; i < t.count; ++i) EXPECT_NE(dlsym(h, t.names[i]), nullptr) << t.names[i];
  dlclose(h);
}

// The host table is opened with RTLD_GLOBAL as well, so its symbols are also used when resolving
// objects loaded later.
INSTANTIATE_TEST_SUITE_P(
    Tables, ExportsTest,
    ::testing::Values(Table{"addin", kAddinTable, sizeof kAddinTable / sizeof *kAddinTable, RTLD_LAZY},
                      Table{"host", kHostTable, sizeof kHostTable / sizeof *kHostTable,
                            RTLD_LAZY | RTLD_GLOBAL},
                      Table{"request", kRequestTable, sizeof kRequestTable / sizeof *kRequestTable,
                            RTLD_LAZY}),
    [](const ::testing::TestParamInfo<Table>& i) { return std::string(i.param.name); });

// Pins each table's length, so a name dropped from a table fails here instead of quietly shrinking
// the resolve test.
TEST(ExportsTest, TableSizes) {
  EXPECT_EQ(sizeof kAddinTable / sizeof *kAddinTable, 81u);
  EXPECT_EQ(sizeof kHostTable / sizeof *kHostTable, 56u);
  EXPECT_EQ(sizeof kRequestTable / sizeof *kRequestTable, 38u);
}

// The pointer outputs start at a non-null sentinel, so the checks show they are cleared on
// failure. Handle 8 is a value never returned by CryptMsgOpenToDecode.
TEST(ExportsTest, MessageAndChainFunctionsRefuseMissingArguments) {
  SetLastError(0);
  EXPECT_FALSE(CryptSignMessage(nullptr, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  EXPECT_EQ(CryptMsgOpenToDecode(X509_ASN_ENCODING, 0, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  EXPECT_FALSE(CryptMsgUpdate(reinterpret_cast<HCRYPTMSG>(8), nullptr, 0, TRUE));
  PCCERT_CONTEXT signer = reinterpret_cast<PCCERT_CONTEXT>(1);
  EXPECT_FALSE(CryptVerifyMessageSignature(nullptr, 0, nullptr, 0, nullptr, nullptr, &signer));
  EXPECT_EQ(signer, nullptr);
  PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(1);
  SetLastError(0);
  EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &chain));
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
}

// The worker thread's SetLastError must not change the main thread's value, and the main thread's
// value must not leak into the worker.
TEST(ExportsTest, LastErrorIsPerThread) {
  SetLastError(0x1234);
  DWORD other = 0;
  std::thread t([&] {
    SetLastError(NTE_BAD_KEY);
    other = GetLastError();
  });
  t.join();
  EXPECT_EQ(other, NTE_BAD_KEY);
  EXPECT_EQ(GetLastError(), 0x1234u);
}

// With the allocate flag, the text pointer is written through the lpBuffer argument. The return
// value is its length without the terminator, and LocalFree returns null on success.
TEST(ExportsTest, FormatMessageAllocatesText) {
  char* text = nullptr;
  DWORD n = FormatMessage(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                              FORMAT_MESSAGE_IGNORE_INSERTS,
                          nullptr, NTE_BAD_SIGNATURE, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), n);
  EXPECT_NE(std::string(text).find("signature"), std::string::npos);
  EXPECT_EQ(LocalFree(text), nullptr);
  // Codes without a text still get one.
  n = FormatMessage(0x1300, nullptr, 0x8000FFFF, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::string(text).find("0x8000FFFF"), std::string::npos);
  LocalFree(text);
}

}  // namespace
}  // namespace softcsp_test
