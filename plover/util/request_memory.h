#pragma once

#include <cstddef>

namespace plover {

// Serves the host's large blocks (a request's frame, its decoded bytes, the reply) from the heap
// and keeps what they free there for the next request: blocks above the allocator's largest mmap
// threshold (32 MiB) would otherwise be mapped afresh, and their pages faulted in again, at every
// call. Called once at start-up, after the message writer has set its own heap settings.
void keepRequestMemory();

// Gives the pages of freed heap memory back to the system while a request of many megabytes is
// handled. The heap is kept grown (and its pages resident) for long replies; a request that fits
// it reuses those pages without faulting fresh ones, but the buffers of a larger request do not
// fit, so what they free there would stay resident beside the fresh mappings of the next ones.
void releaseFreedMemory();
// The size of the request being handled (0 between requests), which decides the above and, for
// a request of many megabytes, maps its large blocks apart as the allocator does by default. Told
// before the request's frame is allocated.
void noteRequestSize(size_t bytes);

}  // namespace plover
