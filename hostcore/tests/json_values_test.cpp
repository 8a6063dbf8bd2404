/*
 * Tests the helpers that read call arguments and object members out of JSON values, convert values
 * with checked kinds, build and assign values in place, copy texts, and write message text. The
 * getter tests go through runGetter, which dispatches on a getter name to one Arg reader. It turns
 * that reader's present flag, value or invalid_args exception into an Outcome with the value as
 * compact JSON text, and AcceptAbsentAndReject compares each result against a table. The last test
 * parses a message in place and checks that a parameter view points into the source text, while
 * owned copies survive that text being overwritten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "json_values.h"
#include "json_parse.h"
#include "message_text.h"

namespace {

using testjson::parse;

// Absent means the reader left present false; Throws means it raised invalid_args, or that the
// getter name matched nothing.
enum class Outcome { Absent, Present, Throws };

// Runs one getter on params[index] and reports what happened, with the value as text.
struct GetterCase {
    // Name matched by runGetter: bool, int, double, string, value or array.
    const char* getter;
    // JSON text of the params container; it need not be an array, so the non-array case can be
    // tested.
    const char* params;
    unsigned index;
    Outcome outcome;
    const char* value;  // JSON text of the resulting value when present
};

// Each branch constructs a fresh Arg of its kind, so no earlier case can leak a value into a later
// one; the value text is produced only when present is set.
std::pair<Outcome, std::string> runGetter(const std::string& getter, const Json::Value& params, unsigned index)
{
    Json::FastWriter w;
    auto text = [&](const Json::Value& v) {
        std::string s = w.write(v);
        // FastWriter ends its output with a line end, which is stripped here when it is there.
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    };
    // Only invalid_args is caught; any other exception escapes runGetter and fails the test.
    try {
        if (getter == "bool") {
            ArgBool a;
            getArgBool(a, params, index);
            return {a.present ? Outcome::Present : Outcome::Absent, a.present ? text(a.value) : ""};
        }
        if (getter == "int") {
            ArgInt a;
            getArgInt(a, params, index);
            return {a.present ? Outcome::Present : Outcome::Absent, a.present ? text(a.value) : ""};
        }
        if (getter == "double") {
            ArgDouble a;
            getArgDouble(a, params, index);
            return {a.present ? Outcome::Present : Outcome::Absent, a.present ? text(a.value) : ""};
        }
        if (getter == "string") {
            // The text read where it stands is required: there where getArgString finds one, the
            // same; refused wherever getArgString finds none or refuses.
            bool viewed = true;
            std::string view;
            try {
                // A refusal from requiredArgText is recorded rather than passed on, because
                // getArgString decides the case's outcome; the two results are compared
                // afterwards.
                view = std::string(requiredArgText(params, index));
            } catch (const invalid_args&) {
                viewed = false;
            }
            ArgString a;
            try {
                getArgString(a, params, index);
            } catch (const invalid_args&) {
                // If getArgString refuses, requiredArgText must have refused too; rethrowing lets
                // the outer handler report Throws.
                EXPECT_FALSE(viewed);
                throw;
            }
            EXPECT_EQ(viewed, a.present);
            if (a.present) {
                // The text and value members must agree, and both must equal the in-place view.
                EXPECT_EQ(a.text, a.value);
                EXPECT_EQ(view, a.value);
            }
            return {a.present ? Outcome::Present : Outcome::Absent, a.present ? text(a.value) : ""};
        }
        if (getter == "value") {
            ArgValue a;
            getArgValue(a, params, index);
            return {a.present ? Outcome::Present : Outcome::Absent, a.present ? text(a.value) : ""};
        }
        if (getter == "array") {
            ArgValue a;
            getArgArray(a, params, index);
            return {a.present ? Outcome::Present : Outcome::Absent, a.present ? text(a.value) : ""};
        }
    } catch (const invalid_args& e) {
        // Every refusal carries this fixed message and code 0, whichever getter raised it.
        EXPECT_STREQ(e.what(), "Invalid plugin arguments");
        EXPECT_EQ(e.code(), 0);
        return {Outcome::Throws, ""};
    }
    // Reached only when the getter name matches no branch; the Throws returned then matters less
    // than the failure recorded.
    ADD_FAILURE() << "unknown getter " << getter;
    return {Outcome::Throws, ""};
}

// One empty or falsy element of each kind, at indices 0 to 5: null, empty array, empty object,
// empty string, zero, false.
const char* kMixed = R"([null, [], {}, "", 0, false])";

TEST(ArgGetters, AcceptAbsentAndReject)
{
    // Each row names a getter, a params text and an index. For example, int on [4000000000] gives
    // 2147483647, so a value above int range is clamped to the maximum, not refused or wrapped.
    const GetterCase cases[] = {
        // null, [] and {} are absent for every getter but the array one
        {"bool", kMixed, 0, Outcome::Absent, ""},
        {"int", kMixed, 1, Outcome::Absent, ""},
        {"double", kMixed, 2, Outcome::Absent, ""},
        {"string", kMixed, 0, Outcome::Absent, ""},
        {"value", kMixed, 1, Outcome::Absent, ""},
        {"value", kMixed, 2, Outcome::Absent, ""},
        // empty string, 0 and false are values
        {"string", kMixed, 3, Outcome::Present, "\"\""},
        {"int", kMixed, 3, Outcome::Throws, ""},
        {"int", kMixed, 4, Outcome::Present, "0"},
        {"bool", kMixed, 4, Outcome::Throws, ""},
        {"bool", kMixed, 5, Outcome::Present, "false"},
        {"double", kMixed, 5, Outcome::Throws, ""},
        {"value", kMixed, 5, Outcome::Present, "false"},
        // integers truncate toward zero, other kinds are refused
        {"int", "[2.99]", 0, Outcome::Present, "2"},
        {"int", "[-2.99]", 0, Outcome::Present, "-2"},
        {"int", "[7]", 0, Outcome::Present, "7"},
        {"int", "[4000000000]", 0, Outcome::Present, "2147483647"},
        {"int", "[\"2\"]", 0, Outcome::Throws, ""},
        {"int", "[true]", 0, Outcome::Throws, ""},
        {"int", "[[1]]", 0, Outcome::Throws, ""},
        {"double", "[1.5]", 0, Outcome::Present, "1.5"},
        {"bool", "[1]", 0, Outcome::Throws, ""},
        {"string", "[{\"a\":1}]", 0, Outcome::Throws, ""},
        {"string", "[\"\\u0416\"]", 0, Outcome::Present, "\"\\u0416\""},
        // out of range, or params not an array
        {"int", "[1]", 1, Outcome::Absent, ""},
        {"string", "{\"0\": \"x\"}", 0, Outcome::Absent, ""},
        {"value", "5", 0, Outcome::Absent, ""},
        // the array getter: [] is present, null and {} are refused, a short list is absence
        {"array", "[null]", 0, Outcome::Throws, ""},
        {"array", "[{}]", 0, Outcome::Throws, ""},
        {"array", "[[]]", 0, Outcome::Present, "[]"},
        {"array", "[[1,2]]", 0, Outcome::Present, "[1,2]"},
        {"array", "[]", 0, Outcome::Absent, ""},
        {"array", "{}", 0, Outcome::Absent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.getter) + " " + c.params + " [" + std::to_string(c.index) + "]");
        auto [outcome, value] = runGetter(c.getter, parse(c.params), c.index);
        // Outcomes are compared as ints so a mismatch prints numbers. Values are compared as
        // parsed JSON, so writer formatting cannot cause a false failure.
        EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome));
        if (c.outcome == Outcome::Present) {
            // The FastWriter escapes non-ASCII characters the same way as the expectation.
            Json::Value expected = parse(std::string("[") + c.value + "]")[0];
            EXPECT_EQ(parse(value), expected) << value;
        }
    }
}

TEST(ArgGetters, AbsentLeavesTheOldValue)
{
    ArgInt a;
    a.value = 41;
    // A null argument is absent, and getArgInt then leaves value untouched, so 41 from before the
    // call survives.
    getArgInt(a, parse("[null]"), 0);
    EXPECT_FALSE(a.present);
    EXPECT_EQ(a.value, 41);
}

TEST(MemberGetters, FollowTheArgRulesForMembers)
{
    // One member of each kind. i holds a fraction so the int and double getters can be told apart
    // (3 against 3.7).
    const Json::Value obj = parse(R"({"s": "x", "e": "", "n": null, "a": [], "o": {}, "i": 3.7, "b": true})");
    ArgString s;
    getMemberString(s, obj, "s");
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.get(), "x");
    // The same ArgString is reused: an empty string is still present and replaces "x".
    getMemberString(s, obj, "e");
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.get(), "");
    // null, empty array, empty object and a missing key are all absent for both the string and
    // value getters. get() on an absent one throws invalid_args rather than returning a default.
    for (const char* key : {"n", "a", "o", "missing"}) {
        ArgString absent;
        getMemberString(absent, obj, key);
        EXPECT_FALSE(absent.present) << key;
        EXPECT_THROW(absent.get(), invalid_args);
        ArgValue v;
        getMemberValue(v, obj, key);
        EXPECT_FALSE(v.present) << key;
        EXPECT_THROW(v.get(), invalid_args);
    }
    ArgInt i;
    getMemberInt(i, obj, "i");
    EXPECT_TRUE(i.present);
    EXPECT_EQ(i.value, 3);
    // A bool member is refused by the int getter, as a bool argument is by getArgInt.
    EXPECT_THROW(getMemberInt(i, obj, "b"), invalid_args);
    ArgBool b;
    getMemberBool(b, obj, "b");
    EXPECT_TRUE(b.present && b.value);
    ArgDouble d;
    getMemberDouble(d, obj, "i");
    EXPECT_DOUBLE_EQ(d.value, 3.7);
    // the object itself is not an object
    getMemberString(s, parse("[\"x\"]"), "s");
    // s was present from the earlier calls, so this shows the getter resets present to false when
    // the holder is not an object.
    EXPECT_FALSE(s.present);
}

TEST(MemberGetters, ArrayCopiesElementsAndEmptyGivesNull)
{
    ArgValue a;
    // An empty array is present but yields a null value, unlike getArgArray, where [] gives [].
    getMemberArray(a, parse(R"({"params": []})"), "params");
    EXPECT_TRUE(a.present);
    EXPECT_TRUE(a.value.isNull());
    getMemberArray(a, parse(R"({"params": [1, "x", null]})"), "params");
    EXPECT_TRUE(a.present);
    EXPECT_EQ(a.value, parse(R"([1, "x", null])"));
    // null and {} are refused rather than absent, matching getArgArray; only a missing key, as
    // below, is absence.
    EXPECT_THROW(getMemberArray(a, parse(R"({"params": null})"), "params"), invalid_args);
    EXPECT_THROW(getMemberArray(a, parse(R"({"params": {}})"), "params"), invalid_args);
    ArgValue b;
    getMemberArray(b, parse(R"({"other": []})"), "params");
    EXPECT_FALSE(b.present);
}

TEST(CheckedConversions, AcceptOnlyTheirKinds)
{
    // jsonToBool accepts booleans and integral numbers (1, 0, 2.0), but a fractional number or a
    // string throws conversion_error.
    EXPECT_TRUE(jsonToBool(parse("[1]")[0]));
    EXPECT_FALSE(jsonToBool(parse("[0]")[0]));
    EXPECT_TRUE(jsonToBool(parse("[2.0]")[0]));
    EXPECT_TRUE(jsonToBool(parse("[true]")[0]));
    EXPECT_THROW(jsonToBool(parse("[1.5]")[0]), conversion_error);
    EXPECT_THROW(jsonToBool(parse("[\"true\"]")[0]), conversion_error);

    // jsonToInt truncates -7.9 to -7 and refuses booleans and numeric strings.
    EXPECT_EQ(jsonToInt(parse("[-7.9]")[0]), -7);
    EXPECT_EQ(jsonToInt(parse("[12]")[0]), 12);
    EXPECT_THROW(jsonToInt(parse("[true]")[0]), conversion_error);
    EXPECT_THROW(jsonToInt(parse("[\"1\"]")[0]), conversion_error);

    EXPECT_DOUBLE_EQ(jsonToDouble(parse("[2.5]")[0]), 2.5);
    EXPECT_DOUBLE_EQ(jsonToDouble(parse("[3]")[0]), 3.0);
    EXPECT_THROW(jsonToDouble(parse("[null]")[0]), conversion_error);

    EXPECT_EQ(jsonToString(parse("[\"abc\"]")[0]), "abc");
    EXPECT_THROW(jsonToString(parse("[1]")[0]), conversion_error);

    // The conversion error is caught as fileext_exception, so it must be catchable as that type
    // and carry this message and code 0.
    try {
        jsonToString(Json::Value(1));
        FAIL();
    } catch (const fileext_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid plugin argument type");
        EXPECT_EQ(e.code(), 0);
    }
}

TEST(CheckedConversions, WideStringKeepsLowBytesOfUtf16Units)
{
    // "A", Cyrillic Zhe (U+0416) and an emoji (a surrogate pair D83D DE00)
    const std::string wide = jsonToWString(Json::Value("A\xD0\x96\xF0\x9F\x98\x80"));
    // Each UTF-16 unit contributes only its low byte: A gives 0x41, U+0416 gives 0x16, and the
    // surrogate pair D83D DE00 gives 0x3D then 0x00, four bytes in all.
    EXPECT_EQ(wide, std::string("A\x16\x3D\x00", 4));
    EXPECT_THROW(jsonToWString(Json::Value(5)), conversion_error);
    // A lone lead byte 0xC3 is incomplete UTF-8 and must throw, of any type.
    EXPECT_ANY_THROW(jsonToWString(Json::Value("\xC3")));
}

TEST(ValueOperations, SettersAndElements)
{
    Json::Value r(5);
    // A NUL inside a text is kept, and written as \u0000.
    stringToJSON(std::string("xy\0z", 4), r);
    EXPECT_EQ(r, Json::Value(std::string("xy\0z", 4)));
    EXPECT_EQ(jsonToMessageText(r), "\"xy\\u0000z\"");
    boolToJSON(true, r);
    EXPECT_EQ(r, Json::Value(true));
    intToJSON(-3, r);
    EXPECT_EQ(r, Json::Value(-3));
    // doubleToJSON takes the destination first, unlike the other setters here.
    doubleToJSON(r, 0.25);
    EXPECT_EQ(r, Json::Value(0.25));
    valueToJSON(parse("[1]"), r);
    EXPECT_EQ(r, parse("[1]"));

    Json::Value arr;
    // Setting index 2 of a null value turns it into an array and fills the gap with nulls.
    jsonSetElement(arr, 2, Json::Value("c"));
    EXPECT_EQ(arr, parse(R"([null, null, "c"])"));
    EXPECT_EQ(jsonArraySize(arr), 3u);
    // jsonArraySize counts object members too and gives 0 for a scalar.
    EXPECT_EQ(jsonArraySize(parse(R"({"a":1,"b":2})")), 2u);
    EXPECT_EQ(jsonArraySize(Json::Value("abc")), 0u);

    Json::Value elements[2] = {Json::Value(1), Json::Value("two")};
    Json::Value dst;
    // jsonGetElement indexes a plain C array of values, not a JSON array.
    jsonGetElement(elements, 1, dst);
    EXPECT_EQ(dst, Json::Value("two"));

    Json::Value a(1), b("b");
    EXPECT_EQ(&jsonAssign(a, b), &a);
    EXPECT_EQ(a, Json::Value("b"));
    // jsonAssignImpl takes the source first and the destination second, the reverse of jsonAssign.
    jsonAssignImpl(Json::Value(9), a);
    EXPECT_EQ(a, Json::Value(9));
    jsonFromCString(a, "c");
    EXPECT_EQ(a, Json::Value("c"));
    jsonNull(a);
    EXPECT_TRUE(a.isNull());
}

TEST(ValueOperations, ConstructorsCopiesAndAssignmentsInPlace)
{
    // Each constructor replaces whatever the destination held, of any kind.
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> make;
        Json::Value expected;
    } cases[] = {
        {"bool", [](Json::Value& v) { jsonFromBool(v, false); }, Json::Value(false)},
        {"int", [](Json::Value& v) { jsonFromInt(v, -7); }, Json::Value(-7)},
        {"double", [](Json::Value& v) { jsonFromDouble(v, 1.5); }, Json::Value(1.5)},
        {"string", [](Json::Value& v) { jsonFromString(v, std::string("ab\0c", 4)); },
         Json::Value(std::string("ab\0c", 4))},
        {"copy", [](Json::Value& v) { jsonCopy(v, parse(R"({"k":[1,2]})")); }, parse(R"({"k":[1,2]})")},
        {"destroy", [](Json::Value& v) { jsonDestroy(v); }, Json::Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from null, a nested array and a string, so a leftover of any kind would
        // show. The type is checked as well as equality.
        for (const Json::Value& before : {Json::Value(), parse(R"([1,{"a":2}])"), Json::Value("old")}) {
            Json::Value v = before;
            c.make(v);
            EXPECT_EQ(v, c.expected);
            EXPECT_EQ(v.type(), c.expected.type());
        }
    }

    // A copy is deep: changing it leaves the source.
    Json::Value source = parse(R"({"list":[1]})");
    Json::Value copy;
    jsonCopy(copy, source);
    copy["list"].append(2);
    EXPECT_EQ(source, parse(R"({"list":[1]})"));

    // Both assignment forwarders answer the destination; a value assigned to itself survives.
    Json::Value a(1);
    EXPECT_EQ(&jsonAssignValue(a, parse("[3]")), &a);
    EXPECT_EQ(a, parse("[3]"));
    EXPECT_EQ(&jsonAssignForward(Json::Value("s"), a), &a);
    EXPECT_EQ(a, Json::Value("s"));
    // Assigning a value to itself through the forwarder keeps it rather than clearing it.
    EXPECT_EQ(jsonAssignForward(a, a), Json::Value("s"));
    // Construct-null-then-assign: a deep copy of the source, whatever the destination held; a
    // value assigned to itself is not lost to the null it is first reset to.
    for (const Json::Value& before : {Json::Value(), parse(R"([1,{"a":2}])"), Json::Value("old")}) {
        Json::Value v = before;
        const Json::Value src = parse(R"({"k":[1]})");
        jsonAssignImplNull(v, src);
        EXPECT_EQ(v, src);
        // Appending to the copy must leave src unchanged, which shows the copy is deep.
        v["k"].append(2);
        EXPECT_EQ(src, parse(R"({"k":[1]})"));
    }
    Json::Value self = parse("[1,2]");
    jsonAssignImplNull(self, self);
    EXPECT_EQ(self, parse("[1,2]"));

    // Elements: a copy of the one asked for, null past the end or of a value that is no array.
    const Json::Value arr = parse(R"([10, "x", {"o": 1}])");
    struct Element {
        Json::Value array;
        unsigned index;
        Json::Value expected;
    } elements[] = {
        {arr, 0, Json::Value(10)},
        {arr, 2, parse(R"({"o": 1})")},
        {arr, 3, Json::Value()},
        {parse(R"({"0": 1})"), 0, Json::Value()},
        {Json::Value("abc"), 0, Json::Value()},
        {Json::Value(), 0, Json::Value()},
    };
    for (const Element& e : elements) {
        // dst starts as a string, so a null result shows the element call overwrote it.
        Json::Value dst("stale");
        jsonElementAt(e.array, e.index, dst);
        EXPECT_EQ(dst, e.expected) << e.array.toStyledString() << " [" << e.index << "]";
    }
}

TEST(TextCopies, EndAtTheFirstNulAndAssignOrAppend)
{
    using Copy = std::function<void(std::string&, bool)>;
    // Five bytes with a NUL at index 2; the C-string style copiers stop there, while copyTextN
    // from offset 3 reads "cd" beyond it.
    const std::string withNul("ab\0cd", 5);
    struct Case {
        const char* name;
        Copy copy;
        std::string assigned;  // from "old"
        std::string appended;  // to "old"
    } cases[] = {
        {"copyText", [&](std::string& d, bool a) { copyText(withNul, d, a); }, "ab", "oldab"},
        {"copyTextN", [&](std::string& d, bool a) { copyTextN(withNul.data() + 3, 2, d, a); }, "cd", "oldcd"},
        {"copyTextN up to a NUL", [&](std::string& d, bool a) { copyTextN(withNul.data(), 5, d, a); }, "ab", "oldab"},
        {"copyTextN of nothing", [&](std::string& d, bool a) { copyTextN("xyz", 0, d, a); }, "", "old"},
        {"copyTextN of less", [&](std::string& d, bool a) { copyTextN("xyz", -1, d, a); }, "", "old"},
        {"assignCString", [](std::string& d, bool a) { assignCString("cs", d, a); }, "cs", "oldcs"},
        {"assignCString null", [](std::string& d, bool a) { assignCString(nullptr, d, a); }, "", "old"},
        // A whole std::string keeps what follows a NUL.
        {"assignString", [&](std::string& d, bool a) { assignString(withNul, d, a); }, withNul, "old" + withNul},
    };
    // Each copier runs twice on a fresh "old": with false it replaces, with true it appends. A
    // zero or negative length copies nothing, and a null pointer adds nothing.
    for (const Case& c : cases) {
        std::string d = "old";
        c.copy(d, false);
        EXPECT_EQ(d, c.assigned) << c.name;
        d = "old";
        c.copy(d, true);
        EXPECT_EQ(d, c.appended) << c.name;
    }
    std::string d = "x";
    // appendString keeps the bytes after a NUL and returns the destination. appendCString of
    // nullptr leaves the destination unchanged.
    EXPECT_EQ(&appendString(d, std::string("y\0z", 3)), &d);
    EXPECT_EQ(d, std::string("xy\0z", 4));
    EXPECT_EQ(&appendCString(d, nullptr), &d);
    EXPECT_EQ(&appendCString(d, "w"), &d);
    EXPECT_EQ(d, std::string("xy\0zw", 5));

    Json::Value r(1);
    // With length 5 the text still stops at the NUL, giving "ab"; length 0 gives an empty string,
    // not null.
    textToJSON(withNul.data(), 5, r);
    EXPECT_EQ(r, Json::Value("ab"));
    textToJSON(withNul.data(), 0, r);
    EXPECT_EQ(r, Json::Value(""));
}

TEST(MessageText, UsesTabIndentSortedKeysAndNoTrailingNewline)
{
    Json::Value m;
    m["type"] = 1;
    m["retVal"] = true;
    m["environment"] = Json::Value(Json::objectValue);
    // Keys come out sorted (environment, retVal, type), though they were set in another order, and
    // an empty object is written as {}.
    EXPECT_EQ(jsonToMessageText(m), "{\n\t\"environment\" : {},\n\t\"retVal\" : true,\n\t\"type\" : 1\n}");
}

}  // namespace

// A request parsed in place keeps its long strings in its text: a parameter is read there without
// a copy, and a value kept beyond the request is a copy that owns its strings (comments too).
TEST(ValueOperations, LongStringsReadInPlaceAndOwnedCopies)
{
    const std::string payload(100000, 'Q');
    std::string text = R"({"params": [")" + payload + R"(", {"k": [")" + payload + R"(", 7]}] /* note */})";
    msgtext::PlainStrings plain;
    Json::Value message;
    ASSERT_TRUE(msgtext::parseInPlace(text, message));
    const Json::Value& params = message["params"];
    const std::string_view view = requiredArgText(params, 0);
    EXPECT_EQ(view, payload);
    // The view lies within the bounds of text, which shows it points into the source rather than
    // into a copy.
    EXPECT_GE(view.data(), text.data());
    EXPECT_LE(view.data() + view.size(), text.data() + text.size());

    const Json::Value kept = jsonOwnedCopy(message);
    const Json::Value keptProperty = jsonOwnedCopy(params[1]);
    // Overwriting the source after the copies are made shows that they own their strings; a view
    // into text would now read x's.
    std::fill(text.begin(), text.end(), 'x');
    EXPECT_EQ(kept["params"][0].asString(), payload);
    EXPECT_EQ(kept["params"][1]["k"][0].asString(), payload);
    EXPECT_EQ(kept["params"][1]["k"][1].asInt(), 7);
    EXPECT_EQ(keptProperty["k"][0].asString(), payload);
    // The block comment after the array must survive the copy, attached in one of the three places
    // it may end up.
    EXPECT_TRUE(kept["params"].hasComment(Json::commentAfter) || kept.hasComment(Json::commentAfter) ||
                kept["params"].hasComment(Json::commentAfterOnSameLine));
}
