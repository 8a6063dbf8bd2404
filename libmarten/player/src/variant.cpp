/*
 * Implements Variant, a tagged value held through a shared VariantPrivate: a type word, raw bytes
 * for scalars, a String for text and a ByteArray for bytes. Constructors set the type word and
 * fill one of these. Each to* conversion dispatches on the word through the anonymous-namespace
 * helpers (integer range, floating category, text, bytes) and reports through an optional ok flag.
 * Copies share the private data, while moves hand it over and give the source a fresh default one,
 * so d_ is never null. Equality compares payloads when the type words match and string forms
 * otherwise.
 */
#include "player/shared/variant.h"

#include "utf.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <sstream>

namespace player::shared {

namespace {

// The bits above the low byte give the category, and the conversions treat category 0x2 as the
// floating words read through floating().
uint32_t category(uint32_t type)
{
    return type >> 8;
}

// Bytes of the value field that each scalar word carries in toByteArray.
size_t scalarWidth(uint32_t type)
{
    switch (type) {
    case TypeBool: case TypeChar: case TypeInt8: case TypeUInt8:
        return 1;
    case TypeInt16: case TypeInt16b: case TypeUInt16:
        return 2;
    case TypeInt32: case TypeInt32b: case TypeUInt32: case TypeLong: case TypeLongb: case TypeFloat:
        return 4;
    case TypeInt64: case TypeInt64b: case TypeUInt64: case TypeDouble:
        return 8;
    default:
        return 0;
    }
}

// Integer words are taken as the contiguous range TypeBool..TypeUInt64, so any integer word must
// be numbered inside it.
bool isIntegerWord(uint32_t type)
{
    return type >= TypeBool && type <= TypeUInt64;
}

bool isTextWord(uint32_t type)
{
    return type == TypeNarrowText || type == TypeWideText || type == TypeStringText;
}

bool isBytesWord(uint32_t type)
{
    return type == TypeBytesEmpty || type == TypeBytes;
}

// Lets every conversion take a null ok pointer.
void setOk(bool* ok, bool v)
{
    if (ok)
        *ok = v;
}

// Float-to-integer conversions toward zero that saturate instead of overflowing;
// NaN gives 0.
template <class I>
I toIntegerSaturated(double v)
{
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // max() as a double may round up past max(); compare against it with >=.
    if (v >= static_cast<double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    // Inside the range the cast truncates toward zero: -2.7 gives -2. For int32_t, 3e10 has
    // already saturated to 2147483647 above.
    return static_cast<I>(v);
}

uint64_t toUInt64Saturated(double v)
{
    // NaN and values in (-1, 0] give 0. Values at -1 or below pass through int64_t saturation and
    // the cast, so -1.0 gives 0xFFFFFFFFFFFFFFFF.
    if (std::isnan(v) || v <= 0)
        return v <= -1 ? static_cast<uint64_t>(toIntegerSaturated<int64_t>(v)) : 0;
    const double two63 = 9223372036854775808.0;
    if (v >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    // Doubles in [2^63, 2^64) do not fit int64_t, so 2^63 is taken off before the cast and put
    // back as the top bit: 2^63 + 2048 gives 2048 | 1 << 63.
    if (v >= two63)
        return static_cast<uint64_t>(static_cast<int64_t>(v - two63)) | (uint64_t(1) << 63);
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

float narrow(double d)
{
    if (std::isnan(d))
        return std::numeric_limits<float>::quiet_NaN();
    // Values beyond the float range become a signed infinity instead of going through an
    // out-of-range float conversion.
    if (d > FLT_MAX)
        return std::numeric_limits<float>::infinity();
    if (d < -FLT_MAX)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

std::string printDouble(double v)
{
    // Default stream formatting keeps six significant digits, so 0.1234567 prints as 0.123457.
    std::ostringstream s;
    s << v;
    return s.str();
}

std::wstring printDoubleWide(double v)
{
    std::wostringstream s;
    s << v;
    return s.str();
}

} // namespace

Variant::Variant() : d_(std::make_shared<VariantPrivate>()) {}

// The scalar constructors below funnel through here, each passing the byte width it copies into
// the value field.
Variant::Variant(uint32_t type, const void* value, size_t width) : d_(std::make_shared<VariantPrivate>())
{
    d_->type = type;
    std::memcpy(d_->value, value, width);
}

// The bool is kept as 0 or 1 in the first value byte, which toStdString and toStdWString read
// directly.
Variant::Variant(bool v) : Variant()
{
    d_->type = TypeBool;
    d_->value[0] = v ? 1 : 0;
}

Variant::Variant(char v) : Variant(TypeChar, &v, 1) {}
Variant::Variant(short v) : Variant(TypeInt16, &v, 2) {}
Variant::Variant(int v) : Variant(TypeInt32, &v, 4) {}
Variant::Variant(long v) : Variant(TypeLong, &v, 8) {}
Variant::Variant(long long v) : Variant(TypeInt64, &v, 8) {}
Variant::Variant(unsigned char v) : Variant(TypeUInt8, &v, 1) {}
Variant::Variant(unsigned short v) : Variant(TypeUInt16, &v, 2) {}
Variant::Variant(unsigned int v) : Variant(TypeUInt32, &v, 4) {}
Variant::Variant(unsigned long v) : Variant(TypeUInt64, &v, 8) {}
Variant::Variant(float v) : Variant(TypeFloat, &v, 4) {}
Variant::Variant(double v) : Variant(TypeDouble, &v, 8) {}

// Narrow text is tagged TypeNarrowText, which toByteArray returns as UTF-8 bytes. Wide and String
// text instead come out as 4-byte units.
Variant::Variant(const std::string& utf8) : Variant()
{
    d_->type = TypeNarrowText;
    d_->text = String(utf8);
}

Variant::Variant(const char* utf8) : Variant()
{
    d_->type = TypeNarrowText;
    d_->text = String(utf8);
}

Variant::Variant(const std::wstring& text) : Variant()
{
    d_->type = TypeWideText;
    d_->text = String(text);
}

Variant::Variant(const wchar_t* text) : Variant()
{
    d_->type = TypeWideText;
    d_->text = String(text);
}

Variant::Variant(const String& text) : Variant()
{
    d_->type = TypeStringText;
    d_->text = text;
}

Variant::Variant(const ByteArray& bytes) : Variant()
{
    d_->type = TypeBytes;
    d_->bytes = bytes;
}

Variant::Variant(const void* data, size_t size) : Variant()
{
    d_->type = TypeBytes;
    d_->bytes = ByteArray(data, size);
}

Variant::Variant(const Variant& other) = default;

// The moved-from Variant receives a fresh default VariantPrivate rather than a null pointer, so
// every member stays callable on it.
Variant::Variant(Variant&& other) noexcept : d_(std::move(other.d_))
{
    other.d_ = std::make_shared<VariantPrivate>();
}

Variant& Variant::operator=(const Variant& other) = default;

Variant& Variant::operator=(Variant&& other) noexcept
{
    // Without this check a self-move would move d_ onto itself and then replace it with an empty
    // VariantPrivate, losing the value.
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_ = std::make_shared<VariantPrivate>();
    }
    return *this;
}

Variant::~Variant() = default;

uint32_t Variant::type() const
{
    return d_->type;
}

bool Variant::isValid() const
{
    return d_->type != TypeInvalid;
}

namespace {

// Reads all 8 value bytes as one word; each integer conversion masks or casts it down to its own
// width.
uint64_t raw(const VariantPrivate& d)
{
    uint64_t v;
    std::memcpy(&v, d.value, 8);
    return v;
}

// TypeFloat keeps a 4-byte float, and every other word is read as an 8-byte double.
double floating(const VariantPrivate& d)
{
    if (d.type == TypeFloat) {
        float f;
        std::memcpy(&f, d.value, 4);
        return f;
    }
    double v;
    std::memcpy(&v, d.value, 8);
    return v;
}

// strtol in base 10 stops at the first non-digit and gives 0 when no digits lead, so "12abc" gives
// 12 and "abc" gives 0. Only the low 32 bits of its result are kept.
int32_t textToInt32(const String& text)
{
    std::string s = text.toUtf8();
    long v = std::strtol(s.c_str(), nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

double textToDouble(const String& text)
{
    std::string s = text.toUtf8();
    return std::strtod(s.c_str(), nullptr);
}

} // namespace

// Integers are true when nonzero and floating values only when above zero, so -1.5 is false. Text
// matches "true" or "false" case-insensitively and is otherwise parsed as an integer, so "2" is
// true and "-3" false. Bytes and other words report ok false.
bool Variant::toBool(bool* ok) const
{
    const VariantPrivate& d = *d_;
    uint32_t c = category(d.type);
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        return raw(d) != 0;
    }
    if (c == 0x2) {
        setOk(ok, true);
        return d.type == TypeFloat ? static_cast<float>(floating(d)) > 0.0f : floating(d) > 0.0;
    }
    if (isTextWord(d.type)) {
        setOk(ok, true);
        String lower = d.text.toLower();
        if (lower == String("true"))
            return true;
        if (lower == String("false"))
            return false;
        return textToInt32(d.text) > 0;
    }
    setOk(ok, false);
    return false;
}

// Only integer words convert, and they keep the low byte: 300 gives 44.
int8_t Variant::toInt8(bool* ok) const
{
    if (isIntegerWord(d_->type)) {
        setOk(ok, true);
        return static_cast<int8_t>(static_cast<uint8_t>(raw(*d_) & 0xFF));
    }
    setOk(ok, false);
    return 0;
}

int16_t Variant::toInt16(bool* ok) const
{
    const VariantPrivate& d = *d_;
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        // Keeps the low 16 bits, so 70000 gives 4464.
        return static_cast<int16_t>(static_cast<uint16_t>(raw(d) & 0xFFFF));
    }
    setOk(ok, false);
    if (category(d.type) == 0x2)
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(toIntegerSaturated<int32_t>(floating(d)))));
    if (isTextWord(d.type))
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(textToInt32(d.text))));
    return 0;
}

int32_t Variant::toInt32(bool* ok) const
{
    const VariantPrivate& d = *d_;
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        return static_cast<int32_t>(static_cast<uint32_t>(raw(d)));
    }
    if (category(d.type) == 0x2) {
        setOk(ok, true);
        return toIntegerSaturated<int32_t>(floating(d));
    }
    if (isTextWord(d.type)) {
        setOk(ok, true);
        return textToInt32(d.text);
    }
    setOk(ok, false);
    return 0;
}

uint32_t Variant::toUInt32(bool* ok) const
{
    const VariantPrivate& d = *d_;
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        return static_cast<uint32_t>(raw(d));
    }
    if (category(d.type) == 0x2) {
        setOk(ok, true);
        // Floating values saturate as int64_t and keep the low 32 bits, so -1.0 gives 4294967295.
        return static_cast<uint32_t>(static_cast<uint64_t>(toIntegerSaturated<int64_t>(floating(d))));
    }
    setOk(ok, false);
    if (isTextWord(d.type))
        return static_cast<uint32_t>(textToInt32(d.text));
    return 0;
}

int64_t Variant::toInt64(bool* ok) const
{
    const VariantPrivate& d = *d_;
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        return static_cast<int64_t>(raw(d));
    }
    setOk(ok, false);
    if (category(d.type) == 0x2)
        return toIntegerSaturated<int64_t>(floating(d));
    if (isTextWord(d.type))
        return textToInt32(d.text);
    return 0;
}

uint64_t Variant::toUInt64(bool* ok) const
{
    const VariantPrivate& d = *d_;
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        return raw(d);
    }
    setOk(ok, false);
    if (category(d.type) == 0x2)
        return toUInt64Saturated(floating(d));
    if (isTextWord(d.type))
        return static_cast<uint64_t>(static_cast<int64_t>(textToInt32(d.text)));
    return 0;
}

float Variant::toFloat(bool* ok) const
{
    const VariantPrivate& d = *d_;
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        // The raw word is read as int64_t before conversion.
        return static_cast<float>(static_cast<int64_t>(raw(d)));
    }
    if (category(d.type) == 0x2) {
        setOk(ok, true);
        return narrow(floating(d));
    }
    if (isTextWord(d.type)) {
        setOk(ok, true);
        return narrow(textToDouble(d.text));
    }
    setOk(ok, false);
    return 0;
}

double Variant::toDouble(bool* ok) const
{
    const VariantPrivate& d = *d_;
    if (isIntegerWord(d.type)) {
        setOk(ok, true);
        return static_cast<double>(static_cast<int64_t>(raw(d)));
    }
    if (category(d.type) == 0x2) {
        setOk(ok, true);
        return floating(d);
    }
    if (isTextWord(d.type)) {
        setOk(ok, true);
        return textToDouble(d.text);
    }
    setOk(ok, false);
    return 0;
}

std::string Variant::toStdString() const
{
    const VariantPrivate& d = *d_;
    if (isTextWord(d.type))
        return d.text.toUtf8();
    if (isBytesWord(d.type))
        return std::string(d.bytes.constData() ? d.bytes.constData() : "", d.bytes.size());
    if (d.type == TypeBool)
        return d.value[0] ? "true" : "false";
    if (d.type == TypeChar)
        return std::string(1, static_cast<char>(d.value[0]));
    if (isIntegerWord(d.type))
        return std::to_string(static_cast<int64_t>(raw(d)));
    if (category(d.type) == 0x2)
        return printDouble(floating(d));
    return std::string();
}

std::wstring Variant::toStdWString() const
{
    const VariantPrivate& d = *d_;
    if (isTextWord(d.type))
        return d.text.toWString();
    if (isBytesWord(d.type))
        return detail::utf8ToWide(d.bytes.constData(), d.bytes.size());
    if (d.type == TypeBool)
        return d.value[0] ? L"true" : L"false";
    if (d.type == TypeChar)
        return std::wstring(1, static_cast<wchar_t>(static_cast<signed char>(d.value[0])));
    if (isIntegerWord(d.type))
        return std::to_wstring(static_cast<int64_t>(raw(d)));
    if (category(d.type) == 0x2)
        return printDoubleWide(floating(d));
    return std::wstring();
}

String Variant::toString() const
{
    const VariantPrivate& d = *d_;
    if (isTextWord(d.type))
        return d.text;
    if (isBytesWord(d.type)) {
        // Bytes are read as little-endian UTF-16 units and an odd trailing byte is dropped, so 41
        // 00 42 gives "A".
        size_t n = d.bytes.size() / 2;
        std::u16string units(n, u'\0');
        const unsigned char* p = reinterpret_cast<const unsigned char*>(d.bytes.constData());
        for (size_t i = 0; i < n; ++i)
            units[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        return String(std::move(units));
    }
    // Every other word goes through its wide string form.
    return String(toStdWString());
}

ByteArray Variant::toByteArray() const
{
    const VariantPrivate& d = *d_;
    if (d.type == TypeBytes)
        return d.bytes;
    // Narrow text comes back as its UTF-8 bytes.
    if (d.type == TypeNarrowText) {
        std::string s = toStdString();
        return ByteArray(s.data(), s.size());
    }
    if (d.type == TypeWideText || d.type == TypeStringText) {
        std::wstring w = toStdWString();
        std::string bytes;
        // Wide and String text become one 4-byte little-endian word per wchar_t, so L"A" gives 41
        // 00 00 00.
        bytes.reserve(w.size() * 4);
        for (wchar_t c : w) {
            uint32_t u = static_cast<uint32_t>(c);
            for (int k = 0; k < 4; ++k)
                bytes += static_cast<char>((u >> (8 * k)) & 0xFF);
        }
        return ByteArray(bytes.data(), bytes.size());
    }
    // Scalars give the first scalarWidth bytes of the value field, for example 4 for TypeInt32,
    // and any other word gives an empty array.
    size_t width = scalarWidth(d.type);
    if (width)
        return ByteArray(d.value, width);
    return ByteArray();
}

bool Variant::operator==(const Variant& other) const
{
    const VariantPrivate& a = *d_;
    const VariantPrivate& b = *other.d_;
    // When the type words match, the payloads are compared. Floats compare by their difference, so
    // NaN never equals itself while 0.0 equals -0.0.
    if (a.type == b.type) {
        if (isIntegerWord(a.type))
            return raw(a) == raw(b);
        if (a.type == TypeFloat)
            return static_cast<float>(floating(b)) - static_cast<float>(floating(a)) == 0.0f;
        if (a.type == TypeDouble)
            return floating(b) - floating(a) == 0.0;
        if (isTextWord(a.type))
            return a.text == b.text;
        if (isBytesWord(a.type))
            return a.bytes == b.bytes;
        return false;
    }
    // When the words differ, the string forms are compared, so Variant(true) equals
    // Variant("true").
    return toString() == other.toString();
}

bool Variant::operator!=(const Variant& other) const
{
    return !(*this == other);
}

} // namespace player::shared
