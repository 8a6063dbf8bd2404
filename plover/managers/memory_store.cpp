/*
 * Manages one in-memory provider certificate store and checks a certificate directly against its
 * issuer. open creates the store and must come before any add; openWith does both for a whole
 * list, and close releases the handle. verifyCertificateWithIssuer turns verifybits requests into
 * provider flags, and turns the flags the provider leaves set back into result bits.
 */
#include "managers/memory_store.h"

#include <string>

#include "provider/win_certificate.h"
#include "util/status.h"

namespace plover {

namespace {
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
}  // namespace

bool MemoryCertStore::open() {
    m_handle = m_proxy->CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!m_handle) return cspFailure(*m_proxy);
    return true;
}

void MemoryCertStore::close() {
    if (m_handle && !m_proxy->CertCloseStore(m_handle, 0)) cspFailure(*m_proxy);
    // The handle is cleared even if closing fails, so the destructor does not close it a second
    // time.
    m_handle = nullptr;
}

bool MemoryCertStore::addCertificate(const CertHolder& certificate) {
    std::string der;
    if (certificate.get()) certificate.get()->doExport(&der);
    // A null holder leaves der empty, so no context is built and the provider's last error is
    // thrown.
    WinCertificate context(reinterpret_cast<const uint8_t*>(der.data()), static_cast<unsigned>(der.size()), m_proxy);
    // With CERT_STORE_ADD_USE_EXISTING, a certificate already in the store is kept rather than
    // added again.
    if (!context.get() ||
        !m_proxy->CertAddCertificateContextToStore(m_handle, context.get(), CERT_STORE_ADD_USE_EXISTING, nullptr))
        throw StlCryptoException(static_cast<int>(m_proxy->getLastError()));
    return true;
}

bool MemoryCertStore::addEncodedCrl(const std::vector<uint8_t>& crl) {
    if (!m_proxy->CertAddEncodedCRLToStore(m_handle, kEncoding, crl.data(), static_cast<DWORD>(crl.size()),
                                           CERT_STORE_ADD_USE_EXISTING, nullptr))
        throw StlCryptoException(static_cast<int>(m_proxy->getLastError()));
    return true;
}

bool MemoryCertStore::openWith(const CertHolderList& certificates) {
    if (!open()) return false;
    // The first certificate the provider refuses throws, leaving the store open with those added
    // before it.
    for (const CertHolder& c : certificates) addCertificate(c);
    return true;
}

unsigned verifyCertificateWithIssuer(const CryptoProxy* proxy, PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer,
                                     unsigned checks) {
    DWORD flags = 0;
    if (checks & verifybits::kAskSignature) flags |= CERT_STORE_SIGNATURE_FLAG;
    if (checks & verifybits::kAskRevocation) flags |= CERT_STORE_REVOCATION_FLAG;
    if (checks & verifybits::kAskTime) flags |= CERT_STORE_TIME_VALIDITY_FLAG;
    // When nothing is asked, 0 is returned without calling the provider.
    if (flags == 0) return 0;
    if (!proxy->CertVerifySubjectCertificateContext(subject, issuer ? issuer : subject, &flags)) return 0;
    unsigned result = 0;
    if (flags & CERT_STORE_SIGNATURE_FLAG) result |= verifybits::kSignatureInvalid;
    if (flags & CERT_STORE_TIME_VALIDITY_FLAG) result |= verifybits::kTimeInvalid;
    // E.g. when revocation was asked, the revocation and no-CRL bits left together give
    // kNoRevocationInfo, and the revocation bit alone gives kRevoked.
    if ((checks & verifybits::kAskRevocation) && (flags & CERT_STORE_REVOCATION_FLAG))
        result |= (flags & CERT_STORE_NO_CRL_FLAG) ? verifybits::kNoRevocationInfo : verifybits::kRevoked;
    // Missing revocation info is checked once more through CertVerifyRevocation unless the
    // signature already failed: success clears it, CRYPT_E_REVOKED gives kRevoked, and any other
    // error restores kNoRevocationInfo.
    if ((result & verifybits::kNoRevocationInfo) && !(result & verifybits::kSignatureInvalid)) {
        result &= ~verifybits::kNoRevocationInfo;
        CERT_REVOCATION_STATUS status{};
        status.cbSize = 24;
        void* contexts[1] = {const_cast<CERT_CONTEXT*>(subject)};
        if (!proxy->CertVerifyRevocation(kEncoding, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts, 1, nullptr, &status))
            result |= status.dwError == CRYPT_E_REVOKED ? verifybits::kRevoked : verifybits::kNoRevocationInfo;
    }
    return result;
}

}  // namespace plover
