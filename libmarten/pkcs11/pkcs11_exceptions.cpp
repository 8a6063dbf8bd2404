// Texts of the token layer's exceptions and its two error-list lines.

#include <string>

#include "addin/load_tables.h"
#include "pkcs11/pkcs11_layer.h"

namespace {
// Widens each byte to one UTF-16 unit, which is correct only for ASCII text such as the decimal
// codes used here.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

std::u16string format_token_error(int32_t code, const std::u16string& description) {
    return u"[token:" + Ascii(std::to_string(code)) + u"] " + description + u"\n";
}

std::u16string format_token_error(const player::Error& error) {
    return format_token_error(error.code(), error.description().toU16String());
}

// A PKCS11Exception contributes its full 64-bit return value, since its code() is cut to int; any
// other exception uses code().
std::u16string format_pkcs11_error(const addon_exception::AddonException& e) {
    const auto* p = dynamic_cast<const addon_exception::PKCS11Exception*>(&e);
    long long code = p ? static_cast<long long>(p->rv()) : e.code();
    return u"[pkcs11:" + Ascii(std::to_string(code)) + u"] " + e.text() + u"\n";
}

// Looks the code up in the wrapper's table and gives empty text for an unknown code.
std::u16string Pkcs11WrapperErrorText(int32_t code) {
    auto it = Pkcs11WrapperErrorTexts.find(code);
    return it == Pkcs11WrapperErrorTexts.end() ? std::u16string() : it->second;
}

namespace addon_exception {

// An id absent from the table falls back to a fixed unknown-exception text.
std::u16string TokenException::text() const {
    auto it = TokenExceptionTexts.find(id_);
    return it == TokenExceptionTexts.end() ? u"Token detail unknown exception" : it->second;
}

// Codes are written in full: keeping only the last two digits would make
// CKR_PIN_INCORRECT (160) read as 60.
std::u16string TokenException::code_text() const { return Ascii(std::to_string(code())); }

std::u16string PKCS11Exception::text() const {
    auto it = Pkcs11ExceptionTexts.find(rv_);
    return it == Pkcs11ExceptionTexts.end() ? u"PKCS11 unknown exception" : it->second;
}

// Written from rv_ itself, so a value beyond int range still prints in full.
std::u16string PKCS11Exception::code_text() const { return Ascii(std::to_string(rv_)); }

}  // namespace addon_exception
