#include "scriptable_class.h"

#include <algorithm>
#include <cmath>

#include "core/exception.h"
#include "debug_log_policy.h"
#include "message_text.h"
#include "core/strings.h"
#include "host_state.h"
#include "msg_writer.h"
#include "object_holder.h"

uint32_t ScriptableClassBase::m_nextId = 0;
uint32_t ScriptableClassBase::m_refCount = 0;
uint32_t g_eventQueryId = 0;

uint32_t nextQueryId()
{
    g_eventQueryId += 2;
    return g_eventQueryId;
}

ScriptableClassBase::ScriptableClassBase() : m_id(m_nextId++)
{
    ++m_refCount;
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
    methodTable(0, std::string(), params, result);
    propertyTable(0, std::string(), result);
}

bool ScriptableClassBase::hasMethod(const std::string& name)
{
    Json::Value params, result;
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
    const Json::Value* v = request.find(key, key + std::char_traits<char>::length(key));
    if (!v || !v->isNumeric() || v->isBool())
        return false;
    // Out-of-range or fractional ids are taken modulo 2^32 rather than trapping in the library.
    const double d = v->asDouble();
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
    std::string message = jsonToMessageText(errorMessage(0, errorNum, text, queryId));
    if (auto writer = MsgWriter::instance())
        writer->write(message);
}

void ScriptableClassBase::readContext(const Json::Value& request)
{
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

using msgtext::Piece;
constexpr msgtext::Layout kLayout = msgtext::Layout::Indented;

size_t trimmedLength(const std::string& text)
{
    size_t length = text.size();
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    return length;
}

// Pieces cut from the text's average growth under escaping: the sizes the page has always seen.
// A cut never falls inside a multi-byte character, whose split halves the JSON writer would not
// carry intact.
template <class View>
std::vector<Piece> averagedPieces(const View& text, size_t escaped)
{
    const size_t length = text.size();
    const double per = static_cast<double>(length) / static_cast<double>(escaped) * static_cast<double>(kChunkTarget);
    const size_t perWhole = static_cast<size_t>(per);
    size_t provisional = static_cast<size_t>(std::floor(static_cast<double>(escaped) / per));
    if (perWhole == 0 || escaped % perWhole != 0)
        ++provisional;
    const double envelopeSize =
        static_cast<double>(msgtext::chunkMessageOverhead(kLayout, {provisional, 1, g_eventQueryId}));
    size_t piece = per > envelopeSize ? static_cast<size_t>(per - envelopeSize) : 0;
    if (piece < 4)
        piece = 4;  // room for one whole UTF-8 character
    std::vector<Piece> pieces;
    for (size_t begin = 0; begin < length;) {
        size_t end = std::min(length, begin + piece);
        while (end < length && end > begin + 1 && (text.at(end) & 0xC0) == 0x80)
            --end;
        pieces.push_back({begin, end});
        begin = end;
    }
    return pieces;
}

// The pieces of a text longer than one frame. Where the escaping is uneven, a piece from its
// escape-heavy part would not fit one frame and would be chunked a second time, which the page
// cannot join: the pieces are then sized each by its own escaped length.
template <class View>
std::vector<Piece> planPieces(const View& text)
{
    const size_t length = text.size();
    std::vector<Piece> pieces = averagedPieces(text, text.escapedLength(0, length));
    if (!msgtext::piecesFit(text, pieces, kLayout, g_eventQueryId, kMaxSingleMessage)) {
        const size_t budget = kChunkTarget - msgtext::chunkMessageOverhead(kLayout, {length, length, g_eventQueryId});
        pieces = msgtext::measuredPieces(text, budget, length);
    }
    return pieces;
}

// The chunk messages of a text longer than one frame, written one at a time.
template <class View>
uint32_t sendChunked(MsgWriter& writer, const View& text)
{
    const std::vector<Piece> pieces = planPieces(text);
    bool logEach = writer.logIsOpen();
    if (logEach) {
        // A piece of a message cannot be masked on its own (the secret can straddle two): mask the
        // whole message first, and log it cut into as many chunk messages as the page gets.
        const std::string whole = text.flat();
        const std::string safe = debuglog::redact(whole);
        if (safe != whole) {
            msgtext::emitChunks(safe.data(), msgtext::evenPieces(safe.data(), safe.size(), pieces.size()), kLayout,
                                g_eventQueryId, [&writer](const std::string& m) { writer.log(m); });
            logEach = false;
        }
    }
    return static_cast<uint32_t>(
        msgtext::emitChunks(text, pieces, kLayout, g_eventQueryId, [&writer, logEach](const std::string& m) {
            if (logEach)
                writer.write(m);
            else
                writer.writeUnlogged(m);
        }));
}

}  // namespace

std::vector<std::string> chunkMessages(const std::string& input)
{
    std::vector<std::string> out;
    const size_t length = trimmedLength(input);
    if (length <= kMaxSingleMessage)
        return out;
    const msgtext::FlatText text{input.data(), length};
    msgtext::emitChunks(text, planPieces(text), kLayout, g_eventQueryId,
                        [&out](const std::string& m) { out.push_back(m); });
    return out;
}

std::vector<std::string> chunkMessages(const msgtext::Text& text)
{
    std::vector<std::string> out;
    if (text.size() <= kMaxSingleMessage)
        return out;
    msgtext::emitChunks(text, planPieces(text), kLayout, g_eventQueryId,
                        [&out](const std::string& m) { out.push_back(m); });
    return out;
}

uint32_t ScriptableClassBase::send(const std::string& input)
{
    auto writer = MsgWriter::instance();
    const size_t length = trimmedLength(input);
    if (length <= kMaxSingleMessage) {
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
    const Json::Value* type = request.isObject() ? request.find("type", "type" + 4) : nullptr;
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
