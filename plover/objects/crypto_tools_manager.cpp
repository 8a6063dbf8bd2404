/*
 * Root object of the plug-in. Its static method table lets the page read provider information,
 * build a certificate from a file or from text, construct a crypto manager and set the dialog
 * locale. Each entry reads its arguments, calls the shared toolsManager() through libraryCall with
 * a failure text, and returns the description of a newly created object. getModuleInfo and
 * ctorCryptoManager read their first four arguments through ProviderArgs.
 */
#include "objects/crypto_tools_manager.h"

#include <memory>

#include "managers/tools_manager.h"
#include "objects/crypto_cert.h"
#include "objects/crypto_manager.h"
#include "objects/crypto_module_info.h"

namespace plover {

namespace {

// Provider name, library paths, provider type and interactive mode: the first four arguments of
// "getModuleInfo" and "ctorCryptoManager".
struct ProviderArgs {
    // Reads all four arguments in order, so any bad one refuses the call before the library is
    // reached.
    explicit ProviderArgs(const Json::Value& params)
        : name(objargs::text(params, 0)),
          paths(objargs::text(params, 1)),
          type(objargs::integer(params, 2)),
          interactive(objargs::integer(params, 3)) {}
    ArgString name;
    ArgString paths;
    ArgInt type;
    ArgInt interactive;
};

}  // namespace

// The page knows the class it asked for: the root's description carries an empty name.
CryptoToolsManager::CryptoToolsManager() : ObjectFrame("") {}

const std::vector<CryptoToolsManager::MethodEntry>& CryptoToolsManager::methods() {
    static const std::vector<MethodEntry> table = {
        {"getModuleInfo",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ProviderArgs p(params);
             IStlCryptoModuleInfo* module = nullptr;
             // A null failure text is passed here because the code and the module are checked
             // separately below.
             int code = libraryCall(o, [&] {
                 return toolsManager()->getModuleInfo(p.name.get(), p.paths.get(), p.type.get(), p.interactive.get(),
                                                      &module);
             }, nullptr);
             std::unique_ptr<IStlCryptoModuleInfo> owned(module);
             // A nonzero code and a null module both throw, using the text takeFailureText gives
             // for "Initialization failure". The owned pointer frees a module that came back
             // together with a failure code.
             if (code != 0 || !owned) throw lib_exception(takeFailureText("Initialization failure"), 0);
             result = describeNewModuleInfo(owned.release());
         }},
        {"ctorCertificateFile",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ArgString path = objargs::text(params, 0);
             ArgInt level = objargs::integer(params, 1);
             // Declining returns before the level is read or the library is called, and leaves
             // result unset.
             if (!confirmFiles(o, kPromptCtorCertificateFile, path)) return;
             int compatibility = level.get();
             IStlCryptoCert* cert = nullptr;
             libraryCall(o, [&] { return toolsManager()->ctorCertificateFile(path.get(), compatibility, &cert); },
                         "Invalid certificate");
             // A call that succeeds but still yields no certificate is refused with the same text.
             if (!cert) throw lib_exception("Invalid certificate", 0);
             result = describeNewCert(cert);
         }},
        {"ctorCertificate",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ArgString text = objargs::text(params, 0);
             ArgInt level = objargs::integer(params, 1);
             // The certificate text goes in as UTF-16 code units plus their count; units refers
             // into the argument, which outlives the call.
             const std::u16string& units = text.get();
             int compatibility = level.get();
             IStlCryptoCert* cert = nullptr;
             libraryCall(o, [&] {
                 return toolsManager()->ctorCertificate(units.data(), units.size(), compatibility, &cert);
             }, "Invalid certificate");
             if (!cert) throw lib_exception("Invalid certificate", 0);
             result = describeNewCert(cert);
         }},
        {"ctorCryptoManager",
         [](CryptoToolsManager& o, const Json::Value& params, Json::Value& result) {
             ProviderArgs p(params);
             // The fifth argument is read only after ProviderArgs has checked the first four.
             ArgInt level = objargs::integer(params, 4);
             IStlCryptoManager* manager = nullptr;
             libraryCall(o, [&] {
                 return toolsManager()->ctorCryptoManager(p.name.get(), p.paths.get(), p.type.get(),
                                                          p.interactive.get(), level.get(), &manager);
             }, "Initialization failure");
             result = describeNewCryptoManager(manager);
         }},
        {"setLocale",
         [](CryptoToolsManager&, const Json::Value& params, Json::Value& result) {
             ArgString locale = objargs::text(params, 0);
             // Stored in the process-wide g_dialogLocale rather than on this object; the method
             // then returns null.
             g_dialogLocale = locale.get();
             result = Json::Value();
         }},
    };
    return table;
}

}  // namespace plover
