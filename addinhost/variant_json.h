#pragma once
// The page's JSON values and the add-in's variant records, in both directions. Byte blocks travel
// as a marked base64 text, dates as the host's date object.

#include <json/json.h>

#include <list>
#include <string>
#include <vector>

#include "message_text.h"

#include "addin/types.h"

namespace addin {

extern const char kBlobMarker[];  // 36 characters
constexpr size_t kBlobMarkerLength = 36;

// The allocator behind the memory manager given to add-ins: every data block in a variant, whether
// the host or the add-in filled it, comes from here. Blocks carry two extra zero bytes.
void* hostAllocate(unsigned long size);
void hostFree(void* block);

// Releases the data block of a STR, WSTR or BLOB variant (following VARIANT references); the record
// itself is left as it is.
void freeVariantData(_tVariant* variant);

// While one exists on a thread, the long texts made there from variants (a signature in base64, a
// document) are kept here and the values refer to them instead of holding copies: one copy fewer
// of every long result on its way into a reply. Values made meanwhile must not outlive it; it is
// made for the handling of one request, whose reply is written before it ends.
class ReplyTexts {
public:
    ReplyTexts();
    ~ReplyTexts();
    ReplyTexts(const ReplyTexts&) = delete;
    ReplyTexts& operator=(const ReplyTexts&) = delete;
    // The text's zero-terminated characters, valid while this lives.
    const char* keep(std::string&& text);
    // The same for the zero-terminated text of `size` bytes in a block of the host's allocator,
    // freed with this.
    const char* keepBlock(char* block, size_t size);
    // keepBlock for the text form of `dataSize` bytes (see blobToText) written in `block`: where
    // its line ends stand is noted for the writer, which then need not look for them.
    const char* keepBlobText(char* block, size_t dataSize);

private:
    ReplyTexts* m_outer;
    std::list<std::string> m_texts;
    std::vector<char*> m_blocks;
    // The writer takes the kept texts' sizes from here rather than measuring them at every pass.
    msgtext::TextSizes m_sizes;
    msgtext::LinedTexts m_lines;
};

// True when the type has a JSON form; otherwise the output is left unchanged.
bool variantToJson(const _tVariant& variant, Json::Value& out);
// The same, freeing the variant's own data block once its text is made (the record keeps its type,
// its data pointer is null): for results, read once.
bool takeVariantJson(_tVariant& variant, Json::Value& out);
// True when converted; false leaves the variant unchanged. The variant must hold no data.
bool jsonToVariant(const Json::Value& value, _tVariant& variant);
// Appends the JSON form of each variant (null where it has none), freeing their data as it goes.
void variantsToJsonArray(std::vector<_tVariant>& variants, Json::Value& array);
void jsonArrayToVariants(const Json::Value& array, std::vector<_tVariant>& variants);
// The same for the parameters of a call, which are dropped once converted: one long byte block
// among them may be decoded into the memory of the request it came in (see FrameLender).
void callParamsToVariants(const Json::Value& params, std::vector<_tVariant>& variants);

// The text form of a byte block (marker, then base64 in lines of 64); its reading is
// bytetext::decodeBase64, which refuses anything but whole base64.
std::string blobToText(const unsigned char* data, size_t size);
// Its length, and the text appended to `out` in one step.
size_t blobTextLength(size_t size);
void appendBlobText(std::string& out, const unsigned char* data, size_t size);

}  // namespace addin
