#pragma once
// CMS on a token: signing with a token key, checking signatures, enveloping
// for recipients' certificates and opening envelopes with a token key. On a
// "rutoken" slot OpenSSL's libcrypto and the token engine, both opened at run
// time, do the CMS work through the sign session; on a "jacarta" slot the
// module's own vendor functions sign and check.
// Texts in and out are UTF-8 byte strings.

#include <cstdint>
#include <string>
#include <vector>

#include "addin/component_log.h"
#include "pkcs11/pkcs11_wrapper.h"

// Bits of the verification flags word.
constexpr uint32_t kVerifyDetachedContent = 0x1;
constexpr uint32_t kVerifyReturnSigners = 0x10000;
// The signer-output value that asks for no signer certificates, and the
// default content cipher (GOST 28147-89).
constexpr int32_t kNoSignerOutput = 111;
constexpr int32_t kDefaultCipherNid = 813;

std::string cms_sign(const std::string& address, const std::string& pin, const std::string& certificate,
                     const std::string& data, bool detached, const debug::LogCallback& log);
// True when every signature holds over its content; the signer certificates
// are appended to `signers` when asked for.
bool cms_verify_sign(const std::string& address, const std::string& cms, const std::string& content,
                     std::vector<std::string>& signers, uint32_t flags, const debug::LogCallback& log);
std::string cms_encrypt(const std::string& address, const std::string& pin, const std::string& data,
                        const std::vector<std::string>& certificates, int32_t cipher_nid,
                        const debug::LogCallback& log);
std::string cms_decrypt(const std::string& address, const std::string& pin, const std::string& cms,
                        const std::string& certificate, const debug::LogCallback& log);

// ---- pieces with their own rules (tested on their own) --------------------

std::string wrap_certificate_pem(const std::string& text);
std::string wrap_cms_pem(const std::string& text);
// The certificate begin marker and the text; the caller ends it with kCertificatePemEnd.
std::string certificate_pem_begin(const std::string& base64);
inline constexpr char kCertificatePemEnd[] = "\n-----END CERTIFICATE-----\n";
std::string strip_certificate_pem(const std::string& text);
std::string strip_cms_pem(const std::string& text);
// The DER message of a CMS text (PEM markers as strip_cms_pem removes them), decoded whole by the
// rule for byte texts from a page; empty when the text is not whole base64.
std::string whole_cms_der(const std::string& text);
// The certificate parameter of signing and decryption: the marker lines
// removed, the rest one run of strict base64. std::invalid_argument when it
// is empty or not base64, so no search ever runs without a value.
std::string strict_certificate_der(const std::string& text, std::string* base64 = nullptr);
// Recipients given as JSON: an array of texts, an object's member values in
// name order, one text, or null. A name given twice in one object is refused
// (player::Error 2); anything else throws the JSON library's errors.
std::vector<std::string> recipient_certificates(const std::string& json);
// Compact JSON array of the texts; invalid UTF-8 throws.
std::string signer_list_json(const std::vector<std::string>& signers);
// OpenSSL's error queue of this thread as text, emptying it.
std::string openssl_error_text(detail::pkcs11_wrapper::SharedLibrary& crypto);
