/*
 * Wraps one provider-information object from the library and exposes its name, type and three
 * algorithm lists as read-only properties. Each getter in the static table calls the held object,
 * records the library status in o.status, then converts the value to JSON. describeNewModuleInfo
 * hands a raw pointer to a new CryptoModuleInfo and returns that object's description.
 */
#include "objects/crypto_module_info.h"

namespace plover {

namespace {

IStlCryptoModuleInfo& held(CryptoModuleInfo& o) { return heldObject(o.module()); }

// One getter serves all three list properties: the member-function template argument picks which
// library call fills the list. A non-array from stringList is replaced by an empty array, so the
// page always receives an array.
template <int (IStlCryptoModuleInfo::*Op)(std::vector<std::u16string>*)>
void listProperty(CryptoModuleInfo& o, Json::Value& v) {
    std::vector<std::u16string> list;
    o.status = (held(o).*Op)(&list);
    v = stringList(list);
    if (!v.isArray()) v = Json::Value(Json::arrayValue);
}

}  // namespace

CryptoModuleInfo::CryptoModuleInfo() : ObjectFrame("CryptoModuleInfo") {}

CryptoModuleInfo::~CryptoModuleInfo() = default;

void CryptoModuleInfo::setModule(IStlCryptoModuleInfo* module) {
    // Skipping the pointer already held matters, because reset with that same pointer would delete
    // the object it keeps.
    if (module != m_module.get()) m_module.reset(module);
}

const std::vector<CryptoModuleInfo::PropertyEntry>& CryptoModuleInfo::properties() {
    static const std::vector<PropertyEntry> table = {
        {"ModuleName",
         [](CryptoModuleInfo& o, Json::Value& v) {
             std::u16string name;
             o.status = held(o).getModuleName(&name);
             v = stringValue(name);
         },
         nullptr},
        {"ModuleType",
         [](CryptoModuleInfo& o, Json::Value& v) {
             int type = 0;
             o.status = held(o).getModuleType(&type);
             v = type;
         },
         nullptr},
        {"HashAlgorithms", listProperty<&IStlCryptoModuleInfo::getHashAlgorithms>, nullptr},
        {"SignAlgorithms", listProperty<&IStlCryptoModuleInfo::getSignAlgorithms>, nullptr},
        {"EncryptAlgorithms", listProperty<&IStlCryptoModuleInfo::getEncryptAlgorithms>, nullptr},
    };
    return table;
}

Json::Value describeNewModuleInfo(IStlCryptoModuleInfo* module) {
    // Owned until handed over, so the module is freed if creating the wrapper throws.
    std::unique_ptr<IStlCryptoModuleInfo> owned(module);
    auto* object = new CryptoModuleInfo();
    object->setModule(owned.release());
    return object->describe();
}

}  // namespace plover
