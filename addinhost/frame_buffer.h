#pragma once
// The memory a request is read into, and its loan to that request's own handling: a document of
// many megabytes sent as a byte block is decoded into the request's own memory and handed to the
// add-in there, instead of into a second block as large that nothing has touched yet.

#include <json/json.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "message_text.h"

namespace addin {

// A frame's bytes, in memory kept from frame to frame (up to kKeptFrameBuffer) and never cleared
// before it is read into: a request can be a document of many megabytes. A long frame's block has
// room past the text for the text form of a byte block decoded into it (see FrameLender): base64
// in lines of 64 with CR LF, which a page may have sent without line ends.
class FrameBuffer {
public:
    // Frame buffers up to this size are kept from one frame to the next.
    static constexpr size_t kKeptFrameBuffer = 1 << 20;

    FrameBuffer() = default;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer() { release(); }

    char* data() { return m_data; }
    size_t size() const { return m_size; }
    void setSize(size_t size) { m_size = size; }
    // Room for `size` bytes and a zero after them; false when that cannot be had. What it held
    // is not kept.
    bool reserve(size_t size);
    // Gives a long text's memory back to the allocator rather than holding it between messages.
    void shrink()
    {
        if (m_capacity > kKeptFrameBuffer)
            release();
    }
    void release();
    // The block has been handed on (it is the owner's to free now): forgotten, not freed.
    void abandon();

    // The bytes of the block for a frame of `size` bytes.
    static size_t blockSize(size_t size);

private:
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// For the handling of one message, the frame its text was read into can be given away once: to
// a long byte-block parameter of a call, decoded forward into the start of the frame's own block
// (three bytes for every four characters read, so it never writes over text not yet read), which
// then becomes the parameter's block. That is sound only while nothing still needed lies in the
// frame: every other long string the message left there (parsed values refer to them where they
// stand) must be another element of the same parameters, converted into their own blocks before
// the call and dropped after it. A member echoed in the reply, the method's name, a property's
// value and anything converted outside a call's parameters never give the frame away, and a
// second long block in the same frame is decoded into a block of its own.
//
// One exists on the thread that reads messages, around the parsing and handling of each.
class FrameLender {
public:
    // `frame` is the start of the block (from the host's allocator) holding the message's `size`
    // bytes. Notes of strings known to need no escaping (msgtext::PlainStrings) are kept here
    // too: they go once the frame's bytes are given away.
    FrameLender(char* frame, size_t size);
    ~FrameLender();
    FrameLender(const FrameLender&) = delete;
    FrameLender& operator=(const FrameLender&) = delete;

    // Records the long strings the parsed message refers to in the frame; the frame goes only to
    // one of them.
    void noteMessage(const Json::Value& message);
    // Whether the frame's block was given away: its owner then no longer frees it.
    bool lent() const { return m_lent; }

    // The frame's block, for element `index` of a call's parameters `params`, a string whose
    // characters start at `text`, when the frame may be given to it (its owner is then the
    // caller); null otherwise. Only the lender alive on the calling thread lends.
    static char* takeForParameter(const Json::Value& params, Json::ArrayIndex index, const char* text);

private:
    bool inFrame(const char* p) const { return p >= m_frame && p < m_frame + m_size; }
    void collect(const Json::Value& value);

    FrameLender* m_outer;
    char* m_frame;
    size_t m_size;
    std::optional<msgtext::PlainStrings> m_plain;
    std::vector<const char*> m_strings;  // sorted
    bool m_lent = false;
};

}  // namespace addin
