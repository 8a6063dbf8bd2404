/*
 * Holds one certificate context obtained through a CryptoProxy and frees it through the same proxy
 * on destruction. Copying duplicates the context through the proxy instead of sharing the pointer,
 * and assignment is deleted. The accessors other than get dereference the context, so they need a
 * non-empty object.
 */
#pragma once

#include <cstdint>

#include "provider/crypto_proxy.h"

namespace plover {

// Owns one provider certificate context made from DER bytes; empty when the provider refuses
// the bytes.
class WinCertificate {
public:
    WinCertificate(const uint8_t* der, unsigned length, const CryptoProxy* proxy) : m_proxy(proxy) {
        // A null der leaves the object empty without calling the provider.
        if (der) m_context = m_proxy->CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, length);
    }
    WinCertificate(const WinCertificate& other) : m_proxy(other.m_proxy) {
        if (other.m_context) m_context = m_proxy->CertDuplicateCertificateContext(other.m_context);
    }
    WinCertificate& operator=(const WinCertificate&) = delete;
    virtual ~WinCertificate() {
        if (m_context) m_proxy->CertFreeCertificateContext(m_context);
    }

    PCCERT_CONTEXT get() const { return m_context; }
    PCERT_INFO getCertInfo() const { return m_context->pCertInfo; }
    const uint8_t* getEncoded() const { return m_context->pbCertEncoded; }
    unsigned getEncodedLength() const { return m_context->cbCertEncoded; }

private:
    PCCERT_CONTEXT m_context = nullptr;
    const CryptoProxy* m_proxy;
};

}  // namespace plover
