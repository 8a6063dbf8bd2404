#pragma once
// Opening the provider for key containers and creating containers with a
// key-exchange key pair.

#include <string>

#include "crypto/certreq/provider_kinds.h"

namespace certreq {

// The API's flag bits.
constexpr unsigned kFlagMachineKeys = 0x1;
constexpr unsigned kFlagExportableKey = 0x10000;
constexpr unsigned kFlagBuiltInPin = 0x20000;
constexpr unsigned kFlagNoStoredPin = 0x100000;
constexpr unsigned kFlagVerifyContext = 0x1000000;
constexpr unsigned kFlagNewKeyset = 0x2000000;

// The PIN set on new kind-1 containers when the caller asks for the built-in
// one. A setting: CERTREQ_DEFAULT_PIN in the environment replaces it.
std::string DefaultContainerPin();

// A provider context the library holds: released when it goes out of scope;
// release() reports a failed release as 34.
class ProviderContext {
public:
    ProviderContext() = default;
    ProviderContext(const ProviderContext&) = delete;
    ProviderContext& operator=(const ProviderContext&) = delete;
    ~ProviderContext();
    HCRYPTPROV* out() { return &handle_; }
    HCRYPTPROV get() const { return handle_; }
    HCRYPTPROV take() {
        HCRYPTPROV h = handle_;
        handle_ = 0;
        return h;
    }
    void release();

private:
    HCRYPTPROV handle_ = 0;
};

// A key handle: destroyed when it goes out of scope; destroy() reports a
// failure as 67.
class ProviderKey {
public:
    ProviderKey() = default;
    ProviderKey(const ProviderKey&) = delete;
    ProviderKey& operator=(const ProviderKey&) = delete;
    ~ProviderKey();
    HCRYPTKEY* out() { return &handle_; }
    HCRYPTKEY get() const { return handle_; }
    void destroy();

private:
    HCRYPTKEY handle_ = 0;
};

int AcquireProviderContext(HCRYPTPROV& context, const ProviderDescriptor* descriptor,
                           const std::wstring* container, unsigned flags);
// Whether a silent acquire of the container succeeds; the library code tells
// whether the check itself failed.
bool ContainerExists(const std::wstring& container, const ProviderDescriptor* descriptor);
// Deletes a container this library made (nothing is reported).
void RemoveContainer(const std::wstring& container, const ProviderDescriptor& descriptor,
                     unsigned flags);
int CreateContainerWithKey(const std::wstring& container, std::wstring& uniqueName,
                           const ProviderDescriptor* descriptor, unsigned flags);
// The same, handing the open context to the caller.
int CreateContainerKeepContext(HCRYPTPROV& context, const std::wstring& container,
                               std::wstring& uniqueName, const ProviderDescriptor* descriptor,
                               unsigned flags);

// Sets the keep-the-key-context flag (1) in a certificate's key-provider
// information and writes it back. Codes: 1, 35 (no information), 42.
int EnableKeyContextCaching(const CERT_CONTEXT* certificate);
// Opens the provider holding a certificate's private key. With the verify
// bit (0x1000000) a verify context of the key's provider, the key spec taken
// from the key-provider information, and the caller must release it;
// otherwise the provider's own lookup of the key. A stored PIN (unless bit
// 0x100000) makes the open silent and is set on the context. Codes: 1, 35,
// 36, 115.
int AcquireCertificateKeyContext(const CERT_CONTEXT* certificate, HCRYPTPROV& context,
                                 DWORD& keySpec, bool& mustRelease, unsigned flags);

}  // namespace certreq
