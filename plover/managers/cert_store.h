#pragma once

#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "provider/crypto_proxy.h"

namespace plover {

// One entry of a certificate list: deletes its certificate only when it owns it.
class CertHolder {
public:
    CertHolder(IStlCryptoCert* cert, bool owned) : m_cert(cert), m_owned(owned) {}
    CertHolder(CertHolder&& other) noexcept : m_cert(other.m_cert), m_owned(other.m_owned) { other.m_owned = false; }
    CertHolder& operator=(CertHolder&& other) noexcept {
        if (this != &other) {
            reset();
            m_cert = other.m_cert;
            m_owned = other.m_owned;
            other.m_owned = false;
        }
        return *this;
    }
    CertHolder(const CertHolder&) = delete;
    CertHolder& operator=(const CertHolder&) = delete;
    ~CertHolder() { reset(); }

    IStlCryptoCert* get() const { return m_cert; }
    // Hands the certificate over; the entry no longer deletes it.
    IStlCryptoCert* release() {
        m_owned = false;
        return m_cert;
    }

private:
    void reset() {
        if (m_owned) delete m_cert;
        m_owned = false;
    }
    IStlCryptoCert* m_cert;
    bool m_owned;
};
using CertHolderList = std::vector<CertHolder>;

// Kinds of system stores and where they live.
namespace storekind {
constexpr int kMy = 1;
constexpr int kAddressBook = 2;
constexpr int kCa = 3;
constexpr int kRoot = 4;
}  // namespace storekind
namespace storeloc {
constexpr int kCurrentUser = 1;
constexpr int kLocalMachine = 2;
}  // namespace storeloc

class IStlCryptoCertStore {
public:
    virtual ~IStlCryptoCertStore() = default;
    virtual int getAllCertificates(CertHolderList* out) = 0;
    virtual int findCertBySubject(const std::u16string& subject, CertHolderList* out) = 0;
    virtual int findCertBySerialNumber(const char16_t* serial, size_t length, const std::u16string& issuer,
                                       CertHolderList* out) = 0;
    virtual int findCertByIssuerAndSerialNumber(const char16_t* issuer, size_t issuerLength, const char16_t* serial,
                                                size_t serialLength, IStlCryptoCert** out) = 0;
    virtual int findCertByThumbprint(const char16_t* thumbprint, size_t length, IStlCryptoCert** out) = 0;
    virtual int importCertificate(IStlCryptoCert* cert) = 0;
    virtual int deleteCertificate(IStlCryptoCert* cert) = 0;
    // The store that importCertificate and deleteCertificate change, as "CurrentUser\Root" or
    // "LocalMachine\My", for the question asked before they run.
    virtual std::u16string writableStoreName() const = 0;
    // Raises instead of returning its failures.
    virtual int updateCertificateRevocationList(const CertHolderList& certs, bool force, bool* obtained) = 0;
};

class StlCryptoCertStore : public IStlCryptoCertStore {
public:
    StlCryptoCertStore() = default;
    ~StlCryptoCertStore() override;
    StlCryptoCertStore(const StlCryptoCertStore&) = delete;
    StlCryptoCertStore& operator=(const StlCryptoCertStore&) = delete;

    // Opens the set: one store for a kind and a location; else by location (0: machine then
    // user) the kind, or all four kinds for kind 0. Raises the provider's code when a single
    // store does not open.
    void open(const CryptoProxy& managerProxy, int kind, int location, int compatibilityVersion);

    int getAllCertificates(CertHolderList* out) override;
    int findCertBySubject(const std::u16string& subject, CertHolderList* out) override;
    int findCertBySerialNumber(const char16_t* serial, size_t length, const std::u16string& issuer,
                               CertHolderList* out) override;
    int findCertByIssuerAndSerialNumber(const char16_t* issuer, size_t issuerLength, const char16_t* serial,
                                        size_t serialLength, IStlCryptoCert** out) override;
    int findCertByThumbprint(const char16_t* thumbprint, size_t length, IStlCryptoCert** out) override;
    int importCertificate(IStlCryptoCert* cert) override;
    int deleteCertificate(IStlCryptoCert* cert) override;
    std::u16string writableStoreName() const override;
    int updateCertificateRevocationList(const CertHolderList& certs, bool force, bool* obtained) override;

    // A recipient's certificate context from the set (the caller frees it), or null.
    PCCERT_CONTEXT findByIssuerAndSerial(const CERT_INFO* recipient) const;
    size_t storeCount() const { return m_stores.size(); }
    int firstKind() const { return m_firstKind; }
    int firstLocation() const { return m_firstLocation; }
    CryptoProxy& proxy() { return m_proxy; }

private:
    template <typename Visit>
    void walk(DWORD findType, const void* para, Visit visit);
    PCCERT_CONTEXT findById(CERT_ID* id, bool* failed, int* code) const;
    // The first certificate with the id as a new object (null when none); a search error's code.
    int findOne(CERT_ID* id, IStlCryptoCert** out) const;
    void openWritable();

    CryptoProxy m_proxy;
    int m_firstKind = 0;
    int m_firstLocation = 0;
    std::vector<HCERTSTORE> m_stores;
    HCERTSTORE m_writable = nullptr;
    int m_compatibilityVersion = 0;
};

// The store name of a kind ("My" for anything but 2, 3 and 4).
const char* storeNameOfKind(int kind);
// X.500 quoting of a name string.
std::string quoteNameValue(const std::string& text);
// The CRL of the certificate's issuer from its CRL distribution points (in the order of the URL
// registry, each attempt recorded there), kept only when the issuer found in the CA or Root stores
// signed it; DER in crl. False when no point gave one.
bool downloadCrlForCertificate(CryptoProxy& proxy, StlCryptoCert& cert, std::vector<uint8_t>* crl);

}  // namespace plover
