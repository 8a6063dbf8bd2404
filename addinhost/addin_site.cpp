/*
 * Represents one instance of an add-in class on the page side. init gives the site its own
 * AdapterNative, passes it the locale and language, creates the add-in object and caches the names
 * and flags of its methods and properties, which describe() reports. methodTable serves
 * getPropertyValue, setPropertyValue, callExt and done through liveAdapter, and the other query
 * methods forward single calls the same way. The on* methods turn the add-in's callbacks into
 * events sent with kMsgEvent. The site owns its adapter and releases it in its destructor.
 */
#include "addin_site.h"

#include <clocale>
#include <cstdlib>
#include <iterator>

#include "adapter_native.h"
#include "args.h"
#include "lib_exception.h"
#include "wire_keys.h"

namespace addin {

namespace {

const char* const kSiteMethods[] = {"getPropertyValue", "setPropertyValue", "callExt", "done"};

Json::Value textValue(const char16_t* text)
{
    Json::Value v;
    jsonFromU16CString(v, text);
    return v;
}

int intParam(const Json::Value& params, unsigned index)
{
    OptInt arg;
    getArgInt(arg, params, index);
    return arg.get();
}

std::u16string textParam(const Json::Value& params, unsigned index)
{
    ArgString arg;
    getArgString(arg, params, index);
    return arg.getWide();
}

Json::Value namePair(const std::vector<std::u16string>& names)
{
    // The English name comes first and the local name second, in the order init stores them.
    Json::Value pair(Json::arrayValue);
    for (const std::u16string& n : names)
        pair.append(toUtf8(n));
    return pair;
}

}  // namespace

AddInSite::AddInSite(std::u16string locale, std::u16string language)
    : m_locale(std::move(locale)), m_language(std::move(language))
{
    methodTable(0, "", nullptr, nullptr);
    m_className = "AddInSite";
}

AddInSite::~AddInSite()
{
    if (m_adapter) {
        // The pointer is cleared before release, since release deletes the adapter and nothing may
        // reach it afterwards.
        IAdapterContext* adapter = m_adapter;
        m_adapter = nullptr;
        adapter->release();
    }
}

IAdapterContext& AddInSite::liveAdapter()
{
    // Fails both before an object exists and after "done" has destroyed it.
    if (!m_adapter || !m_adapter->hasObject())
        throw lib_exception("Add-in object does not exist", 0);
    return *m_adapter;
}

void AddInSite::init(const std::u16string& className, bool readVersion, int componentKind,
                     const std::u16string& libraryPath)
{
    if (componentKind != 1 && componentKind != 2)
        throw invalid_args();
    // Kind 1 is accepted but creates no adapter, so every later call through liveAdapter throws.
    if (componentKind == 1)
        return;
    auto* adapter = new AdapterNative();
    m_adapter = adapter;
    m_adapter->setSite(this);
    if (m_locale.empty()) {
        const char* lang = std::getenv("LANG");
        // With LANG unset, the name of the current C locale is used; a name that cannot be
        // converted leaves the locale empty.
        const char* name = lang ? lang : std::setlocale(LC_ALL, nullptr);
        try {
            utf8ToU16(name, m_locale);
        } catch (const lib_exception&) {
            m_locale.clear();
        }
    }
    m_adapter->setLocale(m_locale);
    m_adapter->setLanguage(m_language);
    m_adapter->createObject(className, libraryPath);
    // Without an object, the counts and tables keep their initial values and m_autoFill is not
    // set.
    if (!m_adapter->hasObject())
        return;
    m_interfaceVersion = readVersion ? m_adapter->getInterfaceVersion() : -1;
    m_adapter->getExtensionName(m_extensionName);
    m_methodCount = m_adapter->getMethodCount();
    m_propCount = m_adapter->getPropCount();
    // Both counts are cast to unsigned, so a negative count turns huge and also skips the tables;
    // 1500 methods plus 600 properties (2100) skips them too, though describe still reports both
    // counts.
    if (static_cast<uint32_t>(m_methodCount) + static_cast<uint32_t>(m_propCount) >= 2000u)
        return;
    for (int i = 0; i < m_methodCount; ++i) {
        AddInMethodInfo info;
        std::u16string en, local;
        m_adapter->getMethodName(i, 0, en);
        m_adapter->getMethodName(i, 1, local);
        // A method lacking either name is left out, so the listed count can be lower than
        // m_methodCount.
        if (en.empty() || local.empty())
            continue;
        info.names = {en, local};
        info.hasRetVal = m_adapter->hasRetVal(i);
        info.paramCount = m_adapter->getParamCount(i);
        // Only whether each parameter has a default is kept; the default value itself is
        // discarded, and at most 65536 parameters are read.
        for (int k = 0; k < info.paramCount && k < 65536; ++k) {
            Json::Value ignored;
            info.params.push_back({k, m_adapter->getParamDefaultJson(i, k, ignored)});
        }
        m_methods.push_back(std::move(info));
    }
    m_listedMethodCount = static_cast<int>(m_methods.size());
    // The same rule as for methods: properties lacking either name are left out of the list.
    for (int i = 0; i < m_propCount; ++i) {
        AddInPropInfo info;
        std::u16string en, local;
        m_adapter->getPropName(i, 0, en);
        m_adapter->getPropName(i, 1, local);
        if (en.empty() || local.empty())
            continue;
        info.names = {en, local};
        info.readable = m_adapter->isPropReadable(i);
        info.writable = m_adapter->isPropWritable(i);
        m_props.push_back(std::move(info));
    }
    m_listedPropCount = static_cast<int>(m_props.size());
    // Marked only once the tables are built; the paths that return earlier leave it unset.
    m_autoFill = true;
}

Json::Value AddInSite::describe()
{
    Json::Value d = describeImpl();
    Json::Value info(Json::objectValue);
    info[kNameAddInAutoFill] = m_autoFill;
    // Both the add-in's own count and the listed count are sent, so a reader can tell that entries
    // were skipped.
    info[kNameAddInnMethods] = m_methodCount;
    info[kNameAddInnMethodsActual] = m_listedMethodCount;
    Json::Value methods(Json::arrayValue);
    for (const AddInMethodInfo& m : m_methods) {
        Json::Value entry(Json::objectValue);
        entry[kNameAddInnMethodnName] = namePair(m.names);
        entry[kNameAddInnMethodHasRet] = m.hasRetVal;
        entry[kNameAddInnMethodnParams] = m.paramCount;
        Json::Value params(Json::arrayValue);
        for (const AddInParamInfo& p : m.params) {
            Json::Value param(Json::objectValue);
            param[kNameAddInnMethodParamNum] = p.num;
            param[kNameAddInnMethodParamDef] = p.hasDefVal;
            params.append(param);
        }
        entry[kNameParams] = params;
        methods.append(entry);
    }
    info[kNameMethods] = methods;
    info[kNameAddInnProps] = m_propCount;
    info[kNameAddInnPropsActual] = m_listedPropCount;
    Json::Value props(Json::arrayValue);
    for (const AddInPropInfo& p : m_props) {
        Json::Value entry(Json::objectValue);
        entry[kNameAddInPropName] = namePair(p.names);
        entry[kNameAddInPropRedable] = p.readable;
        entry[kNameAddInPropWritable] = p.writable;
        props.append(entry);
    }
    info[kNameProperties] = props;
    d[kNameAddIn] = info;
    return d;
}

bool AddInSite::methodTable(int operation, const std::string& name, Json::Value* params, Json::Value* result)
{
    bool answer = false;
    if (!methodTableStep(operation, name, std::begin(kSiteMethods), std::end(kSiteMethods), answer))
        return answer;

    const std::string& method = m_currentMethod;
    if (method == "getPropertyValue") {
        ArgString prop;
        getArgString(prop, *params, 0);
        Json::Value value;
        // Reading a property needs a live object; liveAdapter throws otherwise.
        liveAdapter().getPropertyValue(prop.getWide(), value);
        *result = value;
    } else if (method == "setPropertyValue") {
        ArgString prop;
        ::ArgValue value;
        getArgString(prop, *params, 0);
        getArgValue(value, *params, 1);
        const Json::Value& v = requireValue(value);
        liveAdapter().setPropertyValue(prop.getWide(), v);
    } else if (method == "callExt") {
        ArgString name16;
        getArgString(name16, *params, 0);
        const std::u16string& methodName = name16.getWide();
        // Moved, never copied: an argument or a result can be a document of many megabytes.
        Json::Value args(Json::arrayValue);
        // Element 0 is the method name; the arguments from index 1 on are moved out, so callExt
        // ["Sum", 1, 2] passes [1, 2].
        for (Json::ArrayIndex i = 1; i < params->size(); ++i)
            args.append(std::move((*params)[i]));
        Json::Value value;
        liveAdapter().callMethod(methodName, args, value);
        Json::Value back(Json::arrayValue);
        // params is rebuilt as the name followed by the arguments as callMethod left them, so
        // values the add-in changed reach the page.
        back.append(std::move((*params)[0]));
        for (Json::Value& a : args)
            back.append(std::move(a));
        *params = std::move(back);
        *result = std::move(value);
    } else if (method == "done") {
        // Only the add-in object is destroyed; the adapter stays until the site itself goes, and
        // later calls throw through liveAdapter.
        if (m_adapter)
            m_adapter->destroyObject();
    }
    return true;
}

Json::Value AddInSite::getPropCount(const Json::Value&) { return liveAdapter().getPropCount(); }

Json::Value AddInSite::getPropName(const Json::Value& params)
{
    const int index = intParam(params, 0);
    const int alias = intParam(params, 1);
    std::u16string name;
    liveAdapter().getPropName(index, alias, name);
    return toUtf8(name);
}

Json::Value AddInSite::isPropReadable(const Json::Value& params)
{
    return liveAdapter().isPropReadable(intParam(params, 0));
}

Json::Value AddInSite::isPropWritable(const Json::Value& params)
{
    return liveAdapter().isPropWritable(intParam(params, 0));
}

Json::Value AddInSite::lookupProp(const Json::Value& params)
{
    // Returned as a 64-bit integer so a not-found index of -1 stays negative in the JSON.
    return Json::Int64(liveAdapter().lookupProp(textParam(params, 0)));
}

Json::Value AddInSite::getMethodCount(const Json::Value&) { return liveAdapter().getMethodCount(); }

Json::Value AddInSite::getMethodName(const Json::Value& params)
{
    const int index = intParam(params, 0);
    const int alias = intParam(params, 1);
    std::u16string name;
    liveAdapter().getMethodName(index, alias, name);
    return toUtf8(name);
}

Json::Value AddInSite::getParamCount(const Json::Value& params)
{
    return liveAdapter().getParamCount(intParam(params, 0));
}

Json::Value AddInSite::reservedParamQueryA(const Json::Value& params)
{
    const int method = intParam(params, 0);
    // The answer comes from the adapter alone; the add-in is not asked.
    return liveAdapter().reservedParamQueryA(method, intParam(params, 1));
}

Json::Value AddInSite::reservedParamQueryB(const Json::Value& params)
{
    const int method = intParam(params, 0);
    return liveAdapter().reservedParamQueryB(method, intParam(params, 1));
}

Json::Value AddInSite::getParamDefaultJson(const Json::Value& params)
{
    const int method = intParam(params, 0);
    const int param = intParam(params, 1);
    Json::Value value;
    liveAdapter().getParamDefaultJson(method, param, value);
    return value;
}

Json::Value AddInSite::hasRetVal(const Json::Value& params) { return liveAdapter().hasRetVal(intParam(params, 0)); }

Json::Value AddInSite::lookupMethod(const Json::Value& params)
{
    return Json::Int64(liveAdapter().lookupMethod(textParam(params, 0)));
}

void AddInSite::sendEvent(const char* method, const Json::Value& params)
{
    sendReply(method, params, Json::Value(), kMsgEvent);
}

void AddInSite::onAddError(unsigned short code, const char16_t* source, const char16_t* description, long status)
{
    Json::Value p(Json::arrayValue);
    p.append(Json::UInt(code));
    p.append(textValue(source));
    p.append(textValue(description));
    // Only the low 32 bits are kept, read as signed: a status of 4294967295 is sent as -1.
    p.append(static_cast<Json::Int>(static_cast<int32_t>(static_cast<uint32_t>(status))));
    sendEvent("addError", p);
}

void AddInSite::onReadValue(const char16_t* name)
{
    Json::Value p(Json::arrayValue);
    p.append(textValue(name));
    // The event carries the name and a null value slot.
    p.append(Json::Value());
    sendEvent("readValue", p);
}

void AddInSite::onWriteValue(const char16_t* name, const Json::Value& value)
{
    Json::Value p(Json::arrayValue);
    p.append(textValue(name));
    p.append(value);
    sendEvent("writeValue", p);
}

void AddInSite::onRegisterProfileAs(const char16_t* name)
{
    Json::Value p(Json::arrayValue);
    p.append(textValue(name));
    sendEvent("registerProfileAs", p);
}

void AddInSite::onExternalEvent(const char16_t* source, const char16_t* message, const char16_t* data)
{
    Json::Value p(Json::arrayValue);
    p.append(textValue(source));
    p.append(textValue(message));
    p.append(textValue(data));
    sendEvent("externalEvent", p);
}

void AddInSite::onSetStatusLine(const char16_t* line)
{
    Json::Value p(Json::arrayValue);
    p.append(textValue(line));
    sendEvent("setStatusLine", p);
}

// Sent with an empty array, since the callback carries no data.
void AddInSite::onResetStatusLine() { sendEvent("resetStatusLine", Json::Value(Json::arrayValue)); }

}  // namespace addin
