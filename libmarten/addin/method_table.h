#pragma once
// The component's property and method tables, built while the library loads.

#include <string>

#include "addin/tollund.h"

constexpr long kPropCount = 8;
constexpr long kMethodCount = 70;

struct MethodInfo {
    const char16_t* english;
    const char16_t* russian;  // the English name where the method has no own
    int8_t params;
    bool hasRetVal;
    MethodBody body;          // null: no body reachable through CallAsFunc
};

extern const char16_t* const kPropNames[2][kPropCount];
const MethodInfo& MethodAt(long index);
long FindName(const char16_t* name, bool methods);
