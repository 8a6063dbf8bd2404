// Certificate and CRL contexts, their properties, and certificate stores.
//
// System stores live under $SOFTCSP_HOME/stores/<cu|lm>/<NAME>/, the name
// folded to upper case so "My", "MY" and "my" are one store. Every change is
// written through at once, so other processes see it when they open the store.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "internal.h"

using namespace softcsp;

namespace {

// A parsed certificate shared by every context and store that holds it. Issuer, Subject and the
// unique IDs in info point into der, so der must not change after parsing. The other parsed fields
// come from arena. Stores compare entries by id, and system stores also use id as the file name.
struct CertData {
  Bytes der;
  Arena arena;
  CERT_INFO info{};
  std::map<DWORD, Bytes> props;
  std::string id;  // SHA-1 hex of the encoding
};

// The CRL counterpart of CertData. Issuer points into der, and the remaining fields come from
// arena.
struct CrlData {
  Bytes der;
  Arena arena;
  CRL_INFO info{};
  std::string id;
};

// One handle's contents. m guards certs, crls and the props of the CertData they hold. readonly
// blocks adding and deleting entries. Only System stores write anything to disk.
struct Store {
  enum Kind { Memory, System, File };
  Kind kind = Memory;
  bool readonly = false;
  std::string dir;  // system stores only
  std::mutex m;
  std::vector<std::shared_ptr<CertData>> certs;
  std::vector<std::shared_ptr<CrlData>> crls;
};

// The context handed out: callers get &pub, which is also its key in g_certs. refs counts
// duplicates. store is null for a context made with CertCreateCertificateContext. pub's pointers
// refer into data, so they stay valid as long as this context lives.
struct CertCtx {
  CERT_CONTEXT pub{};
  std::shared_ptr<CertData> data;
  std::shared_ptr<Store> store;
  int refs = 1;
};

struct CrlCtx {
  CRL_CONTEXT pub{};
  std::shared_ptr<CrlData> data;
  std::shared_ptr<Store> store;
  int refs = 1;
};

// Guards the three handle tables and every refs count.
std::mutex g_mutex;
// Handle tables: never destroyed (see processLifetime).
auto& g_stores = processLifetime<std::unordered_map<const void*, std::shared_ptr<Store>>>();
auto& g_certs = processLifetime<std::unordered_map<const void*, CertCtx*>>();
auto& g_crls = processLifetime<std::unordered_map<const void*, CrlCtx*>>();

// Returns a shared copy, so the Store outlives a concurrent CertCloseStore that erases its table
// entry.
std::shared_ptr<Store> storeOf(HCERTSTORE h) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_stores.find(h);
  return it == g_stores.end() ? nullptr : it->second;
}

// An unknown pointer gives null; callers turn that into E_INVALIDARG.
CertCtx* certOf(PCCERT_CONTEXT c) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_certs.find(c);
  return it == g_certs.end() ? nullptr : it->second;
}

CrlCtx* crlOf(PCCRL_CONTEXT c) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_crls.find(c);
  return it == g_crls.end() ? nullptr : it->second;
}

// Each call makes a new handle with refs 1, even for the same CertData. Every find or enum result
// must therefore be freed on its own.
PCCERT_CONTEXT newCertCtx(std::shared_ptr<CertData> d, std::shared_ptr<Store> s) {
  auto* c = new CertCtx;
  c->data = std::move(d);
  c->store = std::move(s);
  c->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->pub.pbCertEncoded = c->data->der.data();
  c->pub.cbCertEncoded = static_cast<DWORD>(c->data->der.size());
  c->pub.pCertInfo = &c->data->info;
  c->pub.hCertStore = c->store.get();
  std::lock_guard<std::mutex> l(g_mutex);
  g_certs[&c->pub] = c;
  return &c->pub;
}

PCCRL_CONTEXT newCrlCtx(std::shared_ptr<CrlData> d, std::shared_ptr<Store> s) {
  auto* c = new CrlCtx;
  c->data = std::move(d);
  c->store = std::move(s);
  c->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->pub.pbCrlEncoded = c->data->der.data();
  c->pub.cbCrlEncoded = static_cast<DWORD>(c->data->der.size());
  c->pub.pCrlInfo = &c->data->info;
  c->pub.hCertStore = c->store.get();
  std::lock_guard<std::mutex> l(g_mutex);
  g_crls[&c->pub] = c;
  return &c->pub;
}

// An unknown pointer is ignored. The delete happens outside the lock; it drops the context's
// shares, which may free its CertData and Store.
void releaseCert(PCCERT_CONTEXT p) {
  CertCtx* del = nullptr;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_certs.find(p);
    if (it == g_certs.end()) return;
    if (--it->second->refs == 0) {
      del = it->second;
      g_certs.erase(it);
    }
  }
  delete del;
}

// ---- parsing ----

bool blobFrom(Arena& a, const uint8_t* p, size_t n, CRYPT_INTEGER_BLOB& b) {
  // The blob takes its bytes from the arena, not from p, so it stays valid after p's buffer is
  // gone. Always true.
  b.cbData = static_cast<DWORD>(n);
  b.pbData = a.bytes(p, n);
  return true;
}

// Requires a SEQUENCE of exactly three parts, the first being the TBS SEQUENCE. Its fields are
// read in order: optional [0] version, serial, algorithm, issuer, validity, subject and public
// key, then optional [1], [2] and [3]. Any mismatch returns false.
bool parseCertificate(const uint8_t* p, size_t n, CertData& d) {
  Tlv cert;
  std::vector<Tlv> top, tbs;
  if (!readTlv(p, n, cert) || cert.tag != 0x30 || !children(cert, top) || top.size() != 3)
    return false;
  if (top[0].tag != 0x30 || !children(top[0], tbs)) return false;
  // Only cert.total() bytes are copied; anything after the certificate in p is ignored.
  d.der.assign(p, p + cert.total());
  const uint8_t* base = d.der.data();
  // Re-point the TLVs into our own copy.
  auto rebase = [&](Tlv& t) { t.start = base + (t.start - p); };
  for (auto& t : tbs) rebase(t);
  size_t i = 0;
  CERT_INFO& ci = d.info;
  ci.dwVersion = 0;
  // The explicit [0] must hold a one-byte INTEGER. When it is absent, dwVersion stays 0.
  if (i < tbs.size() && tbs[i].tag == 0xA0) {
    Tlv v;
    if (!readTlv(tbs[i].content(), tbs[i].len, v) || v.tag != 0x02 || v.len != 1) return false;
    ci.dwVersion = v.content()[0];
    ++i;
  }
  if (tbs.size() < i + 6) return false;
  const Tlv& serial = tbs[i];
  if (serial.tag != 0x02 || !serial.len) return false;
  // DER stores the serial big-endian and CRYPT_INTEGER_BLOB little-endian, so 01 02 is stored as
  // 02 01.
  Bytes rev(serial.content(), serial.content() + serial.len);
  std::reverse(rev.begin(), rev.end());
  blobFrom(d.arena, rev.data(), rev.size(), ci.SerialNumber);
  if (!parseAlgId(tbs[i + 1], d.arena, ci.SignatureAlgorithm)) return false;
  const Tlv& issuer = tbs[i + 2];
  if (issuer.tag != 0x30) return false;
  // total() spans the whole encoded Name from its start, so names compare as full encodings in
  // blobEqual.
  ci.Issuer.cbData = static_cast<DWORD>(issuer.total());
  ci.Issuer.pbData = const_cast<uint8_t*>(issuer.start);
  std::vector<Tlv> validity;
  if (tbs[i + 3].tag != 0x30 || !children(tbs[i + 3], validity) || validity.size() != 2) return false;
  if (!fileTimeFromAsn1(validity[0].tag, validity[0].content(), validity[0].len, ci.NotBefore) ||
      !fileTimeFromAsn1(validity[1].tag, validity[1].content(), validity[1].len, ci.NotAfter))
    return false;
  const Tlv& subject = tbs[i + 4];
  if (subject.tag != 0x30) return false;
  ci.Subject.cbData = static_cast<DWORD>(subject.total());
  ci.Subject.pbData = const_cast<uint8_t*>(subject.start);
  if (!parseSpki(tbs[i + 5], d.arena, ci.SubjectPublicKeyInfo)) return false;
  // Fields after the key with other tags are ignored. [3] wraps the extensions SEQUENCE, which is
  // unwrapped before parseExtensions.
  for (size_t k = i + 6; k < tbs.size(); ++k) {
    const Tlv& t = tbs[k];
    if (t.tag == 0xA3) {
      Tlv seq;
      if (!readTlv(t.content(), t.len, seq) ||
          !parseExtensions(seq, d.arena, ci.cExtension, ci.rgExtension))
        return false;
    } else if (t.tag == 0x81 || t.tag == 0x82) {
      // The first content byte is the unused-bit count. An empty field leaves the blob zeroed.
      CRYPT_BIT_BLOB& b = t.tag == 0x81 ? ci.IssuerUniqueId : ci.SubjectUniqueId;
      if (t.len) {
        b.cUnusedBits = t.content()[0];
        b.cbData = static_cast<DWORD>(t.len - 1);
        b.pbData = const_cast<uint8_t*>(t.content() + 1);
      }
    }
  }
  Bytes h = sha1(d.der.data(), d.der.size());
  d.id = hex(h.data(), h.size());
  return true;
}

// Same shape as parseCertificate with CRL fields: optional untagged version, algorithm, issuer,
// thisUpdate, optional nextUpdate (tag 0x17 or 0x18), optional revoked list and optional [0]
// extensions. Here the TLVs are read again from der instead of being rebased.
bool parseCrl(const uint8_t* p, size_t n, CrlData& d) {
  Tlv crl;
  std::vector<Tlv> top, tbs;
  if (!readTlv(p, n, crl) || crl.tag != 0x30 || !children(crl, top) || top.size() != 3) return false;
  d.der.assign(p, p + crl.total());
  Tlv t0;
  // The same bytes were already read successfully from p, so these reads need no check. They leave
  // tbs pointing into der.
  readTlv(d.der.data(), d.der.size(), t0);
  std::vector<Tlv> top2;
  children(t0, top2);
  if (top2[0].tag != 0x30 || !children(top2[0], tbs)) return false;
  size_t i = 0;
  CRL_INFO& ci = d.info;
  if (i < tbs.size() && tbs[i].tag == 0x02) {
    // A version longer than one byte is taken as 0.
    ci.dwVersion = tbs[i].len == 1 ? tbs[i].content()[0] : 0;
    ++i;
  }
  if (tbs.size() < i + 3) return false;
  if (!parseAlgId(tbs[i], d.arena, ci.SignatureAlgorithm)) return false;
  if (tbs[i + 1].tag != 0x30) return false;
  ci.Issuer.cbData = static_cast<DWORD>(tbs[i + 1].total());
  ci.Issuer.pbData = const_cast<uint8_t*>(tbs[i + 1].start);
  if (!fileTimeFromAsn1(tbs[i + 2].tag, tbs[i + 2].content(), tbs[i + 2].len, ci.ThisUpdate))
    return false;
  size_t k = i + 3;
  if (k < tbs.size() && (tbs[k].tag == 0x17 || tbs[k].tag == 0x18)) {
    if (!fileTimeFromAsn1(tbs[k].tag, tbs[k].content(), tbs[k].len, ci.NextUpdate)) return false;
    ++k;
  }
  if (k < tbs.size() && tbs[k].tag == 0x30) {
    std::vector<Tlv> entries;
    if (!children(tbs[k], entries)) return false;
    // Each entry needs a serial INTEGER and a revocation time; a third element is taken as its
    // extensions. The serial is reversed as for certificates.
    ci.cCRLEntry = static_cast<DWORD>(entries.size());
    ci.rgCRLEntry = d.arena.array<CRL_ENTRY>(entries.size());
    for (size_t e = 0; e < entries.size(); ++e) {
      std::vector<Tlv> f;
      if (!children(entries[e], f) || f.size() < 2 || f[0].tag != 0x02) return false;
      Bytes rev(f[0].content(), f[0].content() + f[0].len);
      std::reverse(rev.begin(), rev.end());
      CRL_ENTRY& ce = ci.rgCRLEntry[e];
      blobFrom(d.arena, rev.data(), rev.size(), ce.SerialNumber);
      if (!fileTimeFromAsn1(f[1].tag, f[1].content(), f[1].len, ce.RevocationDate)) return false;
      if (f.size() > 2 && !parseExtensions(f[2], d.arena, ce.cExtension, ce.rgExtension))
        return false;
    }
    ++k;
  }
  if (k < tbs.size() && tbs[k].tag == 0xA0) {
    Tlv seq;
    if (!readTlv(tbs[k].content(), tbs[k].len, seq) ||
        !parseExtensions(seq, d.arena, ci.cExtension, ci.rgExtension))
      return false;
  }
  Bytes h = sha1(d.der.data(), d.der.size());
  d.id = hex(h.data(), h.size());
  return true;
}

// Null or zero-length input gives null without parsing.
std::shared_ptr<CertData> makeCert(const uint8_t* p, size_t n) {
  auto d = std::make_shared<CertData>();
  if (!p || !n || !parseCertificate(p, n, *d)) return nullptr;
  return d;
}

std::shared_ptr<CrlData> makeCrl(const uint8_t* p, size_t n) {
  auto d = std::make_shared<CrlData>();
  if (!p || !n || !parseCrl(p, n, *d)) return nullptr;
  return d;
}

// ---- key-provider information, flattened for storage ----

void putU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putStr(Bytes& b, const std::string& s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Fails without reading when fewer than four bytes remain; o advances only on success.
bool getU32(const Bytes& b, size_t& o, uint32_t& v) {
  if (o + 4 > b.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[o + i]) << (8 * i);
  o += 4;
  return true;
}
// A length prefix that runs past the end fails.
bool getStr(const Bytes& b, size_t& o, std::string& s) {
  uint32_t n;
  if (!getU32(b, o, n) || o + n > b.size()) return false;
  s.assign(b.begin() + o, b.begin() + o + n);
  o += n;
  return true;
}

// Record layout: provider type, flags, key spec, container name, provider name (both UTF-8 and
// length-prefixed), parameter count, then id, flags and data for each parameter. The key spec
// therefore sits at byte offset 8, where CERT_KEY_SPEC_PROP_ID reads it.
Bytes flattenKeyProvInfo(const CRYPT_KEY_PROV_INFO& k) {
  Bytes b;
  putU32(b, k.dwProvType);
  putU32(b, k.dwFlags);
  putU32(b, k.dwKeySpec);
  putStr(b, toUtf8(k.pwszContainerName));
  putStr(b, toUtf8(k.pwszProvName));
  putU32(b, k.cProvParam);
  for (DWORD i = 0; i < k.cProvParam && k.rgProvParam; ++i) {
    const auto& pp = k.rgProvParam[i];
    putU32(b, pp.dwParam);
    putU32(b, pp.dwFlags);
    putStr(b, std::string(reinterpret_cast<const char*>(pp.pbData), pp.cbData));
  }
  return b;
}

// Rebuilds the structure in the single caller buffer: the struct, the parameter array, the
// container name, the provider name and then each parameter's data. Every pointer refers into that
// buffer. A truncated record gives CRYPT_E_NOT_FOUND. With no parameters and empty names, need is
// sizeof(CRYPT_KEY_PROV_INFO) + 2 * sizeof(wchar_t).
BOOL layoutKeyProvInfo(const Bytes& flat, void* buf, DWORD* len) {
  size_t o = 0;
  uint32_t type, flags, spec, count;
  std::string cont, prov;
  if (!getU32(flat, o, type) || !getU32(flat, o, flags) || !getU32(flat, o, spec) ||
      !getStr(flat, o, cont) || !getStr(flat, o, prov) || !getU32(flat, o, count))
    return fail(CRYPT_E_NOT_FOUND);
  struct P {
    uint32_t param, flags;
    std::string data;
  };
  std::vector<P> params(count);
  for (auto& pp : params)
    if (!getU32(flat, o, pp.param) || !getU32(flat, o, pp.flags) || !getStr(flat, o, pp.data))
      return fail(CRYPT_E_NOT_FOUND);
  std::wstring wc = fromUtf8(cont), wp = fromUtf8(prov);
  size_t need = sizeof(CRYPT_KEY_PROV_INFO);
  size_t offParams = need;
  need += count * sizeof(CRYPT_KEY_PROV_PARAM);
  size_t offCont = need;
  need += (wc.size() + 1) * sizeof(wchar_t);
  size_t offProv = need;
  need += (wp.size() + 1) * sizeof(wchar_t);
  std::vector<size_t> offData;
  for (auto& pp : params) {
    offData.push_back(need);
    need += pp.data.size();
  }
  // A null or short buffer gets only the size through putOut, before anything is written.
  if (!buf || *len < need) return putOut(buf, len, nullptr, need);
  auto* base = static_cast<uint8_t*>(buf);
  auto* k = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(base);
  // Zeroing the whole block before filling it leaves no stale bytes between fields.
  memset(base, 0, need);
  k->dwProvType = type;
  k->dwFlags = flags;
  k->dwKeySpec = spec;
  k->cProvParam = count;
  k->rgProvParam = count ? reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(base + offParams) : nullptr;
  k->pwszContainerName = reinterpret_cast<wchar_t*>(base + offCont);
  memcpy(k->pwszContainerName, wc.c_str(), (wc.size() + 1) * sizeof(wchar_t));
  k->pwszProvName = reinterpret_cast<wchar_t*>(base + offProv);
  memcpy(k->pwszProvName, wp.c_str(), (wp.size() + 1) * sizeof(wchar_t));
  for (size_t i = 0; i < params.size(); ++i) {
    k->rgProvParam[i].dwParam = params[i].param;
    k->rgProvParam[i].dwFlags = params[i].flags;
    k->rgProvParam[i].cbData = static_cast<DWORD>(params[i].data.size());
    k->rgProvParam[i].pbData = base + offData[i];
    memcpy(base + offData[i], params[i].data.data(), params[i].data.size());
  }
  *len = static_cast<DWORD>(need);
  return TRUE;
}

// Records are an id followed by a length-prefixed value, written in ascending id order.
Bytes flattenProps(const std::map<DWORD, Bytes>& props) {
  Bytes b;
  for (const auto& kv : props) {
    putU32(b, kv.first);
    putStr(b, std::string(kv.second.begin(), kv.second.end()));
  }
  return b;
}

// Reading stops at the first truncated record, and the records before it are kept. A repeated id
// keeps its last value.
std::map<DWORD, Bytes> unflattenProps(const Bytes& b) {
  std::map<DWORD, Bytes> out;
  size_t o = 0;
  uint32_t id;
  std::string v;
  while (o < b.size() && getU32(b, o, id) && getStr(b, o, v)) out[id] = Bytes(v.begin(), v.end());
  return out;
}

// Properties that only mean something inside this process.
bool persistentProp(DWORD id) { return id != CERT_KEY_PROV_HANDLE_PROP_ID && id != CERT_KEY_CONTEXT_PROP_ID; }

// ---- persistence of system stores ----

std::string storeFolderName(const std::string& name) {
  // Plain names are uppercase, so they never start with a lowercase "x" and cannot collide with
  // the hex form. "My" gives "MY". Empty names, names of 100 or more characters, and names with
  // other characters get "x" plus the hex of the uppercased bytes: "a/b" becomes "x412F42".
  std::string up = upper(name);
  bool plain = !up.empty() && up.size() < 100;
  for (char c : up)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ' '))
      plain = false;
  if (plain) return up;
  return "x" + hex(reinterpret_cast<const uint8_t*>(up.data()), up.size());
}

// Writes <id>.cer with the DER and <id>.prop with the properties that persistentProp accepts.
// Memory and File stores write nothing.
void saveCert(Store& s, const CertData& d) {
  if (s.kind != Store::System) return;
  makeDirs(s.dir);
  writeFileAtomic(s.dir + "/" + d.id + ".cer", d.der);
  std::map<DWORD, Bytes> keep;
  for (const auto& kv : d.props)
    if (persistentProp(kv.first)) keep.insert(kv);
  writeFileAtomic(s.dir + "/" + d.id + ".prop", flattenProps(keep));
}

// Removes both files of the certificate; a missing file is not checked for.
void dropCert(Store& s, const CertData& d) {
  if (s.kind != Store::System) return;
  unlink((s.dir + "/" + d.id + ".cer").c_str());
  unlink((s.dir + "/" + d.id + ".prop").c_str());
}

void saveCrl(Store& s, const CrlData& d) {
  if (s.kind != Store::System) return;
  makeDirs(s.dir);
  writeFileAtomic(s.dir + "/" + d.id + ".crl", d.der);
}

void dropCrl(Store& s, const CrlData& d) {
  if (s.kind != Store::System) return;
  unlink((s.dir + "/" + d.id + ".crl").c_str());
}

// Runs before registerStore, so no other thread can see s yet. Unreadable or unparsable files are
// skipped. The .prop file is looked up by the parsed id, not by the .cer file's own name.
void loadSystemStore(Store& s) {
  for (const auto& f : listDir(s.dir)) {
    Bytes b;
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".cer") == 0) {
      if (!readFile(s.dir + "/" + f, b)) continue;
      auto d = makeCert(b.data(), b.size());
      if (!d) continue;
      Bytes pb;
      if (readFile(s.dir + "/" + d->id + ".prop", pb)) d->props = unflattenProps(pb);
      s.certs.push_back(d);
    } else if (f.size() > 4 && f.compare(f.size() - 4, 4, ".crl") == 0) {
      if (!readFile(s.dir + "/" + f, b)) continue;
      auto d = makeCrl(b.data(), b.size());
      if (d) s.crls.push_back(d);
    }
  }
}

// Certificates of a file: DER, PEM (one or more), or PKCS#7 (DER or PEM).
bool loadFileStore(Store& s, const std::string& path) {
  Bytes b;
  if (!readFile(path, b)) return false;
  if (auto d = makeCert(b.data(), b.size())) {
    s.certs.push_back(d);
    return true;
  }
  BIO* bio = BIO_new_mem_buf(b.data(), static_cast<int>(b.size()));
  bool any = false;
  // Each PEM certificate is encoded back to DER, because makeCert parses DER only.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* out = nullptr;
    int n = i2d_X509(x, &out);
    if (n > 0) {
      if (auto d = makeCert(out, static_cast<size_t>(n))) {
        s.certs.push_back(d);
        any = true;
      }
      OPENSSL_free(out);
    }
    X509_free(x);
  }
  BIO_free(bio);
  // The PEM loop always ends on an OpenSSL error at the end of the data; clearing it keeps later
  // error checks unaffected.
  ERR_clear_error();
  if (any) return true;
  PKCS7* p7 = nullptr;
  const unsigned char* q = b.data();
  p7 = d2i_PKCS7(nullptr, &q, static_cast<long>(b.size()));
  if (!p7) {
    bio = BIO_new_mem_buf(b.data(), static_cast<int>(b.size()));
    p7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ERR_clear_error();
  if (!p7) return false;
  // A PKCS#7 that is not of the signed type yields no certificates but still returns true.
  STACK_OF(X509)* certs = PKCS7_type_is_signed(p7) ? p7->d.sign->cert : nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    unsigned char* out = nullptr;
    int n = i2d_X509(sk_X509_value(certs, i), &out);
    if (n > 0) {
      if (auto d = makeCert(out, static_cast<size_t>(n))) s.certs.push_back(d);
      OPENSSL_free(out);
    }
  }
  PKCS7_free(p7);
  return true;
}

// The Store's address is the handle. The table's share keeps the Store alive until CertCloseStore.
HCERTSTORE registerStore(std::shared_ptr<Store> s) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_stores[s.get()] = s;
  return s.get();
}

// Location 0 is treated as current user. The folder is not created here; saveCert creates it on
// the first write.
HCERTSTORE openSystem(const std::string& name, DWORD flags) {
  if (name.empty()) return fail(E_INVALIDARG), nullptr;
  DWORD loc = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
  if (loc != 0 && loc != CERT_SYSTEM_STORE_CURRENT_USER && loc != CERT_SYSTEM_STORE_LOCAL_MACHINE)
    return fail(E_INVALIDARG), nullptr;
  auto s = std::make_shared<Store>();
  s->kind = Store::System;
  s->readonly = flags & CERT_STORE_READONLY_FLAG;
  s->dir = homeDir() + "/stores/" + (loc == CERT_SYSTEM_STORE_LOCAL_MACHINE ? "lm" : "cu") + "/" +
           storeFolderName(name);
  static const char* kPredefined[] = {"MY", "ROOT", "CA", "ADDRESSBOOK", "TRUST", "REQUEST", "CRL"};
  bool predefined = false;
  for (const char* n : kPredefined)
    if (upper(name) == n) predefined = true;
  struct stat st;
  // OPEN_EXISTING fails only for names outside kPredefined whose folder is missing. A predefined
  // store opens empty even when it has no folder.
  if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && !predefined && stat(s->dir.c_str(), &st) != 0)
    return fail(ERROR_FILE_NOT_FOUND), nullptr;
  loadSystemStore(*s);
  return registerStore(s);
}

bool serialEqual(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
  return CertCompareIntegerBlob(const_cast<CRYPT_INTEGER_BLOB*>(&a),
                                const_cast<CRYPT_INTEGER_BLOB*>(&b));
}

// Byte-for-byte equality. Two empty blobs are equal whatever their pointers.
bool blobEqual(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// Order: an explicit property first, then the subject key identifier extension's OCTET STRING
// content, and otherwise the SHA-1 of the public key bits.
Bytes keyIdOf(const CertData& d) {
  auto it = d.props.find(CERT_KEY_IDENTIFIER_PROP_ID);
  if (it != d.props.end()) return it->second;
  const CERT_INFO& ci = d.info;
  for (DWORD i = 0; i < ci.cExtension; ++i)
    if (strcmp(ci.rgExtension[i].pszObjId, szOID_SUBJECT_KEY_IDENTIFIER) == 0) {
      Tlv t;
      if (readTlv(ci.rgExtension[i].Value.pbData, ci.rgExtension[i].Value.cbData, t) && t.tag == 0x04)
        return Bytes(t.content(), t.content() + t.len);
    }
  const auto& pk = ci.SubjectPublicKeyInfo.PublicKey;
  return sha1(pk.pbData, pk.cbData);
}

bool containsText(const std::wstring& hay, const std::wstring& needle) {
  return lowerW(hay).find(lowerW(needle)) != std::wstring::npos;
}

// An empty text matches every name. Otherwise the text may appear, case-insensitively, in either
// the simple or the X.500 rendering.
bool nameMatchesText(const CERT_NAME_BLOB& name, const std::wstring& text) {
  if (text.empty()) return true;
  return containsText(nameText(name.pbData, name.cbData, CERT_SIMPLE_NAME_STR), text) ||
         containsText(nameText(name.pbData, name.cbData, CERT_X500_NAME_STR), text);
}

// para is read as the type implies. A null para fails most types, but the two _STR_ pairs treat it
// as empty text, which matches every certificate.
bool matches(const CertData& d, DWORD type, const void* para) {
  const CERT_INFO& ci = d.info;
  switch (type) {
    case CERT_FIND_ANY:
      return true;
    case CERT_FIND_SHA1_HASH: {
      auto* h = static_cast<const CRYPT_HASH_BLOB*>(para);
      Bytes s = sha1(d.der.data(), d.der.size());
      return h && h->cbData == s.size() && memcmp(h->pbData, s.data(), s.size()) == 0;
    }
    case CERT_FIND_ISSUER_NAME:
    case CERT_FIND_SUBJECT_NAME: {
      auto* n = static_cast<const CERT_NAME_BLOB*>(para);
      return n && blobEqual(type == CERT_FIND_ISSUER_NAME ? ci.Issuer : ci.Subject, *n);
    }
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_W: {
      auto* w = static_cast<const wchar_t*>(para);
      return nameMatchesText(type == CERT_FIND_ISSUER_STR_W ? ci.Issuer : ci.Subject,
                             w ? std::wstring(w) : std::wstring());
    }
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_SUBJECT_STR_A: {
      auto* a = static_cast<const char*>(para);
      return nameMatchesText(type == CERT_FIND_ISSUER_STR_A ? ci.Issuer : ci.Subject,
                             fromUtf8(a ? a : ""));
    }
    // Compares names only; no signature is checked.
    case CERT_FIND_ISSUER_OF: {
      auto* c = static_cast<PCCERT_CONTEXT>(para);
      return c && c->pCertInfo && blobEqual(ci.Subject, c->pCertInfo->Issuer);
    }
    case CERT_FIND_EXISTING: {
      auto* c = static_cast<PCCERT_CONTEXT>(para);
      return c && c->cbCertEncoded == d.der.size() &&
             memcmp(c->pbCertEncoded, d.der.data(), d.der.size()) == 0;
    }
    case CERT_FIND_SUBJECT_CERT: {
      auto* info = static_cast<const CERT_INFO*>(para);
      return info && blobEqual(ci.Issuer, info->Issuer) &&
             serialEqual(ci.SerialNumber, info->SerialNumber);
    }
    case CERT_FIND_PUBLIC_KEY: {
      auto* k = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
      return k && CertComparePublicKeyInfo(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(k),
                                           const_cast<CERT_PUBLIC_KEY_INFO*>(&ci.SubjectPublicKeyInfo));
    }
    case CERT_FIND_KEY_IDENTIFIER: {
      auto* h = static_cast<const CRYPT_HASH_BLOB*>(para);
      Bytes id = keyIdOf(d);
      return h && h->cbData == id.size() && memcmp(h->pbData, id.data(), id.size()) == 0;
    }
    case CERT_FIND_CERT_ID: {
      auto* id = static_cast<const CERT_ID*>(para);
      if (!id) return false;
      switch (id->dwIdChoice) {
        case CERT_ID_ISSUER_SERIAL_NUMBER:
          return blobEqual(ci.Issuer, id->IssuerSerialNumber.Issuer) &&
                 serialEqual(ci.SerialNumber, id->IssuerSerialNumber.SerialNumber);
        case CERT_ID_KEY_IDENTIFIER: {
          Bytes k = keyIdOf(d);
          return id->KeyId.cbData == k.size() && memcmp(id->KeyId.pbData, k.data(), k.size()) == 0;
        }
        case CERT_ID_SHA1_HASH: {
          Bytes s = sha1(d.der.data(), d.der.size());
          return id->HashId.cbData == s.size() && memcmp(id->HashId.pbData, s.data(), s.size()) == 0;
        }
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

// Must list exactly the types that matches handles, so an unknown type fails with E_INVALIDARG
// instead of finding nothing.
bool knownFindType(DWORD t) {
  switch (t) {
    case CERT_FIND_ANY:
    case CERT_FIND_SHA1_HASH:
    case CERT_FIND_ISSUER_NAME:
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_OF:
    case CERT_FIND_EXISTING:
    case CERT_FIND_SUBJECT_CERT:
    case CERT_FIND_PUBLIC_KEY:
    case CERT_FIND_KEY_IDENTIFIER:
    case CERT_FIND_CERT_ID:
      return true;
    default:
      return false;
  }
}

X509* toX509(const CertData& d) {
  const unsigned char* q = d.der.data();
  return d2i_X509(nullptr, &q, static_cast<long>(d.der.size()));
}

// gostEngine runs first so that GOST algorithms are registered before X509_verify. The issuer's
// key is borrowed and goes away with i. OpenSSL errors from a failed verify are cleared.
bool signatureValid(const CertData& subject, const CertData& issuer) {
  gostEngine();
  X509* s = toX509(subject);
  X509* i = toX509(issuer);
  EVP_PKEY* k = i ? X509_get0_pubkey(i) : nullptr;
  bool okv = s && k && X509_verify(s, k) == 1;
  X509_free(s);
  X509_free(i);
  ERR_clear_error();
  return okv;
}

// Matches by serial only; the caller has already matched the CRL's issuer.
bool crlRevokes(const CrlData& crl, const CertData& cert) {
  for (DWORD i = 0; i < crl.info.cCRLEntry; ++i)
    if (serialEqual(crl.info.rgCRLEntry[i].SerialNumber, cert.info.SerialNumber)) return true;
  return false;
}

// Clears the bits of *flags whose checks pass.
BOOL verifySubject(const CertData& subject, const CertData* issuer, Store* issuerStore,
                   DWORD* flags) {
  // Only the three check flags are accepted. Each requested check clears its bit when it passes,
  // and bits left set mean a failed check. Signature and revocation checks both need an issuer.
  DWORD f = *flags;
  if (f & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG))
    return fail(E_INVALIDARG);
  if (f & CERT_STORE_TIME_VALIDITY_FLAG) {
    uint64_t now = nowFileTime();
    if (now >= fromFileTime(subject.info.NotBefore) && now <= fromFileTime(subject.info.NotAfter))
      f &= ~CERT_STORE_TIME_VALIDITY_FLAG;
  }
  if (f & CERT_STORE_SIGNATURE_FLAG) {
    if (!issuer) return fail(E_INVALIDARG);
    if (signatureValid(subject, *issuer)) f &= ~CERT_STORE_SIGNATURE_FLAG;
  }
  // Only CRLs in the issuer's own store whose issuer equals the subject's issuer are consulted.
  // With none, NO_CRL is set and the revocation bit is cleared. SIGNATURE|REVOCATION with a good
  // signature and no CRL leaves just NO_CRL_FLAG.
  if (f & CERT_STORE_REVOCATION_FLAG) {
    if (!issuer) return fail(E_INVALIDARG);
    bool found = false, revoked = false;
    if (issuerStore) {
      std::lock_guard<std::mutex> l(issuerStore->m);
      for (const auto& c : issuerStore->crls)
        if (blobEqual(c->info.Issuer, subject.info.Issuer)) {
          found = true;
          revoked = revoked || crlRevokes(*c, subject);
        }
    }
    if (!found) f |= CERT_STORE_NO_CRL_FLAG;
    if (!revoked) f &= ~CERT_STORE_REVOCATION_FLAG;
  }
  *flags = f;
  return TRUE;
}

}  // namespace

extern "C" {

// A null argument gives FALSE.
BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2) {
  if (!pInt1 || !pInt2) return FALSE;
  // Little-endian two's complement: drop redundant sign bytes at the top.
  auto trim = [](const CRYPT_INTEGER_BLOB* b) {
    DWORD n = b->cbData;
    // High-end bytes that only repeat the sign are dropped. {7F 00} trims to {7F}, but {80 00}
    // stays as it is because it encodes +128. {80 FF} trims to {80}, which is -128.
    while (n > 1 && ((b->pbData[n - 1] == 0 && !(b->pbData[n - 2] & 0x80)) ||
                     (b->pbData[n - 1] == 0xFF && (b->pbData[n - 2] & 0x80))))
      --n;
    return n;
  };
  DWORD a = trim(pInt1), b = trim(pInt2);
  return a == b && (a == 0 || memcmp(pInt1->pbData, pInt2->pbData, a) == 0);
}

// Compares the exact encodings; the encoding type is ignored.
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName1,
                                PCERT_NAME_BLOB pName2) {
  (void)dwCertEncodingType;
  if (!pName1 || !pName2) return FALSE;
  return blobEqual(*pName1, *pName2);
}

BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2) {
  (void)dwCertEncodingType;
  if (!pCertId1 || !pCertId2) return FALSE;
  return blobEqual(pCertId1->Issuer, pCertId2->Issuer) &&
         serialEqual(pCertId1->SerialNumber, pCertId2->SerialNumber);
}

// Compares only the key bits and their unused-bit count, not the algorithm.
BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2) {
  (void)dwCertEncodingType;
  if (!pPublicKey1 || !pPublicKey2) return FALSE;
  const auto& a = pPublicKey1->PublicKey;
  const auto& b = pPublicKey2->PublicKey;
  return a.cbData == b.cbData && a.cUnusedBits == b.cUnusedBits &&
         (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// The context has no store. Any parse failure is reported as CRYPT_E_ASN1_BADTAG.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(E_INVALIDARG), nullptr;
  auto d = makeCert(pbCertEncoded, cbCertEncoded);
  if (!d) return fail(CRYPT_E_ASN1_BADTAG), nullptr;
  return newCertCtx(d, nullptr);
}

// Always returns TRUE, even for pointers this module did not make.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext) releaseCert(pCertContext);
  return TRUE;
}

// Returns the same pointer with one more reference, and each reference needs its own free.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return nullptr;
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_certs.find(pCertContext);
  if (it == g_certs.end()) return fail(E_INVALIDARG), nullptr;
  ++it->second->refs;
  return pCertContext;
}

// props is copied under the store lock, so the lookup below runs without holding it. The SHA-1 and
// MD5 hashes and the key identifier are computed on every call.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
  CertCtx* c = certOf(pCertContext);
  if (!c || !pcbData) return fail(E_INVALIDARG);
  CertData& d = *c->data;
  Bytes v;
  std::map<DWORD, Bytes> props;
  {
    std::unique_lock<std::mutex> l;
    if (c->store) l = std::unique_lock<std::mutex>(c->store->m);
    props = d.props;
  }
  switch (dwPropId) {
    case CERT_SHA1_HASH_PROP_ID:
      v = sha1(d.der.data(), d.der.size());
      return putOut(pvData, pcbData, v.data(), v.size());
    case CERT_MD5_HASH_PROP_ID: {
      unsigned char md[16];
      unsigned int n = 0;
      EVP_Digest(d.der.data(), d.der.size(), md, &n, EVP_md5(), nullptr);
      return putOut(pvData, pcbData, md, n);
    }
    case CERT_KEY_IDENTIFIER_PROP_ID:
      v = keyIdOf(d);
      return putOut(pvData, pcbData, v.data(), v.size());
    case CERT_KEY_PROV_INFO_PROP_ID: {
      auto it = props.find(dwPropId);
      if (it == props.end()) return fail(CRYPT_E_NOT_FOUND);
      return layoutKeyProvInfo(it->second, pvData, pcbData);
    }
    // Reads the key spec from offset 8 of the flattened record; a record shorter than 12 bytes
    // counts as absent.
    case CERT_KEY_SPEC_PROP_ID: {
      auto it = props.find(CERT_KEY_PROV_INFO_PROP_ID);
      if (it == props.end() || it->second.size() < 12) return fail(CRYPT_E_NOT_FOUND);
      DWORD spec;
      memcpy(&spec, it->second.data() + 8, 4);
      return putOut(pvData, pcbData, &spec, 4);
    }
    default: {
      auto it = props.find(dwPropId);
      if (it == props.end()) return fail(CRYPT_E_NOT_FOUND);
      return putOut(pvData, pcbData, it->second.data(), it->second.size());
    }
  }
}

// A null pvData erases the property. The hash properties are computed, so they cannot be set.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
  (void)dwFlags;
  CertCtx* c = certOf(pCertContext);
  if (!c) return fail(E_INVALIDARG);
  if (dwPropId == CERT_SHA1_HASH_PROP_ID || dwPropId == CERT_MD5_HASH_PROP_ID)
    return fail(E_INVALIDARG);
  Bytes v;
  bool erase = pvData == nullptr;
  if (!erase) {
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
      v = flattenKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
    } else if (dwPropId == CERT_KEY_PROV_HANDLE_PROP_ID) {
      // Stores the raw bytes of the handle value. persistentProp keeps them out of the .prop file.
      auto h = *static_cast<const HCRYPTPROV*>(pvData);
      v.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    } else if (dwPropId == CERT_KEY_CONTEXT_PROP_ID) {
      return fail(E_NOTIMPL);
    } else {
      auto* b = static_cast<const CRYPT_DATA_BLOB*>(pvData);
      v.assign(b->pbData, b->pbData + b->cbData);
    }
  }
  std::unique_lock<std::mutex> l;
  if (c->store) l = std::unique_lock<std::mutex>(c->store->m);
  // Only System stores refuse, and only persistent properties. File and memory stores accept the
  // change in memory.
  if (c->store && c->store->readonly && persistentProp(dwPropId) && c->store->kind == Store::System)
    return fail(E_ACCESSDENIED);
  if (erase)
    c->data->props.erase(dwPropId);
  else
    c->data->props[dwPropId] = v;
  // The files are rewritten only while this CertData is still in its store; a context whose
  // certificate was deleted or replaced changes nothing on disk.
  if (c->store && persistentProp(dwPropId)) {
    auto& v2 = c->store->certs;
    if (std::find(v2.begin(), v2.end(), c->data) != v2.end()) saveCert(*c->store, *c->data);
  }
  return TRUE;
}

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara) {
  (void)dwEncodingType;
  (void)hCryptProv;
  // The store providers are integer constants cast to LPCSTR, so they are compared by value and
  // never read as strings.
  auto prov = reinterpret_cast<uintptr_t>(lpszStoreProvider);
  if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY)) {
    auto s = std::make_shared<Store>();
    return registerStore(s);
  }
  if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W)) {
    if (!pvPara) return fail(E_INVALIDARG), nullptr;
    return openSystem(toUtf8(static_cast<const wchar_t*>(pvPara)), dwFlags);
  }
  if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_A)) {
    if (!pvPara) return fail(E_INVALIDARG), nullptr;
    return openSystem(static_cast<const char*>(pvPara), dwFlags);
  }
  if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_FILENAME_W) ||
      prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_FILENAME_A)) {
    if (!pvPara) return fail(E_INVALIDARG), nullptr;
    std::string path = prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_FILENAME_W)
                           ? toUtf8(static_cast<const wchar_t*>(pvPara))
                           : std::string(static_cast<const char*>(pvPara));
    auto s = std::make_shared<Store>();
    s->kind = Store::File;
    s->readonly = true;
    if (!loadFileStore(*s, path)) return fail(CRYPT_E_FILE_ERROR), nullptr;
    return registerStore(s);
  }
  if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MSG)) {
    // A memory store holding the certificates and CRLs that a message carries.
    HCRYPTMSG msg = const_cast<void*>(pvPara);
    DWORD count = 0, size = sizeof count;
    if (!msg || !CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &count, &size)) return nullptr;
    auto s = std::make_shared<Store>();
    // The store is registered first because the Add calls look it up by handle. A null message or
    // a failed count query returns null without calling fail.
    HCERTSTORE h = registerStore(s);
    // kind 0 copies certificates and kind 1 CRLs. Each item is read with a size query and then a
    // fetch, and an item whose query or fetch fails is skipped.
    for (int kind = 0; kind < 2; ++kind) {
      DWORD n = 0;
      size = sizeof n;
      if (!CryptMsgGetParam(msg, kind ? CMSG_CRL_COUNT_PARAM : CMSG_CERT_COUNT_PARAM, 0, &n, &size)) continue;
      for (DWORD i = 0; i < n; ++i) {
        DWORD len = 0;
        DWORD param = kind ? CMSG_CRL_PARAM : CMSG_CERT_PARAM;
        if (!CryptMsgGetParam(msg, param, i, nullptr, &len)) continue;
        Bytes b(len);
        if (!CryptMsgGetParam(msg, param, i, b.data(), &len)) continue;
        if (kind)
          CertAddEncodedCRLToStore(h, X509_ASN_ENCODING, b.data(), len, CERT_STORE_ADD_ALWAYS, nullptr);
        else
          CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, b.data(), len, CERT_STORE_ADD_ALWAYS, nullptr);
      }
    }
    return h;
  }
  return fail(ERROR_INVALID_PARAMETER), nullptr;
}

// Always opens in the current user location.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
  (void)hProv;
  if (!szSubsystemProtocol) return fail(E_INVALIDARG), nullptr;
  return openSystem(toUtf8(szSubsystemProtocol), CERT_SYSTEM_STORE_CURRENT_USER);
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
  (void)hProv;
  if (!szSubsystemProtocol) return fail(E_INVALIDARG), nullptr;
  return openSystem(szSubsystemProtocol, CERT_SYSTEM_STORE_CURRENT_USER);
}

// A null handle succeeds. The Store is freed, if this was its last share, when keep leaves scope
// after the lock is released. Contexts taken from it keep it alive.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  (void)dwFlags;
  if (!hCertStore) return TRUE;
  std::shared_ptr<Store> keep;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_stores.find(hCertStore);
    if (it == g_stores.end()) return fail(E_INVALIDARG);
    keep = std::move(it->second);
    g_stores.erase(it);
  }
  return TRUE;
}

// The previous context is freed whatever the result, so enumeration loops must not free it
// themselves. The search runs on a snapshot taken under the lock, starting after prev. If prev has
// left the store, nothing more is found.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  (void)dwCertEncodingType;
  (void)dwFindFlags;
  std::shared_ptr<Store> s = storeOf(hCertStore);
  std::shared_ptr<CertData> prev;
  if (CertCtx* pc = certOf(pPrevCertContext)) prev = pc->data;
  if (pPrevCertContext) CertFreeCertificateContext(pPrevCertContext);
  if (!s) return fail(E_INVALIDARG), nullptr;
  if (!knownFindType(dwFindType)) return fail(E_INVALIDARG), nullptr;
  std::vector<std::shared_ptr<CertData>> list;
  {
    std::lock_guard<std::mutex> l(s->m);
    list = s->certs;
  }
  size_t start = 0;
  if (prev) {
    auto it = std::find(list.begin(), list.end(), prev);
    start = it == list.end() ? list.size() : static_cast<size_t>(it - list.begin()) + 1;
  }
  for (size_t i = start; i < list.size(); ++i)
    if (matches(*list[i], dwFindType, pvFindPara)) return newCertCtx(list[i], s);
  return fail(CRYPT_E_NOT_FOUND), nullptr;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  return CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                    CERT_FIND_ANY, nullptr, pPrevCertContext);
}

// The DER is parsed again, so the store holds its own CertData, with properties copied from the
// source. Entries are matched by id, that is, by identical bytes.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  CertCtx* c = certOf(pCertContext);
  if (!c) return fail(E_INVALIDARG);
  std::map<DWORD, Bytes> props;
  {
    std::unique_lock<std::mutex> l;
    if (c->store) l = std::unique_lock<std::mutex>(c->store->m);
    props = c->data->props;
  }
  std::shared_ptr<Store> s = storeOf(hCertStore);
  if (!s) return fail(E_INVALIDARG);
  if (s->readonly) return fail(E_ACCESSDENIED);
  auto fresh = makeCert(c->data->der.data(), c->data->der.size());
  if (!fresh) return fail(CRYPT_E_ASN1_ERROR);
  fresh->props = props;
  std::shared_ptr<CertData> result;
  {
    std::lock_guard<std::mutex> l(s->m);
    auto it = std::find_if(s->certs.begin(), s->certs.end(),
                           [&](const std::shared_ptr<CertData>& d) { return d->id == fresh->id; });
    bool have = it != s->certs.end();
    switch (dwAddDisposition) {
      case CERT_STORE_ADD_NEW:
        if (have) return fail(CRYPT_E_EXISTS);
        s->certs.push_back(fresh);
        result = fresh;
        break;
      // Properties the existing entry already has are kept, because map insert does not overwrite.
      case CERT_STORE_ADD_USE_EXISTING:
        if (have) {
          for (const auto& kv : props) (*it)->props.insert(kv);
          result = *it;
        } else {
          s->certs.push_back(fresh);
          result = fresh;
        }
        break;
      // NEWER replaces only when the new NotBefore is strictly later. The old entry's files are
      // removed before the new ones are written.
      case CERT_STORE_ADD_REPLACE_EXISTING:
      case CERT_STORE_ADD_NEWER:
        if (have && dwAddDisposition == CERT_STORE_ADD_NEWER &&
            fromFileTime((*it)->info.NotBefore) >= fromFileTime(fresh->info.NotBefore))
          return fail(CRYPT_E_EXISTS);
        if (have) {
          dropCert(*s, **it);
          *it = fresh;
        } else {
          s->certs.push_back(fresh);
        }
        result = fresh;
        break;
      // The new entry keeps its own properties and takes only the missing ones from the old entry.
      case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
        if (have) {
          for (const auto& kv : (*it)->props) fresh->props.insert(kv);
          *it = fresh;
        } else {
          s->certs.push_back(fresh);
        }
        result = fresh;
        break;
      // Appends even an exact duplicate; both entries then share the same file names.
      case CERT_STORE_ADD_ALWAYS:
        s->certs.push_back(fresh);
        result = fresh;
        break;
      default:
        return fail(E_INVALIDARG);
    }
    saveCert(*s, *result);
  }
  if (ppStoreContext) *ppStoreContext = newCertCtx(result, s);
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  if (ppCertContext) *ppCertContext = nullptr;
  PCCERT_CONTEXT c = CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
  if (!c) return FALSE;
  BOOL r = CertAddCertificateContextToStore(hCertStore, c, dwAddDisposition, ppCertContext);
  // The error is saved because freeing the temporary context might overwrite it.
  DWORD e = lastError();
  CertFreeCertificateContext(c);
  if (!r) setError(e);
  return r;
}

// The caller's reference is consumed before the checks, even when the delete then fails with
// E_ACCESSDENIED. Only the entry this context refers to is removed.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  CertCtx* c = certOf(pCertContext);
  if (!c) return fail(E_INVALIDARG);
  std::shared_ptr<Store> s = c->store;
  std::shared_ptr<CertData> d = c->data;
  CertFreeCertificateContext(pCertContext);
  if (!s) return TRUE;
  std::lock_guard<std::mutex> l(s->m);
  if (s->readonly) return fail(E_ACCESSDENIED);
  auto it = std::find(s->certs.begin(), s->certs.end(), d);
  if (it != s->certs.end()) {
    dropCert(*s, **it);
    s->certs.erase(it);
  }
  return TRUE;
}

PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore,
                                                 PCCERT_CONTEXT pSubjectContext,
                                                 PCCERT_CONTEXT pPrevIssuerContext,
                                                 DWORD* pdwFlags) {
  CertCtx* subj = certOf(pSubjectContext);
  if (!subj || !pdwFlags) {
    if (pPrevIssuerContext) CertFreeCertificateContext(pPrevIssuerContext);
    return fail(E_INVALIDARG), nullptr;
  }
  // A certificate whose issuer equals its subject and whose signature verifies with its own key
  // has no other issuer.
  if (blobEqual(subj->data->info.Issuer, subj->data->info.Subject) &&
      signatureValid(*subj->data, *subj->data)) {
    if (pPrevIssuerContext) CertFreeCertificateContext(pPrevIssuerContext);
    return fail(CRYPT_E_SELF_SIGNED), nullptr;
  }
  PCCERT_CONTEXT found = CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING, 0,
                                                    CERT_FIND_ISSUER_OF, pSubjectContext,
                                                    pPrevIssuerContext);
  if (!found) return nullptr;
  CertCtx* iss = certOf(found);
  // The checks use the found issuer's store for CRLs. A rejected flag set returns null and keeps
  // the error across the free.
  if (!verifySubject(*subj->data, iss->data.get(), iss->store.get(), pdwFlags)) {
    DWORD e = lastError();
    CertFreeCertificateContext(found);
    setError(e);
    return nullptr;
  }
  return found;
}

// pIssuer may be null unless the signature or revocation check is requested.
BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer,
                                         DWORD* pdwFlags) {
  CertCtx* s = certOf(pSubject);
  if (!s || !pdwFlags) return fail(E_INVALIDARG);
  CertCtx* i = pIssuer ? certOf(pIssuer) : nullptr;
  if (pIssuer && !i) return fail(E_INVALIDARG);
  return verifySubject(*s->data, i ? i->data.get() : nullptr, i ? i->store.get() : nullptr,
                       pdwFlags);
}

// ---- CRLs ----

PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                   DWORD cbCrlEncoded) {
  // The CRL context has no store.
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(E_INVALIDARG), nullptr;
  auto d = makeCrl(pbCrlEncoded, cbCrlEncoded);
  if (!d) return fail(CRYPT_E_ASN1_BADTAG), nullptr;
  return newCrlCtx(d, nullptr);
}

// An unknown pointer is ignored; the context is deleted outside the lock when its last reference
// goes.
BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
  if (!pCrlContext) return TRUE;
  CrlCtx* del = nullptr;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_crls.find(pCrlContext);
    if (it == g_crls.end()) return TRUE;
    if (--it->second->refs == 0) {
      del = it->second;
      g_crls.erase(it);
    }
  }
  delete del;
  return TRUE;
}

PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext) {
  if (!pCrlContext) return nullptr;
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = g_crls.find(pCrlContext);
  if (it == g_crls.end()) return fail(E_INVALIDARG), nullptr;
  ++it->second->refs;
  return pCrlContext;
}

// same finds identical bytes; older finds the first CRL of the same issuer.
BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                              const BYTE* pbCrlEncoded, DWORD cbCrlEncoded, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppCrlContext) {
  if (ppCrlContext) *ppCrlContext = nullptr;
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(E_INVALIDARG);
  std::shared_ptr<Store> s = storeOf(hCertStore);
  if (!s) return fail(E_INVALIDARG);
  if (s->readonly) return fail(E_ACCESSDENIED);
  auto fresh = makeCrl(pbCrlEncoded, cbCrlEncoded);
  if (!fresh) return fail(CRYPT_E_ASN1_BADTAG);
  std::shared_ptr<CrlData> result;
  {
    std::lock_guard<std::mutex> l(s->m);
    // Two CRLs are the same list when they have the same issuer; the newer
    // one (by this-update) is the one to keep.
    auto same = std::find_if(s->crls.begin(), s->crls.end(), [&](const std::shared_ptr<CrlData>& d) {
      return d->id == fresh->id;
    });
    auto older = std::find_if(s->crls.begin(), s->crls.end(), [&](const std::shared_ptr<CrlData>& d) {
      return blobEqual(d->info.Issuer, fresh->info.Issuer);
    });
    switch (dwAddDisposition) {
      case CERT_STORE_ADD_NEW:
        if (same != s->crls.end()) return fail(CRYPT_E_EXISTS);
        s->crls.push_back(fresh);
        result = fresh;
        break;
      case CERT_STORE_ADD_USE_EXISTING:
        if (same != s->crls.end()) {
          result = *same;
        } else {
          s->crls.push_back(fresh);
          result = fresh;
        }
        break;
      // Both replace variants replace only identical bytes; CRLs carry no inherited properties
      // here.
      case CERT_STORE_ADD_REPLACE_EXISTING:
      case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
        if (same != s->crls.end()) {
          dropCrl(*s, **same);
          *same = fresh;
        } else {
          s->crls.push_back(fresh);
        }
        result = fresh;
        break;
      // Replaces the first same-issuer CRL only when the new ThisUpdate is strictly later;
      // otherwise the add fails with CRYPT_E_EXISTS.
      case CERT_STORE_ADD_NEWER:
        if (older != s->crls.end()) {
          if (fromFileTime((*older)->info.ThisUpdate) >= fromFileTime(fresh->info.ThisUpdate))
            return fail(CRYPT_E_EXISTS);
          dropCrl(*s, **older);
          *older = fresh;
        } else {
          s->crls.push_back(fresh);
        }
        result = fresh;
        break;
      case CERT_STORE_ADD_ALWAYS:
        s->crls.push_back(fresh);
        result = fresh;
        break;
      default:
        return fail(E_INVALIDARG);
    }
    saveCrl(*s, *result);
  }
  if (ppCrlContext) *ppCrlContext = newCrlCtx(result, s);
  return TRUE;
}

// Uses the same prev and snapshot handling as CertFindCertificateInStore.
PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                 DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                 PCCRL_CONTEXT pPrevCrlContext) {
  (void)dwCertEncodingType;
  (void)dwFindFlags;
  std::shared_ptr<Store> s = storeOf(hCertStore);
  std::shared_ptr<CrlData> prev;
  if (CrlCtx* pc = crlOf(pPrevCrlContext)) prev = pc->data;
  if (pPrevCrlContext) CertFreeCRLContext(pPrevCrlContext);
  if (!s) return fail(E_INVALIDARG), nullptr;
  if (dwFindType != CRL_FIND_ANY && dwFindType != CRL_FIND_ISSUED_BY &&
      dwFindType != CRL_FIND_EXISTING)
    return fail(E_INVALIDARG), nullptr;
  std::vector<std::shared_ptr<CrlData>> list;
  {
    std::lock_guard<std::mutex> l(s->m);
    list = s->crls;
  }
  size_t start = 0;
  if (prev) {
    auto it = std::find(list.begin(), list.end(), prev);
    start = it == list.end() ? list.size() : static_cast<size_t>(it - list.begin()) + 1;
  }
  for (size_t i = start; i < list.size(); ++i) {
    const CrlData& d = *list[i];
    bool m = true;
    // ISSUED_BY with a null certificate matches every CRL. EXISTING matches any CRL of the same
    // issuer, not only identical bytes.
    if (dwFindType == CRL_FIND_ISSUED_BY) {
      auto* c = static_cast<PCCERT_CONTEXT>(pvFindPara);
      m = !c || blobEqual(d.info.Issuer, c->pCertInfo->Subject);
    } else if (dwFindType == CRL_FIND_EXISTING) {
      auto* c = static_cast<PCCRL_CONTEXT>(pvFindPara);
      m = c && blobEqual(d.info.Issuer, c->pCrlInfo->Issuer);
    }
    if (m) return newCrlCtx(list[i], s);
  }
  return fail(CRYPT_E_NOT_FOUND), nullptr;
}

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
  return CertFindCRLInStore(hCertStore, X509_ASN_ENCODING, 0, CRL_FIND_ANY, nullptr,
                            pPrevCrlContext);
}

// Returns TRUE even when the serial is not listed, leaving *ppCrlEntry null. A found entry points
// into the CRL's data.
BOOL CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags,
                              void* pvReserved, PCRL_ENTRY* ppCrlEntry) {
  (void)dwFlags;
  (void)pvReserved;
  if (!pCert || !pCrlContext || !ppCrlEntry) return fail(E_INVALIDARG);
  *ppCrlEntry = nullptr;
  const CRL_INFO* ci = pCrlContext->pCrlInfo;
  for (DWORD i = 0; i < ci->cCRLEntry; ++i)
    if (serialEqual(ci->rgCRLEntry[i].SerialNumber, pCert->pCertInfo->SerialNumber)) {
      *ppCrlEntry = &ci->rgCRLEntry[i];
      break;
    }
  return TRUE;
}

// Checks only that the certificate and the CRL name the same issuer.
BOOL CertIsValidCRLForCertificate(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrl, DWORD dwFlags,
                                  void* pvReserved) {
  (void)dwFlags;
  (void)pvReserved;
  if (!pCert || !pCrl) return fail(E_INVALIDARG);
  if (!blobEqual(pCrl->pCrlInfo->Issuer, pCert->pCertInfo->Issuer)) return fail(CRYPT_E_NO_MATCH);
  return TRUE;
}

// Returns -1 before ThisUpdate, 1 after a non-zero NextUpdate and 0 otherwise. A null time means
// now.
LONG CertVerifyCRLTimeValidity(LPFILETIME pTimeToVerify, PCRL_INFO pCrlInfo) {
  if (!pCrlInfo) return 0;
  uint64_t t = pTimeToVerify ? fromFileTime(*pTimeToVerify) : nowFileTime();
  if (t < fromFileTime(pCrlInfo->ThisUpdate)) return -1;
  uint64_t next = fromFileTime(pCrlInfo->NextUpdate);
  // A parsed CRL without nextUpdate has a zero NextUpdate, because CrlData value-initialises info,
  // so it never reports expiry.
  if (next && t > next) return 1;
  return 0;
}

}  // extern "C"
