// CMS messages: SignedData built and read with our own DER code (so content
// can be streamed in pieces, signers and unsigned attributes changed, and the
// signed attributes kept in DER SET OF order), EnvelopedData through OpenSSL's
// CMS code with the GOST engine.
#include "internal.h"

#include <openssl/buffer.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <map>

using namespace softcsp;

namespace {

// Implements the CryptMsg functions and the one-call sign, verify, encrypt and decrypt functions
// for PKCS #7 messages, on top of raw DER pieces and OpenSSL. Each handle is the address of a heap
// Msg kept in a mutex-guarded map. For SignedData, each signer's digest runs as content arrives
// and signing happens on the final update. The result is then either written whole, sent through
// the stream callback with indefinite lengths, or written straight into the caller's buffer.
// Decoding parses the whole message once it is final, or walks a streamed signed message's BER
// header piece by piece so its content goes straight to the callback and the digests.
// EnvelopedData lives in an OpenSSL CMS_ContentInfo, and parameters are laid out as C structures
// whose pointers are fixed up when copied into the caller's buffer.
const char* kOidData = "1.2.840.113549.1.7.1";
const char* kOidSigned = "1.2.840.113549.1.7.2";
const char* kOidEnveloped = "1.2.840.113549.1.7.3";
const char* kOidContentType = "1.2.840.113549.1.9.3";
const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
const uint32_t kMsgMagic = 0x4D534731;  // "MSG1"

// One signer. The fields that appear in the encoding are kept as raw TLVs, so re-encoding a
// decoded signer writes them back byte for byte. Beside them it holds the running content digest
// and, when encoding, the key handle used to sign.
struct SignerRec {
  Bytes version;      // INTEGER TLV
  Bytes sid;          // SEQUENCE (issuer and serial) or [0] key identifier
  Bytes digestAlg;    // AlgorithmIdentifier TLV
  std::string digestOid;
  Bytes signedAttrs;  // [0] IMPLICIT TLV as stored; empty when absent
  // Each signed attribute as a whole SEQUENCE TLV. When encoding it is filled by signSigner; when
  // decoding it holds the parsed elements of signedAttrs.
  std::vector<Bytes> authAttrs;
  Bytes sigAlg;
  Bytes signature;    // OCTET STRING content
  std::vector<Bytes> unauthAttrs;
  // Processing.
  EVP_MD_CTX* md = nullptr;
  // Digest for the content and also for the signed-attribute SET that is actually signed; null
  // when the digest OID has no mapping.
  const EVP_MD* mdType = nullptr;
  // Provider handle and key spec used by signSigner to get the private key; addEncodeSigner sets
  // spec to AT_SIGNATURE when the caller gives none.
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  // Attributes the caller asked to sign, already DER-encoded. signSigner adds contentType and
  // messageDigest to them.
  std::vector<Bytes> pendingAuth;  // caller's signed attributes (encode)
  // When true, the signature covers the digest of the signed-attribute SET and not the content
  // digest itself.
  bool addStdAttrs = false;

  SignerRec() = default;
  // Not copyable: the destructor frees md, so a copy would free the same context twice.
  SignerRec(const SignerRec&) = delete;
  SignerRec& operator=(const SignerRec&) = delete;
  ~SignerRec() {
    if (md) EVP_MD_CTX_free(md);
  }
};

// State behind one message handle, for both encoding and decoding. Which fields are in use depends
// on encoding, type and streaming.
struct Msg {
  uint32_t magic = kMsgMagic;
  bool encoding = false;
  DWORD type = 0;
  DWORD flags = 0;
  bool streaming = false;
  CMSG_STREAM_INFO stream{};
  // SignedData.
  std::string innerOid = kOidData;
  // False for detached messages. When encoding it is fixed at open time from CMSG_DETACHED_FLAG;
  // when decoding it is set if an eContent is found.
  bool hasContent = false;  // eContent present
  Bytes content;
  std::vector<Bytes> certs, crls;
  std::vector<std::unique_ptr<SignerRec>> signers;
  std::vector<Bytes> extraDigestAlgs;
  // Set by the fFinal update. After it, a decoder accepts only detached content, and GetParam and
  // most controls become available.
  bool finalDone = false;  // the message part is complete
  // Set when the final block of detached content has been fed after the message.
  bool contentDone = false;
  // Streaming encode: the indefinite-length header goes out once, before the first content chunk.
  bool headerSent = false;
  // Pending input. In streamed decoding the bytes consumed so far are erased from its front;
  // otherwise the whole message is gathered here.
  Bytes input;
  // Streamed decoding of a signed message: the content goes to the stream
  // callback and into the digests, never into memory.
  int phase = 0;  // 0 header, 1 content, 2 rest of the message, 3 not streamable
  // chunked: the content is a constructed OCTET STRING (tag 0x24). indefinite: that string has an
  // indefinite length and ends with end-of-contents.
  bool chunked = false, indefinite = false;
  // left counts the content bytes still due, including chunk headers when the constructed string
  // has a definite length. chunkLeft counts what remains of the current chunk.
  uint64_t left = 0, chunkLeft = 0;
  // One digest context for each algorithm in the SignedData header, keyed by OID text. The signer
  // infos come after the content, so streamFinish copies these states into the signers.
  std::vector<std::pair<std::string, EVP_MD_CTX*>> prefixDigests;
  // Complete encoding built by finishSign for a non-streamed encoder; it serves
  // CMSG_CONTENT_PARAM.
  Bytes encoded;  // encoder result
  // EnvelopedData.
  CMS_ContentInfo* cms = nullptr;
  bool decrypted = false;
  // Frees what Msg owns directly; signers free their own digest contexts.
  ~Msg() {
    if (cms) CMS_ContentInfo_free(cms);
    for (auto& d : prefixDigests) EVP_MD_CTX_free(d.second);
  }
};

// Held only around map lookups and changes; msgOf hands back a raw pointer that is used after the
// lock is released.
std::mutex g_msgMutex;
// Handle tables: never destroyed (see processLifetime).
auto& g_msgs = processLifetime<std::map<HCRYPTMSG, std::unique_ptr<Msg>>>();

// Null for an unknown or already closed handle.
Msg* msgOf(HCRYPTMSG h) {
  std::lock_guard<std::mutex> l(g_msgMutex);
  auto it = g_msgs.find(h);
  return it == g_msgs.end() ? nullptr : it->second.get();
}

// The handle is the Msg's own address, so it is unique for as long as the entry exists.
HCRYPTMSG addMsg(std::unique_ptr<Msg> m) {
  std::lock_guard<std::mutex> l(g_msgMutex);
  HCRYPTMSG h = m.get();
  g_msgs[h] = std::move(m);
  return h;
}

// ---- DER helpers ----
Bytes setOf(std::vector<Bytes> items, bool sort, uint8_t tag = 0x31) {
  if (sort) std::sort(items.begin(), items.end());
  Bytes c;
  for (const auto& i : items) c.insert(c.end(), i.begin(), i.end());
  return der(tag, c);
}

// Empty result when the OID cannot be encoded. Parameters are copied raw; when none are given the
// field is left out entirely, not written as NULL.
Bytes algIdOf(const char* oid, const CRYPT_OBJID_BLOB* params) {
  Bytes o = derOid(oid ? oid : "");
  if (o.empty()) return Bytes();
  Bytes p;
  if (params && params->cbData) p.assign(params->pbData, params->pbData + params->cbData);
  return der(0x30, cat({o, p}));
}

// Text of the first element of an AlgorithmIdentifier; empty on any parse failure or when that
// element is not an OID.
std::string oidOfAlgId(const Bytes& alg) {
  Tlv t, o;
  std::string s;
  if (!readTlv(alg.data(), alg.size(), t) || !readTlv(t.content(), t.len, o) || o.tag != 0x06 ||
      !oidToText(o.content(), o.len, s))
    return std::string();
  return s;
}

// CryptoAPI keeps serial numbers least significant byte first, DER INTEGER content is most
// significant first. For example, stored bytes 34 12 become INTEGER content 12 34, and reversing
// again goes back.
Bytes reversed(const uint8_t* p, size_t n) {
  Bytes b(p, p + n);
  std::reverse(b.begin(), b.end());
  return b;
}

// IssuerAndSerialNumber SEQUENCE. The Issuer blob is already a DER Name and is used unchanged.
Bytes issuerSerialOf(const CERT_INFO& ci) {
  Bytes issuer(ci.Issuer.pbData, ci.Issuer.pbData + ci.Issuer.cbData);
  return der(0x30, cat({issuer, der(0x02, reversed(ci.SerialNumber.pbData, ci.SerialNumber.cbData))}));
}

// Attribute SEQUENCE { OID, SET OF values }, with the values sorted into DER order; empty when the
// OID cannot be encoded.
Bytes attributeDer(const CRYPT_ATTRIBUTE& a) {
  std::vector<Bytes> values;
  for (DWORD i = 0; i < a.cValue; ++i)
    values.emplace_back(a.rgValue[i].pbData, a.rgValue[i].pbData + a.rgValue[i].cbData);
  Bytes oid = derOid(a.pszObjId ? a.pszObjId : "");
  if (oid.empty()) return Bytes();
  return der(0x30, cat({oid, setOf(values, true)}));
}

// Splits consecutive SEQUENCE TLVs into out, which is cleared first. Empty input gives an empty
// list and true; any element that is not a SEQUENCE fails the whole call.
bool parseAttributes(const uint8_t* p, size_t n, std::vector<Bytes>& out) {
  Tlv t;
  out.clear();
  while (n) {
    if (!readTlv(p, n, t) || t.tag != 0x30) return false;
    out.emplace_back(p, p + t.total());
    p += t.total();
    n -= t.total();
  }
  return true;
}

// The first value of the attribute with this OID, as stored.
bool findAttrValue(const std::vector<Bytes>& attrs, const std::string& oid, Bytes& value) {
  for (const auto& a : attrs) {
    Tlv t;
    std::vector<Tlv> kids, vals;
    std::string s;
    if (!readTlv(a.data(), a.size(), t) || !children(t, kids) || kids.size() != 2) continue;
    if (!oidToText(kids[0].content(), kids[0].len, s) || s != oid) continue;
    if (!children(kids[1], vals) || vals.empty()) return false;
    value.assign(vals[0].start, vals[0].start + vals[0].total());
    return true;
  }
  return false;
}

// Maps the OID to an ALG_ID and then to an OpenSSL digest; null when either step knows nothing of
// it.
const EVP_MD* mdForOid(const std::string& oid) {
  ALG_ID alg = algForOid(oid);
  return alg ? digestForAlg(alg) : nullptr;
}

// False for an unknown digest, and then md stays null. Callers use a null md to mean the signer's
// digest cannot be computed.
bool startDigest(SignerRec& s) {
  s.mdType = mdForOid(s.digestOid);
  if (!s.mdType) return false;
  s.md = EVP_MD_CTX_new();
  return s.md && EVP_DigestInit_ex(s.md, s.mdType, nullptr) == 1;
}

// Finalises a copy of the context, so s.md keeps running: the computed hash can be read more than
// once, and more content can still be fed. Returns empty on failure.
Bytes finishDigest(const SignerRec& s) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool good = c && EVP_MD_CTX_copy_ex(c, s.md) == 1 && EVP_DigestFinal_ex(c, out.data(), &n) == 1;
  EVP_MD_CTX_free(c);
  out.resize(good ? n : 0);
  return out;
}

// One-shot digest of a whole buffer; empty on failure.
Bytes digestOf(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return Bytes();
  out.resize(n);
  return out;
}

// ---- SignedData encoding ----
Bytes signerInfoDer(const SignerRec& s) {
  Bytes unauth;
  if (!s.unauthAttrs.empty()) unauth = setOf(s.unauthAttrs, false, 0xA1);
  return der(0x30, cat({s.version, s.sid, s.digestAlg, s.signedAttrs, s.sigAlg,
                        der(0x04, s.signature), unauth}));
}

// Union of the algorithms read from a decoded header and those of the current signers. Sorting and
// std::unique drop byte-identical duplicates, so two signers using the same digest list it once.
Bytes digestAlgsDer(const Msg& m) {
  std::vector<Bytes> algs = m.extraDigestAlgs;
  for (const auto& s : m.signers) algs.push_back(s->digestAlg);
  std::sort(algs.begin(), algs.end());
  algs.erase(std::unique(algs.begin(), algs.end()), algs.end());
  return setOf(algs, false);
}

// Always recomputed from the current state, never taken from a decoded message: 3 when the inner
// type is not data or any signer's sid is not an issuer-and-serial SEQUENCE (tag 0x30), else 1.
Bytes signedVersion(const Msg& m) {
  bool v3 = m.innerOid != kOidData;
  for (const auto& s : m.signers)
    if (!s->sid.empty() && s->sid[0] != 0x30) v3 = true;
  return derInteger(v3 ? 3 : 1);
}

// Certificates as [0] and CRLs as [1], each left out when empty.
Bytes certsDer(const Msg& m) {
  Bytes c;
  if (!m.certs.empty()) c = setOf(m.certs, false, 0xA0);
  if (!m.crls.empty()) c = cat({c, setOf(m.crls, false, 0xA1)});
  return c;
}

// Left in signer order, not sorted, so that signer indexes seen through GetParam and controls
// match the encoding.
Bytes signerInfosDer(const Msg& m) {
  std::vector<Bytes> infos;
  for (const auto& s : m.signers) infos.push_back(signerInfoDer(*s));
  return setOf(infos, false);
}

// Tag and length octets of a value of n bytes.
Bytes derHeader(uint8_t tag, size_t n) {
  Bytes h{tag};
  if (n < 0x80) {
    h.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes l;
    for (size_t v = n; v; v >>= 8) l.insert(l.begin(), static_cast<uint8_t>(v & 0xFF));
    h.push_back(static_cast<uint8_t>(0x80 | l.size()));
    h.insert(h.end(), l.begin(), l.end());
  }
  return h;
}

// Written into one buffer of its final size: the content of an attached
// message can be hundreds of megabytes, and nesting it value by value
// copied it once per level.
// Its length alone when `to` is null; else written at `to`, which has room for that length.
size_t writeSignedDataDer(const Msg& m, bool bare, uint8_t* to) {
  const Bytes oid = derOid(m.innerOid);
  // A detached message has no [0] and no OCTET STRING: the EncapsulatedContentInfo then holds only
  // its OID.
  const size_t contentLen = m.hasContent ? m.content.size() : 0;
  const Bytes octetHeader = m.hasContent ? derHeader(0x04, contentLen) : Bytes();
  const size_t explicitLen = octetHeader.size() + contentLen;
  const Bytes explicitHeader = m.hasContent ? derHeader(0xA0, explicitLen) : Bytes();
  const size_t encapLen = oid.size() + (m.hasContent ? explicitHeader.size() + explicitLen : 0);
  const Bytes encapHeader = derHeader(0x30, encapLen);
  const Bytes before = cat({signedVersion(m), digestAlgsDer(m)});
  const Bytes after = cat({certsDer(m), signerInfosDer(m)});
  // The SignedData body: version and digest algorithms, the encapsulated content, then
  // certificates, CRLs and signer infos.
  const size_t sdLen = before.size() + encapHeader.size() + encapLen + after.size();
  const Bytes sdHeader = derHeader(0x30, sdLen);
  Bytes outerOid, wrapHeader, outerHeader;
  if (!bare) {
    outerOid = derOid(kOidSigned);
    wrapHeader = derHeader(0xA0, sdHeader.size() + sdLen);
    outerHeader = derHeader(0x30, outerOid.size() + wrapHeader.size() + sdHeader.size() + sdLen);
  }
  const size_t total = outerHeader.size() + outerOid.size() + wrapHeader.size() + sdHeader.size() + sdLen;
  if (!to) return total;
  // Parts in encoding order. Empty parts (the wrapper when bare, the content headers when
  // detached) copy nothing.
  const std::initializer_list<const Bytes*> head = {&outerHeader, &outerOid,    &wrapHeader,     &sdHeader,   &before,
                                                    &encapHeader, &oid,         &explicitHeader, &octetHeader};
  for (const Bytes* part : head)
    to = std::copy(part->begin(), part->end(), to);
  if (m.hasContent) to = std::copy(m.content.begin(), m.content.end(), to);
  std::copy(after.begin(), after.end(), to);
  return total;
}

// The same two passes, writing into a vector of exactly the needed size.
Bytes signedDataDer(const Msg& m, bool bare) {
  Bytes out(writeSignedDataDer(m, bare, nullptr));
  writeSignedDataDer(m, bare, out.data());
  return out;
}

// The encoding handed out the way putOut does, written straight into the caller's buffer: a
// large attached message is then not built a second time just to be copied.
BOOL putSignedDataDer(const Msg& m, bool bare, void* out, DWORD* len) {
  const size_t need = writeSignedDataDer(m, bare, nullptr);
  // The length has to fit a DWORD.
  if (need > 0xFFFFFFFFu) return fail(NTE_BAD_LEN);
  if (out && *len >= need) writeSignedDataDer(m, bare, static_cast<uint8_t*>(out));
  else if (out) {
    *len = static_cast<DWORD>(need);
    return fail(ERROR_MORE_DATA);
  }
  *len = static_cast<DWORD>(need);
  return TRUE;
}

DWORD signSigner(Msg& m, SignerRec& s) {
  Bytes hash = finishDigest(s);
  if (hash.empty()) return NTE_BAD_HASH_STATE;
  Bytes tbsHash = hash;
  if (s.addStdAttrs) {
    // Caller attributes plus contentType (the inner OID) and messageDigest (the content hash just
    // computed).
    std::vector<Bytes> attrs = s.pendingAuth;
    attrs.push_back(der(0x30, cat({derOid(kOidContentType), der(0x31, derOid(m.innerOid))})));
    attrs.push_back(der(0x30, cat({derOid(kOidMessageDigest), der(0x31, der(0x04, hash))})));
    // Sorted so the SET bytes that are hashed are in DER order. The same bytes are then stored,
    // with only the tag changed.
    std::sort(attrs.begin(), attrs.end());
    Bytes set = setOf(attrs, false);
    // The digest covers the SET with tag 0x31. The stored copy gets the implicit [0] tag 0xA0, and
    // verifySigner puts 0x31 back before hashing.
    tbsHash = digestOf(s.mdType, set);
    set[0] = 0xA0;
    s.signedAttrs = set;
    s.authAttrs = attrs;
  }
  DWORD err = 0;
  EVP_PKEY* k = privateKeyOf(s.prov, s.spec, err);
  if (!k) return err ? err : NTE_NO_KEY;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, gostEngine());
  size_t n = 0;
  // EVP_PKEY_sign is called first with no output to learn the signature size, then again to fill
  // it. The hash, not the message, is what gets signed.
  bool good = c && EVP_PKEY_sign_init(c) == 1 &&
              EVP_PKEY_sign(c, nullptr, &n, tbsHash.data(), tbsHash.size()) == 1;
  Bytes sig(n);
  good = good && EVP_PKEY_sign(c, sig.data(), &n, tbsHash.data(), tbsHash.size()) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  // Drops anything OpenSSL queued here so that it is not reported by some later, unrelated call.
  ERR_clear_error();
  if (!good) return NTE_FAIL;
  sig.resize(n);
  s.signature = sig;
  return 0;
}

// Turns one CMSG_SIGNER_ENCODE_INFO into a SignerRec and starts its digest. Fields past the
// caller's cbSize are not read: SignerId only when the structure reaches HashEncryptionAlgorithm,
// and HashEncryptionAlgorithm only when the structure is complete.
DWORD addEncodeSigner(Msg& m, const CMSG_SIGNER_ENCODE_INFO& si) {
  if (si.cbSize < offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId) || !si.pCertInfo ||
      !si.HashAlgorithm.pszObjId)
    return E_INVALIDARG;
  auto s = std::make_unique<SignerRec>();
  s->prov = si.hCryptProv;
  s->spec = si.dwKeySpec ? si.dwKeySpec : AT_SIGNATURE;
  s->digestOid = si.HashAlgorithm.pszObjId;
  s->digestAlg = algIdOf(si.HashAlgorithm.pszObjId, &si.HashAlgorithm.Parameters);
  if (s->digestAlg.empty() || !startDigest(*s)) return CRYPT_E_UNKNOWN_ALGO;
  bool keyId = si.cbSize >= offsetof(CMSG_SIGNER_ENCODE_INFO, HashEncryptionAlgorithm) &&
               si.SignerId.dwIdChoice == CERT_ID_KEY_IDENTIFIER;
  if (keyId) {
    // A subject key identifier sid is written as [0] IMPLICIT (tag 0x80) and needs version 3; the
    // issuer-and-serial form uses version 1.
    s->sid = der(0x80, si.SignerId.KeyId.pbData, si.SignerId.KeyId.cbData);
    s->version = derInteger(3);
  } else {
    s->sid = issuerSerialOf(*si.pCertInfo);
    s->version = derInteger(1);
  }
  // The signature algorithm defaults to the certificate's public key algorithm, unless the caller
  // names a non-empty HashEncryptionAlgorithm.
  const char* sigOid = si.pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  if (si.cbSize >= sizeof(CMSG_SIGNER_ENCODE_INFO) && si.HashEncryptionAlgorithm.pszObjId &&
      *si.HashEncryptionAlgorithm.pszObjId)
    sigOid = si.HashEncryptionAlgorithm.pszObjId;
  s->sigAlg = algIdOf(sigOid, nullptr);
  if (s->sigAlg.empty()) return CRYPT_E_UNKNOWN_ALGO;
  for (DWORD i = 0; i < si.cAuthAttr; ++i) {
    Bytes a = attributeDer(si.rgAuthAttr[i]);
    if (a.empty()) return CRYPT_E_OID_FORMAT;
    s->pendingAuth.push_back(a);
  }
  for (DWORD i = 0; i < si.cUnauthAttr; ++i) {
    Bytes a = attributeDer(si.rgUnauthAttr[i]);
    if (a.empty()) return CRYPT_E_OID_FORMAT;
    s->unauthAttrs.push_back(a);
  }
  // Signed attributes are added when the caller supplied any, or when the inner content type is
  // not data, where a bare content hash is not enough.
  s->addStdAttrs = si.cAuthAttr > 0 || m.innerOid != kOidData;
  m.signers.push_back(std::move(s));
  return 0;
}

// ---- output through the stream callback ----
bool emit(Msg& m, const Bytes& b, bool final) {
  if (b.empty() && !final) return true;
  return m.stream.pfnStreamOutput(m.stream.pvArg, const_cast<BYTE*>(b.data()),
                                  static_cast<DWORD>(b.size()), final) != 0;
}

// Opening of a streamed SignedData: ContentInfo, [0] and SignedData get indefinite lengths,
// followed by the version and the digest algorithms. Both are known from the signers at open time.
Bytes streamHeader(const Msg& m) {
  Bytes h = {0x30, 0x80};
  h = cat({h, derOid(kOidSigned), Bytes{0xA0, 0x80, 0x30, 0x80}, signedVersion(m), digestAlgsDer(m)});
  // Detached: EncapsulatedContentInfo holds only the OID and has a definite length.
  if (m.flags & CMSG_DETACHED_FLAG) return cat({h, der(0x30, derOid(m.innerOid))});
  // Attached: encap, its [0] and a constructed OCTET STRING (0x24) are left open. Each update then
  // adds one primitive OCTET STRING, and finishSign closes them.
  return cat({h, Bytes{0x30, 0x80}, derOid(m.innerOid), Bytes{0xA0, 0x80, 0x24, 0x80}});
}

// ---- SignedData decoding ----
DWORD parseSignerInfo(const Tlv& t, SignerRec& s) {
  std::vector<Tlv> k;
  if (!children(t, k) || k.size() < 5) return CRYPT_E_BAD_MSG;
  size_t i = 0;
  auto raw = [](const Tlv& x) { return Bytes(x.start, x.start + x.total()); };
  s.version = raw(k[i++]);
  s.sid = raw(k[i++]);
  s.digestAlg = raw(k[i++]);
  s.digestOid = oidOfAlgId(s.digestAlg);
  if (i < k.size() && k[i].tag == 0xA0) {
    s.signedAttrs = raw(k[i]);
    if (!parseAttributes(k[i].content(), k[i].len, s.authAttrs)) return CRYPT_E_BAD_MSG;
    ++i;
  }
  // Both sigAlg and a signature must follow, and the signature must be a primitive OCTET STRING.
  if (i + 2 > k.size() || k[i + 1].tag != 0x04) return CRYPT_E_BAD_MSG;
  s.sigAlg = raw(k[i++]);
  s.signature.assign(k[i].content(), k[i].content() + k[i].len);
  ++i;
  if (i < k.size() && k[i].tag == 0xA1) {
    if (!parseAttributes(k[i].content(), k[i].len, s.unauthAttrs)) return CRYPT_E_BAD_MSG;
  }
  startDigest(s);  // an unknown digest only matters when the signer is verified
  return 0;
}

// Adds the bytes to every signer that has a digest context; signers with an unknown digest are
// skipped.
void feedContent(Msg& m, const uint8_t* p, size_t n) {
  for (auto& s : m.signers)
    if (s->md) EVP_DigestUpdate(s->md, p, n);
}

// BER (indefinite lengths, constructed strings) to DER through OpenSSL's parser.
bool normalise(Bytes& in) {
  const unsigned char* q = in.data();
  CMS_ContentInfo* c = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(in.size()));
  if (!c) return false;
  unsigned char* out = nullptr;
  int n = i2d_CMS_ContentInfo(c, &out);
  CMS_ContentInfo_free(c);
  if (n <= 0) return false;
  in.assign(out, out + n);
  OPENSSL_free(out);
  return true;
}

// Certificates, CRLs and signer infos: the part of SignedData after the
// encapsulated content.
DWORD parseSignedTail(Msg& m, const std::vector<Tlv>& k) {
  size_t i = 0;
  for (; i < k.size() && (k[i].tag == 0xA0 || k[i].tag == 0xA1); ++i) {
    std::vector<Tlv> items;
    if (!children(k[i], items)) return CRYPT_E_BAD_MSG;
    auto& dst = k[i].tag == 0xA0 ? m.certs : m.crls;
    for (const auto& it : items) dst.emplace_back(it.start, it.start + it.total());
  }
  std::vector<Tlv> infos;
  if (i >= k.size() || k[i].tag != 0x31 || !children(k[i], infos)) return CRYPT_E_BAD_MSG;
  for (const auto& t : infos) {
    auto s = std::make_unique<SignerRec>();
    DWORD e = parseSignerInfo(t, *s);
    if (e) return e;
    m.signers.push_back(std::move(s));
  }
  return 0;
}

// The content is read only as one primitive OCTET STRING inside [0]. A BER constructed string must
// already have been turned into DER by parseMessage.
DWORD parseSigned(Msg& m, const Tlv& sd) {
  std::vector<Tlv> k;
  if (!children(sd, k) || k.size() < 4 || k[0].tag != 0x02 || k[1].tag != 0x31 ||
      k[2].tag != 0x30)
    return CRYPT_E_BAD_MSG;
  std::vector<Tlv> encap, algs;
  if (!children(k[2], encap) || encap.empty() || encap[0].tag != 0x06 ||
      !oidToText(encap[0].content(), encap[0].len, m.innerOid))
    return CRYPT_E_BAD_MSG;
  if (encap.size() > 1) {
    Tlv os;
    if (encap[1].tag != 0xA0 || !readTlv(encap[1].content(), encap[1].len, os) || os.tag != 0x04)
      return CRYPT_E_BAD_MSG;
    m.hasContent = true;
    m.content.assign(os.content(), os.content() + os.len);
  }
  // A digestAlgorithms SET that cannot be split is not an error; the header algorithms are then
  // just not kept.
  if (children(k[1], algs))
    for (const auto& a : algs) m.extraDigestAlgs.emplace_back(a.start, a.start + a.total());
  std::vector<Tlv> rest(k.begin() + 3, k.end());
  DWORD e = parseSignedTail(m, rest);
  if (e) return e;
  // The content is digested only after parseSignedTail, because that is where the signers and
  // their digest contexts are created.
  if (m.hasContent) feedContent(m, m.content.data(), m.content.size());
  return 0;
}

// The whole message at `data`: the caller's own buffer when it came in one piece, so a large
// message is not held twice; BER is turned into DER in m.input first.
DWORD parseMessage(Msg& m, const uint8_t* data, size_t size) {
  Tlv top;
  if (!readTlv(data, size, top) || top.total() != size) {
    if (data != m.input.data()) m.input.assign(data, data + size);
    if (!normalise(m.input)) return CRYPT_E_ASN1_ERROR;
    data = m.input.data();
    size = m.input.size();
    if (!readTlv(data, size, top)) return CRYPT_E_ASN1_ERROR;
  }
  std::vector<Tlv> k;
  std::string oid;
  if (top.tag != 0x30 || !children(top, k) || k.empty() || k[0].tag != 0x06 ||
      !oidToText(k[0].content(), k[0].len, oid))
    return CRYPT_E_ASN1_BADTAG;
  Tlv inner;
  // The [0] EXPLICIT content of the ContentInfo, when present and readable.
  bool haveInner = k.size() > 1 && k[1].tag == 0xA0 && readTlv(k[1].content(), k[1].len, inner);
  if (oid == kOidSigned) {
    // A type given at open time must match the type found in the message.
    if (m.type && m.type != CMSG_SIGNED) return CRYPT_E_UNEXPECTED_MSG_TYPE;
    m.type = CMSG_SIGNED;
    if (!haveInner) return CRYPT_E_BAD_MSG;
    return parseSigned(m, inner);
  }
  if (oid == kOidEnveloped) {
    if (m.type && m.type != CMSG_ENVELOPED) return CRYPT_E_UNEXPECTED_MSG_TYPE;
    m.type = CMSG_ENVELOPED;
    // The engine is set up before OpenSSL parses the envelope.
    gostEngine();
    const unsigned char* q = data;
    m.cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(size));
    ERR_clear_error();
    return m.cms ? 0 : CRYPT_E_BAD_MSG;
  }
  if (oid == kOidData) {
    if (m.type && m.type != CMSG_DATA) return CRYPT_E_UNEXPECTED_MSG_TYPE;
    m.type = CMSG_DATA;
    if (!haveInner || inner.tag != 0x04) return CRYPT_E_BAD_MSG;
    m.content.assign(inner.content(), inner.content() + inner.len);
    m.hasContent = true;
    return 0;
  }
  // Other PKCS #7 types are recognised; only their type can be read.
  const std::pair<const char*, DWORD> others[] = {{"1.2.840.113549.1.7.4", CMSG_SIGNED_AND_ENVELOPED},
                                                   {"1.2.840.113549.1.7.5", CMSG_HASHED},
                                                   {"1.2.840.113549.1.7.6", CMSG_ENCRYPTED}};
  for (const auto& o : others)
    if (oid == o.first) {
      if (m.type && m.type != o.second) return CRYPT_E_UNEXPECTED_MSG_TYPE;
      m.type = o.second;
      return 0;
    }
  return CRYPT_E_INVALID_MSG_TYPE;
}

// ---- streamed decoding ----
// A BER header: false when more bytes are needed; `bad` on a malformed one.
bool berHeader(const uint8_t* p, size_t n, uint8_t& tag, size_t& hdr, uint64_t& len, bool& indef, bool& bad) {
  bad = false;
  if (n < 2) return false;
  tag = p[0];
  if ((tag & 0x1F) == 0x1F) return bad = true, false;
  indef = false;
  if (p[1] == 0x80) {
    if (!(tag & 0x20)) return bad = true, false;
    indef = true;
    hdr = 2;
    len = 0;
    return true;
  }
  if (!(p[1] & 0x80)) {
    hdr = 2;
    len = p[1];
    return true;
  }
  size_t k = p[1] & 0x7F;
  if (k > 8) return bad = true, false;
  if (n < 2 + k) return false;
  len = 0;
  for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
  hdr = 2 + k;
  return true;
}

// A content piece goes into every header digest and then to the callback. Once err is set, later
// pieces are dropped, so one refusal by the callback ends the content.
void streamContent(Msg& m, const uint8_t* p, size_t n, DWORD& err) {
  if (!n || err) return;
  for (auto& d : m.prefixDigests) EVP_DigestUpdate(d.second, p, n);
  if (!m.stream.pfnStreamOutput(m.stream.pvArg, const_cast<uint8_t*>(p), static_cast<DWORD>(n), FALSE))
    err = CRYPT_E_MSG_ERROR;
}

// Header of a signed message up to its content octets; 1 when done, 0 when
// more bytes are needed, an error code otherwise. Sets phase 3 for messages
// of other types.
DWORD streamPrefix(Msg& m, size_t& used, bool& done) {
  // Re-parsed from the start of m.input on every call, since nothing is consumed until the whole
  // prefix is present. Completion is reported through done, with return 0; return 0 with done
  // false means more bytes are needed.
  const uint8_t* p = m.input.data();
  size_t n = m.input.size(), pos = 0;
  done = false;
  uint8_t tag;
  size_t hdr;
  uint64_t len;
  bool indef, bad;
  // Reads one header and steps over it, not over its content: 1 on success, 0 when more bytes are
  // needed, -1 when the header is malformed or has another tag.
  auto header = [&](uint8_t want) -> int {
    if (!berHeader(p + pos, n - pos, tag, hdr, len, indef, bad)) return bad ? -1 : 0;
    if (tag != want) return -1;
    pos += hdr;
    return 1;
  };
  // Needs the whole TLV to be present. A failed read counts as needing more bytes, unless over 16
  // bytes are there and even the header cannot be read.
  auto whole = [&](uint8_t want, Bytes* out) -> int {
    Tlv t;
    if (n - pos < 2) return 0;
    if (p[pos] != want) return -1;
    if (!readTlv(p + pos, n - pos, t)) return n - pos > 16 && !berHeader(p + pos, n - pos, tag, hdr, len, indef, bad) ? -1 : 0;
    if (out) out->assign(p + pos, p + pos + t.total());
    pos += t.total();
    return 1;
  };
  int r;
  Bytes oid, version, algs, inner;
  if ((r = header(0x30)) <= 0) return r ? CRYPT_E_ASN1_BADTAG : 0;
  if ((r = whole(0x06, &oid)) <= 0) return r ? CRYPT_E_ASN1_BADTAG : 0;
  // Not SignedData: phase 3 makes CryptMsgUpdate gather the whole message and parse it in one
  // piece. m.input is left as it is.
  if (oid != derOid(kOidSigned)) {
    m.phase = 3;
    return 0;
  }
  if ((r = header(0xA0)) <= 0 || (r = header(0x30)) <= 0 || (r = whole(0x02, &version)) <= 0 ||
      (r = whole(0x31, &algs)) <= 0)
    return r ? CRYPT_E_BAD_MSG : 0;
  if ((r = header(0x30)) <= 0) return r ? CRYPT_E_BAD_MSG : 0;
  bool encapIndef = indef;
  uint64_t encapLen = len;
  size_t encapStart = pos;
  if ((r = whole(0x06, &inner)) <= 0) return r ? CRYPT_E_BAD_MSG : 0;
  // No content when an indefinite encap has end-of-contents right after its OID, or a definite one
  // is filled by the OID alone. For example, an encap of length 11 holding an 11-byte OID TLV has
  // no content.
  bool noContent = encapIndef ? (n - pos >= 2 && p[pos] == 0 && p[pos + 1] == 0) : pos - encapStart == encapLen;
  // With an indefinite encap, two more bytes are needed to tell content from end-of-contents.
  if (encapIndef && n - pos < 2) return 0;
  if (!noContent) {
    if ((r = header(0xA0)) <= 0) return r ? CRYPT_E_BAD_MSG : 0;
    if (!berHeader(p + pos, n - pos, tag, hdr, len, indef, bad)) return bad ? CRYPT_E_BAD_MSG : 0;
    // A primitive OCTET STRING gives the content length in left. For a constructed one, left is
    // the definite total including chunk headers, or unused when indefinite.
    if (tag == 0x04) {
      m.chunked = false;
      m.left = len;
    } else if (tag == 0x24) {
      m.chunked = true;
      m.indefinite = indef;
      m.left = len;
      m.chunkLeft = 0;
    } else {
      return CRYPT_E_BAD_MSG;
    }
    pos += hdr;
    m.hasContent = true;
  } else if (encapIndef) {
    pos += 2;
  }
  Tlv t;
  std::string text;
  // The inner type comes from the OID TLV saved above; text stays unused.
  if (!readTlv(inner.data(), inner.size(), t) || !oidToText(t.content(), t.len, m.innerOid)) return CRYPT_E_BAD_MSG;
  std::vector<Tlv> list;
  // One digest context per header algorithm with a known digest; unknown ones are still kept in
  // extraDigestAlgs for re-encoding.
  if (readTlv(algs.data(), algs.size(), t) && children(t, list))
    for (const auto& a : list) {
      Bytes alg(a.start, a.start + a.total());
      m.extraDigestAlgs.push_back(alg);
      const EVP_MD* md = mdForOid(oidOfAlgId(alg));
      if (!md) continue;
      EVP_MD_CTX* c = EVP_MD_CTX_new();
      EVP_DigestInit_ex(c, md, nullptr);
      m.prefixDigests.emplace_back(oidOfAlgId(alg), c);
    }
  m.type = CMSG_SIGNED;
  used = pos;
  done = true;
  return 0;
}

// Consumes what it can of the pending input; content leaves memory at once.
DWORD streamDecode(Msg& m) {
  DWORD err = 0;
  size_t pos = 0;
  if (m.phase == 0) {
    bool done = false;
    err = streamPrefix(m, pos, done);
    if (err || !done) return err;
    m.phase = m.hasContent ? 1 : 2;
  }
  const uint8_t* p = m.input.data();
  size_t n = m.input.size();
  while (m.phase == 1 && pos < n && !err) {
    if (!m.chunked || m.chunkLeft) {
      uint64_t& left = m.chunked ? m.chunkLeft : m.left;
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, n - pos));
      streamContent(m, p + pos, take, err);
      pos += take;
      left -= take;
      if (m.chunked && !m.indefinite) m.left -= take;
      // Primitive content ends when its length is used up.
      if (!m.chunked && !m.left) m.phase = 2;
      if (m.chunked && !m.indefinite && !m.left && !m.chunkLeft) m.phase = 2;
      continue;
    }
    uint8_t tag;
    size_t hdr;
    uint64_t len;
    bool indef, bad;
    if (!berHeader(p + pos, n - pos, tag, hdr, len, indef, bad)) {
      if (bad) err = CRYPT_E_BAD_MSG;
      break;
    }
    // An indefinite constructed string ends at its 00 00.
    if (m.indefinite && tag == 0 && len == 0) {
      pos += hdr;
      m.phase = 2;
    } else if (tag == 0x04 && !indef) {
      pos += hdr;
      m.chunkLeft = len;
      if (!m.indefinite) m.left -= hdr;
    } else {
      err = CRYPT_E_BAD_MSG;
    }
  }
  // Only consumed bytes are dropped. A partly received header stays for the next update, and in
  // phase 2 the tail builds up here until it is complete.
  m.input.erase(m.input.begin(), m.input.begin() + static_cast<std::ptrdiff_t>(pos));
  return err;
}

// The rest of a streamed message, once all of it is there.
DWORD streamFinish(Msg& m) {
  if (m.phase != 2) return CRYPT_E_STREAM_MSG_NOT_READY;
  std::vector<Tlv> items;
  const uint8_t* p = m.input.data();
  size_t n = m.input.size();
  while (n) {
    if (n >= 2 && p[0] == 0 && p[1] == 0) {  // end-of-contents of the outer levels
      p += 2;
      n -= 2;
      continue;
    }
    Tlv t;
    if (!readTlv(p, n, t)) return CRYPT_E_BAD_MSG;
    items.push_back(t);
    p += t.total();
    n -= t.total();
  }
  DWORD e = parseSignedTail(m, items);
  if (e) return e;
  // Each signer takes on the state of the header digest with the same OID text. A signer whose
  // digest was not in the header keeps a context that has seen no content.
  for (auto& s : m.signers)
    for (auto& d : m.prefixDigests)
      if (d.first == s->digestOid && s->md) EVP_MD_CTX_copy_ex(s->md, d.second);
  // Certificates and signer infos point into the input only through copies.
  m.input.clear();
  m.input.shrink_to_fit();
  // A last, empty call with fFinal TRUE tells the reader that the content is complete.
  if (!m.stream.pfnStreamOutput(m.stream.pvArg, nullptr, 0, TRUE)) return CRYPT_E_MSG_ERROR;
  return 0;
}

// ---- verification ----
EVP_PKEY* keyFromInfo(const CERT_PUBLIC_KEY_INFO& info) {
  gostEngine();
  Bytes spki = encodeSpki(info);
  const unsigned char* q = spki.data();
  EVP_PKEY* k = spki.empty() ? nullptr : d2i_PUBKEY(nullptr, &q, static_cast<long>(spki.size()));
  ERR_clear_error();
  return k;
}

// Only issuer-and-serial sids can match a certificate here; key-identifier signers are reachable
// only by index through CMSG_CTRL_VERIFY_SIGNATURE_EX.
bool sidMatches(const SignerRec& s, const CERT_INFO& ci) {
  if (!s.sid.empty() && s.sid[0] == 0x30) return s.sid == issuerSerialOf(ci);
  return false;
}

// With no signed attributes, the signature is checked over the content hash. With them, the
// messageDigest value has to equal that hash, and the signature is checked over the hash of
// signedAttrs re-tagged as a SET (0x31). That hash is given to EVP_PKEY_verify as already
// digested.
DWORD verifySigner(SignerRec& s, const CERT_PUBLIC_KEY_INFO& key) {
  if (!s.md) return CRYPT_E_UNKNOWN_ALGO;
  Bytes hash = finishDigest(s);
  Bytes tbs = hash;
  if (!s.signedAttrs.empty()) {
    Bytes md;
    Tlv t;
    if (!findAttrValue(s.authAttrs, kOidMessageDigest, md) || !readTlv(md.data(), md.size(), t) ||
        t.tag != 0x04)
      return CRYPT_E_BAD_MSG;
    if (Bytes(t.content(), t.content() + t.len) != hash) return CRYPT_E_HASH_VALUE;
    Bytes set = s.signedAttrs;
    set[0] = 0x31;
    tbs = digestOf(s.mdType, set);
  }
  EVP_PKEY* k = keyFromInfo(key);
  if (!k) return NTE_BAD_PUBLIC_KEY;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, gostEngine());
  // r is -1 when the context cannot be set up; any result other than 1 becomes NTE_BAD_SIGNATURE.
  int r = c && EVP_PKEY_verify_init(c) == 1
              ? EVP_PKEY_verify(c, s.signature.data(), s.signature.size(), tbs.data(), tbs.size())
              : -1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  ERR_clear_error();
  return r == 1 ? 0 : NTE_BAD_SIGNATURE;
}

// ---- laying structures out in the caller's buffer ----
class Layout {
 public:
  size_t alloc(size_t n) {
    // Every allocation starts on an 8-byte boundary: after 13 bytes, the next one starts at 16. A
    // zero-size request still takes one byte, and new bytes are zeroed.
    size_t o = (buf_.size() + 7) & ~size_t(7);
    buf_.resize(o + (n ? n : 1), 0);
    return o;
  }
  size_t bytes(const uint8_t* p, size_t n) {
    size_t o = alloc(n);
    if (n) memcpy(&buf_[o], p, n);
    return o;
  }
  size_t str(const std::string& s) { return bytes(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1); }
  void ptr(size_t field, size_t target) {
    // Stored as target + 1 and recorded in fix_; put subtracts the 1 again when it adds the base
    // address.
    uintptr_t v = target + 1;
    memcpy(&buf_[field], &v, sizeof v);
    fix_.push_back(field);
  }
  void u32(size_t field, DWORD v) { memcpy(&buf_[field], &v, 4); }
  // cbData is written first, and pbData is set only for non-empty data. An empty blob keeps the
  // zero pointer the allocation gave it.
  void blob(size_t field, const uint8_t* p, size_t n) {
    u32(field, static_cast<DWORD>(n));
    if (n) ptr(field + offsetof(CRYPT_DATA_BLOB, pbData), bytes(p, n));
  }
  void blob(size_t field, const Bytes& b) { blob(field, b.data(), b.size()); }
  // The usual size protocol: with no buffer only the size; with a short one the size and
  // ERROR_MORE_DATA. The copy comes first, then each recorded pointer field is relocated against
  // out.
  BOOL put(void* out, DWORD* len) {
    if (!len) return fail(ERROR_INVALID_PARAMETER);
    if (!out) {
      *len = static_cast<DWORD>(buf_.size());
      return TRUE;
    }
    if (*len < buf_.size()) {
      *len = static_cast<DWORD>(buf_.size());
      return fail(ERROR_MORE_DATA);
    }
    uint8_t* base = static_cast<uint8_t*>(out);
    memcpy(base, buf_.data(), buf_.size());
    for (size_t f : fix_) {
      uintptr_t v;
      memcpy(&v, base + f, sizeof v);
      v = reinterpret_cast<uintptr_t>(base) + v - 1;
      memcpy(base + f, &v, sizeof v);
    }
    *len = static_cast<DWORD>(buf_.size());
    return TRUE;
  }

 private:
  Bytes buf_;
  std::vector<size_t> fix_;
};

// Malformed input leaves the structure zeroed. Parameters are handed out as their full TLV.
void layAlgId(Layout& l, size_t field, const Bytes& alg) {
  Tlv t;
  std::vector<Tlv> k;
  if (!readTlv(alg.data(), alg.size(), t) || !children(t, k) || k.empty()) return;
  std::string oid;
  oidToText(k[0].content(), k[0].len, oid);
  l.ptr(field + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), l.str(oid));
  if (k.size() > 1)
    l.blob(field + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), k[1].start, k[1].total());
}

// cAttr gets the full count even when an attribute cannot be parsed. Such an entry is left zeroed
// in the array, and values are handed out as full TLVs.
void layAttrs(Layout& l, size_t field, const std::vector<Bytes>& attrs) {
  l.u32(field, static_cast<DWORD>(attrs.size()));
  if (attrs.empty()) return;
  size_t arr = l.alloc(sizeof(CRYPT_ATTRIBUTE) * attrs.size());
  l.ptr(field + offsetof(CRYPT_ATTRIBUTES, rgAttr), arr);
  for (size_t i = 0; i < attrs.size(); ++i) {
    size_t a = arr + i * sizeof(CRYPT_ATTRIBUTE);
    Tlv t;
    std::vector<Tlv> k, vals;
    if (!readTlv(attrs[i].data(), attrs[i].size(), t) || !children(t, k) || k.size() != 2 ||
        !children(k[1], vals))
      continue;
    std::string oid;
    oidToText(k[0].content(), k[0].len, oid);
    l.ptr(a + offsetof(CRYPT_ATTRIBUTE, pszObjId), l.str(oid));
    l.u32(a + offsetof(CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(vals.size()));
    if (vals.empty()) continue;
    size_t va = l.alloc(sizeof(CRYPT_ATTR_BLOB) * vals.size());
    l.ptr(a + offsetof(CRYPT_ATTRIBUTE, rgValue), va);
    for (size_t j = 0; j < vals.size(); ++j)
      l.blob(va + j * sizeof(CRYPT_ATTR_BLOB), vals[j].start, vals[j].total());
  }
}

// Issuer name and serial number (least significant byte first) of a sid.
bool sidParts(const Bytes& sid, Bytes& issuer, Bytes& serial) {
  Tlv t;
  std::vector<Tlv> k;
  if (!readTlv(sid.data(), sid.size(), t) || t.tag != 0x30 || !children(t, k) || k.size() != 2)
    return false;
  issuer.assign(k[0].start, k[0].start + k[0].total());
  serial = reversed(k[1].content(), k[1].len);
  return true;
}

// Anything that is not issuer-and-serial is taken as a key identifier, and its TLV content becomes
// KeyId.
void layCertId(Layout& l, size_t field, const Bytes& sid) {
  Bytes issuer, serial;
  if (sidParts(sid, issuer, serial)) {
    l.u32(field, CERT_ID_ISSUER_SERIAL_NUMBER);
    size_t is = field + offsetof(CERT_ID, IssuerSerialNumber);
    l.blob(is + offsetof(CERT_ISSUER_SERIAL_NUMBER, Issuer), issuer);
    l.blob(is + offsetof(CERT_ISSUER_SERIAL_NUMBER, SerialNumber), serial);
    return;
  }
  Tlv t;
  if (readTlv(sid.data(), sid.size(), t)) {
    l.u32(field, CERT_ID_KEY_IDENTIFIER);
    l.blob(field + offsetof(CERT_ID, KeyId), t.content(), t.len);
  }
}

BOOL putBytes(void* out, DWORD* len, const Bytes& b) { return putOut(out, len, b.data(), b.size()); }

BOOL putDword(void* out, DWORD* len, DWORD v) { return putOut(out, len, &v, sizeof v); }

// Recipient issuer (DER) and serial (least significant first) of an
// EnvelopedData key-transport recipient.
bool recipientId(CMS_RecipientInfo* ri, Bytes& issuer, Bytes& serial) {
  if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS) return false;
  ASN1_OCTET_STRING* keyid = nullptr;
  X509_NAME* name = nullptr;
  ASN1_INTEGER* sno = nullptr;
  if (CMS_RecipientInfo_ktri_get0_signer_id(ri, &keyid, &name, &sno) != 1 || !name || !sno)
    return false;
  unsigned char* d = nullptr;
  int n = i2d_X509_NAME(name, &d);
  if (n <= 0) return false;
  issuer.assign(d, d + n);
  OPENSSL_free(d);
  d = nullptr;
  // i2d gives the whole INTEGER TLV; only its content is kept, reversed for CryptoAPI order.
  n = i2d_ASN1_INTEGER(sno, &d);
  Tlv t;
  bool good = n > 0 && readTlv(d, static_cast<size_t>(n), t);
  if (good) serial = reversed(t.content(), t.len);
  OPENSSL_free(d);
  return good;
}

STACK_OF(CMS_RecipientInfo)* recipientsOf(Msg& m) {
  return m.cms ? CMS_get0_RecipientInfos(m.cms) : nullptr;
}

// Decrypts with one recipient's private key. The plain text is either collected into m.content or
// passed to the stream callback in 16 KiB pieces and then closed with a final call.
DWORD decryptFor(Msg& m, int index, EVP_PKEY* key) {
  auto* ris = recipientsOf(m);
  if (!ris || index < 0 || index >= sk_CMS_RecipientInfo_num(ris)) return CRYPT_E_INVALID_INDEX;
  CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, index);
  EVP_PKEY_up_ref(key);  // the recipient info takes one reference
  bool good = CMS_RecipientInfo_set0_pkey(ri, key) == 1 && CMS_RecipientInfo_decrypt(m.cms, ri) == 1;
  Bytes plain;
  bool refused = false;
  if (good) {
    // A streaming reader gets the plain text piece by piece as it is decrypted, so that it is
    // never held whole here beside the reader's copy. Otherwise it goes into one buffer the
    // size of the cipher text (the plain text is never longer), not a growing one.
    ASN1_OCTET_STRING** cipher = CMS_get0_content(m.cms);
    if (!m.streaming && cipher && *cipher) plain.reserve(static_cast<size_t>(ASN1_STRING_length(*cipher)));
    BIO* cont = CMS_dataInit(m.cms, nullptr);
    good = cont != nullptr;
    uint8_t buf[16384];
    int r;
    // When the callback refuses a piece, reading stops and the error becomes CRYPT_E_MSG_ERROR
    // instead of NTE_BAD_DATA.
    while (good && (r = BIO_read(cont, buf, sizeof buf)) > 0) {
      if (!m.streaming)
        plain.insert(plain.end(), buf, buf + r);
      else if (!m.stream.pfnStreamOutput(m.stream.pvArg, buf, static_cast<DWORD>(r), FALSE))
        good = false, refused = true;
    }
    if (cont) BIO_free_all(cont);
    if (good && m.streaming && !m.stream.pfnStreamOutput(m.stream.pvArg, nullptr, 0, TRUE))
      good = false, refused = true;
  }
  // The key is cleared from the recipient info again, whatever the outcome, so it does not stay
  // attached after this call.
  CMS_RecipientInfo_set0_pkey(ri, nullptr);
  if (good) {
    // When streaming, plain is empty, so CMSG_CONTENT_PARAM then hands out nothing; decrypted is
    // still set to stop a second decryption.
    m.content = std::move(plain);
    m.decrypted = true;
  }
  ERR_clear_error();
  return good ? 0 : refused ? CRYPT_E_MSG_ERROR : NTE_BAD_DATA;
}

// The one special OID is resolved through the engine's GOST 28147-89 cipher, and every other OID
// through OpenSSL's object table. Null means CryptEncryptMessage reports CRYPT_E_UNKNOWN_ALGO.
const EVP_CIPHER* cipherForOid(const char* oid) {
  ENGINE* e = gostEngine();
  std::string s = oid ? oid : "";
  if (s == "1.2.643.2.2.21") return e ? ENGINE_get_cipher(e, NID_id_Gost28147_89) : nullptr;
  ASN1_OBJECT* o = OBJ_txt2obj(s.c_str(), 1);
  const EVP_CIPHER* c = o ? EVP_get_cipherbyobj(o) : nullptr;
  ASN1_OBJECT_free(o);
  return c;
}

// Signs every signer in order and stops at the first error. Streaming then sends the rest of the
// message; otherwise the full encoding is kept, in bare form if CMSG_BARE_CONTENT_FLAG was given.
BOOL finishSign(Msg& m) {
  for (auto& s : m.signers) {
    DWORD e = signSigner(m, *s);
    if (e) return fail(e);
  }
  if (m.streaming) {
    Bytes tail;
    if (!(m.flags & CMSG_DETACHED_FLAG)) tail = {0, 0, 0, 0, 0, 0};  // string, [0], encap
    // After certificates, CRLs and signer infos, the last six zero bytes close SignedData, its [0]
    // wrapper and ContentInfo, which streamHeader opened.
    tail = cat({tail, certsDer(m), signerInfosDer(m), Bytes{0, 0, 0, 0, 0, 0}});
    if (!emit(m, tail, TRUE)) return fail(CRYPT_E_MSG_ERROR);
  } else {
    m.encoded = signedDataDer(m, (m.flags & CMSG_BARE_CONTENT_FLAG) != 0);
  }
  return TRUE;
}

}  // namespace

extern "C" {

// Only signed messages can be encoded. The encoding info is checked, certificates and CRLs are
// copied, and every signer is set up with its digest started before the handle is handed out. On
// any error no handle is made.
HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo) {
  if (!(dwMsgEncodingType & PKCS_7_ASN_ENCODING)) return fail(E_INVALIDARG), nullptr;
  if (dwMsgType != CMSG_SIGNED) return fail(CRYPT_E_INVALID_MSG_TYPE), nullptr;
  auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo);
  if (!info || info->cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO)) return fail(E_INVALIDARG), nullptr;
  auto m = std::make_unique<Msg>();
  m->encoding = true;
  m->type = dwMsgType;
  m->flags = dwFlags;
  // Without an inner type the content type stays data.
  if (pszInnerContentObjID && *pszInnerContentObjID) m->innerOid = pszInnerContentObjID;
  m->hasContent = !(dwFlags & CMSG_DETACHED_FLAG);
  if (pStreamInfo) {
    if (!pStreamInfo->pfnStreamOutput) return fail(E_INVALIDARG), nullptr;
    m->streaming = true;
    m->stream = *pStreamInfo;
  }
  for (DWORD i = 0; i < info->cCertEncoded; ++i)
    m->certs.emplace_back(info->rgCertEncoded[i].pbData,
                          info->rgCertEncoded[i].pbData + info->rgCertEncoded[i].cbData);
  for (DWORD i = 0; i < info->cCrlEncoded; ++i)
    m->crls.emplace_back(info->rgCrlEncoded[i].pbData,
                         info->rgCrlEncoded[i].pbData + info->rgCrlEncoded[i].cbData);
  for (DWORD i = 0; i < info->cSigners; ++i) {
    DWORD e = addEncodeSigner(*m, info->rgSigners[i]);
    if (e) return fail(e), nullptr;
  }
  return addMsg(std::move(m));
}

// A type of 0 lets the message decide; otherwise it must be signed, enveloped or data, and
// parseMessage holds the message to that type.
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY, PCERT_INFO, PCMSG_STREAM_INFO pStreamInfo) {
  if (!(dwMsgEncodingType & PKCS_7_ASN_ENCODING)) return fail(E_INVALIDARG), nullptr;
  if (dwMsgType && dwMsgType != CMSG_SIGNED && dwMsgType != CMSG_ENVELOPED && dwMsgType != CMSG_DATA)
    return fail(CRYPT_E_INVALID_MSG_TYPE), nullptr;
  auto m = std::make_unique<Msg>();
  m->type = dwMsgType;
  m->flags = dwFlags;
  if (pStreamInfo) {
    if (!pStreamInfo->pfnStreamOutput) return fail(E_INVALIDARG), nullptr;
    m->streaming = true;
    m->stream = *pStreamInfo;
  }
  return addMsg(std::move(m));
}

// The Msg is taken out of the map under the lock and destroyed only when keep goes out of scope,
// after the lock is gone. A null handle counts as success.
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (!hCryptMsg) return TRUE;
  std::unique_ptr<Msg> keep;
  {
    std::lock_guard<std::mutex> l(g_msgMutex);
    auto it = g_msgs.find(hCryptMsg);
    if (it == g_msgs.end()) return fail(E_INVALIDARG);
    keep = std::move(it->second);
    g_msgs.erase(it);
  }
  return TRUE;
}

// Encoding: every chunk goes into the digests, and is then streamed or kept. Decoding has three
// paths: streamed signed messages, whole messages gathered and parsed on the final update, and
// detached content fed after a decoded message.
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  Msg* m = msgOf(hCryptMsg);
  if (!m) return fail(E_INVALIDARG);
  if (cbData && !pbData) return fail(E_INVALIDARG);
  if (m->encoding) {
    if (m->finalDone) return fail(CRYPT_E_MSG_ERROR);
    // Every chunk is digested, detached or not.
    feedContent(*m, pbData, cbData);
    if (m->streaming) {
      if (!m->headerSent) {
        if (!emit(*m, streamHeader(*m), FALSE)) return fail(CRYPT_E_MSG_ERROR);
        m->headerSent = true;
      }
      // Each chunk is sent as one primitive OCTET STRING inside the constructed string that
      // streamHeader opened.
      if (m->hasContent && cbData && !emit(*m, der(0x04, pbData, cbData), FALSE))
        return fail(CRYPT_E_MSG_ERROR);
    } else if (m->hasContent) {
      m->content.insert(m->content.end(), pbData, pbData + cbData);
    }
    if (!fFinal) return TRUE;
    m->finalDone = true;
    return finishSign(*m);
  }
  // A streamed decode stays on this path until streamPrefix finds a type other than SignedData.
  if (!m->finalDone && m->streaming && m->phase != 3) {
    m->input.insert(m->input.end(), pbData, pbData + cbData);
    DWORD e = streamDecode(*m);
    if (e) return fail(e);
    if (m->phase != 3) {
      if (!fFinal) return TRUE;
      m->finalDone = true;
      e = streamFinish(*m);
      return e ? fail(e) : TRUE;
    }
    // Not a signed message: gathered whole below.
    pbData = nullptr;
    cbData = 0;
  }
  if (!m->finalDone) {
    // A single final call with nothing buffered is parsed straight from the caller's data, with no
    // copy.
    bool whole = fFinal && m->input.empty();
    if (cbData && !whole) m->input.insert(m->input.end(), pbData, pbData + cbData);
    if (!fFinal) return TRUE;
    m->finalDone = true;
    DWORD e = whole ? parseMessage(*m, pbData, cbData) : parseMessage(*m, m->input.data(), m->input.size());
    m->input.clear();
    m->input.shrink_to_fit();
    if (e) return fail(e);
    // Streamed messages that are not SignedData (for example a data message) reach the callback as
    // one final piece once parsed.
    if (m->streaming && m->hasContent && !m->content.empty() &&
        !m->stream.pfnStreamOutput(m->stream.pvArg, m->content.data(),
                                   static_cast<DWORD>(m->content.size()), TRUE))
      return fail(CRYPT_E_MSG_ERROR);
    return TRUE;
  }
  // Detached content after the message itself.
  if (!(m->flags & CMSG_DETACHED_FLAG) || m->type != CMSG_SIGNED || m->hasContent || m->contentDone)
    return fail(CRYPT_E_MSG_ERROR);
  feedContent(*m, pbData, cbData);
  if (fFinal) m->contentDone = true;
  return TRUE;
}

// Message type is always available once known. For an encoder the encoding is available only after
// the final update and only without streaming. A decoder answers everything else only after its
// final update.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData) {
  Msg* m = msgOf(hCryptMsg);
  if (!m) return fail(E_INVALIDARG);
  if (!pcbData) return fail(E_INVALIDARG);
  if (dwParamType == CMSG_TYPE_PARAM) {
    if (!m->type) return fail(CRYPT_E_STREAM_MSG_NOT_READY);
    return putDword(pvData, pcbData, m->type);
  }
  if (m->encoding) {
    if (dwParamType == CMSG_CONTENT_PARAM || dwParamType == CMSG_BARE_CONTENT_PARAM ||
        dwParamType == CMSG_ENCODED_MESSAGE) {
      if (!m->finalDone || m->streaming) return fail(CRYPT_E_STREAM_MSG_NOT_READY);
      // CMSG_CONTENT_PARAM returns the encoding stored by finishSign; the bare and encoded-message
      // forms are rebuilt from the current state.
      if (dwParamType == CMSG_CONTENT_PARAM) return putBytes(pvData, pcbData, m->encoded);
      return putSignedDataDer(*m, dwParamType == CMSG_BARE_CONTENT_PARAM, pvData, pcbData);
    }
  } else if (!m->finalDone) {
    return fail(CRYPT_E_STREAM_MSG_NOT_READY);
  }

  if (m->type == CMSG_ENVELOPED) {
    auto* ris = recipientsOf(*m);
    int n = ris ? sk_CMS_RecipientInfo_num(ris) : 0;
    switch (dwParamType) {
      case CMSG_RECIPIENT_COUNT_PARAM:
        return putDword(pvData, pcbData, static_cast<DWORD>(n));
      case CMSG_RECIPIENT_INFO_PARAM: {
        // The index is compared as an int against the recipient count.
        if (static_cast<int>(dwIndex) >= n) return fail(CRYPT_E_INVALID_INDEX);
        Bytes issuer, serial;
        if (!recipientId(sk_CMS_RecipientInfo_value(ris, dwIndex), issuer, serial))
          return fail(CRYPT_E_BAD_MSG);
        Layout l;
        size_t ci = l.alloc(sizeof(CERT_INFO));
        l.blob(ci + offsetof(CERT_INFO, Issuer), issuer);
        l.blob(ci + offsetof(CERT_INFO, SerialNumber), serial);
        return l.put(pvData, pcbData);
      }
      case CMSG_CONTENT_PARAM:
        if (!m->decrypted) return fail(CRYPT_E_NOT_DECRYPTED);
        return putBytes(pvData, pcbData, m->content);
      case CMSG_ENCODED_MESSAGE: {
        unsigned char* d = nullptr;
        int len = i2d_CMS_ContentInfo(m->cms, &d);
        if (len <= 0) return fail(CRYPT_E_MSG_ERROR);
        Bytes b(d, d + len);
        OPENSSL_free(d);
        return putBytes(pvData, pcbData, b);
      }
      default:
        return fail(CRYPT_E_INVALID_MSG_TYPE);
    }
  }
  if (m->type == CMSG_DATA) {
    if (dwParamType == CMSG_CONTENT_PARAM) return putBytes(pvData, pcbData, m->content);
    return fail(CRYPT_E_INVALID_MSG_TYPE);
  }
  if (m->type != CMSG_SIGNED) return fail(CRYPT_E_INVALID_MSG_TYPE);

  // Picks signer dwIndex, or sets CRYPT_E_INVALID_INDEX.
  auto signer = [&](SignerRec*& s) -> bool {
    if (dwIndex >= m->signers.size()) return fail(CRYPT_E_INVALID_INDEX), false;
    s = m->signers[dwIndex].get();
    return true;
  };
  SignerRec* s = nullptr;
  switch (dwParamType) {
    case CMSG_CONTENT_PARAM:
      return putBytes(pvData, pcbData, m->content);
    case CMSG_ENCODED_MESSAGE:
      return putSignedDataDer(*m, false, pvData, pcbData);
    case CMSG_INNER_CONTENT_TYPE_PARAM:
      return putOut(pvData, pcbData, m->innerOid.c_str(), m->innerOid.size() + 1);
    case CMSG_SIGNER_COUNT_PARAM:
      return putDword(pvData, pcbData, static_cast<DWORD>(m->signers.size()));
    case CMSG_CERT_COUNT_PARAM:
      return putDword(pvData, pcbData, static_cast<DWORD>(m->certs.size()));
    case CMSG_CRL_COUNT_PARAM:
      return putDword(pvData, pcbData, static_cast<DWORD>(m->crls.size()));
    case CMSG_CERT_PARAM:
      if (dwIndex >= m->certs.size()) return fail(CRYPT_E_INVALID_INDEX);
      return putBytes(pvData, pcbData, m->certs[dwIndex]);
    case CMSG_CRL_PARAM:
      if (dwIndex >= m->crls.size()) return fail(CRYPT_E_INVALID_INDEX);
      return putBytes(pvData, pcbData, m->crls[dwIndex]);
    case CMSG_VERSION_PARAM: {
      Bytes v = signedVersion(*m);
      // The version is the last byte of the INTEGER TLV, 1 or 3 as signedVersion writes it.
      return putDword(pvData, pcbData, v.back());
    }
    case CMSG_SIGNER_INFO_PARAM: {
      if (!signer(s)) return FALSE;
      Bytes issuer, serial;
      if (!sidParts(s->sid, issuer, serial)) return fail(CRYPT_E_ISSUER_SERIALNUMBER);
      Layout l;
      size_t o = l.alloc(sizeof(CMSG_SIGNER_INFO));
      // As above, the signer version is the last byte of its INTEGER TLV.
      l.u32(o, s->version.back());
      l.blob(o + offsetof(CMSG_SIGNER_INFO, Issuer), issuer);
      l.blob(o + offsetof(CMSG_SIGNER_INFO, SerialNumber), serial);
      layAlgId(l, o + offsetof(CMSG_SIGNER_INFO, HashAlgorithm), s->digestAlg);
      layAlgId(l, o + offsetof(CMSG_SIGNER_INFO, HashEncryptionAlgorithm), s->sigAlg);
      l.blob(o + offsetof(CMSG_SIGNER_INFO, EncryptedHash), s->signature);
      layAttrs(l, o + offsetof(CMSG_SIGNER_INFO, AuthAttrs), s->authAttrs);
      layAttrs(l, o + offsetof(CMSG_SIGNER_INFO, UnauthAttrs), s->unauthAttrs);
      return l.put(pvData, pcbData);
    }
    case CMSG_CMS_SIGNER_INFO_PARAM: {
      if (!signer(s)) return FALSE;
      Layout l;
      size_t o = l.alloc(sizeof(CMSG_CMS_SIGNER_INFO));
      l.u32(o, s->version.back());
      layCertId(l, o + offsetof(CMSG_CMS_SIGNER_INFO, SignerId), s->sid);
      layAlgId(l, o + offsetof(CMSG_CMS_SIGNER_INFO, HashAlgorithm), s->digestAlg);
      layAlgId(l, o + offsetof(CMSG_CMS_SIGNER_INFO, HashEncryptionAlgorithm), s->sigAlg);
      l.blob(o + offsetof(CMSG_CMS_SIGNER_INFO, EncryptedHash), s->signature);
      layAttrs(l, o + offsetof(CMSG_CMS_SIGNER_INFO, AuthAttrs), s->authAttrs);
      layAttrs(l, o + offsetof(CMSG_CMS_SIGNER_INFO, UnauthAttrs), s->unauthAttrs);
      return l.put(pvData, pcbData);
    }
    case CMSG_SIGNER_CERT_INFO_PARAM: {
      if (!signer(s)) return FALSE;
      Bytes issuer, serial;
      if (!sidParts(s->sid, issuer, serial)) return fail(CRYPT_E_ISSUER_SERIALNUMBER);
      Layout l;
      size_t ci = l.alloc(sizeof(CERT_INFO));
      l.blob(ci + offsetof(CERT_INFO, Issuer), issuer);
      l.blob(ci + offsetof(CERT_INFO, SerialNumber), serial);
      return l.put(pvData, pcbData);
    }
    case CMSG_SIGNER_HASH_ALGORITHM_PARAM: {
      if (!signer(s)) return FALSE;
      Layout l;
      size_t o = l.alloc(sizeof(CRYPT_ALGORITHM_IDENTIFIER));
      layAlgId(l, o, s->digestAlg);
      return l.put(pvData, pcbData);
    }
    case CMSG_SIGNER_AUTH_ATTR_PARAM:
    case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
      if (!signer(s)) return FALSE;
      const auto& attrs = dwParamType == CMSG_SIGNER_AUTH_ATTR_PARAM ? s->authAttrs : s->unauthAttrs;
      if (attrs.empty()) return fail(CRYPT_E_ATTRIBUTES_MISSING);
      Layout l;
      size_t o = l.alloc(sizeof(CRYPT_ATTRIBUTES));
      layAttrs(l, o, attrs);
      return l.put(pvData, pcbData);
    }
    case CMSG_ENCRYPTED_DIGEST:
      if (!signer(s)) return FALSE;
      return putBytes(pvData, pcbData, s->signature);
    case CMSG_COMPUTED_HASH_PARAM:
      if (!signer(s)) return FALSE;
      if (!s->md) return fail(CRYPT_E_UNKNOWN_ALGO);
      // The digest of the content fed so far, taken from a copy so the digest can go on running.
      return putBytes(pvData, pcbData, finishDigest(*s));
    case CMSG_ENCODED_SIGNER:
      if (!signer(s)) return FALSE;
      return putBytes(pvData, pcbData, signerInfoDer(*s));
    default:
      return fail(CRYPT_E_INVALID_MSG_TYPE);
  }
}

// Adding certificates or CRLs works at any time; every other control needs the final update first.
// Decryption is for enveloped messages only, and the rest for signed ones.
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD, DWORD dwCtrlType, const void* pvCtrlPara) {
  Msg* m = msgOf(hCryptMsg);
  if (!m) return fail(E_INVALIDARG);
  if (!m->finalDone && dwCtrlType != CMSG_CTRL_ADD_CERT && dwCtrlType != CMSG_CTRL_ADD_CRL)
    return fail(CRYPT_E_STREAM_MSG_NOT_READY);
  if (dwCtrlType == CMSG_CTRL_DECRYPT) {
    auto* p = static_cast<const CMSG_CTRL_DECRYPT_PARA*>(pvCtrlPara);
    if (m->type != CMSG_ENVELOPED) return fail(CRYPT_E_INVALID_MSG_TYPE);
    if (!p || p->cbSize < sizeof(CMSG_CTRL_DECRYPT_PARA)) return fail(E_INVALIDARG);
    if (m->decrypted) return fail(CRYPT_E_ALREADY_DECRYPTED);
    DWORD err = 0;
    EVP_PKEY* k = privateKeyOf(p->hCryptProv, p->dwKeySpec, err);
    if (!k) return fail(err ? err : NTE_NO_KEY);
    err = decryptFor(*m, static_cast<int>(p->dwRecipientIndex), k);
    EVP_PKEY_free(k);
    if (err) return fail(err);
    return TRUE;
  }
  if (m->type != CMSG_SIGNED) return fail(CRYPT_E_CONTROL_TYPE);
  switch (dwCtrlType) {
    case CMSG_CTRL_VERIFY_SIGNATURE: {
      auto* ci = static_cast<const CERT_INFO*>(pvCtrlPara);
      if (!ci) return fail(E_INVALIDARG);
      for (auto& s : m->signers)
        if (sidMatches(*s, *ci)) {
          DWORD e = verifySigner(*s, ci->SubjectPublicKeyInfo);
          return e ? fail(e) : TRUE;
        }
      return fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    // Verifies by index with a raw public key or a certificate's key, so key-identifier signers
    // can be checked too.
    case CMSG_CTRL_VERIFY_SIGNATURE_EX: {
      auto* p = static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*>(pvCtrlPara);
      if (!p || !p->pvSigner) return fail(E_INVALIDARG);
      if (p->dwSignerIndex >= m->signers.size()) return fail(CRYPT_E_SIGNER_NOT_FOUND);
      const CERT_PUBLIC_KEY_INFO* key = nullptr;
      if (p->dwSignerType == CMSG_VERIFY_SIGNER_PUBKEY)
        key = static_cast<const CERT_PUBLIC_KEY_INFO*>(p->pvSigner);
      else if (p->dwSignerType == CMSG_VERIFY_SIGNER_CERT)
        key = &static_cast<PCCERT_CONTEXT>(p->pvSigner)->pCertInfo->SubjectPublicKeyInfo;
      else
        return fail(E_INVALIDARG);
      DWORD e = verifySigner(*m->signers[p->dwSignerIndex], *key);
      return e ? fail(e) : TRUE;
    }
    case CMSG_CTRL_ADD_CERT:
    case CMSG_CTRL_ADD_CRL: {
      auto* b = static_cast<const CRYPT_DATA_BLOB*>(pvCtrlPara);
      Tlv t;
      // The blob has to be exactly one SEQUENCE TLV with nothing after it.
      if (!b || !readTlv(b->pbData, b->cbData, t) || t.tag != 0x30 || t.total() != b->cbData)
        return fail(CRYPT_E_ASN1_ERROR);
      (dwCtrlType == CMSG_CTRL_ADD_CERT ? m->certs : m->crls)
          .emplace_back(b->pbData, b->pbData + b->cbData);
      return TRUE;
    }
    case CMSG_CTRL_DEL_CERT:
    case CMSG_CTRL_DEL_CRL: {
      auto& v = dwCtrlType == CMSG_CTRL_DEL_CERT ? m->certs : m->crls;
      if (!pvCtrlPara) return fail(E_INVALIDARG);
      DWORD i = *static_cast<const DWORD*>(pvCtrlPara);
      if (i >= v.size()) return fail(CRYPT_E_INVALID_INDEX);
      v.erase(v.begin() + i);
      return TRUE;
    }
    case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: {
      auto* p = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(pvCtrlPara);
      if (!p || p->cbSize < sizeof(*p)) return fail(E_INVALIDARG);
      if (p->dwSignerIndex >= m->signers.size()) return fail(CRYPT_E_INVALID_INDEX);
      Tlv t;
      std::vector<Tlv> k;
      // An attribute must be SEQUENCE { OID, SET } and fill the blob exactly.
      if (!readTlv(p->blob.pbData, p->blob.cbData, t) || t.tag != 0x30 ||
          t.total() != p->blob.cbData || !children(t, k) || k.size() != 2 || k[0].tag != 0x06 ||
          k[1].tag != 0x31)
        return fail(CRYPT_E_ASN1_ERROR);
      m->signers[p->dwSignerIndex]->unauthAttrs.emplace_back(p->blob.pbData,
                                                             p->blob.pbData + p->blob.cbData);
      return TRUE;
    }
    case CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR: {
      auto* p = static_cast<const CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA*>(pvCtrlPara);
      if (!p || p->cbSize < sizeof(*p)) return fail(E_INVALIDARG);
      if (p->dwSignerIndex >= m->signers.size()) return fail(CRYPT_E_INVALID_INDEX);
      auto& v = m->signers[p->dwSignerIndex]->unauthAttrs;
      if (p->dwUnauthAttrIndex >= v.size()) return fail(CRYPT_E_INVALID_INDEX);
      v.erase(v.begin() + p->dwUnauthAttrIndex);
      return TRUE;
    }
    case CMSG_CTRL_ADD_SIGNER: {
      // A new signer over the content the message already carries.
      auto* si = static_cast<const CMSG_SIGNER_ENCODE_INFO*>(pvCtrlPara);
      if (!si) return fail(E_INVALIDARG);
      // The content must be held in memory. The new signer digests all of it at once and is signed
      // at once, and a signer that fails to sign is removed again.
      if (!m->hasContent) return fail(CRYPT_E_MSG_ERROR);
      DWORD e = addEncodeSigner(*m, *si);
      if (e) return fail(e);
      SignerRec& s = *m->signers.back();
      EVP_DigestUpdate(s.md, m->content.data(), m->content.size());
      e = signSigner(*m, s);
      if (e) {
        m->signers.pop_back();
        return fail(e);
      }
      return TRUE;
    }
    case CMSG_CTRL_DEL_SIGNER: {
      if (!pvCtrlPara) return fail(E_INVALIDARG);
      DWORD i = *static_cast<const DWORD*>(pvCtrlPara);
      if (i >= m->signers.size()) return fail(CRYPT_E_INVALID_INDEX);
      m->signers.erase(m->signers.begin() + i);
      return TRUE;
    }
    default:
      return fail(CRYPT_E_CONTROL_TYPE);
  }
}

// An upper bound, not an exact size; flags and inner type do not change it. For example, 1000
// content bytes and one signer with a 100-byte issuer, a 16-byte serial and no attributes give 64
// + 1000 + 16 + 1024 + 116 = 2220.
DWORD CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                     const void* pvMsgEncodeInfo, LPSTR, DWORD cbData) {
  (void)dwFlags;
  if (!(dwMsgEncodingType & PKCS_7_ASN_ENCODING) || !pvMsgEncodeInfo) {
    setError(E_INVALIDARG);
    return 0;
  }
  if (dwMsgType != CMSG_SIGNED) {
    setError(CRYPT_E_INVALID_MSG_TYPE);
    return 0;
  }
  // An upper bound: content, certificates and CRLs, and room for each signer.
  auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo);
  uint64_t n = 64 + uint64_t(cbData) + 16;
  for (DWORD i = 0; i < info->cCertEncoded; ++i) n += info->rgCertEncoded[i].cbData + 8;
  for (DWORD i = 0; i < info->cCrlEncoded; ++i) n += info->rgCrlEncoded[i].cbData + 8;
  for (DWORD i = 0; i < info->cSigners; ++i) {
    const auto& s = info->rgSigners[i];
    n += 1024;
    if (s.pCertInfo) n += s.pCertInfo->Issuer.cbData + s.pCertInfo->SerialNumber.cbData;
    for (DWORD a = 0; a < s.cAuthAttr; ++a) {
      n += 64;
      for (DWORD v = 0; v < s.rgAuthAttr[a].cValue; ++v) n += s.rgAuthAttr[a].rgValue[v].cbData + 8;
    }
    for (DWORD a = 0; a < s.cUnauthAttr; ++a) {
      n += 64;
      for (DWORD v = 0; v < s.rgUnauthAttr[a].cValue; ++v) n += s.rgUnauthAttr[a].rgValue[v].cbData + 8;
    }
  }
  if (n > 0xFFFFFFFFull) {
    setError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return static_cast<DWORD>(n);
}

// ---- one-call message functions ----

BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                      DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                      BYTE* pbSignedBlob, DWORD* pcbSignedBlob) {
  // Builds the encode info for one signer from the parameters and runs a non-streamed encode over
  // all blocks. The complete ContentInfo is returned through CMSG_CONTENT_PARAM.
  if (!pSignPara || !pcbSignedBlob || pSignPara->cbSize < offsetof(CRYPT_SIGN_MESSAGE_PARA, dwInnerContentType))
    return fail(E_INVALIDARG);
  if (!pSignPara->pSigningCert || !pSignPara->HashAlgorithm.pszObjId) return fail(E_INVALIDARG);
  if (cToBeSigned && (!rgpbToBeSigned || !rgcbToBeSigned)) return fail(E_INVALIDARG);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD spec = 0;
  BOOL freeProv = FALSE;
  DWORD acquireFlags = (pSignPara->dwFlags & CRYPT_MESSAGE_SILENT_KEYSET_FLAG) ? CRYPT_ACQUIRE_SILENT_FLAG : 0;
  if (!CryptAcquireCertificatePrivateKey(pSignPara->pSigningCert, acquireFlags, nullptr, &prov, &spec,
                                         &freeProv))
    return FALSE;
  CMSG_SIGNER_ENCODE_INFO si{};
  si.cbSize = sizeof si;
  si.pCertInfo = pSignPara->pSigningCert->pCertInfo;
  si.hCryptProv = prov;
  si.dwKeySpec = spec;
  si.HashAlgorithm = pSignPara->HashAlgorithm;
  si.cAuthAttr = pSignPara->cAuthAttr;
  si.rgAuthAttr = pSignPara->rgAuthAttr;
  si.cUnauthAttr = pSignPara->cUnauthAttr;
  si.rgUnauthAttr = pSignPara->rgUnauthAttr;
  std::vector<CERT_BLOB> certs, crls;
  // The blobs point into the caller's contexts; CryptMsgOpenToEncode copies them before this
  // vector goes away.
  for (DWORD i = 0; i < pSignPara->cMsgCert; ++i)
    certs.push_back({pSignPara->rgpMsgCert[i]->cbCertEncoded, pSignPara->rgpMsgCert[i]->pbCertEncoded});
  for (DWORD i = 0; i < pSignPara->cMsgCrl; ++i)
    crls.push_back({pSignPara->rgpMsgCrl[i]->cbCrlEncoded, pSignPara->rgpMsgCrl[i]->pbCrlEncoded});
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &si;
  info.cCertEncoded = static_cast<DWORD>(certs.size());
  info.rgCertEncoded = certs.data();
  info.cCrlEncoded = static_cast<DWORD>(crls.size());
  info.rgCrlEncoded = crls.data();
  HCRYPTMSG h = CryptMsgOpenToEncode(pSignPara->dwMsgEncodingType, fDetachedSignature ? CMSG_DETACHED_FLAG : 0,
                                     CMSG_SIGNED, &info, nullptr, nullptr);
  BOOL good = h != nullptr;
  // The last block carries fFinal. With no blocks at all, one empty final update still signs.
  for (DWORD i = 0; good && i < cToBeSigned; ++i)
    good = CryptMsgUpdate(h, rgpbToBeSigned[i], rgcbToBeSigned[i], i + 1 == cToBeSigned);
  if (good && !cToBeSigned) good = CryptMsgUpdate(h, nullptr, 0, TRUE);
  if (good) good = CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, pbSignedBlob, pcbSignedBlob);
  // The error is saved before closing and releasing, so those calls cannot replace it.
  DWORD err = good ? 0 : lastError();
  if (h) CryptMsgClose(h);
  if (freeProv) CryptReleaseContext(prov, 0);
  return good ? TRUE : fail(err);
}

namespace {

// Decodes a signed message, finds signer `index`'s certificate and checks its
// signature; `content` blocks feed a detached message.
BOOL verifySigned(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD index, const BYTE* blob, DWORD cb,
                  bool detached, DWORD cBlocks, const BYTE* blocks[], DWORD sizes[],
                  HCRYPTMSG& h, PCCERT_CONTEXT* ppSigner) {
  if (ppSigner) *ppSigner = nullptr;
  if (!para || !blob || para->cbSize < sizeof(CRYPT_VERIFY_MESSAGE_PARA)) return fail(E_INVALIDARG);
  h = CryptMsgOpenToDecode(para->dwMsgAndCertEncodingType, detached ? CMSG_DETACHED_FLAG : 0, 0, 0,
                           nullptr, nullptr);
  if (!h) return FALSE;
  if (!CryptMsgUpdate(h, blob, cb, TRUE)) return FALSE;
  Msg* m = msgOf(h);
  if (m->type != CMSG_SIGNED) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  if (detached) {
    if (m->hasContent) return fail(CRYPT_E_MSG_ERROR);
    for (DWORD i = 0; i < cBlocks; ++i)
      if (!CryptMsgUpdate(h, blocks[i], sizes[i], i + 1 == cBlocks)) return FALSE;
  }
  if (index >= m->signers.size()) return fail(CRYPT_E_NO_SIGNER);
  DWORD size = 0;
  // First call for the size, second to fill a CERT_INFO holding the signer's issuer and serial.
  if (!CryptMsgGetParam(h, CMSG_SIGNER_CERT_INFO_PARAM, index, nullptr, &size)) return FALSE;
  Bytes idBuf(size);
  if (!CryptMsgGetParam(h, CMSG_SIGNER_CERT_INFO_PARAM, index, idBuf.data(), &size)) return FALSE;
  auto* id = reinterpret_cast<CERT_INFO*>(idBuf.data());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, para->dwMsgAndCertEncodingType, 0, 0, h);
  PCCERT_CONTEXT cert = nullptr;
  if (para->pfnGetSignerCertificate) {
    cert = para->pfnGetSignerCertificate(para->pvGetArg, para->dwMsgAndCertEncodingType, id, store);
  } else if (store) {
    // Without a callback, the signer is looked up by issuer and serial among the message's own
    // certificates.
    cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, id, nullptr);
  }
  if (store) CertCloseStore(store, 0);
  if (!cert) return fail(CRYPT_E_SIGNER_NOT_FOUND);
  // CMSG_CTRL_VERIFY_SIGNATURE checks the first signer matching this certificate, which is signer
  // index when issuer-and-serial pairs are unique.
  if (!CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) {
    DWORD e = lastError();
    CertFreeCertificateContext(cert);
    return fail(e);
  }
  if (ppSigner)
    *ppSigner = cert;
  else
    CertFreeCertificateContext(cert);
  return TRUE;
}

}  // namespace

BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                 const BYTE* pbSignedBlob, DWORD cbSignedBlob, BYTE* pbDecoded,
                                 DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert) {
  HCRYPTMSG h = nullptr;
  PCCERT_CONTEXT cert = nullptr;
  BOOL good = verifySigned(pVerifyPara, dwSignerIndex, pbSignedBlob, cbSignedBlob, false, 0,
                           nullptr, nullptr, h, &cert);
  // The content is handed out only after a successful check; on failure the reported size is set
  // to 0.
  if (good && pcbDecoded) good = CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, pbDecoded, pcbDecoded);
  else if (!good && pcbDecoded) *pcbDecoded = 0;
  DWORD err = good ? 0 : lastError();
  if (h) CryptMsgClose(h);
  if (good && ppSignerCert)
    *ppSignerCert = cert;
  else if (cert)
    CertFreeCertificateContext(cert);
  if (!good && ppSignerCert) *ppSignerCert = nullptr;
  return good ? TRUE : fail(err);
}

BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                         DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                         DWORD rgcbToBeSigned[], PCCERT_CONTEXT* ppSignerCert) {
  if (cToBeSigned && (!rgpbToBeSigned || !rgcbToBeSigned)) return fail(E_INVALIDARG);
  HCRYPTMSG h = nullptr;
  BOOL good = verifySigned(pVerifyPara, dwSignerIndex, pbDetachedSignBlob, cbDetachedSignBlob, true,
                           cToBeSigned, rgpbToBeSigned, rgcbToBeSigned, h, ppSignerCert);
  DWORD err = good ? 0 : lastError();
  if (h) CryptMsgClose(h);
  return good ? TRUE : fail(err);
}

// The content read from `in` through the envelope's cipher chain, then the envelope finished, as
// CMS_final does; the chain is freed. False when `good` already is.
static bool encryptThrough(CMS_ContentInfo* cms, BIO* chain, BIO* in, bool good) {
  unsigned char buf[65536];
  int r;
  while (good && (r = BIO_read(in, buf, sizeof buf)) > 0) good = BIO_write(chain, buf, r) == r;
  // As CMS_final: the flush's answer is not what decides.
  (void)BIO_flush(chain);
  good = good && CMS_dataFinal(cms, chain) == 1;
  BIO_free_all(chain);
  return good;
}

// CMS_final for an envelope whose content goes into the message: the same steps, but the memory
// the cipher text is gathered in is sized for it first. Grown as it is written, it would be copied
// over at every growth, with the old and the new block both held each time.
static bool encryptContent(CMS_ContentInfo* cms, BIO* in, size_t length) {
  BIO* chain = CMS_dataInit(cms, nullptr);
  if (!chain) return false;
  bool good = true;
  BIO* sink = BIO_find_type(chain, BIO_TYPE_MEM);
  BUF_MEM* memory = nullptr;
  // A block of padding at most, and some room to spare.
  if (sink && BIO_get_mem_ptr(sink, &memory) == 1 && memory && memory->length == 0 &&
      BUF_MEM_grow(memory, length + 64) != 0)
    memory->length = 0;
  return encryptThrough(cms, chain, in, good);
}

// The DER of an envelope up to its encrypted content, for content of `length` bytes, from the
// encoding of the same envelope with empty content (`empty`): ContentInfo, [0], EnvelopedData,
// EncryptedContentInfo and the content's [0] get their lengths anew. Empty when the envelope
// is not laid out so (content not last).
static Bytes envelopeHeaderFor(const Bytes& empty, size_t length) {
  Tlv ci, ed;
  std::vector<Tlv> ciParts, wrapped, edParts, eciParts;
  if (!readTlv(empty.data(), empty.size(), ci) || ci.tag != 0x30 || !children(ci, ciParts) || ciParts.size() != 2 ||
      ciParts[1].tag != 0xA0 || !children(ciParts[1], wrapped) || wrapped.size() != 1 || wrapped[0].tag != 0x30)
    return {};
  ed = wrapped[0];
  if (!children(ed, edParts) || edParts.empty() || edParts.back().tag != 0x30) return {};
  const Tlv& eci = edParts.back();
  if (!children(eci, eciParts) || eciParts.size() != 3 || eciParts[2].tag != 0x80 || eciParts[2].len != 0) return {};
  Bytes contentHead = derHeader(0x80, length);
  Bytes eciBody(eci.content(), eciParts[2].start);
  size_t eciLen = eciBody.size() + contentHead.size() + length;
  Bytes eciHead = derHeader(0x30, eciLen);
  Bytes edBody(ed.content(), eci.start);
  size_t edLen = edBody.size() + eciHead.size() + eciLen;
  Bytes edHead = derHeader(0x30, edLen);
  size_t wrapLen = edHead.size() + edLen;
  Bytes wrapHead = derHeader(0xA0, wrapLen);
  // ciBody is the contentType OID TLV that comes before [0].
  Bytes ciBody(ciParts[0].start, ciParts[1].start);
  Bytes ciHead = derHeader(0x30, ciBody.size() + wrapHead.size() + wrapLen);
  return cat({ciHead, ciBody, wrapHead, edHead, edBody, eciHead, eciBody, contentHead});
}

// The envelope encrypted straight into the caller's buffer: the cipher text is gathered at the
// buffer's end, then moved down behind the header. Neither the cipher text nor the envelope is
// held by us beside the caller's copy. False with *needed set when the buffer is too small,
// false with *needed 0 on any other failure.
static bool encryptIntoBuffer(CMS_ContentInfo* cms, BIO* in, size_t length, uint8_t* out, size_t room,
                              size_t* written, size_t* needed) {
  *needed = 0;
  const size_t slack = 64;  // a block of padding at most
  if (room < length + slack) return false;
  // For example room 10000 and length 1000 give at = 8936, leaving 1064 bytes for the cipher text
  // and padding.
  const size_t at = room - (length + slack);
  BIO* chain = CMS_dataInit(cms, nullptr);
  if (!chain) return false;
  BIO* sink = BIO_find_type(chain, BIO_TYPE_MEM);
  BUF_MEM* memory = sink ? BUF_MEM_new() : nullptr;
  bool good = memory != nullptr;
  if (good) {
    memory->data = reinterpret_cast<char*>(out + at);
    memory->max = length + slack;
    memory->length = 0;
    good = BIO_set_mem_buf(sink, memory, BIO_NOCLOSE) == 1;
  }
  good = encryptThrough(cms, chain, in, good);
  if (memory) {
    // The sink's pointer is cleared so that freeing the BUF_MEM leaves the caller's memory alone.
    memory->data = nullptr;  // the caller's
    BUF_MEM_free(memory);
  }
  // The content now points into the caller's buffer: taken back before anything can free it.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (!content || !*content) return false;
  // Only cipher text sitting where the sink wrote it can be used. If the envelope holds it
  // anywhere else, the direct path gives up.
  const bool ours = (*content)->data == out + at;
  const size_t cipherLength = ours ? static_cast<size_t>((*content)->length) : 0;
  if (ours) {
    (*content)->data = nullptr;
    (*content)->length = 0;
  }
  if (!good || !ours) return false;
  unsigned char* d = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &d);
  if (n <= 0) return false;
  Bytes empty(d, d + n);
  OPENSSL_free(d);
  Bytes head = envelopeHeaderFor(empty, cipherLength);
  if (head.empty()) return false;
  // The rebuilt header has to fit in front of the cipher text; if not, the full size is reported
  // as needed.
  if (head.size() > at) {
    *needed = head.size() + cipherLength;
    return false;
  }
  // memmove, since the source and destination can overlap.
  std::memmove(out + head.size(), out + at, cipherLength);
  std::memcpy(out, head.data(), head.size());
  *written = head.size() + cipherLength;
  return true;
}

// Parses the recipient certificates and builds a partial CMS envelope with one key-transport
// recipient per certificate. The envelope is then encrypted either straight into a large enough
// caller buffer, or in memory and then encoded.
BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                         DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob) {
  if (!pEncryptPara || !pcbEncryptedBlob || pEncryptPara->cbSize < offsetof(CRYPT_ENCRYPT_MESSAGE_PARA, dwFlags))
    return fail(E_INVALIDARG);
  if (!cRecipientCert || !rgpRecipientCert || (cbToBeEncrypted && !pbToBeEncrypted))
    return fail(E_INVALIDARG);
  const EVP_CIPHER* cipher = cipherForOid(pEncryptPara->ContentEncryptionAlgorithm.pszObjId);
  if (!cipher) return fail(CRYPT_E_UNKNOWN_ALGO);
  STACK_OF(X509)* certs = sk_X509_new_null();
  DWORD err = 0;
  for (DWORD i = 0; i < cRecipientCert && !err; ++i) {
    const unsigned char* q = rgpRecipientCert[i]->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &q, rgpRecipientCert[i]->cbCertEncoded);
    if (!x) err = CRYPT_E_ASN1_ERROR;
    else sk_X509_push(certs, x);
  }
  if (!err) {
    // With no content, the memory BIO still gets a non-null pointer, with length 0.
    BIO* in = BIO_new_mem_buf(cbToBeEncrypted ? pbToBeEncrypted : reinterpret_cast<const BYTE*>(""),
                              static_cast<int>(cbToBeEncrypted));
    // Recipients are added with their key context set up at once
    // (CMS_KEY_PARAM): the GOST engine refuses the envelope control that the
    // deferred set-up sends first.
    CMS_ContentInfo* cms = CMS_encrypt(nullptr, in, cipher, CMS_BINARY | CMS_PARTIAL);
    bool good = cms != nullptr;
    for (int i = 0; good && i < sk_X509_num(certs); ++i)
      good = CMS_add1_recipient_cert(cms, sk_X509_value(certs, i), CMS_KEY_PARAM) != nullptr;
    // A buffer with room for any envelope of this content is filled directly.
    const size_t kHeaderRoom = 4096;
    // Direct writing needs room for the content, up to 64 bytes of padding, and 4096 bytes for the
    // header.
    const bool direct = good && pbEncryptedBlob && *pcbEncryptedBlob >= cbToBeEncrypted + 64 + kHeaderRoom;
    if (direct) {
      size_t written = 0, needed = 0;
      if (encryptIntoBuffer(cms, in, cbToBeEncrypted, pbEncryptedBlob, *pcbEncryptedBlob, &written, &needed)) {
        *pcbEncryptedBlob = static_cast<DWORD>(written);
      } else if (needed) {
        *pcbEncryptedBlob = static_cast<DWORD>(needed);
        err = ERROR_MORE_DATA;
      } else {
        // Any other failure on the direct path is reported as NTE_BAD_ALGID.
        err = NTE_BAD_ALGID;
      }
    } else {
      good = good && encryptContent(cms, in, cbToBeEncrypted);
      // A first i2d with no output only measures the encoding.
      int n = good ? i2d_CMS_ContentInfo(cms, nullptr) : 0;
      if (n <= 0) {
        err = NTE_BAD_ALGID;  // the recipient's key cannot take part in key transport
      } else if (!pbEncryptedBlob) {
        *pcbEncryptedBlob = static_cast<DWORD>(n);
      } else if (*pcbEncryptedBlob < static_cast<DWORD>(n)) {
        *pcbEncryptedBlob = static_cast<DWORD>(n);
        err = ERROR_MORE_DATA;
      } else {
        // Encoded straight into the caller's buffer: the message is not held a second time.
        unsigned char* at = pbEncryptedBlob;
        if (i2d_CMS_ContentInfo(cms, &at) != n) err = NTE_BAD_ALGID;
        else *pcbEncryptedBlob = static_cast<DWORD>(n);
      }
    }
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  if (err) return fail(err);
  return TRUE;
}

// Tries the recipients in order. A recipient counts when its certificate is found in one of the
// given stores and its private key decrypts. The first such recipient wins, and its certificate is
// what ppXchgCert returns.
BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                         DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                         PCCERT_CONTEXT* ppXchgCert) {
  if (ppXchgCert) *ppXchgCert = nullptr;
  if (!pDecryptPara || !pbEncryptedBlob || pDecryptPara->cbSize < offsetof(CRYPT_DECRYPT_MESSAGE_PARA, dwFlags))
    return fail(E_INVALIDARG);
  HCRYPTMSG h = CryptMsgOpenToDecode(pDecryptPara->dwMsgAndCertEncodingType, 0, 0, 0, nullptr, nullptr);
  if (!h) return FALSE;
  DWORD err = 0;
  PCCERT_CONTEXT found = nullptr;
  if (!CryptMsgUpdate(h, pbEncryptedBlob, cbEncryptedBlob, TRUE)) {
    err = lastError();
  } else if (msgOf(h)->type != CMSG_ENVELOPED) {
    err = CRYPT_E_UNEXPECTED_MSG_TYPE;
  } else {
    DWORD count = 0, size = sizeof count;
    // The count call is not checked; a count of 0 leaves CRYPT_E_NO_DECRYPT_CERT.
    CryptMsgGetParam(h, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size);
    err = CRYPT_E_NO_DECRYPT_CERT;
    for (DWORD r = 0; r < count && err; ++r) {
      DWORD n = 0;
      if (!CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, r, nullptr, &n)) continue;
      Bytes buf(n);
      if (!CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, r, buf.data(), &n)) continue;
      auto* id = reinterpret_cast<CERT_INFO*>(buf.data());
      // The search stops at the first store that holds a matching certificate.
      for (DWORD s = 0; s < pDecryptPara->cCertStore && !found; ++s)
        found = CertFindCertificateInStore(pDecryptPara->rghCertStore[s], X509_ASN_ENCODING, 0,
                                           CERT_FIND_SUBJECT_CERT, id, nullptr);
      if (!found) continue;
      HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
      DWORD spec = 0;
      BOOL freeProv = FALSE;
      if (!CryptAcquireCertificatePrivateKey(found, 0, nullptr, &prov, &spec, &freeProv)) {
        err = lastError();
      } else {
        // Fields in order: cbSize, provider, key spec, recipient index.
        CMSG_CTRL_DECRYPT_PARA p{sizeof(CMSG_CTRL_DECRYPT_PARA), prov, spec, r};
        err = CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &p) ? 0 : lastError();
        if (freeProv) CryptReleaseContext(prov, 0);
      }
      // On failure the certificate is released and the next recipient is tried; err keeps the last
      // attempt's error.
      if (err) {
        CertFreeCertificateContext(found);
        found = nullptr;
      }
    }
  }
  BOOL good = !err;
  if (good && pcbDecrypted) {
    good = CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, pbDecrypted, pcbDecrypted);
    if (!good) err = lastError();
  }
  CryptMsgClose(h);
  if (good && ppXchgCert)
    *ppXchgCert = found;
  else if (found)
    CertFreeCertificateContext(found);
  return good ? TRUE : fail(err);
}

}  // extern "C"
