#pragma once

#include <cstddef>
#include <memory>

namespace player {

// A block of bytes. Writing access through data() may copy a shared block first.
class IMemory {
public:
    virtual ~IMemory() = default;
    virtual char* data() = 0;
    virtual const char* data() const = 0;
    virtual const char* constData() const = 0;
    virtual size_t size() const = 0;
};

} // namespace player

// Older block interface, used to hand borrowed bytes to the CMS layer.
class OldIMemory {
public:
    virtual ~OldIMemory() = default;
    virtual int kind() const { return 0; }
    // A block is valid when it has a data pointer and a non-zero size.
    virtual bool isValid() const { return data() != nullptr && size() != 0; }
    virtual void* data() = 0;
    virtual const void* data() const = 0;
    virtual size_t size() const = 0;
};

struct PMemoryRefPrivate {
    void* data = nullptr;
    size_t size = 0;
};

// Non-owning reference to bytes held elsewhere; the bytes must outlive every copy.
class PMemoryRef : public OldIMemory {
public:
    PMemoryRef();
    PMemoryRef(void* data, const size_t& size);

    int kind() const override { return 3; }
    void* data() override;
    const void* data() const override;
    size_t size() const override;

private:
    std::shared_ptr<PMemoryRefPrivate> d_;
};
