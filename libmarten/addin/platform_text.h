#pragma once
// Helpers for 16-bit platform text and the platform's variant record, narrow
// trimming and lower-casing, and the escaping of non-graphic characters.
// "Widened": each 16-bit unit becomes one wchar_t of the same value;
// "truncated": each wchar_t keeps its low 16 bits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "addin/types.h"
#include "player/shared/byte_array.h"

class IMemoryManager;

size_t Utf16UnitsLength(const char16_t* units);
// count 0: the text's length + 1. A null *target gets a new array (delete[]).
uint32_t WideToUtf16Units(char16_t** target, const wchar_t* text, uint32_t count);
uint32_t Utf16UnitsToWide(wchar_t** target, const char16_t* units, uint32_t count);
std::wstring WideFromUtf16Units(const char16_t* units, uint32_t count);
std::wstring WideFromVariantText(const _tVariant* v);
std::wstring Utf16ToWideUnits(const std::u16string& text);
std::u16string WideToUtf16Truncating(const std::wstring& text);
std::string Utf16ToUtf8SkipInvalid(const std::u16string& text);
std::u16string Utf8ToUtf16SkipInvalid(const std::string& text);
char16_t* AllocUtf16Copy(IMemoryManager* manager, const wchar_t* text, uint32_t* length);

bool VariantToInt32(const _tVariant* v, int32_t& out);
int32_t VariantCastInt(const _tVariant* v);
bool VariantToUInt64(const _tVariant* v, uint64_t& out);
std::string VariantCastNarrow(const _tVariant* v);
bool VariantCastBool(const _tVariant* v);
std::wstring VariantCastWide(const _tVariant* v);
std::u16string VariantCastUtf16(const _tVariant* v);
std::wstring VariantWideOrEmpty(const _tVariant* v);
std::u16string VariantUtf16OrEmpty(const _tVariant* v);
player::shared::ByteArray VariantBytesOrEmpty(const _tVariant* v);

bool SetVariantVoid(_tVariant* v);
bool SetVariantRef(_tVariant* v);
bool SetVariantBool(_tVariant* v, bool value);
bool SetVariantPointer(_tVariant* v, void* pointer, uint16_t code);
bool SetVariantUtf16(_tVariant* v, const std::u16string& text, IMemoryManager* manager);
bool SetVariantWide(_tVariant* v, const std::wstring& text, IMemoryManager* manager);
bool SetVariantBlob(_tVariant* v, const void* data, uint32_t n, IMemoryManager* manager);

std::string TrimNarrow(std::string& text);
std::string TrimNarrowCopy(const std::string& text);
std::wstring TrimWideCopy(const std::wstring& text);
std::string ToLowerNarrowCopy(const std::string& text);
std::wstring ToLowerWideCopy(const std::wstring& text);
bool AlwaysTrue();

std::wstring KeepGraphicWide(const wchar_t* chars, int count);
std::wstring KeepGraphicWide(const std::wstring& text);
std::string EscapeNonGraphic(const char* bytes, int count);
std::string EscapeNonGraphic(const std::string& bytes);
std::wstring EscapeNonGraphicWide(const std::wstring& text);
std::wstring EscapeNonGraphicWide(const wchar_t* chars, int count);
// Empty text on a format error.
std::wstring UnescapeNonGraphic(const std::wstring& text);
int UnescapeNonGraphicInto(const std::wstring& text, wchar_t* out, int capacity);
