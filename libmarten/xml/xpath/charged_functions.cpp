// libxml2's string and number functions, charged what they read and make.
#include "charged_functions.h"

#include <utf8.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "selection_bounds.h"

namespace marten_xml::xpath {

// Arguments are read in place from the top nargs entries of the value stack, not popped. Each call
// costs 16 bytes plus the string lengths read; for example, sum() over three nodes whose texts are
// two bytes long costs 16 + 3 × (16 + 2) = 70.
bool chargeArguments(xmlXPathParserContextPtr ctxt, int nargs, Converts how, bool makesLonger) {

    SelectionBounds* bounds = SelectionBounds::active;
    // With no active bounds, or with fewer stacked values than nargs, nothing is charged and the
    // function runs as libxml2 wrote it.
    if (!bounds || nargs < 0 || ctxt->valueNr < nargs) return true;
    const uint64_t left = bounds->stringsLeft();
    uint64_t bytes = 16;
    // With no argument the functions read the context node, so that node's string value is
    // charged.
    if (nargs == 0) bytes += stringValueLength(ctxt->context->node, left);
    // Reading stops once the total exceeds stringsLeft(), so a huge node set is not walked in
    // full; each length is capped by what remains.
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
            // Numbers and booleans add nothing beyond the 16 bytes of the call.
            bytes += std::strlen(chars(o->stringval));
        }
    }
    // When makesLonger is set, a result that may outgrow its inputs is also refused once the
    // inputs together exceed longestString().
    if ((makesLonger && bytes > bounds->longestString()) || !bounds->chargeStrings(bytes)) {
        bounds->chargeStrings(UINT64_MAX);
        stopEvaluation(ctxt);
        return false;
    }
    return true;
}

// On refusal F is never called and nothing is pushed, so the stopped evaluation ends with its
// stack as it was.
template <xmlXPathFunction F, Converts How, bool MakesLonger = false>
void chargedFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    if (chargeArguments(ctxt, nargs, How, MakesLonger)) F(ctxt, nargs);
}

// The first occurrence of `needle` in `text`, in time linear in both
// (libxml2 compares at every position of the text).
size_t findText(std::string_view text, std::string_view needle) {
    // An empty needle matches at 0, so contains(x, '') is true, substring-before gives '' and
    // substring-after gives the whole text.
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
    // Charging must come before the pops, since chargeArguments reads the arguments on the stack.
    if (!chargeArguments(ctxt, nargs, Converts::FirstNode)) return;
    // The needle is on top of the stack, having been pushed last.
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
        // utf8::next moves end past one code point and throws on a malformed sequence.
        utf8::next(end, s.end());
    } catch (const utf8::exception&) {
        // A malformed byte counts as one character, so every loop over firstCharacter still
        // advances.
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
            // emplace keeps the first position of a repeated character: with from "aba" and to
            // "xyz", 'a' maps to 'x' and the second 'a' is ignored.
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
    // makesLonger is set because the joined result can be longer than any one argument.
    if (!chargeArguments(ctxt, nargs, Converts::FirstNode, true)) return;
    std::vector<xmlChar*> parts(static_cast<size_t>(nargs), nullptr);
    // Popping runs from the last index down, so parts[0] holds the first argument.
    for (size_t i = parts.size(); i-- > 0;) parts[i] = xmlXPathPopString(ctxt);
    std::string out;
    bool ok = !ctxt->error;
    for (xmlChar* p : parts) {
        // Once a part is null, ok stays false and nothing more is appended, but every remaining
        // part is still freed.
        ok = ok && p;
        if (ok) out += chars(p);
        xmlFree(p);
    }
    if (ok) valuePush(ctxt, xmlXPathNewString(reinterpret_cast<const xmlChar*>(out.c_str())));
    else if (!ctxt->error) xmlXPathErr(ctxt, XPATH_MEMORY_ERROR);
}

// Each row pairs a function name with its wrapper and libxml2's own function. sum and id read
// every node of their set, and the rest read only the first node.
const ChargedFunction kChargedFunctions[kChargedFunctionCount] = {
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
extern const char kEscapeUriNamespace[] = "http://www.w3.org/2002/08/xquery-functions";
// This stays null until the escape-uri function is taken from a context; until then
// escapeUriFunction reports an unknown function.
std::atomic<xmlXPathFunction> libxml2EscapeUri{nullptr};
void escapeUriFunction(xmlXPathParserContextPtr ctxt, int nargs) {
    xmlXPathFunction f = libxml2EscapeUri.load();
    if (!f) return xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
    // Escaping can make the text longer, so the argument is also held to longestString().
    if (chargeArguments(ctxt, nargs, Converts::FirstNode, true)) f(ctxt, nargs);
}

}  // namespace marten_xml::xpath
