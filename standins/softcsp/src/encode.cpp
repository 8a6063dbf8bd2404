// ASN.1 encoding and decoding of the CryptoAPI structures, names and OIDs.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

using namespace softcsp;

namespace {

// ---- OID table ----
struct OidRow {
  // Dotted OID text; CryptFindOIDInfo hands this pointer out directly as pszOID, so it must stay a
  // string literal that lives for the whole process.
  const char* oid;
  const char* name;  // UTF-8
  // CryptoAPI group the row is reported under; CryptFindOIDInfo skips rows of another group
  // whenever the caller names one.
  DWORD group;
  // Algorithm id, or 0 when the OID names no algorithm; algForOid and the ALGID key of
  // CryptFindOIDInfo both ignore zero rows.
  ALG_ID alg;
  const char* x500;  // short name of an RDN attribute
};

// Every lookup walks the rows in order and takes the first match, so order matters. Hash and
// signature rows share ALG_IDs: CALG_GR3411 appears for both 1.2.643.2.2.9 and 1.2.643.2.2.3. Only
// the group filters in oidForAlg and CryptFindOIDInfo keep the signature row from being returned
// for a hash.
const OidRow kOids[] = {
    {"1.2.643.2.2.9", "ГОСТ Р 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411, nullptr},
    {"1.2.643.7.1.1.2.2", "ГОСТ Р 34.11-2012 256 бит", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_256, nullptr},
    {"1.2.643.7.1.1.2.3", "ГОСТ Р 34.11-2012 512 бит", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_512, nullptr},
    {"1.3.14.3.2.26", "sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1, nullptr},
    {"2.16.840.1.101.3.4.2.1", "sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256, nullptr},
    {"2.16.840.1.101.3.4.2.2", "sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384, nullptr},
    {"2.16.840.1.101.3.4.2.3", "sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512, nullptr},
    {"1.2.840.113549.2.5", "md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5, nullptr},
    {"1.2.643.2.2.21", "ГОСТ 28147-89", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_G28147, nullptr},
    {"1.2.643.2.2.19", "ГОСТ Р 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL, nullptr},
    {"1.2.643.2.2.98", "ГОСТ Р 34.10-2001 DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_EL_SF, nullptr},
    {"1.2.643.7.1.1.1.1", "ГОСТ Р 34.10-2012 256 бит", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_256, nullptr},
    {"1.2.643.7.1.1.6.1", "ГОСТ Р 34.10-2012 256 бит DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_GR3410_12_256_SF, nullptr},
    {"1.2.643.7.1.1.1.2", "ГОСТ Р 34.10-2012 512 бит", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_512, nullptr},
    {"1.2.643.7.1.1.6.2", "ГОСТ Р 34.10-2012 512 бит DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_GR3410_12_512_SF, nullptr},
    {"1.2.840.113549.1.1.1", "RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0xA400, nullptr},
    {"1.2.643.2.2.3", "ГОСТ Р 34.11/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411, nullptr},
    {"1.2.643.7.1.1.3.2", "ГОСТ Р 34.11-2012/34.10-2012 256 бит", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411_2012_256, nullptr},
    {"1.2.643.7.1.1.3.3", "ГОСТ Р 34.11-2012/34.10-2012 512 бит", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411_2012_512, nullptr},
    {"1.2.840.113549.1.1.5", "sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, nullptr},
    {"1.2.840.113549.1.1.11", "sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256, nullptr},
    {"1.2.840.113549.1.1.12", "sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384, nullptr},
    {"1.2.840.113549.1.1.13", "sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512, nullptr},
    {"1.2.840.113549.1.1.4", "md5RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_MD5, nullptr},
    {"2.5.4.3", "CN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "CN"},
    {"2.5.4.4", "SN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "SN"},
    {"2.5.4.5", "SERIALNUMBER", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "SERIALNUMBER"},
    {"2.5.4.6", "C", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "C"},
    {"2.5.4.7", "L", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "L"},
    {"2.5.4.8", "S", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "S"},
    {"2.5.4.9", "STREET", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "STREET"},
    {"2.5.4.10", "O", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "O"},
    {"2.5.4.11", "OU", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "OU"},
    {"2.5.4.12", "T", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "T"},
    {"2.5.4.42", "G", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "G"},
    {"1.2.840.113549.1.9.1", "E", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "E"},
    {"0.9.2342.19200300.100.1.25", "DC", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "DC"},
    {"1.2.643.100.1", "OGRN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "OGRN"},
    {"1.2.643.100.3", "SNILS", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "SNILS"},
    {"1.2.643.100.4", "INNLE", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "INNLE"},
    {"1.2.643.3.131.1.1", "INN", CRYPT_RDN_ATTR_OID_GROUP_ID, 0, "INN"},
    {"2.5.29.15", "Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, nullptr},
    {"2.5.29.17", "Subject Alternative Name", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, nullptr},
    {"2.5.29.19", "Basic Constraints", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, nullptr},
    {"2.5.29.31", "CRL Distribution Points", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, nullptr},
    {"2.5.29.32", "Certificate Policies", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, nullptr},
    {"2.5.29.35", "Authority Key Identifier", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, nullptr},
    {"2.5.29.37", "Enhanced Key Usage", CRYPT_EXT_OR_ATTR_OID_GROUP_ID, 0, nullptr},
};

// CRYPT_OID_INFO records built from kOids, one per row and in the same order, so callers receive
// pointers into this table.
struct OidTable {
  std::vector<CRYPT_OID_INFO> infos;
  // A deque, because push_back keeps earlier elements in place, so each pwszName taken from
  // names.back() stays valid while later rows are added.
  std::deque<std::wstring> names;
  OidTable() {
    for (const auto& r : kOids) {
      names.push_back(fromUtf8(r.name));
      CRYPT_OID_INFO i;
      // Zeroing first leaves every CRYPT_OID_INFO field not set below at zero.
      memset(&i, 0, sizeof i);
      i.cbSize = sizeof i;
      i.pszOID = r.oid;
      i.pwszName = names.back().c_str();
      i.dwGroupId = r.group;
      i.Algid = r.alg;
      infos.push_back(i);
    }
  }
};

// Built on the first call, with initialisation guarded by the language's rule for function-local
// statics. The returned records live until the static is destroyed at exit.
const OidTable& oidTable() {
  static OidTable t;
  return t;
}

const char* x500Key(const std::string& oid) {
  for (const auto& r : kOids)
    if (r.x500 && oid == r.oid) return r.x500;
  return nullptr;
}

// Maps a key from an X.500 string to its OID, ignoring case. It tries a few aliases first, then
// the table's short names. Then it accepts an "OID."-prefixed form and plain dotted text. It
// returns empty for anything else, which parseX500 reports as an error at the key.
std::string oidForX500Key(const std::string& key) {
  std::string up = upper(key);
  if (up == "EMAIL" || up == "EMAILADDRESS") return "1.2.840.113549.1.9.1";
  if (up == "ST") return "2.5.4.8";
  if (up == "GN") return "2.5.4.42";
  if (up == "TITLE") return "2.5.4.12";
  for (const auto& r : kOids)
    if (r.x500 && up == r.x500) return r.oid;
  // The text after "OID." is returned without checking that it parses; a bad OID there only shows
  // up later when derOid yields empty bytes.
  if (up.compare(0, 4, "OID.") == 0) return key.substr(4);
  Bytes tmp;
  if (oidFromText(key, tmp)) return key;
  return std::string();
}

// ---- the layout allocator for decoded structures ----
class Out {
 public:
  // Lays decoded structures out in one flat buffer of cap bytes, so that every pointer inside the
  // result points back into that same buffer.
  Out(uint8_t* base, size_t cap) : base_(base), cap_(cap) {}
  void* alloc(size_t n, size_t align = 8) {
    // Rounds the offset up to a multiple of align, which must be a power of two. For example,
    // used_ 5 with align 8 gives at 8.
    size_t at = (used_ + align - 1) & ~(align - 1);
    // When a request does not fit, it marks overflow and pins used_ at cap, so every later request
    // overflows too. It also hands out spare memory, so the decoder can keep writing without
    // checking each allocation.
    if (at + n > cap_) {
      overflow_ = true;
      at = 0;
      used_ = cap_;
      return scratch(n);
    }
    used_ = at + n;
    // Fresh space is zeroed, so optional fields that a decoder never sets (parameters, flags,
    // counts) read as zero.
    memset(base_ + at, 0, n);
    return base_ + at;
  }
  template <typename T>
  T* make(size_t n = 1) {
    // A zero count still allocates one element, so array pointers are never null even for empty
    // lists.
    return static_cast<T*>(alloc(sizeof(T) * (n ? n : 1)));
  }
  BYTE* bytes(const uint8_t* p, size_t n) {
    // Empty byte runs still take one byte, so pbData is a real pointer while cbData stays 0.
    auto* d = static_cast<BYTE*>(alloc(n ? n : 1, 1));
    if (n) memcpy(d, p, n);
    return d;
  }
  char* str(const std::string& s) {
    // Copies the terminator too; the size counted in used() includes it.
    char* d = static_cast<char*>(alloc(s.size() + 1, 1));
    memcpy(d, s.c_str(), s.size() + 1);
    return d;
  }
  wchar_t* wstr(const std::wstring& s) {
    // Wide strings are aligned for wchar_t and keep their terminator, though callers report cbData
    // without it.
    auto* d = static_cast<wchar_t*>(alloc((s.size() + 1) * sizeof(wchar_t), alignof(wchar_t)));
    memcpy(d, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return d;
  }
  // Bytes consumed including alignment padding; decodeInto uses this as the size the caller's
  // buffer must have.
  size_t used() const { return used_; }
  bool overflow() const { return overflow_; }

 private:
  void* scratch(size_t n) {
    // Spill blocks are zero-filled like the normal path and a little larger than asked. They are
    // kept alive in spill_ until the Out is destroyed.
    spill_.emplace_back(n + 16, 0);
    return spill_.back().data();
  }
  uint8_t* base_;
  size_t cap_;
  size_t used_ = 0;
  bool overflow_ = false;
  std::deque<std::vector<uint8_t>> spill_;
};

using Decoder = std::function<bool(const Tlv&, Out&, DWORD&)>;

// Decodes in two passes. First it lays the structure into a growing scratch buffer to learn its
// exact size. Then, if the caller's buffer is big enough, it decodes again directly into that
// buffer, so the pointers inside refer to the caller's own memory. A decoder that fails without
// setting err reports CRYPT_E_ASN1_BADTAG.
BOOL decodeInto(const Decoder& fn, const BYTE* p, DWORD n, void* buf, DWORD* len) {
  Tlv t;
  if (!p || !readTlv(p, n, t)) return fail(CRYPT_E_ASN1_ERROR);
  DWORD err = CRYPT_E_ASN1_BADTAG;
  // First guess at the layout size, taken from the input length. For example, 100 encoded bytes
  // give 64*100+4096 = 10500 bytes of scratch.
  size_t cap = 64 * static_cast<size_t>(n) + 4096;
  size_t need;
  for (;;) {
    std::vector<uint8_t> scratch(cap);
    Out o(scratch.data(), cap);
    // A decoding failure is final and returns at once; only an overflow leads to a retry.
    if (!fn(t, o, err)) return fail(err);
    // On overflow the scratch capacity grows fourfold and the whole decode reruns, because
    // pointers already written into the old scratch would be wrong after moving it.
    if (o.overflow()) {
      cap *= 4;
      continue;
    }
    need = o.used();
    break;
  }
  // With no buffer or a short one, this follows the size-query protocol with the exact size found
  // in the trial pass; no bytes are copied.
  if (!buf || *len < need) return putOut(buf, len, nullptr, need);
  // The second pass decodes the same input with the same decoder, so it uses exactly need bytes
  // and cannot overflow a buffer of *len >= need.
  Out o(static_cast<uint8_t*>(buf), *len);
  if (!fn(t, o, err)) return fail(err);
  *len = static_cast<DWORD>(need);
  return TRUE;
}

// ---- string values ----
std::wstring decodeString(uint8_t tag, const uint8_t* p, size_t n, bool* known) {
  // known reports whether the tag is one of the string types handled here; parseName uses it to
  // fall back to hex.
  if (known) *known = true;
  switch (tag) {
    case 0x0C: {  // UTF8String
      return fromUtf8(std::string(reinterpret_cast<const char*>(p), n));
    }
    case 0x1E: {  // BMPString
      std::wstring w;
      // Two big-endian bytes per character. For example, 04 2F gives U+042F; an odd trailing byte
      // is ignored.
      for (size_t i = 0; i + 1 < n; i += 2) w += static_cast<wchar_t>((p[i] << 8) | p[i + 1]);
      return w;
    }
    case 0x1C: {  // UniversalString
      std::wstring w;
      // Four big-endian bytes per character; a trailing group shorter than four bytes is ignored.
      for (size_t i = 0; i + 3 < n; i += 4)
        w += static_cast<wchar_t>((p[i] << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3]);
      return w;
    }
    // Numeric, Printable, Teletex, IA5, Visible and General strings, the same tags that
    // valueTypeOfTag maps to those types.
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x1A:
    case 0x1B: {
      bool valid;
      // These are read as UTF-8 when the bytes form valid UTF-8.
      std::wstring w = fromUtf8(std::string(reinterpret_cast<const char*>(p), n), &valid);
      if (valid) return w;
      w.clear();
      // Otherwise each byte becomes the character of the same code (00-FF), so no byte is lost.
      for (size_t i = 0; i < n; ++i) w += static_cast<wchar_t>(p[i]);
      return w;
    }
    // Any other tag yields empty text with known set to false; the caller decides how to show such
    // a value.
    default:
      if (known) *known = false;
      return std::wstring();
  }
}

// Maps a DER tag to a CryptoAPI value type. Tags not listed, such as a SEQUENCE, become
// CERT_RDN_ENCODED_BLOB, which decoders store as the whole TLV.
DWORD valueTypeOfTag(uint8_t tag) {
  switch (tag) {
    case 0x04: return CERT_RDN_OCTET_STRING;
    case 0x12: return CERT_RDN_NUMERIC_STRING;
    case 0x13: return CERT_RDN_PRINTABLE_STRING;
    case 0x14: return CERT_RDN_TELETEX_STRING;
    case 0x15: return CERT_RDN_VIDEOTEX_STRING;
    case 0x16: return CERT_RDN_IA5_STRING;
    case 0x19: return CERT_RDN_GRAPHIC_STRING;
    case 0x1A: return CERT_RDN_VISIBLE_STRING;
    case 0x1B: return CERT_RDN_GENERAL_STRING;
    case 0x1C: return CERT_RDN_UNIVERSAL_STRING;
    case 0x1E: return CERT_RDN_BMP_STRING;
    case 0x0C: return CERT_RDN_UTF8_STRING;
    default: return CERT_RDN_ENCODED_BLOB;
  }
}

// Inverse of valueTypeOfTag. It returns 0 for types with no fixed tag (encoded blob, any type),
// and encodeValue treats 0 as an unsupported type.
uint8_t tagOfValueType(DWORD t) {
  switch (t) {
    case CERT_RDN_OCTET_STRING: return 0x04;
    case CERT_RDN_NUMERIC_STRING: return 0x12;
    case CERT_RDN_PRINTABLE_STRING: return 0x13;
    case CERT_RDN_TELETEX_STRING: return 0x14;
    case CERT_RDN_VIDEOTEX_STRING: return 0x15;
    case CERT_RDN_IA5_STRING: return 0x16;
    case CERT_RDN_GRAPHIC_STRING: return 0x19;
    case CERT_RDN_VISIBLE_STRING: return 0x1A;
    case CERT_RDN_GENERAL_STRING: return 0x1B;
    case CERT_RDN_UNIVERSAL_STRING: return 0x1C;
    case CERT_RDN_BMP_STRING: return 0x1E;
    case CERT_RDN_UTF8_STRING: return 0x0C;
    default: return 0;
  }
}

// Characters allowed in a PrintableString: letters, digits and the listed punctuation.
bool isPrintable(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         strchr(" '()+,-./:=?", c) != nullptr;
}

// Encodes one value of the given CryptoAPI value type; wide types carry
// 32-bit characters.
bool encodeValue(DWORD type, const CERT_RDN_VALUE_BLOB& v, Bytes& out, DWORD& err) {
  // The CryptoAPI blob; its meaning depends on type, and wide types carry an array of wchar_t
  // here.
  const uint8_t* p = v.pbData;
  size_t n = v.cbData;
  switch (type) {
    // An encoded blob must already be a full DER value; it is checked to start with a readable TLV
    // and then copied unchanged.
    case CERT_RDN_ENCODED_BLOB: {
      Tlv t;
      if (!readTlv(p, n, t)) {
        err = CRYPT_E_ASN1_ERROR;
        return false;
      }
      out.assign(p, p + n);
      return true;
    }
    case CERT_RDN_UTF8_STRING:
    case CERT_RDN_BMP_STRING:
    case CERT_RDN_UNIVERSAL_STRING: {
      // Bytes past the last whole wchar_t are dropped, and trailing NULs are trimmed so a
      // terminator copied in by the caller is not encoded.
      std::wstring w(reinterpret_cast<const wchar_t*>(p), n / sizeof(wchar_t));
      while (!w.empty() && w.back() == 0) w.pop_back();
      Bytes c;
      // UTF8String content is the UTF-8 form of the wide text.
      if (type == CERT_RDN_UTF8_STRING) {
        std::string u = toUtf8(w);
        c.assign(u.begin(), u.end());
      } else {
        // Builds big-endian content. UniversalString gets four bytes per character; BMPString gets
        // two and rejects characters above U+FFFF. For example, U+042F becomes 00 00 04 2F or 04
        // 2F.
        for (wchar_t wc : w) {
          uint32_t x = static_cast<uint32_t>(wc);
          if (type == CERT_RDN_UNIVERSAL_STRING) {
            c.push_back(static_cast<uint8_t>(x >> 24));
            c.push_back(static_cast<uint8_t>(x >> 16));
          } else if (x > 0xFFFF) {
            err = CRYPT_E_INVALID_X500_STRING;
            return false;
          }
          c.push_back(static_cast<uint8_t>(x >> 8));
          c.push_back(static_cast<uint8_t>(x));
        }
      }
      out = der(tagOfValueType(type), c);
      return true;
    }
    // The encoder picks the tag: PrintableString if every byte is printable, else UTF8String. The
    // bytes are copied as given.
    case CERT_RDN_ANY_TYPE: {
      bool printable = true;
      for (size_t i = 0; i < n; ++i) printable = printable && isPrintable(p[i]);
      // An empty value counts as printable, since the loop runs zero times.
      out = der(printable ? 0x13 : 0x0C, p, n);
      return true;
    }
    // Narrow string types take the caller's bytes as content after a character check. Only
    // numeric, printable and IA5 strings are checked; other types are copied as given.
    default: {
      uint8_t tag = tagOfValueType(type);
      if (!tag) {
        err = CRYPT_E_ASN1_ERROR;
        return false;
      }
      for (size_t i = 0; i < n; ++i) {
        if (type == CERT_RDN_NUMERIC_STRING && !((p[i] >= '0' && p[i] <= '9') || p[i] == ' ')) {
          err = CRYPT_E_INVALID_NUMERIC_STRING;
          return false;
        }
        if (type == CERT_RDN_PRINTABLE_STRING && !isPrintable(p[i])) {
          err = CRYPT_E_INVALID_PRINTABLE_STRING;
          return false;
        }
        if (type == CERT_RDN_IA5_STRING && p[i] >= 0x80) {
          err = CRYPT_E_INVALID_IA5_STRING;
          return false;
        }
      }
      out = der(tag, p, n);
      return true;
    }
  }
}

// Builds a Name: a SEQUENCE of RDN SETs, each holding SEQUENCE{OID, value} attributes. Zero RDNs
// encode as 30 00.
bool encodeName(const CERT_NAME_INFO& ni, Bytes& out, DWORD& err) {
  Bytes rdns;
  for (DWORD i = 0; i < ni.cRDN; ++i) {
    std::vector<Bytes> attrs;
    for (DWORD j = 0; j < ni.rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& a = ni.rgRDN[i].rgRDNAttr[j];
      // A null or malformed OID makes derOid return empty bytes, which this reports as
      // CRYPT_E_OID_FORMAT.
      Bytes oid = derOid(a.pszObjId ? a.pszObjId : "");
      if (oid.empty()) {
        err = CRYPT_E_OID_FORMAT;
        return false;
      }
      Bytes val;
      if (!encodeValue(a.dwValueType, a.Value, val, err)) return false;
      // encodeValue supplies the value's complete TLV, including its tag.
      attrs.push_back(der(0x30, cat({oid, val})));
    }
    // DER orders the members of a SET by their encodings.
    std::sort(attrs.begin(), attrs.end());
    Bytes set;
    for (const auto& a : attrs) set.insert(set.end(), a.begin(), a.end());
    Bytes s = der(0x31, set);
    rdns.insert(rdns.end(), s.begin(), s.end());
  }
  out = der(0x30, rdns);
  return true;
}

// Fills a CERT_NAME_INFO whose arrays and strings are all allocated in o. The RDN array comes
// first, then each RDN's attribute array, then the attribute data. With unicode set, narrow string
// values are also turned into wide text.
bool decodeNameInto(const Tlv& t, Out& o, CERT_NAME_INFO* ni, bool unicode, DWORD& err) {
  std::vector<Tlv> rdns;
  if (t.tag != 0x30 || !children(t, rdns)) return false;
  ni->cRDN = static_cast<DWORD>(rdns.size());
  // Size taken from the parsed children, so cRDN and the array always agree.
  ni->rgRDN = o.make<CERT_RDN>(rdns.size());
  for (size_t i = 0; i < rdns.size(); ++i) {
    std::vector<Tlv> attrs;
    if (rdns[i].tag != 0x31 || !children(rdns[i], attrs)) return false;
    CERT_RDN& r = ni->rgRDN[i];
    r.cRDNAttr = static_cast<DWORD>(attrs.size());
    r.rgRDNAttr = o.make<CERT_RDN_ATTR>(attrs.size());
    for (size_t j = 0; j < attrs.size(); ++j) {
      std::vector<Tlv> f;
      std::string oid;
      // Each attribute must be exactly SEQUENCE{OID, value}; anything else fails the whole decode.
      if (!children(attrs[j], f) || f.size() != 2 || f[0].tag != 0x06 ||
          !oidToText(f[0].content(), f[0].len, oid))
        return false;
      CERT_RDN_ATTR& a = r.rgRDNAttr[j];
      a.pszObjId = o.str(oid);
      // dwValueType is the value's DER tag mapped through valueTypeOfTag.
      DWORD vt = valueTypeOfTag(f[1].tag);
      a.dwValueType = vt;
      // UTF-8, BMP and Universal values are always returned as wide text. The unicode form also
      // widens the other string types, but octet strings and encoded blobs stay as raw bytes.
      bool wide = vt == CERT_RDN_UTF8_STRING || vt == CERT_RDN_BMP_STRING ||
                  vt == CERT_RDN_UNIVERSAL_STRING || (unicode && vt != CERT_RDN_ENCODED_BLOB &&
                                                      vt != CERT_RDN_OCTET_STRING);
      // Unknown tags keep their full TLV, header included, so they can be re-encoded unchanged.
      if (vt == CERT_RDN_ENCODED_BLOB) {
        a.Value.cbData = static_cast<DWORD>(f[1].total());
        a.Value.pbData = o.bytes(f[1].start, f[1].total());
      } else if (wide) {
        std::wstring w = decodeString(f[1].tag, f[1].content(), f[1].len, nullptr);
        // cbData counts bytes without the terminator, although wstr stores one after the text.
        a.Value.cbData = static_cast<DWORD>(w.size() * sizeof(wchar_t));
        a.Value.pbData = reinterpret_cast<BYTE*>(o.wstr(w));
      } else {
        // Narrow values keep just the content bytes, without tag and length.
        a.Value.cbData = static_cast<DWORD>(f[1].len);
        a.Value.pbData = o.bytes(f[1].content(), f[1].len);
      }
    }
  }
  (void)err;
  return true;
}

// Reads SEQUENCE{OID, optional parameters}. Parameters are kept as their whole TLV. When they are
// absent, Out's zeroing leaves the blob empty.
bool decodeAlgIdInto(const Tlv& t, Out& o, CRYPT_ALGORITHM_IDENTIFIER& a) {
  std::vector<Tlv> f;
  std::string oid;
  if (t.tag != 0x30 || !children(t, f) || f.empty() || f[0].tag != 0x06 ||
      !oidToText(f[0].content(), f[0].len, oid))
    return false;
  a.pszObjId = o.str(oid);
  if (f.size() > 1) {
    a.Parameters.cbData = static_cast<DWORD>(f[1].total());
    a.Parameters.pbData = o.bytes(f[1].start, f[1].total());
  }
  return true;
}

// Requires exactly an algorithm and a non-empty BIT STRING. The first content byte is the
// unused-bits count and the rest is the key.
bool decodeSpkiInto(const Tlv& t, Out& o, CERT_PUBLIC_KEY_INFO& k) {
  std::vector<Tlv> f;
  if (t.tag != 0x30 || !children(t, f) || f.size() != 2 || f[1].tag != 0x03 || !f[1].len)
    return false;
  if (!decodeAlgIdInto(f[0], o, k.Algorithm)) return false;
  k.PublicKey.cUnusedBits = f[1].content()[0];
  k.PublicKey.cbData = static_cast<DWORD>(f[1].len - 1);
  k.PublicKey.pbData = o.bytes(f[1].content() + 1, f[1].len - 1);
  return true;
}

// Reads a GeneralNames list of context-tagged entries. The caller checks the outer tag, which
// varies: 30, A0, A1 or A2.
bool decodeAltNamesInto(const Tlv& t, Out& o, CERT_ALT_NAME_INFO& info) {
  std::vector<Tlv> names;
  if (!children(t, names)) return false;
  info.cAltEntry = static_cast<DWORD>(names.size());
  info.rgAltEntry = o.make<CERT_ALT_NAME_ENTRY>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Tlv& n = names[i];
    CERT_ALT_NAME_ENTRY& e = info.rgAltEntry[i];
    // The low five tag bits give the GeneralName choice number.
    uint8_t choice = n.tag & 0x1F;
    // CryptoAPI numbers choices from 1. For example, a dNSName tagged 0x82 gives choice 2 and
    // dwAltNameChoice 3.
    e.dwAltNameChoice = choice + 1;
    std::string s(reinterpret_cast<const char*>(n.content()), n.len);
    switch (choice) {
      case 1:
        e.pwszRfc822Name = o.wstr(fromUtf8(s));
        break;
      case 2:
        e.pwszDNSName = o.wstr(fromUtf8(s));
        break;
      case 6:
        e.pwszURL = o.wstr(fromUtf8(s));
        break;
      // A directory name is explicitly tagged, so the Name TLV inside the wrapper is what gets
      // stored.
      case 4: {
        Tlv inner;
        if (!readTlv(n.content(), n.len, inner)) return false;
        e.DirectoryName.cbData = static_cast<DWORD>(inner.total());
        e.DirectoryName.pbData = o.bytes(inner.start, inner.total());
        break;
      }
      case 7:
        e.IPAddress.cbData = static_cast<DWORD>(n.len);
        e.IPAddress.pbData = o.bytes(n.content(), n.len);
        break;
      // A registered ID is implicitly tagged, so the content is the OID's body.
      case 8: {
        std::string oid;
        if (!oidToText(n.content(), n.len, oid)) return false;
        e.pszRegisteredID = o.str(oid);
        break;
      }
      // otherName is SEQUENCE{OID, [0] value}; Value gets the content of the [0] wrapper, which is
      // the inner value's TLV.
      case 0: {
        std::vector<Tlv> f;
        std::string oid;
        if (!children(n, f) || f.empty() || !oidToText(f[0].content(), f[0].len, oid)) return false;
        e.pOtherName = o.make<CERT_OTHER_NAME>();
        e.pOtherName->pszObjId = o.str(oid);
        if (f.size() > 1) {
          e.pOtherName->Value.cbData = static_cast<DWORD>(f[1].len);
          e.pOtherName->Value.pbData = o.bytes(f[1].content(), f[1].len);
        }
        break;
      }
      // Other choices keep their whole TLV in the DirectoryName blob.
      default:
        e.DirectoryName.cbData = static_cast<DWORD>(n.total());
        e.DirectoryName.pbData = o.bytes(n.start, n.total());
    }
  }
  return true;
}

// Each extension is SEQUENCE{OID, optional BOOLEAN critical, OCTET STRING}; the stored Value is
// the octet string's content, the extension's own encoding.
bool decodeExtensionsInto(const Tlv& t, Out& o, CERT_EXTENSIONS& exts) {
  std::vector<Tlv> list;
  if (t.tag != 0x30 || !children(t, list)) return false;
  exts.cExtension = static_cast<DWORD>(list.size());
  exts.rgExtension = o.make<CERT_EXTENSION>(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::vector<Tlv> f;
    std::string oid;
    if (!children(list[i], f) || f.size() < 2 || !oidToText(f[0].content(), f[0].len, oid))
      return false;
    CERT_EXTENSION& e = exts.rgExtension[i];
    e.pszObjId = o.str(oid);
    size_t k = 1;
    if (f[1].tag == 0x01) {
      // Any non-zero first byte of the BOOLEAN counts as critical; when it is absent, Out's
      // zeroing leaves fCritical FALSE.
      e.fCritical = f[1].len && f[1].content()[0];
      k = 2;
    }
    // An extension without an OCTET STRING in the expected place fails the decode.
    if (k >= f.size() || f[k].tag != 0x04) return false;
    e.Value.cbData = static_cast<DWORD>(f[k].len);
    e.Value.pbData = o.bytes(f[k].content(), f[k].len);
  }
  return true;
}

// Structure types come either as small integer ids cast to a pointer or as OID strings. Values
// below 0x10000 are turned into "#n", for example 7 gives "#7", so both forms compare as text.
std::string typeKey(LPCSTR type) {
  auto v = reinterpret_cast<uintptr_t>(type);
  if (v < 0x10000) return "#" + std::to_string(v);
  return type;
}

// Picks the decoder for a structure type and sets found to false when none matches. Every decoder
// allocates its top-level structure first, so it sits at offset 0, the address the caller passed.
Decoder decoderFor(LPCSTR type, bool& found) {
  std::string k = typeKey(type);
  found = true;
  if (k == "#7" || k == "#20") {
    bool unicode = k == "#20";
    return [unicode](const Tlv& t, Out& o, DWORD& err) {
      // make runs before decodeNameInto, so the CERT_NAME_INFO is the first allocation.
      return decodeNameInto(t, o, o.make<CERT_NAME_INFO>(), unicode, err);
    };
  }
  if (k == "#8")
    return [](const Tlv& t, Out& o, DWORD&) {
      return decodeSpkiInto(t, o, *o.make<CERT_PUBLIC_KEY_INFO>());
    };
  // A signed structure (certificate, request): its to-be-signed bytes,
  // signature algorithm and signature.
  if (k == "#1")
    return [](const Tlv& t, Out& o, DWORD&) {
      // The top-level struct is allocated before any validation, so a failed decode still leaves
      // used() counted from offset 0.
      auto* info = o.make<CERT_SIGNED_CONTENT_INFO>();
      std::vector<Tlv> f;
      // A signed structure must be exactly three parts: the to-be-signed body, the algorithm, and
      // a non-empty BIT STRING signature.
      if (t.tag != 0x30 || !children(t, f) || f.size() != 3 || f[2].tag != 0x03 || !f[2].len)
        return false;
      // The to-be-signed part keeps its full TLV, because that is the exact byte run the signature
      // covers.
      info->ToBeSigned.cbData = static_cast<DWORD>(f[0].total());
      info->ToBeSigned.pbData = o.bytes(f[0].start, f[0].total());
      if (!decodeAlgIdInto(f[1], o, info->SignatureAlgorithm)) return false;
      info->Signature.cUnusedBits = f[2].content()[0];
      info->Signature.cbData = static_cast<DWORD>(f[2].len - 1);
      info->Signature.pbData = o.bytes(f[2].content() + 1, f[2].len - 1);
      return true;
    };
  // A request's information: version, subject, key and attributes.
  if (k == "#4")
    return [](const Tlv& t, Out& o, DWORD&) {
      auto* info = o.make<CERT_REQUEST_INFO>();
      std::vector<Tlv> f;
      // Version must be a one-byte INTEGER, the subject a SEQUENCE, and the attributes the [0]
      // set.
      if (t.tag != 0x30 || !children(t, f) || f.size() != 4 || f[0].tag != 0x02 || f[0].len != 1 ||
          f[1].tag != 0x30 || f[3].tag != 0xA0)
        return false;
      info->dwVersion = f[0].content()[0];
      // The subject stays an encoded Name blob; callers decode it separately.
      info->Subject.cbData = static_cast<DWORD>(f[1].total());
      info->Subject.pbData = o.bytes(f[1].start, f[1].total());
      if (!decodeSpkiInto(f[2], o, info->SubjectPublicKeyInfo)) return false;
      std::vector<Tlv> attrs;
      // Each attribute is SEQUENCE{OID, SET of values}; each value is kept as its full TLV.
      if (!children(f[3], attrs)) return false;
      info->cAttribute = static_cast<DWORD>(attrs.size());
      info->rgAttribute = o.make<CRYPT_ATTRIBUTE>(attrs.size());
      for (size_t i = 0; i < attrs.size(); ++i) {
        std::vector<Tlv> a, values;
        std::string oid;
        if (attrs[i].tag != 0x30 || !children(attrs[i], a) || a.size() != 2 || a[0].tag != 0x06 ||
            !oidToText(a[0].content(), a[0].len, oid) || a[1].tag != 0x31 || !children(a[1], values))
          return false;
        CRYPT_ATTRIBUTE& out = info->rgAttribute[i];
        out.pszObjId = o.str(oid);
        out.cValue = static_cast<DWORD>(values.size());
        out.rgValue = o.make<CRYPT_ATTR_BLOB>(values.size());
        for (size_t j = 0; j < values.size(); ++j) {
          out.rgValue[j].cbData = static_cast<DWORD>(values[j].total());
          out.rgValue[j].pbData = o.bytes(values[j].start, values[j].total());
        }
      }
      return true;
    };
  if (k == "#5" || k == szOID_CERT_EXTENSIONS)
    return [](const Tlv& t, Out& o, DWORD&) {
      return decodeExtensionsInto(t, o, *o.make<CERT_EXTENSIONS>());
    };
  if (k == "#14" || k == szOID_KEY_USAGE || k == "#26")
    return [](const Tlv& t, Out& o, DWORD&) {
      // Key usage and plain bit strings share this layout: the unused-bits count, then the bits.
      auto* b = o.make<CRYPT_BIT_BLOB>();
      if (t.tag != 0x03 || !t.len) return false;
      b->cUnusedBits = t.content()[0];
      b->cbData = static_cast<DWORD>(t.len - 1);
      b->pbData = o.bytes(t.content() + 1, t.len - 1);
      return true;
    };
  if (k == "#35" || k == szOID_CRL_DIST_POINTS)
    return [](const Tlv& t, Out& o, DWORD&) {
      // Reads each distribution point's optional tagged fields in any order and skips unknown
      // ones. Inside [0], a nested [0] holds full names; any other form is only marked as an
      // issuer-relative name and its contents are not kept.
      auto* info = o.make<CRL_DIST_POINTS_INFO>();
      std::vector<Tlv> points;
      if (t.tag != 0x30 || !children(t, points)) return false;
      info->cDistPoint = static_cast<DWORD>(points.size());
      info->rgDistPoint = o.make<CRL_DIST_POINT>(points.size());
      for (size_t i = 0; i < points.size(); ++i) {
        std::vector<Tlv> f;
        if (!children(points[i], f)) return false;
        CRL_DIST_POINT& dp = info->rgDistPoint[i];
        for (const Tlv& x : f) {
          if (x.tag == 0xA0) {
            Tlv name;
            if (!readTlv(x.content(), x.len, name)) return false;
            if (name.tag == 0xA0) {
              dp.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
              if (!decodeAltNamesInto(name, o, dp.DistPointName.FullName)) return false;
            } else {
              dp.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
            }
          } else if (x.tag == 0x81 && x.len) {
            dp.ReasonFlags.cUnusedBits = x.content()[0];
            dp.ReasonFlags.cbData = static_cast<DWORD>(x.len - 1);
            dp.ReasonFlags.pbData = o.bytes(x.content() + 1, x.len - 1);
          } else if (x.tag == 0xA2) {
            if (!decodeAltNamesInto(x, o, dp.CRLIssuer)) return false;
          }
        }
      }
      return true;
    };
  if (k == "#12" || k == szOID_SUBJECT_ALT_NAME2 || k == "2.5.29.18")
    return [](const Tlv& t, Out& o, DWORD&) {
      // The alternative-name forms require an outer SEQUENCE before the shared entry parser runs.
      return t.tag == 0x30 && decodeAltNamesInto(t, o, *o.make<CERT_ALT_NAME_INFO>());
    };
  if (k == "#31" || k == szOID_AUTHORITY_KEY_IDENTIFIER2)
    return [](const Tlv& t, Out& o, DWORD&) {
      // Reads keyIdentifier [0], authorityCertIssuer [1] and serial [2]; any absent field stays
      // zero.
      auto* a = o.make<CERT_AUTHORITY_KEY_ID2_INFO>();
      std::vector<Tlv> f;
      if (t.tag != 0x30 || !children(t, f)) return false;
      for (const Tlv& x : f) {
        if (x.tag == 0x80) {
          a->KeyId.cbData = static_cast<DWORD>(x.len);
          a->KeyId.pbData = o.bytes(x.content(), x.len);
        } else if (x.tag == 0xA1) {
          if (!decodeAltNamesInto(x, o, a->AuthorityCertIssuer)) return false;
        } else if (x.tag == 0x82) {
          // The serial is reversed into little-endian order, the order CryptoAPI integer blobs use
          // and serialDer undoes. For example, 01 02 03 is stored as 03 02 01.
          Bytes rev(x.content(), x.content() + x.len);
          std::reverse(rev.begin(), rev.end());
          a->AuthorityCertSerialNumber.cbData = static_cast<DWORD>(rev.size());
          a->AuthorityCertSerialNumber.pbData = o.bytes(rev.data(), rev.size());
        }
      }
      return true;
    };
  if (k == "#15" || k == szOID_BASIC_CONSTRAINTS2)
    return [](const Tlv& t, Out& o, DWORD&) {
      // fCA is true only for a present BOOLEAN with a non-zero byte. A path length marks
      // fPathLenConstraint and is read big-endian; for example, 02 01 03 gives 3.
      auto* b = o.make<CERT_BASIC_CONSTRAINTS2_INFO>();
      std::vector<Tlv> f;
      if (t.tag != 0x30 || !children(t, f)) return false;
      for (const Tlv& x : f) {
        if (x.tag == 0x01) b->fCA = x.len && x.content()[0];
        if (x.tag == 0x02) {
          b->fPathLenConstraint = TRUE;
          DWORD v = 0;
          for (size_t i = 0; i < x.len; ++i) v = (v << 8) | x.content()[i];
          b->dwPathLenConstraint = v;
        }
      }
      return true;
    };
  if (k == "#36" || k == szOID_ENHANCED_KEY_USAGE)
    return [](const Tlv& t, Out& o, DWORD&) {
      // Each element is read as an OID body; element tags are not checked.
      auto* u = o.make<CERT_ENHKEY_USAGE>();
      std::vector<Tlv> f;
      if (t.tag != 0x30 || !children(t, f)) return false;
      u->cUsageIdentifier = static_cast<DWORD>(f.size());
      u->rgpszUsageIdentifier = o.make<LPSTR>(f.size());
      for (size_t i = 0; i < f.size(); ++i) {
        std::string oid;
        if (!oidToText(f[i].content(), f[i].len, oid)) return false;
        u->rgpszUsageIdentifier[i] = o.str(oid);
      }
      return true;
    };
  if (k == "#25")
    return [](const Tlv& t, Out& o, DWORD&) {
      // An OCTET STRING's content is returned as a data blob.
      if (t.tag != 0x04) return false;
      auto* b = o.make<CRYPT_DATA_BLOB>();
      b->cbData = static_cast<DWORD>(t.len);
      b->pbData = o.bytes(t.content(), t.len);
      return true;
    };
  if (k == "#27")
    return [](const Tlv& t, Out& o, DWORD&) {
      // Accepts 1 to 4 content bytes, so the value fits an int32.
      if (t.tag != 0x02 || !t.len || t.len > 4) return false;
      // Sign-extends the first byte, then shifts in the rest. For example, FF 7F gives -1, then
      // 0xFFFFFF7F, which is -129.
      int32_t v = static_cast<int8_t>(t.content()[0]);
      for (size_t i = 1; i < t.len; ++i) v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | t.content()[i]);
      *o.make<int32_t>() = v;
      return true;
    };
  if (k == "#34")
    return [](const Tlv& t, Out& o, DWORD&) {
      std::vector<Tlv> f;
      // Accepts a SEQUENCE or a SET, and keeps every element as its full TLV.
      if ((t.tag != 0x30 && t.tag != 0x31) || !children(t, f)) return false;
      auto* s = o.make<CRYPT_SEQUENCE_OF_ANY>();
      s->cValue = static_cast<DWORD>(f.size());
      s->rgValue = o.make<CRYPT_DER_BLOB>(f.size());
      for (size_t i = 0; i < f.size(); ++i) {
        s->rgValue[i].cbData = static_cast<DWORD>(f[i].total());
        s->rgValue[i].pbData = o.bytes(f[i].start, f[i].total());
      }
      return true;
    };
  if (k == "#22")
    return [](const Tlv& t, Out& o, DWORD&) {
      std::vector<Tlv> f, vals;
      std::string oid;
      // One attribute: SEQUENCE{OID, values}, each value kept as its full TLV.
      if (t.tag != 0x30 || !children(t, f) || f.size() != 2 ||
          !oidToText(f[0].content(), f[0].len, oid) || !children(f[1], vals))
        return false;
      auto* a = o.make<CRYPT_ATTRIBUTE>();
      a->pszObjId = o.str(oid);
      a->cValue = static_cast<DWORD>(vals.size());
      a->rgValue = o.make<CRYPT_ATTR_BLOB>(vals.size());
      for (size_t i = 0; i < vals.size(); ++i) {
        a->rgValue[i].cbData = static_cast<DWORD>(vals[i].total());
        a->rgValue[i].pbData = o.bytes(vals[i].start, vals[i].total());
      }
      return true;
    };
  if (k == "#17" || k == szOID_RSA_signingTime)
    return [](const Tlv& t, Out& o, DWORD&) {
      FILETIME ft;
      // fileTimeFromAsn1 receives the tag as well as the content and decides whether the time can
      // be read.
      if (!fileTimeFromAsn1(t.tag, t.content(), t.len, ft)) return false;
      *o.make<FILETIME>() = ft;
      return true;
    };
  if (k == "#6" || k == "#24")
    return [k](const Tlv& t, Out& o, DWORD&) {
      // Same rules as a name attribute's value, applied to a bare value. The key is captured so
      // the "#24" form can widen every type except an encoded blob.
      auto* v = o.make<CERT_NAME_VALUE>();
      DWORD vt = valueTypeOfTag(t.tag);
      v->dwValueType = vt;
      bool wide = vt == CERT_RDN_UTF8_STRING || vt == CERT_RDN_BMP_STRING ||
                  vt == CERT_RDN_UNIVERSAL_STRING || (k == "#24" && vt != CERT_RDN_ENCODED_BLOB);
      if (vt == CERT_RDN_ENCODED_BLOB) {
        v->Value.cbData = static_cast<DWORD>(t.total());
        v->Value.pbData = o.bytes(t.start, t.total());
      } else if (wide) {
        std::wstring w = decodeString(t.tag, t.content(), t.len, nullptr);
        v->Value.cbData = static_cast<DWORD>(w.size() * sizeof(wchar_t));
        v->Value.pbData = reinterpret_cast<BYTE*>(o.wstr(w));
      } else {
        v->Value.cbData = static_cast<DWORD>(t.len);
        v->Value.pbData = o.bytes(t.content(), t.len);
      }
      return true;
    };
  // No decoder: found tells the caller to report that the structure type is unsupported.
  found = false;
  return Decoder();
}

// ---- encoders ----
Bytes algIdDer(const CRYPT_ALGORITHM_IDENTIFIER& a, bool& okOut) {
  // okOut is false for a null or malformed OID, yet a SEQUENCE is still returned, so callers must
  // test the flag.
  Bytes oid = derOid(a.pszObjId ? a.pszObjId : "");
  okOut = !oid.empty();
  // Parameters are appended as given and must already be a complete DER value.
  if (a.Parameters.cbData) oid.insert(oid.end(), a.Parameters.pbData, a.Parameters.pbData + a.Parameters.cbData);
  return der(0x30, oid);
}

// Encodes GeneralNames. Choice n gets context tag n-1. Unsupported choices clear good and add
// nothing, and the remaining entries are still encoded.
Bytes altNamesDer(const CERT_ALT_NAME_INFO& info, bool& good) {
  Bytes all;
  good = true;
  for (DWORD i = 0; i < info.cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = info.rgAltEntry[i];
    Bytes one;
    // For example, DNS name choice 3 gives ctx 2 and the implicit tag 0x82.
    uint8_t ctx = static_cast<uint8_t>(e.dwAltNameChoice - 1);
    switch (e.dwAltNameChoice) {
      case CERT_ALT_NAME_RFC822_NAME:
      case CERT_ALT_NAME_DNS_NAME:
      case CERT_ALT_NAME_URL: {
        // All three string choices are read through pwszURL, which shares storage with the other
        // string members of the entry's union. They are written as UTF-8 content.
        std::string s = toUtf8(e.pwszURL);
        one = der(0x80 | ctx, reinterpret_cast<const uint8_t*>(s.data()), s.size());
        break;
      }
      case CERT_ALT_NAME_DIRECTORY_NAME:
        // Directory names are wrapped explicitly in 0xA4 around the caller's already encoded Name.
        one = der(0xA4, e.DirectoryName.pbData, e.DirectoryName.cbData);
        break;
      case CERT_ALT_NAME_IP_ADDRESS:
        one = der(0x87, e.IPAddress.pbData, e.IPAddress.cbData);
        break;
      case CERT_ALT_NAME_REGISTERED_ID: {
        Bytes c;
        // A bad OID clears good but still emits an empty tagged value.
        if (!oidFromText(e.pszRegisteredID ? e.pszRegisteredID : "", c)) good = false;
        one = der(0x88, c);
        break;
      }
      default:
        good = false;
    }
    all.insert(all.end(), one.begin(), one.end());
  }
  return der(0x30, all);
}

// Encodes each extension as SEQUENCE{OID, [BOOLEAN TRUE], OCTET STRING}. A bad OID clears good,
// and the remaining extensions are still encoded.
Bytes extensionsDer(const CERT_EXTENSIONS& exts, bool& good) {
  Bytes all;
  good = true;
  for (DWORD i = 0; i < exts.cExtension; ++i) {
    const CERT_EXTENSION& e = exts.rgExtension[i];
    Bytes oid = derOid(e.pszObjId ? e.pszObjId : "");
    if (oid.empty()) good = false;
    Bytes body = oid;
    // The critical flag is written only when set, since DER leaves out a BOOLEAN that equals its
    // default.
    if (e.fCritical) body = cat({body, Bytes{0x01, 0x01, 0xFF}});
    // The caller's Value bytes become the OCTET STRING's content.
    body = cat({body, der(0x04, e.Value.pbData, e.Value.cbData)});
    Bytes one = der(0x30, body);
    all.insert(all.end(), one.begin(), one.end());
  }
  return der(0x30, all);
}

// Encodes SEQUENCE{OID, SET OF values}. Each value must be a complete TLV; one that is not clears
// good, but it is still included.
Bytes attributeDer(const CRYPT_ATTRIBUTE& a, bool& good) {
  Bytes oid = derOid(a.pszObjId ? a.pszObjId : "");
  good = !oid.empty();
  std::vector<Bytes> vals;
  for (DWORD i = 0; i < a.cValue; ++i) {
    Tlv t;
    if (!readTlv(a.rgValue[i].pbData, a.rgValue[i].cbData, t)) good = false;
    vals.emplace_back(a.rgValue[i].pbData, a.rgValue[i].pbData + a.rgValue[i].cbData);
  }
  // Values are sorted by encoding, the same SET ordering that encodeName applies to attributes.
  std::sort(vals.begin(), vals.end());
  Bytes set;
  for (const auto& v : vals) set.insert(set.end(), v.begin(), v.end());
  return der(0x30, cat({oid, der(0x31, set)}));
}

// The unused-bits count comes first, then the bits, as a BIT STRING.
Bytes bitsDer(const CRYPT_BIT_BLOB& b) {
  Bytes c{static_cast<uint8_t>(b.cUnusedBits)};
  c.insert(c.end(), b.pbData, b.pbData + b.cbData);
  return der(0x03, c);
}

// The little-endian CryptoAPI serial is reversed into DER order. An empty serial becomes the
// single byte 00; for example, blob 01 02 is written as 02 02 02 01.
Bytes serialDer(const CRYPT_INTEGER_BLOB& b) {
  Bytes c(b.pbData, b.pbData + b.cbData);
  std::reverse(c.begin(), c.end());
  if (c.empty()) c.push_back(0);
  return der(0x02, c);
}

}  // namespace

namespace softcsp {

// Returns empty when the algorithm OID cannot be encoded; callers treat empty as failure.
Bytes encodeSpki(const CERT_PUBLIC_KEY_INFO& info) {
  bool good;
  Bytes alg = algIdDer(info.Algorithm, good);
  if (!good) return Bytes();
  return der(0x30, cat({alg, bitsDer(info.PublicKey)}));
}

// Turns an encoded SPKI into a CERT_PUBLIC_KEY_INFO in the caller's buffer, using decodeInto's
// size protocol.
BOOL layoutSpki(const Bytes& spki, void* buf, DWORD* len) {
  return decodeInto(
      [](const Tlv& t, Out& o, DWORD&) { return decodeSpkiInto(t, o, *o.make<CERT_PUBLIC_KEY_INFO>()); },
      spki.data(), static_cast<DWORD>(spki.size()), buf, len);
}

// Arena-based twin of decodeAlgIdInto, for structures that must outlive a single decode call.
bool parseAlgId(const Tlv& t, Arena& arena, CRYPT_ALGORITHM_IDENTIFIER& out) {
  std::vector<Tlv> f;
  std::string oid;
  if (t.tag != 0x30 || !children(t, f) || f.empty() || f[0].tag != 0x06 ||
      !oidToText(f[0].content(), f[0].len, oid))
    return false;
  out.pszObjId = arena.str(oid);
  // Unlike Out, the target here is not zeroed beforehand, so absent parameters must be cleared
  // explicitly.
  out.Parameters.cbData = 0;
  out.Parameters.pbData = nullptr;
  if (f.size() > 1) {
    out.Parameters.cbData = static_cast<DWORD>(f[1].total());
    out.Parameters.pbData = arena.bytes(f[1].start, f[1].total());
  }
  return true;
}

// Same checks as decodeSpkiInto, with memory from the arena.
bool parseSpki(const Tlv& t, Arena& arena, CERT_PUBLIC_KEY_INFO& info) {
  std::vector<Tlv> f;
  if (t.tag != 0x30 || !children(t, f) || f.size() != 2 || f[1].tag != 0x03 || !f[1].len)
    return false;
  if (!parseAlgId(f[0], arena, info.Algorithm)) return false;
  info.PublicKey.cUnusedBits = f[1].content()[0];
  info.PublicKey.cbData = static_cast<DWORD>(f[1].len - 1);
  info.PublicKey.pbData = arena.bytes(f[1].content() + 1, f[1].len - 1);
  return true;
}

// Arena-based twin of decodeExtensionsInto; it sets count and the array pointer even when the list
// is empty.
bool parseExtensions(const Tlv& seq, Arena& arena, DWORD& count, PCERT_EXTENSION& out) {
  std::vector<Tlv> list;
  if (seq.tag != 0x30 || !children(seq, list)) return false;
  count = static_cast<DWORD>(list.size());
  // Arena arrays are zero-filled and hold at least one element.
  out = arena.array<CERT_EXTENSION>(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::vector<Tlv> f;
    std::string oid;
    if (!children(list[i], f) || f.size() < 2 || !oidToText(f[0].content(), f[0].len, oid))
      return false;
    CERT_EXTENSION& e = out[i];
    e.pszObjId = arena.str(oid);
    size_t k = 1;
    // Set explicitly, because this target may carry earlier values.
    e.fCritical = FALSE;
    if (f[1].tag == 0x01) {
      e.fCritical = f[1].len && f[1].content()[0];
      k = 2;
    }
    if (k >= f.size() || f[k].tag != 0x04) return false;
    e.Value.cbData = static_cast<DWORD>(f[k].len);
    e.Value.pbData = arena.bytes(f[k].content(), f[k].len);
  }
  return true;
}

// Encodes a CryptoAPI structure, chosen by type, into DER. It returns false with err set, and
// CRYPT_E_BAD_ENCODE is the default for any branch that does not set its own error.
bool encodeStruct(LPCSTR type, const void* info, Bytes& out, DWORD& err) {
  err = CRYPT_E_BAD_ENCODE;
  if (!info) {
    err = ERROR_INVALID_PARAMETER;
    return false;
  }
  // The same typeKey form as the decoders, so ids and OID strings share one comparison.
  std::string k = typeKey(type);
  bool good = true;
  if (k == "#7") return encodeName(*static_cast<const CERT_NAME_INFO*>(info), out, err);
  if (k == "#6") {
    auto* v = static_cast<const CERT_NAME_VALUE*>(info);
    return encodeValue(v->dwValueType, v->Value, out, err);
  }
  if (k == "#8") {
    out = encodeSpki(*static_cast<const CERT_PUBLIC_KEY_INFO*>(info));
    return !out.empty();
  }
  if (k == "#5" || k == szOID_CERT_EXTENSIONS) {
    out = extensionsDer(*static_cast<const CERT_EXTENSIONS*>(info), good);
    return good;
  }
  if (k == "#14" || k == szOID_KEY_USAGE || k == "#26") {
    out = bitsDer(*static_cast<const CRYPT_BIT_BLOB*>(info));
    return true;
  }
  if (k == "#12" || k == szOID_SUBJECT_ALT_NAME2 || k == "2.5.29.18") {
    out = altNamesDer(*static_cast<const CERT_ALT_NAME_INFO*>(info), good);
    return good;
  }
  if (k == "#15" || k == szOID_BASIC_CONSTRAINTS2) {
    auto* b = static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(info);
    Bytes body;
    // cA is written only when true, which again matches DER's rule of leaving out defaults.
    if (b->fCA) body = Bytes{0x01, 0x01, 0xFF};
    // derInteger receives the DWORD widened to int64_t, so large path lengths stay positive.
    if (b->fPathLenConstraint) body = cat({body, derInteger(b->dwPathLenConstraint)});
    out = der(0x30, body);
    return true;
  }
  if (k == "#36" || k == szOID_ENHANCED_KEY_USAGE) {
    auto* u = static_cast<const CERT_ENHKEY_USAGE*>(info);
    Bytes body;
    for (DWORD i = 0; i < u->cUsageIdentifier; ++i) {
      Bytes o = derOid(u->rgpszUsageIdentifier[i] ? u->rgpszUsageIdentifier[i] : "");
      if (o.empty()) return false;
      body = cat({body, o});
    }
    out = der(0x30, body);
    return true;
  }
  // Each policy is SEQUENCE{OID, optional SEQUENCE of qualifiers}. A qualifier is SEQUENCE{OID,
  // raw qualifier bytes}, and those bytes must already be DER.
  if (k == "#16" || k == szOID_CERT_POLICIES || k == "1.3.6.1.4.1.311.21.10") {
    auto* p = static_cast<const CERT_POLICIES_INFO*>(info);
    Bytes body;
    for (DWORD i = 0; i < p->cPolicyInfo; ++i) {
      const CERT_POLICY_INFO& pi = p->rgPolicyInfo[i];
      Bytes oid = derOid(pi.pszPolicyIdentifier ? pi.pszPolicyIdentifier : "");
      if (oid.empty()) return false;
      Bytes quals;
      for (DWORD j = 0; j < pi.cPolicyQualifier; ++j) {
        const auto& q = pi.rgPolicyQualifier[j];
        Bytes qo = derOid(q.pszPolicyQualifierId ? q.pszPolicyQualifierId : "");
        if (qo.empty()) return false;
        quals = cat({quals, der(0x30, cat({qo, Bytes(q.Qualifier.pbData, q.Qualifier.pbData + q.Qualifier.cbData)}))});
      }
      Bytes one = oid;
      // The qualifier list is left out entirely when it is empty.
      if (pi.cPolicyQualifier) one = cat({one, der(0x30, quals)});
      body = cat({body, der(0x30, one)});
    }
    out = der(0x30, body);
    return true;
  }
  // Each capability is SEQUENCE{OID, raw parameters}; empty parameters add nothing.
  if (k == "#42") {
    auto* c = static_cast<const CRYPT_SMIME_CAPABILITIES*>(info);
    Bytes body;
    for (DWORD i = 0; i < c->cCapability; ++i) {
      Bytes oid = derOid(c->rgCapability[i].pszObjId ? c->rgCapability[i].pszObjId : "");
      if (oid.empty()) return false;
      const auto& par = c->rgCapability[i].Parameters;
      body = cat({body, der(0x30, cat({oid, Bytes(par.pbData, par.pbData + par.cbData)}))});
    }
    out = der(0x30, body);
    return true;
  }
  // The OID and major version, then the minor version only when fMinorVersion is set.
  if (k == "#64") {
    auto* t = static_cast<const CERT_TEMPLATE_EXT*>(info);
    Bytes oid = derOid(t->pszObjId ? t->pszObjId : "");
    if (oid.empty()) return false;
    Bytes body = cat({oid, derInteger(t->dwMajorVersion)});
    if (t->fMinorVersion) body = cat({body, derInteger(t->dwMinorVersion)});
    out = der(0x30, body);
    return true;
  }
  if (k == "#27") {
    out = derInteger(*static_cast<const int32_t*>(info));
    return true;
  }
  if (k == "#25") {
    auto* b = static_cast<const CRYPT_DATA_BLOB*>(info);
    out = der(0x04, b->pbData, b->cbData);
    return true;
  }
  // The elements are concatenated unchanged, so each must already be a complete TLV.
  if (k == "#34") {
    auto* s = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info);
    Bytes body;
    for (DWORD i = 0; i < s->cValue; ++i)
      body.insert(body.end(), s->rgValue[i].pbData, s->rgValue[i].pbData + s->rgValue[i].cbData);
    out = der(0x30, body);
    return true;
  }
  if (k == "#22") {
    out = attributeDer(*static_cast<const CRYPT_ATTRIBUTE*>(info), good);
    return good;
  }
  if (k == "#17" || k == szOID_RSA_signingTime) {
    out = derTime(fromFileTime(*static_cast<const FILETIME*>(info)));
    return true;
  }
  // The version, the subject as given (already encoded), the SPKI, and the [0] attribute set. The
  // [0] set is written even when it has no attributes.
  if (k == "#4") {
    auto* r = static_cast<const CERT_REQUEST_INFO*>(info);
    Bytes attrs;
    for (DWORD i = 0; i < r->cAttribute; ++i) {
      Bytes a = attributeDer(r->rgAttribute[i], good);
      if (!good) return false;
      attrs = cat({attrs, a});
    }
    Bytes spki = encodeSpki(r->SubjectPublicKeyInfo);
    if (spki.empty()) return false;
    // Subject bytes are copied as given; a null blob with cbData 0 adds nothing.
    out = der(0x30, cat({derInteger(r->dwVersion), Bytes(r->Subject.pbData, r->Subject.pbData + r->Subject.cbData),
                         spki, der(0xA0, attrs)}));
    return true;
  }
  if (k == "#2") {
    auto* c = static_cast<const CERT_INFO*>(info);
    bool g1;
    Bytes body;
    // The version is wrapped in [0] only when non-zero, since DER leaves out the default version.
    if (c->dwVersion) body = der(0xA0, derInteger(c->dwVersion));
    // Validity is a SEQUENCE of the two times. derTime chooses UTCTime or GeneralizedTime from the
    // date.
    Bytes validity = der(0x30, cat({derTime(fromFileTime(c->NotBefore)), derTime(fromFileTime(c->NotAfter))}));
    body = cat({body, serialDer(c->SerialNumber), algIdDer(c->SignatureAlgorithm, g1),
                Bytes(c->Issuer.pbData, c->Issuer.pbData + c->Issuer.cbData), validity,
                Bytes(c->Subject.pbData, c->Subject.pbData + c->Subject.cbData),
                encodeSpki(c->SubjectPublicKeyInfo)});
    // Extensions go in an explicit [3] only when there are any.
    if (c->cExtension) {
      CERT_EXTENSIONS e{c->cExtension, c->rgExtension};
      body = cat({body, der(0xA3, extensionsDer(e, good))});
    }
    out = der(0x30, body);
    // The result is false if the signature algorithm OID or any extension failed; the bytes built
    // so far are still left in out.
    return g1 && good;
  }
  err = CRYPT_E_BAD_ENCODE;
  return false;
}

// First row with a non-zero algorithm for this OID. For example, 1.2.643.2.2.3 gives CALG_GR3411.
// Unknown OIDs give 0.
ALG_ID algForOid(const std::string& oid) {
  for (const auto& r : kOids)
    if (r.alg && oid == r.oid) return r.alg;
  return 0;
}

// Signature rows are skipped, so an ALG_ID shared with a hash row maps to the hash OID. For
// example, CALG_SHA1 gives 1.3.14.3.2.26.
const char* oidForAlg(ALG_ID alg) {
  for (const auto& r : kOids)
    if (r.alg == alg && r.group != CRYPT_SIGN_ALG_OID_GROUP_ID) return r.oid;
  return nullptr;
}

// Splits an encoded Name into RDNs of attributes, in encoded order, keeping each value's tag,
// content bytes and display text. out is cleared first, so on failure it may hold only part of the
// name.
bool parseName(const uint8_t* p, size_t n, NameRdns& out) {
  Tlv t;
  std::vector<Tlv> rdns;
  out.clear();
  if (!readTlv(p, n, t) || t.tag != 0x30 || !children(t, rdns)) return false;
  for (const Tlv& r : rdns) {
    std::vector<Tlv> attrs;
    if (r.tag != 0x31 || !children(r, attrs)) return false;
    std::vector<NameAttr> list;
    for (const Tlv& a : attrs) {
      std::vector<Tlv> f;
      NameAttr na;
      if (!children(a, f) || f.size() != 2 || !oidToText(f[0].content(), f[0].len, na.oid)) return false;
      na.tag = f[1].tag;
      // raw keeps only the content bytes; the tag is stored separately.
      na.raw.assign(f[1].content(), f[1].content() + f[1].len);
      bool known;
      na.text = decodeString(f[1].tag, f[1].content(), f[1].len, &known);
      // Values whose tag decodeString does not know show as "#" plus uppercase hex of the whole
      // TLV. For example, an OCTET STRING with content AB becomes "#0401AB".
      if (!known) na.text = L"#" + fromUtf8(hex(f[1].start, f[1].total(), true));
      list.push_back(na);
    }
    out.push_back(list);
  }
  return true;
}

// Renders a Name as text. The low 16 bits of strType choose the form, simple, X.500 keys, or OIDs;
// the high bits are flags. Parse failure is reported through okOut and returns empty text.
std::wstring nameText(const uint8_t* p, size_t n, DWORD strType, bool* okOut) {
  NameRdns rdns;
  bool good = parseName(p, n, rdns);
  if (okOut) *okOut = good;
  if (!good) return std::wstring();
  DWORD type = strType & 0xFFFF;
  std::wstring sep = L", ";
  if (strType & CERT_NAME_STR_SEMICOLON_FLAG) sep = L"; ";
  // Checked after the semicolon flag, so CRLF wins when both are set.
  if (strType & CERT_NAME_STR_CRLF_FLAG) sep = L"\r\n";
  // Reversal swaps whole RDNs; the attributes inside each RDN keep their order.
  if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  std::wstring out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    for (size_t j = 0; j < rdns[i].size(); ++j) {
      // No separator goes before the first piece of output. Further RDNs get sep, and further
      // attributes of the same RDN get " + ", or sep when NO_PLUS is set.
      if (!out.empty()) out += j ? ((strType & CERT_NAME_STR_NO_PLUS_FLAG) ? sep : L" + ") : sep;
      const NameAttr& a = rdns[i][j];
      if (type == CERT_X500_NAME_STR) {
        const char* key = x500Key(a.oid);
        // Keys without a short name are written as "OID.2.5.4.99"-style text.
        out += fromUtf8(key ? std::string(key) : "OID." + a.oid) + L"=";
      } else if (type == CERT_OID_NAME_STR) {
        out += fromUtf8(a.oid) + L"=";
      }
      std::wstring v = a.text;
      // Values are quoted unless the form is simple or quoting is off. Quoting applies when a
      // value is empty, has an outer space, or holds a separator or special character.
      bool quote = !(strType & CERT_NAME_STR_NO_QUOTING_FLAG) && type != CERT_SIMPLE_NAME_STR &&
                   (v.empty() || v.front() == L' ' || v.back() == L' ' ||
                    v.find_first_of(L",+=\"\r\n<>#;") != std::wstring::npos);
      if (quote) {
        std::wstring q = L"\"";
        for (wchar_t c : v) {
          // Inner quotes are doubled. For example, the value A "B" becomes "A ""B""".
          if (c == L'"') q += L'"';
          q += c;
        }
        v = q + L"\"";
      }
      out += v;
    }
  }
  return out;
}

}  // namespace softcsp

namespace {

// Parses "CN=Name, O=\"A, B\"; C=RU" into RDNs of (OID, value).
bool parseX500(const std::wstring& s, std::vector<std::vector<std::pair<std::string, std::wstring>>>& out,
               size_t& errPos) {
  // Reads key=value pairs. ',', ';', CR and LF end an RDN, while '+' adds another attribute to the
  // current RDN, so "CN=a + SN=b" gives one RDN of two attributes. errPos marks the failing key or
  // an unterminated quote.
  size_t i = 0;
  out.clear();
  std::vector<std::pair<std::string, std::wstring>> cur;
  auto skip = [&] {
    while (i < s.size() && (s[i] == L' ' || s[i] == L'\t' || s[i] == L'\r' || s[i] == L'\n')) ++i;
  };
  skip();
  // Empty or blank input is a valid empty name with no RDNs.
  if (i == s.size()) return true;
  for (;;) {
    skip();
    size_t keyStart = i;
    while (i < s.size() && s[i] != L'=') ++i;
    // A key without '=' fails at the key's start.
    if (i == s.size()) {
      errPos = keyStart;
      return false;
    }
    std::wstring key = s.substr(keyStart, i - keyStart);
    while (!key.empty() && key.back() == L' ') key.pop_back();
    // Trailing blanks of the key are dropped before lookup; leading blanks were skipped above.
    std::string oid = oidForX500Key(toUtf8(key));
    if (oid.empty()) {
      errPos = keyStart;
      return false;
    }
    ++i;
    skip();
    std::wstring val;
    // A quoted value keeps its inner text as written, including separators, and reads "" as one
    // quote.
    if (i < s.size() && s[i] == L'"') {
      ++i;
      for (;;) {
        if (i >= s.size()) {
          errPos = i;
          return false;
        }
        if (s[i] == L'"') {
          // A doubled quote stands for a literal quote and does not end the value.
          if (i + 1 < s.size() && s[i + 1] == L'"') {
            val += L'"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        val += s[i++];
      }
      skip();
    } else {
      // An unquoted value runs to the next separator; its trailing blanks are then trimmed.
      while (i < s.size() && s[i] != L',' && s[i] != L';' && s[i] != L'+' && s[i] != L'\r' &&
             s[i] != L'\n')
        val += s[i++];
      while (!val.empty() && (val.back() == L' ' || val.back() == L'\t')) val.pop_back();
    }
    cur.emplace_back(oid, val);
    if (i >= s.size()) {
      out.push_back(cur);
      return true;
    }
    // The character after a value is taken as the separator.
    wchar_t sep = s[i++];
    // Only '+' keeps the current RDN open for another attribute.
    if (sep != L'+') {
      out.push_back(cur);
      cur.clear();
    }
    skip();
    // A trailing separator is allowed; the RDN still open is kept.
    if (i >= s.size()) {
      if (!cur.empty()) out.push_back(cur);
      return true;
    }
  }
}

// The string type a value of this attribute gets when a name is built from text.
DWORD valueTypeFor(const std::string& oid, const std::wstring& v) {
  // digits starts false for an empty value, so an empty value never becomes a NumericString.
  bool ascii = true, digits = !v.empty(), printable = true;
  for (wchar_t c : v) {
    if (c >= 0x80) ascii = false;
    if (!(c >= L'0' && c <= L'9')) digits = false;
    // Characters at 0x80 and above are tested before the narrowing cast, so the cast only sees
    // ASCII codes.
    if (c >= 0x80 || !isPrintable(static_cast<uint8_t>(c))) printable = false;
  }
  // For example, C=RU becomes a PrintableString, while a country value with non-printable
  // characters falls through to UTF-8.
  if (oid == "2.5.4.6" && printable) return CERT_RDN_PRINTABLE_STRING;
  if ((oid == "1.2.840.113549.1.9.1" || oid == "0.9.2342.19200300.100.1.25") && ascii)
    return CERT_RDN_IA5_STRING;
  // These four attributes become NumericString only when they are all digits; for example, "12345"
  // does and "12 34" does not.
  if ((oid == "1.2.643.100.1" || oid == "1.2.643.100.3" || oid == "1.2.643.100.4" ||
       oid == "1.2.643.3.131.1.1") && digits)
    return CERT_RDN_NUMERIC_STRING;
  if (oid == "2.5.4.5" && printable) return CERT_RDN_PRINTABLE_STRING;
  // Every other attribute, and any value failing the checks above, is encoded as UTF8String.
  return CERT_RDN_UTF8_STRING;
}

// Copies a wide string with its terminator and returns the character count including it. A null or
// zero-size buffer only returns the size needed.
DWORD nameCount(const std::wstring& s, LPWSTR psz, DWORD csz) {
  DWORD need = static_cast<DWORD>(s.size() + 1);
  if (!psz || !csz) return need;
  // The string is truncated to fit, and a terminator is always written. For example, "abcdef" with
  // csz 4 copies "abc" and returns 4.
  DWORD n = std::min<DWORD>(csz - 1, static_cast<DWORD>(s.size()));
  memcpy(psz, s.c_str(), n * sizeof(wchar_t));
  psz[n] = 0;
  return n + 1;
}

// Text of the first attribute with this OID in RDN order. An absent attribute and an empty one
// both give empty text.
std::wstring firstAttr(const NameRdns& rdns, const char* oid) {
  for (const auto& r : rdns)
    for (const auto& a : r)
      if (a.oid == oid) return a.text;
  return std::wstring();
}

}  // namespace

extern "C" {

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded) {
  // The length pointer is checked first; encodeStruct then rejects a null structure.
  if (!pcbEncoded) return fail(ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(CRYPT_E_BAD_ENCODE);
  if (!lpszStructType) return fail(ERROR_INVALID_PARAMETER);
  Bytes out;
  DWORD err = 0;
  if (!encodeStruct(lpszStructType, pvStructInfo, out, err)) return fail(err);
  return putOut(pbEncoded, pcbEncoded, out.data(), out.size());
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  (void)dwFlags;
  // dwFlags is ignored; only the X.509 ASN.1 encoding bit is required.
  if (!pcbStructInfo || !lpszStructType) return fail(ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(CRYPT_E_BAD_ENCODE);
  bool found;
  Decoder d = decoderFor(lpszStructType, found);
  if (!found) return fail(ERROR_FILE_NOT_FOUND /* no decoder for this structure */);
  return decodeInto(d, pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
}

// With the allocation flag, pvStructInfo receives a pointer to memory from malloc. Without it, the
// call behaves exactly like CryptDecodeObject.
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, void* pDecodePara, void* pvStructInfo,
                         DWORD* pcbStructInfo) {
  (void)pDecodePara;
  if (dwFlags & CRYPT_DECODE_ALLOC_FLAG) {
    if (!pvStructInfo || !pcbStructInfo) return fail(ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    // A size query first, then a full decode into memory of exactly that size.
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, 0, nullptr, &size))
      return FALSE;
    // A zero size still gets one byte, so a valid pointer is always returned.
    void* mem = malloc(size ? size : 1);
    if (!mem) return fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, 0, mem, &size)) {
      free(mem);
      return FALSE;
    }
    *static_cast<void**>(pvStructInfo) = mem;  // released with LocalFree
    *pcbStructInfo = size;
    return TRUE;
  }
  return CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags,
                           pvStructInfo, pcbStructInfo);
}

// Returns a pointer into the static table, or nullptr. A group id of 0 matches any group. An
// unknown key type returns nullptr at the first row examined.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
  const auto& t = oidTable();
  if (!pvKey) return nullptr;
  for (const auto& i : t.infos) {
    if (dwGroupId && i.dwGroupId != dwGroupId) continue;
    switch (dwKeyType) {
      case CRYPT_OID_INFO_OID_KEY:
        if (strcmp(i.pszOID, static_cast<const char*>(pvKey)) == 0) return &i;
        break;
      case CRYPT_OID_INFO_NAME_KEY:
        // Names compare without regard to case.
        if (lowerW(i.pwszName) == lowerW(static_cast<const wchar_t*>(pvKey))) return &i;
        break;
      // Signature rows are skipped, so an ALG_ID maps to its hash or public-key row.
      case CRYPT_OID_INFO_ALGID_KEY:
        if (i.Algid && i.Algid == *static_cast<const ALG_ID*>(pvKey) &&
            i.dwGroupId != CRYPT_SIGN_ALG_OID_GROUP_ID)
          return &i;
        break;
      // pvKey points to two ALG_IDs: the hash algorithm, then the public-key algorithm. The hash
      // selects the signature rows. A key of the signature class with every 0x0E00 bit set matches
      // only rows under 1.2.643; any other key matches only rows outside that arc.
      case CRYPT_OID_INFO_SIGN_KEY: {
        auto* pair = static_cast<const ALG_ID*>(pvKey);
        if (i.dwGroupId == CRYPT_SIGN_ALG_OID_GROUP_ID && i.Algid == pair[0]) {
          bool gost = strncmp(i.pszOID, "1.2.643", 7) == 0;
          bool gostKey = GET_ALG_CLASS(pair[1]) == ALG_CLASS_SIGNATURE && (pair[1] & 0x0E00) == 0x0E00;
          if (gost == gostKey) return &i;
        }
        break;
      }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Unknown algorithms return nullptr and set CRYPT_E_UNKNOWN_ALGO as the last error.
LPCSTR CertAlgIdToOID(DWORD dwAlgId) {
  const char* o = oidForAlg(dwAlgId);
  if (!o) setError(CRYPT_E_UNKNOWN_ALGO);
  return o;
}

// A null OID or an unknown one gives 0.
DWORD CertOIDToAlgId(LPCSTR pszObjId) {
  if (!pszObjId) return 0;
  return algForOid(pszObjId);
}

DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz,
                     DWORD csz) {
  (void)dwCertEncodingType;
  // A null name renders as empty text, so the count is 1.
  if (!pName) return nameCount(std::wstring(), psz, csz);
  bool good;
  std::wstring s = nameText(pName->pbData, pName->cbData, dwStrType, &good);
  // Malformed names still return the empty text's count; only the last error reports the failure.
  if (!good) setError(CRYPT_E_ASN1_ERROR);
  return nameCount(s, psz, csz);
}

// Parses an X.500 string and encodes it as a DER Name. Values are typed by valueTypeFor, and each
// RDN's attributes are sorted by encoding.
BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void* pvReserved,
                    BYTE* pbEncoded, DWORD* pcbEncoded, LPCWSTR* ppszError) {
  (void)pvReserved;
  if (ppszError) *ppszError = nullptr;
  if (!pszX500 || !pcbEncoded) return fail(ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(CRYPT_E_BAD_ENCODE);
  // The simple form carries no keys, so it cannot be parsed back into a Name.
  if ((dwStrType & 0xFFFF) == CERT_SIMPLE_NAME_STR) return fail(E_INVALIDARG);
  std::wstring s(pszX500);
  std::vector<std::vector<std::pair<std::string, std::wstring>>> rdns;
  size_t errPos = 0;
  if (!parseX500(s, rdns, errPos)) {
    // ppszError points into the caller's own string, at the position where parsing failed.
    if (ppszError) *ppszError = pszX500 + errPos;
    return fail(CRYPT_E_INVALID_X500_STRING);
  }
  // With the reverse flag the last RDN in the text comes first in the encoding, the same swap
  // nameText makes.
  if (dwStrType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  Bytes all;
  for (const auto& r : rdns) {
    std::vector<Bytes> attrs;
    for (const auto& a : r) {
      DWORD vt = valueTypeFor(a.first, a.second);
      Bytes val;
      // Both branches encode the UTF-8 bytes of the value. Only the tag differs, and for the
      // narrower types the text is already plain ASCII.
      if (vt == CERT_RDN_UTF8_STRING) {
        std::string u = toUtf8(a.second);
        val = der(0x0C, reinterpret_cast<const uint8_t*>(u.data()), u.size());
      } else {
        std::string u = toUtf8(a.second);
        val = der(tagOfValueType(vt), reinterpret_cast<const uint8_t*>(u.data()), u.size());
      }
      attrs.push_back(der(0x30, cat({derOid(a.first), val})));
    }
    std::sort(attrs.begin(), attrs.end());
    Bytes set;
    for (const auto& a : attrs) set.insert(set.end(), a.begin(), a.end());
    all = cat({all, der(0x31, set)});
  }
  Bytes out = der(0x30, all);
  return putOut(pbEncoded, pcbEncoded, out.data(), out.size());
}

// Returns one display string for the subject or issuer of a certificate, through nameCount's size
// protocol. A failed parse leaves rdns empty, so most types then yield empty text.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString) {
  if (!pCertContext || !pCertContext->pCertInfo) return nameCount(std::wstring(), pszNameString, cchNameString);
  // CERT_NAME_ISSUER_FLAG switches every type to the issuer name.
  const CERT_NAME_BLOB& name = (dwFlags & CERT_NAME_ISSUER_FLAG) ? pCertContext->pCertInfo->Issuer
                                                                  : pCertContext->pCertInfo->Subject;
  NameRdns rdns;
  parseName(name.pbData, name.cbData, rdns);
  std::wstring s;
  switch (dwType) {
    case CERT_NAME_EMAIL_TYPE:
      s = firstAttr(rdns, "1.2.840.113549.1.9.1");
      break;
    case CERT_NAME_RDN_TYPE:
      // pvTypePara, when given, supplies the string type for nameText; otherwise the X.500 form is
      // used.
      s = nameText(name.pbData, name.cbData, pvTypePara ? *static_cast<DWORD*>(pvTypePara) : CERT_X500_NAME_STR);
      break;
    case CERT_NAME_ATTR_TYPE:
      s = firstAttr(rdns, pvTypePara ? static_cast<const char*>(pvTypePara) : "2.5.4.3");
      break;
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
      DWORD size = 0;
      // Only the subject uses the friendly-name property; the issuer, or a missing or empty
      // property, falls through to the simple display name.
      if (!(dwFlags & CERT_NAME_ISSUER_FLAG) &&
          CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) && size) {
        // The property size is in bytes; one extra zeroed wchar_t makes sure the text is
        // terminated.
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, 0);
        CertGetCertificateContextProperty(pCertContext, CERT_FRIENDLY_NAME_PROP_ID, buf.data(), &size);
        s = buf.data();
        break;
      }
    }
      [[fallthrough]];
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
      // Uses the first non-empty value among common name, organizational unit, organization and
      // e-mail, in that order.
      for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
        s = firstAttr(rdns, oid);
        if (!s.empty()) break;
      }
      // Failing those, it uses the first attribute of the first RDN.
      if (s.empty() && !rdns.empty() && !rdns[0].empty()) s = rdns[0][0].text;
      break;
    default:
      break;
  }
  return nameCount(s, pszNameString, cchNameString);
}

// Returns a pointer into the caller's structure to the first attribute with this OID, in RDN
// order.
PCERT_RDN_ATTR CertFindRDNAttr(LPCSTR pszObjId, PCERT_NAME_INFO pName) {
  if (!pszObjId || !pName) return nullptr;
  for (DWORD i = 0; i < pName->cRDN; ++i)
    for (DWORD j = 0; j < pName->rgRDN[i].cRDNAttr; ++j)
      if (pName->rgRDN[i].rgRDNAttr[j].pszObjId &&
          strcmp(pName->rgRDN[i].rgRDNAttr[j].pszObjId, pszObjId) == 0)
        return &pName->rgRDN[i].rgRDNAttr[j];
  return nullptr;
}

DWORD CertRDNValueToStrW(DWORD dwValueType, CERT_RDN_VALUE_BLOB* pValue, LPWSTR psz, DWORD csz) {
  std::wstring s;
  if (pValue && pValue->pbData) {
    if (dwValueType == CERT_RDN_UTF8_STRING || dwValueType == CERT_RDN_BMP_STRING ||
        dwValueType == CERT_RDN_UNIVERSAL_STRING) {
      // Wide value types hold wchar_t arrays as decodeNameInto lays them out; trailing NULs are
      // dropped.
      s.assign(reinterpret_cast<const wchar_t*>(pValue->pbData), pValue->cbData / sizeof(wchar_t));
      while (!s.empty() && s.back() == 0) s.pop_back();
    } else if (dwValueType == CERT_RDN_ENCODED_BLOB || dwValueType == CERT_RDN_OCTET_STRING) {
      // Blobs and octet strings are shown as uppercase hex of their bytes.
      s = fromUtf8(hex(pValue->pbData, pValue->cbData, true));
    } else {
      // Other types are read as UTF-8 bytes.
      s = fromUtf8(std::string(reinterpret_cast<const char*>(pValue->pbData), pValue->cbData));
    }
  }
  return nameCount(s, psz, csz);
}

// The wide text is fetched with a size query and a copy, converted to UTF-8, and then copied with
// the same truncation rules as nameCount, counted in bytes.
DWORD CertRDNValueToStrA(DWORD dwValueType, CERT_RDN_VALUE_BLOB* pValue, LPSTR psz, DWORD csz) {
  DWORD n = CertRDNValueToStrW(dwValueType, pValue, nullptr, 0);
  std::vector<wchar_t> w(n);
  CertRDNValueToStrW(dwValueType, pValue, w.data(), n);
  std::string s = toUtf8(w.data());
  DWORD need = static_cast<DWORD>(s.size() + 1);
  if (!psz || !csz) return need;
  DWORD m = std::min<DWORD>(csz - 1, static_cast<DWORD>(s.size()));
  memcpy(psz, s.c_str(), m);
  psz[m] = 0;
  return m + 1;
}

PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION* rgExtensions) {
  // The comma operator sets CRYPT_E_NOT_FOUND through fail and then returns nullptr.
  if (!pszObjId || !rgExtensions) return fail(CRYPT_E_NOT_FOUND), nullptr;
  for (DWORD i = 0; i < cExtensions; ++i)
    if (rgExtensions[i].pszObjId && strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
      return &rgExtensions[i];
  return fail(CRYPT_E_NOT_FOUND), nullptr;
}

// Returns the first attribute with this OID; a missing one sets CRYPT_E_NOT_FOUND and returns
// nullptr.
PCRYPT_ATTRIBUTE CertFindAttribute(LPCSTR pszObjId, DWORD cAttr, CRYPT_ATTRIBUTE* rgAttr) {
  if (!pszObjId || !rgAttr) return fail(CRYPT_E_NOT_FOUND), nullptr;
  for (DWORD i = 0; i < cAttr; ++i)
    if (rgAttr[i].pszObjId && strcmp(rgAttr[i].pszObjId, pszObjId) == 0) return &rgAttr[i];
  return fail(CRYPT_E_NOT_FOUND), nullptr;
}

}  // extern "C"
