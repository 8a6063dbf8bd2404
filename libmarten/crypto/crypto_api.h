#pragma once
// The CryptoAPI layer as the component's methods call it. The provider's
// CryptoAPI-style library is bound per calling thread; every operation that
// needs it throws addon_exception::CryptoException 1 when the calling thread
// has none loaded.

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto_exception.h"
#include "player/memory.h"
#include "player/shared/byte_array.h"

class IMemoryManager;

// ---- provider binding ------------------------------------------------------

// Binds the provider library for the calling thread: the ":"-separated
// candidates in order, or the default path for an empty list. A thread bound
// to other libraries than a non-empty list names is rebound; an empty list
// keeps what is bound. True when the thread's binding is loaded.
bool LoadCspLibrary(const std::u16string& paths);
// Drops the calling thread's binding; always true.
bool ReleaseCryptoProxyForThread();

// The calling thread's binding (crypto/crypto_proxy.h).
class CryptoProxy;
CryptoProxy& CryptoProxyForThread();

// The default provider library, used for an empty path list.
extern const char* const kDefaultCspLibraryPath;

using OidMap = std::map<std::string, std::string>;

// ---- hashing, signing and CMS ---------------------------------------------

std::u16string hash_data(std::u16string_view data, const std::u16string& hash_oid,
                         int32_t provider_type);
std::u16string sign_with_certificate(std::u16string_view data, const std::u16string& certificate,
                                     const std::u16string& pin, bool silent, const OidMap& oid_map);
bool verify_signature(const std::u16string& data, const std::u16string& signature,
                      const std::u16string& certificate, int32_t provider_type, bool silent,
                      const OidMap& oid_map);
// The message bytes are allocated through the host's memory manager and
// belong to the host.
PMemoryRef cms_sign_with_certificate(const PMemoryRef& data, IMemoryManager* memory,
                                     const std::u16string& certificate, const std::u16string& pin,
                                     int32_t unused, bool detached, int32_t certificate_inclusion,
                                     bool silent);
bool cms_verify(const PMemoryRef& message, const PMemoryRef& data,
                player::shared::ByteArray& signer_certificate, int32_t provider_type,
                bool detached, bool silent);

// ---- certificates, stores and messages ------------------------------------

bool get_signature_oid_from_certificate(const std::u16string& certificate, std::u16string& oid);
bool get_public_key_algorithm_oid(const std::u16string& certificate, std::u16string& oid);

namespace detail {
namespace crypto {

struct ProviderInfo {
    std::u16string name;
    int32_t type = 0;
    std::u16string library_path;
    std::u16string version;
    // The provider's context could not be acquired: "error acquire".
    std::u16string error;
    void Clear() { *this = ProviderInfo(); }
};

namespace certificate {
// A certificate decoded into the texts the component reports, with the
// container and provider of its key when the user's "MY" store binds one.
class Certificate {
public:
    Certificate() = default;
    // base64 of DER, strict standard alphabet; empty text: empty certificate.
    explicit Certificate(const std::string& base64);
    // Only issuer and serial number: a recipient of an enveloped message.
    explicit Certificate(const void* cert_info);
    bool empty() const { return value.empty(); }
    const std::string& base64() const { return value; }
    const ProviderInfo& provider() const { return provider_; }
    bool load(const std::string& base64);
    bool clear();
    bool find_in_store(const std::u16string& store_name);
    bool contained_in_store(const std::u16string& store_name) const;
    bool bind2store(const std::u16string& store_name) const;

    std::string value;
    std::string serial_number;
    std::string public_key;
    std::u16string container_name;
    std::vector<std::u16string> crls;
    std::u16string signature_algorithm;
    std::u16string public_key_algorithm;
    std::u16string issuer_name;
    std::u16string subject_name;
    ProviderInfo provider_;
};
}  // namespace certificate

namespace provider {
class Provider : public ProviderInfo {
public:
    Provider() = default;
    Provider(const std::u16string& name, int32_t type);
    // False when no context of the provider can be acquired.
    bool Load(const std::u16string& name, int32_t type);
};
}  // namespace provider

namespace container {
class Container {
public:
    Container(const provider::Provider& provider, const std::u16string& name);
    const certificate::Certificate& certificate() const { return certificate_; }
    const std::u16string& name() const { return name_; }
    const std::string& public_key() const { return publicKey_; }
    const provider::Provider& provider() const { return provider_; }
    bool Import(const certificate::Certificate& certificate);
    bool BindCertificate2Store(const std::u16string& store_name);

private:
    bool Load();
    provider::Provider provider_;
    std::u16string name_;
    std::string publicKey_ = "Keyset does not exist.";
    certificate::Certificate certificate_;
};
// The part of a container name after its last backslash.
std::u16string friendly_name(const std::u16string& name);
std::u16string container_list_json_text(const std::vector<Container>& containers);
}  // namespace container

struct DecodedMessage {
    void* handle = nullptr;
    int type = 0;  // 1 data, 2 signed, 3 enveloped
};
std::vector<certificate::Certificate> message_certificates(const DecodedMessage& message);
std::vector<certificate::Certificate> message_recipients(const DecodedMessage& message);
// base64 of the certificate among the message's own that its first signer names; empty when
// none is there.
std::string SignerCertificateBase64(const DecodedMessage& message);

std::u16string find_containers(const provider::Provider& provider,
                               const certificate::Certificate& certificate);
// The ContainerListJson of every container of the provider, unfiltered.
std::u16string list_containers(const provider::Provider& provider);
bool import_crl(const std::u16string& path, const std::u16string& store_name);

}  // namespace crypto
}  // namespace detail

std::u16string certificate_json_text(const detail::crypto::certificate::Certificate& certificate);
std::u16string certificates_json_text(
    const std::vector<detail::crypto::certificate::Certificate>& certificates);
std::u16string get_certificate_chain_json(const detail::crypto::certificate::Certificate& certificate);
detail::crypto::DecodedMessage decode_crypt_message(const std::vector<uint8_t>& bytes);
void release_crypt_message(detail::crypto::DecodedMessage& message);
std::u16string signed_message_certificate_json(const detail::crypto::DecodedMessage& message);
std::u16string enveloped_message_certificates_json(const detail::crypto::DecodedMessage& message);

bool verify_certificate(const std::wstring& first, const std::wstring& second,
                        const std::u16string& provider_name, int32_t provider_type,
                        const std::wstring& store_name);

// The component's current certificate: a certificate context that the store
// methods replace; released with the slot.
class CertificateSlot {
public:
    CertificateSlot();
    ~CertificateSlot();
    CertificateSlot(const CertificateSlot&) = delete;
    CertificateSlot& operator=(const CertificateSlot&) = delete;
    const void* get() const;
    // Takes ownership of a certificate context (or null).
    void reset(const void* context);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Asks the user a yes/no question; true for Yes.
using ConfirmFunction = std::function<bool(const std::u16string& question)>;

// The user did not agree to add a certificate to the trusted roots.
class ImportRefused : public addon_exception::CryptoException {
public:
    ImportRefused()
        : CryptoException(29, 1,
                          u"Сертификат не установлен в хранилище доверенных корневых центров "
                          u"сертификации: установка не подтверждена пользователем.") {}
};

bool enum_certificates(const std::wstring& store_name, const std::u16string& provider_name,
                       int32_t provider_type);
// The lookups record in `store_name` the store where the certificate was found.
bool find_certificate(const std::wstring& serial, const std::wstring& issuer,
                      const std::u16string& provider_name, int32_t provider_type,
                      std::wstring& store_name);
// True when the certificate has an issuer in its chain, which then becomes the
// current certificate.
bool get_parent_certificate(const std::wstring& serial, const std::wstring& issuer,
                            const std::u16string& provider_name, int32_t provider_type,
                            std::wstring& store_name, CertificateSlot& current);
// Writes the key blob to a new file, or over an earlier key blob when
// `confirm_replace` says yes; any other file at the path is CryptoException 20.
bool export_public_key(const std::u16string& provider_name, int32_t provider_type,
                       const std::wstring& serial, const std::wstring& issuer,
                       const std::wstring& path, int32_t unused,
                       const std::function<bool()>& confirm_replace);
// Adding to "ROOT" needs `confirm` to answer Yes (ImportRefused otherwise).
bool import_certificate_to_store(const std::wstring& path, const std::u16string& provider_name,
                                 int32_t provider_type, const std::wstring& store_name,
                                 CertificateSlot& current, const ConfirmFunction& confirm);

// ---- providers and containers ---------------------------------------------

std::u16string provider_json_text(const detail::crypto::ProviderInfo& provider);
std::u16string list_providers_json();
bool get_next_provider(std::u16string& name, uint32_t index);

struct AlgorithmRecord {
    uint32_t identifier = 0;
    std::string name;
    uint32_t key_length = 0;
    uint32_t class_code = 0;
};
bool get_next_algorithm(const std::u16string& provider_name, int32_t provider_type,
                        bool& restart, AlgorithmRecord& record);
bool get_next_key_container(const std::u16string& provider_name, int32_t provider_type,
                            bool& restart, bool unique_names, std::string& name);
int create_container_and_request();
