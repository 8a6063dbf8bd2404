// Importing a certificate file into a system store and writing a
// certificate's public key to a file.

#include <cstring>
#include <cwchar>

#include "addin/crypto_helpers.h"
#include "crypto/certreq/library.h"
#include "crypto/crypto_stores.h"
#include "crypto/page_files.h"
#include "crypto/provider_text.h"
#include "player/encoding.h"
#include "player/error.h"

using addon_exception::CryptoException;

namespace {

// The system store a name means, compared without regard to case; null for
// any other name.
const wchar_t* SystemStoreNamed(const std::wstring& name) {
    for (const wchar_t* store : kSystemStores) {
        if (name.size() != std::wcslen(store)) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            wchar_t c = name[i];
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
            same = c == store[i];
        }
        if (same) return store;
    }
    return nullptr;
}

std::u16string RootQuestion(const CryptoProxy& proxy, HCRYPTPROV provider,
                            const std::vector<uint8_t>& der) {
    ScopedCertContext context(proxy);
    context.reset(proxy.CertCreateCertificateContext(kCertEncoding, der.data(),
                                                     static_cast<DWORD>(der.size())));
    if (!context) return {};
    DWORD count = proxy.CertNameToStrW(kCertEncoding, &context.get()->pCertInfo->Subject,
                                       CERT_X500_NAME_STR, nullptr, 0u);
    std::wstring subject(count ? count : 1, L'\0');
    if (count)
        proxy.CertNameToStrW(kCertEncoding, &context.get()->pCertInfo->Subject, CERT_X500_NAME_STR,
                             &subject[0], count);
    subject.resize(count ? count - 1 : 0);
    ScopedHash hash(proxy);
    std::u16string thumbprint;
    if (proxy.CryptCreateHash(provider, CALG_SHA1, 0, 0u, hash.out()) &&
        proxy.CryptHashData(hash.get(), der.data(), static_cast<DWORD>(der.size()), 0u)) {
        BYTE digest[64];
        DWORD size = sizeof digest;
        if (proxy.CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0u)) {
            static const char16_t kHex[] = u"0123456789ABCDEF";
            for (DWORD i = 0; i < size; ++i) {
                if (i) thumbprint += u':';
                thumbprint += kHex[digest[i] >> 4];
                thumbprint += kHex[digest[i] & 15];
            }
        }
    }
    return u"Установить сертификат в хранилище доверенных корневых центров сертификации?\n"
           u"Субъект: " + U16OfWide(subject) + u"\nОтпечаток SHA-1: " + thumbprint;
}

// A key blob is a few hundred bytes; a bigger file is something else.
constexpr size_t kLargestKeyBlobFile = 64u << 10;

// What ExportKey writes: a PUBLICKEYBLOB header (type, version, two reserved
// zero bytes, the algorithm) and the key.
bool IsPublicKeyBlob(const std::string& existing) {
    return existing.size() > 8 && static_cast<uint8_t>(existing[0]) == PUBLICKEYBLOB &&
           existing[2] == 0 && existing[3] == 0;
}

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::wstring& path) {
    std::string name = WideToUtf8SkipInvalid(path);
    detail::crypto::PageFile file;
    std::string bytes;
    const detail::crypto::PageFileOutcome outcome = file.read(name, bytes);
    if (outcome == detail::crypto::PageFileOutcome::CannotOpen) {
        // The system's own reason: the provider's last error says nothing about a file.
        int code = file.error();
        throw player::Error(player::ErrorKindSystem, code,
                            player::shared::String(file.refusal().empty() ? name + ": " + std::strerror(code)
                                                                          : file.refusal()));
    }
    if (outcome == detail::crypto::PageFileOutcome::Protected)
        throw player::Error(player::ErrorKindSystem, EACCES, player::shared::String(file.refusal()));
    // A folder, a device, a FIFO or a file past the cap holds no certificate.
    if (outcome != detail::crypto::PageFileOutcome::Opened || bytes.empty())
        throw CryptoException(28, 0);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> decode_pem_buffer(const std::vector<uint8_t>& buffer) {
    uint32_t size = 0;
    PemToDer(nullptr, static_cast<uint32_t>(buffer.size()), nullptr, &size);
    // The decoder searches the markers in a NUL-terminated text.
    std::vector<char> text(buffer.begin(), buffer.end());
    text.push_back('\0');
    std::vector<uint8_t> der(size + 1);
    PemToDer(text.data(), static_cast<uint32_t>(buffer.size()), der.data(), &size);
    der.resize(size);
    return der;
}

int import_crl_from_file(const std::wstring& path) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    std::vector<uint8_t> der = decode_pem_buffer(read_file_bytes(path));
    ScopedCrlStore crl(proxy);
    crl.reset_store(proxy.CertOpenSystemStoreW(0, L"CRL"));
    if (!crl.store()) throw CryptoException(15, 0);
    if (!proxy.CertAddEncodedCRLToStore(crl.store(), kCertEncoding, der.data(),
                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEWER,
                                        crl.crl_out())) {
        // A list as new or newer already there is what the import wants; anything else is a
        // file that was not imported, which must not pass for one that was.
        if (proxy.GetLastError() != static_cast<DWORD>(CRYPT_E_EXISTS)) throw CryptoException(53, 0);
    }
    return 0;
}

bool import_certificate_to_store(const std::wstring& path, const std::u16string& provider_name,
                                 int32_t provider_type, const std::wstring& store_name,
                                 CertificateSlot& current, const ConfirmFunction& confirm) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedProvider provider(proxy);
    if (!TryAcquireVerifyContext(proxy, provider, provider_name, provider_type))
        ThrowLastSystemError();
    const wchar_t* store = SystemStoreNamed(store_name);
    if (!store) throw CryptoException(26, 0);

    std::vector<uint8_t> der = decode_pem_buffer(read_file_bytes(path));
    if (der.empty()) return false;

    // A root certificate becomes a trust anchor for the user: only with the
    // user's consent.
    if (std::wcscmp(store, L"ROOT") == 0) {
        std::u16string question = RootQuestion(proxy, provider.get(), der);
        if (!confirm || !confirm(question.empty() ? std::u16string(u"?") : question))
            throw ImportRefused();
    }

    ScopedCertStore target(proxy);
    target.reset(proxy.CertOpenSystemStoreW(provider.get(), store));
    if (!target) throw CryptoException(15, 0);
    ScopedCertContext added(proxy);
    if (!proxy.CertAddEncodedCertificateToStore(target.get(), kCertEncoding, der.data(),
                                                static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_USE_EXISTING, added.out()))
        throw CryptoException(29, 0);
    current.reset(proxy.CertDuplicateCertificateContext(added.get()));
    if (!current.get()) return false;
    CertificateProperties properties;
    if (!read_certificate_properties(provider.get(), static_cast<PCCERT_CONTEXT>(current.get()),
                                     proxy, properties))
        throw CryptoException(16, 0);
    return true;
}

bool export_public_key(const std::u16string& provider_name, int32_t provider_type,
                       const std::wstring& serial, const std::wstring& issuer,
                       const std::wstring& path, int32_t,
                       const std::function<bool()>& confirm_replace) {
    std::wstring storeName;
    LocatedCertificate located(serial, issuer, provider_name, provider_type, storeName);
    const CryptoProxy& proxy = located.proxy;
    ScopedProvider keyProvider(proxy);
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    if (!proxy.CryptAcquireCertificatePrivateKey(located.certificate.get(), 0u, nullptr, keyProvider.out(),
                                                 &keySpec, &mustFree))
        throw CryptoException(22, 0);
    const HCRYPTPROV keyHandle = keyProvider.get();
    // A handle the provider keeps for the certificate is not ours to release.
    if (!mustFree) keyProvider.release();
    ScopedKey key(proxy);
    PCCERT_CONTEXT certificate = located.certificate.get();
    if (!proxy.CryptImportPublicKeyInfoEx(keyHandle, certificate->dwCertEncodingType,
                                          &certificate->pCertInfo->SubjectPublicKeyInfo, 0u, 0u,
                                          nullptr, key.out())) {
        key.release();
        throw CryptoException(18, 0);
    }
    DWORD size = 0;
    if (!proxy.CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0u, nullptr, &size))
        throw CryptoException(19, 0);
    std::vector<uint8_t> blob;
    try {
        blob.resize(size);
    } catch (const std::bad_alloc&) {
        throw CryptoException(4, 0);
    }
    if (!proxy.CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0u, blob.data(), &size))
        throw CryptoException(19, 0);
    blob.resize(size);

    // The page names the path: a new file, or a key blob the user agrees to replace.
    const std::string data(blob.begin(), blob.end());
    RequestFailureReason().clear();
    switch (certreq::WriteNewOrConfirmedFile(path, data, IsPublicKeyBlob, kLargestKeyBlobFile,
                                             confirm_replace)) {
    case 0: break;
    case 9:
    case 75: throw CryptoException(21, 0, Utf8ToU16Text(RequestFailureReason()));
    default: throw CryptoException(20, 0, Utf8ToU16Text(RequestFailureReason()));
    }
    return true;
}
