// The bare layer: texts and lists that need nothing but a source of memory.
#pragma once

// A text and a list that need nothing but a source of memory: the code-folder list is built with
// them both inside the hosts and inside the dynamic loader's judge, which runs with no C library
// and no C++ runtime (the dynamic loader would have to look those up, from folders nothing has
// judged yet). The hosts wrap them in std::string and std::vector.
//
// Memory comes from bare::take: the hosts' throws std::bad_alloc when there is none, the judge's
// answers nullptr and remembers it (bare::starved()); a text or a list that got no memory stays as
// it was, and the judge refuses whatever it was working out.

#include <stddef.h>

#include <new>

namespace bare {

void* take(size_t bytes);
void give(void* block, size_t bytes);

size_t length(const char* text);
bool same(const char* a, const char* b);

class Text {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    Text() = default;
    Text(const char* text) { append(text, text ? length(text) : 0); }  // NOLINT: as std::string takes it
    Text(const char* data, size_t size) { append(data, size); }
    Text(const Text& other) { append(other.data(), other.size()); }
    Text(Text&& other) noexcept : data_(other.data_), size_(other.size_), room_(other.room_) {
        other.data_ = nullptr;
        other.size_ = other.room_ = 0;
    }
    Text& operator=(const Text& other) {
        if (this != &other) {
            size_ = 0;
            append(other.data(), other.size());
        }
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            size_ = other.size_;
            room_ = other.room_;
            other.data_ = nullptr;
            other.size_ = other.room_ = 0;
        }
        return *this;
    }
    ~Text() { release(); }

    // Always ends in a NUL.
    const char* c_str() const { return data_ ? data_ : ""; }
    const char* data() const { return c_str(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    char operator[](size_t at) const { return data_[at]; }
    char front() const { return data_[0]; }
    char back() const { return data_[size_ - 1]; }

    Text& append(const char* data, size_t size);
    Text& operator+=(const Text& other) { return append(other.data(), other.size()); }
    Text& operator+=(const char* text) { return append(text, length(text)); }
    Text& operator+=(char c) { return append(&c, 1); }
    void pop_back() { data_[--size_] = 0; }
    void shorten(size_t size) {
        if (size < size_) {
            size_ = size;
            data_[size_] = 0;
        }
    }

    // The `size` bytes at `at` (to the end when fewer remain).
    Text part(size_t at, size_t size = npos) const;
    size_t find(char c, size_t from = 0) const;
    size_t findAny(const char* set, size_t from = 0) const;
    size_t findLast(char c) const;
    // Whether `word` stands here at `at`.
    bool has(size_t at, const char* word) const;
    bool operator==(const Text& other) const;
    bool operator!=(const Text& other) const { return !(*this == other); }

private:
    void release() {
        if (data_) give(data_, room_);
        data_ = nullptr;
        size_ = room_ = 0;
    }
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t room_ = 0;
};

inline Text operator+(Text a, const Text& b) { return a += b; }
inline Text operator+(Text a, const char* b) { return a += b; }

// A growing array of T, each moved when it grows.
template <typename T>
class List {
public:
    List() = default;
    List(const List& other) { *this = other; }
    List(List&& other) noexcept : items_(other.items_), size_(other.size_), room_(other.room_) {
        other.items_ = nullptr;
        other.size_ = other.room_ = 0;
    }
    List& operator=(const List& other) {
        if (this != &other) {
            clear();
            for (const T& item : other) push_back(item);
        }
        return *this;
    }
    List& operator=(List&& other) noexcept {
        if (this != &other) {
            release();
            items_ = other.items_;
            size_ = other.size_;
            room_ = other.room_;
            other.items_ = nullptr;
            other.size_ = other.room_ = 0;
        }
        return *this;
    }
    ~List() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t at) { return items_[at]; }
    const T& operator[](size_t at) const { return items_[at]; }
    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }
    T& back() { return items_[size_ - 1]; }

    void push_back(T item) {
        if (size_ == room_ && !grow()) return;
        new (items_ + size_) T(static_cast<T&&>(item));
        ++size_;
    }
    void pop_back() { items_[--size_].~T(); }
    void clear() {
        while (size_) pop_back();
    }

private:
    bool grow() {
        const size_t room = room_ ? room_ * 2 : 8;
        T* items = static_cast<T*>(take(room * sizeof(T)));
        if (!items) return false;
        for (size_t i = 0; i < size_; ++i) {
            new (items + i) T(static_cast<T&&>(items_[i]));
            items_[i].~T();
        }
        if (items_) give(items_, room_ * sizeof(T));
        items_ = items;
        room_ = room;
        return true;
    }
    void release() {
        clear();
        if (items_) give(items_, room_ * sizeof(T));
        items_ = nullptr;
        room_ = 0;
    }
    T* items_ = nullptr;
    size_t size_ = 0;
    size_t room_ = 0;
};

}  // namespace bare
