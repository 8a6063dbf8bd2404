/* A provider library as vendors ship some: a front that holds none of the functions itself, all of
   them coming from libcapi20.so beside it, found through RUNPATH $ORIGIN alone. */
#include "cryptoapi/capi.h"

CAPI_EXPORT DWORD softcsp_front_last_error(void) { return GetLastError(); }
