#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "framework_exceptions.h"

// Optional-argument holders that method handlers fill from a request's JSON. A holder's value
// means something only while `present` is true.
struct ArgBool {
    bool present = false;
    bool value = false;
};

struct ArgInt {
    bool present = false;
    int32_t value = 0;
};

struct ArgDouble {
    bool present = false;
    double value = 0.0;
};

struct ArgString {
    bool present = false;
    std::string text;   // the host's text form; in this host the same UTF-8 bytes as value
    std::string value;  // the UTF-8 text as received

    const std::string& get() const;
};

struct ArgValue {
    bool present = false;
    Json::Value value;

    const Json::Value& get() const;
};

// True for null, [] and {}: the page's ways of leaving an argument out.
bool jsonIsEmpty(const Json::Value& v);

// getArgX reads params[index]; getMemberX reads object[key]. An absent or empty element leaves
// present false; an element of a kind the getter does not take throws invalid_args.
void getArgBool(ArgBool& arg, const Json::Value& params, unsigned index);
void getArgInt(ArgInt& arg, const Json::Value& params, unsigned index);
void getArgDouble(ArgDouble& arg, const Json::Value& params, unsigned index);
void getArgString(ArgString& arg, const Json::Value& params, unsigned index);
void getArgValue(ArgValue& arg, const Json::Value& params, unsigned index);
// The text params[index] holds, where it stands in the value (for a parameter of many megabytes,
// read once): present and of a kind as getArgString takes it, else invalid_args.
std::string_view requiredArgText(const Json::Value& params, unsigned index);
void getArgArray(ArgValue& arg, const Json::Value& params, unsigned index);

void getMemberBool(ArgBool& arg, const Json::Value& object, const char* key);
void getMemberInt(ArgInt& arg, const Json::Value& object, const char* key);
void getMemberDouble(ArgDouble& arg, const Json::Value& object, const char* key);
void getMemberString(ArgString& arg, const Json::Value& object, const char* key);
void getMemberValue(ArgValue& arg, const Json::Value& object, const char* key);
void getMemberArray(ArgValue& arg, const Json::Value& object, const char* key);
// The same, with the elements moved out of `object` (each left null there): a page's parameters
// can be hundreds of megabytes, and a request read once needs them only once.
void takeMemberArray(ArgValue& arg, Json::Value& object, const char* key);

// Checked conversions of one value; each throws conversion_error for a kind it does not take.
bool jsonToBool(const Json::Value& v);
int jsonToInt(const Json::Value& v);
double jsonToDouble(const Json::Value& v);
std::string jsonToString(const Json::Value& v);
// The string's UTF-16 code units, each kept as its low byte.
std::string jsonToWString(const Json::Value& v);

// Value operations, in place on a caller-provided value.
void jsonNull(Json::Value& dst);
void jsonFromBool(Json::Value& dst, bool b);
void jsonFromInt(Json::Value& dst, int i);
void jsonFromDouble(Json::Value& dst, double d);
void jsonFromCString(Json::Value& dst, const char* s);
void jsonFromString(Json::Value& dst, const std::string& s);
void jsonCopy(Json::Value& dst, const Json::Value& src);
// A copy owning every string it holds, comments kept: a request's long strings may refer to its
// text (msgtext::parseInPlace), which a value kept beyond the request must not.
Json::Value jsonOwnedCopy(const Json::Value& value);
void jsonDestroy(Json::Value& v);
void jsonAssignImpl(Json::Value& dst, const Json::Value& src);
void jsonAssignImpl(const Json::Value& src, Json::Value& dst);
void jsonAssignImplNull(Json::Value& dst, const Json::Value& src);
Json::Value& jsonAssign(Json::Value& dst, const Json::Value& src);
Json::Value& jsonAssignValue(Json::Value& dst, const Json::Value& src);
// The same with the source first, answering the value assigned.
Json::Value& jsonAssignForward(const Json::Value& src, Json::Value& dst);
void jsonSetElement(Json::Value& array, unsigned index, const Json::Value& v);
void jsonGetElement(const Json::Value* elements, unsigned index, Json::Value& dst);
// A copy of element `index` of an array; null when there is none (past the end, or not an array).
void jsonElementAt(const Json::Value& array, unsigned index, Json::Value& dst);
unsigned jsonArraySize(const Json::Value& v);

// Result setters: each replaces whatever result held before.
void boolToJSON(bool b, Json::Value& result);
void intToJSON(int i, Json::Value& result);
void doubleToJSON(Json::Value& result, double d);
// The whole string, a NUL inside it included.
void stringToJSON(const std::string& s, Json::Value& result);
void valueToJSON(const Json::Value& v, Json::Value& result);

// Text copies. A text handed on as characters ends at its first NUL; `append` adds to the
// destination instead of replacing it.
void copyText(const std::string& src, std::string& dst, bool append = false);
// `count` characters as copyText takes them; a count of 0 or less clears the destination unless
// appending.
void copyTextN(const char* src, int count, std::string& dst, bool append = false);
// A NUL-terminated text; a null pointer counts as "".
void assignCString(const char* src, std::string& dst, bool append = false);
void assignString(const std::string& src, std::string& dst, bool append = false);
std::string& appendString(std::string& dst, const std::string& src);
std::string& appendCString(std::string& dst, const char* src);
// The result becomes the string of copyTextN's text.
void textToJSON(const char* src, int count, Json::Value& result);

// Serialises an outgoing message the way every host writes them (tab indentation, members in
// key order, no comments) and cuts trailing line ends.
std::string jsonToMessageText(const Json::Value& message);
