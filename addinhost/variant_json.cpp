#include "variant_json.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "args.h"
#include "byte_text.h"
#include "frame_buffer.h"
#include "lib_exception.h"

namespace addin {

const char kBlobMarker[] = "6B765706-BAA6-4262-9A0D-985DB1774C92";

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, in memory order: a group of three bytes is two look-ups.
struct EncodeTable {
    uint16_t pair[4096];
    EncodeTable()
    {
        for (unsigned n = 0; n < 4096; ++n) {
            const unsigned char chars[2] = {static_cast<unsigned char>(kAlphabet[n >> 6]),
                                            static_cast<unsigned char>(kAlphabet[n & 63])};
            std::memcpy(&pair[n], chars, 2);
        }
    }
};

const EncodeTable& encodeTable()
{
    static const EncodeTable table;
    return table;
}

// Four characters from three bytes.
inline void encodeGroup(const uint16_t* pair, const unsigned char* in, char* out)
{
    const uint32_t n = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
    std::memcpy(out, &pair[n >> 12], 2);
    std::memcpy(out + 2, &pair[n & 0xFFF], 2);
}

// The text is written in blocks of 1024 characters cut into lines of 64, each line ended by CR LF,
// except that a last block of at most one line carries no line end. So every full line gets one,
// unless the text ends with such a short last block.
size_t blobLineEnds(size_t size)
{
    const size_t fullBlocks = size / 3 * 4 / 1024;
    const size_t last = size / 3 * 4 - fullBlocks * 1024 + (size % 3 ? 4 : 0);
    return fullBlocks * 16 + (last > 64 ? last / 64 : 0);
}

// A block for the host to fill at once: unlike hostAllocate's, its bytes are not cleared first (a
// parameter of many megabytes would be written twice); zeroTail clears what the filling left.
char* allocateData(size_t size)
{
    if (size > std::numeric_limits<size_t>::max() - 2)
        throw std::bad_alloc();
    void* block = std::malloc(size + 2);
    if (!block)
        throw std::bad_alloc();
    return static_cast<char*>(block);
}

// Clears the block of allocateData(size) from `filled` on, its two end bytes included.
void zeroTail(char* block, size_t filled, size_t size)
{
    std::memset(block + filled, 0, size + 2 - filled);
}

}  // namespace

namespace {

// Blocks from this size on are cleared page by page (see clearBlock).
constexpr size_t kClearedByPages = 1 << 20;

// Clears a block of the heap without touching what it has not used yet: pages the process holds
// are written with zeros, the others (never used, or given back to the system) are left for the
// system to supply zeroed when first written. The heap is grown ahead of need, so calloc would
// write every page of a large block at once, before the add-in fills it: a result of tens of
// megabytes would be held twice while the add-in builds it.
void clearBlock(char* block, size_t size)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* first = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1));
    char* last = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(block + size) & ~(page - 1));
    if (page == 0 || (page & (page - 1)) != 0 || first >= last) {
        std::memset(block, 0, size);
        return;
    }
    std::memset(block, 0, static_cast<size_t>(first - block));
    std::memset(last, 0, static_cast<size_t>(block + size - last));
    // Held pages are found a batch at a time; a run of them is cleared, a run of others dropped
    // (which makes them read as zeros; swapped-out bytes go with them).
    constexpr size_t kBatch = 4096;
    unsigned char held[kBatch];
    for (char* at = first; at < last;) {
        const size_t pages = std::min(kBatch, static_cast<size_t>(last - at) / page);
        if (mincore(at, pages * page, held) != 0) {
            std::memset(at, 0, static_cast<size_t>(last - at));
            return;
        }
        for (size_t i = 0; i < pages;) {
            const bool isHeld = held[i] & 1;
            size_t j = i + 1;
            while (j < pages && static_cast<bool>(held[j] & 1) == isHeld)
                ++j;
            char* run = at + i * page;
            const size_t bytes = (j - i) * page;
            if (isHeld || madvise(run, bytes, MADV_DONTNEED) != 0)
                std::memset(run, 0, bytes);
            i = j;
        }
        at += pages * page;
    }
}

}  // namespace

void* hostAllocate(unsigned long size)
{
    if (size > std::numeric_limits<unsigned long>::max() - 2)
        return nullptr;
    const size_t bytes = static_cast<size_t>(size) + 2;
    if (bytes < kClearedByPages)
        return std::calloc(1, bytes);
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block)
        clearBlock(block, bytes);
    return block;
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

size_t blobTextLength(size_t size)
{
    return kBlobMarkerLength + (size + 2) / 3 * 4 + 2 * blobLineEnds(size);
}

namespace {

// Writes the blob text of `data` at `w` (blobTextLength(size) characters); where it ends.
char* writeBlobText(char* w, const unsigned char* data, size_t size)
{
    const uint16_t* pair = encodeTable().pair;
    std::memcpy(w, kBlobMarker, kBlobMarkerLength);
    w += kBlobMarkerLength;
    size_t lineEnds = blobLineEnds(size);
    size_t i = 0;
    // Whole lines of 48 bytes, then what is left.
    for (; i + 48 <= size; i += 48) {
        for (size_t k = 0; k < 48; k += 3, w += 4)
            encodeGroup(pair, data + i + k, w);
        if (lineEnds > 0) {
            *w++ = '\r';
            *w++ = '\n';
            --lineEnds;
        }
    }
    for (; i + 3 <= size; i += 3, w += 4)
        encodeGroup(pair, data + i, w);
    if (size - i == 1) {
        const unsigned char tail[3] = {data[i], 0, 0};
        encodeGroup(pair, tail, w);
        w[2] = w[3] = '=';
        w += 4;
    } else if (size - i == 2) {
        const unsigned char tail[3] = {data[i], data[i + 1], 0};
        encodeGroup(pair, tail, w);
        w[3] = '=';
        w += 4;
    }
    // A last line of exactly 64 characters in a block of more than one line still ends.
    if (lineEnds > 0) {
        *w++ = '\r';
        *w++ = '\n';
    }
    return w;
}

// Writes the blob text of the `size` bytes at the start of `block` over them (the block holds
// blobTextLength(size) bytes), from the end backwards: every group's four characters land past
// the bytes of its own group and all before it (36 + 4g > 3g + 2 for group g, and line ends only
// push them further), so no byte is written over before it is read.
void writeBlobTextOverBytes(char* block, size_t size)
{
    const uint16_t* pair = encodeTable().pair;
    const auto* data = reinterpret_cast<const unsigned char*>(block);
    // Line k holds the bytes [48k, 48k + 48) and a line end when k < lineEnds (the writer ends
    // lines in order while it has line ends to give).
    const size_t lineEnds = blobLineEnds(size);
    for (size_t k = (size + 47) / 48; k-- > 0;) {
        const size_t from = 48 * k;
        const size_t bytes = std::min<size_t>(48, size - from);
        char* w = block + kBlobMarkerLength + 64 * k + 2 * std::min(k, lineEnds);
        size_t groups = bytes / 3;
        const size_t rest = bytes % 3;
        const size_t chars = groups * 4 + (rest ? 4 : 0);
        if (k < lineEnds) {
            w[chars] = '\r';
            w[chars + 1] = '\n';
        }
        if (rest) {
            const unsigned char tail[3] = {data[from + 3 * groups], rest == 2 ? data[from + 3 * groups + 1] : uint8_t(0),
                                           0};
            encodeGroup(pair, tail, w + 4 * groups);
            w[4 * groups + 3] = '=';
            if (rest == 1)
                w[4 * groups + 2] = '=';
        }
        while (groups-- > 0) {
            const unsigned char group[3] = {data[from + 3 * groups], data[from + 3 * groups + 1],
                                            data[from + 3 * groups + 2]};
            encodeGroup(pair, group, w + 4 * groups);
        }
    }
    std::memcpy(block, kBlobMarker, kBlobMarkerLength);
}

}  // namespace

void appendBlobText(std::string& out, const unsigned char* data, size_t size)
{
    const size_t start = out.size();
    out.resize(start + blobTextLength(size));
    writeBlobText(&out[start], data, size);
}

std::string blobToText(const unsigned char* data, size_t size)
{
    std::string out;
    appendBlobText(out, data, size);
    return out;
}

namespace {

// Frees the variant's own text or byte block (references are not followed: a record another one
// refers to is converted on its own).
void releaseOwnData(_tVariant& v)
{
    if (v.vt == VTYPE_PSTR || v.vt == VTYPE_BLOB || v.vt == VTYPE_PWSTR) {
        hostFree(v.value.str.ptr);
        v.value.str.ptr = nullptr;
    }
}

thread_local ReplyTexts* t_replyTexts = nullptr;

// Below this a text is copied into its value: keeping it aside would gain nothing.
constexpr size_t kLongText = 64 * 1024;

// A text made from a variant, as a value: a long one is kept aside while a reply is being made and
// the value refers to it there; anything else is copied.
Json::Value textValue(std::string&& text)
{
    if (t_replyTexts && text.size() >= kLongText && !std::memchr(text.data(), 0, text.size()))
        return Json::Value(Json::StaticString(t_replyTexts->keep(std::move(text))));
    return Json::Value(text.data(), text.data() + text.size());
}

// A long UTF-16 result becomes UTF-8 in its own block, which is then cut to that size and kept
// aside: the text is never held twice. Where the conversion cannot be done in place to the end (a
// three-byte character with no room left), or the text holds a zero character, the rest is
// converted aside and the whole copied instead.
bool takeLongText(_tVariant& v, Json::Value& out)
{
    char16_t* units = v.value.wstr.ptr;
    const size_t count = v.value.wstr.len;
    size_t done = 0;
    const size_t size = utf16ToUtf8InPlace(units, count, done);
    char* bytes = reinterpret_cast<char*>(units);
    if (done == count && !std::memchr(bytes, 0, size)) {
        bytes[size] = '\0';
        // The block gives back what the UTF-16 form took beyond the text; a refusal keeps it whole.
        if (void* smaller = std::realloc(bytes, size + 1)) {
            bytes = static_cast<char*>(smaller);
            v.value.wstr.ptr = reinterpret_cast<char16_t*>(bytes);
        }
        const char* kept = t_replyTexts->keepBlock(bytes, size);
        v.value.wstr.ptr = nullptr;  // the block is the reply's now
        out = Json::Value(Json::StaticString(kept));
        return true;
    }
    std::string rest;
    utf16BufferToUtf8(units + done, static_cast<long>(count - done), rest);
    std::string text(bytes, size);
    text += rest;
    releaseOwnData(v);
    out = textValue(std::move(text));
    return true;
}

// `release` frees the variant's data as soon as its text form exists, before that text becomes
// the value: a result of many megabytes is not held three times.
bool convertVariant(const _tVariant& v, Json::Value& out, _tVariant* release)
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
        const char* begin = p ? p : "";
        Json::Value text(begin, begin + n);
        if (release)
            releaseOwnData(*release);
        out.swap(text);
        return true;
    }
    case VTYPE_PWSTR: {
        if (release && t_replyTexts && v.value.wstr.ptr && v.value.wstr.len >= kLongText)
            return takeLongText(*release, out);
        std::string text;
        utf16BufferToUtf8(v.value.wstr.ptr, static_cast<long>(v.value.wstr.len), text);
        if (release)
            releaseOwnData(*release);
        out = textValue(std::move(text));
        return true;
    }
    case VTYPE_BLOB: {
        const auto* p = reinterpret_cast<const unsigned char*>(v.value.blob.ptr);
        const size_t size = p ? v.value.blob.len : 0;
        char* own = v.value.blob.ptr;
        if (release && t_replyTexts && own && blobTextLength(size) >= kLongText &&
            malloc_usable_size(own) > blobTextLength(size)) {
            // A parameter decoded by the host has room for its text: written over its own bytes,
            // the block becomes the reply's (base64 holds no zero byte).
            writeBlobTextOverBytes(own, size);
            own[blobTextLength(size)] = '\0';
            t_replyTexts->keepBlobText(own, size);
            release->value.blob.ptr = nullptr;
            out = Json::Value(Json::StaticString(own));
            return true;
        }
        if (t_replyTexts && blobTextLength(size) >= kLongText) {
            // Written straight into a block kept for the reply: base64 holds no zero byte.
            char* block = allocateData(blobTextLength(size));
            *writeBlobText(block, p, size) = '\0';
            try {
                t_replyTexts->keepBlobText(block, size);
            } catch (...) {
                hostFree(block);
                throw;
            }
            if (release)
                releaseOwnData(*release);
            out = Json::Value(Json::StaticString(block));
            return true;
        }
        std::string text = blobToText(p, size);
        if (release)
            releaseOwnData(*release);
        out = textValue(std::move(text));
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

ReplyTexts::ReplyTexts() : m_outer(t_replyTexts) { t_replyTexts = this; }

ReplyTexts::~ReplyTexts()
{
    t_replyTexts = m_outer;
    for (char* block : m_blocks)
        hostFree(block);
}

const char* ReplyTexts::keepBlock(char* block, size_t size)
{
    m_blocks.reserve(m_blocks.size() + 1);
    m_sizes.note(block, size);
    m_blocks.push_back(block);
    return block;
}

const char* ReplyTexts::keepBlobText(char* block, size_t dataSize)
{
    keepBlock(block, blobTextLength(dataSize));
    // The marker, then lines of 64 characters, each of the first blobLineEnds ended by CR LF. The
    // note only spares the writer a look: without room for it, the text is looked at.
    try {
        m_lines.note(block, blobTextLength(dataSize), {kBlobMarkerLength + 64, 64, blobLineEnds(dataSize)});
    } catch (const std::bad_alloc&) {
    }
    return block;
}

const char* ReplyTexts::keep(std::string&& text)
{
    m_texts.push_back(std::move(text));
    m_sizes.note(m_texts.back().c_str(), m_texts.back().size());
    return m_texts.back().c_str();
}

bool variantToJson(const _tVariant& variant, Json::Value& out) { return convertVariant(variant, out, nullptr); }

bool takeVariantJson(_tVariant& variant, Json::Value& out) { return convertVariant(variant, out, &variant); }

namespace {

bool isBlobText(const char* text, size_t size)
{
    return size > kBlobMarkerLength && std::memcmp(text, kBlobMarker, kBlobMarkerLength) == 0;
}

// Decodes the `length` characters of a blob text after its marker into `block` (which holds
// decodedCapacity(length) bytes and two more) and gives the block to the variant. A text that is
// not base64 through and through is the page's error: no part of it is handed on as the bytes.
void putBlob(char* block, const char* text, size_t length, _tVariant& variant)
{
    const bytetext::Decoded decoded = bytetext::decodeBase64(text, length, reinterpret_cast<unsigned char*>(block));
    const size_t bytes = decoded ? decoded.bytes : 0;
    zeroTail(block, bytes, bytetext::decodedCapacity(length));
    // The variant owns the block either way, so it is released with the variant.
    variant.value.blob.len = static_cast<uint32_t>(bytes);
    variant.value.blob.ptr = block;
    variant.vt = VTYPE_BLOB;
    if (!decoded)
        throw conversion_error();
}

}  // namespace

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
        msgtext::stringBytes(value, begin, end);
        const size_t size = static_cast<size_t>(end - begin);
        if (isBlobText(begin, size)) {
            // Decoded straight into the add-in's block: a document can be many megabytes.
            const size_t textLength = size - kBlobMarkerLength;
            const size_t capacity = bytetext::decodedCapacity(textLength);
            // A long one gets room for its own text form, untouched until then: handed back in the
            // reply, it is written over its bytes rather than into fresh memory.
            const size_t room = blobTextLength(capacity) >= kLongText ? blobTextLength(capacity) + 1 : capacity;
            putBlob(allocateData(std::max(room, capacity)), begin + kBlobMarkerLength, textLength, variant);
            return true;
        }
        // Never more UTF-16 units than UTF-8 bytes; the block keeps the allocator's zero end.
        char* block = allocateData(size * sizeof(char16_t));
        char16_t* data = reinterpret_cast<char16_t*>(block);
        size_t units = 0;
        try {
            units = utf8ToU16Buffer(begin, size, data);
        } catch (...) {
            hostFree(data);
            throw;
        }
        zeroTail(block, units * sizeof(char16_t), size * sizeof(char16_t));
        variant.value.wstr.ptr = data;
        variant.value.wstr.len = static_cast<uint32_t>(units);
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

void variantsToJsonArray(std::vector<_tVariant>& variants, Json::Value& array)
{
    if (!array.isArray())
        array = Json::Value(Json::arrayValue);
    for (_tVariant& v : variants) {
        Json::Value element;
        if (!takeVariantJson(v, element))
            element = Json::Value();
        array.append(std::move(element));
    }
}

void jsonArrayToVariants(const Json::Value& array, std::vector<_tVariant>& variants)
{
    if (!array.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < array.size() && i < variants.size(); ++i)
        jsonToVariant(array[i], variants[i]);
}

namespace {

// A long byte-block parameter decoded into the block of the frame it was read from, when the
// frame's lender gives it (see FrameLender): true with the variant holding that block, false with
// the variant as it was.
bool blobIntoFrame(const Json::Value& params, Json::ArrayIndex index, _tVariant& variant)
{
    const Json::Value& value = params[index];
    // The marker is looked for before the string is measured: a long text that is not a byte
    // block is measured once, by its own conversion, not here too.
    const char* start = value.isString() ? value.asCString() : nullptr;
    if (!start || std::strncmp(start, kBlobMarker, kBlobMarkerLength) != 0)
        return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!msgtext::stringBytes(value, begin, end))
        return false;
    const size_t size = static_cast<size_t>(end - begin);
    if (!isBlobText(begin, size))
        return false;
    const size_t textLength = size - kBlobMarkerLength;
    if (blobTextLength(bytetext::decodedCapacity(textLength)) < kLongText)
        return false;
    char* block = FrameLender::takeForParameter(params, index, begin);
    if (!block)
        return false;
    // The block starts at or before the text, and every four characters read give at most three
    // bytes: what is written never reaches a character not yet read. The cleared tail ends inside
    // the text, which has been read by then.
    putBlob(block, begin + kBlobMarkerLength, textLength, variant);
    return true;
}

}  // namespace

void callParamsToVariants(const Json::Value& params, std::vector<_tVariant>& variants)
{
    if (!params.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < params.size() && i < variants.size(); ++i)
        if (!blobIntoFrame(params, i, variants[i]))
            jsonToVariant(params[i], variants[i]);
}

}  // namespace addin
