// A server that speaks only GOST cipher suites with a GOST R 34.10-2012 certificate
// (openssl s_server with the gost engine) is reachable once the engine is OpenSSL's default.
// Runs in a private mount namespace whose /etc/ssl/certs trusts the test GOST CA.
#include "gost_engine.h"
#include "http_request.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

// Points at main's folder, which holds gost.cnf, the keys, the certificates and the logs.
nettest::TempFolder* g_dir;

// Prefixes the command with env so that process alone reads gost.cnf, which loads the gost engine
// with all its algorithms as defaults.
std::vector<std::string> withGost(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/env", "OPENSSL_CONF=" + g_dir->path() + "/gost.cnf"});
    return argv;
}

// Makes a GOST 2012-256 CA, then a server key and request, then a server certificate signed by
// that CA, each valid for two days. Every step appends to openssl.log, and && stops the chain at
// the first nonzero exit.
bool makeGostPki(const std::string& d)
{
    std::ofstream(d + "/gost.cnf") << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                                      "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                                      "default_algorithms = ALL\n";
    // Both host names the test connects to must be in the certificate.
    std::ofstream(d + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string log = d + "/openssl.log";
    const std::string o = "/usr/bin/openssl";
    return nettest::run(withGost({o, "req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
                                  "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=GOST Test CA",
                                  "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign,cRLSign"}),
                        log) == 0 &&
           nettest::run(withGost({o, "req", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                                  d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"}),
                        log) == 0 &&
           nettest::run(withGost({o, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                                  d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/server.ext", "-out",
                                  d + "/server.pem"}),
                        log) == 0;
}

// Polls up to 200 times, 25 ms apart (about five seconds plus connect time), until a TCP
// connection to the loopback port succeeds. Each probe socket is closed at once, whatever the
// outcome.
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

TEST(GostTls, GostOnlyServerIsReachable)
{
    const unsigned short port = nettest::freePort();
    nettest::Peer server;
    // -www makes s_server answer any request with a status page that names the negotiated cipher.
    // Only two GOST 2012 suites over TLS 1.2 are offered, so the handshake can only succeed if the
    // client side uses the engine.
    ASSERT_TRUE(server.start(withGost({"/usr/bin/openssl", "s_server", "-engine", "gost", "-accept",
                                       "127.0.0.1:" + std::to_string(port), "-cert", g_dir->path() + "/server.pem",
                                       "-key", g_dir->path() + "/server.key", "-tls1_2", "-cipher",
                                       "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:GOST2012-MAGMA-MAGMAOMAC", "-www"}),
                             nullptr, g_dir->path() + "/s_server.log"));
    // On timeout the server's own log explains why it never listened.
    ASSERT_TRUE(waitForListener(port)) << nettest::readFile(g_dir->path() + "/s_server.log");

    // The status page answers over HTTP/1.0 and ends its body by closing the connection.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        boost::asio::io_context io;
        auto r = createHTTPRequest(io, std::string("https://") + host + ":" + std::to_string(port) + "/", false);
        r->send();
        r->run();
        r->cancel();
        ASSERT_EQ(r->error_code(), 0) << r->error_text();
        EXPECT_EQ(r->status_code(), 200u);
        // The status page names the agreed suite, which shows a GOST suite was really used rather
        // than any fallback.
        EXPECT_NE(r->response_body().find("Cipher is GOST2012-"), std::string::npos) << r->response_body();
        EXPECT_FALSE(r->is_open());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The folder must outlive RUN_ALL_TESTS, so it lives in main and g_dir borrows it.
    nettest::TempFolder dir;
    g_dir = &dir;
    nettest::enterPrivateMountsOrSkip();
    if (!nettest::mountTmpfs(::getpwuid(::getuid())->pw_dir)) {
        std::fprintf(stderr, "cannot put a tmpfs over the home folder\n");
        return 1;
    }
    // The PKI must exist and its CA be trusted before any test connects; the OpenSSL log is
    // printed when either step fails.
    if (!makeGostPki(dir.path()) || !nettest::trustExtraCAs(dir, {dir.path() + "/ca.pem"})) {
        std::fprintf(stderr, "cannot make the GOST test PKI: %s\n", nettest::readFile(dir.path() + "/openssl.log").c_str());
        return 1;
    }
    // What the host does at start-up: the engine becomes OpenSSL's default for all it provides.
    if (!nettest::loadGostEngine()) {
        std::fprintf(stderr, "the gost engine is not installed\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
