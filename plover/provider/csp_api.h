#pragma once

// The provider's CryptoAPI-style declarations, for resolving its functions by name. OpenSSL's
// X509_NAME keeps its meaning; the provider's structure type of that name is CAPI_X509_NAME.
#ifndef CAPI_NO_X509_NAME
#define CAPI_NO_X509_NAME
#endif
#include <cryptoapi/capi.h>

// The 56 functions the library resolves, in entry order.
#define PLOVER_CSP_ENTRIES(X)                                                                        \
    X(CryptAcquireContextW) X(CryptReleaseContext) X(CryptEnumProvidersW) X(CryptGetProvParam)     \
    X(CryptSetProvParam) X(CertCreateCertificateContext) X(CertFreeCertificateContext)              \
    X(CertFindExtension) X(CertGetCertificateContextProperty) X(CertDuplicateCertificateContext)    \
    X(CertAlgIdToOID) X(CryptFindOIDInfo) X(CryptEncryptMessage) X(CryptDecryptMessage)             \
    X(CertCreateCertificateChainEngine) X(CertFreeCertificateChainEngine) X(CertGetCertificateChain)\
    X(CertFreeCertificateChain) X(CertVerifyCertificateChainPolicy) X(CertOpenStore)               \
    X(CertCloseStore) X(CertFindCertificateInStore) X(CertEnumCRLsInStore)                          \
    X(CertAddCertificateContextToStore) X(CertDeleteCertificateFromStore) X(CertAddEncodedCRLToStore)\
    X(CertVerifySubjectCertificateContext) X(CertVerifyRevocation) X(CertCompareCertificateName)    \
    X(CertCompareIntegerBlob) X(CryptDecodeObject) X(CryptMsgOpenToEncode) X(CryptMsgOpenToDecode)  \
    X(CryptMsgClose) X(CryptMsgUpdate) X(CryptMsgGetParam) X(CryptMsgControl) X(CryptGetUserKey)    \
    X(CryptDestroyKey) X(CryptCreateHash) X(CryptHashData) X(CryptGetHashParam) X(CryptSetHashParam)\
    X(CryptDestroyHash) X(GetLastError) X(CryptEncodeObject) X(CryptImportPublicKeyInfo)            \
    X(CryptSignHashA) X(CryptVerifySignatureA) X(CryptExportPublicKeyInfo) X(CertCreateCRLContext)  \
    X(CertFreeCRLContext) X(CertDuplicateCRLContext) X(CertFindCertificateInCRL)                    \
    X(CertIsValidCRLForCertificate) X(CertFindAttribute)
