#pragma once
// A signed PKCS#10 request from a parsed description, written as a PEM file.

#include <functional>
#include <string>

#include "crypto/certreq/provider_kinds.h"
#include "crypto/certreq/request_description.h"

namespace certreq {

// Signs with the container's exchange key. When the provider's signing call
// fails, `detail` becomes "CryptSignAndEncodeCertificate : <provider error> : "
// and the code is 114.
int BuildSignedRequest(const RequestDescription& description, const std::wstring& container,
                       const ProviderDescriptor& descriptor, const std::wstring& outputPath,
                       std::string& detail, unsigned flags,
                       const std::function<bool()>& confirmReplace = {});
// The same over a context the caller holds (it stays open); no detail text.
int BuildSignedRequestWithContext(HCRYPTPROV context, const RequestDescription& description,
                                  const std::wstring& container, const ProviderDescriptor& descriptor,
                                  const std::wstring& outputPath, unsigned flags);
// A new container with its key and a request signed with it; the container's
// unique name comes back.
int CreateContainerAndBuildRequest(const RequestDescription& description,
                                   const std::wstring& container, std::wstring& uniqueName,
                                   const ProviderDescriptor& descriptor,
                                   const std::wstring& outputPath, unsigned flags);
// The PEM form of the DER request into a new file. An existing file is
// replaced only when it holds a PEM request and `confirm` says yes; code 6
// otherwise.
int WriteRequestPem(const std::vector<uint8_t>& der, const std::wstring& path,
                    const std::function<bool()>& confirm = {});

}  // namespace certreq
