// Predicates judged node by node without libxml2: node-type tests and ancestor element tests.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>
#include <vector>

#include "c14n_stream.h"
#include "expression_reader.h"
#include "node_key_set.h"

namespace marten_xml::xpath {

// Whether an attribute's value is the text.
bool attributeValueIs(xmlAttrPtr a, const std::string& value);
// An element of a tree against a test, as XPath reads the element.
bool passes(const marten_xml::SubtreeSelection::Test& test, xmlNodePtr e);

// What an element must pass itself for an ancestor step: the tests a stream
// knows, and names in a namespace that the selection's context binds to a
// prefix (the element's own name, "ancestor::p:name", or an attribute's,
// "@p:name='value'").
struct ElementCondition {
    std::vector<marten_xml::SubtreeSelection::Test> tests;
    struct Qualified {
        bool attribute;     // an attribute of that name with `value`; else the element's own name
        std::string local;  // its local name
        std::string uri;    // its namespace ("": none)
        std::string value;
    };
    std::vector<Qualified> qualified;
};
bool passes(const ElementCondition& condition, xmlNodePtr e);

// Predicates built of node-type tests on the self axis ("self::comment()",
// "self::text()", "self::processing-instruction()", "self::node()"), of
// ancestor steps whose predicate is a conjunction of element tests
// ("ancestor-or-self::*[...]", "ancestor::*[...]") or that test a name
// ("ancestor-or-self::ds:Signature", "ancestor::*"), not(), true(), false(),
// "and", "or" and parentheses are judged here, node by node, without an
// XPath evaluation per node (which for a namespace node also copies it, and
// for an ancestor step walks up to the root). An ancestor step's verdict
// follows from the element it starts at, whose verdict follows from its
// parent's: each element is judged once. They cannot depend on positions.
// Any other predicate is libxml2's.
class NodePredicate {
public:
    // Null when the tokens are not such a predicate. Prefixes are those
    // `ctx` binds (none without one).
    static std::unique_ptr<NodePredicate> parse(const std::string& text, const std::vector<Token>& t, size_t from,
                                                size_t to, xmlXPathContextPtr ctx) {
        std::unique_ptr<NodePredicate> p(new NodePredicate(text, t, to, ctx));
        size_t i = from;
        int root = p->disjunction(i);
        if (root < 0 || i != to) return nullptr;
        p->root_ = root;
        return p;
    }

    bool holds(xmlNodePtr n) { return eval(root_, n); }

    // Made only of node-type tests (and constants).
    bool typesOnly() const { return conditions_.empty(); }

    // The node's verdict is its element's (none: no condition passed), and
    // follows from the conditions the element or an ancestor passed: a
    // conjunction of "ancestor-or-self::..." steps and of not() of such
    // steps. An element that passes the first and none of the second passes
    // with all its content unless an element inside passes one of the
    // second, which takes its own content out with it.
    bool wholeSubtrees() const {
        uint32_t needed = 0, excluded = 0;
        return subtreeTerms(root_, false, needed, excluded);
    }

    // For a whole-subtree predicate, read top down: the conditions an
    // element must have passed, itself or through an ancestor, as bits; those
    // it must not have passed; and those an element passes itself.
    uint32_t neededBits() const {
        uint32_t needed = 0, excluded = 0;
        subtreeTerms(root_, false, needed, excluded);
        return needed;
    }
    uint32_t excludedBits() const {
        uint32_t needed = 0, excluded = 0;
        subtreeTerms(root_, false, needed, excluded);
        return excluded;
    }
    uint32_t passedBits(xmlNodePtr e) const {
        uint32_t bits = 0;
        for (size_t k = 0; k < conditions_.size(); ++k)
            if (passes(conditions_[k], e)) bits |= uint32_t(1) << k;
        return bits;
    }

private:
    enum Op { Or, And, Not, Const, Type, Ancestor };
    struct Node {
        Op op;
        int a = -1, b = -1;
        int type = 0;  // Type: 0 any node, else the node kinds it matches; Const: 0/1; Ancestor: the condition
        bool orSelf = false;
    };
    enum : int { kComment = 1, kText = 2, kPi = 4 };
    static constexpr size_t kMaxConditions = 32;

    NodePredicate(const std::string& text, const std::vector<Token>& t, size_t to, xmlXPathContextPtr ctx)
        : text_(text), t_(t), to_(to), ctx_(ctx), reader_(text, t, to, true) {}

    // The namespace a prefix stands for; false when the context binds none.
    bool uriOf(const std::string& prefix, std::string& uri) const {
        const xmlChar* found =
            ctx_ ? xmlXPathNsLookup(ctx_, reinterpret_cast<const xmlChar*>(prefix.c_str())) : nullptr;
        if (!found) return false;
        uri = reinterpret_cast<const char*>(found);
        return true;
    }

    // A name as a qualified test: its prefix's namespace, or none.
    bool qualify(const std::string& name, bool attribute, ElementCondition::Qualified& out) const {
        out.attribute = attribute;
        const size_t colon = name.find(':');
        if (colon == std::string::npos) {
            out.local = name;
            out.uri.clear();
            return true;
        }
        out.local = name.substr(colon + 1);
        return uriOf(name.substr(0, colon), out.uri);
    }

    // The condition of an ancestor step, added; -1 past the bits a verdict has.
    int addAncestor(ElementCondition condition, bool orSelf) {
        if (conditions_.size() >= kMaxConditions) return -1;
        conditions_.push_back(std::move(condition));
        Node node{Ancestor};
        node.type = static_cast<int>(conditions_.size()) - 1;
        node.orSelf = orSelf;
        return add(node);
    }

    bool is(size_t i, Tok kind, const char* word = nullptr) const { return reader_.is(i, kind, word); }
    int add(Node n) {
        nodes_.push_back(n);
        return static_cast<int>(nodes_.size()) - 1;
    }
    int disjunction(size_t& i) {
        int left = conjunction(i);
        while (left >= 0 && is(i, Tok::Operator, "or")) {
            int right = conjunction(++i);
            left = right < 0 ? -1 : add({Or, left, right});
        }
        return left;
    }
    int conjunction(size_t& i) {
        int left = primary(i);
        while (left >= 0 && is(i, Tok::Operator, "and")) {
            int right = primary(++i);
            left = right < 0 ? -1 : add({And, left, right});
        }
        return left;
    }
    int primary(size_t& i) {
        if (is(i, Tok::Open)) {
            int inner = disjunction(++i);
            if (inner < 0 || !is(i, Tok::Close)) return -1;
            ++i;
            return inner;
        }
        if (is(i, Tok::Other, "self") && is(i + 1, Tok::Axis) && is(i + 3, Tok::Open) && is(i + 4, Tok::Close)) {
            static const std::pair<const char*, int> kTests[] = {
                {"node", 0}, {"comment", kComment}, {"text", kText}, {"processing-instruction", kPi}};
            for (const auto& test : kTests) {
                if (is(i + 2, Tok::Other, test.first)) {
                    i += 5;
                    return add({Type, -1, -1, test.second});
                }
            }
            return -1;
        }
        bool orSelf = false;
        if (size_t n = reader_.ancestorStep(i, orSelf)) {
            i += n;
            std::vector<marten_xml::SubtreeSelection::Test> tests;
            if (!reader_.conjunction(i, tests)) return -1;
            ElementCondition condition;
            for (auto& test : tests) {
                // "@p:name" names its attribute's namespace through the context.
                if (test.kind == marten_xml::SubtreeSelection::Test::Attribute &&
                    test.name.find(':') != std::string::npos) {
                    ElementCondition::Qualified q;
                    if (!qualify(test.name, true, q)) return -1;
                    q.value = std::move(test.value);
                    condition.qualified.push_back(std::move(q));
                } else {
                    condition.tests.push_back(std::move(test));
                }
            }
            return addAncestor(std::move(condition), orSelf);
        }
        // "ancestor-or-self::p:name", "ancestor::name", "ancestor-or-self::*":
        // a name test without predicates.
        if ((is(i, Tok::Other, "ancestor-or-self") || is(i, Tok::Other, "ancestor")) && is(i + 1, Tok::Axis) &&
            is(i + 2, Tok::Other) && !is(i + 3, Tok::Open) && !is(i + 3, Tok::OpenBracket)) {
            const std::string name = word(i + 2);
            orSelf = is(i, Tok::Other, "ancestor-or-self");
            ElementCondition condition;
            if (name != "*") {
                const unsigned char first = static_cast<unsigned char>(name[0]);
                if (!nameStart(first) || name.back() == '*') return -1;
                ElementCondition::Qualified q;
                if (!qualify(name, false, q)) return -1;
                condition.qualified.push_back(std::move(q));
            }
            i += 3;
            return addAncestor(std::move(condition), orSelf);
        }
        if (is(i + 1, Tok::Open)) {
            if ((is(i, Tok::Other, "true") || is(i, Tok::Other, "false")) && is(i + 2, Tok::Close)) {
                int value = is(i, Tok::Other, "true") ? 1 : 0;
                i += 3;
                return add({Const, -1, -1, value});
            }
            if (is(i, Tok::Other, "not")) {
                i += 2;
                int inner = disjunction(i);
                if (inner < 0 || !is(i, Tok::Close)) return -1;
                ++i;
                return add({Not, inner});
            }
        }
        return -1;
    }

    // The conditions of a whole-subtree form, needed or (under not())
    // excluded; false when the form is another.
    bool subtreeTerms(int at, bool negated, uint32_t& needed, uint32_t& excluded) const {
        const Node& x = nodes_[static_cast<size_t>(at)];
        if (x.op == Ancestor) {
            if (!x.orSelf) return false;
            (negated ? excluded : needed) |= uint32_t(1) << x.type;
            return true;
        }
        if (x.op == Not) return !negated && nodes_[static_cast<size_t>(x.a)].op == Ancestor &&
                                subtreeTerms(x.a, true, needed, excluded);
        return !negated && x.op == And && subtreeTerms(x.a, false, needed, excluded) &&
               subtreeTerms(x.b, false, needed, excluded);
    }

    bool eval(int at, xmlNodePtr n) {
        const Node& x = nodes_[static_cast<size_t>(at)];
        switch (x.op) {
            case Or: return eval(x.a, n) || eval(x.b, n);
            case And: return eval(x.a, n) && eval(x.b, n);
            case Not: return !eval(x.a, n);
            case Const: return x.type != 0;
            case Type: {
                if (x.type == 0) return true;
                int kind = n->type == XML_COMMENT_NODE ? kComment
                         : (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) ? kText
                         : n->type == XML_PI_NODE ? kPi : 0;
                return (kind & x.type) != 0;
            }
            case Ancestor: {
                xmlNodePtr from = startOf(n, x.orSelf);
                return from && (flags(from) >> x.type) & 1;
            }
        }
        return false;
    }

    static xmlNodePtr elementOrNull(xmlNodePtr n) { return n && n->type == XML_ELEMENT_NODE ? n : nullptr; }

    // The element whose ancestors-or-self an ancestor step from n sees: an
    // element itself (or-self) or its parent; the element an attribute or a
    // namespace node belongs to; any other node's parent.
    static xmlNodePtr startOf(xmlNodePtr n, bool orSelf) {
        switch (n->type) {
            case XML_ELEMENT_NODE:
                return orSelf ? n : elementOrNull(n->parent);
            case XML_NAMESPACE_DECL:
                return elementOrNull(reinterpret_cast<xmlNodePtr>(reinterpret_cast<xmlNsPtr>(n)->next));
            case XML_DOCUMENT_NODE:
            case XML_HTML_DOCUMENT_NODE:
                return nullptr;
            default:
                return elementOrNull(n->parent);
        }
    }

    // Bit k: the element or one of its ancestors passes condition k. Known
    // elements answer at once; an unknown one is judged after the ancestors
    // it has that are unknown, from the nearest known one down.
    uint32_t flags(xmlNodePtr element) {
        if (uint32_t* known = memo_.find(reinterpret_cast<uintptr_t>(element), 0)) return *known;
        chain_.clear();
        uint32_t above = 0;
        for (xmlNodePtr cur = element; cur && cur->type == XML_ELEMENT_NODE; cur = cur->parent) {
            if (uint32_t* known = memo_.find(reinterpret_cast<uintptr_t>(cur), 0)) {
                above = *known;
                break;
            }
            chain_.push_back(cur);
        }
        for (size_t i = chain_.size(); i-- > 0;) {
            xmlNodePtr e = chain_[i];
            for (size_t k = 0; k < conditions_.size(); ++k)
                if (!((above >> k) & 1) && passes(conditions_[k], e)) above |= uint32_t(1) << k;
            memo_.insert(reinterpret_cast<uintptr_t>(e), 0, above);
        }
        return above;
    }

    std::string word(size_t i) const { return text_.substr(t_[i].begin, t_[i].end - t_[i].begin); }

    const std::string& text_;
    const std::vector<Token>& t_;
    size_t to_;
    xmlXPathContextPtr ctx_;
    ElementTestReader reader_;
    std::vector<Node> nodes_;
    int root_ = -1;
    std::vector<ElementCondition> conditions_;
    PairTable memo_;
    std::vector<xmlNodePtr> chain_;
};

}  // namespace marten_xml::xpath
