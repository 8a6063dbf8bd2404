#pragma once

#include <libxml/tree.h>

#include <type_traits>

// One walk of a document's tree in document order, without recursion: a document may nest deeper
// than the stack allows.
namespace xmlwalk {

// What `enter` answers for a node: go on (into an element's children, if it has any), go on
// without going into this element's children, or stop the walk. `enter` may answer a bool as
// well: true goes on, false stops.
enum class Next { Descend, Skip, Stop };

namespace detail {
inline Next asNext(bool go) { return go ? Next::Descend : Next::Stop; }
inline Next asNext(Next n) { return n; }
}  // namespace detail

// The walk from `first` on (its following siblings included), coming back up no further than `top`
// (null: no further than the first parent that is no element). The forms below say it shorter.
template <typename Enter, typename Up>
bool walkFrom(xmlNodePtr first, xmlNodePtr top, Enter&& enter, Up&& up) {
    xmlNodePtr cur = first;
    while (cur) {
        const Next next = detail::asNext(enter(cur));
        if (next == Next::Stop) return false;
        if (next == Next::Descend && cur->type == XML_ELEMENT_NODE && cur->children) {
            cur = cur->children;
            continue;
        }
        while (!cur->next) {
            cur = cur->parent;
            if (!cur || cur == top || (!top && cur->type != XML_ELEMENT_NODE)) return true;
            if constexpr (std::is_invocable_v<Up&, xmlNodePtr>) up(cur);
            else up();
        }
        cur = cur->next;
    }
    return true;
}

// Visits `first` and its following siblings and everything below them, in document order.
// `enter(node)` sees each node and answers a Next (or a bool); an element with children is then
// gone down into, and `up()` (or `up(element)`) is called once each time the walk comes back out of
// such an element's children (so a caller can keep a value per open element: push in `enter` when
// it descends into a node with children, pop in `up`). Returns false when `enter` stopped it.
template <typename Enter, typename Up>
bool walkTree(xmlNodePtr first, Enter&& enter, Up&& up) {
    return walkFrom(first, nullptr, enter, up);
}

// The same walk over everything below `root` (a document, an element or an attribute), `root`
// itself left out: the walk ends where it comes back to `root`.
template <typename Enter, typename Up>
bool walkBelow(xmlNodePtr root, Enter&& enter, Up&& up) {
    return root ? walkFrom(root->children, root, enter, up) : true;
}

// The walk of a whole document: the document node first, then everything below it.
template <typename Enter, typename Up>
bool walkDocument(xmlDocPtr doc, Enter&& enter, Up&& up) {
    if (!doc) return true;
    const xmlNodePtr root = reinterpret_cast<xmlNodePtr>(doc);
    const Next next = detail::asNext(enter(root));
    if (next != Next::Descend) return next != Next::Stop;
    return walkBelow(root, enter, up);
}

}  // namespace xmlwalk
