// Rewriting an expression: unions, comparisons, arithmetic and steps as calls of our functions.
#include "rewriter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "node_predicate.h"

namespace marten_xml::xpath {

// Works through an explicit stack of token ranges: each parenthesised or bracketed group is pushed
// as a range of its own, and is read after the range around it, so a union nested inside a group
// is rewritten too. Within a range, a run of tokens ends at an operator or a comma, and each run
// is rewritten by its own union signs.
std::string withUnionCalls(const std::string& text, const std::vector<Token>& t, size_t from, size_t to) {
    // Edits: text put before the byte at `at`, in place of it when it is a
    // union sign.
    struct Edit {
        // Byte offset in `text`; an edit at an offset equal to a union sign's start with
        // `replaces` set stands in for that one byte.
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
                    // The inner tokens, without the group's own brackets, are handled later as a
                    // range of their own; the whole group stays one operand of this run.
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
                // One opening call per union, since the calls nest to the left: "a | b | c" gets
                // "f(f(" before "a", ", " for the first sign, "), " for the second and ")" after
                // "c", giving "f(f(a , b ), c)". The spaces around each sign stay.
                for (size_t k = 0; k < unions.size(); ++k) prefix += call;
                edits.push_back({t[start].begin, prefix, false});
                for (size_t k = 0; k < unions.size(); ++k) edits.push_back({t[unions[k]].begin, k ? "), " : ", ", true});
                edits.push_back({t[i - 1].end, ")", false});
            }
            // Skips the operator or comma that ended the run, so the next run starts after it.
            if (i < b) ++i;  // the operator or comma
        }
    }
    if (from >= to) return {};
    // Edits are recorded per range rather than in text order; the stable sort keeps edits at the
    // same offset in the order they were recorded.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) { return x.at < y.at; });
    const size_t end = t[to - 1].end;
    std::string out;
    size_t at = t[from].begin;
    for (const Edit& e : edits) {
        out.append(text, at, e.at - at);
        out += e.text;
        // A replacing edit skips the one-byte union sign; an inserting edit copies the byte at its
        // offset next time.
        at = e.replaces ? e.at + 1 : e.at;
    }
    // Copies the rest, up to the end of the last token, so text after `to` is never included.
    out.append(text, at, end - at);
    return out;
}

bool mergesByComparison(int axis) {
    return axis != AxisChild && axis != AxisAttribute && axis != AxisNamespace && axis != AxisSelf;
}

bool walkedHere(int axis, bool positionFree) {
    return positionFree && (axis == AxisPreceding || axis == AxisPrecedingSibling);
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
    // A recursive descent reader over tokens [from, to_): each method advances `i` past what it
    // read and builds the rewritten text in a Value. Steps that become calls are appended to
    // `bounds`, so their numbers depend on the order of reading.
    Rewriter(const std::string& text, const std::vector<Token>& t, size_t to, SelectionBounds& bounds)
        : text_(text), t_(t), to_(to), bounds_(bounds) {}

    // The expression in tokens [from, to_); false when they do not read as one.
    bool rewrite(size_t from, std::string& out) {
        size_t i = from;
        Value v;
        // The whole range must be one expression; trailing tokens make the rewrite fail.
        if (!expression(i, v) || i != to_) return false;
        out = std::move(v.text);
        return true;
    }

    // A run of predicates "[...][...]" in [from, to_), each rewritten.
    bool rewritePredicates(size_t from, std::string& out) {
        size_t i = from;
        out.clear();
        // Stops only at to_: anything that is not a bracketed predicate makes the whole run fail.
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
        // Set for paths, unions, variables and functions not known to give other types; cleared by
        // any operator.
        bool nodeSet = false;  // may be a node set
    };

    std::string word(size_t i) const { return text_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
    // Any index at or past to_ reads as no token, so lookahead such as i + 1 never leaves the
    // range.
    bool is(size_t i, Tok kind) const { return i < to_ && t_[i].kind == kind; }
    bool isWord(size_t i, Tok kind, const char* w) const {
        return is(i, kind) && text_.compare(t_[i].begin, t_[i].end - t_[i].begin, w) == 0;
    }

    // Levels from loosest to tightest binding; binary() at level 6 reaches unary().
    static const std::vector<const char*>& operatorsOf(int level) {
        static const std::vector<std::vector<const char*>> kLevels = {
            {"or"}, {"and"}, {"=", "!="}, {"<", "<=", ">", ">="}, {"+", "-"}, {"*", "div", "mod"}};
        return kLevels[static_cast<size_t>(level)];
    }

    bool expression(size_t& i, Value& v) { return binary(i, v, 0); }

    // Reads operands one level tighter and joins them left to right. Example "a = b and c": level
    // 2 reads "a = b" as compare-of-values('=', a, b), then level 1 joins "and c" to it.
    bool binary(size_t& i, Value& v, int level) {
        if (level == 6) return unary(i, v);
        if (!binary(i, v, level + 1)) return false;
        while (is(i, Tok::Operator)) {
            const std::string op = word(i);
            bool here = false;
            for (const char* o : operatorsOf(level)) here = here || op == o;
            // An operator of another level ends this one and is left for the level that owns it.
            if (!here) break;
            ++i;
            Value right;
            if (!binary(i, right, level + 1)) return false;
            // Levels 2 and 3 are the equality and relational operators; the function gets the
            // operator as a string literal.
            if ((level == 2 || level == 3) && (v.nodeSet || right.nodeSet)) {
                v.text = std::string(kCompareFunction) + "('" + op + "', " + v.text + ", " + right.text + ")";
            } else if (level >= 4) {
                // Levels 4 and 5 are arithmetic: each node-set operand is converted through
                // number(), so its conversion is charged.
                v.text = asNumber(v) + " " + op + " " + asNumber(right);
            } else {
                v.text = v.text + " " + op + " " + right.text;
            }
            // The result of an operator is a boolean or a number, so a later comparison with it is
            // written as plain text.
            v.nodeSet = false;
        }
        return true;
    }

    static std::string asNumber(const Value& v) { return v.nodeSet ? "number(" + v.text + ")" : v.text; }

    bool unary(size_t& i, Value& v) {
        size_t minus = 0;
        // Any number of leading minus signs, as in "- - $x".
        while (isWord(i, Tok::Operator, "-")) {
            ++minus;
            ++i;
        }
        if (!unionExpr(i, v)) return false;
        if (minus) {
            std::string signs;
            // Signs are written separated by spaces, so "- -" never becomes "--"; "- - $x" gives
            // "- - number($x)".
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
            // Left-associative: "a | b | c" becomes f(f(a, b), c).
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
        // ".5" is a number, while "." and ".." are steps: the length check excludes ".", the
        // comparison "..".
        return digit(c) || (c == '.' && t_[i].end - t_[i].begin > 1 && word(i) != "..");
    }
    bool isVariable(size_t i) const { return is(i, Tok::Other) && text_[t_[i].begin] == '$'; }
    static bool isNodeType(const std::string& w) {
        return w == "node" || w == "text" || w == "comment" || w == "processing-instruction";
    }
    // A name followed by "(" starts a step only for a node type test such as text(); any other is
    // a function call, read by primary().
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

    // -1 for an unknown axis name, which makes step() and so the whole rewrite fail.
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
        // Judged on the predicate's tokens between the brackets, and left in a member for step()
        // to read right after this call.
        lastPredicatePositionFree_ = positionFree(text_, t_, from, i);
        ++i;
        out = "[" + v.text + "]";
        return true;
    }

    bool step(size_t& i, Step& s) {
        const size_t start = i;
        // The abbreviations "." and ".." take no predicates here and are kept as written.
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
        // With neither "@" nor an axis name, the axis stays the child default.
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
        // A node type test with its parentheses, and for processing-instruction an optional
        // literal.
        if (is(i + 1, Tok::Open)) {
            if (!isNodeType(word(i))) return false;
            i += 2;
            if (isLiteral(i)) ++i;
            if (!is(i, Tok::Close)) return false;
        }
        ++i;
        // The text keeps the axis as written, while self swaps it for self::, e.g.
        // "preceding-sibling::p[@a]" gives self "self::p[@a]" once its predicate is added below.
        s.text = text_.substr(t_[start].begin, t_[i - 1].end - t_[start].begin);
        s.self = "self::" + text_.substr(t_[test].begin, t_[i - 1].end - t_[test].begin);
        while (is(i, Tok::OpenBracket)) {
            std::string p;
            if (!predicate(i, p)) return false;
            s.text += p;
            s.self += p;
            // One predicate that depends on positions makes the whole step depend on them.
            s.positionFree = s.positionFree && lastPredicatePositionFree_;
        }
        return true;
    }

    // `from` empty: the step starts a relative path, from the context node.
    std::string stepCall(const std::string& from, const Step& s) {
        // The step's number is its index in bounds_.steps(), e.g. the first step gives
        // step-from-node-set(., 0).
        bounds_.steps().push_back({s.text, s.axis, s.positionFree, s.self});
        return std::string(kStepFunction) + "(" + (from.empty() ? std::string(".") : from) + ", " +
               std::to_string(bounds_.steps().size() - 1) + ")";
    }

    static std::string join(const std::string& path, const std::string& separator, const std::string& step) {
        if (path.empty()) return step;
        // Keeps the root's "/" from doubling: join("/", "/", "a") gives "/a", join("/", "//", "a")
        // gives "//a".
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
                // From many nodes the descendant-or-self expansion merges by comparison as well,
                // so it becomes a call of its own before the step.
                if (!single) {
                    Step all{"descendant-or-self::node()", AxisDescendantOrSelf, true, "self::node()"};
                    path = stepCall(path, all);
                    path = risky ? stepCall(path, s) : path + "/" + s.text;
                } else if (risky) {
                    path = stepCall(join(path, "/", "descendant-or-self::node()"), s);
                } else {
                    // E.g. "//p" from the root stays "//p".
                    path = join(path, "//", s.text);
                }
                single = false;
            } else {
                // Preceding axes become calls even from one node when walkedHere() allows it.
                if ((!single && mergesByComparison(s.axis)) || walkedHere(s.axis, s.positionFree))
                    path = stepCall(path, s);
                else path = join(path, separator.empty() ? "" : "/", s.text);
                // Only self and parent give at most one node from one node.
                single = single && (s.axis == AxisSelf || s.axis == AxisParent);
            }
            if (!is(i, Tok::Slash)) break;
            // The token's text, "/" or "//", decides how the next step joins.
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
                // A lone "/" is the root node; a lone "//" is no expression.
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
            // A filter expression may hold many nodes, so its steps start with `single` cleared.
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
            // A variable may hold a node set, so it is treated as one.
            v.nodeSet = true;
            return true;
        }
        // A name without "(" here, outside a step, does not read as a primary.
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
    // Written by predicate() and read by step() just after it, once per predicate.
    bool lastPredicatePositionFree_ = true;
};

// The expression in tokens [from, to) rewritten; failing that (a form this
// reader does not know), with its unions as calls, as before.
std::string rewritten(const std::string& text, const std::vector<Token>& t, size_t from, size_t to,
                      SelectionBounds& bounds) {
    std::string out;
    // Steps appended to `bounds` during a failed rewrite stay there; the fallback rewrites only
    // unions.
    if (Rewriter(text, t, to, bounds).rewrite(from, out)) return out;
    return withUnionCalls(text, t, from, to);
}

bool rewrittenPredicates(const std::string& text, const std::vector<Token>& t, size_t from, size_t to,
                         SelectionBounds& bounds, std::string& out) {
    // No fallback here: a failure is returned to the caller with `out` not to be used.
    return Rewriter(text, t, to, bounds).rewritePredicates(from, out);
}

}  // namespace marten_xml::xpath
