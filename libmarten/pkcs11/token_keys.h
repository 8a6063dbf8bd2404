#pragma once
// Token operations that change or use what a token holds: initialisation,
// GOST key pairs, public keys, digests and raw signatures, certificate
// requests and certificates. Each one works in its own session on the module
// its backend keeps initialised; no session stays open between two calls.
// Texts in and out are UTF-8 byte strings unless said otherwise.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "addin/component_log.h"

bool init_token(const std::string& address, const std::string& pin, const std::string& label,
                const std::string& so_pin, const debug::LogCallback& log);
bool create_key_pair(const std::string& address, const std::string& pin, uint32_t mechanism,
                     const std::string& label, const debug::LogCallback& log);
bool delete_key_pair(const std::string& address, const std::string& pin, const std::string& id,
                     const debug::LogCallback& log);

std::string enum_public_keys(const std::string& address, const std::string& pin,
                             const debug::LogCallback& log);
std::string get_public_key(const std::string& address, const std::string& pin,
                           const std::string& label, const debug::LogCallback& log);

std::string compute_hash(const std::string& address, const std::string& pin,
                         const std::string& label, const std::string& data);
std::string sign(const std::string& address, const std::string& pin, const std::string& label,
                 const std::string& digest_base64);
std::string sign_with_hash(const std::string& address, const std::string& pin,
                           const std::string& label, const std::string& data);
bool verify_sign(const std::string& address, const std::string& pin, const std::string& label,
                 const std::string& signature_base64, const std::string& data);

// Writes the request as PEM into "<label trimmed>.csr" in the component's
// private per-process folder and answers that path.
std::string create_csr(const std::string& address, const std::string& pin, const std::string& label,
                       const std::u16string& subject, const std::u16string& extensions);

bool import_certificate(const std::string& address, const std::string& pin,
                        const std::string& label, const std::string& certificate,
                        const debug::LogCallback& log);
std::vector<std::string> list_certificates(const std::string& address, const std::string& ignored,
                                           const debug::LogCallback& log);

// ---- pieces with their own rules (tested on their own) --------------------

// Exactly 32 bytes: cut at a UTF-8 character boundary, then blank-padded.
std::string token_label_field(const std::string& label);
// Text of an identifier or label: the bytes when they are UTF-8, else
// "0x" and their hexadecimal form.
std::string attribute_text(const std::string& bytes);
// The serial number and subject that the JaCarta module's description gives.
std::string parse_serial_number(const std::string& description);
std::string parse_subject(const std::string& description);
// The name/value list that the vendor request function takes; false when an
// element's value is not text.
bool description_list(const std::string& json, bool jacarta_subject, std::vector<std::string>* out);
// Certificate text (base64, PEM markers allowed) to DER; throws
// std::invalid_argument when it is empty, not base64 or not a certificate.
std::string certificate_der(const std::string& text);
// The DER subject name of a DER certificate; empty when it does not parse.
std::string certificate_subject_der(const std::string& der);
// Refused labels for a file name; empty when usable.
std::string csr_file_refusal(const std::string& trimmed_label);
// Wipes a secret held in a string.
void wipe(std::string& secret);
