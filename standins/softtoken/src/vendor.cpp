// Vendor functions: certificate requests, CAdES-BES signing, message parsing
// and verification, certificate descriptions, and the module buffers they
// hand out.
#include "module.h"

#include "token.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <set>

using namespace softtoken;

namespace {

// Registry of every pointer handed to callers, so that FreeBuffer frees only pointers issued here.
// It has its own mutex because FreeBuffer does not take the module lock.
struct Buffers {
  std::mutex lock;
  std::set<void*> live;
};

Buffers& buffers() {
  // Heap-allocated and never deleted, so the registry remains usable even during static
  // destruction.
  static Buffers* b = new Buffers;
  return *b;
}

// A module buffer holding `n` bytes, released only by the free-buffer function.
uint8_t* newBuffer(size_t n) {
  // At least one byte is allocated, so a zero-length result still gets a distinct, registered,
  // freeable pointer.
  void* p = malloc(n ? n : 1);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(buffers().lock);
  buffers().live.insert(p);
  return static_cast<uint8_t*>(p);
}

// Copies v into a new registered buffer and sets out and len only on success; the caller later
// releases it with FreeBuffer.
CK_RV handOut(const Bytes& v, CK_BYTE_PTR* out, CK_ULONG_PTR len) {
  uint8_t* p = newBuffer(v.size());
  if (!p) return CKR_HOST_MEMORY;
  if (!v.empty()) memcpy(p, v.data(), v.size());
  *out = p;
  *len = v.size();
  return CKR_OK;
}

// Adapts an OpenSSL free function into a unique_ptr deleter.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// Null or empty input gives null, and so does DER with trailing bytes after the certificate.
X509Ptr parseCert(const uint8_t* der, size_t len) {
  if (!der || !len) return nullptr;
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
  if (cert && p != der + len) cert.reset();
  return cert;
}

// Accepts only SignedData; any other content type is reset to null.
CmsPtr parseCms(const uint8_t* der, size_t len) {
  if (!der || !len) return nullptr;
  const unsigned char* p = der;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len)));
  if (cms && OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) cms.reset();
  return cms;
}

// Returns empty when encoding fails.
Bytes cmsDer(CMS_ContentInfo* cms) {
  unsigned char* buf = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &buf);
  Bytes out;
  if (n > 0) out.assign(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// The certificate object behind a handle, as OpenSSL reads it.
CK_RV certOf(Session& s, Token& t, CK_OBJECT_HANDLE h, X509Ptr& cert) {
  // The handle must name a visible object whose CKA_CLASS is a certificate; a missing class
  // defaults to ~0, which never matches. A CKA_VALUE that does not parse gives
  // CKR_ATTRIBUTE_VALUE_INVALID.
  Object* o = nullptr;
  if (findObject(s, t, h, o) != CKR_OK) return CKR_OBJECT_HANDLE_INVALID;
  if (attrUlong(o->attrs, CKA_CLASS, ~0UL) != CKO_CERTIFICATE) return CKR_OBJECT_HANDLE_INVALID;
  Bytes der = attrBytes(o->attrs, CKA_VALUE);
  cert = parseCert(der.data(), der.size());
  return cert ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV privateKeyOf(Session& s, Token& t, CK_OBJECT_HANDLE h, PkeyPtr& key, KeyParams* p = nullptr) {
  Object* o = nullptr;
  // Only a user login qualifies; an SO session is refused. CKA_SIGN counts as true when absent.
  if (t.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
  if (findObject(s, t, h, o) != CKR_OK) return CKR_KEY_HANDLE_INVALID;
  if (attrUlong(o->attrs, CKA_CLASS, ~0UL) != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  if (!attrBool(o->attrs, CKA_SIGN, true)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return keyOf(*o, true, key, p);
}

// Null becomes an empty string; otherwise the pointer is read up to its NUL.
std::string text(CK_CHAR_PTR p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

// Upper-case escape, e.g. 0x0A becomes "\0A".
void appendHex(std::string& out, uint8_t b) {
  static const char* d = "0123456789ABCDEF";
  out += '\\';
  out += d[b >> 4];
  out += d[b & 15];
}

// A value as one line of the description: printable ASCII as it is, every
// other byte (and the escape character itself) as \XX.
std::string escaped(const unsigned char* p, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] >= 0x7F || p[i] == '\\') appendHex(out, p[i]);
    else out += static_cast<char>(p[i]);
  }
  return out;
}

// One line per name entry, in certificate order: indent, short name (or dotted OID when none
// exists), '=', then the escaped UTF-8 value. A failed conversion leaves the value empty, as in "
// CN=".
std::string nameLines(X509_NAME* name, const char* indent) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    char oid[128];
    const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    if (!sn) {
      OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
      sn = oid;
    }
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    out += indent;
    out += sn;
    out += '=';
    if (n > 0) out += escaped(utf8, n);
    out += '\n';
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace

extern "C" {

CK_RV st_C_EX_FreeBuffer(CK_BYTE_PTR buffer) {
  traceCall("freeBuffer");
  // Null is a no-op. A pointer not in the registry, including one already freed, returns
  // CKR_ARGUMENTS_BAD and is not freed.
  if (!buffer) return CKR_OK;
  std::lock_guard<std::mutex> g(buffers().lock);
  if (!buffers().live.erase(buffer)) return CKR_ARGUMENTS_BAD;
  free(buffer);
  return CKR_OK;
}

CK_RV st_C_EX_PKCS7Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*,
                        CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG) {
  traceCall("pkcs7Sign");
  // This entry always reports the function as unsupported.
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV st_C_EX_CreateCSR(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE pubH, CK_CHAR_PTR* subject,
                        CK_ULONG subjectCount, CK_BYTE_PTR* out, CK_ULONG_PTR outLen,
                        CK_OBJECT_HANDLE privH, CK_CHAR_PTR* attrs, CK_ULONG attrCount,
                        CK_CHAR_PTR* exts, CK_ULONG extCount) {
  traceCall("createCSR");
  std::lock_guard<std::recursive_mutex> guard(module().lock);
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = sessionToken(h, s, t)) return rv;
  if (!out || !outLen || (subjectCount && !subject) || (attrCount && !attrs) || (extCount && !exts))
    return CKR_ARGUMENTS_BAD;
  // Subject, attributes and extensions are flat name/value arrays, so every count must be even;
  // e.g. count 4 with {"CN", "x", "O", "y"} gives two entries.
  if (subjectCount % 2 || attrCount % 2 || extCount % 2) return CKR_ARGUMENTS_BAD;
  PkeyPtr priv, pub;
  KeyParams p;
  // The private key is checked first (login, class, CKA_SIGN). The public key object must then be
  // CKO_PUBLIC_KEY and equal to the private key's public part.
  if (CK_RV rv = privateKeyOf(*s, *t, privH, priv, &p)) return rv;
  Object* po = nullptr;
  if (findObject(*s, *t, pubH, po) != CKR_OK || attrUlong(po->attrs, CKA_CLASS, ~0UL) != CKO_PUBLIC_KEY)
    return CKR_KEY_HANDLE_INVALID;
  if (CK_RV rv = keyOf(*po, false, pub)) return rv;
  if (EVP_PKEY_eq(pub.get(), priv.get()) != 1) {
    clearErrors();
    return CKR_KEY_HANDLE_INVALID;
  }
  ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  CK_RV rv = CKR_OK;
  // Each loop also stops on the first failure so far, leaving rv as the first error.
  for (CK_ULONG i = 0; i < subjectCount && rv == CKR_OK; i += 2) {
    std::string v = text(subject[i + 1]);
    if (!X509_NAME_add_entry_by_txt(name, text(subject[i]).c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0))
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  for (CK_ULONG i = 0; i < attrCount && rv == CKR_OK; i += 2) {
    std::string v = text(attrs[i + 1]);
    if (!X509_REQ_add1_attr_by_txt(req.get(), text(attrs[i]).c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(v.c_str()), -1))
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  STACK_OF(X509_EXTENSION)* list = sk_X509_EXTENSION_new_null();
  X509V3_CTX ctx;
  // Extensions are built without a config database, with the request as the subject context; each
  // name/value pair goes through X509V3_EXT_nconf.
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
  for (CK_ULONG i = 0; i < extCount && rv == CKR_OK; i += 2) {
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, text(exts[i]).c_str(), text(exts[i + 1]).c_str());
    if (!ext) rv = CKR_ATTRIBUTE_VALUE_INVALID;
    else sk_X509_EXTENSION_push(list, ext);
  }
  // The extension attribute is added only when at least one extension was given.
  if (rv == CKR_OK && sk_X509_EXTENSION_num(list) > 0 && !X509_REQ_add_extensions(req.get(), list))
    rv = CKR_FUNCTION_FAILED;
  // Freed on every path, together with each extension it holds.
  sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
  if (rv == CKR_OK) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    // Signed with the Streebog size the key parameters select, through the GOST engine.
    bool ok = X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) && X509_REQ_set_pubkey(req.get(), pub.get()) &&
              mctx && EVP_DigestSignInit(mctx, nullptr, streebog(p.is512), gostEngine(), priv.get()) == 1 &&
              X509_REQ_sign_ctx(req.get(), mctx) > 0;
    EVP_MD_CTX_free(mctx);
    if (!ok) rv = CKR_FUNCTION_FAILED;
  }
  // The OpenSSL error queue is emptied whether or not the request succeeded.
  clearErrors();
  if (rv != CKR_OK) return rv;
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return CKR_FUNCTION_FAILED;
  rv = handOut(Bytes(der, der + n), out, outLen);
  OPENSSL_free(der);
  return rv;
}

CK_RV st_cadesBesSign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_OBJECT_HANDLE certH,
                      CK_BYTE_PTR* sig, CK_ULONG_PTR sigLen, CK_OBJECT_HANDLE privH,
                      CK_OBJECT_HANDLE_PTR chain, CK_ULONG chainLen, CK_ULONG flags) {
  traceCall("cadesBesSign");
  std::lock_guard<std::recursive_mutex> guard(module().lock);
  Session* s = nullptr;
  Token* t = nullptr;
  if (CK_RV rv = sessionToken(h, s, t)) return rv;
  if (!sig || !sigLen || (!data && len) || (chainLen && !chain)) return CKR_ARGUMENTS_BAD;
  X509Ptr cert;
  PkeyPtr key;
  if (CK_RV rv = privateKeyOf(*s, *t, privH, key)) return rv;
  if (CK_RV rv = certOf(*s, *t, certH, cert)) return rv;
  // The certificate must belong to the private key; otherwise the handle is rejected.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    clearErrors();
    return CKR_KEY_HANDLE_INVALID;
  }
  STACK_OF(X509)* extra = sk_X509_new_null();
  // Chain handles add extra certificates to the message. The first bad handle frees those already
  // collected and returns its error.
  for (CK_ULONG i = 0; i < chainLen; ++i) {
    X509Ptr c;
    if (CK_RV rv = certOf(*s, *t, chain[i], c)) {
      sk_X509_pop_free(extra, X509_free);
      return rv;
    }
    sk_X509_push(extra, c.release());
  }
  static const uint8_t empty = 0;
  // An empty input gets a pointer to a static byte so the memory BIO always receives a non-null
  // address.
  BioPtr in(BIO_new_mem_buf(data ? data : &empty, static_cast<int>(len)));
  // CMS_BINARY signs the bytes unchanged, CMS_NOSMIMECAP omits the capabilities attribute, and
  // CMS_CADES adds the signing-certificate attribute. The detached flag leaves the content out of
  // the result.
  unsigned int cmsFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES;
  if (flags & SOFTTOKEN_CADES_DETACHED) cmsFlags |= CMS_DETACHED;
  CmsPtr cms(CMS_sign(cert.get(), key.get(), extra, in.get(), cmsFlags));
  sk_X509_pop_free(extra, X509_free);
  clearErrors();
  if (!cms) return CKR_FUNCTION_FAILED;
  Bytes der = cmsDer(cms.get());
  if (der.empty()) return CKR_FUNCTION_FAILED;
  return handOut(der, sig, sigLen);
}

CK_RV st_cadesBesParse(CK_BYTE_PTR der, CK_ULONG len, softtoken_parse_result** result) {
  traceCall("cadesBesParse");
  // No session or module lock is needed; gostEngine() is called for its effect before parsing.
  if (!result || (!der && len)) return CKR_ARGUMENTS_BAD;
  gostEngine();
  CmsPtr cms = parseCms(der, len);
  if (!cms) {
    clearErrors();
    return CKR_DATA_INVALID;
  }
  // Each entry is the message cut down to one signer, so that it can be
  // checked on its own, and that signer's certificate.
  STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms.get());
  int count = sk_CMS_SignerInfo_num(sis);
  // Matches each signer to a certificate carried in the message, so get0_algs can return it. A
  // signer without a match gets no certificate.
  CMS_set1_signers_certs(cms.get(), nullptr, 0);
  std::vector<std::pair<Bytes, Bytes>> parts;
  for (int i = 0; i < count; ++i) {
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sis, i), nullptr, &signer, nullptr, nullptr);
    Bytes certDer;
    unsigned char* buf = nullptr;
    int n = signer ? i2d_X509(signer, &buf) : 0;
    if (n > 0) certDer.assign(buf, buf + n);
    OPENSSL_free(buf);
    // The message is parsed again for each signer to get a separate copy. Deleting from the
    // highest index down keeps lower indexes valid: with 3 signers and i = 1, j = 2 is removed and
    // then j = 0.
    CmsPtr one = parseCms(der, len);
    STACK_OF(CMS_SignerInfo)* oneSis = CMS_get0_SignerInfos(one.get());
    std::vector<CMS_SignerInfo*> others;
    for (int j = count - 1; j >= 0; --j)
      if (j != i) others.push_back(sk_CMS_SignerInfo_delete(oneSis, j));
    Bytes single = cmsDer(one.get());
    // The removed signers go back so that the copy frees them.
    for (CMS_SignerInfo* si : others) sk_CMS_SignerInfo_push(oneSis, si);
    parts.emplace_back(std::move(single), std::move(certDer));
  }
  clearErrors();
  // A single block holds the header, the entry array, then each signature's bytes followed by its
  // certificate's bytes. One FreeBuffer call releases it all.
  size_t size = sizeof(softtoken_parse_result) + parts.size() * sizeof(softtoken_signature_entry);
  for (auto& [a, b] : parts) size += a.size() + b.size();
  uint8_t* block = newBuffer(size);
  if (!block) return CKR_HOST_MEMORY;
  auto* rec = reinterpret_cast<softtoken_parse_result*>(block);
  auto* entries = reinterpret_cast<softtoken_signature_entry*>(block + sizeof *rec);
  uint8_t* bytes = block + sizeof *rec + parts.size() * sizeof(softtoken_signature_entry);
  // With no signers, entries is null and count is 0.
  rec->entries = parts.empty() ? nullptr : entries;
  rec->count = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const Bytes& sigDer = parts[i].first;
    const Bytes& certDer = parts[i].second;
    entries[i].signature = bytes;
    entries[i].signature_len = sigDer.size();
    memcpy(bytes, sigDer.data(), sigDer.size());
    bytes += sigDer.size();
    // The certificate pointer is null when no matching certificate was found.
    entries[i].certificate = certDer.empty() ? nullptr : bytes;
    entries[i].certificate_len = certDer.size();
    if (!certDer.empty()) memcpy(bytes, certDer.data(), certDer.size());
    bytes += certDer.size();
    entries[i].reserved = 0;
  }
  *result = rec;
  return CKR_OK;
}

CK_RV st_pkcs7Verify(CK_BYTE_PTR sig, CK_ULONG sigLen, CK_BYTE_PTR content, CK_ULONG contentLen) {
  traceCall("pkcs7Verify");
  // Only signatures are checked: the empty store plus CMS_NO_SIGNER_CERT_VERIFY means no chain is
  // built. Content that is given is used as the detached data; otherwise the message must carry
  // its own content.
  if (!sig || !sigLen || (!content && contentLen)) return CKR_ARGUMENTS_BAD;
  gostEngine();
  CmsPtr cms = parseCms(sig, sigLen);
  if (!cms) {
    clearErrors();
    return CKR_DATA_INVALID;
  }
  BioPtr dcont;
  if (content) dcont.reset(BIO_new_mem_buf(content, static_cast<int>(contentLen)));
  X509_STORE* store = X509_STORE_new();
  BioPtr sink(BIO_new(BIO_s_null()));
  // Verified output goes to a null BIO and is discarded; only the result code matters.
  int ok = CMS_verify(cms.get(), nullptr, store, dcont.get(), sink.get(),
                      CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
  X509_STORE_free(store);
  clearErrors();
  return ok == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV st_getCertificateInfoEx(CK_BYTE_PTR der, CK_ULONG len, CK_CHAR_PTR* info, CK_ULONG_PTR infoLen) {
  traceCall("getCertificateInfoEx");
  if (!info || !infoLen) return CKR_ARGUMENTS_BAD;
  gostEngine();
  X509Ptr cert = parseCert(der, len);
  if (!cert) {
    clearErrors();
    return CKR_DATA_INVALID;
  }
  std::string out = "Certificate:\n";
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  out += "    Serial Number: ";
  // The serial's content bytes are written as colon-separated lower-case hex, e.g. 01 A2 becomes
  // "01:a2".
  for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02x", ASN1_STRING_get0_data(serial)[i]);
    if (i) out += ':';
    out += hex;
  }
  out += "\n    Subject:\n";
  out += nameLines(X509_get_subject_name(cert.get()), "        ");
  out += "    Issuer:\n";
  out += nameLines(X509_get_issuer_name(cert.get()), "        ");
  clearErrors();
  CK_BYTE_PTR p = nullptr;
  // A temporary pointer is used because info has the char-pointer type while handOut expects a
  // byte pointer. infoLen is written directly, and info is set only on success.
  if (CK_RV rv = handOut(Bytes(out.begin(), out.end()), &p, infoLen)) return rv;
  *info = p;
  return CKR_OK;
}

}  // extern "C"
