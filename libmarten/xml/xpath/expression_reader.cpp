// Reading an expression: the tokenizer, the shape reader and the subtree selections it recognises.
#include "expression_reader.h"
#include "xpath_selection.h"

#include <string_view>

namespace marten_xml::xpath {

// The test is on bytes: any byte from 0x80 up counts, so every byte of a UTF-8 encoded non-ASCII
// letter is taken into the name and the name stays one token.
bool nameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
// Digits, '-' and '.' may follow the first character, so "starts-with", "ancestor-or-self" and
// "a.b" are each read as a single name token.
bool nameChar(unsigned char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Each token is stored with its kind and its byte range. A token's kind is Other unless a branch
// below sets it: names, literals, numbers, "." and "..". Whitespace only separates tokens and
// yields none.
bool tokenize(const std::string& s, std::vector<Token>& out) {
    // A token ends an operand only if it is ")", "]" or an Other token (a name, literal, number,
    // "." or ".."). Nothing ends an operand when no token precedes, or when the token before is
    // "/", "|", "@", "::", "(", "[", ",", or an operator.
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
            // XPath 1.0 literals have no escapes, so a literal runs to the next quote of the same
            // kind. The whole literal, quotes included, becomes one Other token. An unterminated
            // literal fails the whole tokenization.
            size_t close = s.find(static_cast<char>(c), i + 1);
            if (close == std::string::npos) return false;
            i = close + 1;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '|' || c == '@' || c == ',') {
            kind = c == '(' ? Tok::Open : c == ')' ? Tok::Close : c == '[' ? Tok::OpenBracket
                 : c == ']' ? Tok::CloseBracket : c == '|' ? Tok::Union : c == '@' ? Tok::At : Tok::Comma;
            ++i;
        } else if (c == '/') {
            kind = Tok::Slash;
            // "//" is a single Slash token two bytes long; callers tell it from "/" by comparing
            // the token's text.
            i += (i + 1 < s.size() && s[i + 1] == '/') ? 2 : 1;
        } else if (c == ':') {
            // A lone ':' outside a name is no token; only "::" is, as an Axis token.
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
            // "!" is valid only as part of "!="; "<=" and ">=" are two-byte operators, while "<"
            // and ">" are one byte.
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
            // A prefixed name such as "p:item" or "p:*" stays one token. A following "::" is left
            // for the axis branch. A single ':' followed by anything else makes the whole
            // tokenization fail.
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
            // In "and and and", the first and last words are name tests and the middle one is the
            // operator. A prefixed "p:and" is never an operator.
            if (!prefixed && afterOperand() &&
                (name == "and" || name == "or" || name == "div" || name == "mod"))
                kind = Tok::Operator;
        } else if (c == '$' && i + 1 < s.size() && nameStart(static_cast<unsigned char>(s[i + 1]))) {
            // A variable reference: an operand, whatever libxml2 makes of it.
            ++i;
            // The variable name may contain a prefix colon, as in "$p:v". The whole reference
            // becomes one Other token.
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

// Parentheses and brackets are counted together, and their pairing is not checked. t[open] is
// expected to be an opening token. If the depth never returns to zero before `to`, the result is
// `to`.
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

// Only tokens at depth 0 decide the shape. For "a | b" the result is a Union with branches (0,1)
// and (2,3). "a | b = c" and "| a" both come back Plain, with no branches.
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
    // Once a top-level "|" is seen, the filter form below is never tried.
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
        // close == to means the parentheses are unbalanced; close == from + 1 means they are
        // empty, as in "()".
        if (close == to || close == from + 1) return shape;
        size_t i = close + 1;
        while (i < to && t[i].kind == Tok::OpenBracket) {
            size_t end = closing(t, i, to);
            if (end == to) return shape;
            i = end + 1;
        }
        // Any token left after the predicates, as in "(a)[1]/b", keeps the shape Plain.
        if (i != to) return shape;
        // For "(a|b)[1]", the tokens are ( a | b ) [ 1 ], giving innerFrom 1, innerTo 4 and
        // predicatesFrom 5.
        shape.kind = Shape::Filter;
        shape.innerFrom = from + 1;
        shape.innerTo = close;
        shape.predicatesFrom = close + 1;
    }
    return shape;
}

bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

bool positionFree(const std::string& text, const std::vector<Token>& t, size_t from, size_t to) {
    auto word = [&](size_t i) { return text.substr(t[i].begin, t[i].end - t[i].begin); };
    if (from >= to) return false;
    // A name token "position" or "last" anywhere in the range rejects the predicate, even inside a
    // nested call or predicate.
    for (size_t i = from; i < to; ++i)
        if (t[i].kind == Tok::Other && oneOf(word(i), {"position", "last"})) return false;
    int depth = 0;
    bool comparison = false, arithmetic = false;
    for (size_t i = from; i < to; ++i) {
        Tok k = t[i].kind;
        if (k == Tok::Open || k == Tok::OpenBracket) ++depth;
        else if (k == Tok::Close || k == Tok::CloseBracket) --depth;
        else if (depth == 0 && k == Tok::Operator) {
            // Only depth-0 operators count. "@a = 1" is a boolean. A top-level "+", "-", "*",
            // "div" or "mod" with no comparison makes the value a number, which is then compared
            // with the position.
            if (oneOf(word(i), {"or", "and", "=", "!=", "<", "<=", ">", ">="})) comparison = true;
            else arithmetic = true;
        }
    }
    if (comparison) return true;   // a boolean
    if (arithmetic) return false;  // a number
    const std::string first = word(from);
    const unsigned char c = static_cast<unsigned char>(first[0]);
    // A literal alone is a string, which is true when non-empty. A literal followed by any other
    // token is refused.
    if (c == '"' || c == '\'') return to == from + 1;  // a string
    if (t[from].kind == Tok::Slash || t[from].kind == Tok::At) return true;  // a path
    // Numbers such as "3" or ".5" are positions. Any other token that is not Other, such as "(" or
    // "$v", is refused. Both "." and ".." fall through as paths.
    if (t[from].kind != Tok::Other || (c >= '0' && c <= '9') || (c == '.' && first.size() > 1 && first != ".."))
        return false;
    // Node-type tests are steps of a path. Any other name directly before "(" is a function call.
    if (from + 1 < to && t[from + 1].kind == Tok::Open) {
        if (oneOf(first, {"comment", "text", "node", "processing-instruction"})) return true;  // a path
        // A call that is the whole predicate, of a function whose value is
        // a boolean, a string or a node set.
        if (closing(t, from + 1, to) != to - 1) return false;
        return oneOf(first, {"not", "true", "false", "boolean", "contains", "starts-with", "lang", "string",
                             "concat", "substring", "substring-before", "substring-after", "normalize-space",
                             "translate", "local-name", "name", "namespace-uri", "id"});
    }
    // Examples are "b", "child::b" or "p:b", each a node set whose truth is its non-emptiness.
    return true;  // a path starting with a name test, an axis, "." or ".."
}

// Each of the three branch forms may appear only once, and each branch must begin with "//". The
// branches must use up exactly the tokens [from, to).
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

// The search runs on the raw text, not on tokens, so "namespace" followed by "::" also counts when
// it sits inside a literal or ends a longer name. Whitespace may come between the word and the
// "::".
bool mentionsNamespaceAxis(const std::string& expression) {
    for (size_t at = expression.find("namespace"); at != std::string::npos;
         at = expression.find("namespace", at + 1)) {
        // 9 is the length of "namespace".
        size_t i = at + 9;
        while (i < expression.size() && (expression[i] == ' ' || expression[i] == '\t' || expression[i] == '\r' ||
                                          expression[i] == '\n'))
            ++i;
        if (expression.compare(i, 2, "::") == 0) return true;
    }
    return false;
}

bool hasExponentNumber(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\'') {
            size_t close = s.find(static_cast<char>(c), i + 1);
            // An unterminated literal gives false here; tokenize rejects that text on its own.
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

}  // namespace marten_xml::xpath

using namespace marten_xml::xpath;

namespace {

using SubtreeTest = marten_xml::SubtreeSelection::Test;

// Declared here so that ReadSubtreeSelection can call it before its definition below.
bool readSubtreeSelection(const std::string& expression, marten_xml::SubtreeSelection& out);

// A name token that is a name test: "name" or "prefix:name", not "*" nor
// "prefix:*", not a function's nor an axis's name.
bool nameTestAt(const ElementTestReader& reader, const std::string& text, const std::vector<Token>& t, size_t i) {
    // Requiring a name-start byte rules out literals, numbers, "." and "*". The test on the last
    // byte rules out "p:*".
    return reader.is(i, Tok::Other) && nameStart(static_cast<unsigned char>(text[t[i].begin])) &&
           text[t[i].end - 1] != '*' && !reader.is(i + 1, Tok::Open) && !reader.is(i + 1, Tok::Axis);
}

// An element test from a name test: its local name and prefix.
SubtreeTest elementTest(const std::string& name) {
    // Given "p:item", the prefix becomes "p" and the name "item". An unprefixed name leaves the
    // prefix empty, and the remaining fields start empty.
    SubtreeTest test{SubtreeTest::Element, name, {}, {}};
    if (size_t colon = name.find(':'); colon != std::string::npos) {
        test.prefix = name.substr(0, colon);
        test.name = name.substr(colon + 1);
    }
    return test;
}

// The element step of a subtree: "name", "prefix:name", "*[tests]" or
// "name[tests]" at i; the tokens it took (0: none of these).
size_t elementStep(const ElementTestReader& reader, const std::string& text, const std::vector<Token>& t, size_t i,
                   std::vector<SubtreeTest>& tests) {
    size_t from = i;
    if (nameTestAt(reader, text, t, i)) {
        tests.push_back(elementTest(text.substr(t[i].begin, t[i].end - t[i].begin)));
        ++i;
        // A bare name test takes one token.
        if (!reader.is(i, Tok::OpenBracket)) return i - from;
    } else if (reader.is(i, Tok::Other, "*") && reader.is(i + 1, Tok::OpenBracket)) {
        ++i;
    } else {
        return 0;
    }
    ++i;  // the bracket
    // conjunction moves i past the closing bracket. For "item[@id='a']" the tokens are item [ @ id
    // = 'a' ], so the step takes 7.
    if (!reader.conjunction(i, tests)) return 0;
    return i - from;
}

// Prefixed attribute names split; a prefix is one the document's elements
// bind, never "xml", which no element binds and the evaluator knows itself.
bool settlePrefixes(std::vector<SubtreeTest>& tests) {
    // Element tests were already split by elementTest. Attribute names still carry their prefix,
    // because the reader was built with prefixedAttributes.
    for (auto& test : tests) {
        if (test.kind == SubtreeTest::Attribute) {
            if (size_t colon = test.name.find(':'); colon != std::string::npos) {
                test.prefix = test.name.substr(0, colon);
                test.name = test.name.substr(colon + 1);
            }
        }
        // The check applies to tests of every kind. On false, the earlier tests may already have
        // been split.
        if (test.prefix == "xml") return false;
    }
    return true;
}

// "//S//. | //S//@* | //S//namespace::*", its branches in any order, S the
// same element step in each: every node of the subtrees of the elements S
// selects, which is what "(//. | //@* | //namespace::*)[ancestor-or-self::S]"
// holds.
bool readSubtreeUnion(const std::string& text, const std::vector<Token>& t, const ElementTestReader& reader,
                      marten_xml::SubtreeSelection& out) {
    auto word = [&](size_t i) { return text.substr(t[i].begin, t[i].end - t[i].begin); };
    bool node = false, attribute = false, ns = false;
    // Branches are compared by token text. So whitespace between tokens does not matter, but a
    // change of quote character or of the order of the tests makes the branches differ.
    std::vector<std::string> step;  // the first branch's step, token by token
    std::vector<SubtreeTest> tests;
    size_t i = 0;
    for (int branch = 0; branch < 3; ++branch) {
        if (branch > 0 && !reader.is(i++, Tok::Union)) return false;
        if (!reader.is(i++, Tok::Slash, "//")) return false;
        std::vector<SubtreeTest> stepTests;
        const size_t n = elementStep(reader, text, t, i, stepTests);
        if (!n) return false;
        std::vector<std::string> words;
        for (size_t k = i; k < i + n; ++k) words.push_back(word(k));
        // Only the first branch's tests are kept; each later branch must repeat the same step.
        if (branch == 0) {
            step = std::move(words);
            tests = std::move(stepTests);
        } else if (words != step) {
            return false;
        }
        i += n;
        if (!reader.is(i++, Tok::Slash, "//")) return false;
        if (reader.is(i, Tok::Other, ".") && !node) {
            node = true;
            i += 1;
        } else if (reader.is(i, Tok::At) && reader.is(i + 1, Tok::Other, "*") && !attribute) {
            attribute = true;
            i += 2;
        } else if (reader.is(i, Tok::Other, "namespace") && reader.is(i + 1, Tok::Axis) &&
                   reader.is(i + 2, Tok::Other, "*") && !ns) {
            ns = true;
            i += 3;
        } else {
            return false;
        }
    }
    // The three branches must use every token. The result is one Condition that is not negated.
    if (i != t.size() || !settlePrefixes(tests)) return false;
    out.conditions.push_back({std::move(tests), false});
    return true;
}

}  // namespace

namespace {
// The stream puts every element to every test: a selection's cost is the
// document's times this many at most, as the evaluator's own conditions.
constexpr size_t kMaxSubtreeTests = 32;

// The count is summed over all conditions, so many short predicates together can exceed the limit.
bool fewTests(const marten_xml::SubtreeSelection& selection) {
    size_t tests = 0;
    for (const auto& condition : selection.conditions) tests += condition.tests.size();
    return tests <= kMaxSubtreeTests;
}
}  // namespace

// Every false return leaves `out` with no conditions and elementsOnly false. This holds both here,
// after the limit check, and inside readSubtreeSelection.
bool ReadSubtreeSelection(const std::string& expression, marten_xml::SubtreeSelection& out) {
    if (!readSubtreeSelection(expression, out)) return false;
    if (fewTests(out)) return true;
    out.conditions.clear();
    out.elementsOnly = false;
    return false;
}

namespace {
bool readSubtreeSelection(const std::string& expression, marten_xml::SubtreeSelection& out) {
    out.conditions.clear();
    out.elementsOnly = false;
    std::vector<Token> t;
    if (!tokenize(expression, t) || t.empty()) return false;
    // Prefixed attribute names are allowed here; settlePrefixes then splits them and refuses
    // "xml".
    ElementTestReader reader(expression, t, t.size(), true);
    if (readSubtreeUnion(expression, t, reader, out)) return true;
    out.conditions.clear();
    // The head: every node, or "//*", every element; predicates follow.
    size_t close;
    // close becomes the index of the ")" that ends the every-node head.
    if (t[0].kind == Tok::Open) {
        close = closing(t, 0, t.size());
        if (close == t.size() || !isEveryNode(expression, t, 1, close)) return false;
    } else if (t.size() >= 2 && reader.is(0, Tok::Slash, "//") && reader.is(1, Tok::Other, "*")) {
        // Setting close to 1 makes the predicates start at token 2, just after "//" and "*".
        close = 1;
        out.elementsOnly = true;
    } else {
        return false;
    }
    for (size_t i = close + 1; i < t.size();) {
        // Any other token stops the loop. The code below then refuses the expression unless the
        // head stood alone.
        if (!reader.is(i++, Tok::OpenBracket)) break;
        if (reader.is(i, Tok::Other, "not") && reader.is(i + 1, Tok::Open) && reader.is(i + 2, Tok::Other, "self")) {
            // not(self::comment()): the form has no comments anyway.
            if (!(reader.is(i + 3, Tok::Axis) && reader.is(i + 4, Tok::Other, "comment") &&
                  reader.is(i + 5, Tok::Open) && reader.is(i + 6, Tok::Close) && reader.is(i + 7, Tok::Close)))
                break;
            // These are the eight tokens not ( self :: comment ( ) ).
            i += 8;
        } else {
            // ancestor-or-self::S, or not(ancestor-or-self::S).
            marten_xml::SubtreeSelection::Condition condition;
            if (reader.is(i, Tok::Other, "not") && reader.is(i + 1, Tok::Open)) {
                condition.negated = true;
                i += 2;
            }
            if (!(reader.is(i, Tok::Other, "ancestor-or-self") && reader.is(i + 1, Tok::Axis))) break;
            i += 2;
            const size_t n = elementStep(reader, expression, t, i, condition.tests);
            if (!n || !settlePrefixes(condition.tests)) break;
            i += n;
            // A negated test must also take the ")" that closes not(.
            if (condition.negated && !reader.is(i++, Tok::Close)) break;
            out.conditions.push_back(std::move(condition));
        }
        if (!reader.is(i++, Tok::CloseBracket)) break;
        // The expression is accepted only when a predicate's "]" is the last token.
        if (i == t.size()) return true;
    }
    if (close + 1 == t.size()) return true;
    out.conditions.clear();
    out.elementsOnly = false;
    return false;
}
}  // namespace
