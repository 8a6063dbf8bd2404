#pragma once

#include <unistd.h>

#include <utility>

namespace core {

// Owns one open file descriptor: closed when the owner goes, or when another takes its place.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.take()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.take());
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor over; the owner then holds none.
    int take() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now: false when the close failed (what was written may not have reached the file).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

}  // namespace core
