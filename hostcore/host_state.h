#pragma once

#include <string>

// Values the init handshake sets for the whole process.
extern std::string g_version;
extern std::string g_userAgent;
extern const char* g_wndClassName;
extern bool g_methodPermissionRequests;

enum BrowserKind : int {
    kBrowserChrome = 0,  // Chrome, Chromium, Edge
    kBrowserFakeIE = 1,
    kBrowserFirefox = 2,
    kBrowserYandex = 3,
};

// Records the browser kind and its top-level window class; an unknown kind throws core::Exception.
void setBrowserType(int kind);
int browserType();
const char* browserWindowClass();

// The kind named by a user agent, by the first word found in it, or -1.
int browserKindFromUserAgent(const std::string& userAgent);
