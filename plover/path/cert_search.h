#pragma once

// OpenSSL's X.509 declarations come before the provider's, whose macros would change them.
#include <openssl/x509.h>

#include <cstdint>
#include <functional>

#include "provider/crypto_proxy.h"
#include "provider/scoped_handle.h"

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
// null, with an error line unless logFailure is false, when it cannot be opened.
HCERTSTORE openSystemStore(const CryptoProxy* proxy, const char* name, bool localMachine, bool logFailure = true);

// Opening a system store reads all of it, and one check may search a store many times (once for
// each answer it judges, each certificate of a path). While a scope lives on this thread, each
// store the searches open is opened once and kept until the scope ends; the next check opens
// it again and sees what changed meanwhile. A scope opened inside another (a responder's path
// judged during a signer's check) uses the outer one's stores.
class CheckStoresScope {
public:
    CheckStoresScope();
    ~CheckStoresScope();
    CheckStoresScope(const CheckStoresScope&) = delete;
    CheckStoresScope& operator=(const CheckStoresScope&) = delete;

private:
    bool m_opened = false;
};

// A system store to search, read-only: the open scope's (opened on its first use), or without a
// scope a new one that `owned` closes. Null when it cannot be opened; the error line of
// openSystemStore is written when `logFailure` is set (once per scope).
HCERTSTORE storeForSearch(CryptoProxy* proxy, const char* name, bool localMachine, ScopedCertStore* owned,
                          bool logFailure = true);

// A certificate whose subject is the given Name (whole TLV, compared byte for byte) in the
// signature's certificates / a SignerInfo's certificate-values attribute / the stores of the mask.
// The caller frees the context.
PCCERT_CONTEXT findCertificateBySubjectInSignature(CryptoProxy* proxy, const uint8_t* signature, unsigned length,
                                                   const uint8_t* name, unsigned nameLength);
PCCERT_CONTEXT findCertificateBySubjectInCertValues(CryptoProxy* proxy, const uint8_t* signerInfo, unsigned length,
                                                    const uint8_t* name, unsigned nameLength);
PCCERT_CONTEXT findCertificateBySubjectInStores(CryptoProxy* proxy, const uint8_t* name, unsigned nameLength,
                                                unsigned mask);
// Every certificate of the stores of the mask whose subject is the Name (whole TLV, byte for
// byte) / whose key identifier is the given one (its subjectKeyIdentifier, or the SHA-1 of its
// public key when it has none), store after store, offered to `take` until it takes one (returns
// true). The context is valid during the call only. True when one was taken.
using CertificateTaker = std::function<bool(PCCERT_CONTEXT)>;
bool offerCertificatesBySubjectInStores(CryptoProxy* proxy, const uint8_t* name, unsigned nameLength, unsigned mask,
                                        const CertificateTaker& take);
bool offerCertificatesByKeyIdInStores(CryptoProxy* proxy, const uint8_t* keyId, unsigned keyIdLength, unsigned mask,
                                      const CertificateTaker& take);
// By issuer Name (whole TLV) and serial number (INTEGER content, most significant byte first).
PCCERT_CONTEXT findCertificateByIssuerSerial(CryptoProxy* proxy, const uint8_t* issuer, unsigned issuerLength,
                                             const uint8_t* serial, unsigned serialLength, unsigned mask);

}  // namespace plover
