// Certificate installation into a key container and the "MY" store.

#include "crypto/certreq/installation.h"

#include <cstring>
#include <cwctype>
#include <functional>
#include <vector>

#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/request_pem.h"

namespace certreq {

namespace {

const char* const kStoreProviderFile = reinterpret_cast<const char*>(8);
const char* const kStoreProviderSystem = reinterpret_cast<const char*>(10);
constexpr DWORD kStoreReadOnly = 0x8000;
constexpr DWORD kStoreCurrentUser = 0x10000;
constexpr DWORD kStoreLocalMachine = 0x20000;
constexpr DWORD kStoreCloseForce = 1;
constexpr DWORD kAddReplaceExisting = 3;
constexpr DWORD kKeyParamAlgId = 7;
constexpr DWORD kKeyParamCertificate = 26;
constexpr DWORD kProvParamName = 4;
constexpr DWORD kPropertyKeyProvInfo = 2;
constexpr DWORD kAtSignature = 2;

class Certificate {
public:
    explicit Certificate(const CertContext* c = nullptr) : c_(c) {}
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    Certificate(Certificate&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    ~Certificate() {
        if (c_) State().fn.CertFreeCertificateContext(c_);
    }
    const CertContext* get() const { return c_; }
    const CertContext* release() {
        const CertContext* c = c_;
        c_ = nullptr;
        return c;
    }

private:
    const CertContext* c_;
};

class Store {
public:
    explicit Store(void* s) : s_(s) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        if (s_) State().fn.CertCloseStore(s_, 0);
    }
    void* get() const { return s_; }
    void close(DWORD flags) {
        void* s = s_;
        s_ = nullptr;
        if (!State().fn.CertCloseStore(s, flags)) Fail(66);
    }

private:
    void* s_;
};

ProviderContext& OpenContainer(ProviderContext& context, const ProviderDescriptor& descriptor,
                               const std::wstring& container, unsigned flags) {
    HCRYPTPROV opened = 0;
    if (int code = AcquireProviderContext(opened, &descriptor, &container, flags)) Fail(code);
    *context.out() = opened;
    return context;
}

Certificate OpenFirstCertificateOfFile(const std::wstring& path) {
    const CspFunctionTable& fn = State().fn;
    Store store(fn.CertOpenStore(kStoreProviderFile, kEncodingX509Pkcs7, 0, kStoreReadOnly,
                                 path.c_str()));
    if (!store.get()) Fail(47);
    Certificate first(fn.CertEnumCertificatesInStore(store.get(), nullptr));
    if (!first.get()) Fail(14);
    // A context of our own, independent of the file's store.
    Certificate copy(fn.CertCreateCertificateContext(kEncodingX509Pkcs7, first.get()->pbCertEncoded,
                                                     first.get()->cbCertEncoded));
    if (!copy.get()) Fail(69);
    store.close(0);
    return copy;
}

std::vector<uint8_t> ReadParam(HCRYPTPROV context, DWORD param) {
    const CspFunctionTable& fn = State().fn;
    DWORD size = 0;
    if (!fn.CryptGetProvParam(context, param, nullptr, &size, 0) || size == 0) Fail(70);
    std::vector<uint8_t> value(size + 1, 0);
    if (!fn.CryptGetProvParam(context, param, value.data(), &size, 0) || size == 0) Fail(70);
    return value;
}

std::vector<uint8_t> KeyCertificate(HCRYPTKEY key) {
    const CspFunctionTable& fn = State().fn;
    DWORD size = 0;
    if (!fn.CryptGetKeyParam(key, kKeyParamCertificate, nullptr, &size, 0) || size == 0) Fail(68);
    std::vector<uint8_t> der(size);
    if (!fn.CryptGetKeyParam(key, kKeyParamCertificate, der.data(), &size, 0) || size == 0) Fail(68);
    der.resize(size);
    return der;
}

// One key's certificate with its key link, ready to be stored.
struct PreparedCertificate {
    Certificate certificate;
    std::wstring container, provider;
    KeyProvInfo link{};
};

PreparedCertificate PrepareKeyCertificate(HCRYPTPROV context, HCRYPTKEY key, unsigned flags) {
    const CspFunctionTable& fn = State().fn;
    const std::vector<uint8_t> der = KeyCertificate(key);
    PreparedCertificate p{Certificate(fn.CertCreateCertificateContext(kEncodingX509Pkcs7, der.data(),
                                                                      DWORD(der.size()))),
                          {}, {}, {}};
    if (!p.certificate.get()) Fail(69);
    p.provider = CodePageToWide(reinterpret_cast<const char*>(ReadParam(context, kProvParamName).data()));
    p.container =
        CodePageToWide(reinterpret_cast<const char*>(ReadParam(context, kProvParamUniqueContainer).data()));
    ALG_ID algorithm = 0;
    DWORD size = sizeof algorithm;
    if (!fn.CryptGetKeyParam(key, kKeyParamAlgId, reinterpret_cast<uint8_t*>(&algorithm), &size, 0))
        Fail(68);
    DWORD type = 0;
    size = sizeof type;
    if (!fn.CryptGetProvParam(context, kProvParamProvType, reinterpret_cast<uint8_t*>(&type), &size, 0))
        Fail(70);
    p.link.dwProvType = type;
    p.link.dwFlags = (flags & kFlagMachineKeys) ? kCryptMachineKeyset : 0;
    p.link.dwKeySpec = (algorithm & 0xE000) == 0x2000 ? kAtSignature : kAtKeyExchange;
    return p;
}

void StoreInMy(PreparedCertificate& p, unsigned flags) {
    const CspFunctionTable& fn = State().fn;
    p.link.pwszContainerName = &p.container[0];
    p.link.pwszProvName = &p.provider[0];
    if (!fn.CertSetCertificateContextProperty(p.certificate.get(), kPropertyKeyProvInfo, 0, &p.link))
        Fail(71);
    const DWORD location = (flags & kFlagMachineKeys) ? kStoreLocalMachine : kStoreCurrentUser;
    Store my(fn.CertOpenStore(kStoreProviderSystem, kEncodingX509Pkcs7, 0, location, L"MY"));
    if (!my.get()) Fail(47);
    if (!fn.CertAddCertificateContextToStore(my.get(), p.certificate.get(), kAddReplaceExisting,
                                             nullptr))
        Fail(72);
    my.close(kStoreCloseForce);
}

}  // namespace

namespace {

using FnFindCertificate = const CertContext* (*)(void*, DWORD, DWORD, DWORD, const void*,
                                                 const CertContext*);
using FnNameToStrW = DWORD (*)(DWORD, const CryptBlob*, DWORD, wchar_t*, DWORD);
constexpr DWORD kFindIssuerText = 0x80004;
constexpr DWORD kX500NameText = 3;

std::wstring SerialText(const CertInfo& info) {
    if (info.SerialNumber.cbData == 0) Fail(10);
    // Kept least significant byte first; written most significant first.
    const std::string hex = BytesToHex(info.SerialNumber.pbData, info.SerialNumber.cbData, true);
    return std::wstring(hex.begin(), hex.end());
}

bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towupper(a[i]) != towupper(b[i])) return false;
    return true;
}

// The whole issuer name as the provider writes it; without the provider's
// name writer the provider's own issuer search stands.
bool IssuerIs(const CertInfo& info, const std::wstring& issuer) {
    auto toText = reinterpret_cast<FnNameToStrW>(ResolveCspFunction("CertNameToStrW"));
    if (!toText) return true;
    DWORD n = toText(kEncodingX509Pkcs7, &info.Issuer, kX500NameText, nullptr, 0);
    if (n == 0) Fail(10);
    std::wstring text(n, L'\0');
    n = toText(kEncodingX509Pkcs7, &info.Issuer, kX500NameText, &text[0], n);
    text.resize(n ? n - 1 : 0);
    return text == issuer;
}

}  // namespace

int FindCertificateInMy(const std::wstring& serial, const std::wstring& issuer, unsigned flags,
                        const std::function<void(const CertContext*)>& use) {
    return RunStep([&] {
        if (serial.empty() || issuer.empty()) Fail(1);
        const CspFunctionTable& fn = State().fn;
        const DWORD location = (flags & kFlagMachineKeys) ? kStoreLocalMachine : kStoreCurrentUser;
        Store my(fn.CertOpenStore(kStoreProviderSystem, kEncodingX509Pkcs7, 0, location, L"MY"));
        if (!my.get()) Fail(47);
        auto find = reinterpret_cast<FnFindCertificate>(fn.CertFindCertificateInStore);
        const CertContext* candidate = nullptr;
        while ((candidate = find(my.get(), kEncodingX509Pkcs7, 0, kFindIssuerText, issuer.c_str(),
                                 candidate))) {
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
        if (!fn.CryptExportPublicKeyInfo(context.get(), kAtKeyExchange, kEncodingX509Pkcs7, nullptr,
                                         &size) ||
            size == 0)
            Fail(19);
        std::vector<uint64_t> buffer((size + 7) / 8);
        auto* info = reinterpret_cast<PublicKeyInfo*>(buffer.data());
        if (!fn.CryptExportPublicKeyInfo(context.get(), kAtKeyExchange, kEncodingX509Pkcs7, info,
                                         &size))
            Fail(19);
        const CryptBitBlob& own = info->PublicKey;
        const CryptBitBlob& theirs = certificate.get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        if (own.cbData != theirs.cbData || memcmp(own.pbData, theirs.pbData, own.cbData) != 0)
            Fail(116);

        ProviderKey key;
        if (!fn.CryptGetUserKey(context.get(), kAtKeyExchange, key.out())) {
            *key.out() = 0;
            Fail(90);
        }
        if (!fn.CryptSetKeyParam(key.get(), kKeyParamCertificate, certificate.get()->pbCertEncoded, 0))
            Fail(117);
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
        if (State().fn.CryptGetUserKey(context.get(), kAtSignature, key.out())) {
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
        for (DWORD spec : {kAtKeyExchange, kAtSignature}) {
            ProviderKey key;
            if (!fn.CryptGetUserKey(context.get(), spec, key.out())) {
                *key.out() = 0;
                continue;
            }
            prepared.push_back(PrepareKeyCertificate(context.get(), key.get(), flags));
            try {
                key.destroy();
            } catch (const CTCLError&) {
                Fail(spec == kAtKeyExchange ? 67 : 85);
            }
        }
        if (prepared.empty()) Fail(90);
        for (PreparedCertificate& p : prepared) StoreInMy(p, flags);
        context.release();
    });
}

}  // namespace certreq
