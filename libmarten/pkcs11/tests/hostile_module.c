/* A PKCS#11 module that lies, for the tests of what the token layer takes from a module. Its
 * behaviour is chosen by the environment variable HOSTILE_PKCS11, read at every call:
 *   "slots"       C_GetSlotList reports HOSTILE_PKCS11_COUNT slots (default 2^25) and writes 4;
 *   "mechanisms"  C_GetMechanismList reports HOSTILE_PKCS11_COUNT mechanisms (default 2^26) and
 *                 writes 4;
 *   "endless"     C_FindObjects hands out one more object at every call, never the end;
 *   "bulky"       a search finds 8 objects, and every attribute of every object is
 *                 HOSTILE_PKCS11_COUNT bytes long (default 2^30), all 'x';
 *   "fail-init"   C_Initialize answers CKR_DEVICE_ERROR;
 *   "long-output" a search finds one GOST R 34.10-2012 256-bit key, and C_Digest and C_Sign report
 *                 HOSTILE_PKCS11_COUNT bytes of output (default 2^31+5) in both steps, writing
 *                 them, all 'x', only into a buffer that long;
 *   "grown-output" the same key; C_Digest and C_Sign report the mechanism's length (32 bytes of a
 *                 digest, 64 of a signature), then write that many bytes into the buffer and claim
 *                 HOSTILE_PKCS11_COUNT (default 2^31+5);
 *   "short-output" the same key; C_Digest and C_Sign report the mechanism's length, then write
 *                 HOSTILE_PKCS11_COUNT bytes (default 3; at most the buffer's) and claim that many;
 *   "not-utf8"    the token label, model and the slot description hold bytes that are not UTF-8;
 *   anything else an honest module with one empty token in slot 0, two mechanisms, no objects.
 * The entry points the token layer needs but these tests never reach are in
 * hostile_module_stubs.c. */
#include <p11-kit/pkcs11.h>

#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static int mode(const char* name) {
    const char* value = getenv("HOSTILE_PKCS11");
    return value && strcmp(value, name) == 0;
}

static CK_ULONG reported(CK_ULONG fallback) {
    const char* value = getenv("HOSTILE_PKCS11_COUNT");
    return value && *value ? strtoul(value, NULL, 0) : fallback;
}

static int one_key(void) { return mode("long-output") || mode("grown-output") || mode("short-output"); }

static int initialized;
static CK_OBJECT_HANDLE next_object;

EXPORT CK_RV C_Initialize(void* args) {
    (void)args;
    if (mode("fail-init")) return CKR_DEVICE_ERROR;
    if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    initialized = 1;
    return CKR_OK;
}

EXPORT CK_RV C_Finalize(void* reserved) {
    (void)reserved;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized = 0;
    return CKR_OK;
}

/* A list of `count` ids of which only the first (at most) 4 are written: the count stays what the
 * module claimed. */
static CK_RV list(CK_ULONG count, CK_ULONG first, CK_ULONG* out, CK_ULONG* count_inout) {
    if (!count_inout) return CKR_ARGUMENTS_BAD;
    if (out) {
        CK_ULONG i;
        for (i = 0; i < count && i < 4 && i < *count_inout; ++i) out[i] = first + i;
    }
    *count_inout = count;
    return CKR_OK;
}

EXPORT CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID* slots, CK_ULONG* count) {
    (void)present;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return list(mode("slots") ? reported(1ul << 25) : 1, 0, slots, count);
}

EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* types, CK_ULONG* count) {
    (void)slot;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return list(mode("mechanisms") ? reported(1ul << 26) : 2, CKM_SHA256, types, count);
}

static void blank(unsigned char* field, size_t width, const char* text) {
    memset(field, ' ', width);
    memcpy(field, text, strlen(text) < width ? strlen(text) : width);
}

EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    (void)slot;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    memset(info, 0, sizeof *info);
    blank(info->slotDescription, sizeof info->slotDescription, mode("not-utf8") ? "h\xf4stile slot" : "hostile slot");
    blank(info->manufacturerID, sizeof info->manufacturerID, "tests");
    info->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}

EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    (void)slot;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    memset(info, 0, sizeof *info);
    /* Latin-1, a character cut short at the end of the field, a lone continuation byte. */
    blank(info->label, sizeof info->label, mode("not-utf8") ? "h\xf4stile \xd0" : "hostile");
    blank(info->manufacturerID, sizeof info->manufacturerID, "tests");
    blank(info->model, sizeof info->model, mode("not-utf8") ? "li\x80" "ar" : "liar");
    blank(info->serialNumber, sizeof info->serialNumber, "1");
    return CKR_OK;
}

EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                           CK_SESSION_HANDLE* session) {
    (void)slot, (void)flags, (void)application, (void)notify;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    *session = 1;
    return CKR_OK;
}

EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
    (void)session;
    return CKR_OK;
}

EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, unsigned char* pin, CK_ULONG length) {
    (void)session, (void)user, (void)pin, (void)length;
    return CKR_OK;
}

EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) {
    (void)session;
    return CKR_OK;
}

EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    (void)session, (void)tmpl, (void)count;
    next_object = 1;
    return CKR_OK;
}

EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                           CK_ULONG* found) {
    (void)session;
    *found = 0;
    if ((mode("endless") || (mode("bulky") && next_object <= 8) || (one_key() && next_object <= 1)) && max > 0) {
        objects[0] = next_object++;
        *found = 1;
    }
    return CKR_OK;
}

EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
    (void)session;
    return CKR_OK;
}

/* Every attribute is the 4 bytes "liar", or in "bulky" mode a long run of 'x'. */
EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                                 CK_ULONG count) {
    CK_ULONG i;
    const CK_ULONG length = mode("bulky") ? reported(1ul << 30) : 4;
    (void)session, (void)object;
    for (i = 0; i < count; ++i) {
        if (one_key() && tmpl[i].type == CKA_KEY_TYPE) {
            const CK_KEY_TYPE gost256 = 0x30;
            if (tmpl[i].pValue && tmpl[i].ulValueLen >= sizeof gost256) memcpy(tmpl[i].pValue, &gost256, sizeof gost256);
            tmpl[i].ulValueLen = sizeof gost256;
            continue;
        }
        if (tmpl[i].pValue && tmpl[i].ulValueLen >= length) {
            if (length == 4)
                memcpy(tmpl[i].pValue, "liar", 4);
            else
                memset(tmpl[i].pValue, 'x', length);
        }
        tmpl[i].ulValueLen = length;
    }
    return CKR_OK;
}

EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
    (void)session, (void)mechanism;
    return one_key() ? CKR_OK : CKR_FUNCTION_NOT_SUPPORTED;
}

EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    (void)session, (void)mechanism, (void)key;
    return one_key() ? CKR_OK : CKR_FUNCTION_NOT_SUPPORTED;
}

/* The output of C_Digest and C_Sign as the mode lies about it; `honest` is the mechanism's length. */
static CK_RV output(unsigned char* out, CK_ULONG* length, CK_ULONG honest) {
    if (!one_key()) return CKR_FUNCTION_NOT_SUPPORTED;
    if (!length) return CKR_ARGUMENTS_BAD;
    if (mode("grown-output") || mode("short-output")) {
        if (!out) {
            *length = honest;
            return CKR_OK;
        }
        if (*length < honest) return CKR_BUFFER_TOO_SMALL;
        if (mode("grown-output")) {
            memset(out, 'x', honest);
            *length = reported((1ul << 31) + 5);
        } else {
            const CK_ULONG written = reported(3) < *length ? reported(3) : *length;
            memset(out, 'x', written);
            *length = written;
        }
        return CKR_OK;
    }
    const CK_ULONG claimed = reported((1ul << 31) + 5);
    if (out && *length >= claimed) memset(out, 'x', claimed);
    *length = claimed;
    return CKR_OK;
}

EXPORT CK_RV C_Digest(CK_SESSION_HANDLE session, unsigned char* data, CK_ULONG length, unsigned char* digest,
                      CK_ULONG* digest_length) {
    (void)session, (void)data, (void)length;
    return output(digest, digest_length, 32);
}

EXPORT CK_RV C_Sign(CK_SESSION_HANDLE session, unsigned char* data, CK_ULONG length, unsigned char* signature,
                    CK_ULONG* signature_length) {
    (void)session, (void)data, (void)length;
    return output(signature, signature_length, 64);
}

static CK_FUNCTION_LIST functions = {
    .version = {2, 40},
    .C_Initialize = C_Initialize,
    .C_Finalize = C_Finalize,
    .C_GetSlotList = C_GetSlotList,
    .C_GetSlotInfo = C_GetSlotInfo,
    .C_GetTokenInfo = C_GetTokenInfo,
    .C_GetMechanismList = C_GetMechanismList,
    .C_OpenSession = C_OpenSession,
    .C_CloseSession = C_CloseSession,
    .C_Login = C_Login,
    .C_Logout = C_Logout,
    .C_GetAttributeValue = C_GetAttributeValue,
    .C_FindObjectsInit = C_FindObjectsInit,
    .C_FindObjects = C_FindObjects,
    .C_FindObjectsFinal = C_FindObjectsFinal,
    .C_DigestInit = C_DigestInit,
    .C_Digest = C_Digest,
    .C_SignInit = C_SignInit,
    .C_Sign = C_Sign,
};

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    functions.C_GetFunctionList = C_GetFunctionList;
    *list = &functions;
    return CKR_OK;
}
