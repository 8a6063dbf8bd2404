#pragma once

#include "framework_error.h"

// Failures of the scriptable-object framework. The message loop answers each with an error reply
// whose number is code() and whose text is what().
using fileext_exception = wire::framework_error;
inline constexpr wire::FrameworkTexts kCoreFrameworkTexts{"Invalid plugin arguments", 0, "Invalid plugin argument type", 0};
// A parameter was missing or of a kind the handler does not accept.
using invalid_args = wire::invalid_args<kCoreFrameworkTexts>;
// A checked conversion met a JSON value of the wrong kind.
using conversion_error = wire::conversion_error<kCoreFrameworkTexts>;
