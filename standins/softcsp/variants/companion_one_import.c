/* A companion library that imports only WideCharToMultiByte: the reverse
   conversion is not imported at all. */
#include "cryptoapi/capi.h"

CAPI_EXPORT const char* softcsp_companion_name(void) { return "one-import"; }

CAPI_EXPORT int softcsp_companion_roundtrip(const wchar_t* in, wchar_t* out, int outLen) {
  char buf[1024];
  int n = WideCharToMultiByte(CP_ACP, 0, in, -1, buf, (int)sizeof buf, 0, 0);
  if (n <= 0 || outLen < 1) return 0;
  out[0] = 0;
  return 1;
}
