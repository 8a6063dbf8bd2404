/* A companion library of the provider. Its text conversions are imported
   from libcapi20.so through the procedure-linkage table, as the provider's
   own libraries do, so a caller can redirect those imports. */
#include "cryptoapi/capi.h"

#define SOFTCSP_STR2(x) #x
#define SOFTCSP_STR(x) SOFTCSP_STR2(x)

CAPI_EXPORT const char* softcsp_companion_name(void) { return SOFTCSP_STR(SOFTCSP_COMPANION); }

/* Converts a wide text to the multibyte form and back; returns the number of
   wide characters of the result including the terminator, 0 on failure. */
CAPI_EXPORT int softcsp_companion_roundtrip(const wchar_t* in, wchar_t* out, int outLen) {
  char buf[1024];
  int n = WideCharToMultiByte(CP_ACP, 0, in, -1, buf, (int)sizeof buf, 0, 0);
  if (n <= 0) return 0;
  return MultiByteToWideChar(CP_ACP, 0, buf, -1, out, outLen);
}
