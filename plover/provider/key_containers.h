#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "provider/crypto_proxy.h"
#include "provider/providers.h"

namespace plover {

// The certificate with that id in the system stores ("My", "CA", "Root", "AddressBook" of the
// current user, then of the machine), or null; the caller frees it.
PCCERT_CONTEXT findCertificateInSystemStores(const CryptoProxy& proxy, CERT_ID* id);
// The public key of a container's signature key, else of its exchange key.
bool exportContainerPublicKey(const CryptoProxy& proxy, HCRYPTPROV container, std::vector<uint8_t>* keyBits,
                              std::string* keyOid, DWORD* keySpec);
// Opens the container holding the certificate's private key: through the certificate's key
// provider record in the system stores, else (searchAll) by comparing public keys across every
// container of every installed provider that knows the key algorithm. 0 when none.
HCRYPTPROV findKeyContainerForCertificate(const CryptoProxy& proxy, PCCERT_CONTEXT certificate, bool searchAll,
                                          bool silent, DWORD* keySpec);
// A provider over the certificate's key container, owned by the caller; null when none.
CProviderCSP* createProviderForCertificate(CryptoProxy* proxy, PCCERT_CONTEXT certificate, bool silent, int* error);
// A container name as the provider gives it: Windows-1251 for the GOST provider types, else UTF-8.
std::u16string containerNameToU16(const std::string& name, DWORD providerType);

}  // namespace plover
