#include "args.h"
#include "scriptable.h"
#include "wire_keys.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <utf8.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace addin {

namespace {

const Json::Value* argElement(const Json::Value& params, unsigned index)
{
    if (!params.isArray() || index >= params.size())
        return nullptr;
    const Json::Value& v = params[index];
    return v.empty() ? nullptr : &v;
}

const Json::Value* memberElement(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return nullptr;
    const Json::Value* v = object.find(key, key + std::strlen(key));
    return (v && !v->empty()) ? v : nullptr;
}

void fillString(ArgString& arg, const Json::Value* v)
{
    if (!v) {
        arg.present = false;
        return;
    }
    if (!v->isString())
        throw invalid_args();
    std::string text = v->asString();
    std::u16string wide;
    // Replacing decoder: malformed sequences of the page's text become U+FFFD in the wide form.
    std::string clean;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(clean));
    utf8::utf8to16(clean.begin(), clean.end(), std::back_inserter(wide));
    arg.present = true;
    arg.wide = std::move(wide);
    arg.text = std::move(text);
}

int truncateToInt(double d)
{
    // Out-of-range values saturate rather than invoke undefined behaviour.
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return std::numeric_limits<int>::max();
    if (d <= -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

template <class Convert>
void guarded(Convert convert)
{
    try {
        convert();
    } catch (const utf8::invalid_utf8&) {
        throw lib_exception("Invalid UTF-8", 0);
    } catch (const utf8::invalid_utf16&) {
        throw lib_exception("Invalid UTF-16", 0);
    } catch (const utf8::invalid_code_point&) {
        throw lib_exception("Invalid code point", 0);
    } catch (const utf8::not_enough_room&) {
        throw lib_exception("Not enough space", 0);
    }
}

template <class Str>
void store(Str& result, Str& dst, bool append)
{
    if (append)
        dst += result;
    else
        dst.swap(result);
}

// ASCII runs are copied through a small buffer a block at a time rather than a unit at a time:
// long documents are mostly ASCII.
void appendNarrowed(std::string& out, const char16_t* p, size_t n)
{
    char block[4096];
    while (n > 0) {
        const size_t k = n < sizeof block ? n : sizeof block;
        for (size_t i = 0; i < k; ++i)
            block[i] = static_cast<char>(p[i]);
        out.append(block, k);
        p += k;
        n -= k;
    }
}

size_t u16Length(const char16_t* s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

}  // namespace

const std::string& ArgString::get() const
{
    if (!present)
        throw invalid_args();
    return text;
}

const std::u16string& ArgString::getWide() const
{
    if (!present)
        throw invalid_args();
    return wide;
}

int OptInt::get() const
{
    if (!present)
        throw invalid_args();
    return value;
}

void getArgString(ArgString& arg, const Json::Value& params, unsigned index) { fillString(arg, argElement(params, index)); }
void getMemberString(ArgString& arg, const Json::Value& object, const char* key) { fillString(arg, memberElement(object, key)); }

void getArgInt(OptInt& arg, const Json::Value& params, unsigned index)
{
    const Json::Value* v = argElement(params, index);
    arg.present = v != nullptr;
    if (!v)
        return;
    if (!v->isNumeric() || v->isBool())
        throw invalid_args();
    arg.value = truncateToInt(v->asDouble());
}

namespace {

// The array under `key`, or null when the key is missing; invalid_args when it holds no array.
const Json::Value* memberArray(const Json::Value& object, const char* key)
{
    const Json::Value* v = object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
    if (v && !v->isArray())
        throw invalid_args();
    return v;
}

template <class Element, class Take>
void fillArray(::ArgValue& arg, Element* array, Take take)
{
    arg.present = array != nullptr;
    if (!array)
        return;
    // Element by element, so an empty array leaves a null value behind.
    arg.value = Json::Value();
    for (Json::ArrayIndex i = 0; i < array->size(); ++i)
        arg.value.append(take((*array)[i]));
}

}  // namespace

void getMemberArray(::ArgValue& arg, const Json::Value& object, const char* key)
{
    fillArray(arg, memberArray(object, key), [](const Json::Value& element) -> const Json::Value& { return element; });
}

void takeMemberArray(::ArgValue& arg, Json::Value& object, const char* key)
{
    // Parameters can be documents of many megabytes: moved, not copied.
    // The object is the caller's to change: the array found in it can be too.
    auto* array = const_cast<Json::Value*>(memberArray(object, key));
    fillArray(arg, array, [](Json::Value& element) -> Json::Value&& { return std::move(element); });
}

const Json::Value& requireValue(const ::ArgValue& arg)
{
    if (!arg.present)
        throw invalid_args();
    return arg.value;
}

bool jsonToBool(const Json::Value& v)
{
    if (v.isBool())
        return v.asBool();
    if (v.isInt())
        return v.asInt() != 0;
    throw conversion_error();
}

int jsonToInt(const Json::Value& v)
{
    if (v.isInt())
        return v.asInt();
    if (v.isBool() || !v.isNumeric())
        throw conversion_error();
    return truncateToInt(v.asDouble());
}

double jsonToDouble(const Json::Value& v)
{
    if (v.isBool() || !v.isNumeric())
        throw conversion_error();
    return v.asDouble();
}

std::string jsonToString(const Json::Value& v)
{
    if (!v.isString())
        throw conversion_error();
    return v.asString();
}

std::u16string jsonToWString(const Json::Value& v)
{
    std::u16string out;
    utf8ToUtf16(jsonToString(v), out);
    return out;
}

ScriptableClassBase* jsonToObject(const Json::Value& v)
{
    if (!v.isObject())
        throw conversion_error();
    const Json::Value* id = v.find(kNameClsId, kNameClsId + std::strlen(kNameClsId));
    if (!id)
        return nullptr;
    if (id->isBool() || !id->isInt())
        throw conversion_error();
    const int number = id->asInt();
    ScriptableClassBase* object = number < 0 ? nullptr : findObject(static_cast<uint32_t>(number));
    const Json::Value* list = v.find(kNameProperties, kNameProperties + std::strlen(kNameProperties));
    if (object && list && list->isArray())
        object->setProperties(*list);
    return object;
}

void utf16ToUtf8(const std::u16string& src, std::string& dst, bool append)
{
    utf16BufferToUtf8(src.data(), static_cast<long>(src.size()), dst, append);
}

void utf16BufferToUtf8(const char16_t* src, long count, std::string& dst, bool append)
{
    if (!src || count <= 0) {
        if (!append)
            dst.clear();
        return;
    }
    std::string out;
    out.reserve(static_cast<size_t>(count));  // exact for ASCII; documents and signatures are mostly that
    const char16_t* p = src;
    const char16_t* const end = src + count;
    guarded([&] {
        while (p < end) {
            const char16_t* run = p;
            while (p < end && *p < 0x80)
                ++p;
            appendNarrowed(out, run, static_cast<size_t>(p - run));
            // A surrogate pair holds no ASCII unit, so cutting the text at ASCII units leaves every
            // pair whole and every lone surrogate as lone as it was.
            run = p;
            while (p < end && *p >= 0x80)
                ++p;
            if (p > run)
                utf8::utf16to8(run, p, std::back_inserter(out));
        }
    });
    store(out, dst, append);
}

size_t utf16ToUtf8InPlace(char16_t* units, size_t count, size_t& done)
{
    // Bytes are written through a character pointer, which may alias the units being read.
    auto* out = reinterpret_cast<unsigned char*>(units);
    size_t w = 0;
    size_t i = 0;
    // Each character is read whole before any of it is written; w <= 2 * i throughout.
    while (i < count) {
        const unsigned u = units[i];
#ifdef __SSE2__
        // Eight ASCII units at a time: their sixteen bytes are loaded before their eight are
        // stored, and the store ends at w + 8 <= 2 * i + 8, short of the next unread unit.
        if (u < 0x80 && i + 8 <= count) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
            const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + w), _mm_packus_epi16(v, v));
                w += 8;
                i += 8;
                continue;
            }
        }
#endif
        if (u < 0x80) {
            out[w++] = static_cast<unsigned char>(u);
            ++i;
        } else if (u < 0x800) {
            out[w++] = static_cast<unsigned char>(0xC0 | (u >> 6));
            out[w++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                throw lib_exception("Invalid UTF-16", 0);
            const unsigned cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            out[w++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            out[w++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            out[w++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[w++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw lib_exception("Invalid UTF-16", 0);
        } else {
            if (w + 3 > 2 * i + 2)
                break;  // it would overwrite the next unit
            out[w++] = static_cast<unsigned char>(0xE0 | (u >> 12));
            out[w++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            out[w++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            ++i;
        }
    }
    done = i;
    return w;
}

void utf16CStringToUtf8(const char16_t* src, std::string& dst, bool append)
{
    utf16BufferToUtf8(src, src ? static_cast<long>(u16Length(src)) : 0, dst, append);
}

void utf8ToUtf16(const std::string& src, std::u16string& dst, bool append)
{
    utf8ToU16String(src.data(), static_cast<long>(src.size()), dst, append);
}

size_t utf8ToU16Buffer(const char* src, size_t count, char16_t* dst)
{
    char16_t* out = dst;
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    const auto* const end = p + count;
    guarded([&] {
        while (p < end) {
            const unsigned char* run = p;
#ifdef __SSE2__
            // Sixteen bytes at a time, widened whole: `dst` has room for them (it holds `count`
            // units and the output never runs ahead of the input), and the units past the ASCII
            // ones are written over by what follows.
            while (end - p >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
                if (mask != 0) {
                    const unsigned ascii = static_cast<unsigned>(__builtin_ctz(mask));
                    p += ascii;
                    out += ascii;
                    break;
                }
                p += 16;
                out += 16;
            }
#endif
            while (p < end && *p < 0x80)
                *out++ = *p++;
            // A sequence holds no ASCII byte; the decoder is handed the ASCII byte after a
            // non-ASCII run too, so that a cut-short sequence is reported as it would be in
            // the whole text (invalid, not a text that ends too early).
            run = p;
            while (p < end && *p >= 0x80)
                ++p;
            if (p > run) {
                if (p < end)
                    ++p;
                out = utf8::utf8to16(run, p, out);
            }
        }
    });
    return static_cast<size_t>(out - dst);
}

void utf8ToU16String(const char* src, long count, std::u16string& dst, bool append)
{
    if (!src || count <= 0) {
        if (!append)
            dst.clear();
        return;
    }
    std::u16string out(static_cast<size_t>(count), u'\0');
    out.resize(utf8ToU16Buffer(src, static_cast<size_t>(count), &out[0]));
    store(out, dst, append);
}

void utf8ToU16(const char* src, std::u16string& dst, bool append)
{
    utf8ToU16String(src, src ? static_cast<long>(std::strlen(src)) : 0, dst, append);
}

std::string toUtf8(const std::u16string& s)
{
    std::string out;
    utf16ToUtf8(s, out);
    return out;
}

std::u16string toUtf16(const std::string& s)
{
    std::u16string out;
    utf8ToUtf16(s, out);
    return out;
}

void jsonFromU16String(Json::Value& dst, const std::u16string& s) { dst = Json::Value(toUtf8(s)); }

void jsonFromU16Buffer(Json::Value& dst, const char16_t* s, long count)
{
    std::string out;
    utf16BufferToUtf8(s, count, out);
    dst = Json::Value(out);
}

void jsonFromU16CString(Json::Value& dst, const char16_t* s)
{
    std::string out;
    utf16CStringToUtf8(s, out);
    dst = Json::Value(out);
}

Date::Date(const std::tm& tm)
{
    setFields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Date::Date(const Json::Value& fields)
{
    if (!fields.isObject())
        return;
    struct {
        const char* name;
        int32_t* field;
    } const table[] = {{"year", &year}, {"month", &month}, {"day", &day},
                       {"hour", &hour}, {"minute", &minute}, {"second", &second}};
    for (const auto& f : table) {
        if (const Json::Value* v = fields.find(f.name, f.name + std::strlen(f.name))) {
            if (!v->isNumeric())
                throw conversion_error();
            *f.field = truncateToInt(v->asDouble());
        }
    }
}

Date Date::fromFields(int year, int month, int day, int hour, int minute, int second)
{
    Date date;
    date.setFields(year, month, day, hour, minute, second);
    return date;
}

std::tm Date::toTm() const
{
    std::tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_sec = second;
    tm.tm_min = minute;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    return tm;
}

}  // namespace addin
