// Values and vendor functions of the soft GOST token, for code that loads the
// module at run time. Standard PKCS#11 values come from p11-kit's pkcs11.h;
// the GOST R 34.10/34.11-2012 values of the vendor-defined range live here.
#pragma once

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOFTTOKEN_VENDOR_BASE 0xD4321000UL

#define CKK_GOSTR3410_512 (SOFTTOKEN_VENDOR_BASE | 0x003UL)
#define CKM_GOSTR3410_512_KEY_PAIR_GEN (SOFTTOKEN_VENDOR_BASE | 0x005UL)
#define CKM_GOSTR3410_512 (SOFTTOKEN_VENDOR_BASE | 0x006UL)
#define CKM_GOSTR3410_WITH_GOSTR3411_12_256 (SOFTTOKEN_VENDOR_BASE | 0x008UL)
#define CKM_GOSTR3410_WITH_GOSTR3411_12_512 (SOFTTOKEN_VENDOR_BASE | 0x009UL)
#define CKM_GOSTR3411_12_256 (SOFTTOKEN_VENDOR_BASE | 0x012UL)
#define CKM_GOSTR3411_12_512 (SOFTTOKEN_VENDOR_BASE | 0x013UL)

// Flags of cadesBesSign: the message carries the content unless bit 0 is set.
#define SOFTTOKEN_CADES_DETACHED 0x01UL

// Request: subject and extensions as name/value string pairs (count = number
// of strings). Subject names are X.509 attribute short names or dotted OIDs;
// extension names and values use OpenSSL's configuration syntax
// ("keyUsage" = "digitalSignature,keyEncipherment"). The DER request is a
// module buffer released with the free-buffer function.
typedef CK_RV (*softtoken_create_csr_fn)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE public_key,
                                         CK_CHAR_PTR* subject, CK_ULONG subject_count,
                                         CK_BYTE_PTR* request, CK_ULONG_PTR request_len,
                                         CK_OBJECT_HANDLE private_key, CK_CHAR_PTR* attributes,
                                         CK_ULONG attribute_count, CK_CHAR_PTR* extensions,
                                         CK_ULONG extension_count);
typedef CK_RV (*softtoken_pkcs7_sign_fn)(CK_SESSION_HANDLE session, CK_BYTE_PTR data,
                                         CK_ULONG data_len, CK_OBJECT_HANDLE certificate,
                                         CK_BYTE_PTR* envelope, CK_ULONG_PTR envelope_len,
                                         CK_OBJECT_HANDLE private_key,
                                         CK_OBJECT_HANDLE_PTR chain, CK_ULONG chain_len,
                                         CK_ULONG flags);
typedef CK_RV (*softtoken_free_buffer_fn)(CK_BYTE_PTR buffer);

// Text description of a DER certificate: "Serial Number: " with the serial
// as colon-separated hex, and a "Subject:" line followed by one RDN per line
// indented by four blanks, bytes outside printable ASCII written \XX.
typedef CK_RV (*softtoken_certificate_info_fn)(CK_BYTE_PTR der, CK_ULONG der_len,
                                               CK_CHAR_PTR* info, CK_ULONG_PTR info_len);
// CAdES-BES SignedData made inside the token with the private key, the
// certificate object's value as signer certificate.
typedef CK_RV (*softtoken_cades_sign_fn)(CK_SESSION_HANDLE session, CK_BYTE_PTR data,
                                         CK_ULONG data_len, CK_OBJECT_HANDLE certificate,
                                         CK_BYTE_PTR* signature, CK_ULONG_PTR signature_len,
                                         CK_OBJECT_HANDLE private_key,
                                         CK_OBJECT_HANDLE_PTR chain, CK_ULONG chain_len,
                                         CK_ULONG flags);

// One signer of a parsed message: its SignerInfo-only SignedData (so that
// pkcs7Verify can check it alone) and its certificate, both DER.
typedef struct softtoken_signature_entry {
  CK_BYTE_PTR signature;
  CK_ULONG signature_len;
  CK_BYTE_PTR certificate;
  CK_ULONG certificate_len;
  CK_ULONG reserved;
} softtoken_signature_entry;

typedef struct softtoken_parse_result {
  softtoken_signature_entry* entries;
  CK_ULONG count;
} softtoken_parse_result;

// The record and everything it points to is one module buffer.
typedef CK_RV (*softtoken_cades_parse_fn)(CK_BYTE_PTR der, CK_ULONG der_len,
                                          softtoken_parse_result** result);
// 0 when every signature of the message is valid over its content (or over
// the content given for a detached message); certificates are not checked
// against any trust store.
typedef CK_RV (*softtoken_pkcs7_verify_fn)(CK_BYTE_PTR signature, CK_ULONG signature_len,
                                           CK_BYTE_PTR content, CK_ULONG content_len);

// Test-only: the private key value (little-endian scalar) of a key object,
// for a session whose user is logged in. The token engine uses it to open
// GOST key transport, for which PKCS#11 offers no call.
typedef CK_RV (*softtoken_private_value_fn)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                            CK_BYTE_PTR value, CK_ULONG_PTR value_len);
#define SOFTTOKEN_PRIVATE_VALUE_SYMBOL "softtoken_private_value"

#ifdef __cplusplus
}
#endif
