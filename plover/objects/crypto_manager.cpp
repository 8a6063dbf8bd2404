/*
 * Defines the CryptoManager object's properties, its method table and its argument helpers. The
 * property templates bind member pointers of the library manager. The algorithm setters,
 * InclSignerCert and the password setter turn a nonzero status into a generic runtime error; the
 * other setters only record the status. handleMessage catches an empty array written to
 * TimestampServersAddresses and sends it to setProperty itself; every other message goes to the
 * frame. The method table is expanded from the header's PLOVER_MANAGER_METHODS list, so each
 * method name and its handler come from one place.
 */
#include "objects/crypto_manager.h"

#include "objects/crypto_cert.h"

namespace plover {

namespace {

using TextGet = int (IStlCryptoManager::*)(std::u16string*);
using TextSet = int (IStlCryptoManager::*)(const std::u16string&);
using MapGet = int (IStlCryptoManager::*)(AlgorithmMap*);
using MapSet = int (IStlCryptoManager::*)(const AlgorithmMap&);

template <TextGet Op>
void getText(CryptoManager& o, Json::Value& v) {
    std::u16string text;
    o.status = (o.manager().*Op)(&text);
    v = stringValue(text);
}

// An algorithm the open provider does not know raises out of the setter; that failure is not a
// status and answers as an unclassified error.
template <TextSet Op>
void setAlgorithm(CryptoManager& o, Json::Value& v) {
    // A value that is not a string is refused before the library sees it.
    if (!v.isString()) throw invalid_args();
    o.status = (o.manager().*Op)(jsonToU16String(v));
    // A status that is set but nonzero is also answered, as the same generic runtime error.
    if (o.status != 0) throw lib_exception("Runtime error", 0);
}

template <MapGet Op>
void getMap(CryptoManager& o, Json::Value& v) {
    AlgorithmMap map;
    o.status = (o.manager().*Op)(&map);
    Json::Value out(Json::arrayValue);
    for (const auto& entry : map) out.append(mapValue(stringValue(entry.first), stringList(entry.second)));
    v = std::move(out);
}

template <MapSet Op>
void setMap(CryptoManager& o, Json::Value& v) {
    AlgorithmMap map;
    // A value that is not an array leaves the map empty, and the setter is then called with that
    // empty map.
    if (v.isArray()) {
        for (const Json::Value& element : v) {
            if (!element.isObject()) throw invalid_args();
            Map entry(element);
            if (!entry.first.isString()) throw invalid_args();
            std::vector<std::u16string> values;
            // A value that is not an array gives the key an empty list, but a non-string inside an
            // array refuses the whole write.
            if (entry.second.isArray()) {
                for (const Json::Value& value : entry.second) {
                    if (!value.isString()) throw invalid_args();
                    values.push_back(jsonToU16String(value));
                }
            }
            map.emplace(jsonToU16String(entry.first), std::move(values));  // a repeated key keeps its first entry
        }
    }
    // Only the status is recorded here, unlike the algorithm setters.
    o.status = (o.manager().*Op)(map);
}

}  // namespace

CryptoManager::CryptoManager() : ObjectFrame("CryptoManager") {}

CryptoManager::~CryptoManager() = default;

bool CryptoManager::handleMessage(const Json::Value& message) {
    // Only a set-property message for this one name whose value is an empty array is handled here.
    if (message.isObject() && message.get(kNameType, Json::Value()) == kMsgSetProperty &&
        message.get(kNamePropName, Json::Value()) == "TimestampServersAddresses") {
        const Json::Value& value = message.get(kNamePropValue, Json::Value());
        if (value.isArray() && value.empty()) {
            Json::Value empty(Json::arrayValue);
            // setProperty runs the table setter, which turns [] into an empty list for the
            // library.
            return setProperty("TimestampServersAddresses", &empty);
        }
    }
    return ObjectFrame<CryptoManager>::handleMessage(message);
}

void CryptoManager::setManager(IStlCryptoManager* manager) {
    if (manager != m_manager.get()) m_manager.reset(manager);
}

IStlCryptoManager& CryptoManager::manager() { return heldObject(m_manager.get()); }

const std::vector<CryptoManager::MethodEntry>& CryptoManager::methods() {
// Each name in the list expands to {"name", manager_methods::name}, in the order of the list.
#define PLOVER_MANAGER_ENTRY(name) {#name, manager_methods::name},
    static const std::vector<MethodEntry> table = {PLOVER_MANAGER_METHODS(PLOVER_MANAGER_ENTRY)};
#undef PLOVER_MANAGER_ENTRY
    return table;
}

const std::vector<CryptoManager::PropertyEntry>& CryptoManager::properties() {
    static const std::vector<PropertyEntry> table = {
        {"HashAlgorithm", getText<&IStlCryptoManager::getHashAlgorithm>,
         setAlgorithm<&IStlCryptoManager::setHashAlgorithm>},
        {"SignAlgorithm", getText<&IStlCryptoManager::getSignAlgorithm>,
         setAlgorithm<&IStlCryptoManager::setSignAlgorithm>},
        {"EncryptAlgorithm", getText<&IStlCryptoManager::getEncryptAlgorithm>,
         setAlgorithm<&IStlCryptoManager::setEncryptAlgorithm>},
        {"InclSignerCert",
         [](CryptoManager& o, Json::Value& v) {
             int value = 0;
             o.status = o.manager().getInclSignerCert(&value);
             v = value;
         },
         [](CryptoManager& o, Json::Value& v) {
             o.status = o.manager().setInclSignerCert(v.asInt());
             // Refused values are answered, so the page learns that its setting did not take.
             if (o.status != 0) throw lib_exception("Runtime error", 0);
         }},
        {"IncludeData",
         [](CryptoManager& o, Json::Value& v) {
             bool value = false;
             o.status = o.manager().getIncludeData(&value);
             v = value;
         },
         [](CryptoManager& o, Json::Value& v) { o.status = o.manager().setIncludeData(v.asBool()); }},
        {"PrivateKeyAccessPassword",
         [](CryptoManager& o, Json::Value& v) {
             // Write-only: the stored password never travels back to the page or into a reply.
             std::u16string stored;
             o.status = o.manager().getPrivateKeyAccessPassword(&stored);
             // The copy is zeroed before it is freed, and the page always gets "".
             std::fill(stored.begin(), stored.end(), u'\0');
             v = "";
         },
         [](CryptoManager& o, Json::Value& v) {
             if (!v.isString()) throw invalid_args();
             std::u16string password = jsonToU16String(v);
             o.status = o.manager().setPrivateKeyAccessPassword(password);
             // The password is zeroed before a possible throw, so it is cleared on both paths.
             std::fill(password.begin(), password.end(), u'\0');
             if (o.status != 0) throw lib_exception("Runtime error", 0);
         }},
        {"InteractiveMode",
         [](CryptoManager& o, Json::Value& v) {
             int value = 0;
             o.status = o.manager().getInteractiveMode(&value);
             v = value;
         },
         nullptr},
        {"TimestampServersAddresses",
         [](CryptoManager& o, Json::Value& v) {
             std::vector<std::u16string> list;
             o.status = o.manager().getTimestampServersAddresses(&list);
             v = stringList(list);
             // The page always gets an array, even when stringList gives back something else.
             if (!v.isArray()) v = Json::Value(Json::arrayValue);
         },
         [](CryptoManager& o, Json::Value& v) {
             // An array replaces the list ([] empties it); anything else is refused, never taken
             // for an empty list.
             if (!v.isArray()) throw invalid_args();
             std::vector<std::u16string> list;
             for (const Json::Value& element : v) {
                 if (!element.isString()) throw invalid_args();
                 list.push_back(jsonToU16String(element));
             }
             // Only the status is recorded; a refusal is not raised.
             o.status = o.manager().setTimestampServersAddresses(list);
         }},
        {"MapKeyAlgToHashAlg", getMap<&IStlCryptoManager::getMapKeyAlgToHashAlg>,
         setMap<&IStlCryptoManager::setMapKeyAlgToHashAlg>},
        {"MapKeyAlgToEncryptAlg", getMap<&IStlCryptoManager::getMapKeyAlgToEncryptAlg>,
         setMap<&IStlCryptoManager::setMapKeyAlgToEncryptAlg>},
    };
    return table;
}

Json::Value describeNewCryptoManager(IStlCryptoManager* manager) {
    std::unique_ptr<IStlCryptoManager> owned(manager);
    // A null manager is refused as an initialization failure before any object is created.
    if (!owned) throw lib_exception("Initialization failure", 0);
    auto* object = new CryptoManager();
    object->setManager(owned.release());
    return object->describe();
}

IStlCryptoCert* certificateArg(const objargs::ObjectRef<CryptoCert>& ref, bool required) {
    // An absent optional argument gives nullptr, while an argument that is present must hold a
    // certificate.
    if (!ref.present) {
        if (required) throw invalid_args();
        return nullptr;
    }
    IStlCryptoCert* cert = ref.object->certificate();
    if (!cert) throw invalid_args();
    return cert;
}

}  // namespace plover
