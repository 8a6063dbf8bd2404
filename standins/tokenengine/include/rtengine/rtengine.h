// The token engine's functions, for code that loads librtengine.so.3 at run
// time. The engine runs on the process's libcrypto.so.3 and gives OpenSSL
// keys whose private operations happen inside a PKCS#11 token.
#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct engine_st ENGINE;
typedef struct rt_eng_p11_session rt_eng_p11_session;

// 1 when the engine was made (or already exists), 0 otherwise.
int rt_eng_load_engine(void);
// The engine made by rt_eng_load_engine (a structural reference the engine
// library keeps), or null.
ENGINE* rt_eng_get0_engine(void);
// Drops the engine library's reference; safe to call again.
int rt_eng_unload_engine(void);
// A session of a module for the engine's keys; released with the process.
rt_eng_p11_session* rt_eng_p11_session_wrap(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                                            CK_ULONG reserved, void* reserved2);
// Releases a wrapped session; keys made on it must be freed first.
void rt_eng_p11_session_free(rt_eng_p11_session* session);
// An OpenSSL key for a GOST key pair on the token: public operations in
// OpenSSL, signatures through the token's C_Sign. Owned by the caller.
EVP_PKEY* rt_eng_p11_key_pair_wrap(rt_eng_p11_session* session, CK_OBJECT_HANDLE private_key,
                                   CK_OBJECT_HANDLE public_key);

#ifdef __cplusplus
}
#endif
