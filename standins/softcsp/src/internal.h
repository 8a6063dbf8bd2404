// Functions shared between the modules of the soft provider.
#pragma once

#include "common.h"

#include <string>

namespace softcsp {

DWORD lastError();

// SubjectPublicKeyInfo between DER and the CERT_PUBLIC_KEY_INFO record.
Bytes encodeSpki(const CERT_PUBLIC_KEY_INFO& info);
// Lays out the record for `spki` in the caller's buffer (size-query protocol).
BOOL layoutSpki(const Bytes& spki, void* buf, DWORD* len);
// Fills `info` with pointers into `arena` for the SubjectPublicKeyInfo TLV.
bool parseSpki(const Tlv& t, Arena& arena, CERT_PUBLIC_KEY_INFO& info);
bool parseAlgId(const Tlv& t, Arena& arena, CRYPT_ALGORITHM_IDENTIFIER& out);
bool parseExtensions(const Tlv& seq, Arena& arena, DWORD& count, PCERT_EXTENSION& out);

// The private key of a context's container key (the caller frees it); null
// with the error code in `err` (wrong PIN, no key, ...).
EVP_PKEY* privateKeyOf(HCRYPTPROV hProv, DWORD keySpec, DWORD& err);

// Encoders used by the provider itself (certificate requests).
bool encodeStruct(LPCSTR type, const void* info, Bytes& out, DWORD& err);

// Algorithm identifiers.
ALG_ID algForOid(const std::string& oid);
const char* oidForAlg(ALG_ID alg);

// Names.
struct NameAttr {
  std::string oid;
  uint8_t tag = 0;  // ASN.1 string tag of the value
  Bytes raw;        // the value's content octets
  std::wstring text;
};
using NameRdns = std::vector<std::vector<NameAttr>>;
bool parseName(const uint8_t* p, size_t n, NameRdns& out);
std::wstring nameText(const uint8_t* p, size_t n, DWORD strType, bool* okOut = nullptr);

}  // namespace softcsp

namespace softcsp {
// Fixture support for the tool: puts an existing private key (PEM) and,
// optionally, its certificate (DER) into a key container, creating the
// container when needed. Returns 0 or the error code.
__attribute__((visibility("default"))) DWORD importContainerKey(
    const std::string& container, DWORD provType, bool machine, DWORD keySpec,
    const Bytes& keyPem, const std::string& pin, const Bytes& certDer, bool exportable);
}  // namespace softcsp
