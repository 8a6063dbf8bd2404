// The selection of nodes by an XPath expression, bounded whatever its spelling: the library's entry points.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "c14n_stream.h"
#include "node_key_set.h"


struct XPathObjectDeleter {
    void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};
using XPathObject = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;

// Evaluates an XPath 1.0 expression in `ctx` as libxml2 does, except that a
// union of node sets (at the top, or inside a parenthesized expression that
// predicates filter) is formed by evaluating its branches one by one and
// merging them through a hash set, where libxml2 compares every pair of
// nodes, and that the namespace nodes of every element ("//namespace::*")
// come from one walk down the tree. The selected nodes are the same, and so
// is the value of any other expression; positions that predicates on a
// union see follow document order. A node set comes in document order when `ordered` is set, in no
// particular order otherwise (enough for canonicalization, and cheaper).
// Null when the expression is malformed or fails, as with libxml2.
//
// A page writes the expression, and no reading of its form can price every
// spelling: the evaluation runs in a child process (a copy of this one made
// by fork, the document shared until written) under limits of processor
// time and memory in proportion to the document, and hands back the
// positions of the nodes it selected, which are mapped to this process's
// own nodes; the memory bound holds for the child and this process
// together, and the child ends with the thread that started it. The short
// selections of the forms whose cost follows from their structure run here
// instead, whatever the document type declaration (a fork costs what the
// child's copy touches): location paths over the child, descendant, self,
// attribute, parent and namespace axes with flat predicates, and the union
// of every node filtered by node-type tests and ancestor element tests
// (names, prefixed or not, attributes, and not() of them: the signature
// transforms' selections). A selection past its limits, or one the child
// could not finish, raises XMLDocException 3 with the reason.
XPathObject EvaluateSelection(xmlXPathContextPtr ctx, const std::string& expression, bool ordered);

// How many child processes selections have started in this process so far:
// what tells a test which selections stayed here.
uint64_t SelectionChildrenStarted();

// The same evaluation in this process, bounded only by what it counts: the
// nodes its sets may hold, libxml2's operation limit and the string bytes it
// charges (past them: XMLDocException 3). What the child process runs.
XPathObject EvaluateSelectionHere(xmlXPathContextPtr ctx, const std::string& expression, bool ordered);

// The limits a selection runs under for a document: its child's processor
// seconds, and the memory the selection may take in all (what the child adds
// after the fork, and what this process makes of its answer), in proportion
// to the document's size as its text would be, with a floor for documents
// under a megabyte.
struct SelectionLimits {
    unsigned seconds;
    uint64_t memoryBytes;
};
SelectionLimits SelectionLimitsFor(xmlDocPtr doc);

// Reads an expression as a selection of whole subtrees: the union of every
// node, attribute and namespace node, "(//. | //@* | //namespace::*)" with
// its branches in any order, or every element, "//*" (elementsOnly), either
// filtered by predicates each of which is
// "not(self::comment())" (which an exclusive form without comments makes
// moot) or "ancestor-or-self::*[...]" over tests joined by "and": local-name(),
// name() or namespace-uri() equal to a literal, "@name" (no prefix) or
// "@*[local-name()='name']" equal to a literal. False for anything else.
bool ReadSubtreeSelection(const std::string& expression, marten_xml::SubtreeSelection& out);
