#include "util/request_memory.h"

#include <malloc.h>

namespace plover {

namespace {

size_t g_requestSize = 0;

}  // namespace

void noteRequestSize(size_t bytes) { g_requestSize = bytes; }

void releaseFreedMemory() {
    // Requests from this size on do not fit beside their decoded bytes in the heap kept for
    // replies (120 MiB).
    constexpr size_t kLargeRequest = 96u << 20;
    // Counting the free bytes is cheap; trimming walks the heap, so only when there is much to give.
    constexpr size_t kWorthReleasing = 4u << 20;
    if (g_requestSize >= kLargeRequest && mallinfo2().fordblks >= kWorthReleasing) malloc_trim(0);
}

}  // namespace plover
