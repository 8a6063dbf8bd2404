// The child's answer on the wire: nodes by their number in one walk both processes make alike.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tree_walk.h"
#include "xpath_selection.h"

namespace marten_xml::xpath {

// Every node a selection can hold, numbered by one walk of the document that
// the child and this process make alike: the document, then each node in
// document order with an element's attributes right after it. `visit` gets
// each node and its number; it returns false to stop the walk.
template <typename Visit>
void walkNumbered(xmlDocPtr doc, Visit&& visit) {
    uint64_t index = 0;
    if (!visit(reinterpret_cast<xmlNodePtr>(doc), index++)) return;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            if (!visit(cur, index++)) return false;
            if (cur->type == XML_ELEMENT_NODE)
                for (xmlAttrPtr a = cur->properties; a; a = a->next)
                    if (!visit(reinterpret_cast<xmlNodePtr>(a), index++)) return false;
            return true;
        },
        [] {});
}

// What the child writes: a status byte, then its value.
enum ChildStatus : uint8_t { kNoValue = 0, kRefused = 1, kNodes = 2, kBoolean = 3, kNumber = 4, kString = 5 };
// A record of a node set: a node by its number, or a namespace node by its
// element's number with its prefix and URI from the string table.
enum RecordKind : uint8_t { kNodeRecord = 0, kNamespaceRecord = 1 };

const char kOutsideTree[] = "the selection holds a node outside the document's tree";

class Writer {
public:
    void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) { raw(&v, sizeof v); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    void text(std::string_view s) {
        u64(s.size());
        out_.append(s);
    }
    std::string& out() { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool byte(uint8_t& v) { return raw(&v, 1); }
    bool u32(uint32_t& v) { return raw(&v, sizeof v); }
    bool u64(uint64_t& v) { return raw(&v, sizeof v); }
    bool raw(void* p, size_t n) {
        if (in_.size() - at_ < n) return false;
        std::memcpy(p, in_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool text(std::string_view& s) {
        uint64_t n = 0;
        if (!u64(n) || in_.size() - at_ < n) return false;
        s = in_.substr(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return true;
    }
    bool done() const { return at_ == in_.size(); }
    size_t left() const { return in_.size() - at_; }

private:
    std::string_view in_;
    size_t at_ = 0;
};

// The child refuses: what it wrote so far is dropped.
void writeReason(Writer& w, const std::string& reason);

// The set as records in document order (an element's namespace nodes in the
// order the set has them, as libxml2's stable sort leaves them). Null when
// the set holds a node the walk does not reach; the reason when what the
// host makes of the answer (hostBytesOf) would pass `hostBytes`.
const char* writeNodeSet(xmlDocPtr doc, xmlNodeSetPtr set, uint64_t hostBytes, Writer& w);

// What the host takes to read an answer of `wireBytes` holding `records`
// nodes, of which the namespace nodes it makes again take `copies`
// (namespaceCopyBytes each) and `strings` distinct texts.
uint64_t hostBytesOf(uint64_t wireBytes, uint64_t records, uint64_t copies, uint64_t strings);
// What one namespace node costs the host when it is made again there.
uint64_t namespaceCopyBytes(xmlNsPtr ns);

// The node set the child described, made of this process's own nodes.
XPathObject readNodeSet(xmlDocPtr doc, Reader& r);

}  // namespace marten_xml::xpath
