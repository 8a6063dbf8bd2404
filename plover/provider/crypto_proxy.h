#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "util/timed_results.h"
#include "provider/csp_api.h"
#include "shared_library.h"

namespace plover {

// The default provider library, bound when the page names none.
extern const char* const kDefaultCspLibraryPath;

// The provider's CryptoAPI-style library bound at run time: 56 functions resolved by name, one
// forwarder each, and the record of how downloads from each URL went.
class CryptoProxy {
public:
    CryptoProxy() = default;
    CryptoProxy(const CryptoProxy&) = delete;
    CryptoProxy& operator=(const CryptoProxy& other);
    virtual ~CryptoProxy();

    // Opens the libraries of the list and resolves every entry; false (and nothing held) when no
    // library opens or a name is exported by none of them. Paths that fail the safety checks
    // count as not opening.
    bool load(const std::vector<std::u16string>& paths);
    bool openAndResolve(const std::vector<std::u16string>& paths);
    bool resolve(void** entry, const char* name);
    void closeLibraries();
    bool isLoaded() const { return !m_libraries.empty(); }
    const std::vector<std::u16string>& paths() const { return m_paths; }
    // Why the last load's rules refused a library where it lies (empty when none did).
    const std::string& refusal() const { return m_refusal; }

#define PLOVER_CSP_FORWARDER(name)                                            \
    template <typename... Args>                                               \
    auto name(Args... args) const {                                           \
        return m_entries.name(args...);                                       \
    }
    PLOVER_CSP_ENTRIES(PLOVER_CSP_FORWARDER)
#undef PLOVER_CSP_FORWARDER

    uint32_t getLastError() const { return m_entries.GetLastError(); }
    bool decodeObjectToVector(const uint8_t* data, uint32_t length, LPCSTR structType,
                              std::vector<uint8_t>* out) const;

    // Download history: elapsed ticks of the last attempt, or 0xFFFFFFFF for a failure.
    void recordUrlResult(const std::string& url, uint32_t elapsed);
    int compareUrls(const std::string& a, const std::string& b);
    // Successes fastest first, then never-tried URLs, then failures; equal ones keep their order.
    void sortUrlsByHistory(std::list<std::string>& urls);
    const TimedResultMap& urlRegistry() const { return m_registry; }

private:
    struct Entries {
#define PLOVER_CSP_ENTRY(name) decltype(&::name) name = nullptr;
        PLOVER_CSP_ENTRIES(PLOVER_CSP_ENTRY)
#undef PLOVER_CSP_ENTRY
    };

    Entries m_entries;
    std::vector<std::u16string> m_paths;
    std::vector<loader::SharedLibrary> m_libraries;
    std::string m_refusal;
    TimedResultMap m_registry;
};

// Splits the page's library path text on ':' (no escaping, no trimming); an empty text gives the
// default path.
std::vector<std::u16string> splitLibraryPaths(const std::u16string& text);
// Binds the provider from the page's path text; raises 0x80092FF3 when nothing could be bound,
// leaving the loader's words in failureText when a library was refused for its folder.
void bindProvider(const std::u16string& pathText, CryptoProxy* proxy);
// Reads the provider's last error and reports failure.
bool cspFailure(const CryptoProxy& proxy);

constexpr uint32_t kUrlAgeLimit = 86400;

}  // namespace plover
