/*
 * Tests how the proxy binds provider libraries from a colon-separated path setting, and how it
 * keeps a per-URL download history. TempDir makes a scratch folder, fills it with copies of a test
 * library under chosen permission bits, and removes them when destroyed. ClockScope swaps the
 * registry clock for fakeClock, whose value the tests move through g_now, and puts the previous
 * clock back when it goes out of scope. The binding tests list a marker library and the real
 * provider in both orders to show which library's export wins. The registry tests record results
 * at chosen clock values, then check ordering, expiry across the clock wrap, and pruning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "provider/crypto_proxy.h"
#include "provider/tests/registry_clock_seam.h"
#include "util/status.h"
#include "util/text.h"

using namespace plover;

namespace {

// Lets the tests pass narrow paths to the UTF-16 binding API by converting them through utf8ToU16.
std::u16string u16(const std::string& s) { return utf8ToU16(s.c_str()); }

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/plover-provider-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl must be a writable array; the
        // resulting name is copied into path.
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // Only files made through copy are unlinked, so rmdir succeeds only if nothing else was
        // left in the folder.
        for (const auto& f : files) ::unlink(f.c_str());
        ::chmod(path.c_str(), 0700);
        ::rmdir(path.c_str());
    }
    // Copies the whole file byte for byte and sets mode only after the write has finished, so a
    // read-only mode cannot block writing the copy; the copy is recorded for deletion and its full
    // path returned.
    std::string copy(const std::string& from, const std::string& name, mode_t mode) {
        std::string to = path + "/" + name;
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        out.close();
        ::chmod(to.c_str(), mode);
        files.push_back(to);
        return to;
    }
    std::string path;
    std::vector<std::string> files;
};

// The value fakeClock returns; tests assign it directly before a recordUrlResult or compareUrls
// call to place that call in time.
uint32_t g_now = 1000;
uint32_t fakeClock() { return g_now; }

struct ClockScope {
    // setRegistryClock hands back the clock in force, which is kept so the destructor restores it
    // even when an ASSERT ends the test early.
    ClockScope() : old(setRegistryClock(fakeClock)) {}
    ~ClockScope() { setRegistryClock(old); }
    RegistryClock old;
};

}  // namespace

// Empty text falls back to the default library path, a lone colon yields one empty entry, and
// inner empty entries are kept. A single trailing colon adds no entry, and spaces are not trimmed.
TEST(Binding, PathTextSplitsOnColons) {
    struct {
        std::u16string text;
        std::vector<std::u16string> want;
    } cases[] = {
        {u"", {u"/opt/cprocsp/lib/amd64/libcapi20.so"}},
        {u":", {u""}},
        {u"/a.so", {u"/a.so"}},
        {u"/a.so:/b.so", {u"/a.so", u"/b.so"}},
        {u"/a.so::/b.so", {u"/a.so", u"", u"/b.so"}},
        {u":/a.so", {u"", u"/a.so"}},
        {u"/a.so:", {u"/a.so"}},
        {u" /a.so ", {u" /a.so "}},
    };
    // The UTF-8 form of the input is streamed into the failure message so a failing case names
    // itself.
    for (const auto& c : cases) EXPECT_EQ(splitLibraryPaths(c.text), c.want) << u16ToUtf8(c.text);
}

TEST(Binding, OnlySafeLibrariesAreOpened) {
    // The loader's own tests hold the rules; here the page's list goes through them.
    EXPECT_EQ(loader::judgeLibrary(SOFTCSP_LIBRARY, loader::Naming::Page).text, "");
    TempDir dir;
    ::chmod(dir.path.c_str(), 0755);
    // The group-write bit in 0775 makes this copy one the loader must refuse.
    std::string groupWritable = dir.copy(SOFTCSP_LIBRARY, "gw.so", 0775);
    // A sound copy in a folder the setting does not list: the binding fails, and the page is told
    // which setting would let it in.
    std::string outside = dir.copy(SOFTCSP_LIBRARY, "libcapi20.so", 0755);
    CryptoProxy untrusted;
    // failureText is shared text, cleared before each attempt so the check below sees only that
    // attempt's message.
    failureText().clear();
    try {
        bindProvider(u16(outside), &untrusted);
        // Reached only if bindProvider returned without throwing.
        ADD_FAILURE() << "bound from " << outside;
    } catch (const StlCryptoException& e) {
        EXPECT_EQ(e.code(), status::kProviderNotBound);
    }
    EXPECT_EQ(failureText(), "library is not in a system library folder or a folder listed in "
                             "TANDRIL_LIBRARY_DIRS: " + outside);
    failureText().clear();
    // Refused for another reason: only the status word.
    try {
        bindProvider(u"relative/libcapi20.so", &untrusted);
    } catch (const StlCryptoException&) {
    }
    EXPECT_EQ(failureText(), "");

    CryptoProxy unsafe;
    // load applies the safety judgement, so the group-writable copy is rejected and nothing stays
    // loaded.
    EXPECT_FALSE(unsafe.load({u16(groupWritable)}));
    EXPECT_FALSE(unsafe.isLoaded());
    // An empty entry is never handed to the loader (which would open the program itself).
    CryptoProxy empty;
    EXPECT_FALSE(empty.openAndResolve({u""}));
    EXPECT_FALSE(empty.isLoaded());
}

// The marker library's GetLastError returns 0x1234ABCD. Listing it first makes the proxy's
// getLastError return that value, and listing the real provider first does not.
TEST(Binding, EarliestLibraryExportingANameProvidesIt) {
    CryptoProxy markerFirst;
    ASSERT_TRUE(markerFirst.load({u16(MARKER_LIBRARY), u16(SOFTCSP_LIBRARY)}));
    EXPECT_EQ(markerFirst.getLastError(), 0x1234ABCDu);
    CryptoProxy providerFirst;
    ASSERT_TRUE(providerFirst.load({u16(SOFTCSP_LIBRARY), u16(MARKER_LIBRARY)}));
    EXPECT_NE(providerFirst.getLastError(), 0x1234ABCDu);
    // The forwarders reach the provider.
    HCRYPTPROV prov = 0;
    TempDir home;
    ::setenv("SOFTCSP_HOME", home.path.c_str(), 1);
    // CRYPT_VERIFYCONTEXT asks for a context without opening a key container.
    ASSERT_TRUE(providerFirst.CryptAcquireContextW(&prov, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(providerFirst.CryptReleaseContext(prov, 0));
    std::vector<uint8_t> decoded;
    const uint8_t keyUsage[] = {0x03, 0x02, 0x05, 0xA0};
    // A well-formed value must decode into at least a CRYPT_BIT_BLOB's worth of bytes, while the
    // junk bytes below must fail to decode.
    EXPECT_TRUE(providerFirst.decodeObjectToVector(keyUsage, sizeof keyUsage, X509_KEY_USAGE, &decoded));
    EXPECT_GE(decoded.size(), sizeof(CRYPT_BIT_BLOB));
    const uint8_t junk[] = {0x04, 0x09};
    EXPECT_FALSE(providerFirst.decodeObjectToVector(junk, sizeof junk, X509_KEY_USAGE, &decoded));
    // cspFailure is expected to stay false after these calls, the failed decode included.
    EXPECT_FALSE(cspFailure(providerFirst));

    // Copies hold their own handles and start from the original's download history.
    providerFirst.recordUrlResult("http://a/", 10000);
    CryptoProxy copy;
    // Tests copy assignment, not copy construction.
    copy = providerFirst;
    EXPECT_TRUE(copy.isLoaded());
    EXPECT_EQ(copy.urlRegistry().size(), 1u);
    // The original is closed before the copy acquires a context, so the acquire would fail if the
    // copy shared the original's handles.
    providerFirst.closeLibraries();
    ASSERT_TRUE(copy.CryptAcquireContextW(&prov, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    copy.CryptReleaseContext(prov, 0);
}

TEST(Binding, NothingBoundRaisesTheBindingStatus) {
    // Returns the thrown status, or 0 when binding succeeds, and each time checks that isLoaded
    // agrees with the outcome.
    auto code = [](const std::u16string& text) {
        CryptoProxy proxy;
        try {
            bindProvider(text, &proxy);
        } catch (const StlCryptoException& e) {
            EXPECT_FALSE(proxy.isLoaded());
            return e.code();
        }
        EXPECT_TRUE(proxy.isLoaded());
        return 0;
    };
    EXPECT_EQ(code(u16(MARKER_LIBRARY)), status::kProviderNotBound);  // 55 names missing
    EXPECT_EQ(code(u16(MISSING_ONE_LIBRARY)), status::kProviderNotBound);  // CertFindAttribute missing
    // The missing name found in a later library of the list completes the binding.
    EXPECT_EQ(code(u16(MISSING_ONE_LIBRARY) + u":" + u16(SOFTCSP_LIBRARY)), 0);
    EXPECT_EQ(code(u"/nonexistent/libcapi20.so"), status::kProviderNotBound);
    // A lone colon gives only an empty entry, and empty entries are never opened, so nothing
    // binds.
    EXPECT_EQ(code(u":"), status::kProviderNotBound);
    // A missing library early in the list is skipped, and the next one completes the binding.
    EXPECT_EQ(code(u"/nonexistent.so:" + u16(SOFTCSP_LIBRARY)), 0);
    // Empty entries after a good library do not undo its binding.
    EXPECT_EQ(code(u16(SOFTCSP_LIBRARY) + u"::"), 0);
    // Empty text means the default path, so the failure is asserted only on hosts where that
    // default library is absent.
    if (::access(kDefaultCspLibraryPath, F_OK) != 0) {
        EXPECT_EQ(code(u""), status::kProviderNotBound);
    }
}

// Recorded values sort ascending ahead of never-tried URLs, and a recorded 0xFFFFFFFF sorts after
// them: fast (0), slow (20000), never, failed.
TEST(UrlRegistry, OrdersByTheLastAttempt) {
    ClockScope clock;
    CryptoProxy proxy;
    g_now = 5000;
    proxy.recordUrlResult("http://failed/", 0xFFFFFFFF);
    g_now = 5010;
    proxy.recordUrlResult("http://slow/", 20000);
    proxy.recordUrlResult("http://fast/", 0);
    std::list<std::string> urls{"http://failed/", "http://never/", "http://slow/", "http://fast/"};
    proxy.sortUrlsByHistory(urls);
    EXPECT_EQ(urls, (std::list<std::string>{"http://fast/", "http://slow/", "http://never/", "http://failed/"}));

    // The latest result replaces an earlier one.
    proxy.recordUrlResult("http://failed/", 30000);
    proxy.recordUrlResult("http://fast/", 0xFFFFFFFF);
    proxy.sortUrlsByHistory(urls);
    // After the updates, slow (20000) comes before failed (now 30000), never stays in the middle,
    // and fast, now marked 0xFFFFFFFF, drops to the end.
    EXPECT_EQ(urls, (std::list<std::string>{"http://slow/", "http://failed/", "http://never/", "http://fast/"}));

    // Equal keys keep their order.
    std::list<std::string> untried{"http://c/", "http://a/", "http://b/"};
    proxy.sortUrlsByHistory(untried);
    EXPECT_EQ(untried, (std::list<std::string>{"http://c/", "http://a/", "http://b/"}));
}

// compareUrls returns 1 while a failure mark still counts against a never-tried URL and 0 once it
// has expired; an expired entry is also removed from the registry.
TEST(UrlRegistry, FailureMarksExpire) {
    ClockScope clock;
    CryptoProxy proxy;
    g_now = 0xFFFFFF00u;  // recorded just before the clock wraps
    proxy.recordUrlResult("http://old/", 0xFFFFFFFF);
    proxy.recordUrlResult("http://edge/", 0xFFFFFFFF);
    // The sum wraps past 2^32, yet the mark must still count as exactly kUrlAgeLimit old, so
    // expiry has to use the wrapping difference of clock values, not their plain order.
    g_now = 0xFFFFFF00u + kUrlAgeLimit;  // wrapped: exactly at the limit
    EXPECT_EQ(proxy.compareUrls("http://edge/", "http://never/"), 1);
    g_now += 1;
    // One tick past the limit the old mark no longer counts, and the comparison itself erases the
    // expired entry, as the count checks show.
    EXPECT_EQ(proxy.compareUrls("http://old/", "http://never/"), 0);
    EXPECT_EQ(proxy.urlRegistry().count("http://old/"), 0u);
    EXPECT_EQ(proxy.urlRegistry().count("http://edge/"), 1u);
    // From 0x100 to 0x200 the mark is 0x100 ticks old, far inside the limit.
    g_now = 0x100;  // a small age across the wrap keeps the mark
    proxy.recordUrlResult("http://recent/", 0xFFFFFFFF);
    g_now = 0x200;
    EXPECT_EQ(proxy.compareUrls("http://recent/", "http://never/"), 1);
}

// The 40001st URL prunes the registry to 30000 entries. With all entries the same age, the
// byte-wise smallest go first, so u00000 through u10000 (10001 entries) are dropped and u10001
// becomes the first key.
TEST(UrlRegistry, PrunedAboveFortyThousand) {
    ClockScope clock;
    CryptoProxy proxy;
    g_now = 100;
    char url[32];
    for (int i = 0; i < 40000; ++i) {
        // %05d keeps every key the same length, so byte-wise order matches numeric order.
        std::snprintf(url, sizeof url, "http://u%05d/", i);
        proxy.recordUrlResult(url, 1);
    }
    EXPECT_EQ(proxy.urlRegistry().size(), 40000u);
    proxy.recordUrlResult("http://u40000/", 1);
    ASSERT_EQ(proxy.urlRegistry().size(), 30000u);
    EXPECT_EQ(proxy.urlRegistry().begin()->first, "http://u10001/");

    // Old entries go first, then the byte-wise smallest.
    CryptoProxy aged;
    g_now = 100;
    for (int i = 0; i < 35000; ++i) {
        std::snprintf(url, sizeof url, "http://old%05d/", i);
        aged.recordUrlResult(url, 1);
    }
    // Moves the clock past kUrlAgeLimit, so the 35000 earlier entries count as old when the new
    // ones arrive.
    g_now = 100 + kUrlAgeLimit + 1;
    for (int i = 0; i < 5001; ++i) {
        std::snprintf(url, sizeof url, "http://new%05d/", i);
        aged.recordUrlResult(url, 1);
    }
    // When the 40001st entry arrives, dropping all 35000 old entries already takes the registry
    // below 30000, to 5001, so no recent entry is removed.
    EXPECT_EQ(aged.urlRegistry().size(), 5001u);
}
