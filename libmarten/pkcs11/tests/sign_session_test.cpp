// The sign session on the system's libcrypto and the stand-in token engine,
// both opened at run time: a whole start, a second start, each failure with
// what it leaves behind, recovery, and the other shutdowns. Each test runs in
// a process of its own, so OpenSSL's defaults change for that test alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkcs11/pkcs11_layer.h"
#include "pkcs11/sign_session.h"
#include "pkcs11/token_cms.h"

using namespace detail::pkcs11_wrapper;

namespace {

const std::string kEngine = TOKENENGINE_DIR "/librtengine.so.3";

// Builds the settings text with the three keys the good starts use. nlohmann::json keeps object
// keys sorted, so dump() gives the same text for the same inputs; FullStartThenAShortSecondStart
// relies on this when it compares it with s.settings.
std::string Settings(const std::string& crypto, const std::string& engine) {
    return nlohmann::json{{"type", "rutoken"}, {"openssl_path", crypto}, {"openssl_engine_library_path", engine}}
        .dump();
}

class SignSessionTest : public ::testing::Test {
protected:
    // Resets with an empty callback, so nothing is appended to lines. Also clears both engine
    // knobs, which a test that stops on a failed ASSERT may have left set.
    void TearDown() override {
        reset_sign_session({});
        unsetenv("SOFTTOKEN_ENGINE_FAIL_LOAD");
        unsetenv("SOFTTOKEN_ENGINE_GET0_NULL");
    }

    // Clears lines first, so each expectation sees only this start's log. Always passes the
    // process-wide library instances, the only ones open_sign_session accepts (see
    // OnlyTheProcessWideLibrariesAndBothOrNone).
    player::Error open(const std::string& settings) {
        lines.clear();
        return open_sign_session(crypto_library(), engine_library(), settings, log);
    }

    // What the session logged since the last open().
    std::vector<std::string> lines;
    // Records each logged text in order and ignores the message context.
    debug::LogCallback log = [this](const debug::DebugMessageContext&, const std::string& text) {
        lines.push_back(text);
    };
};

// Every progress line carries the "sign session: " prefix, so {"try ssl"} becomes {"sign session:
// try ssl"}.
std::vector<std::string> Prefixed(std::initializer_list<const char*> steps) {
    std::vector<std::string> out;
    for (const char* s : steps) out.push_back(std::string("sign session: ") + s);
    return out;
}

TEST_F(SignSessionTest, FullStartThenAShortSecondStart) {
    const std::string settings = Settings("libcrypto.so.3", kEngine);
    ASSERT_EQ(open(settings).code(), 0);
    EXPECT_EQ(lines, Prefixed({"Session::init", "Session::init 1", "Session::init 2", "Session::init 3",
                               "Session::init 4", "Session::init 5", "Session::init 6", "try ssl",
                               "ssl is operational", "try engine", "engine is operational", "engine is loaded",
                               "got engine", "engine is initialized", "engine set as default"}));
    // A reference to the process-wide state, so the checks after the reset and the restart below
    // read the same object.
    SignSessionState& s = sign_session_state();
    EXPECT_EQ(s.flags, 0x1F);
    EXPECT_NE(s.engine, nullptr);
    EXPECT_EQ(s.settings, settings);
    // "31" is 0x1F written in decimal, the same value as s.flags.
    EXPECT_EQ(engine_library().text("load_state"), "31");
    // The session keeps the very engine object the engine library reports.
    EXPECT_EQ(engine_library().value("engine_obj"), s.engine);
    // The engine's GOST algorithms are now libcrypto's.
    using CipherByName = const void* (*)(const char*);
    // Resolved from the loaded libcrypto itself: a non-null answer for "gost89" shows that the
    // engine's ciphers are registered there.
    EXPECT_NE(s_resolve_as<CipherByName>(crypto_library(), "EVP_get_cipherbyname")("gost89"), nullptr);

    // A second start with the session already up logs only the first two init lines and does no
    // more work.
    ASSERT_EQ(open(settings).code(), 0);
    EXPECT_EQ(lines, Prefixed({"Session::init", "Session::init 1"}));

    // Cleared by hand because reset_sign_session is called directly rather than through open().
    lines.clear();
    reset_sign_session(log);
    // The engine is undone in the reverse order of its start: unregister, finish, unload. The
    // libraries go last. The trailing spaces in two of the lines are part of the expected text.
    EXPECT_EQ(lines, Prefixed({"try unregister engine", "engine unregistered ", "try finish engine",
                               "engine finished ", "try unload engine", "engine unloaded", "try unload libs",
                               "libs unload"}));
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.engine, nullptr);
    EXPECT_TRUE(s.settings.empty());
    EXPECT_FALSE(crypto_library().is_loaded());
    EXPECT_FALSE(engine_library().is_loaded());
    // Up again after the reset, in the same process.
    ASSERT_EQ(open(settings).code(), 0);
    EXPECT_EQ(s.flags, 0x1F);
}

TEST_F(SignSessionTest, FailuresAnswerTheirErrorAndLeaveNothingLoaded) {
    struct Case {
        const char* name;
        std::string settings;
        const char* knob;
        int code;
        std::string description;
        const char* lastStep;   // the last progress line before the failure
    };
    // This path never exists, so the start fails at the engine step.
    const std::string missing = "/nonexistent/librtengine.so.3";
    // The engine copied to a folder the library setting does not list.
    char folder[] = "/tmp/sign-session-XXXXXX";
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder. It returns
    // null on failure.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string unlisted = std::string(folder) + "/librtengine.so.3";
    ASSERT_EQ(std::system(("cp '" + kEngine + "' '" + unlisted + "'").c_str()), 0);
    // Each case sets its env knob only around its own open(). All settings errors answer code 2
    // after "Session::init 6", so the settings are read only after those six lines.
    const Case cases[] = {
        {"engine in an unlisted folder", Settings("libcrypto.so.3", unlisted), nullptr, 10104,
         "Engine библиотека для токена не инициализирована :library is not in a system library folder or a "
         "folder listed in TANDRIL_LIBRARY_DIRS: " + unlisted, "sign session: try engine"},
        {"engine file missing", Settings("libcrypto.so.3", missing), nullptr, 10104,
         "Engine библиотека для токена не инициализирована :", "sign session: try engine"},
        {"crypto library refused", Settings("relative/libcrypto.so.3", kEngine), nullptr, 10105,
         "openssl не инициализирована :", "sign session: try ssl"},
        {"engine load fails", Settings("libcrypto.so.3", kEngine), "SOFTTOKEN_ENGINE_FAIL_LOAD", 10104,
         "Engine библиотека для токена не инициализирована :", "sign session: engine is operational"},
        {"engine not handed out", Settings("libcrypto.so.3", kEngine), "SOFTTOKEN_ENGINE_GET0_NULL", 10104,
         "Engine библиотека для токена не инициализирована :", "sign session: engine is loaded"},
        {"no crypto path", R"({"openssl_engine_library_path":"x"})", nullptr, 2, "unknown error on init",
         "sign session: Session::init 6"},
        {"path not a text", R"({"openssl_path":5,"openssl_engine_library_path":"x"})", nullptr, 2,
         "unknown error on init", "sign session: Session::init 6"},
        {"settings not JSON", "{", nullptr, 2, "unknown error on init", "sign session: Session::init 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The knob is unset right after the open, so the recovery start below runs without it.
        if (c.knob) setenv(c.knob, "1", 1);
        const player::Error e = open(c.settings);
        if (c.knob) unsetenv(c.knob);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.description().toUtf8(), c.description);
        EXPECT_EQ(e.function().toUtf8(), "init");
        // Whatever step failed, the state is cleared and neither library stays loaded.
        EXPECT_EQ(sign_session_state().flags, 0);
        EXPECT_EQ(sign_session_state().engine, nullptr);
        EXPECT_FALSE(crypto_library().is_loaded());
        EXPECT_FALSE(engine_library().is_loaded());
        // The failed step is the last progress line; the reset follows.
        const auto at = std::find(lines.begin(), lines.end(), c.lastStep);
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(std::vector<std::string>(at + 1, lines.end()), Prefixed({"try unload libs", "libs unload"}));
        // Recovered by the next start with good settings.
        EXPECT_EQ(open(Settings("libcrypto.so.3", kEngine)).code(), 0);
        EXPECT_EQ(sign_session_state().flags, 0x1F);
        reset_sign_session({});
    }
    // The temporary folder is removed; the result of the command is not checked.
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

TEST_F(SignSessionTest, ResetUndoesOnlyTheStepsTaken) {
    // The engine loaded but never handed out: nothing to unregister or finish.
    setenv("SOFTTOKEN_ENGINE_GET0_NULL", "1", 1);
    // The result is not checked: with GET0_NULL set, this start fails once the engine is loaded.
    open(Settings("libcrypto.so.3", kEngine));
    // This is safe to take because a failing start always ends with the two unload lines, as the
    // previous test shows.
    const std::vector<std::string> tail(lines.end() - 2, lines.end());
    EXPECT_EQ(tail, Prefixed({"try unload libs", "libs unload"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sign session: try unload engine"), 0);
    // Compare the "31" that a full start leaves.
    EXPECT_EQ(engine_library().text("load_state"), "3");
    // No session at all: only the libraries' lines.
    lines.clear();
    // Even with no session started, the reset still logs the library-unload pair.
    reset_sign_session(log);
    EXPECT_EQ(lines, Prefixed({"try unload libs", "libs unload"}));
    // Without a callback nothing is logged and the reset still happens.
    unsetenv("SOFTTOKEN_ENGINE_GET0_NULL");
    ASSERT_EQ(open(Settings("libcrypto.so.3", kEngine)).code(), 0);
    lines.clear();
    // With an empty callback, the reset still unloads the libraries but logs nothing.
    reset_sign_session({});
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(crypto_library().is_loaded());
}

TEST_F(SignSessionTest, OnlyTheProcessWideLibrariesAndBothOrNone) {
    // A SharedLibrary of its own, not the process-wide one. Each role refuses it with its own
    // description.
    SharedLibrary other;
    player::Error e = open_sign_session(other, engine_library(), Settings("libcrypto.so.3", kEngine), log);
    EXPECT_EQ(e.description().toUtf8(), "Not global ssl instance");
    e = open_sign_session(crypto_library(), other, Settings("libcrypto.so.3", kEngine), log);
    EXPECT_EQ(e.description().toUtf8(), "Not global engine instance");
    // With only the crypto library loaded, the start is refused, and the refusal unloads that
    // library.
    ASSERT_TRUE(crypto_library().load("libcrypto.so.3"));
    e = open(Settings("libcrypto.so.3", kEngine));
    EXPECT_EQ(e.description().toUtf8(), "Libs partially loaded");
    EXPECT_FALSE(crypto_library().is_loaded());
    // Both loaded without a finished start: started again rather than
    // reported up with no engine behind it.
    ASSERT_TRUE(crypto_library().load("libcrypto.so.3"));
    // With both libraries loaded by hand but no start recorded in the flags, open() runs the full
    // start rather than taking the early return.
    ASSERT_TRUE(engine_library().load(kEngine));
    ASSERT_EQ(open(Settings("libcrypto.so.3", kEngine)).code(), 0);
    EXPECT_EQ(sign_session_state().flags, 0x1F);
}

TEST_F(SignSessionTest, ObjectFormAndRecordedTeardown) {
    // The object form takes its own SharedLibrary pair rather than the process-wide instances.
    SharedLibrary crypto, engine;
    {
        SignSession session(crypto, engine, Settings("libcrypto.so.3", kEngine), log);
        ASSERT_TRUE(session.start());
        EXPECT_EQ(session.flags(), 0x1F);
        EXPECT_TRUE(session.start());  // both loaded: nothing more to do
        lines.clear();
        // done() logs a different sequence from reset_sign_session. Its texts must match exactly
        // as written here, spellings included.
        session.done();
        EXPECT_EQ(session.error().code(), 0);
        EXPECT_EQ(lines, Prefixed({"try unregister engine", "engine unregistred", "engine finished",
                                   "engine unloaded", "engine is shotdown", "try cleanup ssl", "ssl cleaned",
                                   "ssl is shotdown"}));
        EXPECT_FALSE(crypto.is_loaded());
    }
    {
        // In the object form too, a failed engine step unloads the crypto library again.
        SignSession session(crypto, engine, Settings("libcrypto.so.3", "/nonexistent/e.so"), log);
        EXPECT_FALSE(session.start());
        EXPECT_EQ(session.error().code(), 10104);
        EXPECT_FALSE(crypto.is_loaded());
    }
    // The process-wide session torn down from what it recorded.
    ASSERT_EQ(open(Settings("libcrypto.so.3", kEngine)).code(), 0);
    lines.clear();
    // Works from what the process-wide session recorded. It logs only the engine lines, yet both
    // libraries end up unloaded.
    EXPECT_TRUE(teardown_recorded_session(log));
    EXPECT_EQ(lines, Prefixed({"try unregister engine", "engine unregistred", "engine finished",
                               "engine unloaded"}));
    EXPECT_FALSE(crypto_library().is_loaded());
    EXPECT_FALSE(engine_library().is_loaded());
    // Returns false once there is nothing loaded to clean up.
    EXPECT_FALSE(cleanup_crypto_library());  // nothing loaded any more
}

TEST(CmsPieces, PemFramesAndCertificateText) {
    EXPECT_EQ(wrap_cms_pem("QUJD"), "-----BEGIN CMS-----\nQUJD\n-----END CMS-----\n");
    // Text that already holds the begin marker is returned unchanged rather than wrapped twice.
    EXPECT_EQ(wrap_cms_pem("x-----BEGIN CMS-----\nQUJD"), "x-----BEGIN CMS-----\nQUJD");
    EXPECT_EQ(wrap_certificate_pem("QUJD"), "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
    // The markers and their line feeds go; the inner line feed stays.
    EXPECT_EQ(strip_certificate_pem("-----BEGIN CERTIFICATE-----\nQU\nJD\n-----END CERTIFICATE-----\n"),
              "QU\nJD");
    // Only the exact markers go: CR LF framing stays.
    EXPECT_EQ(strip_cms_pem("-----BEGIN CMS-----\r\nQUJD\r\n-----END CMS-----\r\n"),
              "-----BEGIN CMS-----\r\nQUJD\r\n-----END CMS-----\r\n");

    struct Case {
        std::string text;
        const char* refusal;  // null: accepted as "ABC"
    };
    // "QUJD" is the base64 of "ABC". The refusals cover an inner line feed, a trailing space, and
    // a length of 3 that is not a multiple of 4.
    const Case cases[] = {
        {"QUJD", nullptr},
        {"-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n", nullptr},
        {"", "certificate is empty"},
        {"-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n", "certificate is empty"},
        {"QU\nJD", "certificate is not one line of base64"},
        {"QUJD ", "certificate is not one line of base64"},
        {"QUJ", "certificate is not one line of base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.refusal) {
            std::string base64;
            // The out-parameter receives the base64 with any PEM framing removed.
            EXPECT_EQ(strict_certificate_der(c.text, &base64), "ABC");
            EXPECT_EQ(base64, "QUJD");
            continue;
        }
        // Each refusal is a std::invalid_argument carrying the exact message.
        try {
            strict_certificate_der(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
    }
}

TEST(CmsPieces, RecipientListsAndSignerOutput) {
    using List = std::vector<std::string>;
    // An array keeps its order. An object yields its values in key order, here "a" before "b". A
    // single string gives one certificate; null and [] give none.
    EXPECT_EQ(recipient_certificates(R"(["p", "q"])"), (List{"p", "q"}));
    EXPECT_EQ(recipient_certificates(R"({"b": "second", "a": "first"})"), (List{"first", "second"}));
    EXPECT_EQ(recipient_certificates(R"("one")"), (List{"one"}));
    EXPECT_EQ(recipient_certificates("null"), List{});
    EXPECT_EQ(recipient_certificates("[]"), List{});
    // Anything but strings is a json type_error, and an unclosed array is a parse_error.
    for (const char* bad : {"[1]", "5", "true", R"({"a": null})"})
        EXPECT_THROW(recipient_certificates(bad), nlohmann::json::type_error) << bad;
    EXPECT_THROW(recipient_certificates("[\"x\""), nlohmann::json::parse_error);
    // A name given twice would leave all but the last of its certificates out; the same name in
    // two objects, or a name equal to a value, is no repetition.
    for (const char* twice : {R"({"x": "A", "x": "B"})", R"({"x": "A", "y": "C", "x": "A"})",
                              R"({"\u0078": "A", "x": "B"})"}) {
        try {
            recipient_certificates(twice);
            ADD_FAILURE() << "accepted " << twice;
        } catch (const player::Error& e) {
            EXPECT_EQ(e.code(), 2) << twice;
            EXPECT_EQ(e.description().toUtf8(), "recipient named twice") << twice;
        }
    }
    EXPECT_EQ(recipient_certificates(R"({"x": "x", "y": "A"})"), (List{"x", "A"}));
    // Objects inside an array fail as a type_error before any name check, since array elements
    // must be strings.
    EXPECT_THROW(recipient_certificates(R"([{"x": "A"}, {"x": "B"}])"), nlohmann::json::type_error);

    EXPECT_EQ(signer_list_json({}), "[]");
    // The output is compact JSON: a line feed is escaped, and Cyrillic stays raw UTF-8. A byte
    // that is not UTF-8 makes dump() throw a type_error.
    EXPECT_EQ(signer_list_json({"a\nb", "Ж"}), "[\"a\\nb\",\"Ж\"]");
    EXPECT_THROW(signer_list_json({"\xff"}), nlohmann::json::type_error);
}

}  // namespace
