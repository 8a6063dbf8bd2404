#pragma once
// What a frame that is not read still has to say: the members that address its answer. The
// bytes of a frame too long to be held are read and dropped to keep the stream in step, and a
// frame the parser refuses is looked through once more; on their way past, the top-level scalar
// members "type", "cls_id" and "query_id" are picked out, wherever in the message they stand (a
// page may put them after a parameter of hundreds of megabytes), so the page's request is
// answered with an error instead of waiting for ever.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "message_text.h"

namespace wire {

class FrameHead {
public:
    // The next piece of the frame's bytes.
    void feed(const char* bytes, size_t count);

    // An object holding the members found, as the parser would have read them: numbers, booleans
    // and null. Strings, arrays and objects in their place are left out.
    const Json::Value& members() const { return m_members; }
    // Whether a request of this kind waits for an answer: yes when its "type" is one the host
    // answers (init, call, create, set, get), and when no usable "type" was found (the page may
    // still be waiting).
    bool expectsReply() const;
    // The "type" as a number of the protocol, or 0 when there is none.
    int type() const;
    // Whether a numeric "query_id" was found.
    bool hasQueryId() const;
    // Whether the page waits for this answer and can tell it apart: it carries a query id, and a
    // "type" that is answered (or none).
    bool awaited() const { return hasQueryId() && expectsReply(); }
    // The method a call names, as the parser would read it: the last top-level "method" when it is
    // a string spelled without escapes, and the text holds no comment and no top-level name
    // spelled with an escape (any of which could make the parser read another call than this);
    // empty otherwise.
    std::string method() const { return m_plain && m_methodPlain ? m_method : std::string(); }
    // Whether the text so far holds no comment and no top-level name spelled with an escape.
    bool plain() const { return m_plain; }
    // Whether a top-level "method" member has been read whole so far (method() tells which).
    bool methodRead() const { return m_methodRead; }

private:
    enum class Phase { Outside, Key, Colon, Value, Scalar, AfterValue };

    void endScalar();
    bool readType(int& type) const;

    Json::Value m_members{Json::objectValue};
    Phase m_phase = Phase::Outside;
    long m_depth = 0;
    bool m_inString = false;
    bool m_escape = false;
    bool m_capturingKey = false;
    bool m_keyUsable = false;
    std::string m_key;
    std::string m_value;
    bool m_plain = true;          // no comment, no escaped top-level name met
    bool m_valueIsMethod = false; // the value about to start is the top-level "method"'s
    bool m_capturingMethod = false;
    bool m_methodPlain = false;
    bool m_methodRead = false;
    std::string m_method;
};

// The error text a frame the parser refused is answered with.
std::string refusalText(msgtext::Refusal why);
// The error text a frame of `length` bytes is answered with when a host reads at most `limit`.
std::string frameTooLongText(std::uint64_t length, std::uint64_t limit);

// Answers a frame the parser refused when the page waits for it (FrameHead::awaited):
// `send(members, type, text)` with what FrameHead found in the `size` bytes at `text` and
// refusalText. Whatever the text, its request then settles.
template <class Send>
void answerRefused(const char* text, std::size_t size, msgtext::Refusal why, Send send)
{
    FrameHead head;
    head.feed(text, size);
    if (head.awaited())
        send(head.members(), head.type(), refusalText(why));
}

}  // namespace wire
