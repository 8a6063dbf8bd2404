#include "objects/crypto_tools_manager.h"

#include <memory>

#include "managers/tools_manager.h"
#include "objects/crypto_cert.h"
#include "objects/crypto_manager.h"
#include "objects/crypto_module_info.h"

namespace plover {

// The page knows the class it asked for: the root's description carries an empty name.
CryptoToolsManager::CryptoToolsManager() : ObjectFrame("") {}

const std::vector<CryptoToolsManager::MethodEntry>& CryptoToolsManager::methods() {
    static const std::vector<MethodEntry> table = {
        {"getModuleInfo",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ArgString name = objargs::text(params, 0);
             ArgString paths = objargs::text(params, 1);
             ArgInt type = objargs::integer(params, 2);
             ArgInt interactive = objargs::integer(params, 3);
             IStlCryptoModuleInfo* module = nullptr;
             int code = libraryCall(o, [&] {
                 return toolsManager()->getModuleInfo(name.get(), paths.get(), type.get(), interactive.get(), &module);
             }, nullptr);
             std::unique_ptr<IStlCryptoModuleInfo> owned(module);
             if (code != 0 || !owned) throw lib_exception("Initialization failure", 0);
             result = describeNewModuleInfo(owned.release());
         }},
        {"ctorCertificateFile",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ArgString path = objargs::text(params, 0);
             ArgInt level = objargs::integer(params, 1);
             if (!confirmFiles(o, kPromptCtorCertificateFile, path)) return;
             int compatibility = level.get();
             IStlCryptoCert* cert = nullptr;
             libraryCall(o, [&] { return toolsManager()->ctorCertificateFile(path.get(), compatibility, &cert); },
                         "Invalid certificate");
             result = describeNewCert(cert);
         }},
        {"ctorCertificate",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ArgString text = objargs::text(params, 0);
             ArgInt level = objargs::integer(params, 1);
             const std::u16string& units = text.get();
             int compatibility = level.get();
             IStlCryptoCert* cert = nullptr;
             libraryCall(o, [&] {
                 return toolsManager()->ctorCertificate(units.data(), units.size(), compatibility, &cert);
             }, "Invalid certificate");
             result = describeNewCert(cert);
         }},
        {"ctorCryptoManager",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ArgString name = objargs::text(params, 0);
             ArgString paths = objargs::text(params, 1);
             ArgInt type = objargs::integer(params, 2);
             ArgInt interactive = objargs::integer(params, 3);
             ArgInt level = objargs::integer(params, 4);
             IStlCryptoManager* manager = nullptr;
             libraryCall(o, [&] {
                 return toolsManager()->ctorCryptoManager(name.get(), paths.get(), type.get(), interactive.get(),
                                                          level.get(), &manager);
             }, "Initialization failure");
             result = describeNewCryptoManager(manager);
         }},
        {"setLocale",
         [](CryptoToolsManager&, const Json::Value& params, Json::Value& result) {
             ArgString locale = objargs::text(params, 0);
             g_dialogLocale = locale.get();
             result = Json::Value();
         }},
    };
    return table;
}

}  // namespace plover
