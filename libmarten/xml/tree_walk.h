#pragma once

#include <libxml/tree.h>

// One walk of a document's tree in document order, without recursion: a document may nest deeper
// than the stack allows.
namespace xmlwalk {

// Visits `first` and its following siblings and everything below them, in document order.
// `enter(node)` sees each node and returns false to stop the walk; an element with children is then
// gone down into, and `up()` is called once each time the walk comes back out of such an element's
// children (so a caller can keep a value per open element: push in `enter` when
// `node->children` is set, pop in `up`). Returns false when `enter` stopped it.
template <typename Enter, typename Up>
bool walkTree(xmlNodePtr first, Enter&& enter, Up&& up) {
    xmlNodePtr cur = first;
    while (cur) {
        if (!enter(cur)) return false;
        if (cur->type == XML_ELEMENT_NODE && cur->children) {
            cur = cur->children;
            continue;
        }
        while (cur && !cur->next) {
            cur = cur->parent;
            if (!cur || cur->type != XML_ELEMENT_NODE) {
                cur = nullptr;
                break;
            }
            up();
        }
        if (cur) cur = cur->next;
    }
    return true;
}

}  // namespace xmlwalk
