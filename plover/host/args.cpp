/*
 * Turns the JSON parameters of a page's call into typed optional arguments, and converts values
 * between UTF-16 text, JSON, registered objects, dates and maps. The getArg and getMember
 * functions first pick a present element and then check its type, throwing invalid_args on a
 * mismatch; getting an absent value out of a holder also throws. keptString and ReplyTexts form a
 * per-thread stack of scopes: each ReplyTexts pushes itself when made and pops itself when
 * destroyed, so scopes must end in reverse order of creation.
 */
#include "host/args.h"

#include "date.h"
#include "json_values.h"
#include "message_text.h"

#include "host/scriptable.h"
#include "util/text.h"

namespace plover {

const std::u16string& ArgString::get() const {
    if (!present) throw invalid_args();
    return text;
}

const std::string& ArgString::utf8Text() const {
    if (!present) throw invalid_args();
    return utf8;
}

int ArgInt::get() const {
    if (!present) throw invalid_args();
    return value;
}

const Json::Value& ArgValue::get() const {
    if (!present) throw invalid_args();
    return value;
}

// jsoncpp's empty() is true for null and for an array or object with no elements.
bool jsonIsEmpty(const Json::Value& v) { return v.empty(); }

namespace {

// The innermost live ReplyTexts on this thread, or null when none is.
thread_local ReplyTexts* t_replyTexts = nullptr;

// Below this a copy costs less than the bookkeeping.
constexpr size_t kKeptText = 64 * 1024;

}  // namespace

// The new scope stores the previous innermost one and takes its place.
ReplyTexts::ReplyTexts() : m_outer(t_replyTexts), m_sizes(std::make_unique<msgtext::TextSizes>()) { t_replyTexts = this; }

ReplyTexts::~ReplyTexts() { t_replyTexts = m_outer; }

Json::Value keptString(std::string&& text) {
    ReplyTexts* scope = t_replyTexts;
    // A zero byte inside would cut the referred text short.
    if (!scope || text.size() < kKeptText || text.find('\0') != std::string::npos) return Json::Value(text);
    scope->m_texts.push_back(std::make_unique<std::string>(std::move(text)));
    const std::string& kept = *scope->m_texts.back();
    scope->m_sizes->note(kept.c_str(), kept.size());
    // A StaticString value refers to the characters without copying them, so the text must outlive
    // the value; the scope keeps it until it is destroyed.
    return Json::Value(Json::StaticString(kept.c_str()));
}

Json::Value ownedCopy(const Json::Value& value) { return jsonOwnedCopy(value); }

namespace {

// params[index] when params is an array holding a non-empty element there, else null.
const Json::Value* presentElement(const Json::Value& params, int index) {
    // Out of range, a negative index or a non-array params reads as absent, not as an error.
    if (!params.isArray() || index < 0 || static_cast<Json::ArrayIndex>(index) >= params.size()) return nullptr;
    const Json::Value& v = params[static_cast<Json::ArrayIndex>(index)];
    return v.empty() ? nullptr : &v;
}

const Json::Value* presentMember(const Json::Value& object, const char* key) {
    if (!object.isObject() || !object.isMember(key)) return nullptr;
    const Json::Value& v = object[key];
    return v.empty() ? nullptr : &v;
}

void fillString(ArgString* out, const Json::Value* v) {
    out->present = v != nullptr;
    if (!v) return;
    if (!v->isString()) throw invalid_args();
    out->utf8 = v->asString();
    // Both forms are kept: the UTF-8 exactly as received and its UTF-16 decoding.
    utf8ToU16String(out->utf8, &out->text, false);
}

void fillInt(ArgInt* out, const Json::Value* v) {
    out->present = v != nullptr;
    if (!v) return;
    // JSON booleans count as numeric in jsoncpp, so they are rejected on their own.
    if (!v->isNumeric() || v->isBool()) throw invalid_args();
    // Fractions are cut toward zero: 3.9 gives 3, -3.9 gives -3.
    out->value = static_cast<int>(v->asDouble());
}

}  // namespace

void getArgString(ArgString* out, const Json::Value& params, int index) { fillString(out, presentElement(params, index)); }

void getMemberString(ArgString* out, const Json::Value& object, const char* key) {
    fillString(out, presentMember(object, key));
}

void getArgBool(ArgBool* out, const Json::Value& params, int index) {
    const Json::Value* v = presentElement(params, index);
    out->present = v != nullptr;
    if (!v) return;
    if (!v->isBool()) throw invalid_args();
    out->value = v->asBool();
}

void getArgInt(ArgInt* out, const Json::Value& params, int index) { fillInt(out, presentElement(params, index)); }

void getMemberInt(ArgInt* out, const Json::Value& object, const char* key) { fillInt(out, presentMember(object, key)); }

void getArgValue(ArgValue* out, const Json::Value& params, int index) {
    ::ArgValue shared;
    // A negative index leaves shared absent, so out reads as not present.
    if (index >= 0) ::getArgValue(shared, params, static_cast<unsigned>(index));
    out->present = shared.present;
    if (shared.present) out->value = std::move(shared.value);
}

void getMemberValue(ArgValue* out, const Json::Value& object, const char* key) {
    ::ArgValue shared;
    ::getMemberValue(shared, object, key);
    out->present = shared.present;
    if (shared.present) out->value = std::move(shared.value);
}

void getArgArray(ArgValue* out, const Json::Value& params, int index) {
    // Unlike the scalar getters, an empty array here counts as present; a null element is present
    // too, and then fails the array check.
    if (!params.isArray() || index < 0 || static_cast<Json::ArrayIndex>(index) >= params.size()) {
        out->present = false;
        return;
    }
    out->present = true;
    const Json::Value& v = params[static_cast<Json::ArrayIndex>(index)];
    if (!v.isArray()) throw invalid_args();
    out->value = v;
}

void getMemberArray(ArgValue* out, const Json::Value& object, const char* key) {
    if (!object.isObject() || !object.isMember(key)) {
        out->present = false;
        return;
    }
    out->present = true;
    const Json::Value& v = object[key];
    if (!v.isArray()) throw invalid_args();
    out->value = Json::Value(Json::nullValue);
    // Indexing a null value turns it into an array, element by element; an empty source array
    // leaves the value null.
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) out->value[i] = v[i];
}

void jsonFromU16String(const std::u16string& text, Json::Value* out) { *out = Json::Value(toUtf8(text)); }

void jsonFromU16Buffer(const char16_t* text, int length, Json::Value* out) {
    std::string utf8;
    u16ToUtf8String(text, length, &utf8, false);
    *out = Json::Value(utf8);
}

void jsonFromU16CString(Json::Value* out, const char16_t* text) {
    std::string utf8;
    u16ToUtf8String(text, &utf8, false);
    *out = Json::Value(utf8);
}

void jsonFromU16StringList(Json::Value* out, const std::vector<std::u16string>& list) {
    *out = Json::Value(Json::arrayValue);
    for (const auto& s : list) out->append(Json::Value(toUtf8(s)));
}

std::u16string jsonToU16String(const Json::Value& v) {
    if (!v.isString()) throw conversion_error();
    return toU16(v.asString());
}

unsigned jsonToUInt(const Json::Value& v) {
    if (v.isBool() || !v.isNumeric()) throw conversion_error();
    // A negative int wraps, so -1 gives 4294967295.
    if (v.isInt()) return static_cast<unsigned>(v.asInt());
    // Beyond the int range there is no meaningful answer; saturate rather than invoke undefined
    // behaviour in the conversion.
    double d = v.asDouble();
    // A value outside int range saturates: 3000000000, whether stored as unsigned or as double,
    // gives 2147483647.
    if (d >= 2147483647.0) return 2147483647u;
    if (d <= -2147483648.0) return 0x80000000u;
    return static_cast<unsigned>(static_cast<int>(d));
}

namespace {

// The registry id named by a "cls_id" member, or false when the member cannot name one.
bool objectIdOf(const Json::Value& v, unsigned* id) {
    if (v.isInt()) {
        // Negative ints cannot name an id; doubles in [0, 2^32) are cut to whole numbers, so 7.5
        // names 7.
        if (v.asInt() < 0) return false;
        *id = static_cast<unsigned>(v.asInt());
        return true;
    }
    if (v.isUInt()) {
        *id = v.asUInt();
        return true;
    }
    if (v.isDouble() && v.asDouble() >= 0 && v.asDouble() < 4294967296.0) {
        *id = static_cast<unsigned>(v.asDouble());
        return true;
    }
    return false;
}

}  // namespace

void ObjectArg::fromJSON(const Json::Value& params, int index) {
    const Json::Value* v = presentElement(params, index);
    present = v != nullptr;
    object = nullptr;
    if (!v) return;
    if (!v->isObject()) throw invalid_args();
    unsigned id;
    // A missing or unusable cls_id, or an id not in the registry, leaves present true with a null
    // object.
    if (v->isMember("cls_id") && objectIdOf((*v)["cls_id"], &id)) object = ObjectHolder::instance()->find(id);
}

ScriptableClassBase* jsonToScriptableObject(const Json::Value& v) {
    if (!v.isObject()) throw conversion_error();
    // A missing cls_id gives null; a cls_id that finds no object throws invalid_args.
    if (!v.isMember("cls_id")) return nullptr;
    unsigned id;
    ScriptableClassBase* object = nullptr;
    if (objectIdOf(v["cls_id"], &id)) object = ObjectHolder::instance()->find(id);
    if (!object) throw invalid_args();
    // Properties are applied to the found object only when they form a JSON object.
    if (v.isMember("properties") && v["properties"].isObject()) object->setProperties(v["properties"]);
    return object;
}

unsigned jsonArraySize(const Json::Value& v) { return ::jsonArraySize(v); }

DateFormat::DateFormat(const Json::Value& v) {
    std::string s;
    // An array or object is taken by its first element, and one level further when that element is
    // itself a non-empty container; a deeper container throws.
    if ((v.isArray() || v.isObject()) && v.size() > 0) {
        const Json::Value* first = &*v.begin();
        if ((first->isArray() || first->isObject()) && first->size() > 0) first = &*first->begin();
        if (first->isArray() || first->isObject()) throw conversion_error();
        s = first->asString();
    }
    // Fields are read by fixed position: year from characters 0–3, then month, day, hour, minute
    // and second two digits each after their separators. A shorter or differently shaped string
    // leaves the default fields.
    if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && (s[10] == ' ' || s[10] == 'T') && s[13] == ':' &&
        s[16] == ':') {
        auto num = [&s](size_t at, size_t n) {
            int r = 0;
            for (size_t i = 0; i < n; ++i) r = r * 10 + (s[at + i] - '0');
            return r;
        };
        m_fields.year = num(0, 4);
        m_fields.month = num(5, 2);
        m_fields.day = num(8, 2);
        m_fields.hour = num(11, 2);
        m_fields.minute = num(14, 2);
        m_fields.second = num(17, 2);
    }
}

Json::Value DateFormat::toJSON() const {
    // The host core's date writer carries the six fields unchanged.
    Date date;
    date.setFields(m_fields.year, m_fields.month, m_fields.day, m_fields.hour, m_fields.minute, m_fields.second);
    return date.toJSON();
}

Map::Map(const Json::Value& v) {
    // A null value, a missing "map" member or a non-object "map" leaves both halves null; only a
    // non-object top level throws.
    if (v.isNull()) return;
    if (!v.isObject()) throw conversion_error();
    if (!v.isMember("map")) return;
    const Json::Value& m = v["map"];
    if (!m.isObject()) return;
    if (m.isMember("first")) first = m["first"];
    if (m.isMember("second")) second = m["second"];
}

void Map::set(const Json::Value& f, const Json::Value& s) {
    first = f;
    second = s;
}

// The result is written as {"map": {"first": …, "second": …}}, the same shape the constructor
// reads.
Json::Value Map::toJSON() const {
    Json::Value m(Json::objectValue);
    m["first"] = first;
    m["second"] = second;
    Json::Value out(Json::objectValue);
    out["map"] = m;
    return out;
}

}  // namespace plover
