#include "xpath_selection.h"

#include "tree_walk.h"

#include <fcntl.h>
#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "xml_exception.h"

// Why: libxml2 2.9 forms a union by testing each node of the right operand
// against every node of the left one, so the usual way of selecting a
// document or an element with its content, a union of the nodes, attributes
// and namespace nodes, takes time quadratic in the document size. Each
// branch alone is linear. Here the expression's top-level structure is read
// with a small XPath tokenizer; union branches are evaluated by libxml2 one
// at a time and merged through NodeKeySet, and predicates that filter such a
// union are handed back to libxml2 over the merged set bound to a variable.
// Anything else (and anything unusual) is libxml2's own evaluation.

// Kept at most 70% full.
void PairTable::reserve(size_t n) {
    size_t capacity = 16;
    while (capacity * 7 < n * 10) capacity *= 2;
    if (capacity > slots_.size()) grow(capacity);
}

size_t PairTable::indexOf(uintptr_t a, uint32_t b) const {
    // Pointers differ mostly in their middle bits: mix them all in.
    uint64_t h = static_cast<uint64_t>(a) ^ (static_cast<uint64_t>(b) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].a && (slots_[i].a != a || slots_[i].b != b)) i = (i + 1) & mask;
    return i;
}

void PairTable::grow(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& s : old)
        if (s.a) slots_[indexOf(s.a, s.b)] = s;
}

uint32_t* PairTable::find(uintptr_t a, uint32_t b) {
    if (slots_.empty()) return nullptr;
    Slot& s = slots_[indexOf(a, b)];
    return s.a ? &s.value : nullptr;
}

bool PairTable::insert(uintptr_t a, uint32_t b, uint32_t value) {
    if ((count_ + 1) * 10 > slots_.size() * 7) grow(slots_.empty() ? 16 : slots_.size() * 2);
    Slot& s = slots_[indexOf(a, b)];
    if (s.a) return false;
    s.a = a;
    s.b = b;
    s.value = value;
    ++count_;
    return true;
}

uint32_t PrefixIds::idOf(const xmlChar* prefix, bool add) {
    if (!prefix) return 1;
    const char* text = reinterpret_cast<const char*>(prefix);
    // A document has a handful of prefixes; a map takes over past that.
    if (many_.empty()) {
        for (size_t i = 0; i < prefixes_.size(); ++i)
            if (prefixes_[i] == text) return static_cast<uint32_t>(i + 2);
        if (!add) return 0;
        if (prefixes_.size() < 16) {
            prefixes_.emplace_back(text);
            return static_cast<uint32_t>(prefixes_.size() + 1);
        }
        for (size_t i = 0; i < prefixes_.size(); ++i) many_.emplace(prefixes_[i], static_cast<uint32_t>(i + 2));
    }
    auto it = many_.find(text);
    if (it != many_.end()) return it->second;
    if (!add) return 0;
    prefixes_.emplace_back(text);
    uint32_t id = static_cast<uint32_t>(prefixes_.size() + 1);
    many_.emplace(text, id);
    return id;
}

// Keys: (node, 0) for a node, (element, prefix id) for a namespace node.
bool NodeKeySet::insert(xmlNodePtr node) {
    if (node->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(node);
        if (ns->next) return table_.insert(reinterpret_cast<uintptr_t>(ns->next), prefixes_.idOf(ns->prefix, true));
    }
    return table_.insert(reinterpret_cast<uintptr_t>(node), 0);
}

bool NodeKeySet::contains(xmlNodePtr node) const {
    if (node->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(node);
        if (ns->next) return containsNamespace(reinterpret_cast<xmlNodePtr>(ns->next), ns->prefix);
    }
    return table_.find(reinterpret_cast<uintptr_t>(node), 0) != nullptr;
}

bool NodeKeySet::containsNamespace(xmlNodePtr owner, const xmlChar* prefix) const {
    uint32_t id = prefixes_.idOf(prefix, false);
    return id && table_.find(reinterpret_cast<uintptr_t>(owner), id) != nullptr;
}

namespace {

const xmlChar* xchars(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Whether a set holds a slot libxml2 left empty: it stores null where it
// could not copy a namespace node.
bool hasEmptySlot(const xmlXPathObject* o) {
    if (!o || (o->type != XPATH_NODESET && o->type != XPATH_XSLT_TREE) || !o->nodesetval) return false;
    for (int i = 0; i < o->nodesetval->nodeNr; ++i)
        if (!o->nodesetval->nodeTab[i]) return true;
    return false;
}

bool outOfMemory(int code) { return code == XML_ERR_NO_MEMORY || code == XML_XPATH_MEMORY_ERROR; }

// ---- tokens ----

enum class Tok { Open, Close, OpenBracket, CloseBracket, Union, Slash, At, Comma, Axis, Operator, Other };

struct Token {
    Tok kind;
    size_t begin, end;  // byte range in the expression
};

bool nameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool nameChar(unsigned char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Splits an XPath 1.0 expression into tokens, telling operators from name
// tests the way the language does: after a token other than @ :: ( [ , or
// an operator, "*" multiplies and "and", "or", "div", "mod" are operators.
// False on text that is not a token sequence, so that libxml2 reports it.
bool tokenize(const std::string& s, std::vector<Token>& out) {
    auto afterOperand = [&out] {
        if (out.empty()) return false;
        switch (out.back().kind) {
            case Tok::Close:
            case Tok::CloseBracket:
            case Tok::Other:
                return true;
            default:
                return false;
        }
    };
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t start = i;
        Tok kind = Tok::Other;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        } else if (c == '"' || c == '\'') {
            size_t close = s.find(static_cast<char>(c), i + 1);
            if (close == std::string::npos) return false;
            i = close + 1;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '|' || c == '@' || c == ',') {
            kind = c == '(' ? Tok::Open : c == ')' ? Tok::Close : c == '[' ? Tok::OpenBracket
                 : c == ']' ? Tok::CloseBracket : c == '|' ? Tok::Union : c == '@' ? Tok::At : Tok::Comma;
            ++i;
        } else if (c == '/') {
            kind = Tok::Slash;
            i += (i + 1 < s.size() && s[i + 1] == '/') ? 2 : 1;
        } else if (c == ':') {
            if (i + 1 >= s.size() || s[i + 1] != ':') return false;
            kind = Tok::Axis;
            i += 2;
        } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '.') {
            i += 2;
        } else if (digit(c) || c == '.') {
            ++i;
            while (i < s.size() && digit(static_cast<unsigned char>(s[i]))) ++i;
            if (c != '.' && i < s.size() && s[i] == '.') {
                ++i;
                while (i < s.size() && digit(static_cast<unsigned char>(s[i]))) ++i;
            }
        } else if (c == '=' || c == '+' || c == '-') {
            kind = Tok::Operator;
            ++i;
        } else if (c == '!' || c == '<' || c == '>') {
            bool eq = i + 1 < s.size() && s[i + 1] == '=';
            if (c == '!' && !eq) return false;
            kind = Tok::Operator;
            i += eq ? 2 : 1;
        } else if (c == '*') {
            kind = afterOperand() ? Tok::Operator : Tok::Other;
            ++i;
        } else if (nameStart(c)) {
            while (i < s.size() && nameChar(static_cast<unsigned char>(s[i]))) ++i;
            std::string name = s.substr(start, i - start);
            bool prefixed = false;
            if (i + 1 < s.size() && s[i] == ':' && s[i + 1] != ':') {
                if (s[i + 1] == '*') {
                    i += 2;
                } else if (nameStart(static_cast<unsigned char>(s[i + 1]))) {
                    i += 2;
                    while (i < s.size() && nameChar(static_cast<unsigned char>(s[i]))) ++i;
                } else {
                    return false;
                }
                prefixed = true;
            }
            if (!prefixed && afterOperand() &&
                (name == "and" || name == "or" || name == "div" || name == "mod"))
                kind = Tok::Operator;
        } else if (c == '$' && i + 1 < s.size() && nameStart(static_cast<unsigned char>(s[i + 1]))) {
            // A variable reference: an operand, whatever libxml2 makes of it.
            ++i;
            while (i < s.size() && (nameChar(static_cast<unsigned char>(s[i])) ||
                                    (s[i] == ':' && i + 1 < s.size() && nameStart(static_cast<unsigned char>(s[i + 1])))))
                ++i;
        } else {
            return false;  // anything that is no token
        }
        out.push_back(Token{kind, start, i});
    }
    return true;
}

// ---- structure ----

// Index of the token closing the group opened at `open`, or `to`.
size_t closing(const std::vector<Token>& t, size_t open, size_t to) {
    int depth = 0;
    for (size_t i = open; i < to; ++i) {
        if (t[i].kind == Tok::Open || t[i].kind == Tok::OpenBracket) ++depth;
        if (t[i].kind == Tok::Close || t[i].kind == Tok::CloseBracket) {
            if (--depth == 0) return i;
        }
    }
    return to;
}

struct Shape {
    enum Kind { Plain, Union, Filter } kind = Plain;
    std::vector<std::pair<size_t, size_t>> branches;  // Union: token ranges
    size_t innerFrom = 0, innerTo = 0;                // Filter: inside the parentheses
    size_t predicatesFrom = 0;                        // Filter: first token of the predicates
};

Shape shapeOf(const std::vector<Token>& t, size_t from, size_t to) {
    Shape shape;
    int depth = 0;
    bool otherOperator = false;
    size_t branchStart = from;
    for (size_t i = from; i < to; ++i) {
        Tok k = t[i].kind;
        if (k == Tok::Open || k == Tok::OpenBracket) ++depth;
        else if (k == Tok::Close || k == Tok::CloseBracket) --depth;
        else if (depth == 0 && k == Tok::Operator) otherOperator = true;
        else if (depth == 0 && k == Tok::Union) {
            shape.branches.emplace_back(branchStart, i);
            branchStart = i + 1;
        }
    }
    if (!shape.branches.empty()) {
        shape.branches.emplace_back(branchStart, to);
        bool emptyBranch = false;
        for (const auto& b : shape.branches) emptyBranch = emptyBranch || b.first == b.second;
        // An operator of lower precedence takes the union as its operand.
        if (!otherOperator && !emptyBranch) shape.kind = Shape::Union;
        else shape.branches.clear();
        return shape;
    }
    // "( expression ) [predicate] ...", nothing after the predicates.
    if (from < to && t[from].kind == Tok::Open) {
        size_t close = closing(t, from, to);
        if (close == to || close == from + 1) return shape;
        size_t i = close + 1;
        while (i < to && t[i].kind == Tok::OpenBracket) {
            size_t end = closing(t, i, to);
            if (end == to) return shape;
            i = end + 1;
        }
        if (i != to) return shape;
        shape.kind = Shape::Filter;
        shape.innerFrom = from + 1;
        shape.innerTo = close;
        shape.predicatesFrom = close + 1;
    }
    return shape;
}

// ---- predicates ----

bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

// Whether a predicate's verdict on a node cannot depend on the node's
// position or on the size of the set: it calls neither position() nor
// last(), and its value is no number (a number is compared with the
// position). Read from the expression's form; false when unsure.
bool positionFree(const std::string& text, const std::vector<Token>& t, size_t from, size_t to) {
    auto word = [&](size_t i) { return text.substr(t[i].begin, t[i].end - t[i].begin); };
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (t[i].kind == Tok::Other && oneOf(word(i), {"position", "last"})) return false;
    int depth = 0;
    bool comparison = false, arithmetic = false;
    for (size_t i = from; i < to; ++i) {
        Tok k = t[i].kind;
        if (k == Tok::Open || k == Tok::OpenBracket) ++depth;
        else if (k == Tok::Close || k == Tok::CloseBracket) --depth;
        else if (depth == 0 && k == Tok::Operator) {
            if (oneOf(word(i), {"or", "and", "=", "!=", "<", "<=", ">", ">="})) comparison = true;
            else arithmetic = true;
        }
    }
    if (comparison) return true;   // a boolean
    if (arithmetic) return false;  // a number
    const std::string first = word(from);
    const unsigned char c = static_cast<unsigned char>(first[0]);
    if (c == '"' || c == '\'') return to == from + 1;  // a string
    if (t[from].kind == Tok::Slash || t[from].kind == Tok::At) return true;  // a path
    if (t[from].kind != Tok::Other || (c >= '0' && c <= '9') || (c == '.' && first.size() > 1 && first != ".."))
        return false;
    if (from + 1 < to && t[from + 1].kind == Tok::Open) {
        if (oneOf(first, {"comment", "text", "node", "processing-instruction"})) return true;  // a path
        // A call that is the whole predicate, of a function whose value is
        // a boolean, a string or a node set.
        if (closing(t, from + 1, to) != to - 1) return false;
        return oneOf(first, {"not", "true", "false", "boolean", "contains", "starts-with", "lang", "string",
                             "concat", "substring", "substring-before", "substring-after", "normalize-space",
                             "translate", "local-name", "name", "namespace-uri", "id"});
    }
    return true;  // a path starting with a name test, an axis, "." or ".."
}

// ---- element tests ----

// The tests of an element that an ancestor step's predicate may hold:
// local-name(), name() or namespace-uri() equal to a string literal, "@name"
// (no prefix) or "@*[local-name()='name']" equal to one, either way round.
class ElementTestReader {
public:
    ElementTestReader(const std::string& text, const std::vector<Token>& t, size_t to) : text_(text), t_(t), to_(to) {}

    // Tests joined by "and" up to the closing bracket, which is taken too.
    bool conjunction(size_t& i, std::vector<marten_xml::SubtreeSelection::Test>& tests) const {
        do {
            marten_xml::SubtreeSelection::Test test;
            if (!readTest(i, test)) return false;
            tests.push_back(std::move(test));
        } while (is(i, Tok::Operator, "and") && ++i);
        return is(i++, Tok::CloseBracket);
    }

    // "ancestor-or-self::*[" or "ancestor::*[" at i: the tokens it takes
    // (0 when neither), and which it is.
    size_t ancestorStep(size_t i, bool& orSelf) const {
        if (!(is(i + 1, Tok::Axis) && is(i + 2, Tok::Other, "*") && is(i + 3, Tok::OpenBracket))) return 0;
        if (is(i, Tok::Other, "ancestor-or-self")) orSelf = true;
        else if (is(i, Tok::Other, "ancestor")) orSelf = false;
        else return 0;
        return 4;
    }

    bool is(size_t i, Tok kind, const char* word = nullptr) const {
        return i < to_ && t_[i].kind == kind &&
               (!word || text_.compare(t_[i].begin, t_[i].end - t_[i].begin, word) == 0);
    }

private:
    // A string literal's text, without its quotes.
    bool literal(size_t i, std::string& value) const {
        if (i >= to_ || t_[i].kind != Tok::Other) return false;
        char q = text_[t_[i].begin];
        if (q != '\'' && q != '"') return false;
        value = text_.substr(t_[i].begin + 1, t_[i].end - t_[i].begin - 2);
        return true;
    }

    // What a test compares; the tokens it took (0: none of the forms).
    size_t subject(size_t i, marten_xml::SubtreeSelection::Test& test) const {
        using Test = marten_xml::SubtreeSelection::Test;
        static const std::pair<const char*, Test::Kind> kFunctions[] = {
            {"local-name", Test::LocalName}, {"name", Test::Name}, {"namespace-uri", Test::NamespaceUri}};
        for (const auto& f : kFunctions) {
            if (is(i, Tok::Other, f.first) && is(i + 1, Tok::Open) && is(i + 2, Tok::Close)) {
                test.kind = f.second;
                return 3;
            }
        }
        if (!is(i, Tok::At)) return 0;
        if (is(i + 1, Tok::Other) && nameStart(static_cast<unsigned char>(text_[t_[i + 1].begin])) &&
            text_.find(':', t_[i + 1].begin) >= t_[i + 1].end && !is(i + 2, Tok::Open) && !is(i + 2, Tok::Axis)) {
            test.kind = Test::Attribute;
            test.name = text_.substr(t_[i + 1].begin, t_[i + 1].end - t_[i + 1].begin);
            return 2;
        }
        if (is(i + 1, Tok::Other, "*") && is(i + 2, Tok::OpenBracket) && is(i + 3, Tok::Other, "local-name") &&
            is(i + 4, Tok::Open) && is(i + 5, Tok::Close) && is(i + 6, Tok::Operator, "=") &&
            literal(i + 7, test.name) && is(i + 8, Tok::CloseBracket)) {
            test.kind = Test::AnyAttribute;
            return 9;
        }
        return 0;
    }

    bool readTest(size_t& i, marten_xml::SubtreeSelection::Test& test) const {
        if (size_t n = subject(i, test)) {
            if (!is(i + n, Tok::Operator, "=") || !literal(i + n + 1, test.value)) return false;
            i += n + 2;
            return true;
        }
        if (!literal(i, test.value) || !is(i + 1, Tok::Operator, "=")) return false;
        size_t n = subject(i + 2, test);
        if (!n) return false;
        i += n + 2;
        return true;
    }

    const std::string& text_;
    const std::vector<Token>& t_;
    size_t to_;
};

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool attributeValueIs(xmlAttrPtr a, const std::string& value) {
    xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
    bool same = content ? value == chars(content) : value.empty();
    xmlFree(content);
    return same;
}

// An element of a tree against a test, as XPath reads the element.
bool passes(const marten_xml::SubtreeSelection::Test& test, xmlNodePtr e) {
    using Test = marten_xml::SubtreeSelection::Test;
    switch (test.kind) {
        case Test::LocalName:
            return test.value == chars(e->name);
        case Test::Name:
            if (!e->ns || !e->ns->prefix) return test.value == chars(e->name);
            return test.value == std::string(chars(e->ns->prefix)) + ":" + chars(e->name);
        case Test::NamespaceUri:
            return test.value == (e->ns && e->ns->href ? chars(e->ns->href) : "");
        case Test::Attribute:
        case Test::AnyAttribute:
            for (xmlAttrPtr a = e->properties; a; a = a->next) {
                if (test.name != chars(a->name)) continue;
                if (test.kind == Test::Attribute && a->ns) continue;
                if (attributeValueIs(a, test.value)) return true;
            }
            return false;
    }
    return false;
}

// ---- node predicates ----

// Predicates built of node-type tests on the self axis ("self::comment()",
// "self::text()", "self::processing-instruction()", "self::node()"), of
// ancestor steps whose predicate is a conjunction of element tests
// ("ancestor-or-self::*[...]", "ancestor::*[...]"), not(), true(), false(),
// "and", "or" and parentheses are judged here, node by node, without an
// XPath evaluation per node (which for a namespace node also copies it, and
// for an ancestor step walks up to the root). An ancestor step's verdict
// follows from the element it starts at, whose verdict follows from its
// parent's: each element is judged once. They cannot depend on positions.
// Any other predicate is libxml2's.
class NodePredicate {
public:
    // Null when the tokens are not such a predicate.
    static std::unique_ptr<NodePredicate> parse(const std::string& text, const std::vector<Token>& t, size_t from,
                                                size_t to) {
        std::unique_ptr<NodePredicate> p(new NodePredicate(text, t, to));
        size_t i = from;
        int root = p->disjunction(i);
        if (root < 0 || i != to) return nullptr;
        p->root_ = root;
        return p;
    }

    bool holds(xmlNodePtr n) { return eval(root_, n); }

    // Made only of node-type tests (and constants).
    bool typesOnly() const { return conditions_.empty(); }

    // The node's verdict is its element's, and an element that passes passes
    // with all its content: one "ancestor-or-self::*[...]" step or a
    // conjunction of such steps.
    bool wholeSubtrees() const { return subtreeForm(root_); }

    // For a whole-subtree predicate, read top down: the conditions an
    // element must have passed, itself or through an ancestor, as bits; and
    // those an element passes itself.
    uint32_t neededBits() const { return conditions_.size() >= 32 ? ~uint32_t(0) : (uint32_t(1) << conditions_.size()) - 1; }
    uint32_t passedBits(xmlNodePtr e) const {
        uint32_t bits = 0;
        for (size_t k = 0; k < conditions_.size(); ++k) {
            bool all = true;
            for (const auto& test : conditions_[k]) all = all && passes(test, e);
            if (all) bits |= uint32_t(1) << k;
        }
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

    NodePredicate(const std::string& text, const std::vector<Token>& t, size_t to)
        : text_(text), t_(t), to_(to), reader_(text, t, to) {}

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
            if (conditions_.size() >= kMaxConditions) return -1;
            i += n;
            std::vector<marten_xml::SubtreeSelection::Test> tests;
            if (!reader_.conjunction(i, tests)) return -1;
            conditions_.push_back(std::move(tests));
            Node node{Ancestor};
            node.type = static_cast<int>(conditions_.size()) - 1;
            node.orSelf = orSelf;
            return add(node);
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

    bool subtreeForm(int at) const {
        const Node& x = nodes_[static_cast<size_t>(at)];
        if (x.op == Ancestor) return x.orSelf;
        return x.op == And && subtreeForm(x.a) && subtreeForm(x.b);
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
            for (size_t k = 0; k < conditions_.size(); ++k) {
                if ((above >> k) & 1) continue;
                bool all = true;
                for (const auto& test : conditions_[k]) all = all && passes(test, e);
                if (all) above |= uint32_t(1) << k;
            }
            memo_.insert(reinterpret_cast<uintptr_t>(e), 0, above);
        }
        return above;
    }

    const std::string& text_;
    const std::vector<Token>& t_;
    size_t to_;
    ElementTestReader reader_;
    std::vector<Node> nodes_;
    int root_ = -1;
    std::vector<std::vector<marten_xml::SubtreeSelection::Test>> conditions_;
    PairTable memo_;
    std::vector<xmlNodePtr> chain_;
};

// ---- evaluation ----

struct CompDeleter {
    void operator()(xmlXPathCompExprPtr p) const { xmlXPathFreeCompExpr(p); }
};
using Comp = std::unique_ptr<xmlXPathCompExpr, CompDeleter>;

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
    if (doc) {
        visit(reinterpret_cast<xmlNodePtr>(doc));
        xmlNodePtr cur = doc->children;
        while (cur) {
            visit(cur);
            if (cur->type == XML_ELEMENT_NODE && cur->children) {
                cur = cur->children;
                continue;
            }
            while (cur && !cur->next) {
                cur = cur->parent;
                if (cur == reinterpret_cast<xmlNodePtr>(doc)) cur = nullptr;
            }
            if (cur) cur = cur->next;
        }
    }
    if (ordered.size() != static_cast<size_t>(set->nodeNr)) {
        xmlXPathNodeSetSort(set);
        return;
    }
    std::copy(ordered.begin(), ordered.end(), set->nodeTab);
}

// "//. | //@* | //namespace::*" in tokens [from, to), its branches in any
// order: every node of the document, attributes and namespace nodes included.
bool isEveryNode(const std::string& text, const std::vector<Token>& t, size_t from, size_t to) {
    auto is = [&](size_t i, Tok kind, const char* word = nullptr) {
        return i < to && t[i].kind == kind && (!word || text.compare(t[i].begin, t[i].end - t[i].begin, word) == 0);
    };
    bool node = false, attribute = false, ns = false;
    size_t i = from;
    for (int branch = 0; branch < 3; ++branch) {
        if (branch > 0 && !is(i++, Tok::Union)) return false;
        if (!is(i++, Tok::Slash, "//")) return false;
        if (is(i, Tok::Other, ".") && !node) {
            node = true;
            i += 1;
        } else if (is(i, Tok::At) && is(i + 1, Tok::Other, "*") && !attribute) {
            attribute = true;
            i += 2;
        } else if (is(i, Tok::Other, "namespace") && is(i + 1, Tok::Axis) && is(i + 2, Tok::Other, "*") && !ns) {
            ns = true;
            i += 3;
        } else {
            return false;
        }
    }
    return i == to;
}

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

// What converting a node to its string value costs, as XPath converts it:
// the characters it yields and kStringBytesPerNodeWalked for every node the
// conversion walks (empty elements yield nothing but are walked all the
// same), counted no further than a little past `limit`.
constexpr uint64_t kStringBytesPerNodeWalked = 16;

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
    xmlNodePtr cur = n->children;
    while (cur && total <= limit) {
        total += ownTextLength(cur) + kStringBytesPerNodeWalked;
        if (cur->type == XML_ELEMENT_NODE && cur->children) {
            cur = cur->children;
            continue;
        }
        while (cur && !cur->next) {
            cur = cur->parent;
            if (cur == n) return total;
        }
        if (cur) cur = cur->next;
    }
    return total;
}

// Whether the expression names the namespace axis (no abbreviation reaches it).
bool mentionsNamespaceAxis(const std::string& expression) {
    for (size_t at = expression.find("namespace"); at != std::string::npos;
         at = expression.find("namespace", at + 1)) {
        size_t i = at + 9;
        while (i < expression.size() && (expression[i] == ' ' || expression[i] == '\t' || expression[i] == '\r' ||
                                          expression[i] == '\n'))
            ++i;
        if (expression.compare(i, 2, "::") == 0) return true;
    }
    return false;
}

// The document is measured (one walk over it) only when a selection is
// large enough to need its bounds: past the least bound on its nodes, or
// before libxml2 evaluates anything.
class SelectionBounds {
public:
    SelectionBounds(xmlXPathContextPtr ctx, bool namespaceAxis) : ctx_(ctx), namespaceAxis_(namespaceAxis) {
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
        xmlDocPtr doc = ctx_->doc;

        // One walk counts the nodes an expression can reach, namespace nodes
        // aside, and the namespace nodes: on each element the xml namespace and
        // one per other prefix in scope.
        uint64_t nodes = 1, namespaces = 0, text = 0;
        std::vector<uint64_t> inScope;  // per open element
        // Per prefix (none: ""), the open elements that declare it.
        std::unordered_map<std::string, uint32_t> declaring;
        static const xmlChar kXml[] = "xml";
        auto prefixOf = [](xmlNsPtr ns) { return std::string(ns->prefix ? chars(ns->prefix) : ""); };
        auto leave = [&](xmlNodePtr element) {
            for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next)
                if (!xmlStrEqual(ns->prefix, kXml)) --declaring[prefixOf(ns)];
        };
        xmlNodePtr cur = doc ? doc->children : nullptr;
        while (cur) {
            ++nodes;
            text += ownTextLength(cur);
            if (cur->type == XML_ELEMENT_NODE) {
                for (xmlAttrPtr a = cur->properties; a; a = a->next) {
                    ++nodes;
                    for (xmlNodePtr v = a->children; v; v = v->next) text += ownTextLength(v);
                }
                uint64_t count = inScope.empty() ? 0 : inScope.back();
                for (xmlNsPtr ns = cur->nsDef; ns; ns = ns->next)
                    if (!xmlStrEqual(ns->prefix, kXml) && declaring[prefixOf(ns)]++ == 0) ++count;
                namespaces += 1 + count;
                if (cur->children) {
                    inScope.push_back(count);
                    cur = cur->children;
                    continue;
                }
                leave(cur);
            }
            while (cur && !cur->next) {
                cur = cur->parent;
                if (!cur || cur->type != XML_ELEMENT_NODE) {
                    cur = nullptr;
                    break;
                }
                inScope.pop_back();
                leave(cur);
            }
            if (cur) cur = cur->next;
        }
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
    bool measured_ = false;
    uint64_t nodes_ = 0;
    bool namespacesOver_ = false;
    unsigned long operations_ = 0;
    uint64_t stringsLeft_ = 0;
    uint64_t longestString_ = 0;
    bool stringsRefused_ = false;
    std::vector<Step> steps_;
};

thread_local SelectionBounds* SelectionBounds::active = nullptr;

// Unions that libxml2 would evaluate (under predicates, as arguments,
// beside other operators) are written as calls of a function of ours that
// merges its two node sets through a hash set: libxml2 compares every pair
// of nodes, so that "//e[../* | ../*]" costs the square of the document for
// every element while its operation count grows by the sizes alone.
constexpr const char* kUnionFunction = "union-of-node-sets";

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

// The text of tokens [from, to) with every union written as calls of
// kUnionFunction: "a | b | c" becomes "f(f(a, b), c)". A union's operands
// are path expressions: every other operator, a comma and the edges of a
// group end them.
std::string withUnionCalls(const std::string& text, const std::vector<Token>& t, size_t from, size_t to) {
    // Edits: text put before the byte at `at`, in place of it when it is a
    // union sign.
    struct Edit {
        size_t at;
        std::string text;
        bool replaces;
    };
    std::vector<Edit> edits;
    const std::string call = std::string(kUnionFunction) + "(";
    // Groups still to read, each as its tokens' range.
    std::vector<std::pair<size_t, size_t>> pending{{from, to}};
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        size_t i = a;
        while (i < b) {
            // A run of tokens up to the next operator or comma.
            size_t start = i;
            std::vector<size_t> unions;
            while (i < b && t[i].kind != Tok::Operator && t[i].kind != Tok::Comma) {
                if (t[i].kind == Tok::Open || t[i].kind == Tok::OpenBracket) {
                    size_t close = closing(t, i, b);
                    pending.emplace_back(i + 1, close);
                    i = close < b ? close + 1 : b;
                } else {
                    if (t[i].kind == Tok::Union) unions.push_back(i);
                    ++i;
                }
            }
            // A union with an empty operand is libxml2's to refuse.
            bool whole = !unions.empty() && unions.front() > start && unions.back() + 1 < i;
            for (size_t k = 1; whole && k < unions.size(); ++k) whole = unions[k] > unions[k - 1] + 1;
            if (whole) {
                std::string prefix;
                for (size_t k = 0; k < unions.size(); ++k) prefix += call;
                edits.push_back({t[start].begin, prefix, false});
                for (size_t k = 0; k < unions.size(); ++k) edits.push_back({t[unions[k]].begin, k ? "), " : ", ", true});
                edits.push_back({t[i - 1].end, ")", false});
            }
            if (i < b) ++i;  // the operator or comma
        }
    }
    if (from >= to) return {};
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) { return x.at < y.at; });
    const size_t end = t[to - 1].end;
    std::string out;
    size_t at = t[from].begin;
    for (const Edit& e : edits) {
        out.append(text, at, e.at - at);
        out += e.text;
        at = e.replaces ? e.at + 1 : e.at;
    }
    out.append(text, at, end - at);
    return out;
}

// Whether libxml2 stopped an evaluation at its operation limit (it then
// leaves the count at the limit).
bool pastOperations(xmlXPathContextPtr ctx) { return ctx->opLimit && ctx->opCount >= ctx->opLimit; }

// ---- work libxml2 does not count ----

enum StepAxis {
    AxisChild, AxisAttribute, AxisNamespace, AxisSelf, AxisParent, AxisAncestor, AxisAncestorOrSelf,
    AxisDescendant, AxisDescendantOrSelf, AxisFollowing, AxisFollowingSibling, AxisPreceding,
    AxisPrecedingSibling
};

// libxml2 merges the nodes a step finds from each context node into the
// step's result by comparing each with every node already there, except on
// the child, attribute, namespace and self axes: "//c/.." compares every
// parent with every other. From a set of more than one node such a step is
// handed to stepFunction, which merges through a hash set.
bool mergesByComparison(int axis) {
    return axis != AxisChild && axis != AxisAttribute && axis != AxisNamespace && axis != AxisSelf;
}

// libxml2 gathers these axes backwards and then sorts the nodes into
// document order comparing siblings by walking from one to the other, which
// for the preceding siblings of one element takes time with the square of
// their number. Where the predicates ignore positions the nodes are walked
// here in document order, each tested on the self axis.
bool walkedHere(int axis, bool positionFree) {
    return positionFree && (axis == AxisPreceding || axis == AxisPrecedingSibling);
}

// Stops the evaluation that called a function of ours: libxml2 gives up on
// the error, and the selection is refused when it sees the bounds passed.
void stopEvaluation(xmlXPathParserContextPtr ctxt) {
    xmlXPathContextPtr ctx = ctxt->context;
    if (ctx->opLimit) ctx->opCount = ctx->opLimit;
    xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
}

enum class Converts { FirstNode, EveryNode };

// Charges what a libxml2 string or number function will read from its
// arguments (a node set: its first node in document order, or every node;
// no argument: the context node) and make of them. False, with the
// evaluation stopped, past the bounds.
bool chargeArguments(xmlXPathParserContextPtr ctxt, int nargs, Converts how, bool makesLonger = false) {
    SelectionBounds* bounds = SelectionBounds::active;
    if (!bounds || nargs < 0 || ctxt->valueNr < nargs) return true;
    const uint64_t left = bounds->stringsLeft();
    uint64_t bytes = 16;
    if (nargs == 0) bytes += stringValueLength(ctxt->context->node, left);
    for (int i = 0; i < nargs && bytes <= left; ++i) {
        xmlXPathObjectPtr o = ctxt->valueTab[ctxt->valueNr - nargs + i];
        if (!o) continue;
        if ((o->type == XPATH_NODESET || o->type == XPATH_XSLT_TREE) && o->nodesetval &&
            o->nodesetval->nodeNr > 0) {
            xmlNodeSetPtr set = o->nodesetval;
            if (how == Converts::EveryNode) {
                for (int k = 0; k < set->nodeNr && bytes <= left; ++k)
                    bytes += 16 + stringValueLength(set->nodeTab[k], left - bytes);
            } else {
                // libxml2 sorts the set to find its first node; sorted, it stays so.
                if (set->nodeNr > 1) xmlXPathNodeSetSort(set);
                bytes += stringValueLength(set->nodeTab[0], left - bytes);
            }
        } else if (o->type == XPATH_STRING && o->stringval) {
            bytes += std::strlen(chars(o->stringval));
        }
    }
    if ((makesLonger && bytes > bounds->longestString()) || !bounds->chargeStrings(bytes)) {
        bounds->chargeStrings(UINT64_MAX);
        stopEvaluation(ctxt);
        return false;
    }
    return true;
}

template <xmlXPathFunction F, Converts How, bool MakesLonger = false>
void chargedFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (chargeArguments(ctxt, nargs, How, MakesLonger)) F(ctxt, nargs);
}

// The first occurrence of `needle` in `text`, in time linear in both
// (libxml2 compares at every position of the text).
size_t findText(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    if (needle.size() > text.size()) return std::string_view::npos;
    auto it = std::search(text.begin(), text.end(),
                          std::boyer_moore_searcher<std::string_view::const_iterator>(needle.begin(), needle.end()));
    return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

// contains(), substring-before() and substring-after() as libxml2 defines
// them, their search linear.
enum class Search { Contains, Before, After };

template <Search What>
void searchFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 2) {
        xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
        return;
    }
    if (!chargeArguments(ctxt, nargs, Converts::FirstNode)) return;
    xmlChar* needle = xmlXPathPopString(ctxt);
    xmlChar* text = xmlXPathPopString(ctxt);
    if (!ctxt->error && needle && text) {
        std::string_view t(chars(text)), n(chars(needle));
        size_t at = findText(t, n);
        if (What == Search::Contains) {
            valuePush(ctxt, xmlXPathNewBoolean(at != std::string_view::npos));
        } else {
            std::string part;
            if (at != std::string_view::npos)
                part = What == Search::Before ? std::string(t.substr(0, at)) : std::string(t.substr(at + n.size()));
            valuePush(ctxt, xmlXPathNewString(reinterpret_cast<const xmlChar*>(part.c_str())));
        }
    } else if (!ctxt->error) {
        xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
    }
    xmlFree(needle);
    xmlFree(text);
}

// The UTF-8 character at the front of `s` (libxml2 hands over valid UTF-8; a stray byte stands alone).
std::string_view firstCharacter(std::string_view s) {
    auto end = s.begin();
    try {
        utf8::next(end, s.end());
    } catch (const utf8::exception&) {
        return s.substr(0, 1);
    }
    return s.substr(0, static_cast<size_t>(end - s.begin()));
}

// translate() as libxml2 defines it (a character of the second string is
// replaced by the one at its first position in the third, or dropped when
// the third is shorter), through a table instead of a search of the second
// string for every character of the first.
void translateFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 3) {
        xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
        return;
    }
    if (!chargeArguments(ctxt, nargs, Converts::FirstNode)) return;
    xmlChar* to = xmlXPathPopString(ctxt);
    xmlChar* from = xmlXPathPopString(ctxt);
    xmlChar* text = xmlXPathPopString(ctxt);
    if (!ctxt->error && to && from && text) {
        std::vector<std::string_view> replacements;
        for (std::string_view r(chars(to)); !r.empty();) {
            replacements.push_back(firstCharacter(r));
            r.remove_prefix(replacements.back().size());
        }
        std::unordered_map<std::string_view, size_t> index;  // character -> its first position
        size_t position = 0;
        for (std::string_view f(chars(from)); !f.empty(); ++position) {
            const std::string_view c = firstCharacter(f);
            index.emplace(c, position);
            f.remove_prefix(c.size());
        }
        std::string out;
        for (std::string_view t(chars(text)); !t.empty();) {
            const std::string_view c = firstCharacter(t);
            auto found = index.find(c);
            if (found == index.end()) out.append(c);
            else if (found->second < replacements.size()) out.append(replacements[found->second]);
            t.remove_prefix(c.size());
        }
        valuePush(ctxt, xmlXPathNewString(reinterpret_cast<const xmlChar*>(out.c_str())));
    } else if (!ctxt->error) {
        xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
    }
    xmlFree(to);
    xmlFree(from);
    xmlFree(text);
}

// concat() as libxml2 defines it, its result built once (libxml2 appends
// each argument to a copy of all that came before).
void concatFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs < 2) {
        xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
        return;
    }
    if (!chargeArguments(ctxt, nargs, Converts::FirstNode, true)) return;
    std::vector<xmlChar*> parts(static_cast<size_t>(nargs), nullptr);
    for (size_t i = parts.size(); i-- > 0;) parts[i] = xmlXPathPopString(ctxt);
    std::string out;
    bool ok = !ctxt->error;
    for (xmlChar* p : parts) {
        ok = ok && p;
        if (ok) out += chars(p);
        xmlFree(p);
    }
    if (ok) valuePush(ctxt, xmlXPathNewString(reinterpret_cast<const xmlChar*>(out.c_str())));
    else if (!ctxt->error) xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
}

// libxml2's functions that read strings, with what each reads.
struct ChargedFunction {
    const char* name;
    xmlXPathFunction ours;
    xmlXPathFunction libxml2s;
};
const ChargedFunction kChargedFunctions[] = {
    {"string", chargedFunction<xmlXPathStringFunction, Converts::FirstNode>, xmlXPathStringFunction},
    {"concat", concatFunction, xmlXPathConcatFunction},
    {"contains", searchFunction<Search::Contains>, xmlXPathContainsFunction},
    {"substring-before", searchFunction<Search::Before>, xmlXPathSubstringBeforeFunction},
    {"substring-after", searchFunction<Search::After>, xmlXPathSubstringAfterFunction},
    {"starts-with", chargedFunction<xmlXPathStartsWithFunction, Converts::FirstNode>, xmlXPathStartsWithFunction},
    {"substring", chargedFunction<xmlXPathSubstringFunction, Converts::FirstNode>, xmlXPathSubstringFunction},
    {"string-length", chargedFunction<xmlXPathStringLengthFunction, Converts::FirstNode>,
     xmlXPathStringLengthFunction},
    {"normalize-space", chargedFunction<xmlXPathNormalizeFunction, Converts::FirstNode>, xmlXPathNormalizeFunction},
    {"translate", translateFunction, xmlXPathTranslateFunction},
    {"number", chargedFunction<xmlXPathNumberFunction, Converts::FirstNode>, xmlXPathNumberFunction},
    {"floor", chargedFunction<xmlXPathFloorFunction, Converts::FirstNode>, xmlXPathFloorFunction},
    {"ceiling", chargedFunction<xmlXPathCeilingFunction, Converts::FirstNode>, xmlXPathCeilingFunction},
    {"round", chargedFunction<xmlXPathRoundFunction, Converts::FirstNode>, xmlXPathRoundFunction},
    {"sum", chargedFunction<xmlXPathSumFunction, Converts::EveryNode>, xmlXPathSumFunction},
    {"id", chargedFunction<xmlXPathIdFunction, Converts::EveryNode>, xmlXPathIdFunction},
};
// libxml2 also offers escape-uri() in this namespace, through no name of
// its own: the function it registers is taken from a context.
const char kEscapeUriNamespace[] = "http://www.w3.org/2002/08/xquery-functions";
std::atomic<xmlXPathFunction> libxml2EscapeUri{nullptr};
void escapeUriFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    xmlXPathFunction f = libxml2EscapeUri.load();
    if (!f) return xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
    if (chargeArguments(ctxt, nargs, Converts::FirstNode, true)) f(ctxt, nargs);
}

// A comparison of whose operands one may be a node set, written as a call:
// compare-of-values(operator, left, right). libxml2 compares two node sets
// pair by pair, and converts every node of a set to its string value
// uncounted; here the conversions are charged and two sets are compared
// through a hash set of values, or their least and greatest numbers.
constexpr const char* kCompareFunction = "compare-of-values";

bool isNodeSet(const xmlXPathObject* o) { return o->type == XPATH_NODESET || o->type == XPATH_XSLT_TREE; }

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

// A step from a set of more than one node, written as a call:
// step-from-node-set(set, n), n numbering the steps of SelectionBounds. The
// step is evaluated by libxml2 from each node of the set (or, where its
// predicates ignore positions, from the fewest nodes whose results hold all
// the others': the first to end for following::, the last for preceding::,
// per parent the first or the last for the sibling axes, the outermost for
// descendant axes), and the results merged through a hash set.
constexpr const char* kStepFunction = "step-from-node-set";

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
    xmlNodePtr savedNode = ctx->node;
    xmlDocPtr savedDoc = ctx->doc;
    const int savedSize = ctx->contextSize, savedPosition = ctx->proximityPosition;
    ctx->node = n;
    ctx->contextSize = 1;
    ctx->proximityPosition = 1;
    XPathObject r(xmlXPathCompiledEval(step.selfCompiled, ctx));
    ctx->node = savedNode;
    ctx->doc = savedDoc;
    ctx->contextSize = savedSize;
    ctx->proximityPosition = savedPosition;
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
    xmlDocPtr doc = last->doc;
    xmlNodePtr cur = doc ? doc->children : nullptr;
    while (cur && cur != last) {
        const bool ancestor = ancestors.find(reinterpret_cast<uintptr_t>(cur), 0) != nullptr;
        if (!ancestor && !add(cur)) return false;
        if ((cur->type == XML_ELEMENT_NODE) && cur->children) {
            cur = cur->children;
            continue;
        }
        while (cur && !cur->next) {
            cur = cur->parent;
            if (!cur || cur->type == XML_DOCUMENT_NODE) cur = nullptr;
        }
        if (cur) cur = cur->next;
    }
    return true;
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
            if (!walked) return stopEvaluation(ctxt);
            valuePush(ctxt, out.release());
            return;
        }
    }
    xmlNodePtr savedNode = ctx->node;
    xmlDocPtr savedDoc = ctx->doc;
    const int savedSize = ctx->contextSize, savedPosition = ctx->proximityPosition;
    NodeKeySet seen;
    xmlNodeSetPtr merged = out->nodesetval;
    bool failed = false;
    for (xmlNodePtr c : contexts) {
        ctx->node = c;
        ctx->contextSize = 1;
        ctx->proximityPosition = 1;
        XPathObject part(xmlXPathCompiledEval(step.compiled, ctx));
        ctx->node = savedNode;
        ctx->doc = savedDoc;
        ctx->contextSize = savedSize;
        ctx->proximityPosition = savedPosition;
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
                    failed = true;
                    break;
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
    if (failed) return stopEvaluation(ctxt);
    if (merged->nodeNr > 1) xmlXPathNodeSetSort(merged);
    valuePush(ctxt, out.release());
}

// ---- rewriting ----

// Rewrites an expression so that the work libxml2 would do uncounted, or in
// time out of proportion to the nodes it visits, is done by the functions
// above: a union becomes a call of kUnionFunction, a comparison that may
// involve a node set one of kCompareFunction, an operand of arithmetic that
// may be a node set a call of number() (charged as it converts), and a step
// that libxml2 would merge by comparison from a set of more than one node a
// call of kStepFunction. Everything else is copied as written.
class Rewriter {
public:
    Rewriter(const std::string& text, const std::vector<Token>& t, size_t to, SelectionBounds& bounds)
        : text_(text), t_(t), to_(to), bounds_(bounds) {}

    // The expression in tokens [from, to_); false when they do not read as one.
    bool rewrite(size_t from, std::string& out) {
        size_t i = from;
        Value v;
        if (!expression(i, v) || i != to_) return false;
        out = std::move(v.text);
        return true;
    }

    // A run of predicates "[...][...]" in [from, to_), each rewritten.
    bool rewritePredicates(size_t from, std::string& out) {
        size_t i = from;
        out.clear();
        while (i < to_) {
            std::string p;
            if (!predicate(i, p)) return false;
            out += p;
        }
        return true;
    }

private:
    struct Value {
        std::string text;
        bool nodeSet = false;  // may be a node set
    };

    std::string word(size_t i) const { return text_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
    bool is(size_t i, Tok kind) const { return i < to_ && t_[i].kind == kind; }
    bool isWord(size_t i, Tok kind, const char* w) const {
        return is(i, kind) && text_.compare(t_[i].begin, t_[i].end - t_[i].begin, w) == 0;
    }

    static const std::vector<const char*>& operatorsOf(int level) {
        static const std::vector<std::vector<const char*>> kLevels = {
            {"or"}, {"and"}, {"=", "!="}, {"<", "<=", ">", ">="}, {"+", "-"}, {"*", "div", "mod"}};
        return kLevels[static_cast<size_t>(level)];
    }

    bool expression(size_t& i, Value& v) { return binary(i, v, 0); }

    bool binary(size_t& i, Value& v, int level) {
        if (level == 6) return unary(i, v);
        if (!binary(i, v, level + 1)) return false;
        while (is(i, Tok::Operator)) {
            const std::string op = word(i);
            bool here = false;
            for (const char* o : operatorsOf(level)) here = here || op == o;
            if (!here) break;
            ++i;
            Value right;
            if (!binary(i, right, level + 1)) return false;
            if ((level == 2 || level == 3) && (v.nodeSet || right.nodeSet)) {
                v.text = std::string(kCompareFunction) + "('" + op + "', " + v.text + ", " + right.text + ")";
            } else if (level >= 4) {
                v.text = asNumber(v) + " " + op + " " + asNumber(right);
            } else {
                v.text = v.text + " " + op + " " + right.text;
            }
            v.nodeSet = false;
        }
        return true;
    }

    static std::string asNumber(const Value& v) { return v.nodeSet ? "number(" + v.text + ")" : v.text; }

    bool unary(size_t& i, Value& v) {
        size_t minus = 0;
        while (isWord(i, Tok::Operator, "-")) {
            ++minus;
            ++i;
        }
        if (!unionExpr(i, v)) return false;
        if (minus) {
            std::string signs;
            for (size_t k = 0; k < minus; ++k) signs += "- ";
            v.text = signs + asNumber(v);
            v.nodeSet = false;
        }
        return true;
    }

    bool unionExpr(size_t& i, Value& v) {
        if (!path(i, v)) return false;
        while (is(i, Tok::Union)) {
            ++i;
            Value right;
            if (!path(i, right)) return false;
            v.text = std::string(kUnionFunction) + "(" + v.text + ", " + right.text + ")";
            v.nodeSet = true;
        }
        return true;
    }

    bool isLiteral(size_t i) const {
        if (!is(i, Tok::Other)) return false;
        char c = text_[t_[i].begin];
        return c == '"' || c == '\'';
    }
    bool isNumber(size_t i) const {
        if (!is(i, Tok::Other)) return false;
        const unsigned char c = static_cast<unsigned char>(text_[t_[i].begin]);
        return digit(c) || (c == '.' && t_[i].end - t_[i].begin > 1 && word(i) != "..");
    }
    bool isVariable(size_t i) const { return is(i, Tok::Other) && text_[t_[i].begin] == '$'; }
    static bool isNodeType(const std::string& w) {
        return w == "node" || w == "text" || w == "comment" || w == "processing-instruction";
    }
    bool startsStep(size_t i) const {
        if (is(i, Tok::At)) return true;
        if (!is(i, Tok::Other) || isLiteral(i) || isNumber(i) || isVariable(i)) return false;
        if (is(i + 1, Tok::Axis)) return true;
        if (is(i + 1, Tok::Open)) return isNodeType(word(i));
        return true;  // a name test, "*", "." or ".."
    }

    struct Step {
        std::string text;
        int axis = AxisChild;
        bool positionFree = true;
        std::string self;  // "self::" with the node test and predicates
    };

    static int axisOf(const std::string& name) {
        static const std::pair<const char*, int> kAxes[] = {
            {"child", AxisChild}, {"attribute", AxisAttribute}, {"namespace", AxisNamespace}, {"self", AxisSelf},
            {"parent", AxisParent}, {"ancestor", AxisAncestor}, {"ancestor-or-self", AxisAncestorOrSelf},
            {"descendant", AxisDescendant}, {"descendant-or-self", AxisDescendantOrSelf},
            {"following", AxisFollowing}, {"following-sibling", AxisFollowingSibling},
            {"preceding", AxisPreceding}, {"preceding-sibling", AxisPrecedingSibling}};
        for (const auto& a : kAxes)
            if (name == a.first) return a.second;
        return -1;
    }

    bool predicate(size_t& i, std::string& out) {
        if (!is(i, Tok::OpenBracket)) return false;
        const size_t from = ++i;
        Value v;
        if (!expression(i, v) || !is(i, Tok::CloseBracket)) return false;
        lastPredicatePositionFree_ = positionFree(text_, t_, from, i);
        ++i;
        out = "[" + v.text + "]";
        return true;
    }

    bool step(size_t& i, Step& s) {
        const size_t start = i;
        if (isWord(i, Tok::Other, ".")) {
            s.axis = AxisSelf;
            s.text = ".";
            ++i;
            return true;
        }
        if (isWord(i, Tok::Other, "..")) {
            s.axis = AxisParent;
            s.text = "..";
            ++i;
            return true;
        }
        if (is(i, Tok::At)) {
            s.axis = AxisAttribute;
            ++i;
        } else if (is(i, Tok::Other) && is(i + 1, Tok::Axis)) {
            s.axis = axisOf(word(i));
            if (s.axis < 0) return false;
            i += 2;
        }
        if (!is(i, Tok::Other) || isLiteral(i) || isNumber(i) || isVariable(i)) return false;
        const size_t test = i;
        if (is(i + 1, Tok::Open)) {
            if (!isNodeType(word(i))) return false;
            i += 2;
            if (isLiteral(i)) ++i;
            if (!is(i, Tok::Close)) return false;
        }
        ++i;
        s.text = text_.substr(t_[start].begin, t_[i - 1].end - t_[start].begin);
        s.self = "self::" + text_.substr(t_[test].begin, t_[i - 1].end - t_[test].begin);
        while (is(i, Tok::OpenBracket)) {
            std::string p;
            if (!predicate(i, p)) return false;
            s.text += p;
            s.self += p;
            s.positionFree = s.positionFree && lastPredicatePositionFree_;
        }
        return true;
    }

    // `from` empty: the step starts a relative path, from the context node.
    std::string stepCall(const std::string& from, const Step& s) {
        bounds_.steps().push_back({s.text, s.axis, s.positionFree, s.self});
        return std::string(kStepFunction) + "(" + (from.empty() ? std::string(".") : from) + ", " +
               std::to_string(bounds_.steps().size() - 1) + ")";
    }

    static std::string join(const std::string& path, const std::string& separator, const std::string& step) {
        if (path.empty()) return step;
        if (path == "/") return separator + step;
        return path + separator + step;
    }

    // Steps after `path` (text "" for the context node, "/" for the root),
    // which selects one node at most when `single` is set.
    bool steps(size_t& i, std::string path, bool single, std::string separator, Value& v) {
        for (;;) {
            Step s;
            if (!step(i, s)) return false;
            if (separator == "//") {
                // descendant-or-self::node() from the path, then the step.
                const bool risky = mergesByComparison(s.axis);
                if (!single) {
                    Step all{"descendant-or-self::node()", AxisDescendantOrSelf, true, "self::node()"};
                    path = stepCall(path, all);
                    path = risky ? stepCall(path, s) : path + "/" + s.text;
                } else if (risky) {
                    path = stepCall(join(path, "/", "descendant-or-self::node()"), s);
                } else {
                    path = join(path, "//", s.text);
                }
                single = false;
            } else {
                if ((!single && mergesByComparison(s.axis)) || walkedHere(s.axis, s.positionFree))
                    path = stepCall(path, s);
                else path = join(path, separator.empty() ? "" : "/", s.text);
                single = single && (s.axis == AxisSelf || s.axis == AxisParent);
            }
            if (!is(i, Tok::Slash)) break;
            separator = word(i);
            ++i;
        }
        v.text = path;
        v.nodeSet = true;
        return true;
    }

    bool path(size_t& i, Value& v) {
        if (is(i, Tok::Slash)) {
            const std::string separator = word(i);
            ++i;
            if (!startsStep(i)) {
                if (separator != "/") return false;
                v.text = "/";
                v.nodeSet = true;
                return true;
            }
            return steps(i, "/", true, separator, v);
        }
        if (startsStep(i)) return steps(i, "", true, "", v);
        if (!primary(i, v)) return false;
        while (is(i, Tok::OpenBracket)) {
            std::string p;
            if (!predicate(i, p)) return false;
            v.text += p;
        }
        if (is(i, Tok::Slash)) {
            const std::string separator = word(i);
            ++i;
            return steps(i, v.text, false, separator, v);
        }
        return true;
    }

    bool primary(size_t& i, Value& v) {
        if (is(i, Tok::Open)) {
            ++i;
            Value inner;
            if (!expression(i, inner) || !is(i, Tok::Close)) return false;
            ++i;
            v.text = "(" + inner.text + ")";
            v.nodeSet = inner.nodeSet;
            return true;
        }
        if (!is(i, Tok::Other)) return false;
        if (isLiteral(i) || isNumber(i)) {
            v.text = word(i++);
            v.nodeSet = false;
            return true;
        }
        if (isVariable(i)) {
            v.text = word(i++);
            v.nodeSet = true;
            return true;
        }
        if (!is(i + 1, Tok::Open)) return false;
        const std::string name = word(i);
        i += 2;
        std::string args;
        if (!is(i, Tok::Close)) {
            for (;;) {
                Value a;
                if (!expression(i, a)) return false;
                if (!args.empty()) args += ", ";
                args += a.text;
                if (is(i, Tok::Comma)) {
                    ++i;
                    continue;
                }
                break;
            }
        }
        if (!is(i, Tok::Close)) return false;
        ++i;
        v.text = name + "(" + args + ")";
        // A function of the language gives a node set only in id(); one that
        // is unknown fails in libxml2 anyway.
        v.nodeSet = !oneOf(name, {"last", "position", "count", "local-name", "namespace-uri", "name", "string",
                                  "concat", "starts-with", "contains", "substring-before", "substring-after",
                                  "substring", "string-length", "normalize-space", "translate", "boolean", "not",
                                  "true", "false", "lang", "number", "sum", "floor", "ceiling", "round"});
        return true;
    }

    const std::string& text_;
    const std::vector<Token>& t_;
    size_t to_;
    SelectionBounds& bounds_;
    bool lastPredicatePositionFree_ = true;
};

// The expression in tokens [from, to) rewritten; failing that (a form this
// reader does not know), with its unions as calls, as before.
std::string rewritten(const std::string& text, const std::vector<Token>& t, size_t from, size_t to,
                      SelectionBounds& bounds) {
    std::string out;
    if (Rewriter(text, t, to, bounds).rewrite(from, out)) return out;
    return withUnionCalls(text, t, from, to);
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
        xmlNodePtr cur = doc_->children;
        while (cur) {
            bool descend = false;
            if (cur->type == XML_ELEMENT_NODE) {
                std::vector<xmlNsPtr> scope;
                for (xmlNsPtr ns = cur->nsDef; ns; ns = ns->next)
                    if (!declares(scope, scope.size(), ns->prefix)) scope.push_back(ns);
                size_t own = scope.size();
                if (!scopes.empty())
                    for (xmlNsPtr ns : scopes.back())
                        if (!declares(scope, own, ns->prefix)) scope.push_back(ns);
                if (!addNamespaceNodes(out->nodesetval, cur, scope)) return nullptr;
                if (cur->children) {
                    scopes.push_back(std::move(scope));
                    descend = true;
                }
            }
            if (descend) {
                cur = cur->children;
                continue;
            }
            while (cur && !cur->next) {
                cur = cur->parent;
                if (!cur || cur->type != XML_ELEMENT_NODE) {
                    cur = nullptr;
                } else {
                    scopes.pop_back();
                }
            }
            if (cur) cur = cur->next;
        }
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
        if (!Rewriter(text_, tokens_, to, bounds_).rewritePredicates(shape.predicatesFrom, filters))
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
            auto p = NodePredicate::parse(text_, tokens_, i + 1, close);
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
    // other elements only to find those subtrees. Null when the selection is
    // not of that form, or the document has a document type declaration (its
    // entities are the library's to walk).
    XPathObject everyNodeOfSubtrees(const Shape& shape, Predicates& predicates) {
        if (!doc_ || doc_->intSubset || doc_->extSubset) return nullptr;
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
        std::vector<uint32_t> passed;
        std::vector<uint32_t> row(n);
        xmlNodePtr cur = doc_->children;
        while (cur) {
            if (cur->type == XML_ELEMENT_NODE) {
                bool kept = true;
                for (size_t p = 0; p < n; ++p) {
                    row[p] = (passed.empty() ? 0 : passed[passed.size() - n + p]) | subtrees[p]->passedBits(cur);
                    kept = kept && (row[p] & subtrees[p]->neededBits()) == subtrees[p]->neededBits();
                }
                if (kept) {
                    if (!addSubtree(out->nodesetval, cur)) return nullptr;
                } else if (cur->children) {
                    passed.insert(passed.end(), row.begin(), row.end());
                    cur = cur->children;
                    continue;
                }
            }
            while (cur && !cur->next) {
                cur = cur->parent;
                if (cur && cur->type != XML_ELEMENT_NODE) cur = nullptr;
                if (cur) passed.resize(passed.size() - n);
            }
            if (cur) cur = cur->next;
        }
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
        xmlNodePtr cur = apex->children;
        while (cur) {
            if (cur->type == XML_ELEMENT_NODE) {
                std::vector<xmlNsPtr> scope = scopeOf(cur, scopes.back());
                if (!addElement(set, cur, scope)) return false;
                if (cur->children) {
                    scopes.push_back(std::move(scope));
                    cur = cur->children;
                    continue;
                }
            } else if (!append(set, cur)) {
                return false;
            }
            while (cur && !cur->next) {
                cur = cur->parent;
                if (cur == apex) return true;
                scopes.pop_back();
            }
            if (cur) cur = cur->next;
        }
        return true;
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

}  // namespace

namespace {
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
}  // namespace

namespace {

// Why a selection was refused, as the page reads it after the layer's text.
const char kPastWorkBound[] = "the selection passed the work its document allows";
const char kPastTimeBound[] = "the selection passed its processor-time limit";
const char kPastMemoryBound[] = "the selection passed its memory limit";
const char kCopyFailed[] = "a namespace node of the selection could not be copied";
const char kExponent[] = "XPath 1.0 has no numbers with exponents (1e9)";
const char kNul[] = "a NUL is no part of an expression";
const char kNoProcess[] = "the selection's process could not be started";
const char kProcessFailed[] = "the selection's process failed";

[[noreturn]] void refuseSelection(const std::string& reason) { throw addon_exception::XMLDocException(3, 0, reason); }

// XPath 1.0 writes numbers as digits with at most one point; libxml2 also
// reads an exponent ("1e9", ".5E1"), which the rewrite would not see as a
// number. Literals and names (which may hold digits) are skipped whole.
bool hasExponentNumber(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\'') {
            size_t close = s.find(static_cast<char>(c), i + 1);
            if (close == std::string::npos) return false;
            i = close + 1;
        } else if (nameStart(c)) {
            while (i < s.size() && nameChar(static_cast<unsigned char>(s[i]))) ++i;
        } else if (digit(c) || (c == '.' && i + 1 < s.size() && digit(static_cast<unsigned char>(s[i + 1])))) {
            while (i < s.size() && (digit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) return true;
        } else {
            ++i;
        }
    }
    return false;
}


}  // namespace

XPathObject EvaluateSelectionHere(xmlXPathContextPtr ctx, const std::string& expression, bool ordered) {
    if (!ctx) return nullptr;
    if (expression.find('\0') != std::string::npos) refuseSelection(kNul);
    if (hasExponentNumber(expression)) refuseSelection(kExponent);
    SelectionBounds bounds(ctx, mentionsNamespaceAxis(expression));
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

bool ReadSubtreeSelection(const std::string& expression, marten_xml::SubtreeSelection& out) {
    out.conditions.clear();
    out.elementsOnly = false;
    std::vector<Token> t;
    if (!tokenize(expression, t) || t.empty()) return false;
    ElementTestReader reader(expression, t, t.size());
    // The head: every node, or "//*", every element; predicates follow.
    size_t close;
    if (t[0].kind == Tok::Open) {
        close = closing(t, 0, t.size());
        if (close == t.size() || !isEveryNode(expression, t, 1, close)) return false;
    } else if (t.size() >= 2 && reader.is(0, Tok::Slash, "//") && reader.is(1, Tok::Other, "*")) {
        close = 1;
        out.elementsOnly = true;
    } else {
        return false;
    }
    for (size_t i = close + 1; i < t.size();) {
        if (!reader.is(i++, Tok::OpenBracket)) break;
        bool orSelf = false;
        if (reader.is(i, Tok::Other, "not")) {
            // not(self::comment()): the form has no comments anyway.
            if (!(reader.is(i + 1, Tok::Open) && reader.is(i + 2, Tok::Other, "self") && reader.is(i + 3, Tok::Axis) &&
                  reader.is(i + 4, Tok::Other, "comment") && reader.is(i + 5, Tok::Open) &&
                  reader.is(i + 6, Tok::Close) && reader.is(i + 7, Tok::Close)))
                break;
            i += 8;
        } else if (size_t n = reader.ancestorStep(i, orSelf); n && orSelf) {
            i += n;
            std::vector<marten_xml::SubtreeSelection::Test> tests;
            if (!reader.conjunction(i, tests)) break;
            out.conditions.push_back(std::move(tests));
        } else {
            break;
        }
        if (!reader.is(i++, Tok::CloseBracket)) break;
        if (i == t.size()) return true;
    }
    if (close + 1 == t.size()) return true;
    out.conditions.clear();
    out.elementsOnly = false;
    return false;
}

// ---- the selection's child process ----

namespace {

// Every node a selection can hold, numbered by one walk of the document that
// the child and this process make alike: the document, then each node in
// document order with an element's attributes right after it. `visit` gets
// each node and its number; it returns false to stop the walk.
template <typename Visit>
void walkNumbered(xmlDocPtr doc, Visit&& visit) {
    uint64_t index = 0;
    if (!visit(reinterpret_cast<xmlNodePtr>(doc), index++)) return;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            if (!visit(cur, index++)) return false;
            if (cur->type == XML_ELEMENT_NODE)
                for (xmlAttrPtr a = cur->properties; a; a = a->next)
                    if (!visit(reinterpret_cast<xmlNodePtr>(a), index++)) return false;
            return true;
        },
        [] {});
}

// What the child writes: a status byte, then its value.
enum ChildStatus : uint8_t { kNoValue = 0, kRefused = 1, kNodes = 2, kBoolean = 3, kNumber = 4, kString = 5 };
// A record of a node set: a node by its number, or a namespace node by its
// element's number with its prefix and URI from the string table.
enum RecordKind : uint8_t { kNodeRecord = 0, kNamespaceRecord = 1 };

const char kOutsideTree[] = "the selection holds a node outside the document's tree";

class Writer {
public:
    void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) { raw(&v, sizeof v); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    void text(std::string_view s) {
        u64(s.size());
        out_.append(s);
    }
    std::string& out() { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool byte(uint8_t& v) { return raw(&v, 1); }
    bool u32(uint32_t& v) { return raw(&v, sizeof v); }
    bool u64(uint64_t& v) { return raw(&v, sizeof v); }
    bool raw(void* p, size_t n) {
        if (in_.size() - at_ < n) return false;
        std::memcpy(p, in_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool text(std::string_view& s) {
        uint64_t n = 0;
        if (!u64(n) || in_.size() - at_ < n) return false;
        s = in_.substr(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return true;
    }
    bool done() const { return at_ == in_.size(); }

private:
    std::string_view in_;
    size_t at_ = 0;
};

void writeReason(Writer& w, const std::string& reason) {
    w.out().clear();
    w.out().shrink_to_fit();
    w.byte(kRefused);
    w.text(reason);
}

// What one namespace node costs this process when it is made again here.
uint64_t namespaceCopyBytes(xmlNsPtr ns) {
    return sizeof(xmlNs) + sizeof(xmlNodePtr) + (ns->href ? std::strlen(chars(ns->href)) + 1 : 0) +
           (ns->prefix ? std::strlen(chars(ns->prefix)) + 1 : 0);
}

// The set as records in document order (an element's namespace nodes in the
// order the set has them, as libxml2's stable sort leaves them). Null when
// the set holds a node the walk does not reach; the reason when the copies
// of its namespace nodes would pass the memory bound.
const char* writeNodeSet(xmlDocPtr doc, xmlNodeSetPtr set, uint64_t memoryBytes, Writer& w) {
    const int count = set ? set->nodeNr : 0;
    PairTable members;
    members.reserve(static_cast<size_t>(count));
    std::vector<xmlNsPtr> namespaces;
    uint64_t copies = 0;
    for (int i = 0; i < count; ++i) {
        xmlNodePtr n = set->nodeTab[i];
        if (n->type == XML_NAMESPACE_DECL) {
            auto* ns = reinterpret_cast<xmlNsPtr>(n);
            if (!ns->next || reinterpret_cast<xmlNodePtr>(ns->next)->type != XML_ELEMENT_NODE) return kOutsideTree;
            namespaces.push_back(ns);
            copies += namespaceCopyBytes(ns);
            if (copies > memoryBytes) return kPastMemoryBound;
        } else {
            members.insert(reinterpret_cast<uintptr_t>(n), 0);
        }
    }
    auto ownerOf = [](xmlNsPtr ns) { return reinterpret_cast<uintptr_t>(ns->next); };
    std::stable_sort(namespaces.begin(), namespaces.end(),
                     [&](xmlNsPtr x, xmlNsPtr y) { return ownerOf(x) < ownerOf(y); });
    PairTable groups;  // element -> index of its first namespace node
    for (size_t i = 0; i < namespaces.size(); ++i) groups.insert(ownerOf(namespaces[i]), 1, static_cast<uint32_t>(i));

    // Each distinct text once; 0 stands for none.
    std::unordered_map<std::string_view, uint32_t> ids;
    std::vector<std::string_view> strings;
    auto idOf = [&](const xmlChar* s) -> uint32_t {
        if (!s) return 0;
        auto [it, added] = ids.emplace(std::string_view(chars(s)), static_cast<uint32_t>(strings.size() + 1));
        if (added) strings.push_back(it->first);
        return it->second;
    };
    Writer records;
    uint64_t written = 0;
    walkNumbered(doc, [&](xmlNodePtr n, uint64_t index) {
        if (members.find(reinterpret_cast<uintptr_t>(n), 0)) {
            records.byte(kNodeRecord);
            records.u64(index);
            ++written;
        }
        if (n->type == XML_ELEMENT_NODE && !namespaces.empty()) {
            if (uint32_t* first = groups.find(reinterpret_cast<uintptr_t>(n), 1)) {
                for (size_t i = *first; i < namespaces.size() && ownerOf(namespaces[i]) == reinterpret_cast<uintptr_t>(n); ++i) {
                    records.byte(kNamespaceRecord);
                    records.u64(index);
                    records.u32(idOf(namespaces[i]->prefix));
                    records.u32(idOf(namespaces[i]->href));
                    ++written;
                }
            }
        }
        return written < static_cast<uint64_t>(count);
    });
    if (written != static_cast<uint64_t>(count)) return kOutsideTree;
    w.byte(kNodes);
    w.u32(static_cast<uint32_t>(strings.size()));
    for (std::string_view s : strings) w.text(s);
    w.u64(written);
    w.raw(records.out().data(), records.out().size());
    return nullptr;
}

bool writeAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = write(fd, data.data() + at, std::min<size_t>(data.size() - at, size_t(1) << 20));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The child: limits first, then the evaluation, its result written to `fd`.
// It leaves by _exit, running nothing of the parent's at exit.
[[noreturn]] void runChild(int fd, xmlXPathContextPtr ctx, const std::string& expression, bool ordered,
                           const SelectionLimits& limits, uint64_t addressSpace) {
    // Only the pipe stays open: another thread's pipes would not see their end
    // while this child lives, and the host's channel and log are none of its
    // business (libxml2 writes its allocation failures to standard error).
    if (fd != 3) {
        if (dup2(fd, 3) < 0) _exit(2);
        fd = 3;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    close_range(4, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGXCPU, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGPIPE}) signal(sig, SIG_DFL);
    const rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    const rlimit cpu{limits.seconds, limits.seconds + 2};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(2);
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0) _exit(2);
    const rlim_t want = static_cast<rlim_t>(addressSpace);
    if (as.rlim_max == RLIM_INFINITY || want < as.rlim_max) as.rlim_max = want;
    as.rlim_cur = as.rlim_max;
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(2);

    Writer w;
    try {
        XPathObject o = EvaluateSelectionHere(ctx, expression, ordered);
        if (!o) {
            w.byte(kNoValue);
        } else if (o->type == XPATH_NODESET || o->type == XPATH_XSLT_TREE) {
            if (const char* reason = writeNodeSet(ctx->doc, o->nodesetval, limits.memoryBytes, w))
                writeReason(w, reason);
        } else if (o->type == XPATH_BOOLEAN) {
            w.byte(kBoolean);
            w.byte(o->boolval ? 1 : 0);
        } else if (o->type == XPATH_NUMBER) {
            w.byte(kNumber);
            w.raw(&o->floatval, sizeof o->floatval);
        } else if (o->type == XPATH_STRING) {
            w.byte(kString);
            w.text(o->stringval ? chars(o->stringval) : "");
        } else {
            w.byte(kNoValue);
        }
    } catch (const addon_exception::XMLDocException& e) {
        // Reasons are ASCII texts of this library.
        const std::u16string& reason = e.details();
        writeReason(w, std::string(reason.begin(), reason.end()));
    } catch (const std::bad_alloc&) {
        writeReason(w, kPastMemoryBound);
    } catch (...) {
        writeReason(w, kProcessFailed);
    }
    _exit(writeAll(fd, w.out()) ? 0 : 2);
}

// The node set the child described, made of this process's own nodes.
XPathObject readNodeSet(xmlDocPtr doc, Reader& r) {
    uint32_t stringCount = 0;
    if (!r.u32(stringCount)) return nullptr;
    std::vector<std::string_view> strings;
    for (uint32_t i = 0; i < stringCount; ++i) {
        std::string_view s;
        if (!r.text(s)) return nullptr;
        strings.push_back(s);
    }
    uint64_t count = 0;
    // A record takes 9 bytes at least: more than that many are no records.
    if (!r.u64(count) || count > static_cast<uint64_t>(INT_MAX)) return nullptr;
    struct Record {
        uint8_t kind;
        uint64_t index;
        uint32_t prefix = 0, href = 0;
    };
    std::vector<Record> records;
    for (uint64_t i = 0; i < count; ++i) {
        Record rec{};
        if (!r.byte(rec.kind) || !r.u64(rec.index)) return nullptr;
        if (rec.kind == kNamespaceRecord) {
            if (!r.u32(rec.prefix) || !r.u32(rec.href) || rec.prefix > stringCount || rec.href > stringCount)
                return nullptr;
        } else if (rec.kind != kNodeRecord) {
            return nullptr;
        }
        if (!records.empty() && rec.index < records.back().index) return nullptr;
        records.push_back(rec);
    }
    if (!r.done()) return nullptr;
    XPathObject out(xmlXPathWrapNodeSet(xmlXPathNodeSetCreate(nullptr)));
    if (!out || !out->nodesetval) throw std::bad_alloc();
    xmlNodeSetPtr set = out->nodesetval;
    if (count) {
        set->nodeTab = static_cast<xmlNodePtr*>(xmlMalloc(static_cast<size_t>(count) * sizeof(xmlNodePtr)));
        if (!set->nodeTab) throw std::bad_alloc();
        set->nodeMax = static_cast<int>(count);
    }
    auto text = [&](uint32_t id) -> xmlChar* {
        if (!id) return nullptr;
        std::string_view s = strings[id - 1];
        xmlChar* copy = xmlStrndup(reinterpret_cast<const xmlChar*>(s.data()), static_cast<int>(s.size()));
        if (!copy) throw std::bad_alloc();
        return copy;
    };
    size_t next = 0;
    bool valid = true;
    walkNumbered(doc, [&](xmlNodePtr n, uint64_t index) {
        for (; next < records.size() && records[next].index == index; ++next) {
            const Record& rec = records[next];
            if (rec.kind == kNodeRecord) {
                set->nodeTab[set->nodeNr++] = n;
                continue;
            }
            if (n->type != XML_ELEMENT_NODE) {
                valid = false;
                return false;
            }
            // As libxml2 copies a namespace node for a set: owned by the set,
            // its element in `next`.
            auto* ns = static_cast<xmlNsPtr>(xmlMalloc(sizeof(xmlNs)));
            if (!ns) throw std::bad_alloc();
            std::memset(ns, 0, sizeof(xmlNs));
            ns->type = XML_NAMESPACE_DECL;
            set->nodeTab[set->nodeNr++] = reinterpret_cast<xmlNodePtr>(ns);
            ns->href = text(rec.href);
            ns->prefix = text(rec.prefix);
            ns->next = reinterpret_cast<xmlNsPtr>(n);
        }
        return next < records.size();
    });
    if (!valid || next != records.size()) return nullptr;
    return out;
}

struct ChildOutcome {
    std::string data;
    bool timedOut = false;
    bool tooLong = false;
    int status = 0;
    double cpuSeconds = 0;
};

// Reads what the child writes until it ends, within a deadline of wall time
// (the processor limit's, with room for a machine that is busy) and a bound
// on the bytes; past either the child is killed.
ChildOutcome awaitChild(pid_t pid, int fd, const SelectionLimits& limits) {
    ChildOutcome outcome;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double deadline = 3.0 * limits.seconds + 10.0;
    char buffer[65536];
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double elapsed = double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
        if (elapsed >= deadline) {
            outcome.timedOut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>((deadline - elapsed) * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        if (outcome.data.size() + static_cast<size_t>(n) > limits.memoryBytes + (size_t(1) << 20)) {
            outcome.tooLong = true;
            break;
        }
        outcome.data.append(buffer, static_cast<size_t>(n));
    }
    if (outcome.timedOut || outcome.tooLong) kill(pid, SIGKILL);
    close(fd);
    rusage usage{};
    while (wait4(pid, &outcome.status, 0, &usage) < 0 && errno == EINTR) {
    }
    outcome.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return outcome;
}

// The address space this process holds now.
uint64_t addressSpaceNow() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

namespace {

// What one walk of a document tells about the selections on it.
struct DocumentProfile {
    uint64_t weight = 0;           // the size of its text, near enough
    uint64_t depth = 0;            // of its deepest element
    uint64_t namespaceBytes = 0;   // its namespace nodes' copies would take at most this
};

DocumentProfile profileOf(xmlDocPtr doc) {
    DocumentProfile p;
    if (!doc) return p;
    // Per open element: the URI bytes declared on it and above it.
    std::vector<uint64_t> declared;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            p.weight += 4 + ownTextLength(cur);
            if (cur->type != XML_ELEMENT_NODE) return true;
            for (xmlAttrPtr a = cur->properties; a; a = a->next) {
                p.weight += 4;
                for (xmlNodePtr v = a->children; v; v = v->next) p.weight += ownTextLength(v);
            }
            uint64_t bytes = declared.empty() ? 0 : declared.back();
            for (xmlNsPtr ns = cur->nsDef; ns; ns = ns->next) {
                const uint64_t own = sizeof(xmlNs) + 16 + (ns->href ? std::strlen(chars(ns->href)) : 0) +
                                     (ns->prefix ? std::strlen(chars(ns->prefix)) : 0);
                bytes += own;
                p.weight += own;
            }
            // The xml namespace is every element's too.
            p.namespaceBytes += bytes + sizeof(xmlNs) + 64;
            if (cur->children) {
                declared.push_back(bytes);
                p.depth = std::max<uint64_t>(p.depth, declared.size());
            }
            return true;
        },
        [&] { declared.pop_back(); });
    return p;
}

SelectionLimits limitsFor(const DocumentProfile& p) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    constexpr unsigned kSecondsPerMiB = 10;
    constexpr uint64_t kMemoryPerMiB = 512 * kMiB;
    const uint64_t mib = std::max<uint64_t>(1, (p.weight + kMiB - 1) / kMiB);
    return SelectionLimits{static_cast<unsigned>(std::min<uint64_t>(kSecondsPerMiB * mib, 3600)),
                           std::min<uint64_t>(kMemoryPerMiB * mib, uint64_t(1) << 40)};
}

// A fork costs this process what its copy touches, several times an honest
// selection's own work on a large tree. Selections of a form whose cost is
// known from its structure run here: a union of location paths over the
// child, descendant, self, attribute and parent axes, or the union of every
// node filtered by the node predicates judged natively; their predicates
// compare and compute over literals, numbers, the context node's own
// functions and single steps without predicates of their own (no nesting,
// no id(), no variables). On a tree at most kDepthHere deep
// each step costs at most the document times its depth, and libxml2's
// operation limit bounds the steps. Anything else, and
// every document with a document type declaration (its entities expand
// beyond what the walk sees), goes to the child.
constexpr uint64_t kDepthHere = 256;
// Honest selections are short; a long one (thousands of steps, say) is
// priced by the child rather than by its reading.
constexpr size_t kExpressionBytesHere = 4096;
constexpr uint64_t kNamespaceBytesHere = uint64_t(64) << 20;

class KnownCostForm {
public:
    KnownCostForm(const std::string& text, const std::vector<Token>& t) : text_(text), t_(t) {}

    bool read() {
        const size_t n = t_.size();
        Shape shape = shapeOf(t_, 0, n);
        if (shape.kind == Shape::Filter) {
            if (!isEveryNode(text_, t_, shape.innerFrom, shape.innerTo) && !paths(shape.innerFrom, shape.innerTo))
                return false;
            for (size_t i = shape.predicatesFrom; i < n;) {
                const size_t close = closing(t_, i, n);
                if (close == n || !NodePredicate::parse(text_, t_, i + 1, close)) return false;
                i = close + 1;
            }
            return true;
        }
        return paths(0, n);
    }

private:
    bool is(size_t i, Tok kind, const char* word = nullptr) const {
        return i < to_ && t_[i].kind == kind &&
               (!word || text_.compare(t_[i].begin, t_[i].end - t_[i].begin, word) == 0);
    }
    std::string word(size_t i) const { return text_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
    bool literal(size_t i) const {
        return is(i, Tok::Other) && (text_[t_[i].begin] == '\'' || text_[t_[i].begin] == '"');
    }
    bool number(size_t i) const {
        if (!is(i, Tok::Other)) return false;
        const unsigned char c = static_cast<unsigned char>(text_[t_[i].begin]);
        return digit(c) || (c == '.' && t_[i].end - t_[i].begin > 1 && word(i) != "..");
    }

    bool paths(size_t from, size_t to) {
        to_ = to;
        size_t i = from;
        if (!path(i)) return false;
        while (is(i, Tok::Union)) {
            ++i;
            if (!path(i)) return false;
        }
        return i == to;
    }

    bool path(size_t& i) {
        if (is(i, Tok::Slash)) {
            const bool root = is(i, Tok::Slash, "/");
            ++i;
            if (root && (i >= to_ || is(i, Tok::Union))) return true;  // "/"
        }
        if (!step(i, true)) return false;
        while (is(i, Tok::Slash)) {
            ++i;
            if (!step(i, true)) return false;
        }
        return true;
    }

    // A node test: a name, "*", "p:*", or a node type.
    bool nodeTest(size_t& i) {
        if (!is(i, Tok::Other) || literal(i) || number(i) || text_[t_[i].begin] == '$') return false;
        const std::string w = word(i);
        if (w == "." || w == "..") return false;
        if (is(i + 1, Tok::Open)) {
            if (w != "node" && w != "text" && w != "comment" && w != "processing-instruction") return false;
            i += 2;
            if (literal(i)) ++i;
            if (!is(i, Tok::Close)) return false;
        }
        ++i;
        return true;
    }

    // A step of a path (`located`), or within a predicate, where it is read
    // once per node: there no axis that reaches beyond the node's own
    // subtree ("..", descendants), whose string values would be read again
    // for every node.
    bool step(size_t& i, bool located) {
        if (is(i, Tok::Other, ".") || (located && is(i, Tok::Other, ".."))) {
            ++i;
        } else {
            if (is(i, Tok::At)) {
                ++i;
            } else if (is(i, Tok::Other) && is(i + 1, Tok::Axis)) {
                const std::string axis = word(i);
                const bool near = axis == "child" || axis == "self" || axis == "attribute";
                const bool far = axis == "descendant" || axis == "descendant-or-self" || axis == "parent";
                if (!near && !(located && far)) return false;
                i += 2;
            }
            if (!nodeTest(i)) return false;
        }
        while (located && is(i, Tok::OpenBracket)) {
            ++i;
            if (!expression(i) || !is(i, Tok::CloseBracket)) return false;
            ++i;
        }
        return true;
    }

    bool expression(size_t& i) {
        if (!operand(i)) return false;
        while (is(i, Tok::Operator)) {
            ++i;
            if (!operand(i)) return false;
        }
        return true;
    }

    bool operand(size_t& i) {
        while (is(i, Tok::Operator, "-")) ++i;
        if (literal(i) || number(i)) {
            ++i;
            return true;
        }
        if (is(i, Tok::Open)) {
            ++i;
            if (!expression(i) || !is(i, Tok::Close)) return false;
            ++i;
            return true;
        }
        if (is(i, Tok::Other) && is(i + 1, Tok::Open)) {
            static const char* const kFunctions[] = {
                "not", "true", "false", "position", "last", "local-name", "name", "namespace-uri", "string",
                "normalize-space", "string-length", "contains", "starts-with", "boolean", "number", "count"};
            const std::string w = word(i);
            bool known = false;
            for (const char* f : kFunctions) known = known || w == f;
            if (known) {
                i += 2;
                if (!is(i, Tok::Close)) {
                    if (!expression(i)) return false;
                    while (is(i, Tok::Comma)) {
                        ++i;
                        if (!expression(i)) return false;
                    }
                }
                if (!is(i, Tok::Close)) return false;
                ++i;
                return true;
            }
        }
        // A single step of the context node, without predicates.
        return step(i, false);
    }

    const std::string& text_;
    const std::vector<Token>& t_;
    size_t to_ = 0;
};

bool knownCostHere(xmlDocPtr doc, const std::string& expression, const DocumentProfile& profile) {
    if (expression.size() > kExpressionBytesHere) return false;
    if (doc->intSubset || doc->extSubset || profile.depth > kDepthHere) return false;
    if (mentionsNamespaceAxis(expression) && profile.namespaceBytes > kNamespaceBytesHere) return false;
    std::vector<Token> tokens;
    if (!tokenize(expression, tokens) || tokens.empty()) return false;
    return KnownCostForm(expression, tokens).read();
}

}  // namespace

SelectionLimits SelectionLimitsFor(xmlDocPtr doc) { return limitsFor(profileOf(doc)); }

XPathObject EvaluateSelection(xmlXPathContextPtr ctx, const std::string& expression, bool ordered) {
    if (!ctx) return nullptr;
    // Without a document nothing is selected: no walk to price.
    if (!ctx->doc) return EvaluateSelectionHere(ctx, expression, ordered);
    // What needs no evaluation is refused here, its reason at once.
    if (expression.find('\0') != std::string::npos) refuseSelection(kNul);
    if (hasExponentNumber(expression)) refuseSelection(kExponent);
    const DocumentProfile profile = profileOf(ctx->doc);
    if (knownCostHere(ctx->doc, expression, profile)) return EvaluateSelectionHere(ctx, expression, ordered);
    const SelectionLimits limits = limitsFor(profile);
    const uint64_t addressSpace = addressSpaceNow() + limits.memoryBytes;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) refuseSelection(kNoProcess);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        refuseSelection(kNoProcess);
    }
    if (pid == 0) {
        close(fds[0]);
        runChild(fds[1], ctx, expression, ordered, limits, addressSpace);
    }
    close(fds[1]);
    const ChildOutcome outcome = awaitChild(pid, fds[0], limits);
    if (outcome.timedOut) refuseSelection(kPastTimeBound);
    if (outcome.tooLong) refuseSelection(kPastMemoryBound);
    if (WIFSIGNALED(outcome.status)) {
        const int sig = WTERMSIG(outcome.status);
        // The processor limit ends the child with SIGXCPU, its hard limit
        // with SIGKILL; a SIGKILL before that is the system out of memory.
        if (sig == SIGXCPU || (sig == SIGKILL && outcome.cpuSeconds >= limits.seconds)) refuseSelection(kPastTimeBound);
        if (sig == SIGKILL) refuseSelection(kPastMemoryBound);
        refuseSelection(kProcessFailed);
    }
    if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0) refuseSelection(kProcessFailed);
    Reader r(outcome.data);
    uint8_t status = 0;
    if (!r.byte(status)) refuseSelection(kProcessFailed);
    switch (status) {
        case kNoValue:
            if (!r.done()) refuseSelection(kProcessFailed);
            return nullptr;
        case kRefused: {
            std::string_view reason;
            if (!r.text(reason) || !r.done()) refuseSelection(kProcessFailed);
            for (char c : reason)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                    refuseSelection(kProcessFailed);
            refuseSelection(std::string(reason));
        }
        case kNodes: {
            XPathObject out = readNodeSet(ctx->doc, r);
            if (!out) refuseSelection(kProcessFailed);
            return out;
        }
        case kBoolean: {
            uint8_t v = 0;
            if (!r.byte(v) || !r.done()) refuseSelection(kProcessFailed);
            return XPathObject(xmlXPathNewBoolean(v));
        }
        case kNumber: {
            double v = 0;
            if (!r.raw(&v, sizeof v) || !r.done()) refuseSelection(kProcessFailed);
            return XPathObject(xmlXPathNewFloat(v));
        }
        case kString: {
            std::string_view s;
            if (!r.text(s) || !r.done()) refuseSelection(kProcessFailed);
            xmlChar* copy = xmlStrndup(reinterpret_cast<const xmlChar*>(s.data()), static_cast<int>(s.size()));
            if (!copy) throw std::bad_alloc();
            return XPathObject(xmlXPathWrapString(copy));
        }
        default:
            refuseSelection(kProcessFailed);
    }
}
