#include "utf16.h"

#include "text_buffer.h"

namespace marten_xml {

char16_t* MoveUtf8IntoUtf16(TextBuffer& utf8, char16_t* out) {
    const char* text = utf8.data();
    const size_t size = utf8.size();
    // What is held beyond the result is at most a slice (in a buffer of
    // large pages, a large page): small beside a document of a megabyte.
    constexpr size_t kSlice = size_t(64) << 10;
    size_t done = 0;
    while (done < size) {
        size_t end = size - done > kSlice ? done + kSlice : size;
        // Slices end on a character's first byte.
        while (end < size && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out = Utf8ToUtf16Into(text + done, end - done, out);
        utf8.releasePrefix(end);
        done = end;
    }
    return out;
}

}  // namespace marten_xml
