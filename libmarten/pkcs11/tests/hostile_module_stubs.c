/* The entry points of the hostile test module that its tests never reach. Each one answers
 * CKR_FUNCTION_NOT_SUPPORTED whatever it is given; they are declared without the PKCS#11 header
 * so that one definition serves every signature. */
#define STUB(name) __attribute__((visibility("default"))) unsigned long name(void) { return 0x54; }

STUB(C_GenerateKey)
STUB(C_DecryptInit)
STUB(C_DestroyObject)
STUB(C_GetMechanismInfo)
STUB(C_InitToken)
STUB(C_InitPIN)
STUB(C_GenerateKeyPair)
STUB(C_VerifyInit)
STUB(C_Verify)
STUB(C_CreateObject)
STUB(C_EX_CreateCSR)
STUB(C_EX_PKCS7Sign)
STUB(C_EX_FreeBuffer)
