#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// Work over one large block of memory (a request of many megabytes) split into slices that run at
// once on several processors. On the virtual machines browsers often run in, first touching fresh
// memory is slower than anything done with it afterwards; spread over a few processors it stops
// adding to a request's time.
namespace parallel {

// The slices a block of `size` bytes is worth cutting into: each at least `least` bytes, no more
// than four nor more than the processors there are. 1: do the work on the calling thread.
unsigned sliceCount(std::size_t size, std::size_t least);

// Runs work(k) for every k below `count`, slice 0 on the calling thread and each other one on a
// thread of its own, and returns once all are done. A slice whose thread cannot be started runs on
// the calling thread.
void runSlices(unsigned count, const std::function<void(unsigned)>& work);

// Faults in the pages of [p, p + size) on other threads while the caller goes on filling them
// (for a fresh block read from a pipe: the read then finds its pages ready instead of faulting
// each one while the writer waits). The bytes there are left as they are. A no-op for blocks
// under `least` bytes and where the system cannot do it; wait() (or the destructor) returns once
// the threads are done.
class PagesFaultedAhead {
public:
    PagesFaultedAhead(void* p, std::size_t size, std::size_t least);
    ~PagesFaultedAhead();
    PagesFaultedAhead(const PagesFaultedAhead&) = delete;
    PagesFaultedAhead& operator=(const PagesFaultedAhead&) = delete;
    void wait();

private:
    std::vector<std::thread> m_threads;
};

}  // namespace parallel
