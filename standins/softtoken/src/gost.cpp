/*
 * Implements GOST R 34.10/34.11-2012 keys, digests and raw signatures on the gost engine that
 * gostEngine returns; every operation here fetches that engine and fails without it. keyParams
 * turns a template's DER OIDs into a KeyParams holding the key NID, the curve set NID, the OID
 * encodings and a size of 32 or 64. Every key builder starts from emptyKey, which holds only that
 * curve, and then sets the scalar or the point. Key values cross the PKCS#11 boundary as
 * little-endian byte strings: a scalar of size() bytes, or X followed by Y, each size() bytes.
 * None of these functions clears OpenSSL's error queue, so callers call clearErrors themselves.
 */
#include "gost.h"

#include "gost_engine.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

namespace softtoken {

namespace {

// The gost engine's control for the curve parameter set (its own header is
// not installed).
constexpr int kCtrlParamset = EVP_PKEY_ALG_CTRL + 1;

// Wipes the BIGNUM's memory before freeing it, since these BIGNUMs hold private scalars.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Two-pass encoding: the first i2d call, with null output, measures the length, and the second
// writes through p into out. The result is empty for an unknown NID.
Bytes oidDer(int nid) {
  Bytes out;
  ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (!obj) return out;
  int n = i2d_ASN1_OBJECT(obj, nullptr);
  if (n <= 0) return out;
  out.resize(n);
  unsigned char* p = out.data();
  i2d_ASN1_OBJECT(obj, &p);
  return out;
}

// An OID maps to a NID only when it fills the whole buffer. Trailing bytes, or an OID OpenSSL does
// not know, give NID_undef, which neither paramset check accepts.
int oidNid(const Bytes& der) {
  const unsigned char* p = der.data();
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  if (!obj) return NID_undef;
  int nid = (p == der.data() + der.size()) ? OBJ_obj2nid(obj) : NID_undef;
  ASN1_OBJECT_free(obj);
  return nid;
}

// For 256-bit keys this accepts the CryptoPro A, B and C sets, the two CryptoPro exchange sets,
// and the tc26 2012 sets A to D.
bool is256Paramset(int nid) {
  switch (nid) {
    case NID_id_GostR3410_2001_CryptoPro_A_ParamSet:
    case NID_id_GostR3410_2001_CryptoPro_B_ParamSet:
    case NID_id_GostR3410_2001_CryptoPro_C_ParamSet:
    case NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet:
    case NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet:
    case NID_id_tc26_gost_3410_2012_256_paramSetA:
    case NID_id_tc26_gost_3410_2012_256_paramSetB:
    case NID_id_tc26_gost_3410_2012_256_paramSetC:
    case NID_id_tc26_gost_3410_2012_256_paramSetD:
      return true;
    default:
      return false;
  }
}

bool is512Paramset(int nid) {
  return nid == NID_id_tc26_gost_3410_2012_512_paramSetA ||
         nid == NID_id_tc26_gost_3410_2012_512_paramSetB ||
         nid == NID_id_tc26_gost_3410_2012_512_paramSetC;
}

// The EC_KEY is borrowed from pkey and stays owned by it.
EC_KEY* ecOf(EVP_PKEY* pkey) {
  return static_cast<EC_KEY*>(const_cast<void*>(EVP_PKEY_get0(pkey)));
}

// A key holding only the curve of the parameter set.
PkeyPtr emptyKey(const KeyParams& p) {
  ENGINE* e = gostEngine();
  if (!e) return nullptr;
  CtxPtr ctx(EVP_PKEY_CTX_new_id(p.keyNid, e));
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0) return nullptr;
  // The paramset control sets the curve NID that paramgen builds the key around. A rejected set
  // returns null here rather than giving a key on some other curve.
  if (EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, kCtrlParamset, p.paramNid, nullptr) <= 0) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_paramgen(ctx.get(), &out) <= 0) return nullptr;
  return PkeyPtr(out);
}

}  // namespace

ENGINE* gostEngine() { return standins::gostEngine(); }

// out is reset first, so a false return leaves no fields from an earlier call. Example: is512
// false with an empty paramOid gives the CryptoPro A set, the 256-bit Streebog hash OID and size()
// 32.
bool keyParams(bool is512, const Bytes& paramOid, const Bytes& hashOid, KeyParams& out) {
  out = KeyParams();
  out.is512 = is512;
  out.keyNid = is512 ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256;
  if (paramOid.empty()) {
    out.paramNid = is512 ? NID_id_tc26_gost_3410_2012_512_paramSetA
                         : NID_id_GostR3410_2001_CryptoPro_A_ParamSet;
  } else {
    out.paramNid = oidNid(paramOid);
    // The parameter set must belong to the key's size; for example, a 512-bit set for a 256-bit
    // key gives false.
    if (is512 ? !is512Paramset(out.paramNid) : !is256Paramset(out.paramNid)) return false;
  }
  int hashNid = is512 ? NID_id_GostR3411_2012_512 : NID_id_GostR3411_2012_256;
  // A hash OID is optional, but when given it must name the Streebog digest of the key's size.
  if (!hashOid.empty() && oidNid(hashOid) != hashNid) return false;
  out.paramOid = oidDer(out.paramNid);
  out.hashOid = oidDer(hashNid);
  // The stored OIDs are re-encoded from the NIDs instead of copied from the input.
  return !out.paramOid.empty() && !out.hashOid.empty();
}

// The curve name of the key's group goes back through keyParams, so a certificate key on a curve
// that is not a known set of its size is refused.
bool keyParamsOf(EVP_PKEY* pkey, KeyParams& out) {
  int id = EVP_PKEY_get_base_id(pkey);
  if (id != NID_id_GostR3410_2012_256 && id != NID_id_GostR3410_2012_512) return false;
  EC_KEY* ec = ecOf(pkey);
  if (!ec || !EC_KEY_get0_group(ec)) return false;
  int curve = EC_GROUP_get_curve_name(EC_KEY_get0_group(ec));
  return keyParams(id == NID_id_GostR3410_2012_512, oidDer(curve), Bytes(), out);
}

PkeyPtr generateKey(const KeyParams& p) {
  ENGINE* e = gostEngine();
  if (!e) return nullptr;
  CtxPtr ctx(EVP_PKEY_CTX_new_id(p.keyNid, e));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  if (EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, kCtrlParamset, p.paramNid, nullptr) <= 0) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &out) <= 0) return nullptr;
  return PkeyPtr(out);
}

// The scalar must be exactly size() bytes and non-zero. The public point is computed as d times
// the generator, so the rebuilt key also holds a matching public point.
PkeyPtr keyFromPrivate(const KeyParams& p, const Bytes& scalarLe) {
  if (scalarLe.size() != p.size()) return nullptr;
  PkeyPtr key = emptyKey(p);
  if (!key) return nullptr;
  EC_KEY* ec = ecOf(key.get());
  const EC_GROUP* group = EC_KEY_get0_group(ec);
  BnPtr d(BN_lebin2bn(scalarLe.data(), static_cast<int>(scalarLe.size()), nullptr));
  if (!d || BN_is_zero(d.get())) return nullptr;
  EC_POINT* q = EC_POINT_new(group);
  bool ok = q && EC_POINT_mul(group, q, d.get(), nullptr, nullptr, nullptr) &&
            EC_KEY_set_private_key(ec, d.get()) && EC_KEY_set_public_key(ec, q);
  EC_POINT_free(q);
  // q is freed on both paths. The key is returned only when the multiplication and both setters
  // succeeded.
  return ok ? std::move(key) : nullptr;
}

// pointLe is X followed by Y, each size() bytes and little-endian; for example, a 256-bit key
// needs 64 bytes.
PkeyPtr keyFromPublic(const KeyParams& p, const Bytes& pointLe) {
  if (pointLe.size() != 2 * p.size()) return nullptr;
  PkeyPtr key = emptyKey(p);
  if (!key) return nullptr;
  BnPtr x(BN_lebin2bn(pointLe.data(), static_cast<int>(p.size()), nullptr));
  BnPtr y(BN_lebin2bn(pointLe.data() + p.size(), static_cast<int>(p.size()), nullptr));
  if (!x || !y) return nullptr;
  if (!EC_KEY_set_public_key_affine_coordinates(ecOf(key.get()), x.get(), y.get())) return nullptr;
  return key;
}

// BN_bn2lebinpad pads with zero high bytes up to exactly size(), so a small scalar still gives 32
// or 64 bytes. Empty when the key is not a GOST key or has no private half.
Bytes privateValue(EVP_PKEY* pkey) {
  KeyParams p;
  EC_KEY* ec = ecOf(pkey);
  if (!keyParamsOf(pkey, p) || !EC_KEY_get0_private_key(ec)) return Bytes();
  Bytes out(p.size());
  if (BN_bn2lebinpad(EC_KEY_get0_private_key(ec), out.data(), static_cast<int>(out.size())) < 0)
    return Bytes();
  return out;
}

// The inverse of keyFromPublic: X then Y, each padded to size() bytes, little-endian.
Bytes publicValue(EVP_PKEY* pkey) {
  KeyParams p;
  EC_KEY* ec = ecOf(pkey);
  if (!keyParamsOf(pkey, p) || !EC_KEY_get0_public_key(ec)) return Bytes();
  BnPtr x(BN_new()), y(BN_new());
  if (!EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(),
                                       y.get(), nullptr))
    return Bytes();
  Bytes out(2 * p.size());
  if (BN_bn2lebinpad(x.get(), out.data(), static_cast<int>(p.size())) < 0 ||
      BN_bn2lebinpad(y.get(), out.data() + p.size(), static_cast<int>(p.size())) < 0)
    return Bytes();
  return out;
}

// The digest comes from the engine itself; null when the engine is missing.
const EVP_MD* streebog(bool is512) {
  ENGINE* e = gostEngine();
  if (!e) return nullptr;
  return ENGINE_get_digest(e, is512 ? NID_id_GostR3411_2012_512 : NID_id_GostR3411_2012_256);
}

// When data is null, EVP_Digest gets a pointer to a static byte, so hashing zero bytes still
// passes a valid pointer. out is sized for any digest and then trimmed to the real length, 32 or
// 64.
bool digest(bool is512, const uint8_t* data, size_t len, Bytes& out) {
  const EVP_MD* md = streebog(is512);
  if (!md) return false;
  out.resize(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  static const uint8_t empty = 0;
  if (!EVP_Digest(data ? data : &empty, len, out.data(), &n, md, gostEngine())) return false;
  out.resize(n);
  return true;
}

// The first EVP_PKEY_sign call, with a null output, asks for the signature length; the second
// signs, and sig is trimmed to the length actually written.
bool signDigest(EVP_PKEY* pkey, const Bytes& dgst, Bytes& sig) {
  CtxPtr ctx(EVP_PKEY_CTX_new(pkey, gostEngine()));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return false;
  size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, dgst.data(), dgst.size()) <= 0) return false;
  sig.resize(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, dgst.data(), dgst.size()) <= 0) return false;
  sig.resize(n);
  return true;
}

bool verifyDigest(EVP_PKEY* pkey, const Bytes& dgst, const Bytes& sig) {
  CtxPtr ctx(EVP_PKEY_CTX_new(pkey, gostEngine()));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
  // Only a result of 1 counts as valid; 0 (a wrong signature) and negative values (errors) both
  // give false.
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), dgst.data(), dgst.size()) == 1;
}

// Gives "?" for an OID that does not map to a known NID.
std::string oidText(const Bytes& der) {
  int nid = oidNid(der);
  return nid == NID_undef ? std::string("?") : std::string(OBJ_nid2sn(nid));
}

void clearErrors() { ERR_clear_error(); }

}  // namespace softtoken
