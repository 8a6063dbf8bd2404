#include "revocation/revocation_data.h"

#include "cms/der_build.h"
#include "managers/crypto_manager.h"
#include "util/status.h"

namespace plover {

std::string CrlOcspRef::encode() const {
    auto list = [](const std::vector<std::string>& items) {
        std::string inner;
        for (const auto& item : items) inner += item;
        // The list type is a SEQUENCE holding the SEQUENCE OF.
        return derb::sequence(derb::sequence(inner));
    };
    std::string content;
    if (crlIds) content += derb::tlv(0xA0, list(*crlIds));
    if (ocspIds) content += derb::tlv(0xA1, list(*ocspIds));
    return derb::sequence(content);
}

bool makeOtherHash(StlCryptoManager& manager, const std::vector<uint8_t>& data, const std::string& hashOid,
                   std::string* out) {
    std::vector<uint8_t> hash;
    std::string algorithm;
    try {
        manager.hashImpl(0, data, hashOid, &hash);
        algorithm = derb::algorithm(hashOid);
    } catch (const StlCryptoException&) {
        return false;
    }
    if (hash.empty()) return false;
    // Always the algorithm-and-value form, whatever the digest.
    *out = derb::sequence(algorithm + derb::octets(hash));
    return true;
}

}  // namespace plover
