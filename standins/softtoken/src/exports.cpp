// Public names of the module, built once per library personality. Each name
// is an indirect function whose resolver answers null when the name is listed
// in SOFTTOKEN_DROP_SYMBOLS (comma separated), so dlsym sees the entry point
// as missing, the way a module lacking that function would look.
#include "module.h"

#include <cstdlib>
#include <cstring>

namespace {

bool dropped(const char* name) {
  const char* list = getenv("SOFTTOKEN_DROP_SYMBOLS");
  if (!list) return false;
  size_t n = strlen(name);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == n && strncmp(p, name, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

#define SOFTTOKEN_EXPORT(pub, impl)                                                        \
  extern "C" __attribute__((visibility("hidden"))) decltype(&impl) softtoken_resolve_##pub() { \
    return dropped(#pub) ? nullptr : &impl;                                                \
  }                                                                                        \
  extern "C" __attribute__((visibility("default"))) decltype(impl) pub                     \
      __attribute__((ifunc("softtoken_resolve_" #pub)));

#define SOFTTOKEN_DECLARE(name, args) SOFTTOKEN_EXPORT(name, st_##name)
#include "functions.inc"
#undef SOFTTOKEN_DECLARE

// Each personality may keep its tokens in a folder of its own, so that one
// process can hold both as distinct tokens.
#if defined(SOFTTOKEN_FIRST_CHOICE_NAMES)
extern "C" __attribute__((visibility("hidden"))) const char softtoken_home_variable[] = "SOFTTOKEN_RT_HOME";
#else
extern "C" __attribute__((visibility("hidden"))) const char softtoken_home_variable[] = "SOFTTOKEN_JC_HOME";
#endif

#if defined(SOFTTOKEN_FIRST_CHOICE_NAMES)
SOFTTOKEN_EXPORT(C_EX_CreateCSR, st_C_EX_CreateCSR)
SOFTTOKEN_EXPORT(C_EX_PKCS7Sign, st_C_EX_PKCS7Sign)
SOFTTOKEN_EXPORT(C_EX_FreeBuffer, st_C_EX_FreeBuffer)
#else
SOFTTOKEN_EXPORT(createCSR, st_C_EX_CreateCSR)
SOFTTOKEN_EXPORT(pkcs7Sign, st_C_EX_PKCS7Sign)
SOFTTOKEN_EXPORT(freeBuffer, st_C_EX_FreeBuffer)
SOFTTOKEN_EXPORT(getCertificateInfoEx, st_getCertificateInfoEx)
SOFTTOKEN_EXPORT(cadesBesSign, st_cadesBesSign)
SOFTTOKEN_EXPORT(cadesBesParse, st_cadesBesParse)
SOFTTOKEN_EXPORT(pkcs7Verify, st_pkcs7Verify)
#endif
SOFTTOKEN_EXPORT(softtoken_private_value, st_private_value)
