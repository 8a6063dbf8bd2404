// The names that each loader of the provider library resolves, in its
// table order. A library missing any one of them is refused by that loader.
#pragma once

namespace softcsp_test {

// The add-in's CryptoAPI layer.
const char* const kAddinTable[] = {
    "CryptAcquireContextW", "CryptAcquireContextA", "CryptReleaseContext",
    "CryptGetProvParam", "CryptSetProvParam", "CertCreateCertificateContext",
    "CertFreeCertificateContext", "CertFindExtension", "CertGetCertificateContextProperty",
    "CertDuplicateCertificateContext", "CertAlgIdToOID", "CertOIDToAlgId",
    "CryptVerifyDetachedMessageSignature", "CryptEncryptMessage", "CryptDecryptMessage",
    "CertCreateCertificateChainEngine", "CertFreeCertificateChainEngine", "CertGetCertificateChain",
    "CertFreeCertificateChain", "CertVerifyCertificateChainPolicy", "CertOpenStore",
    "CertCloseStore", "CertFindCertificateInStore", "CertAddCertificateContextToStore",
    "CertDeleteCertificateFromStore", "CertGetIssuerCertificateFromStore", "CryptDecodeObject",
    "CryptSignMessage", "CryptEncodeObject", "CryptMsgCalculateEncodedLength",
    "CryptMsgOpenToEncode", "CryptMsgOpenToDecode", "CryptMsgClose",
    "CryptMsgUpdate", "CryptMsgGetParam", "CryptMsgControl",
    "CryptGetUserKey", "CryptDestroyKey", "GetLastError",
    "CertAddEncodedCRLToStore", "CryptExportKey", "CryptImportPublicKeyInfoEx",
    "CertComparePublicKeyInfo", "CryptExportPublicKeyInfo", "CertSetCertificateContextProperty",
    "CryptEnumProvidersA", "CryptAcquireCertificatePrivateKey", "FormatMessage",
    "LocalFree", "MultiByteToWideChar", "WideCharToMultiByte",
    "CryptSetKeyParam", "CryptImportKey", "CryptDecrypt",
    "CryptVerifyMessageSignature", "CertAddEncodedCertificateToStore", "CertNameToStrW",
    "CertStrToNameW", "CryptSignHashW", "CryptGetHashParam",
    "CryptCreateHash", "CryptHashData", "CryptGenKey",
    "CryptGetKeyParam", "CryptEncrypt", "CryptGenRandom",
    "CryptVerifySignatureW", "CryptDestroyHash", "CryptSetHashParam",
    "CertOpenSystemStoreW", "CertOpenSystemStoreA", "CertCompareCertificate",
    "CryptEnumProviderTypesW", "CertEnumCertificatesInStore", "CertGetNameStringW",
    "CryptFindOIDInfo", "CryptEnumProvidersW", "CertFreeCRLContext",
    "CertFindCRLInStore", "CertVerifyCRLTimeValidity", "CryptImportPublicKeyInfo",
};

// The cryptography host's certificate library.
const char* const kHostTable[] = {
    "CryptAcquireContextW", "CryptReleaseContext", "CryptEnumProvidersW",
    "CryptGetProvParam", "CryptSetProvParam", "CertCreateCertificateContext",
    "CertFreeCertificateContext", "CertFindExtension", "CertGetCertificateContextProperty",
    "CertDuplicateCertificateContext", "CertAlgIdToOID", "CryptFindOIDInfo",
    "CryptEncryptMessage", "CryptDecryptMessage", "CertCreateCertificateChainEngine",
    "CertFreeCertificateChainEngine", "CertGetCertificateChain", "CertFreeCertificateChain",
    "CertVerifyCertificateChainPolicy", "CertOpenStore", "CertCloseStore",
    "CertFindCertificateInStore", "CertEnumCRLsInStore", "CertAddCertificateContextToStore",
    "CertDeleteCertificateFromStore", "CertAddEncodedCRLToStore", "CertVerifySubjectCertificateContext",
    "CertVerifyRevocation", "CertCompareCertificateName", "CertCompareIntegerBlob",
    "CryptDecodeObject", "CryptMsgOpenToEncode", "CryptMsgOpenToDecode",
    "CryptMsgClose", "CryptMsgUpdate", "CryptMsgGetParam",
    "CryptMsgControl", "CryptGetUserKey", "CryptDestroyKey",
    "CryptCreateHash", "CryptHashData", "CryptGetHashParam",
    "CryptSetHashParam", "CryptDestroyHash", "GetLastError",
    "CryptEncodeObject", "CryptImportPublicKeyInfo", "CryptSignHashA",
    "CryptVerifySignatureA", "CryptExportPublicKeyInfo", "CertCreateCRLContext",
    "CertFreeCRLContext", "CertDuplicateCRLContext", "CertFindCertificateInCRL",
    "CertIsValidCRLForCertificate", "CertFindAttribute",
};

// The certificate-request library.
const char* const kRequestTable[] = {
    "CryptAcquireContextA", "CryptAcquireContextW", "CryptSetProvParam",
    "CryptReleaseContext", "CryptExportPublicKeyInfo", "CryptSignAndEncodeCertificate",
    "CryptEncodeObject", "CryptGetUserKey", "CryptGetProvParam",
    "CryptGenKey", "CryptDestroyKey", "CryptAcquireCertificatePrivateKey",
    "CryptEnumProvidersA", "CryptDecodeObject", "CryptCreateHash",
    "CryptHashData", "CryptGetHashParam", "CertOpenStore",
    "CertGetCertificateContextProperty", "CertSetCertificateContextProperty", "CertFreeCertificateContext",
    "CertAddCertificateContextToStore", "CertCloseStore", "CertFindRDNAttr",
    "CertRDNValueToStrA", "CertRDNValueToStrW", "CertFindCertificateInStore",
    "CryptGetKeyParam", "CertCreateCertificateContext", "CryptDecodeObjectEx",
    "CryptSetKeyParam", "CertEnumCertificatesInStore", "GetLastError",
    "MultiByteToWideChar", "WideCharToMultiByte", "SystemTimeToFileTime",
    "GetSystemTime", "FileTimeToSystemTime",
};

}  // namespace softcsp_test
