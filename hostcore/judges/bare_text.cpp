// The bare layer: texts and lists that need nothing but a source of memory.
#include "bare_system.h"
#include "bare_text.h"

namespace bare {

// Room starts at 32 bytes and doubles until the text plus its closing NUL fits: adding 40 bytes to
// an empty text gives 32, then 64. When take gives no memory, the text is left as it was.
Text& Text::append(const char* data, size_t size) {
    if (size == 0) return *this;
    if (size_ + size + 1 > room_) {
        size_t room = room_ ? room_ : 32;
        while (room < size_ + size + 1) room *= 2;
        char* grown = static_cast<char*>(take(room));
        if (!grown) return *this;
        for (size_t i = 0; i < size_; ++i) grown[i] = data_[i];
        if (data_) give(data_, room_);
        data_ = grown;
        room_ = room;
    }
    // The byte after the new end is always set to NUL, so c_str needs no copy.
    for (size_t i = 0; i < size; ++i) data_[size_ + i] = data[i];
    size_ += size;
    data_[size_] = 0;
    return *this;
}

// An `at` at or past the end gives an empty text. A size running past the end is cut short, so
// "abc".part(1, 9) gives "bc".
Text Text::part(size_t at, size_t size) const {
    if (at >= size_) return Text();
    if (size > size_ - at) size = size_ - at;
    return Text(data_ + at, size);
}

size_t Text::find(char c, size_t from) const {
    for (size_t i = from; i < size_; ++i)
        if (data_[i] == c) return i;
    return npos;
}

size_t Text::findAny(const char* set, size_t from) const {
    for (size_t i = from; i < size_; ++i)
        for (const char* s = set; *s; ++s)
            if (data_[i] == *s) return i;
    return npos;
}

// Counting down from size_ and testing i - 1 keeps the index from wrapping below zero.
size_t Text::findLast(char c) const {
    for (size_t i = size_; i > 0; --i)
        if (data_[i - 1] == c) return i - 1;
    return npos;
}

// A word running past the end never matches; an empty word always does.
bool Text::has(size_t at, const char* word) const {
    for (size_t i = 0; word[i]; ++i)
        if (at + i >= size_ || data_[at + i] != word[i]) return false;
    return true;
}

bool Text::operator==(const Text& other) const {
    if (size_ != other.size_) return false;
    for (size_t i = 0; i < size_; ++i)
        if (data_[i] != other.data_[i]) return false;
    return true;
}

Text fileText(const char* path) {
    constexpr size_t kMostBytes = 1 << 20;  // far more than any configuration file read here holds
    Text text;
    const int fd = openToRead(path);
    if (fd < 0) return text;
    char buffer[4096];
    // The limit is checked before each read, so a text may pass it by up to one buffer of 4096
    // bytes. A missing file gives an empty text, and a failed read keeps what came before it.
    for (long n; text.size() < kMostBytes && (n = readSome(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    closeFile(fd);
    return text;
}

}  // namespace bare
