#include "util/request_memory.h"

#include <malloc.h>

namespace plover {

namespace {

size_t g_requestSize = 0;

// Requests from this size on are not worth keeping memory for: what they free is given back.
constexpr size_t kLargeRequest = 96u << 20;
// What the heap keeps free at its top between requests below that size: a request's frame, its
// decoded bytes and its reply (a base64 text about the frame's size).
constexpr int kKeptHeap = 320 << 20;

}  // namespace

void keepRequestMemory() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, kKeptHeap);
}

void noteRequestSize(size_t bytes) {
    g_requestSize = bytes;
    // A request too large to keep memory for has its large blocks mapped apart again: each goes
    // back the moment it is freed, so the call holds at its peak only what it holds at once, not
    // also the heap holes its freed blocks leave. 65536 is the allocator's own default.
    mallopt(M_MMAP_MAX, bytes >= kLargeRequest ? 65536 : 0);
}

void releaseFreedMemory() {
    // Counting the free bytes is cheap; trimming walks the heap, so only when there is much to give.
    constexpr size_t kWorthReleasing = 4u << 20;
    if (g_requestSize >= kLargeRequest && mallinfo2().fordblks >= kWorthReleasing) malloc_trim(0);
}

}  // namespace plover
