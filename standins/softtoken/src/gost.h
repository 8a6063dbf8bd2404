// GOST R 34.10/34.11-2012 through OpenSSL 3 and the Debian gost engine: key
// generation and rebuilding, raw signatures, digests, and the key value forms
// PKCS#11 uses (little-endian scalar, little-endian X||Y).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct engine_st ENGINE;

namespace softtoken {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The gost engine, loaded once and registered for key parsing, digests and
// ciphers; null when it is not installed.
ENGINE* gostEngine();

struct KeyParams {
  bool is512 = false;
  int keyNid = 0;    // NID_id_GostR3410_2012_256 / _512
  int paramNid = 0;  // curve parameter set
  Bytes paramOid;    // DER of the parameter set OID (CKA_GOSTR3410_PARAMS)
  Bytes hashOid;     // DER of the digest OID (CKA_GOSTR3411_PARAMS)
  size_t size() const { return is512 ? 64 : 32; }
};

// Parameters from the DER OIDs of a template; empty paramOid gives the
// default set of the size. False for an OID of the wrong size or unknown.
bool keyParams(bool is512, const Bytes& paramOid, const Bytes& hashOid, KeyParams& out);
// Parameters of an OpenSSL GOST key (certificate keys).
bool keyParamsOf(EVP_PKEY* pkey, KeyParams& out);

PkeyPtr generateKey(const KeyParams& p);
PkeyPtr keyFromPrivate(const KeyParams& p, const Bytes& scalarLe);
PkeyPtr keyFromPublic(const KeyParams& p, const Bytes& pointLe);
Bytes privateValue(EVP_PKEY* pkey);
Bytes publicValue(EVP_PKEY* pkey);

const EVP_MD* streebog(bool is512);
bool digest(bool is512, const uint8_t* data, size_t len, Bytes& out);
// Signature s||r over a digest, as the raw mechanisms take and give it.
bool signDigest(EVP_PKEY* pkey, const Bytes& dgst, Bytes& sig);
bool verifyDigest(EVP_PKEY* pkey, const Bytes& dgst, const Bytes& sig);

std::string oidText(const Bytes& der);
// Drops OpenSSL's error queue of this thread (failures are answered as CK_RV).
void clearErrors();

}  // namespace softtoken
