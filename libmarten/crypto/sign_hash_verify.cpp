// One-call hashing, signing and verification, and the certificate readers
// over base64 certificate texts.

#include <cstring>
#include <vector>

#include "crypto/crypto_api.h"
#include "crypto/crypto_context.h"
#include "crypto/crypto_stores.h"
#include "player/encoding.h"

using addon_exception::CryptoException;

namespace {

// A certificate context over DER bytes, owned by the caller's scope.
void CreateContext(const CryptoProxy& proxy, const std::string& der, ScopedCertContext& out) {
    // CertCreateCertificateContext returns null when the bytes are not a DER certificate, so `out`
    // is left empty and callers test it with `!context`.
    out.reset(proxy.CertCreateCertificateContext(
        kCertEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
}

// Hashes the UTF-8 form of a text piece by piece; false when the provider
// refuses a piece.
bool HashText(const CryptoProxy& proxy, HCRYPTHASH hash, std::u16string_view text) {
    bool ok = true;
    // When a piece fails, `ok` turns false and the short-circuit skips hashing every later piece,
    // although the callback still runs for each one.
    Utf8OfTextInPieces(text, [&](const uint8_t* bytes, size_t length) {
        ok = ok && proxy.CryptHashData(hash, bytes, static_cast<DWORD>(length), 0u);
    });
    // The whole text is one (possibly empty) input.
    static const BYTE kNothing = 0;
    // An empty text still gets a zero-length CryptHashData call, so the hash always takes one
    // input before it is read.
    return ok && (!text.empty() || proxy.CryptHashData(hash, &kNothing, 0u, 0u));
}

std::string Base64OfBytes(const std::vector<uint8_t>& bytes) {
    return player::Base64EncodeBytes(bytes.data(), bytes.size());
}

// Reads the certificate's algorithm OID chosen by `pick`; a text that is not whole base64 is no
// certificate.
template <typename Pick>
bool CertificateOid(const std::u16string& certificate, std::u16string& oid, Pick pick) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    // Base64DecodeWhole is used here, while the readers below use DecodeBase64Strict47; an empty
    // or partial decode gives no certificate and leads to the false return.
    std::string der = player::Base64DecodeWhole(certificate);
    ScopedCertContext context(proxy);
    CreateContext(proxy, der, context);
    if (!context) {
        oid.clear();
        return false;
    }
    // `pick` returns the OID as an ASCII C string from CERT_INFO, so WidenAscii maps it unit for
    // unit.
    oid = WidenAscii(pick(context.get()->pCertInfo));
    return true;
}

}  // namespace

// Error ids: 23 when the text is not a certificate, 17 when the "MY" store has no match for it;
// provider failures come through ThrowLastSystemError. The result is base64 of the signature with
// its bytes reversed.
std::u16string sign_with_certificate(std::u16string_view data, const std::u16string& certificate,
                                     const std::u16string& pin, bool silent, const OidMap& oid_map) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    // Whole base64 or no certificate: the key that signs is the one of the certificate given.
    std::string der = player::Base64DecodeWhole(certificate);
    ScopedCertContext given(proxy);
    CreateContext(proxy, der, given);
    if (!given) throw CryptoException(23, 0);
    ScopedCertContext found(proxy, find_in_my_store(proxy, given.get()));
    if (!found) throw CryptoException(17, 0);

    ScopedProvider provider(proxy);
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    // `found` is the store's copy, which carries the private-key link that the decoded `given`
    // lacks; the silent flag forbids provider UI.
    if (!proxy.CryptAcquireCertificatePrivateKey(found.get(), silent ? CRYPT_ACQUIRE_SILENT_FLAG : 0u,
                                                 nullptr, provider.out(), &keySpec, &mustFree))
        ThrowLastSystemError();
    // The handle is read before release() so it stays usable after the scoped owner gives it up.
    const HCRYPTPROV handle = provider.get();
    // A handle the provider keeps for the certificate is not ours to release.
    if (!mustFree) provider.release();
    SetProviderPin(proxy, handle, pin);
    found.reset();
    // The digest follows the signer's public-key algorithm, not the certificate's signature
    // algorithm, so a 256-bit key under a 512-bit CA still hashes with the 256-bit digest.
    std::string hashOid = HashOidForKeyAlgorithm(
        given.get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, &oid_map);
    // hashOid is an owned std::string, so freeing `given` here does not affect it.
    given.reset();

    ScopedHash hash(proxy);
    if (!proxy.CryptCreateHash(handle, proxy.CertOIDToAlgId(hashOid.c_str()), 0, 0u, hash.out()))
        ThrowLastSystemError();
    if (!HashText(proxy, hash.get(), data)) ThrowLastSystemError();
    DWORD size = 0;
    // First call with a null buffer only reports the needed size; the second fills it and may
    // lower `size`, which the resize keeps.
    if (!proxy.CryptSignHashW(hash.get(), keySpec, nullptr, 0u, nullptr, &size))
        ThrowLastSystemError();
    std::vector<uint8_t> signature(size);
    if (!proxy.CryptSignHashW(hash.get(), keySpec, nullptr, 0u, signature.data(), &size))
        throw CryptoException(44, 0);
    signature.resize(size);
    // verify_signature reverses the bytes back before checking, so the two functions agree on byte
    // order.
    reverse_buffer(signature.data(), signature.size());
    return WidenAscii(Base64OfBytes(signature));
}

std::u16string hash_data(std::u16string_view data, const std::u16string& hash_oid,
                         int32_t provider_type) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedProvider provider(proxy);
    // A verify context needs no key container; CRYPT_SILENT makes a prompt fail instead of
    // showing.
    if (!proxy.CryptAcquireContextW(provider.out(), nullptr, nullptr,
                                    static_cast<DWORD>(provider_type),
                                    CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        ThrowLastSystemError();
    std::string oid = NarrowUnits(hash_oid);
    ScopedHash hash(proxy);
    if (!proxy.CryptCreateHash(provider.get(), proxy.CertOIDToAlgId(oid.c_str()), 0, 0u,
                               hash.out()))
        ThrowLastSystemError();
    if (!HashText(proxy, hash.get(), data)) ThrowLastSystemError();
    // HP_HASHSIZE writes a DWORD, so `sizeLength` starts as its size; a 32-byte digest becomes 44
    // base64 characters.
    DWORD size = 0, sizeLength = sizeof size;
    if (!proxy.CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size),
                                 &sizeLength, 0u))
        ThrowLastSystemError();
    std::vector<uint8_t> digest(size);
    if (!proxy.CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &size, 0u))
        ThrowLastSystemError();
    digest.resize(size);
    std::string text = Base64OfBytes(digest);
    // An empty text (for a zero-length digest) is reported with the provider's last error.
    if (text.empty()) ThrowProviderError(proxy);
    return WidenAscii(text);
}

// Returns false only when the provider rejects the signature; failures before that throw: 11 for
// no context, 5 for a signature that decodes to nothing, 23 for an unreadable certificate, 6 for
// no importable key, 42 for hashing.
bool verify_signature(const std::u16string& data, const std::u16string& signature,
                      const std::u16string& certificate, int32_t provider_type, bool silent,
                      const OidMap& oid_map) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedProvider provider(proxy);
    if (!proxy.CryptAcquireContextW(provider.out(), nullptr, nullptr,
                                    static_cast<DWORD>(provider_type),
                                    CRYPT_VERIFYCONTEXT | (silent ? CRYPT_SILENT : 0u)))
        throw CryptoException(11, 0);
    std::string bytes = Utf8OfText(data);
    std::string sig = DecodeBase64Strict47(Utf8OfText(signature));
    if (sig.empty()) throw CryptoException(5, 0);
    // Undoes the reversal done in sign_with_certificate.
    std::vector<uint8_t> reversed(sig.begin(), sig.end());
    reverse_buffer(reversed.data(), reversed.size());

    std::string der = DecodeBase64Strict47(Utf8OfText(certificate));
    ScopedCertContext context(proxy);
    CreateContext(proxy, der, context);
    if (!context) throw CryptoException(23, 0);
    CERT_PUBLIC_KEY_INFO* keyInfo = &context.get()->pCertInfo->SubjectPublicKeyInfo;
    const std::string keyAlgorithm = keyInfo->Algorithm.pszObjId;
    ALG_ID keyAlg = proxy.CertOIDToAlgId(keyAlgorithm.c_str());
    ScopedKey key(proxy);
    // If the verify context cannot import the key, one retry is made on a provider found for the
    // key algorithm; that provider then replaces the first for the hash as well.
    if (!proxy.CryptImportPublicKeyInfoEx(provider.get(), kCertEncoding, keyInfo, keyAlg, 0u,
                                          nullptr, key.out())) {
        key.release();
        HCRYPTPROV other = 0;
        if (find_provider_for_algorithm(proxy, keyAlg, true, &other)) {
            provider.reset(other);
            if (!proxy.CryptImportPublicKeyInfoEx(provider.get(), kCertEncoding, keyInfo, keyAlg,
                                                  0u, nullptr, key.out()))
                key.release();
        }
    }
    // keyInfo points into the context and must not be used after this; the key is already
    // imported.
    context.reset();
    if (!key) throw CryptoException(6, 0);

    std::string hashOid = HashOidForKeyAlgorithm(keyAlgorithm, &oid_map);
    ScopedHash hash(proxy);
    if (!proxy.CryptCreateHash(provider.get(), proxy.CertOIDToAlgId(hashOid.c_str()), 0, 0u,
                               hash.out()))
        throw CryptoException(42, 0);
    // The data is hashed as one UTF-8 buffer; an empty text hashes zero bytes.
    if (!proxy.CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size()), 0u))
        throw CryptoException(42, 0);
    return proxy.CryptVerifySignatureW(hash.get(), reversed.data(),
                                       static_cast<DWORD>(reversed.size()), key.get(), nullptr,
                                       0u) != FALSE;
}

bool get_signature_oid_from_certificate(const std::u16string& certificate, std::u16string& oid) {
    return CertificateOid(certificate, oid,
                          [](PCERT_INFO info) { return info->SignatureAlgorithm.pszObjId; });
}

bool get_public_key_algorithm_oid(const std::u16string& certificate, std::u16string& oid) {
    return CertificateOid(certificate, oid, [](PCERT_INFO info) {
        return info->SubjectPublicKeyInfo.Algorithm.pszObjId;
    });
}

// Gives the certificate's signature algorithm OID, or an empty string when the text does not
// decode to a certificate; the context argument is not read.
std::string certificate_from_base64(const CryptoContext*, const std::u16string& certificate) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    std::string der = DecodeBase64Strict47(Utf8OfText(certificate));
    ScopedCertContext context(proxy);
    CreateContext(proxy, der, context);
    return context ? std::string(context.get()->pCertInfo->SignatureAlgorithm.pszObjId) : std::string();
}

std::u16string get_certificate_issuer_name(const CryptoContext*, const std::u16string& certificate) {
    CryptoProxy proxy = CryptoProxyForThread();
    std::string der = DecodeBase64Strict47(Utf8OfText(certificate));
    ScopedCertContext context(proxy);
    CreateContext(proxy, der, context);
    if (!context) return {};
    PCERT_NAME_BLOB issuer = &context.get()->pCertInfo->Issuer;
    // This first call only returns the needed length, counting the terminating null, which the
    // resize below drops.
    DWORD count = proxy.CertNameToStrW(context.get()->dwCertEncodingType, issuer,
                                       CERT_X500_NAME_STR, nullptr, 0u);
    if (count == 0) return {};
    std::wstring name(count, L'\0');
    count = proxy.CertNameToStrW(context.get()->dwCertEncodingType, issuer, CERT_X500_NAME_STR,
                                 &name[0], count);
    name.resize(count ? count - 1 : 0);
    return U16OfWide(name);
}

// Inputs 0..15 map to '0'..'9' and 'A'..'F'; the mask keeps only the low byte, so 0x10A gives 'A'.
char hex_digit(unsigned value) {
    value &= 0xFF;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
}

std::string get_certificate_serial_hex(const CryptoContext*, const std::string& certificate) {
    CryptoProxy proxy = CryptoProxyForThread();
    std::string der = DecodeBase64Strict47(certificate);
    ScopedCertContext context(proxy);
    CreateContext(proxy, der, context);
    std::string out;
    if (!context) return out;
    const CRYPT_INTEGER_BLOB& serial = context.get()->pCertInfo->SerialNumber;
    // The serial blob holds its bytes least significant first, so it is walked from the end: bytes
    // {0x34, 0x12} give "1234". `i-- > 0` lets a zero-length serial yield an empty string without
    // wrapping.
    for (DWORD i = serial.cbData; i-- > 0;) {
        out.push_back(hex_digit(serial.pbData[i] >> 4));
        out.push_back(hex_digit(serial.pbData[i] & 15));
    }
    return out;
}

bool verify_certificate(const std::wstring&, const std::wstring&, const std::u16string&, int32_t,
                        const std::wstring&) {
    return false;
}
