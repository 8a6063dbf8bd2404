// Per-thread registry of provider bindings and the library path policy.
// These parts do not depend on a provider being installed.

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto_api.h"

const char* const kDefaultCspLibraryPath = "/opt/cprocsp/lib/amd64/libcapi20.so";

std::map<pthread_t, CryptoProxy>& CryptoProxyRegistry() {
    static std::map<pthread_t, CryptoProxy> registry;
    return registry;
}

std::mutex& CryptoProxyRegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

CryptoProxy& CryptoProxyForThread() {
    std::lock_guard<std::mutex> lock(CryptoProxyRegistryMutex());
    return CryptoProxyRegistry()[pthread_self()];
}

bool IsSafeLibraryPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    struct stat st;
    if (stat(resolved, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return true;
}
