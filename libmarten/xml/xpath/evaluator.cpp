// Evaluating a selection in this process: unions merged by hashing, predicates judged natively, libxml2 for the rest.
#include "evaluator.h"
#include "xpath_selection.h"

#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <string>
#include <vector>

#include "charged_functions.h"
#include "expression_reader.h"
#include "node_predicate.h"
#include "rewriter.h"
#include "selection_bounds.h"
#include "selection_common.h"
#include "set_functions.h"
#include "tree_walk.h"

// Why: libxml2 2.9 forms a union by testing each node of the right operand
// against every node of the left one, so the usual way of selecting a
// document or an element with its content, a union of the nodes, attributes
// and namespace nodes, takes time quadratic in the document size. Each
// branch alone is linear. Here the expression's top-level structure is read
// with a small XPath tokenizer; union branches are evaluated by libxml2 one
// at a time and merged through NodeKeySet, and predicates that filter such a
// union are handed back to libxml2 over the merged set bound to a variable.
// Anything else (and anything unusual) is libxml2's own evaluation.

namespace marten_xml::xpath {

// Puts a node set in document order with one walk over the document: each
// node, an element's namespace nodes (in the order the set has them), its
// attributes, then its children. A set the walk does not account for is
// left to libxml2's sort.
void arrangeInDocumentOrder(xmlDocPtr doc, xmlNodeSetPtr set) {
    if (!set || set->nodeNr < 2) return;
    PairTable members;
    members.reserve(static_cast<size_t>(set->nodeNr));
    // Namespace nodes grouped by element, each group in the set's order.
    std::vector<xmlNodePtr> namespaces;
    for (int i = 0; i < set->nodeNr; ++i) {
        xmlNodePtr n = set->nodeTab[i];
        if (n->type == XML_NAMESPACE_DECL && reinterpret_cast<xmlNsPtr>(n)->next)
            namespaces.push_back(n);
        else
            members.insert(reinterpret_cast<uintptr_t>(n), 0);
    }
    auto ownerOf = [](xmlNodePtr n) { return reinterpret_cast<uintptr_t>(reinterpret_cast<xmlNsPtr>(n)->next); };
    std::stable_sort(namespaces.begin(), namespaces.end(),
                     [&](xmlNodePtr x, xmlNodePtr y) { return ownerOf(x) < ownerOf(y); });
    PairTable groups;  // element -> index of its first namespace node
    for (size_t i = 0; i < namespaces.size(); ++i) groups.insert(ownerOf(namespaces[i]), 1, static_cast<uint32_t>(i));

    std::vector<xmlNodePtr> ordered;
    ordered.reserve(static_cast<size_t>(set->nodeNr));
    auto visit = [&](xmlNodePtr n) {
        if (members.find(reinterpret_cast<uintptr_t>(n), 0)) ordered.push_back(n);
        if (n->type != XML_ELEMENT_NODE) return;
        if (uint32_t* first = groups.find(reinterpret_cast<uintptr_t>(n), 1)) {
            for (size_t i = *first; i < namespaces.size() && ownerOf(namespaces[i]) == reinterpret_cast<uintptr_t>(n); ++i)
                ordered.push_back(namespaces[i]);
        }
        for (xmlAttrPtr a = n->properties; a; a = a->next)
            if (members.find(reinterpret_cast<uintptr_t>(a), 0)) ordered.push_back(reinterpret_cast<xmlNodePtr>(a));
    };
    xmlwalk::walkDocument(
        doc,
        [&](xmlNodePtr n) {
            visit(n);
            return true;
        },
        [] {});
    if (ordered.size() != static_cast<size_t>(set->nodeNr)) {
        xmlXPathNodeSetSort(set);
        return;
    }
    std::copy(ordered.begin(), ordered.end(), set->nodeTab);
}

class Evaluator {
public:
    Evaluator(xmlXPathContextPtr ctx, const std::string& text, const std::vector<Token>& tokens,
              SelectionBounds& bounds)
        : ctx_(ctx), text_(text), tokens_(tokens), bounds_(bounds) {}

    // Whether an evaluation was given up for passing the bounds.
    bool refused() const { return refused_; }
    // Whether libxml2 could not make a node of a set (it left the slot empty).
    bool copyFailed() const { return copyFailed_; }

    // A set the bounds admit; else refuses.
    bool admit(const XPathObject& o) {
        if (o && o->type == XPATH_NODESET && o->nodesetval &&
            !bounds_.admits(static_cast<uint64_t>(o->nodesetval->nodeNr)))
            refused_ = true;
        return !refused_;
    }

    // Null when libxml2 should evaluate the whole expression instead.
    // `part`: the tokens are a branch of a union or the operand of a filter,
    // which libxml2 evaluates as a part of a larger expression: its
    // evaluation of a whole expression differs on some paths ("/.//." alone
    // selects the document node only, inside parentheses every node), so a
    // part is evaluated in parentheses.
    XPathObject evaluate(size_t from, size_t to, bool part = false) {
        if (refused_) return nullptr;
        Shape shape = shapeOf(tokens_, from, to);
        switch (shape.kind) {
            case Shape::Union:
                return unite(shape.branches);
            case Shape::Filter:
                return filter(shape, to);
            case Shape::Plain:
                break;
        }
        if (isEveryNamespaceNode(from, to)) return everyNamespaceNode();
        const std::string text = rewritten(text_, tokens_, from, to, bounds_);
        return direct(part ? "(" + text + ")" : text);
    }

private:
    // "//namespace::*" or "//namespace::node()": the namespace nodes of
    // every element. libxml2 asks the tree for each element's list of
    // namespaces in scope, walking up to the root every time; one walk down
    // that carries the list along gives the same nodes.
    bool isEveryNamespaceNode(size_t from, size_t to) const {
        auto is = [&](size_t i, Tok kind, const char* text) {
            return i < to && tokens_[i].kind == kind &&
                   text_.compare(tokens_[i].begin, tokens_[i].end - tokens_[i].begin, text) == 0;
        };
        if (!is(from, Tok::Slash, "//") || !is(from + 1, Tok::Other, "namespace") || !is(from + 2, Tok::Axis, "::"))
            return false;
        if (from + 4 == to && is(from + 3, Tok::Other, "*")) return true;
        return from + 6 == to && is(from + 3, Tok::Other, "node") && is(from + 4, Tok::Open, "(") &&
               is(from + 5, Tok::Close, ")");
    }

    XPathObject everyNamespaceNode() {
        if (bounds_.namespacesOver()) {
            refused_ = true;
            return nullptr;
        }
        XPathObject out(xmlXPathWrapNodeSet(xmlXPathNodeSetCreate(nullptr)));
        if (!out || !out->nodesetval || !doc_) return nullptr;
        // scopes[d]: the namespaces in scope on the open element at depth d,
        // nearest declaration first, one per prefix (libxml2's xmlGetNsList).
        std::vector<std::vector<xmlNsPtr>> scopes;
        const std::vector<xmlNsPtr> kNoScope;
        const bool whole = xmlwalk::walkTree(
            doc_->children,
            [&](xmlNodePtr cur) {
                if (cur->type != XML_ELEMENT_NODE) return true;
                std::vector<xmlNsPtr> scope = scopeOf(cur, scopes.empty() ? kNoScope : scopes.back());
                if (!addNamespaceNodes(out->nodesetval, cur, scope)) return false;
                if (cur->children) scopes.push_back(std::move(scope));
                return true;
            },
            [&] { scopes.pop_back(); });
        if (!whole) return nullptr;
        return out;
    }

    static bool declares(const std::vector<xmlNsPtr>& scope, size_t count, const xmlChar* prefix) {
        for (size_t i = 0; i < count; ++i)
            if (scope[i]->prefix == prefix || xmlStrEqual(scope[i]->prefix, prefix)) return true;
        return false;
    }

    // The namespace nodes of one element as libxml2's namespace axis gives
    // them: the xml namespace, then the scope from the farthest declaration
    // in; a prefix already given (a declared "xml") is not repeated. Each is
    // a copy made as libxml2 makes them, owned by the set.
    bool addNamespaceNodes(xmlNodeSetPtr set, xmlNodePtr element, const std::vector<xmlNsPtr>& scope) {
        static const xmlChar kXmlPrefix[] = "xml";
        if (!addNamespaceCopy(set, element, XML_XML_NAMESPACE, kXmlPrefix)) return false;
        for (size_t i = scope.size(); i-- > 0;) {
            if (xmlStrEqual(scope[i]->prefix, kXmlPrefix)) continue;
            if (!addNamespaceCopy(set, element, scope[i]->href, scope[i]->prefix)) return false;
        }
        return true;
    }

    bool addNamespaceCopy(xmlNodeSetPtr set, xmlNodePtr element, const xmlChar* href, const xmlChar* prefix) {
        // A copy carries its URI: a long one in scope on many elements makes
        // gigabytes, charged as the strings a selection makes.
        if (!bounds_.chargeStrings((href ? xmlStrlen(href) : 0) + (prefix ? xmlStrlen(prefix) : 0))) {
            refused_ = true;
            return false;
        }
        auto* ns = static_cast<xmlNsPtr>(xmlMalloc(sizeof(xmlNs)));
        if (!ns) return false;
        memset(ns, 0, sizeof(xmlNs));
        ns->type = XML_NAMESPACE_DECL;
        if (href) ns->href = xmlStrdup(href);
        if (prefix) ns->prefix = xmlStrdup(prefix);
        ns->next = reinterpret_cast<xmlNsPtr>(element);
        if ((href && !ns->href) || (prefix && !ns->prefix) || !append(set, reinterpret_cast<xmlNodePtr>(ns))) {
            xmlXPathNodeSetFreeNs(ns);
            return false;
        }
        return true;
    }

    // Adds a node to a set without copying it: the set takes it over.
    bool append(xmlNodeSetPtr set, xmlNodePtr n) {
        if (!bounds_.admits(++built_)) {
            refused_ = true;
            return false;
        }
        if (set->nodeNr == set->nodeMax) {
            int max = set->nodeMax ? set->nodeMax * 2 : 64;
            auto* tab = static_cast<xmlNodePtr*>(xmlRealloc(set->nodeTab, static_cast<size_t>(max) * sizeof(xmlNodePtr)));
            if (!tab) return false;
            set->nodeTab = tab;
            set->nodeMax = max;
        }
        set->nodeTab[set->nodeNr++] = n;
        return true;
    }

    XPathObject direct(const std::string& expression) {
        Comp comp(xmlXPathCtxtCompile(ctx_, xchars(expression.c_str())));
        if (!comp) return nullptr;
        bounds_.beforeLibxml2();
        XPathObject out(xmlXPathCompiledEval(comp.get(), ctx_));
        // Each evaluation starts from the caller's context, whatever the one
        // before left in it.
        restore();
        if (pastOperations(ctx_)) refused_ = true;
        if (hasEmptySlot(out.get())) {
            copyFailed_ = refused_ = true;
            return nullptr;
        }
        if (!admit(out)) return nullptr;
        return out;
    }

    void restore() {
        ctx_->node = node_;
        ctx_->doc = doc_;
        ctx_->contextSize = contextSize_;
        ctx_->proximityPosition = proximityPosition_;
    }

    // Nodes of different kinds are never equal, and a branch holds no
    // duplicates: only kinds that two branches both hold need a check.
    enum Kind { NamespaceKind, AttributeKind, OtherKind, KindCount };
    static Kind kindOf(xmlNodePtr n) {
        return n->type == XML_NAMESPACE_DECL ? NamespaceKind
             : n->type == XML_ATTRIBUTE_NODE ? AttributeKind : OtherKind;
    }

    XPathObject unite(const std::vector<std::pair<size_t, size_t>>& branches) {
        std::vector<XPathObject> parts;
        size_t total = 0;
        int holders[KindCount] = {0, 0, 0};
        for (const auto& b : branches) {
            XPathObject part = evaluate(b.first, b.second, true);
            if (!part || part->type != XPATH_NODESET) return nullptr;
            xmlNodeSetPtr set = part->nodesetval;
            bool has[KindCount] = {false, false, false};
            for (int i = 0; set && i < set->nodeNr; ++i) has[kindOf(set->nodeTab[i])] = true;
            for (int k = 0; k < KindCount; ++k) holders[k] += has[k] ? 1 : 0;
            total += set ? static_cast<size_t>(set->nodeNr) : 0;
            parts.push_back(std::move(part));
        }
        if (!bounds_.admits(total)) refused_ = true;
        if (refused_ || total > static_cast<size_t>(INT_MAX)) return nullptr;
        XPathObject merged(xmlXPathWrapNodeSet(xmlXPathNodeSetCreate(nullptr)));
        if (!merged || !merged->nodesetval) return nullptr;
        xmlNodeSetPtr out = merged->nodesetval;
        if (total) {
            out->nodeTab = static_cast<xmlNodePtr*>(xmlMalloc(total * sizeof(xmlNodePtr)));
            if (!out->nodeTab) return nullptr;
            out->nodeMax = static_cast<int>(total);
        }
        NodeKeySet seen;
        for (auto& part : parts) {
            xmlNodeSetPtr set = part->nodesetval;
            if (!set) continue;
            // Left operand's nodes first, then the right one's new nodes, as
            // libxml2 merges. The nodes move into the merged set: namespace
            // nodes (copies owned by their set) are not copied again, and a
            // duplicate one is freed here.
            for (int i = 0; i < set->nodeNr; ++i) {
                xmlNodePtr n = set->nodeTab[i];
                set->nodeTab[i] = nullptr;
                if (holders[kindOf(n)] > 1 && !seen.insert(n)) {
                    if (n->type == XML_NAMESPACE_DECL) xmlXPathNodeSetFreeNs(reinterpret_cast<xmlNsPtr>(n));
                    continue;
                }
                out->nodeTab[out->nodeNr++] = n;
            }
            set->nodeNr = 0;
        }
        return merged;
    }

    XPathObject filter(const Shape& shape, size_t to) {
        Predicates predicates;
        const bool ours = shape.predicatesFrom != to && parsePredicates(shape.predicatesFrom, to, predicates);
        if (ours) {
            if (XPathObject subtrees = everyNodeOfSubtrees(shape, predicates)) return subtrees;
        }
        XPathObject inner = evaluate(shape.innerFrom, shape.innerTo, true);
        if (!inner || inner->type != XPATH_NODESET) return nullptr;
        if (shape.predicatesFrom == to) return inner;
        if (ours) {
            std::vector<NodePredicate*> all;
            for (auto& p : predicates) all.push_back(p.get());
            applyPredicates(inner->nodesetval, all);
            return inner;
        }
        // Positions are document order; a set filtered only by predicates
        // that ignore them keeps the union's order.
        bool ordered = true;
        for (size_t i = shape.predicatesFrom; i < to;) {
            size_t close = closing(tokens_, i, to);
            ordered = ordered && positionFree(text_, tokens_, i + 1, close);
            i = close + 1;
        }
        if (!ordered) {
            // libxml2 orders namespace nodes by a comparison of its own, not
            // by document order: positions over them are its evaluation's.
            xmlNodeSetPtr set = inner->nodesetval;
            for (int i = 0; set && i < set->nodeNr; ++i)
                if (set->nodeTab[i]->type == XML_NAMESPACE_DECL) return nullptr;
            arrangeInDocumentOrder(doc_, set);
        }
        // libxml2 filters the value of a variable reference; a registered
        // variable would be copied on lookup, this one is handed over.
        pending_ = std::move(inner);
        xmlXPathVariableLookupFunc oldFunc = ctx_->varLookupFunc;
        void* oldData = ctx_->varLookupData;
        xmlXPathRegisterVariableLookup(ctx_, &Evaluator::lookup, this);
        std::string filters;
        if (!rewrittenPredicates(text_, tokens_, shape.predicatesFrom, to, bounds_, filters))
            filters = withUnionCalls(text_, tokens_, shape.predicatesFrom, to);
        XPathObject out = direct("$" + std::string(kVariable) + filters);
        ctx_->varLookupFunc = oldFunc;
        ctx_->varLookupData = oldData;
        pending_.reset();
        return out;
    }

    using Predicates = std::vector<std::unique_ptr<NodePredicate>>;

    // Each predicate in [from, to) as one judged here; false when one is not.
    bool parsePredicates(size_t from, size_t to, Predicates& out) const {
        for (size_t i = from; i < to;) {
            size_t close = closing(tokens_, i, to);
            auto p = NodePredicate::parse(text_, tokens_, i + 1, close, ctx_);
            if (!p) return false;
            out.push_back(std::move(p));
            i = close + 1;
        }
        return true;
    }

    // Applies the predicates in place. Namespace nodes that are dropped are
    // copies the set owns, and are freed.
    static void applyPredicates(xmlNodeSetPtr set, const std::vector<NodePredicate*>& predicates) {
        if (!set || predicates.empty()) return;
        int kept = 0;
        for (int i = 0; i < set->nodeNr; ++i) {
            xmlNodePtr n = set->nodeTab[i];
            bool keep = true;
            for (const auto& p : predicates) keep = keep && p->holds(n);
            if (keep) {
                set->nodeTab[kept++] = n;
            } else if (n->type == XML_NAMESPACE_DECL) {
                xmlXPathNodeSetFreeNs(reinterpret_cast<xmlNsPtr>(n));
            }
        }
        set->nodeNr = kept;
    }

    // Every node, attribute and namespace node, filtered by predicates of
    // which at least one keeps whole subtrees and the others test node types
    // only: gathered from the subtrees kept, without forming the union over
    // the whole document (which for the namespace nodes alone makes a copy
    // of every namespace in scope on every element). The walk looks at the
    // other elements only to find those subtrees, and leaves out the subtrees
    // a not() takes away (the enveloped signature). Null when the selection
    // is not of that form, or the tree holds entity references (their
    // content is the library's to walk).
    XPathObject everyNodeOfSubtrees(const Shape& shape, Predicates& predicates) {
        if (!doc_ || entityReferencesRemain(doc_)) return nullptr;
        if (!isEveryNode(text_, tokens_, shape.innerFrom, shape.innerTo)) return nullptr;
        std::vector<NodePredicate*> subtrees, others;
        for (auto& p : predicates) {
            if (p->wholeSubtrees()) subtrees.push_back(p.get());
            else if (p->typesOnly()) others.push_back(p.get());
            else return nullptr;
        }
        if (subtrees.empty()) return nullptr;
        XPathObject out(xmlXPathWrapNodeSet(xmlXPathNodeSetCreate(nullptr)));
        if (!out || !out->nodesetval) return nullptr;
        // Per predicate, the conditions passed by the element or an
        // ancestor: the open elements' values, one row per depth.
        const size_t n = subtrees.size();
        std::vector<uint32_t> needed(n), excluded(n);
        bool exclusions = false;
        for (size_t p = 0; p < n; ++p) {
            needed[p] = subtrees[p]->neededBits();
            excluded[p] = subtrees[p]->excludedBits();
            exclusions = exclusions || excluded[p];
        }
        // 1: kept; 0: not yet; -1: never, nor anything inside.
        auto verdict = [&](const std::vector<uint32_t>& row) {
            int v = 1;
            for (size_t p = 0; p < n; ++p) {
                if (row[p] & excluded[p]) return -1;
                if ((row[p] & needed[p]) != needed[p]) v = 0;
            }
            return v;
        };
        xmlNodeSetPtr set = out->nodesetval;
        std::vector<uint32_t> row(n, 0);
        // Outside every element no condition is passed: the document node
        // and what lies beside the root are kept when nothing is needed.
        const bool outside = verdict(row) == 1;
        if (outside && !append(set, reinterpret_cast<xmlNodePtr>(doc_))) return nullptr;
        std::vector<uint32_t> passed;
        // Where a not() may take content away, each open element's verdict
        // and namespaces in scope, for the elements kept one by one.
        std::vector<char> keptOpen;
        std::vector<std::vector<xmlNsPtr>> scopes;
        const std::vector<xmlNsPtr> kNoScope;
        const bool whole = xmlwalk::walkTree(
            doc_->children,
            [&](xmlNodePtr cur) {
                if (cur->type != XML_ELEMENT_NODE) {
                    // The document type declaration is no node of the content.
                    const bool kept = keptOpen.empty() ? outside && cur->parent == reinterpret_cast<xmlNodePtr>(doc_)
                                                       : keptOpen.back() != 0;
                    if (kept && cur->type != XML_DTD_NODE && !append(set, cur)) return xmlwalk::Next::Stop;
                    return xmlwalk::Next::Descend;
                }
                for (size_t p = 0; p < n; ++p)
                    row[p] = (passed.empty() ? 0 : passed[passed.size() - n + p]) | subtrees[p]->passedBits(cur);
                const int v = verdict(row);
                if (v < 0) return xmlwalk::Next::Skip;
                if (!exclusions) {
                    if (v > 0) return addSubtree(set, cur) ? xmlwalk::Next::Skip : xmlwalk::Next::Stop;
                    if (cur->children) passed.insert(passed.end(), row.begin(), row.end());
                    return xmlwalk::Next::Descend;
                }
                std::vector<xmlNsPtr> scope = scopeOf(cur, scopes.empty() ? kNoScope : scopes.back());
                if (v > 0 && !addElement(set, cur, scope)) return xmlwalk::Next::Stop;
                if (cur->children) {
                    passed.insert(passed.end(), row.begin(), row.end());
                    keptOpen.push_back(v > 0);
                    scopes.push_back(std::move(scope));
                }
                return xmlwalk::Next::Descend;
            },
            [&] {
                passed.resize(passed.size() - n);
                if (exclusions) {
                    keptOpen.pop_back();
                    scopes.pop_back();
                }
            });
        if (!whole) return nullptr;
        applyPredicates(out->nodesetval, others);
        return out;
    }

    // The namespaces in scope on an element, given its parent's: its own
    // declarations (one per prefix), then the parent's that it does not
    // redeclare, as everyNamespaceNode carries them.
    static std::vector<xmlNsPtr> scopeOf(xmlNodePtr element, const std::vector<xmlNsPtr>& parent) {
        std::vector<xmlNsPtr> scope;
        for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next)
            if (!declares(scope, scope.size(), ns->prefix)) scope.push_back(ns);
        size_t own = scope.size();
        for (xmlNsPtr ns : parent)
            if (!declares(scope, own, ns->prefix)) scope.push_back(ns);
        return scope;
    }

    bool addElement(xmlNodeSetPtr set, xmlNodePtr element, const std::vector<xmlNsPtr>& scope) {
        if (!append(set, element) || !addNamespaceNodes(set, element, scope)) return false;
        for (xmlAttrPtr a = element->properties; a; a = a->next)
            if (!append(set, reinterpret_cast<xmlNodePtr>(a))) return false;
        return true;
    }

    // An element with everything in it, in document order.
    bool addSubtree(xmlNodeSetPtr set, xmlNodePtr apex) {
        std::vector<xmlNodePtr> chain;
        for (xmlNodePtr e = apex; e && e->type == XML_ELEMENT_NODE; e = e->parent) chain.push_back(e);
        std::vector<std::vector<xmlNsPtr>> scopes(1);
        for (size_t i = chain.size(); i-- > 0;) scopes[0] = scopeOf(chain[i], scopes[0]);
        if (!addElement(set, apex, scopes[0])) return false;
        return xmlwalk::walkBelow(
            apex,
            [&](xmlNodePtr cur) {
                if (cur->type != XML_ELEMENT_NODE) return append(set, cur);
                std::vector<xmlNsPtr> scope = scopeOf(cur, scopes.back());
                if (!addElement(set, cur, scope)) return false;
                if (cur->children) scopes.push_back(std::move(scope));
                return true;
            },
            [&] { scopes.pop_back(); });
    }

    static xmlXPathObjectPtr lookup(void* data, const xmlChar* name, const xmlChar* uri) {
        auto* self = static_cast<Evaluator*>(data);
        if (uri || !xmlStrEqual(name, xchars(kVariable))) return nullptr;
        return self->pending_.release();
    }

    static constexpr const char* kVariable = "selection";

    xmlXPathContextPtr ctx_;
    xmlNodePtr node_ = ctx_->node;
    xmlDocPtr doc_ = ctx_->doc;
    int contextSize_ = ctx_->contextSize;
    int proximityPosition_ = ctx_->proximityPosition;
    const std::string& text_;
    const std::vector<Token>& tokens_;
    XPathObject pending_;  // the value of $selection for the next lookup
    SelectionBounds& bounds_;
    uint64_t built_ = 0;  // nodes the sets built here took
    bool refused_ = false;
    bool copyFailed_ = false;
};

// Our functions, known to a context while a selection runs on it (libxml2's
// own string functions replaced by charged ones), and the selection's bounds
// known to them.
class FunctionScope {
public:
    FunctionScope(xmlXPathContextPtr ctx, SelectionBounds& bounds) : ctx_(ctx), outer_(SelectionBounds::active) {
        SelectionBounds::active = &bounds;
        xmlXPathRegisterFunc(ctx_, xchars(kUnionFunction), uniteFunction);
        xmlXPathRegisterFunc(ctx_, xchars(kCompareFunction), compareFunction);
        xmlXPathRegisterFunc(ctx_, xchars(kStepFunction), stepFunction);
        for (const auto& f : kChargedFunctions) replace(f.name, nullptr, f.ours);
        escapeUri_ = xmlXPathFunctionLookupNS(ctx_, xchars("escape-uri"), xchars(kEscapeUriNamespace));
        if (escapeUri_ == escapeUriFunction) escapeUri_ = libxml2EscapeUri.load();
        if (escapeUri_) {
            libxml2EscapeUri.store(escapeUri_);
            replace("escape-uri", kEscapeUriNamespace, escapeUriFunction);
        }
    }
    ~FunctionScope() {
        xmlXPathRegisterFunc(ctx_, xchars(kUnionFunction), nullptr);
        xmlXPathRegisterFunc(ctx_, xchars(kCompareFunction), nullptr);
        xmlXPathRegisterFunc(ctx_, xchars(kStepFunction), nullptr);
        for (const auto& f : kChargedFunctions) replace(f.name, nullptr, f.libxml2s);
        if (escapeUri_) replace("escape-uri", kEscapeUriNamespace, escapeUri_);
        SelectionBounds::active = outer_;
    }
    FunctionScope(const FunctionScope&) = delete;
    FunctionScope& operator=(const FunctionScope&) = delete;

private:
    // libxml2 adds a function only under a name not yet taken.
    void replace(const char* name, const char* uri, xmlXPathFunction f) {
        const xmlChar* ns = uri ? xchars(uri) : nullptr;
        xmlXPathRegisterFuncNS(ctx_, xchars(name), ns, nullptr);
        xmlXPathRegisterFuncNS(ctx_, xchars(name), ns, f);
    }

    xmlXPathContextPtr ctx_;
    SelectionBounds* outer_;
    xmlXPathFunction escapeUri_ = nullptr;
};

}  // namespace marten_xml::xpath

using namespace marten_xml::xpath;

namespace marten_xml::xpath {

XPathObject evaluateHere(xmlXPathContextPtr ctx, const std::string& expression, bool ordered,
                         const DocumentProfile* profile) {
    if (!ctx) return nullptr;
    if (expression.find('\0') != std::string::npos) refuseSelection(kNul);
    if (hasExponentNumber(expression)) refuseSelection(kExponent);
    SelectionBounds bounds(ctx, mentionsNamespaceAxis(expression), profile);
    xmlResetError(&ctx->lastError);
    xmlResetLastError();
    // A failed allocation inside libxml2 leaves a null result or an empty
    // slot; either is refused as such, not taken for an empty selection.
    auto check = [&](const XPathObject& out) {
        if (hasEmptySlot(out.get())) refuseSelection(kCopyFailed);
        const xmlError* last = xmlGetLastError();
        if (outOfMemory(ctx->lastError.code) || (last && outOfMemory(last->code))) refuseSelection(kPastMemoryBound);
    };
    // A malformed expression fails as a whole, whatever its branches would do.
    Comp whole(xmlXPathCtxtCompile(ctx, xchars(expression.c_str())));
    if (!whole) return nullptr;
    FunctionScope functions(ctx, bounds);
    std::vector<Token> tokens;
    if (tokenize(expression, tokens) && !tokens.empty()) {
        Evaluator evaluator(ctx, expression, tokens, bounds);
        XPathObject out = evaluator.evaluate(0, tokens.size());
        if (evaluator.copyFailed()) refuseSelection(kCopyFailed);
        if (!evaluator.admit(out) || evaluator.refused() || bounds.stringsRefused() || pastOperations(ctx))
            refuseSelection(kPastWorkBound);
        check(out);
        if (out) {
            // libxml2's own results are sorted; merged ones are not.
            if (ordered && out->type == XPATH_NODESET && shapeOf(tokens, 0, tokens.size()).kind != Shape::Plain)
                arrangeInDocumentOrder(ctx->doc, out->nodesetval);
            return out;
        }
        if (Comp merging{xmlXPathCtxtCompile(ctx, xchars(rewritten(expression, tokens, 0, tokens.size(), bounds).c_str()))})
            whole = std::move(merging);
    }
    bounds.beforeLibxml2();
    XPathObject out(xmlXPathCompiledEval(whole.get(), ctx));
    if (pastOperations(ctx) || bounds.stringsRefused() ||
        (out && out->type == XPATH_NODESET && out->nodesetval &&
         !bounds.admits(static_cast<uint64_t>(out->nodesetval->nodeNr))))
        refuseSelection(kPastWorkBound);
    check(out);
    return out;
}

}  // namespace marten_xml::xpath

XPathObject EvaluateSelectionHere(xmlXPathContextPtr ctx, const std::string& expression, bool ordered) {
    return evaluateHere(ctx, expression, ordered, nullptr);
}
