/*
 * Binds the provider library at run time and keeps a download history for each URL. bindProvider
 * splits the path text with splitLibraryPaths. load and openAndResolve then open each path and
 * resolve every name in PLOVER_CSP_ENTRIES into m_entries, taking each symbol from the first
 * opened library that exports it. recordUrlResult packs the clock and the elapsed value into one
 * registry entry per URL and prunes the registry once it grows past its high mark. compareUrls and
 * sortUrlsByHistory read that history to order URLs, and every part uses the one clock, g_clock,
 * which setRegistryClock replaces.
 */
#include "provider/crypto_proxy.h"

#include <cstdio>
#include <cstdlib>

#include "util/date_point.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

const char* const kDefaultCspLibraryPath = "/opt/cprocsp/lib/amd64/libcapi20.so";

// Declared for the test programs alone (provider/tests/registry_clock_seam.h).
using RegistryClock = uint32_t (*)();
RegistryClock setRegistryClock(RegistryClock clock);

namespace {

// Divides currentLocalDate() by 1000 and truncates to 32 bits; every age in the registry is a
// difference of two such values.
uint32_t localClock() { return static_cast<uint32_t>(currentLocalDate() / 1000); }

RegistryClock g_clock = localClock;

struct EntryName {
    size_t offset;
    const char* name;
};

// kFailed is the elapsed value recorded for a failed download and sorts after every other key.
// kNeverTried is one less, so untried URLs rank after any recorded success and before failures.
constexpr uint32_t kFailed = 0xFFFFFFFFu;
constexpr uint32_t kNeverTried = 0xFFFFFFFEu;
// Once more than kRegistryHigh URLs are held, recordUrlResult cuts the registry down to at most
// kRegistryLow.
constexpr size_t kRegistryHigh = 40000;
constexpr size_t kRegistryLow = 30000;

}  // namespace

// A null clock restores localClock; the previous clock is returned so a test can put it back.
RegistryClock setRegistryClock(RegistryClock clock) {
    RegistryClock old = g_clock;
    g_clock = clock ? clock : localClock;
    return old;
}

// "a:b" gives {"a","b"}, and "a:" gives {"a"} because the loop ends at the end of the text. ":a"
// gives {"","a"}, whose empty entry openAndResolve skips. Only an empty text yields the default
// path.
std::vector<std::u16string> splitLibraryPaths(const std::u16string& text) {
    std::vector<std::u16string> paths;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t colon = text.find(u':', pos);
        if (colon == std::u16string::npos) {
            paths.push_back(text.substr(pos));
            break;
        }
        paths.push_back(text.substr(pos, colon - pos));
        pos = colon + 1;
    }
    if (paths.empty()) paths.push_back(utf8ToU16(kDefaultCspLibraryPath));
    return paths;
}

void bindProvider(const std::u16string& pathText, CryptoProxy* proxy) {
    proxy->load(splitLibraryPaths(pathText));
    // On failure, load has already closed every library it opened.
    if (proxy->isLoaded()) return;
    // The status word alone would not tell the user that a setting lets the library in, or which
    // file or search path entry the loader's rules refused.
    if (!proxy->refusal().empty()) failureText() = proxy->refusal();
    // Thrown whether or not a refusal was recorded.
    throw StlCryptoException(status::kProviderNotBound);
}

bool cspFailure(const CryptoProxy& proxy) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", proxy.getLastError());
    return false;
}

CryptoProxy::~CryptoProxy() { closeLibraries(); }

// Reopens the other proxy's libraries from its path list instead of sharing handles. It copies the
// download history even when that reopening fails, which leaves this proxy unloaded.
CryptoProxy& CryptoProxy::operator=(const CryptoProxy& other) {
    if (this == &other) return *this;
    closeLibraries();
    if (!openAndResolve(other.m_paths)) closeLibraries();
    m_registry = other.m_registry;
    return *this;
}

bool CryptoProxy::load(const std::vector<std::u16string>& paths) {
    if (openAndResolve(paths)) return true;
    closeLibraries();
    return false;
}

bool CryptoProxy::openAndResolve(const std::vector<std::u16string>& paths) {
    // The paths are recorded before anything opens, so paths() and a later assignment see the list
    // even when nothing loads.
    m_paths = paths;
    m_refusal.clear();
    for (const std::u16string& path : paths) {
        std::string file;
        // Empty entries would make dlopen hand back the main program.
        if (path.empty() || !pathToUtf8(path, &file)) continue;
        loader::SharedLibrary library;
        loader::Refusal why;
        // Only the first refusal that loader::tellsThePage accepts is kept; later ones are
        // dropped.
        if (library.open(file, loader::Naming::Page, RTLD_LAZY | RTLD_GLOBAL, &why))
            m_libraries.push_back(std::move(library));
        else if (loader::tellsThePage(why, file) && m_refusal.empty())
            m_refusal = why.text;
    }
    // The macro returns false at the first name that no library exports, and load then closes
    // every library.
    if (m_libraries.empty()) return false;
#define PLOVER_CSP_RESOLVE(name) \
    if (!resolve(reinterpret_cast<void**>(&m_entries.name), #name)) return false;
    PLOVER_CSP_ENTRIES(PLOVER_CSP_RESOLVE)
#undef PLOVER_CSP_RESOLVE
    return true;
}

// Libraries are searched in list order, so a name exported by two of them binds to the one from
// the earlier path.
bool CryptoProxy::resolve(void** entry, const char* name) {
    *entry = nullptr;
    for (const loader::SharedLibrary& library : m_libraries) {
        if (void* address = library.symbol(name)) {
            *entry = address;
            return true;
        }
    }
    return false;
}

void CryptoProxy::closeLibraries() {
    m_libraries.clear();
}

bool CryptoProxy::decodeObjectToVector(const uint8_t* data, uint32_t length, LPCSTR structType,
                                       std::vector<uint8_t>* out) const {
    // The first call, with a null buffer, asks for the size and the second decodes into a buffer
    // of that size; if either call fails, the result is false.
    DWORD size = 0;
    if (!m_entries.CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structType, data, length, 0,
                                     nullptr, &size))
        return false;
    out->resize(size);
    return m_entries.CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structType, data, length, 0,
                                       out->data(), &size) != 0;
}

void CryptoProxy::recordUrlResult(const std::string& url, uint32_t elapsed) {
    // The clock goes in the high 32 bits and the elapsed value in the low 32 bits, so clock 5000
    // with elapsed 120 stores 5000<<32 | 120.
    uint32_t now = g_clock();
    // The latest attempt counts: a server that recovered, or went down, is ranked by it.
    m_registry[url] = static_cast<uint64_t>(now) << 32 | elapsed;
    // Pruning runs only past the high mark. First every entry older than kUrlAgeLimit, by unsigned
    // clock difference, is erased; then entries are erased from the front of the map's order until
    // kRegistryLow remain.
    if (m_registry.size() <= kRegistryHigh) return;
    for (auto it = m_registry.begin(); it != m_registry.end();) {
        uint32_t age = now - static_cast<uint32_t>(it->second >> 32);
        it = age > kUrlAgeLimit ? m_registry.erase(it) : std::next(it);
    }
    while (m_registry.size() > kRegistryLow) m_registry.erase(m_registry.begin());
}

// Only a recorded failure needs the clock, which is read at most once per comparison. A failure
// older than kUrlAgeLimit is erased and ranked as never tried, so that server is tried again.
int CryptoProxy::compareUrls(const std::string& a, const std::string& b) {
    bool haveClock = false;
    uint32_t now = 0;
    auto key = [&](const std::string& url) {
        auto it = m_registry.find(url);
        if (it == m_registry.end()) return kNeverTried;
        uint32_t value = static_cast<uint32_t>(it->second);
        if (value != kFailed) return value;
        if (!haveClock) {
            now = g_clock();
            haveClock = true;
        }
        if (now - static_cast<uint32_t>(it->second >> 32) > kUrlAgeLimit) {
            m_registry.erase(it);
            return kNeverTried;
        }
        return kFailed;
    };
    uint32_t ka = key(a), kb = key(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// Sorts by splicing: each later entry smaller than pos moves in front of it and becomes pos, so
// pos ends on the smallest remaining key. With keys 300, 100, 50, the first pass moves 100 ahead
// of 300 and then 50 ahead of 100, giving 50, 100, 300.
void CryptoProxy::sortUrlsByHistory(std::list<std::string>& urls) {
    for (auto pos = urls.begin(); pos != urls.end(); ++pos) {
        for (auto it = std::next(pos); it != urls.end();) {
            auto next = std::next(it);
            if (compareUrls(*it, *pos) < 0) {
                urls.splice(pos, urls, it);
                pos = it;
            }
            it = next;
        }
    }
}

}  // namespace plover
