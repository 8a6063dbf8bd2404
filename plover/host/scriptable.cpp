/*
 * Keeps the registry of objects the page can address, writes their replies and errors as JSON
 * frames, and routes one parsed message to an object's method or property handlers. Each object
 * takes the next id while it is constructed and is added to the ObjectHolder singleton, which owns
 * it through a shared_ptr whose deleter skips an object already in its own destructor. Outgoing
 * text goes as one frame when it fits kMaxFrameText, otherwise as chunk messages.
 * handleScriptableMessage sets g_currentQueryId and the permission flag from the message before
 * dispatching and clears the flag when it returns, so sendError and replies echo the query id of
 * the message being handled.
 */
#include "host/scriptable.h"

#include "host/secrets.h"
#include "host/writer.h"

#include "chunk_sender.h"
#include "message_text.h"

namespace plover {

// Echoed by every reply and error; a message without a numeric query id leaves the previous value
// in place.
unsigned g_currentQueryId = 0;
// True only while the current message's context says the page asked the user itself;
// confirmOperation then skips its dialog.
bool g_permissionAskedByBrowser = false;
// Set from the init message; while false, readContext always clears the permission flag.
bool g_methodPermissionRequests = false;

namespace {
// Counts up from 0 and is not rewound when objects are erased.
unsigned g_nextObjectId = 0;
}

// Created on first use by instance(); abandon() only nulls it, so the registry and the objects it
// still holds are not deleted at shutdown.
ObjectHolder* ObjectHolder::m_holder = nullptr;

// Refused before it takes an id when the page holds the most objects a host keeps.
ScriptableClassBase::ScriptableClassBase()
    : m_id((wire::admitPageObject(ObjectHolder::instance()->size()), g_nextObjectId++)) {
    // From here the registry owns the object; if a derived constructor throws after this, the
    // destructor removes the entry.
    ObjectHolder::instance()->append(m_id, this);
}

ScriptableClassBase::~ScriptableClassBase() {
    // Reached without the registry's deleter only when a derived constructor threw: drop the
    // entry without letting the registry delete this object a second time.
    m_unregistering = true;
    // m_holder is read directly rather than through instance(), so an object destroyed after
    // abandon() does not create a fresh registry.
    if (ObjectHolder::m_holder) ObjectHolder::m_holder->forget(m_id, this);
}

// Asks the method table in mode 1 with scratch arguments; the base table knows no names, so the
// answer rests on a derived methodTable.
bool ScriptableClassBase::hasMethod(std::string name) {
    Json::Value params, result;
    return methodTable(1, name, &params, &result);
}

bool ScriptableClassBase::methodTable(int, std::string, Json::Value*, Json::Value*) { return false; }

bool ScriptableClassBase::propertyTable(int, std::string, Json::Value*) { return false; }

// The error number comes from status, which is reset to 0 once sent, so a code set for one failure
// is not reported with a later one.
void ScriptableClassBase::sendError(std::string text) {
    Json::Value reply(Json::objectValue);
    reply[kNameType] = kMsgError;
    reply[kNameClsId] = m_id;
    reply[kNameErrorNum] = static_cast<unsigned>(status);
    reply[kNameErrorDescr] = text;
    reply[kNameQueryId] = g_currentQueryId;
    std::string out = writeJson(reply);
    send(out);
    status = 0;
}

// Recomputed for each message: the flag ends true only when the init enabled permission requests
// and this message's context grants it; every other path clears it.
void ScriptableClassBase::readContext(const Json::Value& message) {
    if (g_methodPermissionRequests && message.isObject() && message.isMember(kNameContext)) {
        const Json::Value& ctx = message[kNameContext];
        if (ctx.isObject() && ctx.isMember(kNameMethodPermissionRequests)) {
            const Json::Value& flag = ctx[kNameMethodPermissionRequests];
            // Only a bool or a number can grant the permission; anything else counts as false.
            g_permissionAskedByBrowser = (flag.isBool() || flag.isNumeric()) ? flag.asBool() : false;
            return;
        }
    }
    g_permissionAskedByBrowser = false;
}

void ScriptableClassBase::resetContext() { g_permissionAskedByBrowser = false; }

unsigned ScriptableClassBase::send(std::string& text) { return sendText(text); }

// Lazily created singleton; the host loop calls it before any object exists.
ObjectHolder* ObjectHolder::instance() {
    if (!m_holder) m_holder = new ObjectHolder();
    return m_holder;
}

void ObjectHolder::abandon() { m_holder = nullptr; }

// An entry already under this id is replaced and its former owner released. The deleter's
// m_unregistering check keeps an object whose own destructor is removing it from being deleted
// twice.
void ObjectHolder::append(unsigned id, ScriptableClassBase* object) {
    m_objects[id] = std::shared_ptr<ScriptableClassBase>(object, [](ScriptableClassBase* p) {
        if (!p->m_unregistering) delete p;
    });
}

// Returns a non-owning pointer, which dangles once erase drops the entry.
ScriptableClassBase* ObjectHolder::find(unsigned id) const {
    auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second.get();
}

void ObjectHolder::erase(unsigned id) {
    auto it = m_objects.find(id);
    if (it == m_objects.end()) return;
    // Take the owner out before the node goes, so the object's destructor never sees a
    // half-erased map.
    std::shared_ptr<ScriptableClassBase> owner = std::move(it->second);
    // The moved-out owner is destroyed at the end of this function, after the node is gone.
    m_objects.erase(it);
}

void ObjectHolder::forget(unsigned id, ScriptableClassBase* object) {
    auto it = m_objects.find(id);
    // Only an entry still pointing at this very object is removed; a same-id entry holding another
    // object stays.
    if (it == m_objects.end() || it->second.get() != object) return;
    std::shared_ptr<ScriptableClassBase> owner = std::move(it->second);
    m_objects.erase(it);
}

std::string writeJson(const Json::Value& v) {
    // Compact, members in key order, non-ASCII as \u escapes, and a closing line end.
    std::string out = msgtext::write(v, msgtext::Layout::Compact);
    // sendText strips this line end again before writing.
    out += '\n';
    return out;
}

namespace {

// The chunk messages of a text longer than one frame, written one at a time; each piece is sized
// by its own escaped length, so every chunk message fits one frame.
template <class View>
unsigned sendChunked(const View& text) {
    // Logging and both write paths are handed to the chunk writer, which decides per chunk whether
    // the log sees it.
    wire::FunctionSink sink(logIsOpen, writeMessage, writeUnloggedMessage, logLine);
    return static_cast<unsigned>(wire::sendChunks(text, kPloverWire, g_currentQueryId, sink));
}

}  // namespace

// Trims trailing CR and LF in the caller's string itself. Example: a 10-byte "{...}\n" becomes 9
// bytes and, being within kMaxFrameText, goes out as one frame with 9 returned.
unsigned sendText(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() <= kMaxFrameText) {
        writeMessage(text);
        return static_cast<unsigned>(text.size());
    }
    return sendChunked(msgtext::FlatText{text.data(), text.size()});
}

// Flattened only when it fits one frame, so a reply of many megabytes is never copied into one
// string.
unsigned ScriptableClassBase::sendReplyText(msgtext::Text& text) {
    text.trimLineEnds();
    if (text.size() <= kMaxFrameText) {
        std::string flat = text.flat();
        return send(flat);
    }
    return sendChunked(text);
}

// For messages no object can answer: the error number is always 0 and the class id is echoed as
// received, null when absent.
void sendOrphanError(const Json::Value& clsId, const std::string& text) {
    Json::Value reply(Json::objectValue);
    reply[kNameType] = kMsgError;
    reply[kNameClsId] = clsId;
    reply[kNameErrorNum] = 0u;
    reply[kNameErrorDescr] = text;
    reply[kNameQueryId] = g_currentQueryId;
    std::string out = writeJson(reply);
    sendText(out);
}

bool handleScriptableMessage(ScriptableClassBase& object, const Json::Value& message,
                             void (*reply)(ScriptableClassBase&, const std::string&, Json::Value&&, Json::Value&&,
                                           int)) {
    Json::Value type = message.get(kNameType, Json::Value());
    Json::Value queryId = message.get(kNameQueryId, Json::Value());
    object.readContext(message);
    // Example of the low-bits rule: a query id of 4294967297 is echoed as 1.
    if (!queryId.empty() && queryId.isNumeric() && !queryId.isBool()) {
        // A query id outside the 32-bit range cannot be echoed faithfully; keep its low bits.
        g_currentQueryId = queryId.isUInt() ? queryId.asUInt()
                           : queryId.isInt() ? static_cast<unsigned>(queryId.asInt())
                                             : static_cast<unsigned>(static_cast<long long>(queryId.asDouble()));
    }
    bool result = false;
    // A negative type turns into a large unsigned value and falls to the default case.
    unsigned t = static_cast<unsigned>(type.asInt());
    switch (t) {
    case kMsgCall: {
        const Json::Value& props = message.get(kNameProperties, Json::Value());
        // Properties sent with a call are applied before the method runs.
        if (!props.empty() && props.isObject()) object.setProperties(props);
        ArgString method;
        ArgValue params;
        getMemberString(&method, message, kNameMethName);
        getMemberArray(&params, message, kNameParams);
        // A call without a params array throws invalid_args, which the loop answers with an error
        // reply; the method name itself is not checked here.
        if (!params.present) throw invalid_args();
        const std::string& name = method.utf8Text();
        Json::Value result_value;
        result = object.callMethod(name, &params.value, &result_value);
        // When callMethod returns false, no reply is sent from here.
        if (result) {
            // The request's members but its params, which may be megabytes: those the method saw
            // go in instead, moved.
            Json::Value request(Json::objectValue);
            for (auto it = message.begin(); it != message.end(); ++it) {
                const char* end = nullptr;
                const char* key = it.memberName(&end);
                if (std::string(key, end) != kNameParams) request[std::string(key, end)] = *it;
            }
            // Comments are carried over too, so the echoed request matches the incoming message in
            // everything but its params.
            for (auto placement : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter})
                if (message.hasComment(placement)) request.setComment(message.getComment(placement), placement);
            request[kNameParams] = std::move(params.value);
            // A password the page passed is not sent back (nor, with the reply, into the log).
            for (unsigned index : secretParams(name))
                if (request[kNameParams].isArray() && index < request[kNameParams].size())
                    request[kNameParams][index] = "";
            reply(object, name, std::move(request), std::move(result_value), kMsgCallReply);
        }
        break;
    }
    case kMsgCreate: {
        Json::Value out = object.describe();
        out[kNameType] = kMsgDescription;
        if (!queryId.empty()) out[kNameQueryId] = queryId;
        reply(object, std::string(), Json::Value(), std::move(out), kMsgDescription);
        result = true;
        break;
    }
    case kMsgSetProperty: {
        ArgString property;
        ArgValue value;
        getMemberString(&property, message, kNamePropName);
        getMemberValue(&value, message, kNamePropValue);
        const std::string& name = property.utf8Text();
        // Existence is checked before the value's presence, so an unknown property gets "Property
        // not found" even when no value was sent.
        if (!object.hasProperty(name)) {
            object.sendError("Property not found: " + name);
            break;
        }
        if (!value.present) throw invalid_args();
        if (!object.isWritableProperty(name)) {
            object.sendError("Property is read-only: " + name);
            break;
        }
        // Values of the message may point into the frame, which the host loop frees after
        // handling; the object receives a copy that owns its strings.
        Json::Value copy = ownedCopy(value.value);
        // No reply is sent here on success; any answer is up to setProperty.
        result = object.setProperty(name, &copy);
        break;
    }
    case kMsgGetProperty: {
        ArgString property;
        getMemberString(&property, message, kNamePropName);
        const std::string& name = property.utf8Text();
        if (!object.hasProperty(name)) {
            object.sendError("Property not found: " + name);
            break;
        }
        Json::Value out;
        result = object.getProperty(name, &out);
        if (result)
            reply(object, name, Json::Value(message), std::move(out), kMsgPropertyValue);
        else
            object.sendError("Property not readable: " + name);
        break;
    }
    case kMsgRelease:
        // Nothing to do here: the host loop's release erases the registry entry without reaching
        // this handler.
        result = true;
        break;
    default:
        object.sendError("Invalid operation");
        break;
    }
    // Skipped when a handler throws; the next message's readContext sets the flag afresh.
    object.resetContext();
    return result;
}

}  // namespace plover
