/*
 * RAII owner for one CryptoAPI handle or context, generic over the handle type and a traits struct
 * whose release call frees it through the proxy it was opened with. A handle is acquired by
 * passing out() to a CryptoAPI call, borrowed with get(), and given away with release(). reset()
 * and destruction free whatever is held. The handletraits structs and the aliases below pair each
 * handle type with its free call.
 */
#pragma once

#include "provider/crypto_proxy.h"

namespace plover {

// Holds one provider handle and the proxy it was opened through; releases the handle on every
// path out. The proxy must outlive the owner.
template <typename Handle, typename Traits>
class ScopedHandle {
public:
    explicit ScopedHandle(const CryptoProxy& proxy) : m_proxy(&proxy) {}
    ScopedHandle(const CryptoProxy& proxy, Handle h) : m_proxy(&proxy), m_handle(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    // The moved-from owner is left empty, so only one of the two ever frees the handle.
    ScopedHandle(ScopedHandle&& other) noexcept : m_proxy(other.m_proxy), m_handle(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            // The held handle is freed through the current proxy before the proxy is replaced; in
            // the other order it would be freed through the other owner's proxy.
            reset(other.release());
            m_proxy = other.m_proxy;
        }
        return *this;
    }
    ~ScopedHandle() { reset(); }

    Handle get() const { return m_handle; }
    // A default-constructed (zero or null) handle counts as empty.
    explicit operator bool() const { return m_handle != Handle(); }
    // The slot for an out parameter; what was held is released first.
    Handle* out() {
        reset();
        return &m_handle;
    }
    // Frees the old handle only when it is not empty, so resetting an empty owner makes no call.
    void reset(Handle h = Handle()) {
        if (m_handle != Handle()) Traits::release(*m_proxy, m_handle);
        m_handle = h;
    }
    // Gives the handle up without releasing it (to a call that frees it, or to a new owner).
    Handle release() {
        Handle h = m_handle;
        m_handle = Handle();
        return h;
    }

private:
    const CryptoProxy* m_proxy;
    // Value-initialized to empty, so the proxy-only constructor owns nothing until the out() slot
    // is filled.
    Handle m_handle{};
};

namespace handletraits {
struct CertStore {
    static void release(const CryptoProxy& p, HCERTSTORE h) { p.CertCloseStore(h, 0); }
};
struct CertContext {
    static void release(const CryptoProxy& p, PCCERT_CONTEXT h) { p.CertFreeCertificateContext(h); }
};
struct CrlContext {
    static void release(const CryptoProxy& p, PCCRL_CONTEXT h) { p.CertFreeCRLContext(h); }
};
struct Provider {
    static void release(const CryptoProxy& p, HCRYPTPROV h) { p.CryptReleaseContext(h, 0); }
};
struct Hash {
    static void release(const CryptoProxy& p, HCRYPTHASH h) { p.CryptDestroyHash(h); }
};
struct Key {
    static void release(const CryptoProxy& p, HCRYPTKEY h) { p.CryptDestroyKey(h); }
};
struct Chain {
    static void release(const CryptoProxy& p, PCCERT_CHAIN_CONTEXT h) { p.CertFreeCertificateChain(h); }
};
struct ChainEngine {
    static void release(const CryptoProxy& p, HCERTCHAINENGINE h) { p.CertFreeCertificateChainEngine(h); }
};
struct Message {
    static void release(const CryptoProxy& p, HCRYPTMSG h) { p.CryptMsgClose(h); }
};
}  // namespace handletraits

using ScopedCertStore = ScopedHandle<HCERTSTORE, handletraits::CertStore>;
using ScopedCertContext = ScopedHandle<PCCERT_CONTEXT, handletraits::CertContext>;
using ScopedCrlContext = ScopedHandle<PCCRL_CONTEXT, handletraits::CrlContext>;
using ScopedProvider = ScopedHandle<HCRYPTPROV, handletraits::Provider>;
using ScopedHash = ScopedHandle<HCRYPTHASH, handletraits::Hash>;
using ScopedKey = ScopedHandle<HCRYPTKEY, handletraits::Key>;
using ScopedChain = ScopedHandle<PCCERT_CHAIN_CONTEXT, handletraits::Chain>;
using ScopedChainEngine = ScopedHandle<HCERTCHAINENGINE, handletraits::ChainEngine>;
using ScopedMessage = ScopedHandle<HCRYPTMSG, handletraits::Message>;

}  // namespace plover
