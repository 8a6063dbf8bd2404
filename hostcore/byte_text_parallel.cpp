#include "byte_text_parallel.h"

#include "parallel_work.h"

#include <cstring>
#include <vector>

namespace bytetext {

namespace {

// Slices smaller than this are not worth a thread.
constexpr std::size_t kLeastSlice = 4u << 20;

}  // namespace

Decoded decodeBase64InSlices(const char* text, std::size_t length, std::string& out, unsigned slices)
{
    const std::size_t slice = slices ? length / slices / 4 * 4 : 0;
    if (slices < 2 || slice < 4)
        return decodeBase64(text, length, out);
    const std::size_t capacity = decodedCapacity(length);
    out.clear();
    out.reserve(capacity);
    parallel::faultInPages(&out[0], capacity);
    out.resize(capacity);
    auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
    std::vector<Decoded> results(slices);
    std::vector<char> whole(slices, 1);
    parallel::runSlices(slices, [&](unsigned k) {
        const char* s = text + slice * k;
        unsigned char* to = bytes + slice / 4 * 3 * k;
        if (k + 1 == slices) {
            results[k] = decodeBase64(s, length - slice * k, to);
            return;
        }
        // A group is stored as four bytes, the fourth overwritten by the next group: the slice's
        // last group goes through a little buffer of its own, so nothing is written into the next
        // slice's part while its own thread writes there.
        const Decoded body = decodeBase64(s, slice - 4, to);
        unsigned char last[8];  // decodedCapacity(4)
        const Decoded tail = decodeBase64(s + slice - 4, 4, last);
        // Every character a letter: no line end, no padding, nothing foreign.
        whole[k] = body && tail && body.bytes == (slice - 4) / 4 * 3 && tail.bytes == 3;
        if (whole[k])
            std::memcpy(to + body.bytes, last, 3);
    });
    for (unsigned k = 0; k + 1 < slices; ++k)
        if (!whole[k])
            return decodeBase64(text, length, out);
    // Each slice but the last was whole groups of letters, so the decoder stands at the start of a
    // group where the last begins, as it would reading the text in one piece.
    const Decoded& end = results[slices - 1];
    if (!end) {
        std::string().swap(out);
        return end;
    }
    Decoded all;
    all.bytes = slice / 4 * 3 * (slices - 1) + end.bytes;
    out.resize(all.bytes);
    return all;
}

Decoded decodeBase64Parallel(const char* text, std::size_t length, std::string& out)
{
    return decodeBase64InSlices(text, length, out, parallel::sliceCount(length, kLeastSlice));
}

}  // namespace bytetext
