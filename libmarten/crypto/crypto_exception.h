#pragma once
#include <cstdint>
#include <string>

#include "addin/addon_exception.h"

namespace addon_exception {

// Errors of the CryptoAPI layer: an entry of its 63-entry message table, or,
// with the system-text flag, a provider failure shown through entry 1 with
// the provider's own text kept as details.
class CryptoException : public AddonException {
public:
    CryptoException(uint8_t entry, uint8_t flag) : AddonException(entry, flag) {}
    // With flag 0 the entry's text is shown and the detail, when there is one, after it.
    CryptoException(uint8_t entry, uint8_t flag, std::u16string detail)
        : AddonException(entry, flag) {
        details_ = std::move(detail);
    }
    // A system error carrying a narrow detail text, each byte taken as one
    // signed 8-bit unit.
    explicit CryptoException(const std::string& detail);
    // A provider failure: the id keeps the code's low 8 bits, the whole code
    // stays readable and the text names it with the provider's message.
    static CryptoException FromProviderError(uint32_t code, const std::u16string& providerText);

    std::u16string caption() const override;
    std::u16string text() const override;
    const std::u16string& details() const override { return details_; }
    int code() const override;
    std::u16string code_text() const override;
    uint8_t id() const override { return id_; }
    uint8_t entry() const { return id_; }
    uint8_t get_id() const { return id_; }
    bool system() const { return flag_ != 0; }
    uint32_t provider_code() const { return providerCode_; }

private:
    unsigned shownEntry() const;
    uint32_t providerCode_ = 0;
};

}  // namespace addon_exception
