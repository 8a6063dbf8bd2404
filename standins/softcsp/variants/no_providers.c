/* A provider library front that registers no providers: placed before the
   real library, its enumeration ends at once. */
#include "cryptoapi/capi.h"

CAPI_EXPORT BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* type,
                                     LPSTR name, DWORD* size) {
  (void)index, (void)reserved, (void)flags, (void)type, (void)name, (void)size;
  return FALSE;
}
