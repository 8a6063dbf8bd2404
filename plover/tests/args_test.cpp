/*
 * Tests the helpers that read positional parameters and named members out of JSON messages, the
 * JSON conversion functions, the date and map value types, and the registry that resolves class
 * ids to scriptable objects. Each test builds its input with the local parse helper and passes it
 * to a getter. It then checks the present flag, the converted value or the exception type. The
 * object tests register instances by constructing ScriptableClass subclasses and erase them from
 * ObjectHolder before the test ends.
 */
#include <gtest/gtest.h>

#include "host/args.h"
#include "host/scriptable.h"

namespace plover {
namespace {

// A parse failure records a test failure naming the text but still returns the value, so a bad
// literal shows as a failed expectation rather than a crash.
Json::Value parse(const std::string& text) {
    Json::Value v;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

TEST(PloverArgs, StringArgumentsPresenceAndTypes) {
    Json::Value params = parse(R"(["a", null, [], {}, 5, ""])");
    ArgString s;
    getArgString(&s, params, 0);
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.utf8, "a");
    EXPECT_EQ(s.text, u"a");
    // Null, an empty array, an empty object, index 6 past the end and index -1 all read as absent,
    // and get() on an absent string throws invalid_args.
    for (int i : {1, 2, 3, 6, -1}) {
        getArgString(&s, params, i);
        EXPECT_FALSE(s.present) << i;
        EXPECT_THROW(s.get(), invalid_args);
    }
    // A number is a wrong type rather than an absent value, so the getter itself throws.
    EXPECT_THROW(getArgString(&s, params, 4), invalid_args);
    // The empty string counts as present, unlike null.
    getArgString(&s, params, 5);
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.get(), u"");
    // An object keyed "0" is not read by index, so the argument is absent.
    getArgString(&s, parse(R"({"0": "a"})"), 0);
    EXPECT_FALSE(s.present);
}

TEST(PloverArgs, NumbersBoolsAndArrays) {
    // Ints truncate toward zero, so 2.99 gives 2 and -2.99 gives -2. A numeric string or a bool is
    // refused rather than converted.
    Json::Value params = parse(R"([2.99, -2.99, "2", true, 1, [null], [[]]])");
    ArgInt i;
    getArgInt(&i, params, 0);
    EXPECT_EQ(i.get(), 2);
    getArgInt(&i, params, 1);
    EXPECT_EQ(i.get(), -2);
    EXPECT_THROW(getArgInt(&i, params, 2), invalid_args);
    EXPECT_THROW(getArgInt(&i, params, 3), invalid_args);

    ArgBool b;
    getArgBool(&b, params, 3);
    EXPECT_TRUE(b.present && b.value);
    // A bool argument takes only true or false, so the integer 1 at index 4 throws.
    EXPECT_THROW(getArgBool(&b, params, 4), invalid_args);

    ArgValue a;
    EXPECT_THROW(getArgArray(&a, params[5], 0), invalid_args);  // [null]: a null element is not absent
    // [[]] holds an empty array at index 0, which counts as present.
    getArgArray(&a, params[6], 0);
    EXPECT_TRUE(a.present);
    EXPECT_TRUE(a.value.isArray());
    getArgArray(&a, parse("[]"), 0);
    EXPECT_FALSE(a.present);

    // For member arrays, an empty array is present but leaves value null. A null member throws,
    // and a non-empty array is copied as it stands.
    getMemberArray(&a, parse(R"({"params": []})"), "params");
    EXPECT_TRUE(a.present);
    EXPECT_TRUE(a.value.isNull());
    EXPECT_THROW(getMemberArray(&a, parse(R"({"params": null})"), "params"), invalid_args);
    getMemberArray(&a, parse(R"({"params": [1, "x"]})"), "params");
    EXPECT_EQ(a.value, parse(R"([1, "x"])"));

    ArgInt m;
    // Member ints truncate like positional ones (7.9 gives 7), but an object member reads as
    // absent instead of throwing.
    getMemberInt(&m, parse(R"({"n": 7.9})"), "n");
    EXPECT_EQ(m.get(), 7);
    getMemberInt(&m, parse(R"({"n": {}})"), "n");
    EXPECT_FALSE(m.present);
}

TEST(PloverArgs, Conversions) {
    // Negatives wrap modulo 2^32, so -1 becomes 0xFFFFFFFF, and doubles truncate. Bools and
    // strings throw conversion_error.
    EXPECT_EQ(jsonToUInt(Json::Value(-1)), 0xFFFFFFFFu);
    EXPECT_EQ(jsonToUInt(Json::Value(3.9)), 3u);
    EXPECT_THROW(jsonToUInt(Json::Value(true)), conversion_error);
    EXPECT_THROW(jsonToUInt(Json::Value("1")), conversion_error);
    EXPECT_THROW(jsonToU16String(Json::Value(1)), conversion_error);
    EXPECT_EQ(jsonToU16String(Json::Value("\xD0\x96")), u"Ж");

    Json::Value out;
    // A lone high surrogate has no UTF-8 form, so the conversion throws.
    EXPECT_THROW(jsonFromU16String(std::u16string{0xD800}, &out), text_conversion_error);
    // A null C string gives an empty JSON string, and an empty list gives an empty array, not
    // null.
    jsonFromU16CString(&out, nullptr);
    EXPECT_EQ(out, Json::Value(""));
    jsonFromU16StringList(&out, {});
    EXPECT_EQ(out, Json::Value(Json::arrayValue));
    jsonFromU16StringList(&out, {u"a", u"Ж"});
    EXPECT_EQ(out, parse(R"(["a", "\u0416"])"));
    // jsonArraySize counts object members too and gives 0 for a scalar.
    EXPECT_EQ(jsonArraySize(parse(R"({"a":1,"b":2})")), 2u);
    EXPECT_EQ(jsonArraySize(Json::Value("abc")), 0u);

    EXPECT_EQ(invalid_args().code(), 1);
    EXPECT_STREQ(conversion_error().what(), "Invalid arguments");
}

TEST(PloverArgs, DateFormatReadsOnlyTheTextForm) {
    struct Case {
        const char* json;
        DateFields expected;
    };
    // Only a YYYY-MM-DD date, then T or a space, then HH:MM:SS is read, nested in objects or
    // arrays, and fractional seconds are dropped. A bare top-level string, the structured date
    // object, slashes, missing seconds and an empty array all leave the fields equal to a default
    // DateFields.
    const Case cases[] = {
        {R"({"d": "2021-03-04T05:06:07Z"})", {2021, 3, 4, 5, 6, 7}},
        {R"({"x": {"y": "2021-03-04 05:06:07"}})", {2021, 3, 4, 5, 6, 7}},
        {R"(["1999-12-31 23:59:59.123"])", {1999, 12, 31, 23, 59, 59}},
        {R"("2021-03-04 05:06:07")", {}},
        {R"({"date": {"year": 2021, "month": 3, "day": 4, "hour": 5, "minute": 6, "second": 7}})", {}},
        {R"({"d": "2021/03/04 05:06:07"})", {}},
        {R"({"d": "2021-03-04 05:06"})", {}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        DateFields f;
        DateFormat(parse(c.json)).getFields(&f);
        EXPECT_EQ(std::vector<int>({f.year, f.month, f.day, f.hour, f.minute, f.second}),
                  std::vector<int>({c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                                    c.expected.minute, c.expected.second}))
            << c.json;
    }
    // toJSON writes the structured form that getFields does not read, so a DateFormat does not
    // survive a trip through JSON.
    EXPECT_EQ(DateFormat(DateFields{2021, 3, 4, 5, 6, 7}).toJSON(),
              parse(R"({"date": {"day": 4, "hour": 5, "minute": 6, "month": 3, "second": 7, "year": 2021}})"));
}

TEST(PloverArgs, MapRoundTrip) {
    // Missing first or second members become null and are written back as explicit nulls, and a
    // non-object input throws conversion_error.
    Map m(parse(R"({"map": {"first": "1.2.643", "second": 5}})"));
    EXPECT_EQ(m.first, Json::Value("1.2.643"));
    EXPECT_EQ(m.second, Json::Value(5));
    Map empty(parse(R"({"map": {}})"));
    EXPECT_TRUE(empty.first.isNull() && empty.second.isNull());
    EXPECT_EQ(empty.toJSON(), parse(R"({"map": {"first": null, "second": null}})"));
    EXPECT_THROW(Map(Json::Value(3)), conversion_error);
}

class Holder : public ScriptableClass<Holder> {
public:
    // Running op 0 in the constructor registers P before any reference can set it.
    Holder() { propertyTable(0, std::string(), nullptr); }
    // Op 0 registers P with a getter and a setter over p, and every other op goes to runProperty.
    bool propertyTable(int op, std::string, Json::Value* value) override {
        if (op == 0) {
            addProperty("P", [](Holder& h, Json::Value& v) { v = h.p; }, [](Holder& h, Json::Value& v) { h.p = v; });
            return false;
        }
        return runProperty(op, value);
    }
    Json::Value p;
};

TEST(PloverArgs, ObjectReferences) {
    auto* h = new Holder();
    Json::Value ref(Json::objectValue);
    ref["cls_id"] = h->id();
    ref["properties"]["P"] = true;
    ref["properties"]["Unknown"] = 1;
    // Resolving sets the known property P to true and skips the unknown name without an error.
    EXPECT_EQ(jsonToScriptableObject(ref), h);
    EXPECT_EQ(h->p, Json::Value(true));
    // An object without cls_id yields null, a non-object throws conversion_error, and ids 987654
    // and -1 throw invalid_args.
    EXPECT_EQ(jsonToScriptableObject(parse(R"({"x": 1})")), nullptr);
    EXPECT_THROW(jsonToScriptableObject(parse("[]")), conversion_error);
    EXPECT_THROW(jsonToScriptableObject(parse(R"({"cls_id": 987654})")), invalid_args);
    EXPECT_THROW(jsonToScriptableObject(parse(R"({"cls_id": -1})")), invalid_args);

    ObjectArg arg;
    Json::Value params(Json::arrayValue);
    params.append(ref);
    params.append(parse(R"({"cls_id": 987654})"));
    params.append(7);
    arg.fromJSON(params, 0);
    EXPECT_TRUE(arg.present);
    EXPECT_EQ(arg.object, h);
    // Unlike jsonToScriptableObject, ObjectArg gives a present argument with a null object for id
    // 987654 instead of throwing. A number throws, and index 3 past the end is absent.
    arg.fromJSON(params, 1);
    EXPECT_TRUE(arg.present);
    EXPECT_EQ(arg.object, nullptr);
    EXPECT_THROW(arg.fromJSON(params, 2), invalid_args);
    arg.fromJSON(params, 3);
    EXPECT_FALSE(arg.present);

    unsigned id = h->id();
    // After erase, find gives null for the same id.
    ObjectHolder::instance()->erase(id);
    EXPECT_EQ(ObjectHolder::instance()->find(id), nullptr);
}

class ThrowsInConstructor : public ScriptableClass<ThrowsInConstructor> {
public:
    ThrowsInConstructor() { throw lib_exception("no", 0); }
};

TEST(PloverArgs, FailedConstructionLeavesNoRegistryEntry) {
    size_t before = ObjectHolder::instance()->size();
    // The unchanged size shows that a throwing constructor leaves no registry entry.
    EXPECT_THROW(new ThrowsInConstructor(), lib_exception);
    EXPECT_EQ(ObjectHolder::instance()->size(), before);
}

// A table that runs whatever name it is handed: the framework must hand it only the names it
// registered.
class MethodProbe : public ScriptableClass<MethodProbe> {
public:
    MethodProbe() { methodTable(0, std::string(), nullptr, nullptr); }
    // Op 0 registers "known" and op 1 answers membership. Op 2 records the name and returns true
    // for any name, so an entry in ran proves op 2 was reached.
    bool methodTable(int op, std::string name, Json::Value*, Json::Value*) override {
        if (op == 0) m_methods.insert("known");
        if (op == 1) return m_methods.count(name) != 0;
        if (op == 2) ran.push_back(name);
        return true;
    }
    void sendError(std::string text) override { errors.push_back(text); }
    std::vector<std::string> ran;
    std::vector<std::string> errors;
};

TEST(PloverObjects, OnlyRegisteredNamesReachTheTable) {
    auto* probe = new MethodProbe();
    EXPECT_TRUE(probe->hasMethod("known"));
    EXPECT_FALSE(probe->hasMethod("unknown"));
    EXPECT_EQ(probe->reserved8(), 0);
    Json::Value params(Json::arrayValue), result;
    EXPECT_TRUE(probe->callMethod("known", &params, &result));
    // An unregistered name returns false, never reaches op 2, and is reported as "Method not
    // found: " plus the name through sendError.
    EXPECT_FALSE(probe->callMethod("unknown", &params, &result));
    EXPECT_EQ(probe->ran, std::vector<std::string>{"known"});
    EXPECT_EQ(probe->errors, std::vector<std::string>{"Method not found: unknown"});
    ObjectHolder::instance()->erase(probe->id());
}

}  // namespace
}  // namespace plover
