/*
 * Holds the process-wide values set at init and the chosen browser kind; setBrowserType records
 * the kind together with its window class, and browserWindowClass stays null until a call
 * succeeds.
 */
#include "host_state.h"

#include "core/exception.h"

std::string g_version;
std::string g_userAgent;
const char* g_wndClassName = nullptr;
bool g_methodPermissionRequests = false;

namespace {

// Indexed by BrowserKind, so the entries follow the enum's order.
const char* const kWindowClasses[] = {"Chrome_WidgetWin_1", "FakeIEWndClass", "MozillaWindowClass",
                                      "YandexBrowser_WidgetWin_1"};

int s_browserKind = kBrowserChrome;
const char* s_browserWindowClass = nullptr;
bool s_browserKindSet = false;

}  // namespace

void setBrowserType(int kind)
{
    // The check also keeps the array index in range; a refused kind leaves the earlier choice
    // untouched.
    if (kind < kBrowserChrome || kind > kBrowserYandex)
        throw core::Exception(L"Unknown browser type");
    s_browserKind = kind;
    s_browserWindowClass = kWindowClasses[kind];
    s_browserKindSet = true;
}

int browserType()
{
    return s_browserKind;
}

const char* browserWindowClass()
{
    return s_browserKindSet ? s_browserWindowClass : nullptr;
}

int browserKindFromUserAgent(const std::string& userAgent)
{
    // Order matters: Firefox and Yandex user agents also name Chrome-like engines.
    const struct {
        const char* word;
        int kind;
    } words[] = {{"Firefox", kBrowserFirefox}, {"YaBrowser", kBrowserYandex}, {"Edg", kBrowserChrome},
                 {"Chromium", kBrowserChrome}, {"Chrome", kBrowserChrome}};
    // A Yandex agent that also holds "Chrome" gives kBrowserYandex; kBrowserFakeIE is never
    // returned.
    for (const auto& w : words) {
        if (userAgent.find(w.word) != std::string::npos)
            return w.kind;
    }
    return -1;
}

