// libxml2's string and number functions, charged what they read and make.
#pragma once

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <atomic>
#include <cstddef>

namespace marten_xml::xpath {

enum class Converts { FirstNode, EveryNode };

// Charges what a libxml2 string or number function will read from its
// arguments (a node set: its first node in document order, or every node;
// no argument: the context node) and make of them. False, with the
// evaluation stopped, past the bounds.
bool chargeArguments(xmlXPathParserContextPtr ctxt, int nargs, Converts how, bool makesLonger = false);

// libxml2's functions that read strings, with what each reads.
struct ChargedFunction {
    const char* name;
    xmlXPathFunction ours;
    xmlXPathFunction libxml2s;
};
constexpr size_t kChargedFunctionCount = 16;
extern const ChargedFunction kChargedFunctions[kChargedFunctionCount];
// libxml2 also offers escape-uri() in this namespace, through no name of
// its own: the function it registers is taken from a context.
extern const char kEscapeUriNamespace[];
extern std::atomic<xmlXPathFunction> libxml2EscapeUri;
void escapeUriFunction(xmlXPathParserContextPtr ctxt, int nargs);

}  // namespace marten_xml::xpath
