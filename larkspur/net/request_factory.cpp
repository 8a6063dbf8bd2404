#include "cert_files.h"
#include "certificates.h"
#include "data_store.h"
#include "header_map.h"
#include "http_request_impl.h"
#include "https_request_impl.h"

#include <boost/system/system_error.hpp>

#include <map>
#include <string>

#include <openssl/err.h>

namespace {

// What TLS connections of this process present and trust. The CA bundle is the same for every
// server; a client certificate belongs to the server whose profile record chose it and is never
// shown to another one.
struct CertificateCache {
    std::shared_ptr<inet::IOpenSSLCACerts> ca;
    std::map<std::string, std::shared_ptr<OpenSSLCertificates>> byServer;
};

CertificateCache& cachedCertificates()
{
    static CertificateCache cache;
    return cache;
}

struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

void releaseCachedCertificates()
{
    cachedCertificates() = CertificateCache();
}

boost::shared_ptr<IHTTPRequest> createHTTPRequest(boost::asio::io_context& io, const std::string& urlText, bool renew)
{
    boost::system::error_code ec;
    const Url url(urlText, ec);
    if (ec)
        throw boost::system::system_error(ec, "Invalid URL");

    DataStore profile;
    ProfileRecord record;
    const bool known = profile.find(url.host(), record);

    if (headerNameLess()(url.scheme(), "https"))
        return boost::shared_ptr<IHTTPRequest>(new HTTPRequestImpl(io, urlText));

    std::unique_ptr<SSL_CTX, ContextDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        ERR_clear_error();
        throw ssl_exception("Cannot create a TLS context");
    }
    if (renew)
        releaseCachedCertificates();
    CertificateCache& cache = cachedCertificates();
    // The CA bundle is read once per process; the profile's client certificate once per server
    // (the password dialog may appear here).
    if (!cache.ca)
        cache.ca = OpenSSLCACertsFactory().createOSCACerts();
    std::shared_ptr<OpenSSLCertificates>& certs = cache.byServer[url.host() + ":" + std::to_string(url.port())];
    if (!certs) {
        std::shared_ptr<inet::IOpenSSLClientCert> client;
        if (known && !record.cert.empty())
            client = loadProfileClientCert(record.cert);
        certs = CertificatesFactory().createCertificates(client, cache.ca);
    }
    // Every context trusts the bundle, not only the first one made.
    if (certs->ca)
        certs->ca->addToStore(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_client_cert_cb(ctx.get(), clientCertCallback);
    setContextCertificates(ctx.get(), certs);
    return boost::shared_ptr<IHTTPRequest>(new HTTPSRequestImpl(io, ctx.release(), urlText));
}
