/*
 * Implements the shared base of every object a page can address. Each object takes the next id
 * from a static counter once wire::admitPageObject has checked the holder's size, appends itself
 * to ObjectHolder, and detaches by id when destroyed. Replies and errors are built as JSON, turned
 * into message text and written through the MsgWriter singleton. A text longer than
 * kMaxSingleMessage goes out as chunk messages, numbered from the same counter as event query ids.
 * Ids in requests are read leniently, so a malformed number never throws. The detail helpers serve
 * the templated handleMessage in the header.
 */
#include "scriptable_class.h"

#include <cmath>

#include "chunk_sender.h"
#include "core/exception.h"
#include "message_text.h"
#include "core/strings.h"
#include "host_state.h"
#include "msg_writer.h"
#include "object_holder.h"
#include "wire_protocol.h"

// Ids are never reused: the destructor lowers m_refCount but never m_nextId, which wraps at 2^32
// by unsigned arithmetic.
uint32_t ScriptableClassBase::m_nextId = 0;
uint32_t ScriptableClassBase::m_refCount = 0;
uint32_t g_eventQueryId = 0;

uint32_t nextQueryId()
{
    // Stepping by two from 0 gives 2, 4, 6 and so on, so every value handed out is even. After
    // 2^31 calls it wraps back through 0.
    g_eventQueryId += 2;
    return g_eventQueryId;
}

// Refused before it takes an id when the page holds the most objects a host keeps.
ScriptableClassBase::ScriptableClassBase()
    : m_id((wire::admitPageObject(ObjectHolder::instance()->size()), m_nextId++))
{
    ++m_refCount;
    // The object enters the holder only once its id is set; the destructor undoes this with
    // ObjectHolder::detach(m_id).
    ObjectHolder::instance()->append(this);
}

ScriptableClassBase::~ScriptableClassBase()
{
    --m_refCount;
    ObjectHolder::detach(m_id);
}

void ScriptableClassBase::registerTables()
{
    Json::Value params, result;
    // Operation 0 registers the names, so the name and the JSON values passed here are
    // placeholders.
    methodTable(0, std::string(), params, result);
    propertyTable(0, std::string(), result);
}

bool ScriptableClassBase::hasMethod(const std::string& name)
{
    Json::Value params, result;
    // The base methodTable answers false, so a class that never overrides it has no methods.
    return methodTable(1, name, params, result);
}

int ScriptableClassBase::reserved8()
{
    return 0;
}

bool ScriptableClassBase::methodTable(int, const std::string&, Json::Value&, Json::Value&)
{
    return false;
}

bool ScriptableClassBase::propertyTable(int, const std::string&, Json::Value&)
{
    return false;
}

namespace {

Json::Value errorMessage(uint32_t clsId, int errorNum, const std::string& text, uint32_t queryId)
{
    Json::Value message(Json::objectValue);
    message[kNameType] = kMsgError;
    message[kNameClsId] = Json::UInt(clsId);
    message[kNameErrorNum] = errorNum;
    message[kNameErrorDescr] = text;
    message[kNameQueryId] = Json::UInt(queryId);
    return message;
}

bool numericMember(const Json::Value& request, const char* key, uint32_t& out)
{
    if (!request.isObject())
        return false;
    // The key's length is passed so that the lookup reads only the key's own characters.
    const Json::Value* v = request.find(key, key + std::char_traits<char>::length(key));
    if (!v || !v->isNumeric() || v->isBool())
        return false;
    // Out-of-range or fractional ids are taken modulo 2^32 rather than trapping in the library.
    const double d = v->asDouble();
    // For example, -1 read as an Int becomes 4294967295, and 4294967297.5 is truncated to
    // 4294967297 and then reduced to 1. NaN and infinities give 0. A missing, non-numeric or
    // boolean member returns false and leaves `out` unchanged.
    if (v->isUInt())
        out = v->asUInt();
    else if (v->isInt())
        out = static_cast<uint32_t>(v->asInt());
    else if (std::isfinite(d))
        out = static_cast<uint32_t>(static_cast<int64_t>(std::fmod(std::trunc(d), 4294967296.0)));
    else
        out = 0;
    return true;
}

}  // namespace

void ScriptableClassBase::sendError(int errorNum, const std::string& text, const Json::Value& request)
{
    // When the request carries no query id, m_queryId keeps the value rememberIds stored for the
    // current message.
    numericMember(request, kNameQueryId, m_queryId);
    send(jsonToMessageText(errorMessage(m_id, errorNum, text, m_queryId)));
}

std::string wideToUtf8Text(const std::wstring& text)
{
    std::string narrow;
    try {
        core::wideToMultibyte(text, narrow);
    } catch (const core::Exception&) {
        // An error text that cannot be encoded must not turn into a second, unanswered error.
        narrow = "Unknown error";
    }
    return narrow;
}

void ScriptableClassBase::sendErrorW(int errorNum, const std::wstring& text, const Json::Value& request)
{
    sendError(errorNum, wideToUtf8Text(text), request);
}

void ScriptableClassBase::sendDetachedError(int errorNum, const std::string& text, const Json::Value& request)
{
    uint32_t queryId = 0;
    numericMember(request, kNameQueryId, queryId);
    // A request without a query id is answered with query id 0. When no MsgWriter exists, nothing
    // is sent.
    std::string message = jsonToMessageText(errorMessage(0, errorNum, text, queryId));
    if (auto writer = MsgWriter::instance())
        writer->write(message);
}

void ScriptableClassBase::readContext(const Json::Value& request)
{
    // The flag is cleared first so that a request without a context never inherits the previous
    // request's setting. The global g_methodPermissionRequests gates it entirely.
    m_methodPermissionRequests = false;
    if (!g_methodPermissionRequests || !request.isObject())
        return;
    const Json::Value* context = request.find("context", "context" + 7);
    if (!context || !context->isObject())
        return;
    const Json::Value* flag = context->find("methodPermissionRequests", "methodPermissionRequests" + 24);
    if (!flag)
        return;
    // A flag the library cannot read as a boolean counts as not given.
    m_methodPermissionRequests = flag->isConvertibleTo(Json::booleanValue) && flag->asBool();
}

void ScriptableClassBase::resetContext()
{
    m_methodPermissionRequests = false;
}

uint32_t ScriptableClassBase::escapedLength(const std::string& text)
{
    return static_cast<uint32_t>(msgtext::escapedLength(text));
}

namespace {

size_t trimmedLength(const std::string& text)
{
    size_t length = text.size();
    // Only trailing line ends are dropped, so "abc\r\n" counts as 3.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    return length;
}

class WriterSink : public wire::FrameSink {
public:
    explicit WriterSink(MsgWriter& writer) : m_writer(writer) {}
    bool logIsOpen() override { return m_writer.logIsOpen(); }
    void write(const std::string& frame) override { m_writer.write(frame); }
    void writeUnlogged(const std::string& frame) override { m_writer.writeUnlogged(frame); }
    void log(const std::string& line) override { m_writer.log(line); }

private:
    MsgWriter& m_writer;
};

template <class View>
uint32_t sendChunked(MsgWriter& writer, const View& text)
{
    WriterSink sink(writer);
    return static_cast<uint32_t>(wire::sendChunks(text, kCoreWire, g_eventQueryId, sink));
}

}  // namespace

std::vector<std::string> chunkMessages(const std::string& input)
{
    const size_t length = trimmedLength(input);
    // The test uses the trimmed length, so a text that fits only without its trailing CR/LF still
    // gives an empty list.
    if (length <= kMaxSingleMessage)
        return {};
    return wire::chunkMessages(msgtext::FlatText{input.data(), length}, kCoreWire, g_eventQueryId);
}

std::vector<std::string> chunkMessages(const msgtext::Text& text)
{
    if (text.size() <= kMaxSingleMessage)
        return {};
    return wire::chunkMessages(text, kCoreWire, g_eventQueryId);
}

uint32_t ScriptableClassBase::send(const std::string& input)
{
    auto writer = MsgWriter::instance();
    const size_t length = trimmedLength(input);
    if (length <= kMaxSingleMessage) {
        // The returned length counts the trimmed bytes even when no writer exists. A text too long
        // for one frame returns 0 in that case.
        if (writer)
            writer->write(length == input.size() ? input : input.substr(0, length));
        return static_cast<uint32_t>(length);
    }
    if (!writer)
        return 0;
    return sendChunked(*writer, msgtext::FlatText{input.data(), length});
}

uint32_t ScriptableClassBase::sendReplyText(msgtext::Text& text)
{
    // The trim comes first, so the size test sees the same text that will be sent.
    text.trimLineEnds();
    if (text.size() <= kMaxSingleMessage)
        return send(text.flat());
    auto writer = MsgWriter::instance();
    if (!writer)
        return 0;
    return sendChunked(*writer, text);
}

namespace detail {

int messageType(const Json::Value& request)
{
    const Json::Value* type = request.isObject() ? request.find(kNameType, wire::nameEnd(kNameType)) : nullptr;
    // -1 covers a missing type, a non-numeric type and a boolean type. None of these matches a
    // message kind, so handleMessage falls to its default error.
    if (!type || !type->isNumeric() || type->isBool())
        return -1;
    return jsonToInt(*type);
}

void rememberIds(const Json::Value& request, uint32_t& queryId, uint32_t& trackId)
{
    numericMember(request, kNameQueryId, queryId);
    numericMember(request, kNameTrackId, trackId);
}

void sendMethodNotFound(ScriptableClassBase& object, const std::string& method, const Json::Value& request)
{
    object.sendError(0, "Method not found: " + method, request);
}

void sendPropertyNotFound(ScriptableClassBase& object, const std::string& property, const Json::Value& request)
{
    object.sendError(0, "Property not found: " + property, request);
}

}  // namespace detail
