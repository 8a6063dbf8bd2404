#include "parallel_work.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and nothing happens
#endif

namespace parallel {

namespace {

constexpr unsigned kMostSlices = 4;
// Below this, a thread costs more than the faults it takes over.
constexpr std::size_t kLeastFault = 8u << 20;

// Of the pages holding the `size` bytes at p, cut into `count` slices, faults in slice k.
void populateSlice(void* p, std::size_t size, unsigned count, unsigned k)
{
    const std::uintptr_t page = 4096;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = start & ~(page - 1);
    const std::uintptr_t last = (start + size + page - 1) & ~(page - 1);  // pages holding a byte of the block
    const std::uintptr_t pages = (last - first) / page;
    const std::uintptr_t from = first + pages * k / count * page;
    const std::uintptr_t to = first + pages * (k + 1) / count * page;
    // In steps, so the pages the caller reaches first are not left for last.
    constexpr std::uintptr_t kStep = 2u << 20;
    for (std::uintptr_t at = from; at < to; at += kStep) {
        if (::madvise(reinterpret_cast<void*>(at), std::min(kStep, to - at), MADV_POPULATE_WRITE) != 0)
            return;
    }
}

}  // namespace

unsigned sliceCount(std::size_t size, std::size_t least)
{
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t bySize = least ? size / least : size;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>({bySize, kMostSlices, processors})));
}

void runSlices(unsigned count, const std::function<void(unsigned)>& work)
{
    std::vector<std::thread> threads;
    std::vector<unsigned> notStarted;
    for (unsigned k = 1; k < count; ++k) {
        try {
            threads.emplace_back([&work, k] { work(k); });
        } catch (const std::system_error&) {
            notStarted.push_back(k);
        }
    }
    if (count > 0)
        work(0);
    for (unsigned k : notStarted)
        work(k);
    for (std::thread& t : threads)
        t.join();
}

PagesFaultedAhead::PagesFaultedAhead(void* p, std::size_t size, std::size_t least)
{
    if (size < least || size < kLeastFault)
        return;
    const unsigned count = sliceCount(size, kLeastFault);
    for (unsigned k = 0; k < count; ++k) {
        try {
            m_threads.emplace_back([=] { populateSlice(p, size, count, k); });
        } catch (const std::system_error&) {
            // Pages no thread faults in ahead are faulted in by their first use, as without this.
        }
    }
}

PagesFaultedAhead::~PagesFaultedAhead() { wait(); }

void PagesFaultedAhead::wait()
{
    for (std::thread& t : m_threads)
        t.join();
    m_threads.clear();
}

}  // namespace parallel
