/*
 * Turns a UTF-16 list of ':'-separated library paths into a loaded provider library, using the
 * default path for an empty list. Each entry that passes IsSafeLibraryPath is tried with dlopen in
 * order, and the first one that opens goes to SetCspLibraryHandles with null as the second handle.
 */
#include "crypto/certreq/provider_handover.h"

#include <dlfcn.h>

#include <utf8.h>

#include "crypto/cert_request.h"
#include "crypto/crypto_api.h"

namespace certreq {

void HandOverProviderLibrary(void* handle) { SetCspLibraryHandles(handle, nullptr); }

void OpenAndHandOverProviderLibrary(const std::u16string& paths) {
    std::string list;
    try {
        utf8::utf16to8(paths.begin(), paths.end(), std::back_inserter(list));
    } catch (...) {
        // A list that is not valid UTF-16 hands nothing over.
        return;
    }
    if (list.empty()) list = kDefaultCspLibraryPath;
    size_t start = 0;
    for (;;) {
        size_t end = list.find(':', start);
        std::string entry = list.substr(start, end == std::string::npos ? end : end - start);
        if (IsSafeLibraryPath(entry)) {
            // Kept loaded for the life of the process, like the binding's.
            if (void* handle = dlopen(entry.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                HandOverProviderLibrary(handle);
                return;
            }
        }
        if (end == std::string::npos) return;
        start = end + 1;
    }
}

}  // namespace certreq
