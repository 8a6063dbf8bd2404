/*
 * Shared support code for the library: a per-thread last-error value, the two-call output-buffer
 * protocol, UTF-8, Windows-1251 and case conversion, file helpers, FILETIME and ASN.1 time
 * conversion, a minimal DER reader and writer, and arena string copies. Callers report failure
 * through fail(), which records the code in a thread_local, so each thread reads only its own
 * errors through lastError(). The DER helpers work on borrowed buffers: readTlv and children
 * record pointers into the caller's bytes and copy nothing. Times are carried as 64-bit counts of
 * 100 ns units since 1601, which is the value that fromFileTime, toFileTime, nowFileTime and
 * derTime pass between them.
 */
#include "common.h"

#include "gost_engine.h"

#include <openssl/engine.h>
#include <openssl/sha.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace softcsp {

namespace {
// Thread-local, so each thread sees only the errors it set itself.
thread_local DWORD t_lastError = 0;
}

void setError(DWORD code) { t_lastError = code; }
DWORD lastError() { return t_lastError; }
BOOL fail(DWORD code) {
  t_lastError = code;
  return FALSE;
}
BOOL ok() { return TRUE; }

// Implements the two-call pattern. A null buf reports the needed size and succeeds. A buffer that
// is too small reports the size and fails with ERROR_MORE_DATA. *len is updated on both of these
// paths. A size that does not fit in a DWORD is rejected before *len is touched.
BOOL putOut(void* buf, DWORD* len, const void* src, size_t need) {
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (need > 0xFFFFFFFFu) return fail(NTE_BAD_LEN);
  if (!buf) {
    *len = static_cast<DWORD>(need);
    return TRUE;
  }
  if (*len < need) {
    *len = static_cast<DWORD>(need);
    return fail(ERROR_MORE_DATA);
  }
  if (need) memcpy(buf, src, need);
  *len = static_cast<DWORD>(need);
  return TRUE;
}

// ---- text ----
std::string toUtf8(const std::wstring& w) {
  std::string out;
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Values outside Unicode and lone surrogate halves are written as U+FFFD instead of being
    // encoded.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string toUtf8(const wchar_t* w) { return w ? toUtf8(std::wstring(w)) : std::string(); }

// Each bad byte becomes one U+FFFD and decoding resumes at the next byte. valid, when given,
// reports whether no replacement was needed.
std::wstring fromUtf8(const std::string& s, bool* valid) {
  std::wstring out;
  bool good = true;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    uint32_t c;
    int extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      good = false;
      out += L'\xFFFD';
      ++i;
      continue;
    }
    // Applies only to multi-byte leads: when the sequence would run past the end, one U+FFFD ends
    // the decoding and the remaining bytes are dropped. For example, with a size of 2, i = 0 and
    // extra = 2, the condition 2 >= 2 holds.
    if (i + extra >= s.size() + (extra == 0 ? 1 : 0) && extra) {
      good = false;
      out += L'\xFFFD';
      break;
    }
    bool bad = false;
    for (int k = 1; k <= extra; ++k) {
      uint8_t n = static_cast<uint8_t>(s[i + k]);
      if ((n & 0xC0) != 0x80) {
        bad = true;
        break;
      }
      c = (c << 6) | (n & 0x3F);
    }
    // Rejects overlong forms, such as C0 80 for U+0000, as well as values above U+10FFFF and
    // surrogates.
    if (bad || (extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) ||
        (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
      good = false;
      out += L'\xFFFD';
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += extra + 1;
  }
  if (valid) *valid = good;
  return out;
}

namespace {
// Windows-1251 bytes 0x80-0xBF; 0xC0-0xFF are U+0410-U+044F.
const uint16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};
}  // namespace

std::string toCp1251(const std::wstring& w, bool* lossless) {
  std::string out;
  bool good = true;
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0x410 && c <= 0x44F) {
      out += static_cast<char>(0xC0 + (c - 0x410));
    } else {
      int found = -1;
      for (int i = 0; i < 64; ++i)
        if (kCp1251High[i] == c && c) found = i;
      if (found >= 0) {
        out += static_cast<char>(0x80 + found);
      } else {
        // Characters without a Windows-1251 byte become '?', and lossless is then reported as
        // false.
        out += '?';
        good = false;
      }
    }
  }
  if (lossless) *lossless = good;
  return out;
}

std::wstring fromCp1251(const std::string& s) {
  std::wstring out;
  for (char ch : s) {
    uint8_t b = static_cast<uint8_t>(ch);
    if (b < 0x80)
      out += static_cast<wchar_t>(b);
    else if (b >= 0xC0)
      out += static_cast<wchar_t>(0x410 + (b - 0xC0));
    else
      out += static_cast<wchar_t>(kCp1251High[b - 0x80] ? kCp1251High[b - 0x80] : 0xFFFD);
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Lowercases only ASCII A to Z, Cyrillic U+0410 to U+042F (adding 0x20 gives U+0430 to U+044F) and
// U+0401, which becomes U+0451. All other characters are left unchanged.
std::wstring lowerW(std::wstring s) {
  for (auto& c : s) {
    if (c >= L'A' && c <= L'Z')
      c = c - L'A' + L'a';
    else if (c >= 0x410 && c <= 0x42F)
      c = c + 0x20;
    else if (c == 0x401)
      c = 0x451;
  }
  return s;
}

std::string hex(const uint8_t* p, size_t n, bool upperCase) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upperCase ? up : lo;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so byte 0xAB gives "ab", or "AB" when upperCase is set.
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// ---- files ----
std::string homeDir() {
  // A non-empty SOFTCSP_HOME is used as given. Otherwise the result is $HOME/.softcsp, or
  // /tmp/.softcsp when HOME is unset or empty.
  const char* h = getenv("SOFTCSP_HOME");
  if (h && *h) return h;
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.softcsp";
}

bool makeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  // Creates each prefix that ends at a slash, then the whole path. For "/a/b" the empty first
  // prefix is skipped, then "/a" and "/a/b" are made. Existing parts are accepted through EEXIST.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    i = j + 1;
  }
  struct stat st;
  // EEXIST would also accept a non-directory, so the final stat confirms the path is a directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool readFile(const std::string& path, Bytes& out) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // out is cleared only after a successful open, so an open failure leaves it untouched, while a
  // read error leaves it partly filled.
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return true;
}

bool writeFileAtomic(const std::string& path, const Bytes& data) {
  // The temporary file sits in the same directory, so the rename stays within one file system and
  // replaces the target in a single step.
  std::string tmp = path + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(name.data());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name never refers to an unwritten file. On
  // any failure the temporary file is removed and the target is left as it was.
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(name.data());
    return false;
  }
  if (rename(name.data(), path.c_str()) != 0) {
    unlink(name.data());
    return false;
  }
  return true;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  // A directory that cannot be opened looks the same as an empty one. The names are returned
  // sorted.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool removeTree(const std::string& path) {
  struct stat st;
  // lstat is used so that a symbolic link is unlinked and never followed. A path that is already
  // missing counts as removed.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    // Failures on children are not returned directly, but the rmdir below then fails if anything
    // is left in the directory.
    for (const auto& n : listDir(path)) removeTree(path + "/" + n);
    return rmdir(path.c_str()) == 0;
  }
  return unlink(path.c_str()) == 0;
}

namespace {
bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
// Longer than the coarsest time stamp step of the file systems in use (one
// second on some).
const time_t kRacySeconds = 2;
}  // namespace

FolderStamp stampFolder(const std::string& path) {
  FolderStamp s;
  struct stat st;
  timespec now;
  if (stat(path.c_str(), &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  // A stamp is trusted only when both times are more than kRacySeconds older than now. For
  // example, with mtime at second 100, a clock reading of 102 gives untrusted and 103 gives
  // trusted. This holds back a stamp that a later change within the same time-stamp step could
  // still match.
  s.trusted = st.st_mtim.tv_sec + kRacySeconds < now.tv_sec &&
              st.st_ctim.tv_sec + kRacySeconds < now.tv_sec;
  return s;
}

bool unchangedFolder(const std::string& path, const FolderStamp& stamp) {
  // An untrusted stamp always counts as changed, which forces a caller to re-read the folder.
  if (!stamp.trusted) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == stamp.dev && st.st_ino == stamp.ino &&
         sameTime(st.st_mtim, stamp.mtime) && sameTime(st.st_ctim, stamp.ctime);
}

// ---- engine ----
ENGINE* gostEngine() { return standins::gostEngine(); }

// The GOST digests come from the engine and are null when the engine is unavailable. The other
// digests are OpenSSL built-ins. Unknown algorithm IDs give null.
const EVP_MD* digestForAlg(ALG_ID alg) {
  ENGINE* e = gostEngine();
  switch (alg) {
    case CALG_GR3411:
      return e ? ENGINE_get_digest(e, NID_id_GostR3411_94) : nullptr;
    case CALG_GR3411_2012_256:
      return e ? ENGINE_get_digest(e, NID_id_GostR3411_2012_256) : nullptr;
    case CALG_GR3411_2012_512:
      return e ? ENGINE_get_digest(e, NID_id_GostR3411_2012_512) : nullptr;
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    case CALG_SHA_384:
      return EVP_sha384();
    case CALG_SHA_512:
      return EVP_sha512();
    case CALG_MD5:
      return EVP_md5();
    default:
      return nullptr;
  }
}

Bytes sha1(const uint8_t* p, size_t n) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(p, n, out.data());
  return out;
}

// ---- time ----
namespace {
const uint64_t kEpochDiff = 116444736000000000ull;  // 1601-01-01 to 1970-01-01 in 100 ns

// Returns the days since 1970-01-01. For (1970, 1, 1): y becomes 1969, era = 4, yoe = 369, doy =
// 306, doe = 135080, and 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

uint64_t nowFileTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Converts to 100 ns units since 1601. For example, tv_sec = 1 and tv_usec = 5 give kEpochDiff +
  // 10000000 + 50.
  return kEpochDiff + static_cast<uint64_t>(tv.tv_sec) * 10000000ull +
         static_cast<uint64_t>(tv.tv_usec) * 10ull;
}

FILETIME toFileTime(uint64_t v) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(v);
  f.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return f;
}

uint64_t fromFileTime(const FILETIME& f) {
  return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Tag 0x17 (UTCTime) has a two-digit year, read as 2000 to 2049 below 50 and as 1950 to 1999
// otherwise. Tag 0x18 (GeneralizedTime) has a four-digit year. Only the first pos + 10 characters
// are checked and parsed, so any suffix after the seconds is ignored. For example, "700101000000Z"
// gives exactly kEpochDiff.
bool fileTimeFromAsn1(uint8_t tag, const uint8_t* p, size_t n, FILETIME& out) {
  std::string s(reinterpret_cast<const char*>(p), n);
  int year, pos;
  if (tag == 0x17) {
    if (s.size() < 13) return false;
    year = std::atoi(s.substr(0, 2).c_str());
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else if (tag == 0x18) {
    if (s.size() < 15) return false;
    year = std::atoi(s.substr(0, 4).c_str());
    pos = 4;
  } else {
    return false;
  }
  for (size_t i = 0; i < static_cast<size_t>(pos) + 10; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  int mon = std::atoi(s.substr(pos, 2).c_str());
  int day = std::atoi(s.substr(pos + 2, 2).c_str());
  int hh = std::atoi(s.substr(pos + 4, 2).c_str());
  int mm = std::atoi(s.substr(pos + 6, 2).c_str());
  int ss = std::atoi(s.substr(pos + 8, 2).c_str());
  if (mon < 1 || mon > 12 || day < 1 || day > 31) return false;
  int64_t days = daysFromCivil(year, mon, day);
  int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss;
  int64_t ft = secs * 10000000ll + static_cast<int64_t>(kEpochDiff);
  // Dates before 1601 would be negative and cannot be represented as a FILETIME.
  if (ft < 0) return false;
  out = toFileTime(static_cast<uint64_t>(ft));
  return true;
}

Bytes derTime(uint64_t ft) {
  // Integer division drops sub-second precision.
  int64_t secs = (static_cast<int64_t>(ft) - static_cast<int64_t>(kEpochDiff)) / 10000000ll;
  time_t t = static_cast<time_t>(secs);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  int year = tmv.tm_year + 1900;
  char buf[32];
  // Uses the same 1950 to 2049 window that fileTimeFromAsn1 reads UTCTime with, so a value written
  // here parses back to the same year.
  if (year >= 1950 && year <= 2049) {
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, tmv.tm_mon + 1,
             tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return der(0x17, reinterpret_cast<const uint8_t*>(buf), strlen(buf));
  }
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, tmv.tm_mon + 1, tmv.tm_mday,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return der(0x18, reinterpret_cast<const uint8_t*>(buf), strlen(buf));
}

// ---- DER ----
bool readTlv(const uint8_t* p, size_t n, Tlv& out) {
  if (!p || n < 2) return false;
  // Only single-byte tags and definite lengths of 1 to 4 length bytes are accepted. A 0x80 length
  // byte (k = 0) is refused.
  if ((p[0] & 0x1F) == 0x1F) return false;  // multi-byte tags are not used here
  size_t hdr = 2;
  size_t len = p[1];
  // For example, 30 82 01 00 gives k = 2, len = 0x100 and hdr = 4.
  if (len & 0x80) {
    size_t k = len & 0x7F;
    if (k == 0 || k > 4 || n < 2 + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
    hdr += k;
  }
  // Guarantees that the whole content lies inside the n bytes given. Both branches have already
  // ensured n >= hdr.
  if (len > n - hdr) return false;
  out.tag = p[0];
  out.start = p;
  out.hdr = hdr;
  out.len = len;
  return true;
}

// The children must fill t.len exactly. On a malformed child the function returns false, and out
// keeps the children parsed so far.
bool children(const Tlv& t, std::vector<Tlv>& out) {
  out.clear();
  const uint8_t* p = t.content();
  size_t n = t.len;
  while (n) {
    Tlv c;
    if (!readTlv(p, n, c)) return false;
    out.push_back(c);
    p += c.total();
    n -= c.total();
  }
  return true;
}

Bytes der(uint8_t tag, const uint8_t* p, size_t n) {
  Bytes out;
  out.push_back(tag);
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes l;
    // Long-form lengths are written big-endian with minimal bytes, so n = 0x100 gives 82 01 00.
    for (size_t v = n; v; v >>= 8) l.insert(l.begin(), static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  if (n) out.insert(out.end(), p, p + n);
  return out;
}

Bytes der(uint8_t tag, const Bytes& content) { return der(tag, content.data(), content.size()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each arc is base-128 with a continuation bit. The first value holds two arcs: below 40 it is
// 0.v, below 80 it is 1.(v-40), and otherwise 2.(v-80). For example, 2A 86 48 gives "1.2.840".
bool oidToText(const uint8_t* p, size_t n, std::string& out) {
  if (!n) return false;
  out.clear();
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    // Stops before a shift would overflow 64 bits.
    if (v > (UINT64_MAX >> 7)) return false;
    v = (v << 7) | (p[i] & 0x7F);
    if (p[i] & 0x80) continue;
    if (first) {
      uint64_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  // A final byte with the continuation bit set means the last arc was truncated.
  return !(p[n - 1] & 0x80);
}

bool oidFromText(const std::string& text, Bytes& out) {
  std::vector<uint64_t> arcs;
  size_t i = 0;
  if (text.empty()) return false;
  while (i <= text.size()) {
    size_t j = text.find('.', i);
    if (j == std::string::npos) j = text.size();
    // Rejects empty arcs, as in "1..2", a leading dot or a trailing dot. The 18-digit limit keeps
    // each arc below 10^18, so it fits in 64 bits.
    if (j == i || j - i > 18) return false;
    uint64_t v = 0;
    for (size_t k = i; k < j; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      v = v * 10 + static_cast<uint64_t>(text[k] - '0');
    }
    arcs.push_back(v);
    i = j + 1;
  }
  // The first arc must be 0 to 2, and the second must be at most 39 unless the first is 2.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return false;
  out.clear();
  // Writes big-endian base-128 with the continuation bit on every byte except the last. For
  // example, 840 becomes 86 48. Ten bytes are enough for 64 bits.
  auto put = [&out](uint64_t v) {
    uint8_t tmp[10];
    int k = 0;
    tmp[k++] = static_cast<uint8_t>(v & 0x7F);
    while (v >>= 7) tmp[k++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (k) out.push_back(tmp[--k]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t k = 2; k < arcs.size(); ++k) put(arcs[k]);
  return true;
}

Bytes derOid(const std::string& text) {
  Bytes c;
  // Text that is not a valid OID yields empty Bytes rather than a DER element.
  if (!oidFromText(text, c)) return Bytes();
  return der(0x06, c);
}

Bytes derInteger(int64_t v) {
  Bytes c;
  for (int i = 7; i >= 0; --i) c.push_back(static_cast<uint8_t>((static_cast<uint64_t>(v) >> (i * 8)) & 0xFF));
  // Strips leading bytes that only repeat the sign, keeping two's complement minimal. For example,
  // 127 gives 02 01 7F, 128 keeps its zero as 02 02 00 80, and -1 gives 02 01 FF.
  while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80))))
    c.erase(c.begin());
  return der(0x02, c);
}

// ---- arena ----
char* Arena::str(const std::string& s) {
  // Keeps a zero-terminated copy in blocks_ and returns a pointer into that block.
  blocks_.emplace_back(s.begin(), s.end());
  blocks_.back().push_back(0);
  return reinterpret_cast<char*>(blocks_.back().data());
}

wchar_t* Arena::wstr(const std::wstring& s) {
  wchar_t* p = array<wchar_t>(s.size() + 1);
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = 0;
  return p;
}

uint8_t* Arena::bytes(const uint8_t* p, size_t n) {
  // A zero byte is appended after the n bytes, so even n = 0 produces a one-byte block.
  blocks_.emplace_back(p, p + n);
  blocks_.back().push_back(0);
  return blocks_.back().data();
}

}  // namespace softcsp
