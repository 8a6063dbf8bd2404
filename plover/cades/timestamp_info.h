#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "util/date_point.h"

namespace plover {

// One timestamp token as read from a signature: its imprint, time and signer, and the
// validation data the token carries in its own certificate-values and revocation-values.
// Revocation evidence is kept as DER: BasicOCSPResponse and CertificateList.
struct TimestampInfo {
    TimestampInfo() = default;
    TimestampInfo(const TimestampInfo&) = delete;
    TimestampInfo& operator=(const TimestampInfo&) = delete;
    ~TimestampInfo() { clear(); }

    // Empties everything but generationTime.
    void clear();

    std::string hashOid;
    std::vector<uint8_t> imprint;
    DatePoint generationTime = 0;  // 0: no token read
    IStlCryptoCert* tsaCertificate = nullptr;
    std::vector<IStlCryptoCert*> certificates;
    std::vector<std::string> ocspResponses;
    std::vector<std::string> crls;
};

// Deletes the objects of a list the caller owns and empties it.
void deleteCertificates(std::vector<IStlCryptoCert*>* certs);

}  // namespace plover
