#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "revocation/crl_revocation.h"
#include "revocation/ocsp_revocation.h"

namespace plover {

class CryptoProxy;

// The status evidence of one certificate: its OCSP response, its CRL, either or both absent.
struct RevocationPair {
    std::unique_ptr<OCSPRevocationData> ocsp;
    std::unique_ptr<CRLRevocationData> crl;
    ~RevocationPair() {
        crl.reset();
        ocsp.reset();
    }
};

// Deletes the records of a list the caller owns and empties it.
void deleteRevocationPairs(std::vector<RevocationPair*>* pairs);

// certificate-values: SEQUENCE OF Certificate, every certificate of the list in order.
bool encodeCertificateValues(const std::vector<IStlCryptoCert*>& certs, std::vector<uint8_t>* out);
// Appends the certificates of a value; false at the first element that is not a certificate
// (those before it stay appended).
bool decodeCertificateValues(const std::vector<uint8_t>& value, std::vector<IStlCryptoCert*>* certs);

// revocation-values: both fields always written ([0] the CRLs, [1] the basic OCSP responses), a
// record's CRL before its OCSP response.
bool encodeRevocationValues(const std::vector<RevocationPair*>& pairs, std::vector<uint8_t>* out);
// Either field may be absent, as other producers leave out an empty one.
bool decodeRevocationValues(const CryptoProxy& proxy, const std::vector<uint8_t>& value,
                            std::vector<OCSPRevocationData*>* ocsps, std::vector<CRLRevocationData*>* crls);

// A GET of one CRL distribution point: true with the body on status 200; failures logged.
bool downloadCrl(const std::string& url, std::string* body);

}  // namespace plover
