// The token layer with no PKCS#11 module loaded: no backend has been made
// ready, so every token operation fails with the wrapper's "backend not
// initialised" error, and ending the sign session has nothing to release.

#include <string>

#include "addin/load_tables.h"
#include "addin/method_support.h"
#include "addin/method_table.h"
#include "pkcs11/pkcs11_layer.h"

namespace {
// Widens each byte to one UTF-16 unit, which is enough for the decimal digits and minus sign that
// std::to_string produces here.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

void reset_sign_session(const debug::LogCallback&) {}

std::u16string format_token_error(int32_t code, const std::u16string& description) {
    // Code 5 with description "x" gives "[token:5] x\n"; the trailing newline keeps one entry per
    // line when entries are appended to errorList_.
    return u"[token:" + Ascii(std::to_string(code)) + u"] " + description + u"\n";
}

std::u16string format_token_error(const player::Error& error) {
    return format_token_error(error.code(), error.description().toU16String());
}

std::u16string format_pkcs11_error(const addon_exception::AddonException& e) {
    const auto* p = dynamic_cast<const addon_exception::PKCS11Exception*>(&e);
    // A PKCS11Exception is reported by its rv() return value; any other AddonException falls back
    // to code().
    long long code = p ? static_cast<long long>(p->rv()) : e.code();
    return u"[pkcs11:" + Ascii(std::to_string(code)) + u"] " + e.text() + u"\n";
}

std::u16string Pkcs11WrapperErrorText(int32_t code) {
    auto it = Pkcs11WrapperErrorTexts.find(code);
    // An unknown code yields an empty string rather than throwing.
    return it == Pkcs11WrapperErrorTexts.end() ? std::u16string() : it->second;
}

namespace addon_exception {

std::u16string TokenException::text() const {
    auto it = TokenExceptionTexts.find(id_);
    // Unknown ids get a fixed fallback text, so text() always returns something to show.
    return it == TokenExceptionTexts.end() ? u"Token detail unknown exception" : it->second;
}

std::u16string TokenException::code_text() const { return Ascii(std::to_string(code())); }

std::u16string PKCS11Exception::text() const {
    auto it = Pkcs11ExceptionTexts.find(rv_);
    return it == Pkcs11ExceptionTexts.end() ? u"PKCS11 unknown exception" : it->second;
}

std::u16string PKCS11Exception::code_text() const { return Ascii(std::to_string(rv_)); }

}  // namespace addon_exception

bool CTollund::MethPKCS11(long index, _tVariant* result, _tVariant*, long) {
    const MethodInfo& m = MethodAt(index);
    std::u16string name16 = m.english;
    if (log_) debug::MessageBuilder(log_) << "Meth" << std::string(name16.begin(), name16.end());
    if (index == 69) {
        // Nothing is loaded, so releasing every backend's modules succeeds.
        SetBoolResult(result, true);
        return true;
    }
    const std::u16string description = Pkcs11WrapperErrorText(kBackendNotInitialised);
    // setLastError is skipped when doNotShowErrorMessage_ is set, but errorList_ always gets the
    // line. The method still returns true with a void result, so the error is recorded rather than
    // signalled through the return value.
    if (!doNotShowErrorMessage_) setLastError(kBackendNotInitialised, u"", description, u"");
    errorList_ += format_token_error(kBackendNotInitialised, description);
    SetVoid(result);
    return true;
}
