#pragma once
#include <string>

// The framework's per-process temporary folder as UTF-16 text; empty when it
// cannot be had. Under sudo it is made as, and belongs to, the user the host serves.
std::u16string MakeComponentTempFolder();
