#pragma once

#include <memory>

#include "managers/crypto_manager.h"
#include "objects/object_frame.h"

namespace plover {

// The page's handle on one crypto manager of the library: signing, checking, enhancement,
// encryption, stores and certificate checks, and the settings that steer them.
class CryptoManager : public ObjectFrame<CryptoManager> {
public:
    CryptoManager();
    ~CryptoManager() override;

    // An empty array written to "TimestampServersAddresses" empties the list: the frame would
    // otherwise take [] for a missing value.
    bool handleMessage(const Json::Value& message) override;

    void setManager(IStlCryptoManager* manager);
    IStlCryptoManager& manager();

    static const std::vector<MethodEntry>& methods();
    static const std::vector<PropertyEntry>& properties();

private:
    std::unique_ptr<IStlCryptoManager> m_manager;
};

Json::Value describeNewCryptoManager(IStlCryptoManager* manager);

// The method handlers, by family.
namespace manager_methods {
using Handler = void (*)(CryptoManager&, const Json::Value&, Json::Value&);
#define PLOVER_MANAGER_METHOD(name) void name(CryptoManager& o, const Json::Value& params, Json::Value& result);
#define PLOVER_MANAGER_METHODS(X)                                                                              \
    X(signBB) X(signBF) X(signFB) X(signFF) X(checkSignatureBB) X(checkSignatureFB) X(checkSignatureBF)       \
    X(checkSignatureFF) X(checkSignatureB) X(checkSignatureF) X(encryptBB) X(encryptBF) X(encryptFB)           \
    X(encryptFF) X(decryptBB) X(decryptBF) X(decryptFB) X(decryptFF) X(checkCertificate) X(getCertStore)       \
    X(getCryptoModuleInfo) X(getCertificatesB) X(getCertificatesF) X(signEx) X(checkSignatureEx)              \
    X(enhanceSignatureBB) X(enhanceSignatureFB) X(enhanceSignatureBF) X(enhanceSignatureFF)                   \
    X(addArchiveTimestampBB) X(addArchiveTimestampFB) X(addArchiveTimestampBF) X(addArchiveTimestampFF)       \
    X(getCryptoSignaturesContainerB) X(getCryptoSignaturesContainerF) X(verifyTimestamp) X(findKeyContainer)  \
    X(checkForDataInSignatureB) X(checkForDataInSignatureF) X(getDataFromSignatureBB)                         \
    X(getDataFromSignatureBF) X(getDataFromSignatureFB) X(getDataFromSignatureFF)
PLOVER_MANAGER_METHODS(PLOVER_MANAGER_METHOD)
#undef PLOVER_MANAGER_METHOD
}  // namespace manager_methods

// The library certificate a certificate argument names (required or optional).
class CryptoCert;
IStlCryptoCert* certificateArg(const objargs::ObjectRef<CryptoCert>& ref, bool required);

}  // namespace plover
