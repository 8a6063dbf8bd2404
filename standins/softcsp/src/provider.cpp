// Providers, key containers, keys, hashes, signatures.
//
// A key container is a folder under $SOFTCSP_HOME/containers/<cu|lm>/ named
// by the hexadecimal form of the container name, so no name can reach
// outside it. Each key pair is kept as k<spec>.pem (PKCS#8, encrypted with the
// container PIN when one is set), k<spec>.pub (SubjectPublicKeyInfo DER) and
// optionally k<spec>.cer (the key's certificate).
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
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

// One row per provider: its type number, display and type names, the OpenSSL key NID and parameter
// set CryptGenKey uses by default, and the three algorithm ids that algsOf moves to the front of
// that provider's list.
struct ProvInfo {
  DWORD type;
  const char* name;
  const char* typeName;
  int keyNid;
  const char* paramset;
  ALG_ID sigAlg;
  ALG_ID exchAlg;
  ALG_ID hashAlg;
};

#ifdef SOFTCSP_KIND1
#include "kind1_providers.inc"
#else
// The row order is the generation order: rankOf returns a row's index. Inserting or reordering
// rows therefore changes which algorithms each provider lists and which key algorithms CryptGenKey
// accepts.
const ProvInfo kProviders[] = {
    {PROV_GOST_2001_DH, "Crypto-Pro GOST R 34.10-2001 KC1 CSP",
     "GOST R 34.10-2001 Signature with Diffie-Hellman Key Exchange", NID_id_GostR3410_2001,
     "XA", CALG_GR3410EL, CALG_DH_EL_SF, CALG_GR3411},
    {PROV_GOST_2012_256, "Crypto-Pro GOST R 34.10-2012 KC1 CSP",
     "GOST R 34.10-2012 (256) Signature with Diffie-Hellman Key Exchange",
     NID_id_GostR3410_2012_256, "XA", CALG_GR3410_12_256, CALG_DH_GR3410_12_256_SF,
     CALG_GR3411_2012_256},
    {PROV_GOST_2012_512, "Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP",
     "GOST R 34.10-2012 (512) Signature with Diffie-Hellman Key Exchange",
     NID_id_GostR3410_2012_512, "A", CALG_GR3410_12_512, CALG_DH_GR3410_12_512_SF,
     CALG_GR3411_2012_512},
};
#endif
// Reported as PP_VERSION.
const DWORD kVersion = 0x500;
// Start value of a container's PIN try counter. Both a correct PIN and an import reset the counter
// to this value, and a missing tries file reads as this value.
const int kMaxPinTries = 10;

// One algorithm the providers may list. bits is reported as the bit length in both enumeration
// forms, and minType is compared with rankOf.
struct AlgEntry {
  ALG_ID alg;
  DWORD bits;
  const char* name;
  const char* longName;
  int minType;  // listed by providers of this generation and later
};
// Generation ranks: 75 < 80 < 81.
const AlgEntry kAlgs[] = {
    {CALG_GR3411, 256, "GR 34.11", "GOST R 34.11-94", 0},
    {CALG_GR3411_2012_256, 256, "GR 34.11-2012 256", "GOST R 34.11-2012 256", 1},
    {CALG_GR3411_2012_512, 512, "GR 34.11-2012 512", "GOST R 34.11-2012 512", 1},
    {CALG_SHA1, 160, "SHA-1", "Secure Hash Algorithm 1", 0},
    {CALG_SHA_256, 256, "SHA-256", "Secure Hash Algorithm 256", 0},
    {CALG_SHA_384, 384, "SHA-384", "Secure Hash Algorithm 384", 0},
    {CALG_SHA_512, 512, "SHA-512", "Secure Hash Algorithm 512", 0},
    {CALG_G28147, 256, "GOST 28147-89", "GOST 28147-89", 0},
    {CALG_GR3410EL, 512, "GR 34.10-2001", "GOST R 34.10-2001", 0},
    {CALG_DH_EL_SF, 512, "DH 34.10-2001", "GOST R 34.10-2001 DH", 0},
    {CALG_GR3410_12_256, 512, "GR 34.10-2012 256", "GOST R 34.10-2012 256", 1},
    {CALG_DH_GR3410_12_256_SF, 512, "DH 34.10-2012 256", "GOST R 34.10-2012 256 DH", 1},
    {CALG_GR3410_12_512, 1024, "GR 34.10-2012 512", "GOST R 34.10-2012 512", 2},
    {CALG_DH_GR3410_12_512_SF, 1024, "DH 34.10-2012 512", "GOST R 34.10-2012 512 DH", 2},
};

// Providers are listed by generation, so a provider's rank is its place.
int rankOf(DWORD type) {
  // A provider's rank is its index. For example, PROV_GOST_2012_256 sits at index 1 and so lists
  // every kAlgs entry whose minType is 0 or 1.
  for (size_t i = 0; i < sizeof kProviders / sizeof kProviders[0]; ++i)
    if (kProviders[i].type == type) return static_cast<int>(i);
  // A type not in the table ranks highest, so it sees every algorithm.
  return 2;
}

const ProvInfo* providerByType(DWORD type);

// A provider lists the hash and signature algorithms of its own generation
// first, so "the first hash algorithm" of a provider is its natural one.
std::vector<const AlgEntry*> algsOf(const ProvInfo* p) {
  // Rows the provider's rank excludes are dropped first.
  std::vector<const AlgEntry*> out;
  for (const auto& a : kAlgs)
    if (a.minType <= rankOf(p->type)) out.push_back(&a);
  // stable_sort keeps table order within each group. For the 2012-256 provider the list begins
  // with GR3411_2012_256, GR3410_12_256 and DH_GR3410_12_256_SF, followed by GR3411,
  // GR3411_2012_512, the SHA family, G28147 and the 2001 pair. The 512-bit signature and exchange
  // rows are excluded by rank.
  std::stable_sort(out.begin(), out.end(), [p](const AlgEntry* a, const AlgEntry* b) {
    auto own = [p](const AlgEntry* e) {
      return e->alg == p->hashAlg || e->alg == p->sigAlg || e->alg == p->exchAlg;
    };
    // Own entries come before all others, and all other pairs compare equal. This is a valid
    // strict weak ordering for the sort.
    return own(a) && !own(b);
  });
  return out;
}

// Returns the first row with this type, or null when no row has it.
const ProvInfo* providerByType(DWORD type) {
  for (const auto& p : kProviders)
    if (p.type == type) return &p;
  return nullptr;
}

// Exact, case-sensitive match against the display name.
const ProvInfo* providerByName(const std::string& name) {
  for (const auto& p : kProviders)
    if (name == p.name) return &p;
  return nullptr;
}

// What a context has read of one key of its container; see refreshSlot.
struct KeySlot {
  // Compared by unchangedFolder in refreshSlot. A different stamp means the files may have
  // changed.
  FolderStamp stamp;  // of the container folder when the slot was filled
  // True when hashAlg, sigSize and spki describe the current k<spec>.pub file.
  bool shapeKnown = false;
  // The hash the key signs with. It is 0 for non-GOST keys, and since every hash a context can
  // create has a nonzero id, such a key never passes signHashImpl's check.
  ALG_ID hashAlg = 0;
  // Signature length in bytes. Size queries are answered from this without touching the private
  // key.
  size_t sigSize = 0;
  // Raw contents of k<spec>.pub. The key is decoded again only when these bytes change.
  Bytes spki;
  // An owned reference, released by clearPrivate and by ~Prov. slotPrivate hands callers their own
  // extra references.
  EVP_PKEY* key = nullptr;
  Bytes pemDigest;  // SHA-256 of the key file the key was read from
  std::string pin;  // the PIN it was read with
  // The container's PIN flag when the key was read. refreshSlot drops the key if the flag has
  // changed since.
  bool pinProtected = false;
};

// State of one acquired context. Keys and hashes hold it through shared_ptr, so it outlives
// CryptReleaseContext for as long as any of them exists.
struct Prov {
  const ProvInfo* info = nullptr;
  // Verify contexts cannot set PINs, sign or create container keys. They may still read public
  // parts when they name a container.
  bool verify = false;
  // Selects the lm folder instead of cu.
  bool machine = false;
  // When no PIN has been given, checkPin returns NTE_SILENT_CONTEXT instead of
  // SCARD_W_CANCELLED_BY_USER.
  bool silent = false;
  std::string container;  // UTF-8
  // Empty for a verify context opened without a container. Every container operation tests this
  // first.
  std::string dir;
  // PIN state of this context.
  bool pinGiven = false;
  // The PIN last set through CryptSetProvParam, or the one kept by CryptGenKey.
  std::string pin;
  // Set only after the PIN has opened a key file. Setting any new PIN clears it.
  bool pinOk = false;
  // Together with lastWrongPin, this lets checkPin refuse a repeated wrong PIN without spending
  // another try.
  bool haveWrong = false;
  std::string lastWrongPin;
  // Enumeration cursors.
  std::vector<std::string> enumNames;
  bool enumBuilt = false;
  size_t enumPos = 0;
  // Separate cursors, so PP_ENUMALGS and PP_ENUMALGS_EX walks do not move each other.
  size_t algPos = 0;
  size_t algExPos = 0;
  // What was read of the container's keys, one slot per key spec.
  std::mutex keyMutex;
  // Index 0 holds the exchange key and index 1 the signature key (see slotOf).
  KeySlot keys[2];
  ~Prov() {
    // EVP_PKEY_free accepts null, so slots never filled need no test.
    for (auto& k : keys) EVP_PKEY_free(k.key);
  }
};

// A key handle. It is either a public key (from a container, a blob or a public key info) held in
// pub, or a session GOST 28147 key held in secret and iv.
struct Key {
  std::shared_ptr<Prov> prov;
  // Only a nonzero spec ties the handle to container files, which certificate and permission
  // queries need.
  DWORD spec = 0;  // 1, 2 for container keys; 0 otherwise
  ALG_ID alg = 0;
  EVP_PKEY* pub = nullptr;
  bool session = false;
  Bytes secret;
  Bytes iv;
  // Only CFB is accepted by CryptSetKeyParam, so this value never changes.
  DWORD mode = CRYPT_MODE_CFB;
  // cctx carries cipher state between calls. cdir is 1 for encrypting, 0 for decrypting and -1
  // before first use; switching direction builds a fresh context from the stored key and IV.
  EVP_CIPHER_CTX* cctx = nullptr;
  int cdir = -1;
  ~Key() {
    if (pub) EVP_PKEY_free(pub);
    if (cctx) EVP_CIPHER_CTX_free(cctx);
    // The secret is wiped before the vector frees its memory.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
};

// A hash object. Once done is set, value is fixed, either by finishHash or by CryptSetHashParam,
// and CryptHashData is refused.
struct Hash {
  std::shared_ptr<Prov> prov;
  ALG_ID alg = 0;
  EVP_MD_CTX* ctx = nullptr;
  Bytes value;
  bool done = false;
  ~Hash() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

// One lock for all three handle tables. It is held only for the map operation itself.
std::mutex g_mutex;
// Handle tables: never destroyed (see processLifetime).
auto& g_provs = processLifetime<std::unordered_map<uintptr_t, std::shared_ptr<Prov>>>();
// Handles are object addresses. While a table entry holds the shared_ptr, the object cannot be
// freed, so its address cannot be reused as another handle.
auto& g_keys = processLifetime<std::unordered_map<uintptr_t, std::shared_ptr<Key>>>();
auto& g_hashes = processLifetime<std::unordered_map<uintptr_t, std::shared_ptr<Hash>>>();

template <typename T>
uintptr_t addHandle(std::unordered_map<uintptr_t, std::shared_ptr<T>>& m, std::shared_ptr<T> v) {
  std::lock_guard<std::mutex> l(g_mutex);
  // The handle value is the object's address.
  uintptr_t h = reinterpret_cast<uintptr_t>(v.get());
  m[h] = std::move(v);
  return h;
}

template <typename T>
std::shared_ptr<T> getHandle(std::unordered_map<uintptr_t, std::shared_ptr<T>>& m, uintptr_t h) {
  std::lock_guard<std::mutex> l(g_mutex);
  auto it = m.find(h);
  // Returns a shared_ptr copy, so the object stays alive for the whole call even if another thread
  // drops the handle meanwhile.
  return it == m.end() ? nullptr : it->second;
}

template <typename T>
bool dropHandle(std::unordered_map<uintptr_t, std::shared_ptr<T>>& m, uintptr_t h) {
  // keep takes ownership out of the map, so the object's destructor (EVP frees, ~Prov) runs after
  // g_mutex is released.
  std::shared_ptr<T> keep;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = m.find(h);
    // An unknown or already dropped handle returns false, and callers report it as a bad handle.
    if (it == m.end()) return false;
    keep = std::move(it->second);
    m.erase(it);
  }
  return true;
}

std::string containersRoot(bool machine) {
  // The per-user and machine containers live in separate folders, so each name space can hold the
  // same name.
  return homeDir() + "/containers/" + (machine ? "lm" : "cu");
}

std::string containerDir(const std::string& name, bool machine) {
  // The folder name is the hex form of the name's UTF-8 bytes. Names that differ only in letter
  // case therefore get different folders.
  return containersRoot(machine) + "/" +
         hex(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

// "\\.\READER\name" and the plain name open the same container.
std::string plainContainerName(const std::string& s) {
  // The literal is the four characters backslash, backslash, dot, backslash. The reader name runs
  // up to the next backslash, and everything after it is the container name, so "\\.\HDIMAGE\test"
  // gives "test".
  if (s.compare(0, 4, "\\\\.\\") == 0) {
    size_t p = s.find('\\', 4);
    // A prefixed string with no second backslash is kept whole.
    if (p != std::string::npos) return s.substr(p + 1);
  }
  return s;
}

// The unique name always uses the HDIMAGE reader, whatever form the container was opened with.
std::string uniqueName(const std::string& name) { return "\\\\.\\HDIMAGE\\" + name; }

bool exists(const std::string& path) {
  struct stat st;
  // True for files and folders alike.
  return stat(path.c_str(), &st) == 0;
}

std::string readText(const std::string& path) {
  Bytes b;
  // A missing or unreadable file reads as empty. pinProtected treats that as unprotected, and
  // triesLeft as a full count.
  if (!readFile(path, b)) return std::string();
  return std::string(b.begin(), b.end());
}

bool writeText(const std::string& path, const std::string& s) {
  return writeFileAtomic(path, Bytes(s.begin(), s.end()));
}

std::string keyFile(const Prov& p, DWORD spec, const char* ext) {
  return p.dir + "/k" + std::to_string(spec) + "." + ext;
}

// Only the exact text "1" marks a PIN-protected container.
bool pinProtected(const Prov& p) { return readText(p.dir + "/pin") == "1"; }

int triesLeft(const Prov& p) {
  std::string t = readText(p.dir + "/tries");
  // A file that atoi cannot parse yields 0, which checkPin treats as blocked.
  return t.empty() ? kMaxPinTries : std::atoi(t.c_str());
}

// A failed write is ignored, so the count on disk may stay unchanged.
void setTries(const Prov& p, int n) { writeText(p.dir + "/tries", std::to_string(n)); }

EVP_PKEY* pubFromSpki(const Bytes& spki) {
  // gostEngine is called before decoding, as on each path here that decodes keys.
  gostEngine();
  const unsigned char* q = spki.data();
  // Returns null for malformed input. Callers turn that into NTE_BAD_KEYSET, NTE_BAD_DATA or
  // NTE_BAD_PUBLIC_KEY.
  return d2i_PUBKEY(nullptr, &q, static_cast<long>(spki.size()));
}

Bytes spkiOf(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(k, &out);
  // An empty result means encoding failed. CryptGenKey checks for this before writing any file.
  if (n <= 0) return Bytes();
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

// The subjectPublicKey bits of a SubjectPublicKeyInfo, without the
// unused-bits byte: the value the provider compares keys by.
Bytes keyBits(const Bytes& spki) {
  Tlv top;
  std::vector<Tlv> kids;
  // Requires a SEQUENCE with exactly two children, the second a BIT STRING that is at least one
  // byte long. Anything else gives empty bytes.
  if (!readTlv(spki.data(), spki.size(), top) || !children(top, kids) || kids.size() != 2 ||
      kids[1].tag != 0x03 || kids[1].len < 1)
    return Bytes();
  // The first content byte, the unused-bits count, is skipped. For GOST keys the remaining bytes
  // are themselves a DER OCTET STRING, as CryptExportKey's parsing shows.
  return Bytes(kids[1].content() + 1, kids[1].content() + kids[1].len);
}

EVP_PKEY* readPrivatePem(const Bytes& pem, const std::string* pin) {
  gostEngine();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  // An empty passphrase string keeps OpenSSL from prompting on a terminal.
  std::string pass = pin ? *pin : std::string();
  // A null pin becomes the empty passphrase. Wrong passphrase and bad data both come back as null.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(pass.c_str()));
  BIO_free(bio);
  // The OpenSSL error queue is emptied so a failed decode leaves nothing behind for later calls.
  ERR_clear_error();
  return k;
}

bool writePrivatePem(const std::string& path, EVP_PKEY* k, const std::string& pin) {
  BIO* bio = BIO_new(BIO_s_mem());
  int r;
  // An empty PIN writes the key unencrypted. Otherwise it is written as PKCS#8 under AES-256-CBC,
  // with the PIN as passphrase.
  if (pin.empty())
    r = PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  else
    r = PEM_write_bio_PKCS8PrivateKey(bio, k, EVP_aes_256_cbc(), pin.data(),
                                      static_cast<int>(pin.size()), nullptr, nullptr);
  if (r != 1) {
    BIO_free(bio);
    return false;
  }
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the bytes are copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  Bytes b(data, data + n);
  BIO_free(bio);
  bool okw = writeFileAtomic(path, b);
  // The plaintext or encrypted PEM copy is wiped once written.
  OPENSSL_cleanse(b.data(), b.size());
  return okw;
}

// Checks the context's PIN against the container; a wrong PIN costs one
// attempt the first time this context offers it, never again.
DWORD checkPin(Prov& p) {
  // The order matters. The blocked test comes before the repeat and missing-PIN tests, so a
  // blocked container refuses even its correct PIN.
  if (!pinProtected(p) || p.pinOk) return 0;
  if (triesLeft(p) <= 0) return SCARD_W_CHV_BLOCKED;
  // A PIN this context already had rejected fails again without spending a try.
  if (p.haveWrong && p.pinGiven && p.pin == p.lastWrongPin) return SCARD_W_WRONG_CHV;
  if (!p.pinGiven) return p.silent ? NTE_SILENT_CONTEXT : SCARD_W_CANCELLED_BY_USER;
  Bytes pem;
  bool any = false;
  // The exchange key file is tried first. The signature key file is tried only when the exchange
  // file does not exist.
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    if (!readFile(keyFile(p, spec, "pem"), pem)) continue;
    any = true;
    EVP_PKEY* k = readPrivatePem(pem, &p.pin);
    if (k) {
      EVP_PKEY_free(k);
      p.pinOk = true;
      p.haveWrong = false;
      setTries(p, kMaxPinTries);
      return 0;
    }
    // Only the first key file found is tried. One failure is enough to count the PIN as wrong.
    break;
  }
  // With no key files there is nothing to check. The call succeeds, but pinOk stays false.
  if (!any) return 0;
  int left = triesLeft(p) - 1;
  setTries(p, left);
  p.haveWrong = true;
  p.lastWrongPin = p.pin;
  // Example: with "3" in the tries file, a wrong PIN writes 2 and returns SCARD_W_WRONG_CHV. With
  // "1", it writes 0 and returns SCARD_W_CHV_BLOCKED.
  return left <= 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
}

// A null key gives 0, which every switch below treats as unknown.
int keyNid(EVP_PKEY* k) { return k ? EVP_PKEY_base_id(k) : 0; }

ALG_ID hashForKey(EVP_PKEY* k) {
  switch (keyNid(k)) {
    case NID_id_GostR3410_2001:
      return CALG_GR3411;
    case NID_id_GostR3410_2012_256:
      return CALG_GR3411_2012_256;
    case NID_id_GostR3410_2012_512:
      return CALG_GR3411_2012_512;
    default:
      return 0;
  }
}

// Maps a key type and spec to the algorithm id reported for the key. Unknown types give 0.
ALG_ID keyAlgFor(int nid, DWORD spec) {
  switch (nid) {
    case NID_id_GostR3410_2001:
      return spec == AT_SIGNATURE ? CALG_GR3410EL : CALG_DH_EL_SF;
    case NID_id_GostR3410_2012_256:
      return spec == AT_SIGNATURE ? CALG_GR3410_12_256 : CALG_DH_GR3410_12_256_SF;
    case NID_id_GostR3410_2012_512:
      return spec == AT_SIGNATURE ? CALG_GR3410_12_512 : CALG_DH_GR3410_12_512_SF;
    case EVP_PKEY_RSA:
      return spec == AT_SIGNATURE ? CALG_RSA_SIGN : 0xA400;
    default:
      return 0;
  }
}

bool isGost(EVP_PKEY* k) {
  int n = keyNid(k);
  return n == NID_id_GostR3410_2001 || n == NID_id_GostR3410_2012_256 ||
         n == NID_id_GostR3410_2012_512;
}

// GOST signatures have a fixed length: 128 bytes for 2012-512 and 64 bytes for the other two.
// Other keys use the OpenSSL maximum signature size. KP_KEYLEN multiplies this by 8, giving 1024
// or 512 bits.
size_t sigSize(EVP_PKEY* k) { return keyNid(k) == NID_id_GostR3410_2012_512 ? 128 : isGost(k) ? 64 : static_cast<size_t>(EVP_PKEY_get_size(k)); }

bool finishHash(Hash& h) {
  // Finishing happens at most once, so a value set through CryptSetHashParam is never overwritten.
  if (h.done) return true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(h.ctx, md, &n) != 1) return false;
  h.value.assign(md, md + n);
  h.done = true;
  return true;
}

// Reading a container's key files, and above all decoding a PEM private key,
// costs several times a signature with the key. A context therefore keeps
// what it read of each key in a slot, valid while the container folder is
// unchanged: every file in it is replaced by a rename or removed, both of
// which change the folder's time stamps, so one stat call tells whether the
// slot may be out of date.
KeySlot& slotOf(Prov& p, DWORD spec) { return p.keys[spec == AT_SIGNATURE ? 1 : 0]; }

// Also clears pemDigest, so the next slotPrivate must read the key again.
void clearPrivate(KeySlot& slot) {
  EVP_PKEY_free(slot.key);
  slot.key = nullptr;
  slot.pemDigest.clear();
  // &pin[0] is valid even for an empty string, with size 0.
  OPENSSL_cleanse(&slot.pin[0], slot.pin.size());
  slot.pin.clear();
}

// A digest of the file bytes lets refreshSlot tell whether the key file changed without decrypting
// it.
Bytes pemDigestOf(const Bytes& pem) {
  Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(pem.data(), pem.size(), d.data());
  return d;
}

// Brings the slot's public part up to date; a private key read from other
// file contents is dropped. The caller holds the context's keyMutex.
DWORD refreshSlot(Prov& p, DWORD spec) {
  KeySlot& slot = slotOf(p, spec);
  // Fast path: a known shape in an unchanged folder needs nothing but the stat inside
  // unchangedFolder.
  if (slot.shapeKnown && unchangedFolder(p.dir, slot.stamp)) return 0;
  // Taken before reading, so that a change made meanwhile shows next time.
  slot.stamp = stampFolder(p.dir);
  // Cleared first, so any early return below leaves the slot to be read again on the next call.
  slot.shapeKnown = false;
  Bytes spki;
  if (!readFile(keyFile(p, spec, "pub"), spki)) {
    // With no public file the key is gone, so any cached private key is dropped as well.
    clearPrivate(slot);
    return NTE_NO_KEY;
  }
  // The key is decoded only when the .pub bytes differ from those cached.
  if (spki != slot.spki) {
    EVP_PKEY* pub = pubFromSpki(spki);
    if (!pub) return NTE_BAD_KEYSET;
    slot.hashAlg = hashForKey(pub);
    slot.sigSize = sigSize(pub);
    slot.spki = spki;
    EVP_PKEY_free(pub);
  }
  slot.shapeKnown = true;
  // The cached private key is kept only when the .pem bytes hash the same and the container's PIN
  // flag is unchanged. Otherwise slotPrivate will read it again.
  if (slot.key) {
    Bytes pem;
    bool same = readFile(keyFile(p, spec, "pem"), pem) && pemDigestOf(pem) == slot.pemDigest &&
                pinProtected(p) == slot.pinProtected;
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!same) clearPrivate(slot);
  }
  return 0;
}

// The private key of a refreshed slot (a new reference), read and checked
// against the context's PIN when the slot has none for the current PIN.
EVP_PKEY* slotPrivate(Prov& p, DWORD spec, DWORD& err) {
  KeySlot& slot = slotOf(p, spec);
  // A PIN-protected key stays usable while the context's PIN is the one
  // it was read with and has been accepted.
  if (slot.key && (!slot.pinProtected || (p.pinOk && p.pin == slot.pin))) {
    // The caller receives its own reference and frees it, independent of later slot changes.
    EVP_PKEY_up_ref(slot.key);
    return slot.key;
  }
  clearPrivate(slot);
  Bytes pem;
  if (!readFile(keyFile(p, spec, "pem"), pem)) {
    err = NTE_NO_KEY;
    return nullptr;
  }
  // This may spend a PIN try, or report a missing PIN, before anything is decrypted.
  err = checkPin(p);
  if (!err) {
    slot.pinProtected = pinProtected(p);
    // A PIN is kept in the slot only for a protected container, which is what the reuse test above
    // compares.
    slot.pin = slot.pinProtected ? p.pin : std::string();
    slot.key = readPrivatePem(pem, &slot.pin);
    if (slot.key) {
      slot.pemDigest = pemDigestOf(pem);
      // Two references now exist: one kept by the slot and one returned to the caller.
      EVP_PKEY_up_ref(slot.key);
    } else {
      clearPrivate(slot);
      err = NTE_BAD_KEYSET;
    }
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  return err ? nullptr : slot.key;
}

BOOL acquire(HCRYPTPROV* ph, const std::string* container, const std::string* provName,
             DWORD type, DWORD flags) {
  // The handle is zeroed next, so every failure below leaves 0 in it.
  if (!ph) return fail(ERROR_INVALID_PARAMETER);
  *ph = 0;
  const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                      CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  // Any flag bit outside the five known ones is refused.
  if (flags & ~known) return fail(NTE_BAD_FLAGS);
  const ProvInfo* info = nullptr;
  if (provName && !provName->empty()) {
    info = providerByName(*provName);
    // A provider name not in the table is refused before the type is checked.
    if (!info) return fail(NTE_KEYSET_NOT_DEF);
    // The 512-bit provider also answers to the name of the 256-bit one, which
    // some callers pass together with type 81.
    if (type == PROV_GOST_2012_512 && info->type == PROV_GOST_2012_256)
      info = providerByType(PROV_GOST_2012_512);
    // A nonzero type must match the named provider. A zero type takes the provider's own type.
    if (type && type != info->type) return fail(NTE_PROV_TYPE_NO_MATCH);
  } else {
    // With no provider name, a type is required.
    if (!type) return fail(NTE_BAD_PROV_TYPE);
    info = providerByType(type);
    if (!info) return fail(NTE_PROV_TYPE_NOT_DEF);
  }
  // The GOST engine must load before any context is handed out.
  if (!gostEngine()) return fail(NTE_PROVIDER_DLL_FAIL);
  auto p = std::make_shared<Prov>();
  p->info = info;
  p->machine = flags & CRYPT_MACHINE_KEYSET;
  p->silent = flags & CRYPT_SILENT;
  std::string name = container ? plainContainerName(*container) : std::string();
  if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    p->verify = true;
    // A verify context may name an existing container: its public parts can
    // then be read, its private keys cannot be used.
    if (!name.empty() && !(flags & CRYPT_NEWKEYSET)) {
      p->container = name;
      p->dir = containerDir(name, p->machine);
      // The name file, not the folder, is what marks an existing container.
      if (!exists(p->dir + "/name")) return fail(NTE_BAD_KEYSET);
    }
    *ph = addHandle(g_provs, p);
    return TRUE;
  }
  if (name.empty()) return fail(NTE_BAD_KEYSET_PARAM);
  p->container = name;
  p->dir = containerDir(name, p->machine);
  // Deleting needs only the folder to exist. It succeeds without creating a handle, so the handle
  // stays 0.
  if (flags & CRYPT_DELETEKEYSET) {
    if (!exists(p->dir)) return fail(NTE_BAD_KEYSET);
    if (!removeTree(p->dir)) return fail(NTE_FAIL);
    return TRUE;
  }
  if (flags & CRYPT_NEWKEYSET) {
    // Any existing folder counts as taken, even one without a name file.
    if (exists(p->dir)) return fail(NTE_EXISTS);
    if (!makeDirs(p->dir)) return fail(NTE_FAIL);
    // The name file keeps the plain name, which listContainers reads back. The type file records
    // the provider type.
    if (!writeText(p->dir + "/name", name) ||
        !writeText(p->dir + "/type", std::to_string(info->type)))
      return fail(NTE_FAIL);
  } else if (!exists(p->dir + "/name")) {
    return fail(NTE_BAD_KEYSET);
  }
  *ph = addHandle(g_provs, p);
  return TRUE;
}

// Narrow container and provider names are UTF-8 text; the conversions go
// through the library's own exported functions.
std::string narrowName(const std::string& utf8) {
  // The text goes through the library's own wide conversions. An empty result means a conversion
  // failed.
  std::wstring w = fromUtf8(utf8);
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &out[0], n, nullptr, nullptr);
  // A length of -1 makes the count include the terminating null, which is cut off here.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string fromNarrowName(const char* s) {
  // A null pointer becomes empty. The acquire wrappers test the pointer itself, so null and ""
  // stay distinct.
  if (!s) return std::string();
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return std::string();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, &w[0], n);
  w.resize(static_cast<size_t>(n - 1));
  return toUtf8(w);
}

BOOL putString(const std::string& s, BYTE* buf, DWORD* len) {
  // The terminating null is counted, so "abc" needs 4 bytes.
  return putOut(buf, len, s.c_str(), s.size() + 1);
}

BOOL putDword(DWORD v, BYTE* buf, DWORD* len) { return putOut(buf, len, &v, sizeof v); }

std::vector<std::string> listContainers(bool machine) {
  std::vector<std::string> names;
  std::string root = containersRoot(machine);
  // Subfolders without a readable, non-empty name file are skipped. Names come in listDir's order.
  for (const auto& d : listDir(root)) {
    std::string n = readText(root + "/" + d + "/name");
    if (!n.empty()) names.push_back(n);
  }
  return names;
}

BOOL signHashImpl(HCRYPTHASH hHash, DWORD spec, DWORD flags, BYTE* sig, DWORD* len) {
  auto h = getHandle(g_hashes, hHash);
  if (!h) return fail(NTE_BAD_HASH);
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (flags) return fail(NTE_BAD_FLAGS);
  Prov& p = *h->prov;
  // A verify context without a container has no keys to sign with.
  if (p.dir.empty()) return fail(NTE_BAD_KEYSET);
  // A verify context that names a container may read its public parts but never sign.
  if (p.verify) return fail(NTE_PERM);
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  EVP_PKEY* priv = nullptr;
  size_t size = 0;
  {
    // The lock covers only the slot refresh and the key fetch. Signing below uses the caller's own
    // key reference.
    std::lock_guard<std::mutex> l(p.keyMutex);
    DWORD err = refreshSlot(p, spec);
    if (err) return fail(err);
    const KeySlot& slot = slotOf(p, spec);
    // The hash must be the key's own. For example, a 2012-256 key signs only CALG_GR3411_2012_256
    // hashes.
    if (slot.hashAlg != h->alg) return fail(NTE_BAD_ALGID);
    size = slot.sigSize;
    // A size query needs neither the PIN nor a finished hash. The hash can still take data
    // afterwards, which CryptSignAndEncodeCertificate relies on.
    if (!sig) {
      *len = static_cast<DWORD>(size);
      return TRUE;
    }
    // A buffer that is too small gets the required size and ERROR_MORE_DATA.
    if (*len < size) {
      *len = static_cast<DWORD>(size);
      return fail(ERROR_MORE_DATA);
    }
    // May spend a PIN try, or fail when no PIN has been set.
    priv = slotPrivate(p, spec, err);
    if (!priv) return fail(err);
  }
  // Signing finishes the hash, so it can take no more data afterwards.
  if (!finishHash(*h)) {
    EVP_PKEY_free(priv);
    return fail(NTE_BAD_HASH_STATE);
  }
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv, gostEngine());
  size_t outLen = size;
  Bytes out(size);
  bool good = c && EVP_PKEY_sign_init(c) == 1 &&
              EVP_PKEY_sign(c, out.data(), &outLen, h->value.data(), h->value.size()) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(priv);
  ERR_clear_error();
  if (!good) return fail(NTE_FAIL);
  // The provider hands out signatures least significant byte first.
  std::reverse(out.begin(), out.begin() + outLen);
  // outLen never exceeds size, and *len was checked to be at least size.
  memcpy(sig, out.data(), outLen);
  *len = static_cast<DWORD>(outLen);
  return TRUE;
}

BOOL verifyImpl(HCRYPTHASH hHash, const BYTE* sig, DWORD sigLen, HCRYPTKEY hKey, DWORD flags) {
  auto h = getHandle(g_hashes, hHash);
  if (!h) return fail(NTE_BAD_HASH);
  auto k = getHandle(g_keys, hKey);
  // Only handles holding a public key can verify. Session keys fail here.
  if (!k || !k->pub) return fail(NTE_BAD_KEY);
  if (flags) return fail(NTE_BAD_FLAGS);
  // A null signature is allowed only with length 0. It then fails the length check below.
  if (!sig && sigLen) return fail(ERROR_INVALID_PARAMETER);
  bool gost = isGost(k->pub);
  // GOST keys need their own hash. Other keys use digestForAlg to give the digest to OpenSSL.
  if (gost && hashForKey(k->pub) != h->alg) return fail(NTE_BAD_ALGID);
  if (!finishHash(*h)) return fail(NTE_BAD_HASH_STATE);
  // The length must match exactly: 64 bytes for 2001 and 2012-256 keys, 128 bytes for 2012-512.
  if (sigLen != sigSize(k->pub)) return fail(NTE_BAD_SIGNATURE);
  Bytes s(sig, sig + sigLen);
  // Reversed back into OpenSSL's byte order, undoing the order signHashImpl produces.
  std::reverse(s.begin(), s.end());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k->pub, gostEngine());
  bool good = c && EVP_PKEY_verify_init(c) == 1;
  if (good && !gost) {
    const EVP_MD* md = digestForAlg(h->alg);
    good = md && EVP_PKEY_CTX_set_signature_md(c, md) == 1;
  }
  good = good && EVP_PKEY_verify(c, s.data(), s.size(), h->value.data(), h->value.size()) == 1;
  EVP_PKEY_CTX_free(c);
  ERR_clear_error();
  return good ? TRUE : fail(NTE_BAD_SIGNATURE);
}

std::shared_ptr<Key> keyFromSpki(std::shared_ptr<Prov> prov, const Bytes& spki, ALG_ID alg) {
  // The key's spec stays 0, so a key from public data is never tied to container files.
  EVP_PKEY* pub = pubFromSpki(spki);
  if (!pub) return nullptr;
  auto k = std::make_shared<Key>();
  k->prov = std::move(prov);
  k->pub = pub;
  // A zero alg takes the signature algorithm of the key's type.
  k->alg = alg ? alg : keyAlgFor(keyNid(pub), AT_SIGNATURE);
  return k;
}

// Whether the provider lists the signature algorithm of the key: a provider
// takes in only keys it can verify with.
bool providerKnowsKey(const Prov& p, EVP_PKEY* key) {
  ALG_ID alg = keyAlgFor(keyNid(key), AT_SIGNATURE);
  // Example: the 2001 provider (rank 0) does not list GR3410_12_512 (minType 2), so importing a
  // 2012-512 key fails with NTE_BAD_ALGID.
  for (const AlgEntry* a : algsOf(p.info))
    if (a->alg == alg) return true;
  return false;
}

}  // namespace

// ---- exported ----

extern "C" {

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
  std::string c = toUtf8(szContainer), n = toUtf8(szProvider);
  // Null arguments reach acquire as null pointers, not as empty strings.
  return acquire(phProv, szContainer ? &c : nullptr, szProvider ? &n : nullptr, dwProvType,
                 dwFlags);
}

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
  // Narrow names are read as UTF-8.
  std::string c = fromNarrowName(szContainer), n = fromNarrowName(szProvider);
  return acquire(phProv, szContainer ? &c : nullptr, szProvider ? &n : nullptr, dwProvType,
                 dwFlags);
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (dwFlags) return fail(NTE_BAD_FLAGS);
  // Only the table entry is removed. Keys and hashes made from the context keep its Prov alive.
  if (!dropHandle(g_provs, hProv)) return fail(NTE_BAD_UID);
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case PP_NAME:
      return putString(p->info->name, pbData, pdwDataLen);
    case PP_VERSION:
      return putDword(kVersion, pbData, pdwDataLen);
    case PP_PROVTYPE:
      return putDword(p->info->type, pbData, pdwDataLen);
#ifdef SOFTCSP_KIND1
    case PP_KIND1_EXPORT_POLICY:
      return kind1ExportPolicy(pbData, pdwDataLen);
#endif
    case PP_IMPTYPE:
      return putDword(2 /* software */, pbData, pdwDataLen);
    case PP_KEYSPEC:
      // Both key specs are reported as available, whether or not the container holds keys.
      return putDword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
    case PP_CONTAINER:
      if (p->dir.empty()) return fail(NTE_BAD_KEYSET);
      return putString(narrowName(p->container), pbData, pdwDataLen);
    case PP_UNIQUE_CONTAINER:
      if (p->dir.empty()) return fail(NTE_BAD_KEYSET);
      // Always in the HDIMAGE form, whatever name the context was opened with.
      return putString(narrowName(uniqueName(p->container)), pbData, pdwDataLen);
    case PP_EXCHANGE_KEY_VALUE:
    case PP_SIGNATURE_KEY_VALUE: {
      if (p->dir.empty()) return fail(NTE_BAD_KEYSET);
      Bytes spki;
      // The value comes from the stored .pub file through keyBits. An unparsable file gives zero
      // bytes.
      if (!readFile(keyFile(*p, dwParam == PP_EXCHANGE_KEY_VALUE ? AT_KEYEXCHANGE : AT_SIGNATURE, "pub"), spki))
        return fail(NTE_NO_KEY);
      Bytes bits = keyBits(spki);
      return putOut(pbData, pdwDataLen, bits.data(), bits.size());
    }
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
      // Write-only: a PIN is never read back.
      *pdwDataLen = 0;
      return TRUE;
    case PP_ENUMCONTAINERS: {
      bool unique = dwFlags & (CRYPT_UNIQUE | CRYPT_FQCN);
      // The snapshot is rebuilt on CRYPT_FIRST or on the first call. Later calls walk the existing
      // snapshot.
      if ((dwFlags & CRYPT_FIRST) || !p->enumBuilt) {
        p->enumNames = listContainers(p->machine);
        p->enumBuilt = true;
        p->enumPos = 0;
      }
      auto shown = [&](const std::string& n) {
        return narrowName(unique ? uniqueName(n) : n);
      };
      // A null buffer reports the longest entry in the whole snapshot, terminating null included,
      // so one buffer fits every later call. The cursor does not move.
      if (!pbData) {
        if (p->enumPos >= p->enumNames.size()) return fail(ERROR_NO_MORE_ITEMS);
        size_t mx = 0;
        for (const auto& n : p->enumNames) mx = std::max(mx, shown(n).size() + 1);
        *pdwDataLen = static_cast<DWORD>(mx);
        return TRUE;
      }
      if (p->enumPos >= p->enumNames.size()) return fail(ERROR_NO_MORE_ITEMS);
      // The cursor advances only after a successful copy, so a too-small buffer gets the same
      // entry again.
      if (!putString(shown(p->enumNames[p->enumPos]), pbData, pdwDataLen)) return FALSE;
      ++p->enumPos;
      return TRUE;
    }
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
      // The list is rebuilt on each call. Only the position is kept between calls.
      auto algs = algsOf(p->info);
      size_t& pos = dwParam == PP_ENUMALGS ? p->algPos : p->algExPos;
      // CRYPT_FIRST restarts only the cursor of the form being asked for.
      if (dwFlags & CRYPT_FIRST) pos = 0;
      if (pos >= algs.size()) return fail(ERROR_NO_MORE_ITEMS);
      const AlgEntry* a = algs[pos];
      if (dwParam == PP_ENUMALGS) {
        PROV_ENUMALGS r;
        memset(&r, 0, sizeof r);
        r.aiAlgid = a->alg;
        r.dwBitLen = a->bits;
        // The copied length includes the terminating null.
        r.dwNameLen = static_cast<DWORD>(strlen(a->name) + 1);
        memcpy(r.szName, a->name, r.dwNameLen);
        if (!putOut(pbData, pdwDataLen, &r, sizeof r)) return FALSE;
      } else {
        PROV_ENUMALGS_EX r;
        memset(&r, 0, sizeof r);
        r.aiAlgid = a->alg;
        r.dwDefaultLen = r.dwMinLen = r.dwMaxLen = a->bits;
        r.dwNameLen = static_cast<DWORD>(strlen(a->name) + 1);
        memcpy(r.szName, a->name, r.dwNameLen);
        r.dwLongNameLen = static_cast<DWORD>(strlen(a->longName) + 1);
        memcpy(r.szLongName, a->longName, r.dwLongNameLen);
        if (!putOut(pbData, pdwDataLen, &r, sizeof r)) return FALSE;
      }
      // A size query with a null buffer leaves the cursor in place.
      if (pbData) ++pos;
      return TRUE;
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  (void)dwFlags;
  switch (dwParam) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN: {
      // Verify contexts cannot hold a PIN.
      if (p->verify) return fail(NTE_BAD_KEYSET);
      // The data is read as a null-terminated string. Null data counts as an empty PIN.
      std::string pin = pbData ? reinterpret_cast<const char*>(pbData) : "";
      // Any new PIN must be accepted again before a protected key is used.
      p->pinOk = false;
      // An empty PIN forgets the one given, so later use of a protected key reports it as missing.
      if (pin.empty()) {
        p->pinGiven = false;
        p->pin.clear();
        return TRUE;
      }
      p->pinGiven = true;
      p->pin = pin;
      // The PIN is checked at once, so a wrong one spends a try here. Setting the same wrong PIN
      // again spends none.
      DWORD err = checkPin(*p);
      return err ? fail(err) : TRUE;
    }
    // Accepted and ignored.
    case PP_USE_HARDWARE_RNG:
    case PP_DELETEKEY:
      return TRUE;
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName) {
  // A non-null reserved pointer and any flag are both refused.
  if (pdwReserved || dwFlags) return fail(NTE_BAD_FLAGS);
  if (!pcbProvName) return fail(ERROR_INVALID_PARAMETER);
  if (dwIndex >= sizeof kProviders / sizeof kProviders[0]) return fail(ERROR_NO_MORE_ITEMS);
  const ProvInfo& p = kProviders[dwIndex];
  if (pdwProvType) *pdwProvType = p.type;
  std::wstring w = fromUtf8(p.name);
  // The size is in bytes and includes the wide null. With a 4-byte wchar_t, a 3-character name
  // takes 16 bytes.
  return putOut(szProvName, pcbProvName, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
}

BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPSTR szProvName, DWORD* pcbProvName) {
  if (pdwReserved || dwFlags) return fail(NTE_BAD_FLAGS);
  if (!pcbProvName) return fail(ERROR_INVALID_PARAMETER);
  if (dwIndex >= sizeof kProviders / sizeof kProviders[0]) return fail(ERROR_NO_MORE_ITEMS);
  const ProvInfo& p = kProviders[dwIndex];
  if (pdwProvType) *pdwProvType = p.type;
  // Byte count including the terminating null.
  return putOut(szProvName, pcbProvName, p.name, strlen(p.name) + 1);
}

BOOL CryptEnumProviders(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                        LPSTR szProvName, DWORD* pcbProvName) {
  return CryptEnumProvidersA(dwIndex, pdwReserved, dwFlags, pdwProvType, szProvName,
                             pcbProvName);
}

BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                             DWORD* pdwProvType, LPWSTR szTypeName, DWORD* pcbTypeName) {
  if (pdwReserved || dwFlags) return fail(NTE_BAD_FLAGS);
  if (dwIndex >= sizeof kProviders / sizeof kProviders[0]) return fail(ERROR_NO_MORE_ITEMS);
  const ProvInfo& p = kProviders[dwIndex];
  if (pdwProvType) *pdwProvType = p.type;
  // Without a length pointer, only the type is returned.
  if (!pcbTypeName) return TRUE;
  std::wstring w = fromUtf8(p.typeName);
  return putOut(szTypeName, pcbTypeName, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  if (!phKey) return fail(ERROR_INVALID_PARAMETER);
  // A GOST 28147 session key works in any context, including a verify one. It gets a random
  // 32-byte key and a random 8-byte IV.
  if (Algid == CALG_G28147) {
    auto k = std::make_shared<Key>();
    k->prov = p;
    k->session = true;
    k->alg = CALG_G28147;
    k->secret.resize(32);
    k->iv.resize(8);
    if (RAND_bytes(k->secret.data(), 32) != 1 || RAND_bytes(k->iv.data(), 8) != 1)
      return fail(NTE_FAIL);
    *phKey = addHandle(g_keys, k);
    return TRUE;
  }
  // Container keys need a full context.
  if (p->verify) return fail(NTE_PERM);
  DWORD spec;
  // AT_KEYEXCHANGE and AT_SIGNATURE use the provider's own key type and parameter set. Named
  // algorithms set their own type and parameter set below.
  int nid = p->info->keyNid;
  const char* paramset = p->info->paramset;
  switch (Algid) {
    case AT_KEYEXCHANGE:
    case AT_SIGNATURE:
      spec = Algid;
      break;
    // 2001 keys are allowed in every provider, since their rows have minType 0.
    case CALG_DH_EL_SF:
    case CALG_GR3410EL:
      spec = Algid == CALG_GR3410EL ? AT_SIGNATURE : AT_KEYEXCHANGE;
      nid = NID_id_GostR3410_2001;
      paramset = "XA";
      break;
    case CALG_DH_GR3410_12_256_SF:
    case CALG_GR3410_12_256:
      // Example: the 2001 provider (rank 0) asking for CALG_GR3410_12_256 gets NTE_BAD_ALGID.
      if (rankOf(p->info->type) < 1) return fail(NTE_BAD_ALGID);
      spec = Algid == CALG_GR3410_12_256 ? AT_SIGNATURE : AT_KEYEXCHANGE;
      nid = NID_id_GostR3410_2012_256;
      paramset = "XA";
      break;
    case CALG_DH_GR3410_12_512_SF:
    case CALG_GR3410_12_512:
      if (rankOf(p->info->type) < 2) return fail(NTE_BAD_ALGID);
      spec = Algid == CALG_GR3410_12_512 ? AT_SIGNATURE : AT_KEYEXCHANGE;
      nid = NID_id_GostR3410_2012_512;
      paramset = "A";
      break;
    default:
      return fail(NTE_BAD_ALGID);
  }
  // A container that already holds a PIN-protected key keeps its PIN.
  std::string pin;
  // A protected container requires the PIN to pass checkPin, and the new key is encrypted with
  // that same PIN. Otherwise a PIN given to this context protects the new key, and with none the
  // key is stored unencrypted.
  if (pinProtected(*p)) {
    DWORD err = checkPin(*p);
    if (err) return fail(err);
    pin = p->pin;
  } else if (p->pinGiven) {
    pin = p->pin;
  }
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(nid, gostEngine());
  EVP_PKEY* key = nullptr;
  // Every step must succeed, including a parameter set the engine accepts.
  bool good = c && EVP_PKEY_keygen_init(c) == 1 &&
              EVP_PKEY_CTX_ctrl_str(c, "paramset", paramset) > 0 &&
              EVP_PKEY_keygen(c, &key) == 1;
  EVP_PKEY_CTX_free(c);
  ERR_clear_error();
  if (!good) return fail(NTE_FAIL);
  Bytes spki = spkiOf(key);
  good = !spki.empty() && writePrivatePem(keyFile(*p, spec, "pem"), key, pin) &&
         writeFileAtomic(keyFile(*p, spec, "pub"), spki) &&
         writeText(keyFile(*p, spec, "exp"), (dwFlags & CRYPT_EXPORTABLE) ? "1" : "0") &&
         writeText(p->dir + "/pin", pin.empty() ? "0" : "1");
  // A certificate from the key being replaced no longer matches, so it is removed whether or not
  // the writes succeeded.
  unlink(keyFile(*p, spec, "cer").c_str());
  // The key was just written with this PIN, so the PIN counts as accepted.
  if (good && !pin.empty()) p->pinOk = true;
  // The handle holds only the public half, decoded from the stored SubjectPublicKeyInfo. The
  // private key is freed here, and signing reads it again from disk.
  EVP_PKEY* pubOnly = good ? pubFromSpki(spki) : nullptr;
  EVP_PKEY_free(key);
  if (!pubOnly) return fail(NTE_FAIL);
  auto k = std::make_shared<Key>();
  k->prov = p;
  k->spec = spec;
  k->pub = pubOnly;
  k->alg = keyAlgFor(nid, spec);
  *phKey = addHandle(g_keys, k);
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  if (!phUserKey) return fail(ERROR_INVALID_PARAMETER);
  // A verify context without a container has no keys. One that names a container may open its
  // public keys.
  if (p->dir.empty()) return fail(NTE_NO_KEY);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  Bytes spki;
  if (!readFile(keyFile(*p, dwKeySpec, "pub"), spki)) return fail(NTE_NO_KEY);
  auto k = keyFromSpki(p, spki, 0);
  if (!k) return fail(NTE_BAD_KEYSET);
  k->spec = dwKeySpec;
  // The spec decides between the signature and exchange algorithm ids of the key's type.
  k->alg = keyAlgFor(keyNid(k->pub), dwKeySpec);
  *phUserKey = addHandle(g_keys, k);
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  if (!dropHandle(g_keys, hKey)) return fail(NTE_BAD_KEY);
  return TRUE;
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags) {
  auto k = getHandle(g_keys, hKey);
  if (!k) return fail(NTE_BAD_KEY);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return fail(NTE_BAD_FLAGS);
  switch (dwParam) {
    case KP_ALGID:
      return putDword(k->alg, pbData, pdwDataLen);
    case KP_KEYLEN:
      // Session keys report 256 bits. Public keys report sigSize × 8: 512 for 2001 and 2012-256
      // keys, 1024 for 2012-512.
      return putDword(k->session ? 256 : sigSize(k->pub) * 8, pbData, pdwDataLen);
    case KP_BLOCKLEN:
      // Session keys report a 64-bit block. Public keys report 0.
      return putDword(k->session ? 64 : 0, pbData, pdwDataLen);
    case KP_PERMISSIONS: {
      DWORD perm = 0x1 | 0x2 | 0x8 | 0x10 | 0x20;  // encrypt, decrypt, read, write, mac
      // The export bit is added only to container keys whose exp file reads "1".
      if (k->spec && k->prov && readText(keyFile(*k->prov, k->spec, "exp")) == "1") perm |= 0x4;
      return putDword(perm, pbData, pdwDataLen);
    }
    case KP_IV:
      if (!k->session) return fail(NTE_BAD_TYPE);
      // Always the 8-byte IV.
      return putOut(pbData, pdwDataLen, k->iv.data(), k->iv.size());
    case KP_MODE:
      if (!k->session) return fail(NTE_BAD_TYPE);
      return putDword(k->mode, pbData, pdwDataLen);
    case KP_KEY_VALUE: {
      if (!k->pub) return fail(NTE_BAD_TYPE);
      // Derived from the handle's own public key, so it also works for imported keys.
      Bytes bits = keyBits(spkiOf(k->pub));
      return putOut(pbData, pdwDataLen, bits.data(), bits.size());
    }
    case KP_CERTIFICATE: {
      if (!k->spec || !k->prov) return fail(NTE_BAD_TYPE);
      Bytes cert;
      // An empty certificate file counts as no certificate.
      if (!readFile(keyFile(*k->prov, k->spec, "cer"), cert) || cert.empty())
        return fail(SCARD_E_NO_SUCH_CERTIFICATE);
      return putOut(pbData, pdwDataLen, cert.data(), cert.size());
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  auto k = getHandle(g_keys, hKey);
  if (!k) return fail(NTE_BAD_KEY);
  (void)dwFlags;
  switch (dwParam) {
    case KP_CERTIFICATE: {
      // Only container keys can store a certificate.
      if (!k->spec || !k->prov) return fail(NTE_BAD_TYPE);
      if (!pbData) return fail(ERROR_INVALID_PARAMETER);
      Tlv t;
      // The caller gives no length, so the outer tag is read with a 16 MiB bound. Only a SEQUENCE
      // is accepted.
      if (!readTlv(pbData, 1 << 24, t) || t.tag != 0x30) return fail(CRYPT_E_ASN1_ERROR);
      const unsigned char* q = pbData;
      // Decoding is limited to the SEQUENCE's total length taken from the tag read.
      X509* x = d2i_X509(nullptr, &q, static_cast<long>(t.total()));
      if (!x) {
        ERR_clear_error();
        return fail(CRYPT_E_ASN1_ERROR);
      }
      EVP_PKEY* cp = X509_get0_pubkey(x);
      // The certificate's key must equal the handle's key, so a container never stores a
      // certificate for a different key.
      bool match = cp && EVP_PKEY_eq(cp, k->pub) == 1;
      X509_free(x);
      ERR_clear_error();
      if (!match) return fail(NTE_BAD_PUBLIC_KEY);
      // Exactly the bytes of the outer SEQUENCE are stored. Any trailing data is not written.
      if (!writeFileAtomic(keyFile(*k->prov, k->spec, "cer"), Bytes(pbData, pbData + t.total())))
        return fail(NTE_FAIL);
      return TRUE;
    }
    case KP_IV:
      if (!k->session || !pbData) return fail(NTE_BAD_TYPE);
      // Exactly 8 bytes are read from the data, the cipher's block size.
      k->iv.assign(pbData, pbData + 8);
      if (k->cctx) {
        EVP_CIPHER_CTX_free(k->cctx);
        k->cctx = nullptr;
      }
      return TRUE;
    case KP_MODE:
      if (!k->session || !pbData) return fail(NTE_BAD_TYPE);
      // Only CFB is accepted. Nothing is stored, because that is the only mode the key ever has.
      if (*reinterpret_cast<const DWORD*>(pbData) != CRYPT_MODE_CFB) return fail(NTE_BAD_DATA);
      return TRUE;
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen) {
  auto k = getHandle(g_keys, hKey);
  if (!k) return fail(NTE_BAD_KEY);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  (void)hExpKey;
  (void)dwFlags;
  // Only public key blobs are produced. The export key and flags are not used.
  if (dwBlobType != PUBLICKEYBLOB) return fail(NTE_BAD_TYPE);
  // Only GOST public keys have this blob layout.
  if (!k->pub || !isGost(k->pub)) return fail(NTE_BAD_KEY);
  Bytes spki = spkiOf(k->pub);
  // SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID, params }, BIT STRING { OCTET STRING } }
  Tlv top, alg, bits, params, oct;
  std::vector<Tlv> kids, algKids;
  if (!readTlv(spki.data(), spki.size(), top) || !children(top, kids) || kids.size() != 2)
    return fail(NTE_FAIL);
  alg = kids[0];
  bits = kids[1];
  if (!children(alg, algKids) || algKids.size() < 2) return fail(NTE_FAIL);
  params = algKids[1];
  // The unused-bits byte is skipped, and the OCTET STRING inside the BIT STRING is read.
  if (!readTlv(bits.content() + 1, bits.len - 1, oct)) return fail(NTE_FAIL);
  Bytes blob;
  // Header: blob type, version 0x20, reserved 0, and the key's algorithm id.
  BLOBHEADER hdr{PUBLICKEYBLOB, 0x20, 0, k->alg};
  // The bit length of the raw key bytes, for example 512 for a 64-byte key.
  CRYPT_PUBKEYPARAM kp{GR3410_1_MAGIC, static_cast<DWORD>(oct.len * 8)};
  blob.insert(blob.end(), reinterpret_cast<uint8_t*>(&hdr), reinterpret_cast<uint8_t*>(&hdr) + sizeof hdr);
  blob.insert(blob.end(), reinterpret_cast<uint8_t*>(&kp), reinterpret_cast<uint8_t*>(&kp) + sizeof kp);
  // The blob is: header, key parameters, the whole DER parameters element, then the raw key bytes
  // without their OCTET STRING header. CryptImportKey reads this same layout.
  blob.insert(blob.end(), params.start, params.start + params.total());
  blob.insert(blob.end(), oct.content(), oct.content() + oct.len);
  return putOut(pbData, pdwDataLen, blob.data(), blob.size());
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  (void)hPubKey;
  (void)dwFlags;
  // The blob must at least hold both headers. The public key handle and flags are not used.
  if (!pbData || !phKey || dwDataLen < sizeof(BLOBHEADER) + sizeof(CRYPT_PUBKEYPARAM))
    return fail(ERROR_INVALID_PARAMETER);
  BLOBHEADER hdr;
  CRYPT_PUBKEYPARAM kp;
  // Both headers are copied out, so the data needs no particular alignment.
  memcpy(&hdr, pbData, sizeof hdr);
  memcpy(&kp, pbData + sizeof hdr, sizeof kp);
  if (hdr.bType != PUBLICKEYBLOB) return fail(NTE_BAD_TYPE);
  if (kp.Magic != GR3410_1_MAGIC) return fail(NTE_BAD_DATA);
  const uint8_t* rest = pbData + sizeof hdr + sizeof kp;
  size_t restLen = dwDataLen - sizeof hdr - sizeof kp;
  Tlv params;
  if (!readTlv(rest, restLen, params)) return fail(NTE_BAD_DATA);
  size_t keyLen = kp.BitLen / 8;
  // After the parameters element, exactly BitLen/8 bytes must remain. For example, BitLen 512
  // leaves 64 key bytes.
  if (restLen - params.total() != keyLen) return fail(NTE_BAD_DATA);
  const char* oid;
  // The signature and exchange ids of one generation map to the same key OID.
  switch (hdr.aiKeyAlg) {
    case CALG_GR3410EL:
    case CALG_DH_EL_SF:
      oid = "1.2.643.2.2.19";
      break;
    case CALG_GR3410_12_256:
    case CALG_DH_GR3410_12_256_SF:
      oid = "1.2.643.7.1.1.1.1";
      break;
    case CALG_GR3410_12_512:
    case CALG_DH_GR3410_12_512_SF:
      oid = "1.2.643.7.1.1.1.2";
      break;
    default:
      return fail(NTE_BAD_ALGID);
  }
  // A BIT STRING with zero unused bits, wrapping the key as an OCTET STRING: the reverse of
  // CryptExportKey.
  Bytes bitContent{0};
  Bytes octet = der(0x04, params.start + params.total(), keyLen);
  bitContent.insert(bitContent.end(), octet.begin(), octet.end());
  // Rebuilt as SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }, so OpenSSL can decode it
  // like a stored .pub file.
  Bytes spki = der(0x30, cat({der(0x30, cat({derOid(oid), Bytes(params.start, params.start + params.total())})),
                              der(0x03, bitContent)}));
  auto k = keyFromSpki(p, spki, hdr.aiKeyAlg);
  if (!k) return fail(NTE_BAD_DATA);
  // The provider must list the key's signature algorithm.
  if (!providerKnowsKey(*p, k->pub)) return fail(NTE_BAD_ALGID);
  *phKey = addHandle(g_keys, k);
  return TRUE;
}

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen) {
  auto k = getHandle(g_keys, hKey);
  if (!k) return fail(NTE_BAD_KEY);
  if (!k->session) return fail(NTE_BAD_KEY);
  // Hashing during encryption and flags are both refused.
  if (hHash || dwFlags) return fail(NTE_BAD_FLAGS);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  (void)Final;
  if (!pbData) return TRUE;  // a stream mode: the output is as long as the input
  // The buffer must hold at least the input length. The output is no longer than the input.
  if (dwBufLen < *pdwDataLen) return fail(ERROR_MORE_DATA);
  // A context is built on first use or after decrypting. Consecutive encrypt calls continue one
  // stream.
  if (k->cdir != 1) {
    if (k->cctx) EVP_CIPHER_CTX_free(k->cctx);
    k->cctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* c = ENGINE_get_cipher(gostEngine(), NID_id_Gost28147_89);
    if (!c || EVP_EncryptInit_ex(k->cctx, c, gostEngine(), k->secret.data(), k->iv.data()) != 1)
      return fail(NTE_FAIL);
    k->cdir = 1;
  }
  int outl = 0;
  // Spare room beyond the input length.
  Bytes out(*pdwDataLen + 16);
  if (EVP_EncryptUpdate(k->cctx, out.data(), &outl, pbData, static_cast<int>(*pdwDataLen)) != 1)
    return fail(NTE_FAIL);
  // The result replaces the input in place. Final is ignored, since no padding is added.
  memcpy(pbData, out.data(), static_cast<size_t>(outl));
  *pdwDataLen = static_cast<DWORD>(outl);
  return TRUE;
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen) {
  auto k = getHandle(g_keys, hKey);
  if (!k) return fail(NTE_BAD_KEY);
  if (!k->session) return fail(NTE_BAD_KEY);
  if (hHash || dwFlags) return fail(NTE_BAD_FLAGS);
  // Unlike CryptEncrypt, there is no size query: a buffer is required.
  if (!pdwDataLen || !pbData) return fail(ERROR_INVALID_PARAMETER);
  (void)Final;
  // A context is built on first use or after encrypting. Consecutive decrypt calls continue one
  // stream.
  if (k->cdir != 0) {
    if (k->cctx) EVP_CIPHER_CTX_free(k->cctx);
    k->cctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* c = ENGINE_get_cipher(gostEngine(), NID_id_Gost28147_89);
    if (!c || EVP_DecryptInit_ex(k->cctx, c, gostEngine(), k->secret.data(), k->iv.data()) != 1)
      return fail(NTE_FAIL);
    k->cdir = 0;
  }
  int outl = 0;
  Bytes out(*pdwDataLen + 16);
  if (EVP_DecryptUpdate(k->cctx, out.data(), &outl, pbData, static_cast<int>(*pdwDataLen)) != 1)
    return fail(NTE_FAIL);
  memcpy(pbData, out.data(), static_cast<size_t>(outl));
  *pdwDataLen = static_cast<DWORD>(outl);
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  // The context is only checked for existence. Its keys are not used.
  if (!getHandle(g_provs, hProv)) return fail(NTE_BAD_UID);
  if (!pbBuffer && dwLen) return fail(ERROR_INVALID_PARAMETER);
  // A zero length succeeds without calling RAND_bytes.
  if (dwLen && RAND_bytes(pbBuffer, static_cast<int>(dwLen)) != 1) return fail(NTE_FAIL);
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  if (!phHash) return fail(ERROR_INVALID_PARAMETER);
  // Keyed hashes are not supported.
  if (hKey) return fail(NTE_BAD_KEY);
  if (dwFlags) return fail(NTE_BAD_FLAGS);
  // The provider's list without its ordering (made for every hash otherwise).
  bool listed = false;
  // A hash is allowed only if it is in the table, its rank allows it and its class is hash. For
  // example, the 2001 provider cannot create a GR3411_2012_256 hash.
  for (const auto& a : kAlgs)
    if (a.alg == Algid && a.minType <= rankOf(p->info->type) && GET_ALG_CLASS(Algid) == ALG_CLASS_HASH)
      listed = true;
  const EVP_MD* md = listed ? digestForAlg(Algid) : nullptr;
  // A listed algorithm that digestForAlg does not know is refused too.
  if (!md) return fail(NTE_BAD_ALGID);
  auto h = std::make_shared<Hash>();
  h->prov = p;
  h->alg = Algid;
  h->ctx = EVP_MD_CTX_new();
  if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) return fail(NTE_FAIL);
  *phHash = addHandle(g_hashes, h);
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  auto h = getHandle(g_hashes, hHash);
  if (!h) return fail(NTE_BAD_HASH);
  if (dwFlags) return fail(NTE_BAD_FLAGS);
  // A finished hash takes no more data.
  if (h->done) return fail(NTE_BAD_HASH_STATE);
  if (!pbData && dwDataLen) return fail(ERROR_INVALID_PARAMETER);
  // Zero bytes are accepted without touching the digest.
  if (dwDataLen && EVP_DigestUpdate(h->ctx, pbData, dwDataLen) != 1) return fail(NTE_FAIL);
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  auto h = getHandle(g_hashes, hHash);
  if (!h) return fail(NTE_BAD_HASH);
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return fail(NTE_BAD_FLAGS);
  switch (dwParam) {
    case HP_ALGID:
      return putDword(h->alg, pbData, pdwDataLen);
    case HP_HASHSIZE:
      // The size comes from the digest context and is valid before finishing.
      return putDword(static_cast<DWORD>(EVP_MD_CTX_get_size(h->ctx)), pbData, pdwDataLen);
    case HP_HASHVAL: {
      size_t n = static_cast<size_t>(EVP_MD_CTX_get_size(h->ctx));
      // A size query does not finish the hash.
      if (!pbData) return putOut(nullptr, pdwDataLen, nullptr, n);
      // A too-small buffer also leaves the hash open.
      if (*pdwDataLen < n) {
        *pdwDataLen = static_cast<DWORD>(n);
        return fail(ERROR_MORE_DATA);
      }
      // Reading the value finishes the hash for good.
      if (!finishHash(*h)) return fail(NTE_BAD_HASH_STATE);
      return putOut(pbData, pdwDataLen, h->value.data(), h->value.size());
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  auto h = getHandle(g_hashes, hHash);
  if (!h) return fail(NTE_BAD_HASH);
  if (dwFlags) return fail(NTE_BAD_FLAGS);
  if (dwParam != HP_HASHVAL) return fail(NTE_BAD_TYPE);
  if (!pbData) return fail(ERROR_INVALID_PARAMETER);
  // Exactly the digest size is read from the data, for example 32 bytes for GR3411_2012_256,
  // because no length is passed.
  size_t n = static_cast<size_t>(EVP_MD_CTX_get_size(h->ctx));
  h->value.assign(pbData, pbData + n);
  // The value becomes final without hashing anything. Signing then uses it as given.
  h->done = true;
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  if (!dropHandle(g_hashes, hHash)) return fail(NTE_BAD_HASH);
  return TRUE;
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen) {
  (void)szDescription;
  return signHashImpl(hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen);
}

BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen) {
  (void)szDescription;
  return signHashImpl(hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen);
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  (void)szDescription;
  return verifyImpl(hHash, pbSignature, dwSigLen, hPubKey, dwFlags);
}

BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags) {
  (void)szDescription;
  return verifyImpl(hHash, pbSignature, dwSigLen, hPubKey, dwFlags);
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  if (!pcbInfo) return fail(ERROR_INVALID_PARAMETER);
  // The X.509 encoding bit must be present.
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(CRYPT_E_BAD_ENCODE);
  // A verify context without a container has no keys.
  if (p->dir.empty()) return fail(NTE_NO_KEY);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  Bytes spki;
  if (!readFile(keyFile(*p, dwKeySpec, "pub"), spki)) return fail(NTE_NO_KEY);
  // layoutSpki writes the structure, or its size, from the stored DER.
  return layoutSpki(spki, pInfo, pcbInfo);
}

BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hProv, DWORD dwCertEncodingType,
                                PCERT_PUBLIC_KEY_INFO pInfo, ALG_ID aiKeyAlg, DWORD dwFlags,
                                void* pvAuxInfo, HCRYPTKEY* phKey) {
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  (void)dwFlags;
  (void)pvAuxInfo;
  if (!pInfo || !phKey) return fail(ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(CRYPT_E_BAD_ENCODE);
  // The structure is re-encoded to DER so it can be decoded like a stored .pub file.
  Bytes spki = encodeSpki(*pInfo);
  if (spki.empty()) return fail(CRYPT_E_ASN1_ERROR);
  // The algorithm id comes from the caller or, if zero, from the OID. A null OID is looked up as
  // an empty string.
  auto k = keyFromSpki(p, spki, aiKeyAlg ? aiKeyAlg : algForOid(pInfo->Algorithm.pszObjId ? pInfo->Algorithm.pszObjId : ""));
  if (!k) return fail(NTE_BAD_PUBLIC_KEY);
  if (!providerKnowsKey(*p, k->pub)) return fail(NTE_BAD_ALGID);
  *phKey = addHandle(g_keys, k);
  return TRUE;
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey) {
  return CryptImportPublicKeyInfoEx(hProv, dwCertEncodingType, pInfo, 0, 0, nullptr, phKey);
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
  (void)pvParameters;
  if (!pCert || !phCryptProv) return fail(ERROR_INVALID_PARAMETER);
  DWORD size = 0;
  // The first call only learns the property's size.
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return fail(CRYPT_E_NO_KEY_PROPERTY);
  // A uint64_t buffer keeps the structure and the pointers inside it 8-byte aligned. The size is
  // rounded up, so 41 bytes become 6 words.
  std::vector<uint64_t> buf((size + 7) / 8);
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size))
    return fail(CRYPT_E_NO_KEY_PROPERTY);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  // Only the machine keyset bit comes from the stored info. Silence comes from the caller's flag.
  DWORD flags = (info->dwFlags & CRYPT_MACHINE_KEYSET) |
                ((dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) ? CRYPT_SILENT : 0);
  HCRYPTPROV h = 0;
  if (!CryptAcquireContextW(&h, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                            flags))
    return FALSE;
  // The context was just acquired, so the lookup finds it.
  auto p = getHandle(g_provs, h);
  // A stored spec of 0 means the exchange key.
  DWORD spec = info->dwKeySpec ? info->dwKeySpec : AT_KEYEXCHANGE;
  Bytes spki;
  if (!readFile(keyFile(*p, spec, "pub"), spki)) {
    CryptReleaseContext(h, 0);
    return fail(NTE_NO_KEY);
  }
  // The container must really hold the certificate's key.
  Bytes certSpki = encodeSpki(pCert->pCertInfo->SubjectPublicKeyInfo);
  EVP_PKEY* a = pubFromSpki(spki);
  EVP_PKEY* b = pubFromSpki(certSpki);
  // Keys are compared by EVP_PKEY_eq on the decoded keys, not by their encodings.
  bool same = a && b && EVP_PKEY_eq(a, b) == 1;
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  ERR_clear_error();
  if (!same) {
    CryptReleaseContext(h, 0);
    return fail(NTE_BAD_PUBLIC_KEY);
  }
  *phCryptProv = h;
  if (pdwKeySpec) *pdwKeySpec = spec;
  // The caller owns the handle and must release the context.
  if (pfCallerFreeProv) *pfCallerFreeProv = TRUE;
  return TRUE;
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                   LPCSTR lpszStructType, const void* pvStructInfo,
                                   PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm,
                                   const void* pvHashAuxInfo, BYTE* pbEncoded,
                                   DWORD* pcbEncoded) {
  (void)pvHashAuxInfo;
  auto p = getHandle(g_provs, hProv);
  if (!p) return fail(NTE_BAD_UID);
  if (!pcbEncoded || !pvStructInfo || !pSignatureAlgorithm || !pSignatureAlgorithm->pszObjId)
    return fail(ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) return fail(CRYPT_E_BAD_ENCODE);
  // The struct type is compared by pointer value, as with the predefined struct-type constants. An
  // equal string at another address does not match.
  if (lpszStructType != X509_CERT_REQUEST_TO_BE_SIGNED &&
      lpszStructType != X509_CERT_TO_BE_SIGNED && lpszStructType != X509_CERT_CRL_TO_BE_SIGNED)
    return fail(CRYPT_E_BAD_ENCODE);
  Bytes tbs;
  DWORD err = 0;
  // The to-be-signed part is encoded first. Its error code is passed on as is.
  if (!encodeStruct(lpszStructType, pvStructInfo, tbs, err)) return fail(err);
  // The signature algorithm's OID must map to a hash algorithm id.
  ALG_ID hashAlg = algForOid(pSignatureAlgorithm->pszObjId);
  if (GET_ALG_CLASS(hashAlg) != ALG_CLASS_HASH) return fail(NTE_BAD_ALGID);
  HCRYPTHASH hh = 0;
  // The hash is made through the context, so the provider's rank rules apply to it.
  if (!CryptCreateHash(hProv, hashAlg, 0, 0, &hh)) return FALSE;
  DWORD sigLen = 0;
  // The first sign call only sizes the signature, which leaves the hash open. The second call
  // finishes the hash and signs.
  bool good = CryptHashData(hh, tbs.data(), static_cast<DWORD>(tbs.size()), 0) &&
              CryptSignHashA(hh, dwKeySpec, nullptr, 0, nullptr, &sigLen);
  Bytes sig(sigLen);
  good = good && CryptSignHashA(hh, dwKeySpec, nullptr, 0, sig.data(), &sigLen);
  // The error is saved first, so destroying the hash cannot replace it.
  DWORD saved = lastError();
  CryptDestroyHash(hh);
  if (!good) return fail(saved);
  // Certificates and requests carry the signature most significant byte first.
  std::reverse(sig.begin(), sig.end());
  Bytes algId = derOid(pSignatureAlgorithm->pszObjId);
  // Parameter bytes follow the OID unchanged inside the AlgorithmIdentifier.
  if (pSignatureAlgorithm->Parameters.cbData)
    algId.insert(algId.end(), pSignatureAlgorithm->Parameters.pbData,
                 pSignatureAlgorithm->Parameters.pbData + pSignatureAlgorithm->Parameters.cbData);
  // A BIT STRING with zero unused bits.
  Bytes bits{0};
  bits.insert(bits.end(), sig.begin(), sig.end());
  // SEQUENCE { to-be-signed, AlgorithmIdentifier, signature }.
  Bytes out = der(0x30, cat({tbs, der(0x30, algId), der(0x03, bits)}));
  return putOut(pbEncoded, pcbEncoded, out.data(), out.size());
}

}  // extern "C"

namespace softcsp {

DWORD importContainerKey(const std::string& container, DWORD provType, bool machine,
                         DWORD keySpec, const Bytes& keyPem, const std::string& pin,
                         const Bytes& certDer, bool exportable) {
  // Only the two container key specs can be imported.
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return NTE_BAD_KEY;
  DWORD flags = machine ? CRYPT_MACHINE_KEYSET : 0;
  HCRYPTPROV h = 0;
  bool created = false;
  // The container is opened if it exists and created otherwise. created records which case
  // happened, for the cleanup below.
  if (!acquire(&h, &container, nullptr, provType, flags)) {
    if (!acquire(&h, &container, nullptr, provType, flags | CRYPT_NEWKEYSET)) return lastError();
    created = true;
  }
  auto p = getHandle(g_provs, h);
  DWORD result = 0;
  // The PEM is read with the empty passphrase, so only unencrypted keys load.
  EVP_PKEY* key = readPrivatePem(keyPem, nullptr);
  // Only GOST keys are accepted.
  if (!key || !isGost(key)) {
    result = NTE_BAD_DATA;
  } else if (pinProtected(*p) && exists(keyFile(*p, 3 - keySpec, "pem"))) {
    result = NTE_EXISTS;  // another key already fixed the container's PIN
  } else {
    Bytes spki = spkiOf(key);
    // The new key is written with the given PIN, which also sets the container's PIN flag.
    if (!writePrivatePem(keyFile(*p, keySpec, "pem"), key, pin) ||
        !writeFileAtomic(keyFile(*p, keySpec, "pub"), spki) ||
        !writeText(keyFile(*p, keySpec, "exp"), exportable ? "1" : "0") ||
        !writeText(p->dir + "/pin", pin.empty() ? "0" : "1"))
      result = NTE_FAIL;
    // A certificate of the key being replaced is removed.
    unlink(keyFile(*p, keySpec, "cer").c_str());
    // A new key starts with a full try count.
    setTries(*p, kMaxPinTries);
  }
  if (key) EVP_PKEY_free(key);
  // The certificate goes through CryptSetKeyParam, so it must match the imported key.
  if (!result && !certDer.empty()) {
    HCRYPTKEY k = 0;
    if (!CryptGetUserKey(h, keySpec, &k) || !CryptSetKeyParam(k, KP_CERTIFICATE, certDer.data(), 0))
      result = lastError();
    if (k) CryptDestroyKey(k);
  }
  std::string dir = p->dir;
  CryptReleaseContext(h, 0);
  // A container made for a failed import is not left behind.
  if (result && created) removeTree(dir);
  return result;
}

}  // namespace softcsp

namespace softcsp {
// Returns a new reference the caller must free. err says why when the result is null.
EVP_PKEY* privateKeyOf(HCRYPTPROV hProv, DWORD keySpec, DWORD& err) {
  auto p = getHandle(g_provs, hProv);
  if (!p) {
    err = NTE_BAD_UID;
    return nullptr;
  }
  // Verify contexts and contexts without a container never give out private keys.
  if (p->dir.empty() || p->verify) {
    err = NTE_BAD_KEYSET;
    return nullptr;
  }
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
    err = NTE_BAD_KEY;
    return nullptr;
  }
  // Holds the lock as signHashImpl does, because slotPrivate requires a freshly refreshed slot
  // under keyMutex.
  std::lock_guard<std::mutex> l(p->keyMutex);
  err = refreshSlot(*p, keySpec);
  return err ? nullptr : slotPrivate(*p, keySpec, err);
}
}  // namespace softcsp
