#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cms/cades_types.h"

namespace plover {

class CryptoServices;

namespace status {
// Outcomes of evidence checks beside the provider's revocation codes (0 good, 0x800B010C revoked,
// 0x800B010E undecided).
constexpr int kCertIdUnbuilt = 0x11200000;        // the CertID cannot be built (no signature algorithm)
constexpr int kOcspNoResponder = 0x11200041;      // no issuer, or no OCSP URL in the certificate
constexpr int kOcspNoAnswer = 0x11200042;         // no responder answered
constexpr int kOcspBadAnswer = 0x11200047;        // not a successful basic response, another certificate, wrong or missing nonce
constexpr int kEvidenceExpired = static_cast<int>(0x800B0101);       // outside thisUpdate..nextUpdate at the check time
constexpr int kResponderNotAuthorised = static_cast<int>(0x800B0110);  // signer neither the CA nor a responder it delegated
constexpr int kCrlWrongIssuer = static_cast<int>(0x80092009);        // the CRL is not the issuer's
}  // namespace status

// Seconds by which a response's or CRL's validity window may miss the check time (clock skew
// between the responder and us).
constexpr int64_t kEvidenceSkewSeconds = 300;

// How long after its thisUpdate an OCSP answer or a CRL that names no nextUpdate still counts as
// current: without a bound, one "good" saved long ago would answer for ever. The environment
// variable TANDRIL_EVIDENCE_MAX_AGE (whole seconds, at least 1) replaces the default of a day.
constexpr int64_t kDefaultEvidenceMaxAgeSeconds = 86400;
int64_t evidenceMaxAgeSeconds();

// Among the pieces of evidence about one certificate, which one decides: the one issued last
// (its thisUpdate), and of pieces issued at the same moment a revoking one. So an answer or CRL
// issued before the one it contradicts never overrides it, and "good" never hides a "revoked" of
// the same age or newer.
struct EvidenceVerdict {
    int status = 0;             // 0 good, 0x800B010C revoked at the time judged
    int64_t issuedAt = 0;       // thisUpdate, in any monotonic unit shared by the pieces compared
};
// True when `candidate` is to replace `current` as the deciding piece.
inline bool decidesOver(const EvidenceVerdict& candidate, const EvidenceVerdict& current) {
    if (candidate.issuedAt != current.issuedAt) return candidate.issuedAt > current.issuedAt;
    return candidate.status != 0 && current.status == 0;
}

// One piece of revocation evidence: an OCSP response or a CRL.
class IRevocationData {
public:
    IRevocationData() = default;
    IRevocationData(const IRevocationData&) = delete;
    IRevocationData& operator=(const IRevocationData&) = delete;
    virtual ~IRevocationData() = default;

    // Appends this evidence's reference (to ref's crlids or ocspids, created when absent), its
    // hash made with hashOid by the manager's provider. On false ref is unchanged.
    virtual bool addReference(CryptoServices& manager, const std::string& hashOid, CRL_OCSP_REF* ref) = 0;
    // 0 OCSP, 1 CRL.
    virtual int getKind() const = 0;
    // The evidence as a CMS RevocationInfoChoice, owned by the caller; null on failure.
    virtual CMS_REVOCATION_INFO_CHOICE_Velmora* toRevocationInfoChoice() const = 0;
};

// An OTHER_HASH of the data in the algorithm-and-value form (whatever the digest), hashed by the
// manager's provider, replacing *slot; false (*slot unchanged) when the hash cannot be made.
bool makeOtherHash(CryptoServices& manager, const std::vector<uint8_t>& data, const std::string& hashOid,
                   OTHER_HASH** slot);

}  // namespace plover
