// Client certificates read from the files a profile names, and presented in real TLS handshakes
// with `openssl s_server -Verify 1`, which refuses a client without a certificate of its CA.
// Runs in a private mount namespace (root): a tmpfs over the home folder for the profile, and an
// /etc/ssl/certs that trusts the test CAs.
#include "cert_files.h"
#include "data_store.h"
#include "gost_engine.h"
#include "password_source_seam.h"
#include "http_request.h"
#include "test_support.h"

#include "core/file.h"
#include "core/strings.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

namespace {

// Points at the TempFolder that main owns for the whole run. Every helper builds its paths under
// it, so main must set it before makeClientFiles or any test runs.
nettest::TempFolder* g_dir;
// Filled by nettest::makeTestPki in main. Its caCert, serverCert and serverKey paths are the RSA
// side of every test here.
nettest::TestPki g_pki;

// Joins a file name onto the temp folder, so "client.p12" becomes the folder path, a slash, then
// "client.p12".
std::string path(const std::string& name)
{
    return g_dir->path() + "/" + name;
}

// Puts /usr/bin/env and an OPENSSL_CONF assignment in front of the command, so the child reads
// gost.cnf and loads the gost engine. argv is taken by value, so the caller's vector stays as it
// was.
std::vector<std::string> withGost(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/env", "OPENSSL_CONF=" + path("gost.cnf")});
    return argv;
}

// Prepends the openssl binary, wraps it with withGost when asked, and sends all output to
// openssl.log, which main prints when setup fails. Returns true only for exit status 0.
bool openssl(std::vector<std::string> args, bool gost = false)
{
    args.insert(args.begin(), "/usr/bin/openssl");
    return nettest::run(gost ? withGost(args) : args, path("openssl.log")) == 0;
}

// The client files every test reads: one RSA key and certificate of the test CA in each format.
bool makeClientFiles()
{
    // makeTestPki was given this same folder, so the CA key is read from its root as ca.key.
    const std::string d = g_dir->path();
    // Written first because every GOST command below reads it through withGost. default_algorithms
    // = ALL makes the engine serve every algorithm it provides.
    std::ofstream(path("gost.cnf")) << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                                       "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                                       "default_algorithms = ALL\n";
    std::ofstream(path("client.ext")) << "extendedKeyUsage=clientAuth\n";
    std::ofstream(path("server.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The && chain stops at the first failed command, so no later file is built from a missing
    // one. It yields the same RSA key as a password PKCS#12, a legacy-cipher PFX, an
    // empty-password PKCS#12, an AES-256 PEM key, a DER certificate, and encrypted and plain
    // PKCS#8 DER keys.
    const bool rsa =
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path("client.key")}) &&
        openssl({"req", "-new", "-key", path("client.key"), "-subj", "/CN=Tandril Client", "-out", path("client.csr")}) &&
        openssl({"x509", "-req", "-in", path("client.csr"), "-CA", g_pki.caCert, "-CAkey", d + "/ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", path("client.ext"), "-out", path("client.pem")}) &&
        openssl({"pkcs12", "-export", "-in", path("client.pem"), "-inkey", path("client.key"), "-passout",
                 "pass:secret", "-out", path("client.p12")}) &&
        openssl({"pkcs12", "-export", "-legacy", "-in", path("client.pem"), "-inkey", path("client.key"), "-passout",
                 "pass:secret", "-out", path("legacy.pfx")}) &&
        openssl({"pkcs12", "-export", "-in", path("client.pem"), "-inkey", path("client.key"), "-passout", "pass:",
                 "-out", path("nopass.p12")}) &&
        openssl({"pkey", "-in", path("client.key"), "-aes256", "-passout", "pass:secret", "-out", path("enc.key")}) &&
        openssl({"x509", "-in", path("client.pem"), "-outform", "DER", "-out", path("cert.der")}) &&
        openssl({"pkcs8", "-topk8", "-in", path("client.key"), "-outform", "DER", "-v2", "aes256", "-passout",
                 "pass:secret", "-out", path("enckey.der")}) &&
        openssl({"pkcs8", "-topk8", "-in", path("client.key"), "-outform", "DER", "-nocrypt", "-out",
                 path("plainkey.der")});
    if (!rsa)
        return false;
    // These files concatenate parts written above. For example, enc.pem is the certificate
    // followed by the AES-encrypted key, and keyfirst.pem puts the plain key before the
    // certificate.
    const std::string cert = nettest::readFile(path("client.pem"));
    // An upper-case copy, so detection and loading are checked without regard to the case of the
    // extension.
    g_dir->write("CLIENT.P12", nettest::readFile(path("client.p12")));
    g_dir->write("enc.pem", cert + nettest::readFile(path("enc.key")));
    g_dir->write("plain.pem", cert + nettest::readFile(path("client.key")));
    g_dir->write("keyfirst.pem", nettest::readFile(path("client.key")) + cert);
    g_dir->write("certonly.pem", cert);
    // Pairs the client certificate with the server's key, so a certificate and a key are both
    // present but do not belong together.
    g_dir->write("mismatch.pem", cert + nettest::readFile(g_pki.serverKey));
    // DER has no separators: the certificate's DER is followed directly by the encrypted PKCS#8
    // key. plain.der does the same with the unencrypted key.
    g_dir->write("client.der", nettest::readFile(path("cert.der")) + nettest::readFile(path("enckey.der")));
    g_dir->write("plain.der", nettest::readFile(path("cert.der")) + nettest::readFile(path("plainkey.der")));
    // Exactly the bytes of client.der under a .crt name, so the kind must come from the content
    // rather than the extension.
    g_dir->write("client.crt", nettest::readFile(path("client.der")));

    // GOST R 34.10-2012: a CA, a server certificate and a client certificate.
    return openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                    path("gostca.key"), "-out", path("gostca.pem"), "-subj", "/CN=GOST Client Test CA", "-days", "2",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                   true) &&
           openssl({"req", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                    path("gostserver.key"), "-out", path("gostserver.csr"), "-subj", "/CN=localhost"},
                   true) &&
           openssl({"x509", "-req", "-in", path("gostserver.csr"), "-CA", path("gostca.pem"), "-CAkey",
                    path("gostca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("server.ext"), "-out",
                    path("gostserver.pem")},
                   true) &&
           openssl({"req", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                    path("gostclient.key"), "-out", path("gostclient.csr"), "-subj", "/CN=Tandril GOST Client"},
                   true) &&
           openssl({"x509", "-req", "-in", path("gostclient.csr"), "-CA", path("gostca.pem"), "-CAkey",
                    path("gostca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("client.ext"), "-out",
                    path("gostclient.crt.pem")},
                   true) &&
           !g_dir->write("gostclient.pem", nettest::readFile(path("gostclient.crt.pem")) +
                                               nettest::readFile(path("gostclient.key")))
                .empty();
}

// Answers from a script: a password, or nullopt for Cancel; counts the questions.
class ScriptedPassword : public inet::IPasswordCallback {
public:
    // Each entry is one answer, in order.
    explicit ScriptedPassword(std::vector<std::optional<std::wstring>> answers) : m_answers(std::move(answers)) {}
    // Uses the count of questions so far as the index into the script. asked grows on every call,
    // even past the end, so an unscripted question counts and returns false like Cancel. With
    // {L"wrong", kCancel}, call 1 yields "wrong", call 2 returns false, and asked ends at 2.
    bool getPassword(std::wstring& password) override
    {
        const size_t i = asked++;
        if (i >= m_answers.size() || !m_answers[i])
            return false;
        password = *m_answers[i];
        return true;
    }
    // Public so tests can read it after loading.
    size_t asked = 0;

private:
    std::vector<std::optional<std::wstring>> m_answers;
};

using Answers = std::vector<std::optional<std::wstring>>;
// A disengaged optional; as a scripted answer it makes getPassword return false.
const std::optional<std::wstring> kCancel;

// Opens the file read-only with kModeShare1 and lets FileClientCert find the kind itself
// (kCertFileFromName). It loads at once, so all password questions are asked before this returns
// and the asked count is final.
std::shared_ptr<FileClientCert> loadFile(const std::string& name, std::shared_ptr<inet::IPasswordCallback> source)
{
    core::FilePtr file = core::openFileUtf8(path(name), core::kModeRead | core::kModeShare1, 0);
    auto cert = std::make_shared<FileClientCert>(file, std::move(source), kCertFileFromName);
    cert->load();
    return cert;
}

TEST(CertFiles, KindFollowsTheExtensionWithoutRegardToCase)
{
    // Upper-case CLIENT.P12 and .pfx still mean PKCS#12. client.crt stays kCertFileFromName: no
    // extension rule applies to it.
    const std::vector<std::pair<std::string, CertFileKind>> cases = {
        {"client.p12", kCertFilePkcs12}, {"CLIENT.P12", kCertFilePkcs12}, {"legacy.pfx", kCertFilePkcs12},
        {"enc.pem", kCertFilePem},       {"client.der", kCertFileDer},    {"client.crt", kCertFileFromName},
    };
    for (const auto& [name, kind] : cases) {
        core::FilePtr file = core::openFileUtf8(path(name), core::kModeRead | core::kModeShare1, 0);
        EXPECT_EQ(detectCertFileKind(*file), kind) << name;
    }
}

// Each file with a scripted password source: whether a certificate and key came out, and how
// often the source was asked.
TEST(CertFiles, PasswordLoopAcrossFormats)
{
    // loaded is whether getClientCert returns 1. asked is the exact number of questions put to the
    // source.
    struct Case {
        const char* file;
        Answers answers;
        bool loaded;
        size_t asked;
    };
    // The counts show where the loop stops. certonly.pem, mismatch.pem and client.crt end after
    // the first question, leaving their second scripted answer unused. A wrong password instead
    // leads to another question.
    const std::vector<Case> cases = {
        {"client.p12", {L"wrong", L"secret"}, true, 2},
        {"CLIENT.P12", {L"secret"}, true, 1},
        {"client.p12", {L"wrong", kCancel}, false, 2},
        {"legacy.pfx", {L"secret"}, true, 1},  // RC2/3DES through the legacy provider
        {"nopass.p12", {kCancel}, true, 1},
        {"enc.pem", {L"wrong", L"secret"}, true, 2},
        {"enc.pem", {kCancel}, false, 1},
        {"plain.pem", {kCancel}, true, 1},  // asked once; Cancel reads it without a password
        {"plain.pem", {L"anything"}, true, 1},
        {"keyfirst.pem", {L"x"}, true, 1},
        {"certonly.pem", {L"x", L"x"}, false, 1},
        {"mismatch.pem", {L"x"}, false, 1},
        {"client.der", {L"wrong", L"secret"}, true, 2},
        {"client.der", {kCancel}, false, 1},
        {"plain.der", {}, true, 0},  // an unencrypted key needs no password
        {"client.crt", {L"x", L"x"}, false, 1},  // DER bytes under a PEM name: not PEM ends the loop
        {"gostclient.pem", {kCancel}, true, 1},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<ScriptedPassword>(c.answers);
        auto cert = loadFile(c.file, source);
        // The caller owns what getClientCert hands out. Both are freed after each case; freeing a
        // null pointer does nothing in OpenSSL.
        X509* x = nullptr;
        EVP_PKEY* k = nullptr;
        const int got = cert->getClientCert(nullptr, &x, &k);
        EXPECT_EQ(got == 1, c.loaded) << c.file << " after " << source->asked << " questions";
        EXPECT_EQ(source->asked, c.asked) << c.file;
        X509_free(x);
        EVP_PKEY_free(k);
    }
}

// About one wrong password in 256 decrypts the key to bytes whose padding happens to check out;
// only the key decoders then refuse them. That is still a wrong password: the question comes back.
TEST(CertFiles, WrongPasswordWithValidPaddingIsAskedAgain)
{
    // Tries "wrong0", "wrong1" and so on against enc.key with OpenSSL directly. A candidate that
    // fails to load without EVP_R_BAD_DECRYPT in the error queue passed the padding check and
    // failed only in the key decoders. At about 1 in 256, 20000 tries make a miss very unlikely.
    const std::string key = nettest::readFile(path("enc.key"));
    std::string lucky;
    for (int i = 0; i < 20000 && lucky.empty(); ++i) {
        const std::string candidate = "wrong" + std::to_string(i);
        BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
        // Emptied before each try, so errors left by an earlier candidate are not counted.
        ERR_clear_error();
        // With a null callback, OpenSSL's PEM reader takes the last argument as the passphrase
        // itself.
        EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(candidate.c_str()));
        bool badDecrypt = false;
        // Drains the whole queue, so the next candidate starts with none left over.
        while (unsigned long e = ERR_get_error())
            badDecrypt = badDecrypt || ERR_GET_REASON(e) == EVP_R_BAD_DECRYPT;
        if (!k && !badDecrypt)
            lucky = candidate;
        EVP_PKEY_free(k);
        BIO_free(bio);
    }
    ASSERT_FALSE(lucky.empty()) << "no wrong password with valid padding found";
    // The lucky password first, then the right one. Success after exactly 2 questions means the
    // loader treats a decoder refusal after decryption as a wrong password.
    auto source = std::make_shared<ScriptedPassword>(Answers{core::localToWide(lucky), L"secret"});
    auto cert = loadFile("enc.pem", source);
    X509* x = nullptr;
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(cert->getClientCert(nullptr, &x, &k), 1) << lucky;
    EXPECT_EQ(source->asked, 2u) << lucky;
    X509_free(x);
    EVP_PKEY_free(k);
}

TEST(CertFiles, FixedPasswordIsTriedOnce)
{
    // A fixed password is handed out once, then false. A wrong fixed password therefore fails the
    // load instead of looping.
    StrPasswordCallback fixed(L"pw");
    std::wstring out;
    EXPECT_TRUE(fixed.getPassword(out));
    EXPECT_EQ(out, L"pw");
    EXPECT_FALSE(fixed.getPassword(out));

    OpenSSLClientCertFactory factory;
    auto wrong = factory.createFileClientCertWithPassword(core::localToWide(path("enc.pem")), L"wrong", 3);
    wrong->load();
    auto right = factory.createFileClientCertWithPassword(core::localToWide(path("client.p12")), L"secret", 3);
    right->load();
    X509* x = nullptr;
    EVP_PKEY* k = nullptr;
    // The wrong fixed password gives 0 with no further questions; the right one on the PKCS#12
    // file gives 1.
    EXPECT_EQ(wrong->getClientCert(nullptr, &x, &k), 0);
    ASSERT_EQ(right->getClientCert(nullptr, &x, &k), 1);
    X509_free(x);
    EVP_PKEY_free(k);
    EXPECT_THROW(factory.createProfileClientCert(L"localhost", true), ssl_exception);
}

// CA certificates from a file: every certificate of a PEM bundle, the certificate of a PKCS#12 file.
TEST(CertFiles, CaCertificatesFromFiles)
{
    // Three certificates: the test CA, the client certificate and the GOST CA. The first case
    // therefore expects 3.
    g_dir->write("bundle.pem", nettest::readFile(g_pki.caCert) + nettest::readFile(path("client.pem")) +
                                   nettest::readFile(path("gostca.pem")));
    struct Case {
        const char* file;
        std::wstring password;
        size_t count;
    };
    // A PKCS#12 file gives its one certificate only with the right password. The DER
    // certificate-and-key file gives none, and load() is true only when at least one certificate
    // came out.
    const std::vector<Case> cases = {
        {"bundle.pem", L"", 3}, {"client.p12", L"secret", 1}, {"client.p12", L"wrong", 0}, {"client.der", L"", 0}};
    OpenSSLCACertsFactory factory;
    for (const auto& c : cases) {
        auto ca = factory.createFileCACertsWithPassword(core::localToWide(path(c.file)), c.password, 3);
        EXPECT_EQ(ca->load(), c.count > 0) << c.file;
        // The cast relies on the file factory returning a FileCACerts.
        EXPECT_EQ(static_cast<FileCACerts&>(*ca).certificates().size(), c.count) << c.file;
    }
}

// OpenSSL frees what the callback hands it; the source must still answer the next handshake.
TEST(CertFiles, HandedOutKeysAreIndependentOfTheSource)
{
    // Both files load with no password source: plain.pem holds an unencrypted key, and the GOST
    // client key was made with -nodes.
    for (const char* name : {"plain.pem", "gostclient.pem"}) {
        auto cert = loadFile(name, nullptr);
        // Two rounds: the first round's certificate and key are freed before the second call,
        // which must still hand out a working pair.
        for (int round = 0; round < 2; ++round) {
            X509* x = nullptr;
            EVP_PKEY* k = nullptr;
            ASSERT_EQ(cert->getClientCert(nullptr, &x, &k), 1) << name << " round " << round;
            EXPECT_EQ(X509_check_private_key(x, k), 1) << name;
            // The key signs: it was presented whole, not only its parameters.
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            // A null digest leaves the choice of digest to the key type. This covers the GOST key,
            // whose algorithms come from the engine.
            ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k), 1) << name;
            size_t len = 0;
            const unsigned char data[] = "data";
            // A null signature buffer only asks for the length, which still needs a key that can
            // sign.
            EXPECT_EQ(EVP_DigestSign(md, nullptr, &len, data, 4), 1) << name;
            EVP_MD_CTX_free(md);
            X509_free(x);
            EVP_PKEY_free(k);
        }
    }
}

// Probes the port by connecting up to 200 times, 25 ms apart (about 5 seconds), and returns on the
// first success. Each probe socket is closed at once, so the server sees a connection closed
// before any handshake.
bool waitForListener(unsigned short port)
{
    for (int i = 0; i < 200; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// openssl s_server that insists on a client certificate of the given CA (or, `optional`, asks
// for one and takes a client without).
struct VerifyingServer {
    nettest::Peer peer;
    unsigned short port = 0;
    // Takes a free port each time. -Verify 1 refuses a client without a certificate, -verify 1
    // only asks for one, and -verify_return_error aborts the handshake on a failed check. -www
    // answers with a status page that names the certificate the client presented.
    bool start(bool gost, bool optional = false)
    {
        port = nettest::freePort();
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         optional ? "-verify" : "-Verify", "1", "-verify_return_error", "-www"};
        if (gost) {
            // The GOST server is held to TLS 1.2 and the two GOST suites, with the GOST CA as its
            // only trust for client certificates.
            argv.insert(argv.end(), {"-engine", "gost", "-cert", path("gostserver.pem"), "-key",
                                     path("gostserver.key"), "-CAfile", path("gostca.pem"), "-tls1_2", "-cipher",
                                     "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:GOST2012-MAGMA-MAGMAOMAC"});
            // Wrapped after all arguments are appended, so env runs the whole command with
            // gost.cnf.
            argv = withGost(argv);
        } else {
            argv.insert(argv.end(), {"-cert", g_pki.serverCert, "-key", g_pki.serverKey, "-CAfile", g_pki.caCert});
        }
        // Each mode logs to its own file, which the test prints if start fails. A GOST server
        // always uses s_server_gost.log.
        return peer.start(argv, nullptr, path(gost ? "s_server_gost.log" : optional ? "s_server_optional.log" : "s_server.log")) &&
               waitForListener(port);
    }
};

// The status page of s_server -www: what the client presented, or the answer's error.
std::string presented(const std::string& url)
{
    // "Tandril Client" on the status page means the RSA client certificate was presented. The GOST
    // subject does not contain this string.
    boost::asio::io_context io;
    auto r = createHTTPRequest(io, url, false);
    r->send();
    r->run();
    r->cancel();
    // A failed request returns its error text, so the test's failure message shows why instead of
    // a plain "none".
    if (r->error_code() != 0)
        return "error: " + r->error_text();
    return r->response_body().find("Tandril Client") != std::string::npos ? "certificate" : "none";
}

// The profile names the file for the host; the request factory loads it (asking the scripted
// source instead of the dialog) and the handshake presents it.
TEST(ClientCertHandshake, ServerAcceptsOnlyAValidCertificate)
{
    // Both servers serve every case, one for each algorithm.
    VerifyingServer rsa, gost;
    ASSERT_TRUE(rsa.start(false)) << nettest::readFile(path("s_server.log"));
    ASSERT_TRUE(gost.start(true)) << nettest::readFile(path("s_server_gost.log"));
    struct Case {
        const char* file;
        Answers answers;
        bool gost;
        bool accepted;
        const char* subject;
    };
    // In every case asked must equal the number of scripted answers, so each answer is used and
    // none more. The empty and missing-file cases must therefore ask nothing.
    const std::vector<Case> cases = {
        {"client.p12", {L"wrong", L"secret"}, false, true, "Tandril Client"},
        {"enc.pem", {L"secret"}, false, true, "Tandril Client"},
        {"client.der", {L"secret"}, false, true, "Tandril Client"},
        {"gostclient.pem", {kCancel}, true, true, "Tandril GOST Client"},
        {"client.p12", {kCancel}, false, false, ""},
        {"", {}, false, false, ""},  // no certificate in the profile
        {"missing.p12", {}, false, false, ""},  // a file that does not exist: nothing is asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.gost ? " (GOST)" : ""));
        ProfileRecord record;
        record.server = "localhost";
        // An empty file name stores an empty certificate path in the profile.
        record.cert = *c.file ? path(c.file) : "";
        // Stored before each request, so the request factory finds this case's file for localhost.
        DataStore().set("localhost", record);
        auto source = std::make_shared<ScriptedPassword>(c.answers);
        // Replaced for each case. Besides returning this case's source, it checks that the source
        // is made for exactly the path the profile names.
        setCertificatePasswordSourceMaker([&](const std::string& p) {
            EXPECT_EQ(p, record.cert);
            return source;
        });
        boost::asio::io_context io;
        const unsigned short port = c.gost ? gost.port : rsa.port;
        auto r = createHTTPRequest(io, "https://localhost:" + std::to_string(port) + "/", true);
        r->send();
        r->run();
        r->cancel();
        // An accepted handshake must reach the -www page with status 200, and the page must show
        // the expected subject.
        if (c.accepted) {
            ASSERT_EQ(r->error_code(), 0) << r->error_text();
            EXPECT_EQ(r->status_code(), 200u);
            EXPECT_NE(r->response_body().find(c.subject), std::string::npos) << r->response_body();
        } else {
            EXPECT_NE(r->error_code(), 0) << r->response_body();
        }
        EXPECT_EQ(source->asked, c.answers.size());
    }
    // Clears the seam and drops cached certificates, so later tests do not reuse this loop's
    // sources or loaded files.
    setCertificatePasswordSourceMaker(nullptr);
    releaseCachedCertificates();
}

// A certificate the profile names for one server is presented to that server only, whichever of
// the two the process meets first.
TEST(ClientCertHandshake, ACertificateIsShownOnlyToItsServer)
{
    // requiring insists on a client certificate; asking only requests one and accepts a client
    // without.
    VerifyingServer requiring, asking;
    ASSERT_TRUE(requiring.start(false)) << nettest::readFile(path("s_server.log"));
    ASSERT_TRUE(asking.start(false, true)) << nettest::readFile(path("s_server_optional.log"));
    ProfileRecord record;
    record.server = "localhost";
    // The empty-password PKCS#12 file, so no real password is needed.
    record.cert = path("nopass.p12");
    DataStore().set("localhost", record);
    // The file has an empty password: a Cancel to the question is enough to read it.
    setCertificatePasswordSourceMaker(
        [](const std::string&) { return std::make_shared<ScriptedPassword>(Answers{kCancel}); });
    const std::string own = "https://localhost:" + std::to_string(requiring.port) + "/";
    const std::string other = "https://127.0.0.1:" + std::to_string(asking.port) + "/";

    // Cleared before each order, so the first request of each order is the one that loads the
    // file.
    releaseCachedCertificates();
    EXPECT_EQ(presented(own), "certificate");
    EXPECT_EQ(presented(other), "none") << "the other server asked, and must not get the user's certificate";

    releaseCachedCertificates();
    EXPECT_EQ(presented(other), "none");
    EXPECT_EQ(presented(own), "certificate") << "the server it was chosen for still gets it";
    setCertificatePasswordSourceMaker(nullptr);
    releaseCachedCertificates();
    // Removes the profile so nothing set here carries over.
    DataStore().remove("localhost");
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Lives in main for the whole run; g_dir points at it.
    nettest::TempFolder dir;
    g_dir = &dir;
    // The private mount namespace comes first, so the tmpfs and the extra trusted CAs stay within
    // this process.
    nettest::enterPrivateMountsOrSkip();
    // Covers the home of the real user, where the profile store is written, so test profiles never
    // reach the real home.
    if (!nettest::mountTmpfs(::getpwuid(::getuid())->pw_dir)) {
        std::fprintf(stderr, "cannot put a tmpfs over the home folder\n");
        return 1;
    }
    // The client files need the PKI's CA, and trusting the CAs needs the GOST CA from
    // makeClientFiles, hence this order. openssl.log explains a failed openssl step.
    if (!nettest::makeTestPki(dir.path(), g_pki) || !makeClientFiles() ||
        !nettest::trustExtraCAs(dir, {g_pki.caCert, path("gostca.pem")})) {
        std::fprintf(stderr, "cannot make the test files: %s\n", nettest::readFile(path("openssl.log")).c_str());
        return 1;
    }
    // What the host does at start-up: the engine becomes OpenSSL's default for all it provides.
    if (!nettest::loadGostEngine()) {
        std::fprintf(stderr, "the gost engine is not installed\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
