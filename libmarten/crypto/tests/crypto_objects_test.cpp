// Pure pieces of the CMS signer and the provider and container writers.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utf8.h>

// OpenSSL's headers before the provider's: its X509_NAME type stays OpenSSL's.
#include "../../../standins/softcsp/tests/util.h"

#include "crypto/cms_messages.h"
#include "judges/tests/served_fixture.h"
#include "crypto/crypto_api.h"
#include "crypto/key_containers.h"
#include "crypto/page_files.h"
#include "crypto/provider_text.h"

namespace {

// Each case pairs dotted text with the content bytes encode_oid must give. An "ABSOLUTE." prefix
// must give the same bytes as the bare text. A "RELATIVE." prefix is accepted with its own
// expected bytes. Texts that break the rule for the first two arcs must give no bytes at all: a
// first arc of 3, a second arc of 40 under arc 1, or a lone arc.
TEST(EncodeOid, ContentBytes) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1.2.643.7.1.1.2.2", {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}},
        {"ABSOLUTE.1.2.643.7.1.1.2.2", {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}},
        {"RELATIVE.5.6", {0x05, 0x06}},
        {"2.999", {0x88, 0x37}},
        {"1.2.840.113549.1.9.16.2.47",
         {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F}},
        {"3.1", {}},
        {"1.40", {}},
        {"1", {}},
    };
    // The case text is streamed into each failure so a mismatch names the OID that broke.
    for (const auto& c : cases) EXPECT_EQ(encode_oid(c.text), c.bytes) << c.text;
}

// The expected texts read the high byte as the major number and the low byte's hex digits as the
// minor one, so 0x410 shows as 4.10 rather than 4.16. A zero major (0x50, 0) or a value past three
// hex digits (0x1000) must give empty text.
TEST(ProviderText, VersionDigits) {
    EXPECT_EQ(ProviderVersionText(0x500), u"5.0");
    EXPECT_EQ(ProviderVersionText(0x401), u"4.1");
    EXPECT_EQ(ProviderVersionText(0x410), u"4.10");
    EXPECT_EQ(ProviderVersionText(0x1000), u"");
    EXPECT_EQ(ProviderVersionText(0x50), u"");
    EXPECT_EQ(ProviderVersionText(0), u"");
}

TEST(ProviderText, ConversionsOfProviderOutput) {
    // Valid UTF-8 converts unchanged. A malformed sequence, such as a lead byte followed by an
    // ASCII byte or a lone 0xFF, must yield the fixed text "error acquire" in both the UTF-16 and
    // the wide form rather than throw.
    EXPECT_EQ(utf8_to_u16_or_error("Контейнер"), u"Контейнер");
    EXPECT_EQ(utf8_to_u16_or_error("\xC3\x28"), u"error acquire");
    EXPECT_EQ(utf8_to_wide_or_error("\xFF"), L"error acquire");
    // A code point beyond the BMP must come out as a surrogate pair. A wide character that is
    // itself a surrogate, or lies past U+10FFFF, empties the whole result.
    EXPECT_EQ(U16OfWideOrEmpty(L"a\U0001F600"), u"a\U0001F600");
    EXPECT_EQ(U16OfWideOrEmpty(std::wstring(1, static_cast<wchar_t>(0xD800))), u"");
    EXPECT_EQ(U16OfWideOrEmpty(std::wstring(1, static_cast<wchar_t>(0x110000))), u"");
}

TEST(ContainerText, FriendlyName) {
    using detail::crypto::container::friendly_name;
    // The friendly name is what follows the final backslash of the qualified name. Text with no
    // backslash, or ending in one, gives empty text.
    EXPECT_EQ(friendly_name(u"\\\\.\\HDIMAGE\\leaf"), u"leaf");
    EXPECT_EQ(friendly_name(u"leaf"), u"");
    EXPECT_EQ(friendly_name(u"\\\\.\\HDIMAGE\\"), u"");
}

TEST(CmsSign, RefusesEmptyDataOrNoMemoryManagerBeforeTheProvider) {
    // Both calls run on a default-constructed context and must fail with code 2 and the parameter
    // text, so the checks come before any provider work. The first call gives one byte of data but
    // no memory manager; the second gives a manager but empty data.
    CryptoContext context;
    char byte = 'x';
    try {
        cms_sign(context, PMemoryRef(&byte, 1), nullptr, u"", u"", 0, false, 1);
        FAIL() << "no error";
    } catch (const player::Error& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.description(), player::shared::String(u"Method parameters corrupted"));
    }
    try {
        // Only the pointer's being non-null matters: the call must refuse the empty data before it
        // touches the manager.
        cms_sign(context, PMemoryRef(), reinterpret_cast<IMemoryManager*>(&byte), u"", u"", 0,
                 false, 1);
        FAIL() << "no error";
    } catch (const player::Error& e) {
        EXPECT_EQ(e.code(), 2);
    }
}

TEST(CmsSign, OnlyUnsupportedAlgorithmsAreRetried) {
    // Only these two algorithm codes count as unsupported. The PIN, cancel, silent-context,
    // permission and zero codes below must not, so none of them leads to a retry.
    EXPECT_TRUE(IsUnsupportedAlgorithmError(NTE_BAD_ALGID));
    EXPECT_TRUE(IsUnsupportedAlgorithmError(CRYPT_E_UNKNOWN_ALGO));
    for (uint32_t code : {SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED, SCARD_W_CANCELLED_BY_USER,
                          NTE_SILENT_CONTEXT, NTE_PERM, 0x800704C7u /* cancelled */, 0u})
        EXPECT_FALSE(IsUnsupportedAlgorithmError(code)) << std::hex << code;
}

}  // namespace

// ---- paths a page names -------------------------------------------------------------

TEST(PagePath, NormalisedAgainstTheCurrentFolder) {
    // The expected forms of relative paths are built from the process's current folder, read once
    // here.
    char folder[4096];
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    const std::string here(folder);
    // The cases cover repeated slashes, "." steps, ".." that pops a segment or stays at the root,
    // a kept trailing slash, relative text joined to the current folder, and empty text staying
    // empty.
    struct Case {
        const char* path;
        std::string shown;
    } cases[] = {
        {"/tmp/docs/./././../secret.txt", "/tmp/secret.txt"},
        {"/tmp//docs///key.pub", "/tmp/docs/key.pub"},
        {"/../../etc/../tmp/x", "/tmp/x"},
        {"/tmp/docs/", "/tmp/docs/"},
        {"/tmp/docs/..", "/tmp/"},
        {"/", "/"},
        {"key.pub", here + "/key.pub"},
        {"./a/../b/./key.pub", here + "/b/key.pub"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::u16string u16;
        // Each case runs through the UTF-16 overload by way of UTF-8 conversion, and through the
        // wide overload by widening each byte. The widening matches only because every case path
        // is ASCII.
        utf8::utf8to16(c.path, c.path + std::strlen(c.path), std::back_inserter(u16));
        const std::u16string shown16 = detail::crypto::NormalisedPagePath(u16);
        std::string shown;
        utf8::utf16to8(shown16.begin(), shown16.end(), std::back_inserter(shown));
        EXPECT_EQ(shown, c.shown) << c.path;
        const std::wstring wide(c.path, c.path + std::strlen(c.path));
        const std::wstring shownWide = detail::crypto::NormalisedPagePath(wide);
        EXPECT_EQ(std::string(shownWide.begin(), shownWide.end()), c.shown) << c.path;
    }
    // Units beyond ASCII are kept as they are: in UTF-16 and in wide text alike.
    EXPECT_EQ(detail::crypto::NormalisedPagePath(std::u16string(u"/tmp/./ключ/../файл.pub")), u"/tmp/файл.pub");
    EXPECT_EQ(detail::crypto::NormalisedPagePath(std::wstring(L"/tmp/./ключ/../файл.pub")), L"/tmp/файл.pub");
}

// What reads a page's certificate, request or CRL file refuses a relative path: the host stands
// in a folder no page chose, so such a path names no file the page meant.
TEST(PageFile, ARelativePathIsRefusedUnread) {
    // The working folder is saved so it can be restored after the test moves into its temporary
    // folder.
    char kept[4096];
    ASSERT_NE(getcwd(kept, sizeof kept), nullptr);
    char folder[] = "/tmp/pagefile-XXXXXX";
    // mkdtemp replaces the X's to make a fresh folder, so separate runs do not collide.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string here(folder);
    ASSERT_EQ(mkdir((here + "/rel").c_str(), 0700), 0);
    std::ofstream(here + "/rel/c.pem") << "-----BEGIN CERTIFICATE-----\n";
    test_support::giveToServedUser(here);  // a page's file, the served user's own
    // Moving into the folder makes each relative path below name a real file, so a refusal cannot
    // come from a missing file.
    ASSERT_EQ(chdir(folder), 0);
    for (const char* path : {"rel/c.pem", "./rel/c.pem", "~/c.pem"}) {
        detail::crypto::PageFile file;
        std::string bytes;
        // Each refusal must come back as Protected with a text naming the path, and must leave the
        // output bytes empty.
        EXPECT_EQ(file.read(path, bytes), detail::crypto::PageFileOutcome::Protected) << path;
        EXPECT_EQ(file.refusal(), "The path " + std::string(path) + " is relative: it does not say which folder it is in");
        EXPECT_EQ(bytes, "");
    }
    detail::crypto::PageFile file;
    std::string bytes;
    // The same file opens by its absolute path and delivers its bytes, which shows the refusals
    // came from the path form alone.
    EXPECT_EQ(file.read(here + "/rel/c.pem", bytes), detail::crypto::PageFileOutcome::Opened);
    EXPECT_EQ(bytes, "-----BEGIN CERTIFICATE-----\n");
    // The old folder is restored before the file and folders are removed, innermost first.
    ASSERT_EQ(chdir(kept), 0);
    ::unlink((here + "/rel/c.pem").c_str());
    ::rmdir((here + "/rel").c_str());
    ::rmdir(folder);
}

// ---- key containers against the soft provider -----------------------------------


namespace {

TEST(KeyContainers, DisplayNamesFamiliesAndTheDefaultPinSetting) {
    // Names come from a lookup keyed by provider type. Type 24 is absent, and the "map::at" text
    // shows the lookup throws std::out_of_range instead of returning empty.
    EXPECT_EQ(csp_display_name(80), L"Crypto-Pro GOST R 34.10-2012 KC1 CSP");
    EXPECT_EQ(csp_display_name(77), L"Infotecs GOST 2012/512 Cryptographic Service Provider");
    try {
        csp_display_name(24);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    // Each pair is a provider type and its expected family; types 24 and 0 give family 0.
    const std::pair<uint32_t, int> families[] = {{2, 1}, {77, 1}, {78, 1}, {75, 2},
                                                 {80, 2}, {81, 2}, {24, 0}, {0, 0}};
    for (const auto& f : families) EXPECT_EQ(csp_family(f.first), f.second) << f.first;
    // The variable is cleared so the built-in default shows, then set to show it overrides that
    // default. It is cleared again at the end so later tests start from the default.
    unsetenv("TANDRIL_DEFAULT_CONTAINER_PIN");
    EXPECT_EQ(DefaultKeyContainerPin(), "907581");
    setenv("TANDRIL_DEFAULT_CONTAINER_PIN", "24680", 1);
    EXPECT_EQ(DefaultKeyContainerPin(), "24680");
    unsetenv("TANDRIL_DEFAULT_CONTAINER_PIN");
}

// Each test gets the soft provider's environment from the base fixture and loads its CAPI library;
// a failed load stops the test in SetUp.
class KeyContainerTest : public softcsp_test::SoftcspTest {
protected:
    void SetUp() override {
        SoftcspTest::SetUp();
        ASSERT_TRUE(LoadCspLibrary(u"" SOFTCSP_DIR "/libcapi20.so"));
    }
    void TearDown() override {
        // The per-thread proxy is released before the base teardown, so no proxy outlives the
        // provider environment.
        ReleaseCryptoProxyForThread();
        SoftcspTest::TearDown();
    }
};

TEST_F(KeyContainerTest, CreateOpenAndExist) {
    CryptoProxy proxy = CryptoProxyForThread();
    ProviderReference provider{L"", 80};
    EXPECT_FALSE(container_exists(proxy, L"made here", provider));
    std::wstring unique;
    // Creating must report the fully qualified name through the out string, with the prefix shown
    // below.
    EXPECT_TRUE(create_key_container(L"made here", unique, kContainerExportable, provider));
    EXPECT_EQ(unique, L"\\\\.\\HDIMAGE\\made here");
    EXPECT_TRUE(container_exists(proxy, L"made here", provider));
    // softcsp-tool sees the new container.
    std::string listed = softcsp_test::run({softcsp_test::toolPath(), "containers", "--type", "80"});
    // The tool's listing is filtered to type 80, the type the container was created with.
    EXPECT_NE(listed.find("made here"), std::string::npos) << listed;
    try {
        // A second create of the same name must throw entry 8 rather than return false.
        create_key_container(L"made here", unique, 0, provider);
        FAIL() << "created twice";
    } catch (const addon_exception::CryptoException& e) {
        EXPECT_EQ(e.entry(), 8);
    }
    // Opening: the existing container, verify-only, and a missing one.
    for (uint32_t flags : {0u, kContainerVerifyOnly, kContainerDefaultPin}) {
        HCRYPTPROV handle = 0;
        // Every flag set must open and give a nonzero handle, which is released at once.
        EXPECT_TRUE(open_key_container(proxy, &handle, provider, L"made here", flags)) << flags;
        EXPECT_NE(handle, 0u);
        proxy.CryptReleaseContext(handle, 0u);
    }
    HCRYPTPROV handle = 0;
    try {
        // A missing container throws entry 9 and a null out pointer throws entry 2; both are
        // exceptions, not false.
        open_key_container(proxy, &handle, provider, L"missing", 0);
        FAIL() << "opened a missing container";
    } catch (const addon_exception::CryptoException& e) {
        EXPECT_EQ(e.entry(), 9);
    }
    try {
        open_key_container(proxy, nullptr, provider, L"made here", 0);
        FAIL() << "no out pointer accepted";
    } catch (const addon_exception::CryptoException& e) {
        EXPECT_EQ(e.entry(), 2);
    }
}

TEST_F(KeyContainerTest, ListContainersGivesEveryContainerUnfiltered) {
    const detail::crypto::provider::Provider provider(u"", 80);
    // No container yet: the provider has no first name to size the enumeration by.
    try {
        detail::crypto::list_containers(provider);
        FAIL() << "listed an empty provider";
    } catch (const addon_exception::CryptoException& e) {
        // The expected entry is 32, an exception rather than an empty list.
        EXPECT_EQ(e.entry(), 32);
    }
    std::wstring unique;
    ASSERT_TRUE(create_key_container(L"first", unique, 0, ProviderReference{L"", 80}));
    ASSERT_TRUE(create_key_container(L"second", unique, 0, ProviderReference{L"", 80}));
    // The result is a JSON object with one member per provider, each holding a "containers" array.
    const std::u16string text = detail::crypto::list_containers(provider);
    std::string utf8;
    // Narrowing each unit to a char is correct only because every name here is ASCII.
    for (char16_t c : text) utf8 += static_cast<char>(c);  // the names here are ASCII
    const nlohmann::json list = nlohmann::json::parse(utf8);
    ASSERT_EQ(list.size(), 1u) << utf8;  // one provider
    const nlohmann::json& containers = list.begin().value()["containers"];
    std::vector<std::string> names;
    for (const auto& c : containers) {
        names.push_back(c["Friendly name"]);
        // Keys without certificates are listed too: nothing is matched or filtered.
        EXPECT_EQ(c["Certificate"], "") << c.dump();
        EXPECT_EQ(c["FQCN"], "\\\\.\\HDIMAGE\\" + names.back()) << c.dump();
    }
    // Names are sorted before the comparison so the check does not depend on enumeration order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
