// Thin module over Debian's softhsm2: every standard entry point forwards to
// softhsm2's function list, and the three vendor entry points the token layer
// requires are present and answer CKR_FUNCTION_NOT_SUPPORTED. The library is
// taken from SOFTHSM_SHIM_LIBRARY (default /usr/lib/softhsm/libsofthsm2.so).
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <type_traits>

namespace {

// Only a regular file (after links are followed) owned by root or the
// running user and writable by no one else is loaded; the resolved path is
// what gets opened.
std::string trustworthy(const char* path) {
  struct stat st;
  if (!path || path[0] != '/') return std::string();
  char* real = realpath(path, nullptr);
  if (!real) return std::string();
  std::string resolved(real);
  free(real);
  if (lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)))
    return std::string();
  return resolved;
}

CK_FUNCTION_LIST* target() {
  static CK_FUNCTION_LIST* list = [] {
    const char* path = getenv("SOFTHSM_SHIM_LIBRARY");
    if (!path || !*path) path = "/usr/lib/softhsm/libsofthsm2.so";
    CK_FUNCTION_LIST* l = nullptr;
    std::string file = trustworthy(path);
    if (file.empty()) return l;
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return l;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    if (!get || get(&l) != CKR_OK) l = nullptr;
    return l;
  }();
  return list;
}

template <typename F>
struct Forward;

template <typename... A>
struct Forward<CK_RV (*)(A...)> {
  template <CK_RV (*CK_FUNCTION_LIST::*Member)(A...)>
  static CK_RV call(A... args) {
    CK_FUNCTION_LIST* l = target();
    if (!l) return CKR_GENERAL_ERROR;
    return (l->*Member)(args...);
  }
};

}  // namespace

#define SHIM_FORWARD(name)                                                                        \
  extern "C" __attribute__((visibility("hidden"))) CK_##name shim_resolve_##name() {              \
    return &Forward<CK_##name>::call<&CK_FUNCTION_LIST::name>;                                    \
  }                                                                                               \
  extern "C" __attribute__((visibility("default"))) std::remove_pointer_t<CK_##name> name         \
      __attribute__((ifunc("shim_resolve_" #name)));

#define SOFTTOKEN_DECLARE(name, args) SHIM_FORWARD(name)
#include "../src/functions.inc"
#undef SOFTTOKEN_DECLARE

extern "C" {

__attribute__((visibility("default"))) CK_RV C_EX_CreateCSR(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR*,
                                                            CK_ULONG, CK_BYTE_PTR*, CK_ULONG_PTR,
                                                            CK_OBJECT_HANDLE, CK_CHAR_PTR*, CK_ULONG,
                                                            CK_CHAR_PTR*, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

__attribute__((visibility("default"))) CK_RV C_EX_PKCS7Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                                                            CK_OBJECT_HANDLE, CK_BYTE_PTR*, CK_ULONG_PTR,
                                                            CK_OBJECT_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG,
                                                            CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

__attribute__((visibility("default"))) CK_RV C_EX_FreeBuffer(CK_BYTE_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // extern "C"
