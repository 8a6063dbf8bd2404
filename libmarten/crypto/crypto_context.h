#pragma once
// The signing context, the scoped owners of CryptoAPI handles and the small
// helpers that the operations of the CryptoAPI layer share.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto_exception.h"
#include "crypto/crypto_proxy.h"

// Certificates are always created with X.509 and PKCS#7 encodings.
constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Public-key algorithm OID -> digest OID, built when libmarten loads.
extern const std::map<std::string, std::string>& signature_hash_oid_map;

// ---- errors ---------------------------------------------------------------

// CryptoException 1 unless the proxy is bound.
void RequireLoaded(const CryptoProxy& proxy);
// The provider's last error as a CryptoException with the system-text flag.
[[noreturn]] void ThrowProviderError(const CryptoProxy& proxy);
// The provider's last error as the player's system error (kind 2).
[[noreturn]] void ThrowLastSystemError();

// ---- texts ----------------------------------------------------------------

// UTF-8 of a UTF-16 text; a lone surrogate throws utf8::invalid_utf16.
std::string Utf8OfText(const std::u16string& text);
// The same conversion handed to `sink(bytes, length)` in pieces, so long
// texts are hashed without a second copy of the whole text.
void Utf8OfTextInPieces(std::u16string_view text,
                        const std::function<void(const uint8_t*, size_t)>& sink);
// Each UTF-16 unit cut to one byte.
std::string NarrowUnits(const std::u16string& text);
std::u16string WidenAscii(const std::string& text);
// UTF-16 of the provider's wide text (32-bit characters).
std::u16string U16OfWide(const std::wstring& text);
std::wstring WideOfU16(const std::u16string& text);
// Strict base64 of the UTF-8 form; any decoding error is CryptoException 47.
std::string DecodeBase64Strict47(const std::string& utf8);

// ---- scoped owners --------------------------------------------------------

// Holds one handle and its own copy of the proxy it was opened through;
// releases the handle on every path out.
template <typename Handle, typename Traits>
class ScopedHandle {
public:
    ScopedHandle() : proxy_(CryptoProxyForThread()) {}
    explicit ScopedHandle(const CryptoProxy& proxy) : proxy_(proxy) {}
    ScopedHandle(const CryptoProxy& proxy, Handle h) : proxy_(proxy), h_(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }

    Handle get() const { return h_; }
    explicit operator bool() const { return h_ != Handle(); }
    // The slot for an out parameter; what was held is released first.
    Handle* out() {
        reset();
        return &h_;
    }
    void reset(Handle h = Handle()) {
        if (h_ != Handle()) Traits::release(proxy_, h_);
        h_ = h;
    }
    Handle release() {
        Handle h = h_;
        h_ = Handle();
        return h;
    }

private:
    CryptoProxy proxy_;
    Handle h_{};
};

struct CertStoreTraits {
    static void release(const CryptoProxy& p, HCERTSTORE h) { p.CertCloseStore(h, 0u); }
};
struct CertContextTraits {
    static void release(const CryptoProxy& p, PCCERT_CONTEXT h) { p.CertFreeCertificateContext(h); }
};
struct ProviderTraits {
    static void release(const CryptoProxy& p, HCRYPTPROV h) { p.CryptReleaseContext(h, 0u); }
};
struct HashTraits {
    static void release(const CryptoProxy& p, HCRYPTHASH h) { p.CryptDestroyHash(h); }
};
struct ChainTraits {
    static void release(const CryptoProxy& p, PCCERT_CHAIN_CONTEXT h) {
        p.CertFreeCertificateChain(h);
    }
};
struct ChainEngineTraits {
    static void release(const CryptoProxy& p, HCERTCHAINENGINE h) {
        p.CertFreeCertificateChainEngine(h);
    }
};
struct KeyTraits {
    static void release(const CryptoProxy& p, HCRYPTKEY h) { p.CryptDestroyKey(h); }
};

// A store and a CRL context of it, each released through its own copy of the proxy: the CRL
// first, then the store.
class ScopedCrlStore {
public:
    ScopedCrlStore() : storeProxy_(CryptoProxyForThread()), crlProxy_(storeProxy_) {}
    explicit ScopedCrlStore(const CryptoProxy& proxy) : storeProxy_(proxy), crlProxy_(proxy) {}
    ScopedCrlStore(const ScopedCrlStore&) = delete;
    ScopedCrlStore& operator=(const ScopedCrlStore&) = delete;
    ~ScopedCrlStore() { release(); }

    HCERTSTORE store() const { return store_; }
    PCCRL_CONTEXT crl() const { return crl_; }
    // The slot for an out parameter; what was held there is released first.
    PCCRL_CONTEXT* crl_out();
    void reset_store(HCERTSTORE store);
    void reset_crl(PCCRL_CONTEXT crl);
    // Both released at once.
    void release();

private:
    CryptoProxy storeProxy_;
    CryptoProxy crlProxy_;
    HCERTSTORE store_ = nullptr;
    PCCRL_CONTEXT crl_ = nullptr;
};

using ScopedCertStore = ScopedHandle<HCERTSTORE, CertStoreTraits>;
using ScopedCertContext = ScopedHandle<PCCERT_CONTEXT, CertContextTraits>;
using ScopedProvider = ScopedHandle<HCRYPTPROV, ProviderTraits>;
using ScopedHash = ScopedHandle<HCRYPTHASH, HashTraits>;
using ScopedChain = ScopedHandle<PCCERT_CHAIN_CONTEXT, ChainTraits>;
using ScopedChainEngine = ScopedHandle<HCERTCHAINENGINE, ChainEngineTraits>;
using ScopedKey = ScopedHandle<HCRYPTKEY, KeyTraits>;

// ---- bytes ----------------------------------------------------------------

void reverse_bytes(uint8_t* buffer, uint32_t size);
void reverse_buffer(uint8_t* buffer, size_t size);

// The current UTC time as FILETIME ticks (100 ns since 1601-01-01), to the millisecond.
// 0 and nothing written for a null pointer, else 1.
int current_file_time(uint64_t* ticks);
// The byte sink handed to the DER encoder: appends the bytes to the
// std::vector<unsigned char> that `sink` points to. Always 0.
int append_der_bytes(const void* bytes, size_t count, void* sink);

// A verify-only context of the first provider type that offers the algorithm, walking the
// installed types in order; false when none does.
bool find_provider_for_algorithm(const CryptoProxy& proxy, ALG_ID algorithm, bool silent,
                                 HCRYPTPROV* handle);

// ---- the signing context --------------------------------------------------

class CryptoContext {
public:
    CryptoContext();
    ~CryptoContext();
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

    // From a certificate (base64 of DER): the private key of its copy in the
    // current user's "MY" store, with the PIN set when one is given. From an
    // empty certificate: a verify-only context of the provider type.
    void acquire(const std::u16string& certificate, bool silent, const std::u16string& pin,
                 int provider_type);
    // Signature over the bytes with the context's hash algorithm: base64 of
    // the signature bytes in the reverse of the provider's order.
    void sign(const uint8_t* data, size_t length, std::string& out);
    // The digest bytes themselves under the given OID.
    std::vector<uint8_t> digest(const std::string& hash_oid, const uint8_t* data, size_t length);
    // Digest with the given OID: base64 of the digest's lower-case hex text.
    // A length of 0 hashes up to the first NUL byte.
    void hash_wide(const std::string& hash_oid, const uint8_t* data, size_t length,
                   std::wstring& out);
    void hash(const std::string& hash_oid, const uint8_t* data, size_t length, std::string& out);
    void hash_wide_own_oid(const uint8_t* data, size_t length, std::wstring& out);
    // Whether `signature` (base64, in the order `sign` gives it) is a signature over the UTF-8
    // form of `data` by the key of `certificate` (base64 of DER). The key is imported on this
    // context's provider, or on the first provider type that offers its algorithm. Empty
    // signature: CryptoException 5; no key: 6. A text with a character that has no UTF-8
    // form was never signed as it stands: false.
    bool verify(const std::wstring& data, const std::wstring& signature,
                const std::wstring& certificate);
    bool verify_wide(const std::wstring& data, std::wstring signature,
                     const std::wstring& certificate);

    HCRYPTPROV handle() const { return handle_; }
    const std::string& hash_oid() const { return hashOid_; }
    DWORD key_spec() const { return keySpec_; }
    bool silent() const { return silent_; }

private:
    CryptoProxy proxy_;
    HCRYPTPROV handle_ = 0;
    std::string hashOid_;
    DWORD keySpec_ = 0;
    BOOL callerMustFree_ = FALSE;
    bool silent_ = false;
};

std::string sign_data(CryptoContext& context, const std::string& data);
std::string hash_text(CryptoContext& context, const std::string& data, const std::string& hash_oid);
std::string hash_wide_text(CryptoContext& context, const std::u16string& text,
                           const std::string& hash_oid);
// The digest text of `hash_text` for the UTF-8 form of `data`, on a verify-only context of
// the provider type; each character of the result is one character of the digest text. A
// text with a character that has no UTF-8 form: CryptoException 30.
std::wstring hash_text_for_provider_type(const std::wstring& data, const std::wstring& hash_oid,
                                         int provider_type, bool silent);
// The digest text of `hash_text` under the hash algorithm of the certificate's signature
// algorithm; empty for a certificate that cannot be decoded.
std::string hash_text_with_certificate_algorithm(CryptoContext& context, const std::string& data,
                                                 const std::wstring& certificate);

// The certificate of the current user's "MY" store equal to the given one
// (issuer and serial number), or null. The caller frees it.
PCCERT_CONTEXT find_in_my_store(const CryptoProxy& proxy, PCCERT_CONTEXT certificate);
// The store certificate of a signer (caller frees it) with its private key's
// provider handle (caller owns it) and key spec; null when any step fails.
// A certificate text that is not strict base64 is CryptoException 47.
PCCERT_CONTEXT acquire_signer_certificate(CryptoContext* unused, const std::u16string& certificate,
                                          bool silent, const std::u16string& pin,
                                          HCRYPTPROV* provider, DWORD* key_spec);
// Sets a non-empty PIN as the key-exchange and the signature PIN; the UTF-8
// copy is wiped afterwards.
void SetProviderPin(const CryptoProxy& proxy, HCRYPTPROV provider, const std::u16string& pin);
// The digest OID for a public-key algorithm: the caller's map first, then
// the built-in one; CryptoException 23 when neither has it.
std::string HashOidForKeyAlgorithm(const std::string& key_algorithm,
                                   const std::map<std::string, std::string>* oid_map);
