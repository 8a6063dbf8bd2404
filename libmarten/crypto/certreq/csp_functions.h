/*
 * Defines the plain types, constants and function-pointer signatures the certificate-request
 * library uses to call the provider. Fixed-width aliases give handles and integers their sizes,
 * and the structures lay out the records the provider reads and writes. CspFunctionTable holds one
 * pointer per provider function in resolution order. Entries typed AnyFn have to be cast to their
 * real signature before a call.
 */
#pragma once
// The provider's CryptoAPI-style functions as the certificate-request library
// calls them, resolved by name from the provider library handles.

#include <cstdint>

namespace certreq {

using BOOL = int32_t;
using DWORD = uint32_t;
using ALG_ID = uint32_t;
using HCRYPTPROV = uintptr_t;
using HCRYPTKEY = uintptr_t;
using HCRYPTHASH = uintptr_t;

// A 64-bit time split into its low and high 32-bit halves.
struct FILETIME {
    DWORD low;
    DWORD high;
};

// Field order matters: the provider fills the record by position.
struct SYSTEMTIME {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

// The algorithm enumeration record (PP_ENUMALGS).
struct ProvEnumAlgs {
    // One enumerated algorithm: its identifier, its default key length in bits, and its name.
    ALG_ID algId;
    DWORD bitLen;
    DWORD nameLen;
    // The name is a fixed 20-character array, with nameLen giving its length.
    char name[20];
};

// A length and a pointer. The blob does not own the bytes it points to.
struct CryptBlob {
    DWORD cbData;
    uint8_t* pbData;
};

struct CryptBitBlob {
    DWORD cbData;
    uint8_t* pbData;
    // The count of unused bits in the last byte of the bit string.
    DWORD cUnusedBits;
};

struct AlgorithmIdentifier {
    // The algorithm's OID as dotted text; Parameters holds its encoded parameters.
    char* pszObjId;
    CryptBlob Parameters;
};

struct PublicKeyInfo {
    AlgorithmIdentifier Algorithm;
    CryptBitBlob PublicKey;
};

// A signed structure as the provider decodes it (structure type 1).
struct SignedContentInfo {
    // ToBeSigned holds the encoded bytes the signature covers.
    CryptBlob ToBeSigned;
    AlgorithmIdentifier SignatureAlgorithm;
    CryptBitBlob Signature;
};

struct CryptAttribute {
    char* pszObjId;
    DWORD cValue;
    CryptBlob* rgValue;
};

// A request's information (structure type 4).
struct RequestInfo {
    DWORD dwVersion;
    CryptBlob Subject;
    // The public key the request carries, as CryptExportPublicKeyInfo fills it.
    PublicKeyInfo SubjectPublicKeyInfo;
    DWORD cAttribute;
    CryptAttribute* rgAttribute;
};

struct CertInfo {
    DWORD dwVersion;
    CryptBlob SerialNumber;
    AlgorithmIdentifier SignatureAlgorithm;
    CryptBlob Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CryptBlob Subject;
    PublicKeyInfo SubjectPublicKeyInfo;
    CryptBitBlob IssuerUniqueId;
    CryptBitBlob SubjectUniqueId;
    DWORD cExtension;
    // Left untyped: the extension records are not read through this structure.
    void* rgExtension;
};

struct CertContext {
    DWORD dwCertEncodingType;
    uint8_t* pbCertEncoded;
    DWORD cbCertEncoded;
    // The decoded fields of the encoded bytes above.
    CertInfo* pCertInfo;
    void* hCertStore;
};

// The key link set on a certificate (its key-provider information).
struct KeyProvInfo {
    // The container and provider the certificate's private key lives in. dwKeySpec tells which key
    // of the container it is, for example kAtKeyExchange.
    wchar_t* pwszContainerName;
    wchar_t* pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    void* rgProvParam;
    DWORD dwKeySpec;
};

// The X.509 encoding (1) together with the PKCS #7 encoding (0x10000).
constexpr DWORD kEncodingX509Pkcs7 = 0x10001;

// Parameter numbers passed to CryptGetProvParam and CryptSetProvParam.
constexpr DWORD kProvParamEnumAlgs = 1;
constexpr DWORD kProvParamVersion = 5;
constexpr DWORD kProvParamProvType = 16;
constexpr DWORD kProvParamKeyExchangePin = 32;
constexpr DWORD kProvParamSignaturePin = 33;
// The unique name of the opened container.
constexpr DWORD kProvParamUniqueContainer = 36;
constexpr DWORD kProvParamUseHardwareRng = 38;
// Kind-1 providers' own parameter: the key export policy.
constexpr DWORD kProvParamExportPolicy = 137;
constexpr DWORD kExportPolicyAllows = 12;

// Flags for parameter enumeration: kCryptFirst restarts it, and kCryptNext continues it.
constexpr DWORD kCryptFirst = 1;
constexpr DWORD kCryptNext = 2;
// kCryptVerifyContext acquires a provider with no key container. kCryptNewKeyset creates a
// container, and kCryptDeleteKeyset deletes one.
constexpr DWORD kCryptVerifyContext = 0xF0000000u;
constexpr DWORD kCryptNewKeyset = 0x08;
constexpr DWORD kCryptDeleteKeyset = 0x10;
// Selects the machine's key containers instead of the user's.
constexpr DWORD kCryptMachineKeyset = 0x20;
// Asks the provider not to show any user interface.
constexpr DWORD kCryptSilent = 0x40;
// A CryptGenKey flag that lets the generated key be exported.
constexpr DWORD kCryptExportable = 0x01;
// The key spec of the exchange key pair, as used with CryptGetUserKey and CryptGenKey.
constexpr DWORD kAtKeyExchange = 1;

using FnAcquireContextA = BOOL (*)(HCRYPTPROV*, const char*, const char*, DWORD, DWORD);
using FnAcquireContextW = BOOL (*)(HCRYPTPROV*, const wchar_t*, const wchar_t*, DWORD, DWORD);
using FnSetProvParam = BOOL (*)(HCRYPTPROV, DWORD, const uint8_t*, DWORD);
using FnReleaseContext = BOOL (*)(HCRYPTPROV, DWORD);
using FnGetUserKey = BOOL (*)(HCRYPTPROV, DWORD, HCRYPTKEY*);
using FnGetProvParam = BOOL (*)(HCRYPTPROV, DWORD, uint8_t*, DWORD*, DWORD);
using FnGenKey = BOOL (*)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
using FnDestroyKey = BOOL (*)(HCRYPTKEY);
using FnEnumProvidersA = BOOL (*)(DWORD, DWORD*, DWORD, DWORD*, char*, DWORD*);
using FnEncodeObject = BOOL (*)(DWORD, const char*, const void*, uint8_t*, DWORD*);
using FnDecodeObject = BOOL (*)(DWORD, const char*, const uint8_t*, DWORD, DWORD, void*, DWORD*);
using FnGetLastError = DWORD (*)();
using FnExportPublicKeyInfo = BOOL (*)(HCRYPTPROV, DWORD, DWORD, PublicKeyInfo*, DWORD*);
using FnSetKeyParam = BOOL (*)(HCRYPTKEY, DWORD, const uint8_t*, DWORD);
using FnGetKeyParam = BOOL (*)(HCRYPTKEY, DWORD, uint8_t*, DWORD*, DWORD);
using FnCertOpenStore = void* (*)(const char*, DWORD, HCRYPTPROV, DWORD, const void*);
using FnCertCloseStore = BOOL (*)(void*, DWORD);
using FnCertEnumCertificatesInStore = const CertContext* (*)(void*, const CertContext*);
using FnCertCreateCertificateContext = const CertContext* (*)(DWORD, const uint8_t*, DWORD);
using FnCertFreeCertificateContext = BOOL (*)(const CertContext*);
using FnCertSetCertificateContextProperty = BOOL (*)(const CertContext*, DWORD, DWORD, const void*);
using FnCertGetCertificateContextProperty = BOOL (*)(const CertContext*, DWORD, void*, DWORD*);
using FnCertAddCertificateContextToStore = BOOL (*)(void*, const CertContext*, DWORD,
                                                    const CertContext**);
using FnMultiByteToWideChar = int (*)(uint32_t, DWORD, const char*, int, wchar_t*, int);
using FnWideCharToMultiByte = int (*)(uint32_t, DWORD, const wchar_t*, int, char*, int,
                                      const char*, BOOL*);
using FnSystemTimeToFileTime = BOOL (*)(const SYSTEMTIME*, FILETIME*);
using FnGetSystemTime = void (*)(SYSTEMTIME*);
using FnFileTimeToSystemTime = BOOL (*)(const FILETIME*, SYSTEMTIME*);
using AnyFn = void (*)();

// One pointer per provider function, in resolution order. Functions the
// library only hands on (certificate and store functions used by request
// signing and installation) are kept untyped until their callers cast them.
struct CspFunctionTable {
    FnAcquireContextA CryptAcquireContextA;
    FnAcquireContextW CryptAcquireContextW;
    FnSetProvParam CryptSetProvParam;
    FnReleaseContext CryptReleaseContext;
    FnExportPublicKeyInfo CryptExportPublicKeyInfo;
    // Called only after being cast to the signing function's real signature.
    AnyFn CryptSignAndEncodeCertificate;
    FnEncodeObject CryptEncodeObject;
    FnGetUserKey CryptGetUserKey;
    FnGetProvParam CryptGetProvParam;
    FnGenKey CryptGenKey;
    FnDestroyKey CryptDestroyKey;
    // Cast by its callers before use, like every AnyFn entry.
    AnyFn CryptAcquireCertificatePrivateKey;
    FnEnumProvidersA CryptEnumProvidersA;
    FnDecodeObject CryptDecodeObject;
    AnyFn CryptCreateHash;
    AnyFn CryptHashData;
    AnyFn CryptGetHashParam;
    FnCertOpenStore CertOpenStore;
    FnCertGetCertificateContextProperty CertGetCertificateContextProperty;
    FnCertSetCertificateContextProperty CertSetCertificateContextProperty;
    FnCertFreeCertificateContext CertFreeCertificateContext;
    FnCertAddCertificateContextToStore CertAddCertificateContextToStore;
    FnCertCloseStore CertCloseStore;
    AnyFn CertFindRDNAttr;
    AnyFn CertRDNValueToStrA;
    AnyFn CertRDNValueToStrW;
    AnyFn CertFindCertificateInStore;
    FnGetKeyParam CryptGetKeyParam;
    FnCertCreateCertificateContext CertCreateCertificateContext;
    AnyFn CryptDecodeObjectEx;
    FnSetKeyParam CryptSetKeyParam;
    FnCertEnumCertificatesInStore CertEnumCertificatesInStore;
    // Reports the error code of the provider library's last failed call.
    FnGetLastError GetLastError;
    // Text conversions taken from the provider library, so they follow its own code-page handling.
    FnMultiByteToWideChar MultiByteToWideChar;
    FnWideCharToMultiByte WideCharToMultiByte;
    FnSystemTimeToFileTime SystemTimeToFileTime;
    FnGetSystemTime GetSystemTime;
    // The last required function. A table whose required entries are all set is the result of a
    // successful initialisation.
    FnFileTimeToSystemTime FileTimeToSystemTime;
};

}  // namespace certreq
