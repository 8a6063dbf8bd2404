#pragma once

#include <boost/asio/io_context.hpp>
#include <json/json.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ScriptableClassBase;

// How the dispatcher makes an object of one class for a create message.
struct ClassFactory {
    // Constructs the object (it registers itself) and does whatever must succeed for it to exist.
    // Returning null means the create message does not make an object of this class.
    std::function<ScriptableClassBase*(const Json::Value& message)> construct;
    // Optional: prepares the new object; a failure here is answered through the object, which
    // stays registered.
    std::function<void(ScriptableClassBase& object, const Json::Value& message)> open;
};

// The classes a page may create by name. Hosts register theirs before the first message.
void registerScriptableClass(const std::string& name, ClassFactory factory);
// Work a shutdown message does before the writer's shutdown (e.g. dropping cached certificates).
void addShutdownAction(std::function<void()> action);

// Parses each incoming message and handles it itself (init, create, release, shutdown) or hands
// it to the object it addresses.
class MsgDispatcher {
public:
    explicit MsgDispatcher(boost::asio::io_context& ioContext);

    void enqueue(std::string text);
    void process();

private:
    void handle(Json::Value& message);
    void handleInit(const Json::Value& message);
    void handleCreate(Json::Value& message);
    void handleRelease(const Json::Value& message, uint32_t id);
    void handleShutdown();
    void handleObjectMessage(Json::Value& message, uint32_t id);

    boost::asio::io_context& m_ioContext;
    std::deque<std::string> m_queue;
    std::mutex m_queueMutex;
};

extern std::shared_ptr<MsgDispatcher> g_dispatcher;

// Frames announcing more than this are read and discarded instead of being held in memory.
constexpr uint32_t kMaxIncomingFrame = 256u * 1024u * 1024u;

// What a host's calls can take. Most take names and numbers, which a frame of `ordinary` bytes
// holds whatever their spelling; the calls of `dataCalls` (by method name) carry a page's data
// (file blocks, documents, lists) and are read up to kMaxIncomingFrame. A longer frame that does
// not plainly call one of them (wire::FrameHead::method) is refused before it is parsed: its
// parsing would cost the host many times its size for a call that can only fail.
struct FrameBounds {
    size_t ordinary = kMaxIncomingFrame;
    std::vector<std::string> dataCalls;
};
// Set once at start, before the first frame is read.
void setFrameBounds(FrameBounds bounds);

// Reads one frame from `in`, queues and dispatches it. Returns the number of body bytes read
// (0 at end of input).
long readMessage(std::FILE* in = stdin);
