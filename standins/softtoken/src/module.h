// The module's PKCS#11 entry points under internal names; exports.cpp gives
// them their public names (for each library personality) and the function
// list holds them directly.
#pragma once

#include "softtoken/softtoken.h"

extern "C" {
#define SOFTTOKEN_DECLARE(name, args) CK_RV st_##name args;
#include "functions.inc"
#undef SOFTTOKEN_DECLARE

CK_RV st_C_EX_CreateCSR(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, CK_BYTE_PTR*,
                        CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG, CK_CHAR_PTR*,
                        CK_ULONG);
CK_RV st_C_EX_PKCS7Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*,
                        CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG);
CK_RV st_C_EX_FreeBuffer(CK_BYTE_PTR);
CK_RV st_getCertificateInfoEx(CK_BYTE_PTR, CK_ULONG, CK_CHAR_PTR*, CK_ULONG_PTR);
CK_RV st_cadesBesSign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*,
                      CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG);
CK_RV st_cadesBesParse(CK_BYTE_PTR, CK_ULONG, softtoken_parse_result**);
CK_RV st_pkcs7Verify(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG);
CK_RV st_private_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
}
