// Reading an expression: its tokens, its top-level shape, and the forms read without libxml2.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "c14n_stream.h"

namespace marten_xml::xpath {

enum class Tok { Open, Close, OpenBracket, CloseBracket, Union, Slash, At, Comma, Axis, Operator, Other };

struct Token {
    Tok kind;
    size_t begin, end;  // byte range in the expression
};

bool nameStart(unsigned char c);
bool nameChar(unsigned char c);
bool digit(unsigned char c);

// Splits an XPath 1.0 expression into tokens, telling operators from name
// tests the way the language does: after a token other than @ :: ( [ , or
// an operator, "*" multiplies and "and", "or", "div", "mod" are operators.
// False on text that is not a token sequence, so that libxml2 reports it.
bool tokenize(const std::string& s, std::vector<Token>& out);

// Index of the token closing the group opened at `open`, or `to`.
size_t closing(const std::vector<Token>& t, size_t open, size_t to);

struct Shape {
    enum Kind { Plain, Union, Filter } kind = Plain;
    std::vector<std::pair<size_t, size_t>> branches;  // Union: token ranges
    size_t innerFrom = 0, innerTo = 0;                // Filter: inside the parentheses
    size_t predicatesFrom = 0;                        // Filter: first token of the predicates
};

Shape shapeOf(const std::vector<Token>& t, size_t from, size_t to);

bool oneOf(const std::string& s, std::initializer_list<const char*> names);

// Whether a predicate's verdict on a node cannot depend on the node's
// position or on the size of the set: it calls neither position() nor
// last(), and its value is no number (a number is compared with the
// position). Read from the expression's form; false when unsure.
bool positionFree(const std::string& text, const std::vector<Token>& t, size_t from, size_t to);

// "//. | //@* | //namespace::*" in tokens [from, to), its branches in any
// order: every node of the document, attributes and namespace nodes included.
bool isEveryNode(const std::string& text, const std::vector<Token>& t, size_t from, size_t to);

// Whether the expression names the namespace axis (no abbreviation reaches it).
bool mentionsNamespaceAxis(const std::string& expression);

// XPath 1.0 writes numbers as digits with at most one point; libxml2 also
// reads an exponent ("1e9", ".5E1"), which the rewrite would not see as a
// number. Literals and names (which may hold digits) are skipped whole.
bool hasExponentNumber(const std::string& s);

// ---- element tests ----

// The tests of an element that an ancestor step's predicate may hold:
// local-name(), name() or namespace-uri() equal to a string literal, "@name"
// (no prefix) or "@*[local-name()='name']" equal to one, either way round.
// With `prefixedAttributes`, "@p:name" too, read as an Attribute test whose
// name keeps its prefix: the reader knows no prefix's namespace, its caller
// must.
class ElementTestReader {
public:
    ElementTestReader(const std::string& text, const std::vector<Token>& t, size_t to, bool prefixedAttributes = false)
        : text_(text), t_(t), to_(to), prefixedAttributes_(prefixedAttributes) {}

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
            (prefixedAttributes_ || text_.find(':', t_[i + 1].begin) >= t_[i + 1].end) && !is(i + 2, Tok::Open) &&
            !is(i + 2, Tok::Axis) && text_[t_[i + 1].end - 1] != '*') {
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
    bool prefixedAttributes_;
};

}  // namespace marten_xml::xpath
