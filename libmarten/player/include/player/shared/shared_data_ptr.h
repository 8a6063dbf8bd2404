#pragma once

#include <memory>

namespace player::shared {

// Copy-on-write holder: copies share one private, a writer calls detach() first
// and gets its own copy when anyone else still refers to the private.
//
// XPrivateCopyer must offer: static std::shared_ptr<XPrivate> copy(const XPrivate&).
template <class XPrivate, class XPrivateCopyer>
class SharedDataPtr {
public:
    SharedDataPtr() = default;
    explicit SharedDataPtr(std::shared_ptr<XPrivate> d) : d_(std::move(d)) {}
    SharedDataPtr(const SharedDataPtr&) = default;
    SharedDataPtr(SharedDataPtr&& other) noexcept { *this = std::move(other); }
    SharedDataPtr& operator=(const SharedDataPtr& other)
    {
        if (d_ != other.d_)
            d_ = other.d_;
        return *this;
    }
    SharedDataPtr& operator=(SharedDataPtr&& other) noexcept
    {
        if (this != &other) {
            d_ = std::move(other.d_);
            other.d_.reset();
        }
        return *this;
    }
    virtual ~SharedDataPtr() = default;

    virtual void detach()
    {
        if (!d_)
            return;
        if (d_.use_count() > 1) {
            d_ = XPrivateCopyer::copy(*d_);
            return;
        }
        // use_count() is a relaxed read: a thread that has just dropped its
        // reference may still have been reading the private. Taking and
        // dropping a reference (acquire/release on the count) orders those
        // reads before the caller's writes.
        std::shared_ptr<XPrivate> order(d_);
    }

    XPrivate* get() const { return d_.get(); }
    XPrivate* operator->() const { return d_.get(); }
    XPrivate& operator*() const { return *d_; }
    bool isNull() const { return !d_; }
    void reset(std::shared_ptr<XPrivate> d = {}) { d_ = std::move(d); }
    bool sharesWith(const SharedDataPtr& other) const { return d_ == other.d_; }

private:
    std::shared_ptr<XPrivate> d_;
};

} // namespace player::shared
