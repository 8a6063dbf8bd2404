#include <gtest/gtest.h>

#include <cstring>

#include "lib_exception.h"
#include "variant_json.h"

using namespace addin;

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

std::string write(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Owns a variant's data for the length of a test.
struct Owned {
    _tVariant v;
    Owned() { tVarInit(&v); }
    ~Owned() { freeVariantData(&v); }
};

const std::string kMarker = kBlobMarker;

}  // namespace

TEST(VariantJson, JsonToVariantAndBack)
{
    struct Case {
        const char* json;
        bool converted;
        uint16_t type;
        const char* back;  // JSON form of the variant; null: same as the input
    };
    const Case cases[] = {
        {"null", true, VTYPE_REF, nullptr},
        {"{}", true, VTYPE_EMPTY, nullptr},
        {"7", true, VTYPE_I4, nullptr},
        {"-2147483648", true, VTYPE_I4, nullptr},
        {"2147483648", false, VTYPE_EMPTY, "{}"},
        {"0.1", true, VTYPE_R8, nullptr},
        {"2.0", true, VTYPE_R8, "2.0"},
        {"true", true, VTYPE_BOOL, nullptr},
        {"\"\"", true, VTYPE_PWSTR, nullptr},
        {"\"\\u0436 \\ud83d\\ude00\"", true, VTYPE_PWSTR, "\"\\u0436 \\ud83d\\ude00\""},
        {"[1]", false, VTYPE_EMPTY, "{}"},
        {"{\"x\": 1}", true, VTYPE_EMPTY, "{}"},  // left as it was
        {R"({"date": {"year": 2024, "month": 1, "day": 1, "hour": 0, "minute": 0, "second": 0}})", true,
         VTYPE_TM, R"({"date":{"day":1,"hour":0,"minute":0,"month":1,"second":0,"year":2024}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Owned o;
        EXPECT_EQ(jsonToVariant(parse(c.json), o.v), c.converted);
        EXPECT_EQ(o.v.vt, c.type);
        Json::Value back;
        ASSERT_TRUE(variantToJson(o.v, back));
        EXPECT_EQ(write(back), c.back ? std::string(c.back) : write(parse(c.json)));
    }
}

TEST(VariantJson, WideTextBlockIsTerminated)
{
    Owned o;
    ASSERT_TRUE(jsonToVariant(Json::Value("ab"), o.v));
    ASSERT_EQ(o.v.value.wstr.len, 2u);
    EXPECT_EQ(o.v.value.wstr.ptr[2], 0);
}

TEST(VariantJson, DateFieldsOfTheBrokenDownTime)
{
    Owned o;
    ASSERT_TRUE(jsonToVariant(parse(R"({"date": {"year": 2024, "month": 3, "day": 9, "hour": 8, "minute": 7, "second": 6}})"), o.v));
    EXPECT_EQ(o.v.value.tm.tm_year, 124);
    EXPECT_EQ(o.v.value.tm.tm_mon, 2);
    EXPECT_EQ(o.v.value.tm.tm_mday, 9);
    EXPECT_EQ(o.v.value.tm.tm_hour, 8);
    EXPECT_EQ(o.v.value.tm.tm_wday, 0);
    EXPECT_EQ(o.v.value.tm.tm_yday, 0);
}

TEST(VariantJson, IntegersBelowTheAddInRangeAreAnError)
{
    Owned o;
    try {
        jsonToVariant(parse("-2147483649"), o.v);
        FAIL();
    } catch (const lib_exception& e) {
        EXPECT_STREQ(e.what(), "LargestInt out of Int range");
    }
}

TEST(VariantJson, ScalarTypesWithoutInput)
{
    _tVariant v;
    tVarInit(&v);
    Json::Value out;

    v.vt = VTYPE_R4;
    v.value.r4 = 0.1f;
    ASSERT_TRUE(variantToJson(v, out));
    EXPECT_DOUBLE_EQ(out.asDouble(), static_cast<double>(0.1f));
    EXPECT_NE(out.asDouble(), 0.1);

    tVarInit(&v);
    v.vt = VTYPE_UI4;
    v.value.u32 = 4000000000u;
    ASSERT_TRUE(variantToJson(v, out));
    EXPECT_EQ(out.asUInt64(), 4000000000u);

    tVarInit(&v);
    v.vt = VTYPE_INT;
    v.value.i32 = -7;
    ASSERT_TRUE(variantToJson(v, out));
    EXPECT_EQ(out.asInt(), -7);

    tVarInit(&v);
    v.vt = VTYPE_UINT;
    v.value.u32 = 0xFFFFFFFFu;
    ASSERT_TRUE(variantToJson(v, out));
    EXPECT_EQ(out.asUInt(), 0xFFFFFFFFu);

    // Narrow text stops at its first zero byte and at its length.
    char narrow[] = "abc\0def";
    tVarInit(&v);
    v.vt = VTYPE_PSTR;
    v.value.str.ptr = narrow;
    v.value.str.len = 7;
    ASSERT_TRUE(variantToJson(v, out));
    EXPECT_EQ(out.asString(), "abc");
    v.value.str.len = 2;
    ASSERT_TRUE(variantToJson(v, out));
    EXPECT_EQ(out.asString(), "ab");

    for (uint16_t type : {VTYPE_I2, VTYPE_UI2, VTYPE_I8, VTYPE_UI8, VTYPE_VARIANT, VTYPE_HRESULT}) {
        SCOPED_TRACE(type);
        tVarInit(&v);
        v.vt = type;
        Json::Value untouched("keep");
        EXPECT_FALSE(variantToJson(v, untouched));
        EXPECT_EQ(untouched.asString(), "keep");
    }
}

TEST(VariantJson, BlobTextLines)
{
    struct Case {
        size_t bytes;
        std::vector<size_t> lines;  // lengths of the lines after the marker
        bool endsWithBreak;
    };
    const Case cases[] = {
        {0, {}, false},       {1, {4}, false},      {48, {64}, false}, {49, {64, 4}, false},
        {96, {64, 64}, true}, {768, std::vector<size_t>(16, 64), true},
        {816, [] { std::vector<size_t> l(16, 64); l.push_back(64); return l; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string bytes(c.bytes, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7 + 3);
        const std::string text = blobToText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        ASSERT_EQ(text.compare(0, 36, kMarker), 0);
        std::vector<size_t> lines;
        std::string body = text.substr(36);
        size_t pos = 0;
        while (pos < body.size()) {
            const size_t br = body.find("\r\n", pos);
            lines.push_back((br == std::string::npos ? body.size() : br) - pos);
            pos = br == std::string::npos ? body.size() : br + 2;
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0, c.endsWithBreak);

        // Every length reads back to the same bytes, line breaks and all.
        Owned o;
        ASSERT_TRUE(jsonToVariant(Json::Value(text), o.v));
        if (c.bytes == 0) {
            EXPECT_EQ(o.v.vt, VTYPE_PWSTR);  // the bare marker is not a byte block
            continue;
        }
        ASSERT_EQ(o.v.vt, VTYPE_BLOB);
        EXPECT_EQ(std::string(o.v.value.blob.ptr, o.v.value.blob.len), bytes);
    }
}

TEST(VariantJson, BlobDecodingRules)
{
    struct Case {
        std::string base64;
        std::string bytes;
    };
    const Case cases[] = {
        {"Q", ""},            // an unfinished group
        {"QQ", ""},           // no padding
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QU\r\nJD", "ABC"},
        {"QUJD=", "ABC"},      // '=' at a group start ends the text
        {"Q===", ""},          // '=' in second place
        {"QQ=A", ""},          // a letter after padding
        {"QUJD!", "ABC"},      // a foreign character at a group start ends the text
        {"QUJ!", ""},          // ... and inside a group spoils it
        {"QUJD\xD0\xB6", "ABC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base64);
        Owned o;
        ASSERT_TRUE(jsonToVariant(Json::Value(kMarker + c.base64), o.v));
        ASSERT_EQ(o.v.vt, VTYPE_BLOB);
        EXPECT_EQ(std::string(o.v.value.blob.ptr, o.v.value.blob.len), c.bytes);
    }
}

TEST(VariantJson, ArraysOfVariants)
{
    std::vector<_tVariant> list(3);
    for (_tVariant& v : list)
        tVarInit(&v);
    jsonArrayToVariants(parse(R"([1, "x", true, 4])"), list);
    EXPECT_EQ(list[0].vt, VTYPE_I4);
    EXPECT_EQ(list[1].vt, VTYPE_PWSTR);
    EXPECT_EQ(list[2].vt, VTYPE_BOOL);
    list[2].vt = VTYPE_I8;  // no JSON form: null
    Json::Value out(Json::arrayValue);
    variantsToJsonArray(list, out);
    EXPECT_EQ(write(out), R"([1,"x",null])");
    for (_tVariant& v : list)
        freeVariantData(&v);
}

TEST(VariantJson, FreeFollowsVariantReferences)
{
    _tVariant inner;
    tVarInit(&inner);
    ASSERT_TRUE(jsonToVariant(Json::Value("text"), inner));
    _tVariant outer;
    tVarInit(&outer);
    outer.vt = VTYPE_VARIANT;
    outer.value.variant = &inner;
    freeVariantData(&outer);
    EXPECT_EQ(inner.value.wstr.ptr, nullptr);
    EXPECT_EQ(inner.vt, VTYPE_PWSTR);

    // A reference cycle ends instead of looping.
    _tVariant self;
    tVarInit(&self);
    self.vt = VTYPE_VARIANT;
    self.value.variant = &self;
    freeVariantData(&self);
}

TEST(VariantJson, HostBlocksCarryTwoZeroBytes)
{
    unsigned char* block = static_cast<unsigned char*>(hostAllocate(0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);
    hostFree(block);
    EXPECT_EQ(hostAllocate(static_cast<unsigned long>(-1)), nullptr);  // no wrap to a tiny block
}
