#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace marten_xml {

// A growing byte buffer for outputs of many megabytes, in memory mapped for
// it alone: growing moves no bytes, and the memory goes back to the system as soon as it is released,
// instead of staying in the allocator's free lists where the next large
// allocation of the process may not fit. Throws std::bad_alloc when no
// memory can be had. A buffer given a limit never holds more than that: what
// would pass it is dropped, and the buffer says so.
class TextBuffer {
public:
    TextBuffer() = default;
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // Room for at least n bytes in all, backed as it is written (in large
    // pages once the buffer is many megabytes long).
    void reserve(size_t n);

    void append(const char* data, size_t n) {
        // An empty append to a buffer never grown has no memory to copy to (memcpy takes no null).
        if (n == 0) return;
        if (n > usable_ - size_ && !grow(n)) return;
        std::memcpy(data_ + size_, data, n);
        size_ += n;
    }
    TextBuffer& operator+=(std::string_view s) {
        append(s.data(), s.size());
        return *this;
    }
    TextBuffer& operator+=(const char* s) { return *this += std::string_view(s); }
    TextBuffer& operator+=(char c) {
        if (size_ == usable_ && !grow(1)) return *this;
        data_[size_++] = c;
        return *this;
    }

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    // Bytes past `limit` are refused from now on (see above).
    void setLimit(size_t limit) {
        limit_ = limit;
        usable_ = capacity_ < limit_ ? capacity_ : limit_;
    }
    size_t limit() const { return limit_; }
    // Whether something was dropped at the limit since the last clear.
    bool overLimit() const { return over_; }

    // Empties the buffer and gives its memory back; the limit stays.
    void clear();
    // Gives back the memory of the first n bytes, which the caller has done
    // with, in whole pages (in a buffer of large pages, what lies in one not
    // yet wholly done with is kept until later): what was given back reads as
    // zeros.
    void releasePrefix(size_t n);

private:
    // False, with nothing grown, when `more` bytes would pass the limit.
    bool grow(size_t more);

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t released_ = 0;  // bytes at the start given back
    bool large_ = false;   // marked for large pages
    size_t limit_ = SIZE_MAX;
    size_t usable_ = 0;  // the capacity up to the limit
    bool over_ = false;
};

}  // namespace marten_xml
