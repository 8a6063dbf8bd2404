#pragma once
// The calling thread's binding of the provider's CryptoAPI-style library:
// the 81 functions the layer may call, resolved by name once per load, and
// the registry that gives every thread its own binding. Every provider call
// of libmarten goes through a copy of the calling thread's proxy.

#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

#include "cryptoapi/capi.h"
#include "shared_library.h"

// The table, in its fixed order. Every name must be exported by the
// provider's libraries for the binding to count as loaded.
#define CRYPTO_PROXY_FUNCTIONS(X)                                                              \
    X(CryptAcquireContextW) X(CryptAcquireContextA) X(CryptReleaseContext) X(CryptGetProvParam) \
    X(CryptSetProvParam) X(CertCreateCertificateContext) X(CertFreeCertificateContext)          \
    X(CertFindExtension) X(CertGetCertificateContextProperty) X(CertDuplicateCertificateContext) \
    X(CertAlgIdToOID) X(CertOIDToAlgId) X(CryptVerifyDetachedMessageSignature)                   \
    X(CryptEncryptMessage) X(CryptDecryptMessage) X(CertCreateCertificateChainEngine)            \
    X(CertFreeCertificateChainEngine) X(CertGetCertificateChain) X(CertFreeCertificateChain)     \
    X(CertVerifyCertificateChainPolicy) X(CertOpenStore) X(CertCloseStore)                       \
    X(CertFindCertificateInStore) X(CertAddCertificateContextToStore)                            \
    X(CertDeleteCertificateFromStore) X(CertGetIssuerCertificateFromStore) X(CryptDecodeObject)  \
    X(CryptSignMessage) X(CryptEncodeObject) X(CryptMsgCalculateEncodedLength)                   \
    X(CryptMsgOpenToEncode) X(CryptMsgOpenToDecode) X(CryptMsgClose) X(CryptMsgUpdate)           \
    X(CryptMsgGetParam) X(CryptMsgControl) X(CryptGetUserKey) X(CryptDestroyKey) X(GetLastError) \
    X(CertAddEncodedCRLToStore) X(CryptExportKey) X(CryptImportPublicKeyInfoEx)                  \
    X(CertComparePublicKeyInfo) X(CryptExportPublicKeyInfo) X(CertSetCertificateContextProperty) \
    X(CryptEnumProvidersA) X(CryptAcquireCertificatePrivateKey) X(FormatMessage) X(LocalFree)    \
    X(MultiByteToWideChar) X(WideCharToMultiByte) X(CryptSetKeyParam) X(CryptImportKey)          \
    X(CryptDecrypt) X(CryptVerifyMessageSignature) X(CertAddEncodedCertificateToStore)           \
    X(CertNameToStrW) X(CertStrToNameW) X(CryptSignHashW) X(CryptGetHashParam)                   \
    X(CryptCreateHash) X(CryptHashData) X(CryptGenKey) X(CryptGetKeyParam) X(CryptEncrypt)       \
    X(CryptGenRandom) X(CryptVerifySignatureW) X(CryptDestroyHash) X(CryptSetHashParam)          \
    X(CertOpenSystemStoreW) X(CertOpenSystemStoreA) X(CertCompareCertificate)                    \
    X(CryptEnumProviderTypesW) X(CertEnumCertificatesInStore) X(CertGetNameStringW)              \
    X(CryptFindOIDInfo) X(CryptEnumProvidersW) X(CertFreeCRLContext) X(CertFindCRLInStore)       \
    X(CertVerifyCRLTimeValidity) X(CryptImportPublicKeyInfo)

// State shared by a proxy and all its copies.
struct CryptoProxyPrivate {
    std::mutex mutex;
    std::vector<std::u16string> paths;
    std::vector<loader::SharedLibrary> libraries;
    std::map<std::string, void*> symbols;
    int32_t missingCount = 0;
    int32_t loadCount = 0;
};

class CryptoProxy {
public:
    CryptoProxy();
    CryptoProxy(const CryptoProxy&) = default;
    CryptoProxy& operator=(const CryptoProxy&) = default;
    virtual ~CryptoProxy();

    bool IsLoaded() const;
    // Opens the candidates that pass the library-path checks and resolves the
    // whole table; true when every name was found.
    bool ResolveCryptoApi(const std::vector<std::u16string>& paths);
    bool ResolveSymbol(void** slot, const char* name);
    void Unload();
    bool Release();
    void LibraryHandles(std::vector<void*>& out) const;
    const std::vector<std::u16string>& Paths() const;

    // One forwarder per table entry, named after the function.
#define CRYPTO_PROXY_FORWARDER(name)                                 \
    template <typename... A>                                         \
    auto name(A&&... args) const {                                   \
        return fn_##name(std::forward<A>(args)...);                  \
    }
    CRYPTO_PROXY_FUNCTIONS(CRYPTO_PROXY_FORWARDER)
#undef CRYPTO_PROXY_FORWARDER

private:
    friend struct CryptoProxyAccess;
#define CRYPTO_PROXY_SLOT(name) decltype(&::name) fn_##name = nullptr;
    CRYPTO_PROXY_FUNCTIONS(CRYPTO_PROXY_SLOT)
#undef CRYPTO_PROXY_SLOT
    std::shared_ptr<CryptoProxyPrivate> d_;
};

// The calling thread's proxy, created (unbound) on the thread's first call.
// Callers take a copy at once and work on the copy.
CryptoProxy& CryptoProxyForThread();

// The provider's last error on the calling thread (0 when nothing is bound).
uint32_t CspLastError();

// The provider's message text for a code ("" when it has none).
std::u16string CspErrorText(const CryptoProxy& proxy, uint32_t code);
