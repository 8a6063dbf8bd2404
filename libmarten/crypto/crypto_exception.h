#pragma once
#include <cstdint>
#include <string>

#include "addin/addon_exception.h"

namespace addon_exception {

// Errors of the CryptoAPI layer: an entry of its 63-entry message table, or,
// with the system-text flag, the provider's own text kept as details.
class CryptoException : public AddonException {
public:
    CryptoException(uint8_t entry, uint8_t flag) : AddonException(entry, flag) {}
    CryptoException(uint8_t entry, uint8_t flag, std::u16string detail)
        : AddonException(entry, flag) {
        details_ = std::move(detail);
    }
    std::u16string caption() const override;
    std::u16string text() const override;
    const std::u16string& details() const override { return details_; }
    int code() const override;
    std::u16string code_text() const override;
    uint8_t id() const override { return id_; }
    uint8_t entry() const { return id_; }
};

}  // namespace addon_exception
