// Rewriting an expression so that work libxml2 does uncounted or out of proportion is ours.
#pragma once

#include <string>
#include <vector>

#include "expression_reader.h"
#include "selection_bounds.h"

namespace marten_xml::xpath {

// Unions that libxml2 would evaluate (under predicates, as arguments,
// beside other operators) are written as calls of a function of ours that
// merges its two node sets through a hash set: libxml2 compares every pair
// of nodes, so that "//e[../* | ../*]" costs the square of the document for
// every element while its operation count grows by the sizes alone.
constexpr const char* kUnionFunction = "union-of-node-sets";

// A comparison of whose operands one may be a node set, written as a call:
// compare-of-values(operator, left, right). libxml2 compares two node sets
// pair by pair, and converts every node of a set to its string value
// uncounted; here the conversions are charged and two sets are compared
// through a hash set of values, or their least and greatest numbers.
constexpr const char* kCompareFunction = "compare-of-values";

// A step from a set of more than one node, written as a call:
// step-from-node-set(set, n), n numbering the steps of SelectionBounds. The
// step is evaluated by libxml2 from each node of the set (or, where its
// predicates ignore positions, from the fewest nodes whose results hold all
// the others': the first to end for following::, the last for preceding::,
// per parent the first or the last for the sibling axes, the outermost for
// descendant axes), and the results merged through a hash set.
constexpr const char* kStepFunction = "step-from-node-set";

// The text of tokens [from, to) with every union written as calls of
// kUnionFunction: "a | b | c" becomes "f(f(a, b), c)". A union's operands
// are path expressions: every other operator, a comma and the edges of a
// group end them.
std::string withUnionCalls(const std::string& text, const std::vector<Token>& t, size_t from, size_t to);

// libxml2 merges the nodes a step finds from each context node into the
// step's result by comparing each with every node already there, except on
// the child, attribute, namespace and self axes: "//c/.." compares every
// parent with every other. From a set of more than one node such a step is
// handed to stepFunction, which merges through a hash set.
bool mergesByComparison(int axis);

// libxml2 gathers these axes backwards and then sorts the nodes into
// document order comparing siblings by walking from one to the other, which
// for the preceding siblings of one element takes time with the square of
// their number. Where the predicates ignore positions the nodes are walked
// here in document order, each tested on the self axis.
bool walkedHere(int axis, bool positionFree);

// The expression in tokens [from, to) rewritten; failing that (a form this
// reader does not know), with its unions as calls, as before.
std::string rewritten(const std::string& text, const std::vector<Token>& t, size_t from, size_t to,
                      SelectionBounds& bounds);

// The predicates in tokens [from, to) rewritten into `out`; false when they
// do not read as predicates.
bool rewrittenPredicates(const std::string& text, const std::vector<Token>& t, size_t from, size_t to,
                         SelectionBounds& bounds, std::string& out);

}  // namespace marten_xml::xpath
