#pragma once
// The PKCS#11 wrapper under the token layer: modules opened at run time,
// their entry points in one table per backend, the process-wide registry of
// backends, the session guard, the wrapper's numbered errors and the
// mechanism names.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "addin/component_log.h"
#include "player/error.h"
#include "shared_library.h"

namespace detail {
namespace pkcs11_wrapper {

// ---- library locations -------------------------------------------------

// The bare file names the default settings use; only these are handed to the
// system loader's own search. Any other location must be an absolute path.
bool is_default_library_name(const std::string& location);
// Why a location may not be opened (empty when it may): an empty text, a
// relative path that is not a default name, or a file that is not a regular
// file owned by root or the running user, or that group or others can write.
std::string library_location_refusal(const std::string& location);
// Opens a module through the one loader: a vendor's default name by the system's search, any
// other location only when library_location_refusal allows it.
bool open_module(loader::SharedLibrary& library, const std::string& location, loader::Refusal* why);

// ---- shared libraries --------------------------------------------------

struct SharedLibraryPrivate;

// One library opened through the loader (RTLD_NOW), its cached symbols and the
// values and texts its users attach to it.
class SharedLibrary {
public:
    SharedLibrary();
    explicit SharedLibrary(const std::string& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    void swap(SharedLibrary& other) noexcept;

    bool load(const std::string& path);
    bool unload();
    bool is_loaded() const;
    void* symbol(const std::string& name);
    std::string path() const;
    // Why the loader's rules refused the last load, where the page is told (empty otherwise).
    std::string refusal_told() const;
    player::Error last_error() const;
    void set_last_error(const player::Error& error);
    void* set_value(const std::string& name, void* value);
    void* value(const std::string& name) const;
    std::string set_text(const std::string& name, const std::string& text);
    std::string text(const std::string& name) const;

private:
    SharedLibraryPrivate* d_;
};

player::Error function_not_found(const std::string& name);

template <typename T>
T s_resolve_as(SharedLibrary& library, const std::string& name) {
    void* address = library.symbol(name);
    if (!address) throw function_not_found(name);
    return reinterpret_cast<T>(address);
}

// ---- function table ----------------------------------------------------

struct PKCS11Functions {
    CK_C_GenerateKey generate_key = nullptr;
    CK_C_CloseSession close_session = nullptr;
    CK_C_FindObjectsInit find_objects_init = nullptr;
    CK_C_Logout logout = nullptr;
    CK_C_OpenSession open_session = nullptr;
    CK_C_FindObjectsFinal find_objects_final = nullptr;
    CK_C_DecryptInit decrypt_init = nullptr;
    CK_C_GetSlotList get_slot_list = nullptr;
    CK_C_Login login = nullptr;
    CK_C_GetSlotInfo get_slot_info = nullptr;
    CK_C_GetAttributeValue get_attribute_value = nullptr;
    CK_C_Initialize initialize = nullptr;
    CK_C_Finalize finalize = nullptr;
    CK_C_FindObjects find_objects = nullptr;
    CK_C_CreateObject create_object = nullptr;
    CK_C_GetTokenInfo get_token_info = nullptr;
    CK_C_DestroyObject destroy_object = nullptr;
    CK_C_GetMechanismList get_mechanism_list = nullptr;
    CK_C_GetMechanismInfo get_mechanism_info = nullptr;
    CK_C_InitToken init_token = nullptr;
    CK_C_InitPIN init_pin = nullptr;
    CK_C_GenerateKeyPair generate_key_pair = nullptr;
    CK_C_DigestInit digest_init = nullptr;
    CK_C_Digest digest = nullptr;
    CK_C_SignInit sign_init = nullptr;
    CK_C_Sign sign = nullptr;
    CK_C_VerifyInit verify_init = nullptr;
    CK_C_Verify verify = nullptr;
    void* create_csr = nullptr;    // vendor request entry
    void* pkcs7_sign = nullptr;    // vendor PKCS#7 entry
    void* free_buffer = nullptr;   // vendor buffer release
    CK_C_GetFunctionList get_function_list = nullptr;
    CK_FUNCTION_LIST_PTR function_list = nullptr;
    // The module the entries point into; closed by close_functions, or kept for the process by a
    // table that is never freed.
    loader::SharedLibrary module;
};

// Opens the module and fills the table; false (no handle) when the location
// is refused, the module cannot be opened, lacks an entry point, or its
// C_GetFunctionList fails or gives no list.
bool load_functions(PKCS11Functions& table, const std::u16string& path, loader::Refusal* why = nullptr);
bool ensure_functions(PKCS11Functions& table, const std::u16string& path, loader::Refusal* why = nullptr);
void close_functions(PKCS11Functions& table);
// A module initialised for the tables that hold it: C_Initialize when the first takes it, C_Finalize
// when the last lets go, and only when that initialisation was ours (a module someone else in the
// process initialised, CKR_CRYPTOKI_ALREADY_INITIALIZED, is used but left initialised for its
// owner). A module is known by its C_Initialize entry, so one file named under two backends is one
// module. hold_module answers C_Initialize's value (CKR_OK for a module already held); the table
// holds the module only when that is CKR_OK or CKR_CRYPTOKI_ALREADY_INITIALIZED.
CK_RV hold_module(PKCS11Functions& table);
// True when this release finalized the module.
bool release_module(PKCS11Functions& table);
// The process-wide table; TokenException 2 when it cannot be loaded.
PKCS11Functions* default_functions(const std::u16string& path);
// The entry-point names in lookup order, with the vendor fallbacks.
struct EntryName {
    const char* name;
    const char* fallback;
};
const std::vector<EntryName>& entry_point_names();

// ---- backends ----------------------------------------------------------

enum BackendState : int { kBackendReady = 0x01, kBackendLibraryRegistered = 0x10 };
enum LibraryId : unsigned { pkcs11_library = 1, openssl_engine = 2, openssl = 3 };

class PKCS11Backend {
public:
    explicit PKCS11Backend(std::string type_name) : type_name_(std::move(type_name)) {}
    virtual ~PKCS11Backend() = default;
    virtual std::string default_settings() const { return std::string(); }
    virtual void set_settings(const std::string& settings) { settings_ = settings; }
    virtual std::string settings() const { return settings_; }
    virtual int state() const { return state_; }
    // The module is initialised here once and finalised at deinit; the progress of both goes to
    // the log when one is given.
    virtual int init(const debug::LogCallback& log = {}) = 0;
    virtual bool deinit(const debug::LogCallback& log = {}) = 0;
    virtual PKCS11Functions* functions() = 0;
    virtual SharedLibrary* resolve(LibraryId id) = 0;
    const std::string& type_name() const { return type_name_; }
    // Why the loader's rules refused the last init's module, where the page is told (empty otherwise).
    const std::string& refusal_told() const { return refusal_told_; }

protected:
    int state_ = 0;
    std::string refusal_told_;
    std::string type_name_;
    std::string settings_;
};

// What the two kinds share: the table, the library map, init and deinit.
class ModuleBackend : public PKCS11Backend {
public:
    explicit ModuleBackend(std::string type_name);
    ~ModuleBackend() override;
    std::string default_settings() const override;
    // Settings that are refused (not JSON, a member of the wrong type, no module that loads and
    // initialises) answer 0 or throw and leave the backend as it was: the module it had, its state
    // and the settings that module came from.
    int init(const debug::LogCallback& log = {}) override;
    bool deinit(const debug::LogCallback& log = {}) override;
    PKCS11Functions* functions() override { return &functions_; }
    SharedLibrary* resolve(LibraryId id) override;

protected:
    virtual bool marks_registered_library() const = 0;
    virtual std::vector<std::string> library_keys() const = 0;
    PKCS11Functions functions_;
    std::unordered_map<unsigned, std::unique_ptr<SharedLibrary>> libraries_;
    // The settings text the loaded module came from: init with the same text
    // again is a no-op, with another one re-initialises.
    std::string loaded_settings_;
    // The table holds its module (hold_module): released at deinit.
    bool holds_module_ = false;

private:
    // Makes the module of the stored settings ready and only then lets the old one go; false when
    // the settings name no module that loads.
    bool start(const debug::LogCallback& log);
};

class RutokenBackend : public ModuleBackend {
public:
    RutokenBackend() : ModuleBackend("rutoken") {}
    SharedLibrary* resolve(LibraryId id) override;

protected:
    bool marks_registered_library() const override { return true; }
    std::vector<std::string> library_keys() const override {
        return {"openssl_engine_library_path", "openssl_path", "pkcs11_library_path"};
    }
};

class JacartaBackend : public ModuleBackend {
public:
    JacartaBackend() : ModuleBackend("jacarta") {}

protected:
    bool marks_registered_library() const override { return false; }
    std::vector<std::string> library_keys() const override { return {"pkcs11_library_path"}; }
};

using BackendRegistry = std::unordered_map<std::string, std::shared_ptr<PKCS11Backend>>;

BackendRegistry& backend_registry();
std::shared_ptr<PKCS11Backend> find_backend(BackendRegistry& registry, const std::string& name);
// "jacarta" first, then "rutoken".
std::vector<std::string> registry_names(BackendRegistry& registry);
SharedLibrary& crypto_library();
SharedLibrary& engine_library();

// ---- session guard -----------------------------------------------------

// A session on a module its backend keeps initialised: logged out and closed
// when the scope ends; the module itself is never finalized here.
class PKCS11Session {
public:
    PKCS11Session() = default;
    explicit PKCS11Session(PKCS11Functions* functions) : functions_(functions) {}
    ~PKCS11Session();
    PKCS11Session(const PKCS11Session&) = delete;
    PKCS11Session& operator=(const PKCS11Session&) = delete;

    CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags);
    CK_RV login(CK_USER_TYPE user, const std::string& pin);
    CK_RV logout();
    CK_RV close();
    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    PKCS11Functions* table() const;
    CK_SESSION_HANDLE handle_ = 0;
    bool session_open_ = false;
    bool logged_in_ = false;
    PKCS11Functions* functions_ = nullptr;
};

// The arguments a backend initialises its module with.
CK_C_INITIALIZE_ARGS* module_init_args();

// ---- utilities ---------------------------------------------------------

std::vector<std::string> split(const std::string& text, char separator);
player::Error make_wrapper_error(int code, const player::shared::String& detail,
                                 const player::shared::String& file,
                                 const player::shared::String& function, int line);
bool is_success(const player::Error& error);

// ---- mechanism names ---------------------------------------------------

std::string mechanism_name(uint64_t type);
uint64_t mechanism_type(const std::string& name);
std::string mechanism_flags_text(uint64_t flags);

}  // namespace pkcs11_wrapper
}  // namespace detail
