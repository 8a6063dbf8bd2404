#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_text.h"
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

// A byte block's text is decoded whole or refused with the conversion error; the decoder's own
// table is hostcore's.
TEST(VariantJson, BlobDecodingRules)
{
    struct Case {
        std::string base64;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"},
        {"QU\r\nJD", true, "ABC"},
        {"Q", false, ""},         // an unfinished group
        {"QQ", false, ""},        // no padding
        {"QUJD=", false, ""},     // '=' at a group start
        {"Q===", false, ""},      // '=' in second place
        {"QQ=A", false, ""},      // a letter after padding
        {"QUJD!", false, ""},     // a foreign character at a group start
        {"QUJ!", false, ""},      // ... and inside a group
        {"QUJD QUJD", false, ""},
        {"QUJD\xD0\xB6", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base64);
        Owned o;
        if (!c.ok) {
            EXPECT_THROW(jsonToVariant(Json::Value(kMarker + c.base64), o.v), conversion_error);
            continue;
        }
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

// A large block is cleared without writing the pages it has never used: the bytes a freed block
// left behind read as zeros, and pages no one wrote are still not held after the allocation (the
// add-in fills them itself, so they are not held twice while it builds a long result).
TEST(VariantJson, LargeHostBlocksAreClearWithoutTouchingUnusedPages)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As the host serves blocks: from the heap, whose freed memory is kept for the next ones.
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t size = 8 * 1024 * 1024 + 123;
        int failures = 0;
        for (int round = 0; round < 2; ++round) {
            char* used = static_cast<char*>(std::malloc(size + 2));
            // Every other page written (round 0), or every page (round 1): a freed block's leftovers.
            if (round == 0) {
                for (size_t at = 0; at < size + 2; at += 2 * page)
                    used[at] = static_cast<char>(0xAB);  // one page each
            } else {
                std::memset(used, 0xAB, size + 2);
            }
            std::free(used);
            char* block = static_cast<char*>(hostAllocate(static_cast<unsigned long>(size)));
            if (!block)
                _exit(10);
            const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
            const uintptr_t last = (reinterpret_cast<uintptr_t>(block) + size + 2) & ~(page - 1);
            std::vector<unsigned char> held((last - first) / page);
            if (mincore(reinterpret_cast<void*>(first), last - first, held.data()) != 0)
                _exit(11);
            size_t heldPages = 0;
            for (unsigned char h : held)
                heldPages += h & 1;
            // Round 0: only the pages written before may be held (about half); round 1: all of them.
            if (round == 0 && (block != used || heldPages > held.size() / 2 + 2))
                ++failures;
            for (size_t i = 0; i < size + 2; ++i) {
                if (block[i] != 0) {
                    ++failures;
                    break;
                }
            }
            hostFree(block);
        }
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// The text as written block by block (1024 characters, cut into lines of 64 ended by CR LF, a
// last block of one line or less left unended).
std::string referenceBlobText(const std::string& bytes)
{
    std::string plain;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        plain += alphabet[(n >> 18) & 63];
        plain += alphabet[(n >> 12) & 63];
        plain += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        plain += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    std::string out = kMarker;
    const size_t fullGroups = bytes.size() / 3 * 4;
    size_t pos = 0;
    auto lines = [&](size_t end, bool last) {
        if (last && end - pos <= 64) {
            out.append(plain, pos, end - pos);
            pos = end;
            return;
        }
        for (; end - pos >= 64; pos += 64)
            out.append(plain, pos, 64) += "\r\n";
        out.append(plain, pos, end - pos);
        pos = end;
    };
    while (fullGroups - pos >= 1024)
        lines(pos + 1024, false);
    lines(plain.size(), true);
    return out;
}

}  // namespace

TEST(VariantJson, BlobTextAgreesWithBlockWriting)
{
    for (size_t size : {0, 1, 2, 3, 46, 47, 48, 49, 94, 95, 96, 97, 765, 766, 767, 768, 769, 813, 814, 815, 816, 817,
                        862, 863, 864, 1535, 1536, 1537, 1584, 1585, 100000}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 131 + 7);
        const std::string text = blobToText(reinterpret_cast<const unsigned char*>(bytes.data()), size);
        EXPECT_EQ(text, referenceBlobText(bytes));
        EXPECT_EQ(text.size(), blobTextLength(size));
        std::string back;
        EXPECT_TRUE(bytetext::decodeBase64(text.data() + kBlobMarkerLength, text.size() - kBlobMarkerLength, back));
        EXPECT_EQ(back, bytes);
    }
}

// A long parameter the host decoded is handed back in the reply by writing its text over its own
// bytes: around every line and block boundary of the text, that text is the one written aside,
// and so is the text of a block the add-in allocated itself (which has no such room).
TEST(VariantJson, ParameterTextWrittenOverItsBytes)
{
    std::vector<size_t> sizes;
    for (size_t base : {size_t(49152), size_t(1u << 20)})
        for (size_t d : {0, 1, 2, 3, 46, 47, 48, 49, 50, 765, 766, 767, 768, 769, 813, 816})
            sizes.push_back(base + d);
    sizes.push_back(100000);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 131 + i / 7);
        const std::string text = blobToText(reinterpret_cast<const unsigned char*>(bytes.data()), size);
        ReplyTexts kept;
        Owned decoded;
        ASSERT_TRUE(jsonToVariant(Json::Value(text), decoded.v));
        ASSERT_EQ(std::string(decoded.v.value.blob.ptr, decoded.v.value.blob.len), bytes);
        const char* block = decoded.v.value.blob.ptr;
        Json::Value taken;
        ASSERT_TRUE(takeVariantJson(decoded.v, taken));
        EXPECT_EQ(decoded.v.value.blob.ptr, nullptr);
        const char* begin = nullptr;
        const char* end = nullptr;
        ASSERT_TRUE(taken.getString(&begin, &end));
        EXPECT_EQ(begin, block);  // written where the bytes were
        EXPECT_TRUE(std::string(begin, end) == text);

        Owned own;
        own.v.vt = VTYPE_BLOB;
        own.v.value.blob.ptr = static_cast<char*>(hostAllocate(static_cast<unsigned long>(size)));
        std::memcpy(own.v.value.blob.ptr, bytes.data(), size);
        own.v.value.blob.len = static_cast<uint32_t>(size);
        Json::Value aside;
        ASSERT_TRUE(takeVariantJson(own.v, aside));
        EXPECT_TRUE(aside.asString() == text);

        // Both are kept with a note of where their line ends stand, which the writer takes instead
        // of looking: exactly the text's own line ends, and the reply the library writes.
        for (const Json::Value* value : {&taken, &aside}) {
            const char* b = nullptr;
            const char* e = nullptr;
            ASSERT_TRUE(value->getString(&b, &e));
            msgtext::LinedTexts::Lines lines{};
            ASSERT_TRUE(msgtext::LinedTexts::find(b, static_cast<size_t>(e - b), lines));
            std::vector<size_t> noted, found;
            for (size_t k = 0; k < lines.count; ++k)
                noted.push_back(lines.first + k * (lines.every + 2));
            size_t controls = 0;
            for (const char* c = b; c < e; ++c) {
                controls += static_cast<unsigned char>(*c) < 0x20;
                if (*c == '\r' && c + 1 < e && c[1] == '\n')
                    found.push_back(static_cast<size_t>(c - b));
            }
            EXPECT_EQ(noted, found);
            EXPECT_EQ(controls, 2 * found.size());
            Json::Value reply(Json::objectValue);
            reply["params"].append(*value);
            reply["type"] = 3;
            msgtext::Text out;
            msgtext::writeText(out, reply, msgtext::Layout::Indented);
            EXPECT_TRUE(out.flat() == msgtext::write(reply, msgtext::Layout::Indented));
        }
    }
}

// Results are read once: the variant's block is freed as soon as its text exists, and what the page
// gets is the same as from a plain conversion.
TEST(VariantJson, TakingAResultFreesItsBlock)
{
    const std::string bytes = "\x01\x02\x03 bytes";
    for (const char* json : {"\"text \\u0436\"", "\"\"", "7"}) {
        SCOPED_TRACE(json);
        Owned o;
        ASSERT_TRUE(jsonToVariant(parse(json), o.v));
        Json::Value expected;
        ASSERT_TRUE(variantToJson(o.v, expected));
        Json::Value taken;
        ASSERT_TRUE(takeVariantJson(o.v, taken));
        EXPECT_EQ(write(taken), write(expected));
        if (o.v.vt == VTYPE_PWSTR) {
            EXPECT_EQ(o.v.value.wstr.ptr, nullptr);
        }
    }
    Owned blob;
    ASSERT_TRUE(jsonToVariant(Json::Value(blobToText(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                     bytes.size())),
                              blob.v));
    Json::Value taken;
    ASSERT_TRUE(takeVariantJson(blob.v, taken));
    EXPECT_EQ(taken.asString(), blobToText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(blob.v.value.blob.ptr, nullptr);
    EXPECT_EQ(blob.v.vt, VTYPE_BLOB);
}

// While a reply is being made, long results are kept aside instead of copied: the values are the
// same as plain conversions give, on every path (converted over the add-in's own block, converted
// partly aside, copied for a zero character, base64 of a byte block), and last as long as the
// reply does.
TEST(VariantJson, LongResultsKeptAsideReadTheSame)
{
    const std::u16string ascii(70000, u'x');
    const std::vector<std::u16string> texts = {
        ascii,
        std::u16string(35000, u'\u0416') + ascii,
        u"\u4E2D" + ascii + u"\u4E2D",
        ascii + std::u16string(40000, u'\u4E2D'),
        ascii + std::u16string(1, u'\0') + u"after",
    };
    std::vector<std::string> expected;
    std::vector<Json::Value> values;
    {
        ReplyTexts kept;
        for (const std::u16string& text : texts) {
            Owned o;
            o.v.vt = VTYPE_PWSTR;
            o.v.value.wstr.ptr = static_cast<char16_t*>(hostAllocate((text.size() + 1) * 2));
            std::memcpy(o.v.value.wstr.ptr, text.data(), text.size() * 2);
            o.v.value.wstr.len = static_cast<uint32_t>(text.size());
            Json::Value plain;
            ASSERT_TRUE(variantToJson(o.v, plain));
            expected.push_back(write(plain));
            Json::Value taken;
            ASSERT_TRUE(takeVariantJson(o.v, taken));
            EXPECT_EQ(o.v.value.wstr.ptr, nullptr);
            values.push_back(taken);  // copies refer to the same kept text
        }
        std::string bytes(100000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 31);
        Owned blob;
        blob.v.vt = VTYPE_BLOB;
        blob.v.value.blob.ptr = static_cast<char*>(hostAllocate(bytes.size()));
        std::memcpy(blob.v.value.blob.ptr, bytes.data(), bytes.size());
        blob.v.value.blob.len = static_cast<uint32_t>(bytes.size());
        expected.push_back(write(Json::Value(blobToText(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        bytes.size()))));
        Json::Value taken;
        ASSERT_TRUE(takeVariantJson(blob.v, taken));
        values.push_back(taken);
        for (size_t i = 0; i < values.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(write(values[i]), expected[i]);
        }
        for (Json::Value& v : values)
            v = Json::Value();  // nothing made meanwhile outlives the reply
    }
    // Without a reply being made, a long result is an ordinary copy that outlives everything.
    Owned o;
    ASSERT_TRUE(jsonToVariant(Json::Value(std::string(70000, 'y')), o.v));
    Json::Value alone;
    ASSERT_TRUE(takeVariantJson(o.v, alone));
    EXPECT_EQ(alone.asString(), std::string(70000, 'y'));
}
