#pragma once
// CMS SignedData through the provider: the one-call signer, the message
// encoder with CAdES signed attributes, the certificates a message carries,
// and verification.

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/crypto_context.h"
#include "player/error.h"
#include "player/memory.h"
#include "player/shared/byte_array.h"

class IMemoryManager;

// Content bytes of an OBJECT IDENTIFIER ("ABSOLUTE." prefix or none) or of a
// RELATIVE-OID ("RELATIVE." prefix); empty for a malformed text.
std::vector<uint8_t> encode_oid(const std::string& text);

// The certificates a message carries for the inclusion value (already masked
// with 0x11): 0x01 the certificate alone, 0x11 its chain, anything else none.
// The engine and the chain stay in the slots for the caller's scope.
std::vector<PCCERT_CONTEXT> getCertificatesChain(PCCERT_CONTEXT certificate, int32_t inclusion,
                                                 ScopedChainEngine* engine, ScopedChain* chain);

PMemoryRef cms_sign(CryptoContext& context, const OldIMemory& data, IMemoryManager* memory,
                    const std::u16string& certificate, const std::u16string& pin, int32_t unused,
                    bool detached, int32_t inclusion);
PMemoryRef cms_sign_high_level(CryptoContext& context, const OldIMemory& data,
                               IMemoryManager* memory, const std::u16string& certificate,
                               const std::u16string& pin, int32_t unused, bool detached,
                               int32_t inclusion);
PMemoryRef cms_sign_low_level(CryptoContext& context, const OldIMemory& data,
                              IMemoryManager* memory, const std::u16string& certificate,
                              const std::u16string& pin, int32_t unused, bool detached,
                              int32_t inclusion);

// The one-call signer over byte strings: the message's DER. Certificates
// carried: none for inclusion 0 (masked with 0x11), the chain for 0x11, the
// signer's alone otherwise. Every error names the function "cms_sign".
std::string cms_sign_to_string(CryptoContext& context, const std::string& data,
                               const std::u16string& certificate, const std::u16string& pin,
                               int32_t unused, bool detached, int32_t inclusion);

// True when the signature is valid over the data; the provider's refusal is
// raised as its system error, attached content that differs from `data` as
// "Подпись не верна" (0x80090006). `signer` (optional) receives the signer
// certificate's DER.
bool cms_verify_sign_low_level(CryptoContext& context, const OldIMemory& message, bool detached,
                               const OldIMemory& data, player::shared::ByteArray* signer);

// Verification over byte strings with the provider's own signer lookup
// among the certificates the message carries. Attached content that differs
// from `data` is a plain false; a provider refusal is raised. `signer`
// (optional) receives the signer certificate's DER. `unused` is not read.
bool cms_verify_sign(CryptoContext& unused, const std::string& signature, bool detached,
                     const std::string& data, std::string* signer);

// Whether a provider error of the one-call signer means "this algorithm or key
// type is not supported here", the only failures that may be retried with the
// message encoder (a PIN is never presented twice).
bool IsUnsupportedAlgorithmError(uint32_t code);
