/*
 * Declares the library's entry interface, its single implementation and an accessor for one shared
 * instance. Every method returns an int status and passes its object through an out-pointer that
 * the caller then owns.
 */
#pragma once

#include <cstddef>
#include <string>

#include "certs/stl_crypto_cert.h"
#include "managers/crypto_manager.h"
#include "managers/module_info.h"

namespace plover {

// The library's entrance: certificates, crypto managers and provider descriptions. Every object
// handed out belongs to the caller.
class IStlCryptoToolsManager {
public:
    // Describes a provider chosen by name, library paths and type; the implementation sets *out to
    // nullptr on any failing status.
    virtual int getModuleInfo(const std::u16string& providerName, const std::u16string& libraryPaths,
                              int providerType, int interactiveMode, IStlCryptoModuleInfo** out) = 0;
    virtual int ctorCertificateFile(const std::u16string& path, int compatibilityVersion, IStlCryptoCert** out) = 0;
    // The text is base64 (UTF-16 units).
    virtual int ctorCertificate(const char16_t* text, size_t length, int compatibilityVersion, IStlCryptoCert** out) = 0;
    // The manager is initialised with the caller's compatibilityVersion, whereas getModuleInfo's
    // temporary manager is given 0.
    virtual int ctorCryptoManager(const std::u16string& providerName, const std::u16string& libraryPaths,
                                  int providerType, int interactiveMode, int compatibilityVersion,
                                  IStlCryptoManager** out) = 0;

protected:
    // Protected and non-virtual, so callers cannot delete the instance through this interface;
    // toolsManager hands out a static object.
    ~IStlCryptoToolsManager() = default;
};

class StlCryptoToolsManager : public IStlCryptoToolsManager {
public:
    int getModuleInfo(const std::u16string& providerName, const std::u16string& libraryPaths, int providerType,
                      int interactiveMode, IStlCryptoModuleInfo** out) override;
    int ctorCertificateFile(const std::u16string& path, int compatibilityVersion, IStlCryptoCert** out) override;
    int ctorCertificate(const char16_t* text, size_t length, int compatibilityVersion, IStlCryptoCert** out) override;
    int ctorCryptoManager(const std::u16string& providerName, const std::u16string& libraryPaths, int providerType,
                          int interactiveMode, int compatibilityVersion, IStlCryptoManager** out) override;
};

// The process-wide tools manager.
IStlCryptoToolsManager* toolsManager();

}  // namespace plover
