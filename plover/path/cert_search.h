#pragma once

// OpenSSL's X.509 declarations come before the provider's, whose macros would change them.
#include <openssl/x509.h>

#include <cstdint>
#include <functional>

#include "provider/crypto_proxy.h"

namespace plover {

// System stores chosen by a mask; visited My, CA, Root, AddressBook, first for the current user,
// then for the local machine.
namespace storemask {
constexpr unsigned kRoot = 0x1;
constexpr unsigned kCa = 0x2;
constexpr unsigned kMy = 0x4;
constexpr unsigned kAddressBook = 0x8;
}  // namespace storemask

// Where certificates lie in a signature: the SignedData certificates field from the start of the
// ContentInfo, the certificate-values attribute from the start of a SignerInfo.
constexpr const char* kSignatureCertificatesPath = "30/A0/30/A0";
constexpr const char* kCertValuesPath = "30/A1/30[06=2A864886F70D0109100217]/31/30";
// The first SignerInfo of a SignedData, from the start of the ContentInfo.
constexpr const char* kFirstSignerInfoPath = "30/A0/30/31[2]/30";

// Calls visit(element, length) for each element of the container at the path, in order, until
// it returns true or an element does not parse. False when the container is absent.
bool forEachElementAt(const uint8_t* data, unsigned length, const char* path,
                      const std::function<bool(const uint8_t*, unsigned)>& visit);

// Opens a system store read-only (location: false the current user, true the local machine);
// null with an error line when it cannot be opened.
HCERTSTORE openSystemStore(const CryptoProxy* proxy, const char* name, bool localMachine);

// A certificate whose subject is the given Name (whole TLV, compared byte for byte) in the
// signature's certificates / a SignerInfo's certificate-values attribute / the stores of the mask.
// The caller frees the context.
PCCERT_CONTEXT findCertificateBySubjectInSignature(CryptoProxy* proxy, const uint8_t* signature, unsigned length,
                                                   const uint8_t* name, unsigned nameLength);
PCCERT_CONTEXT findCertificateBySubjectInCertValues(CryptoProxy* proxy, const uint8_t* signerInfo, unsigned length,
                                                    const uint8_t* name, unsigned nameLength);
PCCERT_CONTEXT findCertificateBySubjectInStores(CryptoProxy* proxy, const uint8_t* name, unsigned nameLength,
                                                unsigned mask);
// By issuer Name (whole TLV) and serial number (INTEGER content, most significant byte first).
PCCERT_CONTEXT findCertificateByIssuerSerial(CryptoProxy* proxy, const uint8_t* issuer, unsigned issuerLength,
                                             const uint8_t* serial, unsigned serialLength, unsigned mask);

}  // namespace plover
