// The functions a rewritten expression calls: unions, comparisons and steps merged through hashing.
#pragma once

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

namespace marten_xml::xpath {

void uniteFunction(xmlXPathParserContextPtr ctxt, int nargs);
void compareFunction(xmlXPathParserContextPtr ctxt, int nargs);
void stepFunction(xmlXPathParserContextPtr ctxt, int nargs);

}  // namespace marten_xml::xpath
