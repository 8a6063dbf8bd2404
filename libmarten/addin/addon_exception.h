#pragma once
// Exceptions of the component and of the layers it calls. Method bodies
// catch them by reference to the base and build their error records from
// caption(), text() and code_text().

#include <cstdint>
#include <string>

// The base class is shared with the XML layer, which declares it.
#include "xml/addon_exception_base.h"

namespace addon_exception {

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
