#include "byte_text_parallel.h"

#include "parallel_work.h"

#include <cstring>
#include <vector>

#ifndef __cpp_lib_string_resize_and_overwrite
#error "this file is built as C++23: it fills a string without zeroing it first"
#endif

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
    std::vector<Decoded> results(slices);
    std::vector<char> whole(slices, 1);
    auto decodeSlices = [&](unsigned char* bytes) {
        parallel::runSlices(slices, [&](unsigned k) {
            const char* s = text + slice * k;
            unsigned char* to = bytes + slice / 4 * 3 * k;
            if (k + 1 == slices) {
                results[k] = decodeBase64(s, length - slice * k, to);
                return;
            }
            // A group is stored as four bytes, the fourth overwritten by the next group: the
            // slice's last group goes through a little buffer of its own, so nothing is written
            // into the next slice's part while its own thread writes there.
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
                return false;
        return true;
    };
    // Not zeroed first: each thread is the first to touch its own part of the output (fresh memory
    // is slow to touch on the virtual machines browsers often run in; here that is shared out).
    bool sliced = false;
    out.clear();
    out.resize_and_overwrite(decodedCapacity(length), [&](char* bytes, std::size_t) {
        sliced = decodeSlices(reinterpret_cast<unsigned char*>(bytes));
        const Decoded& end = results[slices - 1];
        return sliced && end ? slice / 4 * 3 * (slices - 1) + end.bytes : 0;
    });
    // A slice but the last that was not all letters: the text is judged in one piece.
    if (!sliced)
        return decodeBase64(text, length, out);
    // Each slice but the last was whole groups of letters, so the decoder stands at the start of a
    // group where the last begins, as it would reading the text in one piece.
    Decoded all = results[slices - 1];
    if (!all) {
        std::string().swap(out);
        return all;
    }
    all.bytes = out.size();
    return all;
}

Decoded decodeBase64Parallel(const char* text, std::size_t length, std::string& out)
{
    return decodeBase64InSlices(text, length, out, parallel::sliceCount(length, kLeastSlice));
}

}  // namespace bytetext
