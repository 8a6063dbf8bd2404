// Evaluating a selection in this process, for callers that have walked the document already.
#pragma once

#include <string>

#include "selection_bounds.h"
#include "xpath_selection.h"

namespace marten_xml::xpath {

// EvaluateSelectionHere with the document's profile, so that the bounds
// need not walk the document again.
XPathObject evaluateHere(xmlXPathContextPtr ctx, const std::string& expression, bool ordered,
                         const DocumentProfile* profile);

}  // namespace marten_xml::xpath
