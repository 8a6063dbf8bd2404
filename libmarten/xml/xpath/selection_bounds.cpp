// The string bytes a node's value costs, and the bounds' home.
#include "selection_bounds.h"

#include <libxml/xpathInternals.h>

#include <cstring>

#include "tree_walk.h"

namespace marten_xml::xpath {

uint64_t ownTextLength(xmlNodePtr n) {
    switch (n->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return n->content ? std::strlen(chars(n->content)) : 0;
        case XML_ENTITY_REF_NODE: {
            auto* entity = reinterpret_cast<xmlEntityPtr>(n->children);
            return entity && entity->type == XML_ENTITY_DECL && entity->length > 0
                       ? static_cast<uint64_t>(entity->length)
                       : 0;
        }
        default:
            return 0;
    }
}

uint64_t stringValueLength(xmlNodePtr n, uint64_t limit) {
    if (!n) return 0;
    if (n->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(n);
        return ns->href ? std::strlen(chars(ns->href)) : 0;
    }
    if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE && n->type != XML_DOCUMENT_NODE &&
        n->type != XML_DOCUMENT_FRAG_NODE)
        return ownTextLength(n);
    uint64_t total = 0;
    xmlwalk::walkBelow(
        n,
        [&](xmlNodePtr cur) {
            if (total > limit) return false;
            total += ownTextLength(cur) + kStringBytesPerNodeWalked;
            return true;
        },
        [] {});
    return total;
}

bool entityReferencesRemain(xmlDocPtr doc) {
    // Without a declaration no entity other than the predefined ones, which
    // the parser always replaces, can be referred to.
    if (!doc || (!doc->intSubset && !doc->extSubset)) return false;
    bool found = false;
    xmlwalk::walkBelow(
        reinterpret_cast<xmlNodePtr>(doc),
        [&](xmlNodePtr cur) {
            found = cur->type == XML_ENTITY_REF_NODE;
            if (!found && cur->type == XML_ELEMENT_NODE)
                for (xmlAttrPtr a = cur->properties; a && !found; a = a->next)
                    for (xmlNodePtr v = a->children; v && !found; v = v->next) found = v->type == XML_ENTITY_REF_NODE;
            return !found;
        },
        [] {});
    return found;
}

thread_local SelectionBounds* SelectionBounds::active = nullptr;

void stopEvaluation(xmlXPathParserContextPtr ctxt) {
    xmlXPathContextPtr ctx = ctxt->context;
    if (ctx->opLimit) ctx->opCount = ctx->opLimit;
    xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
}

}  // namespace marten_xml::xpath
