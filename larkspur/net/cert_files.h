#pragma once

#include "certificates.h"

#include <functional>
#include <memory>
#include <string>

// Kind of a certificate file; kCertFileFromName given to a constructor means "take it from the
// file name".
enum CertFileKind { kCertFilePem = 0, kCertFilePkcs12 = 1, kCertFileDer = 2, kCertFileFromName = 3 };

// .pem -> PEM, .pfx/.p12 -> PKCS#12, .der -> DER, anything else -> kCertFileFromName (read as PEM).
// The extension is compared without regard to case.
CertFileKind detectCertFileKind(core::IFile& file);

// A client certificate and its private key read from a file. PEM and unknown names: the first
// certificate and the first private key of the file, in either order. PKCS#12: certificate and
// key of the bag. DER: a certificate followed by its private key (PKCS#8, encrypted or not).
// Passwords are asked from the callback until one opens the file, the callback gives up, or the
// file turns out not to be of its kind; a file that yields nothing leaves the source empty.
class FileClientCert : public OpenSSLClientCertBase {
public:
    FileClientCert(core::FilePtr file, std::shared_ptr<inet::IPasswordCallback> password, int kind);
    void load() override;
    CertFileKind kind() const { return m_kind; }
    bool hasCertificate() const { return m_cert && m_key; }

private:
    void loadPem();
    void loadDer();
    void loadPkcs12();

    std::shared_ptr<inet::IPasswordCallback> m_password;
    core::FilePtr m_file;
    CertFileKind m_kind = kCertFileFromName;
};

// CA certificates read from a file (every certificate of a PEM file or of a PKCS#12 bag).
class FileCACerts : public OpenSSLCACertsBase {
public:
    FileCACerts(core::FilePtr file, std::shared_ptr<inet::IPasswordCallback> password, int kind);
    bool load() override;

private:
    std::shared_ptr<inet::IPasswordCallback> m_password;
    core::FilePtr m_file;
    CertFileKind m_kind = kCertFileFromName;
};

// Gives its password once; every later request is refused, so a wrong password ends the attempts.
class StrPasswordCallback : public inet::IPasswordCallback {
public:
    explicit StrPasswordCallback(const std::wstring& password) : m_password(password) {}
    bool getPassword(std::wstring& password) override;

private:
    std::wstring m_password;
    bool m_used = false;
};

class OpenSSLCACertsFactory : public inet::IOpenSSLCACertsFactory {
public:
    std::shared_ptr<inet::IOpenSSLCACerts> createSystemCACerts() override;
    std::shared_ptr<inet::IOpenSSLCACerts> createOSCACerts() override;
    std::shared_ptr<inet::IOpenSSLCACerts> createFileCACerts(const core::FilePtr& file,
                                                             const std::shared_ptr<inet::IPasswordCallback>& password,
                                                             int kind) override;
    std::shared_ptr<inet::IOpenSSLCACerts> createFileCACertsWithPassword(const std::wstring& path,
                                                                         const std::wstring& password,
                                                                         int kind) override;
};

class OpenSSLClientCertFactory : public inet::IOpenSSLClientCertFactory {
public:
    std::shared_ptr<inet::IOpenSSLClientCert> createOSClientCert(
        int mode, const std::shared_ptr<inet::IClientCertIdCallback>& id) override;
    std::shared_ptr<inet::IOpenSSLClientCert> createProfileClientCert(const std::wstring& server, bool flag) override;
    std::shared_ptr<inet::IOpenSSLClientCert> createFileClientCert(
        const core::FilePtr& file, const std::shared_ptr<inet::IPasswordCallback>& password, int kind) override;
    std::shared_ptr<inet::IOpenSSLClientCert> createFileClientCertWithPassword(const std::wstring& path,
                                                                               const std::wstring& password,
                                                                               int kind) override;
};

// The request factory asks the user for a certificate file's password through the
// certificate-password dialog (test programs put a source of their own in its place).
std::shared_ptr<inet::IPasswordCallback> makeCertificatePasswordSource(const std::string& certificatePath);

// The client certificate that the profile names for a host (its "cert" entry), loaded, or null
// when the entry is empty or names nothing that exists.
std::shared_ptr<inet::IOpenSSLClientCert> loadProfileClientCert(const std::string& certPath);
