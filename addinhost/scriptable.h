#pragma once
// The add-in host's scriptable-object framework: objects addressed by id, the registry that owns
// them, and every message an object writes (call reply, description, property value, error, event,
// chunk).

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "wire_keys.h"

namespace msgtext {
class Text;
}

namespace addin {

class ScriptableClassBase {
public:
    virtual ~ScriptableClassBase();

    virtual bool hasMethod(const std::string& name);
    virtual bool hasProperty(const std::string& name) = 0;
    virtual bool getProperty(const std::string& name, Json::Value& value) = 0;
    virtual bool setProperty(const std::string& name, const Json::Value& value) = 0;
    virtual Json::Value allProperties(Json::Value& writable) = 0;
    virtual void setProperties(const Json::Value& list) = 0;
    // Holds its place in the object's operations; answers 0.
    virtual int reserved8() { return 0; }
    virtual Json::Value describe() = 0;
    virtual bool callMethod(const std::string& name, Json::Value& params, Json::Value& result) = 0;
    // Sends {type 11}; the pending error number, when set, wins over `number`.
    virtual void sendError(int number, const std::string& text);
    virtual bool handleMessage(Json::Value& message) = 0;
    // Operation 0 registers the method names, 1 tests one, 2 runs the current method.
    virtual bool methodTable(int operation, const std::string& name, Json::Value* params, Json::Value* result);
    virtual bool propertyTable(int operation, const std::string& name, Json::Value* value);
    // Writes a message text, cut into chunk messages when it is too long for one frame.
    virtual unsigned send(const std::string& text);
    // The same for a text written with long strings left where they stand.
    unsigned sendText(const msgtext::Text& text);
    // Length of the text once escaped inside a JSON string by the message writer.
    virtual unsigned escapedLength(const std::string& text);
    static void trimTrailingNewlines(std::string& text);

    uint32_t id() const { return m_id; }
    const std::string& className() const { return m_className; }
    uint32_t queryId() const;

    // Above this many bytes a text is chunked.
    static constexpr uint32_t kDirectLimit = kAddinWire.frameLimit;

protected:
    ScriptableClassBase();

    // Builds and sends one message of `kind` (3 call reply, 5 description, 9 property value,
    // 15 event).
    void sendReplyImpl(const std::string& name, Json::Value request, Json::Value value, int kind);
    bool handleMessageImpl(Json::Value& message);
    bool callMethodImpl(const std::string& name, Json::Value& params, Json::Value& result);
    Json::Value describeImpl();
    // The bookkeeping of a methodTable over the names in [first, last): operation 0 registers
    // them, 1 tests `name`. True only for operation 2 with a registered current method, which
    // the caller then runs; otherwise `answer` is what methodTable returns.
    bool methodTableStep(int operation, const std::string& name, const char* const* first,
                         const char* const* last, bool& answer);

    int m_pendingError = 0;
    uint32_t m_id;
    std::string m_currentMethod;
    std::string m_className;
    std::set<std::string> m_methodNames;
    uint32_t m_queryId = 0;
    uint32_t m_eventCounter = 0;
    std::vector<std::string> m_classNames;

private:
    template <class View>
    unsigned sendChunked(const View& text);
};

// The per-class layer: the host's classes register no script properties, so these answer "none".
template <class T>
class ScriptableClass : public ScriptableClassBase {
public:
    bool hasProperty(const std::string& name) override { return propertyTable(1, name, nullptr); }
    bool getProperty(const std::string& name, Json::Value& value) override { return propertyTable(2, name, &value); }
    bool setProperty(const std::string& name, const Json::Value& value) override
    {
        Json::Value copy(value);
        return propertyTable(3, name, &copy);
    }
    Json::Value allProperties(Json::Value& /*writable*/) override
    {
        Json::Value all(Json::objectValue);
        for (const std::string& name : m_propertyNames) {
            Json::Value v;
            try {
                if (!getProperty(name, v))
                    v = Json::Value();
            } catch (...) {
                v = Json::Value();
            }
            all[name] = v;
        }
        return all;
    }
    void setProperties(const Json::Value& list) override
    {
        if (!list.isArray())
            return;
        for (const Json::Value& element : list) {
            if (!element.isObject() || element.empty())
                continue;
            const std::string name = element.getMemberNames().front();
            if (hasProperty(name))
                setProperty(name, element[name]);
        }
    }
    Json::Value describe() override { return describeImpl(); }
    bool callMethod(const std::string& name, Json::Value& params, Json::Value& result) override
    {
        return callMethodImpl(name, params, result);
    }
    bool handleMessage(Json::Value& message) override { return handleMessageImpl(message); }
    void sendReply(const std::string& name, const Json::Value& request, const Json::Value& value, int kind)
    {
        sendReplyImpl(name, request, value, kind);
    }

protected:
    std::set<std::string> m_propertyNames;
};

// The registry: the only owner of every object, by id.
class ObjectHolder {
public:
    static ObjectHolder& instance();
    void append(std::shared_ptr<ScriptableClassBase> object);
    ScriptableClassBase* find(uint32_t id) const;
    std::shared_ptr<ScriptableClassBase> findShared(uint32_t id) const;
    void erase(uint32_t id);
    bool contains(uint32_t id) const { return m_objects.count(id) != 0; }
    void clear();
    size_t size() const { return m_objects.size(); }

private:
    std::map<uint32_t, std::shared_ptr<ScriptableClassBase>> m_objects;
};

ScriptableClassBase* findObject(uint32_t id);
void unregisterObject(uint32_t id);

// Constructs an object and registers it under the id its construction took.
template <class T, class... Args>
T* makeObject(Args&&... args)
{
    wire::admitPageObject(ObjectHolder::instance().size());
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    T* raw = object.get();
    ObjectHolder::instance().append(std::move(object));
    return raw;
}

// An error message for a request no object can answer (an unusable "cls_id", no such object).
void sendDetachedError(const Json::Value& request, int number, const std::string& text);

// The chunk messages that carry a text too long for one frame, in order.
std::vector<std::string> chunkMessages(const std::string& text, uint32_t queryId);

// The query id a message carries, as an unsigned 32-bit value; false when it has no numeric one.
bool readQueryId(const Json::Value& message, uint32_t& queryId);

}  // namespace addin
