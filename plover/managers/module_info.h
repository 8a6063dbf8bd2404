#pragma once

#include <string>
#include <vector>

#include "provider/crypto_proxy.h"

namespace plover {

// What a provider is and which algorithms it lists, by class.
class IStlCryptoModuleInfo {
public:
    virtual ~IStlCryptoModuleInfo() = default;
    virtual void assign(IStlCryptoModuleInfo* other) = 0;
    virtual int getModuleName(std::u16string* out) = 0;
    virtual int getModuleType(int* out) = 0;
    virtual int getHashAlgorithms(std::vector<std::u16string>* out) = 0;
    virtual int getSignAlgorithms(std::vector<std::u16string>* out) = 0;
    virtual int getEncryptAlgorithms(std::vector<std::u16string>* out) = 0;
};

class StlCryptoModuleInfo : public IStlCryptoModuleInfo {
public:
    void assign(IStlCryptoModuleInfo* other) override;
    int getModuleName(std::u16string* out) override;
    int getModuleType(int* out) override;
    int getHashAlgorithms(std::vector<std::u16string>* out) override;
    int getSignAlgorithms(std::vector<std::u16string>* out) override;
    int getEncryptAlgorithms(std::vector<std::u16string>* out) override;

    // Describes the provider behind the handle; raises the provider's enumeration error, or
    // 0x80092FE8 when its name cannot be read.
    static StlCryptoModuleInfo* describe(const CryptoProxy& proxy, HCRYPTPROV provider);

private:
    std::u16string m_name;
    int m_type = 0;
    std::vector<std::u16string> m_hash;
    std::vector<std::u16string> m_sign;
    std::vector<std::u16string> m_encrypt;
};

}  // namespace plover
