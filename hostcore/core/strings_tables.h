#pragma once

// Internal: the static text tables, 64 UTF-8 texts per language in id order.
namespace core::texts {

extern const char* const kIds[64];
extern const char* const en[64];
extern const char* const ru[64];
extern const char* const ar[64];
extern const char* const az[64];
extern const char* const bg[64];
extern const char* const de[64];
extern const char* const el[64];
extern const char* const es[64];
extern const char* const fr[64];
extern const char* const hu[64];
extern const char* const hy[64];
extern const char* const it[64];
extern const char* const ka[64];
extern const char* const kk[64];
extern const char* const lt[64];
extern const char* const lv[64];
extern const char* const pl[64];
extern const char* const ro[64];
extern const char* const tk[64];
extern const char* const tr[64];
extern const char* const uk[64];
extern const char* const vi[64];
extern const char* const zh[64];

}  // namespace core::texts
