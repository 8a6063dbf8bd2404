#pragma once
// The native-messaging protocol the page speaks with every host: message types, member names and
// the frame limit, written once. What a host does differently is stated as data in its own
// WireDialect: the layout its messages are written in, how it cuts long texts and which of types
// 13 and 15 is its event. (The texts of its framework errors are data too: framework_error.h.)

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework_error.h"
#include "message_text.h"

// Message types (the integer under "type") that mean the same to every host. Types 13 and 15
// carry a message from an object to the page; which is which is the host's own (WireDialect).
enum MessageType : int {
    kMsgInit = 0,
    kMsgInitReply = 1,
    kMsgCall = 2,
    kMsgCallReply = 3,
    kMsgCreate = 4,
    kMsgDescription = 5,
    kMsgSetProperty = 6,
    kMsgGetProperty = 8,
    kMsgPropertyValue = 9,
    kMsgRelease = 10,
    kMsgError = 11,
    kMsgShutdown = 12,
    kMsgCallNoReply = 14,
    kMsgChunk = 17,
};

// Member names of the messages.
inline constexpr const char* kNameType = "type";
inline constexpr const char* kNameClsId = "cls_id";
inline constexpr const char* kNameDestroy = "destroy";
inline constexpr const char* kNameCreate = "create";
inline constexpr const char* kNameParams = "params";
inline constexpr const char* kNameMethName = "method";
inline constexpr const char* kNameRetVal = "retVal";
inline constexpr const char* kNameProperties = "properties";
inline constexpr const char* kNameWritableProperties = "writable_properties";
inline constexpr const char* kNameMethods = "methods";
inline constexpr const char* kNameClsName = "cls_name";
inline constexpr const char* kNamePropName = "property";
inline constexpr const char* kNamePropValue = "value";
inline constexpr const char* kNameQueryId = "query_id";
inline constexpr const char* kNameTrackId = "track_id";
inline constexpr const char* kNameErrorNum = "error_num";
inline constexpr const char* kNameErrorDescr = "error_descr";
inline constexpr const char* kNameVersion = "version";
inline constexpr const char* kNameUserAgent = "userAgent";
inline constexpr const char* kNameEnvironment = "environment";
inline constexpr const char* kNameMethodPermissionRequests = "methodPermissionRequests";
inline constexpr const char* kNameContext = "context";
inline constexpr const char* kNameChunkData = "chunk";
inline constexpr const char* kNameChunkCount = "count";
inline constexpr const char* kNameChunkNum = "num";

namespace wire {

// The end of a member name, for Json::Value::find.
constexpr const char* nameEnd(const char* name) { return name + std::char_traits<char>::length(name); }

// The largest message text the browser takes as one frame; a longer one goes out in chunk
// messages (type 17).
inline constexpr std::size_t kFrameLimit = 1048566;

// The most objects a page may hold in one host at a time. Every object stays until the page
// releases it (or the host ends), and pages that never release what they list are common, so the
// figure is far above what one page uses; past it an object is refused, not made.
inline constexpr std::size_t kMaxPageObjects = 65536;

// Throws the framework's error for one more object when `held` objects are kept already.
inline void admitPageObject(std::size_t held)
{
    if (held >= kMaxPageObjects)
        throw framework_error("Too many objects: a page holds at most " + std::to_string(kMaxPageObjects) +
                                  "; release some first",
                              0);
}

// How a host cuts a text longer than one frame into the pieces of its chunk messages.
enum class ChunkPlan {
    // Pieces of one size taken from the text's average growth under escaping, aimed at `target`
    // serialised bytes each, cut between UTF-8 characters; measured pieces when one would not fit.
    Averaged,
    // A piece count from the escaped length, pieces of one size cut at any byte (trailing ones
    // left empty when the count outnumbers them); measured pieces when one would not fit.
    Counted,
    // Every piece sized by its own escaped length: at most `target` bytes of text and as much as
    // fits one frame.
    Measured,
};

struct WireDialect {
    msgtext::Layout layout;
    // Whether each chunk message ends with a line end.
    bool chunkLineEnd;
    std::size_t frameLimit;
    ChunkPlan plan;
    std::size_t chunkTarget;
    int eventType;
    // Type of a call from an object to the page, or -1 when the host has none.
    int callToPageType;
};

}  // namespace wire
