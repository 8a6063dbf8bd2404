// The reasons a selection is refused with, and the refusal itself.
#include "selection_common.h"

#include <libxml/xmlerror.h>

#include "xml_exception.h"

namespace marten_xml::xpath {

// True for libxml2's general allocation-failure code and for its XPath-specific one.
bool outOfMemory(int code) { return code == XML_ERR_NO_MEMORY || code == XML_XPATH_MEMORY_ERROR; }

// The extern gives these const arrays one definition shared across files; without it, const at
// namespace scope would have internal linkage.
extern const char kPastWorkBound[] = "the selection passed the work its document allows";
extern const char kPastTimeBound[] = "the selection passed its processor-time limit";
extern const char kPastMemoryBound[] = "the selection passed its memory limit";
extern const char kCopyFailed[] = "a namespace node of the selection could not be copied";
// This one and kNul are refused before any evaluation or child process starts.
extern const char kExponent[] = "XPath 1.0 has no numbers with exponents (1e9)";
extern const char kNul[] = "a NUL is no part of an expression";
extern const char kNoProcess[] = "the selection's process could not be started";
extern const char kProcessFailed[] = "the selection's process failed";
extern const char kPastDeadline[] = "the selection passed its wall-clock deadline";
extern const char kKilled[] = "the selection's process was killed from outside";
extern const char kUnreadableAnswer[] = "the selection's process gave an answer that could not be read";

// Never returns: EvaluateSelection's switch relies on this, since its kRefused case would
// otherwise fall into kNodes.
void refuseSelection(const std::string& reason) { throw addon_exception::XMLDocException(3, 0, reason); }

}  // namespace marten_xml::xpath
