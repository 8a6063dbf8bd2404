// The token layer's helpers and queries where the component cannot reach
// them: slot addresses, a module kept initialised by someone else, the
// platform configuration file, and the value conversions.

#include <gtest/gtest.h>

#include <fstream>

#include "addin/load_tables.h"
#include "p11.h"
#include "pkcs11/pkcs11_layer.h"
#include "pkcs11/token.h"
#include "tests/library_setting.h"

using namespace detail::pkcs11_wrapper;

namespace {

// Soft token module under SOFTTOKEN_DIR; the fixture initialises the rutoken backend with this
// path, and the tests open the same file directly when they need a second holder of the module.
const std::string kRt = SOFTTOKEN_DIR "/librtpkcs11ecp.so";

// Converts UTF-16 text through player::shared::String so that error and path texts can be compared
// with std::string literals.
std::string Utf8(const std::u16string& s) { return player::shared::String(s).toUtf8(); }

// Builds the JSON settings text without escaping and widens each byte to one char16_t, so type and
// path must be plain ASCII without quotes or backslashes; for example, ("rutoken", "/a.so") gives
// {"type":"rutoken","pkcs11_library_path":"/a.so"}.
std::u16string Settings(const std::string& type, const std::string& path) {
    std::string s = R"({"type":")" + type + R"(","pkcs11_library_path":")" + path + R"("})";
    return std::u16string(s.begin(), s.end());
}

// Each test starts with the library initialised on the rutoken backend. Tests that deinitialise it
// themselves depend on a later deinit_library in TearDown being harmless, as the double call in
// ModuleInitialisedOncePerInit shows.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before init_library loads the module, because ExpectQueriesWork expects
        // exactly the slots rutoken:0 and rutoken:1.
        setenv("SOFTTOKEN_SLOTS", "2", 1);
        ASSERT_TRUE(init_library(Settings("rutoken", kRt), debug::LogCallback()));
    }
    void TearDown() override { deinit_library(debug::LogCallback()); }
    // Scratch directory for call logs, config files and copied modules; path(name) gives a file
    // inside it.
    p11test::TempDir dir;
};

// An address is the exact backend name, one colon and one decimal number. Leading zeros pass
// ("007" gives slot 7). Signs, spaces, an empty or extra field, and a number too large for the
// slot id give 10201. An empty or differently cased name gives 10202. The jacarta backend, which
// this fixture never initialises, gives 10203.
TEST_F(TokenTest, SlotAddresses) {
    struct Case {
        std::string address;
        int error;  // 0: resolves to `slot`
        CK_SLOT_ID slot;
    } cases[] = {
        {"rutoken:1", 0, 1},
        {"rutoken:2:7", 10201, 0},
        {"rutoken:0:0", 10201, 0},
        {"rutoken:1:", 10201, 0},
        {"rutoken:007", 0, 7},
        {"rutoken", 10201, 0},
        {"rutoken:", 10201, 0},
        {"rutoken::3", 10201, 0},
        {"rutoken:x", 10201, 0},
        {"rutoken:-1", 10201, 0},
        {"rutoken: 1", 10201, 0},
        {"rutoken:99999999999999999999", 10201, 0},
        {":2", 10202, 0},
        {"Rutoken:1", 10202, 0},
        {"jacarta:0", 10203, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Preset to 99, a value no success case expects, so a success case passes only if
        // getWraperFor really writes the slot.
        CK_SLOT_ID slot = 99;
        std::string backend;
        try {
            PKCS11Functions* t = getWraperFor(c.address, &slot, &backend);
            // Reaching this point means nothing was thrown, so only the cases with error 0 may get
            // here.
            EXPECT_EQ(c.error, 0);
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(backend, "rutoken");
            // The returned pointer must be the registry's own rutoken function table, not a
            // separate one.
            EXPECT_EQ(t, find_backend(backend_registry(), "rutoken")->functions());
        } catch (const player::Error& e) {
            EXPECT_EQ(e.code(), c.error);
            // The description is the error table's text for the code, then a colon, then the raw
            // address; for example, "rutoken:x" ends in ":rutoken:x".
            EXPECT_EQ(e.description().toUtf8(), Utf8(Pkcs11WrapperErrorTexts.at(c.error)) + ":" + c.address);
            EXPECT_EQ(e.function().toUtf8(), "getWraperFor");
        }
    }
}

// C_Initialize and C_Finalize as the module logged them.
struct Lifecycle {
    int initialised = 0;
    int finalized = 0;
};
// Counts exact whole-line matches; a log that was never written reads as zero of each.
Lifecycle ReadLifecycle(const std::string& path) {
    Lifecycle counted;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        counted.initialised += line == "C_Initialize";
        counted.finalized += line == "C_Finalize";
    }
    return counted;
}

// The slot list must match this JSON text exactly, layout included. The other queries are only
// checked for one expected key each.
void ExpectQueriesWork() {
    EXPECT_EQ(get_slot_list(CK_TRUE, "rutoken", debug::LogCallback()),
              "{\n    \"available slot number\": [\n        \"rutoken:0\",\n        \"rutoken:1\"\n    ]\n}");
    EXPECT_NE(get_token_info("rutoken:1", debug::LogCallback()).find("\"max_pin_len\""), std::string::npos);
    EXPECT_NE(get_slot_info("rutoken:0", debug::LogCallback()).find("\"description\""), std::string::npos);
    EXPECT_NE(get_support_mechanisms("rutoken:1", debug::LogCallback()).find("support_mechanisms"),
              std::string::npos);
}

// The call log is enabled only after SetUp has already initialised the module, so any C_Initialize
// counted here would be a second initialisation.
TEST_F(TokenTest, ModuleInitialisedOncePerInit) {
    std::string calls = dir.path("calls.log");
    setenv("SOFTTOKEN_CALL_LOG", calls.c_str(), 1);
    // With the token absent the query throws a PKCS11Exception, but once the token is back the
    // backend answers normally without being re-initialised.
    setenv("SOFTTOKEN_NO_TOKEN", "1", 1);
    EXPECT_THROW(get_token_info("rutoken:0", debug::LogCallback()), addon_exception::PKCS11Exception);
    unsetenv("SOFTTOKEN_NO_TOKEN");
    ExpectQueriesWork();
    // The same settings again change nothing.
    EXPECT_TRUE(init_library(Settings("rutoken", kRt), debug::LogCallback()));
    Lifecycle counted = ReadLifecycle(calls);
    // Repeating init_library with identical settings neither initialises nor finalises the module
    // again.
    EXPECT_EQ(counted.initialised, 0);
    EXPECT_EQ(counted.finalized, 0);

    // Other settings naming the same module: the backend takes it again as it is, initialised.
    std::u16string other = Settings("rutoken", kRt);
    // Inserts before the closing brace, giving {…,"note":"again"}: the settings text differs but
    // names the same module.
    other.insert(other.size() - 1, u",\"note\":\"again\"");
    EXPECT_TRUE(init_library(other, debug::LogCallback()));
    counted = ReadLifecycle(calls);
    EXPECT_EQ(counted.initialised, 0);
    EXPECT_EQ(counted.finalized, 0);
    ExpectQueriesWork();

    // Deinitialising twice finalises the module only once.
    deinit_library(debug::LogCallback());
    deinit_library(debug::LogCallback());
    counted = ReadLifecycle(calls);
    EXPECT_EQ(counted.initialised, 0);
    EXPECT_EQ(counted.finalized, 1);
    // After deinit, resolving a slot fails with 10203 from the address lookup rather than with a
    // PKCS11 return value.
    try {
        get_token_info("rutoken:0", debug::LogCallback());
        ADD_FAILURE() << "no error";
    } catch (const player::Error& e) {
        EXPECT_EQ(e.code(), 10203);
    }
}

// init_library still logs one C_Initialize of its own, but because another holder initialised the
// module first, deinit_library must not log C_Finalize, and the other holder can still list both
// slots.
TEST_F(TokenTest, ModuleKeptInitialisedBySomeoneElse) {
    deinit_library(debug::LogCallback());
    // The same file opened by the process elsewhere shares the module's state.
    p11test::Module other(kRt);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(p11test::initialize(other), CKR_OK);
    std::string calls = dir.path("calls.log");
    setenv("SOFTTOKEN_CALL_LOG", calls.c_str(), 1);
    ASSERT_TRUE(init_library(Settings("rutoken", kRt), debug::LogCallback()));
    ExpectQueriesWork();
    deinit_library(debug::LogCallback());
    const Lifecycle counted = ReadLifecycle(calls);
    EXPECT_EQ(counted.initialised, 1);
    EXPECT_EQ(counted.finalized, 0);
    // Nobody finalized the owner's module behind its back.
    CK_ULONG count = 0;
    EXPECT_EQ(other->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
}

// A regular file stands where the token home directory should be, so C_Initialize fails.
// init_library must pass on CKR_DEVICE_ERROR, leave the backend state at 0, and must not finalise
// on deinit what it never initialised.
TEST_F(TokenTest, InitialiseFailureRefusesInit) {
    deinit_library(debug::LogCallback());
    // A token home that cannot be made: the module's C_Initialize fails.
    const std::string home = dir.path("home-file");
    std::ofstream(home) << "x";
    setenv("SOFTTOKEN_HOME", home.c_str(), 1);
    std::string calls = dir.path("calls.log");
    setenv("SOFTTOKEN_CALL_LOG", calls.c_str(), 1);
    try {
        init_library(Settings("rutoken", kRt), debug::LogCallback());
        ADD_FAILURE() << "no error";
    } catch (const addon_exception::PKCS11Exception& e) {
        EXPECT_EQ(e.rv(), CKR_DEVICE_ERROR);
    }
    EXPECT_EQ(find_backend(backend_registry(), "rutoken")->state(), 0);
    deinit_library(debug::LogCallback());
    const Lifecycle counted = ReadLifecycle(calls);
    EXPECT_EQ(counted.initialised, 1);
    EXPECT_EQ(counted.finalized, 0);
}

// The non-ASCII folder name makes every path cross UTF-16 and back, and the copied module gives
// the config file an existing candidate outside SOFTTOKEN_DIR.
TEST_F(TokenTest, ConfiguredLibraryPaths) {
    const std::string folder = dir.path("Библиотеки");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const loader_test::LibrarySetting setting(folder);
    const std::string module = folder + "/librtpkcs11ecp.so";
    {
        std::ifstream in(kRt, std::ios::binary);
        std::ofstream out(module, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(module.c_str(), 0755), 0);
    // Writes the text as UTF-16LE, low byte first. bom prepends FF FE; odd appends one stray byte,
    // making the length odd, which get_library_paths rejects.
    auto write = [&](const std::u16string& text, bool bom, bool odd = false) {
        std::ofstream out(dir.path("conf.cfg"), std::ios::binary | std::ios::trunc);
        if (bom) out.write("\xFF\xFE", 2);
        for (char16_t c : text) {
            out.put(static_cast<char>(c & 0xFF));
            out.put(static_cast<char>(c >> 8));
        }
        if (odd) out.put('x');
    };
    std::u16string module16 = player::shared::String(module).toU16String();
    // Three candidates: a missing path, the copy and the original. The result keeps only those
    // that exist, in their listed order, so the expected value is module;kRt, with or without a
    // BOM.
    const std::u16string value = u"/nowhere/lib.so;" + module16 + u";" + player::shared::String(kRt).toU16String();
    for (bool bom : {true, false}) {
        write(u"[main]\nPKCS11LibraryLocation=\"" + value + u"\"\nOther=\"x\"\n", bom);
        EXPECT_EQ(Utf8(get_library_paths(dir.path("conf.cfg"))), module + ";" + kRt);
    }
    write(u"PKCS11LibraryLocation=\"" + module16, true);  // no closing quote: to the end
    EXPECT_EQ(Utf8(get_library_paths(dir.path("conf.cfg"))), module);
    // A file without the PKCS11LibraryLocation key gives an empty result rather than an error.
    write(u"Something=\"else\"", true);
    EXPECT_EQ(get_library_paths(dir.path("conf.cfg")), u"");
    write(u"PKCS11LibraryLocation=\"" + module16 + u"\"", false, true);
    EXPECT_THROW(get_library_paths(dir.path("conf.cfg")), std::runtime_error);
    // An empty file, with no BOM and no characters, throws as well.
    write(u"", false);
    EXPECT_THROW(get_library_paths(dir.path("conf.cfg")), std::runtime_error);
    // No file: the default location, listed only when it is there.
    EXPECT_EQ(Utf8(get_library_paths(dir.path("absent.cfg"))),
              probe_library("/usr/lib/librtpkcs11ecp.so") ? "/usr/lib/librtpkcs11ecp.so" : "");
}

// normalized_text removes every space and ASCII control whitespace character anywhere in the
// field, not only trailing ones. An embedded NUL is kept, and invalid UTF-8 becomes U+FFFD.
TEST(TokenValues, NormalisedTextAndCounts) {
    struct Text {
        std::string field;
        std::string text;
    } texts[] = {
        {"Tandril test token              ", "Tandriltesttoken"},
        {"c4f8865fcd1223d9", "c4f8865fcd1223d9"},
        {"a\tb\nc\vd\fe\rf", "abcdef"},
        {std::string("a\0b  ", 5), std::string("a\0b", 3)},
        // Bytes that are not UTF-8 are shown as U+FFFD: Latin-1, a character cut short by the end
        // of the field, a lone continuation byte; valid characters stay as they are.
        {"h\xf4stile \xd0", "h\xef\xbf\xbdstile\xef\xbf\xbd"},
        {"li\x80" "ar", "li\xef\xbf\xbd" "ar"},
        {"\xd0\xa2\xd0\xbe\xd0\xba\xd0\xb5\xd0\xbd \xd0", "\xd0\xa2\xd0\xbe\xd0\xba\xd0\xb5\xd0\xbd\xef\xbf\xbd"},
    };
    for (const Text& t : texts)
        EXPECT_EQ(normalized_text(reinterpret_cast<const unsigned char*>(t.field.data()), t.field.size()), t.text);
    // CK_UNAVAILABLE_INFORMATION maps to -1. Other values keep their low 32 bits read as signed:
    // 0x80000000 becomes INT32_MIN, and 0x100000005 drops its high word to 5.
    EXPECT_EQ(counted_value(CK_UNAVAILABLE_INFORMATION), -1);
    EXPECT_EQ(counted_value(0), 0);  // CK_EFFECTIVELY_INFINITE
    EXPECT_EQ(counted_value(32), 32);
    EXPECT_EQ(counted_value(0x80000000ul), INT32_MIN);
    EXPECT_EQ(counted_value(0x100000005ul), 5);
    // probe_library asks the system loader by bare name, so the result depends on what the loader
    // can find.
    EXPECT_TRUE(probe_library("libcrypto.so.3"));
    EXPECT_FALSE(probe_library("librtpkcs11ecp.so"));  // not installed for the system loader
    // Backend names are joined with ';', jacarta before rutoken.
    EXPECT_EQ(Utf8(get_supported_backends()), "jacarta;rutoken");
    // "pkcs11" is not a registered backend, so it has no default settings.
    EXPECT_EQ(get_default_backend_settings(u"pkcs11"), u"");
    nlohmann::ordered_json object = {{"type", "rutoken"}, {"pkcs11_library_path", 5}};
    // A non-string path becomes "", and a missing key is appended as "" after the existing keys,
    // even though it is listed first here.
    resolve_library_locations(object, {"openssl_path", "pkcs11_library_path"});
    EXPECT_EQ(object.dump(), R"({"type":"rutoken","pkcs11_library_path":"","openssl_path":""})");
}

}  // namespace
