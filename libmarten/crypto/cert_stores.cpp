// Certificates in the system stores: listing, lookup by issuer and serial
// number, the issuer from a chain, importing a certificate file and writing
// a certificate's public key to a file.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "addin/crypto_helpers.h"
#include "crypto/crypto_api.h"
#include "crypto/crypto_context.h"
#include "crypto/crypto_stores.h"
#include "player/encoding.h"

using addon_exception::CryptoException;

namespace {

// Chain building flags the component has always passed.
constexpr DWORD kChainFlags = 0x80;

// Throwing form of TryAcquireVerifyContext: a failed provider acquisition becomes CryptoException
// code 11. The component's store operations use it so that they never go on without a provider.
void AcquireVerifyContext(const CryptoProxy& proxy, ScopedProvider& provider,
                          const std::u16string& name, int32_t type) {
    if (!TryAcquireVerifyContext(proxy, provider, name, type)) throw CryptoException(11, 0);
}

// Uses the two-call pattern. The first call, with a null buffer, returns the length including the
// terminating null. The second fills the buffer, and the resize drops the terminator. For
// "CN=Test" the count is 8 and the text ends at 7 characters. A failed first call gives an empty
// string.
std::wstring NameToString(const CryptoProxy& proxy, CERT_NAME_BLOB* name) {
    DWORD count = proxy.CertNameToStrW(kCertEncoding, name, CERT_X500_NAME_STR, nullptr, 0u);
    if (count == 0) return {};
    std::wstring text(count, L'\0');
    count = proxy.CertNameToStrW(kCertEncoding, name, CERT_X500_NAME_STR, &text[0], count);
    text.resize(count ? count - 1 : 0);
    return text;
}

// Hashes the whole encoded certificate with the provider's SHA-1 hash object. Any failing step
// answers false, and the digest is then not usable.
bool Sha1Of(const CryptoProxy& proxy, HCRYPTPROV provider, PCCERT_CONTEXT certificate,
            std::vector<uint8_t>& digest) {
    ScopedHash hash(proxy);
    if (!proxy.CryptCreateHash(provider, CALG_SHA1, 0, 0u, hash.out())) return false;
    if (!proxy.CryptHashData(hash.get(), certificate->pbCertEncoded, certificate->cbCertEncoded,
                             0u))
        return false;
    // sizeLength is the in/out byte length of the buffer that receives the hash size.
    DWORD size = 0, sizeLength = sizeof size;
    if (!proxy.CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size),
                                 &sizeLength, 0u))
        return false;
    // The digest is sized from the reported hash size before the value is read into it.
    digest.assign(size, 0);
    if (!proxy.CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &size, 0u)) return false;
    // Keeps only the bytes the provider reports as written.
    digest.resize(size);
    return true;
}

// Decodes an extension of the certificate; false when present but not
// decodable. `found` tells whether it is there.
bool DecodeExtension(const CryptoProxy& proxy, PCCERT_CONTEXT certificate, const char* oid,
                     LPCSTR structType, std::vector<uint8_t>& out, bool& found) {
    PCERT_INFO info = certificate->pCertInfo;
    PCERT_EXTENSION ext = proxy.CertFindExtension(oid, info->cExtension, info->rgExtension);
    found = ext != nullptr;
    // An absent extension is a success: found is false and out is left as it was.
    if (!ext) return true;
    // Sizes the output with a null buffer, then decodes into it. With CRYPT_DECODE_NOCOPY_FLAG the
    // decoded structure may point into the certificate's encoded bytes, so out is only usable
    // while the certificate lives.
    DWORD size = 0;
    if (!proxy.CryptDecodeObject(kCertEncoding, structType, ext->Value.pbData, ext->Value.cbData,
                                 CRYPT_DECODE_NOCOPY_FLAG, nullptr, &size))
        return false;
    out.assign(size, 0);
    return proxy.CryptDecodeObject(kCertEncoding, structType, ext->Value.pbData, ext->Value.cbData,
                                   CRYPT_DECODE_NOCOPY_FLAG, out.data(), &size) != FALSE;
}

// Turns a null pointer into an empty string. A set pointer is copied up to its first null.
std::wstring WideOrEmpty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

}  // namespace

// locate_certificate searches these stores in this order, once for the current user and once for
// the local machine.
const wchar_t* const kSystemStores[4] = {L"MY", L"ADDRESSBOOK", L"CA", L"ROOT"};

// Acquires only a verification context, with no key container. It answers false when the
// acquisition fails.
bool TryAcquireVerifyContext(const CryptoProxy& proxy, ScopedProvider& provider,
                             const std::u16string& name, int32_t type) {
    // An empty name means the type's default provider.
    std::wstring wide = WideOfU16(name);
    return proxy.CryptAcquireContextW(provider.out(), nullptr, wide.empty() ? nullptr : wide.c_str(),
                                      static_cast<DWORD>(type), CRYPT_VERIFYCONTEXT) != FALSE;
}

// ---- the current-certificate slot ------------------------------------------

struct CertificateSlot::Impl {
    // The owned certificate context. CertificateSlot keeps it behind the pointer d_, so an empty
    // slot holds no Impl at all.
    ScopedCertContext context;
};

CertificateSlot::CertificateSlot() = default;
CertificateSlot::~CertificateSlot() = default;

// Null while the slot is empty.
const void* CertificateSlot::get() const { return d_ ? d_->context.get() : nullptr; }

// Releases any held context first, then takes ownership of the given one. A null argument leaves
// the slot empty. get_parent_certificate passes a duplicated context, so the slot owns its own
// reference.
void CertificateSlot::reset(const void* context) {
    d_.reset();
    if (!context) return;
    d_ = std::make_unique<Impl>();
    d_->context.reset(static_cast<PCCERT_CONTEXT>(context));
}

// ---- certificate properties ----------------------------------------------

bool read_certificate_properties(HCRYPTPROV provider, PCCERT_CONTEXT certificate,
                                 const CryptoProxy& proxy, CertificateProperties& out) {
    // The first call returns the display name's length including its null; a zero count means no
    // name and the result is false. The buffer gets one extra character. WideOrEmpty stops at the
    // first null, which drops the terminator.
    DWORD count = proxy.CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0u, nullptr,
                                           nullptr, 0u);
    if (count == 0) return false;
    std::wstring display(count + 1, L'\0');
    proxy.CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0u, nullptr, &display[0],
                             count + 1);
    out.display_name = WideOrEmpty(display.c_str());
    PCERT_INFO info = certificate->pCertInfo;
    out.issuer = NameToString(proxy, &info->Issuer);
    out.subject = NameToString(proxy, &info->Subject);
    // The signature algorithm's friendly name is looked up by its OID. It stays empty when the OID
    // is unknown or has no name.
    PCCRYPT_OID_INFO oidInfo =
        proxy.CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, info->SignatureAlgorithm.pszObjId, 0u);
    out.signature_algorithm = oidInfo ? WideOrEmpty(oidInfo->pwszName) : std::wstring();

    // The list is cleared first, so a reused out never keeps entries from an earlier certificate.
    out.crl_distribution_points.clear();
    std::vector<uint8_t> decoded;
    bool found = false;
    // A present but undecodable extension stops with false. Fields already filled stay set.
    if (!DecodeExtension(proxy, certificate, szOID_CRL_DIST_POINTS, X509_CRL_DIST_POINTS, decoded,
                         found))
        return false;
    if (found) {
        auto* points = reinterpret_cast<PCRL_DIST_POINTS_INFO>(decoded.data());
        for (DWORD i = 0; i < points->cDistPoint; ++i) {
            const CRL_DIST_POINT& point = points->rgDistPoint[i];
            // Uses the full-name list when the point names itself that way, otherwise the CRL
            // issuer's names.
            const CERT_ALT_NAME_INFO& names =
                point.DistPointName.dwDistPointNameChoice == CRL_DIST_POINT_FULL_NAME
                    ? point.DistPointName.FullName
                    : point.CRLIssuer;
            for (DWORD k = 0; k < names.cAltEntry; ++k) {
                const CERT_ALT_NAME_ENTRY& entry = names.rgAltEntry[k];
                // Only e-mail, DNS and URL entries are collected; other name kinds are skipped.
                if (entry.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME)
                    out.crl_distribution_points.push_back(WideOrEmpty(entry.pwszRfc822Name));
                else if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
                    out.crl_distribution_points.push_back(WideOrEmpty(entry.pwszDNSName));
                else if (entry.dwAltNameChoice == CERT_ALT_NAME_URL)
                    out.crl_distribution_points.push_back(WideOrEmpty(entry.pwszURL));
            }
        }
    }

    out.key_usage.clear();
    // decoded is reused: DecodeExtension reassigns it to the new size.
    if (!DecodeExtension(proxy, certificate, szOID_KEY_USAGE, X509_KEY_USAGE, decoded, found))
        return false;
    if (found) {
        auto* bits = reinterpret_cast<PCRYPT_BIT_BLOB>(decoded.data());
        out.key_usage = KeyUsageText(bits->pbData, bits->cbData);
    }

    // BytesToHexWide is called twice, first for the length and then to fill. The hex text then
    // goes through ReverseWideTokens, the same transform locate_certificate applies to a serial
    // before parsing it. A serial read here can therefore be passed back to the lookup.
    uint32_t size = 0;
    const CRYPT_INTEGER_BLOB& serial = info->SerialNumber;
    BytesToHexWide(serial.pbData, serial.cbData, nullptr, &size);
    std::wstring hex(size + 1, L'\0');
    BytesToHexWide(serial.pbData, serial.cbData, &hex[0], &size);
    hex.resize(size);
    out.serial = ReverseWideTokens(hex);

    // The thumbprint is the Base64 text of the SHA-1 digest: 20 bytes give 28 characters. The text
    // is ASCII, so copying it character by character into the wide string keeps it intact.
    std::vector<uint8_t> digest;
    if (!Sha1Of(proxy, provider, certificate, digest)) return false;
    std::string b64 = player::Base64EncodeBytes(digest.data(), digest.size());
    out.thumbprint.assign(b64.begin(), b64.end());
    return true;
}

// Labels come from the first byte only, joined by ", ". Then the first byte's hex digits follow in
// parentheses: two digits for a one-byte blob, four for a two-byte blob, and none otherwise. For
// example, 0xA0 gives "Digital signature, Key encipherment" and the digits. A null or zero-length
// blob gives empty text.
std::wstring KeyUsageText(const uint8_t* bits, uint32_t length) {
    static const struct {
        uint8_t bit;
        const wchar_t* label;
    } kLabels[] = {
        {0x80, L"Digital signature, "},     {0x40, L"Non-repudiation, "},
        {0x20, L"Key encipherment, "},      {0x10, L"Data encipherment, "},
        {0x08, L"Key agreement, "},         {0x04, L"Key certification sign, "},
        {0x02, L"Offline CRL sign, CRL sign key, "}, {0x01, L"Encipher only, "},
    };
    std::wstring text;
    if (length == 0 || !bits) return text;
    for (const auto& l : kLabels)
        if (bits[0] & l.bit) text += l.label;
    // Drops the trailing ", ". When no label bit is set, the text is empty and nothing is removed.
    if (text.size() >= 2) text.resize(text.size() - 2);
    // The zero-filled buffer has room for four digits and a terminator.
    wchar_t digits[5] = {};
    if (length == 2) {
        HexDigitsWide(bits[0], 4, digits);
        text += L" (" + std::wstring(digits, 4) + L")";
    } else if (length == 1) {
        HexDigitsWide(bits[0], 2, digits);
        text += L" (" + std::wstring(digits, 2) + L")";
    }
    return text;
}

// ---- lookup ---------------------------------------------------------------

bool locate_certificate(ScopedProvider& provider, const CryptoProxy& proxy,
                        ScopedCertContext& certificate, const std::wstring& serial,
                        std::wstring& issuer, const std::u16string& provider_name,
                        int32_t provider_type, std::wstring& store_name) {
    // An empty serial or issuer answers false before anything is changed. Otherwise the
    // certificate is reset, and the caller's issuer is trimmed in place. The first match wins,
    // over current-user stores before local-machine ones. The match is kept in certificate and its
    // store's name in store_name.
    if (serial.empty() || issuer.empty()) return false;
    certificate.reset();
    std::wstring reversed = ReverseWideTokens(serial);
    issuer = TrimWide(issuer);
    if (!TryAcquireVerifyContext(proxy, provider, provider_name, provider_type)) return false;

    // The serial's hex text is converted with the same two-call sizing: first the length, then the
    // bytes.
    uint32_t serialSize = 0;
    HexWideToBytes(reversed.c_str(), reversed.size(), nullptr, &serialSize);
    std::vector<uint8_t> serialBlob(serialSize);
    HexWideToBytes(reversed.c_str(), reversed.size(), serialBlob.data(), &serialSize);
    serialBlob.resize(serialSize);

    // Quoted values are ordinary X.500 text: the provider's parser reads them.
    DWORD issuerSize = 0;
    // Encodes the issuer text as an X.500 name, sizing the buffer first. Text the parser rejects
    // answers false.
    if (!proxy.CertStrToNameW(kCertEncoding, issuer.c_str(), CERT_X500_NAME_STR, nullptr, nullptr,
                              &issuerSize, nullptr))
        return false;
    std::vector<uint8_t> issuerBlob(issuerSize);
    if (!proxy.CertStrToNameW(kCertEncoding, issuer.c_str(), CERT_X500_NAME_STR, nullptr,
                              issuerBlob.data(), &issuerSize, nullptr))
        return false;

    // The CERT_ID points into serialBlob and issuerBlob. These locals outlive every store search
    // below.
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer.cbData = issuerSize;
    id.IssuerSerialNumber.Issuer.pbData = issuerBlob.data();
    id.IssuerSerialNumber.SerialNumber.cbData = static_cast<DWORD>(serialBlob.size());
    id.IssuerSerialNumber.SerialNumber.pbData = serialBlob.data();

    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        for (const wchar_t* storeName : kSystemStores) {
            ScopedCertStore store(proxy);
            store.reset(proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0, location,
                                            storeName));
            // A store that does not open is skipped, not treated as a failure.
            if (!store) continue;
            PCCERT_CONTEXT found = proxy.CertFindCertificateInStore(
                store.get(), kCertEncoding, 0u, CERT_FIND_CERT_ID, &id, nullptr);
            if (found) {
                certificate.reset(found);
                store_name = storeName;
                return true;
            }
        }
    }
    return false;
}

// Copies the signer's issuer and serial blob descriptors, not their bytes, so signer must stay
// valid during the search. The result is null when the store has no match.
PCCERT_CONTEXT find_certificate_by_cert_id(const CryptoProxy& proxy, HCERTSTORE store,
                                           PCERT_INFO signer) {
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = signer->Issuer;
    id.IssuerSerialNumber.SerialNumber = signer->SerialNumber;
    return proxy.CertFindCertificateInStore(store, kCertEncoding, 0u, CERT_FIND_CERT_ID, &id,
                                            nullptr);
}

// Looks in the message's own store first, then in the current user's AddressBook store, opened
// with the given encoding. The result is null when neither holds the signer.
PCCERT_CONTEXT get_signer_certificate(const CryptoProxy& proxy, DWORD encoding, PCERT_INFO signer,
                                      HCERTSTORE message_store) {
    if (PCCERT_CONTEXT found = find_certificate_by_cert_id(proxy, message_store, signer))
        return found;
    ScopedCertStore store(proxy);
    store.reset(proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, encoding, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER, L"AddressBook"));
    if (!store) return nullptr;
    return find_certificate_by_cert_id(proxy, store.get(), signer);
}

// ---- the component's store operations -------------------------------------

bool enum_certificates(const std::wstring& store_name, const std::u16string& provider_name,
                       int32_t provider_type) {
    // Reads the properties of the first certificate in the named current-user store. It answers
    // false when the store is empty. It throws 11 without a provider, 15 when the store does not
    // open, and 16 when the properties cannot be read.
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedProvider provider(proxy);
    AcquireVerifyContext(proxy, provider, provider_name, provider_type);
    ScopedCertStore store(proxy);
    store.reset(proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                    store_name.c_str()));
    if (!store) throw CryptoException(15, 0);
    ScopedCertContext first(proxy, proxy.CertEnumCertificatesInStore(store.get(), nullptr));
    if (!first) return false;
    CertificateProperties properties;
    if (!read_certificate_properties(provider.get(), first.get(), proxy, properties))
        throw CryptoException(16, 0);
    return true;
}

// Throws 11 when no provider context is acquired and 17 when the certificate is not found. The
// issuer is copied because locate_certificate trims its argument in place.
LocatedCertificate::LocatedCertificate(const std::wstring& serial, const std::wstring& issuer,
                                       const std::u16string& provider_name, int32_t provider_type,
                                       std::wstring& store_name)
    : proxy(CryptoProxyForThread()), provider(proxy), certificate(proxy) {
    RequireLoaded(proxy);
    AcquireVerifyContext(proxy, provider, provider_name, provider_type);
    std::wstring issuerText = issuer;
    if (!locate_certificate(provider, proxy, certificate, serial, issuerText, provider_name,
                            provider_type, store_name))
        throw CryptoException(17, 0);
}

// Either true or an exception: 11 or 17 from the lookup, 16 when the properties cannot be read.
bool find_certificate(const std::wstring& serial, const std::wstring& issuer,
                      const std::u16string& provider_name, int32_t provider_type,
                      std::wstring& store_name) {
    LocatedCertificate located(serial, issuer, provider_name, provider_type, store_name);
    CertificateProperties properties;
    if (!read_certificate_properties(located.provider.get(), located.certificate.get(),
                                     located.proxy, properties))
        throw CryptoException(16, 0);
    return true;
}

// Builds the located certificate's chain. Element 1 of the first simple chain is its issuer.
// Errors throw 25 when the chain cannot be built, 22 for a null issuer context, and 16 when its
// properties cannot be read.
bool get_parent_certificate(const std::wstring& serial, const std::wstring& issuer,
                            const std::u16string& provider_name, int32_t provider_type,
                            std::wstring& store_name, CertificateSlot& current) {
    LocatedCertificate located(serial, issuer, provider_name, provider_type, store_name);
    const CryptoProxy& proxy = located.proxy;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    ScopedChain chain(proxy);
    if (!proxy.CertGetCertificateChain(nullptr, located.certificate.get(), nullptr, nullptr, &para,
                                       kChainFlags, nullptr, chain.out()) ||
        !chain)
        throw CryptoException(25, 0);
    // A chain with one element, such as a self-signed root, answers false and leaves current
    // unchanged.
    if (chain.get()->cChain == 0 || chain.get()->rgpChain[0]->cElement < 2) return false;
    PCCERT_CONTEXT issuerCertificate = chain.get()->rgpChain[0]->rgpElement[1]->pCertContext;
    if (!issuerCertificate) throw CryptoException(22, 0);
    // The chain owns its element contexts, so the issuer is duplicated before current takes it.
    // current keeps it even if reading the properties then throws.
    current.reset(proxy.CertDuplicateCertificateContext(issuerCertificate));
    CertificateProperties properties;
    if (!read_certificate_properties(located.provider.get(),
                                     static_cast<PCCERT_CONTEXT>(current.get()), proxy, properties))
        throw CryptoException(16, 0);
    return true;
}
