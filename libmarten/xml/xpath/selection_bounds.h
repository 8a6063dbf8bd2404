// What one selection may cost, in proportion to its document, and the count of what it spends.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "selection_common.h"
#include "tree_walk.h"

namespace marten_xml::xpath {

// What one selection may cost, in proportion to the document it runs on. A
// page chooses the expression: "//namespace::*" makes a copy of every
// namespace in scope on every element (a few hundred declarations on the
// root of forty thousand empty elements: gigabytes), and a predicate that
// walks the document again for every node takes time quadratic in it.
constexpr uint64_t kSelectionNodesPerNode = 16;
constexpr uint64_t kSelectionNodesAtLeast = uint64_t(1) << 16;
// Generous for what honest selections do: a predicate that looks at every
// ancestor of every node costs a few operations per level.
constexpr uint64_t kOperationsPerNode = 256;
constexpr uint64_t kOperationsAtLeast = uint64_t(1) << 22;
// Strings: libxml2 counts a conversion of a node to its string value as one
// operation, whatever the text below the node, so "contains(/, 'x')" in a
// predicate reads the whole document again for every node. The bytes that
// conversions read, and that string functions make, are charged: up to
// kStringBytesPerTextByte times the document's text (every element's value
// once, in a document as deep as libxml2 reads, is less), and no one string
// made longer than kStringResultPerTextByte times it.
constexpr uint64_t kStringBytesPerTextByte = 64;
constexpr uint64_t kStringResultPerTextByte = 4;
constexpr uint64_t kStringBytesAtLeast = uint64_t(16) << 20;

// The characters a node itself holds toward a string value: a text node's,
// or an entity reference's replacement text.
uint64_t ownTextLength(xmlNodePtr n);

// What converting a node to its string value costs, as XPath converts it:
// the characters it yields and kStringBytesPerNodeWalked for every node the
// conversion walks (empty elements yield nothing but are walked all the
// same), counted no further than a little past `limit`.
constexpr uint64_t kStringBytesPerNodeWalked = 16;

uint64_t stringValueLength(xmlNodePtr n, uint64_t limit);

// What one walk of a document tells about the selections on it.
struct DocumentProfile {
    uint64_t nodes = 1;            // nodes an expression can reach, namespace nodes aside (the document's own included)
    uint64_t namespaces = 0;       // namespace nodes: on each element the xml namespace and one per other prefix in scope
    uint64_t text = 0;             // characters of its text nodes and attribute values
    uint64_t weight = 0;           // the size of its text, near enough
    uint64_t depth = 0;            // of its deepest element
    uint64_t namespaceBytes = 0;   // its namespace nodes' copies would take at most this
    bool entityReferences = false; // the tree still holds entity references
};
DocumentProfile profileOf(xmlDocPtr doc);

// Whether the tree still holds entity references, whose replacement text a
// string value reads beyond what a walk of the tree sees. A document type
// declaration alone changes nothing: the documents this library parses have
// their entities replaced (within their bound) before any selection.
bool entityReferencesRemain(xmlDocPtr doc);

// The document is measured (one walk over it) only when a selection is
// large enough to need its bounds: past the least bound on its nodes, or
// before libxml2 evaluates anything.
class SelectionBounds {
public:
    // `profile`: the document's, when the caller has walked it already.
    SelectionBounds(xmlXPathContextPtr ctx, bool namespaceAxis, const DocumentProfile* profile = nullptr)
        : ctx_(ctx), namespaceAxis_(namespaceAxis), profile_(profile) {
        // libxml2 counts operations only under a limit; none until it runs.
        ctx_->opLimit = 0;
        ctx_->opCount = 0;
    }

    // Nodes that the sets of one evaluation may hold.
    uint64_t nodes() {
        measure();
        return nodes_;
    }
    bool admits(uint64_t n) { return n <= kSelectionNodesAtLeast || n <= nodes(); }
    // Whether the document's namespace nodes alone are more than that.
    bool namespacesOver() {
        measure();
        return namespacesOver_;
    }
    // Sets libxml2's operation limit (one operation per node an axis visits
    // and per step evaluated) for everything it evaluates from now on.
    void beforeLibxml2() {
        measure();
        if (!ctx_->opLimit) ctx_->opLimit = operations_;
    }

    // Charges string bytes read or made; false (and libxml2 stopped at its
    // next operation) once they pass the bound.
    bool chargeStrings(uint64_t bytes) {
        measure();
        if (stringsRefused_ || bytes > stringsLeft_) {
            stringsRefused_ = true;
            stringsLeft_ = 0;
            if (ctx_->opLimit) ctx_->opCount = ctx_->opLimit;
            return false;
        }
        stringsLeft_ -= bytes;
        return true;
    }
    // What may still be charged, and the longest string one call may make.
    uint64_t stringsLeft() {
        measure();
        return stringsLeft_;
    }
    uint64_t longestString() {
        measure();
        return longestString_;
    }
    bool stringsRefused() const { return stringsRefused_; }

    xmlXPathContextPtr context() const { return ctx_; }

    // Steps that the rewritten expression hands to stepFunction by number.
    struct Step {
        std::string text;
        int axis;            // StepAxis
        bool positionFree;   // no predicate of it depends on positions
        std::string self;    // the node test and predicates on the self axis
        xmlXPathCompExprPtr compiled = nullptr;
        xmlXPathCompExprPtr selfCompiled = nullptr;
    };
    std::vector<Step>& steps() { return steps_; }

    ~SelectionBounds() {
        for (Step& s : steps_) {
            if (s.compiled) xmlXPathFreeCompExpr(s.compiled);
            if (s.selfCompiled) xmlXPathFreeCompExpr(s.selfCompiled);
        }
    }
    SelectionBounds(const SelectionBounds&) = delete;
    SelectionBounds& operator=(const SelectionBounds&) = delete;

    // The bounds of the selection running on this thread, for the functions
    // libxml2 calls back.
    static thread_local SelectionBounds* active;

private:
    void measure() {
        if (measured_) return;
        measured_ = true;
        const DocumentProfile profile = profile_ ? *profile_ : profileOf(ctx_->doc);
        const uint64_t nodes = profile.nodes, namespaces = profile.namespaces, text = profile.text;
        nodes_ = kSelectionNodesPerNode * nodes + kSelectionNodesAtLeast;
        namespacesOver_ = namespaces > nodes_;
        uint64_t operations = kOperationsPerNode * (nodes + std::min(namespaces, nodes_)) + kOperationsAtLeast;
        // Each namespace node libxml2 collects costs an operation: where they
        // are too many to collect, the operations bound them too.
        if (namespacesOver_ && namespaceAxis_) operations = std::min(operations, nodes_);
        operations_ = static_cast<unsigned long>(std::min<uint64_t>(operations, ULONG_MAX));
        // Conversions are charged the nodes they walk as well as the text.
        const uint64_t walked = text + kStringBytesPerNodeWalked * nodes;
        stringsLeft_ = kStringBytesPerTextByte * walked + kStringBytesAtLeast;
        longestString_ = kStringResultPerTextByte * walked + kStringBytesAtLeast;
    }

    xmlXPathContextPtr ctx_;
    bool namespaceAxis_;
    const DocumentProfile* profile_;
    bool measured_ = false;
    uint64_t nodes_ = 0;
    bool namespacesOver_ = false;
    unsigned long operations_ = 0;
    uint64_t stringsLeft_ = 0;
    uint64_t longestString_ = 0;
    bool stringsRefused_ = false;
    std::vector<Step> steps_;
};

// Whether libxml2 stopped an evaluation at its operation limit (it then
// leaves the count at the limit).
inline bool pastOperations(xmlXPathContextPtr ctx) { return ctx->opLimit && ctx->opCount >= ctx->opLimit; }

enum StepAxis {
    AxisChild, AxisAttribute, AxisNamespace, AxisSelf, AxisParent, AxisAncestor, AxisAncestorOrSelf,
    AxisDescendant, AxisDescendantOrSelf, AxisFollowing, AxisFollowingSibling, AxisPreceding,
    AxisPrecedingSibling
};

// Stops the evaluation that called a function of ours: libxml2 gives up on
// the error, and the selection is refused when it sees the bounds passed.
void stopEvaluation(xmlXPathParserContextPtr ctxt);

}  // namespace marten_xml::xpath
