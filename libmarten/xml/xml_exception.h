#pragma once

#include <cstdint>
#include <string>

#include "addon_exception_base.h"

namespace addon_exception {

// Errors of the XML document layer: parsing, XPath and canonicalization.
class XMLDocException : public AddonException {
public:
    XMLDocException(uint8_t code, uint8_t flag);
    // With the reason it was raised for, which the page reads after the
    // entry's text (a selection refused by its bound, say).
    XMLDocException(uint8_t code, uint8_t flag, std::u16string reason);
    XMLDocException(const XMLDocException&) = default;
    XMLDocException& operator=(const XMLDocException&) = default;

    std::u16string caption() const override;
    std::u16string text() const override;
    const std::u16string& details() const override;
    int code() const override;
    std::u16string code_text() const override;
    uint8_t id() const override;

private:
    int entry() const;
};

// Errors of the signature builders about the document they are given.
class TollundException : public AddonException {
public:
    TollundException(uint8_t code, uint8_t flag);
    TollundException(const TollundException&) = default;
    TollundException& operator=(const TollundException&) = default;

    std::u16string caption() const override;
    std::u16string text() const override;
    const std::u16string& details() const override;
    int code() const override;
    std::u16string code_text() const override;
    uint8_t id() const override;
};

}  // namespace addon_exception
