#include "host_loop.h"
#include "message_text.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "adapter_native.h"
#include "core/gtk_start.h"
#include "debug_log_policy.h"
#include "addin_service.h"
#include "frame_buffer.h"
#include "frame_head.h"
#include "host_globals.h"
#include "json_values.h"
#include "lib_exception.h"
#include "msg_writer.h"
#include "out_channel.h"
#include "scriptable.h"
#include "host_start.h"
#include "served_user.h"
#include "wire_keys.h"

namespace addin {

std::string g_version;
std::string g_userAgent;

namespace {

enum class FrameResult { Message, Discarded, End };

// The browser's messages, on the descriptor startHost() moved them to (standard input without it).
std::FILE* browserIn()
{
    static std::FILE* const in = [] {
        std::FILE* opened = ::fdopen(loader::browserInput(), "r");
        return opened ? opened : stdin;
    }();
    return in;
}

size_t readFully(std::FILE* in, char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const size_t n = std::fread(buffer + done, 1, size - done, in);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// Reads and drops `length` bytes, showing them to `head`; false when the input ended first.
bool discard(std::FILE* in, uint64_t length, wire::FrameHead& head)
{
    char scratch[65536];
    while (length > 0) {
        const size_t want = length < sizeof scratch ? static_cast<size_t>(length) : sizeof scratch;
        const size_t n = readFully(in, scratch, want);
        head.feed(scratch, n);
        length -= n;
        if (n < want)
            return false;
    }
    return true;
}

// Reads one frame body into `text`. A frame that cannot be held is read past; `dropped` then
// tells why, and `head` holds what addresses its answer.
FrameResult readFrame(std::FILE* in, FrameBuffer& text, wire::FrameHead& head, std::string& dropped)
{
    uint32_t length = 0;
    if (std::fread(&length, sizeof length, 1, in) != 1) {
        logLine("stdin closed");
        return FrameResult::End;
    }
    // The size is computed in 64 bits: a length of 0xFFFFFFFF must not wrap to a tiny buffer.
    const bool tooLong = length > kMaxFrameBody;
    if (tooLong || !text.reserve(length)) {
        text.release();
        logLine("Discarding a frame of " + std::to_string(length) + " bytes");
        dropped = tooLong ? wire::frameTooLongText(length, kMaxFrameBody) : "Out of memory";
        head = wire::FrameHead();
        if (!discard(in, length, head)) {
            logLine("stdin closed");
            return FrameResult::End;
        }
        return FrameResult::Discarded;
    }
    // The message is the text up to the first zero byte. It is looked for in each megabyte as it
    // arrives, while those bytes are still in the cache, not in a pass of its own over a body of
    // many megabytes read back from memory.
    constexpr size_t kPart = 1 << 20;
    char* data = text.data();
    size_t got = 0;
    const char* zero = nullptr;
    while (got < length) {
        const size_t n = readFully(in, data + got, std::min<size_t>(kPart, length - got));
        if (!zero && n > 0)
            zero = static_cast<const char*>(std::memchr(data + got, 0, n));
        got += n;
        if (n == 0)
            break;
    }
    if (got < length) {
        // A body cut short by the end of input is incomplete: it is not acted on.
        logLine("stdin closed");
        return FrameResult::End;
    }
    text.setSize(zero ? static_cast<size_t>(zero - data) : length);
    text.data()[text.size()] = '\0';
    return FrameResult::Message;
}

const Json::Value* member(const Json::Value& object, const char* key)
{
    return object.find(key, key + std::strlen(key));
}

// An object id as an unsigned 32-bit number. False for anything that names no object: strings,
// booleans, null, arrays, objects, negative or too large numbers.
bool readObjectId(const Json::Value& v, uint32_t& id)
{
    if (v.isBool() || !v.isNumeric())
        return false;
    if (v.isUInt64()) {
        if (v.asUInt64() > 0xFFFFFFFFull)
            return false;
        id = static_cast<uint32_t>(v.asUInt64());
        return true;
    }
    if (v.isInt64())
        return false;  // negative
    const double d = v.asDouble();
    if (!(d >= 0.0 && d < 4294967296.0))
        return false;
    id = static_cast<uint32_t>(d);
    return true;
}

// Text of an init member: strings, numbers and booleans convert; other kinds leave it unchanged.
void takeText(const Json::Value& message, const char* key, std::string& target)
{
    const Json::Value* v = member(message, key);
    if (v && !v->isArray() && !v->isObject())
        target = v->asString();
}

// A page that signs or reads large documents one after another sends requests of the same size
// again and again. Blocks above the allocator's mapping threshold (32 MiB at most) are otherwise
// mapped afresh for each one, and on the virtual machines browsers often run in, first touching a
// fresh page costs several times more than the work done in it: such a request then spends most
// of its time in page faults. So while messages keep coming, every block is served from the heap
// and freed memory is kept; once the input has been quiet for a while it goes back to the system.
// Not in a 32-bit process, whose address space is too small to hold on to it.
constexpr bool kHoldMemory = sizeof(void*) >= 8;
constexpr int kQuietMilliseconds = 5000;

// The heap is grown ahead by this much address space, marked for large pages and left untouched
// (the process's resident size does not move): the first request of a hundred-megabyte document
// then faults its memory in 2 MiB at a time instead of 4 KiB, several times faster on such
// machines. Below the trim threshold, so the allocator keeps it.
constexpr size_t kHeapAhead = 768u << 20;
constexpr size_t kTrimThreshold = 1u << 30;
static_assert(!kHoldMemory || kHeapAhead < kTrimThreshold, "the range grown ahead would be trimmed at once");

void growHeapAhead()
{
    if (!kHoldMemory)
        return;
    // Address space may be short (a limit on it, a strict overcommit policy): then without.
    if (void* block = std::malloc(kHeapAhead)) {
        msgtext::adviseLargePages(block, kHeapAhead);
        std::free(block);
    }
}

void holdMemoryWhileBusy()
{
    if (!kHoldMemory)
        return;
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
    growHeapAhead();
    // Unbuffered, so that waiting on the descriptor sees every byte not yet read.
    std::setvbuf(browserIn(), nullptr, _IONBF, 0);
}

// Gives the memory kept from the last messages back when no message follows them soon; the range
// is then grown ahead afresh (the system took the old one back with its marks).
void releaseMemoryWhenQuiet()
{
    if (!kHoldMemory)
        return;
    pollfd input{loader::browserInput(), POLLIN, 0};
    int ready;
    do
        ready = ::poll(&input, 1, kQuietMilliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        malloc_trim(0);
        growHeapAhead();
    }
}

// A request of many megabytes crosses a pipe of 64 KiB in as many wake-ups of the reader; one of
// 1 MiB (the most an unprivileged process may ask for) takes sixteen times fewer. Input that is
// not a pipe, or a refusal, leaves it as it is.
void widenInputPipe() { ::fcntl(loader::browserInput(), F_SETPIPE_SZ, 1 << 20); }

// How long the add-ins get to finish their work once they are told to end.
constexpr std::chrono::seconds kShutdownGrace{5};

// Ends the process (status 0) when what it watches has not finished within the grace time: an
// add-in whose own thread never ends must not keep the host alive after the browser let it go.
class ShutdownWatchdog {
public:
    ShutdownWatchdog() : m_thread([this] { watch(); }) {}
    ~ShutdownWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    ShutdownWatchdog(const ShutdownWatchdog&) = delete;
    ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, kShutdownGrace, [this] { return m_finished; }))
            return;
        // An add-in thread stuck in a write may hold the output; the line is then left out.
        std::unique_lock<std::recursive_mutex> output(outputMutex(), std::try_to_lock);
        if (output.owns_lock())
            logLine("Add-ins did not end within " + std::to_string(kShutdownGrace.count()) + " s; exiting");
        std::_Exit(0);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_finished = false;
    std::thread m_thread;
};

// The identity a page's request runs with: the served user's where this host's add-in does not
// take it itself (see calledAsServedUser). Until the add-in is loaded that is the thread's
// file-system identity; from its load on, the whole process is the user's (openAddIn).
class PageIdentity {
public:
    PageIdentity()
    {
        if (calledAsServedUser)
            m_served.emplace();
    }
    bool failed() const { return m_served && m_served->failed(); }

private:
    std::optional<loader::ServedIdentity> m_served;
};

int messageType(const Json::Value& message)
{
    const Json::Value* type = member(message, kNameType);
    return type && type->isInt() ? type->asInt() : 0;
}

class Loop {
public:
    bool handle(Json::Value& message);

private:
    // False, with the page's request answered by an error, when no service object could be made
    // (the page holds the most objects a host keeps, or memory ran out).
    bool newService(const Json::Value& message, int type)
    {
        std::string error;
        try {
            m_lastServiceId = makeObject<AddInServiceEx>()->id();
            m_hasService = true;
            return true;
        } catch (const std::bad_alloc&) {
            error = "Out of memory";
        } catch (const lib_exception& e) {
            error = e.what();
        }
        sendDetachedError(message, type, error);
        return false;
    }
    void dispatch(const std::shared_ptr<ScriptableClassBase>& target, Json::Value& message, int type);

    bool m_hasService = false;
    uint32_t m_lastServiceId = 0;
};

void Loop::dispatch(const std::shared_ptr<ScriptableClassBase>& target, Json::Value& message, int type)
{
    // `target` keeps the object alive even if its own method releases it.
    std::string error;
    try {
        target->handleMessage(message);
        return;
    } catch (const std::bad_alloc&) {
        error = "Out of memory";
    } catch (const lib_exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    if (error.empty())
        error = "Unknown error";
    target->sendError(type, error);
}

bool Loop::handle(Json::Value& message)
{
    const Json::Value* typeValue = member(message, kNameType);
    if (!typeValue || typeValue->isBool() || !typeValue->isNumeric())
        return true;
    const double typeNumber = typeValue->asDouble();
    if (!(typeNumber > -2147483649.0 && typeNumber < 2147483648.0))
        return true;
    const int type = static_cast<int>(typeNumber);

    uint32_t id = 0xFFFFFFFFu;
    bool idUsable = true;
    if (const Json::Value* v = member(message, kNameClsId))
        idUsable = readObjectId(*v, id);
    else if (const Json::Value* d = member(message, kNameDestroy))
        idUsable = readObjectId(*d, id);

    switch (type) {
    case kMsgInit: {
        takeText(message, kNameVersion, g_version);
        takeText(message, kNameUserAgent, g_userAgent);
        if (!newService(message, type))
            return true;
        Json::Value reply(Json::objectValue);
        reply[kNameType] = kMsgInitReply;
        reply[kNameRetVal] = true;
        writeFrame(jsonToMessageText(reply));
        return true;
    }
    case kMsgCall:
    case kMsgSetProperty:
    case kMsgGetProperty: {
        if (!idUsable) {
            sendDetachedError(message, type, "Invalid cls_id");
            return true;
        }
        std::shared_ptr<ScriptableClassBase> target = ObjectHolder::instance().findShared(id);
        if (!target && m_hasService)
            target = ObjectHolder::instance().findShared(m_lastServiceId);
        if (!target) {
            if (type != kMsgSetProperty)
                sendDetachedError(message, type, "Object not found: " + std::to_string(id));
            return true;
        }
        dispatch(target, message, type);
        return true;
    }
    case kMsgCreate: {
        const Json::Value* create = member(message, kNameCreate);
        if (create && create->isString() && create->asString() == "AddInServiceEx" && !newService(message, type))
            return true;
        std::shared_ptr<ScriptableClassBase> target;
        if (m_hasService)
            target = ObjectHolder::instance().findShared(m_lastServiceId);
        if (!target) {
            sendDetachedError(message, type, "Object not found: AddInServiceEx");
            return true;
        }
        dispatch(target, message, type);
        return true;
    }
    case kMsgRelease:
        if (!idUsable)
            logLine("Release with an unusable object id ignored");
        else if (id != 0xFFFFFFFFu)
            unregisterObject(id);
        return true;
    case kMsgShutdown:
        return false;
    default:
        return true;
    }
}

}  // namespace

std::string trimLeft(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string trimRight(const std::string& text)
{
    const size_t last = text.find_last_not_of(' ');
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string trim(const std::string& text) { return trimRight(trimLeft(text)); }

int runHost(int argc, char** argv)
{
    (void)argv;
    if (argc < 2)
        return 1;

    gtk_disable_setlocale();
    int gtkArgc = 0;
    char** gtkArgv = nullptr;
    setGuiAvailable(core::startGtk(&gtkArgc, &gtkArgv));
    markGuiThread();

    boost::asio::io_context events;
    MsgWriter::create(events);
    holdMemoryWhileBusy();
    widenInputPipe();
    const std::string logPath = std::string("/tmp") + "/" + nameFilePrj + ".txt";
    struct stat st;
    if (::stat(logPath.c_str(), &st) == 0)
        MsgWriter::instance()->openLog(logPath);
    // The host cannot tell which argument of an add-in method or property is a password or PIN, so
    // no argument value the page hands an add-in reaches the debug log; names stay readable.
    debuglog::registerSecretParams("callExt", {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
    debuglog::registerSecretParams("setPropertyValue", {1});
    logLine("Working...");

    Loop loop;
    FrameBuffer text;
    wire::FrameHead head;
    std::string dropped;
    while (true) {
        releaseMemoryWhenQuiet();
        const FrameResult frame = readFrame(browserIn(), text, head, dropped);
        if (frame == FrameResult::End)
            break;
        if (frame == FrameResult::Discarded) {
            // The page's request still settles: with an error naming why it was not read.
            if (head.expectsReply())
                sendDetachedError(head.members(), head.type(), dropped);
            continue;
        }
        if (logIsOpen())
            logLine(std::string(text.data(), text.size()));
        bool goOn = true;
        {
            // Long strings of the message stay in `text`, where the values refer to them: the text
            // outlives the message, and no value of it is stored beyond its handling. One long
            // byte block among a call's parameters may take the text's memory (see FrameLender).
            FrameLender lender(text.data(), text.size());
            Json::Value message;
            msgtext::Refusal refusal;
            if (!msgtext::parseInPlace(text.data(), text.size(), message, &refusal)) {
                wire::answerRefused(text.data(), text.size(), refusal,
                                    [](const Json::Value& members, int type, const std::string& why) {
                                        sendDetachedError(members, type, why);
                                    });
            } else if (message.isObject()) {
                lender.noteMessage(message);
                try {
                    // What a page asks of an add-in runs as the user the host serves: under sudo
                    // the host becomes that user for good, out of root's session, before it loads
                    // the add-in (openAddIn), so what the add-in does, starts or started while
                    // loading holds nothing of root's.
                    const PageIdentity asServed;
                    if (asServed.failed())
                        sendDetachedError(message, messageType(message), loader::ServedIdentity::failureText());
                    else
                        goOn = loop.handle(message);
                } catch (const std::exception& e) {
                    logLine(std::string("Dropped message: ") + e.what());
                } catch (...) {
                    logLine("Dropped message");
                }
            }
            if (lender.lent())
                text.abandon();
        }
        text.shrink();
        if (!goOn)
            break;
    }
    // Objects (and the add-ins they hold) go while the writer still exists, so an event an add-in
    // raises while it is destroyed still has somewhere to go.
    {
        ShutdownWatchdog watchdog;
        // The add-ins end their work for the page as the user they worked for.
        const PageIdentity asServed;
        if (!asServed.failed())
            ObjectHolder::instance().clear();
    }
    return 0;
}

}  // namespace addin
