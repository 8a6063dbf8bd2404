// The child's answer on the wire: nodes by their number in one walk both processes make alike.
#include "child_wire.h"

#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <new>
#include <unordered_map>
#include <vector>

#include "node_key_set.h"
#include "selection_common.h"

namespace marten_xml::xpath {

// Clearing and shrinking the buffer means a large partial answer is not only discarded but
// releases its memory, so the reply is just the refusal byte and the length-prefixed reason.
void writeReason(Writer& w, const std::string& reason) {
    w.out().clear();
    w.out().shrink_to_fit();
    w.byte(kRefused);
    w.text(reason);
}

// What the allocator takes for one block beside the block itself.
constexpr uint64_t kBlockOverhead = 16;

// One xmlNs block plus allocator overhead, and for each string present its length, its terminating
// NUL and another overhead. For example, href "urn:a" with no prefix costs sizeof(xmlNs) + 16 + 5
// + 1 + 16.
uint64_t namespaceCopyBytes(xmlNsPtr ns) {
    return sizeof(xmlNs) + kBlockOverhead + (ns->href ? std::strlen(chars(ns->href)) + 1 + kBlockOverhead : 0) +
           (ns->prefix ? std::strlen(chars(ns->prefix)) + 1 + kBlockOverhead : 0);
}

// Sums the wire bytes, one node pointer per record in the set's table, the namespace copies, and
// one string_view per distinct text in readNodeSet's string table.
uint64_t hostBytesOf(uint64_t wireBytes, uint64_t records, uint64_t copies, uint64_t strings) {
    return wireBytes + records * sizeof(xmlNodePtr) + copies + strings * sizeof(std::string_view);
}

// Returns null on success, and otherwise a reason with nothing written to `w`. Namespace nodes are
// numbered by their element, since the walk does not visit them.
const char* writeNodeSet(xmlDocPtr doc, xmlNodeSetPtr set, uint64_t hostBytes, Writer& w) {
    const int count = set ? set->nodeNr : 0;
    PairTable members;
    members.reserve(static_cast<size_t>(count));
    std::vector<xmlNsPtr> namespaces;
    uint64_t copies = 0;
    for (int i = 0; i < count; ++i) {
        xmlNodePtr n = set->nodeTab[i];
        if (n->type == XML_NAMESPACE_DECL) {
            auto* ns = reinterpret_cast<xmlNsPtr>(n);
            // The walk can number a namespace node only through an element in `next`. Any other
            // owner cannot be described.
            if (!ns->next || reinterpret_cast<xmlNodePtr>(ns->next)->type != XML_ELEMENT_NODE) return kOutsideTree;
            namespaces.push_back(ns);
            copies += namespaceCopyBytes(ns);
            // This is checked per node, so a set made mostly of namespace copies fails before any
            // walk.
            if (copies > hostBytes) return kPastMemoryBound;
        } else {
            members.insert(reinterpret_cast<uintptr_t>(n), 0);
        }
    }
    auto ownerOf = [](xmlNsPtr ns) { return reinterpret_cast<uintptr_t>(ns->next); };
    // The stable sort puts each element's namespace nodes side by side and keeps the set's own
    // order among them. The loop at the walk reads one element's group forward from its entry in
    // `groups`.
    std::stable_sort(namespaces.begin(), namespaces.end(),
                     [&](xmlNsPtr x, xmlNsPtr y) { return ownerOf(x) < ownerOf(y); });
    PairTable groups;  // element -> index of its first namespace node
    for (size_t i = 0; i < namespaces.size(); ++i) groups.insert(ownerOf(namespaces[i]), 1, static_cast<uint32_t>(i));

    // Each distinct text once; 0 stands for none.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<std::string_view> strings;
    // Ids start at 1 so that 0 can mark a null prefix or href. For example, prefixes "a", "b", "a"
    // get 1, 2, 1. The views point into the document's strings, which outlive this function.
    auto idOf = [&](const xmlChar* s) -> uint32_t {
        if (!s) return 0;
        auto [it, added] = ids.emplace(std::string_view(chars(s)), static_cast<uint32_t>(strings.size() + 1));
        if (added) strings.push_back(it->first);
        return it->second;
    };
    Writer records;
    uint64_t written = 0;
    walkNumbered(doc, [&](xmlNodePtr n, uint64_t index) {
        if (members.find(reinterpret_cast<uintptr_t>(n), 0)) {
            records.byte(kNodeRecord);
            records.u64(index);
            ++written;
        }
        if (n->type == XML_ELEMENT_NODE && !namespaces.empty()) {
            if (uint32_t* first = groups.find(reinterpret_cast<uintptr_t>(n), 1)) {
                for (size_t i = *first; i < namespaces.size() && ownerOf(namespaces[i]) == reinterpret_cast<uintptr_t>(n); ++i) {
                    records.byte(kNamespaceRecord);
                    records.u64(index);
                    records.u32(idOf(namespaces[i]->prefix));
                    records.u32(idOf(namespaces[i]->href));
                    ++written;
                }
            }
        }
        // Stops the walk once every node has a record. With an empty set, it stops right after the
        // document node.
        return written < static_cast<uint64_t>(count);
    });
    // Fewer records than set entries means a node the walk never reached, or a node listed twice,
    // since each node is visited and counted only once.
    if (written != static_cast<uint64_t>(count)) return kOutsideTree;
    uint64_t stringBytes = 0;
    for (std::string_view s : strings) stringBytes += sizeof(uint64_t) + s.size();
    // Status byte, string count, each string's u64 length and bytes, record count, then the
    // records. For example, one string "x" and one node record give 1 + 4 + 9 + 8 + 9 = 31.
    const uint64_t wire = 1 + sizeof(uint32_t) + stringBytes + sizeof(uint64_t) + records.out().size();
    if (hostBytesOf(wire, written, copies, strings.size()) > hostBytes) return kPastMemoryBound;
    w.byte(kNodes);
    w.u32(static_cast<uint32_t>(strings.size()));
    for (std::string_view s : strings) w.text(s);
    w.u64(written);
    w.raw(records.out().data(), records.out().size());
    return nullptr;
}

// The status byte is already consumed. Malformed input gives null, while an allocation failure
// throws, so the two are never confused.
XPathObject readNodeSet(xmlDocPtr doc, Reader& r) {
    uint32_t stringCount = 0;
    if (!r.u32(stringCount)) return nullptr;
    std::vector<std::string_view> strings;
    for (uint32_t i = 0; i < stringCount; ++i) {
        std::string_view s;
        if (!r.text(s)) return nullptr;
        strings.push_back(s);
    }
    uint64_t count = 0;
    // A record takes 9 bytes at least: more than that many are no records.
    if (!r.u64(count) || count > static_cast<uint64_t>(INT_MAX) || count > r.left() / 9) return nullptr;
    XPathObject out(xmlXPathWrapNodeSet(xmlXPathNodeSetCreate(nullptr)));
    if (!out || !out->nodesetval) throw std::bad_alloc();
    xmlNodeSetPtr set = out->nodesetval;
    if (count) {
        set->nodeTab = static_cast<xmlNodePtr*>(xmlMalloc(static_cast<size_t>(count) * sizeof(xmlNodePtr)));
        if (!set->nodeTab) throw std::bad_alloc();
        set->nodeMax = static_cast<int>(count);
    }
    auto text = [&](uint32_t id) -> xmlChar* {
        if (!id) return nullptr;
        // An id is at most stringCount, as `next` checked, so id - 1 is in range.
        std::string_view s = strings[id - 1];
        xmlChar* copy = xmlStrndup(reinterpret_cast<const xmlChar*>(s.data()), static_cast<int>(s.size()));
        if (!copy) throw std::bad_alloc();
        return copy;
    };
    // The records are read as the walk reaches their nodes: they come in the
    // walk's order, and nothing but the node set is made of them.
    struct Record {
        uint8_t kind = 0;
        uint64_t index = 0;
        uint32_t prefix = 0, href = 0;
    } rec;
    uint64_t taken = 0;
    bool valid = true;
    // Reads one record. It returns false both at the end and on bad input, but clears `valid` only
    // for bad input.
    auto next = [&]() -> bool {
        if (taken == count) return false;
        const uint64_t last = rec.index;
        if (!r.byte(rec.kind) || !r.u64(rec.index)) return valid = false;
        if (rec.kind == kNamespaceRecord) {
            if (!r.u32(rec.prefix) || !r.u32(rec.href) || rec.prefix > stringCount || rec.href > stringCount)
                return valid = false;
        } else if (rec.kind != kNodeRecord) {
            return valid = false;
        }
        // Indices may repeat, for example a node record and its element's namespace records, but
        // may not fall. This lets one forward walk match them all.
        if (taken++ > 0 && rec.index < last) return valid = false;
        return true;
    };
    bool pending = next();
    walkNumbered(doc, [&](xmlNodePtr n, uint64_t index) {
        // Records whose number the walk has passed are never matched. They leave `pending` true,
        // which is refused after the walk.
        for (; pending && rec.index == index; pending = next()) {
            if (rec.kind == kNodeRecord) {
                set->nodeTab[set->nodeNr++] = n;
                continue;
            }
            if (n->type != XML_ELEMENT_NODE) return valid = false;
            // As libxml2 copies a namespace node for a set: owned by the set,
            // its element in `next`.
            auto* ns = static_cast<xmlNsPtr>(xmlMalloc(sizeof(xmlNs)));
            if (!ns) throw std::bad_alloc();
            std::memset(ns, 0, sizeof(xmlNs));
            ns->type = XML_NAMESPACE_DECL;
            // The node is placed in the set before its strings are copied, so if text() throws,
            // the node is already reachable from the set.
            set->nodeTab[set->nodeNr++] = reinterpret_cast<xmlNodePtr>(ns);
            ns->href = text(rec.href);
            ns->prefix = text(rec.prefix);
            ns->next = reinterpret_cast<xmlNsPtr>(n);
        }
        return pending;
    });
    // The last check rejects trailing bytes after the records.
    if (!valid || pending || taken != count || static_cast<uint64_t>(set->nodeNr) != count || !r.done()) return nullptr;
    return out;
}

}  // namespace marten_xml::xpath
