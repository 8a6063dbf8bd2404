/*
 * Implements the tools manager by running each call's work in a callable passed to runSlot and
 * returning runSlot's int status. Objects are built on the heap and initialised before being
 * released into *out. If init throws, the unique_ptr frees the object and *out is never written.
 */
#include "managers/tools_manager.h"

#include <memory>

#include "util/codec.h"
#include "util/status.h"

namespace plover {

// A function-local static, built on the first call with thread-safe initialisation guaranteed by
// the language; every call returns the same address.
IStlCryptoToolsManager* toolsManager() {
    static StlCryptoToolsManager instance;
    return &instance;
}

int StlCryptoToolsManager::getModuleInfo(const std::u16string& providerName, const std::u16string& libraryPaths,
                                         int providerType, int interactiveMode, IStlCryptoModuleInfo** out) {
    int result = runSlot([&] {
        // An empty name with type 0 yields 0 without building a manager.
        if (providerName.empty() && providerType == 0) return 0;
        StlCryptoManager manager;
        manager.init(providerName, libraryPaths, providerType, interactiveMode, 0);
        return manager.getCryptoModuleInfo(out);
    });
    // Any failing status leaves *out as nullptr.
    if (result != 0) *out = nullptr;
    return result;
}

int StlCryptoToolsManager::ctorCertificateFile(const std::u16string& path, int compatibilityVersion, IStlCryptoCert** out) {
    return runSlot([&] {
        auto cert = std::make_unique<StlCryptoCert>();
        cert->initFromFile(path, compatibilityVersion);
        *out = cert.release();
        return 0;
    });
}

int StlCryptoToolsManager::ctorCertificate(const char16_t* text, size_t length, int compatibilityVersion,
                                           IStlCryptoCert** out) {
    return runSlot([&] {
        std::string bytes;
        // Malformed base64 leaves no bytes that make a certificate.
        if (!base64DecodeU16(text, length, &bytes)) bytes.clear();
        // After decoding, more than kMaxCertSize bytes is kCertTooLarge; zero bytes, including the
        // cleared result of bad base64, is kNotCertificate.
        if (bytes.size() > status::kMaxCertSize) throw StlCryptoException(status::kCertTooLarge);
        if (bytes.empty()) throw StlCryptoException(status::kNotCertificate);
        auto cert = std::make_unique<StlCryptoCert>();
        cert->initFromString(bytes, compatibilityVersion);
        *out = cert.release();
        return 0;
    });
}

int StlCryptoToolsManager::ctorCryptoManager(const std::u16string& providerName, const std::u16string& libraryPaths,
                                             int providerType, int interactiveMode, int compatibilityVersion,
                                             IStlCryptoManager** out) {
    return runSlot([&] {
        auto manager = std::make_unique<StlCryptoManager>();
        manager->init(providerName, libraryPaths, providerType, interactiveMode, compatibilityVersion);
        *out = manager.release();
        return 0;
    });
}

}  // namespace plover
