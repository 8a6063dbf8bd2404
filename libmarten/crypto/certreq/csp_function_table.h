#pragma once
// The provider functions the certificate-request library calls, resolved by
// name from the provider's library handles into one typed table. Types and
// constants are the provider contract's own.

#include "cryptoapi/capi.h"

namespace certreq {

// Functions the library cannot start without: one missing fails the
// initialisation (code 151). The order is the order of resolution.
#define CERTREQ_REQUIRED_CSP_FUNCTIONS(X)                                                        \
    X(CryptAcquireContextA) X(CryptAcquireContextW) X(CryptSetProvParam) X(CryptReleaseContext) \
    X(CryptExportPublicKeyInfo) X(CryptSignAndEncodeCertificate) X(CryptEncodeObject)           \
    X(CryptGetUserKey) X(CryptGetProvParam) X(CryptGenKey) X(CryptDestroyKey)                   \
    X(CryptAcquireCertificatePrivateKey) X(CryptEnumProvidersA) X(CryptDecodeObject)            \
    X(CryptCreateHash) X(CryptHashData) X(CryptGetHashParam) X(CertOpenStore)                   \
    X(CertGetCertificateContextProperty) X(CertSetCertificateContextProperty)                   \
    X(CertFreeCertificateContext) X(CertAddCertificateContextToStore) X(CertCloseStore)         \
    X(CertFindRDNAttr) X(CertRDNValueToStrA) X(CertRDNValueToStrW)                              \
    X(CertFindCertificateInStore) X(CryptGetKeyParam) X(CertCreateCertificateContext)           \
    X(CryptDecodeObjectEx) X(CryptSetKeyParam) X(CertEnumCertificatesInStore) X(GetLastError)   \
    X(MultiByteToWideChar) X(WideCharToMultiByte) X(SystemTimeToFileTime) X(GetSystemTime)      \
    X(FileTimeToSystemTime)

// Functions used only when the provider offers them: the issuer's full name
// check and freeing hash objects.
#define CERTREQ_OPTIONAL_CSP_FUNCTIONS(X) X(CertNameToStrW) X(CryptDestroyHash)

struct CspFunctionTable {
#define CERTREQ_CSP_SLOT(name) decltype(&::name) name = nullptr;
    CERTREQ_REQUIRED_CSP_FUNCTIONS(CERTREQ_CSP_SLOT)
    CERTREQ_OPTIONAL_CSP_FUNCTIONS(CERTREQ_CSP_SLOT)
#undef CERTREQ_CSP_SLOT
};

// Every structure the library hands to or takes from the provider is in the
// X.509 and PKCS #7 encodings.
constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Kind-1 providers' own parameter: the key export policy, and its value
// that allows exporting.
constexpr DWORD kProvParamExportPolicy = 137;
constexpr DWORD kExportPolicyAllows = 12;

}  // namespace certreq
