#pragma once
// The PKCS#11 token layer as the component uses it.

#include <cstdint>
#include <string>

#include "addin/addon_exception.h"
#include "addin/component_log.h"
#include "player/error.h"

// Ends the process-wide sign session, releasing the token library and the
// engine it loaded; may log progress through the callback.
void reset_sign_session(const debug::LogCallback& log);

// "[token:" + code + "] " + description + "\n".
std::u16string format_token_error(const player::Error& error);
std::u16string format_token_error(int32_t code, const std::u16string& description);
// "[pkcs11:" + code + "] " + text + "\n".
std::u16string format_pkcs11_error(const addon_exception::AddonException& e);

// The wrapper's message of a code; empty for an unknown code.
std::u16string Pkcs11WrapperErrorText(int32_t code);

namespace addon_exception {

class TokenException : public AddonException {
public:
    TokenException(uint8_t code, uint8_t flag) : AddonException(code, flag) {}
    std::u16string caption() const override { return u"Token"; }
    std::u16string text() const override;
    const std::u16string& details() const override { return details_; }
    int code() const override { return id_; }
    std::u16string code_text() const override;
    uint8_t id() const override { return id_; }
};

class PKCS11Exception : public AddonException {
public:
    explicit PKCS11Exception(uint64_t rv, uint8_t flag = 0) : AddonException(0, flag), rv_(rv) {}
    std::u16string caption() const override { return u"PKCS11"; }
    std::u16string text() const override;
    const std::u16string& details() const override { return details_; }
    int code() const override { return static_cast<int>(rv_); }
    std::u16string code_text() const override;
    uint8_t id() const override { return static_cast<uint8_t>(rv_); }
    uint64_t rv() const { return rv_; }

private:
    uint64_t rv_;
};

}  // namespace addon_exception
