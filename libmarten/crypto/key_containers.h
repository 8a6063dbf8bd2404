#pragma once
// Key-container operations of the provider: existence, opening or creating a
// container by flag bits, creating one with a new key pair; the provider
// display names and families they rely on.

#include <cstdint>
#include <string>

#include "crypto/crypto_context.h"

struct ProviderReference {
    std::wstring name;
    uint32_t type = 0;
};

// Container flag bits of open_key_container.
constexpr uint32_t kContainerMachineKeySet = 0x1;
constexpr uint32_t kContainerExportable = 0x10000;
constexpr uint32_t kContainerDefaultPin = 0x20000;
constexpr uint32_t kContainerVerifyOnly = 0x1000000;
constexpr uint32_t kContainerCreate = 0x2000000;
constexpr uint32_t kContainerNoUi = 0x8000000;

// Display name of a provider type; std::out_of_range ("map::at") for others.
std::wstring csp_display_name(uint32_t type);
// 1 for types 2, 77, 78; 2 for types 75, 80, 81; 0 otherwise.
int csp_family(uint32_t type);
// The PIN set on family-1 containers in default-PIN mode: the setting
// TANDRIL_DEFAULT_CONTAINER_PIN, "907581" when it is not set. Never logged.
std::string DefaultKeyContainerPin();

bool container_exists(const CryptoProxy& proxy, const std::wstring& name,
                      const ProviderReference& provider);
// True with the handle, or CryptoException 2, 9, 10, 33.
bool open_key_container(const CryptoProxy& proxy, HCRYPTPROV* handle,
                        const ProviderReference& provider, const std::wstring& name,
                        uint32_t flags);
// A new container with a key-exchange key pair; `unique_name` receives the
// provider's unique name of the container. CryptoException 8 when it exists.
bool create_key_container(const std::wstring& name, std::wstring& unique_name, uint32_t flags,
                          const ProviderReference& provider);

// A signed certificate request built by the request library from a description text, for the
// container of the provider {provider_name, provider_type}, written to `output_path` (created new).
// 1, or CryptoException 11 (the request library cannot start), 34 (the description is refused),
// 35 (no request was built) or 36 (the description's resources were not released).
int request_from_description(const std::wstring& provider_name, int provider_type,
                             const std::wstring& container, const std::wstring& output_path,
                             unsigned flags, const std::wstring& description);
