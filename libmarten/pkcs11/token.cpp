/*
 * Sets up the PKCS#11 backends from JSON settings and answers token queries as JSON text.
 * init_library picks a registered backend by the settings' "type" member and makes it ready. Every
 * later query names a slot as "backend:slot id", and getWraperFor turns that into the ready
 * backend's function table and a slot id. Library locations come from the platform configuration
 * file or from the settings, and are kept only when probe_library accepts them. Counts a module
 * reports pass within_limit before any buffer is sized from them, and fixed-width text fields pass
 * normalized_text before they enter the JSON.
 */
#include "pkcs11/token.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include <utf8.h>

#include "addin/load_tables.h"
#include "pkcs11/pkcs11_layer.h"
#include "player/encoding.h"

using namespace detail::pkcs11_wrapper;

// get_library_paths reads this file when no other path is given; it reads the file as
// little-endian UTF-16 text.
const char* const kPlatformConfigPath = "/opt/tandril8/conf/conf.cfg";

namespace {

std::string toUtf8(const std::u16string& text) {
    std::string out;
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

// Every wrapper error of this file goes through here. Each carries an empty second text, plus the
// calling function and line as its origin.
[[noreturn]] void throwWrapperError(int code, const std::string& detail, const char* function,
                                    int line) {
    throw make_wrapper_error(code, player::shared::String(detail), player::shared::String(),
                             player::shared::String(function), line);
}

// These are the same six bytes as isspace in the C locale, tested without depending on the locale
// currently set.
bool isCBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// ---- set-up and configuration ------------------------------------------

bool init_library(const std::u16string& settings16, const debug::LogCallback& log) {
    // The settings arrive as UTF-16; both the JSON parser and the backend take UTF-8.
    const std::string settings = toUtf8(settings16);
    if (log) debug::MessageBuilder(log) << "try to init pcks11 with \n" << settings;
    // A parse error throws. The last argument, false, means comments in the settings text are
    // refused rather than skipped.
    nlohmann::json document = nlohmann::json::parse(settings, nullptr, true, false);
    // A null document passes here: operator[] turns it into an object, and the missing "type" then
    // fails in get<std::string>(). Any other non-object is refused with the same type_error 305
    // that the library's operator[] would raise.
    if (!document.is_null() && !document.is_object())
        throw nlohmann::json::type_error::create(
            305, std::string("cannot use operator[] with a string argument with ") +
                     document.type_name(),
            &document);
    const std::string type = document["type"].get<std::string>();
    // An unknown type is error 10101, raised before any settings reach a backend.
    auto backend = find_backend(backend_registry(), type);
    if (!backend) throwWrapperError(10101, "", "init_library", __LINE__);
    // The settings are stored before init, which reads them. init answers with a bit set, and only
    // the kBackendReady bit decides success.
    backend->set_settings(settings);
    // A module refused only for its folder says which setting would let it in.
    if (!(backend->init(log) & kBackendReady))
        throwWrapperError(10102, backend->refusal_told(), "init_library", __LINE__);
    if (log) debug::MessageBuilder(log) << "sucessefully initialized";
    return true;
}

void deinit_library(const debug::LogCallback& log) {
    if (log) debug::MessageBuilder(log) << "try to deinit pcks11 backends";
    BackendRegistry& registry = backend_registry();
    // Every registered backend is asked, ready or not. A false answer is only logged as 0 and does
    // not stop the loop.
    for (const std::string& name : registry_names(registry)) {
        if (log) debug::MessageBuilder(log) << "try deinit backend " << name;
        bool done = find_backend(registry, name)->deinit(log);
        if (log) debug::MessageBuilder(log) << "backend deinitialized" << (done ? 1 : 0);
    }
}

std::u16string get_supported_backends() {
    std::string joined;
    // Names are joined with ';' and no trailing separator. Backends "a" and "b" give "a;b"; no
    // backends give the empty text.
    for (const std::string& name : registry_names(backend_registry()))
        joined += (joined.empty() ? "" : ";") + name;
    return toUtf16(joined);
}

std::u16string get_default_backend_settings(const std::u16string& name) {
    auto backend = find_backend(backend_registry(), toUtf8(name));
    // An unknown name gives the empty text, not an error.
    if (!backend) return std::u16string();
    return toUtf16(backend->default_settings());
}

bool probe_library(const std::string& location) {
    // An empty location is refused without consulting the loader.
    if (location.empty()) return false;
    // A location that is not a default library name is probed as given, with Naming::Page. A
    // default name is first resolved by loader::findByName, and the path found is probed with
    // Naming::Program.
    if (!is_default_library_name(location)) return loader::probeLibrary(location, loader::Naming::Page);
    // A vendor's own name, looked for where the system's loader would find it, in code folders alone.
    const std::string found = loader::findByName(location);
    return !found.empty() && loader::probeLibrary(found, loader::Naming::Program);
}

std::vector<std::string> find_matching_libraries(const std::string& folder, const std::regex& pattern) {
    std::vector<std::string> found;
    // The unique_ptr closes the directory on every return. A folder that cannot be opened gives an
    // empty list.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The whole file name must match the pattern. The path joins folder and name with no
        // separator added, so the folder must carry its own trailing slash. Entries come in
        // readdir's order.
        if (std::regex_match(name, pattern)) found.push_back(folder + name);
    }
    return found;
}

void resolve_library_locations(nlohmann::ordered_json& object, const std::vector<std::string>& keys) {
    // Matches the engine's versioned file names, such as "librtengine.so.3.1". It is compiled once
    // for all calls.
    static const std::regex kEnginePattern("librtengine\\.so\\.3.*");
    for (const std::string& key : keys) {
        std::string text;
        auto it = object.find(key);
        // A missing or non-string member counts as empty and is written back as the empty text, so
        // the member always exists afterwards.
        if (it != object.end() && it->is_string()) text = it->get<std::string>();
        // Only a location that cannot be probed as given is searched for; an accepted one is
        // written back unchanged.
        if (!text.empty() && !probe_library(text)) {
            std::string candidate;
            for (const std::string& folder : Pkcs11LibraryFolders) {
                // Any other name is tried as folder plus name, and the first folder where it
                // probes wins.
                if (text != "librtengine.so.3") {
                    if (probe_library(folder + text)) {
                        candidate = folder + text;
                        break;
                    }
                    continue;
                }
                // The bare engine name is instead matched by pattern, so any installed version in
                // the folder can stand in. The first match that probes ends both loops.
                for (const std::string& path : find_matching_libraries(folder, kEnginePattern))
                    if (probe_library(path)) {
                        candidate = path;
                        break;
                    }
                if (!candidate.empty()) break;
            }
            // When nothing is found, candidate is still empty, and that empty text replaces the
            // member.
            text = candidate;
        }
        object[key] = text;
    }
}

std::u16string get_library_paths(const std::string& config_path) {
    std::u16string value;
    struct stat st {};
    // A missing file (ENOENT or ENOTDIR) falls through to the default location. Any other stat
    // failure throws with the system's message.
    if (::stat(config_path.c_str(), &st) == 0) {
        std::ifstream file(config_path, std::ios::binary);
        if (!file) throw std::runtime_error(std::strerror(errno));
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad()) throw std::runtime_error("error reading file");
        // An odd byte count cannot be UTF-16 code units. An empty file is refused as well, rather
        // than read as an absent setting.
        if (bytes.size() % 2) throw std::runtime_error("bad utf16 format (odd number of bytes)");
        if (bytes.empty()) throw std::runtime_error("empty file");
        std::u16string text;
        // Bytes are read as little-endian pairs: 0x41 0x00 gives u'A'.
        for (size_t i = 0; i < bytes.size(); i += 2)
            text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
        // A leading byte-order mark is dropped so that it cannot stand in front of the key.
        if (!text.empty() && text.front() == 0xFEFF) text.erase(0, 1);
        static const std::u16string kKey = u"PKCS11LibraryLocation=\"";
        size_t at = text.find(kKey);
        // A file without the key gives the empty answer and does not fall back to the default
        // location below.
        if (at == std::u16string::npos) return std::u16string();
        at += kKey.size();
        // The value runs to the next quote. With no closing quote, find gives npos and substr
        // takes the rest of the text.
        value = text.substr(at, text.find(u'"', at) - at);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        throw std::runtime_error(std::strerror(errno));
    }
    // This default is used when the file is absent or the quotes hold nothing.
    if (value.empty()) value = u"/usr/lib/librtpkcs11ecp.so";
    std::string listed;
    // Unpaired surrogates in a hand-edited file are dropped, not fatal.
    std::string utf8;
    utf8::utf16to8(value.begin(), value.end(), std::back_inserter(utf8));
    // Each ';'-separated entry is kept only if it probes. With "a.so;;b.so" and only b.so
    // accepted, the answer is "b.so".
    for (const std::string& entry : split(utf8, ';'))
        if (!entry.empty() && probe_library(entry)) listed += (listed.empty() ? "" : ";") + entry;
    return toUtf16(listed);
}

// ---- slots ---------------------------------------------------------------

PKCS11Functions* getWraperFor(const std::string& address, CK_SLOT_ID* slot, std::string* name) {
    const std::vector<std::string> parts = split(address, ':');
    // Exactly a backend name and a slot id: "rutoken:0:0" must not pass as slot 0.
    if (parts.size() != 2 || address.back() == ':')
        throwWrapperError(10201, address, "getWraperFor", __LINE__);
    // Digits only: a sign or a stray letter would name another slot than
    // the one meant (strtol reads "x" as 0 and "-1" as the largest id).
    const std::string& digits = parts[1];
    // At most 19 digits are allowed. The largest, 9999999999999999999, is below 2^64, so stoull
    // can neither overflow nor throw here.
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        throwWrapperError(10201, address, "getWraperFor", __LINE__);
    const CK_SLOT_ID id = std::stoull(digits);
    // An unknown backend is error 10202; one that exists but is not ready is 10203.
    auto backend = find_backend(backend_registry(), parts[0]);
    if (!backend) throwWrapperError(10202, address, "getWraperFor", __LINE__);
    if (!(backend->state() & kBackendReady)) throwWrapperError(10203, address, "getWraperFor", __LINE__);
    // Both out-parameters are optional, and a null pointer is skipped.
    if (slot) *slot = id;
    if (name) *name = parts[0];
    return backend->functions();
}

void module_limit_error(const std::string& detail, const char* function, int line) {
    throwWrapperError(10701, detail, function, line);
}

void module_length_error(const std::string& detail, const char* function, int line) {
    throwWrapperError(10702, detail, function, line);
}

CK_ULONG within_limit(CK_ULONG count, CK_ULONG limit, const char* what, const std::string& address,
                      const char* function, int line) {
    // For example, 5000 slots reported for "rutoken:0" with limit 4096 give the detail "rutoken:0:
    // 5000 slots, at most 4096". An empty address drops the prefix.
    if (count > limit)
        module_limit_error((address.empty() ? "" : address + ": ") + std::to_string(count) + " " + what +
                               ", at most " + std::to_string(limit),
                           function, line);
    return count;
}

void refresh_slot_list(PKCS11Functions* table, const std::string& backend, const std::string& address) {
    // Only a backend named "jacarta" is asked; any other name returns at once.
    if (backend != "jacarta") return;
    CK_ULONG count = 0;
    // This is the two-call PKCS#11 pattern: a null buffer asks for the count, and the second call
    // fills a buffer of that size.
    CK_RV rv = table->get_slot_list(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) throw addon_exception::PKCS11Exception(rv);
    // The count is bounded before the vector is sized from it, so an oversized report throws 10701
    // instead of allocating.
    std::vector<CK_SLOT_ID> slots(within_limit(count, kMaxModuleSlots, "slots", address, "refresh_slot_list",
                                               __LINE__));
    // A zero count passes null again rather than an empty vector's data(). The filled list is then
    // dropped; only the module's side effect of listing is wanted.
    rv = table->get_slot_list(CK_TRUE, count ? slots.data() : nullptr, &count);
    if (rv != CKR_OK) throw addon_exception::PKCS11Exception(rv);
}

std::string get_slot_list(CK_BBOOL present, const std::string& backendName, const debug::LogCallback& log) {
    // Each use builds a fresh MessageBuilder on the log, and every use is guarded by a check that
    // a log is set.
    auto line = [&] { return debug::MessageBuilder(log); };
    if (log) line() << "get_slot_list";
    nlohmann::json result;
    BackendRegistry& registry = backend_registry();
    std::vector<std::string> names;
    // An empty name asks every registered backend; a named one must exist or the whole call fails.
    if (backendName.empty()) {
        names = registry_names(registry);
    } else {
        // A name nobody registered is the caller's mistake, not an empty list.
        if (!find_backend(registry, backendName))
            throwWrapperError(10101, backendName, "get_slot_list", __LINE__);
        names = {backendName};
    }
    for (const std::string& name : names) {
        // Within this try, any failure other than the wrapper error 10701 drops only this
        // backend's slots, and the loop goes on to the next backend.
        try {
            if (log) line() << "trying backend " << name;
            auto backend = find_backend(registry, name);
            // A backend that is missing or not ready is left out of the answer and only noted in
            // the log.
            if (!backend || !(backend->state() & kBackendReady)) {
                if (log) line() << name << " not initialized ";
                continue;
            }
            if (log) line() << name << " initialized ";
            PKCS11Functions* t = backend->functions();
            if (log) line() << name << " try get slots count ";
            CK_ULONG count = 0;
            if (t->get_slot_list(present, nullptr, &count) != CKR_OK) {
                if (log) line() << name << " failed to get slots count ";
                continue;
            }
            if (log) line() << name << " slots count " << count;
            // A backend with no slots adds nothing and is not an error.
            if (count == 0) continue;
            // Past 4096 slots this throws 10701, which the catch below passes on instead of
            // skipping the backend.
            within_limit(count, kMaxModuleSlots, "slots", name, "get_slot_list", __LINE__);
            if (log) line() << name << " try to get slots ";
            std::vector<CK_SLOT_ID> slots(count);
            // The second call updates count again, because a module may report fewer slots than it
            // first announced.
            if (t->get_slot_list(present, slots.data(), &count) != CKR_OK) {
                if (log) line() << name << " failed to get slots ";
                continue;
            }
            if (log) line() << name << " got slots ";
            // Keeps only what the second call filled, and never grows past the buffer's size.
            slots.resize(std::min<size_t>(count, slots.size()));
            // Each slot becomes an address the single-slot queries accept, such as "rutoken:3".
            for (CK_SLOT_ID id : slots)
                result["available slot number"].push_back(name + ":" + std::to_string(id));
        } catch (const player::Error& e) {
            // A module past the layer's bounds is an answer the page must see, not a backend
            // quietly left out.
            if (e.code() == 10701) throw;
        } catch (...) {
        }
    }
    // With no slot found anywhere the result is still a null JSON value, so the answer is the text
    // "null".
    return write_json(result);
}

namespace {
// Holds the flow shared by the single-slot queries. It resolves the address, refreshes the slot
// list, lets query fill a zeroed Info, and turns that Info into JSON with build. lines holds the
// three log texts in the order they are written.
template <typename Info, typename Query, typename Build>
std::string querySlot(const std::string& address, const debug::LogCallback& log, const char* const lines[3],
                      Query query, Build build) {
    auto line = [&] { return debug::MessageBuilder(log); };
    if (log) line() << lines[0];
    CK_SLOT_ID slot = 0;
    PKCS11Functions* t = getWraperFor(address, &slot, nullptr);
    refresh_slot_list(t, "jacarta", address);
    if (log) line() << lines[1];
    Info info{};
    CK_RV rv = query(t, slot, &info);
    // A failing return value is thrown as a PKCS11Exception carrying that value.
    if (rv != CKR_OK) throw addon_exception::PKCS11Exception(rv);
    if (log) line() << lines[2];
    return write_json(build(info));
}
}  // namespace

// For example, a blank-padded 32-byte label "My Token" becomes "MyToken", because inner blanks go
// too.
std::string normalized_text(const unsigned char* field, size_t width) {
    std::string text;
    for (size_t i = 0; i < width; ++i)
        if (!isCBlank(field[i])) text += static_cast<char>(field[i]);
    // A module's bytes that are not UTF-8 are shown, not a reason to fail the whole answer.
    return player::Utf8Replacing(text);
}

// With a 64-bit CK_ULONG the high bits are dropped: 0x100000005 gives 5, and 0x80000000 gives
// -2147483648.
int32_t counted_value(CK_ULONG value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFFu));
}

// ordered_json keeps the members in insertion order, so the answer starts with "name". Text fields
// go through normalized_text and counters through counted_value.
nlohmann::ordered_json token_info_to_json(const CK_TOKEN_INFO& info) {
    nlohmann::ordered_json j;
    j["name"] = normalized_text(info.label, sizeof info.label);
    j["manufacturer_id"] = normalized_text(info.manufacturerID, sizeof info.manufacturerID);
    j["model"] = normalized_text(info.model, sizeof info.model);
    j["serial_number"] = normalized_text(info.serialNumber, sizeof info.serialNumber);
    j["max_pin_len"] = counted_value(info.ulMaxPinLen);
    j["min_pin_len"] = counted_value(info.ulMinPinLen);
    j["total_public_memory"] = counted_value(info.ulTotalPublicMemory);
    j["free_public_memory"] = counted_value(info.ulFreePublicMemory);
    j["total_private_memory"] = counted_value(info.ulTotalPrivateMemory);
    j["free_private_memory"] = counted_value(info.ulFreePrivateMemory);
    return j;
}

std::string get_token_info(const std::string& address, const debug::LogCallback& log) {
    // The module was initialised when the backend was, and stays so after the query.
    static const char* const kLines[3] = {"get_token_info", "initialized. try to get token info",
                                          "got token info -> finishing"};
    return querySlot<CK_TOKEN_INFO>(
        address, log, kLines,
        [](PKCS11Functions* t, CK_SLOT_ID slot, CK_TOKEN_INFO* info) { return t->get_token_info(slot, info); },
        token_info_to_json);
}

std::string get_slot_info(const std::string& address, const debug::LogCallback& log) {
    static const char* const kLines[3] = {"get_slot_info", "initialized -> try to get slot info",
                                          "got slot info -> finising"};
    return querySlot<CK_SLOT_INFO>(
        address, log, kLines,
        [](PKCS11Functions* t, CK_SLOT_ID slot, CK_SLOT_INFO* info) { return t->get_slot_info(slot, info); },
        [](const CK_SLOT_INFO& info) {
            nlohmann::ordered_json j;
            j["description"] = normalized_text(info.slotDescription, sizeof info.slotDescription);
            j["manufacturer_id"] = normalized_text(info.manufacturerID, sizeof info.manufacturerID);
            return j;
        });
}

std::string get_support_mechanisms(const std::string& address, const debug::LogCallback& log) {
    auto line = [&] { return debug::MessageBuilder(log); };
    if (log) line() << "get_support_mechanisms";
    CK_SLOT_ID slot = 0;
    PKCS11Functions* t = getWraperFor(address, &slot, nullptr);
    refresh_slot_list(t, "jacarta", address);
    if (log) line() << "initialized. try to get mech count";
    CK_ULONG count = 0;
    CK_RV rv = t->get_mechanism_list(slot, nullptr, &count);
    if (rv != CKR_OK) throw addon_exception::PKCS11Exception(rv);
    // Zero mechanisms is error 10301, not an empty list.
    if (count == 0) throwWrapperError(10301, address, "get_support_mechanisms", __LINE__);
    if (log) line() << "mech count " << count << ". try to obtain mech";
    // The count is bounded before the vector is sized from it.
    within_limit(count, kMaxModuleMechanisms, "mechanisms", address, "get_support_mechanisms", __LINE__);
    std::vector<CK_MECHANISM_TYPE> types(count);
    rv = t->get_mechanism_list(slot, types.data(), &count);
    if (rv != CKR_OK) throw addon_exception::PKCS11Exception(rv);
    if (log) line() << "mech list obtained";
    nlohmann::ordered_json result;
    // Only entries the second call actually filled are read.
    for (size_t i = 0; i < std::min<size_t>(count, types.size()); ++i) {
        nlohmann::ordered_json entry;
        // "type" holds the numeric mechanism value, and "name" holds the text that mechanism_name
        // gives for it.
        entry["type"] = static_cast<uint64_t>(types[i]);
        entry["name"] = mechanism_name(types[i]);
        result["support_mechanisms"].push_back(entry);
    }
    return write_json(result);
}
