/*
 * Brings up and takes down a signing setup built on two libraries opened at run time: OpenSSL's
 * libcrypto and a token vendor's engine library. startSteps runs the sequence of library loads,
 * crypto init, engine load, engine fetch, ENGINE_init and ENGINE_set_default, setting one
 * SignSessionFlag bit per finished step, and undoEngineSteps reverses the engine steps from those
 * bits. Session::init drives this for the process-wide record on the process-wide libraries and
 * hands any failure to reset_sign_session, while SignSession runs the same steps on libraries of
 * its own. The engine library also carries the bits as the text "load_state" and the engine object
 * as "engine_obj", which teardown_recorded_session reads back to undo a session it did not start.
 */
#include "pkcs11/sign_session.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "pkcs11/pkcs11_layer.h"

namespace detail {
namespace pkcs11_wrapper {

namespace {

// OpenSSL and engine entry points, typed as their libraries publish them.
using InitCryptoFn = int (*)(uint64_t, const void*);
using EngineFn = int (*)(void*);
using EngineDefaultFn = int (*)(void*, unsigned int);
using EngineVoidFn = void (*)(void*);
using LoadEngineFn = int (*)();
using Get0EngineFn = void* (*)();
using VoidFn = void (*)();

void logLine(const debug::LogCallback& log, const char* text) {
    if (log) debug::MessageBuilder(log) << text;
}

// Program errors with code 2 and "init" as the function, carrying the source line for the log.
player::Error initError(const char* text, int line) {
    return player::Error(player::ErrorKindProgram, 2, player::shared::String(text),
                         player::shared::String(__FILE__), player::shared::String("init"), line);
}

// Numbered wrapper errors; the detail is the loader's refusal text where one is passed, otherwise
// empty.
[[noreturn]] void wrapperError(int code, int line, const std::string& detail = std::string()) {
    throw make_wrapper_error(code, player::shared::String(detail), player::shared::String(),
                             player::shared::String("init"), line);
}

// Kept as decimal text on the engine library so teardown_recorded_session can parse it back; after
// ENGINE_init the bits are 0x01|0x02|0x04|0x08 = 15, stored as "15".
void recordState(SharedLibrary& engine, int flags) { engine.set_text("load_state", std::to_string(flags)); }

// Loads both libraries and brings the engine up, adding a bit to `flags`
// after each step. Throws what fails.
void startSteps(SharedLibrary& crypto, SharedLibrary& engine, const std::string& settings, int& flags,
                void*& handle, const debug::LogCallback& log, bool assignFirstFlag) {
    // Parse errors and a missing or non-string member throw nlohmann exceptions, not
    // player::Error, so the callers' catch-all reports them as "unknown error on init".
    const nlohmann::json document = nlohmann::json::parse(settings, nullptr, true, false);
    const std::string cryptoPath = document.at("openssl_path").get<std::string>();
    const std::string enginePath = document.at("openssl_engine_library_path").get<std::string>();
    logLine(log, "sign session: try ssl");
    // A library refused only for its folder says which setting would let it in.
    if (!crypto.load(cryptoPath)) wrapperError(10105, __LINE__, crypto.refusal_told());
    logLine(log, "sign session: ssl is operational");
    logLine(log, "sign session: try engine");
    if (!engine.load(enginePath)) wrapperError(10104, __LINE__, engine.refusal_told());
    logLine(log, "sign session: engine is operational");
    // OPENSSL_init_crypto answers 0 on failure.
    if (!s_resolve_as<InitCryptoFn>(crypto, "OPENSSL_init_crypto")(kSignSessionInitOptions, nullptr))
        throw initError("failed init crypto library", __LINE__);
    // Session::init starts its bits over here, so nothing from an earlier attempt survives;
    // SignSession keeps the bits it already had.
    flags = assignFirstFlag ? kCryptoInitialised : (flags | kCryptoInitialised);
    // The engine library's loader counts as done only when it answers exactly 1.
    if (s_resolve_as<LoadEngineFn>(engine, "rt_eng_load_engine")() != 1) wrapperError(10104, __LINE__);
    flags |= kEngineLoaded;
    recordState(engine, flags);
    logLine(log, "sign session: engine is loaded");
    void* e = s_resolve_as<Get0EngineFn>(engine, "rt_eng_get0_engine")();
    if (!e) wrapperError(10104, __LINE__);
    flags |= kEngineHeld;
    engine.set_value("engine_obj", e);
    // The engine object is stored on the library and given to the caller, so it can be undone
    // through the record or through the caller's handle.
    handle = e;
    logLine(log, "sign session: got engine");
    if (!s_resolve_as<EngineFn>(crypto, "ENGINE_init")(e)) wrapperError(10104, __LINE__);
    flags |= kEngineInitialised;
    recordState(engine, flags);
    logLine(log, "sign session: engine is initialized");
    if (!s_resolve_as<EngineDefaultFn>(crypto, "ENGINE_set_default")(e, kSignSessionEngineMethods))
        wrapperError(10104, __LINE__);
    flags |= kEngineDefault;
    recordState(engine, flags);
    logLine(log, "sign session: engine set as default");
}

// Undoes the engine steps whose bits are set, newest first. The reset's
// log texts differ a little from the other shutdowns'.
void undoEngineSteps(SharedLibrary& crypto, SharedLibrary& engine, int flags, void* handle,
                     const debug::LogCallback& log, bool resetTexts) {
    // Every undo step acts on the engine object, so without one none is attempted, whatever the
    // bits say.
    if (!handle) return;
    if (flags & kEngineDefault) {
        logLine(log, "sign session: try unregister engine");
        // Each name is looked up at call time; a missing one throws function_not_found, and the
        // finish and unload steps below are then not reached.
        for (const char* name : {"ENGINE_unregister_pkey_asn1_meths", "ENGINE_unregister_pkey_meths",
                                 "ENGINE_unregister_digests", "ENGINE_unregister_ciphers"})
            s_resolve_as<EngineVoidFn>(crypto, name)(handle);
        logLine(log, resetTexts ? "sign session: engine unregistered " : "sign session: engine unregistred");
    }
    if (flags & kEngineInitialised) {
        if (resetTexts) logLine(log, "sign session: try finish engine");
        s_resolve_as<EngineFn>(crypto, "ENGINE_finish")(handle);
        logLine(log, resetTexts ? "sign session: engine finished " : "sign session: engine finished");
    }
    if (flags & kEngineLoaded) {
        if (resetTexts) logLine(log, "sign session: try unload engine");
        s_resolve_as<LoadEngineFn>(engine, "rt_eng_unload_engine")();
        logLine(log, "sign session: engine unloaded");
    }
}

}  // namespace

// A heap record that is never deleted, so no destructor runs at exit and late callers still find
// it.
SignSessionState& sign_session_state() {
    static SignSessionState* state = new SignSessionState;
    return *state;
}

void Session::init(player::Error& result, SharedLibrary& crypto, SharedLibrary& engine,
                   const std::string& settings, const debug::LogCallback& log) {
    logLine(log, "sign session: Session::init");
    player::Error failure;
    SignSessionState& s = sign_session_state();
    try {
        logLine(log, "sign session: Session::init 1");
        // Up only when every step went through; anything less was reset.
        if (s.flags == kSessionUp) return;
        logLine(log, "sign session: Session::init 2");
        // The record is process-wide and reset_sign_session always unloads crypto_library and
        // engine_library, so only that pair may back it.
        if (&crypto != &crypto_library()) throw initError("Not global ssl instance", __LINE__);
        logLine(log, "sign session: Session::init 3");
        if (&engine != &engine_library()) throw initError("Not global engine instance", __LINE__);
        logLine(log, "sign session: Session::init 4");
        // One library loaded without the other fails here; the reset below then unloads whichever
        // is loaded.
        if (crypto.is_loaded() != engine.is_loaded()) throw initError("Libs partially loaded", __LINE__);
        logLine(log, "sign session: Session::init 5");
        // Both loaded without a finished start: left by a reset that could
        // not undo everything. Start from the libraries again rather than
        // report a session whose engine is not up.
        if (crypto.is_loaded()) {
            engine.unload();
            crypto.unload();
        }
        logLine(log, "sign session: Session::init 6");
        // The state's flags and engine fields are written as each step finishes, so a throw leaves
        // them naming exactly what reset_sign_session must undo.
        startSteps(crypto, engine, settings, s.flags, s.engine, log, true);
        s.settings = settings;
        s.error = player::Error();
    } catch (const player::Error& e) {
        failure = e;
    } catch (...) {
        failure = initError("unknown error on init", __LINE__);
    }
    // reset_sign_session clears s.error again, so after a failure only result keeps it.
    if (failure.code() != 0) {
        result = failure;
        s.error = failure;
        reset_sign_session(log);
    } else if (s.error.code() != 0) {
        result = s.error;
    }
}

player::Error open_sign_session(SharedLibrary& crypto, SharedLibrary& engine, const std::string& settings,
                                const debug::LogCallback& log) {
    player::Error result;
    const debug::LogCallback copy = log;
    Session::init(result, crypto, engine, settings, copy);
    return result;
}

bool SignSession::start() {
    // Both libraries loaded counts as started, whatever flags_ holds.
    if (crypto_.is_loaded() && engine_.is_loaded()) return true;
    player::Error failure;
    try {
        // Exactly one library loaded is refused rather than built on.
        if (crypto_.is_loaded() || engine_.is_loaded()) throw initError("Libs partially loaded", __LINE__);
        startSteps(crypto_, engine_, settings_, flags_, engine_handle_, log_, false);
    } catch (const player::Error& e) {
        failure = e;
    } catch (...) {
        failure = initError("unknown error on init", __LINE__);
    }
    if (failure.code() == 0) return true;
    error_ = failure;
    // The failed start is undone at once; if done itself throws, error_ holds its uninitialise
    // error instead.
    done();
    return false;
}

// Undoes the engine steps, unloads the engine, stops OpenSSL's thread state and unloads libcrypto,
// in that order. The first throw skips everything after it and leaves the uninitialise error in
// error_; flags_ keeps its bits.
void SignSession::done() {
    try {
        undoEngineSteps(crypto_, engine_, flags_, engine_handle_, log_, false);
        engine_.unload();
        logLine(log_, "sign session: engine is shotdown");
        logLine(log_, "sign session: try cleanup ssl");
        void* stop = crypto_.symbol("OPENSSL_thread_stop");
        if (!stop) throw function_not_found("OPENSSL_thread_stop");
        reinterpret_cast<VoidFn>(stop)();
        logLine(log_, "sign session: ssl cleaned");
        crypto_.unload();
        logLine(log_, "sign session: ssl is shotdown");
    } catch (...) {
        error_ = player::Error(player::ErrorKindProgram, 2, player::shared::String("failed to uninitialize engine"),
                               player::shared::String(__FILE__), player::shared::String("done"), __LINE__);
    }
}

bool unload_engine_library() {
    SharedLibrary& engine = engine_library();
    // False when nothing is loaded, or when rt_eng_unload_engine is missing, which leaves the
    // library loaded.
    if (!engine.is_loaded()) return false;
    try {
        void* unload = engine.symbol("rt_eng_unload_engine");
        if (!unload) throw function_not_found("rt_eng_unload_engine");
        reinterpret_cast<LoadEngineFn>(unload)();
        engine.unload();
        return true;
    } catch (...) {
        return false;
    }
}

bool cleanup_crypto_library() {
    SharedLibrary& crypto = crypto_library();
    // False when libcrypto is not loaded or lacks OPENSSL_cleanup; in the latter case it stays
    // loaded.
    if (!crypto.is_loaded()) return false;
    try {
        // OPENSSL_cleanup is looked for but never called: the rest of the
        // process shares this libcrypto, and OpenSSL cannot be initialised
        // again once it has run.
        if (!crypto.symbol("OPENSSL_cleanup")) throw function_not_found("OPENSSL_cleanup");
        crypto.unload();
        return true;
    } catch (...) {
        return false;
    }
}

bool teardown_recorded_session(const debug::LogCallback& log) {
    SharedLibrary& crypto = crypto_library();
    SharedLibrary& engine = engine_library();
    if (crypto.is_loaded() && engine.is_loaded()) {
        const std::string recorded = engine.text("load_state");
        // An empty or unparsable record undoes nothing, since strtol yields 0. A record of "15"
        // finishes and unloads the engine but skips the unregisters, because bit 0x10 is unset.
        if (!recorded.empty()) {
            const int flags = static_cast<int>(std::strtol(recorded.c_str(), nullptr, 10));
            undoEngineSteps(crypto, engine, flags, engine.value("engine_obj"), log, false);
        }
    }
    // The engine goes first and its result is not checked; only libcrypto's cleanup decides the
    // answer.
    unload_engine_library();
    return cleanup_crypto_library();
}

}  // namespace pkcs11_wrapper
}  // namespace detail

void reset_sign_session(const debug::LogCallback& log) {
    using namespace detail::pkcs11_wrapper;
    SignSessionState& s = sign_session_state();
    SharedLibrary& crypto = crypto_library();
    SharedLibrary& engine = engine_library();
    try {
        // Uses the reset log texts. The bits come from the state record, so only finished steps
        // are undone.
        undoEngineSteps(crypto, engine, s.flags, s.engine, log, true);
    } catch (...) {
        // A library that lacks an undo function: what it loaded is still
        // unloaded below, so the next start begins from nothing.
    }
    try {
        logLine(log, "sign session: try unload libs");
        // Unloaded in the reverse of their load order. Unlike SignSession::done,
        // OPENSSL_thread_stop is not called.
        engine.unload();
        crypto.unload();
        logLine(log, "sign session: libs unload");
    } catch (...) {
    }
    // The record is cleared even when an undo or unload threw, so the next Session::init starts
    // from flags 0.
    s.settings.clear();
    s.error = player::Error();
    s.flags = 0;
    s.engine = nullptr;
}
