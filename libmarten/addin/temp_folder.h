#pragma once
#include <string>

// The framework's per-process temporary folder as UTF-16 text; empty when it
// cannot be had.
std::u16string MakeComponentTempFolder();
