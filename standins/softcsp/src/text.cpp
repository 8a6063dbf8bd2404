// Last error, message texts, text conversions and time records.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace softcsp;

namespace {

// One row of the error-text table: a status code and the fixed English text FormatMessage returns
// for it.
struct Message {
  DWORD code;
  const char* text;
};

// Searched front to back by FormatMessage without stopping at the first hit, so if two rows ever
// carried the same code, the later row's text would be the one returned.
const Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported by this provider library."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed is too small."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {E_NOTIMPL, "Not implemented."},
    {E_INVALIDARG, "One or more arguments are invalid."},
    {E_ACCESSDENIED, "Access is denied."},
    {NTE_BAD_UID, "Bad UID."},
    {NTE_BAD_HASH, "Bad hash."},
    {NTE_BAD_KEY, "Bad key."},
    {NTE_BAD_LEN, "Bad length."},
    {NTE_BAD_DATA, "Bad data."},
    {NTE_BAD_SIGNATURE, "Invalid signature."},
    {NTE_BAD_ALGID, "Invalid algorithm specified."},
    {NTE_BAD_FLAGS, "Invalid flags specified."},
    {NTE_BAD_TYPE, "Invalid type specified."},
    {NTE_BAD_HASH_STATE, "Hash not valid for use in specified state."},
    {NTE_NO_KEY, "Key does not exist."},
    {NTE_EXISTS, "Object already exists."},
    {NTE_PERM, "Access denied."},
    {NTE_BAD_PUBLIC_KEY, "Provider's public key is invalid."},
    {NTE_BAD_KEYSET, "Keyset does not exist."},
    {NTE_PROV_TYPE_NOT_DEF, "Provider type not defined."},
    {NTE_KEYSET_NOT_DEF, "The keyset is not defined."},
    {NTE_PROV_TYPE_NO_MATCH, "Provider type does not match registered value."},
    {NTE_BAD_KEYSET_PARAM, "The keyset parameter is invalid."},
    {NTE_FAIL, "An internal error occurred."},
    {NTE_SILENT_CONTEXT, "Provider could not perform the action since the context was acquired as silent."},
    {CRYPT_E_UNKNOWN_ALGO, "Unknown cryptographic algorithm."},
    {CRYPT_E_NOT_FOUND, "Cannot find object or property."},
    {CRYPT_E_EXISTS, "The object or property already exists."},
    {CRYPT_E_SELF_SIGNED, "The specified certificate is self signed."},
    {CRYPT_E_NO_MATCH, "Cannot find the requested object."},
    {CRYPT_E_NO_KEY_PROPERTY, "The certificate does not have a property that references a private key."},
    {CRYPT_E_FILE_ERROR, "An error occurred while reading or writing to a file."},
    {CRYPT_E_ASN1_ERROR, "ASN1 bad tag value met."},
    {CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met."},
    {CRYPT_E_BAD_ENCODE, "An error occurred during encode or decode operation."},
    {CRYPT_E_INVALID_X500_STRING, "The string contains an invalid X500 name attribute key, oid, value or delimiter."},
    {CRYPT_E_NO_REVOCATION_CHECK, "The revocation function was unable to check revocation for the certificate."},
    {SCARD_W_WRONG_CHV, "The card cannot be accessed because the wrong PIN was presented."},
    {SCARD_W_CHV_BLOCKED, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {SCARD_W_CANCELLED_BY_USER, "The action was cancelled by the user."},
    {SCARD_E_NO_SUCH_CERTIFICATE, "The requested certificate does not exist."},
};

// CP_ACP and CP_OEMCP are converted exactly like CP_UTF8, so the ANSI and OEM pages here are
// UTF-8; code page 1251 is the only other page the two converters below accept.
bool isUtf8Page(DWORD cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

}  // namespace

extern "C" {

// Returns the code most recently stored through setError, which SetLastError and the failure paths
// in this file use.
DWORD GetLastError(void) { return lastError(); }

void SetLastError(DWORD code) { setError(code); }

// Serves only FORMAT_MESSAGE_FROM_SYSTEM lookups; source, language and inserts have no effect. The
// result is the table text or a generated "Unknown error" line, always followed by a newline, and
// the returned count leaves out the terminating NUL.
DWORD FormatMessage(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                    LPSTR lpBuffer, DWORD nSize, void* Arguments) {
  (void)lpSource;
  (void)dwLanguageId;
  (void)Arguments;
  // Also fails in allocate mode when lpBuffer is null, because that pointer is where the allocated
  // block's address is stored.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer) {
    setError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  for (const auto& m : kMessages)
    if (m.code == dwMessageId) text = m.text;
  // A code with no row gets generated text: 0x1234 becomes "Unknown error 0x00001234." before the
  // newline is added.
  if (text.empty()) {
    char buf[64];
    snprintf(buf, sizeof buf, "Unknown error 0x%08X.", dwMessageId);
    text = buf;
  }
  // The newline is part of the returned length: "Access is denied." has 17 characters, so the call
  // returns 18.
  text += "\n";
  // In allocate mode lpBuffer is really a char** and nSize is ignored; the block comes from
  // malloc, so the caller must release it with LocalFree, which calls free.
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    char* mem = static_cast<char*>(malloc(text.size() + 1));
    if (!mem) {
      setError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    memcpy(mem, text.c_str(), text.size() + 1);
    *reinterpret_cast<char**>(lpBuffer) = mem;
    return static_cast<DWORD>(text.size());
  }
  // The caller's buffer must hold the text and its NUL: "Access is denied.\n" needs nSize of at
  // least 19. A shorter buffer fails and receives nothing.
  if (nSize < text.size() + 1) {
    setError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(lpBuffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// Counterpart of FormatMessage's allocate mode: releases the block with free and always returns
// null, the value callers take as success.
HLOCAL LocalFree(HLOCAL hMem) {
  free(hMem);
  return nullptr;
}

// Converts UTF-8 (under any of the three page ids isUtf8Page accepts) or code page 1251 to
// wchar_t; dwFlags has no effect. Counts are in wide characters, and a terminator is counted only
// when the input length was negative.
int MultiByteToWideChar(DWORD CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  (void)dwFlags;
  // A zero input length is an error rather than an empty result, and a negative output size is
  // rejected.
  if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0) {
    setError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative cbMultiByte means the input ends at its first NUL; that NUL is appended back after
  // conversion, so "abc" with -1 yields 4.
  bool withNul = cbMultiByte < 0;
  std::string s = withNul ? std::string(lpMultiByteStr)
                          : std::string(lpMultiByteStr, static_cast<size_t>(cbMultiByte));
  std::wstring w;
  if (isUtf8Page(CodePage))
    w = fromUtf8(s);
  else if (CodePage == 1251)
    w = fromCp1251(s);
  else {
    setError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (withNul) w.push_back(0);
  // Output size 0 is a size query: the needed count is returned and lpWideCharStr is never
  // touched, so it may be null.
  if (cchWideChar == 0) return static_cast<int>(w.size());
  // A buffer that is too small fails with ERROR_INSUFFICIENT_BUFFER and gets no partial output.
  if (static_cast<size_t>(cchWideChar) < w.size()) {
    setError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(lpWideCharStr, w.data(), w.size() * sizeof(wchar_t));
  return static_cast<int>(w.size());
}

// Mirror of MultiByteToWideChar, with the same size-query, terminator and code-page rules.
// lpDefaultChar is ignored, so unmappable characters become whatever toCp1251 substitutes.
int WideCharToMultiByte(DWORD CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
  (void)dwFlags;
  (void)lpDefaultChar;
  if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0) {
    setError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool withNul = cchWideChar < 0;
  std::wstring w = withNul ? std::wstring(lpWideCharStr)
                           : std::wstring(lpWideCharStr, static_cast<size_t>(cchWideChar));
  std::string s;
  // Only the 1251 path can report loss; the UTF-8 path leaves this true, so lpUsedDefaultChar
  // reads FALSE for it.
  bool lossless = true;
  if (isUtf8Page(CodePage))
    s = toUtf8(w);
  else if (CodePage == 1251)
    s = toCp1251(w, &lossless);
  else {
    setError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Written before the size checks, so a size query, or a call that fails for a short buffer,
  // still reports whether replacement happened.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = lossless ? FALSE : TRUE;
  if (withNul) s.push_back(0);
  if (cbMultiByte == 0) return static_cast<int>(s.size());
  if (static_cast<size_t>(cbMultiByte) < s.size()) {
    setError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(lpMultiByteStr, s.data(), s.size());
  return static_cast<int>(s.size());
}

// Breaks the FILETIME value from nowFileTime into calendar fields; a null pointer returns silently
// without recording an error.
void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  FILETIME ft = toFileTime(nowFileTime());
  FileTimeToSystemTime(&ft, lpSystemTime);
}

// Checks every field except wDayOfWeek, which is ignored, then counts days since 1601-01-01 and
// scales the result to 100-nanosecond ticks.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft) return fail(ERROR_INVALID_PARAMETER);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int y = st->wYear, m = st->wMonth, d = st->wDay;
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Years 1601 to 30827 only. February 29 is accepted only in leap years, and a second value of 60
  // is rejected.
  if (y < 1601 || y > 30827 || m < 1 || m > 12 || d < 1 ||
      d > kDays[m - 1] + (m == 2 && leap ? 1 : 0) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999)
    return fail(ERROR_INVALID_PARAMETER);
  // Days from 1601-01-01.
  int64_t yy = y - (m <= 2);
  // Years are counted from March, so February, the only month whose length varies, falls last.
  // January and February count with the previous year (yy). Since yy is at least 1600, every
  // division here sees a non-negative value.
  int64_t era = yy / 400;
  int64_t yoe = yy - era * 400;
  // Day counted from 1 March. The month index is m-3 for March to December and m+9 for January and
  // February, and (153*index+2)/5 sums the lengths of the months before it. For 1 January the
  // index is 10, so the day count is 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Day within the 400-year era of 146097 days: one extra day for each fourth year, minus one for
  // each century year.
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t daysFrom1970 = era * 146097 + doe - 719468;
  // Trace for 1601-01-01: yy 1600, era 4, yoe 0, doy 306, doe 306, so daysFrom1970 is 584388 + 306
  // - 719468 = -134774 and days is 0. For 1970-01-01, daysFrom1970 comes out as 0.
  int64_t days = daysFrom1970 + 134774;
  int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
  // 10,000,000 ticks per second and 10,000 per millisecond.
  uint64_t v = static_cast<uint64_t>(secs) * 10000000ull + st->wMilliseconds * 10000ull;
  *ft = toFileTime(v);
  return TRUE;
}

// Inverse of SystemTimeToFileTime. Ticks are split into seconds and milliseconds, then days are
// mapped back to a year, month and day through the same March-based era count.
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return fail(ERROR_INVALID_PARAMETER);
  uint64_t v = fromFileTime(*ft);
  // Values with the top bit set are refused so that the second count fits in int64_t.
  if (v >> 63) return fail(ERROR_INVALID_PARAMETER);
  int64_t secs = static_cast<int64_t>(v / 10000000ull);
  int ms = static_cast<int>((v / 10000ull) % 1000);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Moves to the March-based day count used above; it is positive for every accepted value (584694
  // for tick 0).
  int64_t z = days - 134774 + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // Year of the era, with leap days removed from the count before dividing by 365.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Trace for tick 0: z 584694, era 4, doe 306, yoe 0, doy 306, mp 10, d 1, m 1, so wYear is 1600
  // + 1 = 1601, January 1.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year after the March-based year y.
  st->wYear = static_cast<WORD>(y + (m <= 2));
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // wDayOfWeek counts Sunday as 0, so day 0 gives 1 and day 6 gives 0.
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(rem / 3600);
  st->wMinute = static_cast<WORD>((rem / 60) % 60);
  st->wSecond = static_cast<WORD>(rem % 60);
  st->wMilliseconds = static_cast<WORD>(ms);
  return TRUE;
}

}  // extern "C"
