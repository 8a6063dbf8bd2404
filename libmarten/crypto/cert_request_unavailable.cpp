// The certificate-request library without a provider library: its
// initialisation finds no library handle, so every operation that needs the
// provider answers code 150.

#include <utf8.h>

#include "addin/request_messages.h"
#include "crypto/cert_request.h"

int CreateKeyContainer(const std::u16string&, std::u16string& created_name,
                       const std::u16string&, int, unsigned) {
    created_name.clear();
    return kNoProviderLibraryHandle;
}

int InstallCertificateToContainer(const std::u16string&, const std::u16string&, int,
                                  const std::u16string&, unsigned) {
    return kNoProviderLibraryHandle;
}

int CreateCertificateRequest(const std::u16string&, const std::u16string&, const std::u16string&,
                             int, const std::u16string&, std::string&, unsigned) {
    return kNoProviderLibraryHandle;
}

int GetRequestPublicKey(const std::wstring& request_pem, std::wstring& public_key_hex) {
    public_key_hex.clear();
    if (request_pem.empty()) return 1;
    return kNoProviderLibraryHandle;
}

// Decoded as UTF-8 whatever the process locale says: the process-wide locale
// is never changed.
std::u16string LocaleToU16String(const std::string& text) {
    std::u16string out;
    std::string valid;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid), 0xFFFD);
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
    return out;
}

std::wstring CTCLError::GetText() const {
    const std::wstring* message = RequestLibraryMessage(code_);
    if (message) return *message;
    return L"Ошибка " + std::to_wstring(code_);
}
