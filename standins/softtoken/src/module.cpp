// PKCS#11 entry points of the soft GOST token.
#include "module.h"

#include "token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace softtoken;

namespace softtoken {

// This one Module is shared by every entry point; ENTRY locks its recursive mutex before any token
// or session is touched.
Module& module() {
  // Never freed: a host may call C_Finalize late in its exit path.
  static Module* m = new Module;
  return *m;
}

// A fault knob is on when its variable is set to anything other than empty or "0"; for example,
// "1" and "yes" both switch it on.
bool faultSet(const char* name) {
  const char* v = getenv(name);
  return v && *v && strcmp(v, "0") != 0;
}

// When SOFTTOKEN_CALL_LOG names a file, each traced call appends its name as one line. The file is
// opened anew for every call, O_NOFOLLOW makes a symbolic link as the last path component fail the
// open, and every error is ignored so that tracing never changes a result.
void traceCall(const char* name) {
  const char* path = getenv("SOFTTOKEN_CALL_LOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(name) + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

// CK_ULONG attributes are kept in native size and byte order, the same layout callers pass in
// templates; attrUlong reads them back.
Bytes ulongBytes(CK_ULONG v) {
  Bytes b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes boolBytes(bool v) { return Bytes(1, v ? CK_TRUE : CK_FALSE); }

// A missing or wrong-sized value falls back to dflt instead of failing, and any non-zero byte
// counts as true.
bool attrBool(const Attrs& a, CK_ATTRIBUTE_TYPE t, bool dflt) {
  auto it = a.find(t);
  if (it == a.end() || it->second.size() != 1) return dflt;
  return it->second[0] != 0;
}

CK_ULONG attrUlong(const Attrs& a, CK_ATTRIBUTE_TYPE t, CK_ULONG dflt) {
  auto it = a.find(t);
  if (it == a.end() || it->second.size() != sizeof(CK_ULONG)) return dflt;
  CK_ULONG v;
  memcpy(&v, it->second.data(), sizeof v);
  return v;
}

// A missing attribute gives an empty value, the same as one that is present but empty.
Bytes attrBytes(const Attrs& a, CK_ATTRIBUTE_TYPE t) {
  auto it = a.find(t);
  return it == a.end() ? Bytes() : it->second;
}

// Resolves a session handle to its session and to the token of the session's slot. It also checks
// initialisation, so the SESSION macro needs no separate NEED_INIT.
CK_RV sessionToken(CK_SESSION_HANDLE h, Session*& s, Token*& t) {
  Module& m = module();
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  s = &it->second;
  t = &m.tokens[s->slot];
  return CKR_OK;
}

// Private objects are hidden in every session until the normal user is logged in; public objects
// are always visible.
static bool visible(const Token& t, const Object& o) {
  return !o.isPrivate || t.login == CKU_USER;
}

// A hidden object answers CKR_OBJECT_HANDLE_INVALID, exactly like a missing one, so a caller
// cannot tell that a private object exists.
CK_RV findObject(Session&, Token& t, CK_OBJECT_HANDLE h, Object*& o) {
  auto it = t.objects.find(h);
  if (it == t.objects.end() || !visible(t, it->second)) return CKR_OBJECT_HANDLE_INVALID;
  o = &it->second;
  return CKR_OK;
}

// Rebuilds an OpenSSL key from the object's attributes each time a key is used. A wrong class or
// an unusable CKA_VALUE gives CKR_KEY_HANDLE_INVALID; a wrong key type, or a public key when
// wantPrivate is set, gives CKR_KEY_TYPE_INCONSISTENT; bad parameter OIDs give
// CKR_DOMAIN_PARAMS_INVALID. C_CreateObject remaps these codes. The temporary copy of the value is
// wiped whatever the outcome.
CK_RV keyOf(const Object& o, bool wantPrivate, PkeyPtr& key, KeyParams* params) {
  CK_ULONG cls = attrUlong(o.attrs, CKA_CLASS, ~0UL);
  CK_ULONG type = attrUlong(o.attrs, CKA_KEY_TYPE, ~0UL);
  if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY) return CKR_KEY_HANDLE_INVALID;
  if (type != CKK_GOSTR3410 && type != CKK_GOSTR3410_512) return CKR_KEY_TYPE_INCONSISTENT;
  if (wantPrivate && cls != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  KeyParams p;
  if (!keyParams(type == CKK_GOSTR3410_512, attrBytes(o.attrs, CKA_GOSTR3410_PARAMS),
                 attrBytes(o.attrs, CKA_GOSTR3411_PARAMS), p))
    return CKR_DOMAIN_PARAMS_INVALID;
  Bytes value = attrBytes(o.attrs, CKA_VALUE);
  key = cls == CKO_PRIVATE_KEY ? keyFromPrivate(p, value) : keyFromPublic(p, value);
  OPENSSL_cleanse(value.data(), value.size());
  clearErrors();
  if (!key) return CKR_KEY_HANDLE_INVALID;
  if (params) *params = p;
  return CKR_OK;
}

}  // namespace softtoken

namespace {

// One row per mechanism, serving C_GetMechanismList and C_GetMechanismInfo. Key sizes are in bits;
// digests have 0.
struct MechInfo {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKey, maxKey;
  CK_FLAGS flags;
};

const MechInfo kMechanisms[] = {
    {CKM_GOSTR3410_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410_512_KEY_PAIR_GEN, 512, 512, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_512, 512, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_WITH_GOSTR3411_12_256, 256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_WITH_GOSTR3411_12_512, 512, 512, CKF_HW | CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3411_12_256, 0, 0, CKF_HW | CKF_DIGEST},
    {CKM_GOSTR3411_12_512, 0, 0, CKF_HW | CKF_DIGEST},
};

// Opens every entry point: the call is traced, the module's recursive mutex is held until the
// function returns, and m names the module.
#define ENTRY(name)                                              \
  traceCall(name);                                               \
  std::lock_guard<std::recursive_mutex> guard(module().lock);    \
  Module& m = module();                                          \
  (void)m

// Used by functions that take no session handle; SESSION covers initialisation itself through
// sessionToken.
#define NEED_INIT \
  if (!m.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

// Declares s and t in the caller's scope and returns sessionToken's error early.
#define SESSION(h)                          \
  Session* s = nullptr;                     \
  Token* t = nullptr;                       \
  if (CK_RV rv_ = sessionToken(h, s, t))    \
  return rv_

// Presence applies to the whole module: with SOFTTOKEN_NO_TOKEN set, every slot reports that no
// token is present.
bool tokenPresent() { return !faultSet("SOFTTOKEN_NO_TOKEN"); }

// PKCS#11 text fields are fixed width, padded with blanks and not NUL-terminated; a longer string
// is cut at n bytes.
void pad(CK_UTF8CHAR* dst, size_t n, const std::string& src) {
  memset(dst, ' ', n);
  memcpy(dst, src.data(), std::min(n, src.size()));
}

CK_RV slotOf(Module& m, CK_SLOT_ID id, Token*& t) {
  auto it = m.tokens.find(id);
  if (it == m.tokens.end()) return CKR_SLOT_ID_INVALID;
  t = &it->second;
  return CKR_OK;
}

// Counts the sessions of one slot, either all of them or only the read-write ones. Callers use it
// for the token info counts, to refuse C_InitToken while sessions exist, and to notice that the
// last session has closed.
size_t sessionCount(Module& m, CK_SLOT_ID slot, bool rwOnly) {
  size_t n = 0;
  for (auto& [h, s] : m.sessions)
    if (s.slot == slot && (!rwOnly || (s.flags & CKF_RW_SESSION))) ++n;
  return n;
}

CK_RV checkPinLen(CK_ULONG len) {
  return (len < kMinPinLen || len > kMaxPinLen) ? CKR_PIN_LEN_RANGE : CKR_OK;
}

// Wipes and drops the master key, drops the private objects loaded at login, and resets login to
// -1, meaning nobody is logged in. Called on logout, when the last session closes, before
// re-initialisation, and at finalize.
void forgetLogin(Token& t) {
  OPENSSL_cleanse(t.master.data(), t.master.size());
  t.master.clear();
  dropPrivateObjects(t);
  t.login = -1;
}

// Copies the caller's bytes to its buffer after the two-step length protocol.
CK_RV putOut(const Bytes& v, CK_BYTE_PTR out, CK_ULONG_PTR len) {
  // With out null, only the size is reported. A short buffer gets the size and
  // CKR_BUFFER_TOO_SMALL, and nothing is copied. Example: for a 64-byte value with *len 32, *len
  // becomes 64 and the call returns CKR_BUFFER_TOO_SMALL.
  if (!len) return CKR_ARGUMENTS_BAD;
  if (!out) {
    *len = v.size();
    return CKR_OK;
  }
  if (*len < v.size()) {
    *len = v.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!v.empty()) memcpy(out, v.data(), v.size());
  *len = v.size();
  return CKR_OK;
}

// Copies a caller's template into Attrs. ULONG-typed attributes must be sizeof(CK_ULONG) bytes and
// boolean ones exactly one byte; other types are kept as given. A type listed twice keeps its last
// value.
CK_RV readTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, Attrs& out) {
  if (n && !tmpl) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < n; ++i) {
    // A non-zero length with a null pointer is rejected; a zero length stores an empty value.
    if (tmpl[i].ulValueLen && !tmpl[i].pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint8_t* p = static_cast<const uint8_t*>(tmpl[i].pValue);
    Bytes v = tmpl[i].ulValueLen ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes();
    switch (tmpl[i].type) {
      case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_CERTIFICATE_CATEGORY:
        if (v.size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_SENSITIVE:
      case CKA_EXTRACTABLE: case CKA_SIGN: case CKA_VERIFY: case CKA_DERIVE: case CKA_DECRYPT:
      case CKA_ENCRYPT: case CKA_WRAP: case CKA_UNWRAP: case CKA_TRUSTED:
        if (v.size() != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      default:
        break;
    }
    out[tmpl[i].type] = std::move(v);
  }
  return CKR_OK;
}

// Who may make or change an object of this kind in this session.
CK_RV mayWrite(const Session& s, const Token& t, bool onToken, bool isPrivate) {
  // Token objects need a read-write session, and private objects need the user to be logged in; a
  // public session object can be made in any session.
  if (onToken && !(s.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  if (isPrivate && t.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// CKA_TOKEN and CKA_PRIVATE default to false. A session object records its owning session so that
// closeSession can drop it. A token object is saved first, so a failed save adds nothing and uses
// no handle. Handles come from one counter shared by the whole module, so they never repeat across
// tokens.
CK_RV storeNew(Module& m, Session& s, Token& t, Object&& o, CK_OBJECT_HANDLE_PTR out) {
  o.onToken = attrBool(o.attrs, CKA_TOKEN, false);
  o.isPrivate = attrBool(o.attrs, CKA_PRIVATE, false);
  if (!o.onToken) o.session = s.handle;
  if (o.onToken) {
    CK_RV rv = saveObject(t, o);
    if (rv != CKR_OK) return rv;
  }
  CK_OBJECT_HANDLE h = m.nextObject++;
  if (o.onToken) t.fileHandles[o.file] = h;
  t.objects[h] = std::move(o);
  if (out) *out = h;
  return CKR_OK;
}

// Only the CKA_VALUE of a private key is ever withheld: when it is sensitive (true when the
// attribute is absent) or not extractable (false when absent). Example: a private key with neither
// attribute counts as sensitive.
bool isSensitive(const Object& o, CK_ATTRIBUTE_TYPE type) {
  if (attrUlong(o.attrs, CKA_CLASS, ~0UL) != CKO_PRIVATE_KEY || type != CKA_VALUE) return false;
  return attrBool(o.attrs, CKA_SENSITIVE, true) || !attrBool(o.attrs, CKA_EXTRACTABLE, false);
}

// Key type and size each signing mechanism takes; 0 for an unknown one.
CK_KEY_TYPE mechKeyType(CK_MECHANISM_TYPE mech, bool* hashes) {
  *hashes = mech == CKM_GOSTR3410_WITH_GOSTR3411_12_256 || mech == CKM_GOSTR3410_WITH_GOSTR3411_12_512;
  // The two hashing mechanisms set *hashes above; raw CKM_GOSTR3410 and CKM_GOSTR3410_512 take a
  // ready digest. Digest and key-pair mechanisms give 0.
  switch (mech) {
    case CKM_GOSTR3410:
    case CKM_GOSTR3410_WITH_GOSTR3411_12_256:
      return CKK_GOSTR3410;
    case CKM_GOSTR3410_512:
    case CKM_GOSTR3410_WITH_GOSTR3411_12_512:
      return CKK_GOSTR3410_512;
    default:
      return 0;
  }
}

// Shared check for C_SignInit and C_VerifyInit: a signing mechanism with no parameter, a visible
// key, the right class (only a private key for signing, either class for verifying), a key type
// matching the mechanism's size, and a usage attribute not set to false (an absent one permits).
// The key value itself is rebuilt only when the operation finishes.
CK_RV startKeyOp(Session& s, Token& t, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key,
                 CK_ATTRIBUTE_TYPE usage, bool wantPrivate) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  bool hashes = false;
  CK_KEY_TYPE want = mechKeyType(mech->mechanism, &hashes);
  if (!want) return CKR_MECHANISM_INVALID;
  if (mech->pParameter || mech->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  Object* o = nullptr;
  if (findObject(s, t, key, o) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
  CK_ULONG cls = attrUlong(o->attrs, CKA_CLASS, ~0UL);
  if (wantPrivate ? cls != CKO_PRIVATE_KEY : (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY))
    return CKR_KEY_TYPE_INCONSISTENT;
  if (attrUlong(o->attrs, CKA_KEY_TYPE, ~0UL) != want) return CKR_KEY_TYPE_INCONSISTENT;
  if (!attrBool(o->attrs, usage, true)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// The digest the raw mechanisms sign: the data itself, or its GOST R 34.11-2012 hash.
CK_RV signedDigest(CK_MECHANISM_TYPE mech, const Bytes& data, Bytes& dgst) {
  bool hashes = false;
  bool is512 = mechKeyType(mech, &hashes) == CKK_GOSTR3410_512;
  if (hashes) return digest(is512, data.data(), data.size(), dgst) ? CKR_OK : CKR_FUNCTION_FAILED;
  // Raw mechanisms take data that is already a digest: exactly 32 bytes, or 64 for the 512-bit
  // mechanism; any other length gives CKR_DATA_LEN_RANGE.
  if (data.size() != (is512 ? 64u : 32u)) return CKR_DATA_LEN_RANGE;
  dgst = data;
  return CKR_OK;
}

CK_RV finishSign(Session& s, Token& t, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  if (!sigLen) return CKR_ARGUMENTS_BAD;
  bool hashes = false;
  // The signature is s||r: 64 bytes for 256-bit mechanisms and 128 for 512-bit ones.
  size_t size = mechKeyType(s.sign.mech, &hashes) == CKK_GOSTR3410_512 ? 128 : 64;
  // A size query and a too-small buffer return while the operation is still active, so the caller
  // can retry with a buffer of the reported size.
  if (!sig) {
    *sigLen = size;
    return CKR_OK;
  }
  if (*sigLen < size) {
    *sigLen = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  // From here on, every return, error or success, leaves the sign operation ended, and swapping
  // the data out leaves the session buffer empty.
  s.sign.active = false;
  Bytes data;
  data.swap(s.sign.data);
  Object* o = nullptr;
  // The key is looked up again at finish, so a key destroyed since C_SignInit gives
  // CKR_KEY_HANDLE_INVALID.
  if (findObject(s, t, s.sign.key, o) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
  PkeyPtr key;
  if (CK_RV rv = keyOf(*o, true, key)) return rv;
  Bytes dgst, out;
  if (CK_RV rv = signedDigest(s.sign.mech, data, dgst)) return rv;
  bool ok = signDigest(key.get(), dgst, out);
  clearErrors();
  if (!ok) return CKR_FUNCTION_FAILED;
  return putOut(out, sig, sigLen);
}

CK_RV finishVerify(Session& s, Token& t, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  // Verification has no length query, so the operation ends on entry and every return leaves it
  // ended.
  s.verify.active = false;
  Bytes data;
  data.swap(s.verify.data);
  bool hashes = false;
  size_t size = mechKeyType(s.verify.mech, &hashes) == CKK_GOSTR3410_512 ? 128 : 64;
  // A null signature is allowed only with length 0, which then fails the length check.
  if (!sig && sigLen) return CKR_ARGUMENTS_BAD;
  Object* o = nullptr;
  if (findObject(s, t, s.verify.key, o) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
  PkeyPtr key;
  if (CK_RV rv = keyOf(*o, false, key)) return rv;
  Bytes dgst;
  if (CK_RV rv = signedDigest(s.verify.mech, data, dgst)) return rv;
  // The signature length is checked only after the data, so wrong-length data for a raw mechanism
  // reports CKR_DATA_LEN_RANGE first.
  if (sigLen != size) return CKR_SIGNATURE_LEN_RANGE;
  bool ok = verifyDigest(key.get(), dgst, Bytes(sig, sig + sigLen));
  clearErrors();
  return ok ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV finishDigest(Session& s, CK_BYTE_PTR out, CK_ULONG_PTR len) {
  if (!len) return CKR_ARGUMENTS_BAD;
  size_t size = s.digest.mech == CKM_GOSTR3411_12_512 ? 64 : 32;
  // As in finishSign, a null or short buffer leaves the digest active: a null buffer gets the size
  // and CKR_OK, a short one the size and CKR_BUFFER_TOO_SMALL.
  if (!out || *len < size) {
    bool small = out != nullptr;
    *len = size;
    return small ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  }
  s.digest.active = false;
  Bytes data, dgst;
  data.swap(s.digest.data);
  if (!digest(s.digest.mech == CKM_GOSTR3411_12_512, data.data(), data.size(), dgst))
    return CKR_FUNCTION_FAILED;
  return putOut(dgst, out, len);
}

// A null or empty part adds nothing.
void append(Bytes& to, CK_BYTE_PTR p, CK_ULONG n) {
  if (p && n) to.insert(to.end(), p, p + n);
}

// Only X.509 certificates are accepted; an absent type is allowed and then set. CKA_VALUE must be
// exactly one DER certificate with no trailing bytes: a missing value gives
// CKR_TEMPLATE_INCOMPLETE and an unparsable one CKR_ATTRIBUTE_VALUE_INVALID. Subject, issuer and
// serial number are filled from the certificate, but values the template already gives are kept.
CK_RV fillCertificate(Attrs& a) {
  if (attrUlong(a, CKA_CERTIFICATE_TYPE, CKC_X_509) != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  a[CKA_CERTIFICATE_TYPE] = ulongBytes(CKC_X_509);
  Bytes der = attrBytes(a, CKA_VALUE);
  const unsigned char* p = der.data();
  X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  clearErrors();
  if (!cert || p != der.data() + der.size()) {
    X509_free(cert);
    return der.empty() ? CKR_TEMPLATE_INCOMPLETE : CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // put frees buf and resets it to null each time, so the next i2d call allocates a fresh buffer.
  auto put = [&](CK_ATTRIBUTE_TYPE type, int n, unsigned char*& buf) {
    if (n > 0 && buf && !a.count(type)) a[type] = Bytes(buf, buf + n);
    OPENSSL_free(buf);
    buf = nullptr;
  };
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(cert), &buf);
  put(CKA_SUBJECT, n, buf);
  n = i2d_X509_NAME(X509_get_issuer_name(cert), &buf);
  put(CKA_ISSUER, n, buf);
  n = i2d_ASN1_INTEGER(X509_get_serialNumber(cert), &buf);
  put(CKA_SERIAL_NUMBER, n, buf);
  X509_free(cert);
  return CKR_OK;
}

CK_RV ulongCount(CK_ULONG* count) { return count ? CKR_OK : CKR_ARGUMENTS_BAD; }

// Starting discards any data left by an earlier operation of the same kind; it always gives CKR_OK
// so callers can return its result.
CK_RV start(Session::Operation& op, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
  op.mech = mech;
  op.key = key;
  op.data.clear();
  op.active = true;
  return CKR_OK;
}

CK_RV update(Session::Operation& op, CK_BYTE_PTR part, CK_ULONG len) {
  // Parts may only be added between an Init and the finishing call.
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!part && len) return CKR_ARGUMENTS_BAD;
  append(op.data, part, len);
  return CKR_OK;
}

// A single-part call: the data is added and the operation finished, except
// that a length query leaves the operation as it was before the call.
template <typename Finish>
CK_RV oneShot(Session::Operation& op, CK_BYTE_PTR data, CK_ULONG len, Finish finish) {
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!data && len) return CKR_ARGUMENTS_BAD;
  // The length is recorded before appending so that a finish which leaves the operation active can
  // be rolled back. Example: C_Sign with 32 bytes and a null signature buffer grows the data from
  // 0 to 32; finishSign reports 64 and stays active, so the data is cut back to 0 and the next
  // C_Sign starts clean.
  size_t before = op.data.size();
  append(op.data, data, len);
  CK_RV rv = finish();
  if (op.active) op.data.resize(before);
  return rv;
}

CK_FUNCTION_LIST* functionList() {
  // Built once. Every slot named in functions.inc gets its st_ function, and the rest stay null
  // from the memset. The version is 2.40.
  static CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l;
    memset(&l, 0, sizeof l);
    l.version.major = 2;
    l.version.minor = 40;
#define SOFTTOKEN_DECLARE(name, args) l.name = st_##name;
#include "functions.inc"
#undef SOFTTOKEN_DECLARE
    return l;
  }();
  return &list;
}

// Another process may have changed the token since it was read.
CK_RV reloadIfIdle(Module& m, Token& t) {
  // Token state is read again from storage only when the slot has no open session and nobody is
  // logged in, so storage is never re-read under an open session or a login.
  if (sessionCount(m, t.id, false) || t.login != -1) return CKR_OK;
  return loadToken(m, t);
}

}  // namespace

extern "C" {

// Accepts null args, args with no locking callbacks, or all four callbacks together with
// CKF_OS_LOCKING_OK. A partial set gives CKR_ARGUMENTS_BAD and callbacks without OS locking give
// CKR_CANT_LOCK. The callbacks are never stored; the module's own mutex does all locking.
CK_RV st_C_Initialize(CK_VOID_PTR args) {
  ENTRY("C_Initialize");
  if (m.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (args) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    bool any = a->CreateMutex || a->DestroyMutex || a->LockMutex || a->UnlockMutex;
    bool all = a->CreateMutex && a->DestroyMutex && a->LockMutex && a->UnlockMutex;
    if (any && !all) return CKR_ARGUMENTS_BAD;
    if (any && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  // Without the gost engine no token is loaded and the module stays uninitialised.
  if (!gostEngine()) return CKR_GENERAL_ERROR;
  if (CK_RV rv = loadTokens(m)) return rv;
  m.sessions.clear();
  // With the SOFTTOKEN_ALREADY_INITIALIZED knob the module is fully initialised even though the
  // call answers CKR_CRYPTOKI_ALREADY_INITIALIZED.
  m.initialized = true;
  // As if another user in the process had initialised the module first.
  return faultSet("SOFTTOKEN_ALREADY_INITIALIZED") ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
}

CK_RV st_C_Finalize(CK_VOID_PTR reserved) {
  ENTRY("C_Finalize");
  NEED_INIT;
  if (reserved) return CKR_ARGUMENTS_BAD;
  // Each token's login is wiped before the token list is dropped; a later C_Initialize loads the
  // tokens again.
  for (auto& [id, t] : m.tokens) forgetLogin(t);
  m.tokens.clear();
  m.sessions.clear();
  m.initialized = false;
  return CKR_OK;
}

CK_RV st_C_GetInfo(CK_INFO_PTR info) {
  ENTRY("C_GetInfo");
  NEED_INIT;
  if (!info) return CKR_ARGUMENTS_BAD;
  memset(info, 0, sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 40;
  pad(info->manufacturerID, sizeof info->manufacturerID, "Tandril");
  pad(info->libraryDescription, sizeof info->libraryDescription, "Tandril soft GOST token");
  info->libraryVersion.major = 1;
  return CKR_OK;
}

CK_RV st_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  // Works before C_Initialize and takes no lock; only the SOFTTOKEN_FAIL_GET_FUNCTION_LIST knob
  // makes it fail.
  traceCall("C_GetFunctionList");
  if (faultSet("SOFTTOKEN_FAIL_GET_FUNCTION_LIST")) return CKR_GENERAL_ERROR;
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = functionList();
  return CKR_OK;
}

CK_RV st_C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  ENTRY("C_GetSlotList");
  NEED_INIT;
  if (CK_RV rv = ulongCount(count)) return rv;
  std::vector<CK_SLOT_ID> ids;
  for (auto& [id, t] : m.tokens)
    if (!present || tokenPresent()) ids.push_back(id);
  if (!list) {
    *count = ids.size();
    return CKR_OK;
  }
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

CK_RV st_C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  ENTRY("C_GetSlotInfo");
  NEED_INIT;
  Token* t = nullptr;
  if (CK_RV rv = slotOf(m, id, t)) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  memset(info, 0, sizeof *info);
  pad(info->slotDescription, sizeof info->slotDescription, "Tandril soft token slot " + std::to_string(id));
  pad(info->manufacturerID, sizeof info->manufacturerID, "Tandril");
  // Slot info works without a token; only the token-present flag follows the knob.
  info->flags = CKF_REMOVABLE_DEVICE | (tokenPresent() ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion.major = 1;
  info->firmwareVersion.major = 1;
  return CKR_OK;
}

CK_RV st_C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  ENTRY("C_GetTokenInfo");
  NEED_INIT;
  Token* t = nullptr;
  if (CK_RV rv = slotOf(m, id, t)) return rv;
  if (!tokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!info) return CKR_ARGUMENTS_BAD;
  memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, t->label);
  pad(info->manufacturerID, sizeof info->manufacturerID, "Tandril");
  pad(info->model, sizeof info->model, "Soft GOST token");
  pad(info->serialNumber, sizeof info->serialNumber, t->serial);
  CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED;
  if (t->initialized) f |= CKF_TOKEN_INITIALIZED;
  if (t->userPinSet()) f |= CKF_USER_PIN_INITIALIZED;
  // For each PIN, any failure sets COUNT_LOW, one failure short of kMaxPinTries sets FINAL_TRY,
  // and kMaxPinTries failures set LOCKED, which C_Login and C_SetPIN then enforce. utcTime is left
  // blank.
  if (t->userFails) f |= CKF_USER_PIN_COUNT_LOW;
  if (t->userFails + 1 == kMaxPinTries) f |= CKF_USER_PIN_FINAL_TRY;
  if (t->userFails >= kMaxPinTries) f |= CKF_USER_PIN_LOCKED;
  if (t->soFails) f |= CKF_SO_PIN_COUNT_LOW;
  if (t->soFails + 1 == kMaxPinTries) f |= CKF_SO_PIN_FINAL_TRY;
  if (t->soFails >= kMaxPinTries) f |= CKF_SO_PIN_LOCKED;
  info->flags = f;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = sessionCount(m, id, false);
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = sessionCount(m, id, true);
  info->ulMaxPinLen = kMaxPinLen;
  info->ulMinPinLen = kMinPinLen;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion.major = 1;
  info->firmwareVersion.major = 1;
  memset(info->utcTime, ' ', sizeof info->utcTime);
  return CKR_OK;
}

CK_RV st_C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  ENTRY("C_GetMechanismList");
  NEED_INIT;
  Token* t = nullptr;
  if (CK_RV rv = slotOf(m, id, t)) return rv;
  if (!tokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (CK_RV rv = ulongCount(count)) return rv;
  // SOFTTOKEN_NO_MECHANISMS empties this list, and C_GetMechanismInfo then answers
  // CKR_MECHANISM_INVALID for every type.
  size_t n = faultSet("SOFTTOKEN_NO_MECHANISMS") ? 0 : sizeof kMechanisms / sizeof kMechanisms[0];
  if (!list) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < n; ++i) list[i] = kMechanisms[i].type;
  *count = n;
  return CKR_OK;
}

CK_RV st_C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  ENTRY("C_GetMechanismInfo");
  NEED_INIT;
  Token* t = nullptr;
  if (CK_RV rv = slotOf(m, id, t)) return rv;
  if (!tokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!faultSet("SOFTTOKEN_NO_MECHANISMS"))
    for (const MechInfo& mi : kMechanisms)
      if (mi.type == type) {
        info->ulMinKeySize = mi.minKey;
        info->ulMaxKeySize = mi.maxKey;
        info->flags = mi.flags;
        return CKR_OK;
      }
  return CKR_MECHANISM_INVALID;
}

CK_RV st_C_InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
  ENTRY("C_InitToken");
  NEED_INIT;
  Token* t = nullptr;
  if (CK_RV rv = slotOf(m, id, t)) return rv;
  if (!tokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!label || (!pin && pinLen)) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = checkPinLen(pinLen)) return rv;
  // Refused while any session is open on the slot, because initialisation wipes every token
  // object.
  if (sessionCount(m, id, false)) return CKR_SESSION_EXISTS;
  // Re-initialising an initialised token needs its current SO PIN; a wrong PIN counts against the
  // SO tries and is saved, even though the call fails.
  if (t->initialized) {
    if (t->soFails >= kMaxPinTries) return CKR_PIN_LOCKED;
    Bytes old;
    if (!unwrapMaster(t->soWrap, pin, pinLen, old)) {
      ++t->soFails;
      saveToken(*t);
      return CKR_PIN_INCORRECT;
    }
    OPENSSL_cleanse(old.data(), old.size());
  }
  // The token is rebuilt: login forgotten, token objects wiped, a fresh random 32-byte master key
  // wrapped under the new SO PIN, and the user PIN removed, so the user needs C_InitPIN before
  // logging in.
  forgetLogin(*t);
  wipeTokenObjects(*t);
  Bytes master = randomBytes(32);
  t->soWrap = wrapMaster(master, pin, pinLen);
  OPENSSL_cleanse(master.data(), master.size());
  t->userWrap.clear();
  t->soFails = t->userFails = 0;
  // The label is the fixed 32-byte field PKCS#11 passes, copied whole with its blank padding.
  t->label.assign(reinterpret_cast<const char*>(label), 32);
  t->initialized = true;
  return saveToken(*t);
}

CK_RV st_C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  ENTRY("C_InitPIN");
  SESSION(h);
  // Only the SO in a read-write session may do this. It wraps the master key that the SO login
  // unwrapped under the new user PIN, replacing any earlier user PIN and clearing its failure
  // count.
  if (t->login != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
  if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  if (!pin && pinLen) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = checkPinLen(pinLen)) return rv;
  t->userWrap = wrapMaster(t->master, pin, pinLen);
  t->userFails = 0;
  return saveToken(*t);
}

CK_RV st_C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                  CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
  ENTRY("C_SetPIN");
  SESSION(h);
  if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  if ((!oldPin && oldLen) || (!newPin && newLen)) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = checkPinLen(newLen)) return rv;
  // Whoever is logged in changes their own PIN: the SO PIN when the SO is logged in, otherwise the
  // user PIN, checked against oldPin even when nobody is logged in. The same master key is wrapped
  // again, so stored objects stay readable.
  bool so = t->login == CKU_SO;
  Bytes& wrap = so ? t->soWrap : t->userWrap;
  unsigned& fails = so ? t->soFails : t->userFails;
  if (wrap.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
  if (fails >= kMaxPinTries) return CKR_PIN_LOCKED;
  Bytes master;
  if (!unwrapMaster(wrap, oldPin, oldLen, master)) {
    ++fails;
    saveToken(*t);
    return CKR_PIN_INCORRECT;
  }
  wrap = wrapMaster(master, newPin, newLen);
  OPENSSL_cleanse(master.data(), master.size());
  fails = 0;
  return saveToken(*t);
}

CK_RV st_C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  ENTRY("C_OpenSession");
  NEED_INIT;
  Token* t = nullptr;
  if (CK_RV rv = slotOf(m, id, t)) return rv;
  if (!tokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!out) return CKR_ARGUMENTS_BAD;
  // Only serial sessions are allowed, and a read-only session is refused while the SO is logged
  // in. The token is read again before a session opens on an idle slot, and of the flags only the
  // serial and read-write bits are kept.
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (t->login == CKU_SO && !(flags & CKF_RW_SESSION)) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  if (CK_RV rv = reloadIfIdle(m, *t)) return rv;
  Session s;
  s.handle = m.nextSession++;
  s.slot = id;
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  m.sessions[s.handle] = s;
  *out = s.handle;
  return CKR_OK;
}

// Drops the objects this session created, then the session. When it was the slot's last session,
// the login and the private objects go too, since the login belongs to the token rather than to
// one session.
static void closeSession(Module& m, CK_SESSION_HANDLE h) {
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return;
  Token& t = m.tokens[it->second.slot];
  for (auto o = t.objects.begin(); o != t.objects.end();)
    o = (!o->second.onToken && o->second.session == h) ? t.objects.erase(o) : std::next(o);
  CK_SLOT_ID slot = it->second.slot;
  m.sessions.erase(it);
  if (!sessionCount(m, slot, false)) forgetLogin(t);
}

CK_RV st_C_CloseSession(CK_SESSION_HANDLE h) {
  ENTRY("C_CloseSession");
  SESSION(h);
  closeSession(m, h);
  return CKR_OK;
}

CK_RV st_C_CloseAllSessions(CK_SLOT_ID id) {
  ENTRY("C_CloseAllSessions");
  NEED_INIT;
  Token* t = nullptr;
  if (CK_RV rv = slotOf(m, id, t)) return rv;
  // Handles are gathered first because closeSession erases entries from m.sessions, which would
  // break a loop over that map.
  std::vector<CK_SESSION_HANDLE> hs;
  for (auto& [h, s] : m.sessions)
    if (s.slot == id) hs.push_back(h);
  for (CK_SESSION_HANDLE h : hs) closeSession(m, h);
  return CKR_OK;
}

CK_RV st_C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  ENTRY("C_GetSessionInfo");
  SESSION(h);
  if (!info) return CKR_ARGUMENTS_BAD;
  bool rw = s->flags & CKF_RW_SESSION;
  info->slotID = s->slot;
  info->flags = s->flags;
  info->ulDeviceError = 0;
  // The state combines the token-wide login with this session's read-write flag; an SO login is
  // always read-write.
  if (t->login == CKU_SO) info->state = CKS_RW_SO_FUNCTIONS;
  else if (t->login == CKU_USER) info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  else info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}

CK_RV st_C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  ENTRY("C_Login");
  SESSION(h);
  if (const char* v = getenv("SOFTTOKEN_FAIL_LOGIN"); v && *v && strcmp(v, "0") != 0) {
    char* end = nullptr;
    // strtoul with base 0 reads decimal, hex or octal. Example: "0x30" answers CK_RV 0x30, while
    // "abc" or "1" answers CKR_DEVICE_ERROR.
    unsigned long rv = strtoul(v, &end, 0);
    // "1" just switches the knob on; other values name the CK_RV to answer.
    return (*end || rv <= 1) ? CKR_DEVICE_ERROR : rv;
  }
  if (!pin && pinLen) return CKR_ARGUMENTS_BAD;
  // Context-specific login works only while the user is logged in and is checked against the user
  // PIN; on success the existing login state is kept as it was.
  if (user == CKU_CONTEXT_SPECIFIC) {
    if (t->login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    user = CKU_USER;
  } else if (user != CKU_SO && user != CKU_USER) {
    return CKR_USER_TYPE_INVALID;
  } else if (t->login == static_cast<long>(user)) {
    return CKR_USER_ALREADY_LOGGED_IN;
  } else if (t->login != -1) {
    return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  }
  if (!t->initialized) return CKR_USER_PIN_NOT_INITIALIZED;
  // An SO login is refused while any read-only session is open on the slot.
  if (user == CKU_SO)
    for (auto& [sh, other] : m.sessions)
      if (other.slot == s->slot && !(other.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY_EXISTS;
  Bytes& wrap = user == CKU_SO ? t->soWrap : t->userWrap;
  unsigned& fails = user == CKU_SO ? t->soFails : t->userFails;
  if (wrap.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
  if (fails >= kMaxPinTries) return CKR_PIN_LOCKED;
  Bytes master;
  // A wrong PIN raises the failure count and saves it; a correct one after earlier failures resets
  // the count to 0 and saves.
  if (!unwrapMaster(wrap, pin, pinLen, master)) {
    ++fails;
    saveToken(*t);
    return CKR_PIN_INCORRECT;
  }
  if (fails) {
    fails = 0;
    saveToken(*t);
  }
  if (t->login == CKU_USER) {  // context-specific re-authentication
    OPENSSL_cleanse(master.data(), master.size());
    return CKR_OK;
  }
  // The unwrapped master key stays in the token until logout; a user login then loads the private
  // token objects, which need that key.
  t->master = std::move(master);
  t->login = static_cast<long>(user);
  if (user == CKU_USER) return loadPrivateObjects(m, *t);
  return CKR_OK;
}

CK_RV st_C_Logout(CK_SESSION_HANDLE h) {
  ENTRY("C_Logout");
  SESSION(h);
  if (t->login == -1) return CKR_USER_NOT_LOGGED_IN;
  // Sign, verify and find operations end in every session of the slot, since forgetLogin drops
  // private objects they may refer to; digest operations are left alone.
  for (auto& [sh, other] : m.sessions)
    if (other.slot == s->slot) other.sign.active = other.verify.active = other.finding = false;
  forgetLogin(*t);
  return CKR_OK;
}

CK_RV st_C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  ENTRY("C_CreateObject");
  SESSION(h);
  if (!out) return CKR_ARGUMENTS_BAD;
  Object o;
  if (CK_RV rv = readTemplate(tmpl, n, o.attrs)) return rv;
  // CKA_PRIVATE defaults to true only for private keys; CKA_TOKEN defaults to false and
  // CKA_MODIFIABLE to true.
  CK_ULONG cls = attrUlong(o.attrs, CKA_CLASS, ~0UL);
  if (cls == ~0UL) return CKR_TEMPLATE_INCOMPLETE;
  if (!o.attrs.count(CKA_PRIVATE)) o.attrs[CKA_PRIVATE] = boolBytes(cls == CKO_PRIVATE_KEY);
  if (!o.attrs.count(CKA_TOKEN)) o.attrs[CKA_TOKEN] = boolBytes(false);
  if (!o.attrs.count(CKA_MODIFIABLE)) o.attrs[CKA_MODIFIABLE] = boolBytes(true);
  switch (cls) {
    case CKO_CERTIFICATE:
      if (CK_RV rv = fillCertificate(o.attrs)) return rv;
      break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
      PkeyPtr key;
      // A key is checked by rebuilding it: a bad value gives CKR_ATTRIBUTE_VALUE_INVALID and every
      // other key error gives CKR_TEMPLATE_INCONSISTENT. Imported keys are marked not local, and
      // private keys default to sensitive and not extractable.
      if (CK_RV rv = keyOf(o, cls == CKO_PRIVATE_KEY, key))
        return rv == CKR_KEY_HANDLE_INVALID ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCONSISTENT;
      o.attrs[CKA_LOCAL] = boolBytes(false);
      if (cls == CKO_PRIVATE_KEY) {
        if (!o.attrs.count(CKA_SENSITIVE)) o.attrs[CKA_SENSITIVE] = boolBytes(true);
        if (!o.attrs.count(CKA_EXTRACTABLE)) o.attrs[CKA_EXTRACTABLE] = boolBytes(false);
      }
      break;
    }
    case CKO_DATA:
      break;
    default:
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Permissions are checked after the defaults are filled in, so an unstated CKA_PRIVATE on a
  // private key still needs a user login.
  if (CK_RV rv = mayWrite(*s, *t, attrBool(o.attrs, CKA_TOKEN, false), attrBool(o.attrs, CKA_PRIVATE, false)))
    return rv;
  return storeNew(m, *s, *t, std::move(o), out);
}

CK_RV st_C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  ENTRY("C_CopyObject");
  SESSION(h);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV st_C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
  ENTRY("C_DestroyObject");
  SESSION(h);
  Object* o = nullptr;
  if (CK_RV rv = findObject(*s, *t, obj, o)) return rv;
  if (CK_RV rv = mayWrite(*s, *t, o->onToken, o->isPrivate)) return rv;
  // A token object is removed from storage before its handle is dropped.
  removeObject(*t, *o);
  t->objects.erase(obj);
  return CKR_OK;
}

CK_RV st_C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ULONG_PTR size) {
  ENTRY("C_GetObjectSize");
  SESSION(h);
  Object* o = nullptr;
  if (CK_RV rv = findObject(*s, *t, obj, o)) return rv;
  if (!size) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  // The size is an estimate: each attribute's value length plus 16 bytes.
  for (auto& [type, v] : o->attrs) n += v.size() + 16;
  *size = n;
  return CKR_OK;
}

CK_RV st_C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  ENTRY("C_GetAttributeValue");
  SESSION(h);
  Object* o = nullptr;
  if (CK_RV rv = findObject(*s, *t, obj, o)) return rv;
  if (n && !tmpl) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  // The whole template is processed, each entry on its own. A sensitive attribute always sets
  // CKR_ATTRIBUTE_SENSITIVE, while other errors are recorded only while the result is still
  // CKR_OK. Example: a sensitive CKA_VALUE plus an unknown type answers CKR_ATTRIBUTE_SENSITIVE,
  // with both lengths set to CK_UNAVAILABLE_INFORMATION.
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    auto it = o->attrs.find(a.type);
    if (isSensitive(*o, a.type)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_SENSITIVE;
    } else if (it == o->attrs.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (result == CKR_OK) result = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!a.pValue) {
      a.ulValueLen = it->second.size();
    } else if (a.ulValueLen < it->second.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!it->second.empty()) memcpy(a.pValue, it->second.data(), it->second.size());
      a.ulValueLen = it->second.size();
    }
  }
  return result;
}

CK_RV st_C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  ENTRY("C_SetAttributeValue");
  SESSION(h);
  Object* o = nullptr;
  if (CK_RV rv = findObject(*s, *t, obj, o)) return rv;
  if (CK_RV rv = mayWrite(*s, *t, o->onToken, o->isPrivate)) return rv;
  if (!attrBool(o->attrs, CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
  Attrs changes;
  if (CK_RV rv = readTemplate(tmpl, n, changes)) return rv;
  // Every change is validated before any is applied, so a rejected template changes nothing. A
  // token object is saved, and its old attributes are restored in memory if saving fails.
  for (auto& [type, v] : changes) {
    switch (type) {
      case CKA_CLASS: case CKA_KEY_TYPE: case CKA_VALUE: case CKA_TOKEN: case CKA_PRIVATE:
      case CKA_GOSTR3410_PARAMS: case CKA_GOSTR3411_PARAMS: case CKA_LOCAL: case CKA_CERTIFICATE_TYPE:
        return CKR_ATTRIBUTE_READ_ONLY;
      case CKA_SENSITIVE:
        // Sensitive may be set but never cleared once true, and extractable may be cleared but
        // never set once false. readTemplate ensures these values are one byte, so reading v[0] is
        // safe.
        if (attrBool(o->attrs, CKA_SENSITIVE, false) && !v[0]) return CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_EXTRACTABLE:
        if (!attrBool(o->attrs, CKA_EXTRACTABLE, true) && v[0]) return CKR_ATTRIBUTE_READ_ONLY;
        break;
      default:
        break;
    }
  }
  Attrs before = o->attrs;
  for (auto& [type, v] : changes) o->attrs[type] = v;
  if (o->onToken) {
    if (CK_RV rv = saveObject(*t, *o)) {
      o->attrs = before;
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV st_C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  ENTRY("C_FindObjectsInit");
  SESSION(h);
  if (s->finding) return CKR_OPERATION_ACTIVE;
  if (n && !tmpl) return CKR_ARGUMENTS_BAD;
  s->found.clear();
  s->foundPos = 0;
  // Matches are collected once, here, into found, so objects created later are not returned. An
  // attribute matches only on exact length and bytes, a template entry naming a sensitive
  // attribute excludes the object, and an empty template matches every visible object.
  for (auto& [oh, o] : t->objects) {
    if (!visible(*t, o)) continue;
    bool match = true;
    for (CK_ULONG i = 0; i < n && match; ++i) {
      if (isSensitive(o, tmpl[i].type)) {
        match = false;
        break;
      }
      auto it = o.attrs.find(tmpl[i].type);
      const uint8_t* p = static_cast<const uint8_t*>(tmpl[i].pValue);
      match = it != o.attrs.end() && it->second.size() == tmpl[i].ulValueLen &&
              (tmpl[i].ulValueLen == 0 || memcmp(it->second.data(), p, tmpl[i].ulValueLen) == 0);
    }
    if (match) s->found.push_back(oh);
  }
  s->finding = true;
  return CKR_OK;
}

CK_RV st_C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  ENTRY("C_FindObjects");
  SESSION(h);
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
  // Hands out up to max handles from the saved list, continuing where the last call stopped; count
  // is 0 once the list is used up.
  CK_ULONG k = 0;
  while (k < max && s->foundPos < s->found.size()) out[k++] = s->found[s->foundPos++];
  *count = k;
  return CKR_OK;
}

CK_RV st_C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  ENTRY("C_FindObjectsFinal");
  SESSION(h);
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  s->finding = false;
  s->found.clear();
  return CKR_OK;
}

// The session is still checked, so an invalid handle reports its own error before
// CKR_FUNCTION_NOT_SUPPORTED.
#define UNSUPPORTED_SESSION_FN(name, ...)                    \
  CK_RV st_##name(CK_SESSION_HANDLE h, __VA_ARGS__) {        \
    ENTRY(#name);                                            \
    SESSION(h);                                              \
    return CKR_FUNCTION_NOT_SUPPORTED;                       \
  }

UNSUPPORTED_SESSION_FN(C_GetOperationState, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_SetOperationState, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
UNSUPPORTED_SESSION_FN(C_Encrypt, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_EncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_EncryptFinal, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_Decrypt, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_DecryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_DecryptFinal, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_DigestKey, CK_OBJECT_HANDLE)
UNSUPPORTED_SESSION_FN(C_SignRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_VerifyRecover, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_DigestEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_DecryptDigestUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_SignEncryptUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_DecryptVerifyUpdate, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
UNSUPPORTED_SESSION_FN(C_WrapKey, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)

#define NO_MECHANISM_FN(name, ...)                           \
  CK_RV st_##name(CK_SESSION_HANDLE h, __VA_ARGS__) {        \
    ENTRY(#name);                                            \
    SESSION(h);                                              \
    return CKR_MECHANISM_INVALID;                            \
  }

NO_MECHANISM_FN(C_EncryptInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NO_MECHANISM_FN(C_DecryptInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NO_MECHANISM_FN(C_SignRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NO_MECHANISM_FN(C_VerifyRecoverInit, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
NO_MECHANISM_FN(C_GenerateKey, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
NO_MECHANISM_FN(C_UnwrapKey, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
NO_MECHANISM_FN(C_DeriveKey, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)

CK_RV st_C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
  ENTRY("C_DigestInit");
  SESSION(h);
  if (!mech) return CKR_ARGUMENTS_BAD;
  if (s->digest.active) return CKR_OPERATION_ACTIVE;
  // Only the two Streebog mechanisms are accepted, without a parameter; a digest has no key, so
  // the key handle is 0.
  if (mech->mechanism != CKM_GOSTR3411_12_256 && mech->mechanism != CKM_GOSTR3411_12_512)
    return CKR_MECHANISM_INVALID;
  if (mech->pParameter || mech->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  return start(s->digest, mech->mechanism, 0);
}

CK_RV st_C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  ENTRY("C_Digest");
  SESSION(h);
  return oneShot(s->digest, data, len, [&] { return finishDigest(*s, out, outLen); });
}

CK_RV st_C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
  ENTRY("C_DigestUpdate");
  SESSION(h);
  return update(s->digest, part, len);
}

CK_RV st_C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  ENTRY("C_DigestFinal");
  SESSION(h);
  if (!s->digest.active) return CKR_OPERATION_NOT_INITIALIZED;
  return finishDigest(*s, out, outLen);
}

CK_RV st_C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  ENTRY("C_SignInit");
  SESSION(h);
  // The active check comes first, so a running sign operation is never replaced by a new one.
  if (s->sign.active) return CKR_OPERATION_ACTIVE;
  if (CK_RV rv = startKeyOp(*s, *t, mech, key, CKA_SIGN, true)) return rv;
  return start(s->sign, mech->mechanism, key);
}

CK_RV st_C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  ENTRY("C_Sign");
  SESSION(h);
  return oneShot(s->sign, data, len, [&] { return finishSign(*s, *t, sig, sigLen); });
}

CK_RV st_C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
  ENTRY("C_SignUpdate");
  SESSION(h);
  return update(s->sign, part, len);
}

CK_RV st_C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  ENTRY("C_SignFinal");
  SESSION(h);
  if (!s->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
  return finishSign(*s, *t, sig, sigLen);
}

CK_RV st_C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  ENTRY("C_VerifyInit");
  SESSION(h);
  if (s->verify.active) return CKR_OPERATION_ACTIVE;
  if (CK_RV rv = startKeyOp(*s, *t, mech, key, CKA_VERIFY, false)) return rv;
  return start(s->verify, mech->mechanism, key);
}

CK_RV st_C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  ENTRY("C_Verify");
  SESSION(h);
  return oneShot(s->verify, data, len, [&] { return finishVerify(*s, *t, sig, sigLen); });
}

CK_RV st_C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
  ENTRY("C_VerifyUpdate");
  SESSION(h);
  return update(s->verify, part, len);
}

CK_RV st_C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  ENTRY("C_VerifyFinal");
  SESSION(h);
  if (!s->verify.active) return CKR_OPERATION_NOT_INITIALIZED;
  return finishVerify(*s, *t, sig, sigLen);
}

CK_RV st_C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTmpl,
                           CK_ULONG pubN, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privN,
                           CK_OBJECT_HANDLE_PTR pubOut, CK_OBJECT_HANDLE_PTR privOut) {
  ENTRY("C_GenerateKeyPair");
  SESSION(h);
  // Either template may leave out class and key type, but any given value must match the
  // mechanism. Defaults are filled on both keys, and the private key is always sensitive and not
  // extractable, whatever the template says.
  if (!mech || !pubOut || !privOut) return CKR_ARGUMENTS_BAD;
  bool is512;
  if (mech->mechanism == CKM_GOSTR3410_KEY_PAIR_GEN) is512 = false;
  else if (mech->mechanism == CKM_GOSTR3410_512_KEY_PAIR_GEN) is512 = true;
  else return CKR_MECHANISM_INVALID;
  if (mech->pParameter || mech->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  Object pub, priv;
  if (CK_RV rv = readTemplate(pubTmpl, pubN, pub.attrs)) return rv;
  if (CK_RV rv = readTemplate(privTmpl, privN, priv.attrs)) return rv;
  CK_KEY_TYPE type = is512 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
  if (attrUlong(pub.attrs, CKA_CLASS, CKO_PUBLIC_KEY) != CKO_PUBLIC_KEY ||
      attrUlong(priv.attrs, CKA_CLASS, CKO_PRIVATE_KEY) != CKO_PRIVATE_KEY ||
      attrUlong(pub.attrs, CKA_KEY_TYPE, type) != type || attrUlong(priv.attrs, CKA_KEY_TYPE, type) != type)
    return CKR_TEMPLATE_INCONSISTENT;
  // Either template may name the parameter sets; when both do they must agree.
  Bytes params[2];
  CK_ATTRIBUTE_TYPE which[2] = {CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS};
  for (int i = 0; i < 2; ++i) {
    Bytes a = attrBytes(pub.attrs, which[i]), b = attrBytes(priv.attrs, which[i]);
    if (!a.empty() && !b.empty() && a != b) return CKR_TEMPLATE_INCONSISTENT;
    params[i] = a.empty() ? b : a;
  }
  KeyParams p;
  if (!keyParams(is512, params[0], params[1], p)) return CKR_DOMAIN_PARAMS_INVALID;
  for (Object* o : {&pub, &priv}) {
    o->attrs[CKA_KEY_TYPE] = ulongBytes(type);
    o->attrs[CKA_GOSTR3410_PARAMS] = p.paramOid;
    o->attrs[CKA_GOSTR3411_PARAMS] = p.hashOid;
    o->attrs[CKA_LOCAL] = boolBytes(true);
    o->attrs[CKA_KEY_GEN_MECHANISM] = ulongBytes(mech->mechanism);
    if (!o->attrs.count(CKA_TOKEN)) o->attrs[CKA_TOKEN] = boolBytes(false);
    if (!o->attrs.count(CKA_MODIFIABLE)) o->attrs[CKA_MODIFIABLE] = boolBytes(true);
    if (!o->attrs.count(CKA_ID)) o->attrs[CKA_ID] = Bytes();
    if (!o->attrs.count(CKA_LABEL)) o->attrs[CKA_LABEL] = Bytes();
    if (!o->attrs.count(CKA_DERIVE)) o->attrs[CKA_DERIVE] = boolBytes(false);
  }
  pub.attrs[CKA_CLASS] = ulongBytes(CKO_PUBLIC_KEY);
  priv.attrs[CKA_CLASS] = ulongBytes(CKO_PRIVATE_KEY);
  if (!pub.attrs.count(CKA_PRIVATE)) pub.attrs[CKA_PRIVATE] = boolBytes(false);
  if (!pub.attrs.count(CKA_VERIFY)) pub.attrs[CKA_VERIFY] = boolBytes(true);
  for (CK_ATTRIBUTE_TYPE a : {CKA_ENCRYPT, CKA_WRAP})
    if (!pub.attrs.count(a)) pub.attrs[a] = boolBytes(false);
  for (CK_ATTRIBUTE_TYPE a : {CKA_DECRYPT, CKA_UNWRAP, CKA_ALWAYS_AUTHENTICATE})
    if (!priv.attrs.count(a)) priv.attrs[a] = boolBytes(false);
  if (!priv.attrs.count(CKA_PRIVATE)) priv.attrs[CKA_PRIVATE] = boolBytes(true);
  if (!priv.attrs.count(CKA_SIGN)) priv.attrs[CKA_SIGN] = boolBytes(true);
  // Keys made here never leave the token in the clear.
  priv.attrs[CKA_SENSITIVE] = boolBytes(true);
  priv.attrs[CKA_EXTRACTABLE] = boolBytes(false);
  priv.attrs[CKA_ALWAYS_SENSITIVE] = boolBytes(true);
  priv.attrs[CKA_NEVER_EXTRACTABLE] = boolBytes(true);
  // Permissions are checked for both keys before any key is generated, so a refused template costs
  // no key generation.
  for (Object* o : {&pub, &priv})
    if (CK_RV rv = mayWrite(*s, *t, attrBool(o->attrs, CKA_TOKEN, false), attrBool(o->attrs, CKA_PRIVATE, false)))
      return rv;
  PkeyPtr key = generateKey(p);
  clearErrors();
  if (!key) return CKR_FUNCTION_FAILED;
  pub.attrs[CKA_VALUE] = publicValue(key.get());
  priv.attrs[CKA_VALUE] = privateValue(key.get());
  if (pub.attrs[CKA_VALUE].empty() || priv.attrs[CKA_VALUE].empty()) return CKR_FUNCTION_FAILED;
  // The public key is stored first; if storing the private key fails, the public key is removed
  // again so no half pair remains.
  if (CK_RV rv = storeNew(m, *s, *t, std::move(pub), pubOut)) return rv;
  if (CK_RV rv = storeNew(m, *s, *t, std::move(priv), privOut)) {
    removeObject(*t, t->objects[*pubOut]);
    t->objects.erase(*pubOut);
    return rv;
  }
  return CKR_OK;
}

CK_RV st_C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
  ENTRY("C_SeedRandom");
  SESSION(h);
  if (!seed && len) return CKR_ARGUMENTS_BAD;
  // Mixes the seed into OpenSSL's random generator; a zero length does nothing.
  if (len) RAND_seed(seed, static_cast<int>(len));
  return CKR_OK;
}

CK_RV st_C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
  ENTRY("C_GenerateRandom");
  SESSION(h);
  if (!out && len) return CKR_ARGUMENTS_BAD;
  if (len && RAND_bytes(out, static_cast<int>(len)) != 1) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV st_C_GetFunctionStatus(CK_SESSION_HANDLE h) {
  ENTRY("C_GetFunctionStatus");
  SESSION(h);
  // Both calls only check the session; function calls here never run in parallel.
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV st_C_CancelFunction(CK_SESSION_HANDLE h) {
  ENTRY("C_CancelFunction");
  SESSION(h);
  return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV st_C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  ENTRY("C_WaitForSlotEvent");
  NEED_INIT;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Gives a logged-in user the CKA_VALUE of a private key, ignoring CKA_SENSITIVE and
// CKA_EXTRACTABLE, which C_GetAttributeValue enforces. It uses putOut's two-step length protocol
// and wipes the local copy afterwards.
CK_RV st_private_value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_BYTE_PTR value, CK_ULONG_PTR len) {
  ENTRY("softtoken_private_value");
  SESSION(h);
  if (t->login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  Object* o = nullptr;
  if (findObject(*s, *t, key, o) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
  if (attrUlong(o->attrs, CKA_CLASS, ~0UL) != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  Bytes v = attrBytes(o->attrs, CKA_VALUE);
  CK_RV rv = putOut(v, value, len);
  OPENSSL_cleanse(v.data(), v.size());
  return rv;
}

}  // extern "C"
