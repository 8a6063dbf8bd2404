#pragma once
// The page's handle on one add-in object: describes the object's members, reads and writes its
// properties, calls its methods, and turns the add-in's callbacks into event messages.

#include <atomic>
#include <string>
#include <vector>

#include "scriptable.h"

namespace addin {

class IAdapterContext;

struct AddInParamInfo {
    int num = 0;
    bool hasDefVal = false;
};

struct AddInMethodInfo {
    std::vector<std::u16string> names;  // English, then local
    int paramCount = 0;
    bool hasRetVal = false;
    std::vector<AddInParamInfo> params;
};

struct AddInPropInfo {
    std::vector<std::u16string> names;
    bool writable = false;
    bool readable = false;
};

class AddInSite : public ScriptableClass<AddInSite> {
public:
    AddInSite(std::u16string locale, std::u16string language);
    ~AddInSite() override;

    // Creates the add-in object through a new adapter and reads its member tables.
    void init(const std::u16string& className, bool readVersion, int componentKind,
              const std::u16string& libraryPath);

    Json::Value describe() override;
    bool methodTable(int operation, const std::string& name, Json::Value* params, Json::Value* result) override;

    // The add-in object's member queries, one adapter query each with its answer as JSON:
    // positional parameters (an index, an alias, a name), invalid_args when one is missing. No
    // entry of the method table leads to them.
    Json::Value getPropCount(const Json::Value& params);
    Json::Value getPropName(const Json::Value& params);
    Json::Value isPropReadable(const Json::Value& params);
    Json::Value isPropWritable(const Json::Value& params);
    Json::Value lookupProp(const Json::Value& params);
    Json::Value getMethodCount(const Json::Value& params);
    Json::Value getMethodName(const Json::Value& params);
    Json::Value getParamCount(const Json::Value& params);
    Json::Value reservedParamQueryA(const Json::Value& params);
    Json::Value reservedParamQueryB(const Json::Value& params);
    Json::Value getParamDefaultJson(const Json::Value& params);
    Json::Value hasRetVal(const Json::Value& params);
    Json::Value lookupMethod(const Json::Value& params);

    int64_t interfaceVersion() const { return m_interfaceVersion; }
    const std::u16string& extensionName() const { return m_extensionName; }

    // Callback bodies: one event message each, written at once on the calling thread.
    void onAddError(unsigned short code, const char16_t* source, const char16_t* description, long status);
    void onReadValue(const char16_t* name);
    void onWriteValue(const char16_t* name, const Json::Value& value);
    void onRegisterProfileAs(const char16_t* name);
    void onExternalEvent(const char16_t* source, const char16_t* message, const char16_t* data);
    void onSetStatusLine(const char16_t* line);
    void onResetStatusLine();
    void setEventQueueDepth(long depth) { m_eventQueueDepth = depth; }
    long eventQueueDepth() const { return static_cast<long>(m_eventQueueDepth.load()); }

private:
    void sendEvent(const char* method, const Json::Value& params);
    IAdapterContext& liveAdapter();

    std::u16string m_locale;
    std::u16string m_extensionName;
    std::u16string m_language;
    IAdapterContext* m_adapter = nullptr;
    int64_t m_interfaceVersion = -1;
    std::atomic<int64_t> m_eventQueueDepth{1};
    int m_methodCount = 0;
    int m_listedMethodCount = 0;
    std::vector<AddInMethodInfo> m_methods;
    int m_propCount = 0;
    int m_listedPropCount = 0;
    std::vector<AddInPropInfo> m_props;
    bool m_autoFill = false;
};

}  // namespace addin
