#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "json_values.h"
#include "message_keys.h"
#include "message_text.h"

// Advances the process-wide counter behind event and call-to-page query ids: 2, 4, 6, ...
uint32_t nextQueryId();
extern uint32_t g_eventQueryId;

// Messages longer than this are cut into chunk messages (type 17).
constexpr size_t kMaxSingleMessage = kCoreWire.frameLimit;

// Base of every object the page can address: a process-unique id, registration in ObjectHolder,
// replies, error replies, events and chunking. Concrete classes derive via ScriptableClass<T>.
class ScriptableClassBase {
public:
    ScriptableClassBase();
    ScriptableClassBase(const ScriptableClassBase&) = delete;
    ScriptableClassBase& operator=(const ScriptableClassBase&) = delete;
    virtual ~ScriptableClassBase();

    virtual bool hasMethod(const std::string& name);
    virtual bool hasProperty(const std::string& name) = 0;
    virtual bool getProperty(const std::string& name, Json::Value& value) = 0;
    virtual bool setProperty(const std::string& name, const Json::Value& value) = 0;
    virtual Json::Value allProperties(Json::Value& writable) = 0;
    virtual void setProperties(const Json::Value& properties) = 0;
    virtual int reserved8();
    virtual Json::Value describe() = 0;
    virtual bool callMethod(const std::string& name, Json::Value& params, Json::Value& result) = 0;
    virtual void sendError(int errorNum, const std::string& text, const Json::Value& request);
    virtual void sendErrorW(int errorNum, const std::wstring& text, const Json::Value& request);
    // The request's parameters are moved out of it into the call.
    virtual bool handleMessage(Json::Value& request) = 0;
    virtual void readContext(const Json::Value& request);
    virtual void resetContext();
    // The class's method table: 0 registers names, 1 tests a name, 2 runs m_methodName.
    virtual bool methodTable(int operation, const std::string& name, Json::Value& params, Json::Value& result);
    // The class's property table: 0 registers, 1 tests, 2 gets, 3 sets m_propertyName.
    virtual bool propertyTable(int operation, const std::string& name, Json::Value& value);
    // Writes a message text, in chunk messages when it is too long; returns the bytes written.
    virtual uint32_t send(const std::string& text);
    // The same for a text that refers to the long strings of the message it was written from.
    uint32_t sendReplyText(msgtext::Text& text);
    virtual uint32_t escapedLength(const std::string& text);

    uint32_t id() const { return m_id; }
    const std::string& className() const { return m_className; }
    void lock() { m_objectMutex.lock(); }
    void unlock() { m_objectMutex.unlock(); }

    static uint32_t nextId() { return m_nextId; }
    static uint32_t liveCount() { return m_refCount; }

    // Serialises and sends an error reply that no object can carry (its "cls_id" is 0).
    static void sendDetachedError(int errorNum, const std::string& text, const Json::Value& request);

protected:
    // Registers the concrete class's methods and properties; its constructor calls this once.
    void registerTables();

    // The method-table steps of a class whose methods are a fixed list of names: 0 registers the
    // names, 1 tells whether a name is one of them, 2 runs a listed method through `run`.
    template <std::size_t N, class Run>
    bool methodListStep(int operation, const std::string& name, const char* const (&names)[N], Run run)
    {
        switch (operation) {
        case 0:
            for (const char* m : names)
                m_methods.insert(m);
            return true;
        case 1:
            return m_methods.count(name) != 0;
        case 2:
            return m_methods.count(name) != 0 && run();
        default:
            return false;
        }
    }

    uint32_t m_id;
    std::string m_methodName;
    std::string m_propertyName;
    std::string m_className;
    std::set<std::string> m_methods;
    uint32_t m_queryId = 0;
    uint32_t m_trackId = 0;
    bool m_abortUpload = false;
    bool m_abortDownload = false;
    std::mutex m_objectMutex;
    bool m_methodPermissionRequests = false;

    static uint32_t m_nextId;
    static uint32_t m_refCount;
};

// The UTF-8 form of a wide text (locale-independent); "Unknown error" when it is not valid.
std::string wideToUtf8Text(const std::wstring& text);

// Splits a message text into the texts of its chunk messages (each still to be sent), or returns
// an empty list when the text fits in one frame. Cuts fall on UTF-8 character boundaries.
std::vector<std::string> chunkMessages(const std::string& text);
std::vector<std::string> chunkMessages(const msgtext::Text& text);

// The framework for a concrete class T: its property table, the message handling and replies.
template <class T>
class ScriptableClass : public ScriptableClassBase {
public:
    // A property operation: reads into the value (get) or takes it (set).
    using PropertyFn = void (T::*)(Json::Value& value);

    ~ScriptableClass() override { m_properties.clear(); }

    bool hasProperty(const std::string& name) override
    {
        m_propertyName = name;
        Json::Value unused;
        return propertyTable(1, name, unused);
    }

    bool getProperty(const std::string& name, Json::Value& value) override
    {
        m_propertyName = name;
        return propertyTable(2, name, value);
    }

    bool setProperty(const std::string& name, const Json::Value& value) override
    {
        m_propertyName = name;
        // An object may keep what it is given beyond the request.
        Json::Value copy = jsonOwnedCopy(value);
        return propertyTable(3, name, copy);
    }

    Json::Value allProperties(Json::Value& writable) override
    {
        Json::Value result(Json::objectValue);
        Json::Value names(Json::arrayValue);
        for (const auto& entry : m_properties) {
            Json::Value value;
            try {
                getProperty(entry.first, value);
            } catch (...) {
                value = Json::Value();
            }
            result[entry.first] = value;
            if (entry.second.count(3))
                names.append(entry.first);
        }
        if (!names.empty())
            writable = names;
        return result;
    }

    void setProperties(const Json::Value& properties) override
    {
        if (!properties.isObject())
            return;
        for (const std::string& name : properties.getMemberNames()) {
            if (hasProperty(name))
                setProperty(name, Json::Value(properties[name]));
        }
    }

    Json::Value describe() override
    {
        Json::Value out(Json::objectValue);
        out[kNameClsId] = Json::UInt(m_id);
        out[kNameClsName] = m_className;
        Json::Value methods(Json::arrayValue);
        for (const std::string& m : m_methods)
            methods.append(m);
        out[kNameMethods] = methods;
        Json::Value writable(Json::arrayValue);
        out[kNameProperties] = allProperties(writable);
        out[kNameWritableProperties] = writable;
        return out;
    }

    bool callMethod(const std::string& name, Json::Value& params, Json::Value& result) override
    {
        m_methodName = name;
        // Only a name the class registered reaches its table.
        return hasMethod(name) && methodTable(2, name, params, result);
    }

    bool handleMessage(Json::Value& request) override;

    virtual void sendReply(const std::string& name, const Json::Value& request, const Json::Value& value, int type);
    // Builds the message from `message` (the request's members) and `value`, then sends it.
    void sendComposed(const std::string& name, Json::Value message, Json::Value value, int type);

protected:
    // Default property-table behaviour over m_properties; concrete classes fill the map at
    // operation 0 and may forward operations 1-3 here.
    bool propertyTableFromMap(int operation, Json::Value& value)
    {
        auto it = m_properties.find(m_propertyName);
        switch (operation) {
        case 1:
            return it != m_properties.end();
        case 2:
        case 3: {
            if (it == m_properties.end())
                return false;
            auto op = it->second.find(operation);
            if (op == it->second.end())
                return false;
            (static_cast<T*>(this)->*(op->second))(value);
            return true;
        }
        default:
            return false;
        }
    }

    void addProperty(const std::string& name, PropertyFn getter, PropertyFn setter)
    {
        auto& ops = m_properties[name];
        if (getter)
            ops[2] = getter;
        if (setter)
            ops[3] = setter;
    }

    std::map<std::string, std::map<int, PropertyFn>> m_properties;
};

// Message handling shared by every concrete class (see ScriptableClass::handleMessage).
namespace detail {
int messageType(const Json::Value& request);
void rememberIds(const Json::Value& request, uint32_t& queryId, uint32_t& trackId);
void sendMethodNotFound(ScriptableClassBase& object, const std::string& method, const Json::Value& request);
void sendPropertyNotFound(ScriptableClassBase& object, const std::string& property, const Json::Value& request);
}  // namespace detail

template <class T>
bool ScriptableClass<T>::handleMessage(Json::Value& request)
{
    const int type = detail::messageType(request);
    readContext(request);
    detail::rememberIds(request, m_queryId, m_trackId);
    bool result = true;
    switch (type) {
    case kMsgCall: {
        const Json::Value* properties = request.find("properties", "properties" + 10);
        if (properties && properties->isObject() && !properties->empty())
            setProperties(*properties);
        ArgString method;
        getMemberString(method, request, kNameMethName);
        ArgValue params;
        takeMemberArray(params, request, kNameParams);
        if (!params.present)
            throw invalid_args();
        const std::string& name = method.get();
        Json::Value value;
        result = callMethod(name, params.value, value);
        if (result) {
            Json::Value reply(request);
            reply[kNameParams] = std::move(params.value);
            // Moved, not copied: a reply can carry many megabytes.
            sendComposed(name, std::move(reply), std::move(value), kMsgCallReply);
        } else {
            // The page waits on every call; say what was not found rather than stay silent.
            detail::sendMethodNotFound(*this, name, request);
        }
        break;
    }
    case kMsgCreate: {
        Json::Value out = describe();
        out[kNameType] = kMsgDescription;
        const Json::Value* queryId = request.find(kNameQueryId, wire::nameEnd(kNameQueryId));
        if (queryId && !queryId->empty())
            out[kNameQueryId] = *queryId;
        sendReply("", request, out, kMsgDescription);
        break;
    }
    case kMsgSetProperty: {
        ArgString property;
        getMemberString(property, request, kNamePropName);
        ArgValue value;
        getMemberValue(value, request, kNamePropValue);
        const std::string& name = property.get();
        if (hasProperty(name)) {
            if (!value.present)
                throw invalid_args();
            result = setProperty(name, value.value);
        }
        break;
    }
    case kMsgGetProperty: {
        ArgString property;
        getMemberString(property, request, kNamePropName);
        const std::string& name = property.get();
        Json::Value value;
        if (hasProperty(name) && getProperty(name, value))
            sendReply(name, request, value, kMsgPropertyValue);
        else
            detail::sendPropertyNotFound(*this, name, request);
        break;
    }
    case kMsgRelease:
        break;
    case kMsgCallNoReply: {
        ArgString method;
        getMemberString(method, request, kNameMethName);
        ArgValue params;
        getMemberArray(params, request, kNameParams);
        Json::Value whole(request);
        Json::Value value;
        callMethod(method.get(), whole, value);
        break;
    }
    default:
        sendError(static_cast<int>(m_id), "Invalid operation", request);
        result = false;
        break;
    }
    resetContext();
    return result;
}

template <class T>
void ScriptableClass<T>::sendReply(const std::string& name, const Json::Value& request, const Json::Value& value,
                                   int type)
{
    sendComposed(name, request.isObject() ? request : Json::Value(Json::objectValue), value, type);
}

template <class T>
void ScriptableClass<T>::sendComposed(const std::string& name, Json::Value message, Json::Value value, int type)
{
    if (!message.isObject())
        message = Json::Value(Json::objectValue);
    message[kNameType] = type;
    switch (type) {
    case kMsgCallReply: {
        Json::Value writable(Json::arrayValue);
        message[kNameClsId] = Json::UInt(m_id);
        message[kNameMethName] = name;
        message[kNameRetVal] = std::move(value);
        message[kNameProperties] = allProperties(writable);
        message[kNameWritableProperties] = writable;
        message[kNameTrackId] = Json::UInt(m_trackId);
        break;
    }
    case kMsgDescription:
        message = std::move(value);
        message[kNameType] = type;
        break;
    case kMsgPropertyValue:
        message[kNameClsId] = Json::UInt(m_id);
        message[kNamePropValue] = std::move(value);
        break;
    case kMsgEvent:
    case kMsgCallToPage:
        message[kNameClsId] = Json::UInt(m_id);
        message[kNameMethName] = name;
        message[kNameQueryId] = Json::UInt(nextQueryId());
        message[kNameParams] = std::move(value);
        break;
    default:
        break;
    }
    // The message stays while its chunks go out: the text refers to its long strings.
    msgtext::Text text;
    msgtext::writeText(text, message, msgtext::Layout::Indented);
    sendReplyText(text);
}
