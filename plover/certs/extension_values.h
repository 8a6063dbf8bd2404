#pragma once

// The certificate extensions that trust decisions rest on, read by OpenSSL's decoders from an
// extension's value (the content of its extnValue OCTET STRING). Every reader takes the whole
// value: bytes left over after the structure count as a malformed value, as in DER.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plover {

// Key usage bits by their number in the BIT STRING: bit n of the flags is named bit n.
namespace keyusage {
constexpr uint32_t kDigitalSignature = 1u << 0;
constexpr uint32_t kNonRepudiation = 1u << 1;
constexpr uint32_t kKeyEncipherment = 1u << 2;
constexpr uint32_t kDataEncipherment = 1u << 3;
constexpr uint32_t kKeyAgreement = 1u << 4;
constexpr uint32_t kKeyCertSign = 1u << 5;
constexpr uint32_t kCrlSign = 1u << 6;
constexpr uint32_t kEncipherOnly = 1u << 7;
constexpr uint32_t kDecipherOnly = 1u << 8;
}  // namespace keyusage

struct BasicConstraintsValue {
    bool isCa = false;
    long pathLength = -1;  // -1: no limit
};

// False when the value is no BasicConstraints or its pathLenConstraint is negative or too large.
bool readBasicConstraints(const uint8_t* value, size_t length, BasicConstraintsValue* out);

// The first 32 named bits; false when the value is no BIT STRING.
bool readKeyUsage(const uint8_t* value, size_t length, uint32_t* flags);

// Each key purpose as dotted OID text, in the value's order; false when the value is no
// SEQUENCE OF OBJECT IDENTIFIER.
bool readExtendedKeyUsage(const uint8_t* value, size_t length, std::vector<std::string>* oids);

struct AccessLocation {
    int method = 0;   // NID of the access method (NID_ad_OCSP, NID_ad_ca_issuers, ...)
    std::string uri;  // the IA5String's bytes as they stand
};

// The access descriptions whose location is a URI, in the value's order.
bool readAuthorityInfoAccess(const uint8_t* value, size_t length, std::vector<AccessLocation>* out);

// The value of the certificate's only extension with that NID. present tells an absent extension
// from a repeated one (both give null); critical, when asked, is the extension's flag.
const ASN1_OCTET_STRING* singleExtensionValue(X509* cert, int nid, bool* present, bool* critical = nullptr);

// Dotted text of an OBJECT IDENTIFIER, written by the same routine as OIDs read from DER.
std::string oidText(const ASN1_OBJECT* oid);

}  // namespace plover
