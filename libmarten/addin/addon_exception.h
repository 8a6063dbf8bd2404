#pragma once
// Exceptions of the component and of the layers it calls. Method bodies
// catch them by reference to the base and build their error records from
// caption(), text() and code_text().

#include <cstdint>
#include <string>

namespace addon_exception {

// One base for every layer: the XML layer declares the same class, so the
// definition is taken from there when that header is present.
#if __has_include("xml/addon_exception_base.h")
}  // namespace addon_exception
#include "xml/addon_exception_base.h"
namespace addon_exception {
#else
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
#endif

// The component's own errors: a wrongly typed parameter (codes 2 to 8) or
// an unexpected failure (the flag selects entry 1).
class TollundAddInException : public AddonException {
public:
    TollundAddInException(uint8_t code, uint8_t flag) : AddonException(code, flag) {}
    std::u16string caption() const override;
    std::u16string text() const override;
    const std::u16string& details() const override { return details_; }
    int code() const override;
    std::u16string code_text() const override;
    uint8_t id() const override { return id_; }

private:
    unsigned entry() const;
};

// Decimal text of a code, keeping at most its last two digits.
std::u16string TwoDigitCodeText(int code);

}  // namespace addon_exception
