// The string bytes a node's value costs, and the bounds' home.
#include "selection_bounds.h"

#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tree_walk.h"

namespace marten_xml::xpath {

// Element, attribute and document nodes hold no text themselves and yield 0; their text is in the
// nodes below them.
uint64_t ownTextLength(xmlNodePtr n) {
    switch (n->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return n->content ? std::strlen(chars(n->content)) : 0;
        case XML_ENTITY_REF_NODE: {
            // For an entity reference `children` is read as the entity declaration; only a
            // declaration with a positive length counts.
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
    // A namespace node's string value is its URI.
    if (n->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(n);
        return ns->href ? std::strlen(chars(ns->href)) : 0;
    }
    if (n->type != XML_ELEMENT_NODE && n->type != XML_ATTRIBUTE_NODE && n->type != XML_DOCUMENT_NODE &&
        n->type != XML_DOCUMENT_FRAG_NODE)
        return ownTextLength(n);
    uint64_t total = 0;
    // Checked before adding, so the count passes `limit` by at most one node's text plus
    // kStringBytesPerNodeWalked: with limit 100 and total 90, a 50-byte text node brings it to
    // 156, and every callback after that returns false and adds nothing.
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

// One walk counts nodes, text, depth and the namespace copies libxml2 would make. `open` carries,
// for each open element with children, the URI bytes and prefix count in scope, so each element
// starts from its parent's.
DocumentProfile profileOf(xmlDocPtr doc) {
    DocumentProfile p;
    if (!doc) return p;
    struct Open {
        uint64_t declaredBytes;  // URI bytes declared on the element and above it
        uint64_t inScope;        // prefixes in scope on it, the xml one aside
    };
    std::vector<Open> open;
    // Per prefix (none: ""), the open elements that declare it.
    std::unordered_map<std::string, uint32_t> declaring;
    static const xmlChar kXml[] = "xml";
    auto prefixOf = [](xmlNsPtr ns) { return std::string(ns->prefix ? chars(ns->prefix) : ""); };
    auto leave = [&](xmlNodePtr element) {
        for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next)
            if (!xmlStrEqual(ns->prefix, kXml)) --declaring[prefixOf(ns)];
    };
    auto textOf = [&](xmlNodePtr n) {
        if (n->type == XML_ENTITY_REF_NODE) p.entityReferences = true;
        const uint64_t length = ownTextLength(n);
        p.text += length;
        p.weight += length;
    };
    xmlwalk::walkBelow(
        reinterpret_cast<xmlNodePtr>(doc),
        [&](xmlNodePtr cur) {
            ++p.nodes;
            // Each node and each attribute adds 4 to the weight besides its text.
            p.weight += 4;
            textOf(cur);
            if (cur->type != XML_ELEMENT_NODE) return true;
            for (xmlAttrPtr a = cur->properties; a; a = a->next) {
                ++p.nodes;
                p.weight += 4;
                for (xmlNodePtr v = a->children; v; v = v->next) textOf(v);
            }
            uint64_t bytes = open.empty() ? 0 : open.back().declaredBytes;
            uint64_t count = open.empty() ? 0 : open.back().inScope;
            for (xmlNsPtr ns = cur->nsDef; ns; ns = ns->next) {
                // An estimate of one copy: the structure, 16 bytes more, and the URI and prefix
                // strings.
                const uint64_t own = sizeof(xmlNs) + 16 + (ns->href ? std::strlen(chars(ns->href)) : 0) +
                                     (ns->prefix ? std::strlen(chars(ns->prefix)) : 0);
                bytes += own;
                p.weight += own;
                if (!xmlStrEqual(ns->prefix, kXml) && declaring[prefixOf(ns)]++ == 0) ++count;
            }
            // The xml namespace is every element's too.
            p.namespaceBytes += bytes + sizeof(xmlNs) + 64;
            p.namespaces += 1 + count;
            // Only an element with children stays open until the second callback; a leaf's
            // declarations are taken back at once.
            if (cur->children) {
                open.push_back({bytes, count});
                p.depth = std::max<uint64_t>(p.depth, open.size());
            } else {
                leave(cur);
            }
            return true;
        },
        [&](xmlNodePtr element) {
            open.pop_back();
            leave(element);
        });
    return p;
}

bool entityReferencesRemain(xmlDocPtr doc) {
    // Without a declaration no entity other than the predefined ones, which
    // the parser always replaces, can be referred to.
    if (!doc || (!doc->intSubset && !doc->extSubset)) return false;
    bool found = false;
    xmlwalk::walkBelow(
        reinterpret_cast<xmlNodePtr>(doc),
        [&](xmlNodePtr cur) {
            // Set anew on each node, so the callback returns false at the first node or attribute
            // value that is an entity reference.
            found = cur->type == XML_ENTITY_REF_NODE;
            if (!found && cur->type == XML_ELEMENT_NODE)
                for (xmlAttrPtr a = cur->properties; a && !found; a = a->next)
                    for (xmlNodePtr v = a->children; v && !found; v = v->next) found = v->type == XML_ENTITY_REF_NODE;
            return !found;
        },
        [] {});
    return found;
}

// Null on each thread until a selection sets it.
thread_local SelectionBounds* SelectionBounds::active = nullptr;

void stopEvaluation(xmlXPathParserContextPtr ctxt) {
    xmlXPathContextPtr ctx = ctxt->context;
    // Leaving the count at the limit makes pastOperations() true afterwards; with no limit set,
    // only the error is raised.
    if (ctx->opLimit) ctx->opCount = ctx->opLimit;
    xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
}

}  // namespace marten_xml::xpath
