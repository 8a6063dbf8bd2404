#pragma once

#include <stdexcept>

#include "framework_error.h"
#include "util/text.h"

namespace plover {

// Failures of plover's scriptable-object framework. The message loop answers one that leaves a
// handler with an error reply carrying what(); the code stays with the exception.
using lib_exception = wire::framework_error;
inline constexpr wire::FrameworkTexts kPloverFrameworkTexts{"Invalid arguments", 1, "Invalid arguments", 1};
// An argument is missing or of the wrong JSON type.
using invalid_args = wire::invalid_args<kPloverFrameworkTexts>;
// A JSON value cannot be converted to the native type asked for.
using conversion_error = wire::conversion_error<kPloverFrameworkTexts>;

}  // namespace plover
