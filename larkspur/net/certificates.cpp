/*
 * Connects certificate sources to OpenSSL: CA sources collect certificates in a list and copy them
 * into a context's trust store, and client sources hold one matching certificate and key and hand
 * out copies. A shared OpenSSLCertificates bundle is attached to an SSL_CTX through an ex-data
 * slot. clientCertCallback finds that bundle during a handshake and asks the client source first,
 * otherwise only telling the CA source that a certificate was requested. Files reach OpenSSL by
 * being copied whole into a memory BIO.
 */
#include "certificates.h"

#include "core/exception.h"
#include "data_store.h"

#include "core/strings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <mutex>

// The other source is ignored, so its certificates are never added to this one.
void OpenSSLCACertsBase::merge(const std::shared_ptr<inet::IOpenSSLCACerts>&) {}

int OpenSSLCACertsBase::addToStore(SSL_CTX* ctx)
{
    X509_STORE* store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (!store)
        return -1;
    // The store takes its own reference to each certificate, so m_certs keeps ownership of its
    // entries.
    for (const auto& c : m_certs)
        X509_STORE_add_cert(store, c.get());
    return 0;
}

bool OpenSSLCACertsBase::load()
{
    // Derived classes fill m_certs beforehand (LinuxCACerts in its constructor); load only reports
    // whether anything was collected.
    return !m_certs.empty();
}

int OpenSSLCACertsBase::clientCertRequested(SSL*, X509*)
{
    return 1;
}

void OpenSSLCACertsBase::addPem(BIO* bio)
{
    // Each certificate read is owned by the list; reading stops at the first block that is not a
    // certificate or at the end of the text.
    while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr))
        m_certs.emplace_back(cert);
    ERR_clear_error();  // the end of the text shows up as a "no start line" error
}

const std::vector<std::string>& LinuxCACerts::systemBundles()
{
    // Built once on first call; the order here is the search order.
    static const std::vector<std::string> paths = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/ssl/certs/ca-bundle.trust.crt",
        "/usr/share/ca-certificates/ca-bundle.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
    };
    return paths;
}

LinuxCACerts::LinuxCACerts() : LinuxCACerts(systemBundles(), "/etc/ssl/certs/") {}

LinuxCACerts::LinuxCACerts(const std::vector<std::string>& candidates, const std::string& certsFolder)
{
    // Only the first candidate that stat finds is read, even if it yields no certificates.
    for (const auto& path : candidates) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            continue;
        // An open failure (core::FileException) leaves the constructor.
        core::FilePtr file = core::openFileUtf8(path, core::kModeRead | core::kModeShare1, 0);
        ossl::BioPtr bio;
        try {
            readFileToBio(*file, bio);
        } catch (const core::Exception&) {
            // A read failure keeps what was read: nothing.
        }
        file->close();
        if (bio)
            addPem(bio.get());
        return;
    }
    struct stat st {};
    // With no bundle, an existing certificate folder still counts as success with m_certs empty,
    // so load() then returns false.
    if (::stat(certsFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    throw ssl_exception("ca path not found");
}

int OpenSSLClientCertBase::getClientCert(SSL*, X509** cert, EVP_PKEY** key)
{
    // Any missing member or output leaves both outputs untouched and returns 0.
    if (!m_cert || !m_key || !cert || !key)
        return 0;
    // The key is copied first so a failed copy returns before *cert is set; the caller owns both
    // results.
    EVP_PKEY* keyCopy = copyPrivateKey(m_key.get());
    if (!keyCopy)
        return 0;
    *cert = X509_dup(m_cert.get());
    *key = keyCopy;
    return 1;
}

void OpenSSLClientCertBase::setCertAndKey(X509* cert, EVP_PKEY* key)
{
    // Cleared first, so a mismatched pair leaves the source empty instead of keeping the previous
    // pair.
    m_cert.reset();
    m_key.reset();
    if (cert && key && X509_check_private_key(cert, key) == 1) {
        m_cert.reset(X509_dup(cert));
        m_key.reset(copyPrivateKey(key));
    }
    // Errors from a failed key check are dropped so they do not show up in later OpenSSL calls.
    ERR_clear_error();
}

EVP_PKEY* copyPrivateKey(EVP_PKEY* key)
{
    if (!key)
        return nullptr;
    if (EVP_PKEY* copy = EVP_PKEY_dup(key))
        return copy;
    // Keys of an engine cannot always be duplicated; share the same key then.
    ERR_clear_error();
    // Either way the caller receives one reference of its own to release.
    return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

std::shared_ptr<OpenSSLCertificates> CertificatesFactory::createCertificates(
    const std::shared_ptr<inet::IOpenSSLClientCert>& client, const std::shared_ptr<inet::IOpenSSLCACerts>& ca)
{
    auto certs = std::make_shared<OpenSSLCertificates>();
    certs->client = client;
    certs->ca = ca;
    return certs;
}

namespace {

void freeCertificatesSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    // Runs when the context is freed: deletes the heap holder and so drops the context's
    // reference.
    delete static_cast<std::shared_ptr<OpenSSLCertificates>*>(ptr);
}

int certificatesIndex()
{
    static int index = -1;
    static std::once_flag once;
    // call_once keeps concurrent first calls from registering two indexes.
    std::call_once(once, [] {
        index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCertificatesSlot);
    });
    return index;
}

}  // namespace

void setContextCertificates(SSL_CTX* ctx, const std::shared_ptr<OpenSSLCertificates>& certs)
{
    const int index = certificatesIndex();
    // The old holder is deleted first so its reference is released; null certs leaves the slot
    // empty.
    delete static_cast<std::shared_ptr<OpenSSLCertificates>*>(SSL_CTX_get_ex_data(ctx, index));
    SSL_CTX_set_ex_data(ctx, index, certs ? new std::shared_ptr<OpenSSLCertificates>(certs) : nullptr);
}

OpenSSLCertificates* getContextCertificates(SSL_CTX* ctx)
{
    auto* slot = static_cast<std::shared_ptr<OpenSSLCertificates>*>(SSL_CTX_get_ex_data(ctx, certificatesIndex()));
    return slot ? slot->get() : nullptr;
}

int clientCertCallback(SSL* ssl, X509** cert, EVP_PKEY** key)
{
    OpenSSLCertificates* certs = getContextCertificates(SSL_get_SSL_CTX(ssl));
    if (!certs)
        return 0;
    if (certs->client)
        return certs->client->getClientCert(ssl, cert, key);
    if (cert && certs->ca)
        certs->ca->clientCertRequested(ssl, *cert);
    return 0;
}

ProfileCertIdCallback::ProfileCertIdCallback(const std::string& server)
    : m_server(server), m_profile(std::make_shared<DataStore>()), m_record(std::make_shared<ProfileRecord>())
{
}

ProfileCertIdCallback::ProfileCertIdCallback(const std::wstring& server)
    : ProfileCertIdCallback(core::wideToUtf8(server))
{
}

void ProfileCertIdCallback::setCertId(unsigned long id)
{
    // The existing record is loaded first so only its cert entry changes when it is written back.
    m_profile->find(m_server, *m_record);
    m_record->cert = std::to_string(id);
    m_profile->set(m_server, *m_record);
}

bool ProfileCertIdCallback::getCertId(unsigned long& id)
{
    if (!m_profile->find(m_server, *m_record))
        return false;
    // A cert entry that is not a number gives 0, for example "abc" yields id 0 and still returns
    // true.
    id = std::strtoul(m_record->cert.c_str(), nullptr, 10);
    return true;
}

void readFileToBio(core::IFile& file, ossl::BioPtr& bio)
{
    bio.reset(BIO_new(BIO_s_mem()));
    if (!bio)
        return;
    char chunk[4096];
    try {
        for (;;) {
            const uint64_t n = file.read(chunk, sizeof chunk);
            if (n == 0)
                return;
            // A write that stores fewer bytes than were read drops the whole BIO rather than
            // keeping part of the file.
            if (BIO_write(bio.get(), chunk, static_cast<int>(n)) != static_cast<int>(n)) {
                bio.reset();
                return;
            }
        }
    } catch (const core::Exception&) {
        bio.reset();
        throw;
    }
}

bool rereadFileToBio(const core::FilePtr& file, ossl::BioPtr& bio)
{
    if (!file)
        return false;
    // Rewinding lets a file that was already read be read again in full.
    file->seek(0, core::kSeekBegin);
    readFileToBio(*file, bio);
    return true;
}
