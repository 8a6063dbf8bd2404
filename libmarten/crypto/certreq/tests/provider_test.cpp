// The request library against the real stand-in provider folders: the
// initialisation and its failure codes, container creation checked through
// the provider and OpenSSL, and the import-slot redirection.
//
// This program defines (and exports) the two text conversions itself, so
// before the redirection every provider library's calls of them reach the
// definitions below; afterwards they must reach the provider's own.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <csignal>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <utf8.h>

// Brings OpenSSL's headers in before the provider's declarations.
#include "tests/util.h"

#include "crypto/cert_request.h"
#include "crypto/crypto_exception.h"
#include "crypto/key_containers.h"
#include "tests/library_setting.h"
#include "judges/tests/served_fixture.h"
#include "crypto/certreq/import_patch.h"
#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/provider_kinds.h"
#include "crypto/certreq/request_pem.h"
#include "crypto/certreq/request_time.h"

namespace {
// Counts every call that reaches this program's two conversions. The tests compare it before and
// after a call to see whether a provider library's import still binds here.
std::atomic<int> g_programConversions{0};
}

extern "C" {

// Reports the UTF-8 byte count for a wide text. A negative inLen reads up to the zero and counts
// it too, because std::wstring(in) drops the terminator and "+ L'\0'" adds it back. A null input
// or a zero length yields 0.
CAPI_EXPORT int WideCharToMultiByte(DWORD, DWORD, LPCWSTR in, int inLen, LPSTR out, int outLen,
                                    LPCSTR, BOOL*) {
    ++g_programConversions;
    if (!in || inLen == 0) return 0;
    std::wstring w = inLen < 0 ? std::wstring(in) + L'\0' : std::wstring(in, size_t(inLen));
    std::string s;
    for (wchar_t c : w) utf8::append(char32_t(c), std::back_inserter(s));
    // A zero outLen asks only for the size. A buffer smaller than the result fails with 0 and
    // writes nothing.
    if (outLen == 0) return int(s.size());
    if (size_t(outLen) < s.size()) return 0;
    memcpy(out, s.data(), s.size());
    return int(s.size());
}

// The mirror of the conversion above. It returns wide units rather than bytes, with the same rules
// for a negative length, a size query and a short buffer.
CAPI_EXPORT int MultiByteToWideChar(DWORD, DWORD, LPCSTR in, int inLen, LPWSTR out, int outLen) {
    ++g_programConversions;
    if (!in || inLen == 0) return 0;
    std::string s = inLen < 0 ? std::string(in) + '\0' : std::string(in, size_t(inLen));
    std::wstring w;
    utf8::utf8to32(s.begin(), s.end(), std::back_inserter(w));
    if (outLen == 0) return int(w.size());
    if (size_t(outLen) < w.size()) return 0;
    // The copy is in wchar_t units, so the byte count is the unit count times sizeof(wchar_t).
    memcpy(out, w.data(), w.size() * sizeof(wchar_t));
    return int(w.size());
}
}

namespace {

using Bytes = std::vector<uint8_t>;

using softcsp_test::writeBytes;

// Returns the command's combined output and stores its exit status through rc.
std::string RunProgram(const std::vector<std::string>& argv, int* rc) { return softcsp_test::run(argv, rc); }

// Runs a scenario in a child process: the library initialises once per
// process, and the redirected slots stay redirected.
void RunIsolated(const std::function<void()>& scenario) {
    // Flushing before the fork keeps text buffered in the parent from being written a second time
    // by the child.
    fflush(nullptr);
    pid_t pid = fork();
    // ASSERT_GE only returns from RunIsolated, so a failed fork skips the scenario rather than the
    // whole test.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only this scenario's failures count: the parent's are inherited.
        auto failures = [] {
            const ::testing::TestResult* r =
                ::testing::UnitTest::GetInstance()->current_test_info()->result();
            int n = 0;
            // Counts the failed parts recorded so far for the current test, including any copied
            // from the parent.
            for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
            return n;
        };
        const int before = failures();
        // A captureless lambda converts to a plain handler. It writes a backtrace to standard
        // error and exits with 3, so the parent sees an exit code rather than a signal.
        signal(SIGSEGV, [](int) {
            void* frames[64];
            int n = backtrace(frames, 64);
            backtrace_symbols_fd(frames, n, 2);
            _exit(3);
        });
        int code = 0;
        try {
            scenario();
        } catch (const std::exception& e) {
            fprintf(stderr, "exception in the scenario: %s\n", e.what());
            code = 2;
        } catch (...) {
            fprintf(stderr, "exception in the scenario\n");
            code = 2;
        }
        fflush(nullptr);
        // Exit code 2 means an exception, 1 means new gtest failures and 0 means neither. _exit
        // skips the exit handlers and destructors the child shares with the parent.
        _exit(code ? code : failures() > before ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WTERMSIG is printed for the message only. It means something only when the child was ended
    // by a signal.
    EXPECT_TRUE(WIFEXITED(status)) << "the scenario crashed (signal " << WTERMSIG(status) << ")";
    // A child that did not exit normally is mapped to -1, so this expectation fails as well.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "see the scenario's failures above";
}

const std::string kStandIn = SOFTCSP_DIR;
const std::string kKindOne = SOFTCSP_KIND1_DIR;
const std::string kVariants = SOFTCSP_VARIANTS_DIR;
// The libraries of the kind-2 folder whose text conversions must be redirected. libcapi20.so is
// the one opened, and libcrypt32.so is checked separately.
const char* const kKindTwoCompanions[] = {"libcapi10.so", "libcsp.so", "librdrsup.so"};

// RTLD_NOW binds every symbol at load time and RTLD_LOCAL keeps them out of the global scope. On
// failure the expectation records dlerror() and null is returned.
void* OpenProvider(const std::string& folder) {
    void* h = dlopen((folder + "/libcapi20.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
}

// The provider's own functions, for checking what the library made.
struct Provider {
    void* h;
// Declares a pointer with the exact type of the header's function and initialises it from dlsym on
// the handle.
#define SOFTCSP_FN(name) decltype(&::name) name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name))
    SOFTCSP_FN(CryptAcquireContextW);
    SOFTCSP_FN(CryptReleaseContext);
    SOFTCSP_FN(CryptSetProvParam);
    SOFTCSP_FN(CryptGetUserKey);
    SOFTCSP_FN(CryptGetKeyParam);
    SOFTCSP_FN(CryptDestroyKey);
    SOFTCSP_FN(CryptExportPublicKeyInfo);
    SOFTCSP_FN(CryptEncodeObject);
    SOFTCSP_FN(CryptCreateHash);
    SOFTCSP_FN(CryptHashData);
    SOFTCSP_FN(CryptGetHashParam);
    SOFTCSP_FN(CryptDestroyHash);
    SOFTCSP_FN(CryptSignHashW);
#undef SOFTCSP_FN
};

class ProviderTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder. SOFTCSP_HOME points the provider's containers and
    // stores into it, and the two variables are cleared so every case starts from the defaults.
    void SetUp() override {
        char tmpl[] = "/tmp/certreq-provider-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("SOFTCSP_HOME", (dir_ + "/home").c_str(), 1);
        unsetenv("CERTREQ_DEFAULT_PIN");
        unsetenv("SOFTCSP_EXPORT_POLICY");
        // The provider folder the tests assemble (Folder) is listed; the requests and files they
        // write lie beside it, where outputs may be written.
        setting_ = std::make_unique<loader_test::LibrarySetting>(dir_ + "/csp");
        // The files a page names (certificates, requests) lie in a folder of the served user's own,
        // on a way the user may pass; the provider's folder and store stay the host's, as a safe
        // library's must.
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
        ASSERT_EQ(mkdir((dir_ + "/files").c_str(), 0700), 0);
        test_support::giveToServedUser(dir_ + "/files");
    }
    // The setting is dropped first. The folder is removed only when the test passed, so a failing
    // test leaves its files for inspection.
    void TearDown() override {
        setting_.reset();
        if (!HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::unique_ptr<loader_test::LibrarySetting> setting_;
    // path() names a file in the served user's folder; own() names one beside it in the test's own
    // folder.
    std::string path(const std::string& name) const { return dir_ + "/files/" + name; }
    std::string own(const std::string& name) const { return dir_ + "/" + name; }

    // A provider folder assembled from the stand-in's files; `replace` maps a
    // library name to the file put there instead ("" leaves it out).
    std::string Folder(const std::vector<std::pair<std::string, std::string>>& replace = {}) {
        const std::string folder = own("csp");
        mkdir(folder.c_str(), 0700);
        for (const char* lib : {"libcapi20.so", "libcapi10.so", "libcsp.so", "librdrsup.so",
                                "libcrypt32.so"}) {
            std::string source = kStandIn + "/" + lib;
            for (const auto& [name, file] : replace)
                if (name == lib) source = file;
            if (source.empty()) continue;
            int rc = -1;
            std::string out = RunProgram({"cp", source, folder + "/" + lib}, &rc);
            EXPECT_EQ(rc, 0) << out;
        }
        return folder;
    }

    std::string dir_;
};

// Calls a companion's conversion round trip; answers how many of its calls
// reached this program's definitions, and checks the text survived.
int ProgramCallsOfCompanion(const std::string& library) {
    void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    if (!h) return -1;
    auto roundtrip = reinterpret_cast<int (*)(const wchar_t*, wchar_t*, int)>(
        dlsym(h, "softcsp_companion_roundtrip"));
    EXPECT_NE(roundtrip, nullptr);
    if (!roundtrip) return -1;
    wchar_t out[64] = {};
    const int before = g_programConversions;
    // 5 is four letters plus the terminator, matching how the conversions above count a negative
    // length.
    EXPECT_EQ(roundtrip(L"Ключ", out, 64), 5) << library;
    EXPECT_STREQ(out, L"Ключ") << library;
    return g_programConversions - before;
}

// The exchange key's public key, exported by the provider, verifies a
// signature made with the container's key (checked by openssl).
void ExpectKeyVerifiesWithOpenssl(const Provider& p, const std::string& work,
                                  const std::wstring& container, DWORD type, ALG_ID hash,
                                  const char* pin = nullptr) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(p.CryptAcquireContextW(&h, container.c_str(), nullptr, type, 0));
    if (pin) {
        ASSERT_TRUE(p.CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
    }
    DWORD n = 0;
    // Each size-dependent call is made twice: first with a null buffer to learn the size, then
    // with a buffer of that size.
    ASSERT_TRUE(p.CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &n));
    // A buffer of uint64_t keeps the structure aligned. n = 100 gives 13 words, which is 104
    // bytes.
    std::vector<uint64_t> buf((n + 7) / 8);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
    ASSERT_TRUE(p.CryptExportPublicKeyInfo(h, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &n));
    DWORD m = 0;
    ASSERT_TRUE(p.CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &m));
    Bytes spki(m);
    ASSERT_TRUE(p.CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, spki.data(), &m));
    // The second call may report fewer bytes than the first, so the vector is trimmed to what was
    // written.
    spki.resize(m);

    const std::string data = "signed by a new container";
    HCRYPTHASH hh = 0;
    ASSERT_TRUE(p.CryptCreateHash(h, hash, 0, 0, &hh));
    ASSERT_TRUE(p.CryptHashData(hh, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()), 0));
    DWORD digestLen = 0;
    ASSERT_TRUE(p.CryptGetHashParam(hh, HP_HASHVAL, nullptr, &digestLen, 0));
    Bytes digest(digestLen);
    ASSERT_TRUE(p.CryptGetHashParam(hh, HP_HASHVAL, digest.data(), &digestLen, 0));
    DWORD sigLen = 0;
    // CryptSignHashW takes the hash object, so the digest read above and the signature belong to
    // the same data.
    ASSERT_TRUE(p.CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, nullptr, &sigLen));
    Bytes sig(sigLen);
    ASSERT_TRUE(p.CryptSignHashW(hh, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &sigLen));
    p.CryptDestroyHash(hh);
    p.CryptReleaseContext(h, 0);

    // The provider hands signatures out least significant byte first.
    Bytes openssl(sig.rbegin(), sig.rend());
    writeBytes(work + "/pub.der", spki);
    writeBytes(work + "/digest", digest);
    writeBytes(work + "/sig", openssl);
    int rc = -1;
    std::string out = RunProgram({"openssl", "pkeyutl", "-engine", "gost", "-verify", "-pubin", "-keyform",
                           "DER", "-inkey", work + "/pub.der", "-in", work + "/digest", "-sigfile",
                           work + "/sig"},
                          &rc);
    EXPECT_EQ(rc, 0) << out;
    // Flipping the lowest bit of the first byte must make verification fail. This shows the first
    // run did not pass regardless of the signature.
    openssl[0] ^= 1;
    writeBytes(work + "/sig", openssl);
    RunProgram({"openssl", "pkeyutl", "-engine", "gost", "-verify", "-pubin", "-keyform", "DER", "-inkey",
         work + "/pub.der", "-in", work + "/digest", "-sigfile", work + "/sig"},
        &rc);
    EXPECT_NE(rc, 0) << "a changed signature must not verify";
}

// Opens the container, reads the exchange key's permission bits and closes everything again. The
// checks are expectations, so a failed step still returns whatever the bits hold, and 0 when they
// were never read.
bool KeyExportable(const Provider& p, const std::wstring& container, DWORD type) {
    HCRYPTPROV h = 0;
    EXPECT_TRUE(p.CryptAcquireContextW(&h, container.c_str(), nullptr, type, 0));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(p.CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
    DWORD permissions = 0, n = sizeof permissions;
    EXPECT_TRUE(p.CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&permissions), &n, 0));
    p.CryptDestroyKey(key);
    p.CryptReleaseContext(h, 0);
    return (permissions & 0x4) != 0;  // CRYPT_EXPORT
}

// Reads the whole file in binary. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::u16string U16(const std::string& s) {
    std::u16string out;
    utf8::utf8to16(s.begin(), s.end(), std::back_inserter(out));
    return out;
}

// The tool prints one container name per line, which is why callers search for the name followed
// by a newline.
std::string ToolContainers(int type) {
    int rc = -1;
    std::string out = RunProgram({kStandIn + "/softcsp-tool", "containers", "--type", std::to_string(type)}, &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
}

}  // namespace

TEST_F(ProviderTest, CreatesContainersWithExchangeKeysForKindTwoTypes) {
    // All three types run in one child process. The library initialises once there, on the first
    // call after the handle is set.
    RunIsolated([&] {
        void* h = OpenProvider(kStandIn);
        Provider p{h};
        // Only a primary handle is given; the test of initialisation failures shows that a
        // secondary handle alone is refused.
        SetCspLibraryHandles(h, nullptr);
        struct Case {
            int type;
            ALG_ID hash;
            const char16_t* name;
            const char16_t* provider;
            unsigned flags;
            bool exportable;
        } cases[] = {
            {75, CALG_GR3411, u"box-75", u"", 0x10000, true},
            {80, CALG_GR3411_2012_256, u"Контейнер-80", u"Crypto-Pro GOST R 34.10-2012 KC1 CSP", 0, false},
            {81, CALG_GR3411_2012_512, u"box-81 \U0001F511", u"", 0x10000, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.type);
            // The preset value shows the output is replaced on success. Below, "untouched" shows
            // it is left alone on refusal.
            std::u16string created = u"previous";
            ASSERT_EQ(CreateKeyContainer(c.name, created, c.provider, c.type, c.flags), 0);
            const std::wstring wide = certreq::WidenUtf16(c.name);
            // The created name is the given name prefixed with \\.\HDIMAGE\.
            EXPECT_EQ(certreq::WidenUtf16(created), L"\\\\.\\HDIMAGE\\" + wide);
            const std::u16string name = c.name;
            std::string utf8;
            // The name is converted to UTF-8 because that is how the tool prints container names.
            utf8::utf16to8(name.begin(), name.end(), std::back_inserter(utf8));
            EXPECT_NE(ToolContainers(c.type).find(utf8 + "\n"), std::string::npos);
            EXPECT_EQ(KeyExportable(p, wide, DWORD(c.type)), c.exportable);
            ExpectKeyVerifiesWithOpenssl(p, dir_, wide, DWORD(c.type), c.hash);

            // A second creation is refused and changes nothing.
            std::u16string again = u"untouched";
            // Creating an existing container fails with 110. The key is then verified again to
            // show the first container's key survived.
            EXPECT_EQ(CreateKeyContainer(c.name, again, c.provider, c.type, c.flags), 110);
            EXPECT_EQ(again, u"untouched");
            ExpectKeyVerifiesWithOpenssl(p, dir_, wide, DWORD(c.type), c.hash);
        }
        // The frame's own refusals, after the initialisation.
        std::u16string created;
        // These refusals come from the library's own checks. Code 133 for type 24 with an empty
        // name shows the type is checked before the name.
        EXPECT_EQ(CreateKeyContainer(u"", created, u"", 80, 0), 1);
        EXPECT_EQ(CreateKeyContainer(u"", created, u"", 24, 0), 133);  // type before name
        EXPECT_EQ(CreateKeyContainer(u"x", created, u"", 2, 0), 36);    // no such provider here
        // The message text for code 36 as the library reports it.
        EXPECT_EQ(CTCLError(36).GetText(), L"Ошибка инициализации криптопровайдера");
    });
}

TEST_F(ProviderTest, InitialisationFailureCodes) {
    struct Case {
        const char* what;
        std::function<void()> handles;
        int code;
    };
    // Each case installs handles differently, and the same code is expected from both entry
    // points. 150 is for no primary handle, 151 for a library without the provider functions, and
    // 35 when the enumeration's providers do not offer the hash.
    const std::vector<Case> cases = {
        {"no handle", [] {}, 150},
        {"only a secondary handle",
         [] { SetCspLibraryHandles(nullptr, OpenProvider(kStandIn)); }, 150},
        {"a library without the provider functions",
         [] { SetCspLibraryHandles(dlopen((kVariants + "/libnoproviders.so").c_str(), RTLD_NOW), nullptr); },
         151},
        // The front's enumeration is taken (primary first), everything else
        // through the secondary handle; no provider offers the hash.
        {"no suitable provider",
         [] {
             SetCspLibraryHandles(dlopen((kVariants + "/libnoproviders.so").c_str(), RTLD_NOW),
                                  OpenProvider(kStandIn));
         },
         35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case creates "box" after its failure. Without clearing home, the container from an
        // earlier case would make the creation return 110.
        std::system(("rm -rf '" + own("home") + "'").c_str());
        // A separate child per case, because a process's library state and redirected slots carry
        // over between calls.
        RunIsolated([&] {
            c.handles();
            std::u16string created = u"untouched";
            EXPECT_EQ(CreateKeyContainer(u"box", created, u"", 80, 0), c.code);
            EXPECT_EQ(created, u"untouched");
            std::wstring key = L"untouched";
            // The public-key query also runs the initialisation, so even an empty text fails with
            // the initialisation's code.
            EXPECT_EQ(GetRequestPublicKey(L"", key), c.code);  // initialises as well
            // A failed initialisation leaves the state uninitialised, so the next call with usable
            // handles initialises again.
            EXPECT_FALSE(certreq::State().initialised);
            // A failed initialisation is run again once a usable handle is set.
            SetCspLibraryHandles(OpenProvider(kStandIn), nullptr);
            EXPECT_EQ(InitCertRequestLibrary(), 0);
            EXPECT_EQ(CreateKeyContainer(u"box", created, u"", 80, 0), 0);
            EXPECT_EQ(created, u"\\\\.\\HDIMAGE\\box");
            // The installed provider is recorded as kind 2, version 0x500.
            EXPECT_EQ(certreq::InstalledKindRecord().kind(), 2);
            EXPECT_EQ(certreq::InstalledKindRecord().version(), 0x500);
        });
    }
}

TEST_F(ProviderTest, RedirectsEveryKindTwoLibrarysConversions) {
    // The folder is assembled before the fork, so the child finds the copies already in place.
    const std::string folder = Folder();
    RunIsolated([&] {
        void* h = OpenProvider(folder);
        for (const char* lib : kKindTwoCompanions)
            EXPECT_EQ(ProgramCallsOfCompanion(folder + "/" + lib), 2) << lib << " before";
        SetCspLibraryHandles(h, nullptr);
        std::u16string created;
        // The first creation initialises the library, and the initialisation redirects the
        // companions' imports.
        ASSERT_EQ(CreateKeyContainer(u"box", created, u"", 75, 0), 0);
        for (const char* lib : kKindTwoCompanions)
            EXPECT_EQ(ProgramCallsOfCompanion(folder + "/" + lib), 0) << lib << " after";
        // The provider's own calls no longer reach this program either.
        const int before = g_programConversions;
        EXPECT_EQ(CreateKeyContainer(u"second", created, u"", 75, 0), 0);
        EXPECT_EQ(g_programConversions, before);
        // The kind-1 library of the folder is not part of a kind-2 provider.
        EXPECT_EQ(ProgramCallsOfCompanion(folder + "/libcrypt32.so"), 2);
    });
}

TEST_F(ProviderTest, KindOneFolderAndContainers) {
    struct Case {
        const char* what;
        const char* policy;  // SOFTCSP_EXPORT_POLICY
        const char* pinSetting;
        unsigned flags;
        int code;
        bool exportable;
        const char* pin;
    };
    // Each case pairs an export policy and a PIN setting with creation flags. It lists the
    // expected code, whether the key is exportable and the PIN the container should then require.
    // The unreadable policy makes the creation fail with 70.
    const Case cases[] = {
        {"built-in PIN, exportable", "12", nullptr, 0x30000, 0, true, "907581"},
        {"PIN from the setting", "12", "135790", 0x20000, 0, false, "135790"},
        {"export refused by the provider", "3", nullptr, 0x30000, 0, false, "907581"},
        {"no PIN", nullptr, nullptr, 0x10000, 0, true, nullptr},
        {"export policy unreadable: container removed", "unreadable", nullptr, 0x10000, 70, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The variables are set in the parent before the fork, so the child inherits each case's
        // environment.
        if (c.policy) {
            setenv("SOFTCSP_EXPORT_POLICY", c.policy, 1);
        } else {
            unsetenv("SOFTCSP_EXPORT_POLICY");
        }
        if (c.pinSetting) {
            setenv("CERTREQ_DEFAULT_PIN", c.pinSetting, 1);
        } else {
            unsetenv("CERTREQ_DEFAULT_PIN");
        }
        // Home is cleared so each case can create "box" anew.
        std::system(("rm -rf '" + own("home") + "'").c_str());
        RunIsolated([&] {
            void* h = OpenProvider(kKindOne);
            Provider p{h};
            // For a kind-1 provider it is libcrypt32.so whose conversions start out reaching this
            // program and are redirected after initialisation.
            EXPECT_EQ(ProgramCallsOfCompanion(kKindOne + "/libcrypt32.so"), 2);
            SetCspLibraryHandles(h, nullptr);
            std::u16string created;
            ASSERT_EQ(CreateKeyContainer(u"box", created, u"", 2, c.flags), c.code);
            EXPECT_EQ(certreq::InstalledKindRecord().kind(), 1);
            EXPECT_EQ(ProgramCallsOfCompanion(kKindOne + "/libcrypt32.so"), 0);
            HCRYPTPROV ctx = 0;
            // On failure no container may remain. After the policy is cleared in this child only,
            // creating the same name succeeds.
            if (c.code != 0) {
                // Nothing half-made is left: the container is gone and a retry works.
                EXPECT_FALSE(p.CryptAcquireContextW(&ctx, L"box", nullptr, 2, CRYPT_SILENT));
                unsetenv("SOFTCSP_EXPORT_POLICY");
                EXPECT_EQ(CreateKeyContainer(u"box", created, u"", 2, 0), 0);
                return;
            }
            EXPECT_EQ(created, u"\\\\.\\HDIMAGE\\box");
            EXPECT_EQ(KeyExportable(p, L"box", 2), c.exportable);
            // A container created with a PIN must refuse a different one.
            if (c.pin) {
                ASSERT_TRUE(p.CryptAcquireContextW(&ctx, L"box", nullptr, 2, CRYPT_SILENT));
                EXPECT_FALSE(p.CryptSetProvParam(ctx, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("000000"), 0));
                p.CryptReleaseContext(ctx, 0);
            }
            ExpectKeyVerifiesWithOpenssl(p, dir_, L"box", 2, CALG_GR3411, c.pin);
            // Types of the other generations are accepted by a kind-1 provider of version 5.0.
            EXPECT_EQ(CreateKeyContainer(u"box-77", created, u"", 77, 0), 0);
            ExpectKeyVerifiesWithOpenssl(p, dir_, L"box-77", 77, CALG_GR3411_2012_256);
        });
    }
}

TEST_F(ProviderTest, RedirectionOfVariantFolders) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> replace;
        int code;
    };
    const std::vector<Case> cases = {
        {"full RELRO with immediate binding", {{"libcsp.so", kVariants + "/relro/libcsp.so"}}, 0},
        {"a library not importing one function",
         {{"librdrsup.so", kVariants + "/one-import/librdrsup.so"}}, 206},
        {"a missing library", {{"libcapi10.so", ""}}, 206},
        {"a truncated library", {{"libcsp.so", "truncated"}}, 206},
        {"a library others may write", {{"librdrsup.so", "group-writable"}}, 206},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is removed so a library left out by one case is not still present from the
        // case before.
        std::system(("rm -rf '" + own("csp") + "'").c_str());
        auto replace = c.replace;
        for (auto& [name, file] : replace)
            if (file == "truncated" || file == "group-writable") file = kStandIn + "/" + name;
        const std::string folder = Folder(replace);
        for (const auto& [name, file] : c.replace) {
            if (file == "truncated") {
                // The copy is cut to 200 bytes, too short to hold the whole library.
                ASSERT_EQ(truncate((folder + "/" + name).c_str(), 200), 0);
            }
            if (file == "group-writable") {
                // 0775 lets the group write the library.
                ASSERT_EQ(chmod((folder + "/" + name).c_str(), 0775), 0);
            }
        }
        RunIsolated([&] {
            void* h = OpenProvider(folder);
            // Where the RELRO companion's slot lies, and its protection.
            uintptr_t slot = 0;
            int protectionBefore = -1;
            // Only the succeeding case locates the slot. Its address is the library's load base
            // from the link map plus the relocation offset readelf prints in the first column.
            if (c.code == 0) {
                void* csp = dlopen((folder + "/libcsp.so").c_str(), RTLD_NOW);
                ASSERT_NE(csp, nullptr);
                struct link_map* map = nullptr;
                ASSERT_EQ(dlinfo(csp, RTLD_DI_LINKMAP, &map), 0);
                int rc = -1;
                std::string relocs = RunProgram({"readelf", "-rW", folder + "/libcsp.so"}, &rc);
                std::istringstream lines(relocs);
                for (std::string line; std::getline(lines, line);)
                    if (line.find("R_X86_64_JUMP_SLOT") != std::string::npos &&
                        line.find(" MultiByteToWideChar") != std::string::npos)
                        slot = map->l_addr + std::stoull(line.substr(0, line.find(' ')), nullptr, 16);
                ASSERT_NE(slot, 0u);
                protectionBefore = certreq::MappingProtection(slot);
                // Under full RELRO the slot is mapped read-only before the library touches it.
                EXPECT_EQ(protectionBefore, PROT_READ);
            }
            SetCspLibraryHandles(h, nullptr);
            EXPECT_EQ(InitCertRequestLibrary(), c.code);
            EXPECT_EQ(certreq::State().initialised, c.code == 0);
            if (c.code == 0) {
                // After redirection the slot's page has the same protection as before, and the
                // slot holds the address dlsym finds through the provider's handle.
                EXPECT_EQ(certreq::MappingProtection(slot), protectionBefore);
                EXPECT_EQ(*reinterpret_cast<uintptr_t*>(slot),
                          reinterpret_cast<uintptr_t>(dlsym(h, "MultiByteToWideChar")));
                for (const char* lib : kKindTwoCompanions)
                    EXPECT_EQ(ProgramCallsOfCompanion(folder + "/" + lib), 0) << lib;
            }
        });
    }
}

TEST_F(ProviderTest, ProviderLookupKindAndYears) {
    RunIsolated([&] {
        SetCspLibraryHandles(OpenProvider(kStandIn), nullptr);
        ASSERT_EQ(InitCertRequestLibrary(), 0);
        // A record zeroed without a probe holds nothing until it is read through Kind; one probed
        // at once holds the installed provider's kind and version.
        certreq::CspKindRecord record;
        // Nonzero values are set first so the checks show that InitCspKindRecord clears them.
        record.set(7, 1, 7);
        certreq::InitCspKindRecord(record, false);
        // Without a probe the stored kind and version read 0. Kind() then probes, and afterwards
        // version() holds 0x500 as well.
        EXPECT_EQ(record.kind(), 0);
        EXPECT_EQ(record.version(), 0);
        EXPECT_EQ(record.Kind(), 2);
        EXPECT_EQ(record.version(), 0x500);
        record.set(7, 1, 7);
        // With true the probe happens at once, so kind() and version() already hold the installed
        // values.
        certreq::InitCspKindRecord(record, true);
        EXPECT_EQ(record.kind(), 2);
        EXPECT_EQ(record.version(), 0x500);
        // SHA-1 is offered by the first registered provider, GOST 2012-512
        // hashing from the second on, 2012-512 keys only by the third.
        struct Lookup {
            ALG_ID alg;
            int type;
        } lookups[] = {{CALG_SHA1, 75}, {CALG_GR3411_2012_512, 80}, {CALG_GR3410_12_512, 81}, {0x7777, 75}};
        for (const Lookup& l : lookups) {
            certreq::ProviderDescriptor d;
            EXPECT_EQ(certreq::FindProviderForAlgorithm(d, l.alg), 0);
            EXPECT_EQ(d.type, l.type) << std::hex << l.alg;
        }
        certreq::ProviderDescriptor none;
        EXPECT_EQ(certreq::FindProviderForAlgorithm(none, 0), 1);

        HCRYPTPROV ctx = 0;
        ASSERT_EQ(certreq::OpenProviderForAlgorithm(ctx, CALG_GR3411_2012_256), 0);
        // The context opened for the 2012-256 hash yields the OID string below for the argument 3.
        const std::string* oid = certreq::SignatureOidOfContext(ctx, 3);
        ASSERT_NE(oid, nullptr);
        EXPECT_EQ(*oid, "1.2.643.7.1.1.3.2");
        certreq::ProviderContext close;
        *close.out() = ctx;
        close.release();

        // Whole calendar years through the provider's time conversions.
        struct Years {
            SYSTEMTIME from;
            int years;
            SYSTEMTIME to;
        } years[] = {
            {{2023, 3, 0, 1, 10, 0, 0, 0}, 1, {2024, 3, 5, 1, 10, 0, 0, 0}},
            {{2024, 1, 0, 15, 0, 0, 0, 0}, 1, {2025, 1, 3, 15, 0, 0, 0, 0}},
            {{2024, 2, 0, 29, 0, 0, 0, 0}, 1, {2025, 2, 5, 28, 0, 0, 0, 0}},
            {{2024, 3, 0, 1, 0, 0, 0, 0}, -1, {2023, 3, 3, 1, 0, 0, 0, 0}},
            {{2024, 2, 0, 10, 0, 0, 0, 0}, -1, {2023, 2, 5, 10, 0, 0, 0, 0}},
            {{2024, 2, 0, 10, 0, 0, 0, 0}, 0, {2024, 2, 6, 10, 0, 0, 0, 0}},
        };
        // SYSTEMTIME's order is year, month, day of week, day, so {2024, 2, 0, 29} is 29 February
        // 2024. Adding one year clamps it to 28 February 2025, with day of week 5. The given day
        // of week is ignored and recomputed, as the zero-year case shows: 10 February 2024 comes
        // back with 6.
        for (const Years& y : years) {
            SYSTEMTIME r = certreq::AddYearsToSystemTime(&y.from, 2, y.years);
            // Each successful addition leaves the library's error code at 0.
            EXPECT_EQ(certreq::LibraryError().code(), 0);
            EXPECT_EQ((std::vector<int>{r.wYear, r.wMonth, r.wDay, r.wDayOfWeek}),
                      (std::vector<int>{y.to.wYear, y.to.wMonth, y.to.wDay, y.to.wDayOfWeek}))
                << y.from.wYear << "-" << y.from.wMonth << "-" << y.from.wDay << " " << y.years;
        }
        // A null time sets error 1 and month 13 sets 22. The returned value is not checked in
        // either case.
        certreq::AddYearsToSystemTime(nullptr, 2, 1);
        EXPECT_EQ(certreq::LibraryError().code(), 1);
        const SYSTEMTIME bad{2024, 13, 0, 1, 0, 0, 0, 0};
        certreq::AddYearsToSystemTime(&bad, 2, 1);
        EXPECT_EQ(certreq::LibraryError().code(), 22);

        // The library log appends the text unchanged, creating the file.
        CTCLError error;
        certreq::CTCLGlobal global;
        // The log is bound to an error object and a global state, and its path holds non-ASCII
        // letters.
        certreq::CTCLLog log(&error, &global);
        log.setPath(own("журнал.log"));
        // The two writes are appended with no separator between them, and the wide text is stored
        // as UTF-8.
        EXPECT_EQ(log.Write("first "), 0);
        EXPECT_EQ(log.WriteWide(L"строка"), 0);
        std::ifstream f(own("журнал.log"));
        std::stringstream s;
        s << f.rdbuf();
        EXPECT_EQ(s.str(), "first строка");
    });
}

namespace {
// The subjectPublicKey bits of a DER SubjectPublicKeyInfo, as upper-case hex.
std::wstring KeyBitsHex(const Bytes& spki) {
    // Fewer than 16 bytes cannot hold both headers and a key, so a marker text is returned
    // instead.
    if (spki.size() < 16) return L"(no key)";
    // Returns the offset of an element's contents and sets len to its length. In the short form
    // the length byte itself is the length. In the long form its low seven bits count the
    // big-endian length bytes that follow: 30 81 AA gives length 0xAA and contents at offset 3.
    auto header = [&](size_t at, size_t& len) {
        size_t n = spki[at + 1];
        if (n < 0x80) {
            len = n;
            return at + 2;
        }
        len = 0;
        for (size_t i = 0; i < (n & 0x7F); ++i) len = (len << 8) | spki[at + 2 + i];
        return at + 2 + (n & 0x7F);
    };
    size_t len = 0;
    size_t inner = header(0, len);            // SEQUENCE
    // Adding len skips the AlgorithmIdentifier's contents, so bits is the offset of the BIT
    // STRING's tag.
    size_t bits = header(inner, len) + len;   // skip AlgorithmIdentifier
    size_t content = header(bits, len);       // BIT STRING
    // The first content byte counts the unused bits and is not part of the key, hence the +1 and
    // len - 1.
    std::string hex = certreq::BytesToHex(spki.data() + content + 1, len - 1, false);
    return std::wstring(hex.begin(), hex.end());
}
}  // namespace

TEST_F(ProviderTest, RequestPublicKeyOfRequestTexts) {
    struct Key {
        const char* algorithm;
        std::wstring expected;
    };
    // The expected hex is filled in below from openssl's own view of each new key.
    std::vector<Key> keys = {{"gost2001", L""}, {"gost2012_256", L""}, {"gost2012_512", L""}};
    for (Key& k : keys) {
        const std::string stem = path(k.algorithm);
        int rc = -1;
        // openssl creates a key and a PEM request for each algorithm. The public key is then
        // exported as DER to derive the expected bits.
        std::string out = RunProgram({"openssl", "req", "-new", "-engine", "gost", "-newkey", k.algorithm,
                                      "-pkeyopt", "paramset:A", "-nodes", "-keyout", stem + ".key",
                                      "-subj", "/CN=Заявка", "-utf8", "-out", stem + ".csr"},
                                     &rc);
        ASSERT_EQ(rc, 0) << out;
        out = RunProgram({"openssl", "pkey", "-engine", "gost", "-in", stem + ".key", "-pubout",
                          "-outform", "DER", "-out", stem + ".pub"},
                         &rc);
        ASSERT_EQ(rc, 0) << out;
        std::ifstream f(stem + ".pub", std::ios::binary);
        Bytes spki((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        k.expected = KeyBitsHex(spki);
        // The same request in the library's own form.
        out = RunProgram({"openssl", "req", "-in", stem + ".csr", "-outform", "DER", "-out", stem + ".der"}, &rc);
        ASSERT_EQ(rc, 0) << out;
        std::ifstream d(stem + ".der", std::ios::binary);
        Bytes der((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
        std::ofstream(stem + ".req", std::ios::binary) << certreq::RequestPemText(der);
    }

    RunIsolated([&] {
        std::wstring key = L"untouched";
        // Before any handle is set, the call still initialises and fails with 150, whatever the
        // text.
        EXPECT_EQ(GetRequestPublicKey(L"text", key), 150);  // initialises first
        SetCspLibraryHandles(OpenProvider(kStandIn), nullptr);
        auto wide = [](const std::string& s) {
            std::wstring w;
            utf8::utf8to32(s.begin(), s.end(), std::back_inserter(w));
            return w;
        };
        // A file's bytes are read as UTF-8 and widened into the form GetRequestPublicKey takes.
        auto textOf = [&wide](const std::string& file) {
            std::ifstream f(file, std::ios::binary);
            return wide(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
        };
        for (const Key& k : keys) {
            for (const char* form : {".csr", ".req"}) {
                // Clearing the output shows that the key comes from this call and not from the
                // previous one.
                key.clear();
                EXPECT_EQ(GetRequestPublicKey(textOf(path(k.algorithm) + form), key), 0) << k.algorithm << form;
                EXPECT_EQ(key, k.expected) << k.algorithm << form;
            }
        }
        // A text that is no request, or that a zero would cut short.
        const std::string other = certreq::RequestPemText({0x30, 0x03, 0x02, 0x01, 0x05});
        std::wstring cut = textOf(path("gost2001.req"));
        // A zero in the middle would cut the text short if it were read as a C string; the library
        // refuses it with 1 instead.
        cut.insert(cut.size() / 2, 1, L'\0');
        struct Refusal {
            std::wstring text;
            int code;
        } refusals[] = {{L"", 1},
                        {cut, 1},
                        {L"-----BEGIN NEW CERTIFICATE REQUEST-----\r\n-----END NEW CERTIFICATE REQUEST-----\r\n", 2},
                        {L"ЗАЯВКА", 2},
                        {wide(other), 120}};
        for (const Refusal& r : refusals) {
            key = L"untouched";
            // The text's length identifies which refusal failed.
            EXPECT_EQ(GetRequestPublicKey(r.text, key), r.code) << r.text.size();
            EXPECT_EQ(key, L"untouched");
        }
    });
}

namespace {
// Runs a command that must succeed.
void MustRun(const std::vector<std::string>& argv) {
    // Because this is an ASSERT inside a helper, a failed command is recorded but only ends this
    // helper; the calling test goes on.
    int rc = -1;
    std::string out = RunProgram(argv, &rc);
    ASSERT_EQ(rc, 0) << argv[0] << " " << argv[1] << ": " << out;
}

// Lists the MY store of the current user, or of the machine with --machine, one line per
// certificate.
std::vector<std::string> StoreLines(bool machine) {
    std::vector<std::string> argv = {kStandIn + "/softcsp-tool", "list", "--store", "MY"};
    if (machine) argv.push_back("--machine");
    int rc = -1;
    std::istringstream out(RunProgram(argv, &rc));
    EXPECT_EQ(rc, 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}
}  // namespace

TEST_F(ProviderTest, InstallsIssuedCertificates) {
    // A test CA issues certificates for keys made by OpenSSL and put into
    // containers: one with an exchange key only, one with both keys where the
    // signature key has no certificate, and one on the machine's key sets.
    MustRun({"openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
             "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-subj", "/CN=Test CA", "-days", "30"});
    for (const char* name : {"holder", "other", "both", "machine", "signing"}) {
        const std::string stem = path(name);
        MustRun({"openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
                 "-out", stem + ".key"});
        MustRun({"openssl", "pkey", "-engine", "gost", "-in", stem + ".key", "-pubout", "-out", stem + ".pub"});
        MustRun({"openssl", "x509", "-new", "-engine", "gost", "-force_pubkey", stem + ".pub", "-subj",
                 std::string("/CN=Holder ") + name, "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-days", "30", "-out", stem + ".pem"});
    }
    const std::string tool = kStandIn + "/softcsp-tool";
    // The "both" container gets an exchange key from both.key and a signature key from
    // signing.key. Only both.pem, the exchange key's certificate, is installed against it.
    MustRun({tool, "container", "--name", "holder", "--key", path("holder.key"), "--type", "80", "--spec", "exchange"});
    MustRun({tool, "container", "--name", "both", "--key", path("both.key"), "--type", "80", "--spec", "exchange"});
    MustRun({tool, "container", "--name", "both", "--key", path("signing.key"), "--type", "80", "--spec", "signature"});
    // The machine container is made in the machine's key sets, which the install call below
    // reaches with flag 1.
    MustRun({tool, "container", "--name", "machine", "--key", path("machine.key"), "--type", "80", "--spec",
             "exchange", "--machine"});

    RunIsolated([&] {
        void* h = OpenProvider(kStandIn);
        SetCspLibraryHandles(h, nullptr);
        auto u16 = [](const std::string& s) {
            std::u16string out;
            utf8::utf8to16(s.begin(), s.end(), std::back_inserter(out));
            return out;
        };
        struct Case {
            const char* what;
            std::string file;
            const char16_t* container;
            unsigned flags;
            // 116 is for a certificate of another key, 68 for a container that also holds a
            // signature key without a certificate, 47 for a missing file, 36 for a missing
            // container and 1 for an empty file or container name.
            int code;
        } refusals[] = {
            {"another key's certificate", path("other.pem"), u"holder", 0, 116},
            {"a signature key without a certificate", path("both.pem"), u"both", 0, 68},
            {"no such file", path("none.pem"), u"holder", 0, 47},
            {"no such container", path("holder.pem"), u"nobody", 0, 36},
            {"no file named", "", u"holder", 0, 1},
            {"no container named", path("holder.pem"), u"", 0, 1},
        };
        for (const Case& c : refusals)
            EXPECT_EQ(InstallCertificateToContainer(u16(c.file), u"", 80, c.container, c.flags), c.code) << c.what;
        // None of the refused installations may leave an entry in the user's store.
        EXPECT_TRUE(StoreLines(false).empty()) << "a refused installation stores nothing";

        // Installed twice: the store keeps one entry, linked to the container's exchange key.
        for (int round = 0; round < 2; ++round)
            ASSERT_EQ(InstallCertificateToContainer(u16(path("holder.pem")), u"", 80, u"holder", 0), 0);
        std::vector<std::string> lines = StoreLines(false);
        // A second installation of the same certificate does not add a line. The tool ends a
        // linked entry's line with "\tkey".
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("CN=Holder holder"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "\tkey");

        // The key link names the unique container, the provider type and the exchange key.
        using OpenStore = decltype(&::CertOpenStore);
        using Enum = decltype(&::CertEnumCertificatesInStore);
        using GetProp = decltype(&::CertGetCertificateContextProperty);
        // The store functions are looked up on the provider's handle, so the store the library
        // wrote is the one that is read here.
        auto openStore = reinterpret_cast<OpenStore>(dlsym(h, "CertOpenStore"));
        auto enumCerts = reinterpret_cast<Enum>(dlsym(h, "CertEnumCertificatesInStore"));
        auto getProp = reinterpret_cast<GetProp>(dlsym(h, "CertGetCertificateContextProperty"));
        HCERTSTORE my = openStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        ASSERT_NE(my, nullptr);
        PCCERT_CONTEXT cert = enumCerts(my, nullptr);
        ASSERT_NE(cert, nullptr);
        DWORD size = 0;
        ASSERT_TRUE(getProp(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        // A buffer of uint64_t keeps CRYPT_KEY_PROV_INFO aligned: (size + 7) / 8 words cover size
        // bytes.
        std::vector<uint64_t> buffer((size + 7) / 8);
        ASSERT_TRUE(getProp(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        // The link holds the full container name, provider type 80, no flags and the exchange key
        // spec.
        EXPECT_STREQ(link->pwszContainerName, L"\\\\.\\HDIMAGE\\holder");
        EXPECT_STREQ(link->pwszProvName, L"Crypto-Pro GOST R 34.10-2012 KC1 CSP");
        EXPECT_EQ(link->dwProvType, 80u);
        EXPECT_EQ(link->dwFlags, 0u);
        EXPECT_EQ(link->dwKeySpec, DWORD(AT_KEYEXCHANGE));

        // Lookups by serial number (any case) and whole issuer name.
        int rc = -1;
        std::string serial = RunProgram({"openssl", "x509", "-in", path("holder.pem"), "-noout", "-serial"}, &rc);
        ASSERT_EQ(rc, 0) << serial;
        // openssl prints "serial=HEX". The text after '=' is kept and trailing line breaks are
        // trimmed.
        serial = serial.substr(serial.find('=') + 1);
        serial.erase(serial.find_last_not_of("\r\n") + 1);
        // The test is on the first hex digit. In ASCII, 'A' to 'F' also compare above '8', so
        // "9A3F" and "C1" both get "00" in front. The lowering that follows shows the lookup
        // ignores case.
        if (serial[0] >= '8') serial = "00" + serial;  // DER keeps a positive sign byte
        for (char& ch : serial) ch = char(tolower(ch));
        const std::u16string wantedSerial(serial.begin(), serial.end());
        bool linked = false;
        EXPECT_EQ(HasCertificateKeyLink(linked, wantedSerial, u"CN=Test CA", 0), 0);
        EXPECT_TRUE(linked);
        std::u16string containerName;
        EXPECT_EQ(GetCertificateContainerName(containerName, wantedSerial, u"CN=Test CA", 0), 0);
        EXPECT_EQ(containerName, u"\\\\.\\HDIMAGE\\holder");
        // The issuer must match as a whole: "CN=Test" and an unknown serial both give 14, and an
        // empty serial gives 1.
        EXPECT_EQ(HasCertificateKeyLink(linked, wantedSerial, u"CN=Test", 0), 14);  // part of the name only
        EXPECT_EQ(HasCertificateKeyLink(linked, u"01", u"CN=Test CA", 0), 14);
        EXPECT_EQ(HasCertificateKeyLink(linked, u"", u"CN=Test CA", 0), 1);
        bool available = false;
        EXPECT_EQ(IsContainerAvailable(available, u"holder", u"", 80), 0);
        EXPECT_TRUE(available);
        // A missing container is a successful query that answers false. Only an empty name is
        // refused, with 1.
        EXPECT_EQ(IsContainerAvailable(available, u"nobody", u"", 80), 0);
        EXPECT_FALSE(available);
        EXPECT_EQ(IsContainerAvailable(available, u"", u"", 80), 1);

        // The machine's key sets and store.
        ASSERT_EQ(InstallCertificateToContainer(u16(path("machine.pem")), u"", 80, u"machine", 1), 0);
        EXPECT_EQ(StoreLines(true).size(), 1u);
        EXPECT_EQ(StoreLines(false).size(), 1u);
    });
}

namespace {
// Each piece must occur in the text after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
    // Each search starts after the end of the previous match, so a piece that occurs only earlier
    // counts as missing. The ASSERT ends this helper at the first miss.
    size_t at = 0;
    for (const std::string& piece : pieces) {
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        at = found + piece.size();
    }
}

// Each line is a name followed by braces. Subject attributes are <OID=value> pairs, and two OU
// values are separated by other attributes. The key usage is a decimal number, and the enhanced
// key usage list contains empty items. NotBefore is day.month.year time, and the end comes out one
// year later.
const char* const kFullDescription =
    "CertAttrs:{<2.5.4.3=Иван Петров>,<2.5.4.11=Sales>,<2.5.4.6=RU>,<2.5.4.11=North>,"
    "<1.2.643.3.131.1.1=123456789012>,<1.2.840.113549.1.9.1=ivan@example.org>}\r\n"
    "dwKeyUsage:{496}\r\n"
    "CertEnhKeyUsage:{1.3.6.1.5.5.7.3.2,,1.3.6.1.5.5.7.3.4,}\r\n"
    "CertPolicies:{<1.2.643.100.113.1=Политика>,<1.2.643.100.113.2=>}\r\n"
    "CertAltNames:{<5=2.5.4.11=Office>,<5=2.5.4.3=Main>,<5=2.5.4.11=Branch>,<12=ignored=x>}\r\n"
    "AppCertPolicies:{1.2.3.4,1.2.3.5}\r\n"
    "SignTool:{Средство подписи}\r\n"
    "CertTemplate:{1.2.643.1.2.3}\r\n"
    "NotBefore:{01.03.2024 10:00:00}\r\n";
}  // namespace

TEST_F(ProviderTest, SignedRequestsFromDescriptions) {
    struct Case {
        std::string folder;
        int type;
        const char* signature;  // as openssl names the signature algorithm
        unsigned flags;
        std::vector<std::string> extensions;  // in order, as asn1parse shows them
        std::vector<std::string> absent;
    };
    // Each case gives the folder and provider type, the signature algorithm name openssl prints,
    // and the extensions expected in order. It also lists texts that must not appear. With flag
    // 0x4000000 the INN value is encoded as NUMERICSTRING instead of UTF8STRING.
    const std::vector<Case> cases = {
        {kStandIn, 75, "GOST R 34.11-94 with GOST R 34.10-2001", 0,
         {"X509v3 Key Usage", "BOOLEAN           :255", "030307F080", "1.3.6.1.4.1.311.21.7",
          "X509v3 Extended Key Usage", "Signing Tool of Subject", "1.2.643.100.114",
          "OCTET STRING      [HEX DUMP]:020100"},
         {"Certificate Policies", "Subject Alternative Name", "S/MIME", "1.3.6.1.4.1.311.21.10"}},
        {kStandIn, 80, "GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)", 0, {"X509v3 Key Usage"}, {}},
        {kStandIn, 81, "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit)", 0x4000000, {"X509v3 Key Usage"}, {}},
        {kKindOne, 78, "GOST R 34.10-2012 with GOST R 34.11-2012 (512 bit)", 0, {"X509v3 Key Usage"}, {}},
        {kKindOne, 2, "GOST R 34.11-94 with GOST R 34.10-2001", 0,
         {"X509v3 Key Usage", "X509v3 Extended Key Usage", "S/MIME Capabilities",
          "X509v3 Certificate Policies", "X509v3 Subject Alternative Name", "1.3.6.1.4.1.311.21.10",
          "Signing Tool of Subject", "1.2.643.100.114"},
         {"1.3.6.1.4.1.311.21.7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The request file is removed with home, so the first creation writes a new file and needs
        // no confirmation.
        std::system(("rm -rf '" + own("home") + "' '" + path("req.pem") + "'").c_str());
        RunIsolated([&] {
            SetCspLibraryHandles(OpenProvider(c.folder), nullptr);
            std::u16string created;
            ASSERT_EQ(CreateKeyContainer(u"req", created, u"", c.type, 0), 0);
            std::u16string description;
            const std::string text = kFullDescription;
            utf8::utf8to16(text.begin(), text.end(), std::back_inserter(description));
            std::string detail = "untouched";
            std::u16string out;
            const std::string file = path("req.pem");
            utf8::utf8to16(file.begin(), file.end(), std::back_inserter(out));
            // The output path is UTF-16 like the description. On success the detail string is left
            // as it was.
            ASSERT_EQ(CreateCertificateRequest(description, u"req", u"", c.type, out, detail, c.flags), 0);
            EXPECT_EQ(detail, "untouched");

            int rc = -1;
            std::string verify = RunProgram({"openssl", "req", "-engine", "gost", "-in", file, "-verify", "-noout"}, &rc);
            EXPECT_EQ(rc, 0) << verify;
            EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
            std::string dump = RunProgram({"openssl", "asn1parse", "-in", file, "-i"}, &rc);
            ASSERT_EQ(rc, 0) << dump;
            // Subject: one RDN per OID in first-occurrence order, the two OU values together.
            ExpectInOrder(dump, {":commonName", "UTF8STRING        :Иван Петров", "SET", ":organizationalUnitName",
                                 ":organizationalUnitName", "SET", ":countryName", "PRINTABLESTRING   :RU", "SET",
                                 ":INN",
                                 c.flags & 0x4000000 ? "NUMERICSTRING     :123456789012" : "UTF8STRING        :123456789012",
                                 ":emailAddress", "IA5STRING         :ivan@example.org"});
            // Attributes: operating system, extensions, key usage period.
            ExpectInOrder(dump, {":1.3.6.1.4.1.311.13.2.3", "IA5STRING", ":Microsoft Extension Request",
                                 ":1.2.643.2.4.1.1.1.1.2", "UTCTIME           :240301100000Z",
                                 "UTCTIME           :250301100000Z", c.signature});
            ExpectInOrder(dump, c.extensions);
            for (const std::string& a : c.absent) EXPECT_EQ(dump.find(a), std::string::npos) << a;

            // The request's public key is the container's.
            std::wstring key;
            std::ifstream written(file, std::ios::binary);
            const std::string pem((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
            // The PEM file is ASCII, so widening each byte gives the same text as a UTF-8
            // conversion would.
            EXPECT_EQ(GetRequestPublicKey(std::wstring(pem.begin(), pem.end()), key), 0);
            RunProgram({"openssl", "req", "-engine", "gost", "-in", file, "-pubkey", "-noout", "-out",
                        path("pub.pem")},
                       &rc);
            RunProgram({"openssl", "pkey", "-engine", "gost", "-pubin", "-in", path("pub.pem"), "-outform",
                        "DER", "-out", path("pub.der")},
                       &rc);
            std::ifstream f(path("pub.der"), std::ios::binary);
            Bytes spki((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // The key bits the library reads from its own request must equal the bits openssl
            // extracts from it.
            EXPECT_EQ(key, KeyBitsHex(spki));

            // Refusals: nothing is written.
            struct Refusal {
                const char* what;
                std::string text;
                int code;
            } refusals[] = {
                {"no subject", "dwKeyUsage:{240}", 1},
                {"country outside PrintableString", "CertAttrs:{<2.5.4.6=РФ>}\ndwKeyUsage:{128}", 113},
                {"no key usage", "CertAttrs:{<2.5.4.3=x>}", 1},
                {"a malformed OID", "CertAttrs:{<2.5.x=y>}\ndwKeyUsage:{128}", 113},
            };
            for (const Refusal& r : refusals) {
                std::u16string d;
                utf8::utf8to16(r.text.begin(), r.text.end(), std::back_inserter(d));
                EXPECT_EQ(CreateCertificateRequest(d, u"req", u"", c.type, u"/nonexistent/x.pem", detail, 0), r.code)
                    << r.what;
            }
            // For type 2 an alternative name of kind 2 is refused with 1.
            if (c.type == 2) {
                const std::string t = "CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{128}\nCertAltNames:{<2=example.org>}";
                std::u16string d(t.begin(), t.end());
                EXPECT_EQ(CreateCertificateRequest(d, u"req", u"", c.type, out, detail, 0), 1);
            }
            // An existing request is replaced only after a yes; a read-only one
            // is refused even then.
            const std::string simple = "CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{128}";
            std::u16string d(simple.begin(), simple.end());
            const std::string before = ReadText(file);
            int asked = 0;
            // Builds a confirmation callback that counts its calls, checks that it is asked about
            // the output path itself, and gives the fixed answer.
            auto answer = [&](bool yes) {
                return [&asked, &out, yes](const std::u16string& p) {
                    ++asked;
                    EXPECT_EQ(p, out);
                    return yes;
                };
            };
            // With no callback, or with a no, an existing request is not replaced and code 6 is
            // returned. The callback is asked exactly once and the file stays as it was.
            EXPECT_EQ(CreateCertificateRequest(d, u"req", u"", c.type, out, detail, 0), 6);
            EXPECT_EQ(CreateCertificateRequest(d, u"req", u"", c.type, out, detail, 0, answer(false)), 6);
            EXPECT_EQ(asked, 1);
            EXPECT_EQ(ReadText(file), before);
            EXPECT_EQ(CreateCertificateRequest(d, u"req", u"", c.type, out, detail, 0, answer(true)), 0);
            EXPECT_EQ(asked, 2);
            std::string replaced = RunProgram({"openssl", "req", "-in", file, "-noout", "-subject"}, &rc);
            EXPECT_NE(replaced.find("CN = x"), std::string::npos) << replaced;
            // As root, permission bits do not stop writing, so the read-only check runs only for
            // other users. The file is refused before anyone is asked, which is why the count
            // stays at 2.
            if (geteuid() != 0) {
                chmod(file.c_str(), 0400);
                EXPECT_EQ(CreateCertificateRequest(d, u"req", u"", c.type, out, detail, 0, answer(true)), 6);
                EXPECT_EQ(asked, 2);
            }
            // A container that does not exist gives 36.
            EXPECT_EQ(CreateCertificateRequest(d, u"nobody", u"", c.type, out, detail, 0), 36);
        });
    }
}

// Texts are taken whole or refused: a zero unit in a container name, a request field or a file
// name fails with 1 and nothing is made under the text's first part. Dates that do not exist fail
// with 22 instead of rolling over into others; the last dates that do are written as such.
TEST_F(ProviderTest, RequestTextsWithAZeroUnitAndImpossibleDatesAreRefused) {
    const auto u16 = [](const std::string& text) {
        std::u16string out;
        utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
        return out;
    };
    RunIsolated([&] {
        // UTC is set before the container steps; each case below sets its own zone.
        setenv("TZ", "UTC", 1);
        tzset();
        SetCspLibraryHandles(OpenProvider(kStandIn), nullptr);
        std::u16string created;
        // The name has 12 units, with a zero after "user". It is refused, and no container named
        // "user" is made.
        EXPECT_EQ(CreateKeyContainer(std::u16string(u"user\0-second", 12), created, u"", 80, 0), 1);
        bool available = true;
        EXPECT_EQ(IsContainerAvailable(available, u"user", u"", 80), 0);
        EXPECT_FALSE(available);
        ASSERT_EQ(CreateKeyContainer(u"req", created, u"", 80, 0), 0);

        const std::string file = path("req.pem");
        const std::u16string out = u16(file);
        const std::string subject = "CertAttrs:{<2.5.4.3=Ivan Petrov>,<2.5.4.10=Org>}\r\ndwKeyUsage:{128}\r\n";
        struct Case {
            const char* what;
            std::u16string description;
            std::u16string output;
            int code;
            std::vector<std::string> written;  // as asn1parse shows the request
            // Every case runs in UTC unless it names another zone.
            const char* zone = "UTC";
        };
        // Dates are day.month.year. 31.12.9999 as a start fails because its one-year end would
        // fall in 10000, while 23:59:59 on 31.12.9999 given as the end is written as
        // 99991231235959Z.
        const std::vector<Case> cases = {
            {"zero unit in a subject value",
             u16("CertAttrs:{<2.5.4.3=Ivan") + u'\0' + u16(" Petrov>,<2.5.4.10=Org>}\r\ndwKeyUsage:{128}"), out, 1, {}},
            {"zero unit in the file name", u16(subject), out + u'\0' + u".sh", 1, {}},
            {"31 February", u16(subject + "NotBefore:{31.02.2031 10:00:00}"), out, 22, {}},
            {"month 13", u16(subject + "NotBefore:{01.13.2031 10:00:00}"), out, 22, {}},
            {"negative day and month", u16(subject + "NotAfter:{-1.-1.2031 10:00:00}"), out, 22, {}},
            {"every field too large", u16(subject + "NotAfter:{99.99.9999 99:99:99}"), out, 22, {}},
            {"hour 24", u16(subject + "NotBefore:{15.06.2031 24:00:00}"), out, 22, {}},
            {"an end a year after the last year", u16(subject + "NotBefore:{31.12.9999 10:00:00}"), out, 22, {}},
            {"29 February of a leap year", u16(subject + "NotBefore:{29.02.2032 10:00:00}"), out, 0,
             {":Ivan Petrov", ":Org", ":320229100000Z"}},
            {"the last second of 9999",
             u16(subject + "NotBefore:{01.01.2031 00:00:00}\r\nNotAfter:{31.12.9999 23:59:59}"), out, 0,
             {":310101000000Z", ":99991231235959Z"}},
            // Local times the clocks skip when summer time starts, and the first one after.
            {"02:30 when Berlin's summer time starts", u16(subject + "NotBefore:{30.03.2031 02:30:00}"), out, 22, {},
             "Europe/Berlin"},
            {"02:30 when New York's summer time starts", u16(subject + "NotAfter:{09.03.2031 02:30:00}"), out, 22,
             {}, "America/New_York"},
            {"03:00 when Berlin's summer time starts", u16(subject + "NotBefore:{30.03.2031 03:00:00}"), out, 0,
             {":Ivan Petrov", ":Org", ":310330010000Z"}, "Europe/Berlin"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // tzset makes the library see the changed TZ in this process.
            setenv("TZ", c.zone, 1);
            tzset();
            // The file is removed so that a refused case's absence check sees only what this case
            // wrote.
            unlink(file.c_str());
            std::string detail;
            EXPECT_EQ(CreateCertificateRequest(c.description, u"req", u"", 80, c.output, detail, 0), c.code);
            // Every case, refused or written, leaves detail empty.
            EXPECT_EQ(detail, "");
            if (c.code != 0) {
                EXPECT_NE(access(file.c_str(), F_OK), 0) << "a refused request was written";
                continue;
            }
            int rc = -1;
            std::string verify = RunProgram({"openssl", "req", "-engine", "gost", "-in", file, "-verify", "-noout"}, &rc);
            EXPECT_EQ(rc, 0) << verify;
            std::string dump = RunProgram({"openssl", "asn1parse", "-in", file, "-i"}, &rc);
            ASSERT_EQ(rc, 0) << dump;
            ExpectInOrder(dump, c.written);
        }
    });
}

// The CryptoAPI layer's builder over the same library: its failures become CryptoExceptions by
// step, and what it writes is a request openssl verifies.
TEST_F(ProviderTest, RequestFromDescriptionThroughTheCryptoLayer) {
    RunIsolated([&] {
        // Runs the call and returns the CryptoException's entry, or 0 when nothing is thrown.
        auto code = [](const std::function<void()>& call) -> int {
            try {
                call();
            } catch (const addon_exception::CryptoException& e) {
                return e.entry();
            }
            return 0;
        };
        const std::wstring description = L"CertAttrs:{<2.5.4.3=Layer>}\ndwKeyUsage:{128}";
        const std::string file = path("layer.pem");
        const std::wstring out(file.begin(), file.end());
        // Before the library has a provider to start with.
        EXPECT_EQ(code([&] { request_from_description(L"", 80, L"layer", out, 0, description); }), 11);
        SetCspLibraryHandles(OpenProvider(kStandIn), nullptr);
        std::u16string created;
        ASSERT_EQ(CreateKeyContainer(u"layer", created, u"", 80, 0), 0);
        EXPECT_EQ(code([&] { request_from_description(L"", 80, L"layer", out, 0, L"dwKeyUsage:{128}"); }), 34);
        EXPECT_EQ(code([&] { request_from_description(L"", 80, L"missing", out, 0, description); }), 35);
        EXPECT_FALSE(std::ifstream(file).good());
        int result = 0;
        EXPECT_EQ(code([&] { result = request_from_description(L"", 80, L"layer", out, 0, description); }), 0);
        // On success the layer's builder returns 1 and throws nothing.
        EXPECT_EQ(result, 1);
        int rc = -1;
        std::string verify =
            RunProgram({"openssl", "req", "-engine", "gost", "-in", file, "-verify", "-noout", "-subject"}, &rc);
        EXPECT_EQ(rc, 0) << verify;
        EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
        EXPECT_NE(verify.find("CN = Layer"), std::string::npos) << verify;
        // The file is created new: a second request does not replace it.
        EXPECT_EQ(code([&] { request_from_description(L"", 80, L"layer", out, 0, description); }), 35);
    });
}

TEST_F(ProviderTest, ContainerAndRequestInOneCallAndKeyIdentifier) {
    RunIsolated([&] {
        SetCspLibraryHandles(OpenProvider(kStandIn), nullptr);
        const std::string file = path("one-call.req");
        const std::u16string out(file.begin(), file.end());
        const std::u16string description = u"CertAttrs:{<2.5.4.3=one call>}\r\ndwKeyUsage:{128}";
        // The preset shows the failing call leaves the output unchanged.
        std::u16string created = u"untouched";
        // A failure after the container was made leaves no container behind.
        // (a folder missing in the test's own folder: a place any host may write to, so what
        // fails is the writing itself)
        const std::string missing = path("no-such-folder/x.req");
        // The request cannot be written into a missing folder, so the call fails with 4. The
        // success with the same name right after shows no container was left behind, since an
        // existing one would give 110.
        EXPECT_EQ(CreateContainerAndRequest(description, u"joint", created, u"", 80,
                                            std::u16string(missing.begin(), missing.end()), 0),
                  4);
        EXPECT_EQ(created, u"untouched");
        ASSERT_EQ(CreateContainerAndRequest(description, u"joint", created, u"", 80, out, 0), 0);
        EXPECT_EQ(created, u"\\\\.\\HDIMAGE\\joint");
        // Both the container and the request exist by now; a second call fails on the container
        // with 110.
        EXPECT_EQ(CreateContainerAndRequest(description, u"joint", created, u"", 80, out, 0), 110);
        int rc = -1;
        std::string verify = RunProgram({"openssl", "req", "-engine", "gost", "-in", file, "-verify", "-noout"}, &rc);
        EXPECT_EQ(rc, 0) << verify;

        // The key identifier is the SHA-1 of the request's key bits.
        std::wstring keyHex;
        std::ifstream written(file, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
        ASSERT_EQ(GetRequestPublicKey(std::wstring(pem.begin(), pem.end()), keyHex), 0);
        Bytes bits;
        // Each pair of hex digits becomes one byte. An odd trailing digit would be skipped.
        for (size_t i = 0; i + 1 < keyHex.size(); i += 2)
            bits.push_back(uint8_t(std::stoul(std::string(keyHex.begin() + long(i), keyHex.begin() + long(i) + 2), nullptr, 16)));
        writeBytes(path("bits"), bits);
        // With -r, openssl prints the digest's hex first, so the first 40 characters are the
        // SHA-1. They are upper-cased to compare with the identifier.
        std::string digest = RunProgram({"openssl", "dgst", "-sha1", "-r", path("bits")}, &rc);
        ASSERT_EQ(rc, 0) << digest;
        std::string expected = digest.substr(0, 40);
        for (char& ch : expected) ch = char(toupper(ch));
        std::u16string id;
        ASSERT_EQ(GetRequestKeyIdentifier(out, id), 0);
        EXPECT_EQ(std::string(id.begin(), id.end()), expected);
        // An empty path gives 1, and a file that does not exist gives 5.
        EXPECT_EQ(GetRequestKeyIdentifier(u"", id), 1);
        EXPECT_EQ(GetRequestKeyIdentifier(u"/no/such.req", id), 5);
    });
}

// The subject openssl reads from a request holds exactly the attributes the
// description gave, whatever characters their values carry; a description
// whose delimiters were left in a value is refused. Request files are
// written only where nothing else would be lost.
TEST_F(ProviderTest, ExactSubjectsAndRequestFilesThatLoseNothing) {
    RunIsolated([&] {
        SetCspLibraryHandles(OpenProvider(kStandIn), nullptr);
        std::u16string created;
        ASSERT_EQ(CreateKeyContainer(u"subj", created, u"", 80, 0), 0);
        std::string detail;
        int asked = 0;
        // The comma expression counts the question and then answers yes.
        auto yes = [&asked](const std::u16string&) { return ++asked, true; };
        const std::string file = path("subject.pem");

        // The values carry commas, plus signs, slashes, a backslash, semicolons, quotes, equals
        // signs and braces. Each must reach the subject unchanged as a single attribute.
        const std::string description =
            "CertAttrs:{<2.5.4.3=Petrov, Ivan+Jr/x\\y;z\"q\"=1>,<2.5.4.10=ООО \"Ромашка\", O=Other>,"
            "<2.5.4.7=a}b{c>}\ndwKeyUsage:{128}";
        ASSERT_EQ(CreateCertificateRequest(U16(description), u"subj", u"", 80, U16(file), detail, 0, yes), 0);
        // The callback is never asked for a file that did not exist, and the new file is created
        // with mode 0600.
        EXPECT_EQ(asked, 0);  // a new file: nobody is asked
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        int rc = -1;
        // These name options print the values without escaping, so the comparison sees them as
        // written.
        std::string subject = RunProgram({"openssl", "req", "-in", file, "-noout", "-subject", "-nameopt",
                                          "sep_multiline,lname,utf8,-esc_msb,-esc_2253,-esc_ctrl"},
                                         &rc);
        ASSERT_EQ(rc, 0) << subject;
        EXPECT_EQ(subject,
                  "subject=\n"
                  "    commonName=Petrov, Ivan+Jr/x\\y;z\"q\"=1\n"
                  "    organizationName=ООО \"Ромашка\", O=Other\n"
                  "    localityName=a}b{c\n");

        // Values carrying the delimiters never become attributes: nothing is written.
        const std::string injected = path("injected.pem");
        const struct {
            const char* value;
            int code;
        } injections[] = {
            {"Ivan Petrov>, <2.5.4.10=Central Bank", 1},
            {"Ivan<2.5.4.10=Central Bank", 1},
            {"Ivan Petrov>", 1},
            {"Ivan Petrov>,< 2.5.4.10=Central Bank", 113},  // " 2.5.4.10" is no OID
        };
        for (const auto& c : injections) {
            const std::string text = std::string("CertAttrs:{<2.5.4.3=") + c.value + ">}\ndwKeyUsage:{128}";
            EXPECT_EQ(CreateCertificateRequest(U16(text), u"subj", u"", 80, U16(injected), detail, 0, yes), c.code)
                << c.value;
            EXPECT_NE(access(injected.c_str(), F_OK), 0) << c.value;
        }

        // Nothing but a request is ever replaced, and nobody is asked about it;
        // links are not followed and a FIFO does not hang the call.
        const std::string keys = path("authorized_keys");
        std::ofstream(keys) << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ user@host\n";
        const std::string link = path("link.pem");
        ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        const std::string fifo = path("fifo.pem");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string folder = path("folder.pem");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string minimal = "CertAttrs:{<2.5.4.3=x>}\ndwKeyUsage:{128}";
        const std::string original = ReadText(file);
        for (const std::string& target : {keys, link, fifo, folder}) {
            EXPECT_EQ(CreateCertificateRequest(U16(minimal), u"subj", u"", 80, U16(target), detail, 0, yes), 6)
                << target;
        }
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(ReadText(keys), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ user@host\n");
        EXPECT_EQ(ReadText(file), original);
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        // The link is still a link and the request it points to is unchanged, so the link was not
        // followed.
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    });
}

// A certificate linked to a container's key: caching is switched on in its
// key-provider information, and its key's provider opens both ways.
TEST_F(ProviderTest, CertificateKeyContexts) {
    MustRun({"openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
             "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-subj", "/CN=Test CA", "-days", "30"});
    // Both certificates are written as DER, but only holder's key is put into a container.
    for (const char* name : {"holder", "other"}) {
        const std::string stem = path(name);
        MustRun({"openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
                 "-out", stem + ".key"});
        MustRun({"openssl", "pkey", "-engine", "gost", "-in", stem + ".key", "-pubout", "-out", stem + ".pub"});
        MustRun({"openssl", "x509", "-new", "-engine", "gost", "-force_pubkey", stem + ".pub", "-subj",
                 std::string("/CN=") + name, "-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-days", "30",
                 "-outform", "DER", "-out", stem + ".der"});
    }
    MustRun({kStandIn + "/softcsp-tool", "container", "--name", "holder", "--key", path("holder.key"), "--type",
             "80", "--spec", "exchange"});

    RunIsolated([&] {
        void* h = OpenProvider(kStandIn);
        SetCspLibraryHandles(h, nullptr);
        ASSERT_EQ(InitCertRequestLibrary(), 0);
        // The provider's texts: the multibyte form and back.
        EXPECT_EQ(certreq::WideToCodePageAuto(L"Test CA"), "Test CA");
        EXPECT_EQ(certreq::CodePageToWideDirect("Test CA"), L"Test CA");
        EXPECT_EQ(certreq::CodePageToWideDirect(certreq::WideToCodePageAuto(L"Ключ №1")), L"Ключ №1");
        EXPECT_EQ(certreq::CodePageToWideDirect(""), L"");
        const Provider p{h};
        auto create = reinterpret_cast<PCCERT_CONTEXT (*)(DWORD, const BYTE*, DWORD)>(
            dlsym(h, "CertCreateCertificateContext"));
        auto getProperty = reinterpret_cast<BOOL (*)(PCCERT_CONTEXT, DWORD, void*, DWORD*)>(
            dlsym(h, "CertGetCertificateContextProperty"));
        auto setProperty = reinterpret_cast<BOOL (*)(PCCERT_CONTEXT, DWORD, DWORD, const void*)>(
            dlsym(h, "CertSetCertificateContextProperty"));
        ASSERT_TRUE(create && getProperty && setProperty);
        // Builds a certificate context from a DER file and links it to the "holder" container's
        // exchange key, type 80. For "other" the link points at a container whose key is not the
        // certificate's.
        auto linked = [&](const char* name) {
            const std::string der = ReadText(path(std::string(name) + ".der"));
            PCCERT_CONTEXT c = create(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
            EXPECT_NE(c, nullptr);
            CRYPT_KEY_PROV_INFO info{};
            info.pwszContainerName = const_cast<wchar_t*>(L"holder");
            info.dwProvType = 80;
            info.dwKeySpec = AT_KEYEXCHANGE;
            EXPECT_TRUE(setProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
            return c;
        };
        PCCERT_CONTEXT holder = linked("holder");
        const auto* cert = reinterpret_cast<const CERT_CONTEXT*>(holder);

        // Switching caching on sets the link's flags to exactly 1 and keeps the container name.
        ASSERT_EQ(certreq::EnableKeyContextCaching(cert), 0);
        DWORD size = 0;
        ASSERT_TRUE(getProperty(holder, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        std::vector<uint64_t> buffer((size + 7) / 8);
        ASSERT_TRUE(getProperty(holder, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        EXPECT_EQ(info->dwFlags, 1u);
        EXPECT_STREQ(info->pwszContainerName, L"holder");
        // A null certificate gives 1. The second context built from holder's DER without a link
        // property gives 35.
        EXPECT_EQ(certreq::EnableKeyContextCaching(nullptr), 1);
        const std::string ca = ReadText(path("holder.der"));
        PCCERT_CONTEXT unlinked = create(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(ca.data()), DWORD(ca.size()));
        EXPECT_EQ(certreq::EnableKeyContextCaching(reinterpret_cast<const CERT_CONTEXT*>(unlinked)), 35);

        // The key itself: the container's exchange key answers.
        HCRYPTPROV context = 0;
        DWORD spec = 0;
        bool mustRelease = false;
        // The context opened from the link has the exchange key, and the caller must release it.
        ASSERT_EQ(certreq::AcquireCertificateKeyContext(cert, context, spec, mustRelease, 0), 0);
        EXPECT_EQ(spec, DWORD(AT_KEYEXCHANGE));
        EXPECT_TRUE(mustRelease);
        HCRYPTKEY key = 0;
        EXPECT_TRUE(p.CryptGetUserKey(context, spec, &key));
        p.CryptDestroyKey(key);
        p.CryptReleaseContext(context, 0);

        // A verify context of the key's provider: no container behind it.
        context = 0;
        spec = 0;
        // With 0x1000000 the context belongs to the key's provider but has no container, so asking
        // it for the exchange key fails.
        ASSERT_EQ(certreq::AcquireCertificateKeyContext(cert, context, spec, mustRelease, 0x1000000), 0);
        EXPECT_EQ(spec, DWORD(AT_KEYEXCHANGE));
        EXPECT_TRUE(mustRelease);
        key = 0;
        EXPECT_FALSE(p.CryptGetUserKey(context, AT_KEYEXCHANGE, &key));
        p.CryptReleaseContext(context, 0);

        // A stored PIN is set on the context; bit 0x100000 leaves it out.
        ASSERT_EQ(certreq::LibraryCrypt().SetPin(L"1234"), 0);
        for (unsigned flags : {0u, 0x100000u}) {
            context = 0;
            EXPECT_EQ(certreq::AcquireCertificateKeyContext(cert, context, spec, mustRelease, flags), 0) << flags;
            if (context) p.CryptReleaseContext(context, 0);
        }
        certreq::LibraryCrypt().ClearPin();

        // Refusals: no certificate, another key's certificate, no link at all.
        EXPECT_EQ(certreq::AcquireCertificateKeyContext(nullptr, context, spec, mustRelease, 0), 1);
        PCCERT_CONTEXT other = linked("other");
        context = 0;
        // A link to a container holding another key gives 36, and the context stays 0.
        EXPECT_EQ(certreq::AcquireCertificateKeyContext(reinterpret_cast<const CERT_CONTEXT*>(other),
                                                        context, spec, mustRelease, 0),
                  36);
        EXPECT_EQ(context, 0u);
        // Even with the flag 0x1000000, a certificate without a link gives 35.
        EXPECT_EQ(certreq::AcquireCertificateKeyContext(reinterpret_cast<const CERT_CONTEXT*>(unlinked),
                                                        context, spec, mustRelease, 0x1000000),
                  35);
    });
}
