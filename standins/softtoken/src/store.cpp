// Token folders: "<home>/slot<N>/token" (state, PIN wraps) and one file per
// token object. Files of private objects are sealed with the token's master
// key, which is stored only wrapped under the user PIN and under the SO PIN.
#include "token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Named by the library personality (exports.cpp).
extern "C" const char softtoken_home_variable[];

namespace softtoken {

namespace {

// PBKDF2 round count used for every PIN key. Changing it makes existing PIN wraps unopenable,
// since unwrapMaster derives the key again with this value.
constexpr int kKdfIterations = 20000;
// Sizes of the PIN-wrap salt, the GCM nonce and tag, and the master key. A sealed blob is laid out
// as nonce (12), then tag (16), then ciphertext.
constexpr size_t kSalt = 16, kIv = 12, kTag = 16, kMaster = 32;

// Creates the folder owner-only. An existing path is accepted only if lstat shows a real directory
// owned by the effective user, so a symlink or a foreign folder fails.
bool makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// O_NOFOLLOW refuses a symlink as the final component. True only when the loop ended on
// end-of-file (n == 0); a read error returns false with out partly filled.
bool readFile(const std::string& path, Bytes& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  uint8_t buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return n == 0;
}

// Written beside the target and renamed over it, so another process never
// reads half a file.
bool writeFile(const std::string& path, const Bytes& data) {
  // mkstemp rewrites the six X's in place, so the name is copied into a writable, NUL-terminated
  // buffer. The ".XXXXXX" suffix contains a dot, which objectFiles relies on to skip these
  // temporaries.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  fchmod(fd, 0600);
  size_t off = 0;
  bool ok = true;
  // The loop resumes after short writes; a write returning 0 or -1 stops it as a failure.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // fsync runs even after a failed write, so the descriptor is always closed; the rename happens
  // only when both the writes and the fsync succeeded.
  ok = fsync(fd) == 0 && ok;
  close(fd);
  // On any failure the temporary file is removed and the target keeps its old contents.
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    unlink(name.data());
    return false;
  }
  return true;
}

// Two lower-case digits per byte, e.g. {0xAB, 0x01} gives "ab01"; empty input gives an empty
// string.
std::string hexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Inverse of hexOf: "ab01" gives {0xAB, 0x01}. An odd length or any pair that strtoul does not
// fully consume yields an empty result, the same as for an empty string.
Bytes unhex(const std::string& s) {
  Bytes out;
  if (s.size() % 2) return out;
  for (size_t i = 0; i < s.size(); i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    unsigned long v = strtoul(pair, &end, 16);
    if (end != pair + 2) return Bytes();
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Little-endian, eight bytes: 0x0102 becomes 02 01 00 00 00 00 00 00.
void putU64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads eight little-endian bytes; the caller must ensure eight bytes are available.
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One record per attribute: type (8 bytes), length (8 bytes), value. Records follow map order, so
// types ascend.
Bytes serialize(const Attrs& a) {
  Bytes out;
  for (const auto& [type, value] : a) {
    putU64(out, type);
    putU64(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// Returns false on a truncated header or a length that runs past the end, leaving a partly filled.
// Comparing len with the remaining size avoids overflowing off + len. A repeated type keeps the
// last value, and empty input gives no attributes.
bool deserialize(const Bytes& in, Attrs& a) {
  size_t off = 0;
  while (off < in.size()) {
    if (in.size() - off < 16) return false;
    uint64_t type = getU64(&in[off]);
    uint64_t len = getU64(&in[off + 8]);
    off += 16;
    if (len > in.size() - off) return false;
    a[type] = Bytes(in.begin() + off, in.begin() + off + len);
    off += len;
  }
  return true;
}

// AES-256-GCM with no additional data; output length equals input length. When decrypting, the
// expected tag is set before Final, so Final fails on a mismatch. When encrypting, the tag is read
// after Final. Update is skipped for len == 0.
bool aesGcm(bool enc, const Bytes& key, const uint8_t* iv, const uint8_t* in, size_t len,
            uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0, fin = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv, enc ? 1 : 0) &&
            (len == 0 || EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)));
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag);
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + n, &fin) == 1;
  if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// PBKDF2-HMAC-SHA256 over the PIN with a 16-byte salt, giving a 32-byte key. A null pin is
// replaced by a pointer to a static byte so the call always gets a valid address; pinLen is passed
// unchanged.
Bytes pinKey(const uint8_t* pin, size_t pinLen, const uint8_t* salt) {
  Bytes key(32);
  static const char empty = 0;
  PKCS5_PBKDF2_HMAC(pin ? reinterpret_cast<const char*>(pin) : &empty, static_cast<int>(pinLen),
                    salt, kSalt, kKdfIterations, EVP_sha256(), static_cast<int>(key.size()),
                    key.data());
  return key;
}

// A fresh random nonce per call, so sealing the same data twice gives different output. A 32-byte
// master seals to 12 + 16 + 32 = 60 bytes. Returns empty on failure.
Bytes seal(const Bytes& key, const Bytes& plain) {
  Bytes iv = randomBytes(kIv);
  Bytes out(kIv + kTag + plain.size());
  std::copy(iv.begin(), iv.end(), out.begin());
  if (!aesGcm(true, key, iv.data(), plain.data(), plain.size(), out.data() + kIv + kTag,
              out.data() + kIv))
    return Bytes();
  return out;
}

// Anything shorter than nonce plus tag (28 bytes) is rejected. Otherwise plain is sized to the
// remainder and the stored tag is checked during decryption.
bool unseal(const Bytes& key, const Bytes& sealed, Bytes& plain) {
  if (sealed.size() < kIv + kTag) return false;
  plain.assign(sealed.size() - kIv - kTag, 0);
  Bytes tag(sealed.begin() + kIv, sealed.begin() + kIv + kTag);
  return aesGcm(false, key, sealed.data(), sealed.data() + kIv + kTag, plain.size(), plain.data(),
                tag.data());
}

// For example, slot 0 maps to "<home>/slot0".
std::string slotDir(CK_SLOT_ID id) { return homeDir() + "/slot" + std::to_string(id); }

// SOFTTOKEN_SLOTS must be a plain decimal from 1 to 16: "3" gives 3, while "3x", "0", "20", empty
// or unset all give 1.
CK_ULONG slotCount() {
  const char* v = getenv("SOFTTOKEN_SLOTS");
  if (!v || !*v) return 1;
  char* end = nullptr;
  unsigned long n = strtoul(v, &end, 10);
  return (*end || n == 0 || n > 16) ? 1 : n;
}

// A missing file leaves the defaults set by loadToken. The file holds whitespace-separated
// key/value pairs. "-" stands for an empty value; counters are decimal, all other values hex.
// Unknown keys are ignored, and a key without a value ends parsing.
void loadTokenState(Token& t) {
  Bytes raw;
  if (!readFile(t.dir + "/token", raw)) return;
  std::istringstream in(std::string(raw.begin(), raw.end()));
  std::string key, value;
  while (in >> key) {
    if (!(in >> value)) break;
    Bytes b = unhex(value == "-" ? std::string() : value);
    if (key == "initialized") t.initialized = value == "1";
    else if (key == "label") t.label.assign(b.begin(), b.end());
    else if (key == "serial") t.serial.assign(b.begin(), b.end());
    else if (key == "so") t.soWrap = b;
    else if (key == "user") t.userWrap = b;
    else if (key == "sofails") t.soFails = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
    else if (key == "userfails") t.userFails = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
    else if (key == "next") t.nextFile = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
  }
}

// Token object files: "P" + attributes, or "E" + sealed attributes.
std::vector<std::string> objectFiles(const std::string& dir) {
  // Only names starting with "obj-" that contain no dot are kept, which skips writeFile's
  // "obj-N.XXXXXX" temporaries.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("obj-", 0) == 0 && n.find('.') == std::string::npos) names.push_back(n);
    }
    closedir(d);
  }
  // Shorter names sort first, then lexically, which gives numeric order: obj-2 comes before
  // obj-10.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

// A file already seen keeps its handle. Otherwise it takes the next module-wide number, so handles
// never collide across tokens.
CK_OBJECT_HANDLE handleFor(Module& m, Token& t, const std::string& file) {
  auto it = t.fileHandles.find(file);
  if (it != t.fileHandles.end()) return it->second;
  return t.fileHandles[file] = m.nextObject++;
}

}  // namespace

// Aborts the process if the generator fails; n == 0 returns empty without calling it.
Bytes randomBytes(size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) abort();
  return out;
}

// Lookup order: the personality's variable, then SOFTTOKEN_HOME, then HOME, then the passwd entry,
// then /tmp. Only the last three get "/.softtoken" appended.
std::string homeDir() {
  const char* v = getenv(softtoken_home_variable);
  if (v && *v) return v;
  v = getenv("SOFTTOKEN_HOME");
  if (v && *v) return v;
  const char* home = getenv("HOME");
  if (!home || !*home) {
    struct passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.softtoken";
}

CK_RV loadToken(Module& m, Token& t) {
  // Only on-token objects are dropped; session objects survive the reload. The master key and
  // login state are not touched here.
  for (auto it = t.objects.begin(); it != t.objects.end();)
    it = it->second.onToken ? t.objects.erase(it) : std::next(it);
  t.dir = slotDir(t.id);
  if (!makeDir(t.dir)) return CKR_DEVICE_ERROR;
  // Defaults are reset before reading, so a missing or partial state file yields an uninitialised
  // token with a blank 32-byte label.
  t.initialized = false;
  t.label.assign(32, ' ');
  t.serial.clear();
  t.soWrap.clear();
  t.userWrap.clear();
  t.soFails = t.userFails = 0;
  t.nextFile = 1;
  loadTokenState(t);
  // A serial that is not exactly 16 characters is replaced: 8 random bytes give 16 hex characters.
  // It is saved at once so the value stays stable across loads.
  if (t.serial.size() != 16) {
    Bytes r = randomBytes(8);
    t.serial = hexOf(r);
    CK_RV rv = saveToken(t);
    if (rv != CKR_OK) return rv;
  }
  for (const std::string& name : objectFiles(t.dir)) {
    Bytes raw;
    // Only public ('P') files are read here; sealed 'E' files wait for loadPrivateObjects.
    // Unreadable or malformed files are skipped silently.
    if (!readFile(t.dir + "/" + name, raw) || raw.empty() || raw[0] != 'P') continue;
    Object o;
    if (!deserialize(Bytes(raw.begin() + 1, raw.end()), o.attrs)) continue;
    o.onToken = true;
    o.file = name;
    t.objects[handleFor(m, t, name)] = std::move(o);
  }
  return CKR_OK;
}

CK_RV loadTokens(Module& m) {
  // Clearing tokens also drops each token's fileHandles map. nextObject keeps counting, so new
  // handles never reuse old ones. Loading stops at the first slot that fails.
  m.tokens.clear();
  if (!makeDir(homeDir())) return CKR_DEVICE_ERROR;
  CK_ULONG n = slotCount();
  for (CK_SLOT_ID id = 0; id < n; ++id) {
    Token& t = m.tokens[id];
    t.id = id;
    if (CK_RV rv = loadToken(m, t)) return rv;
  }
  return CKR_OK;
}

// Requires t.master to be set. Files that fail to unseal or parse are skipped, and the decrypted
// bytes are wiped on both paths.
CK_RV loadPrivateObjects(Module& m, Token& t) {
  for (const std::string& name : objectFiles(t.dir)) {
    Bytes raw, plain;
    if (!readFile(t.dir + "/" + name, raw) || raw.empty() || raw[0] != 'E') continue;
    Object o;
    if (!unseal(t.master, Bytes(raw.begin() + 1, raw.end()), plain) ||
        !deserialize(plain, o.attrs)) {
      OPENSSL_cleanse(plain.data(), plain.size());
      continue;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    o.onToken = true;
    o.isPrivate = true;
    o.file = name;
    t.objects[handleFor(m, t, name)] = std::move(o);
  }
  return CKR_OK;
}

void dropPrivateObjects(Token& t) {
  for (auto it = t.objects.begin(); it != t.objects.end();) {
    if (it->second.isPrivate) {
      // Attribute values are wiped before the objects are erased.
      for (auto& [type, v] : it->second.attrs) OPENSSL_cleanse(v.data(), v.size());
      it = t.objects.erase(it);
    } else {
      ++it;
    }
  }
}

void wipeTokenObjects(Token& t) {
  // Deletes every object file on disk and every on-token object in memory. Session objects and
  // fileHandles stay.
  for (const std::string& name : objectFiles(t.dir)) unlink((t.dir + "/" + name).c_str());
  for (auto it = t.objects.begin(); it != t.objects.end();)
    it = it->second.onToken ? t.objects.erase(it) : std::next(it);
}

// Label and serial are hex-encoded so embedded spaces survive the whitespace-split parser in
// loadTokenState. Empty wraps are written as "-".
CK_RV saveToken(const Token& t) {
  std::ostringstream out;
  out << "initialized " << (t.initialized ? "1" : "0") << "\n";
  out << "label " << hexOf(Bytes(t.label.begin(), t.label.end())) << "\n";
  out << "serial " << hexOf(Bytes(t.serial.begin(), t.serial.end())) << "\n";
  out << "so " << (t.soWrap.empty() ? "-" : hexOf(t.soWrap)) << "\n";
  out << "user " << (t.userWrap.empty() ? "-" : hexOf(t.userWrap)) << "\n";
  out << "sofails " << t.soFails << "\n";
  out << "userfails " << t.userFails << "\n";
  out << "next " << t.nextFile << "\n";
  std::string s = out.str();
  return writeFile(t.dir + "/token", Bytes(s.begin(), s.end())) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV saveObject(Token& t, Object& o) {
  // A new object takes its file number first, and the token state is saved before the object file
  // is written, so that number is not handed out again after a restart.
  if (o.file.empty()) {
    o.file = "obj-" + std::to_string(t.nextFile++);
    CK_RV rv = saveToken(t);
    if (rv != CKR_OK) return rv;
  }
  Bytes plain = serialize(o.attrs);
  Bytes data;
  if (o.isPrivate) {
    // Private objects can only be written while the 32-byte master key is present, which is during
    // a login.
    if (t.master.size() != kMaster) return CKR_USER_NOT_LOGGED_IN;
    Bytes sealed = seal(t.master, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (sealed.empty()) return CKR_DEVICE_ERROR;
    data.push_back('E');
    data.insert(data.end(), sealed.begin(), sealed.end());
  } else {
    data.push_back('P');
    data.insert(data.end(), plain.begin(), plain.end());
  }
  return writeFile(t.dir + "/" + o.file, data) ? CKR_OK : CKR_DEVICE_ERROR;
}

void removeObject(const Token& t, const Object& o) {
  // Only on-token objects that have a file are affected, and an unlink failure is ignored. The
  // in-memory object is left for the caller.
  if (o.onToken && !o.file.empty()) unlink((t.dir + "/" + o.file).c_str());
}

// Result layout is salt (16) followed by the sealed master; for a 32-byte master that is 16 + 60 =
// 76 bytes. Each wrap uses a fresh salt.
Bytes wrapMaster(const Bytes& master, const uint8_t* pin, size_t pinLen) {
  Bytes salt = randomBytes(kSalt);
  Bytes key = pinKey(pin, pinLen, salt.data());
  Bytes sealed = seal(key, master);
  OPENSSL_cleanse(key.data(), key.size());
  if (sealed.empty()) return Bytes();
  salt.insert(salt.end(), sealed.begin(), sealed.end());
  return salt;
}

// The first 16 bytes are the salt. A wrong PIN derives a different key, the GCM tag check fails,
// and the result is false. A payload that is not exactly 32 bytes is also rejected.
bool unwrapMaster(const Bytes& wrapped, const uint8_t* pin, size_t pinLen, Bytes& master) {
  if (wrapped.size() < kSalt) return false;
  Bytes key = pinKey(pin, pinLen, wrapped.data());
  bool ok = unseal(key, Bytes(wrapped.begin() + kSalt, wrapped.end()), master);
  OPENSSL_cleanse(key.data(), key.size());
  return ok && master.size() == kMaster;
}

}  // namespace softtoken
