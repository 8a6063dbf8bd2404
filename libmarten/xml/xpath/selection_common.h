// What every part of the selection code shares: text casts, compiled expressions, reasons.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>

namespace marten_xml::xpath {

inline const xmlChar* xchars(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
inline const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

struct CompDeleter {
    void operator()(xmlXPathCompExprPtr p) const { xmlXPathFreeCompExpr(p); }
};
using Comp = std::unique_ptr<xmlXPathCompExpr, CompDeleter>;

// Whether a set holds a slot libxml2 left empty: it stores null where it
// could not copy a namespace node.
inline bool hasEmptySlot(const xmlXPathObject* o) {
    if (!o || (o->type != XPATH_NODESET && o->type != XPATH_XSLT_TREE) || !o->nodesetval) return false;
    for (int i = 0; i < o->nodesetval->nodeNr; ++i)
        if (!o->nodesetval->nodeTab[i]) return true;
    return false;
}

// Whether libxml2 reported an allocation failure.
bool outOfMemory(int code);

// Why a selection was refused, as the page reads it after the layer's text.
extern const char kPastWorkBound[];
extern const char kPastTimeBound[];
extern const char kPastMemoryBound[];
extern const char kCopyFailed[];
extern const char kExponent[];
extern const char kNul[];
extern const char kNoProcess[];
extern const char kProcessFailed[];
extern const char kPastDeadline[];
extern const char kKilled[];
extern const char kUnreadableAnswer[];

// Refuses the selection (XMLDocException 3) with the reason.
[[noreturn]] void refuseSelection(const std::string& reason);

}  // namespace marten_xml::xpath
