// Certificate installation into a key container and the "MY" store.

#include "crypto/certreq/installation.h"

#include <cstring>
#include <cwctype>
#include <functional>
#include <vector>

#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/request_pem.h"
#include "crypto/page_files.h"
#include "served_user.h"

namespace certreq {

namespace {

// Move-only owner of a certificate context: it is freed through the provider's
// CertFreeCertificateContext when the owner is destroyed, unless release() has handed it on first.
class Certificate {
public:
    explicit Certificate(const CERT_CONTEXT* c = nullptr) : c_(c) {}
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    Certificate(Certificate&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    ~Certificate() {
        if (c_) State().fn.CertFreeCertificateContext(c_);
    }
    const CERT_CONTEXT* get() const { return c_; }
    const CERT_CONTEXT* release() {
        const CERT_CONTEXT* c = c_;
        c_ = nullptr;
        return c;
    }

private:
    const CERT_CONTEXT* c_;
};

// Owner of a store handle that closes it with flags 0 on destruction; close(flags) is for closing
// early with other flags and reporting failure as 66.
class Store {
public:
    explicit Store(HCERTSTORE s) : s_(s) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        if (s_) State().fn.CertCloseStore(s_, 0);
    }
    HCERTSTORE get() const { return s_; }
    void close(DWORD flags) {
        // The handle is cleared before closing, so the destructor never closes it a second time,
        // even when the close fails.
        HCERTSTORE s = s_;
        s_ = nullptr;
        if (!State().fn.CertCloseStore(s, flags)) Fail(66);
    }

private:
    HCERTSTORE s_;
};

// Fills the caller's context in place. A nonzero code from acquiring is raised as that very code,
// so the caller sees the provider's own error number.
ProviderContext& OpenContainer(ProviderContext& context, const ProviderDescriptor& descriptor,
                               const std::wstring& container, unsigned flags) {
    HCRYPTPROV opened = 0;
    if (int code = AcquireProviderContext(opened, &descriptor, &container, flags)) Fail(code);
    *context.out() = opened;
    return context;
}

Certificate OpenFirstCertificateOfFile(const std::wstring& path) {
    const CspFunctionTable& fn = State().fn;
    // The page names the file: the provider reads it only once it is known to be a
    // regular file within the cap (a device or FIFO would hang or fill the host).
    {
        detail::crypto::PageFile file;
        const detail::crypto::PageFileOutcome opened = file.open(WideToCodePage(path));
        if (opened == detail::crypto::PageFileOutcome::CannotOpen) RequestFailureReason() = file.refusal();
        if (opened != detail::crypto::PageFileOutcome::Opened) Fail(47);
    }
    // The provider opens the file by its path again: as the user the host serves, as the file
    // was judged, so that whatever the path leads to by then is no more than the user may read.
    const auto openAsServed = [&]() -> HCERTSTORE {
        // The store is opened only while asServed exists. If taking on the served identity fails,
        // the lambda yields no store and this is reported as 47, like an unreadable file.
        const loader::ServedIdentity asServed;
        if (asServed.failed()) return nullptr;
        return fn.CertOpenStore(CERT_STORE_PROV_FILENAME_W, kCertEncoding, 0, CERT_STORE_READONLY_FLAG, path.c_str());
    };
    Store store(openAsServed());
    if (!store.get()) Fail(47);
    Certificate first(fn.CertEnumCertificatesInStore(store.get(), nullptr));
    if (!first.get()) Fail(14);
    // A context of our own, independent of the file's store.
    Certificate copy(fn.CertCreateCertificateContext(kCertEncoding, first.get()->pbCertEncoded,
                                                     first.get()->cbCertEncoded));
    if (!copy.get()) Fail(69);
    // The certificate returned is the copy created above, so closing the file's store here does
    // not take it away from the caller.
    store.close(0);
    return copy;
}

// Two calls: the first asks for the size and the second fills the buffer. The buffer is one byte
// longer and zero-filled, so text parameters always end in a NUL. For example, a reported size of
// 10 gives 11 bytes. A zero size counts as failure (70).
std::vector<uint8_t> ReadParam(HCRYPTPROV context, DWORD param) {
    const CspFunctionTable& fn = State().fn;
    DWORD size = 0;
    if (!fn.CryptGetProvParam(context, param, nullptr, &size, 0) || size == 0) Fail(70);
    std::vector<uint8_t> value(size + 1, 0);
    if (!fn.CryptGetProvParam(context, param, value.data(), &size, 0) || size == 0) Fail(70);
    return value;
}

// Same two-call pattern. The vector is then cut to the size the second call reports, which may be
// smaller than the first estimate. A key without a certificate gives 68.
std::vector<uint8_t> KeyCertificate(HCRYPTKEY key) {
    const CspFunctionTable& fn = State().fn;
    DWORD size = 0;
    if (!fn.CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) || size == 0) Fail(68);
    std::vector<uint8_t> der(size);
    if (!fn.CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &size, 0) || size == 0) Fail(68);
    der.resize(size);
    return der;
}

// One key's certificate with its key link, ready to be stored.
struct PreparedCertificate {
    // container and provider own the text the link will point to. The link's pointers are set only
    // in StoreInMy, after the vector has finished moving these structs.
    Certificate certificate;
    std::wstring container, provider;
    CRYPT_KEY_PROV_INFO link{};
};

// Builds everything except the link's name pointers. The provider and container names are read as
// code-page text and widened.
PreparedCertificate PrepareKeyCertificate(HCRYPTPROV context, HCRYPTKEY key, unsigned flags) {
    const CspFunctionTable& fn = State().fn;
    const std::vector<uint8_t> der = KeyCertificate(key);
    PreparedCertificate p{Certificate(fn.CertCreateCertificateContext(kCertEncoding, der.data(),
                                                                      DWORD(der.size()))),
                          {}, {}, {}};
    if (!p.certificate.get()) Fail(69);
    p.provider = CodePageToWide(reinterpret_cast<const char*>(ReadParam(context, PP_NAME).data()));
    p.container =
        CodePageToWide(reinterpret_cast<const char*>(ReadParam(context, PP_UNIQUE_CONTAINER).data()));
    ALG_ID algorithm = 0;
    DWORD size = sizeof algorithm;
    if (!fn.CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<uint8_t*>(&algorithm), &size, 0))
        Fail(68);
    DWORD type = 0;
    size = sizeof type;
    if (!fn.CryptGetProvParam(context, PP_PROVTYPE, reinterpret_cast<uint8_t*>(&type), &size, 0))
        Fail(70);
    p.link.dwProvType = type;
    p.link.dwFlags = (flags & kFlagMachineKeys) ? CRYPT_MACHINE_KEYSET : 0;
    // Key spec from the key's algorithm class: a signature-class algorithm gives AT_SIGNATURE, and
    // anything else gives AT_KEYEXCHANGE.
    p.link.dwKeySpec = GET_ALG_CLASS(algorithm) == ALG_CLASS_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    return p;
}

void StoreInMy(PreparedCertificate& p, unsigned flags) {
    const CspFunctionTable& fn = State().fn;
    // The pointers are taken here, from strings that no longer move, so the property set below
    // reads valid text.
    p.link.pwszContainerName = &p.container[0];
    p.link.pwszProvName = &p.provider[0];
    if (!fn.CertSetCertificateContextProperty(p.certificate.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &p.link))
        Fail(71);
    const DWORD location = (flags & kFlagMachineKeys) ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    Store my(fn.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0, location, L"MY"));
    if (!my.get()) Fail(47);
    // CERT_STORE_ADD_REPLACE_EXISTING overwrites a matching certificate already in "MY" instead of
    // failing, so installing twice is accepted.
    if (!fn.CertAddCertificateContextToStore(my.get(), p.certificate.get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr))
        Fail(72);
    my.close(CERT_CLOSE_STORE_FORCE_FLAG);
}

}  // namespace

namespace {

// An empty serial is raised as 10. Passing true makes the hex come out most significant byte
// first. For example, stored bytes 01 02 give "0201".
std::wstring SerialText(const CERT_INFO& info) {
    if (info.SerialNumber.cbData == 0) Fail(10);
    // Kept least significant byte first; written most significant first.
    const std::string hex = BytesToHex(info.SerialNumber.pbData, info.SerialNumber.cbData, true);
    return std::wstring(hex.begin(), hex.end());
}

// Lengths must match exactly, so a leading zero matters: "0A1B" matches "0a1b" but not "A1B".
bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towupper(a[i]) != towupper(b[i])) return false;
    return true;
}

// The whole issuer name as the provider writes it; without the provider's
// name writer the provider's own issuer search stands.
bool IssuerIs(const CERT_INFO& info, const std::wstring& issuer) {
    // The name writer is optional in the function table; without it the lookup trusts the store's
    // issuer search alone.
    const auto toText = State().fn.CertNameToStrW;
    if (!toText) return true;
    // The first call gives the length including the terminator, and the second fills the text; the
    // terminator is then cut off, and a zero count leaves the text empty.
    DWORD n = toText(kCertEncoding, const_cast<CERT_NAME_BLOB*>(&info.Issuer), CERT_X500_NAME_STR, nullptr, 0);
    if (n == 0) Fail(10);
    std::wstring text(n, L'\0');
    n = toText(kCertEncoding, const_cast<CERT_NAME_BLOB*>(&info.Issuer), CERT_X500_NAME_STR, &text[0], n);
    text.resize(n ? n - 1 : 0);
    return text == issuer;
}

}  // namespace

// Runs as one step, and any failure raised inside becomes the returned code. Both keys are
// required (1). A match is handed to `use` before the store is closed. No match gives 14.
int FindCertificateInMy(const std::wstring& serial, const std::wstring& issuer, unsigned flags,
                        const std::function<void(const CERT_CONTEXT*)>& use) {
    return RunStep([&] {
        if (serial.empty() || issuer.empty()) Fail(1);
        const CspFunctionTable& fn = State().fn;
        const DWORD location = (flags & kFlagMachineKeys) ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
        Store my(fn.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0, location, L"MY"));
        if (!my.get()) Fail(47);
        const auto find = fn.CertFindCertificateInStore;
        const CERT_CONTEXT* candidate = nullptr;
        // Passing the previous candidate makes the search continue after it and free it.
        while ((candidate = find(my.get(), kCertEncoding, 0, CERT_FIND_ISSUER_STR_W, issuer.c_str(),
                                 candidate))) {
            // held frees the candidate if a check raises, and also after a match is returned.
            Certificate held(candidate);
            if (SameTextIgnoringCase(SerialText(*candidate->pCertInfo), serial) &&
                IssuerIs(*candidate->pCertInfo, issuer)) {
                use(candidate);
                my.close(0);
                return;
            }
            held.release();  // the search frees the previous one
        }
        Fail(14);
    });
}

int InstallCertificateFile(const std::wstring& path, const ProviderDescriptor& descriptor,
                           const std::wstring& container, unsigned flags) {
    return RunStep([&] {
        if (path.empty()) Fail(1);
        const CspFunctionTable& fn = State().fn;
        Certificate certificate = OpenFirstCertificateOfFile(path);
        ProviderContext context;
        OpenContainer(context, descriptor, container, flags);

        DWORD size = 0;
        if (!fn.CryptExportPublicKeyInfo(context.get(), AT_KEYEXCHANGE, kCertEncoding, nullptr,
                                         &size) ||
            size == 0)
            Fail(19);
        // Whole 64-bit words keep the structure aligned. For example, a size of 13 gives 2 words,
        // which is 16 bytes.
        std::vector<uint64_t> buffer((size + 7) / 8);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
        if (!fn.CryptExportPublicKeyInfo(context.get(), AT_KEYEXCHANGE, kCertEncoding, info,
                                         &size))
            Fail(19);
        const CRYPT_BIT_BLOB& own = info->PublicKey;
        const CRYPT_BIT_BLOB& theirs = certificate.get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        // The container's exchange key must equal the certificate's subject key byte for byte;
        // otherwise 116 is raised and nothing is attached.
        if (own.cbData != theirs.cbData || memcmp(own.pbData, theirs.pbData, own.cbData) != 0)
            Fail(116);

        ProviderKey key;
        if (!fn.CryptGetUserKey(context.get(), AT_KEYEXCHANGE, key.out())) {
            *key.out() = 0;
            Fail(90);
        }
        if (!fn.CryptSetKeyParam(key.get(), KP_CERTIFICATE, certificate.get()->pbCertEncoded, 0))
            Fail(117);
        // The key is destroyed before the context is released.
        key.destroy();
        context.release();
    });
}

int CheckOtherKeysHaveCertificates(const ProviderDescriptor& descriptor,
                                   const std::wstring& container, unsigned flags) {
    return RunStep([&] {
        ProviderContext context;
        OpenContainer(context, descriptor, container, flags);
        ProviderKey key;
        // Only the signature key is checked. A container with no signature key passes, while one
        // whose signature key lacks a certificate gives 68.
        if (State().fn.CryptGetUserKey(context.get(), AT_SIGNATURE, key.out())) {
            KeyCertificate(key.get());
            key.destroy();
        } else {
            *key.out() = 0;
        }
        context.release();
    });
}

int CopyContainerCertificatesToStore(const ProviderDescriptor& descriptor,
                                     const std::wstring& container, unsigned flags) {
    return RunStep([&] {
        const CspFunctionTable& fn = State().fn;
        ProviderContext context;
        OpenContainer(context, descriptor, container, flags);
        std::vector<PreparedCertificate> prepared;
        // Exchange key first, then signature key. A key spec the container lacks is skipped.
        for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            ProviderKey key;
            if (!fn.CryptGetUserKey(context.get(), spec, key.out())) {
                *key.out() = 0;
                continue;
            }
            prepared.push_back(PrepareKeyCertificate(context.get(), key.get(), flags));
            try {
                // A failure to destroy the key is reported as 67 for the exchange key and 85 for
                // the signature key.
                key.destroy();
            } catch (const CTCLError&) {
                Fail(spec == AT_KEYEXCHANGE ? 67 : 85);
            }
        }
        // With no key at all there is nothing to store (90). Storing starts only after every key
        // present has been prepared.
        if (prepared.empty()) Fail(90);
        for (PreparedCertificate& p : prepared) StoreInMy(p, flags);
        context.release();
    });
}

}  // namespace certreq
