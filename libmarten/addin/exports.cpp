// The library's five exported functions; everything else stays hidden.

#include "addin/exports.h"
#include "addin/tollund.h"

namespace {
// Stays -1 until the host calls SetPlatformCapabilities, which overwrites it with whatever value
// it passes.
int g_platformCapabilities = -1;
// As a function-local static, the name list is built on first call, whatever order other files
// initialize in.
const std::u16string& ClassNames() {
    static const std::u16string names = kClassName;
    return names;
}
// Calling ClassNames() here builds the list while the library loads.
const bool kBuiltAtLoad = (ClassNames(), true);
}  // namespace

extern "C" {

ADDIN_EXPORT const char16_t* GetClassNames() {
    (void)kBuiltAtLoad;
    return ClassNames().c_str();
}

// The requested name is ignored, so any name yields a new CTollund; a non-null *object or a failed
// allocation returns 0.
ADDIN_EXPORT long GetClassObject(const char16_t* /*name*/, IComponentBase** object) {
    if (!object || *object) return 0;
    try {
        CTollund* component = new CTollund();
        *object = component;
        return reinterpret_cast<long>(static_cast<IComponentBase*>(component));
    } catch (...) {
        return 0;
    }
}

ADDIN_EXPORT long DestroyObject(IComponentBase** object) {
    if (!object || !*object) return -1;
    delete *object;
    *object = nullptr;
    return 0;
}

ADDIN_EXPORT int GetAttachType() { return 3; }

ADDIN_EXPORT int SetPlatformCapabilities(int capabilities) {
    g_platformCapabilities = capabilities;
    return 3;
}
}
