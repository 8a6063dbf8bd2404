#pragma once

#include <memory>

#include "managers/cert_store.h"
#include "objects/object_frame.h"

namespace plover {

// One or more system certificate stores opened by the crypto manager: listing, searching,
// importing, deleting and refreshing revocation lists.
class CryptoCertStore : public ObjectFrame<CryptoCertStore> {
public:
    CryptoCertStore();
    ~CryptoCertStore() override;

    void setStore(IStlCryptoCertStore* store);
    IStlCryptoCertStore* store() const { return m_store.get(); }

    static const std::vector<MethodEntry>& methods();

private:
    std::unique_ptr<IStlCryptoCertStore> m_store;
};

}  // namespace plover
