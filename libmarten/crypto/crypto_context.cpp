/*
 * Wraps a CryptoAPI provider, reached through a per-thread proxy, to sign, hash and verify texts,
 * with scoped owners that free each handle through the proxy copy it was opened with. A
 * CryptoContext is acquired first. Given a base64 certificate, it finds the matching copy in the
 * user's MY store and takes its private key; given an empty certificate, it takes a verify-only
 * context of a provider type. sign, digest and the hash helpers then create their hashes on that
 * handle. Signatures leave and enter as base64 in reversed byte order, and digests come back as
 * base64 of lower-case hex. verify imports the certificate's key on the context's provider, or
 * else on the first provider type offering the key's algorithm.
 */
#include "crypto/crypto_context.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "addin/crypto_helpers.h"
#include "addin/load_tables.h"
#include "crypto/certreq/request_time.h"
#include "player/encoding.h"
#include "player/system_error.h"

using addon_exception::CryptoException;

// A reference, not a copy: every lookup sees the current contents of KeyAlgorithmHashOidMap.
const std::map<std::string, std::string>& signature_hash_oid_map = KeyAlgorithmHashOidMap;

// ---- errors ---------------------------------------------------------------

void RequireLoaded(const CryptoProxy& proxy) {
    if (!proxy.IsLoaded()) throw CryptoException(1, 0);
}

void ThrowProviderError(const CryptoProxy& proxy) {
    // Read first: nothing may run between the failed call and this.
    uint32_t code = proxy.IsLoaded() ? proxy.GetLastError() : 0;
    // An unbound proxy gives code 0, and the message text is looked up for that same code.
    throw CryptoException::FromProviderError(code, CspErrorText(proxy, code));
}

void ThrowLastSystemError() { throw player::lastSystemError(); }

// ---- texts ----------------------------------------------------------------

void Utf8OfTextInPieces(std::u16string_view text,
                        const std::function<void(const uint8_t*, size_t)>& sink) {
    player::Utf16ToUtf8InPieces(text, [&](const char* bytes, size_t n) {
        sink(reinterpret_cast<const uint8_t*>(bytes), n);
    });
}

std::string Utf8OfText(const std::u16string& text) {
    std::string out;
    // The UTF-16 length is a lower bound on the UTF-8 length and exact for ASCII; the converter
    // then appends piece by piece.
    out.reserve(text.size());
    player::Utf16ToUtf8InPieces(text, [&](const char* bytes, size_t n) { out.append(bytes, n); });
    return out;
}

std::string NarrowUnits(const std::u16string& text) {
    std::string out(text.size(), '\0');
    // Only the low byte of each unit is kept: U+00E9 becomes 0xE9, and U+20AC becomes 0xAC.
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
    return out;
}

std::u16string WidenAscii(const std::string& text) {
    std::u16string out(text.size(), u'\0');
    // Goes through unsigned char so a byte such as 0xE9 widens to U+00E9, not to a sign-extended
    // value.
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

std::u16string U16OfWide(const std::wstring& text) { return player::WideToUtf16(text.data(), text.size()); }

std::wstring WideOfU16(const std::u16string& text) {
    return player::Utf16ToWide(text.data(), text.size());
}

std::string DecodeBase64Strict47(const std::string& utf8) {
    try {
        return player::Base64DecodeStrict(utf8);
    } catch (const std::exception&) {
        // Every std::exception the strict decoder throws becomes the same CryptoException 47, and
        // the decoder's own message is dropped.
        throw CryptoException(47, 0);
    }
}

// ---- bytes ----------------------------------------------------------------

void reverse_bytes(uint8_t* buffer, uint32_t size) {
    // i walks up and j walks down from size. For size 4 it swaps 0↔3, then 1↔2, and stops when i
    // reaches 2. For sizes 0 and 1 the size test fails first, so --j never runs.
    for (uint32_t i = 0, j = size; size > 1 && i < --j; ++i) std::swap(buffer[i], buffer[j]);
}

void reverse_buffer(uint8_t* buffer, size_t size) {
    // Null, or fewer than two bytes, means there is nothing to swap; it also keeps size - 1 from
    // wrapping for 0.
    if (!buffer || size < 2) return;
    for (size_t i = 0, j = size - 1; i < j; ++i, --j) std::swap(buffer[i], buffer[j]);
}

int current_file_time(uint64_t* ticks) {
    if (!ticks) return 0;
    SYSTEMTIME now{};
    certreq::GetCurrentSystemTime(now);
    uint64_t value = 0;
    // A time the converter cannot express also gives 0 and leaves *ticks unchanged.
    if (!certreq::SystemTimeRecordToFileTime(now, value)) return 0;
    *ticks = value;
    return 1;
}

int append_der_bytes(const void* bytes, size_t count, void* sink) {
    auto* out = static_cast<std::vector<unsigned char>*>(sink);
    const auto* first = static_cast<const unsigned char*>(bytes);
    out->insert(out->end(), first, first + count);
    // The encoder's sink contract: 0 after each append; a count of 0 appends nothing.
    return 0;
}

// ---- scoped owners --------------------------------------------------------

PCCRL_CONTEXT* ScopedCrlStore::crl_out() {
    // The CRL held before is freed first, so the API writes into an empty slot.
    reset_crl(nullptr);
    return &crl_;
}

void ScopedCrlStore::reset_store(HCERTSTORE store) {
    if (store_) storeProxy_.CertCloseStore(store_, 0u);
    store_ = store;
}

void ScopedCrlStore::reset_crl(PCCRL_CONTEXT crl) {
    if (crl_) crlProxy_.CertFreeCRLContext(crl_);
    crl_ = crl;
}

void ScopedCrlStore::release() {
    // The CRL goes first, then the store that holds it.
    reset_crl(nullptr);
    reset_store(nullptr);
}

// ---- shared steps ---------------------------------------------------------

namespace {

// The UTF-8 form of a wide text; false when a value is no Unicode scalar value (a surrogate
// or above U+10FFFF), which has none.
bool Utf8OfWideStrict(const std::wstring& text, std::string& out) {
    std::optional<std::string> utf8 = player::WideToUtf8Checked(text);
    if (!utf8) return false;
    out = std::move(*utf8);
    return true;
}

// Feeds the bytes to the hash in pieces whose length a DWORD holds.
bool HashBytes(const CryptoProxy& proxy, HCRYPTHASH hash, const uint8_t* data, size_t length) {
    // At 2^30 bytes per call, 3 GiB takes three calls. A length of 0 still makes one call with n =
    // 0, because of the do-while.
    const size_t kPiece = size_t(1) << 30;
    do {
        size_t n = std::min(kPiece, length);
        if (!proxy.CryptHashData(hash, data, static_cast<DWORD>(n), 0u)) return false;
        data += n;
        length -= n;
    } while (length > 0);
    return true;
}

}  // namespace

bool find_provider_for_algorithm(const CryptoProxy& proxy, ALG_ID algorithm, bool silent,
                                 HCRYPTPROV* handle) {
    DWORD type = 0, nameLength = 0;
    // Walks provider types by index until the enumeration call fails; the type name is not
    // fetched, only its length.
    for (DWORD i = 0; proxy.CryptEnumProviderTypesW(i, nullptr, 0u, &type, nullptr, &nameLength);
         ++i) {
        ScopedProvider candidate(proxy);
        if (!proxy.CryptAcquireContextW(candidate.out(), nullptr, nullptr, type,
                                        CRYPT_VERIFYCONTEXT | (silent ? CRYPT_SILENT : 0u))) {
            // The acquire failed, so there is nothing to free; the slot is cleared without a
            // release call.
            candidate.release();
            continue;
        }
        // Each PP_ENUMALGS entry starts with its ALG_ID. CRYPT_FIRST restarts the walk and
        // CRYPT_NEXT continues it until the call fails.
        BYTE buffer[1000];
        for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
            DWORD length = sizeof buffer;
            if (!proxy.CryptGetProvParam(candidate.get(), PP_ENUMALGS, buffer, &length, flags))
                break;
            ALG_ID found;
            std::memcpy(&found, buffer, sizeof found);
            if (found == algorithm) {
                *handle = candidate.release();
                return true;
            }
        }
    }
    return false;
}

void SetProviderPin(const CryptoProxy& proxy, HCRYPTPROV provider, const std::u16string& pin) {
    // An empty PIN leaves the provider's PINs untouched.
    if (pin.empty()) return;
    std::string bytes = Utf8OfText(pin);
    // The provider reads a NUL-terminated text; its answer is not checked.
    proxy.CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN,
                            reinterpret_cast<const BYTE*>(bytes.c_str()), 0u);
    proxy.CryptSetProvParam(provider, PP_SIGNATURE_PIN,
                            reinterpret_cast<const BYTE*>(bytes.c_str()), 0u);
    explicit_bzero(&bytes[0], bytes.size());
}

std::string HashOidForKeyAlgorithm(const std::string& key_algorithm,
                                   const std::map<std::string, std::string>* oid_map) {
    // The caller's map wins; a key algorithm missing there falls back to signature_hash_oid_map.
    if (oid_map) {
        auto it = oid_map->find(key_algorithm);
        if (it != oid_map->end()) return it->second;
    }
    auto it = signature_hash_oid_map.find(key_algorithm);
    if (it == signature_hash_oid_map.end()) throw CryptoException(23, 0);
    return it->second;
}

PCCERT_CONTEXT find_in_my_store(const CryptoProxy& proxy, PCCERT_CONTEXT certificate) {
    ScopedCertStore store(proxy);
    store.reset(proxy.CertOpenSystemStoreW(0, L"MY"));
    if (!store) return nullptr;
    PCCERT_CONTEXT candidate = nullptr;
    // Passing the previous candidate makes the API free it and continue after it. The loop stops
    // on a match, or when the store is exhausted, which leaves candidate null.
    while ((candidate = proxy.CertFindCertificateInStore(store.get(), kCertEncoding, 0u,
                                                         CERT_FIND_ANY, nullptr, candidate))) {
        if (proxy.CertCompareCertificate(kCertEncoding, certificate->pCertInfo,
                                         candidate->pCertInfo))
            break;
    }
    return candidate;
}

PCCERT_CONTEXT acquire_signer_certificate(CryptoContext*, const std::u16string& certificate,
                                          bool silent, const std::u16string& pin,
                                          HCRYPTPROV* provider, DWORD* key_spec) {
    // The first parameter is never read; the calling thread's proxy is used instead.
    CryptoProxy proxy = CryptoProxyForThread();
    std::string der = DecodeBase64Strict47(Utf8OfText(certificate));
    ScopedCertContext given(proxy);
    given.reset(proxy.CertCreateCertificateContext(
        kCertEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
    // Each failed step returns null, and the scoped owners free whatever was already opened.
    if (!given) return nullptr;
    ScopedCertContext found(proxy, find_in_my_store(proxy, given.get()));
    if (!found) return nullptr;
    BOOL mustFree = FALSE;
    if (!proxy.CryptAcquireCertificatePrivateKey(found.get(), silent ? CRYPT_ACQUIRE_SILENT_FLAG : 0u,
                                                 nullptr, provider, key_spec, &mustFree))
        return nullptr;
    SetProviderPin(proxy, *provider, pin);
    // The store copy goes to the caller, while the decoded certificate is freed on return.
    return found.release();
}

// ---- the signing context --------------------------------------------------

CryptoContext::CryptoContext() : proxy_(CryptoProxyForThread()) {}

// Releases the provider only when callerMustFree_ says the handle is this context's to free.
CryptoContext::~CryptoContext() {
    // Verify-only contexts are the context's own as well.
    if (handle_ && callerMustFree_) proxy_.CryptReleaseContext(handle_, 0u);
}

void CryptoContext::acquire(const std::u16string& certificate, bool silent,
                            const std::u16string& pin, int provider_type) {
    silent_ = silent;
    // The proxy is fetched again for the calling thread on every acquire, and it must be bound.
    proxy_ = CryptoProxyForThread();
    RequireLoaded(proxy_);
    // Any earlier handle is let go first, so the same context can be acquired again.
    if (handle_ && callerMustFree_) proxy_.CryptReleaseContext(handle_, 0u);
    handle_ = 0;
    callerMustFree_ = FALSE;
    // This path does not touch hashOid_ or keySpec_; they keep the values of an earlier acquire,
    // or their defaults.
    if (certificate.empty()) {
        DWORD flags = CRYPT_VERIFYCONTEXT | (silent ? CRYPT_SILENT : 0u);
        if (!proxy_.CryptAcquireContextW(&handle_, nullptr, nullptr,
                                         static_cast<DWORD>(provider_type), flags))
            ThrowProviderError(proxy_);
        // A verify-only context is the caller's to release, so the destructor frees it.
        callerMustFree_ = TRUE;
        return;
    }
    // Whole base64 or no certificate (the provider then names the fault).
    std::string der = player::Base64DecodeWhole(certificate);
    ScopedCertContext given(proxy_);
    given.reset(proxy_.CertCreateCertificateContext(
        kCertEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
    if (!given) ThrowProviderError(proxy_);
    // The digest comes from the subject key's algorithm. An unknown key algorithm throws
    // CryptoException 23 before the store is searched.
    hashOid_ = HashOidForKeyAlgorithm(
        given.get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, nullptr);
    ScopedCertContext found(proxy_, find_in_my_store(proxy_, given.get()));
    if (!found) {
        // The provider names no error of its own for a certificate that is not there.
        throw CryptoException::FromProviderError(CRYPT_E_NOT_FOUND,
                                                 CspErrorText(proxy_, CRYPT_E_NOT_FOUND));
    }
    // Fills handle_, keySpec_ and callerMustFree_ in place; the API decides callerMustFree_, and
    // the destructor follows it.
    if (!proxy_.CryptAcquireCertificatePrivateKey(found.get(),
                                                  silent ? CRYPT_ACQUIRE_SILENT_FLAG : 0u, nullptr,
                                                  &handle_, &keySpec_, &callerMustFree_))
        ThrowProviderError(proxy_);
    SetProviderPin(proxy_, handle_, pin);
}

void CryptoContext::sign(const uint8_t* data, size_t length, std::string& out) {
    ALG_ID alg = proxy_.CertOIDToAlgId(hashOid_.c_str());
    ScopedHash hash(proxy_);
    if (!proxy_.CryptCreateHash(handle_, alg, 0, 0u, hash.out())) ThrowProviderError(proxy_);
    if (!proxy_.CryptHashData(hash.get(), data, static_cast<DWORD>(length), 0u))
        ThrowProviderError(proxy_);
    DWORD size = 0;
    // The first call, with a null buffer, asks for the size. The second call fills the buffer and
    // may lower size, hence the resize.
    if (!proxy_.CryptSignHashW(hash.get(), keySpec_, nullptr, 0u, nullptr, &size))
        ThrowProviderError(proxy_);
    std::vector<uint8_t> signature(size);
    if (!proxy_.CryptSignHashW(hash.get(), keySpec_, nullptr, 0u, signature.data(), &size))
        ThrowProviderError(proxy_);
    signature.resize(size);
    // The bytes are reversed before base64; verify reverses them back before checking.
    reverse_bytes(signature.data(), size);
    out = player::Base64EncodeBytes(signature.data(), signature.size());
}

std::vector<uint8_t> CryptoContext::digest(const std::string& hash_oid, const uint8_t* data,
                                           size_t length) {
    ALG_ID alg = proxy_.CertOIDToAlgId(hash_oid.c_str());
    // An OID CryptoAPI does not know maps to 0, and it is reported with the provider's last error.
    if (alg == 0) ThrowProviderError(proxy_);
    ScopedHash hash(proxy_);
    if (!proxy_.CryptCreateHash(handle_, alg, 0, 0u, hash.out())) ThrowProviderError(proxy_);
    // In pieces: a DWORD length must never wrap.
    const size_t kPiece = size_t(1) << 30;
    do {
        size_t n = std::min(kPiece, length);
        if (!proxy_.CryptHashData(hash.get(), data, static_cast<DWORD>(n), 0u))
            ThrowProviderError(proxy_);
        data += n;
        length -= n;
    } while (length > 0);
    // HP_HASHSIZE gives the length (20 for SHA-1, for example), so the value buffer is sized
    // before HP_HASHVAL fills it.
    DWORD size = 0, sizeLength = sizeof size;
    if (!proxy_.CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size),
                                  &sizeLength, 0u))
        ThrowProviderError(proxy_);
    std::vector<uint8_t> digest(size);
    if (!proxy_.CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &size, 0u))
        ThrowProviderError(proxy_);
    digest.resize(size);
    return digest;
}

void CryptoContext::hash_wide(const std::string& hash_oid, const uint8_t* data, size_t length,
                              std::wstring& out) {
    // Length 0 with data means NUL-terminated: "abc" with length 0 hashes 3 bytes. Null data with
    // length 0 hashes nothing.
    if (length == 0 && data) length = std::strlen(reinterpret_cast<const char*>(data));
    const std::vector<uint8_t> digest = this->digest(hash_oid, data, length);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < digest.size(); ++i) {
        // High nibble first: byte 0xAB gives "ab". A 20-byte digest gives 40 hex characters, which
        // become 56 base64 characters.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    std::string b64 = player::Base64Encode(hex);
    out.assign(b64.begin(), b64.end());
}

void CryptoContext::hash(const std::string& hash_oid, const uint8_t* data, size_t length,
                         std::string& out) {
    std::wstring wide;
    hash_wide(hash_oid, data, length, wide);
    out.assign(wide.begin(), wide.end());  // base64: ASCII only
}

void CryptoContext::hash_wide_own_oid(const uint8_t* data, size_t length, std::wstring& out) {
    // Uses the OID that a certificate acquire took from the subject key.
    hash_wide(hashOid_, data, length, out);
}

bool CryptoContext::verify(const std::wstring& data, const std::wstring& signature,
                           const std::wstring& certificate) {
    RequireLoaded(proxy_);
    std::string bytes;
    // The result is kept and acted on only after the key and the hash exist, so a bad signature or
    // certificate still throws first.
    const bool encodable = Utf8OfWideStrict(data, bytes);
    // The signature and the certificate are taken whole or refused: a text cut at a stray
    // character is never checked in part.
    std::string decoded = player::Base64DecodeWhole(signature);
    // An empty decode result, whatever its cause, is CryptoException 5.
    if (decoded.empty()) throw CryptoException(5, 0);
    std::vector<uint8_t> reversed(decoded.begin(), decoded.end());
    // Back to the provider's order, undoing the reversal in sign.
    reverse_buffer(reversed.data(), reversed.size());

    std::string der = player::Base64DecodeWhole(certificate);
    ScopedCertContext context(proxy_);
    context.reset(proxy_.CertCreateCertificateContext(
        kCertEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
    if (!context) throw CryptoException(6, 0);
    // keyInfo points into the certificate context and is used only before context.reset below.
    CERT_PUBLIC_KEY_INFO* keyInfo = &context.get()->pCertInfo->SubjectPublicKeyInfo;
    const std::string keyAlgorithm = keyInfo->Algorithm.pszObjId;
    // The digest the signer's key signs with (as `sign` chooses it); the certificate's own
    // signature algorithm is its issuer's, which differs when a CA of another key size signed
    // it. Keys outside the table keep the certificate's algorithm.
    auto mapped = signature_hash_oid_map.find(keyAlgorithm);
    const std::string hashOid = mapped != signature_hash_oid_map.end()
                                    ? mapped->second
                                    : std::string(context.get()->pCertInfo->SignatureAlgorithm.pszObjId);
    // The key's ALG_ID serves both to import the key and to choose a fallback provider.
    const ALG_ID keyAlg = proxy_.CertOIDToAlgId(keyAlgorithm.c_str());

    // Declared before key and hash, so those are destroyed first and the fallback provider
    // outlives what was made on it.
    ScopedProvider other(proxy_);
    HCRYPTPROV provider = handle_;
    ScopedKey key(proxy_);
    if (!proxy_.CryptImportPublicKeyInfoEx(provider, kCertEncoding, keyInfo, keyAlg, 0u, nullptr,
                                           key.out())) {
        // Clears the slot after a failed import; there is nothing to free.
        key.release();
        HCRYPTPROV found = 0;
        if (find_provider_for_algorithm(proxy_, keyAlg, silent_, &found)) {
            other.reset(found);
            provider = found;
            if (!proxy_.CryptImportPublicKeyInfoEx(provider, kCertEncoding, keyInfo, keyAlg, 0u,
                                                   nullptr, key.out()))
                key.release();
        }
    }
    // The certificate is freed here; neither keyInfo nor the context is used after this.
    context.reset();
    if (!key) throw CryptoException(6, 0);

    ScopedHash hash(proxy_);
    if (!proxy_.CryptCreateHash(provider, proxy_.CertOIDToAlgId(hashOid.c_str()), 0, 0u,
                                hash.out()))
        ThrowProviderError(proxy_);
    // Data without a UTF-8 form gives false only now, once key import and hash creation have both
    // succeeded.
    if (!encodable) return false;
    if (!HashBytes(proxy_, hash.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        ThrowProviderError(proxy_);
    // A FALSE answer, whether from a wrong signature or another failure, is returned as false and
    // not thrown.
    return proxy_.CryptVerifySignatureW(hash.get(), reversed.data(),
                                        static_cast<DWORD>(reversed.size()), key.get(), nullptr,
                                        0u) != FALSE;
}

bool CryptoContext::verify_wide(const std::wstring& data, std::wstring signature,
                                const std::wstring& certificate) {
    // Forwards unchanged; the signature is taken by value and passed on as a reference.
    return verify(data, signature, certificate);
}

std::string sign_data(CryptoContext& context, const std::string& data) {
    std::string out;
    context.sign(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
    return out;
}

std::string hash_text(CryptoContext& context, const std::string& data, const std::string& hash_oid) {
    std::string out;
    // An empty OID falls back to the context's own, which a certificate acquire set.
    context.hash(hash_oid.empty() ? context.hash_oid() : hash_oid,
                 reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
    return out;
}

std::string hash_wide_text(CryptoContext& context, const std::u16string& text,
                           const std::string& hash_oid) {
    std::string bytes;
    for (char16_t u : text) {
        // Low byte, then high byte, of each unit: u"A" hashes the bytes 0x41 0x00.
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return hash_text(context, bytes, hash_oid);
}

std::wstring hash_text_for_provider_type(const std::wstring& data, const std::wstring& hash_oid,
                                         int provider_type, bool silent) {
    CryptoContext context;
    // The context is acquired before the texts are converted, so provider errors throw ahead of
    // CryptoException 30.
    context.acquire(u"", silent, u"", provider_type);
    std::string bytes, oid;
    // A character without a UTF-8 form would silently change the text that is hashed.
    if (!Utf8OfWideStrict(data, bytes) || !Utf8OfWideStrict(hash_oid, oid))
        throw CryptoException(30, 0);
    const std::string digest = hash_text(context, bytes, oid);
    // The digest text is base64, so each byte widens to one character.
    return std::wstring(digest.begin(), digest.end());
}

std::string hash_text_with_certificate_algorithm(CryptoContext& context, const std::string& data,
                                                 const std::wstring& certificate) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    std::string der = player::Base64DecodeWhole(certificate);
    ScopedCertContext created(proxy);
    created.reset(proxy.CertCreateCertificateContext(
        kCertEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
    // A certificate that cannot be decoded gives an empty text rather than an exception.
    if (!created) return {};
    // This is the certificate's own signature algorithm, chosen by its issuer, not the digest
    // verify derives from the subject key.
    const std::string oid = created.get()->pCertInfo->SignatureAlgorithm.pszObjId;
    // The OID is copied out before the context is freed, since pszObjId points into it.
    created.reset();
    return hash_text(context, data, oid);
}
