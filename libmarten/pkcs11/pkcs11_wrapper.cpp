/*
 * Loads PKCS#11 modules from shared libraries and exposes them as a typed function table, as named
 * backends and as a session guard. open_module decides how a location is searched for, and
 * load_functions resolves every entry point in one fixed order into a PKCS11Functions table,
 * accepting it only when C_GetFunctionList succeeds. hold_module and release_module share one
 * process-wide map keyed by the C_Initialize address, so C_Initialize and C_Finalize are
 * reference-counted across tables for the same module. ModuleBackend::init parses its JSON
 * settings, builds and initializes a new table, and only then lets the old one go. The default
 * table, the registry and the crypto and engine libraries are heap singletons that are never
 * freed.
 */
#include "pkcs11/pkcs11_wrapper.h"

#include "player/encoding.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "addin/load_tables.h"
#include "pkcs11/pkcs11_layer.h"
#include "pkcs11/token.h"

namespace detail {
namespace pkcs11_wrapper {

// ---- library locations -------------------------------------------------

bool is_default_library_name(const std::string& location) {
    // The match is exact, so a full path such as "/usr/lib/librtpkcs11ecp.so" is not a default
    // name and goes through the path branch below.
    static const char* const kNames[] = {"librtpkcs11ecp.so", "libjcPKCS11-2.so", "librtengine.so.3",
                                         "libcrypto.so.3"};
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [&](const char* n) { return location == n; });
}

bool open_module(loader::SharedLibrary& library, const std::string& location, loader::Refusal* why) {
    // A vendor's own name is looked for as the system's loader would look, in code folders alone.
    if (is_default_library_name(location)) return library.openByName(location, loader::Naming::Program, RTLD_NOW, why);
    // Any other name without a folder is looked for nowhere: the page hears so, and where to give it.
    if (!location.empty() && location.find('/') == std::string::npos) {
        // why may be null, and then the refusal is reported only by the false return.
        if (why)
            *why = loader::Refusal{loader::Refusal::Kind::Missing,
                                   "library not found: " + location +
                                       " is a bare name, and a bare name is looked for (in LD_LIBRARY_PATH and the "
                                       "system's library folders) only when it is a vendor's own module name; give "
                                       "the module's absolute path"};
        return false;
    }
    // Reached for any location containing '/' and also for an empty location.
    return library.open(location, loader::Naming::Page, RTLD_NOW, why);
}

// Vendor names get an empty string without consulting judgeLibrary; any other location gets
// judgeLibrary's text.
std::string library_location_refusal(const std::string& location) {
    // The vendors' own names are searched for by the system's loader, as the platform installs them.
    if (is_default_library_name(location)) return std::string();
    return loader::judgeLibrary(location, loader::Naming::Page).text;
}

// ---- shared libraries --------------------------------------------------

struct SharedLibraryPrivate {
    // The last requested location, kept even when opening fails so that a later load("") retries
    // it.
    std::string path;
    player::Error last_error;
    // Holds the refusal text only when tellsThePage accepts it for this path, and is otherwise
    // empty; it is recomputed on every load attempt.
    std::string refusal_told;
    loader::SharedLibrary library;
    // Cache of resolved symbols, cleared by unload; values and texts below survive unload.
    std::unordered_map<std::string, void*> symbols;
    std::unordered_map<std::string, void*> values;
    std::unordered_map<std::string, std::string> texts;
};

namespace {
player::Error loadError(const std::string& text) {
    return player::Error(player::ErrorKindProgram, 2, player::shared::String(text),
                         player::shared::String(__FILE__), player::shared::String("load"), __LINE__);
}
}  // namespace

SharedLibrary::SharedLibrary() : d_(new SharedLibraryPrivate) {}

// If load throws, the destructor will not run for this half-built object, so d_ is freed here. A
// load that merely returns false leaves a constructed, unloaded object.
SharedLibrary::SharedLibrary(const std::string& path) : d_(new SharedLibraryPrivate) {
    try {
        load(path);
    } catch (...) {
        delete d_;
        throw;
    }
}

SharedLibrary::~SharedLibrary() {
    unload();
    delete d_;
}

// Exchanges only the private pointers, so nothing is closed or reopened.
void SharedLibrary::swap(SharedLibrary& other) noexcept { std::swap(d_, other.d_); }

// An empty path reuses the stored one: load("a.so"), unload(), load("") reopens a.so. The same
// path while open returns true without reopening; a different path leaves the open library
// untouched and records an error.
bool SharedLibrary::load(const std::string& path) {
    if (d_->path.empty() && path.empty()) {
        d_->last_error = loadError("library path not specified");
        return false;
    }
    if (d_->library.isOpen()) {
        if (path == d_->path) return true;
        d_->last_error = loadError("need to unload currently loaded library first");
        return false;
    }
    // Stored before the open attempt, so a failed path stays recorded for retries.
    if (!path.empty()) d_->path = path;
    loader::Refusal why;
    if (!open_module(d_->library, d_->path, &why)) d_->last_error = loadError(why.text);
    d_->refusal_told = loader::tellsThePage(why, d_->path) ? why.text : std::string();
    return d_->library.isOpen();
}

bool SharedLibrary::unload() {
    d_->library.close();
    d_->symbols.clear();
    return true;
}

bool SharedLibrary::is_loaded() const { return d_->library.isOpen(); }

// Only found addresses are cached, so a missing name is asked of the loader on every call.
void* SharedLibrary::symbol(const std::string& name) {
    if (!d_->library.isOpen()) return nullptr;
    auto it = d_->symbols.find(name);
    if (it != d_->symbols.end()) return it->second;
    void* address = d_->library.symbol(name.c_str());
    if (address) d_->symbols.emplace(name, address);
    return address;
}

std::string SharedLibrary::path() const { return d_->path; }
std::string SharedLibrary::refusal_told() const { return d_->refusal_told; }
player::Error SharedLibrary::last_error() const { return d_->last_error; }
void SharedLibrary::set_last_error(const player::Error& error) { d_->last_error = error; }

void* SharedLibrary::set_value(const std::string& name, void* value) {
    // operator[] creates a null slot for a new name, so the returned previous value is nullptr the
    // first time.
    void*& slot = d_->values[name];
    void* old = slot;
    slot = value;
    return old;
}

void* SharedLibrary::value(const std::string& name) const {
    auto it = d_->values.find(name);
    return it == d_->values.end() ? nullptr : it->second;
}

std::string SharedLibrary::set_text(const std::string& name, const std::string& text) {
    // As with set_value, a new name returns an empty string as the previous text.
    std::string& slot = d_->texts[name];
    std::string old = slot;
    slot = text;
    return old;
}

std::string SharedLibrary::text(const std::string& name) const {
    auto it = d_->texts.find(name);
    return it == d_->texts.end() ? std::string() : it->second;
}

player::Error function_not_found(const std::string& name) {
    return player::Error(player::ErrorKindProgram, 2,
                         player::shared::String("function not found in library " + name),
                         player::shared::String("pkcs11_wrapper.h"),
                         player::shared::String("s_resolve_as"), __LINE__);
}

// ---- function table ----------------------------------------------------

const std::vector<EntryName>& entry_point_names() {
    // The order here must match the assign sequence in load_functions exactly: the i-th entry
    // feeds the i-th field, and reordering either side stores pointers in the wrong fields without
    // any error. A fallback name is tried only when the primary name is missing.
    static const std::vector<EntryName> kNames = {
        {"C_GenerateKey", nullptr},       {"C_CloseSession", nullptr},
        {"C_FindObjectsInit", nullptr},   {"C_Logout", nullptr},
        {"C_OpenSession", nullptr},       {"C_FindObjectsFinal", nullptr},
        {"C_DecryptInit", nullptr},       {"C_GetSlotList", nullptr},
        {"C_Login", nullptr},             {"C_GetSlotInfo", nullptr},
        {"C_GetAttributeValue", nullptr}, {"C_Initialize", nullptr},
        {"C_Finalize", nullptr},          {"C_FindObjects", nullptr},
        {"C_GetTokenInfo", nullptr},      {"C_DestroyObject", nullptr},
        {"C_GetMechanismList", nullptr},  {"C_GetMechanismInfo", nullptr},
        {"C_InitToken", nullptr},         {"C_InitPIN", nullptr},
        {"C_GenerateKeyPair", nullptr},   {"C_DigestInit", nullptr},
        {"C_Digest", nullptr},            {"C_SignInit", nullptr},
        {"C_Sign", nullptr},              {"C_VerifyInit", nullptr},
        {"C_Verify", nullptr},            {"C_CreateObject", nullptr},
        {"C_EX_CreateCSR", "createCSR"},  {"C_EX_PKCS7Sign", "pkcs7Sign"},
        {"C_EX_FreeBuffer", "freeBuffer"}, {"C_GetFunctionList", nullptr},
    };
    return kNames;
}

namespace {
std::string toUtf8Path(const std::u16string& path) {
    // Unpaired surrogates are dropped rather than refused.
    return player::Utf16ToUtf8(path.data(), path.size());
}

template <typename T>
void assign(T& field, void* address) {
    // Casts the untyped symbol address to the field's own function-pointer type.
    field = reinterpret_cast<T>(address);
}
}  // namespace

// The table's old module is closed first, so any failure leaves the table without a module.
// Symbols are resolved from a local module, and a missing entry point returns false without
// filling why, which only open_module sets.
bool load_functions(PKCS11Functions& table, const std::u16string& path16, loader::Refusal* why) {
    const std::string path = toUtf8Path(path16);
    table.module.close();
    loader::SharedLibrary module;
    if (!open_module(module, path, why)) return false;
    std::vector<void*> found;
    for (const EntryName& entry : entry_point_names()) {
        void* address = module.symbol(entry.name);
        if (!address && entry.fallback) address = module.symbol(entry.fallback);
        if (!address) return false;
        found.push_back(address);
    }
    // All 32 names resolved, so found has one address per assign below and i ends at 32.
    size_t i = 0;
    assign(table.generate_key, found[i++]);
    assign(table.close_session, found[i++]);
    assign(table.find_objects_init, found[i++]);
    assign(table.logout, found[i++]);
    assign(table.open_session, found[i++]);
    assign(table.find_objects_final, found[i++]);
    assign(table.decrypt_init, found[i++]);
    assign(table.get_slot_list, found[i++]);
    assign(table.login, found[i++]);
    assign(table.get_slot_info, found[i++]);
    assign(table.get_attribute_value, found[i++]);
    assign(table.initialize, found[i++]);
    assign(table.finalize, found[i++]);
    assign(table.find_objects, found[i++]);
    assign(table.get_token_info, found[i++]);
    assign(table.destroy_object, found[i++]);
    assign(table.get_mechanism_list, found[i++]);
    assign(table.get_mechanism_info, found[i++]);
    assign(table.init_token, found[i++]);
    assign(table.init_pin, found[i++]);
    assign(table.generate_key_pair, found[i++]);
    assign(table.digest_init, found[i++]);
    assign(table.digest, found[i++]);
    assign(table.sign_init, found[i++]);
    assign(table.sign, found[i++]);
    assign(table.verify_init, found[i++]);
    assign(table.verify, found[i++]);
    assign(table.create_object, found[i++]);
    // The three extension entries are kept as untyped addresses rather than cast.
    table.create_csr = found[i++];
    table.pkcs7_sign = found[i++];
    table.free_buffer = found[i++];
    assign(table.get_function_list, found[i++]);
    // A module that gives no function list cannot serve the engine's session
    // wrapping later; refuse it now rather than fail half way through a CMS.
    table.function_list = nullptr;
    if (table.get_function_list(&table.function_list) != CKR_OK || !table.function_list) {
        table.function_list = nullptr;
        return false;
    }
    // The module moves into the table only after every check passes, so an open table.module marks
    // a complete table.
    table.module = std::move(module);
    return true;
}

bool ensure_functions(PKCS11Functions& table, const std::u16string& path, loader::Refusal* why) {
    // An empty path with an open module keeps the current table; any non-empty path reloads, even
    // one equal to the current location.
    if (!table.module.isOpen() || !path.empty()) {
        // A table that holds a module is closed first, so reloading never
        // leaks the old handle.
        close_functions(table);
        return load_functions(table, path, why);
    }
    return true;
}

void close_functions(PKCS11Functions& table) {
    table.module.close();
    table.function_list = nullptr;
}

namespace {
struct ModuleHolding {
    // holders counts how many hold_module calls are outstanding for one module.
    unsigned holders = 0;
    bool ours = false;  // our C_Initialize answered CKR_OK
};
// Keyed by the C_Initialize address, so two tables loaded from the same module share one entry and
// one initialization.
std::map<CK_C_Initialize, ModuleHolding>& heldModules() {
    // Never freed, like the tables that hold the modules.
    static auto* held = new std::map<CK_C_Initialize, ModuleHolding>;
    return *held;
}
}  // namespace

// Only the first holder calls C_Initialize; later ones just increment.
// CKR_CRYPTOKI_ALREADY_INITIALIZED still creates an entry, but with ours false, so release never
// finalizes a module that was initialized elsewhere. Other failures record nothing.
CK_RV hold_module(PKCS11Functions& table) {
    auto& held = heldModules();
    auto it = held.find(table.initialize);
    if (it != held.end()) {
        ++it->second.holders;
        return CKR_OK;
    }
    const CK_RV rv = table.initialize(module_init_args());
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) held[table.initialize] = {1, rv == CKR_OK};
    return rv;
}

bool release_module(PKCS11Functions& table) {
    auto& held = heldModules();
    auto it = held.find(table.initialize);
    // With two holders, the first release drops the count to 1 and returns false; the second
    // erases the entry. A module that was never held also returns false.
    if (it == held.end() || --it->second.holders > 0) return false;
    const bool ours = it->second.ours;
    held.erase(it);
    // C_Finalize runs only when this code's own C_Initialize succeeded and the module is still
    // open.
    if (ours && table.module.isOpen()) table.finalize(nullptr);
    return ours;
}

PKCS11Functions* default_functions(const std::u16string& path) {
    // Never freed: closing a module during exit could run its destructors
    // after libraries it needs are gone.
    static PKCS11Functions* table = new PKCS11Functions;
    // An empty path with a loaded table returns it unchanged; otherwise it loads or reloads from
    // path and throws TokenException(2, 0) on failure.
    if (table->module.isOpen() && path.empty()) return table;
    if (!ensure_functions(*table, path)) throw addon_exception::TokenException(2, 0);
    return table;
}

// ---- backends ----------------------------------------------------------

ModuleBackend::ModuleBackend(std::string type_name) : PKCS11Backend(std::move(type_name)) {}

ModuleBackend::~ModuleBackend() {
    libraries_.clear();
    close_functions(functions_);
}

std::string ModuleBackend::default_settings() const {
    auto it = BackendDefaultSettings.find(type_name_);
    if (it == BackendDefaultSettings.end()) return std::string();
    // Works on a copy so that the stored defaults are never changed, and resolves the library keys
    // in sorted order.
    nlohmann::ordered_json copy = it->second;
    std::vector<std::string> keys = library_keys();
    std::sort(keys.begin(), keys.end());
    resolve_library_locations(copy, keys);
    // The strict error handler makes dump throw on invalid UTF-8 instead of replacing bytes.
    return copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

namespace {
std::string readStringMember(nlohmann::json& document, const char* key) {
    // Raises the same type_error that nlohmann's operator[] gives for a non-object. A null
    // document becomes an object through operator[], and then a missing key reads as null, so
    // get<std::string> throws for a missing or non-string member.
    if (!document.is_null() && !document.is_object())
        throw nlohmann::json::type_error::create(
            305, std::string("cannot use operator[] with a string argument with ") +
                     document.type_name(),
            &document);
    return document[key].get<std::string>();
}
}  // namespace

int ModuleBackend::init(const debug::LogCallback& log) {
    // A backend that is already started and whose settings are unchanged is not reloaded.
    if (state_ != 0 && settings_ == loaded_settings_) return state_;
    bool started = false;
    try {
        started = start(log);
    } catch (...) {
        // Whether start throws or returns false, settings_ rolls back to the last settings that
        // loaded, so a rejected setting does not stick.
        settings_ = loaded_settings_;
        throw;
    }
    if (started) return state_;
    settings_ = loaded_settings_;
    return 0;
}

bool ModuleBackend::start(const debug::LogCallback& log) {
    // Exceptions are enabled, so malformed JSON throws from here and init restores settings_
    // before rethrowing.
    nlohmann::json document = nlohmann::json::parse(std::string(settings_), nullptr, true, false);
    // A type mismatch returns before refusal_told_ is cleared, so an earlier refusal text remains.
    if (readStringMember(document, "type") != type_name_) return false;
    const std::string path =
        player::shared::trimSpaces(readStringMember(document, "pkcs11_library_path"));
    refusal_told_.clear();
    // A path made only of spaces trims to empty and is rejected.
    if (path.empty()) return false;
    std::u16string path16;
    // utf8to16 throws on invalid UTF-8, which init treats like any other exception.
    utf8::utf8to16(path.begin(), path.end(), std::back_inserter(path16));
    loader::Refusal why;
    // A local table keeps the current backend usable until the new module has initialized.
    PKCS11Functions table;
    if (!load_functions(table, path16, &why)) {
        if (loader::tellsThePage(why, path)) refusal_told_ = why.text;
        return false;
    }
    auto library = std::make_unique<SharedLibrary>();
    // A second, independent open through SharedLibrary; its failure is not fatal and only decides
    // whether the library is registered below.
    const bool registered = library->load(path);
    // Copied here and stored after deinit, which clears loaded_settings_.
    std::string settings = settings_;
    // Once per backend: queries and operations use the module as it is.
    if (log) debug::MessageBuilder(log) << type_name_ << " try C_INITIALIZE ";
    const CK_RV rv = hold_module(table);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        if (log) debug::MessageBuilder(log) << type_name_ << " failed C_INITIALIZE ";
        // Any other return value throws with that rv, leaving the previous module and state in
        // place.
        throw addon_exception::PKCS11Exception(rv);
    }
    if (log) debug::MessageBuilder(log) << "initialized";
    // The new module is ready: only now is the one the backend had let go, so that the answers
    // never describe a module other than the one asked for.
    deinit(log);
    // Moving the table keeps the same C_Initialize address, so release_module on functions_ finds
    // the entry that hold_module created.
    functions_ = std::move(table);
    holds_module_ = true;
    state_ = kBackendReady;
    loaded_settings_ = std::move(settings);
    libraries_.clear();
    if (registered) {
        libraries_[pkcs11_library] = std::move(library);
        // state_ was just set to kBackendReady, so the library flag is added on top only for
        // backends that mark it.
        if (marks_registered_library()) state_ |= kBackendLibraryRegistered;
    }
    return true;
}

bool ModuleBackend::deinit(const debug::LogCallback& log) {
    try {
        if (holds_module_) {
            // Cleared before releasing, so a second deinit cannot release the module twice.
            holds_module_ = false;
            if (release_module(functions_) && log) debug::MessageBuilder(log) << "finalized";
        }
        // Libraries are unloaded but their entries stay; start clears libraries_ afterwards.
        for (auto& entry : libraries_) entry.second->unload();
        close_functions(functions_);
        state_ = 0;
        loaded_settings_.clear();
        return true;
    } catch (...) {
        // Any exception reports false, possibly with the backend only partly torn down.
        return false;
    }
}

SharedLibrary* ModuleBackend::resolve(LibraryId id) {
    auto it = libraries_.find(id);
    return it == libraries_.end() ? nullptr : it->second.get();
}

SharedLibrary* RutokenBackend::resolve(LibraryId id) {
    // The OpenSSL ids map to process-wide singletons shared by every RutokenBackend; other ids use
    // this backend's own libraries.
    if (id == openssl_engine) return &engine_library();
    if (id == openssl) return &crypto_library();
    return ModuleBackend::resolve(id);
}

BackendRegistry& backend_registry() {
    // Kept until the process ends without running destructors: a module's
    // own exit handlers may already have run by then.
    static BackendRegistry* registry = new BackendRegistry;
    // Filled whenever the registry is found empty, including after a caller has emptied it.
    if (registry->empty()) {
        std::shared_ptr<PKCS11Backend> rutoken = std::make_shared<RutokenBackend>();
        (*registry)[rutoken->type_name()] = rutoken;
        std::shared_ptr<PKCS11Backend> jacarta = std::make_shared<JacartaBackend>();
        (*registry)[jacarta->type_name()] = jacarta;
    }
    return *registry;
}

std::shared_ptr<PKCS11Backend> find_backend(BackendRegistry& registry, const std::string& name) {
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
}

std::vector<std::string> registry_names(BackendRegistry& registry) {
    std::vector<std::string> names;
    for (const auto& entry : registry) names.push_back(entry.first);
    // Fixed order whatever the hash map does: "jacarta" before "rutoken".
    std::sort(names.begin(), names.end());
    return names;
}

SharedLibrary& crypto_library() {
    static SharedLibrary* library = new SharedLibrary;
    return *library;
}

SharedLibrary& engine_library() {
    static SharedLibrary* library = new SharedLibrary;
    return *library;
}

// ---- session guard -----------------------------------------------------

PKCS11Functions* PKCS11Session::table() const {
    // A session without its own table uses the default one, which can throw TokenException when no
    // module can be loaded.
    return functions_ ? functions_ : default_functions(std::u16string());
}

PKCS11Session::~PKCS11Session() {
    PKCS11Functions* t = nullptr;
    // An exception must not leave the destructor, so a default table that cannot be obtained
    // closes nothing.
    try {
        t = table();
    } catch (...) {
        return;
    }
    if (!t || !t->module.isOpen()) return;
    // Logout comes before closing, and both return codes are ignored.
    if (logged_in_) t->logout(handle_);
    if (session_open_) t->close_session(handle_);
}

CK_RV PKCS11Session::open_session(CK_SLOT_ID slot, CK_FLAGS flags) {
    PKCS11Functions* t = table();
    if (!t || !t->module.isOpen()) return CKR_GENERAL_ERROR;
    CK_RV rv = t->open_session(slot, flags, nullptr, nullptr, &handle_);
    if (rv == CKR_OK) session_open_ = true;
    return rv;
}

CK_RV PKCS11Session::login(CK_USER_TYPE user, const std::string& pin) {
    PKCS11Functions* t = table();
    if (!t || !t->module.isOpen() || !session_open_) return CKR_GENERAL_ERROR;
    // C_Login takes a non-const pointer; the length is passed explicitly, so no terminating NUL is
    // relied on.
    CK_RV rv = t->login(handle_, user,
                        reinterpret_cast<unsigned char*>(const_cast<char*>(pin.data())),
                        pin.size());
    if (rv == CKR_OK) logged_in_ = true;
    return rv;
}

CK_RV PKCS11Session::logout() {
    PKCS11Functions* t = table();
    if (!t || !t->module.isOpen() || !logged_in_) return CKR_GENERAL_ERROR;
    CK_RV rv = t->logout(handle_);
    if (rv == CKR_OK) logged_in_ = false;
    return rv;
}

CK_RV PKCS11Session::close() {
    PKCS11Functions* t = table();
    // Both a session and a login are required, so a session opened without a login is left for the
    // destructor to close.
    if (!t || !t->module.isOpen() || !session_open_ || !logged_in_) return CKR_GENERAL_ERROR;
    CK_RV rv = t->logout(handle_);
    // When logout fails, both flags stay set, and when closing fails, session_open_ stays true, so
    // the destructor tries again.
    if (rv != CKR_OK) return rv;
    logged_in_ = false;
    rv = t->close_session(handle_);
    if (rv != CKR_OK) return rv;
    session_open_ = false;
    return CKR_OK;
}

CK_C_INITIALIZE_ARGS* module_init_args() {
    // Built once; CKF_OS_LOCKING_OK with null mutex callbacks asks the module to use the
    // platform's own locking.
    static CK_C_INITIALIZE_ARGS args = [] {
        CK_C_INITIALIZE_ARGS a{};
        a.flags = CKF_OS_LOCKING_OK;
        return a;
    }();
    return &args;
}

// ---- utilities ---------------------------------------------------------

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // "a,,b" gives {"a","","b"}, ",a" gives {"","a"}, "a," gives only {"a"}, and an empty text
    // gives an empty vector.
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        pieces.push_back(text.substr(start, at - start));
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

player::Error make_wrapper_error(int code, const player::shared::String& detail,
                                 const player::shared::String& file,
                                 const player::shared::String& function, int line) {
    // An unknown code has no text, so the description becomes ":" followed by the detail.
    const std::u16string description = Pkcs11WrapperErrorText(code) + u":" + detail.toU16String();
    return player::Error(player::ErrorKindToken, code, player::shared::String(description), file,
                         function, line);
}

// Only code 0 counts as success; any other code, negative or positive, is a failure.
bool is_success(const player::Error& error) { return error.code() == 0; }

// ---- mechanism names ---------------------------------------------------

std::string mechanism_name(uint64_t type) { return MechanismTypeName(type); }

uint64_t mechanism_type(const std::string& name) {
    return static_cast<uint64_t>(MechanismTypeOfName(name));
}

std::string mechanism_flags_text(uint64_t flags) {
    std::string text;
    for (const auto& [flag, label] : MechanismFlagLabels)
        if (flags & flag) text += label + ",";
    // Drops the trailing comma, so "A,B," becomes "A,B"; no matching flag leaves an empty string.
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace pkcs11_wrapper
}  // namespace detail
