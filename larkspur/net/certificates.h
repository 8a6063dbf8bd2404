#pragma once

#include "core/file.h"
#include "ossl_ptr.h"

#include <boost/shared_ptr.hpp>

#include <openssl/ssl.h>

#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace inet {

template <class T>
class Base : public std::shared_ptr<T> {};

class IOpenSSLCACerts : public Base<IOpenSSLCACerts> {
public:
    virtual void merge(const std::shared_ptr<IOpenSSLCACerts>& other) = 0;
    // Adds the held certificates to the context's trust store; -1 when the context has none.
    virtual int addToStore(SSL_CTX* ctx) = 0;
    virtual bool load() = 0;
    virtual int clientCertRequested(SSL* ssl, X509* cert) = 0;
};

class IOpenSSLClientCert : public Base<IOpenSSLClientCert> {
public:
    // 1 with owned copies of the certificate and key in the outputs; 0 when there is none.
    virtual int getClientCert(SSL* ssl, X509** cert, EVP_PKEY** key) = 0;
    virtual void load() = 0;
};

class IPasswordCallback : public Base<IPasswordCallback> {
public:
    virtual bool getPassword(std::wstring& password) = 0;
};

class IClientCertIdCallback : public Base<IClientCertIdCallback> {
public:
    virtual void setCertId(unsigned long id) = 0;
    virtual bool getCertId(unsigned long& id) = 0;
};

class IOpenSSLCACertsFactory : public Base<IOpenSSLCACertsFactory> {
public:
    virtual std::shared_ptr<IOpenSSLCACerts> createSystemCACerts() = 0;
    virtual std::shared_ptr<IOpenSSLCACerts> createOSCACerts() = 0;
    virtual std::shared_ptr<IOpenSSLCACerts> createFileCACerts(const core::FilePtr& file,
                                                               const std::shared_ptr<IPasswordCallback>& password,
                                                               int kind) = 0;
    virtual std::shared_ptr<IOpenSSLCACerts> createFileCACertsWithPassword(const std::wstring& path,
                                                                           const std::wstring& password, int kind) = 0;
};

class IOpenSSLClientCertFactory : public Base<IOpenSSLClientCertFactory> {
public:
    virtual std::shared_ptr<IOpenSSLClientCert> createOSClientCert(int mode,
                                                                   const std::shared_ptr<IClientCertIdCallback>& id) = 0;
    virtual std::shared_ptr<IOpenSSLClientCert> createProfileClientCert(const std::wstring& server, bool flag) = 0;
    virtual std::shared_ptr<IOpenSSLClientCert> createFileClientCert(const core::FilePtr& file,
                                                                     const std::shared_ptr<IPasswordCallback>& password,
                                                                     int kind) = 0;
    virtual std::shared_ptr<IOpenSSLClientCert> createFileClientCertWithPassword(const std::wstring& path,
                                                                                 const std::wstring& password,
                                                                                 int kind) = 0;
};

}  // namespace inet

class IOpenSSLCACertsCallback : public boost::shared_ptr<IOpenSSLCACertsCallback> {
public:
    virtual int addToStore(SSL_CTX* ctx) = 0;
    virtual bool load() = 0;
    virtual int clientCertRequested(SSL* ssl, X509* cert) = 0;
};

class ssl_exception : public std::exception {
public:
    explicit ssl_exception(const char* message, int code = 0) : m_message(message ? message : ""), m_code(code) {}
    ~ssl_exception() override = default;
    const char* what() const noexcept override { return m_message.c_str(); }
    virtual int code() const noexcept { return m_code; }

private:
    std::string m_message;
    int m_code;
};

class OpenSSLCACertsBase : public inet::IOpenSSLCACerts, public IOpenSSLCACertsCallback {
public:
    OpenSSLCACertsBase() = default;
    OpenSSLCACertsBase(const OpenSSLCACertsBase&) = delete;
    OpenSSLCACertsBase& operator=(const OpenSSLCACertsBase&) = delete;
    virtual ~OpenSSLCACertsBase() = default;

    void merge(const std::shared_ptr<inet::IOpenSSLCACerts>& other) override;
    int addToStore(SSL_CTX* ctx) override;
    bool load() override;
    int clientCertRequested(SSL* ssl, X509* cert) override;

    const std::list<ossl::X509Ptr>& certificates() const { return m_certs; }

protected:
    // Appends every PEM certificate that the BIO holds, in order.
    void addPem(BIO* bio);

    std::list<ossl::X509Ptr> m_certs;
};

// The system's CA bundle: the first candidate file that exists.
class LinuxCACerts : public OpenSSLCACertsBase {
public:
    LinuxCACerts();
    // Candidate bundle files in order, and the folder whose existence makes a missing bundle
    // acceptable.
    LinuxCACerts(const std::vector<std::string>& candidates, const std::string& certsFolder);

    static const std::vector<std::string>& systemBundles();
};

// The operating system's own certificate stores exist on another platform only.
class WindowsCACerts : public OpenSSLCACertsBase {
public:
    WindowsCACerts() { throw ssl_exception(""); }
};

// Forwards every operation to an inner CA source.
class OSCACerts : public inet::IOpenSSLCACerts, public IOpenSSLCACertsCallback {
public:
    explicit OSCACerts(std::shared_ptr<inet::IOpenSSLCACerts> inner) : m_inner(std::move(inner)) {}
    void merge(const std::shared_ptr<inet::IOpenSSLCACerts>& other) override { m_inner->merge(other); }
    int addToStore(SSL_CTX* ctx) override { return m_inner->addToStore(ctx); }
    bool load() override { return m_inner->load(); }
    int clientCertRequested(SSL* ssl, X509* cert) override { return m_inner->clientCertRequested(ssl, cert); }

private:
    std::shared_ptr<inet::IOpenSSLCACerts> m_inner;
};

class OpenSSLClientCertBase : public inet::IOpenSSLClientCert {
public:
    OpenSSLClientCertBase() = default;
    OpenSSLClientCertBase(const OpenSSLClientCertBase&) = delete;
    OpenSSLClientCertBase& operator=(const OpenSSLClientCertBase&) = delete;
    virtual ~OpenSSLClientCertBase() = default;

    int getClientCert(SSL* ssl, X509** cert, EVP_PKEY** key) override;
    // Keeps copies of both, and only when the key belongs to the certificate.
    void setCertAndKey(X509* cert, EVP_PKEY* key);

protected:
    ossl::X509Ptr m_cert;
    ossl::EvpPkeyPtr m_key;
};

class WindowsClientCert : public OpenSSLClientCertBase {
public:
    WindowsClientCert() { throw ssl_exception(""); }
    void load() override {}
};

class DataStore;
struct ProfileRecord;

// Keeps the chosen client certificate's identifier in the server's profile record ("cert").
class ProfileCertIdCallback : public inet::IClientCertIdCallback {
public:
    explicit ProfileCertIdCallback(const std::string& server);
    explicit ProfileCertIdCallback(const std::wstring& server);
    void setCertId(unsigned long id) override;
    bool getCertId(unsigned long& id) override;

private:
    std::string m_server;
    std::shared_ptr<DataStore> m_profile;
    std::shared_ptr<ProfileRecord> m_record;
};

// Reads the whole file into a new memory BIO (a BIO held before is freed). A short write leaves
// no BIO; a core::Exception of the file frees it and passes on.
void readFileToBio(core::IFile& file, ossl::BioPtr& bio);
// The same from the file's first byte; false when there is no file.
bool rereadFileToBio(const core::FilePtr& file, ossl::BioPtr& bio);

// An independent copy of a key (null for null).
EVP_PKEY* copyPrivateKey(EVP_PKEY* key);

struct OpenSSLCertificates {
    std::shared_ptr<inet::IOpenSSLCACerts> ca;
    std::shared_ptr<inet::IOpenSSLClientCert> client;
};

class CertificatesFactory : public inet::Base<CertificatesFactory> {
public:
    std::shared_ptr<OpenSSLCertificates> createCertificates(const std::shared_ptr<inet::IOpenSSLClientCert>& client,
                                                            const std::shared_ptr<inet::IOpenSSLCACerts>& ca);
};

// The context keeps its certificates alive for as long as it exists.
void setContextCertificates(SSL_CTX* ctx, const std::shared_ptr<OpenSSLCertificates>& certs);
OpenSSLCertificates* getContextCertificates(SSL_CTX* ctx);

int clientCertCallback(SSL* ssl, X509** cert, EVP_PKEY** key);
