#pragma once

#include <memory>

#include "certs/stl_crypto_cert.h"
#include "managers/cert_store.h"
#include "objects/object_frame.h"

namespace plover {

// One X.509 certificate shown to the page: eighteen read-only properties and its export.
class CryptoCert : public ObjectFrame<CryptoCert> {
public:
    CryptoCert();
    ~CryptoCert() override;

    // Takes ownership; handing over the certificate already held changes nothing.
    void setCertificate(IStlCryptoCert* certificate);
    IStlCryptoCert* certificate() const { return m_cert.get(); }

    static const std::vector<MethodEntry>& methods();
    static const std::vector<PropertyEntry>& properties();

private:
    std::unique_ptr<IStlCryptoCert> m_cert;
};

// A new registered certificate object owning the certificate; the description of it.
CryptoCert* newCryptoCert(IStlCryptoCert* certificate);
Json::Value describeNewCert(IStlCryptoCert* certificate);
// The descriptions of new objects for every certificate of the list, which hands them over.
Json::Value describeNewCerts(CertHolderList& list);

}  // namespace plover
