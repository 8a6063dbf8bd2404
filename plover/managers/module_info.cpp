/*
 * Holds a provider's name, type and OID lists of its hash, signature and encryption algorithms.
 * describe fills one by enumerating the provider's algorithms and then reading the provider's name
 * and type. assign copies from another description through its getters, and each getter copies one
 * field out and returns 0.
 */
#include "managers/module_info.h"

#include <algorithm>
#include <memory>

#include "provider/providers.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

void StlCryptoModuleInfo::assign(IStlCryptoModuleInfo* other) {
    // Assigning from itself or from null changes nothing.
    if (other == this || !other) return;
    other->getModuleName(&m_name);
    other->getModuleType(&m_type);
    other->getHashAlgorithms(&m_hash);
    other->getSignAlgorithms(&m_sign);
    other->getEncryptAlgorithms(&m_encrypt);
}

int StlCryptoModuleInfo::getModuleName(std::u16string* out) {
    *out = m_name;
    return 0;
}
int StlCryptoModuleInfo::getModuleType(int* out) {
    *out = m_type;
    return 0;
}
int StlCryptoModuleInfo::getHashAlgorithms(std::vector<std::u16string>* out) {
    *out = m_hash;
    return 0;
}
int StlCryptoModuleInfo::getSignAlgorithms(std::vector<std::u16string>* out) {
    *out = m_sign;
    return 0;
}
int StlCryptoModuleInfo::getEncryptAlgorithms(std::vector<std::u16string>* out) {
    *out = m_encrypt;
    return 0;
}

StlCryptoModuleInfo* StlCryptoModuleInfo::describe(const CryptoProxy& proxy, HCRYPTPROV provider) {
    // Held in a unique_ptr so that a throw while reading the name frees it; the caller owns the
    // returned object.
    std::unique_ptr<StlCryptoModuleInfo> info(new StlCryptoModuleInfo);
    enumerateProviderAlgorithmsOrRaise<PROV_ENUMALGS>(proxy, provider, PP_ENUMALGS, [&](const PROV_ENUMALGS& record) {
        LPCSTR oid = proxy.CertAlgIdToOID(record.aiAlgid);
        // Algorithms the proxy cannot map to an OID are skipped.
        if (!oid || !*oid) return false;
        std::vector<std::u16string>* list = nullptr;
        // The bits under 0xE000 choose the list, and any other class is skipped.
        switch (record.aiAlgid & 0xE000u) {
        case 0x8000: list = &info->m_hash; break;
        case 0x2000: list = &info->m_sign; break;
        case 0x6000: list = &info->m_encrypt; break;
        default: return false;
        }
        std::u16string text = utf8ToU16(oid);
        // Each OID appears once, in order of first appearance.
        if (std::find(list->begin(), list->end(), text) == list->end()) list->push_back(text);
        return false;
    });
    DWORD size = 0;
    if (!proxy.CryptGetProvParam(provider, PP_NAME, nullptr, &size, 0)) throw StlCryptoException(status::kProviderName);
    std::string name(size, '\0');
    if (!proxy.CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(&name[0]), &size, 0))
        throw StlCryptoException(status::kProviderName);
    // The name is read with a size query and then the bytes; utf8ToU16 is given a C string, so a
    // trailing terminator is dropped.
    name.resize(std::min<size_t>(size, name.size()));
    info->m_name = utf8ToU16(name.c_str());
    DWORD type = 0;
    size = sizeof type;
    // A type that cannot be read is reported as 0.
    if (!proxy.CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0)) type = 0;
    info->m_type = static_cast<int>(type);
    return info.release();
}

}  // namespace plover
