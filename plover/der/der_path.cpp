/*
 * Implements findDerPath in two stages. parsePath turns the path text into at most kMaxDerDepth
 * Segment records, one per nesting level. evaluate then matches the first segment among the
 * sibling elements of a range and recurses into the content of each match with the remaining
 * segments. passes decides the non-index selectors by looking at an element's own content or its
 * direct children. Every TLV header is read through parseTlvHeader, and a malformed header met at
 * any level ends the search in that range with false.
 */
#include "der/der_path.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "der/tlv.h"
#include "util/codec.h"

namespace plover {

namespace {

// Always matches every element with the right tag; Index is counted in evaluate rather than tested
// in passes.
enum class Selector { Always, Index, HasChildTag, HasChild, ChildContent, OwnContent };

struct Segment {
    // Set by a "*" segment; otherwise tag holds the packed identifier that is compared with
    // readDerTag's result.
    bool anyTag = false;
    uint64_t tag = 0;
    Selector selector = Selector::Always;
    // Counts from 1, so an index of 0 never matches.
    uint64_t index = 0;
    bool anyChildTag = false;
    uint64_t childTag = 0;
    std::string bytes;  // H of the "=" selectors
};

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads hexadecimal digits up to the first other character; saturates instead of wrapping so
// that an overlong tag can never alias a short one.
uint64_t readHex(const char*& p, const char* end) {
    uint64_t v = 0;
    for (; p < end && isHex(*p); ++p) {
        unsigned d = (*p <= '9') ? static_cast<unsigned>(*p - '0') : static_cast<unsigned>((*p | 0x20) - 'a' + 10);
        // Once any of the top four bits are set, another shift would lose digits, so the value
        // sticks at UINT64_MAX.
        v = (v >> 60) ? UINT64_MAX : (v << 4) | d;
    }
    return v;
}

void parseSelector(const char* s, const char* end, Segment* seg) {
    if (s == end) return;  // "[]"
    bool digits = true;
    // All-digit text is an index even when it could also read as a hex tag, so "[02]" means the
    // second element, not a child tagged 02.
    for (const char* p = s; p < end; ++p) digits = digits && (*p >= '0' && *p <= '9');
    if (digits) {
        seg->selector = Selector::Index;
        uint64_t n = 0;
        // Saturates at UINT64_MAX instead of wrapping.
        for (const char* p = s; p < end; ++p) n = (n > UINT64_MAX / 10 - 1) ? UINT64_MAX : n * 10 + static_cast<unsigned>(*p - '0');
        seg->index = n;
        return;
    }
    const char* eq = static_cast<const char*>(std::memchr(s, '=', static_cast<size_t>(end - s)));
    const char* left_end = eq ? eq : end;
    // Decodes the hex after '='; when hexToBytes fails, bytes stays empty, and empty bytes never
    // match, so "[T=]" or bad hex selects nothing.
    auto decode = [&](Segment* target) {
        unsigned n = 0;
        uint8_t* bytes = hexToBytes(eq + 1, static_cast<int>(end - eq - 1), &n);
        if (bytes) target->bytes.assign(reinterpret_cast<char*>(bytes), n);
        delete[] bytes;
    };
    // "[.]" alone matches always; "[.=H]" compares the element's own content.
    if (left_end - s == 1 && *s == '.') {
        if (eq) {
            seg->selector = Selector::OwnContent;
            decode(seg);
        }
        return;  // "[.]": always
    }
    // "[=H]" has no left side, matches every element and ignores H.
    if (left_end == s) return;  // "[=H]": always
    // "[*]" requires any child; "[*=H]" requires any child whose content is H.
    if (left_end - s == 1 && *s == '*') {
        if (!eq) {
            seg->selector = Selector::HasChild;
            return;
        }
        seg->anyChildTag = true;
    } else {
        const char* p = s;
        // The left side is read as hex up to the first non-hex character and the rest before '='
        // is ignored, so "[0Ax]" acts like "[0A]".
        seg->childTag = readHex(p, left_end);
    }
    if (eq) {
        seg->selector = Selector::ChildContent;
        decode(seg);
    } else {
        seg->selector = Selector::HasChildTag;
    }
}

// Splits the path; false when it has no segment or more than the depth limit.
bool parsePath(const char* path, Segment* segments, int* count) {
    const char* p = path;
    const char* end = path + std::strlen(path);
    // One leading and one trailing slash are dropped, so "/30/02/" equals "30/02"; a path that is
    // empty after this fails.
    if (p < end && *p == '/') ++p;
    if (end > p && end[-1] == '/') --end;
    if (p >= end) return false;
    int n = 0;
    while (p <= end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
        const char* segEnd = slash ? slash : end;
        // Checked before each segment is stored, so a path with more than kMaxDerDepth segments
        // fails as a whole instead of being cut short.
        if (n == kMaxDerDepth) return false;
        Segment& seg = segments[n++];
        const char* q = p;
        // A segment starting with "*" matches any tag; a segment with no leading hex gets tag 0.
        if (q < segEnd && *q == '*') {
            seg.anyTag = true;
            ++q;
        } else {
            seg.tag = readHex(q, segEnd);
        }
        // Only a selector right after the tag is read, and a missing ']' lets it run to the end of
        // the segment.
        if (q < segEnd && *q == '[') {
            const char* close = static_cast<const char*>(std::memchr(q, ']', static_cast<size_t>(segEnd - q)));
            parseSelector(q + 1, close ? close : segEnd, &seg);
        }
        if (!slash) break;
        p = slash + 1;
    }
    *count = n;
    return true;
}

struct Element {
    size_t start, contentOffset, contentLength;
    unsigned tag;
};

bool contentEquals(const char* data, size_t offset, size_t length, const std::string& bytes) {
    // Empty bytes never match, so a failed or empty "=H" cannot match empty content.
    return !bytes.empty() && length == bytes.size() && std::memcmp(data + offset, bytes.data(), length) == 0;
}

bool passes(const char* data, const Element& e, const Segment& seg) {
    switch (seg.selector) {
    case Selector::Always:
    case Selector::Index:
        return true;
    case Selector::OwnContent:
        return contentEquals(data, e.contentOffset, e.contentLength, seg.bytes);
    default:
        break;
    }
    // Only direct children are scanned; a malformed child header makes the element fail.
    size_t end = e.contentOffset + e.contentLength;
    for (size_t q = e.contentOffset; q < end;) {
        size_t co, cl;
        size_t n = parseTlvHeader(data, q, end, &co, &cl);
        if (n == 0) return false;
        unsigned childTag = readDerTag(data + q);
        switch (seg.selector) {
        case Selector::HasChild:
            // Any well-formed first child is enough.
            return true;
        case Selector::HasChildTag:
            if (childTag == seg.childTag) return true;
            break;
        case Selector::ChildContent:
            if ((seg.anyChildTag || childTag == seg.childTag) && contentEquals(data, co, cl, seg.bytes))
                return true;
            break;
        default:
            break;
        }
        q += n;
    }
    return false;
}

bool evaluate(const char* data, size_t offset, size_t end, const Segment* segs, int count,
              size_t* tlvOffset, size_t* contentOffset, size_t* contentLength) {
    const Segment& seg = segs[0];
    // Counts only elements whose tag matches the segment, starting at 1, so "02[2]" is the second
    // INTEGER however many other elements lie between.
    uint64_t counter = 1;
    for (size_t q = offset; q < end;) {
        Element e{};
        size_t n = parseTlvHeader(data, q, end, &e.contentOffset, &e.contentLength);
        // A bad header at this level ends the search in this range, even if a later sibling would
        // have matched.
        if (n == 0) return false;
        e.start = q;
        q += n;
        e.tag = readDerTag(data + e.start);
        // Tag mismatches are skipped without advancing the counter.
        if (!seg.anyTag && e.tag != seg.tag) continue;
        if (seg.selector == Selector::Index) {
            if (counter++ != seg.index) continue;
        } else if (!passes(data, e, seg)) {
            ++counter;
            continue;
        }
        // The last segment reports this element's offsets.
        if (count == 1) {
            *tlvOffset = e.start;
            *contentOffset = e.contentOffset;
            *contentLength = e.contentLength;
            return true;
        }
        // Searches the matched element's content with the remaining segments; the recursion is as
        // deep as the segment count, so at most kMaxDerDepth.
        if (evaluate(data, e.contentOffset, e.contentOffset + e.contentLength, segs + 1, count - 1,
                     tlvOffset, contentOffset, contentLength))
            return true;
        // An index pins one element, so when the rest of the path fails beneath it no other
        // candidate is tried.
        if (seg.selector == Selector::Index) return false;
        ++counter;
    }
    return false;
}

}  // namespace

bool findDerPath(const char* data, size_t offset, size_t end, const char* path, size_t* tlvOffset,
                 size_t* contentOffset, size_t* contentLength) {
    if (!data || !path) return false;
    // A fixed-size array is enough because parsePath refuses more than kMaxDerDepth segments.
    Segment segments[kMaxDerDepth];
    int count = 0;
    if (!parsePath(path, segments, &count)) return false;
    return evaluate(data, offset, end, segments, count, tlvOffset, contentOffset, contentLength);
}

}  // namespace plover
