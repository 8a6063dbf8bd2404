// Token engine: an OpenSSL ENGINE that takes the GOST algorithms from the
// Debian gost engine and adds keys whose private half stays in a PKCS#11
// token. Signatures are made by the token's C_Sign. For GOST key transport,
// which PKCS#11 offers no call for, the private value is fetched through the
// soft token's private test interface for the time of one decryption.
#include "rtengine/rtengine.h"

#include "gost.h"
#include "softtoken/softtoken.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Pairs a module's function list with one of its session handles; rt_eng_p11_session_wrap hands
// these out and State::sessions owns them.
struct rt_eng_p11_session {
  CK_FUNCTION_LIST_PTR f;
  CK_SESSION_HANDLE session;
};

namespace {

// Token identity of a wrapped key, stored as EC_KEY ex data under State::exIndex and deleted by
// freeBinding when the EC_KEY goes; is512 picks the signature size and mechanism.
struct Binding {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  bool is512 = false;
};

typedef int (*SignFn)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
typedef int (*SignInitFn)(EVP_PKEY_CTX*);

// Process-wide state for every call; the exported functions take lock around their reads and
// writes of engine, loaded and sessions.
struct State {
  std::mutex lock;
  // Made once and never freed: freeing an engine frees every method its
  // lists name, and these lists lend the gost engine's own methods.
  ENGINE* engine = nullptr;
  // Set by rt_eng_load_engine and cleared by rt_eng_unload_engine; engine itself stays, so only
  // rt_eng_get0_engine and rt_eng_p11_key_pair_wrap see the difference.
  bool loaded = false;
  ENGINE* gost = nullptr;         // functional reference to the gost engine
  // Indexed by slot, 0 for the 256-bit and 1 for the 512-bit NID; sign and decrypt keep the gost
  // engine's original functions for keys with no Binding.
  EVP_PKEY_METHOD* methods[2] = {nullptr, nullptr};
  SignFn sign[2] = {nullptr, nullptr};
  SignFn decrypt[2] = {nullptr, nullptr};
  // Stays -1 until makeEngine registers the ex data index.
  int exIndex = -1;
  // Library code that tokenError reports errors under.
  int errLib = 0;
  // Wrapped sessions live as long as the process; one per module session.
  std::vector<std::unique_ptr<rt_eng_p11_session>> sessions;
};

// Never freed: OpenSSL may still reach the methods during its exit clean-up.
State& state() {
  // Heap object reached through a pointer, so no destructor runs at exit.
  static State* s = new State;
  return *s;
}

const int kNids[2] = {NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512};

// Maps a NID to its slot, e.g. the 512-bit NID gives 1 and any other NID gives -1.
int slotOf(int nid) { return nid == kNids[0] ? 0 : nid == kNids[1] ? 1 : -1; }

// True when the variable is set, non-empty and not exactly "0", so "1" or "false" turn it on while
// "" or "0" leave it off.
bool knob(const char* name) {
  const char* v = getenv(name);
  return v && *v && strcmp(v, "0") != 0;
}

void tokenError(const char* what, CK_RV rv) {
  // The CK_RV goes into the error data as hex, with reason code 1.
  ERR_raise_data(state().errLib, 1, "token %s failed: 0x%lX", what, static_cast<unsigned long>(rv));
}

// Null when the context has no key, the key has no EC_KEY, or no Binding was attached, which is
// how plain GOST keys fall back to the gost methods.
Binding* bindingOf(EVP_PKEY_CTX* ctx) {
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (!pkey) return nullptr;
  auto* ec = static_cast<EC_KEY*>(const_cast<void*>(EVP_PKEY_get0(pkey)));
  return ec ? static_cast<Binding*>(EC_KEY_get_ex_data(ec, state().exIndex)) : nullptr;
}

template <int Slot>
int tokenSign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  Binding* b = bindingOf(ctx);
  if (!b) return state().sign[Slot](ctx, sig, siglen, tbs, tbslen);
  // Signature length: 64 bytes for 256-bit keys, 128 for 512-bit ones.
  size_t size = b->is512 ? 128 : 64;
  // A null buffer is a size query, answered without touching the token.
  if (!sig) {
    *siglen = size;
    return 1;
  }
  // A short buffer fails without raising an error.
  if (*siglen < size) return 0;
  // tbs goes to C_Sign unchanged, with a mechanism that has no parameters.
  CK_MECHANISM mech = {b->is512 ? CKM_GOSTR3410_512 : CKM_GOSTR3410, nullptr, 0};
  CK_RV rv = b->f->C_SignInit(b->session, &mech, b->priv);
  if (rv != CKR_OK) {
    tokenError("C_SignInit", rv);
    return 0;
  }
  // len starts as the caller's capacity and C_Sign replaces it with the bytes written.
  CK_ULONG len = static_cast<CK_ULONG>(*siglen);
  rv = b->f->C_Sign(b->session, const_cast<unsigned char*>(tbs), tbslen, sig, &len);
  if (rv != CKR_OK) {
    tokenError("C_Sign", rv);
    return 0;
  }
  *siglen = len;
  return 1;
}

// Finds the shared object that holds the module's C_Sign and looks up the private value symbol
// there; RTLD_NOLOAD means it only reopens an object already loaded, and dlclose drops just that
// extra reference.
softtoken_private_value_fn privateInterface(CK_FUNCTION_LIST_PTR f) {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(f->C_Sign), &info) || !info.dli_fname) return nullptr;
  void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<softtoken_private_value_fn>(dlsym(h, SOFTTOKEN_PRIVATE_VALUE_SYMBOL));
  dlclose(h);
  return fn;
}

template <int Slot>
int tokenDecrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) {
  Binding* b = bindingOf(ctx);
  if (!b) return state().decrypt[Slot](ctx, out, outlen, in, inlen);
  softtoken_private_value_fn value = privateInterface(b->f);
  if (!value) {
    tokenError("private key access", CKR_FUNCTION_NOT_SUPPORTED);
    return 0;
  }
  // Buffer sized for the 512-bit private value; dlen goes in as capacity and comes back as the
  // length written.
  unsigned char d[64];
  CK_ULONG dlen = sizeof d;
  CK_RV rv = value(b->session, b->priv, d, &dlen);
  if (rv != CKR_OK) {
    tokenError("private key access", rv);
    return 0;
  }
  auto* ec = static_cast<EC_KEY*>(const_cast<void*>(EVP_PKEY_get0(EVP_PKEY_CTX_get0_pkey(ctx))));
  // The value is read as little-endian, and the stack copy is wiped at once so only the BIGNUM
  // holds it.
  BIGNUM* bn = BN_lebin2bn(d, static_cast<int>(dlen), nullptr);
  OPENSSL_cleanse(d, sizeof d);
  int ok = 0;
  if (bn && EC_KEY_set_private_key(ec, bn)) {
    // The gost decrypt runs while the EC_KEY briefly holds the private value.
    ok = state().decrypt[Slot](ctx, out, outlen, in, inlen);
    // The key object goes back to holding the public half only.
    EC_KEY_set_private_key(ec, nullptr);
  }
  BN_clear_free(bn);
  return ok;
}

// Digests, ciphers and ASN.1 methods pass straight to the gost engine, which gets its own ENGINE
// pointer rather than ours.
int digests(ENGINE*, const EVP_MD** md, const int** nids, int nid) {
  ENGINE_DIGESTS_PTR f = ENGINE_get_digests(state().gost);
  return f ? f(state().gost, md, nids, nid) : 0;
}

int ciphers(ENGINE*, const EVP_CIPHER** c, const int** nids, int nid) {
  ENGINE_CIPHERS_PTR f = ENGINE_get_ciphers(state().gost);
  return f ? f(state().gost, c, nids, nid) : 0;
}

int asn1Methods(ENGINE*, EVP_PKEY_ASN1_METHOD** m, const int** nids, int nid) {
  ENGINE_PKEY_ASN1_METHS_PTR f = ENGINE_get_pkey_asn1_meths(state().gost);
  return f ? f(state().gost, m, nids, nid) : 0;
}

int pkeyMethods(ENGINE*, EVP_PKEY_METHOD** m, const int** nids, int nid) {
  ENGINE_PKEY_METHS_PTR f = ENGINE_get_pkey_meths(state().gost);
  if (!f) return 0;
  // A null method pointer is the NID list query, answered from the gost engine's list.
  if (!m) return f(state().gost, nullptr, nids, 0);
  int slot = slotOf(nid);
  // The two GOST 2012 NIDs get the wrapped copies; every other NID gets the gost engine's method.
  if (slot >= 0) {
    *m = state().methods[slot];
    return *m != nullptr;
  }
  return f(state().gost, m, nullptr, nid);
}

// Ex data free callback, run when an EC_KEY carrying a Binding is freed.
void freeBinding(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Binding*>(ptr); }

// Copies the gost engine's method with signing and decryption passing
// through the token for bound keys.
bool wrapMethod(int slot) {
  State& st = state();
  const EVP_PKEY_METHOD* orig = ENGINE_get_pkey_meth(st.gost, kNids[slot]);
  if (!orig) return false;
  int id = 0, flags = 0;
  EVP_PKEY_meth_get0_info(&id, &flags, orig);
  EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(id, flags);
  if (!m) return false;
  EVP_PKEY_meth_copy(m, orig);
  SignInitFn signInit = nullptr, decryptInit = nullptr;
  // The original sign and decrypt are saved for the fallback path; the init functions are copied
  // over unchanged.
  EVP_PKEY_meth_get_sign(orig, &signInit, &st.sign[slot]);
  EVP_PKEY_meth_get_decrypt(orig, &decryptInit, &st.decrypt[slot]);
  EVP_PKEY_meth_set_sign(m, signInit, slot ? tokenSign<1> : tokenSign<0>);
  EVP_PKEY_meth_set_decrypt(m, decryptInit, slot ? tokenDecrypt<1> : tokenDecrypt<0>);
  st.methods[slot] = m;
  return true;
}

bool makeEngine() {
  State& st = state();
  // The gost setup runs only while gost is unset; ENGINE_init takes a functional reference before
  // its methods are read.
  if (!st.gost) {
    st.gost = softtoken::gostEngine();
    if (!st.gost) return false;
    if (!ENGINE_init(st.gost)) {
      // Cleared so that a later load starts the gost setup again.
      st.gost = nullptr;
      return false;
    }
    st.exIndex = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, freeBinding);
    st.errLib = ERR_get_next_error_library();
    if (!wrapMethod(0) || !wrapMethod(1)) return false;
  }
  ENGINE* e = ENGINE_new();
  if (!e) return false;
  // engine is stored only after every setter succeeds; a failed one frees the half-made engine.
  if (!ENGINE_set_id(e, "rtengine") || !ENGINE_set_name(e, "Tandril token engine (test stand-in)") ||
      !ENGINE_set_digests(e, digests) || !ENGINE_set_ciphers(e, ciphers) ||
      !ENGINE_set_pkey_meths(e, pkeyMethods) || !ENGINE_set_pkey_asn1_meths(e, asn1Methods)) {
    ENGINE_free(e);
    return false;
  }
  st.engine = e;
  return true;
}

// Two-call read: the first call returns only the length, the second fills out sized to it; a
// zero-length attribute gives an empty out.
CK_RV readAttr(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
               softtoken::Bytes& out) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) return rv;
  out.assign(a.ulValueLen, 0);
  a.pValue = out.data();
  return f->C_GetAttributeValue(s, o, &a, 1);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int rt_eng_load_engine(void) {
  // With this variable set, loading fails before any state is touched.
  if (knob("SOFTTOKEN_ENGINE_FAIL_LOAD")) return 0;
  std::lock_guard<std::mutex> g(state().lock);
  // An existing engine is reused, so repeated loads only set loaded again.
  if (!state().engine && !makeEngine()) return 0;
  state().loaded = true;
  return 1;
}

__attribute__((visibility("default"))) ENGINE* rt_eng_get0_engine(void) {
  if (knob("SOFTTOKEN_ENGINE_GET0_NULL")) return nullptr;
  std::lock_guard<std::mutex> g(state().lock);
  return state().loaded ? state().engine : nullptr;
}

__attribute__((visibility("default"))) int rt_eng_unload_engine(void) {
  std::lock_guard<std::mutex> g(state().lock);
  // The engine is not freed; keys made earlier keep it, but new wraps and rt_eng_get0_engine
  // refuse until the next load.
  state().loaded = false;
  return 1;
}

__attribute__((visibility("default"))) rt_eng_p11_session* rt_eng_p11_session_wrap(
    CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_ULONG, void*) {
  if (!functions) return nullptr;
  std::lock_guard<std::mutex> g(state().lock);
  // The same function list and session handle give back the same wrapper.
  for (auto& s : state().sessions)
    if (s->f == functions && s->session == session) return s.get();
  state().sessions.push_back(std::make_unique<rt_eng_p11_session>(rt_eng_p11_session{functions, session}));
  return state().sessions.back().get();
}

__attribute__((visibility("default"))) void rt_eng_p11_session_free(rt_eng_p11_session* session) {
  if (!session) return;
  std::lock_guard<std::mutex> g(state().lock);
  auto& all = state().sessions;
  // A pointer not in the list is ignored.
  for (auto it = all.begin(); it != all.end(); ++it)
    if (it->get() == session) {
      all.erase(it);
      return;
    }
}

__attribute__((visibility("default"))) EVP_PKEY* rt_eng_p11_key_pair_wrap(rt_eng_p11_session* s,
                                                                           CK_OBJECT_HANDLE priv,
                                                                           CK_OBJECT_HANDLE pub) {
  State& st = state();
  // Refuses before the engine exists or after an unload.
  if (!s || !st.engine || !st.loaded) return nullptr;
  softtoken::Bytes type, value, params, hash, privType;
  // Key type, value and parameters of the public object and the private object's type must all
  // read.
  CK_RV rv = readAttr(s->f, s->session, pub, CKA_KEY_TYPE, type);
  if (rv == CKR_OK) rv = readAttr(s->f, s->session, pub, CKA_VALUE, value);
  if (rv == CKR_OK) rv = readAttr(s->f, s->session, pub, CKA_GOSTR3410_PARAMS, params);
  if (rv == CKR_OK) rv = readAttr(s->f, s->session, priv, CKA_KEY_TYPE, privType);
  if (rv != CKR_OK) {
    tokenError("key attributes", rv);
    return nullptr;
  }
  // Hash parameters are optional: a failed read leaves hash empty.
  readAttr(s->f, s->session, pub, CKA_GOSTR3411_PARAMS, hash);
  CK_KEY_TYPE kt = 0;
  // Both type attributes must be exactly one CK_KEY_TYPE in size and byte-equal.
  if (type.size() != sizeof kt || type != privType) {
    tokenError("key type", CKR_KEY_TYPE_INCONSISTENT);
    return nullptr;
  }
  memcpy(&kt, type.data(), sizeof kt);
  if (kt != CKK_GOSTR3410 && kt != CKK_GOSTR3410_512) {
    tokenError("key type", CKR_KEY_TYPE_INCONSISTENT);
    return nullptr;
  }
  softtoken::KeyParams p;
  if (!softtoken::keyParams(kt == CKK_GOSTR3410_512, params, hash, p)) {
    tokenError("key parameters", CKR_DOMAIN_PARAMS_INVALID);
    return nullptr;
  }
  softtoken::PkeyPtr key = softtoken::keyFromPublic(p, value);
  // Tying the key to our engine routes its sign and decrypt through pkeyMethods' wrapped copies.
  if (!key || !EVP_PKEY_set1_engine(key.get(), st.engine)) return nullptr;
  auto* ec = static_cast<EC_KEY*>(const_cast<void*>(EVP_PKEY_get0(key.get())));
  // From here the EC_KEY's ex data owns the Binding.
  auto* b = new Binding{s->f, s->session, priv, pub, p.is512};
  if (!EC_KEY_set_ex_data(ec, st.exIndex, b)) {
    delete b;
    return nullptr;
  }
  // The caller takes ownership of the key.
  return key.release();
}

}  // extern "C"
