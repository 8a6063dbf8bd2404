// Operations of the CryptoAPI layer this build does not carry yet (CMS,
// certificate, provider and container objects, enumerations): they fail the
// way the layer fails for an unbound thread (CryptoException 1), and the few
// that succeed without a provider return their empty answers.

#include <nlohmann/json.hpp>

#include "crypto/crypto_api.h"

using addon_exception::CryptoException;

namespace {

[[noreturn]] void ThrowNotLoaded() { throw CryptoException(1, 0); }

// No binding of this build ever holds a library.
[[noreturn]] void RequireLibrary() { ThrowNotLoaded(); }

std::u16string AsciiToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

namespace detail {
namespace crypto {
namespace certificate {

Certificate::Certificate(const std::string& base64) {
    if (base64.empty()) return;
    RequireLibrary();
}

bool Certificate::contained_in_store(const std::u16string&) const { return false; }

bool Certificate::bind2store(const std::u16string&) const {
    RequireLibrary();
}

}  // namespace certificate

namespace provider {
Provider::Provider(const std::u16string& name_, int32_t type_) {
    name = name_;
    type = type_;
    // No verify-only context can be opened without the library.
    name = u"error acquire";
}
}  // namespace provider

namespace container {
Container::Container(const provider::Provider& provider, const std::u16string& name)
    : provider_(provider), name_(name) {}

bool Container::Import(const certificate::Certificate&) {
    RequireLibrary();
}

bool Container::BindCertificate2Store(const std::u16string&) {
    RequireLibrary();
}
}  // namespace container

std::u16string find_containers(const provider::Provider&, const certificate::Certificate&) {
    RequireLibrary();
}

bool import_crl(const std::u16string&, const std::u16string&) {
    RequireLibrary();
}

}  // namespace crypto
}  // namespace detail

std::u16string certificate_json_text(const detail::crypto::certificate::Certificate&) {
    RequireLibrary();
}

std::u16string get_certificate_chain_json(const detail::crypto::certificate::Certificate&) {
    RequireLibrary();
}

detail::crypto::DecodedMessage decode_crypt_message(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) throw CryptoException(56, 0);
    RequireLibrary();
}

void release_crypt_message(detail::crypto::DecodedMessage& message) { message = {}; }

std::u16string signed_message_certificate_json(const detail::crypto::DecodedMessage&) {
    RequireLibrary();
}

std::u16string enveloped_message_certificates_json(const detail::crypto::DecodedMessage&) {
    RequireLibrary();
}

std::u16string provider_json_text(const detail::crypto::ProviderInfo&) { RequireLibrary(); }

std::u16string list_providers_json() {
    // An empty list when the library is not loaded; no exception.
    nlohmann::json j = {{"providers", nlohmann::json::array()}};
    return AsciiToU16(j.dump(4));
}

bool get_next_provider(std::u16string&, uint32_t) {
    RequireLibrary();
}

bool get_next_algorithm(const std::u16string&, int32_t, bool&, AlgorithmRecord&) {
    RequireLibrary();
}

bool get_next_key_container(const std::u16string&, int32_t, bool&, bool, std::string&) {
    RequireLibrary();
}

int create_container_and_request() { return 1; }
