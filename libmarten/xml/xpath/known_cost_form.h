// Pricing a selection before it runs: the document's profile, the child's limits, the forms of known cost.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <string>

#include "selection_bounds.h"
#include "xpath_selection.h"

namespace marten_xml::xpath {


// The child's limits for a document of this profile.
SelectionLimits limitsFor(const DocumentProfile& p);

// A selection's memory bound holds for this process and its child together:
// what this process makes of the child's answer (the answer itself, the node
// set, the namespace nodes made again here) may take a quarter of it, and
// the child may add the rest after the fork.
inline uint64_t hostShareOf(const SelectionLimits& limits) { return limits.memoryBytes / 4; }
inline uint64_t childShareOf(const SelectionLimits& limits) { return limits.memoryBytes - hostShareOf(limits); }

// A fork costs this process what its copy touches, several times an honest
// selection's own work on a large tree. Selections of a form whose cost is
// known from its structure run here: a union of location paths over the
// child, descendant, self, attribute and parent axes, or the union of every
// node filtered by the node predicates judged natively; their predicates
// compare and compute over literals, numbers, the context node's own
// functions and single steps without predicates of their own (no nesting,
// no id(), no variables). On a tree at most kDepthHere deep
// each step costs at most the document times its depth, and libxml2's
// operation limit bounds the steps. The namespace axis is one of them while
// the copies of every namespace node would stay in proportion to the
// document. Anything else, and every tree that still holds entity references
// (they expand beyond what the walk sees), goes to the child.
bool knownCostHere(xmlXPathContextPtr ctx, const std::string& expression, const DocumentProfile& profile);

}  // namespace marten_xml::xpath
