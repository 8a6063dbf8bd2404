#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/args.h"
#include "host/message_keys.h"
#include "message_text.h"

namespace plover {

// The request being handled: its "query_id" (kept across requests that carry none) and whether
// its "context" says the page asked the user itself.
extern unsigned g_currentQueryId;
extern bool g_permissionAskedByBrowser;
// Set by the init message; without it a request's "context" is ignored.
extern bool g_methodPermissionRequests;

// The largest message text that goes out as one frame; longer ones are sent in chunk messages.
constexpr size_t kMaxFrameText = kPloverWire.frameLimit;

// Every object the page can address. Concrete classes derive through ScriptableClass<T>.
class ScriptableClassBase {
public:
    ScriptableClassBase();
    virtual ~ScriptableClassBase();
    ScriptableClassBase(const ScriptableClassBase&) = delete;
    ScriptableClassBase& operator=(const ScriptableClassBase&) = delete;

    virtual bool hasMethod(std::string name);
    virtual bool hasProperty(std::string name) = 0;
    virtual bool getProperty(std::string name, Json::Value* out) = 0;
    virtual bool setProperty(std::string name, Json::Value* value) = 0;
    virtual Json::Value allProperties(Json::Value* writable) = 0;
    virtual void setProperties(const Json::Value& object) = 0;
    virtual int reserved8() { return 0; }
    virtual Json::Value describe() = 0;
    virtual bool callMethod(std::string name, Json::Value* params, Json::Value* result) = 0;
    virtual void sendError(std::string text);
    virtual bool handleMessage(const Json::Value& message) = 0;
    virtual void readContext(const Json::Value& message);
    virtual void resetContext();
    // op 0 registers the method names, 1 asks for one, 2 runs the current method.
    virtual bool methodTable(int op, std::string name, Json::Value* params, Json::Value* result);
    // op 0 registers the properties, 1 asks for one, 2 reads and 3 writes the current property.
    virtual bool propertyTable(int op, std::string name, Json::Value* value);
    virtual unsigned send(std::string& text);
    // The same for a text that refers to the long strings of the message it was written from.
    unsigned sendReplyText(msgtext::Text& text);
    virtual bool isWritableProperty(const std::string& name) = 0;

    unsigned id() const { return m_id; }
    int status = 0;  // the library status the next error reply carries as "error_num"

protected:
    unsigned m_id;
    std::string m_methodName;
    std::string m_propertyName;
    std::string m_className;
    std::set<std::string> m_methods;

private:
    friend class ObjectHolder;
    bool m_unregistering = false;
};

// The registry: owns every object by id.
class ObjectHolder {
public:
    static ObjectHolder* instance();
    // Abandons the registry at process end: the objects are neither destroyed nor notified.
    static void abandon();

    void append(unsigned id, ScriptableClassBase* object);
    ScriptableClassBase* find(unsigned id) const;
    void erase(unsigned id);
    size_t size() const { return m_objects.size(); }

    static ObjectHolder* m_holder;

private:
    friend class ScriptableClassBase;
    void forget(unsigned id, ScriptableClassBase* object);

    std::map<unsigned, std::shared_ptr<ScriptableClassBase>> m_objects;
};

// Serialises a message the way every reply is written (compact, members in key order).
std::string writeJson(const Json::Value& v);

// Writes one message text: as one frame when short enough, otherwise as chunk messages whose
// frames each stay within kMaxFrameText after escaping. Returns the bytes handed to the writer.
unsigned sendText(std::string& text);

// An error reply for a request whose object could not be found.
void sendOrphanError(const Json::Value& clsId, const std::string& text);

template <class T>
class ScriptableClass : public ScriptableClassBase {
public:
    using Handler = void (*)(T&, Json::Value&);

    bool hasProperty(std::string name) override {
        m_propertyName = name;
        Json::Value scratch;
        return propertyTable(1, name, &scratch);
    }

    bool getProperty(std::string name, Json::Value* out) override {
        m_propertyName = name;
        return propertyTable(2, name, out);
    }

    bool setProperty(std::string name, Json::Value* value) override {
        m_propertyName = name;
        std::string errorText;
        bool ok = false;
        status = 0;
        try {
            ok = propertyTable(3, name, value);
        } catch (const std::bad_alloc&) {
            errorText = "Out of memory";
        } catch (const lib_exception& e) {
            errorText = e.what();
        } catch (...) {
            errorText = "Unknown error";
        }
        if (!errorText.empty()) sendError(errorText);
        return ok;
    }

    Json::Value allProperties(Json::Value* writable) override {
        Json::Value properties(Json::objectValue);
        *writable = Json::Value(Json::arrayValue);
        for (const auto& entry : m_properties) {
            Json::Value value;
            try {
                getProperty(entry.first, &value);
            } catch (...) {
                value = Json::Value();
            }
            properties[entry.first] = value;
            if (entry.second.count(3)) writable->append(entry.first);
        }
        return properties;
    }

    void setProperties(const Json::Value& object) override {
        if (!object.isObject()) return;
        for (const auto& name : object.getMemberNames()) {
            if (hasProperty(name)) {
                Json::Value v = ownedCopy(object[name]);
                setProperty(name, &v);
            }
        }
    }

    Json::Value describe() override {
        Json::Value out(Json::objectValue);
        Json::Value writable;
        out[kNameClsId] = m_id;
        out[kNameClsName] = m_className;
        Json::Value methods(Json::arrayValue);
        for (const auto& m : m_methods) methods.append(m);
        out[kNameMethods] = methods;
        out[kNameProperties] = allProperties(&writable);
        out[kNameWritableProperties] = writable;
        return out;
    }

    bool callMethod(std::string name, Json::Value* params, Json::Value* result) override {
        m_methodName = name;
        std::string errorText;
        bool ok = false;
        status = 0;
        // Only a name the class registered reaches its table.
        if (!hasMethod(name)) {
            sendError("Method not found: " + name);
            return false;
        }
        try {
            ok = methodTable(2, name, params, result);
        } catch (const std::bad_alloc&) {
            errorText = "Out of memory";
        } catch (const lib_exception& e) {
            errorText = e.what();
        } catch (...) {
            errorText = "Unknown error";
        }
        if (!errorText.empty())
            sendError(errorText);
        else if (!ok)
            sendError("Method not found: " + name);
        return ok;
    }

    bool handleMessage(const Json::Value& message) override;

    bool isWritableProperty(const std::string& name) override {
        auto it = m_properties.find(name);
        return it != m_properties.end() && it->second.count(3);
    }

    void sendReply(const std::string& name, const Json::Value& request, const Json::Value& value, int type) {
        sendComposed(name, request, value, type);
    }

    // sendReply with the request's members and the value moved in: a reply can carry megabytes.
    void sendComposed(const std::string& name, Json::Value request, Json::Value value, int type) {
        Json::Value reply;
        if (type == kMsgDescription) {
            reply = std::move(value);
            reply[kNameType] = kMsgDescription;
        } else {
            reply = std::move(request);
            reply[kNameType] = type;
            reply[kNameClsId] = m_id;
            if (type == kMsgCallReply) {
                Json::Value writable;
                reply[kNameMethName] = name;
                reply[kNameRetVal] = std::move(value);
                reply[kNameProperties] = allProperties(&writable);
                reply[kNameWritableProperties] = writable;
            } else if (type == kMsgPropertyValue) {
                reply[kNamePropValue] = std::move(value);
            }
        }
        // The reply stays while its chunks go out: the text refers to its long strings.
        msgtext::Text text;
        msgtext::writeText(text, reply, msgtext::Layout::Compact);
        sendReplyText(text);
    }

protected:
    // For T's propertyTable(0): registers a property with its getter and, when writable, setter.
    void addProperty(const std::string& name, Handler getter, Handler setter = nullptr) {
        auto& ops = m_properties[name];
        if (getter) ops[2] = getter;
        if (setter) ops[3] = setter;
    }
    // For T's propertyTable(1..3): runs the table entry of the current property.
    bool runProperty(int op, Json::Value* value) {
        auto it = m_properties.find(m_propertyName);
        if (it == m_properties.end()) return false;
        if (op == 1) return true;
        auto h = it->second.find(op);
        if (h == it->second.end() || !h->second) return false;
        h->second(static_cast<T&>(*this), *value);
        return true;
    }

    std::map<std::string, std::map<int, Handler>> m_properties;
};

// The request handling shared by every class; defined once for all T.
bool handleScriptableMessage(ScriptableClassBase& object, const Json::Value& message,
                             void (*reply)(ScriptableClassBase&, const std::string&, Json::Value&&, Json::Value&&,
                                           int));

template <class T>
bool ScriptableClass<T>::handleMessage(const Json::Value& message) {
    return handleScriptableMessage(
        *this, message,
        [](ScriptableClassBase& self, const std::string& name, Json::Value&& request, Json::Value&& value, int type) {
            static_cast<ScriptableClass<T>&>(self).sendComposed(name, std::move(request), std::move(value), type);
        });
}

}  // namespace plover
