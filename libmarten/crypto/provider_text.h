#pragma once
// Text conversions of provider output and the provider's JSON object, shared
// by the certificate, provider and container writers.

#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto_api.h"

// UTF-16 of the provider's wide text (32-bit code points); empty when a code
// point is not a Unicode scalar value.
std::u16string U16OfWideOrEmpty(const std::wstring& text);
// UTF-16 of UTF-8; invalid UTF-8 throws std::bad_optional_access.
std::u16string Utf8ToU16Text(const std::string& text);
// "error acquire" for text that is not valid UTF-8.
std::u16string utf8_to_u16_or_error(const std::string& text);
std::wstring utf8_to_wide_or_error(const std::string& text);
// "5.0" from 0x500, "4.1" from 0x401, "4.10" from 0x410; empty for anything
// but three hexadecimal digits.
std::u16string ProviderVersionText(uint32_t version);
// {"type", "name", "path", "version"} in that order, "error" after them when
// the provider's context could not be acquired.
nlohmann::ordered_json ProviderJson(const detail::crypto::ProviderInfo& provider);
