// Types, constants and functions of the CryptoAPI-style interface the
// products expect of the installed provider library: plover and libmarten
// include it and resolve the functions by name at run time; the test
// provider in standins/ implements it. x86-64 Linux: DWORD is 32 bits, handles are pointer-sized and wide
// texts are 32-bit wchar_t.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks every function below with default visibility, so the symbol stays in the provider
// library's dynamic symbol table even when that library is built with hidden visibility by
// default. Without it, a lookup by name at run time would find nothing.
#define CAPI_EXPORT __attribute__((visibility("default")))

// A 32-bit integer, not C++ bool, so the layout matches across C and C++ and across the library
// boundary. Treat any nonzero value as true rather than comparing with TRUE.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ALG_ID;
typedef char CHAR;
// Four bytes per unit here, unlike the char16_t units of a WSTR in the add-in variant record. A
// UTF-16 text from that record cannot be passed as LPCWSTR by casting the pointer: each unit has
// to be widened, and surrogate pairs have to be joined.
typedef wchar_t WCHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef uintptr_t ULONG_PTR;
// Crypto handles are integers wide enough to hold a pointer, while the store, message and
// chain-engine handles further down are void pointers. Moving a value between the two kinds needs
// an explicit cast.
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef uintptr_t HCRYPTPROV_LEGACY;
typedef uintptr_t HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;
typedef void* HCRYPTMSG;
typedef void* HCERTCHAINENGINE;
typedef void* HLOCAL;
typedef void* HANDLE;
// HRESULT is signed, but the E_, NTE_, CRYPT_E_ and similar codes below are unsigned literals.
// Stored in an HRESULT, 0x80090001u reads as -2146893823. Comparing an HRESULT with one of these
// macros converts the HRESULT back to unsigned, so equality still holds.
typedef LONG HRESULT;

#ifndef TRUE
// Guarded so that an earlier definition of TRUE or FALSE from another header is kept, with no
// redefinition warning.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- error codes ---- */
#define ERROR_SUCCESS 0u
// Plain codes are small unsigned values that fit the DWORD returned by GetLastError. The
// HRESULT-style codes starting at E_NOTIMPL set the top bit, so the two kinds never collide
// numerically.
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_INTERNAL_ERROR 1359u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_BUSY 170u
// These share the high halves 0x8000 and 0x8007, while ERROR_ codes stay below 0x10000. A caller
// can therefore tell the two families apart by testing the top bit.
#define E_NOTIMPL 0x80004001u
#define E_INVALIDARG 0x80070057u
#define E_ACCESSDENIED 0x80070005u

// Every NTE_ code has the high half 0x8009 and differs only in the low 16 bits. Note that
// 0x80090012, 0x80090018, 0x8009001A, 0x8009001C, 0x8009001E and 0x80090021 are not defined here.
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_VER 0x80090007u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_BAD_PROVIDER 0x80090013u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SILENT_CONTEXT 0x80090022u
// The CRYPT_E_ codes are spread over 0x80091xxx, 0x80092xxx and 0x80093xxx. They are not kept in
// numeric order, so search for a code by its value before adding a new one.
#define CRYPT_E_MSG_ERROR 0x80091001u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#define CRYPT_E_HASH_VALUE 0x80091007u
#define CRYPT_E_NOT_FOUND 0x80092004u
#define CRYPT_E_EXISTS 0x80092005u
#define CRYPT_E_NO_PROVIDER 0x80092006u
#define CRYPT_E_SELF_SIGNED 0x80092007u
#define CRYPT_E_DELETED_PREV 0x80092008u
#define CRYPT_E_NO_MATCH 0x80092009u
#define CRYPT_E_UNEXPECTED_MSG_TYPE 0x8009200Au
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_FILE_ERROR 0x80092003u
#define CRYPT_E_NOT_IN_REVOCATION_DATABASE 0x80092014u
#define CRYPT_E_REVOKED 0x80092010u
#define CRYPT_E_ASN1_ERROR 0x80093100u
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define CRYPT_E_OID_FORMAT 0x80092001u
#define CRYPT_E_INVALID_NUMERIC_STRING 0x80092020u
#define CRYPT_E_INVALID_PRINTABLE_STRING 0x80092021u
#define CRYPT_E_INVALID_IA5_STRING 0x80092022u
#define CRYPT_E_INVALID_X500_STRING 0x80092023u
#define CRYPT_E_NO_REVOCATION_CHECK 0x80092012u
#define CRYPT_E_MISSING_PUBKEY_PARA 0x8009202Cu
// Smart-card codes all use the high half 0x8010.
#define SCARD_W_WRONG_CHV 0x8010006Bu
#define SCARD_W_CHV_BLOCKED 0x8010006Cu
#define SCARD_W_CANCELLED_BY_USER 0x8010006Eu
#define SCARD_E_NO_KEY_CONTAINER 0x80100030u
#define SCARD_E_NO_SUCH_CERTIFICATE 0x8010002Cu
#define TRUST_E_CERT_SIGNATURE 0x80096004u
#define CERT_E_EXPIRED 0x800B0101u

/* ---- provider types and names ---- */
#define PROV_GOST_2001_DH 75u
#define PROV_GOST_2012_256 80u
#define PROV_GOST_2012_512 81u

/* ---- acquire flags ---- */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
// Each of these is a single distinct bit, so any of them can be ORed together into dwFlags.
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

/* ---- provider parameters ---- */
#define PP_ENUMALGS 1u
#define PP_ENUMCONTAINERS 2u
#define PP_IMPTYPE 3u
#define PP_NAME 4u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_KEYSET_SEC_DESCR 8u
#define PP_ENUMALGS_EX 22u
#define PP_DELETEKEY 24u
#define PP_PROVTYPE 16u
#define PP_KEYSPEC 39u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SIGNATURE_PIN 33u
#define PP_UNIQUE_CONTAINER 36u
#define PP_USE_HARDWARE_RNG 38u
#define PP_ENUMEX_SIGNING_PROT 40u
/* Provider-defined: the public key value of the container's exchange key and
   of its signature key, and of a key handle (subjectPublicKey bits). */
#define PP_EXCHANGE_KEY_VALUE 211u
#define PP_SIGNATURE_KEY_VALUE 212u
// A key parameter, read through CryptGetKeyParam on a key handle rather than through
// CryptGetProvParam. It is numbered well above the KP_ values listed later, so the two sets cannot
// clash.
#define KP_KEY_VALUE 107u
// Used as dwFlags of the PP_ENUM* reads. CRYPT_FIRST restarts the enumeration and CRYPT_NEXT
// continues it.
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u
// These bits are separate from CRYPT_FIRST and CRYPT_NEXT, so they can be combined with them. For
// example, CRYPT_FIRST | CRYPT_FQCN = 0x11.
#define CRYPT_UNIQUE 8u
#define CRYPT_FQCN 0x10u

/* ---- algorithms ---- */
#define ALG_CLASS_SIGNATURE 0x2000u
#define ALG_CLASS_DATA_ENCRYPT 0x6000u
#define ALG_CLASS_HASH 0x8000u
#define ALG_CLASS_KEY_EXCHANGE 0xA000u
// Keeps only bits 13 to 15. For example, CALG_GR3411 0x801E & 0xE000 = 0x8000, which is
// ALG_CLASS_HASH.
#define GET_ALG_CLASS(x) ((x) & 0xE000u)
#define CALG_MD5 0x8003u
#define CALG_SHA1 0x8004u
#define CALG_SHA_256 0x800Cu
#define CALG_SHA_384 0x800Du
#define CALG_SHA_512 0x800Eu
#define CALG_GR3411 0x801Eu
#define CALG_GR3411_HMAC 0x8027u
#define CALG_GR3411_2012_256 0x8021u
#define CALG_GR3411_2012_512 0x8022u
// Traced through GET_ALG_CLASS, CALG_GR3410_12_256 0x2E49 gives 0x2000 (signature),
// CALG_DH_GR3410_12_256_SF 0xAA46 gives 0xA000 (key exchange), CALG_G28147 0x661E gives 0x6000
// (data encryption), and CALG_RSA_SIGN 0x2400 gives 0x2000.
#define CALG_GR3410EL 0x2E23u
#define CALG_GR3410_12_256 0x2E49u
#define CALG_GR3410_12_512 0x2E3Du
#define CALG_DH_EL_SF 0xAA24u
#define CALG_DH_GR3410_12_256_SF 0xAA46u
#define CALG_DH_GR3410_12_512_SF 0xAA42u
#define CALG_G28147 0x661Eu
#define CALG_RSA_SIGN 0x2400u

// Key-spec values for the dwKeySpec parameters of CryptGetUserKey, CryptSignHash and
// CryptExportPublicKeyInfo, and for the dwKeySpec fields of CRYPT_KEY_PROV_INFO and
// CMSG_SIGNER_ENCODE_INFO.
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

/* ---- keys and hashes ---- */
#define CRYPT_EXPORTABLE 0x00000001u
// dwParam values for CryptGetKeyParam and CryptSetKeyParam. KP_MODE carries one of the CRYPT_MODE_
// values that follow. KP_CERTIFICATE (26) sits in the same numbering as KP_KEY_VALUE (107).
#define KP_IV 1u
#define KP_MODE 4u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u
#define KP_CERTIFICATE 26u
#define CRYPT_MODE_CBC 1u
#define CRYPT_MODE_ECB 2u
#define CRYPT_MODE_OFB 3u
#define CRYPT_MODE_CFB 4u
// dwParam values for CryptGetHashParam and CryptSetHashParam.
#define HP_ALGID 1u
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u
// dwBlobType values for CryptExportKey. They match the bType byte of the BLOBHEADER defined below,
// and CUR_BLOB_VERSION goes into its bVersion byte.
#define SIMPLEBLOB 1u
#define PUBLICKEYBLOB 6u
#define PRIVATEKEYBLOB 7u
#define CUR_BLOB_VERSION 2u
#define GR3410_1_MAGIC 0x3147414Du

/* ---- encodings and structure types ---- */
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u
// The encode and decode allocation flags share the value 0x8000. They go to different functions,
// so they never meet in one argument.
#define CRYPT_DECODE_NOCOPY_FLAG 0x1u
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000u
#define CRYPT_DECODE_ALLOC_FLAG 0x8000u
// Predefined structure types are small integers cast to pointers, so they fit the same
// lpszStructType argument as an OID string. They must never be read as text: doing so would
// dereference address 1, 2 and so on.
#define X509_CERT ((LPCSTR)1)
#define X509_CERT_TO_BE_SIGNED ((LPCSTR)2)
#define X509_CERT_CRL_TO_BE_SIGNED ((LPCSTR)3)
#define X509_CERT_REQUEST_TO_BE_SIGNED ((LPCSTR)4)
#define X509_EXTENSIONS ((LPCSTR)5)
// Equal to X509_ANY_STRING (6). Likewise X509_SUBJECT_ALT_NAME and X509_ALTERNATE_NAME are both
// 12, so one value can be reached under two names.
#define X509_NAME_VALUE ((LPCSTR)6)
/* X509_NAME is also the name of OpenSSL's type. It is defined here only when
   OpenSSL's X.509 header has not been seen and CAPI_NO_X509_NAME is not
   set; CAPI_X509_NAME is always available. */
#define CAPI_X509_NAME ((LPCSTR)7)
#if !defined(CAPI_NO_X509_NAME) && !defined(OPENSSL_X509_H) && !defined(HEADER_X509_H)
// Include order matters. If this header is included before OpenSSL's X.509 header, every later use
// of OpenSSL's X509_NAME expands to a cast expression and fails to compile. Either include OpenSSL
// first or define CAPI_NO_X509_NAME.
#define X509_NAME CAPI_X509_NAME
#endif
#define X509_PUBLIC_KEY_INFO ((LPCSTR)8)
#define X509_AUTHORITY_KEY_ID ((LPCSTR)9)
#define X509_KEY_USAGE ((LPCSTR)14)
#define X509_BASIC_CONSTRAINTS2 ((LPCSTR)15)
#define PKCS_UTC_TIME ((LPCSTR)17)
#define X509_UNICODE_NAME ((LPCSTR)20)
#define PKCS_ATTRIBUTE ((LPCSTR)22)
#define X509_OCTET_STRING ((LPCSTR)25)
#define X509_BITS ((LPCSTR)26)
#define X509_ANY_STRING ((LPCSTR)6)
#define X509_UNICODE_ANY_STRING ((LPCSTR)24)
#define X509_INTEGER ((LPCSTR)27)
#define X509_MULTI_BYTE_INTEGER ((LPCSTR)28)
#define X509_ENUMERATED ((LPCSTR)29)
#define X509_CRL_DIST_POINTS ((LPCSTR)35)
#define X509_ENHANCED_KEY_USAGE ((LPCSTR)36)
// X509_AUTHORITY_KEY_ID2 (31) lies outside the numeric run around it. The order of this list is
// not numeric.
#define X509_AUTHORITY_KEY_ID2 ((LPCSTR)31)
#define X509_SUBJECT_ALT_NAME ((LPCSTR)12)
#define X509_ALTERNATE_NAME ((LPCSTR)12)
#define X509_CERTIFICATE_TEMPLATE ((LPCSTR)64)
#define X509_CERT_POLICIES ((LPCSTR)16)
#define PKCS_ATTRIBUTES ((LPCSTR)48)
#define X509_SEQUENCE_OF_ANY ((LPCSTR)34)
#define PKCS_SMIME_CAPABILITIES ((LPCSTR)42)

/* ---- OIDs of common structures ---- */
#define szOID_CERT_EXTENSIONS "1.3.6.1.4.1.311.2.1.14"
#define szOID_RSA_signingTime "1.2.840.113549.1.9.5"
#define szOID_CRL_DIST_POINTS "2.5.29.31"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define szOID_AUTHORITY_KEY_IDENTIFIER2 "2.5.29.35"
#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"
#define szOID_CERT_POLICIES "2.5.29.32"
#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_COUNTRY_NAME "2.5.4.6"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"
#define szOID_RSA_SMIMECapabilities "1.2.840.113549.1.9.15"
#define szOID_PKIX_POLICY_QUALIFIER_CPS "1.3.6.1.5.5.7.2.1"
#define szOID_OS_VERSION "1.3.6.1.4.1.311.13.2.3"
#define szOID_CERTIFICATE_TEMPLATE "1.3.6.1.4.1.311.21.7"
#define szOID_APPLICATION_CERT_POLICIES "1.3.6.1.4.1.311.21.10"

/* ---- certificate store providers and flags ---- */
#define CERT_STORE_PROV_MSG ((LPCSTR)1)
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_FILE ((LPCSTR)3)
// The A and W variants differ only in the text type expected in pvPara: char* for A, and 32-bit
// wchar_t* for W.
#define CERT_STORE_PROV_FILENAME_A ((LPCSTR)7)
#define CERT_STORE_PROV_FILENAME_W ((LPCSTR)8)
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
// Bits for the dwFlags of CertOpenStore. The system-store location occupies a separate byte,
// picked out by the mask that follows.
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000u
// To read the location, mask it out rather than testing bits directly. For example, (0x00018000 &
// CERT_SYSTEM_STORE_LOCATION_MASK) == CERT_SYSTEM_STORE_CURRENT_USER.
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000u
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u
// dwFlags of CertCloseStore.
#define CERT_CLOSE_STORE_FORCE_FLAG 0x1u
#define CERT_CLOSE_STORE_CHECK_FLAG 0x2u
// Add dispositions are enumeration values, not bits. Pass exactly one as dwAddDisposition, never
// an OR of several.
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_USE_EXISTING 2u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u
#define CERT_STORE_ADD_ALWAYS 4u
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5u
#define CERT_STORE_ADD_NEWER 6u
// Bits for the in/out pdwFlags of CertGetIssuerCertificateFromStore and
// CertVerifySubjectCertificateContext. The two NO_ bits sit in the high half, apart from the three
// check bits.
#define CERT_STORE_SIGNATURE_FLAG 0x1u
#define CERT_STORE_TIME_VALIDITY_FLAG 0x2u
#define CERT_STORE_REVOCATION_FLAG 0x4u
#define CERT_STORE_NO_CRL_FLAG 0x10000u
#define CERT_STORE_NO_ISSUER_FLAG 0x20000u

/* ---- certificate properties ---- */
#define CERT_KEY_PROV_HANDLE_PROP_ID 1u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_MD5_HASH_PROP_ID 4u
// An alias: CERT_HASH_PROP_ID and CERT_SHA1_HASH_PROP_ID are both 3.
#define CERT_HASH_PROP_ID 3u
#define CERT_KEY_CONTEXT_PROP_ID 5u
#define CERT_KEY_SPEC_PROP_ID 6u
#define CERT_FRIENDLY_NAME_PROP_ID 11u
#define CERT_KEY_IDENTIFIER_PROP_ID 20u
// These three flags are all 1, but they go into the dwFlags of CertSetCertificateContextProperty,
// not into dwPropId. Do not confuse them with CERT_KEY_PROV_HANDLE_PROP_ID, which is also 1.
#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x1u
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x1u
#define CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG 0x80000000u
#define CERT_SET_PROPERTY_INLINE_FLAG 0x1u

/* ---- certificate search ---- */
#define CERT_COMPARE_SHIFT 16
#define CERT_FIND_ANY 0u
// CERT_FIND_HASH is the same value as CERT_FIND_SHA1_HASH.
#define CERT_FIND_SHA1_HASH 0x10000u
#define CERT_FIND_HASH 0x10000u
// ISSUER_NAME is (2 << 16) | 4 and SUBJECT_NAME is (2 << 16) | 7. The low part picks issuer or
// subject; the high part picks the comparison.
#define CERT_FIND_ISSUER_NAME 0x20004u
#define CERT_FIND_SUBJECT_NAME 0x20007u
// The A forms are 7 << 16 and the W forms are 8 << 16, each combined with the same issuer/subject
// low part. The variant chosen fixes whether pvFindPara is read as char* or wchar_t*.
#define CERT_FIND_ISSUER_STR_A 0x70004u
#define CERT_FIND_SUBJECT_STR_A 0x70007u
#define CERT_FIND_ISSUER_STR_W 0x80004u
#define CERT_FIND_SUBJECT_STR_W 0x80007u
// The unsuffixed names map to the W forms, so pvFindPara must then be an LPCWSTR of 32-bit units.
#define CERT_FIND_ISSUER_STR CERT_FIND_ISSUER_STR_W
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W
#define CERT_FIND_KEY_IDENTIFIER 0xF0000u
#define CERT_FIND_ISSUER_OF 0xC0000u
#define CERT_FIND_EXISTING 0xD0000u
#define CERT_FIND_PUBLIC_KEY 0x60000u
#define CERT_FIND_SUBJECT_CERT 0xB0000u
// Here pvFindPara points to a CERT_ID, whose dwIdChoice takes one of the three values below to
// select the union member that is compared.
#define CERT_FIND_CERT_ID 0x100000u
#define CERT_ID_ISSUER_SERIAL_NUMBER 1u
#define CERT_ID_KEY_IDENTIFIER 2u
#define CERT_ID_SHA1_HASH 3u

// dwFindType values for CertFindCRLInStore.
#define CRL_FIND_ANY 0u
#define CRL_FIND_ISSUED_BY 1u
#define CRL_FIND_EXISTING 2u
// dwRevType for CertVerifyRevocation, stating that rgpvContext holds certificate contexts.
#define CERT_CONTEXT_REVOCATION_TYPE 1u
// Bits for the dwFlags of CryptAcquireCertificatePrivateKey. Whether the caller must release the
// returned handle is reported through pfCallerFreeProv.
#define CRYPT_ACQUIRE_CACHE_FLAG 0x1u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x2u
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x4u
#define CRYPT_ACQUIRE_SILENT_FLAG 0x40u

/* ---- names ---- */
#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
// Single high bits ORed into the dwStrType of CertNameToStrW and CertStrToNameW.
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_COMMA_FLAG 0x04000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u
// Values for the dwType of CertGetNameStringW. They are a choice, not bits.
#define CERT_NAME_EMAIL_TYPE 1u
#define CERT_NAME_RDN_TYPE 2u
#define CERT_NAME_ATTR_TYPE 3u
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5u
#define CERT_NAME_DNS_TYPE 6u
#define CERT_NAME_URL_TYPE 7u
#define CERT_NAME_UPN_TYPE 8u
// Goes into dwFlags, not dwType, of CertGetNameStringW.
#define CERT_NAME_ISSUER_FLAG 0x1u
// Values for dwValueType in CERT_RDN_ATTR and CERT_NAME_VALUE, and for the first argument of
// CertRDNValueToStr. They tell how to read the bytes of Value.
#define CERT_RDN_ANY_TYPE 0u
#define CERT_RDN_ENCODED_BLOB 1u
#define CERT_RDN_OCTET_STRING 2u
#define CERT_RDN_NUMERIC_STRING 3u
#define CERT_RDN_PRINTABLE_STRING 4u
#define CERT_RDN_TELETEX_STRING 5u
// Aliases: T61 equals TELETEX (5), and UNICODE equals BMP (12).
#define CERT_RDN_T61_STRING 5u
#define CERT_RDN_VIDEOTEX_STRING 6u
#define CERT_RDN_IA5_STRING 7u
#define CERT_RDN_GRAPHIC_STRING 8u
#define CERT_RDN_VISIBLE_STRING 9u
#define CERT_RDN_GENERAL_STRING 10u
#define CERT_RDN_UNIVERSAL_STRING 11u
#define CERT_RDN_BMP_STRING 12u
#define CERT_RDN_UNICODE_STRING 12u
#define CERT_RDN_UTF8_STRING 13u

/* ---- OID information ---- */
#define CRYPT_OID_INFO_OID_KEY 1u
#define CRYPT_OID_INFO_NAME_KEY 2u
#define CRYPT_OID_INFO_ALGID_KEY 3u
#define CRYPT_OID_INFO_SIGN_KEY 4u
// Values for the dwGroupId argument of CryptFindOIDInfo and the field of the same name in
// CRYPT_OID_INFO.
#define CRYPT_HASH_ALG_OID_GROUP_ID 1u
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2u
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3u
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4u
#define CRYPT_RDN_ATTR_OID_GROUP_ID 5u
#define CRYPT_EXT_OR_ATTR_OID_GROUP_ID 6u

/* ---- CRL distribution points and alternative names ---- */
#define CRL_DIST_POINT_NO_NAME 0u
#define CRL_DIST_POINT_FULL_NAME 1u
#define CRL_DIST_POINT_ISSUER_RDN_NAME 2u
// Choices for dwAltNameChoice. Each choice selects which member of the CERT_ALT_NAME_ENTRY union
// is valid.
#define CERT_ALT_NAME_OTHER_NAME 1u
#define CERT_ALT_NAME_RFC822_NAME 2u
#define CERT_ALT_NAME_DNS_NAME 3u
#define CERT_ALT_NAME_X400_ADDRESS 4u
#define CERT_ALT_NAME_DIRECTORY_NAME 5u
#define CERT_ALT_NAME_EDI_PARTY_NAME 6u
#define CERT_ALT_NAME_URL 7u
#define CERT_ALT_NAME_IP_ADDRESS 8u
#define CERT_ALT_NAME_REGISTERED_ID 9u

/* ---- text conversions and messages ---- */
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_UTF8 65001u
// Bits for the dwFlags of FormatMessage.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

/* ---- structures ---- */
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, CRYPT_OBJID_BLOB,
    CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, CERT_BLOB,
    CRL_BLOB, DATA_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB,
    *PCRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB, CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB,
    *PCRYPT_ATTR_BLOB;

// cUnusedBits counts the padding bits in the last byte. For example, a 10-bit string has cbData 2
// and cUnusedBits 6. On x86-64 the struct takes 24 bytes.
typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

// pszObjId is dotted OID text, and Parameters carries encoded bytes whose meaning depends on that
// OID.
typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

// Splits a signed object into the encoded part that was signed, the algorithm, and the signature
// bits.
typedef struct _CERT_SIGNED_CONTENT_INFO {
  CRYPT_DER_BLOB ToBeSigned;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CRYPT_BIT_BLOB Signature;
} CERT_SIGNED_CONTENT_INFO, *PCERT_SIGNED_CONTENT_INFO;

// Holds one 64-bit value split into two DWORDs. Rebuild it as ((uint64_t)dwHighDateTime << 32) |
// dwLowDateTime before comparing two times.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Value holds the encoded extension body. Decode it with the struct type that matches pszObjId.
typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

// The count/array pair pattern used throughout this header: cExtension elements, starting at
// rgExtension.
typedef struct _CERT_EXTENSIONS {
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

// Issuer and Subject are encoded names that can be turned into text with CertNameToStrW. The
// extension pair can be passed directly to CertFindExtension(oid, cExtension, rgExtension).
typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

// Carries both the full encoding (pbCertEncoded, cbCertEncoded) and its decoded form (pCertInfo).
// Functions hand it out only through the const pointer PCCERT_CONTEXT.
typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
// In the CryptoAPI convention, each context from Create, Duplicate, Enum or Find is released with
// one CertFreeCertificateContext, and the Enum and Find calls consume the previous context passed
// to them.
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// One revoked certificate, identified by serial number, with its date and per-entry extensions.
typedef struct _CRL_ENTRY {
  CRYPT_INTEGER_BLOB SerialNumber;
  FILETIME RevocationDate;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_ENTRY, *PCRL_ENTRY;

// The cCRLEntry entries at rgCRLEntry list the revoked serials. ThisUpdate and NextUpdate bound
// the period that CertVerifyCRLTimeValidity checks against.
typedef struct _CRL_INFO {
  DWORD dwVersion;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME ThisUpdate;
  FILETIME NextUpdate;
  DWORD cCRLEntry;
  PCRL_ENTRY rgCRLEntry;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_INFO, *PCRL_INFO;

// The CRL counterpart of CERT_CONTEXT: the full encoding plus its decoded form.
typedef struct _CRL_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  PCRL_INFO pCrlInfo;
  HCERTSTORE hCertStore;
} CRL_CONTEXT, *PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

// One provider parameter, applied by dwParam, carried along with a key reference.
typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

// Both names are 32-bit wide texts, matching CryptAcquireContextW. dwKeySpec holds an AT_ value.
typedef struct _CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

// Identifies a certificate by its encoded issuer name together with its serial number.
typedef struct _CERT_ISSUER_SERIAL_NUMBER {
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
} CERT_ISSUER_SERIAL_NUMBER, *PCERT_ISSUER_SERIAL_NUMBER;

// dwIdChoice selects the union member: 1 for IssuerSerialNumber, 2 for KeyId, 3 for HashId.
// Reading any other member gives meaningless data.
typedef struct _CERT_ID {
  DWORD dwIdChoice;
  union {
    CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
    CRYPT_HASH_BLOB KeyId;
    CRYPT_HASH_BLOB HashId;
  };
} CERT_ID, *PCERT_ID;

// cbSize states the size of the struct. pwszName uses 32-bit wchar_t.
typedef struct _CRYPT_OID_INFO {
  DWORD cbSize;
  LPCSTR pszOID;
  LPCWSTR pwszName;
  DWORD dwGroupId;
  // Which reading of this union applies depends on dwGroupId. For example, Algid suits entries
  // whose group carries an algorithm.
  union {
    DWORD dwValue;
    ALG_ID Algid;
    DWORD dwLength;
  };
  CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO, *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

// The fixed 20-char array gives this struct a size of 32 bytes. dwNameLen tells how much of szName
// is used.
typedef struct _PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  CHAR szName[20];
} PROV_ENUMALGS;

// With its fixed arrays the struct takes 88 bytes: six DWORDs (24), szName (20), dwLongNameLen (4)
// and szLongName (40).
typedef struct _PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  CHAR szName[20];
  DWORD dwLongNameLen;
  CHAR szLongName[40];
} PROV_ENUMALGS_EX;

// One attribute of a name: its OID, a value type from the CERT_RDN_ values, and the raw value
// bytes.
typedef struct _CERT_RDN_ATTR {
  LPSTR pszObjId;
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_RDN_ATTR, *PCERT_RDN_ATTR;

typedef struct _CERT_RDN {
  DWORD cRDNAttr;
  PCERT_RDN_ATTR rgRDNAttr;
} CERT_RDN, *PCERT_RDN;

// A decoded name is a list of RDNs, each a list of attributes. CertFindRDNAttr searches this
// nesting for the first attribute with a given OID.
typedef struct _CERT_NAME_INFO {
  DWORD cRDN;
  PCERT_RDN rgRDN;
} CERT_NAME_INFO, *PCERT_NAME_INFO;

// A single value together with its type, as used by the X509_NAME_VALUE and X509_ANY_STRING struct
// types.
typedef struct _CERT_NAME_VALUE {
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

// One attribute can hold several encoded values: cValue blobs at rgValue.
typedef struct _CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  PCRYPT_ATTR_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CRYPT_ATTRIBUTES {
  DWORD cAttr;
  PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

// The unsigned body of a certificate request: subject, key and attributes.
typedef struct _CERT_REQUEST_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  DWORD cAttribute;
  PCRYPT_ATTRIBUTE rgAttribute;
} CERT_REQUEST_INFO, *PCERT_REQUEST_INFO;

typedef struct _CERT_OTHER_NAME {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Value;
} CERT_OTHER_NAME, *PCERT_OTHER_NAME;

// dwAltNameChoice selects the union member. The text forms are 32-bit wide strings, IPAddress
// holds raw bytes, and DirectoryName is an encoded name.
typedef struct _CERT_ALT_NAME_ENTRY {
  DWORD dwAltNameChoice;
  union {
    PCERT_OTHER_NAME pOtherName;
    LPWSTR pwszRfc822Name;
    LPWSTR pwszDNSName;
    CERT_NAME_BLOB DirectoryName;
    LPWSTR pwszURL;
    CRYPT_DATA_BLOB IPAddress;
    LPSTR pszRegisteredID;
  };
} CERT_ALT_NAME_ENTRY, *PCERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
  DWORD cAltEntry;
  PCERT_ALT_NAME_ENTRY rgAltEntry;
} CERT_ALT_NAME_INFO, *PCERT_ALT_NAME_INFO;

// The anonymous union is valid only when dwDistPointNameChoice is CRL_DIST_POINT_FULL_NAME. With
// NO_NAME it must not be read.
typedef struct _CRL_DIST_POINT_NAME {
  DWORD dwDistPointNameChoice;
  union {
    CERT_ALT_NAME_INFO FullName;
  };
} CRL_DIST_POINT_NAME, *PCRL_DIST_POINT_NAME;

// ReasonFlags is a bit string, so cUnusedBits applies to it.
typedef struct _CRL_DIST_POINT {
  CRL_DIST_POINT_NAME DistPointName;
  CRYPT_BIT_BLOB ReasonFlags;
  CERT_ALT_NAME_INFO CRLIssuer;
} CRL_DIST_POINT, *PCRL_DIST_POINT;

typedef struct _CRL_DIST_POINTS_INFO {
  DWORD cDistPoint;
  PCRL_DIST_POINT rgDistPoint;
} CRL_DIST_POINTS_INFO, *PCRL_DIST_POINTS_INFO;

// dwPathLenConstraint has meaning only when fPathLenConstraint is nonzero. Otherwise no path
// length limit is encoded.
typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO, *PCERT_BASIC_CONSTRAINTS2_INFO;

// An array of OID strings. It is the shape used for enhanced key usage and for the usage requested
// from a chain build.
typedef struct _CTL_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

// Any of the three identifiers may be empty, with a zero count or a zero length.
typedef struct _CERT_AUTHORITY_KEY_ID2_INFO {
  CRYPT_DATA_BLOB KeyId;
  CERT_ALT_NAME_INFO AuthorityCertIssuer;
  CRYPT_INTEGER_BLOB AuthorityCertSerialNumber;
} CERT_AUTHORITY_KEY_ID2_INFO, *PCERT_AUTHORITY_KEY_ID2_INFO;

typedef struct _CERT_POLICY_QUALIFIER_INFO {
  LPSTR pszPolicyQualifierId;
  CRYPT_OBJID_BLOB Qualifier;
} CERT_POLICY_QUALIFIER_INFO, *PCERT_POLICY_QUALIFIER_INFO;

// Each policy carries its identifier and a list of qualifiers. Qualifier bytes are encoded and
// interpreted by pszPolicyQualifierId.
typedef struct _CERT_POLICY_INFO {
  LPSTR pszPolicyIdentifier;
  DWORD cPolicyQualifier;
  CERT_POLICY_QUALIFIER_INFO* rgPolicyQualifier;
} CERT_POLICY_INFO, *PCERT_POLICY_INFO;

typedef struct _CERT_POLICIES_INFO {
  DWORD cPolicyInfo;
  CERT_POLICY_INFO* rgPolicyInfo;
} CERT_POLICIES_INFO, *PCERT_POLICIES_INFO;

// Capability entries pair an algorithm OID with encoded parameters, in the same shape as
// CRYPT_ALGORITHM_IDENTIFIER.
typedef struct _CRYPT_SMIME_CAPABILITY {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_SMIME_CAPABILITY, *PCRYPT_SMIME_CAPABILITY;

typedef struct _CRYPT_SMIME_CAPABILITIES {
  DWORD cCapability;
  PCRYPT_SMIME_CAPABILITY rgCapability;
} CRYPT_SMIME_CAPABILITIES, *PCRYPT_SMIME_CAPABILITIES;

// dwMinorVersion has meaning only when fMinorVersion is nonzero.
typedef struct _CERT_TEMPLATE_EXT {
  LPSTR pszObjId;
  DWORD dwMajorVersion;
  BOOL fMinorVersion;
  DWORD dwMinorVersion;
} CERT_TEMPLATE_EXT, *PCERT_TEMPLATE_EXT;

// Each element is the encoding of one item of the sequence, left undecoded.
typedef struct _CRYPT_SEQUENCE_OF_ANY {
  DWORD cValue;
  PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

// Eight bytes (1 + 1 + 2 + 4) that open a key blob. bType holds a blob type such as PUBLICKEYBLOB,
// and aiKeyAlg holds a CALG_ value.
typedef struct _BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _CRYPT_PUBKEYPARAM {
  DWORD Magic;
  DWORD BitLen;
} CRYPT_PUBKEYPARAM;

/* ---- messages ---- */
#define CMSG_DATA 1u
#define CMSG_SIGNED 2u
#define CMSG_ENVELOPED 3u
#define CMSG_SIGNED_AND_ENVELOPED 4u
#define CMSG_HASHED 5u
#define CMSG_ENCRYPTED 6u
// Bits for the dwFlags of the message open and length functions.
#define CMSG_BARE_CONTENT_FLAG 0x1u
#define CMSG_LENGTH_ONLY_FLAG 0x2u
#define CMSG_DETACHED_FLAG 0x4u
// All ones. It fits the cbContent of CMSG_STREAM_INFO, where no real content length could have
// that value.
#define CMSG_INDEFINITE_LENGTH 0xFFFFFFFFu
// dwParamType values for CryptMsgGetParam. For indexed parameters such as signer info, certificate
// or CRL, dwIndex picks the item, counted from 0 up to the matching _COUNT_PARAM value minus one.
#define CMSG_TYPE_PARAM 1u
#define CMSG_CONTENT_PARAM 2u
#define CMSG_BARE_CONTENT_PARAM 3u
#define CMSG_INNER_CONTENT_TYPE_PARAM 4u
// Read this count first, then loop with dwIndex over CMSG_SIGNER_INFO_PARAM or
// CMSG_CMS_SIGNER_INFO_PARAM.
#define CMSG_SIGNER_COUNT_PARAM 5u
#define CMSG_SIGNER_INFO_PARAM 6u
#define CMSG_SIGNER_CERT_INFO_PARAM 7u
#define CMSG_SIGNER_HASH_ALGORITHM_PARAM 8u
#define CMSG_SIGNER_AUTH_ATTR_PARAM 9u
#define CMSG_SIGNER_UNAUTH_ATTR_PARAM 10u
#define CMSG_CERT_COUNT_PARAM 11u
#define CMSG_CERT_PARAM 12u
#define CMSG_CRL_COUNT_PARAM 13u
#define CMSG_CRL_PARAM 14u
#define CMSG_ENVELOPE_ALGORITHM_PARAM 15u
#define CMSG_RECIPIENT_COUNT_PARAM 17u
#define CMSG_RECIPIENT_INDEX_PARAM 18u
#define CMSG_RECIPIENT_INFO_PARAM 19u
#define CMSG_HASH_ALGORITHM_PARAM 20u
#define CMSG_COMPUTED_HASH_PARAM 22u
#define CMSG_ENCRYPTED_DIGEST 27u
#define CMSG_ENCODED_SIGNER 28u
#define CMSG_ENCODED_MESSAGE 29u
#define CMSG_VERSION_PARAM 30u
#define CMSG_CMS_SIGNER_INFO_PARAM 39u
// dwCtrlType values for CryptMsgControl. Each one fixes what pvCtrlPara points to; for example,
// CMSG_CTRL_DECRYPT takes a CMSG_CTRL_DECRYPT_PARA.
#define CMSG_CTRL_VERIFY_SIGNATURE 1u
#define CMSG_CTRL_DECRYPT 2u
#define CMSG_CTRL_ADD_SIGNER 6u
#define CMSG_CTRL_DEL_SIGNER 7u
#define CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR 8u
#define CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR 9u
#define CMSG_CTRL_ADD_CERT 10u
#define CMSG_CTRL_DEL_CERT 11u
#define CMSG_CTRL_ADD_CRL 12u
#define CMSG_CTRL_DEL_CRL 13u
#define CMSG_CTRL_VERIFY_SIGNATURE_EX 19u
// Values for dwSignerType in CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA. They tell how pvSigner is to be
// read.
#define CMSG_VERIFY_SIGNER_PUBKEY 1u
#define CMSG_VERIFY_SIGNER_CERT 2u
#define CRYPT_MESSAGE_SILENT_KEYSET_FLAG 0x40u
// Content-type OIDs. szOID_RSA_data suits the pszInnerContentObjID of the encode functions. The
// last two are the OIDs of signed attributes.
#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"
#define szOID_RSA_contentType "1.2.840.113549.1.9.3"
#define szOID_RSA_messageDigest "1.2.840.113549.1.9.4"

// Message-processing error codes, in the same 0x8009xxxx space as the codes above. Chain and trust
// errors use 0x800Bxxxx.
#define CRYPT_E_INVALID_INDEX 0x80091008u
#define CRYPT_E_ALREADY_DECRYPTED 0x80091009u
#define CRYPT_E_NOT_DECRYPTED 0x8009100Au
#define CRYPT_E_RECIPIENT_NOT_FOUND 0x8009100Bu
#define CRYPT_E_CONTROL_TYPE 0x8009100Cu
#define CRYPT_E_ISSUER_SERIALNUMBER 0x8009100Du
#define CRYPT_E_SIGNER_NOT_FOUND 0x8009100Eu
#define CRYPT_E_STREAM_MSG_NOT_READY 0x80091010u
#define CRYPT_E_BAD_MSG 0x8009200Du
#define CRYPT_E_ATTRIBUTES_MISSING 0x8009100Fu
#define CRYPT_E_NO_SIGNER 0x8009200Eu
#define CRYPT_E_NO_DECRYPT_CERT 0x8009200Cu
#define CRYPT_E_REVOCATION_OFFLINE 0x80092013u
#define CERT_E_UNTRUSTEDROOT 0x800B0109u
#define CERT_E_CHAINING 0x800B010Au
#define CERT_E_REVOKED 0x800B010Cu
#define CERT_E_REVOCATION_FAILURE 0x800B010Eu

// Receives output in pieces as a streamed message is processed. fFinal marks the last call, and
// pvArg is the caller's own pointer from CMSG_STREAM_INFO, passed back unchanged.
typedef BOOL (*PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData,
                                       BOOL fFinal);
// cbContent is the total content length, or CMSG_INDEFINITE_LENGTH when it is not known in
// advance.
typedef struct _CMSG_STREAM_INFO {
  DWORD cbContent;
  PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
  void* pvArg;
} CMSG_STREAM_INFO, *PCMSG_STREAM_INFO;

// Describes one signer: its certificate fields, the provider handle and key spec holding the
// private key, the hash algorithm OID, and optional attribute lists. cbSize states how much of the
// struct the caller filled.
typedef struct _CMSG_SIGNER_ENCODE_INFO {
  DWORD cbSize;
  PCERT_INFO pCertInfo;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  void* pvHashEncryptionAuxInfo;
} CMSG_SIGNER_ENCODE_INFO, *PCMSG_SIGNER_ENCODE_INFO;

// cSigners entries at rgSigners. cCertEncoded and cCrlEncoded list encoded certificates and CRLs
// to embed in the message.
typedef struct _CMSG_SIGNED_ENCODE_INFO {
  DWORD cbSize;
  DWORD cSigners;
  PCMSG_SIGNER_ENCODE_INFO rgSigners;
  DWORD cCertEncoded;
  CERT_BLOB* rgCertEncoded;
  DWORD cCrlEncoded;
  CRL_BLOB* rgCrlEncoded;
} CMSG_SIGNED_ENCODE_INFO, *PCMSG_SIGNED_ENCODE_INFO;

// Identifies the signer by issuer and serial only. The CMS form below uses CERT_ID, which also
// allows a key identifier.
typedef struct _CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;

// Read through CMSG_CMS_SIGNER_INFO_PARAM. SignerId.dwIdChoice tells which identifier the message
// used.
typedef struct _CMSG_CMS_SIGNER_INFO {
  DWORD dwVersion;
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_CMS_SIGNER_INFO, *PCMSG_CMS_SIGNER_INFO;

// dwRecipientIndex selects the recipient whose key, given by hCryptProv and dwKeySpec, is used to
// decrypt.
typedef struct _CMSG_CTRL_DECRYPT_PARA {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  DWORD dwRecipientIndex;
} CMSG_CTRL_DECRYPT_PARA, *PCMSG_CTRL_DECRYPT_PARA;

// blob holds one encoded attribute, added to the unsigned attributes of the signer at
// dwSignerIndex.
typedef struct _CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
  DWORD cbSize;
  DWORD dwSignerIndex;
  CRYPT_DATA_BLOB blob;
} CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA, *PCMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA;

typedef struct _CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA {
  DWORD cbSize;
  DWORD dwSignerIndex;
  DWORD dwUnauthAttrIndex;
} CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA, *PCMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA;

// pvSigner is read according to dwSignerType, one of the CMSG_VERIFY_SIGNER_ values.
typedef struct _CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwSignerIndex;
  DWORD dwSignerType;
  void* pvSigner;
} CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA, *PCMSG_CTRL_VERIFY_SIGNATURE_EX_PARA;

// Input to CryptSignMessage. The signing certificate's key is used, and rgpMsgCert and rgpMsgCrl
// list contexts to embed. dwInnerContentType and dwFlags shape the output.
typedef struct _CRYPT_SIGN_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  PCCERT_CONTEXT pSigningCert;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cMsgCert;
  PCCERT_CONTEXT* rgpMsgCert;
  DWORD cMsgCrl;
  PCCRL_CONTEXT* rgpMsgCrl;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_SIGN_MESSAGE_PARA, *PCRYPT_SIGN_MESSAGE_PARA;

// Called during verification with the signer's identifying fields and the message's own store.
// pvGetArg is the caller's value from CRYPT_VERIFY_MESSAGE_PARA, passed back unchanged.
typedef PCCERT_CONTEXT (*PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg,
                                                           DWORD dwCertEncodingType,
                                                           PCERT_INFO pSignerId,
                                                           HCERTSTORE hMsgCertStore);
// Input to both verify functions. dwMsgAndCertEncodingType usually carries both encoding bits, for
// example 0x00010001.
typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA, *PCRYPT_VERIFY_MESSAGE_PARA;

// ContentEncryptionAlgorithm.pszObjId names the symmetric cipher for the content. The recipients
// are passed to CryptEncryptMessage separately.
typedef struct _CRYPT_ENCRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA, *PCRYPT_ENCRYPT_MESSAGE_PARA;

// cCertStore stores at rghCertStore are searched for a recipient certificate whose key can
// decrypt.
typedef struct _CRYPT_DECRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  DWORD cCertStore;
  HCERTSTORE* rghCertStore;
  DWORD dwFlags;
} CRYPT_DECRYPT_MESSAGE_PARA, *PCRYPT_DECRYPT_MESSAGE_PARA;

/* ---- certificate chains ---- */
#define CERT_TRUST_NO_ERROR 0x0u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x1u
#define CERT_TRUST_IS_NOT_TIME_NESTED 0x2u
#define CERT_TRUST_IS_REVOKED 0x4u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x8u
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x10u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x20u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x40u
#define CERT_TRUST_IS_CYCLIC 0x80u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x10000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x1000000u
// Info bits for dwInfoStatus. They reuse the values of the error bits (0x1 and 0x8 appear in both
// lists), so always test them against the field they belong to.
#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x1u
#define CERT_TRUST_HAS_KEY_MATCH_ISSUER 0x2u
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x4u
#define CERT_TRUST_IS_SELF_SIGNED 0x8u
#define CERT_TRUST_HAS_PREFERRED_ISSUER 0x100u
// Bits for the dwFlags of CertGetCertificateChain. The revocation scopes occupy the top nibble.
#define CERT_CHAIN_CACHE_END_CERT 0x1u
#define CERT_CHAIN_DISABLE_PASS1_QUALITY_FILTERING 0x40u
#define CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS 0x80u
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000u
// dwType of CERT_USAGE_MATCH: AND requires every listed usage, OR requires at least one.
#define USAGE_MATCH_TYPE_AND 0u
#define USAGE_MATCH_TYPE_OR 1u
// An integer policy identifier cast to LPCSTR, passed as pszPolicyOID. It must not be read as
// text.
#define CERT_CHAIN_POLICY_BASE ((LPCSTR)1)
// Bits for the dwFlags of CERT_CHAIN_POLICY_PARA.
#define CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG 0x1u
#define CERT_CHAIN_POLICY_IGNORE_CTL_NOT_TIME_VALID_FLAG 0x2u
#define CERT_CHAIN_POLICY_IGNORE_NOT_TIME_NESTED_FLAG 0x4u
// The union of the three bits above it: 0x1 | 0x2 | 0x4 = 0x7.
#define CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS 0x7u
#define CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG 0x10u
#define CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG 0x20u
#define CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG 0x100u
#define CERT_CHAIN_POLICY_IGNORE_CTL_SIGNER_REV_UNKNOWN_FLAG 0x200u
#define CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG 0x400u
#define CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG 0x800u
// The union of the four revocation-unknown bits: 0x100 | 0x200 | 0x400 | 0x800 = 0xF00.
#define CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS 0xF00u
#define CERT_CHAIN_POLICY_TRUST_TESTROOT_FLAG 0x4000u
#define CERT_CHAIN_POLICY_ALLOW_TESTROOT_FLAG 0x8000u
#define CERT_CHAIN_POLICY_IGNORE_WEAK_SIGNATURE_FLAG 0x8000000u
#define CERT_VERIFY_REV_CHAIN_FLAG 0x1u

// dwErrorStatus holds the CERT_TRUST_IS_ bits and dwInfoStatus the CERT_TRUST_HAS_ and
// IS_SELF_SIGNED bits.
typedef struct _CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

typedef struct _CERT_REVOCATION_INFO {
  DWORD cbSize;
  DWORD dwRevocationResult;
  LPCSTR pszRevocationOid;
  void* pvOidSpecificInfo;
  BOOL fHasFreshnessTime;
  DWORD dwFreshnessTime;
  void* pCrlInfo;
} CERT_REVOCATION_INFO, *PCERT_REVOCATION_INFO;

// One certificate in a chain, with its own trust status. The revocation and usage pointers may be
// absent.
typedef struct _CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  PCERT_REVOCATION_INFO pRevocationInfo;
  PCERT_ENHKEY_USAGE pIssuanceUsage;
  PCERT_ENHKEY_USAGE pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;

// cElement element pointers at rgpElement, with a summary status for this chain as a whole.
typedef struct _CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  void* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;

// Declared ahead of the struct because the struct holds pointers to contexts of its own type, in
// rgpLowerQualityChainContext.
typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
// Reach a certificate as rgpChain[i]->rgpElement[j]->pCertContext, with i below cChain and j below
// that chain's cElement. TrustStatus summarizes all chains.
struct _CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};

// Usage carries the OID list, combined as dwType states.
typedef struct _CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

typedef struct _CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

// The Restricted stores and the cAdditionalStore stores at rghAdditionalStore bound where the
// engine looks for certificates.
typedef struct _CERT_CHAIN_ENGINE_CONFIG {
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
} CERT_CHAIN_ENGINE_CONFIG, *PCERT_CHAIN_ENGINE_CONFIG;

// dwFlags takes the CERT_CHAIN_POLICY_ bits above. pvExtraPolicyPara depends on the policy.
typedef struct _CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA, *PCERT_CHAIN_POLICY_PARA;

// dwError is the outcome of the policy check. lChainIndex and lElementIndex are signed and locate
// an element within the chain context.
typedef struct _CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS, *PCERT_CHAIN_POLICY_STATUS;

// Gives revocation checking an issuer and extra stores, plus an optional time to check at.
typedef struct _CERT_REVOCATION_PARA {
  DWORD cbSize;
  PCCERT_CONTEXT pIssuerCert;
  DWORD cCertStore;
  HCERTSTORE* rgCertStore;
  HCERTSTORE hCrlStore;
  LPFILETIME pftTimeToUse;
} CERT_REVOCATION_PARA, *PCERT_REVOCATION_PARA;

// dwIndex refers to a position in the rgpvContext array passed to CertVerifyRevocation. dwError
// and dwReason describe the result there.
typedef struct _CERT_REVOCATION_STATUS {
  DWORD cbSize;
  DWORD dwIndex;
  DWORD dwError;
  DWORD dwReason;
  BOOL fHasFreshnessTime;
  DWORD dwFreshnessTime;
} CERT_REVOCATION_STATUS, *PCERT_REVOCATION_STATUS;

/* ---- functions ---- */
CAPI_EXPORT DWORD GetLastError(void);
CAPI_EXPORT void SetLastError(DWORD code);
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is by the Win32 convention the address of an LPSTR
// that receives an allocated text, released with LocalFree.
CAPI_EXPORT DWORD FormatMessage(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize, void* Arguments);
// Releases memory handed out by this interface, such as FormatMessage's allocated buffer.
CAPI_EXPORT HLOCAL LocalFree(HLOCAL hMem);
// The output units are 32-bit wchar_t, so cchWideChar counts 4-byte units. Passing -1 as
// cbMultiByte treats the input as NUL-terminated, and passing 0 as cchWideChar asks only for the
// needed count.
CAPI_EXPORT int MultiByteToWideChar(DWORD CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                    int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
// The inverse conversion. The counts are in 32-bit units on input and in bytes on output.
CAPI_EXPORT int WideCharToMultiByte(DWORD CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                    int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                    LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
CAPI_EXPORT void GetSystemTime(LPSYSTEMTIME lpSystemTime);
// Converts between the split 64-bit FILETIME and the broken-out SYSTEMTIME fields. The BOOL result
// reports whether the input could be converted.
CAPI_EXPORT BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
CAPI_EXPORT BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// The A form takes char texts and the W form takes 32-bit wide texts. The other arguments are
// identical.
CAPI_EXPORT BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                      DWORD dwProvType, DWORD dwFlags);
CAPI_EXPORT BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer,
                                      LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags);
CAPI_EXPORT BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
CAPI_EXPORT BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                   DWORD* pdwDataLen, DWORD dwFlags);
CAPI_EXPORT BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData,
                                   DWORD dwFlags);
// Reports one provider per dwIndex, starting from 0. *pcbProvName is in/out: the buffer size on
// entry, the length needed or written on return.
CAPI_EXPORT BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                     DWORD* pdwProvType, LPSTR szProvName, DWORD* pcbProvName);
// Has the same signature as the A form, with an LPSTR name and no suffix.
CAPI_EXPORT BOOL CryptEnumProviders(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                    DWORD* pdwProvType, LPSTR szProvName, DWORD* pcbProvName);
CAPI_EXPORT BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                     DWORD* pdwProvType, LPWSTR szProvName, DWORD* pcbProvName);
CAPI_EXPORT BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                         DWORD* pdwProvType, LPWSTR szTypeName,
                                         DWORD* pcbTypeName);
// Algid may be a CALG_ value or an AT_ key spec, and dwFlags may include CRYPT_EXPORTABLE.
CAPI_EXPORT BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// dwKeySpec is AT_KEYEXCHANGE or AT_SIGNATURE. It returns a handle to the container's existing key
// of that kind.
CAPI_EXPORT BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
CAPI_EXPORT BOOL CryptDestroyKey(HCRYPTKEY hKey);
CAPI_EXPORT BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                  DWORD* pdwDataLen, DWORD dwFlags);
CAPI_EXPORT BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                  DWORD dwFlags);
// Writes a blob starting with a BLOBHEADER. Under the CryptoAPI convention, a null pbData asks
// only for the size in *pdwDataLen.
CAPI_EXPORT BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType,
                                DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
CAPI_EXPORT BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
// Works in place. pbData holds the input on entry and the result on return; *pdwDataLen is the
// data length in and the result length out, and dwBufLen is the capacity of pbData.
CAPI_EXPORT BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen);
CAPI_EXPORT BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen);
CAPI_EXPORT BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
// A typical sequence is CryptCreateHash with a hash ALG_ID such as CALG_GR3411_2012_256, one or
// more CryptHashData calls, CryptGetHashParam with HP_HASHVAL, and then CryptDestroyHash.
CAPI_EXPORT BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                 HCRYPTHASH* phHash);
CAPI_EXPORT BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                               DWORD dwFlags);
// dwParam takes an HP_ value, and *pdwDataLen is in/out like the other parameter reads.
CAPI_EXPORT BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                   DWORD* pdwDataLen, DWORD dwFlags);
CAPI_EXPORT BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                   DWORD dwFlags);
CAPI_EXPORT BOOL CryptDestroyHash(HCRYPTHASH hHash);
// Signs the value of the hash with the container key named by dwKeySpec. The A and W forms differ
// only in the text type of szDescription.
CAPI_EXPORT BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription,
                                DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen);
CAPI_EXPORT BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen);
CAPI_EXPORT BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                       HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags);
CAPI_EXPORT BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                       HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
// Fills a CERT_PUBLIC_KEY_INFO for the container key dwKeySpec. *pcbInfo is in/out, because the
// struct points into extra bytes that follow it in the same buffer.
CAPI_EXPORT BOOL CryptExportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwKeySpec,
                                          DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                          DWORD* pcbInfo);
CAPI_EXPORT BOOL CryptImportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwCertEncodingType,
                                          PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);
CAPI_EXPORT BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hProv, DWORD dwCertEncodingType,
                                            PCERT_PUBLIC_KEY_INFO pInfo, ALG_ID aiKeyAlg,
                                            DWORD dwFlags, void* pvAuxInfo, HCRYPTKEY* phKey);
// Finds the key behind a certificate. pfCallerFreeProv reports whether the returned handle must be
// released by the caller.
CAPI_EXPORT BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags,
                                                   void* pvParameters,
                                                   HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProv,
                                                   DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);
// Encodes the structure named by lpszStructType, signs it with the container key, and writes the
// signed encoding to pbEncoded, whose size *pcbEncoded gives and returns.
CAPI_EXPORT BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hProv, DWORD dwKeySpec,
                                               DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                               const void* pvStructInfo,
                                               PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                               const void* pvHashAuxInfo, BYTE* pbEncoded,
                                               DWORD* pcbEncoded);

// lpszStructType is either a predefined integer type such as X509_CERT or an OID string.
// pvStructInfo must point to the matching struct.
CAPI_EXPORT BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded);
CAPI_EXPORT BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                   void* pvStructInfo, DWORD* pcbStructInfo);
// The Ex form adds dwFlags and pDecodePara, taking the decode flags defined above.
CAPI_EXPORT BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                     const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                     void* pDecodePara, void* pvStructInfo,
                                     DWORD* pcbStructInfo);
// pvKey is read according to dwKeyType, and dwGroupId narrows the search.
CAPI_EXPORT PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);
CAPI_EXPORT LPCSTR CertAlgIdToOID(DWORD dwAlgId);
CAPI_EXPORT DWORD CertOIDToAlgId(LPCSTR pszObjId);
// Writes the name as 32-bit wide text in the format chosen by dwStrType. It returns a count of
// units, and csz is the capacity of psz in units.
CAPI_EXPORT DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                 DWORD dwStrType, LPWSTR psz, DWORD csz);
CAPI_EXPORT BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType,
                                void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded,
                                LPCWSTR* ppszError);
CAPI_EXPORT DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                     void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString);
// Walks the nested RDN lists of pName for an attribute whose OID matches pszObjId.
CAPI_EXPORT PCERT_RDN_ATTR CertFindRDNAttr(LPCSTR pszObjId, PCERT_NAME_INFO pName);
CAPI_EXPORT DWORD CertRDNValueToStrA(DWORD dwValueType, CERT_RDN_VALUE_BLOB* pValue, LPSTR psz,
                                     DWORD csz);
CAPI_EXPORT DWORD CertRDNValueToStrW(DWORD dwValueType, CERT_RDN_VALUE_BLOB* pValue, LPWSTR psz,
                                     DWORD csz);
// Scans cExtensions entries at rgExtensions by OID. It takes the count/array pair directly, so
// CERT_INFO's fields can be passed as they are.
CAPI_EXPORT PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                              CERT_EXTENSION* rgExtensions);
CAPI_EXPORT PCRYPT_ATTRIBUTE CertFindAttribute(LPCSTR pszObjId, DWORD cAttr,
                                               CRYPT_ATTRIBUTE* rgAttr);
CAPI_EXPORT BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                        PCERT_INFO pCertId2);
CAPI_EXPORT BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName1,
                                            PCERT_NAME_BLOB pName2);
// Compares two integer blobs; the BOOL result reports whether they are equal.
CAPI_EXPORT BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);
CAPI_EXPORT BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType,
                                          PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                          PCERT_PUBLIC_KEY_INFO pPublicKey2);

// Builds a context from an encoded certificate. Release the result with
// CertFreeCertificateContext.
CAPI_EXPORT PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                        const BYTE* pbCertEncoded,
                                                        DWORD cbCertEncoded);
CAPI_EXPORT BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// Gives an additional reference to the same certificate. Each duplicate needs its own
// CertFreeCertificateContext.
CAPI_EXPORT PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
CAPI_EXPORT BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                   void* pvData, DWORD* pcbData);
CAPI_EXPORT BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                   DWORD dwFlags, const void* pvData);
// lpszStoreProvider, one of the CERT_STORE_PROV_ values, decides how pvPara is read, for example
// as a file name of the A or W text type.
CAPI_EXPORT HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                     HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                     const void* pvPara);
CAPI_EXPORT HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
CAPI_EXPORT HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv,
                                            LPCWSTR szSubsystemProtocol);
CAPI_EXPORT BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
// Pass NULL to start and the last result to continue. Under the CryptoAPI convention, the previous
// context passed in is freed by this call.
CAPI_EXPORT PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                       PCCERT_CONTEXT pPrevCertContext);
// Walks the store like CertEnumCertificatesInStore but returns only matches. dwFindType fixes the
// type of pvFindPara, as laid out in the CERT_FIND_ notes above.
CAPI_EXPORT PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore,
                                                      DWORD dwCertEncodingType,
                                                      DWORD dwFindFlags, DWORD dwFindType,
                                                      const void* pvFindPara,
                                                      PCCERT_CONTEXT pPrevCertContext);
// dwAddDisposition takes one CERT_STORE_ADD_ value. If ppStoreContext is given, it receives the
// context that ends up in the store.
CAPI_EXPORT BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pCertContext,
                                                  DWORD dwAddDisposition,
                                                  PCCERT_CONTEXT* ppStoreContext);
CAPI_EXPORT BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore,
                                                  DWORD dwCertEncodingType,
                                                  const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                                  DWORD dwAddDisposition,
                                                  PCCERT_CONTEXT* ppCertContext);
// Removes the certificate from the store it belongs to. Under the CryptoAPI convention, the
// context passed in is freed by this call.
CAPI_EXPORT BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
// pdwFlags carries the CERT_STORE_ check bits in, and the results out.
CAPI_EXPORT PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore,
                                                             PCCERT_CONTEXT pSubjectContext,
                                                             PCCERT_CONTEXT pPrevIssuerContext,
                                                             DWORD* pdwFlags);
CAPI_EXPORT BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject,
                                                     PCCERT_CONTEXT pIssuer, DWORD* pdwFlags);

// The CRL functions mirror the certificate-context functions: create, free, duplicate, add,
// enumerate and find, with the same pairing of each context with one free.
CAPI_EXPORT PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                               DWORD cbCrlEncoded);
CAPI_EXPORT BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);
CAPI_EXPORT PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
CAPI_EXPORT BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          const BYTE* pbCrlEncoded, DWORD cbCrlEncoded,
                                          DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext);
CAPI_EXPORT PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
CAPI_EXPORT PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             DWORD dwFindFlags, DWORD dwFindType,
                                             const void* pvFindPara, PCCRL_CONTEXT pPrevCrlContext);
// ppCrlEntry receives the matching revocation entry, if there is one.
CAPI_EXPORT BOOL CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext,
                                          DWORD dwFlags, void* pvReserved,
                                          PCRL_ENTRY* ppCrlEntry);
CAPI_EXPORT BOOL CertIsValidCRLForCertificate(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrl,
                                              DWORD dwFlags, void* pvReserved);
CAPI_EXPORT LONG CertVerifyCRLTimeValidity(LPFILETIME pTimeToVerify, PCRL_INFO pCrlInfo);
// cContext contexts at rgpvContext, whose type is set by dwRevType. pRevStatus->dwIndex refers
// back into this array.
CAPI_EXPORT BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext,
                                      void* rgpvContext[], DWORD dwFlags,
                                      PCERT_REVOCATION_PARA pRevPara,
                                      PCERT_REVOCATION_STATUS pRevStatus);

/* Chain engine and message functions. */
CAPI_EXPORT BOOL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                                  HCERTCHAINENGINE* phChainEngine);
CAPI_EXPORT void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine);
// Builds a chain context for pCertContext at pTime, using hAdditionalStore and the usage in
// pChainPara. The result is released with CertFreeCertificateChain.
CAPI_EXPORT BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                         LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                         PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                                         LPVOID pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
// Releases a chain context from CertGetCertificateChain.
CAPI_EXPORT void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
// Checks a built chain against the policy named by pszPolicyOID, for example
// CERT_CHAIN_POLICY_BASE. The result goes into pPolicyStatus->dwError.
CAPI_EXPORT BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID,
                                                  PCCERT_CHAIN_CONTEXT pChainContext,
                                                  PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                  PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
// Signs cToBeSigned pieces given as parallel pointer and length arrays. A nonzero
// fDetachedSignature leaves the content out of the output.
CAPI_EXPORT BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                  DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                  DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                                  DWORD* pcbSignedBlob);
// Verifies an attached signature. pbDecoded receives the content, and ppSignerCert, if given,
// receives the signer's certificate.
CAPI_EXPORT BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                             DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                             DWORD cbSignedBlob, BYTE* pbDecoded,
                                             DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert);
// Verifies a detached signature against content supplied in parallel arrays, matching what
// CryptSignMessage was given.
CAPI_EXPORT BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                                     DWORD dwSignerIndex,
                                                     const BYTE* pbDetachedSignBlob,
                                                     DWORD cbDetachedSignBlob,
                                                     DWORD cToBeSigned,
                                                     const BYTE* rgpbToBeSigned[],
                                                     DWORD rgcbToBeSigned[],
                                                     PCCERT_CONTEXT* ppSignerCert);
// Encrypts for cRecipientCert recipients listed at rgpRecipientCert, using the cipher named in
// pEncryptPara.
CAPI_EXPORT BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara,
                                     DWORD cRecipientCert, PCCERT_CONTEXT rgpRecipientCert[],
                                     const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                                     BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob);
CAPI_EXPORT BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara,
                                     const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                                     BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                     PCCERT_CONTEXT* ppXchgCert);
// Returns the encoded length for cbData bytes of content without encoding anything.
CAPI_EXPORT DWORD CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags,
                                                 DWORD dwMsgType, const void* pvMsgEncodeInfo,
                                                 LPSTR pszInnerContentObjID, DWORD cbData);
// Opens a message for encoding. Content is then fed with CryptMsgUpdate, ending with a call whose
// fFinal is nonzero, and the result is read with CryptMsgGetParam or delivered through
// pStreamInfo.
CAPI_EXPORT HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                           DWORD dwMsgType, const void* pvMsgEncodeInfo,
                                           LPSTR pszInnerContentObjID,
                                           PCMSG_STREAM_INFO pStreamInfo);
// Opens a message for decoding. Parameters become readable only after the input has been passed to
// CryptMsgUpdate, ending with fFinal.
CAPI_EXPORT HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                           DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv,
                                           PCERT_INFO pRecipientInfo,
                                           PCMSG_STREAM_INFO pStreamInfo);
CAPI_EXPORT BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);
// cbData bytes of the next chunk. fFinal marks the last chunk, after which no more updates belong
// to this message.
CAPI_EXPORT BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData,
                                BOOL fFinal);
// *pcbData is in/out. For indexed parameters, dwIndex selects the signer, certificate or CRL.
CAPI_EXPORT BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex,
                                  void* pvData, DWORD* pcbData);
// pvCtrlPara must point to the structure matching dwCtrlType, for example a CMSG_CTRL_DECRYPT_PARA
// for CMSG_CTRL_DECRYPT.
CAPI_EXPORT BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                                 const void* pvCtrlPara);

#ifdef __cplusplus
}
#endif
