/*
 * Declares the shared id table and 23 language tables, each holding 65 UTF-8 texts in the same id
 * order, so a given index names the same text in every language and a language table is only
 * complete if all 65 slots follow kIds.
 */
#pragma once

// Internal: the static text tables, 65 UTF-8 texts per language in id order.
namespace core::texts {

extern const char* const kIds[65];
extern const char* const en[65];
extern const char* const ru[65];
extern const char* const ar[65];
extern const char* const az[65];
extern const char* const bg[65];
extern const char* const de[65];
extern const char* const el[65];
extern const char* const es[65];
extern const char* const fr[65];
extern const char* const hu[65];
extern const char* const hy[65];
extern const char* const it[65];
extern const char* const ka[65];
extern const char* const kk[65];
extern const char* const lt[65];
extern const char* const lv[65];
extern const char* const pl[65];
extern const char* const ro[65];
extern const char* const tk[65];
extern const char* const tr[65];
extern const char* const uk[65];
extern const char* const vi[65];
extern const char* const zh[65];

}  // namespace core::texts
