// Pricing a selection before it runs: the document's profile, the child's limits, the forms of known cost.
#include "known_cost_form.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "expression_reader.h"
#include "node_predicate.h"
#include "selection_bounds.h"
#include "selection_common.h"
#include "tree_walk.h"

namespace marten_xml::xpath {

SelectionLimits limitsFor(const DocumentProfile& p) {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    constexpr unsigned kSecondsPerMiB = 10;
    constexpr uint64_t kMemoryPerMiB = 512 * kMiB;
    const uint64_t mib = std::max<uint64_t>(1, (p.weight + kMiB - 1) / kMiB);
    return SelectionLimits{static_cast<unsigned>(std::min<uint64_t>(kSecondsPerMiB * mib, 3600)),
                           std::min<uint64_t>(kMemoryPerMiB * mib, uint64_t(1) << 40)};
}

namespace {

constexpr uint64_t kDepthHere = 256;
// Honest selections are short; a long one (thousands of steps, say) is
// priced by the child rather than by its reading.
constexpr size_t kExpressionBytesHere = 4096;
// The namespace axis copies every namespace in scope on each element it
// reaches: here while the copies of all of them would take no more than this,
// or this process's share of the selection's memory bound.
constexpr uint64_t kNamespaceBytesHere = uint64_t(64) << 20;

class KnownCostForm {
public:
    KnownCostForm(const std::string& text, const std::vector<Token>& t, xmlXPathContextPtr ctx)
        : text_(text), t_(t), ctx_(ctx) {}

    bool read() {
        const size_t n = t_.size();
        Shape shape = shapeOf(t_, 0, n);
        if (shape.kind == Shape::Filter) {
            if (!isEveryNode(text_, t_, shape.innerFrom, shape.innerTo) && !paths(shape.innerFrom, shape.innerTo))
                return false;
            for (size_t i = shape.predicatesFrom; i < n;) {
                const size_t close = closing(t_, i, n);
                if (close == n || !NodePredicate::parse(text_, t_, i + 1, close, ctx_)) return false;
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
                // The namespace axis reads no text: its cost is the copies,
                // which knownCostHere bounds by the document's profile.
                const bool far = axis == "descendant" || axis == "descendant-or-self" || axis == "parent" ||
                                 axis == "namespace";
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
    xmlXPathContextPtr ctx_;
    size_t to_ = 0;
};

}  // namespace

bool knownCostHere(xmlXPathContextPtr ctx, const std::string& expression, const DocumentProfile& profile) {
    if (expression.size() > kExpressionBytesHere) return false;
    if (profile.depth > kDepthHere || profile.entityReferences) return false;
    if (mentionsNamespaceAxis(expression) &&
        profile.namespaceBytes > std::max(kNamespaceBytesHere, hostShareOf(limitsFor(profile))))
        return false;
    std::vector<Token> tokens;
    if (!tokenize(expression, tokens) || tokens.empty()) return false;
    return KnownCostForm(expression, tokens, ctx).read();
}

}  // namespace marten_xml::xpath

using namespace marten_xml::xpath;

SelectionLimits SelectionLimitsFor(xmlDocPtr doc) { return limitsFor(profileOf(doc)); }
