#include "msg_dispatcher.h"

#include "frame_head.h"
#include "message_text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>

#include "core/exception.h"
#include "framework_exceptions.h"
#include "host_state.h"
#include "place_watch.h"
#include "json_values.h"
#include "message_keys.h"
#include "msg_writer.h"
#include "object_holder.h"
#include "scriptable_class.h"
#include "served_user.h"

std::shared_ptr<MsgDispatcher> g_dispatcher;

namespace {

std::map<std::string, ClassFactory>& classTable()
{
    static std::map<std::string, ClassFactory> table;
    return table;
}

std::vector<std::function<void()>>& shutdownActions()
{
    static std::vector<std::function<void()>> actions;
    return actions;
}

void log(const std::string& line)
{
    if (auto writer = MsgWriter::instance())
        writer->log(line);
}

// Reads an id member as an unsigned 32-bit number; anything the library cannot convert gives false.
bool readId(const Json::Value& message, const char* key, uint32_t& id)
{
    const Json::Value* v = message.find(key, key + std::char_traits<char>::length(key));
    if (!v)
        return false;
    if (!v->isConvertibleTo(Json::uintValue) || (v->isDouble() && v->asDouble() != std::trunc(v->asDouble())))
        throw invalid_args();
    id = v->asUInt();
    return true;
}

// Runs `body` and answers whatever escapes it through `object`.
template <class Body>
void answeringErrors(ScriptableClassBase& object, const Json::Value& message, Body body)
{
    try {
        body();
    } catch (const std::bad_alloc&) {
        object.sendError(0, "Out of memory", message);
    } catch (const fileext_exception& e) {
        object.sendError(e.code(), e.text(), message);
    } catch (const core::Exception& e) {
        object.sendErrorW(0, e.message, message);
    } catch (...) {
        object.sendError(0, "Unknown error", message);
    }
}

FrameBounds& frameBounds()
{
    static FrameBounds bounds;
    return bounds;
}

bool isDataCall(const std::string& method)
{
    const std::vector<std::string>& calls = frameBounds().dataCalls;
    return !method.empty() && std::find(calls.begin(), calls.end(), method) != calls.end();
}

// Whether what a frame longer than an ordinary call has shown so far already rules out a call that
// carries data: a comment or an escaped name (the parser may read another call than is seen), a
// "type" that is no call, a method of no such call. (Repeated members, which no page sends, would
// only be refused the sooner.)
bool refusedSoFar(const wire::FrameHead& head)
{
    if (!head.plain() || (head.methodRead() && !isDataCall(head.method())))
        return true;
    const int type = head.type();
    return head.members().isMember(kNameType) && type != kMsgCall && type != kMsgCallNoReply;
}

}  // namespace

void setFrameBounds(FrameBounds bounds)
{
    frameBounds() = std::move(bounds);
}

void registerScriptableClass(const std::string& name, ClassFactory factory)
{
    classTable()[name] = std::move(factory);
}

void addShutdownAction(std::function<void()> action)
{
    shutdownActions().push_back(std::move(action));
}

MsgDispatcher::MsgDispatcher(boost::asio::io_context& ioContext) : m_ioContext(ioContext) {}

void MsgDispatcher::enqueue(std::string text)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(text));
}

void MsgDispatcher::process()
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_queue.empty())
            return;
        text = std::move(m_queue.front());
        m_queue.pop_front();
    }
    // The long strings of the request stay in its text, where its values refer to them (a write of
    // many megabytes is neither copied out of its frame nor looked through again for its reply):
    // the text outlives the request's handling and its reply, and no object keeps a value of it.
    msgtext::PlainStrings plain;
    Json::Value message;
    msgtext::Refusal refusal;
    if (!msgtext::parseInPlace(text, message, &refusal)) {
        // The page's request settles even when its frame was not read.
        wire::answerRefused(text.data(), text.size(), refusal,
                            [](const Json::Value& members, int, const std::string& why) {
                                ScriptableClassBase::sendDetachedError(0, why, members);
                            });
        return;
    }
    if (!message.isObject())
        return;
    try {
        // A page's request acts as the user the host serves: under sudo the kernel judges each of
        // its file acts as it judges that user's own.
        const loader::ServedIdentity asServed;
        if (asServed.failed())
            ScriptableClassBase::sendDetachedError(0, loader::ServedIdentity::failureText(), message);
        else
            handle(message);
    } catch (const std::bad_alloc&) {
        ScriptableClassBase::sendDetachedError(0, "Out of memory", message);
    } catch (const std::exception& e) {
        // Values the library cannot convert (a "cls_id" of the wrong kind, a "type" out of range):
        // the message is dropped like malformed text.
        log(std::string("Dropped message: ") + e.what());
    } catch (...) {
        log("Dropped message");
    }
}

void MsgDispatcher::handle(Json::Value& message)
{
    // One message is one act: the places its judges compare against are checked once in it.
    const loader::PlaceAct act;
    const Json::Value* typeValue = message.find(kNameType, wire::nameEnd(kNameType));
    // A request of no kind this host knows still waits for its answer when it has a query id;
    // the answer names the type it did not know.
    const auto unknownType = [&message, typeValue] {
        if (!message.find(kNameQueryId, wire::nameEnd(kNameQueryId)))
            return;
        std::string shown = typeValue ? msgtext::write(*typeValue, msgtext::Layout::Compact) : std::string();
        if (shown.size() > 64)
            shown = shown.substr(0, 64) + "...";
        ScriptableClassBase::sendDetachedError(0, typeValue ? "Unknown message type: " + shown : "Message type missing",
                                               message);
    };
    if (!typeValue || !typeValue->isNumeric() || typeValue->isBool()) {
        unknownType();
        return;
    }
    const double typeNumber = typeValue->asDouble();
    if (!(typeNumber > -2147483649.0 && typeNumber < 2147483648.0)) {
        unknownType();
        return;
    }
    const int type = static_cast<int>(typeNumber);

    uint32_t id = 0;
    switch (type) {
    case kMsgInit:
        handleInit(message);
        break;
    case kMsgCall:
    case kMsgSetProperty:
    case kMsgGetProperty:
    case kMsgCallNoReply: {
        try {
            readId(message, kNameClsId, id);
        } catch (const invalid_args&) {
            ScriptableClassBase::sendDetachedError(0, "Class not found error", message);
            return;
        }
        handleObjectMessage(message, id);
        break;
    }
    case kMsgCreate:
        handleCreate(message);
        break;
    case kMsgRelease:
        readId(message, kNameClsId, id);
        handleRelease(message, id);
        break;
    case kMsgShutdown:
        handleShutdown();
        break;
    default:
        unknownType();
        break;
    }
}

void MsgDispatcher::handleInit(const Json::Value& message)
{
    if (const Json::Value* version = message.find("version", "version" + 7))
        g_version = version->asString();
    if (const Json::Value* userAgent = message.find("userAgent", "userAgent" + 9)) {
        g_userAgent = userAgent->asString();
        const int kind = browserKindFromUserAgent(g_userAgent);
        if (kind >= 0) {
            setBrowserType(kind);
            g_wndClassName = browserWindowClass();
        }
    }
    Json::Value environment(Json::objectValue);
    if (const Json::Value* env = message.find("environment", "environment" + 11)) {
        environment = *env;
        if (env->isObject()) {
            if (const Json::Value* flag = env->find("methodPermissionRequests", "methodPermissionRequests" + 24))
                g_methodPermissionRequests = flag->asBool();
        }
    }
    if (!g_methodPermissionRequests)
        environment = Json::Value(Json::objectValue);

    Json::Value reply(Json::objectValue);
    reply[kNameType] = kMsgInitReply;
    reply[kNameEnvironment] = environment;
    reply[kNameRetVal] = true;
    if (auto writer = MsgWriter::instance())
        writer->write(jsonToMessageText(reply));
}

void MsgDispatcher::handleObjectMessage(Json::Value& message, uint32_t id)
{
    ScriptableClassBase* object = findObject(id);
    if (!object) {
        if (ScriptableClassBase* first = findObject(0))
            first->sendError(0, "Class not found error", message);
        else
            ScriptableClassBase::sendDetachedError(0, "Class not found error", message);
        return;
    }
    answeringErrors(*object, message, [&] { object->handleMessage(message); });
}

void MsgDispatcher::handleCreate(Json::Value& message)
{
    const Json::Value* create = message.find("create", "create" + 6);
    if (!create || !create->isString()) {
        // The page waits for a description; tell it why none comes.
        ScriptableClassBase::sendDetachedError(0, "Class name missing", message);
        return;
    }
    const std::string name = create->asString();
    auto it = classTable().find(name);
    if (it == classTable().end()) {
        ScriptableClassBase::sendDetachedError(0, "Class not found: " + name, message);
        return;
    }
    ScriptableClassBase* object = nullptr;
    try {
        object = it->second.construct(message);
    } catch (const std::bad_alloc&) {
        ScriptableClassBase::sendDetachedError(0, "Out of memory", message);
        return;
    } catch (const fileext_exception& e) {
        ScriptableClassBase::sendDetachedError(e.code(), e.text(), message);
        return;
    } catch (const core::Exception& e) {
        ScriptableClassBase::sendDetachedError(0, wideToUtf8Text(e.message), message);
        return;
    } catch (...) {
        ScriptableClassBase::sendDetachedError(0, "Unknown error", message);
        return;
    }
    if (!object) {
        ScriptableClassBase::sendDetachedError(0, "Invalid plugin arguments", message);
        return;
    }
    answeringErrors(*object, message, [&] {
        if (it->second.open)
            it->second.open(*object, message);
        object->handleMessage(message);
    });
}

void MsgDispatcher::handleRelease(const Json::Value& message, uint32_t id)
{
    readId(message, kNameDestroy, id);
    unregisterObject(id);
}

void MsgDispatcher::handleShutdown()
{
    for (auto& action : shutdownActions())
        action();
    log("Bay!");
    if (auto writer = MsgWriter::instance())
        writer->shutdown_service();
}

namespace {

// Reads exactly `count` bytes (fewer only at end of input) into `buffer`, or drops them when
// buffer is null, showing them to `head`. Returns the number read.
size_t readBody(std::FILE* in, char* buffer, size_t count, wire::FrameHead* head = nullptr)
{
    size_t total = 0;
    char scratch[65536];
    while (total < count) {
        const size_t want = std::min(count - total, buffer ? count - total : sizeof scratch);
        const size_t got = std::fread(buffer ? buffer + total : scratch, 1, want, in);
        if (head)
            head->feed(scratch, got);
        total += got;
        if (got < want)
            break;
    }
    return total;
}

// Reads a frame longer than an ordinary call into `text` (reserved for it) while it may be a call
// that carries data; once it cannot be, the rest is dropped, the page's request answered and `text`
// left empty. Returns the number of bytes read.
size_t readLongBody(std::FILE* in, std::string& text, size_t length)
{
    constexpr size_t kPiece = size_t(1) << 20;
    wire::FrameHead head;
    size_t total = 0;
    bool kept = true;
    while (total < length) {
        const size_t want = std::min(length - total, kPiece);
        size_t got = 0;
        if (kept) {
            text.resize(total + want);
            got = std::fread(&text[total], 1, want, in);
            head.feed(&text[total], got);
            text.resize(total + got);
            kept = !refusedSoFar(head);
        } else {
            got = readBody(in, nullptr, want, &head);
        }
        total += got;
        if (got < want)
            break;
    }
    const int type = head.type();
    if (kept && (type == kMsgCall || type == kMsgCallNoReply) && head.plain() && isDataCall(head.method()))
        return total;
    std::string().swap(text);
    const std::string why = wire::frameTooLongText(length, frameBounds().ordinary);
    log("Frame of " + std::to_string(length) + " bytes discarded: " + why);
    if (total == length && head.awaited())
        ScriptableClassBase::sendDetachedError(0, why, head.members());
    return total;
}

}  // namespace

long readMessage(std::FILE* in)
{
    uint32_t length = 0;
    if (std::fread(&length, sizeof length, 1, in) != 1) {
        log("stdin closed");
        if (auto writer = MsgWriter::instance())
            writer->shutdown_service();
        return 0;
    }
    std::string text;
    std::string dropped;
    if (length > kMaxIncomingFrame) {
        dropped = wire::frameTooLongText(length, kMaxIncomingFrame);
    } else {
        try {
            // A long frame's memory is taken as its bytes arrive, and only while they may be kept.
            if (length > frameBounds().ordinary) {
                text.reserve(length);
                msgtext::adviseLargePages(text.data(), length);
            } else
                text.assign(length, '\0');
        } catch (const std::bad_alloc&) {
            dropped = "Out of memory";
        }
    }
    if (!dropped.empty()) {
        log("Frame of " + std::to_string(length) + " bytes discarded: " + dropped);
        // Consume the body so the next length is read from the next frame, not from this body;
        // the page's request still settles.
        wire::FrameHead head;
        const size_t got = readBody(in, nullptr, length, &head);
        if (got == length && head.awaited())
            ScriptableClassBase::sendDetachedError(0, dropped, head.members());
        return got == 0 ? 0 : static_cast<long>(got);
    }
    const size_t n = length <= frameBounds().ordinary ? (length ? readBody(in, &text[0], length) : 0)
                                                       : readLongBody(in, text, length);
    if (length > frameBounds().ordinary && text.empty())
        return static_cast<long>(n);  // refused, and answered, unparsed
    log(text);
    if (g_dispatcher) {
        g_dispatcher->enqueue(std::move(text));
        g_dispatcher->process();
    }
    return static_cast<long>(n);
}
