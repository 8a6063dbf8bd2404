// The functions a rewritten expression calls: unions, comparisons and steps merged through hashing.
#include "set_functions.h"

#include <libxml/xmlerror.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "charged_functions.h"
#include "node_key_set.h"
#include "rewriter.h"
#include "selection_bounds.h"
#include "tree_walk.h"
#include "xpath_selection.h"

namespace marten_xml::xpath {

void uniteFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 2) {
        xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
        return;
    }
    XPathObject right(valuePop(ctxt));
    XPathObject left(valuePop(ctxt));
    if (!left || !right || left->type != XPATH_NODESET || right->type != XPATH_NODESET) {
        xmlXPathErr(ctxt, XPATH_INVALID_TYPE);
        return;
    }
    xmlNodeSetPtr a = left->nodesetval;
    xmlNodeSetPtr b = right->nodesetval;
    if (hasEmptySlot(left.get()) || hasEmptySlot(right.get())) {
        xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
        return;
    }
    const uint64_t sizes = static_cast<uint64_t>(a ? a->nodeNr : 0) + static_cast<uint64_t>(b ? b->nodeNr : 0);
    // Charged as libxml2 charges its own unions.
    xmlXPathContextPtr ctx = ctxt->context;
    if (ctx->opLimit && (sizes > ctx->opLimit || ctx->opCount > ctx->opLimit - sizes)) {
        ctx->opCount = ctx->opLimit;
        xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
        return;
    }
    if (ctx->opLimit) ctx->opCount += sizes;
    if (b && b->nodeNr) {
        if (!a) a = left->nodesetval = xmlXPathNodeSetCreate(nullptr);
        if (!a || sizes > static_cast<uint64_t>(INT_MAX)) {
            xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
            return;
        }
        if (sizes > static_cast<uint64_t>(a->nodeMax)) {
            auto* tab = static_cast<xmlNodePtr*>(xmlRealloc(a->nodeTab, static_cast<size_t>(sizes) * sizeof(xmlNodePtr)));
            if (!tab) {
                xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
                return;
            }
            a->nodeTab = tab;
            a->nodeMax = static_cast<int>(sizes);
        }
        // The left set's nodes, then the right one's new nodes, as libxml2
        // merges; the right set's nodes move over (its namespace nodes are
        // copies it owns), and a duplicate namespace node is freed.
        NodeKeySet seen;
        seen.reserve(static_cast<size_t>(sizes));
        for (int i = 0; i < a->nodeNr; ++i) seen.insert(a->nodeTab[i]);
        for (int i = 0; i < b->nodeNr; ++i) {
            xmlNodePtr n = b->nodeTab[i];
            if (seen.insert(n)) a->nodeTab[a->nodeNr++] = n;
            else if (n->type == XML_NAMESPACE_DECL) xmlXPathNodeSetFreeNs(reinterpret_cast<xmlNsPtr>(n));
        }
        b->nodeNr = 0;
    }
    valuePush(ctxt, left.release());
}

bool isNodeSet(const xmlXPathObject* o) { return o->type == XPATH_NODESET || o->type == XPATH_XSLT_TREE; }

// `compiled` evaluated with `node` as the only context node; the context is as it was afterwards.
static XPathObject evalAtNode(xmlXPathContextPtr ctx, xmlXPathCompExprPtr compiled, xmlNodePtr node)
{
    xmlNodePtr savedNode = ctx->node;
    xmlDocPtr savedDoc = ctx->doc;
    const int savedSize = ctx->contextSize, savedPosition = ctx->proximityPosition;
    ctx->node = node;
    ctx->contextSize = 1;
    ctx->proximityPosition = 1;
    XPathObject result(xmlXPathCompiledEval(compiled, ctx));
    ctx->node = savedNode;
    ctx->doc = savedDoc;
    ctx->contextSize = savedSize;
    ctx->proximityPosition = savedPosition;
    return result;
}

bool compareSets(const std::string& op, xmlNodeSetPtr a, xmlNodeSetPtr b) {
    const int na = a ? a->nodeNr : 0, nb = b ? b->nodeNr : 0;
    if (!na || !nb) return false;
    auto text = [](xmlNodePtr n) {
        xmlChar* v = xmlXPathCastNodeToString(n);
        std::string out = v ? chars(v) : "";
        xmlFree(v);
        return out;
    };
    if (op == "=") {
        std::unordered_set<std::string> right;
        for (int i = 0; i < nb; ++i) right.insert(text(b->nodeTab[i]));
        for (int i = 0; i < na; ++i)
            if (right.count(text(a->nodeTab[i]))) return true;
        return false;
    }
    if (op == "!=") {
        // Some pair differs unless every value of both sets is one and the same.
        const std::string first = text(a->nodeTab[0]);
        for (int i = 1; i < na; ++i)
            if (text(a->nodeTab[i]) != first) return true;
        for (int i = 0; i < nb; ++i)
            if (text(b->nodeTab[i]) != first) return true;
        return false;
    }
    // Some pair of numbers (NaN compares with nothing) stands in the order.
    auto range = [](xmlNodeSetPtr s, double& low, double& high) {
        bool any = false;
        for (int i = 0; i < s->nodeNr; ++i) {
            double v = xmlXPathCastNodeToNumber(s->nodeTab[i]);
            if (std::isnan(v)) continue;
            low = any ? std::min(low, v) : v;
            high = any ? std::max(high, v) : v;
            any = true;
        }
        return any;
    };
    double aLow = 0, aHigh = 0, bLow = 0, bHigh = 0;
    if (!range(a, aLow, aHigh) || !range(b, bLow, bHigh)) return false;
    if (op == "<") return aLow < bHigh;
    if (op == "<=") return aLow <= bHigh;
    if (op == ">") return aHigh > bLow;
    return aHigh >= bLow;
}

void compareFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 3) {
        xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
        return;
    }
    XPathObject right(valuePop(ctxt));
    XPathObject left(valuePop(ctxt));
    xmlChar* opText = xmlXPathPopString(ctxt);
    const std::string op = opText ? chars(opText) : "";
    xmlFree(opText);
    if (!left || !right || ctxt->error) {
        if (!ctxt->error) xmlXPathErr(ctxt, XPATH_INVALID_OPERAND);
        return;
    }
    const bool leftSet = isNodeSet(left.get()), rightSet = isNodeSet(right.get());
    // Every node of a set compared with anything but a boolean is converted.
    if (SelectionBounds* bounds = SelectionBounds::active) {
        const uint64_t limit = bounds->stringsLeft();
        uint64_t bytes = 16;
        for (const auto* pair : {&left, &right}) {
            const xmlXPathObject* o = pair->get();
            const xmlXPathObject* other = pair == &left ? right.get() : left.get();
            if (!isNodeSet(o) || !o->nodesetval || other->type == XPATH_BOOLEAN) continue;
            for (int i = 0; i < o->nodesetval->nodeNr && bytes <= limit; ++i)
                bytes += 16 + stringValueLength(o->nodesetval->nodeTab[i], limit - bytes);
        }
        if (!bounds->chargeStrings(bytes)) return stopEvaluation(ctxt);
    }
    int result = 0;
    if (leftSet && rightSet) {
        result = compareSets(op, left->nodesetval, right->nodesetval) ? 1 : 0;
    } else {
        valuePush(ctxt, left.release());
        valuePush(ctxt, right.release());
        if (op == "=") result = xmlXPathEqualValues(ctxt);
        else if (op == "!=") result = xmlXPathNotEqualValues(ctxt);
        else if (op == "<") result = xmlXPathCompareValues(ctxt, 1, 1);
        else if (op == "<=") result = xmlXPathCompareValues(ctxt, 1, 0);
        else if (op == ">") result = xmlXPathCompareValues(ctxt, 0, 1);
        else result = xmlXPathCompareValues(ctxt, 0, 0);
        if (ctxt->error) return;
    }
    valuePush(ctxt, xmlXPathNewBoolean(result));
}

bool isTreeNode(xmlNodePtr n) {
    return n->type == XML_ELEMENT_NODE || n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE ||
           n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE || n->type == XML_ENTITY_REF_NODE;
}

bool isAncestor(xmlNodePtr ancestor, xmlNodePtr n) {
    for (xmlNodePtr p = n->parent; p; p = p->parent)
        if (p == ancestor) return true;
    return false;
}

// The nodes (in document order) the step is evaluated from.
std::vector<xmlNodePtr> stepContexts(const SelectionBounds::Step& step, xmlNodeSetPtr set) {
    std::vector<xmlNodePtr> nodes(set->nodeTab, set->nodeTab + set->nodeNr);
    bool tree = step.positionFree;
    for (size_t i = 0; tree && i < nodes.size(); ++i) tree = isTreeNode(nodes[i]);
    if (!tree || nodes.size() < 2) return nodes;
    switch (step.axis) {
        case AxisFollowing:
            // Every following node of a later one follows the first one to end.
            for (size_t i = 0; i + 1 < nodes.size(); ++i)
                if (!isAncestor(nodes[i], nodes[i + 1])) return {nodes[i]};
            return {nodes.back()};
        case AxisPreceding:
            return {nodes.back()};
        case AxisFollowingSibling:
        case AxisPrecedingSibling: {
            PairTable parents;
            std::vector<xmlNodePtr> out;
            if (step.axis == AxisFollowingSibling) {
                for (xmlNodePtr n : nodes)
                    if (parents.insert(reinterpret_cast<uintptr_t>(n->parent), 0)) out.push_back(n);
            } else {
                for (size_t i = nodes.size(); i-- > 0;)
                    if (parents.insert(reinterpret_cast<uintptr_t>(nodes[i]->parent), 0)) out.push_back(nodes[i]);
            }
            return out;
        }
        case AxisDescendant:
        case AxisDescendantOrSelf: {
            // Those inside another one find nothing it does not.
            PairTable members;
            for (xmlNodePtr n : nodes) members.insert(reinterpret_cast<uintptr_t>(n), 0);
            std::vector<xmlNodePtr> out;
            for (xmlNodePtr n : nodes) {
                bool inside = false;
                for (xmlNodePtr p = n->parent; p && !inside; p = p->parent)
                    inside = members.find(reinterpret_cast<uintptr_t>(p), 0) != nullptr;
                if (!inside) out.push_back(n);
            }
            return out;
        }
        default:
            return nodes;
    }
}

// Whether the node passes a step's node test and predicates.
bool passesSelf(xmlXPathContextPtr ctx, SelectionBounds::Step& step, xmlNodePtr n, bool& failed) {
    if (step.self == "self::node()") return true;
    if (!step.selfCompiled)
        step.selfCompiled = xmlXPathCtxtCompile(ctx, reinterpret_cast<const xmlChar*>(step.self.c_str()));
    if (!step.selfCompiled) {
        failed = true;
        return false;
    }
    XPathObject r = evalAtNode(ctx, step.selfCompiled, n);
    if (!r || pastOperations(ctx)) {
        failed = true;
        return false;
    }
    return r->type == XPATH_NODESET && r->nodesetval && r->nodesetval->nodeNr > 0;
}

// The preceding nodes (or preceding siblings) of the contexts that pass the
// step, in document order, walked from the start (or the parent's first
// child) to each context, ancestors left out.
bool walkPreceding(xmlXPathParserContextPtr ctxt, SelectionBounds::Step& step,
                   const std::vector<xmlNodePtr>& contexts, xmlNodeSetPtr out) {
    xmlXPathContextPtr ctx = ctxt->context;
    SelectionBounds* bounds = SelectionBounds::active;
    bool failed = false;
    auto add = [&](xmlNodePtr n) {
        if (!isTreeNode(n) || !passesSelf(ctx, step, n, failed)) return !failed;
        if (ctx->opLimit) ++ctx->opCount;
        return xmlXPathNodeSetAddUnique(out, n) == 0 && bounds->admits(static_cast<uint64_t>(out->nodeNr));
    };
    if (step.axis == AxisPrecedingSibling) {
        for (xmlNodePtr c : contexts) {
            if (!c->parent) continue;
            for (xmlNodePtr n = c->parent->children; n && n != c; n = n->next)
                if (!add(n)) return false;
        }
        if (out->nodeNr > 1) xmlXPathNodeSetSort(out);
        return true;
    }
    // Preceding: of the last context, every node that ends before it starts.
    xmlNodePtr last = contexts.back();
    PairTable ancestors;
    for (xmlNodePtr p = last->parent; p; p = p->parent) ancestors.insert(reinterpret_cast<uintptr_t>(p), 0);
    bool ok = true;
    xmlwalk::walkBelow(
        reinterpret_cast<xmlNodePtr>(last->doc),
        [&](xmlNodePtr cur) {
            if (cur == last) return false;
            const bool ancestor = ancestors.find(reinterpret_cast<uintptr_t>(cur), 0) != nullptr;
            if (!ancestor && !add(cur)) return ok = false;
            return true;
        },
        [] {});
    return ok;
}

// The ancestors (or-self) of the contexts that pass the step: walked up
// from each context no further than the first node an earlier walk reached,
// whose ancestors it reached too, so that every node is looked at once
// however large the set (libxml2 walks to the root from every node).
bool walkAncestors(xmlXPathParserContextPtr ctxt, SelectionBounds::Step& step,
                   const std::vector<xmlNodePtr>& contexts, xmlNodeSetPtr out) {
    xmlXPathContextPtr ctx = ctxt->context;
    SelectionBounds* bounds = SelectionBounds::active;
    PairTable seen;
    bool failed = false;
    for (xmlNodePtr c : contexts) {
        for (xmlNodePtr n = step.axis == AxisAncestorOrSelf ? c : c->parent; n; n = n->parent) {
            if (!seen.insert(reinterpret_cast<uintptr_t>(n), 0)) break;
            if (ctx->opLimit && ++ctx->opCount >= ctx->opLimit) return false;
            if (passesSelf(ctx, step, n, failed)) {
                if (xmlXPathNodeSetAddUnique(out, n) != 0 || !bounds->admits(static_cast<uint64_t>(out->nodeNr)))
                    return false;
            }
            if (failed) return false;
        }
    }
    if (out->nodeNr > 1) xmlXPathNodeSetSort(out);
    return true;
}

// Ends a step that could not be finished. Past the bounds the evaluation
// stops, and the selection is refused for its work; anything else is an
// error of the expression itself (a predicate whose value libxml2 cannot
// use, such as count() of a number), which fails it as libxml2 fails it.
void endFailedStep(xmlXPathParserContextPtr ctxt, xmlNodeSetPtr out) {
    SelectionBounds* bounds = SelectionBounds::active;
    const bool pastBounds = pastOperations(ctxt->context) ||
                            (bounds && (bounds->stringsRefused() ||
                                        !bounds->admits(static_cast<uint64_t>(out ? out->nodeNr : 0))));
    if (pastBounds) return stopEvaluation(ctxt);
    // The error the failed evaluation left, in libxml2's numbering of XPath
    // errors, or a type error.
    const int code = ctxt->context->lastError.code - XML_XPATH_EXPRESSION_OK;
    xmlXPathErr(ctxt, code > XPATH_EXPRESSION_OK && code <= XPATH_FORBID_VARIABLE_ERROR ? code : XPATH_INVALID_TYPE);
}

void stepFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 2) {
        xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
        return;
    }
    SelectionBounds* bounds = SelectionBounds::active;
    const double number = xmlXPathPopNumber(ctxt);
    XPathObject from(valuePop(ctxt));
    if (ctxt->error) return;
    if (!bounds || !from || !isNodeSet(from.get()) || !(number >= 0) ||
        number >= static_cast<double>(bounds->steps().size())) {
        xmlXPathErr(ctxt, XPATH_INVALID_OPERAND);
        return;
    }
    SelectionBounds::Step& step = bounds->steps()[static_cast<size_t>(number)];
    xmlXPathContextPtr ctx = ctxt->context;
    if (!step.compiled) step.compiled = xmlXPathCtxtCompile(ctx, reinterpret_cast<const xmlChar*>(step.text.c_str()));
    if (!step.compiled) {
        xmlXPathErr(ctxt, XPATH_EXPR_ERROR);
        return;
    }
    XPathObject out(xmlXPathWrapNodeSet(xmlXPathNodeSetCreate(nullptr)));
    if (!out || !out->nodesetval) {
        xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
        return;
    }
    xmlNodeSetPtr set = from->nodesetval;
    if (!set || set->nodeNr == 0) {
        valuePush(ctxt, out.release());
        return;
    }
    if (set->nodeNr > 1) xmlXPathNodeSetSort(set);
    const std::vector<xmlNodePtr> contexts = stepContexts(step, set);
    const bool ancestors = step.positionFree && (step.axis == AxisAncestor || step.axis == AxisAncestorOrSelf);
    if (walkedHere(step.axis, step.positionFree) || ancestors) {
        bool tree = true;
        for (xmlNodePtr c : contexts) tree = tree && isTreeNode(c);
        if (tree) {
            const bool walked = ancestors ? walkAncestors(ctxt, step, contexts, out->nodesetval)
                                          : walkPreceding(ctxt, step, contexts, out->nodesetval);
            if (!walked) return endFailedStep(ctxt, out->nodesetval);
            valuePush(ctxt, out.release());
            return;
        }
    }
    NodeKeySet seen;
    xmlNodeSetPtr merged = out->nodesetval;
    bool failed = false;
    for (xmlNodePtr c : contexts) {
        XPathObject part = evalAtNode(ctx, step.compiled, c);
        if (!part || !isNodeSet(part.get()) || pastOperations(ctx)) {
            failed = true;
            break;
        }
        if (hasEmptySlot(part.get())) {
            xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
            return;
        }
        xmlNodeSetPtr nodes = part->nodesetval;
        for (int i = 0; nodes && i < nodes->nodeNr; ++i) {
            xmlNodePtr n = nodes->nodeTab[i];
            nodes->nodeTab[i] = nullptr;
            if (contexts.size() > 1 && !seen.insert(n)) {
                if (n->type == XML_NAMESPACE_DECL) xmlXPathNodeSetFreeNs(reinterpret_cast<xmlNsPtr>(n));
                continue;
            }
            // The node moves over: a namespace node is a copy its set owned.
            if (merged->nodeNr == merged->nodeMax) {
                int max = merged->nodeMax ? merged->nodeMax * 2 : 64;
                auto* tab = static_cast<xmlNodePtr*>(
                    xmlRealloc(merged->nodeTab, static_cast<size_t>(max) * sizeof(xmlNodePtr)));
                if (!tab) {
                    if (n->type == XML_NAMESPACE_DECL) xmlXPathNodeSetFreeNs(reinterpret_cast<xmlNsPtr>(n));
                    return xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
                }
                merged->nodeTab = tab;
                merged->nodeMax = max;
            }
            merged->nodeTab[merged->nodeNr++] = n;
        }
        if (nodes) nodes->nodeNr = 0;
        if (failed) break;
        if (!bounds->admits(static_cast<uint64_t>(merged->nodeNr))) {
            failed = true;
            break;
        }
    }
    if (failed) return endFailedStep(ctxt, merged);
    if (merged->nodeNr > 1) xmlXPathNodeSetSort(merged);
    valuePush(ctxt, out.release());
}

}  // namespace marten_xml::xpath
