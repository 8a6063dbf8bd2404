#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "host/exceptions.h"
#include "util/date_point.h"

namespace msgtext {
class TextSizes;
}

namespace plover {

class ScriptableClassBase;

// Optional-argument holders. A holder's value means something only while `present` is true; the
// accessors throw invalid_args for an absent argument.
struct ArgString {
    bool present = false;
    std::u16string text;  // the UTF-16 decoding of the argument
    std::string utf8;     // the argument's UTF-8 text as received

    const std::u16string& get() const;
    const std::u16string& value() const { return get(); }
    const std::string& utf8Text() const;
};

struct ArgInt {
    bool present = false;
    int value = 0;

    int get() const;
};

struct ArgBool {
    bool present = false;
    bool value = false;
};

struct ArgValue {
    bool present = false;
    Json::Value value;

    const Json::Value& get() const;
};

// A reference to a registered object, given by the page as {"cls_id": id}.
class ObjectArg {
public:
    virtual ~ObjectArg() = default;
    virtual void fromJSON(const Json::Value& params, int index);

    bool present = false;
    ScriptableClassBase* object = nullptr;
};

// Null, [] and {}: the page's ways of leaving an argument out.
bool jsonIsEmpty(const Json::Value& v);

void getArgString(ArgString* out, const Json::Value& params, int index);
void getMemberString(ArgString* out, const Json::Value& object, const char* key);
void getArgBool(ArgBool* out, const Json::Value& params, int index);
void getArgInt(ArgInt* out, const Json::Value& params, int index);
void getMemberInt(ArgInt* out, const Json::Value& object, const char* key);
void getArgValue(ArgValue* out, const Json::Value& params, int index);
void getMemberValue(ArgValue* out, const Json::Value& object, const char* key);
void getArgArray(ArgValue* out, const Json::Value& params, int index);
void getMemberArray(ArgValue* out, const Json::Value& object, const char* key);

void jsonFromU16String(const std::u16string& text, Json::Value* out);
void jsonFromU16Buffer(const char16_t* text, int length, Json::Value* out);
void jsonFromU16CString(Json::Value* out, const char16_t* text);
void jsonFromU16StringList(Json::Value* out, const std::vector<std::u16string>& list);
std::u16string jsonToU16String(const Json::Value& v);
unsigned jsonToUInt(const Json::Value& v);
ScriptableClassBase* jsonToScriptableObject(const Json::Value& v);
unsigned jsonArraySize(const Json::Value& v);

// A string value that refers to `text` instead of holding a copy: a result of many megabytes goes
// into the reply without a second copy. The text is kept by the innermost ReplyTexts alive on this
// thread, until the message being handled has been answered; without one (or for a short text)
// the value holds an ordinary copy.
Json::Value keptString(std::string&& text);

// The scope of the texts keptString hands out: made beside each message the loop handles, and
// outliving that message's replies.
class ReplyTexts {
public:
    ReplyTexts();
    ~ReplyTexts();
    ReplyTexts(const ReplyTexts&) = delete;
    ReplyTexts& operator=(const ReplyTexts&) = delete;

private:
    friend Json::Value keptString(std::string&& text);
    ReplyTexts* m_outer;
    // Each text stays where it was allocated (a moved short string would not).
    std::vector<std::unique_ptr<std::string>> m_texts;
    // The writer takes their sizes from here instead of measuring them at every pass.
    std::unique_ptr<msgtext::TextSizes> m_sizes;
};

// A copy of a value that holds all its strings itself: what an object stores from a message must
// not refer to the message's text, which goes once the message is handled.
Json::Value ownedCopy(const Json::Value& value);

// Values that write themselves to the page as JSON.
class ScriptableObjectBase {
public:
    virtual Json::Value toJSON() const = 0;
    virtual ~ScriptableObjectBase() = default;
};

class DateFormat : public ScriptableObjectBase {
public:
    DateFormat() = default;
    explicit DateFormat(DateFields fields) : m_fields(fields) {}
    // Reads "YYYY-MM-DD hh:mm:ss" (or with 'T') from the first element, one level deep.
    explicit DateFormat(const Json::Value& v);

    void getFields(DateFields* out) const { *out = m_fields; }
    Json::Value toJSON() const override;

private:
    DateFields m_fields;
};

class Map : public ScriptableObjectBase {
public:
    Map() = default;
    explicit Map(const Json::Value& v);

    void set(const Json::Value& first, const Json::Value& second);
    Json::Value toJSON() const override;

    Json::Value first;
    Json::Value second;
};

}  // namespace plover
