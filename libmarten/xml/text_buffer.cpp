#include "text_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace marten_xml {

namespace {
size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t roundUp(size_t n) {
    size_t page = pageSize();
    if (n > SIZE_MAX - page) throw std::bad_alloc();
    return (n + page - 1) / page * page;
}
}  // namespace

TextBuffer::~TextBuffer() { clear(); }

void TextBuffer::reserve(size_t n) {
    if (n > limit_) n = limit_;
    if (n <= capacity_) return;
    size_t wanted = roundUp(n);
    // Marked for large pages: on the virtual machines browsers often run in, a
    // fresh 4 KiB page costs several microseconds to fault in, and a text of
    // many megabytes would take most of its time in faults. A growth keeps the
    // mark (mremap carries the mapping's flags along).
    //
    // Below kLargeFrom the faults cost little next to the work on the text,
    // and a large page would cost memory instead: it is resident whole from
    // its first byte, and a text converted and given back piece by piece can
    // only give it back whole, so a last page partly filled stays resident
    // until the end (for a text of one or two megabytes, the whole text
    // beside its converted form).
    constexpr size_t kLargeFrom = size_t(16) << 20;
    void* p = data_ ? mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                    : mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (!large_ && wanted >= kLargeFrom) {
        madvise(p, wanted, MADV_HUGEPAGE);
        large_ = true;
    }
    data_ = static_cast<char*>(p);
    capacity_ = wanted;
    usable_ = capacity_ < limit_ ? capacity_ : limit_;
}

bool TextBuffer::grow(size_t more) {
    if (more > limit_ || size_ > limit_ - more) {
        over_ = true;
        return false;
    }
    if (more > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    size_t wanted = size_ + more;
    reserve(wanted > capacity_ * 2 ? wanted : capacity_ * 2);
    return true;
}

void TextBuffer::clear() {
    if (data_) munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    usable_ = 0;
    released_ = 0;
    large_ = false;
    over_ = false;
}

void TextBuffer::releasePrefix(size_t n) {
    // Giving back part of a large page splits it, and every later read of the
    // rest of it goes through small pages, while the page's memory stays taken
    // until the system splits it for good: in a buffer marked for large pages
    // only whole ones go back. What was given back once is not given back
    // again.
    constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
    const uintptr_t unit = large_ ? kLargePage : pageSize();
    const uintptr_t start = reinterpret_cast<uintptr_t>(data_);
    const uintptr_t end = (start + (n < size_ ? n : size_)) & ~(unit - 1);
    if (end <= start + released_) return;
    madvise(reinterpret_cast<void*>(start + released_), end - start - released_, MADV_DONTNEED);
    released_ = end - start;
}

}  // namespace marten_xml
