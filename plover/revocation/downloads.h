#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include <memory>

#include "certs/stl_crypto_cert.h"
#include "net/http_cache.h"
#include "revocation/crl_revocation.h"
#include "util/date_point.h"

namespace plover {

class CryptoProxy;
class CryptoServices;

// One download that passes through the process's download cache. A download enters the cache
// only after `check` accepted it, and a cached copy that `check` no longer accepts (a CRL or an
// answer past its nextUpdate) is dropped and fetched again.
struct CheckedFetch {
    std::string url;
    std::string cacheKey;        // empty: the URL
    uint32_t maxAge = 86400;     // seconds a cached copy is used; 0 never expires
    uint64_t maxBody = 10ull << 20;
    bool post = false;
    std::string contentType;
    std::string body;
};

// Accepts (possibly normalising, e.g. PEM to DER) the bytes; fromCache tells a cached copy.
using DownloadCheck = std::function<bool(std::string& bytes, bool fromCache)>;

enum class FetchOutcome { FromCache, Fetched, NoAnswer, Refused };

// The result bytes in out for FromCache and Fetched. The attempt is recorded in the URL registry
// of `registry` when given. Never throws.
FetchOutcome fetchChecked(const CheckedFetch& request, const DownloadCheck& check, std::string* out,
                          CryptoProxy* registry = nullptr, CHttpCache& cache = g_httpCache);

// The issuer's CRL for the certificate from its CRL distribution points (http and https ones, in
// the order of the URL registry), cached under the URL for a day. A download is kept only when it
// parses (DER, or PEM / base64 text, stored as DER) and checkCrlEvidence accepts it for the issuer
// at the time; a cached CRL that is no longer current is fetched again. 0 and the CRL, else the
// last refusal's status, or 0x11200042 when no distribution point answered (0x11200041 when the
// certificate names none).
int downloadCrlForCertificate(CryptoServices& manager, const StlCryptoCert& cert, const StlCryptoCert& issuer,
                              DatePoint time, std::unique_ptr<CRLRevocationData>* out, CHttpCache& cache = g_httpCache);

}  // namespace plover
