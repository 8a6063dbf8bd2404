#include "host/host_loop.h"

#include "core/gtk_start.h"
#include "frame_head.h"
#include "host_start.h"
#include "message_text.h"
#include "parallel_work.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/http_cache.h"
#include "host/confirm.h"
#include "host/args.h"
#include "host/message_keys.h"
#include "host/scriptable.h"
#include "host/secrets.h"
#include "host/writer.h"
#include "util/request_memory.h"

namespace plover {

namespace {

// Longer bodies are not held in memory: they are read and dropped so the next frame is found.
constexpr uint64_t kLargestIncoming = 1ull << 30;
// Frames from this size on have their pages faulted in by other processors while they are read.
constexpr size_t kFaultAheadFrom = 32u << 20;

// Reads up to n bytes; returns how many arrived before the end of input.
size_t readFully(void* buffer, size_t n) {
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < n) {
        ssize_t r = ::read(loader::browserInput(), p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Reads a frame's n bytes and returns the length of its text: up to its first NUL, or to where
// the input ended early. Each piece is looked at as it arrives, while the writer refills the pipe.
size_t readFrame(char* p, size_t n) {
    size_t got = 0;
    const char* nul = nullptr;
    while (got < n) {
        ssize_t r = ::read(loader::browserInput(), p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!nul) nul = static_cast<const char*>(std::memchr(p + got, '\0', static_cast<size_t>(r)));
        got += static_cast<size_t>(r);
    }
    return nul ? static_cast<size_t>(nul - p) : got;
}

// Reads past a frame that is not kept, showing its bytes to `head`.
void discard(uint64_t n, wire::FrameHead& head) {
    char sink[1 << 16];
    while (n > 0) {
        size_t want = n < sizeof sink ? static_cast<size_t>(n) : sizeof sink;
        size_t got = readFully(sink, want);
        if (got == 0) return;
        head.feed(sink, got);
        n -= got;
    }
}

bool isSecretName(const std::string& name) {
    std::string low;
    for (char c : name) low.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return low.find("password") != std::string::npos ||
           (low.size() >= 3 && low.compare(low.size() - 3, 3, "pin") == 0);
}

// The received text as it goes to the log: a property write of a secret loses its value.
std::string loggableIncoming(const std::string& text, const Json::Value& message, bool parsed) {
    if (!parsed) return maskUnparsedFrame(text);
    if (!message.isObject() || !message.isMember(kNamePropName) || !message[kNamePropName].isString() ||
        !isSecretName(message[kNamePropName].asString()) || !message.isMember(kNamePropValue))
        return text;
    Json::Value copy = message;
    copy[kNamePropValue] = "***";
    std::string out = writeJson(copy);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The registry id a member names, or false when it cannot name one (negative, fractional beyond
// the range, not a number).
bool idFrom(const Json::Value& v, unsigned* id) {
    if (v.isUInt()) {
        *id = v.asUInt();
        return true;
    }
    if (v.isDouble() && !v.isIntegral() && v.asDouble() >= 0 && v.asDouble() < 4294967296.0) {
        *id = static_cast<unsigned>(v.asDouble());
        return true;
    }
    return false;
}

// The "type" as the loop acts on it, or -1 for a message to drop.
int messageType(const Json::Value& message) {
    if (!message.isObject() || !message.isMember(kNameType)) return -1;
    const Json::Value& t = message[kNameType];
    if (!t.isNumeric()) return -1;
    double d = t.asDouble();
    if (!(d > -1.0 && d < kMsgShutdown + 1.0)) return -1;
    return static_cast<int>(d);
}

void noteQueryId(const Json::Value& message) {
    const Json::Value& q = message.get(kNameQueryId, Json::Value());
    if (!q.empty() && q.isNumeric()) {
        g_currentQueryId = q.isUInt() ? q.asUInt()
                           : q.isInt() ? static_cast<unsigned>(q.asInt())
                                       : static_cast<unsigned>(static_cast<long long>(q.asDouble()));
    }
}

void answerInit(const Json::Value& message) {
    Json::Value env(Json::objectValue);
    if (message.isMember(kNameEnvironment)) {
        env = message[kNameEnvironment];
        if (env.isObject() && env.isMember(kNameMethodPermissionRequests)) {
            const Json::Value& flag = env[kNameMethodPermissionRequests];
            // Only a bool or a number can switch the page's own asking on.
            g_methodPermissionRequests = (flag.isBool() || flag.isNumeric()) ? flag.asBool() : false;
        }
    }
    if (!g_methodPermissionRequests) env = Json::Value(Json::objectValue);
    Json::Value reply(Json::objectValue);
    reply[kNameType] = kMsgInitReply;
    reply[kNameEnvironment] = env;
    reply[kNameRetVal] = true;
    std::string text = writeJson(reply);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    writeMessage(text);
}

// Turns an exception out of an object's handling into an error reply, through the object when it
// still exists.
void reportFailure(const Json::Value& message, unsigned id, bool idValid, const std::string& text) {
    ScriptableClassBase* object = idValid ? ObjectHolder::instance()->find(id) : nullptr;
    if (object) {
        object->sendError(text);
    } else {
        noteQueryId(message);
        sendOrphanError(message.get(kNameClsId, Json::Value()), text);
    }
}

void dispatchToObject(const Json::Value& message) {
    unsigned id = 0;
    bool idValid = true;
    if (message.isMember(kNameClsId)) idValid = idFrom(message[kNameClsId], &id);
    try {
        ScriptableClassBase* object = idValid ? ObjectHolder::instance()->find(id) : nullptr;
        if (!object) {
            noteQueryId(message);
            sendOrphanError(message.get(kNameClsId, Json::Value()), "Object not found");
            return;
        }
        object->handleMessage(message);
    } catch (const lib_exception& e) {
        reportFailure(message, id, idValid, e.what());
    } catch (const std::bad_alloc&) {
        reportFailure(message, id, idValid, "Out of memory");
    } catch (...) {
        reportFailure(message, id, idValid, "Unknown error");
    }
}

void createRootObject(const Json::Value& message, const RootFactory& createRoot) {
    const Json::Value& name = message.get(kNameCreate, Json::Value());
    bool wanted = name.isString() && name.asString() == "CryptoToolsManager";
    noteQueryId(message);
    Json::Value clsId = message.get(kNameClsId, Json::Value());
    if (!wanted || !createRoot) {
        sendOrphanError(clsId, "Class not found: " + (name.isString() ? name.asString() : writeJson(name)));
        return;
    }
    ScriptableClassBase* object = nullptr;
    try {
        object = createRoot();
    } catch (const lib_exception& e) {
        sendOrphanError(clsId, e.what());
        return;
    } catch (const std::bad_alloc&) {
        sendOrphanError(clsId, "Out of memory");
        return;
    } catch (...) {
        sendOrphanError(clsId, "Unknown error");
        return;
    }
    if (!object) return;
    unsigned id = object->id();
    try {
        object->handleMessage(message);
    } catch (const lib_exception& e) {
        reportFailure(message, id, true, e.what());
    } catch (const std::bad_alloc&) {
        reportFailure(message, id, true, "Out of memory");
    } catch (...) {
        reportFailure(message, id, true, "Unknown error");
    }
}

// An error reply to a frame that was not read, addressed by the members found in it.
void answerUnread(const Json::Value& members, const std::string& why) {
    noteQueryId(members);
    sendOrphanError(members.get(kNameClsId, Json::Value()), why);
}

// Drops a frame that is not kept and tells the page why, when it waits for an answer.
void dropFrame(uint64_t length, const std::string& why) {
    logLine("Message of " + std::to_string(length) + " bytes discarded: " + why);
    wire::FrameHead head;
    discard(length, head);
    if (head.awaited()) answerUnread(head.members(), why);
}

void release(const Json::Value& message) {
    unsigned id;
    if (message.isMember(kNameDestroy) && idFrom(message[kNameDestroy], &id)) ObjectHolder::instance()->erase(id);
}

}  // namespace

int runHost(int argc, char** argv, const RootFactory& createRoot) {
    (void)argv;
    initMessageWriter();
    keepRequestMemory();
    if (argc < 2) return 1;
    // Requests of many megabytes (documents, base64) then arrive in 1 MiB loads of the pipe rather
    // than 64 KiB ones; where that is refused, or the input is no pipe, nothing changes.
    ::fcntl(0, F_SETPIPE_SZ, 1 << 20);
    logLine("Begin read!");
    ObjectHolder* registry = ObjectHolder::instance();
    (void)registry;
    gtk_disable_setlocale();
    int gtkArgc = 0;
    char** gtkArgv = nullptr;
    // Without a display the host still serves everything but the questions, which then answer No.
    setDialogsAvailable(core::startGtk(&gtkArgc, &gtkArgv));
    retainHttpCache();

    for (;;) {
        uint32_t length = 0;
        if (readFully(&length, sizeof length) < sizeof length) break;
        if (length >= kLargestIncoming) {
            dropFrame(length, wire::frameTooLongText(length, kLargestIncoming - 1));
            continue;
        }
        noteRequestSize(length);
        // Read in place, never cleared first (a request can be a document of many megabytes); the
        // text ends at its first NUL, or where the input ended early.
        std::unique_ptr<char, decltype(&std::free)> frame(static_cast<char*>(std::malloc(size_t{length} + 1)), &std::free);
        if (!frame) {
            dropFrame(length, "Out of memory");
            continue;
        }
        msgtext::adviseLargePages(frame.get(), size_t{length} + 1);
        size_t size = 0;
        {
            // The pipe fills the frame no faster than its pages are faulted in, one at a time while
            // the browser's write waits; other processors fault them in ahead of the read.
            parallel::PagesFaultedAhead ahead(frame.get(), size_t{length} + 1, kFaultAheadFrom);
            size = readFrame(frame.get(), length);
        }
        frame.get()[size] = '\0';
        try {
            // The long strings of the message stay in the frame, where its values refer to them: the
            // frame outlives the message and its replies, and objects store owned copies only
            // (ownedCopy). Results of many megabytes are kept beside it for the reply (keptString).
            msgtext::PlainStrings plain;
            ReplyTexts replyTexts;
            // Parsing in place changes the text: what the log shows is taken first, only when it is open.
            std::string logged = logIsOpen() ? std::string(frame.get(), size) : std::string();
            Json::Value message;
            // A text that does not parse completely is never acted on, even when the parser produced
            // a partial object.
            msgtext::Refusal refusal;
            bool parsed = msgtext::parseInPlace(frame.get(), size, message, &refusal);
            if (logIsOpen()) logLine(loggableIncoming(logged, message, parsed));
            std::string().swap(logged);
            if (!parsed) {
                // The page's request settles even when its frame was not read.
                wire::answerRefused(frame.get(), size, refusal,
                                    [](const Json::Value& members, int, const std::string& why) {
                                        answerUnread(members, why);
                                    });
                continue;
            }
            int type = messageType(message);
            switch (type) {
            case kMsgInit:
                answerInit(message);
                break;
            case kMsgCall:
            case kMsgSetProperty:
            case kMsgGetProperty:
                dispatchToObject(message);
                break;
            case kMsgCreate:
                createRootObject(message, createRoot);
                break;
            case kMsgRelease:
                release(message);
                break;
            case kMsgShutdown:
                logLine("Bay!");
                shutdownWriter();
                releaseGlobalCaches();
                ObjectHolder::abandon();
                return 0;
            default:
                break;
            }
        } catch (...) {
            // Whatever a message did, the next one is still read.
            logLine("Message handling failed");
        }
        frame.reset();
        releaseFreedMemory();
        noteRequestSize(0);
    }
    logLine("stdin closed");
    shutdownWriter();
    releaseGlobalCaches();
    ObjectHolder::abandon();
    return 0;
}

}  // namespace plover
