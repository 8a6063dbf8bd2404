#pragma once
// Store lookups and certificate descriptions shared by the operations of the
// CryptoAPI layer.

#include <string>
#include <vector>

#include "crypto/crypto_api.h"
#include "crypto/crypto_context.h"

// The system stores a certificate is looked up in, in that order.
extern const wchar_t* const kSystemStores[4];

// A verify-only context of the provider (an empty name: the type's default).
bool TryAcquireVerifyContext(const CryptoProxy& proxy, ScopedProvider& provider,
                             const std::u16string& name, int32_t type);

// What the layer reads of a certificate to check that it can be described.
struct CertificateProperties {
    std::wstring display_name;
    std::wstring issuer;
    std::wstring subject;
    std::wstring signature_algorithm;
    std::vector<std::wstring> crl_distribution_points;
    std::wstring key_usage;
    std::wstring serial;      // hexadecimal pairs, most significant first
    std::wstring thumbprint;  // base64 of the SHA-1 digest
};

bool read_certificate_properties(HCRYPTPROV provider, PCCERT_CONTEXT certificate,
                                 const CryptoProxy& proxy, CertificateProperties& out);
// Labels of the set bits of a key-usage bit string and its first byte in hex.
std::wstring KeyUsageText(const uint8_t* bits, uint32_t length);

// Looks a certificate up by serial number (hexadecimal pairs, most significant
// first) and issuer (X.500 text, trimmed in place) in the system stores "MY",
// "ADDRESSBOOK", "CA" and "ROOT", current user first, then local machine.
bool locate_certificate(ScopedProvider& provider, const CryptoProxy& proxy,
                        ScopedCertContext& certificate, const std::wstring& serial,
                        std::wstring& issuer, const std::u16string& provider_name,
                        int32_t provider_type, std::wstring& store_name);
// The lookup of the component's store methods: the library bound
// (CryptoException 1), a verify context (11), the certificate found (17).
struct LocatedCertificate {
    LocatedCertificate(const std::wstring& serial, const std::wstring& issuer,
                       const std::u16string& provider_name, int32_t provider_type,
                       std::wstring& store_name);
    CryptoProxy proxy;
    ScopedProvider provider;
    ScopedCertContext certificate;
};

PCCERT_CONTEXT find_certificate_by_cert_id(const CryptoProxy& proxy, HCERTSTORE store,
                                           PCERT_INFO signer);
// The signer-certificate callback of message verification: the message's
// own certificates, then the current user's "AddressBook" store.
PCCERT_CONTEXT get_signer_certificate(const CryptoProxy& proxy, DWORD encoding, PCERT_INFO signer,
                                      HCERTSTORE message_store);

// A file's bytes (CryptoException 28 when nothing can be read).
std::vector<uint8_t> read_file_bytes(const std::wstring& path);
// DER of a PEM certificate, of base64 text, or the bytes themselves.
std::vector<uint8_t> decode_pem_buffer(const std::vector<uint8_t>& buffer);
// Adds the CRL of a file (DER or base64) to the current user's "CRL" store unless a list of the
// same issuer as new or newer is there. 0; CryptoException 15 when the store does not open, 53
// when the file holds no CRL the provider takes.
int import_crl_from_file(const std::wstring& path);

// Readers of the signing certificate used by the signature builders.
std::u16string get_certificate_issuer_name(const CryptoContext* unused,
                                           const std::u16string& certificate);
std::string get_certificate_serial_hex(const CryptoContext* unused, const std::string& certificate);
// The certificate's signature-algorithm OID; empty when the bytes are not a
// certificate. A text that is not strict base64 is CryptoException 47.
std::string certificate_from_base64(const CryptoContext* unused, const std::u16string& certificate);
char hex_digit(unsigned value);
