#pragma once
// Conversions from the host's variant records to the component's values,
// and the writers of results into host-allocated blocks. A refused type code
// throws std::invalid_argument("Invalid variant cast type").

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "addin/types.h"

class IMemoryManager;

// Truncation toward zero; values beyond the target's range (and NaN, as 0)
// are clamped rather than left undefined.
template <typename Int>
Int TruncateClamped(double d) {
    if (d != d) return 0;
    if (d <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (d >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

int32_t VariantToInt(const _tVariant* v);
uint64_t VariantToLong(const _tVariant* v);
bool VariantToBool(const _tVariant* v);
std::vector<uint8_t> VariantToBytes(const _tVariant* v);
std::u16string VariantToU16String(const _tVariant* v);
// The same text without copying the host's UTF-16 block: a view of it, or of
// `storage` when the text had to be converted. Valid while both live.
std::u16string_view VariantToU16View(const _tVariant* v, std::u16string& storage);
std::string VariantToUtf8(const _tVariant* v);
std::wstring VariantToWString(const _tVariant* v);

bool SetWStringResult(_tVariant* v, const std::u16string& text, IMemoryManager* memory);
bool SetUtf8Result(_tVariant* v, const std::string& text, IMemoryManager* memory);
bool SetBoolResult(_tVariant* v, bool value);
bool SetScalarResult(_tVariant* v, uint64_t value, uint16_t type);
bool SetBlobResult(_tVariant* v, const uint8_t* data, uint32_t size, IMemoryManager* memory);

// Parameter checks whose refusal names the parameter: TollundAddInException
// with code index + 2.
void GetBoolParam(const _tVariant* params, long index, bool& out);
void GetIntParam(const _tVariant* params, long index, int32_t& out);

std::u16string DescribeOperatingSystem();

// Strict UTF conversions: invalid input throws std::runtime_error (never
// std::invalid_argument, which means a refused type).
std::u16string Utf8ToU16(const std::string& utf8);
std::string U16ToUtf8(const std::u16string& text);
std::u16string WideToU16(const std::wstring& text);
