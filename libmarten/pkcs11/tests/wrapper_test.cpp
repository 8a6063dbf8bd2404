// The wrapper against the soft token's two modules: loading and symbols,
// the function table, backends, the session guard's calls as the module's
// call log records them, errors and mechanism names.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "p11.h"
#include "pkcs11/pkcs11_layer.h"
#include "addin/load_tables.h"
#include "pkcs11/pkcs11_wrapper.h"

using namespace detail::pkcs11_wrapper;

namespace {

// The two soft token modules: the rutoken backend's and the one loaded through JacartaBackend.
const std::string kRt = SOFTTOKEN_DIR "/librtpkcs11ecp.so";
const std::string kJc = SOFTTOKEN_DIR "/libjcPKCS11-2.so";

// Widens each byte to one char16_t, which keeps the text intact only for ASCII paths.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Utf8(const std::u16string& s) { return player::shared::String(s).toUtf8(); }

// Returns every line of the file; a missing file gives an empty vector.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

// Only a scratch directory; unlike TokenTest, no backend is initialised.
class WrapperTest : public ::testing::Test {
protected:
    p11test::TempDir dir;
};

TEST_F(WrapperTest, SharedLibraryLoadRules) {
    SharedLibrary lib;
    // With no path remembered yet, an empty path fails with its own message.
    EXPECT_FALSE(lib.load(""));
    EXPECT_EQ(lib.last_error().description().toUtf8(), "library path not specified");
    EXPECT_FALSE(lib.is_loaded());
    EXPECT_EQ(lib.symbol("C_Initialize"), nullptr);

    const std::string missing = dir.path("missing.so");
    // A failed load still remembers the path, and its error text names the file.
    EXPECT_FALSE(lib.load(missing));
    EXPECT_NE(lib.last_error().description().toUtf8().find("missing.so"), std::string::npos);
    EXPECT_EQ(lib.path(), missing);

    SharedLibrary rt;
    ASSERT_TRUE(rt.load(kRt));
    EXPECT_TRUE(rt.load(kRt));  // the same path again: nothing changes
    // While a library is loaded, both a different path and an empty path are refused with the same
    // message, and the loaded one stays.
    for (const std::string& other : {kJc, std::string()}) {
        EXPECT_FALSE(rt.load(other));
        EXPECT_EQ(rt.last_error().description().toUtf8(), "need to unload currently loaded library first");
    }
    lib.set_last_error(rt.last_error());  // the error is replaced, not added to
    EXPECT_EQ(lib.last_error().description().toUtf8(), "need to unload currently loaded library first");
    void* init = rt.symbol("C_Initialize");
    EXPECT_NE(init, nullptr);
    // Looking up the same symbol twice gives the same address.
    EXPECT_EQ(rt.symbol("C_Initialize"), init);
    EXPECT_EQ(rt.symbol("no_such_function"), nullptr);
    // s_resolve_as turns a missing symbol into player::Error code 2 naming the symbol and itself
    // as the function.
    try {
        s_resolve_as<void (*)()>(rt, "no_such_function");
        FAIL() << "no error";
    } catch (const player::Error& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.description().toUtf8(), "function not found in library no_such_function");
        EXPECT_EQ(e.function().toUtf8(), "s_resolve_as");
    }
    EXPECT_TRUE(rt.unload());
    EXPECT_EQ(rt.symbol("C_Initialize"), nullptr);
    EXPECT_TRUE(rt.load(""));  // the remembered path opens again

    int marker = 0;
    // set_value and set_text return the previous value: null or "" the first time, then "2" when
    // "10" replaces it.
    EXPECT_EQ(rt.set_value("engine_obj", &marker), nullptr);
    EXPECT_EQ(rt.value("engine_obj"), &marker);
    EXPECT_EQ(rt.set_text("load_state", "2"), "");
    EXPECT_EQ(rt.set_text("load_state", "10"), "2");
    rt.unload();
    EXPECT_EQ(rt.text("load_state"), "10");  // named values outlive the handle
}

TEST_F(WrapperTest, LocationsThatAreNeverOpened) {
    const std::string writable = dir.path("librtpkcs11ecp.so");
    {
        std::ifstream in(kRt, std::ios::binary);
        std::ofstream out(writable, std::ios::binary);
        out << in.rdbuf();
    }
    // chmod 0775 makes the copy group-writable, which the case list expects to be refused even
    // though its contents equal kRt.
    ASSERT_EQ(chmod(writable.c_str(), 0775), 0);
    struct Case {
        std::string location;
        bool refused;
    } cases[] = {
        {"", true},
        {"librtpkcs11ecp.so", false},   // a default name goes to the system loader
        {"libsofthsm2.so", true},       // any other bare name does not
        {"./librtpkcs11ecp.so", true},  // nor a relative path
        {writable, true},               // group-writable
        {kRt, false},
        {dir.path("missing.so"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(!library_location_refusal(c.location).empty(), c.refused);
        // A refused location must stop both load_functions and SharedLibrary::load before any
        // handle exists.
        if (c.refused) {
            PKCS11Functions table;
            EXPECT_FALSE(load_functions(table, U16(c.location)));
            EXPECT_EQ(table.module.handle(), nullptr);
            SharedLibrary lib;
            EXPECT_FALSE(lib.load(c.location));
            EXPECT_FALSE(lib.is_loaded());
        }
    }
}

TEST_F(WrapperTest, FunctionTableNeedsEveryEntryPoint) {
    PKCS11Functions rt;
    ASSERT_TRUE(load_functions(rt, U16(kRt)));
    EXPECT_NE(rt.function_list, nullptr);
    EXPECT_NE(rt.create_csr, nullptr);
    void* handle = rt.module.handle();
    EXPECT_TRUE(ensure_functions(rt, u""));  // loaded, no path: untouched
    EXPECT_EQ(rt.module.handle(), handle);
    // close_functions releases the module handle of the table.
    close_functions(rt);
    EXPECT_EQ(rt.module.handle(), nullptr);

    // The other personality offers only the fallback vendor names.
    PKCS11Functions jc;
    ASSERT_TRUE(load_functions(jc, U16(kJc)));
    EXPECT_NE(jc.free_buffer, nullptr);
    close_functions(jc);

    // For each entry point, the soft token hides both its name and its fallback. The whole load
    // must then fail and leave no handle, because any single missing entry point fails the table.
    for (const EntryName& entry : entry_point_names()) {
        SCOPED_TRACE(entry.name);
        std::string dropped = entry.name;
        if (entry.fallback) dropped += std::string(",") + entry.fallback;
        setenv("SOFTTOKEN_DROP_SYMBOLS", dropped.c_str(), 1);
        PKCS11Functions table;
        EXPECT_FALSE(load_functions(table, U16(kRt)));
        EXPECT_EQ(table.module.handle(), nullptr);
    }
    unsetenv("SOFTTOKEN_DROP_SYMBOLS");
    // A failing C_GetFunctionList also fails the load and leaves no handle.
    setenv("SOFTTOKEN_FAIL_GET_FUNCTION_LIST", "1", 1);
    PKCS11Functions table;
    EXPECT_FALSE(load_functions(table, U16(kRt)));
    EXPECT_EQ(table.module.handle(), nullptr);
}

TEST_F(WrapperTest, BackendInitFromSettings) {
    RutokenBackend rt;
    // A fresh backend has state 0, no PKCS11 library, an openssl library object that is not
    // loaded, and can be deinitialised anyway.
    EXPECT_EQ(rt.state(), 0);
    EXPECT_EQ(rt.resolve(pkcs11_library), nullptr);
    EXPECT_FALSE(rt.resolve(openssl)->is_loaded());
    EXPECT_EQ(rt.functions(), rt.functions());
    EXPECT_TRUE(rt.deinit());

    // Whitespace around the path, including a JSON \n, is trimmed. A blank path or any type other
    // than the exact lowercase "rutoken" gives 0. The other module's file is accepted when the
    // type is "rutoken".
    struct Case {
        std::string settings;
        int state;
    } cases[] = {
        {R"({"type":"rutoken","pkcs11_library_path":"  )" + kRt + R"(\n"})", 0x11},
        {R"({"type":"rutoken","pkcs11_library_path":" \t "})", 0},
        {R"({"type":"jacarta","pkcs11_library_path":")" + kRt + R"("})", 0},
        {R"({"type":"RUTOKEN","pkcs11_library_path":")" + kRt + R"("})", 0},
        {R"({"type":"rutoken","pkcs11_library_path":")" + kJc + R"("})", 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Deinitialise before each case so every init starts unloaded, and state 0 must coincide
        // with having no module handle.
        rt.deinit();
        rt.set_settings(c.settings);
        EXPECT_EQ(rt.init(), c.state);
        EXPECT_EQ(rt.functions()->module.handle() != nullptr, c.state != 0);
    }
    EXPECT_TRUE(rt.resolve(pkcs11_library)->is_loaded());
    EXPECT_TRUE(rt.deinit());
    EXPECT_EQ(rt.state(), 0);
    EXPECT_FALSE(rt.resolve(pkcs11_library)->is_loaded());

    // A missing "type" or path reads as JSON null, so converting it to a string throws nlohmann
    // type_error 302 out of init.
    for (const char* bad : {R"({"pkcs11_library_path":"x"})", R"({"type":"rutoken"})"}) {
        rt.set_settings(bad);
        try {
            rt.init();
            FAIL() << bad;
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_EQ(e.id, 302);
            EXPECT_NE(std::string(e.what()).find("type must be string, but is null"), std::string::npos);
        }
    }
    // A top-level array also throws, and state stays 0.
    rt.set_settings("[1]");
    EXPECT_THROW(rt.init(), nlohmann::json::type_error);
    EXPECT_EQ(rt.state(), 0);

    JacartaBackend jc;
    jc.set_settings(R"({"type":"jacarta","pkcs11_library_path":")" + kJc + R"("})");
    EXPECT_EQ(jc.init(), 0x01);  // registered, but the bit is the other kind's
    EXPECT_NE(jc.resolve(pkcs11_library), nullptr);
    // JacartaBackend has no openssl library at all, whereas RutokenBackend returns an unloaded
    // one.
    EXPECT_EQ(jc.resolve(openssl), nullptr);
    void* table = jc.functions()->module.handle();
    EXPECT_EQ(jc.init(), 0x01);  // same settings: nothing reloaded
    EXPECT_EQ(jc.functions()->module.handle(), table);
    // Other settings re-initialise instead of keeping the old module.
    const std::string other = R"({"type":"jacarta","pkcs11_library_path":" )" + kJc + R"("})";
    jc.set_settings(other);
    // Only a leading space differs, yet the new text reloads the module and still gives 0x01.
    EXPECT_EQ(jc.init(), 0x01);
    // Refused settings leave the backend as it was: its module, its state, its settings.
    for (const std::string& refused : {std::string(R"({"type":"jacarta","pkcs11_library_path":""})"),
                                       std::string(R"({"type":"jacarta","pkcs11_library_path":"/no/such.so"})"),
                                       std::string(R"({"type":"rutoken","pkcs11_library_path":")") + kJc + "\"}"}) {
        SCOPED_TRACE(refused);
        jc.set_settings(refused);
        // init reports 0 for the refused attempt while state() keeps the earlier 0x01, so callers
        // must read state() to see what is loaded.
        EXPECT_EQ(jc.init(), 0);
        EXPECT_EQ(jc.state(), 0x01);
        EXPECT_EQ(jc.settings(), other);
        EXPECT_NE(jc.functions()->module.handle(), nullptr);
    }
    // Settings that throw, a non-string path or unparsable JSON, also leave the state and settings
    // as they were.
    for (const std::string& refused : {std::string(R"({"type":"jacarta","pkcs11_library_path":5})"),
                                       std::string("{")}) {
        SCOPED_TRACE(refused);
        jc.set_settings(refused);
        EXPECT_ANY_THROW(jc.init());
        EXPECT_EQ(jc.state(), 0x01);
        EXPECT_EQ(jc.settings(), other);
    }
    EXPECT_TRUE(jc.deinit());
    EXPECT_EQ(jc.functions()->module.handle(), nullptr);
}

TEST_F(WrapperTest, RegistryHoldsBothKinds) {
    // backend_registry returns the same object on every call. Names are listed jacarta then
    // rutoken, and lookup is by exact name only.
    BackendRegistry& registry = backend_registry();
    EXPECT_EQ(&registry, &backend_registry());
    EXPECT_EQ(registry_names(registry), (std::vector<std::string>{"jacarta", "rutoken"}));
    EXPECT_EQ(find_backend(registry, "pkcs11"), nullptr);
    EXPECT_EQ(find_backend(registry, "Rutoken"), nullptr);
    EXPECT_EQ(find_backend(registry, "rutoken")->type_name(), "rutoken");
    EXPECT_EQ(nlohmann::ordered_json::parse(find_backend(registry, "jacarta")->default_settings()).begin().key(),
              "type");
}

// The guard on a module its backend keeps initialised: what it calls is read
// from the module's own call log.
class GuardTest : public WrapperTest {
protected:
    // The token is prepared through a separate module object first. The table under test is then
    // loaded and initialised, and the call log is enabled last, so the log holds only what the
    // tests do after SetUp.
    void SetUp() override {
        setenv("SOFTTOKEN_SLOTS", "1", 1);
        {
            p11test::Module m(kRt);
            ASSERT_TRUE(m.ok());
            p11test::initialize(m);
            p11test::setUpToken(m);
        }
        ASSERT_TRUE(load_functions(table, U16(kRt)));
        ASSERT_EQ(table.initialize(module_init_args()), CKR_OK);
        log = dir.path("calls.log");
        setenv("SOFTTOKEN_CALL_LOG", log.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SOFTTOKEN_CALL_LOG");
        table.finalize(nullptr);
        close_functions(table);
    }
    // Filters the log down to lifecycle and session calls so that the guard's other traffic does
    // not affect the comparisons.
    std::vector<std::string> calls() {
        std::vector<std::string> lines = ReadLines(log);
        // Only what the guard itself calls.
        std::vector<std::string> kept;
        for (const std::string& l : lines)
            if (l == "C_Initialize" || l == "C_OpenSession" || l == "C_Login" || l == "C_Logout" ||
                l == "C_CloseSession" || l == "C_Finalize")
                kept.push_back(l);
        return kept;
    }
    PKCS11Functions table;
    std::string log;
};

TEST_F(GuardTest, CallOrder) {
    {
        // When the guard goes out of scope it logs out before closing the session.
        PKCS11Session guard(&table);
        ASSERT_EQ(guard.open_session(0, CKF_SERIAL_SESSION | CKF_RW_SESSION), CKR_OK);
        ASSERT_EQ(guard.login(CKU_USER, p11test::kPin), CKR_OK);
        EXPECT_NE(guard.handle(), 0u);
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"}));
    unlink(log.c_str());

    // The failed login is still logged, no C_Logout is ever issued, and the session is closed
    // once.
    setenv("SOFTTOKEN_FAIL_LOGIN", "1", 1);
    {
        PKCS11Session guard(&table);
        ASSERT_EQ(guard.open_session(0, CKF_SERIAL_SESSION), CKR_OK);
        EXPECT_EQ(guard.login(CKU_USER, p11test::kPin), CKR_DEVICE_ERROR);
        EXPECT_EQ(guard.close(), CKR_GENERAL_ERROR);  // not logged in: nothing called
    }
    unsetenv("SOFTTOKEN_FAIL_LOGIN");
    EXPECT_EQ(calls(), (std::vector<std::string>{"C_OpenSession", "C_Login", "C_CloseSession"}));
    unlink(log.c_str());

    {
        // Explicit close, then the scope ends: nothing is called twice.
        PKCS11Session guard(&table);
        ASSERT_EQ(guard.open_session(0, CKF_SERIAL_SESSION), CKR_OK);
        ASSERT_EQ(guard.login(CKU_USER, p11test::kPin), CKR_OK);
        EXPECT_EQ(guard.close(), CKR_OK);
    }
    // The destructor after an explicit close adds nothing: one C_Logout and one C_CloseSession in
    // total.
    EXPECT_EQ(calls(), (std::vector<std::string>{"C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"}));
    // The module is still initialised for its backend.
    CK_ULONG count = 0;
    // The guard never calls C_Finalize, so the table still answers for its backend.
    EXPECT_EQ(table.get_slot_list(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(GuardTest, NothingOpensOnAFinalizedModule) {
    ASSERT_EQ(table.finalize(nullptr), CKR_OK);
    unlink(log.c_str());
    {
        PKCS11Session guard(&table);
        // The module's CKR_CRYPTOKI_NOT_INITIALIZED is passed through. Login without a session
        // returns CKR_GENERAL_ERROR without calling the module, and the destructor calls nothing.
        EXPECT_EQ(guard.open_session(0, CKF_SERIAL_SESSION), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(guard.login(CKU_USER, p11test::kPin), CKR_GENERAL_ERROR);
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"C_OpenSession"}));
    ASSERT_EQ(table.initialize(module_init_args()), CKR_OK);  // for TearDown
}

TEST(WrapperTables, ErrorsAndMessages) {
    struct Case {
        int code;
        const char* detail;
        const char* description;
    } cases[] = {
        {10201, "x", "Неверный слот :x"},
        {10105, "", "openssl не инициализирована :"},
        {10603, "", "Не удалось поместить подпись в выходной буфер :"},
        {10602, "y", "Не удалось прочитать сертификат из буфера:y"},
        {10700, "x", ":x"},
    };
    // The description is the table text for the code, then a colon, then the detail. 10700 gives
    // only the colon and the detail.
    for (const Case& c : cases) {
        player::Error e = make_wrapper_error(c.code, player::shared::String(c.detail),
                                             player::shared::String(), player::shared::String("f"), 7);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.description().toUtf8(), c.description);
        EXPECT_NE(e.toText().toUtf8().find("[128,"), std::string::npos);
    }
    // A default-constructed Error counts as success; one with code 2 does not.
    EXPECT_TRUE(is_success(player::Error()));
    EXPECT_FALSE(is_success(player::Error(0, 2, player::shared::String("x"))));

    using addon_exception::PKCS11Exception;
    using addon_exception::TokenException;
    struct Message {
        uint64_t rv;
        const char* text;
        const char* code_text;
    } messages[] = {
        {CKR_OK, "Success", "0"},
        {CKR_PIN_INCORRECT, "Функции передан PIN-код, который не соответствует тому, который сохранен на токене.",
         "160"},
        {0x1B, "PKCS11 unknown exception", "27"},
        {CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED", "2147483648"},
        {0x80000001, "PKCS11 unknown exception", "2147483649"},
        {CKR_KEY_UNEXTRACTABLE, "Невозможно зашифровать ключ.", "106"},
        {CKR_SIGNATURE_INVALID, " Неверное значение ЭЦП.", "192"},
    };
    // The caption is always "PKCS11", and code_text is the decimal rv, for example 0x80000001
    // gives "2147483649". Values outside the table read "PKCS11 unknown exception", and table
    // texts are kept as stored, including a leading space.
    for (const Message& m : messages) {
        PKCS11Exception e(m.rv, 0);
        EXPECT_EQ(Utf8(e.caption()), "PKCS11");
        EXPECT_EQ(Utf8(e.text()), m.text);
        EXPECT_EQ(Utf8(e.code_text()), m.code_text);
        EXPECT_TRUE(e.details().empty());
    }
    // Values without a translation read as their own constant's name.
    const std::pair<uint64_t, const char*> named[] = {
        {0x1, "CKR_CANCEL"}, {0x8, "CKR_NO_EVENT"}, {0x9, "CKR_NEED_TO_CREATE_THREADS"},
        {0x50, "CKR_FUNCTION_CANCELED"}, {0x51, "CKR_FUNCTION_NOT_PARALLEL"}, {0x64, "CKR_KEY_NOT_NEEDED"},
        {0x65, "CKR_KEY_CHANGED"}, {0x66, "CKR_KEY_NEEDED"}, {0x67, "CKR_KEY_INDIGESTIBLE"},
        {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"}, {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
        {0xE2, "CKR_TOKEN_WRITE_PROTECTED"}, {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
        {0x160, "CKR_SAVED_STATE_INVALID"}, {0x170, "CKR_INFORMATION_SENSITIVE"},
        {0x180, "CKR_STATE_UNSAVEABLE"}, {0x1A0, "CKR_MUTEX_BAD"}, {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
        {0x80000000, "CKR_VENDOR_DEFINED"}};
    // These codes have no translated text, so the exception text is the constant's own name.
    for (const auto& [rv, name] : named) EXPECT_EQ(Utf8(PKCS11Exception(rv).text()), name);
    // Fixes the table size, so adding or removing an entry means updating this count.
    EXPECT_EQ(Pkcs11ExceptionTexts.size(), 86u);
    // Formatted as "[pkcs11:<decimal rv>] <text>\n"; CKR_DEVICE_ERROR is 0x30, hence 48.
    EXPECT_EQ(Utf8(format_pkcs11_error(PKCS11Exception(CKR_DEVICE_ERROR))),
              "[pkcs11:48] Ошибка при обращении к токену или слоту.\n");
    EXPECT_EQ(Utf8(TokenException(0, 0).text()), "nope");
    EXPECT_EQ(Utf8(TokenException(13, 0).text()), "Token detail unknown exception");
    EXPECT_EQ(Utf8(TokenException(12, 0).code_text()), "12");
    // TokenException uses the same prefix with its own code and its own text table.
    EXPECT_EQ(Utf8(format_pkcs11_error(TokenException(7, 0))), "[pkcs11:7] Ошибка поиска объекта на токене.\n");
}

TEST(WrapperTables, MechanismNamesAndFlags) {
    // Names come back exactly as stored in MechanismNames, padding included: CKM_RSA_PKCS is 12
    // characters plus 17 spaces. An unknown value gives "Unknown type".
    EXPECT_EQ(mechanism_name(0x1), "CKM_RSA_PKCS" + std::string(17, ' '));
    EXPECT_EQ(mechanism_name(0x1210), MechanismNames.at(0x1210));
    EXPECT_EQ(mechanism_name(0x1B), "Unknown type");
    EXPECT_EQ(mechanism_type("CKM_GOSTR3411"), 0x1210u);
    // The unpadded RSA name is not found, and a failed lookup returns all bits set.
    EXPECT_EQ(mechanism_type("CKM_RSA_PKCS"), ~uint64_t(0));
    EXPECT_EQ(mechanism_type("CKM_KDF_TREE_GOSTR3411_2012_256"), 0xD4321028u);
    // Named flag bits are joined with ',', lowest bit first, and unnamed bits such as 0x400 are
    // dropped. The field-type names keep their trailing spaces.
    struct Case {
        uint64_t flags;
        const char* text;
    } cases[] = {
        {0x801, "Hardware,Sign"},
        {0x400, ""},
        {0, ""},
        {0x300000, "F(P) ,F(2^M) "},
        {0x2000000 | 0x10000, "Generate key pair,CKF_EC_COMPRESS"},
    };
    for (const Case& c : cases) EXPECT_EQ(mechanism_flags_text(c.flags), c.text) << c.flags;
    EXPECT_EQ(split("x:y:z", ':').size(), 3u);
    // Empty middle fields are kept, but a trailing empty field is dropped: ":" gives one empty
    // field, "rutoken:" only "rutoken", and "" nothing.
    EXPECT_EQ(split("a::b", ':'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split(":", ':'), (std::vector<std::string>{""}));
    EXPECT_EQ(split("rutoken:", ':'), (std::vector<std::string>{"rutoken"}));
    EXPECT_TRUE(split("", ':').empty());
}

}  // namespace
