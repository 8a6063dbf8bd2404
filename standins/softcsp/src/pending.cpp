// Chain engine, revocation and message functions. They arrive with the
// message layer; until then every call fails with a clear last error and
// never reports success.
#include "internal.h"

using namespace softcsp;

namespace {
// Each pending entry point returns through here, so each one records ERROR_CALL_NOT_IMPLEMENTED as
// the last error and returns FALSE.
BOOL notYet() { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
}  // namespace

extern "C" {

BOOL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG, HCERTCHAINENGINE* phChainEngine) {
  // The engine handle is set to null before failing, so a caller that frees it on every path never
  // gets an uninitialized value.
  if (phChainEngine) *phChainEngine = nullptr;
  return notYet();
}

// Nothing to release, because the create call above never hands out an engine.
void CertFreeCertificateChainEngine(HCERTCHAINENGINE) {}

BOOL CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE,
                             PCERT_CHAIN_PARA, DWORD, LPVOID, PCCERT_CHAIN_CONTEXT* ppChainContext) {
  // The chain out pointer is cleared before failing, for the same reason as the engine handle.
  if (ppChainContext) *ppChainContext = nullptr;
  return notYet();
}

// Nothing to release, because CertGetCertificateChain never produces a chain.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT) {}

BOOL CertVerifyCertificateChainPolicy(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                                      PCERT_CHAIN_POLICY_STATUS) {
  return notYet();
}

BOOL CertVerifyRevocation(DWORD, DWORD, DWORD, void*[], DWORD, PCERT_REVOCATION_PARA,
                          PCERT_REVOCATION_STATUS pRevStatus) {
  // The status record starts with cbSize, dwIndex, dwError.
  if (pRevStatus) {
    // The record is handled as a DWORD array, so only the first three fields are touched and its
    // full type layout is not needed.
    auto* words = reinterpret_cast<DWORD*>(pRevStatus);
    // The index and error are written only when cbSize covers all three words (12 bytes). A
    // smaller record is left as the caller filled it.
    if (words[0] >= 3 * sizeof(DWORD)) {
      words[1] = 0;
      words[2] = CRYPT_E_NO_REVOCATION_CHECK;
    }
  }
  // The same code goes into the status record and the last error, so callers that read either one
  // see that no check was made.
  return fail(CRYPT_E_NO_REVOCATION_CHECK);
}

BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA, BOOL, DWORD, const BYTE*[], DWORD[], BYTE*, DWORD*) {
  return notYet();
}

BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA, DWORD, const BYTE*, DWORD, BYTE*,
                                 DWORD*, PCCERT_CONTEXT* ppSignerCert) {
  // The signer certificate out pointer is cleared, so a caller that frees it after failure frees
  // nothing.
  if (ppSignerCert) *ppSignerCert = nullptr;
  return notYet();
}

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA, DWORD, const BYTE*, DWORD,
                                         DWORD, const BYTE*[], DWORD[],
                                         PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  return notYet();
}

BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA, DWORD, PCCERT_CONTEXT[], const BYTE*, DWORD,
                         BYTE*, DWORD*) {
  return notYet();
}

BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA, const BYTE*, DWORD, BYTE*, DWORD*,
                         PCCERT_CONTEXT* ppXchgCert) {
  if (ppXchgCert) *ppXchgCert = nullptr;
  return notYet();
}

// Zero is this function's failure value. The reason is carried only by the last error.
DWORD CryptMsgCalculateEncodedLength(DWORD, DWORD, DWORD, const void*, LPSTR, DWORD) {
  setError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

// A null message handle means failure. No encode handle is ever created.
HCRYPTMSG CryptMsgOpenToEncode(DWORD, DWORD, DWORD, const void*, LPSTR, PCMSG_STREAM_INFO) {
  setError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

HCRYPTMSG CryptMsgOpenToDecode(DWORD, DWORD, DWORD, HCRYPTPROV_LEGACY, PCERT_INFO,
                               PCMSG_STREAM_INFO) {
  setError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  // A null handle closes successfully. Neither open call ever returns a handle, so any non-null
  // value is refused as invalid.
  if (!hCryptMsg) return TRUE;
  return fail(E_INVALIDARG);
}

// With no message handle ever opened, update, parameter reads and controls all fail in the same
// way.
BOOL CryptMsgUpdate(HCRYPTMSG, const BYTE*, DWORD, BOOL) { return notYet(); }

BOOL CryptMsgGetParam(HCRYPTMSG, DWORD, DWORD, void*, DWORD*) { return notYet(); }

BOOL CryptMsgControl(HCRYPTMSG, DWORD, DWORD, const void*) { return notYet(); }

}  // extern "C"
