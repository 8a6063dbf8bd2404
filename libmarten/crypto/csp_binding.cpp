// Per-thread registry of provider bindings, the loader and the library path
// policy.

#include <sys/stat.h>

#include <cstdlib>

#include "crypto/crypto_api.h"
#include "crypto/crypto_proxy.h"
#include "player/encoding.h"
#include "player/system_error.h"

// Probed with stat by LoadCspLibrary when no paths are given; the same path appears again there as
// a UTF-16 literal, so both must change together.
const char* const kDefaultCspLibraryPath = "/opt/cprocsp/lib/amd64/libcapi20.so";

// The certificate-request library takes the provider's first library handle
// after every load; this default stands in while that library is not linked.
__attribute__((weak)) void SetCspLibraryHandles(void*, void*) {}

namespace {

// One proxy per thread id; map lookups create an unbound proxy on first use. The entry lives until
// ReleaseCryptoProxyForThread or a rebind in LoadCspLibrary erases it.
struct Registry {
    std::mutex mutex;
    std::map<pthread_t, CryptoProxy> proxies;
};

// Never destroyed: closing the provider's libraries from an exit-time
// destructor would run after OpenSSL's own clean-up inside them.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Declared ahead so the installer below can register it; its body needs CryptoProxyAccess, which
// must be defined first.
bool SystemErrorFunctionsOfThread(player::SystemErrorFunctions& out);

// Registers the hook during static initialisation, before any thread has a binding.
struct SystemErrorHookInstaller {
    SystemErrorHookInstaller() { player::setSystemErrorFunctionsForThread(SystemErrorFunctionsOfThread); }
} g_installSystemErrorHook;

// Splits on every ':' and keeps empty parts: "a::b" gives {"a","","b"}, "a:" gives {"a",""} and ""
// gives {""}. Empty parts reach ResolveCryptoApi and are refused there by the path policy.
std::vector<std::u16string> SplitPaths(const std::u16string& list) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (true) {
        size_t end = list.find(u':', start);
        parts.push_back(list.substr(start, end == std::u16string::npos ? std::u16string::npos
                                                                        : end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The inverse of SplitPaths, used to compare a thread's current binding with a newly requested
// list: {"a","b"} joins to "a:b".
std::u16string JoinPaths(const std::vector<std::u16string>& paths) {
    std::u16string joined;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) joined += u':';
        joined += paths[i];
    }
    return joined;
}

}  // namespace

// Friend of CryptoProxy so the hook can read the private function slots without exposing them as
// members.
struct CryptoProxyAccess {
    static void Fill(const CryptoProxy& p, player::SystemErrorFunctions& out) {
        out.GetLastError = p.fn_GetLastError;
        out.FormatMessage = reinterpret_cast<decltype(out.FormatMessage)>(p.fn_FormatMessage);
        out.LocalFree = p.fn_LocalFree;
    }
};

namespace {
// Works on a copy so the registry entry may be erased meanwhile; leaves out untouched and answers
// false while the thread is unbound.
bool SystemErrorFunctionsOfThread(player::SystemErrorFunctions& out) {
    CryptoProxy proxy = CryptoProxyForThread();
    if (!proxy.IsLoaded()) return false;
    CryptoProxyAccess::Fill(proxy, out);
    return true;
}
}  // namespace

// Each default-constructed proxy starts its own shared state; copies share it, while the function
// slots are per object and copied along.
CryptoProxy::CryptoProxy() : d_(std::make_shared<CryptoProxyPrivate>()) {}

CryptoProxy::~CryptoProxy() {
    if (!d_) return;
    std::lock_guard<std::mutex> lock(d_->mutex);
    // Only the last holder of the shared state unloads it; other copies just drop their reference.
    if (d_.use_count() == 1) Unload();
}

// A load that stopped on a missing name leaves missingCount above 0, so a partial binding never
// counts as loaded even though some symbols resolved.
bool CryptoProxy::IsLoaded() const {
    return !d_->paths.empty() && !d_->libraries.empty() && !d_->symbols.empty() &&
           d_->missingCount == 0;
}

const std::vector<std::u16string>& CryptoProxy::Paths() const { return d_->paths; }

void CryptoProxy::LibraryHandles(std::vector<void*>& out) const {
    out.clear();
    for (const loader::SharedLibrary& library : d_->libraries) out.push_back(library.handle());
}

// Libraries are searched in path order and the first exporter wins. Expects the caller to hold
// d_->mutex, as ResolveCryptoApi does, because it updates the shared counters and map.
bool CryptoProxy::ResolveSymbol(void** slot, const char* name) {
    *slot = nullptr;
    for (const loader::SharedLibrary& library : d_->libraries) {
        *slot = library.symbol(name);
        if (*slot) break;
    }
    if (!*slot) {
        ++d_->missingCount;
        return false;
    }
    d_->symbols[name] = *slot;
    return true;
}

// An existing load only gains one count, and the new paths are ignored. The slots filled here
// belong to this object, so only copies taken afterwards carry them.
bool CryptoProxy::ResolveCryptoApi(const std::vector<std::u16string>& paths) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (IsLoaded()) {
        ++d_->loadCount;
        return true;
    }
    // Clears a failed earlier attempt, including its missingCount, so a retry can succeed.
    Unload();
    d_->paths = paths;
    for (const std::u16string& path : paths) {
        // Non-ASCII paths are named by their UTF-8 form; a candidate the
        // path policy refuses (an empty one included) is never opened.
        loader::SharedLibrary library;
        if (library.open(player::Utf16ToUtf8Units(path), loader::Naming::Page))
            d_->libraries.push_back(std::move(library));
    }
    // Paths are recorded even when none opened; with no library the binding stays unloaded.
    if (d_->libraries.empty()) return false;
#define CRYPTO_PROXY_RESOLVE(name) \
    if (!ResolveSymbol(reinterpret_cast<void**>(&fn_##name), #name)) return false;
    // Expands to one check per table entry in table order and returns at the first name no library
    // exports.
    CRYPTO_PROXY_FUNCTIONS(CRYPTO_PROXY_RESOLVE)
#undef CRYPTO_PROXY_RESOLVE
    ++d_->loadCount;
    return true;
}

void CryptoProxy::Unload() {
    d_->missingCount = 0;
    d_->symbols.clear();
    d_->libraries.clear();
    d_->paths.clear();
    d_->loadCount = 0;
}

// With loadCount 2 and one holder, the first call leaves loadCount 1 and keeps the binding; the
// second unloads it. Always answers true.
bool CryptoProxy::Release() {
    std::lock_guard<std::mutex> lock(d_->mutex);
    // A copy still in use elsewhere keeps its libraries; the last owner's
    // destructor closes them.
    if (--d_->loadCount <= 0 && d_.use_count() == 1) Unload();
    return true;
}

// The returned reference dies when the entry is erased by a rebind or release, which is why
// callers copy it at once.
CryptoProxy& CryptoProxyForThread() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.proxies[pthread_self()];
}

uint32_t CspLastError() {
    CryptoProxy& proxy = CryptoProxyForThread();
    return proxy.IsLoaded() ? proxy.GetLastError() : 0;
}

std::u16string CspErrorText(const CryptoProxy& proxy, uint32_t code) {
    if (!proxy.IsLoaded()) return {};
    char* buffer = nullptr;
    // The provider allocates the message buffer; it is handed back through the provider's
    // LocalFree, and trailing newlines, carriage returns and spaces are trimmed before the UTF-8
    // to UTF-16 conversion.
    DWORD n = proxy.FormatMessage(0x1300u, nullptr, code, 0x400u, reinterpret_cast<LPSTR>(&buffer),
                                  0u, nullptr);
    std::string text;
    if (n != 0 && buffer) text.assign(buffer, n);
    if (buffer) proxy.LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return player::Utf8ToUtf16(text.data(), text.size());
}

// A bound thread with an empty request keeps its binding; an unbound one tries only the default
// path, and only when that file exists, else resolves an empty list and stays unbound.
bool LoadCspLibrary(const std::u16string& paths) {
    CryptoProxy* proxy = &CryptoProxyForThread();
    // A thread bound to other libraries than the ones named now is rebound;
    // copies of the old binding still in use keep theirs until they go.
    if (proxy->IsLoaded() && !paths.empty() && JoinPaths(proxy->Paths()) != paths) {
        {
            Registry& r = TheRegistry();
            std::lock_guard<std::mutex> lock(r.mutex);
            // Erasing destroys the registry's proxy under the registry lock; its destructor
            // unloads only when no copy still shares the state.
            r.proxies.erase(pthread_self());
        }
        proxy = &CryptoProxyForThread();
    }
    if (!proxy->IsLoaded()) {
        std::vector<std::u16string> candidates;
        if (!paths.empty()) {
            candidates = SplitPaths(paths);
        } else {
            struct stat st;
            if (stat(kDefaultCspLibraryPath, &st) == 0)
                candidates.push_back(u"/opt/cprocsp/lib/amd64/libcapi20.so");
        }
        proxy->ResolveCryptoApi(candidates);
    }
    std::vector<void*> handles;
    proxy->LibraryHandles(handles);
    // Passes the first handle on every call, including when the binding already existed.
    if (!handles.empty()) SetCspLibraryHandles(handles.front(), nullptr);
    return proxy->IsLoaded();
}

// A thread with no entry is fine. Release lowers the load count, then erasing destroys the map's
// proxy, which unloads unless copies remain.
bool ReleaseCryptoProxyForThread() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.proxies.find(pthread_self());
    if (it == r.proxies.end()) return true;
    it->second.Release();
    r.proxies.erase(it);
    return true;
}

