/*
 * Fetches a CRL for a certificate from its CRL distribution points and keeps only a CRL that the
 * certificate's issuer signed. downloadCrlForCertificate tries the URLs in the order the proxy's
 * history gives and reports each attempt's time, or its failure, back to the proxy. It re-encodes
 * each fetched body to DER through WinCRL and passes it to crlFromIssuer, which matches the issuer
 * name and checks the CRL's signature with the issuer certificate found in the CA and root stores.
 * The first CRL that passes is returned, and later URLs are not tried.
 */
#include "enhance/validation_values.h"

#include <openssl/x509.h>

#include <list>

#include "util/diag_log.h"
#include "path/cert_search.h"
#include "path/path_validator.h"
#include "provider/crypto_proxy.h"
#include "util/date_point.h"
#include "provider/scoped_handle.h"

namespace plover {

namespace {

// A downloaded CRL is stored only when it is the certificate's issuer's: same issuer name and a
// signature that the issuer's key, as the system stores hold it, verifies.
bool crlFromIssuer(CryptoProxy& proxy, const StlCryptoCert& cert, const std::vector<uint8_t>& crlDer) {
    const unsigned char* p = crlDer.data();
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size())),
                                                            X509_CRL_free);
    X509* x509 = cert.getX509();
    // The name comparison rejects a CRL from another issuer before any store lookup. An
    // undecodable CRL or a certificate without X509 fails the same way.
    if (!crl || !x509 || X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(x509)) != 0) return false;
    unsigned char* name = nullptr;
    int nameLength = i2d_X509_NAME(X509_get_issuer_name(x509), &name);
    if (nameLength <= 0) return false;
    ScopedCertContext issuer(proxy, findCertificateBySubjectInStores(&proxy, name, static_cast<unsigned>(nameLength),
                                                                     storemask::kCa | storemask::kRoot));
    OPENSSL_free(name);
    if (!issuer) return false;
    const unsigned char* q = issuer.get()->pbCertEncoded;
    std::unique_ptr<X509, decltype(&X509_free)> issuerX509(d2i_X509(nullptr, &q, issuer.get()->cbCertEncoded),
                                                           X509_free);
    // The store context is released once its bytes are decoded into an owned X509. The signature
    // check then needs only the issuer's DER-encoded public key.
    issuer.reset();
    if (!issuerX509) return false;
    unsigned char* spki = nullptr;
    int spkiLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(issuerX509.get()), &spki);
    if (spkiLength <= 0) return false;
    CProviderManager providers(&proxy);
    CertPathValidator validator(&proxy, &providers);
    bool ok = validator.verifySignedStructure(crlDer.data(), static_cast<unsigned>(crlDer.size()), spki,
                                              static_cast<unsigned>(spkiLength)) == 0;
    OPENSSL_free(spki);
    return ok;
}

}  // namespace

bool downloadCrlForCertificate(CryptoProxy& proxy, StlCryptoCert& cert, std::vector<uint8_t>* out) {
    std::list<std::string> urls;
    if (!cert.getCrlDistributionPoints(&urls) || urls.empty()) return false;
    proxy.sortUrlsByHistory(urls);
    std::string body;
    for (const std::string& url : urls) {
        uint32_t started = static_cast<uint32_t>(currentLocalDate());
        bool fetched = downloadCrl(url, &body);
        // A failed fetch is recorded with 0xFFFFFFFF instead of an elapsed time, so every attempt
        // reaches the proxy's history.
        uint32_t elapsed = fetched ? static_cast<uint32_t>(currentLocalDate()) - started : 0xFFFFFFFFu;
        proxy.recordUrlResult(url, elapsed);
        if (!fetched) continue;
        WinCRL crl(&proxy);
        std::vector<uint8_t> der;
        // A body that WinCRL cannot load or re-encode is skipped like a failed fetch, although its
        // time was already recorded.
        if (!crl.load(body.data(), static_cast<unsigned>(body.size())) || !crl.getEncoded(&der)) continue;
        if (!crlFromIssuer(proxy, cert, der)) {
            logLine("CRL not signed by the certificate's issuer:");
            logLine(url);
            continue;
        }
        *out = std::move(der);
        return true;
    }
    // This is written only when body is still empty after the loop. A CRL that was fetched but
    // rejected was already logged above.
    if (body.empty()) logLine("Failed to download CRL");
    return false;
}

}  // namespace plover
