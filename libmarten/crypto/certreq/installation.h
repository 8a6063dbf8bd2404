#pragma once
// Installing an issued certificate: bound to the container's exchange key and
// copied with a link to its key into the "MY" system store.

#include <functional>
#include <string>

#include "crypto/certreq/provider_kinds.h"

namespace certreq {

// The first certificate of the file, checked against the container's exchange
// key and attached to it (codes 1, 14, 19, 47, 66, 69, 90, 116, 117 and those
// of opening the container).
int InstallCertificateFile(const std::wstring& path, const ProviderDescriptor& descriptor,
                           const std::wstring& container, unsigned flags);
// The certificate of each key of the container into "MY" (of the local
// machine with flag bit 0) with its key link. Every key is checked before
// anything is stored: a key without a certificate gives 68 and stores nothing.
int CopyContainerCertificatesToStore(const ProviderDescriptor& descriptor,
                                     const std::wstring& container, unsigned flags);
// Whether every key of the container other than the exchange key carries a
// certificate (68 when one does not), checked before installing.
int CheckOtherKeysHaveCertificates(const ProviderDescriptor& descriptor,
                                   const std::wstring& container, unsigned flags);

}  // namespace certreq

namespace certreq {

// Lookups in the "MY" store (of the local machine with flag bit 0) of a
// certificate by its serial number (hexadecimal, any case) and its whole
// issuer name as the provider writes it.
// `use` sees the certificate while the store is open.
int FindCertificateInMy(const std::wstring& serial, const std::wstring& issuer, unsigned flags,
                        const std::function<void(const CERT_CONTEXT*)>& use);

}  // namespace certreq
