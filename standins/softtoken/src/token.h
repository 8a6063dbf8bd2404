// The token model of the soft GOST token: slots, tokens persisted under
// $SOFTTOKEN_HOME, PINs, objects and sessions. Everything is guarded by the
// module lock that every entry point takes.
#pragma once

#include "gost.h"
#include "softtoken/softtoken.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace softtoken {

using Attrs = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

struct Object {
  Attrs attrs;
  bool onToken = false;
  bool isPrivate = false;
  std::string file;                    // token objects: file name in the token folder
  CK_SESSION_HANDLE session = 0;       // session objects: the owning session
};

constexpr unsigned kMaxPinTries = 10;
constexpr CK_ULONG kMinPinLen = 4;
constexpr CK_ULONG kMaxPinLen = 32;

struct Token {
  CK_SLOT_ID id = 0;
  std::string dir;
  bool initialized = false;
  std::string label;      // 32 bytes, blank padded
  std::string serial;     // 16 bytes
  Bytes soWrap, userWrap; // master key wrapped under each PIN
  unsigned soFails = 0, userFails = 0;
  unsigned nextFile = 1;
  Bytes master;           // while somebody is logged in
  long login = -1;        // CKU_SO, CKU_USER or -1
  std::map<CK_OBJECT_HANDLE, Object> objects;
  // A token object keeps its handle while the module stays initialised, also
  // when the token is read again or the user logs in anew.
  std::map<std::string, CK_OBJECT_HANDLE> fileHandles;

  bool userPinSet() const { return !userWrap.empty(); }
};

struct Session {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundPos = 0;
  // One operation of each kind at a time; data is gathered and handled at
  // the final call.
  struct Operation {
    bool active = false;
    CK_MECHANISM_TYPE mech = 0;
    CK_OBJECT_HANDLE key = 0;
    Bytes data;
  };
  Operation digest, sign, verify;
};

struct Module {
  std::recursive_mutex lock;
  bool initialized = false;
  std::map<CK_SLOT_ID, Token> tokens;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE nextSession = 1;
  CK_OBJECT_HANDLE nextObject = 1;
};

Module& module();

// ---- persistence (store.cpp) ----
std::string homeDir();
// Loads every configured slot's token (public objects only).
CK_RV loadTokens(Module& m);
// Reads one token again from its folder (its token objects get new handles).
CK_RV loadToken(Module& m, Token& t);
CK_RV saveToken(const Token& t);
CK_RV saveObject(Token& t, Object& o);
void removeObject(const Token& t, const Object& o);
// Loads the private objects once the master key is known.
CK_RV loadPrivateObjects(Module& m, Token& t);
void dropPrivateObjects(Token& t);
void wipeTokenObjects(Token& t);

// ---- PIN handling (store.cpp) ----
Bytes wrapMaster(const Bytes& master, const uint8_t* pin, size_t pinLen);
// False for a wrong PIN (the wrap's tag does not verify).
bool unwrapMaster(const Bytes& wrapped, const uint8_t* pin, size_t pinLen, Bytes& master);
Bytes randomBytes(size_t n);

// ---- attribute helpers ----
Bytes ulongBytes(CK_ULONG v);
Bytes boolBytes(bool v);
bool attrBool(const Attrs& a, CK_ATTRIBUTE_TYPE t, bool dflt);
CK_ULONG attrUlong(const Attrs& a, CK_ATTRIBUTE_TYPE t, CK_ULONG dflt);
Bytes attrBytes(const Attrs& a, CK_ATTRIBUTE_TYPE t);

// ---- lookups used by the vendor functions (module.cpp) ----
// The session and its token, checking the module and the handle.
CK_RV sessionToken(CK_SESSION_HANDLE h, Session*& s, Token*& t);
// A visible object of the session's token.
CK_RV findObject(Session& s, Token& t, CK_OBJECT_HANDLE h, Object*& o);
// The OpenSSL key of a GOST key object (private or public part).
CK_RV keyOf(const Object& o, bool wantPrivate, PkeyPtr& key, KeyParams* params = nullptr);

// Fault knobs and the call log.
bool faultSet(const char* name);
void traceCall(const char* name);

}  // namespace softtoken
