/*
 * Reads typed, optional request arguments out of JSON, either params[index] or object[key], into
 * holders. argElement and memberElement locate the element and treat an empty one as absent, then
 * a fill function checks its kind, marking present before it throws invalid_args. Beyond that come
 * checked conversions that throw conversion_error, in-place value and element operations, result
 * setters, and text copies that end at a NUL. jsonToMessageText and jsonOwnedCopy prepare values
 * to be written out or kept past the request.
 */
#include "json_values.h"

#include <cmath>
#include <limits>
#include <utility>

#include <utf8.h>

#include "message_text.h"

namespace {

// Truncates toward zero; values outside the int range saturate instead of invoking undefined
// behaviour (callers do not rely on any particular result there).
int32_t truncateToInt(double d)
{
    // NaN gives 0. The bounds are compared as doubles because casting an out-of-range double to
    // int is undefined. For example, 3e9 gives INT32_MAX and -2.7 gives -2.
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

const Json::Value* argElement(const Json::Value& params, unsigned index)
{
    // This returns null for a params value that is no array, an index past its end, or an element
    // that jsonIsEmpty reports.
    if (!params.isArray() || index >= params.size())
        return nullptr;
    const Json::Value& v = params[index];
    return jsonIsEmpty(v) ? nullptr : &v;
}

const Json::Value* memberElement(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return nullptr;
    // The lookup takes begin and end pointers, with the end found from the key's NUL.
    const Json::Value* v = object.find(key, key + std::char_traits<char>::length(key));
    if (!v || jsonIsEmpty(*v))
        return nullptr;
    return v;
}

void fillBool(ArgBool& arg, const Json::Value* v)
{
    // An absent element clears present but leaves value as it was before.
    if (!v) {
        arg.present = false;
        return;
    }
    // present is set before the kind check, so a holder whose fill threw still reads as present.
    arg.present = true;
    if (!v->isBool())
        throw invalid_args();
    arg.value = v->asBool();
}

void fillInt(ArgInt& arg, const Json::Value* v)
{
    if (!v) {
        arg.present = false;
        return;
    }
    arg.present = true;
    // A bool is refused explicitly, whatever isNumeric says of it.
    if (!v->isNumeric() || v->isBool())
        throw invalid_args();
    // Any number goes through double, so 2.9 gives 2 and 4e9 saturates to INT32_MAX.
    arg.value = truncateToInt(v->asDouble());
}

void fillDouble(ArgDouble& arg, const Json::Value* v)
{
    if (!v) {
        arg.present = false;
        return;
    }
    arg.present = true;
    if (!v->isNumeric() || v->isBool())
        throw invalid_args();
    arg.value = v->asDouble();
}

void fillString(ArgString& arg, const Json::Value* v)
{
    if (!v) {
        arg.present = false;
        return;
    }
    arg.present = true;
    if (!v->isString())
        throw invalid_args();
    arg.value = v->asString();
    // text gets the same bytes as value.
    arg.text = arg.value;
}

void fillValue(ArgValue& arg, const Json::Value* v)
{
    if (!v) {
        arg.present = false;
        return;
    }
    arg.present = true;
    arg.value = *v;
}

}  // namespace

const std::string& ArgString::get() const
{
    // Handlers use this for required arguments: an absent holder throws invalid_args.
    if (!present)
        throw invalid_args();
    return value;
}

const Json::Value& ArgValue::get() const
{
    if (!present)
        throw invalid_args();
    return value;
}

bool jsonIsEmpty(const Json::Value& v)
{
    return v.empty();
}

void getArgBool(ArgBool& arg, const Json::Value& params, unsigned index) { fillBool(arg, argElement(params, index)); }
void getArgInt(ArgInt& arg, const Json::Value& params, unsigned index) { fillInt(arg, argElement(params, index)); }
void getArgDouble(ArgDouble& arg, const Json::Value& params, unsigned index) { fillDouble(arg, argElement(params, index)); }
void getArgString(ArgString& arg, const Json::Value& params, unsigned index) { fillString(arg, argElement(params, index)); }
void getArgValue(ArgValue& arg, const Json::Value& params, unsigned index) { fillValue(arg, argElement(params, index)); }

std::string_view requiredArgText(const Json::Value& params, unsigned index)
{
    // The view points into v's own storage through msgtext::stringBytes. It stays valid only while
    // params lives unchanged.
    const Json::Value* v = argElement(params, index);
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!v || !msgtext::stringBytes(*v, begin, end))
        throw invalid_args();
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

void getArgArray(ArgValue& arg, const Json::Value& params, unsigned index)
{
    // Unlike the other getters an empty element counts: [] is a present, empty array.
    if (!params.isArray() || index >= params.size()) {
        arg.present = false;
        return;
    }
    arg.present = true;
    // Unlike getArgValue, a null element here throws, because it is no array.
    const Json::Value& v = params[index];
    if (!v.isArray())
        throw invalid_args();
    arg.value = v;
}

void getMemberBool(ArgBool& arg, const Json::Value& object, const char* key) { fillBool(arg, memberElement(object, key)); }
void getMemberInt(ArgInt& arg, const Json::Value& object, const char* key) { fillInt(arg, memberElement(object, key)); }
void getMemberDouble(ArgDouble& arg, const Json::Value& object, const char* key) { fillDouble(arg, memberElement(object, key)); }
void getMemberString(ArgString& arg, const Json::Value& object, const char* key) { fillString(arg, memberElement(object, key)); }
void getMemberValue(ArgValue& arg, const Json::Value& object, const char* key) { fillValue(arg, memberElement(object, key)); }

namespace {

// The array under `key` of `object` into `arg`, element by element through `take` (a copy or a
// move), so that an empty array leaves a null value behind.
template <class Object, class Take>
void fillMemberArray(ArgValue& arg, Object& object, const char* key, Take take)
{
    const Json::Value& whole = object;
    // This uses the raw find rather than memberElement, so an empty array still counts as present.
    const Json::Value* found = whole.isObject() ? whole.find(key, key + std::char_traits<char>::length(key)) : nullptr;
    if (!found) {
        arg.present = false;
        return;
    }
    arg.present = true;
    if (!found->isArray())
        throw invalid_args();
    // The library finds members only through a const value; the array is `object`'s own, as
    // changeable as `object` is.
    auto& array = const_cast<Object&>(static_cast<const Object&>(*found));
    // The value is reset first so nothing held before survives. append turns the null into an
    // array at its first element.
    arg.value = Json::Value();
    // For getMemberArray, take returns a const reference and append copies it. For takeMemberArray
    // it returns an rvalue, so append moves the element out of object.
    for (Json::ArrayIndex i = 0; i < array.size(); ++i)
        arg.value.append(take(array[i]));
}

}  // namespace

void getMemberArray(ArgValue& arg, const Json::Value& object, const char* key)
{
    fillMemberArray(arg, object, key, [](const Json::Value& element) -> const Json::Value& { return element; });
}

void takeMemberArray(ArgValue& arg, Json::Value& object, const char* key)
{
    fillMemberArray(arg, object, key, [](Json::Value& element) -> Json::Value&& { return std::move(element); });
}

bool jsonToBool(const Json::Value& v)
{
    // Only bools and values that isInt accepts are taken, with a nonzero int counting as true.
    if (v.isBool())
        return v.asBool();
    if (v.isInt())
        return v.asInt() != 0;
    throw conversion_error();
}

int jsonToInt(const Json::Value& v)
{
    if (v.isBool() || !v.isNumeric())
        throw conversion_error();
    if (v.isInt())
        return v.asInt();
    // Numbers that isInt refuses are truncated and saturated. For example, 1.5 gives 1 and an
    // unsigned 3000000000 gives INT32_MAX.
    return truncateToInt(v.asDouble());
}

double jsonToDouble(const Json::Value& v)
{
    if (v.isBool() || !v.isNumeric())
        throw conversion_error();
    if (v.isInt())
        return static_cast<double>(v.asInt());
    return v.asDouble();
}

std::string jsonToString(const Json::Value& v)
{
    if (!v.isString())
        throw conversion_error();
    return v.asString();
}

std::string jsonToWString(const Json::Value& v)
{
    if (!v.isString())
        throw conversion_error();
    const std::string utf8 = v.asString();
    std::u16string units;
    // This converts UTF-8 to UTF-16 and then keeps each unit's low byte. For example, "é" (U+00E9)
    // gives 0xE9 and "€" (U+20AC) gives 0xAC, while a character outside the BMP yields two bytes,
    // one per surrogate.
    utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(units));
    std::string out;
    out.reserve(units.size());
    for (char16_t u : units)
        out.push_back(static_cast<char>(u & 0xFF));
    return out;
}

void jsonNull(Json::Value& dst) { dst = Json::Value(); }
void jsonFromBool(Json::Value& dst, bool b) { dst = Json::Value(b); }
void jsonFromInt(Json::Value& dst, int i) { dst = Json::Value(i); }
void jsonFromDouble(Json::Value& dst, double d) { dst = Json::Value(d); }
void jsonFromCString(Json::Value& dst, const char* s) { dst = Json::Value(s ? s : ""); }
void jsonFromString(Json::Value& dst, const std::string& s) { stringToJSON(s, dst); }
void jsonCopy(Json::Value& dst, const Json::Value& src) { dst = src; }
// Swapping with a temporary releases dst's storage at once.
void jsonDestroy(Json::Value& v) { Json::Value().swap(v); }

void jsonAssignImpl(Json::Value& dst, const Json::Value& src)
{
    // Copy and swap: dst changes only after the copy is complete, so a copy that throws leaves dst
    // as it was.
    Json::Value tmp(src);
    tmp.swap(dst);
}

// The same assignment with the arguments in the other order.
void jsonAssignImpl(const Json::Value& src, Json::Value& dst) { jsonAssignImpl(dst, src); }

void jsonAssignImplNull(Json::Value& dst, const Json::Value& src)
{
    // The copy is taken before dst is reset: src may be dst itself.
    Json::Value tmp(src);
    dst = Json::Value();
    tmp.swap(dst);
}

Json::Value& jsonAssign(Json::Value& dst, const Json::Value& src)
{
    jsonAssignImpl(dst, src);
    return dst;
}

Json::Value& jsonAssignValue(Json::Value& dst, const Json::Value& src) { return jsonAssign(dst, src); }

Json::Value& jsonAssignForward(const Json::Value& src, Json::Value& dst) { return jsonAssign(dst, src); }

void jsonSetElement(Json::Value& array, unsigned index, const Json::Value& v)
{
    // jsoncpp stores arrays sparsely; append real nulls so the gap reads back like a parsed array.
    if (array.isNull())
        array = Json::Value(Json::arrayValue);
    // For example, an array of size 1 set at index 3 first grows nulls at indexes 1, 2 and 3, and
    // then index 3 is assigned.
    while (array.size() <= index)
        array.append(Json::Value());
    array[static_cast<Json::ArrayIndex>(index)] = v;
}

// There is no bounds check: elements must hold at least index + 1 values.
void jsonGetElement(const Json::Value* elements, unsigned index, Json::Value& dst) { dst = elements[index]; }

void jsonElementAt(const Json::Value& array, unsigned index, Json::Value& dst)
{
    // Indexing a const jsoncpp value past its end or of another kind answers its shared null,
    // but asserts on some kinds: ask first.
    if (array.isArray() && index < array.size())
        jsonAssignImpl(dst, array[static_cast<Json::ArrayIndex>(index)]);
    else
        dst = Json::Value();
}

unsigned jsonArraySize(const Json::Value& v)
{
    // This counts members for an object and elements for an array, and gives 0 for scalars and
    // null.
    if (v.isArray() || v.isObject())
        return v.size();
    return 0;
}

void boolToJSON(bool b, Json::Value& result) { result = Json::Value(b); }
void intToJSON(int i, Json::Value& result) { result = Json::Value(i); }
void doubleToJSON(Json::Value& result, double d) { result = Json::Value(d); }
// The whole text: a NUL inside travels to the page as \u0000.
void stringToJSON(const std::string& s, Json::Value& result) { result = Json::Value(s); }
void valueToJSON(const Json::Value& v, Json::Value& result) { result = v; }

void copyText(const std::string& src, std::string& dst, bool append)
{
    // The copy ends at the first NUL, so "ab\0cd" copies "ab". stringToJSON, by contrast, keeps
    // the whole string.
    const std::size_t end = src.find('\0');
    const std::size_t count = end == std::string::npos ? src.size() : end;
    if (append)
        dst.append(src, 0, count);
    else
        dst.assign(src, 0, count);
}

void copyTextN(const char* src, int count, std::string& dst, bool append)
{
    // Exactly count bytes are taken, even past a NUL, and copyText then cuts them. A null src or a
    // count of zero or less copies nothing.
    if (count > 0 && src)
        copyText(std::string(src, static_cast<std::size_t>(count)), dst, append);
    else if (!append)
        dst.clear();
}

void assignCString(const char* src, std::string& dst, bool append)
{
    const char* text = src ? src : "";
    if (append)
        dst.append(text);
    else
        dst.assign(text);
}

void assignString(const std::string& src, std::string& dst, bool append)
{
    if (append)
        dst.append(src);
    else
        dst.assign(src);
}

std::string& appendString(std::string& dst, const std::string& src) { return dst.append(src); }

std::string& appendCString(std::string& dst, const char* src) { return dst.append(src ? src : ""); }

void textToJSON(const char* src, int count, Json::Value& result)
{
    std::string text;
    // text starts empty, so the result is "" when there is nothing to copy.
    copyTextN(src, count, text);
    result = Json::Value(text);
}

std::string jsonToMessageText(const Json::Value& message)
{
    std::string text = msgtext::write(message, msgtext::Layout::Indented);
    // Every trailing '\n' and '\r' is removed, not just one.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

Json::Value jsonOwnedCopy(const Json::Value& value)
{
    Json::Value out;
    // Strings are rebuilt from their bytes, so the copy owns them.
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        out = Json::Value(begin, end);
    } else if (value.isArray()) {
        out = Json::Value(Json::arrayValue);
        // Arrays and objects are copied element by element, recursively.
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            out[i] = jsonOwnedCopy(value[i]);
    } else if (value.isObject()) {
        out = Json::Value(Json::objectValue);
        for (auto it = value.begin(); it != value.end(); ++it) {
            const char* end = nullptr;
            // Member names are taken with their end pointer, so a key holding a NUL keeps its full
            // length.
            const char* key = it.memberName(&end);
            out[std::string(key, end)] = jsonOwnedCopy(*it);
        }
    } else {
        out = value;
    }
    // Comments in each of the three placements are carried over onto the copy.
    for (auto placement : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter})
        if (value.hasComment(placement))
            out.setComment(value.getComment(placement), placement);
    return out;
}
