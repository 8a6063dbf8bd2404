#pragma once
// The five functions an add-in library exports (plain C symbol names), and
// the pointer types a host resolves them to with dlsym.

#include "component_base.h"

#define ADDIN_EXPORT __attribute__((visibility("default")))

extern "C" {
ADDIN_EXPORT const char16_t* GetClassNames();
ADDIN_EXPORT long GetClassObject(const char16_t* name, IComponentBase** object);
ADDIN_EXPORT long DestroyObject(IComponentBase** object);
ADDIN_EXPORT int GetAttachType();
ADDIN_EXPORT int SetPlatformCapabilities(int capabilities);
}

using GetClassNamesPtr = const char16_t* (*)();
using GetClassObjectPtr = long (*)(const char16_t* name, IComponentBase** object);
using DestroyObjectPtr = long (*)(IComponentBase** object);
using GetAttachTypePtr = int (*)();
using SetPlatformCapabilitiesPtr = int (*)(int capabilities);
