#include "variant_json.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "args.h"
#include "lib_exception.h"

namespace addin {

const char kBlobMarker[] = "6B765706-BAA6-4262-9A0D-985DB1774C92";

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Writes a run of base64 characters as lines of 64, each ended by CR LF.
void appendLines(std::string& out, const std::string& block, bool lastBlock)
{
    if (lastBlock && block.size() <= 64) {
        out += block;
        return;
    }
    size_t pos = 0;
    while (block.size() - pos >= 64) {
        out.append(block, pos, 64);
        out += "\r\n";
        pos += 64;
    }
    out.append(block, pos, std::string::npos);
}

char* allocateData(size_t size)
{
    void* block = hostAllocate(static_cast<unsigned long>(size));
    if (!block)
        throw std::bad_alloc();
    return static_cast<char*>(block);
}

}  // namespace

void* hostAllocate(unsigned long size)
{
    if (size > std::numeric_limits<unsigned long>::max() - 2)
        return nullptr;
    return std::calloc(1, static_cast<size_t>(size) + 2);
}

void hostFree(void* block) { std::free(block); }

void freeVariantData(_tVariant* variant)
{
    // A chain of VARIANT references ends at the first record that holds data; a cycle must not
    // loop for ever.
    for (int depth = 0; variant && depth < 64; ++depth) {
        switch (variant->vt) {
        case VTYPE_PSTR:
        case VTYPE_BLOB:
            hostFree(variant->value.str.ptr);
            variant->value.str.ptr = nullptr;
            return;
        case VTYPE_PWSTR:
            hostFree(variant->value.wstr.ptr);
            variant->value.wstr.ptr = nullptr;
            return;
        case VTYPE_VARIANT:
            variant = variant->value.variant;
            break;
        default:
            return;
        }
    }
}

std::string blobToText(const unsigned char* data, size_t size)
{
    std::string out(kBlobMarker);
    std::string block;
    block.reserve(1024);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        block += kAlphabet[(n >> 18) & 63];
        block += kAlphabet[(n >> 12) & 63];
        block += kAlphabet[(n >> 6) & 63];
        block += kAlphabet[n & 63];
        if (block.size() == 1024) {
            appendLines(out, block, false);
            block.clear();
        }
    }
    const size_t left = size - i;
    if (left == 1) {
        const uint32_t n = uint32_t(data[i]) << 16;
        block += kAlphabet[(n >> 18) & 63];
        block += kAlphabet[(n >> 12) & 63];
        block += "==";
    } else if (left == 2) {
        const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        block += kAlphabet[(n >> 18) & 63];
        block += kAlphabet[(n >> 12) & 63];
        block += kAlphabet[(n >> 6) & 63];
        block += '=';
    }
    appendLines(out, block, true);
    return out;
}

std::string decodeBlobBase64(const std::string& text)
{
    std::string out;
    int p = 0;
    int q = 0;
    uint32_t group = 0;
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        int value;
        if (c == '=') {
            if (p == 0)
                return out;
            if (p == 1)
                return std::string();
            ++q;
            value = 0;
        } else {
            value = base64Value(c);
            if (value < 0)
                return p == 0 ? out : std::string();
            if (p == 3 && q > 0)
                return std::string();
        }
        group = (group << 6) | static_cast<uint32_t>(value);
        if (p == 3) {
            // Three bytes from a full group, two after one '=', one after two or more.
            out += static_cast<char>((group >> 16) & 0xFF);
            if (q <= 1)
                out += static_cast<char>((group >> 8) & 0xFF);
            if (q == 0)
                out += static_cast<char>(group & 0xFF);
            group = 0;
        }
        p = (p + 1) & 3;
    }
    return p == 0 ? out : std::string();
}

bool variantToJson(const _tVariant& v, Json::Value& out)
{
    switch (v.vt) {
    case VTYPE_EMPTY:
        out = Json::Value(Json::objectValue);
        return true;
    case VTYPE_REF:
        out = Json::Value();
        return true;
    case VTYPE_I4:
    case VTYPE_INT:
        out = Json::Value(static_cast<Json::Int>(v.value.i32));
        return true;
    case VTYPE_UI4:
    case VTYPE_UINT:
        out = Json::Value(static_cast<Json::UInt>(v.value.u32));
        return true;
    case VTYPE_R4:
        out = Json::Value(static_cast<double>(v.value.r4));
        return true;
    case VTYPE_R8:
        out = Json::Value(v.value.r8);
        return true;
    case VTYPE_BOOL:
        out = Json::Value(v.value.b);
        return true;
    case VTYPE_TM: {
        Date date(v.value.tm);
        out = date.toJSON();
        return true;
    }
    case VTYPE_PSTR: {
        const char* p = v.value.str.ptr;
        size_t n = 0;
        if (p) {
            const void* nul = std::memchr(p, 0, v.value.str.len);
            n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : v.value.str.len;
        }
        out = Json::Value(p ? std::string(p, n) : std::string());
        return true;
    }
    case VTYPE_PWSTR: {
        std::string text;
        utf16BufferToUtf8(v.value.wstr.ptr, static_cast<long>(v.value.wstr.len), text);
        out = Json::Value(text);
        return true;
    }
    case VTYPE_BLOB: {
        const auto* p = reinterpret_cast<const unsigned char*>(v.value.blob.ptr);
        out = Json::Value(blobToText(p, p ? v.value.blob.len : 0));
        return true;
    }
    default:
        return false;
    }
}

bool jsonToVariant(const Json::Value& value, _tVariant& variant)
{
    switch (value.type()) {
    case Json::nullValue:
        variant.vt = VTYPE_REF;
        return true;
    case Json::intValue:
    case Json::uintValue: {
        if (value.isInt()) {
            variant.value.i32 = value.asInt();
            variant.vt = VTYPE_I4;
            return true;
        }
        if (value.type() == Json::intValue && value.asLargestInt() < INT_MIN)
            throw lib_exception("LargestInt out of Int range", 0);
        return false;  // above the add-in's 32-bit range
    }
    case Json::realValue:
        variant.value.r8 = value.asDouble();
        variant.vt = VTYPE_R8;
        return true;
    case Json::booleanValue:
        variant.value.b = value.asBool();
        variant.vt = VTYPE_BOOL;
        return true;
    case Json::stringValue: {
        // Read in place: a parameter may be a document of many megabytes.
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        const size_t size = static_cast<size_t>(end - begin);
        if (size > kBlobMarkerLength && std::memcmp(begin, kBlobMarker, kBlobMarkerLength) == 0) {
            const std::string bytes = decodeBlobBase64(std::string(begin + kBlobMarkerLength, end));
            char* data = allocateData(bytes.size());
            std::memcpy(data, bytes.data(), bytes.size());
            variant.value.blob.ptr = data;
            variant.value.blob.len = static_cast<uint32_t>(bytes.size());
            variant.vt = VTYPE_BLOB;
            return true;
        }
        std::u16string wide;
        utf8ToU16String(begin, static_cast<long>(size), wide);
        char* data = allocateData((wide.size() + 1) * sizeof(char16_t));
        std::memcpy(data, wide.data(), wide.size() * sizeof(char16_t));
        variant.value.wstr.ptr = reinterpret_cast<char16_t*>(data);
        variant.value.wstr.len = static_cast<uint32_t>(wide.size());
        variant.vt = VTYPE_PWSTR;
        return true;
    }
    case Json::objectValue: {
        if (value.empty()) {
            variant.vt = VTYPE_EMPTY;
            return true;
        }
        if (const Json::Value* date = value.find("date", "date" + 4)) {
            std::tm tm = Date(*date).toTm();
            std::memset(&variant.value, 0, sizeof variant.value);
            variant.value.tm = tm;
            variant.vt = VTYPE_TM;
            return true;
        }
        return true;  // an object of another shape leaves the variant as it was
    }
    case Json::arrayValue:
    default:
        return false;
    }
}

void variantsToJsonArray(const std::vector<_tVariant>& variants, Json::Value& array)
{
    if (!array.isArray())
        array = Json::Value(Json::arrayValue);
    for (const _tVariant& v : variants) {
        Json::Value element;
        if (!variantToJson(v, element))
            element = Json::Value();
        array.append(element);
    }
}

void jsonArrayToVariants(const Json::Value& array, std::vector<_tVariant>& variants)
{
    if (!array.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < array.size() && i < variants.size(); ++i)
        jsonToVariant(array[i], variants[i]);
}

}  // namespace addin
