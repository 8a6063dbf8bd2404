#include "cert_files.h"
#include "certificates.h"
#include "data_store.h"
#include "header_map.h"
#include "http_request_impl.h"
#include "https_request_impl.h"

#include <boost/system/system_error.hpp>

#include <openssl/err.h>

namespace {

std::shared_ptr<OpenSSLCertificates>& cachedCertificates()
{
    static std::shared_ptr<OpenSSLCertificates> certs;
    return certs;
}

struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

void releaseCachedCertificates()
{
    cachedCertificates().reset();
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
    auto& certs = cachedCertificates();
    if (!certs) {
        // The CA bundle and the profile's client certificate are read once per process (the
        // password dialog may appear here).
        std::shared_ptr<inet::IOpenSSLCACerts> ca = OpenSSLCACertsFactory().createOSCACerts();
        std::shared_ptr<inet::IOpenSSLClientCert> client;
        if (known && !record.cert.empty())
            client = loadProfileClientCert(record.cert);
        certs = CertificatesFactory().createCertificates(client, ca);
    }
    // Every context trusts the bundle, not only the first one made.
    if (certs->ca)
        certs->ca->addToStore(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_client_cert_cb(ctx.get(), clientCertCallback);
    setContextCertificates(ctx.get(), certs);
    return boost::shared_ptr<IHTTPRequest>(new HTTPSRequestImpl(io, ctx.release(), urlText));
}
