/*
 * Exercises the host's argument helpers against JSON parsed from literal texts: positional and
 * member getters, integer truncation and saturation, the checked one-value conversions, and the
 * errors they throw with their texts and codes. The UTF-8 and UTF-16 conversions are compared with
 * the UTF library's whole-text conversion over long texts, block boundaries, every position of a
 * short text and the in-place variant, checking both results and error texts and that a failed
 * conversion leaves its destination untouched. Further cases cover Date's field mapping, finding
 * objects by "cls_id" while applying their properties, and trimming line ends and spaces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <vector>

#include <utf8.h>

#include "args.h"
#include "host_loop.h"
#include "scriptable.h"

// Inside the namespace, the host's own holders hide the shared helpers' holders of the same name.
namespace addin {

namespace {
// Parses a JSON text, failing the current test with that text when it does not parse.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}
// Empty indentation gives one-line output; JsonCpp writes object members in sorted key order,
// which the expected date strings rely on.
std::string compactValue(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

std::string compactDate(const Date& d) { return compactValue(d.toJSON()); }
}  // namespace

TEST(Args, PositionalStringsTreatEmptyValuesAsAbsent)
{
    const Json::Value params = parse(R"(["a", null, 5, [], {}, "", "\u0436"])");
    struct Case {
        unsigned index;
        bool present;
        bool throws;
        std::string text;
    };
    // Per index: "a" is present; null, [] and {} are absent; a number throws; an empty string
    // counts as present with empty text; index 6 gives the UTF-8 bytes of U+0436; index 7 lies
    // past the end and is absent.
    const Case cases[] = {
        {0, true, false, "a"}, {1, false, false, ""}, {2, false, true, ""}, {3, false, false, ""},
        {4, false, false, ""}, {5, true, false, ""},  {6, true, false, "\xD0\xB6"}, {7, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ArgString arg;
        if (c.throws) {
            EXPECT_THROW(getArgString(arg, params, c.index), invalid_args);
            continue;
        }
        getArgString(arg, params, c.index);
        EXPECT_EQ(arg.present, c.present);
        // get() on an absent argument throws invalid_args rather than giving an empty text.
        if (c.present)
            EXPECT_EQ(arg.get(), c.text);
        else
            EXPECT_THROW(arg.get(), invalid_args);
    }
    ArgString wide;
    getArgString(wide, params, 6);
    // getWide converts the same argument to UTF-16, one unit here.
    EXPECT_EQ(wide.getWide(), u"\u0436");
}

TEST(Args, InvalidArgumentsTextAndCode)
{
    try {
        ArgString arg;
        // A boolean where a string is expected; invalid_args carries the text "Invalid arguments"
        // and code 1.
        getArgString(arg, parse("[true]"), 0);
        FAIL() << "no exception";
    } catch (const lib_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid arguments");
        EXPECT_EQ(e.code(), 1);
    }
}

TEST(Args, MemberArrayAndIntGetters)
{
    ::ArgValue a;
    // An empty array counts as present but leaves a null value, while a missing key is absent and
    // a null or a string under the key throws.
    addin::getMemberArray(a, parse(R"({"params": []})"), "params");
    EXPECT_TRUE(a.present);
    EXPECT_TRUE(a.value.isNull());
    addin::getMemberArray(a, parse(R"({"params": [1, "x"]})"), "params");
    EXPECT_EQ(a.value.size(), 2u);
    addin::getMemberArray(a, parse(R"({})"), "params");
    EXPECT_FALSE(a.present);
    EXPECT_THROW(addin::getMemberArray(a, parse(R"({"params": null})"), "params"), invalid_args);
    EXPECT_THROW(addin::getMemberArray(a, parse(R"({"params": "x"})"), "params"), invalid_args);

    OptInt i;
    // Fractions truncate toward zero: index 0 (2.9) gives 2 and index 1 (-2.9) gives -2; a boolean
    // is refused.
    getArgInt(i, parse("[2.9, -2.9, 1e300, true]"), 0);
    EXPECT_EQ(i.get(), 2);
    getArgInt(i, parse("[2.9, -2.9]"), 1);
    EXPECT_EQ(i.get(), -2);
    getArgInt(i, parse("[1e300]"), 0);
    EXPECT_EQ(i.get(), 2147483647);  // saturates instead of undefined behaviour
    EXPECT_THROW(getArgInt(i, parse("[true]"), 0), invalid_args);
}

TEST(Args, UtfConversions)
{
    std::u16string wide;
    // One code point above U+FFFF becomes a surrogate pair, two units.
    utf8ToUtf16("\xF0\x9F\x98\x80", wide);  // U+1F600
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0], 0xD83D);
    EXPECT_EQ(wide[1], 0xDE00);
    EXPECT_EQ(toUtf8(wide), "\xF0\x9F\x98\x80");

    std::string kept = "kept";
    try {
        // A lone lead surrogate; this UTF-16 error carries code 0, unlike invalid_args.
        utf16ToUtf8(std::u16string(1, char16_t(0xD800)), kept);
        FAIL();
    } catch (const lib_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-16");
        EXPECT_EQ(e.code(), 0);
    }
    EXPECT_EQ(kept, "kept");  // destination untouched on failure
    std::u16string keptWide = u"kept";
    try {
        utf8ToUtf16("a\xFF" "b", keptWide);
        FAIL();
    } catch (const lib_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-8");
    }
    EXPECT_EQ(keptWide, u"kept");

    std::string out = "a";
    // With the last argument true the converted text is appended to "a"; without it the
    // destination is replaced, so a zero-length buffer leaves it empty.
    utf16BufferToUtf8(u"bc", 2, out, true);
    EXPECT_EQ(out, "abc");
    utf16BufferToUtf8(u"x", 0, out);
    EXPECT_EQ(out, "");
    Json::Value v;
    // A null pointer gives an empty string value, not a null one.
    jsonFromU16CString(v, nullptr);
    EXPECT_EQ(v.asString(), "");
}

// The conversions hand ASCII runs and the rest to different code: whatever the cut, the result
// and the error must be those of converting the whole text at once with the UTF library.
static std::string referenceError(const std::function<void()>& convert)
{
    // Runs the library conversion and maps each of its exceptions to the text the host's
    // lib_exception gives for that failure; an empty result means the conversion succeeded.
    try {
        convert();
    } catch (const utf8::invalid_utf8&) {
        return "Invalid UTF-8";
    } catch (const utf8::invalid_utf16&) {
        return "Invalid UTF-16";
    } catch (const utf8::invalid_code_point&) {
        return "Invalid code point";
    } catch (const utf8::not_enough_room&) {
        return "Not enough space";
    }
    return "";
}

TEST(Args, UtfConversionsAgreeWithWholeTextConversion)
{
    const std::string filler(5000, 'x');  // longer than one copy block
    // The 4095 'a' bytes put the three bytes of U+20AC at offsets 4095 to 4097, straddling offset
    // 4096.
    const std::vector<std::string> narrow = {
        "",
        "plain",
        filler + "\xD0\x96" + filler + "\xF0\x9F\x98\x80" + filler,
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // no ASCII at all
        std::string(4095, 'a') + "\xE2\x82\xAC" + "b",      // a sequence across a block's end
        "a\xC3" "b",                                          // cut short before ASCII
        filler + "\xC3",                                      // cut short at the end
        "\xE2\x82" "x\xE2\x82\xAC",
        "a\xC0\xAF" "b",                                      // overlong
        "a\xED\xA0\x80" "b",                                  // a surrogate encoded
        "\x80" "abc",                                         // a stray continuation byte
    };
    // For each text the error must match the library's; on success the output must equal the
    // library's output, and on failure the destination must keep "kept".
    for (const std::string& text : narrow) {
        std::u16string expected;
        const std::string expectedError =
            referenceError([&] { utf8::utf8to16(text.begin(), text.end(), std::back_inserter(expected)); });
        // Preset so a failing conversion can be seen to leave the destination unchanged.
        std::u16string got = u"kept";
        std::string error;
        try {
            utf8ToUtf16(text, got);
        } catch (const lib_exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, expectedError) << text.size();
        if (expectedError.empty())
            EXPECT_TRUE(got == expected) << text.size();
        else
            EXPECT_TRUE(got == u"kept");
    }

    const std::u16string wideFiller(5000, u'y');
    // The wide cases mirror the narrow ones: 4095 units put a surrogate pair at units 4095 and
    // 4096, and lone surrogates stand before ASCII, at the end and alone.
    const std::vector<std::u16string> wide = {
        u"",
        wideFiller + u"\u0416" + wideFiller + u"\U0001F600" + wideFiller,
        u"\u041F\u0440\u0438",
        std::u16string(4095, u'a') + u"\U0001F600" + u"b",
        u"a" + std::u16string(1, char16_t(0xD800)) + u"b",  // lead surrogate before ASCII
        wideFiller + std::u16string(1, char16_t(0xD83D)),     // lead surrogate at the end
        u"a" + std::u16string(1, char16_t(0xDC00)) + u"b",  // lone trail surrogate
    };
    for (const std::u16string& text : wide) {
        std::string expected;
        const std::string expectedError =
            referenceError([&] { utf8::utf16to8(text.begin(), text.end(), std::back_inserter(expected)); });
        std::string got = "kept";
        std::string error;
        try {
            utf16ToUtf8(text, got);
        } catch (const lib_exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, expectedError) << text.size();
        // On failure the output must still read "kept".
        EXPECT_EQ(got, expectedError.empty() ? expected : "kept");
    }
}

// Converting over the text's own units gives the bytes of the ordinary conversion: as far as it
// goes, it writes that conversion's start, leaves the units it did not reach as they were, and the
// ordinary conversion of those completes it. Invalid texts fail with the ordinary error.
TEST(Args, InPlaceConversionAgreesWithTheOrdinaryOne)
{
    const std::u16string ascii(100, u'a');
    // Each unit offers 2 bytes: ASCII needs 1, a character up to U+07FF 2, one from U+0800 3, a
    // surrogate pair 4 for its 4; so 100 ASCII units leave 100 spare bytes, enough for the extra
    // byte each of the three 3-byte characters needs.
    const std::vector<std::u16string> texts = {
        u"",
        ascii,
        u"\u0416\u043E\u0436",                         // two-byte characters only: always in place
        u"\u4E2D\u6587",                                // three-byte at the start: no room
        u"ab\u4E2D\u6587\u4E2D",                        // room for one, then none
        ascii + u"\u4E2D\u6587\u20AC" + ascii,          // room left by the ASCII before them
        u"\U0001F600x\U0001F600",                        // surrogate pairs: four bytes for four
        u"\u4E2D" + ascii,
        std::u16string(u"a\0b", 3),
        u"\u00E9\u4E2D\u00E9\u4E2D",
    };
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(text.size());
        std::string expected;
        utf16BufferToUtf8(text.data(), static_cast<long>(text.size()), expected);
        std::u16string units = text;
        size_t done = 99;
        // The return is the number of bytes written at the start of `units`; `done` is how many
        // source units they cover.
        const size_t size = utf16ToUtf8InPlace(&units[0], units.size(), done);
        ASSERT_LE(done, text.size());
        // Units past `done` must be untouched, so the ordinary conversion can finish from the
        // original text there.
        EXPECT_EQ(units.substr(done), text.substr(done));
        std::string rest;
        utf16BufferToUtf8(text.data() + done, static_cast<long>(text.size() - done), rest);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(units.data()), size) + rest, expected);
        // Stopping short must leave something to convert, and finishing must leave nothing.
        EXPECT_EQ(done == text.size(), rest.empty());
    }

    // Each invalid text must fail in place with the same error text as the ordinary conversion.
    for (const std::u16string& bad : {std::u16string(u"ab\xD800"), std::u16string(u"\xD800x"),
                                      std::u16string(u"x\xDC00"), std::u16string(u"\xD83D\xD83D")}) {
        std::string ordinary;
        std::string ordinaryError;
        try {
            utf16BufferToUtf8(bad.data(), static_cast<long>(bad.size()), ordinary);
        } catch (const lib_exception& e) {
            ordinaryError = e.what();
        }
        std::u16string units = bad;
        size_t done = 0;
        std::string error;
        try {
            utf16ToUtf8InPlace(&units[0], units.size(), done);
        } catch (const lib_exception& e) {
            error = e.what();
        }
        EXPECT_FALSE(ordinaryError.empty());
        EXPECT_EQ(error, ordinaryError);
    }
}

// The conversions take ASCII several units at a time: every length around those blocks, with a
// character of each kind at every position, must give what the UTF library gives for the whole
// text, and never write past the units the text needs.
TEST(Args, ConversionsAgreeAtEveryPositionOfABlock)
{
    const std::vector<std::u16string> wideKinds = {
        u"\u007F", u"\u0080", u"\u0416", u"\u4E2D", u"\uFFFF", u"\U0001F600",
        std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)), std::u16string(1, char16_t(0)),
    };
    const std::vector<std::string> narrowKinds = {
        "\x7F", "\xC2\x80", "\xD0\x96", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
        "\x80", "\xFF", "\xC3", "\xE4\xB8", std::string(1, '\0'),
    };
    // Fills the buffer past the text's units, so any write beyond them shows up.
    const char16_t kGuard = 0xBEEF;
    // Lengths 0 to 40, each with one character of every kind at every position; at == length
    // leaves plain letters only.
    for (size_t length = 0; length <= 40; ++length) {
        for (size_t at = 0; at <= length; ++at) {
            for (const std::u16string& kind : wideKinds) {
                SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at) + " unit " +
                             std::to_string(kind[0]));
                std::u16string text(length, u'a');
                for (size_t i = 0; i < length; ++i)
                    text[i] = static_cast<char16_t>(u'a' + i % 26);
                // The unit at `at` is replaced by `kind`, which may be two units (U+1F600), so the
                // text can grow by one.
                text = at < length ? text.substr(0, at) + kind + text.substr(at + 1) : text;
                std::string expected;
                const std::string expectedError =
                    referenceError([&] { utf8::utf16to8(text.begin(), text.end(), std::back_inserter(expected)); });
                std::u16string units = text;
                size_t done = 0;
                std::string error;
                std::string converted;
                try {
                    // The in-place prefix plus the ordinary conversion of the rest must equal the
                    // library's whole conversion.
                    const size_t size = utf16ToUtf8InPlace(&units[0], units.size(), done);
                    std::string rest;
                    utf16BufferToUtf8(text.data() + done, static_cast<long>(text.size() - done), rest);
                    converted = std::string(reinterpret_cast<const char*>(units.data()), size) + rest;
                    EXPECT_EQ(units.substr(done), text.substr(done));
                } catch (const lib_exception& e) {
                    error = e.what();
                }
                EXPECT_EQ(error, expectedError);
                if (expectedError.empty()) {
                    EXPECT_EQ(converted, expected);
                }
            }
            for (const std::string& kind : narrowKinds) {
                SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at) + " byte " +
                             std::to_string(static_cast<unsigned char>(kind[0])));
                std::string text(length, 'a');
                for (size_t i = 0; i < length; ++i)
                    text[i] = static_cast<char>('a' + i % 26);
                text = at < length ? text.substr(0, at) + kind + text.substr(at + 1) : text;
                std::u16string expected;
                const std::string expectedError =
                    referenceError([&] { utf8::utf8to16(text.begin(), text.end(), std::back_inserter(expected)); });
                // UTF-8 of n bytes never needs more than n UTF-16 units (four bytes give two), so
                // text.size() units bound the output, and 16 guard units follow them.
                std::vector<char16_t> buffer(text.size() + 16, kGuard);
                std::string error;
                size_t units = 0;
                try {
                    units = utf8ToU16Buffer(text.data(), text.size(), buffer.data());
                } catch (const lib_exception& e) {
                    error = e.what();
                }
                for (size_t i = text.size(); i < buffer.size(); ++i)
                    ASSERT_EQ(buffer[i], kGuard) << "written past the text's units at " << i;
                EXPECT_EQ(error, expectedError);
                if (expectedError.empty()) {
                    EXPECT_TRUE(std::u16string(buffer.data(), units) == expected);
                }
            }
        }
    }
}

TEST(Args, DatesUseAOneBasedMonth)
{
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give year 2024 and month 1.
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_min = 20;
    tm.tm_sec = 30;
    addin::Date d(tm);
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.month, 1);
    const Json::Value json = d.toJSON();
    EXPECT_EQ(json["date"]["month"].asInt(), 1);
    EXPECT_EQ(json["date"]["year"].asInt(), 2024);
    // Reading back from the nested "date" object restores tm_mon 0 and tm_year 124.
    const std::tm back = addin::Date(json["date"]).toTm();
    EXPECT_EQ(back.tm_mon, 0);
    EXPECT_EQ(back.tm_year, 124);
    EXPECT_EQ(back.tm_mday, 15);
    EXPECT_EQ(back.tm_sec, 30);

    // Fields missing from the JSON read as 0.
    const addin::Date partial(parse(R"({"year": 2024})"));
    EXPECT_EQ(partial.year, 2024);
    EXPECT_EQ(partial.month, 0);
    EXPECT_EQ(partial.day, 0);
    EXPECT_EQ(partial.second, 0);
}

TEST(Args, DatesFromFieldsKeepThemAsGiven)
{
    // 29 February 2024, given as month 2, maps to tm_mon 1 and tm_year 124.
    const Date d = Date::fromFields(2024, 2, 29, 23, 59, 58);
    EXPECT_EQ(compactDate(d), R"({"date":{"day":29,"hour":23,"minute":59,"month":2,"second":58,"year":2024}})");
    const std::tm tm = d.toTm();
    EXPECT_EQ((std::vector<int>{tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}),
              (std::vector<int>{124, 1, 29, 23, 59, 58}));
    // No field is checked or normalised.
    EXPECT_EQ(compactDate(Date::fromFields(-1, 13, 0, 24, 60, 61)),
              R"({"date":{"day":0,"hour":24,"minute":60,"month":13,"second":61,"year":-1}})");
}

TEST(Args, CheckedConversionsOfOneValue)
{
    // By index: two booleans, integers, reals, 3e9 beyond int range, two strings, null, an empty
    // array and an empty object.
    const Json::Value values = parse(R"([true, false, 1, 0, 2.0, 0.5, -2.9, 3000000000, "s", "\u0436\ud83d\ude00", null,
                                        [], {}])");
    // -99 marks a bool or int conversion expected to throw; NAN marks the same for doubles.
    enum { Throws = -99 };
    struct Case {
        unsigned index;
        int asBool;  // 0, 1 or Throws
        int asInt;
        double asDouble;  // NAN: throws
    } cases[] = {
        {0, 1, Throws, NAN},  {1, 0, Throws, NAN},        {2, 1, 1, 1.0},           {3, 0, 0, 0.0},
        {4, 1, 2, 2.0},       {5, Throws, 0, 0.5},        {6, Throws, -2, -2.9},    {7, Throws, 2147483647, 3e9},
        {8, Throws, Throws, NAN}, {10, Throws, Throws, NAN}, {11, Throws, Throws, NAN}, {12, Throws, Throws, NAN},
    };
    // As the cases show, whole numbers convert to bool (2.0 is true) but fractions throw, booleans
    // convert to neither int nor double, -2.9 truncates to -2, and 3e9 saturates at 2147483647.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const Json::Value& v = values[c.index];
        if (c.asBool == Throws)
            EXPECT_THROW(jsonToBool(v), conversion_error);
        else
            EXPECT_EQ(jsonToBool(v), c.asBool == 1);
        if (c.asInt == Throws)
            EXPECT_THROW(jsonToInt(v), conversion_error);
        else
            EXPECT_EQ(jsonToInt(v), c.asInt);
        if (std::isnan(c.asDouble))
            EXPECT_THROW(jsonToDouble(v), conversion_error);
        else
            EXPECT_EQ(jsonToDouble(v), c.asDouble);
        // Every case but the string at index 8 must refuse jsonToString.
        if (c.index != 8) {
            EXPECT_THROW(jsonToString(v), conversion_error);
        }
    }
    EXPECT_EQ(jsonToString(values[8]), "s");
    // Index 9 holds U+0436 and a surrogate pair, so the wide result has three units.
    EXPECT_EQ(jsonToWString(values[9]), u"\u0436\U0001F600");
    EXPECT_THROW(jsonToWString(values[2]), conversion_error);
    try {
        // A two-byte lead followed by an ASCII byte is malformed UTF-8 and gives the UTF-8 error,
        // not a conversion_error text.
        jsonToWString(Json::Value(std::string("\xC3\x28")));
        ADD_FAILURE() << "no error";
    } catch (const lib_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-8");
    }
    // The error every conversion throws.
    const conversion_error e;
    // conversion_error shares the text and code 1 of invalid_args.
    EXPECT_EQ(std::make_pair(std::string(e.what()), int(e.code())), std::make_pair(std::string("Invalid arguments"), 1));
}

namespace {
// An object with one script property, "p", that records what it is given.
class PropertyProbe : public ScriptableClass<PropertyProbe> {
public:
    // Only "p" exists; operation 3 is what ScriptableClass::setProperty passes, so each value set
    // is recorded.
    bool propertyTable(int operation, const std::string& name, Json::Value* value) override
    {
        if (name != "p")
            return false;
        if (operation == 3)
            seen.append(*value);
        return true;
    }
    Json::Value seen{Json::arrayValue};
};
}  // namespace

TEST(Args, ObjectsByTheirIdGetTheirProperties)
{
    // makeObject registers the probe, so jsonToObject can find it by its id.
    PropertyProbe* probe = makeObject<PropertyProbe>();
    const std::string id = std::to_string(probe->id());
    EXPECT_EQ(jsonToObject(parse(R"({"cls_id": )" + id + "}")), probe);
    // Of the four entries, {"p": 5} and {"p": "x"} are set, {"q": 6} is skipped as an unknown
    // property and 7 as not an object, leaving [5,"x"].
    EXPECT_EQ(jsonToObject(parse(R"({"cls_id": )" + id + R"(, "properties": [{"p": 5}, {"q": 6}, 7, {"p": "x"}]})")),
              probe);
    EXPECT_EQ(compactValue(probe->seen), R"([5,"x"])");
    // No such object, no "cls_id": null; the properties go nowhere.
    EXPECT_EQ(jsonToObject(parse(R"({"cls_id": 4000000, "properties": [{"p": 1}]})")), nullptr);
    EXPECT_EQ(jsonToObject(parse(R"({"cls_id": -1})")), nullptr);
    EXPECT_EQ(jsonToObject(parse(R"({"properties": [{"p": 1}]})")), nullptr);
    // None of the null results applied a property: two values are still recorded.
    EXPECT_EQ(probe->seen.size(), 2u);
    // A value that is not an object, or a "cls_id" that is a string, a fraction or a boolean, is a
    // conversion error rather than a null result.
    for (const char* bad : {R"(7)", R"("x")", R"([])", R"(null)", R"({"cls_id": "1"})", R"({"cls_id": 1.5})",
                            R"({"cls_id": true})"})
        EXPECT_THROW(jsonToObject(parse(bad)), conversion_error) << bad;
    // The registry owns the probe, so it is removed here.
    unregisterObject(probe->id());
}

TEST(HostText, MessageTextsLoseEveryTrailingLineEnd)
{
    // Only line ends at the very end go; a line end inside or at the start and a trailing space
    // are kept.
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"{}\n", "{}"},         {"{}\r\n\n\r", "{}"}, {"a\nb", "a\nb"}, {"\n\r", ""},
        {"", ""},               {"x \n", "x "},         {"\nx", "\nx"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ScriptableClassBase::trimTrailingNewlines(text);
        EXPECT_EQ(text, c.trimmed) << c.text;
    }
}

TEST(HostText, TrimmingTakesOnlySpaces)
{
    // Tabs and line ends stop trimming: "\t a \n" stays unchanged, and " \n " keeps its newline on
    // every side.
    struct {
        const char* text;
        const char* left;
        const char* right;
        const char* both;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\t a \n", "\t a \n", "\t a \n", "\t a \n"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
        {" \n ", "\n ", " \n", "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimLeft(c.text), c.left) << c.text;
        EXPECT_EQ(trimRight(c.text), c.right) << c.text;
        EXPECT_EQ(trim(c.text), c.both) << c.text;
    }
}

}  // namespace addin
