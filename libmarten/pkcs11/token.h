#pragma once
// The token layer's configuration and token queries: backends made ready
// from settings, the slot list, token and slot descriptions, mechanisms.
// Texts in and out are UTF-8 unless said otherwise.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addin/component_log.h"
#include "pkcs11/pkcs11_wrapper.h"

// The platform's configuration file naming the PKCS#11 module locations.
extern const char* const kPlatformConfigPath;

bool init_library(const std::u16string& settings, const debug::LogCallback& log);
void deinit_library(const debug::LogCallback& log);
std::u16string get_supported_backends();
std::u16string get_default_backend_settings(const std::u16string& name);
// Rewrites the library members of `object` in place: a location that can be
// opened stays, a bare name found in a search folder becomes that path, and
// anything else becomes the empty text.
void resolve_library_locations(nlohmann::ordered_json& object, const std::vector<std::string>& keys);
// Whether a location names an ELF shared object of this process's class that
// the wrapper may open; nothing is loaded.
bool probe_library(const std::string& location);
std::vector<std::string> find_matching_libraries(const std::string& folder, const std::regex& pattern);
std::u16string get_library_paths(const std::string& config_path = kPlatformConfigPath);

// What the token layer takes from a module at most. A module is outside input: one that reports
// more is refused with the wrapper error 10701 before anything is allocated for it, so a broken or
// hostile module costs its caller an error, never the host's memory or its loop.
constexpr CK_ULONG kMaxModuleSlots = 4096;
constexpr CK_ULONG kMaxModuleMechanisms = 4096;
// Objects one search may hand over.
constexpr size_t kMaxSearchObjects = 16384;
// Bytes of one attribute value, and of all the values one operation reads.
constexpr CK_ULONG kMaxAttributeBytes = 16ul << 20;
constexpr size_t kMaxOperationAttributeBytes = 64ul << 20;
// The wrapper error 10701, its detail saying what the module reported.
[[noreturn]] void module_limit_error(const std::string& detail, const char* function, int line);
// The wrapper error 10702: a digest or signature whose length is not its mechanism's, longer or
// shorter (an empty or cut-short answer passes no limit), its detail saying what the module reported.
[[noreturn]] void module_length_error(const std::string& detail, const char* function, int line);
// `count` when it is at most `limit`; otherwise the error 10701 naming `what` and `address`.
CK_ULONG within_limit(CK_ULONG count, CK_ULONG limit, const char* what, const std::string& address,
                      const char* function, int line);

// Slot address "backend:slot id" -> the backend's table; 10201, 10202, 10203.
detail::pkcs11_wrapper::PKCS11Functions* getWraperFor(const std::string& address, CK_SLOT_ID* slot,
                                                      std::string* backend);
// Asks the module for its slot list and drops it; `address` names the slot in an error.
void refresh_slot_list(detail::pkcs11_wrapper::PKCS11Functions* table, const std::string& backend,
                       const std::string& address = std::string());

std::string get_slot_list(CK_BBOOL token_present, const std::string& backend,
                          const debug::LogCallback& log);
std::string get_token_info(const std::string& address, const debug::LogCallback& log);
std::string get_slot_info(const std::string& address, const debug::LogCallback& log);
std::string get_support_mechanisms(const std::string& address, const debug::LogCallback& log);
nlohmann::ordered_json token_info_to_json(const CK_TOKEN_INFO& info);
// Every blank of a fixed-width field removed, wherever it stands; bytes that are not UTF-8
// become U+FFFD.
std::string normalized_text(const unsigned char* field, size_t width);
// Low 32 bits read as a signed number: CK_UNAVAILABLE_INFORMATION gives -1.
int32_t counted_value(CK_ULONG value);
// Pretty-printed with four blanks, UTF-8 kept, invalid UTF-8 refused.
template <typename Json>
std::string write_json(const Json& value) {
    return value.dump(4, ' ', false, Json::error_handler_t::strict);
}
