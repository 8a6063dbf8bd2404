#pragma once

#include "player/shared/byte_array.h"
#include "player/shared/string.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The platform's variant record and memory manager (include/addin); the bridge below
// is implemented by the add-in framework, which links the add-in interface.
struct _tVariant;
class IMemoryManager;

namespace player::shared {

// Type word: category << 8 | subtype. Categories: 0x1 integer (booleans included),
// 0x2 floating point, 0x4 text, 0x8 bytes.
enum VariantType : uint32_t {
    TypeInvalid = 0x000,
    TypeBool = 0x101,
    TypeChar = 0x102,
    TypeInt8 = 0x103,
    TypeInt16 = 0x104,
    TypeInt16b = 0x105,
    TypeInt32 = 0x106,
    TypeInt32b = 0x107,
    TypeLong = 0x108,
    TypeLongb = 0x109,
    TypeInt64 = 0x10a,
    TypeInt64b = 0x10b,
    TypeUInt8 = 0x10c,
    TypeUInt16 = 0x10d,
    TypeUInt32 = 0x10e,
    TypeUInt64 = 0x10f,
    TypeFloat = 0x201,
    TypeDouble = 0x202,
    TypeNarrowText = 0x401,
    TypeWideText = 0x402,
    TypeStringText = 0x403,
    TypeBytesEmpty = 0x800,
    TypeBytes = 0x801,
};

struct VariantPrivate {
    uint32_t type = TypeInvalid;
    unsigned char value[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    ByteArray bytes;
    String text;
};

// Immutable tagged value; copies share one private. Conversions never throw:
// getters take an optional success flag.
class Variant {
public:
    Variant();
    Variant(bool v);
    Variant(char v);
    Variant(short v);              // 0x104
    Variant(int v);                // 0x106
    Variant(long v);               // 0x108
    Variant(long long v);          // 0x10a
    Variant(unsigned char v);      // 0x10c
    Variant(unsigned short v);     // 0x10d
    Variant(unsigned int v);       // 0x10e
    Variant(unsigned long v);      // 0x10f
    Variant(float v);
    Variant(double v);
    Variant(const std::string& utf8);
    Variant(const char* utf8);
    Variant(const std::wstring& text);
    Variant(const wchar_t* text);
    Variant(const String& text);
    Variant(const ByteArray& bytes);
    Variant(const void* data, size_t size);
    // A UTF-16 literal would otherwise silently become a boolean.
    Variant(const char16_t*) = delete;

    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    uint32_t type() const;
    bool isValid() const;

    bool toBool(bool* ok = nullptr) const;
    int8_t toInt8(bool* ok = nullptr) const;
    int16_t toInt16(bool* ok = nullptr) const;
    int32_t toInt32(bool* ok = nullptr) const;
    uint32_t toUInt32(bool* ok = nullptr) const;
    int64_t toInt64(bool* ok = nullptr) const;
    uint64_t toUInt64(bool* ok = nullptr) const;
    float toFloat(bool* ok = nullptr) const;
    double toDouble(bool* ok = nullptr) const;

    std::string toStdString() const;
    std::wstring toStdWString() const;
    String toString() const;
    ByteArray toByteArray() const;

    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const;

    // Writes the value into a platform variant, texts and bytes in blocks from the host's
    // memory manager. False for a null record, an empty value, a text or bytes without a
    // memory manager, or a block the host refused (the record is then VOID).
    static bool toTVariant(::_tVariant* out, const Variant& value, ::IMemoryManager* memory);
    // No value for a type code that has no Variant counterpart, or a text or byte record
    // whose pointer is null while its length is not 0.
    static std::optional<Variant> fromTVariant(const ::_tVariant& in);

private:
    explicit Variant(uint32_t type, const void* value, size_t width);

    std::shared_ptr<VariantPrivate> d_;
};

} // namespace player::shared
