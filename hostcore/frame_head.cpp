/*
 * Reads a frame's JSON text piece by piece without building a document. feed keeps string, escape
 * and nesting state in members across calls, and walks each member of the outermost object through
 * the Key, Colon, Value and Scalar phases. When a top-level scalar ends, endScalar parses it alone
 * and keeps it in m_members if its key is wanted. A top-level "method" string is copied aside as
 * it passes. The readers only consult m_members, so their answers are final after the last piece.
 */
#include "frame_head.h"

#include <cstring>
#include <memory>

#include "wire_protocol.h"

namespace wire {

namespace {

// Longer keys are none of the ones looked for; longer scalars are no number a message carries.
constexpr size_t kMaxKey = 16;
constexpr size_t kMaxScalar = 64;

// Only scalars under these three keys are handed to the parser; every other scalar is dropped
// unparsed.
bool wanted(const std::string& key)
{
    return key == kNameType || key == kNameClsId || key == kNameQueryId;
}

}  // namespace

void FrameHead::feed(const char* bytes, size_t count)
{
    const char* p = bytes;
    const char* const end = bytes + count;
    while (p < end) {
        if (m_inString) {
            if (!m_capturingKey && !m_capturingMethod && !m_escape) {
                // The long parameters are strings: skip to the next quote or backslash at once.
                while (p < end && *p != '"' && *p != '\\')
                    ++p;
                // The piece ended inside a string; string mode carries over to the next feed.
                if (p == end)
                    break;
            }
            const char c = *p++;
            if (m_escape) {
                m_escape = false;
                m_keyUsable = false;  // an escaped key is none of the plain ones looked for
                if (m_capturingKey)
                    m_plain = false;  // though the parser may read it as one
                if (m_capturingMethod)
                    m_methodPlain = false;
            } else if (c == '\\') {
                m_escape = true;
            } else if (c == '"') {
                m_inString = false;
                if (m_capturingKey) {
                    m_capturingKey = false;
                    m_phase = Phase::Colon;
                }
                if (m_capturingMethod)
                    m_methodRead = true;
                m_capturingMethod = false;
            } else if (m_capturingKey) {
                // Names of up to 16 characters are kept whole; a 17th marks the key unusable, so
                // it matches no wanted name.
                if (m_key.size() < kMaxKey)
                    m_key.push_back(c);
                else
                    m_keyUsable = false;
            } else if (m_capturingMethod) {
                // Past 64 characters the method is marked not plain, so method() gives empty
                // rather than a cut name.
                if (m_method.size() < kMaxScalar)
                    m_method.push_back(c);
                else
                    m_methodPlain = false;
            }
            continue;
        }
        const char c = *p++;
        // Only the outermost object's members are tracked; deeper levels only move m_depth.
        const bool top = m_depth == 1;
        switch (c) {
        case '"':
            m_inString = true;
            if (top && m_phase == Phase::Key) {
                m_capturingKey = true;
                m_keyUsable = true;
                m_key.clear();
            } else if (top && m_phase == Phase::Value) {
                m_phase = Phase::AfterValue;
                if (m_valueIsMethod) {
                    m_capturingMethod = true;
                    m_methodPlain = true;
                }
            }
            m_valueIsMethod = false;
            break;
        case '{':
        case '[':
            if (top && m_phase == Phase::Value)
                m_phase = Phase::AfterValue;
            // A nested object or array as the method's value counts as read, yet method() stays
            // empty since m_methodPlain is false.
            m_methodRead = m_methodRead || m_valueIsMethod;
            m_valueIsMethod = false;
            // Only a leading '{' starts the member walk; a top-level array leaves the phase
            // Outside and nothing is collected.
            if (m_depth == 0 && m_phase == Phase::Outside && c == '{')
                m_phase = Phase::Key;
            ++m_depth;
            break;
        case '}':
        case ']':
            if (top)
                endScalar();
            // A stray closing bracket at depth 0 does not take the depth below zero.
            if (m_depth > 0)
                --m_depth;
            break;
        case ':':
            if (top && m_phase == Phase::Colon) {
                m_phase = Phase::Value;
                // The last "method" counts, as in the parser: until a plain string follows, none.
                if (m_keyUsable && m_key == kNameMethName) {
                    m_valueIsMethod = true;
                    m_methodPlain = false;
                    m_method.clear();
                }
            }
            break;
        case ',':
            if (top && m_phase != Phase::Outside) {
                endScalar();
                m_phase = Phase::Key;
            }
            break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            if (top)
                endScalar();
            break;
        default:
            // A comment may hide quotes from this reading, not from the parser's.
            if (c == '/')
                m_plain = false;
            // The first other character in value place starts a scalar, such as 't' of true or '-'
            // of -3.
            if (top && m_phase == Phase::Value) {
                m_phase = Phase::Scalar;
                m_value.clear();
                m_methodRead = m_methodRead || m_valueIsMethod;
                m_valueIsMethod = false;
            }
            // Up to kMaxScalar + 1 characters are kept; the extra one tells endScalar the value is
            // too long.
            if (top && m_phase == Phase::Scalar && m_value.size() <= kMaxScalar)
                m_value.push_back(c);
            break;
        }
    }
}

void FrameHead::endScalar()
{
    // Runs at every delimiter at depth 1; only a scalar in progress is closed, so repeated
    // whitespace changes nothing.
    if (m_phase != Phase::Scalar)
        return;
    m_phase = Phase::AfterValue;
    if (!m_keyUsable || !wanted(m_key) || m_value.size() > kMaxScalar)
        return;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    // A scalar the parser rejects, such as the bare word foo, is dropped without error.
    if (reader->parse(m_value.data(), m_value.data() + m_value.size(), &value, nullptr))
        m_members[m_key] = value;  // the last of repeated members counts, as in the parser
}

bool FrameHead::readType(int& type) const
{
    const Json::Value* v = m_members.find(kNameType, kNameType + std::strlen(kNameType));
    // A "type" of "3", true or null gives no type.
    if (!v || v->isBool() || !v->isNumeric())
        return false;
    const double d = v->asDouble();
    // The bounds keep the truncated value within int: -2147483648.9 becomes -2147483648, while
    // 2147483648.0 is refused.
    if (!(d > -2147483649.0 && d < 2147483648.0))
        return false;
    type = static_cast<int>(d);  // a real is truncated, as for a message that is read
    return true;
}

bool FrameHead::hasQueryId() const
{
    const Json::Value* v = m_members.find(kNameQueryId, nameEnd(kNameQueryId));
    return v && v->isNumeric() && !v->isBool();
}

int FrameHead::type() const
{
    int type = 0;
    return readType(type) ? type : 0;
}

bool FrameHead::expectsReply() const
{
    int type = 0;
    // No usable "type" counts as awaited, so the page still gets an error answer.
    if (!readType(type))
        return true;
    switch (type) {
    case kMsgInit:
    case kMsgCall:
    case kMsgCreate:
    case kMsgSetProperty:
    case kMsgGetProperty:
        return true;
    default:
        return false;
    }
}

std::string frameTooLongText(std::uint64_t length, std::uint64_t limit)
{
    // For 300 and 256: "Message too long: 300 bytes, at most 256 are read".
    return "Message too long: " + std::to_string(length) + " bytes, at most " + std::to_string(limit) + " are read";
}

std::string refusalText(msgtext::Refusal why)
{
    switch (why) {
    case msgtext::Refusal::TooManyValues:
        return "Message too large: more than " + std::to_string(msgtext::kMaxValues) + " values";
    case msgtext::Refusal::OutOfMemory:
        return "Out of memory";
    case msgtext::Refusal::NotJson:
        break;
    }
    return "Message is not valid JSON";
}

}  // namespace wire
