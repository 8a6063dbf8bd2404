#pragma once

#include <cstdint>
#include <string>

namespace addon_exception {

// Base of libmarten's layer exceptions: a details text, the code byte the
// exception was built with and a flag byte; the message tables live in the
// subclasses. Thrown by value, caught by reference to this base.
class AddonException {
public:
    virtual std::u16string caption() const = 0;
    virtual std::u16string text() const = 0;
    virtual const std::u16string& details() const = 0;
    virtual int code() const = 0;
    virtual std::u16string code_text() const = 0;
    virtual uint8_t id() const = 0;

protected:
    AddonException(uint8_t id, uint8_t flag) : id_(id), flag_(flag) {}
    AddonException(const AddonException&) = default;
    AddonException& operator=(const AddonException&) = default;
    ~AddonException() = default;

    std::u16string details_;
    uint8_t id_;
    uint8_t flag_;
};

}  // namespace addon_exception
