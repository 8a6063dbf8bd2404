/*
 * Scriptable objects take a process-wide id when built, are owned by the ObjectHolder registry
 * under that id, and answer the browser's JSON messages. handleMessageImpl records the message's
 * query id, then routes a call through callMethod and the method table, a create through describe,
 * and a property get or set through the property functions. Results go to sendReplyImpl, which
 * builds the reply and writes it with send or sendText. Each write and each store of m_queryId
 * happens under the shared recursive output mutex, and a text longer than kDirectLimit leaves as a
 * run of chunk frames under that same lock. m_pendingError, set before a call or property step,
 * overrides the number of the next sendError and is cleared by it.
 */
#include "scriptable.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "args.h"
#include "chunk_sender.h"
#include "debug_log_policy.h"
#include "json_values.h"
#include "message_text.h"
#include "lib_exception.h"
#include "out_channel.h"
#include "variant_json.h"
#include "wire_keys.h"

namespace addin {

namespace {

// Atomic, so objects built on different threads still draw distinct ids; the post-increment makes
// the first id 0, and the count wraps to 0 after 2^32 objects.
std::atomic<uint32_t> g_idCounter{0};

// A missing key (null pointer) and an empty value count alike as absent; for JsonCpp, null, an
// empty array and an empty object are empty, while a number never is.
bool isPresent(const Json::Value* v) { return v && !v->empty(); }

const Json::Value* member(const Json::Value& object, const char* key)
{
    // A value that is not an object yields null instead of throwing, so callers only have to test
    // the pointer.
    return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

}  // namespace

// Traces: 7 gives 7; -1 goes through the Int64 branch and becomes 4294967295; 4294967297 becomes
// 1; 2.7 takes the double branch and gives 2. A boolean is refused even where the library counts
// it as numeric.
bool readQueryId(const Json::Value& message, uint32_t& queryId)
{
    const Json::Value* v = member(message, kNameQueryId);
    if (!isPresent(v) || !v->isNumeric() || v->isBool())
        return false;
    // Any number is taken modulo 2^32: a negative or huge id must not stop the message.
    if (v->isUInt64())
        queryId = static_cast<uint32_t>(v->asUInt64());
    else if (v->isInt64())
        queryId = static_cast<uint32_t>(v->asInt64());
    else {
        const double d = v->asDouble();
        // The negated test also refuses NaN, since every comparison with NaN is false; 1e20,
        // beyond both 64-bit ranges, returns false here, while -2.7 truncates to -2 and wraps to
        // 4294967294.
        if (!(d > -4294967296.0 && d < 4294967296.0))
            return false;
        queryId = static_cast<uint32_t>(static_cast<int64_t>(d));
    }
    return true;
}

ScriptableClassBase::ScriptableClassBase() : m_id(g_idCounter++) {}

ScriptableClassBase::~ScriptableClassBase() = default;

uint32_t ScriptableClassBase::queryId() const
{
    // Taken because handleMessageImpl stores m_queryId under the same mutex.
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    return m_queryId;
}

// Operation 1 of the table; the base table answers false for every name, so a class that registers
// no table has no methods.
bool ScriptableClassBase::hasMethod(const std::string& name) { return methodTable(1, name, nullptr, nullptr); }

bool ScriptableClassBase::methodTable(int, const std::string&, Json::Value*, Json::Value*) { return false; }

// Every branch but operation 2 returns false so the caller stops and returns `answer`; an
// operation outside 0 to 2 ends with answer false. Operation 2 looks at m_currentMethod rather
// than `name`, because callMethodImpl sets it before the table runs.
bool ScriptableClassBase::methodTableStep(int operation, const std::string& name, const char* const* first,
                                          const char* const* last, bool& answer)
{
    answer = false;
    if (operation == 0) {
        m_methodNames.insert(first, last);
        answer = true;
        return false;
    }
    if (operation == 1) {
        answer = m_methodNames.count(name) != 0;
        return false;
    }
    return operation == 2 && m_methodNames.count(m_currentMethod) != 0;
}

bool ScriptableClassBase::propertyTable(int, const std::string&, Json::Value*) { return false; }

void ScriptableClassBase::trimTrailingNewlines(std::string& text)
{
    // Only '\n' and '\r' at the very end go: "{}\r\n\n\r" becomes "{}", "a\nb" stays whole, and a
    // text of line ends only becomes empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

void ScriptableClassBase::sendError(int number, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    Json::Value message(Json::objectValue);
    message[kNameType] = kMsgError;
    message[kNameClsId] = m_id;
    // A pending number set by handleMessageImpl (1 for a call, 2 for a property) replaces
    // `number`, and is reset below so a later error reports its own number.
    message[kNameErrorNum] = m_pendingError != 0 ? m_pendingError : number;
    message[kNameErrorDescr] = text;
    // The error carries the query id of the request being handled, so the page can match it to
    // that request.
    message[kNameQueryId] = m_queryId;
    m_pendingError = 0;
    send(jsonToMessageText(message));
}

unsigned ScriptableClassBase::escapedLength(const std::string& text)
{
    // The writer's size_t length is narrowed to unsigned for the virtual interface.
    return static_cast<unsigned>(msgtext::escapedLength(text));
}

std::vector<std::string> chunkMessages(const std::string& text, uint32_t queryId)
{
    // Unlike sendChunked, the query id is the caller's rather than an object's, and the frames are
    // returned instead of written.
    return wire::chunkMessages(msgtext::FlatText{text.data(), text.size()}, kAddinWire, queryId);
}

template <class View>
unsigned ScriptableClassBase::sendChunked(const View& text)
{
    // The sink is built from the output channel's functions; every caller of sendChunked already
    // holds the output mutex, so all chunks of one message go out with no other frame between
    // them.
    wire::FunctionSink sink(logIsOpen, writeFrame, writeUnloggedFrame, logLine);
    return static_cast<unsigned>(wire::sendChunks(text, kAddinWire, m_queryId, sink));
}

unsigned ScriptableClassBase::send(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    const uint32_t length = static_cast<uint32_t>(text.size());
    // A text of exactly kDirectLimit bytes still goes as one frame; the return value is the byte
    // count written.
    if (length <= kDirectLimit) {
        writeFrame(text);
        return length;
    }
    return sendChunked(msgtext::FlatText{text.data(), text.size()});
}

unsigned ScriptableClassBase::sendText(const msgtext::Text& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    // A short text is flattened and passed to the virtual send, so an override of send sees it; a
    // long one is chunked straight from its pieces without building a flat copy.
    if (text.size() <= kDirectLimit)
        return send(text.flat());
    return sendChunked(text);
}

void ScriptableClassBase::sendReplyImpl(const std::string& name, Json::Value request, Json::Value value, int kind)
{
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    Json::Value message;
    switch (kind) {
    case kMsgCallReply: {
        // The reply starts from the request itself, so fields the page sent, such as its query id,
        // come back with the answer; the current property values ride along.
        message = std::move(request);
        message[kNameType] = kMsgCallReply;
        message[kNameClsId] = m_id;
        message[kNameMethName] = name;
        message[kNameRetVal] = std::move(value);
        Json::Value writable(Json::arrayValue);
        message[kNameProperties] = allProperties(writable);
        message[kNameWritableProperties] = writable;
        break;
    }
    case kMsgDescription:
        // The description is the whole message; handleMessageImpl has already copied the request's
        // query id into it.
        message = std::move(value);
        message[kNameType] = kMsgDescription;
        break;
    case kMsgPropertyValue:
        message = std::move(request);
        message[kNameClsId] = m_id;
        message[kNamePropValue] = std::move(value);
        message[kNameType] = kMsgPropertyValue;
        break;
    case kMsgEvent:
        message = Json::Value(Json::objectValue);
        message[kNameClsId] = m_id;
        // Events get query ids after the request's: with m_queryId 7, the first event carries 8
        // and the next 9, the sum wrapping modulo 2^32.
        ++m_eventCounter;
        message[kNameQueryId] = static_cast<uint32_t>(m_eventCounter + m_queryId);
        message[kNameMethName] = name;
        message[kNameParams] = std::move(request);
        message[kNameType] = kMsgEvent;
        break;
    default:
        // An unknown kind sends nothing.
        return;
    }
    // The long strings of the message are written from where they stand (the message lives on
    // until its chunks are out), not copied into the text.
    msgtext::Text text;
    msgtext::writeText(text, message, kAddinWire.layout);
    // Trailing line ends are cut, as trimTrailingNewlines does for flat texts, before the size
    // decides between one frame and chunks.
    text.trimLineEnds();
    sendText(text);
}

Json::Value ScriptableClassBase::describeImpl()
{
    Json::Value d(Json::objectValue);
    d[kNameClsId] = m_id;
    d[kNameClsName] = m_className;
    Json::Value methods(Json::arrayValue);
    // m_methodNames is a std::set, so methods are listed in sorted order, not in the order they
    // were registered.
    for (const std::string& name : m_methodNames)
        methods.append(name);
    d[kNameMethods] = methods;
    Json::Value writable(Json::arrayValue);
    d[kNameProperties] = allProperties(writable);
    d[kNameWritableProperties] = Json::Value(Json::arrayValue);
    return d;
}

bool ScriptableClassBase::callMethodImpl(const std::string& name, Json::Value& params, Json::Value& result)
{
    // m_currentMethod is what operation 2 of the table runs, and m_classNames is emptied so names
    // collected by an earlier call cannot wrap this result.
    m_currentMethod = name;
    m_classNames.clear();
    // Only a name the class registered reaches its table.
    if (!hasMethod(name)) {
        // The number passed here yields to m_pendingError, which handleMessageImpl sets to 1
        // before a call.
        sendError(kMsgCall, "Method not found: " + name);
        return false;
    }
    std::string error;
    bool ran = false;
    try {
        // Any exception from the method becomes an error text here, so a failing method answers
        // the page with an error message instead of throwing to the caller.
        ran = methodTable(2, name, &params, &result);
    } catch (const std::bad_alloc&) {
        error = "Out of memory";
    } catch (const lib_exception& e) {
        error = e.what();
        if (error.empty())
            error = "Unknown error";  // every failed call is answered
    } catch (...) {
        error = "Unknown error";
    }
    if (!error.empty()) {
        sendError(static_cast<int>(m_id), error);
        return false;
    }
    // The name was registered but the table declined to run it; this is answered as an unknown
    // method.
    if (!ran)
        sendError(kMsgCall, "Method not found: " + name);
    return ran;
}

bool ScriptableClassBase::handleMessageImpl(Json::Value& message)
{
    // Long results are kept aside until their reply is written, rather than copied into it.
    ReplyTexts replyTexts;
    const Json::Value* typeValue = member(message, kNameType);
    // A message without "type" becomes -1 and falls to the default branch, which returns false.
    const int type = typeValue ? static_cast<int>(typeValue->asDouble()) : -1;
    {
        uint32_t q;
        // Stored before dispatch, so errors, replies and events raised for this message carry it;
        // a message without a numeric id keeps the previous one.
        if (readQueryId(message, q)) {
            std::lock_guard<std::recursive_mutex> lock(outputMutex());
            m_queryId = q;
        }
    }
    switch (type) {
    case kMsgCall: {
        const Json::Value* props = member(message, kNameProperties);
        // Properties sent with a call are applied before the method runs, so it sees them.
        if (props && props->isArray() && !props->empty())
            setProperties(*props);
        ArgString method;
        ::ArgValue params;
        getMemberString(method, message, kNameMethName);
        addin::takeMemberArray(params, message, kNameParams);
        // From here on, an error reported for this call carries number 1 whatever number its
        // sender passes.
        m_pendingError = 1;
        // A call without "params" is rejected by throwing invalid_args to the caller of
        // handleMessage, before the method table is reached.
        if (!params.present)
            throw invalid_args();
        const std::string name = method.get();
        // Arguments and results are moved from step to step, never copied: a document or a
        // signature can be many megabytes.
        Json::Value args = std::move(params.value);
        Json::Value result;
        if (!callMethod(name, args, result))
            return false;
        // The arguments go back in the reply, since a method may change them; a null left by that
        // step is sent as an empty array.
        message[kNameParams] = args.isNull() ? Json::Value(Json::arrayValue) : std::move(args);
        Json::Value value = std::move(result);
        // When the method named classes, the result is wrapped in an object holding the value and
        // the list of those names.
        if (!m_classNames.empty()) {
            Json::Value wrapped(Json::objectValue);
            wrapped[kNameRetVal] = std::move(value);
            Json::Value names(Json::arrayValue);
            for (const std::string& n : m_classNames)
                names.append(n);
            wrapped[kNameNameSet] = names;
            value = std::move(wrapped);
        }
        sendReplyImpl(name, std::move(message), std::move(value), kMsgCallReply);
        return true;
    }
    case kMsgCreate: {
        Json::Value value = describe();
        const Json::Value* q = member(message, kNameQueryId);
        // The request's query id is copied so the page can match the description; an absent or
        // empty one is left out.
        if (isPresent(q))
            value[kNameQueryId] = *q;
        sendReplyImpl("", Json::Value(), std::move(value), kMsgDescription);
        return true;
    }
    case kMsgSetProperty:
    case kMsgGetProperty: {
        ArgString property;
        getMemberString(property, message, kNamePropName);
        const std::string& name = property.get();
        if (!hasProperty(name)) {
            // A get expects an answer; a set is never answered.
            if (type == kMsgGetProperty)
                sendError(kMsgGetProperty, "Property not found: " + name);
            return false;
        }
        // Like the 1 of a call, this 2 becomes the number of an error raised while reading or
        // writing the property.
        m_pendingError = 2;
        if (type == kMsgSetProperty) {
            ::ArgValue value;
            getMemberValue(value, message, kNamePropValue);
            setProperty(name, requireValue(value));
            return true;
        }
        Json::Value value;
        // A get whose getProperty answers false sends nothing.
        if (getProperty(name, value))
            sendReplyImpl(name, std::move(message), std::move(value), kMsgPropertyValue);
        return true;
    }
    default:
        return false;
    }
}

// Used when no object can answer: "cls_id" is echoed from the request when present and null
// otherwise, and the query id falls back to 0 when unreadable. One frame is written directly,
// never chunked.
void sendDetachedError(const Json::Value& request, int number, const std::string& text)
{
    Json::Value message(Json::objectValue);
    message[kNameType] = kMsgError;
    const Json::Value* id = member(request, kNameClsId);
    message[kNameClsId] = id ? *id : Json::Value();
    message[kNameErrorNum] = number;
    message[kNameErrorDescr] = text;
    uint32_t q = 0;
    readQueryId(request, q);
    message[kNameQueryId] = q;
    writeFrame(jsonToMessageText(message));
}

ObjectHolder& ObjectHolder::instance()
{
    // Built on first use; C++ initialises a function-local static once even when several threads
    // reach it.
    static ObjectHolder holder;
    return holder;
}

void ObjectHolder::append(std::shared_ptr<ScriptableClassBase> object)
{
    const uint32_t id = object->id();
    // The map's shared pointer is the owning reference; makeObject hands out only a raw pointer to
    // the same object.
    m_objects.emplace(id, std::move(object));
}

ScriptableClassBase* ObjectHolder::find(uint32_t id) const
{
    // The pointer is borrowed and valid only while the entry stays; findShared keeps the object
    // alive past an erase.
    auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second.get();
}

std::shared_ptr<ScriptableClassBase> ObjectHolder::findShared(uint32_t id) const
{
    auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second;
}

void ObjectHolder::erase(uint32_t id)
{
    std::shared_ptr<ScriptableClassBase> keep;
    auto it = m_objects.find(id);
    // An unknown id is ignored.
    if (it == m_objects.end())
        return;
    keep = std::move(it->second);
    m_objects.erase(it);
    // `keep` goes last, so an object whose destruction reaches the registry finds it consistent.
}

void ObjectHolder::clear()
{
    std::map<uint32_t, std::shared_ptr<ScriptableClassBase>> objects;
    // Swapping first empties the registry before any object is destroyed, so a destructor that
    // looks up or erases ids sees an empty, consistent map.
    objects.swap(m_objects);
    objects.clear();
}

// Shortcuts to the single registry.
ScriptableClassBase* findObject(uint32_t id) { return ObjectHolder::instance().find(id); }

void unregisterObject(uint32_t id) { ObjectHolder::instance().erase(id); }

}  // namespace addin
