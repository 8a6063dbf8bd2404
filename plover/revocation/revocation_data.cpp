#include "revocation/revocation_data.h"

#include <cerrno>
#include <cstdlib>

#include "managers/crypto_manager.h"
#include "util/status.h"

namespace plover {

int64_t evidenceMaxAgeSeconds() {
    const char* text = std::getenv("TANDRIL_EVIDENCE_MAX_AGE");
    if (!text || !*text) return kDefaultEvidenceMaxAgeSeconds;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    // A value that does not read as a positive number keeps the default rather than switching
    // the bound off.
    if (errno != 0 || *end != '\0' || value < 1 || value > 100LL * 365 * 86400) return kDefaultEvidenceMaxAgeSeconds;
    return static_cast<int64_t>(value);
}

bool makeOtherHash(StlCryptoManager& manager, const std::vector<uint8_t>& data, const std::string& hashOid,
                   OTHER_HASH** slot) {
    std::vector<uint8_t> hash;
    try {
        manager.hashImpl(0, data, hashOid, &hash);
    } catch (const StlCryptoException&) {
        return false;
    }
    OTHER_HASH* made = hash.empty() ? nullptr : newOtherHash(hashOid, hash);
    if (!made) return false;
    OTHER_HASH_free(*slot);
    *slot = made;
    return true;
}

}  // namespace plover
