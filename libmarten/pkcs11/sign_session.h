#pragma once
// The sign session: OpenSSL's crypto library and the token vendor's engine
// library, both opened at run time, with the engine loaded, initialised and
// made OpenSSL's default for every method class but random numbers. The CMS
// operations of the token layer start it on demand; it stays up until a
// start fails or the last component object goes (reset_sign_session).

#include <string>

#include "addin/component_log.h"
#include "pkcs11/pkcs11_wrapper.h"
#include "player/error.h"

namespace detail {
namespace pkcs11_wrapper {

// Steps a start has completed, each undone by a reset in reverse order.
enum SignSessionFlag : int {
    kCryptoInitialised = 0x01,   // OPENSSL_init_crypto
    kEngineLoaded = 0x02,        // rt_eng_load_engine; undone by rt_eng_unload_engine
    kEngineHeld = 0x04,          // rt_eng_get0_engine
    kEngineInitialised = 0x08,   // ENGINE_init; undone by ENGINE_finish
    kEngineDefault = 0x10,       // ENGINE_set_default; undone by the four unregisters
    kSessionUp = 0x1F,
};

// OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | NO_ADD_ALL_CIPHERS | NO_ADD_ALL_DIGESTS
// | NO_LOAD_CONFIG.
constexpr unsigned long kSignSessionInitOptions = 0xB1;
// ENGINE_METHOD_ALL without ENGINE_METHOD_RAND.
constexpr unsigned int kSignSessionEngineMethods = 0xFFF7;

struct SignSessionState {
    std::string settings;   // of the last successful start
    player::Error error;
    int flags = 0;
    void* engine = nullptr; // ENGINE*
};

// The process-wide record (never freed: it may be reached during exit).
SignSessionState& sign_session_state();

struct Session {
    // Starts the process-wide session on the two process-wide libraries;
    // writes a failure into `result` and then resets. Never throws.
    static void init(player::Error& result, SharedLibrary& crypto, SharedLibrary& engine,
                     const std::string& settings, const debug::LogCallback& log);
};

// Code 0: the session is up (or already was).
player::Error open_sign_session(SharedLibrary& crypto, SharedLibrary& engine, const std::string& settings,
                                const debug::LogCallback& log);

// A sign session of its own libraries, for callers that do not share the
// process-wide one. Never throws.
class SignSession {
public:
    SignSession(SharedLibrary& crypto, SharedLibrary& engine, std::string settings, debug::LogCallback log)
        : crypto_(crypto), engine_(engine), settings_(std::move(settings)), log_(std::move(log)) {}
    bool start();
    void done();
    const player::Error& error() const { return error_; }
    int flags() const { return flags_; }

private:
    SharedLibrary& crypto_;
    SharedLibrary& engine_;
    std::string settings_;
    debug::LogCallback log_;
    player::Error error_;
    int flags_ = 0;
    void* engine_handle_ = nullptr;
};

// Undoes what the engine library's recorded "load_state" and "engine_obj"
// say, then unloads both process-wide libraries. A function missing from a
// library escapes as its "function not found" error.
bool teardown_recorded_session(const debug::LogCallback& log);
bool unload_engine_library();
bool cleanup_crypto_library();

}  // namespace pkcs11_wrapper
}  // namespace detail
