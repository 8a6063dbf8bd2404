#pragma once
// PEM request files: the form the library writes, the forms it reads, and the
// public key of a request as hexadecimal text.

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/certreq/csp_function_table.h"

namespace certreq {

using Bytes = std::vector<uint8_t>;

// "-----BEGIN NEW CERTIFICATE REQUEST-----", base64 in lines of 76
// characters, "-----END NEW CERTIFICATE REQUEST-----", each line ending in CRLF.
std::string RequestPemText(const Bytes& der);
// The DER of a PEM request text: the body between the (NEW) CERTIFICATE
// REQUEST header and footer (either may be missing), whatever line breaks it
// uses; characters outside the base64 alphabet are skipped. Code 2 when no
// base64 character is left.
int DecodeRequestPem(const std::string& text, Bytes& der);
// Whether a file's content is a PEM certificate request: a (NEW) CERTIFICATE
// REQUEST header first (after blank space), its footer, and between them one
// whole DER SEQUENCE.
bool IsRequestPemText(const std::string& text);

// Reads a file whole. Codes: 5 missing, 6 unreadable, 4 not opened, 15 empty,
// 8 short read.
int ReadWholeFile(const std::wstring& path, std::string& content);
int ReadRequestPemFile(const std::wstring& path, Bytes& der);

// The provider's decoding of a structure (encoding 0x10001) into a buffer
// the caller keeps; code 120 when refused or empty, 1 for empty input.
int DecodeObject(const Bytes& encoded, const char* structType, std::vector<uint64_t>& record);
// The subject public key bits of a PEM request text, as upper-case
// hexadecimal text.
int RequestPublicKeyHex(const std::wstring& text, std::wstring& hex);

// The SHA-1 of those key bits, as upper-case hexadecimal text.
int RequestKeyIdHex(const std::wstring& path, std::wstring& hex);

std::string BytesToHex(const uint8_t* bytes, size_t length, bool reversed);

}  // namespace certreq
