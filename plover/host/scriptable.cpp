#include "host/scriptable.h"

#include "host/secrets.h"
#include "host/writer.h"

#include <sstream>

namespace plover {

unsigned g_currentQueryId = 0;
bool g_permissionAskedByBrowser = false;
bool g_methodPermissionRequests = false;

namespace {
unsigned g_nextObjectId = 0;
}

ObjectHolder* ObjectHolder::m_holder = nullptr;

ScriptableClassBase::ScriptableClassBase() : m_id(g_nextObjectId++) { ObjectHolder::instance()->append(m_id, this); }

ScriptableClassBase::~ScriptableClassBase() {
    // Reached without the registry's deleter only when a derived constructor threw: drop the
    // entry without letting the registry delete this object a second time.
    m_unregistering = true;
    if (ObjectHolder::m_holder) ObjectHolder::m_holder->forget(m_id, this);
}

bool ScriptableClassBase::hasMethod(std::string name) {
    Json::Value params, result;
    return methodTable(1, name, &params, &result);
}

bool ScriptableClassBase::methodTable(int, std::string, Json::Value*, Json::Value*) { return false; }

bool ScriptableClassBase::propertyTable(int, std::string, Json::Value*) { return false; }

void ScriptableClassBase::sendError(std::string text) {
    Json::Value reply(Json::objectValue);
    reply[kKeyType] = 11;
    reply[kKeyClsId] = m_id;
    reply[kKeyErrorNum] = static_cast<unsigned>(status);
    reply[kKeyErrorDescr] = text;
    reply[kKeyQueryId] = g_currentQueryId;
    std::string out = writeJson(reply);
    send(out);
    status = 0;
}

void ScriptableClassBase::readContext(const Json::Value& message) {
    if (g_methodPermissionRequests && message.isObject() && message.isMember(kKeyContext)) {
        const Json::Value& ctx = message[kKeyContext];
        if (ctx.isObject() && ctx.isMember(kKeyMethodPermissionRequests)) {
            const Json::Value& flag = ctx[kKeyMethodPermissionRequests];
            // Only a bool or a number can grant the permission; anything else counts as false.
            g_permissionAskedByBrowser = (flag.isBool() || flag.isNumeric()) ? flag.asBool() : false;
            return;
        }
    }
    g_permissionAskedByBrowser = false;
}

void ScriptableClassBase::resetContext() { g_permissionAskedByBrowser = false; }

unsigned ScriptableClassBase::send(std::string& text) { return sendText(text); }

ObjectHolder* ObjectHolder::instance() {
    if (!m_holder) m_holder = new ObjectHolder();
    return m_holder;
}

void ObjectHolder::abandon() { m_holder = nullptr; }

void ObjectHolder::append(unsigned id, ScriptableClassBase* object) {
    m_objects[id] = std::shared_ptr<ScriptableClassBase>(object, [](ScriptableClassBase* p) {
        if (!p->m_unregistering) delete p;
    });
}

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
    m_objects.erase(it);
}

void ObjectHolder::forget(unsigned id, ScriptableClassBase* object) {
    auto it = m_objects.find(id);
    if (it == m_objects.end() || it->second.get() != object) return;
    std::shared_ptr<ScriptableClassBase> owner = std::move(it->second);
    m_objects.erase(it);
}

std::string writeJson(const Json::Value& v) {
    // Compact, members in key order, non-ASCII as \u escapes, and a closing line end.
    static const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(v, &out);
    out << '\n';
    return out.str();
}

namespace {

// What one byte sequence starting at text[i] costs once the JSON writer has escaped it, and how
// many bytes it spans. Mirrors the writer's rules: ASCII controls and non-ASCII characters become
// \u escapes (two for characters beyond the BMP).
void escapedCost(const std::string& text, size_t i, size_t* span, size_t* cost) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        *span = 1;
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            *cost = 2;
        else if (c < 0x20)
            *cost = 6;
        else
            *cost = 1;
        return;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t k = 1;
    while (k < n && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
    *span = k;
    *cost = n == 4 ? 12 : 6;
}

Json::Value chunkEnvelope(unsigned count) {
    Json::Value envelope(Json::objectValue);
    envelope[kKeyType] = 17;
    envelope[kKeyChunk] = "";
    envelope[kKeyCount] = count;
    envelope[kKeyNum] = 1;
    envelope[kKeyQueryId] = g_currentQueryId;
    return envelope;
}

// Piece boundaries of `text`: each piece at most kChunkPiece bytes, cut only at character starts,
// and escaped into at most `budget` bytes.
std::vector<size_t> pieceEnds(const std::string& text, size_t budget) {
    std::vector<size_t> ends;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i, cost = 0;
        while (i < text.size()) {
            size_t span, c;
            escapedCost(text, i, &span, &c);
            if (i + span - start > kChunkPiece || cost + c > budget) break;
            i += span;
            cost += c;
        }
        if (i == start) i += 1;  // cannot happen with a sane budget; never loop forever
        ends.push_back(i);
    }
    return ends;
}

}  // namespace

unsigned sendText(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() <= kMaxFrameText) {
        writeMessage(text);
        return static_cast<unsigned>(text.size());
    }
    Json::Value probe = chunkEnvelope(0xFFFFFFFFu);
    probe[kKeyNum] = 0xFFFFFFFFu;
    size_t overhead = writeJson(probe).size();
    size_t budget = kMaxFrameText - overhead;
    std::vector<std::string> frames;
    for (;;) {
        std::vector<size_t> ends = pieceEnds(text, budget);
        Json::Value envelope = chunkEnvelope(static_cast<unsigned>(ends.size()));
        frames.clear();
        size_t start = 0, worst = 0;
        for (size_t n = 0; n < ends.size(); ++n) {
            envelope[kKeyChunk] = text.substr(start, ends[n] - start);
            envelope[kKeyNum] = static_cast<unsigned>(n + 1);
            frames.push_back(writeJson(envelope));
            worst = std::max(worst, frames.back().size());
            start = ends[n];
        }
        if (worst <= kMaxFrameText) break;
        budget -= (worst - kMaxFrameText) + 64;  // the cost model missed something: tighten
    }
    unsigned sent = 0;
    for (const auto& f : frames) {
        writeMessage(f);
        sent += static_cast<unsigned>(f.size());
    }
    return sent;
}

void sendOrphanError(const Json::Value& clsId, const std::string& text) {
    Json::Value reply(Json::objectValue);
    reply[kKeyType] = 11;
    reply[kKeyClsId] = clsId;
    reply[kKeyErrorNum] = 0u;
    reply[kKeyErrorDescr] = text;
    reply[kKeyQueryId] = g_currentQueryId;
    std::string out = writeJson(reply);
    sendText(out);
}

bool handleScriptableMessage(ScriptableClassBase& object, const Json::Value& message,
                             void (*reply)(ScriptableClassBase&, const std::string&, const Json::Value&,
                                           const Json::Value&, int)) {
    Json::Value type = message.get(kKeyType, Json::Value());
    Json::Value queryId = message.get(kKeyQueryId, Json::Value());
    object.readContext(message);
    if (!queryId.empty() && queryId.isNumeric() && !queryId.isBool()) {
        // A query id outside the 32-bit range cannot be echoed faithfully; keep its low bits.
        g_currentQueryId = queryId.isUInt() ? queryId.asUInt()
                           : queryId.isInt() ? static_cast<unsigned>(queryId.asInt())
                                             : static_cast<unsigned>(static_cast<long long>(queryId.asDouble()));
    }
    bool result = false;
    unsigned t = static_cast<unsigned>(type.asInt());
    switch (t) {
    case 2: {
        const Json::Value& props = message.get(kKeyProperties, Json::Value());
        if (!props.empty() && props.isObject()) object.setProperties(props);
        ArgString method;
        ArgValue params;
        getMemberString(&method, message, kKeyMethod);
        getMemberArray(&params, message, kKeyParams);
        if (!params.present) throw invalid_args();
        const std::string& name = method.utf8Text();
        Json::Value result_value;
        result = object.callMethod(name, &params.value, &result_value);
        if (result) {
            Json::Value request = message;
            request[kKeyParams] = params.value;
            // A password the page passed is not sent back (nor, with the reply, into the log).
            for (unsigned index : secretParams(name))
                if (request[kKeyParams].isArray() && index < request[kKeyParams].size())
                    request[kKeyParams][index] = "";
            reply(object, name, request, result_value, 3);
        }
        break;
    }
    case 4: {
        Json::Value out = object.describe();
        out[kKeyType] = 5;
        if (!queryId.empty()) out[kKeyQueryId] = queryId;
        reply(object, std::string(), message, out, 5);
        result = true;
        break;
    }
    case 6: {
        ArgString property;
        ArgValue value;
        getMemberString(&property, message, kKeyProperty);
        getMemberValue(&value, message, kKeyValue);
        const std::string& name = property.utf8Text();
        if (!object.hasProperty(name)) {
            object.sendError("Property not found: " + name);
            break;
        }
        if (!value.present) throw invalid_args();
        if (!object.isWritableProperty(name)) {
            object.sendError("Property is read-only: " + name);
            break;
        }
        Json::Value copy = value.value;
        result = object.setProperty(name, &copy);
        break;
    }
    case 8: {
        ArgString property;
        getMemberString(&property, message, kKeyProperty);
        const std::string& name = property.utf8Text();
        if (!object.hasProperty(name)) {
            object.sendError("Property not found: " + name);
            break;
        }
        Json::Value out;
        result = object.getProperty(name, &out);
        if (result)
            reply(object, name, message, out, 9);
        else
            object.sendError("Property not readable: " + name);
        break;
    }
    case 10:
        result = true;
        break;
    default:
        object.sendError("Invalid operation");
        break;
    }
    object.resetContext();
    return result;
}

}  // namespace plover
