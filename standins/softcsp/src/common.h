// Shared internals of the soft provider: last error, handle checks, text
// conversions, persistence folders, the GOST engine and a small DER toolkit.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <time.h>

#include "cryptoapi/capi.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

typedef struct engine_st ENGINE;

namespace softcsp {

using Bytes = std::vector<uint8_t>;

// An object created once and never destroyed, for the handle tables. Their
// entries hold OpenSSL objects and a program may exit with handles still
// open: freeing them from a static destructor would run after OpenSSL's own
// exit clean-up and crash the exiting process.
template <typename T>
T& processLifetime() {
  return *new T();
}

// Sets the calling thread's last error and returns FALSE, so failure paths
// read `return fail(NTE_BAD_KEY);`.
BOOL fail(DWORD code);
void setError(DWORD code);
BOOL ok();

// Writes `need` bytes from `src` into the caller's buffer following the
// size-query protocol: a null buffer only reports the size, a short buffer
// fails with ERROR_MORE_DATA and reports the size.
BOOL putOut(void* buf, DWORD* len, const void* src, size_t need);

// Text conversions (locale-independent).
std::string toUtf8(const std::wstring& w);
std::string toUtf8(const wchar_t* w);
std::wstring fromUtf8(const std::string& s, bool* valid = nullptr);
std::string toCp1251(const std::wstring& w, bool* lossless = nullptr);
std::wstring fromCp1251(const std::string& s);
std::string upper(std::string s);
std::wstring lowerW(std::wstring s);
std::string hex(const uint8_t* p, size_t n, bool upperCase = false);

// Persistence.
std::string homeDir();
bool makeDirs(const std::string& path);
bool readFile(const std::string& path, Bytes& out);
bool writeFileAtomic(const std::string& path, const Bytes& data);
std::vector<std::string> listDir(const std::string& path);
bool removeTree(const std::string& path);

// Change detection for a folder whose files are only ever replaced by a
// rename, created or removed: each of these sets the folder's time stamps.
// A stamp taken while those were recent is never trusted, since a file
// system's clock is coarse and a change within the same tick keeps them.
struct FolderStamp {
  bool trusted = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
};
FolderStamp stampFolder(const std::string& path);
// True only for a trusted stamp that the folder still has (one stat call).
bool unchangedFolder(const std::string& path, const FolderStamp& stamp);

// The GOST engine, loaded once for the process (shared with the other stand-ins).
ENGINE* gostEngine();
const EVP_MD* digestForAlg(ALG_ID alg);
Bytes sha1(const uint8_t* p, size_t n);

// Times.
uint64_t nowFileTime();
bool fileTimeFromAsn1(uint8_t tag, const uint8_t* p, size_t n, FILETIME& out);
FILETIME toFileTime(uint64_t v);
uint64_t fromFileTime(const FILETIME& f);

// ---- DER toolkit ----
struct Tlv {
  uint8_t tag = 0;
  const uint8_t* start = nullptr;  // first byte of the tag
  size_t hdr = 0;
  size_t len = 0;
  const uint8_t* content() const { return start + hdr; }
  size_t total() const { return hdr + len; }
};
bool readTlv(const uint8_t* p, size_t n, Tlv& out);
bool children(const Tlv& t, std::vector<Tlv>& out);
Bytes der(uint8_t tag, const Bytes& content);
Bytes der(uint8_t tag, const uint8_t* p, size_t n);
Bytes cat(std::initializer_list<Bytes> parts);
bool oidToText(const uint8_t* p, size_t n, std::string& out);
bool oidFromText(const std::string& text, Bytes& out);
Bytes derOid(const std::string& text);  // empty on a malformed OID
Bytes derInteger(int64_t v);
Bytes derTime(uint64_t fileTime);      // UTCTime 1950-2049, GeneralizedTime otherwise

// Keeps the memory that decoded structures point into.
class Arena {
 public:
  char* str(const std::string& s);
  wchar_t* wstr(const std::wstring& s);
  uint8_t* bytes(const uint8_t* p, size_t n);
  template <typename T>
  T* array(size_t n) {
    blocks_.emplace_back(sizeof(T) * (n ? n : 1), 0);
    return reinterpret_cast<T*>(blocks_.back().data());
  }

 private:
  std::deque<std::vector<uint8_t>> blocks_;
};

}  // namespace softcsp
