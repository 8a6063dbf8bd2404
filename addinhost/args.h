#pragma once
// Arguments of the add-in host's objects: optional-argument holders filled from a message member
// or a positional parameter, UTF-8/UTF-16 conversions, and the host's date with a 1-based month.
// The any-value getters (getArgValue, getMemberValue) and the message-text rule come unchanged
// from the shared JSON helpers.

#include <json/json.h>

#include <ctime>
#include <string>

#include "date.h"
#include "json_values.h"
#include "lib_exception.h"

namespace addin {

struct ArgString {
    bool present = false;
    std::u16string wide;  // the UTF-16 form
    std::string text;     // the UTF-8 text as received

    const std::string& get() const;
    const std::u16string& getWide() const;
};

struct OptInt {
    bool present = false;
    int value = 0;
    int get() const;
};

// Positional getters read params[index], member getters object[key]. Null, [] and {} count as
// absent (present false); a present value of the wrong kind throws invalid_args.
void getArgString(ArgString& arg, const Json::Value& params, unsigned index);
void getMemberString(ArgString& arg, const Json::Value& object, const char* key);
void getArgInt(OptInt& arg, const Json::Value& params, unsigned index);
// Present whenever the key exists (null included); an empty array leaves the held value null.
void getMemberArray(::ArgValue& arg, const Json::Value& object, const char* key);
// The same, moving the elements out of `object` (which keeps nulls in their place).
void takeMemberArray(::ArgValue& arg, Json::Value& object, const char* key);
// The held value of an any-value holder, or invalid_args when it is absent.
const Json::Value& requireValue(const ::ArgValue& arg);

class ScriptableClassBase;

// Checked conversions of one value; each throws conversion_error for a kind it does not take.
// A boolean, or an integral number that fits an int (2.0 too): that number is not 0.
bool jsonToBool(const Json::Value& v);
// An int, or any other number truncated toward zero (saturated at the ends of the int range).
int jsonToInt(const Json::Value& v);
double jsonToDouble(const Json::Value& v);
std::string jsonToString(const Json::Value& v);
// The string decoded to UTF-16 (malformed UTF-8 throws lib_exception "Invalid UTF-8").
std::u16string jsonToWString(const Json::Value& v);
// An object {"cls_id": n, "properties": [...]}: the registered object n (null when there is none,
// or without "cls_id"), given the "properties" when it was found. A "cls_id" that is no int is
// conversion_error too.
ScriptableClassBase* jsonToObject(const Json::Value& v);

// UTF conversions (utfcpp). Malformed input throws lib_exception with utfcpp's text and leaves the
// destination as it was; `append` adds to the destination instead of replacing it.
void utf16ToUtf8(const std::u16string& src, std::string& dst, bool append = false);
void utf16BufferToUtf8(const char16_t* src, long count, std::string& dst, bool append = false);
void utf16CStringToUtf8(const char16_t* src, std::string& dst, bool append = false);
// Writes the UTF-8 form of the text over its own units, from the start, as far as that never
// overwrites a unit not yet read: always for ASCII, two-byte and four-byte characters, for a
// three-byte one only where earlier ASCII left room. The bytes written; `done` is set to the
// units converted (the units from there on are as they were). Invalid UTF-16 throws as
// utf16BufferToUtf8 does.
size_t utf16ToUtf8InPlace(char16_t* units, size_t count, size_t& done);
void utf8ToUtf16(const std::string& src, std::u16string& dst, bool append = false);
void utf8ToU16String(const char* src, long count, std::u16string& dst, bool append = false);
void utf8ToU16(const char* src, std::u16string& dst, bool append = false);
// The same into `dst`, which holds `count` units (never more are needed); the units written.
size_t utf8ToU16Buffer(const char* src, size_t count, char16_t* dst);

std::string toUtf8(const std::u16string& s);
std::u16string toUtf16(const std::string& s);

// Value constructors from UTF-16: the value becomes the UTF-8 string.
void jsonFromU16String(Json::Value& dst, const std::u16string& s);
void jsonFromU16Buffer(Json::Value& dst, const char16_t* s, long count);
void jsonFromU16CString(Json::Value& dst, const char16_t* s);

// The host's date: the shared date object with a 1-based month and the full year, converted to
// and from struct tm.
class Date : public ::Date {
public:
    Date() = default;
    explicit Date(const std::tm& tm);
    // Takes the inner object (the value of "date"); missing fields stay 0.
    explicit Date(const Json::Value& fields);
    std::tm toTm() const;
    // A date of the six fields year..second, as they are given.
    static Date fromFields(int year, int month, int day, int hour, int minute, int second);
};

}  // namespace addin
