#pragma once
// Errors of the add-in host's objects. Only the text reaches the page (as "error_descr"); the code
// is kept for completeness and never read.

#include "framework_error.h"

namespace addin {

using lib_exception = wire::framework_error;
inline constexpr wire::FrameworkTexts kAddinFrameworkTexts{"Invalid arguments", 1, "Invalid arguments", 1};
// A parameter was missing or of a kind the method does not take.
using invalid_args = wire::invalid_args<kAddinFrameworkTexts>;
// A checked JSON conversion met a value of the wrong kind.
using conversion_error = wire::conversion_error<kAddinFrameworkTexts>;

}  // namespace addin
