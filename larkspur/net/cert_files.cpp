#include "cert_files.h"

#include "dialogs.h"
#include "served_user.h"

#include "core/strings.h"

#include <boost/filesystem/path.hpp>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <cwctype>
#include <mutex>

// Declared for the test programs alone (tests/password_source_seam.h).
using CertificatePasswordSourceMaker =
    std::function<std::shared_ptr<inet::IPasswordCallback>(const std::string& certificatePath)>;
void setCertificatePasswordSourceMaker(CertificatePasswordSourceMaker maker);

namespace {

// The password handed to a PEM or DER reader; null means "no password at all" (never a prompt).
// Set when OpenSSL asks for a password: the block read was encrypted, so a failure after it is a
// wrong password even when the bytes a wrong key decrypted happened to end in valid padding and
// only the key decoders refused them.
thread_local bool t_passwordAsked = false;

int passwordFromArg(char* buf, int size, int, void* arg)
{
    if (!arg)
        return -1;
    t_passwordAsked = true;
    const std::string& pw = *static_cast<const std::string*>(arg);
    if (pw.size() > static_cast<size_t>(size))
        return -1;
    std::copy(pw.begin(), pw.end(), buf);
    return static_cast<int>(pw.size());
}

void wipe(std::string& s)
{
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

bool nextPassword(const std::shared_ptr<inet::IPasswordCallback>& source, std::string& utf8)
{
    std::wstring wide;
    if (!source || !source->getPassword(wide))
        return false;
    utf8 = core::wideToUtf8(wide);
    std::fill(wide.begin(), wide.end(), L'\0');
    return true;
}

// True when the error says the data holds nothing of the kind asked for (not PEM at all, or, from
// OpenSSL 3's key decoders, no key), so no password can help.
bool isNotPem(unsigned long err)
{
    return (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) ||
           (ERR_GET_LIB(err) == ERR_LIB_OSSL_DECODER && ERR_GET_REASON(err) == ERR_R_UNSUPPORTED);
}

// PKCS#12 files of older tools are encrypted with RC2 or 3DES, which OpenSSL 3 keeps in its legacy
// provider. Loading a provider explicitly stops the default one from loading by itself, so both.
void ensureLegacyProvider()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_clear_error();
    });
}

struct Pkcs12Content {
    ossl::EvpPkeyPtr key;
    ossl::X509Ptr cert;
    ossl::X509StackPtr extra;
};

// Parses a PKCS#12 file, asking for passwords until one verifies the file's MAC; without a
// password that verifies (the source gave up or there is none) an empty password is tried.
bool parsePkcs12(BIO* bio, const std::shared_ptr<inet::IPasswordCallback>& source, Pkcs12Content& out)
{
    ensureLegacyProvider();
    const ossl::Pkcs12Ptr p12(d2i_PKCS12_bio(bio, nullptr));
    if (!p12) {
        ERR_clear_error();
        return false;
    }
    std::string password;
    bool verified = false;
    while (nextPassword(source, password)) {
        if (PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) == 1) {
            verified = true;
            break;
        }
        ERR_clear_error();
    }
    const char* pass = nullptr;
    if (verified) {
        pass = password.c_str();
    } else if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
        pass = nullptr;
    } else if (PKCS12_verify_mac(p12.get(), "", 0) == 1) {
        pass = "";
    } else {
        wipe(password);
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    const bool ok = PKCS12_parse(p12.get(), pass, &key, &cert, &extra) == 1;
    out.key.reset(key);
    out.cert.reset(cert);
    out.extra.reset(extra);
    wipe(password);
    ERR_clear_error();
    return ok;
}

std::string bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

CertFileKind kindOf(core::IFile* file, int kind)
{
    if (kind != kCertFileFromName)
        return static_cast<CertFileKind>(kind);
    return file ? detectCertFileKind(*file) : kCertFileFromName;
}

// The certificate-password dialog, built when the first password is asked for and dropped once
// the file is loaded: the certificate source outlives the toolkit (it is kept for the process),
// and a window must not.
class DialogPasswordSource : public inet::IPasswordCallback {
public:
    explicit DialogPasswordSource(std::string path) : m_path(std::move(path)) {}
    bool getPassword(std::wstring& password) override
    {
        if (!m_dialog)
            m_dialog = UIExt::createPasswordDialog(m_path);
        return m_dialog->getPassword(password);
    }
    void close() { m_dialog.reset(); }

private:
    std::string m_path;
    std::shared_ptr<UIExt::PasswordCallback> m_dialog;
};

CertificatePasswordSourceMaker& passwordSourceMaker()
{
    static CertificatePasswordSourceMaker maker;
    return maker;
}

}  // namespace

CertFileKind detectCertFileKind(core::IFile& file)
{
    std::wstring ext = boost::filesystem::path(file.name()).extension().wstring();
    for (auto& c : ext)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (ext == L".pem")
        return kCertFilePem;
    if (ext == L".pfx" || ext == L".p12")
        return kCertFilePkcs12;
    if (ext == L".der")
        return kCertFileDer;
    return kCertFileFromName;
}

// ----- client certificate

FileClientCert::FileClientCert(core::FilePtr file, std::shared_ptr<inet::IPasswordCallback> password, int kind)
{
    if (!file)
        return;
    file->seek(0, core::kSeekBegin);
    m_password = std::move(password);
    m_file = std::move(file);
    m_kind = kindOf(m_file.get(), kind);
}

void FileClientCert::load()
{
    if (!m_file)
        return;
    switch (m_kind) {
    case kCertFilePkcs12:
        loadPkcs12();
        break;
    case kCertFileDer:
        loadDer();
        break;
    default:
        loadPem();
        break;
    }
}

void FileClientCert::loadPem()
{
    ossl::BioPtr bio;
    readFileToBio(*m_file, bio);
    if (!bio)
        return;
    // One attempt: the first certificate, then the key after it or, failing that, from the start.
    const auto attempt = [&](const std::string* password) -> bool {
        ERR_clear_error();
        void* arg = const_cast<std::string*>(password);
        const ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, passwordFromArg, arg));
        if (!cert)
            return false;
        ossl::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passwordFromArg, arg));
        if (!key) {
            // Only the errors of the last read tell whether the password was wrong.
            ERR_clear_error();
            if (!rereadFileToBio(m_file, bio) || !bio)
                return false;
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, passwordFromArg, arg));
        }
        if (!key)
            return false;
        setCertAndKey(cert.get(), key.get());
        return true;
    };

    std::string password;
    bool done = false;
    bool notPem = false;
    while (!done && nextPassword(m_password, password)) {
        t_passwordAsked = false;
        done = attempt(&password);
        wipe(password);
        if (done)
            break;
        if (!t_passwordAsked && isNotPem(ERR_get_error())) {
            notPem = true;
            break;
        }
        ERR_clear_error();
        if (!rereadFileToBio(m_file, bio) || !bio)
            return;
    }
    if (!done && !notPem) {
        if (rereadFileToBio(m_file, bio) && bio)
            attempt(nullptr);
    }
    ERR_clear_error();
}

void FileClientCert::loadDer()
{
    ossl::BioPtr bio;
    readFileToBio(*m_file, bio);
    if (!bio)
        return;
    const ossl::X509Ptr cert(d2i_X509_bio(bio.get(), nullptr));
    // What follows the certificate is its key.
    const std::string rest = cert ? bioBytes(bio.get()) : std::string();
    bio.reset();
    if (!cert) {
        ERR_clear_error();
        return;
    }
    ossl::EvpPkeyPtr key;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(rest.data());
    const ossl::X509SigPtr encrypted(
        rest.empty() ? nullptr : d2i_X509_SIG(nullptr, &p, static_cast<long>(rest.size())));
    if (!encrypted) {
        p = reinterpret_cast<const unsigned char*>(rest.data());
        if (!rest.empty())
            key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(rest.size())));
    } else {
        std::string password;
        while (!key && nextPassword(m_password, password)) {
            const ossl::Pkcs8InfoPtr info(
                PKCS8_decrypt(encrypted.get(), password.c_str(), static_cast<int>(password.size())));
            wipe(password);
            if (info)
                key.reset(EVP_PKCS82PKEY(info.get()));
            ERR_clear_error();
        }
    }
    if (key)
        setCertAndKey(cert.get(), key.get());
    ERR_clear_error();
}

void FileClientCert::loadPkcs12()
{
    ossl::BioPtr bio;
    readFileToBio(*m_file, bio);
    if (!bio)
        return;
    Pkcs12Content content;
    if (parsePkcs12(bio.get(), m_password, content) && content.cert && content.key)
        setCertAndKey(content.cert.get(), content.key.get());
}

// ----- CA certificates

FileCACerts::FileCACerts(core::FilePtr file, std::shared_ptr<inet::IPasswordCallback> password, int kind)
{
    if (!file)
        return;
    file->seek(0, core::kSeekBegin);
    m_password = std::move(password);
    m_file = std::move(file);
    m_kind = kindOf(m_file.get(), kind);
}

bool FileCACerts::load()
{
    if (!m_file)
        return !m_certs.empty();
    ossl::BioPtr bio;
    readFileToBio(*m_file, bio);
    if (bio && m_kind == kCertFilePkcs12) {
        Pkcs12Content content;
        if (parsePkcs12(bio.get(), m_password, content)) {
            for (int i = 0; i < sk_X509_num(content.extra.get()); ++i)
                m_certs.emplace_back(X509_dup(sk_X509_value(content.extra.get(), i)));
            if (sk_X509_num(content.extra.get()) <= 0 && content.cert)
                m_certs.emplace_back(X509_dup(content.cert.get()));
        }
    } else if (bio) {
        // Certificates are never encrypted; the password only matters for the rare file whose
        // certificate blocks are, which the PEM reader handles with the same callback.
        const auto attempt = [&](const std::string* password) {
            ERR_clear_error();
            void* arg = const_cast<std::string*>(password);
            size_t before = m_certs.size();
            while (X509* c = PEM_read_bio_X509_AUX(bio.get(), nullptr, passwordFromArg, arg))
                m_certs.emplace_back(c);
            return m_certs.size() > before;
        };
        std::string password;
        bool done = false;
        bool notPem = false;
        while (nextPassword(m_password, password)) {
            t_passwordAsked = false;
            done = attempt(&password);
            wipe(password);
            if (done)
                break;
            if (!t_passwordAsked && isNotPem(ERR_get_error())) {
                notPem = true;
                break;
            }
            if (!rereadFileToBio(m_file, bio) || !bio)
                break;
        }
        if (!done && !notPem && rereadFileToBio(m_file, bio) && bio)
            attempt(nullptr);
    }
    ERR_clear_error();
    bio.reset();
    m_file.reset();
    m_password.reset();
    return !m_certs.empty();
}

bool StrPasswordCallback::getPassword(std::wstring& password)
{
    if (m_used)
        return false;
    m_used = true;
    password = m_password;
    return true;
}

// ----- factories

std::shared_ptr<inet::IOpenSSLCACerts> OpenSSLCACertsFactory::createSystemCACerts()
{
    return std::make_shared<LinuxCACerts>();
}

std::shared_ptr<inet::IOpenSSLCACerts> OpenSSLCACertsFactory::createOSCACerts()
{
    return createSystemCACerts();
}

std::shared_ptr<inet::IOpenSSLCACerts> OpenSSLCACertsFactory::createFileCACerts(
    const core::FilePtr& file, const std::shared_ptr<inet::IPasswordCallback>& password, int kind)
{
    return std::make_shared<FileCACerts>(file, password, kind);
}

std::shared_ptr<inet::IOpenSSLCACerts> OpenSSLCACertsFactory::createFileCACertsWithPassword(
    const std::wstring& path, const std::wstring& password, int kind)
{
    core::FilePtr file = core::openFile(path, core::kModeRead | core::kModeShare1, 2048);
    return createFileCACerts(file, std::make_shared<StrPasswordCallback>(password), kind);
}

std::shared_ptr<inet::IOpenSSLClientCert> OpenSSLClientCertFactory::createOSClientCert(
    int, const std::shared_ptr<inet::IClientCertIdCallback>&)
{
    ENGINE_load_builtin_engines();
    return std::make_shared<WindowsClientCert>();  // this platform has no such store: throws
}

std::shared_ptr<inet::IOpenSSLClientCert> OpenSSLClientCertFactory::createProfileClientCert(
    const std::wstring& server, bool flag)
{
    return createOSClientCert(flag ? 2 : 1, std::make_shared<ProfileCertIdCallback>(server));
}

std::shared_ptr<inet::IOpenSSLClientCert> OpenSSLClientCertFactory::createFileClientCert(
    const core::FilePtr& file, const std::shared_ptr<inet::IPasswordCallback>& password, int kind)
{
    return std::make_shared<FileClientCert>(file, password, kind);
}

std::shared_ptr<inet::IOpenSSLClientCert> OpenSSLClientCertFactory::createFileClientCertWithPassword(
    const std::wstring& path, const std::wstring& password, int kind)
{
    core::FilePtr file = core::openFile(path, core::kModeRead | core::kModeShare1, 0);
    return createFileClientCert(file, std::make_shared<StrPasswordCallback>(password), kind);
}

void setCertificatePasswordSourceMaker(CertificatePasswordSourceMaker maker)
{
    passwordSourceMaker() = std::move(maker);
}

std::shared_ptr<inet::IPasswordCallback> makeCertificatePasswordSource(const std::string& certificatePath)
{
    const auto& maker = passwordSourceMaker();
    if (maker)
        return maker(certificatePath);
    return std::make_shared<DialogPasswordSource>(certificatePath);
}

std::shared_ptr<inet::IOpenSSLClientCert> loadProfileClientCert(const std::string& certPath)
{
    // The file a profile names is the host's own credential: opened as the host, whoever the
    // request serves.
    core::FilePtr file;
    {
        const loader::HostIdentity asHost;
        struct stat st {};
        if (certPath.empty() || ::stat(certPath.c_str(), &st) != 0)
            return nullptr;
        file = core::openFile(core::localToWide(certPath), core::kModeRead | core::kModeShare1, 0);
    }
    const auto password = makeCertificatePasswordSource(certPath);
    auto source = OpenSSLClientCertFactory().createFileClientCert(file, password, kCertFileFromName);
    try {
        source->load();
    } catch (...) {
        if (auto* dialog = dynamic_cast<DialogPasswordSource*>(password.get()))
            dialog->close();
        throw;
    }
    if (auto* dialog = dynamic_cast<DialogPasswordSource*>(password.get()))
        dialog->close();
    return source;
}
