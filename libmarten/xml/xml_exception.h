#pragma once

#include <cstdint>
#include <string>

#include "addon_exception_base.h"

namespace addon_exception {

// Errors of the XML document layer: parsing, XPath and canonicalization.
class XMLDocException : public AddonException {
public:
    XMLDocException(uint8_t code, uint8_t flag);
    // With the reason a document or its output was refused, which the text
    // names after the entry's own words.
    XMLDocException(uint8_t code, uint8_t flag, const std::string& reason);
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
    // With the reason the document was refused, named after the row's words.
    TollundException(uint8_t code, uint8_t flag, const std::string& reason);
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
