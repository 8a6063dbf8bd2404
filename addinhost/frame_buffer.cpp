#include "frame_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace addin {

namespace {

// Frames below this hold no string long enough to be referred to where it stands.
constexpr size_t kLongFrame = 64 * 1024;

thread_local FrameLender* t_lender = nullptr;

}  // namespace

size_t FrameBuffer::blockSize(size_t size)
{
    // The text form of the bytes a base64 text decodes to is that text with CR LF after every 64
    // characters: a thirty-second more, and a little for the last line end and the terminating
    // zero. Left untouched unless such a text is written there.
    const size_t room = size >= kLongFrame ? size / 32 + 64 : 0;
    if (size > std::numeric_limits<size_t>::max() - 1 - room)
        return 0;
    return size + 1 + room;
}

bool FrameBuffer::reserve(size_t size)
{
    m_size = 0;
    const size_t bytes = blockSize(size);
    if (bytes == 0)
        return false;
    if (bytes <= m_capacity)
        return true;
    release();
    m_data = static_cast<char*>(std::malloc(bytes));
    if (!m_data)
        return false;
    m_capacity = bytes;
    return true;
}

void FrameBuffer::release()
{
    std::free(m_data);
    abandon();
}

void FrameBuffer::abandon()
{
    m_data = nullptr;
    m_capacity = 0;
    m_size = 0;
}

FrameLender::FrameLender(char* frame, size_t size) : m_outer(t_lender), m_frame(frame), m_size(size)
{
    m_plain.emplace();
    t_lender = this;
}

FrameLender::~FrameLender() { t_lender = m_outer; }

void FrameLender::collect(const Json::Value& value)
{
    if (value.isArray() || value.isObject()) {
        for (const Json::Value& child : value)
            collect(child);
        return;
    }
    // Only where it starts: the length of a string referred to in place would be measured in full.
    const char* begin = value.isString() ? value.asCString() : nullptr;
    if (begin && inFrame(begin))
        m_strings.push_back(begin);
}

void FrameLender::noteMessage(const Json::Value& message)
{
    m_strings.clear();
    if (m_frame && m_size >= kLongFrame)
        collect(message);
    std::sort(m_strings.begin(), m_strings.end());
}

char* FrameLender::takeForParameter(const Json::Value& params, Json::ArrayIndex index, const char* begin)
{
    FrameLender* self = t_lender;
    if (!self || self->m_lent || !params.isArray() || index >= params.size() ||
        !self->inFrame(begin))
        return nullptr;
    // The frame's other long strings must each be another element of the same parameters (which
    // stand in the frame in their order): those before this one were converted already and are
    // what the decoding writes over; those after it are converted from bytes it never reaches,
    // and the reply's text of this block, written over it later, reaches them only once they are.
    std::vector<const char*> others;
    for (Json::ArrayIndex j = 0; j < params.size(); ++j) {
        const char* b = j != index && params[j].isString() ? params[j].asCString() : nullptr;
        if (b && self->inFrame(b))
            others.push_back(b);
    }
    std::sort(others.begin(), others.end());
    std::vector<const char*> expected;
    expected.reserve(self->m_strings.size());
    for (const char* s : self->m_strings)
        if (s != begin)
            expected.push_back(s);
    if (expected.size() + 1 != self->m_strings.size() || others != expected)
        return nullptr;
    self->m_lent = true;
    // The notes name places in the frame, which is not the message's text any more (and, once the
    // add-in frees the block, not even the host's memory). No other such scope is opened while a
    // message is handled, so this one is still the innermost.
    self->m_plain.reset();
    return self->m_frame;
}

}  // namespace addin
