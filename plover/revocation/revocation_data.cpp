/*
 * Reads the evidence age bound from the environment, and wraps a provider-made hash into an
 * OTHER_HASH slot that stays untouched when hashing or building fails.
 */
#include "revocation/revocation_data.h"

#include "provider/crypto_services.h"
#include "util/settings.h"
#include "util/status.h"

namespace plover {

int64_t evidenceMaxAgeSeconds() {
    return secondsSetting("TANDRIL_EVIDENCE_MAX_AGE", kDefaultEvidenceMaxAgeSeconds, 100LL * 365 * 86400);
}

bool makeOtherHash(CryptoServices& manager, const std::vector<uint8_t>& data, const std::string& hashOid,
                   OTHER_HASH** slot) {
    std::vector<uint8_t> hash;
    try {
        manager.hashImpl(0, data, hashOid, &hash);
    } catch (const StlCryptoException&) {
        return false;
    }
    // An empty hash counts as failure.
    OTHER_HASH* made = hash.empty() ? nullptr : newOtherHash(hashOid, hash);
    if (!made) return false;
    // The old value is freed only once its replacement exists.
    OTHER_HASH_free(*slot);
    *slot = made;
    return true;
}

}  // namespace plover
