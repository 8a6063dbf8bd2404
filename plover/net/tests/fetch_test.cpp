// plover's fetch client against tests/peers/webserver.py over HTTP and HTTPS: every fault the
// server can script ends in the decided result within the exchange's deadline. The process runs in
// a mount namespace of its own whose /etc/ssl/certs holds the system bundle plus a test CA.
#include "http_client.h"
#include "test_support.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>


#include <cerrno>
#include <chrono>
#include <map>
#include <memory>

using plover::CHttpClient;
using Clock = std::chrono::steady_clock;

namespace {

nettest::TestPki g_pki;

using nettest::pattern;

// Servers live in statics that are cleared only in TearDownTestSuite, so every test of one scheme
// talks to the same server.
class Fetch : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        s_server = s_servers.get(GetParam(), g_pki);
        ASSERT_TRUE(s_server);
    }
    static void TearDownTestSuite() { s_servers.clear(); }
    // Builds a loopback URL with the scheme this instance runs under and that server's port.
    std::string url(const std::string& target) const
    {
        return std::string(GetParam()) + "://127.0.0.1:" + std::to_string(s_server->port()) + target;
    }

    static nettest::SchemeServers s_servers;
    static nettest::WebServer* s_server;
};
nettest::SchemeServers Fetch::s_servers;
nettest::WebServer* Fetch::s_server;

std::string body(const CHttpClient& c)
{
    std::string out;
    c.getBody(&out, 1);
    return out;
}

TEST_P(Fetch, PostSendsExactlyItsThreeHeadersAndBody)
{
    CHttpClient c;
    // The explicit length keeps the embedded zero byte, which a C string would cut off.
    const std::string request("\x30\x03\x02\x01\x00", 5);
    c.fetch(url("/echo?q=1").c_str(), CHttpClient::POST, "application/ocsp-query", request);
    ASSERT_EQ(c.status, 200) << body(c);
    // The echo must show exactly three headers plus the five body bytes, so any extra header the
    // request layer added fails the comparison; Content-Length 5 matches request.size().
    const std::string expected = "POST /echo?q=1 HTTP/1.1\r\n"
                                 "Content-Length: 5\r\n"
                                 "Content-type: application/ocsp-query\r\n"
                                 "Host: 127.0.0.1:" + std::to_string(s_server->port()) + "\r\n\r\n" + request;
    EXPECT_EQ(body(c), expected);
    std::string type;
    c.getContentType(&type);
    // This is the response's header, not the Content-type the request sent.
    EXPECT_EQ(type, "application/octet-stream");

    // A GET with no body still carries Content-Length: 0, because fetch always adds it.
    c.fetch(url("/echo").c_str(), CHttpClient::GET, "", "");
    ASSERT_EQ(c.status, 200) << body(c);
    EXPECT_EQ(body(c), "GET /echo HTTP/1.1\r\nContent-Length: 0\r\nHost: 127.0.0.1:" + std::to_string(s_server->port()) +
                           "\r\n\r\n");
}

// Each scripted fault, with the deadline and body cap it runs under, and what it must end in:
// a status with an exact body, or a failure code (whose text must contain `text`).
TEST_P(Fetch, FaultsEndInTheirDecidedResultWithinTheDeadline)
{
    // status holds either an HTTP status or a failure code; body is compared exactly for the first
    // and searched for as a part of the error text for the second.
    struct Case {
        const char* name;
        std::string target;
        int deadlineMs;
        uint64_t cap;
        int status;        // HTTP status, or the failure's code
        std::string body;  // exact body for an HTTP status; a part of the error text otherwise
    };
    // The "huge" cases and "CRL cap" fetch the same tenMiB + 1 bytes: under kMaxFetchBody this
    // ends in EFBIG, under kMaxCrlBody in a 200 with every byte.
    const uint64_t tenMiB = plover::kMaxFetchBody;
    const std::vector<Case> cases = {
        {"chunked", "/fault/chunked?size=70000&chunk=4099", 10000, tenMiB, 200, pattern(70000)},
        {"chunked, one byte pieces", "/fault/chunked?size=300&chunk=1", 10000, tenMiB, 200, pattern(300)},
        {"close-delimited", "/fault/close?size=65537", 10000, tenMiB, 200, pattern(65537)},
        {"content-length", "/data?size=1048576&type=application/pkix-crl", 10000, tenMiB, 200, pattern(1048576)},
        {"binary body keeps a byte-order mark inside", "/fault/bom?where=middle", 10000, tenMiB, 200,
         std::string("ab\xEF\xBB\xBF" "cd")},
        {"binary body keeps a byte-order mark in front", "/fault/bom?where=start&type=application/pkix-crl", 10000, tenMiB,
         200, std::string("\xEF\xBB\xBF" "text")},
        {"not found", "/nothing", 10000, tenMiB, 404, "not found"},
        {"redirect not followed", "/fault/redirect?location=/data%3Fsize%3D10", 10000, tenMiB, 302, "moved"},
        {"short", "/fault/short?announce=4000&size=1000", 10000, tenMiB, boost::asio::error::eof, "End of file"},
        {"slow", "/fault/slow?delay=4&size=10", 1000, tenMiB, ETIMEDOUT, "timed out"},
        {"stalled", "/fault/stall?size=4000&delay=4", 1000, tenMiB, ETIMEDOUT, "timed out"},
        {"dripping body outlasts the deadline", "/fault/drip?size=100&piece=10&every=0.4", 1500, tenMiB, ETIMEDOUT,
         "timed out"},
        {"huge with a length", "/data?size=" + std::to_string(tenMiB + 1), 20000, tenMiB, EFBIG,
         "Response body too large (more than 10 MiB)"},
        {"huge without a length", "/fault/flood?size=" + std::to_string(tenMiB + 1), 20000, tenMiB, EFBIG,
         "Response body too large (more than 10 MiB)"},
        {"CRL cap", "/data?size=" + std::to_string(tenMiB + 1), 20000, plover::kMaxCrlBody, 200, pattern(tenMiB + 1)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CHttpClient c;
        c.setDeadline(std::chrono::milliseconds(k.deadlineMs));
        c.setMaxBody(k.cap);
        const auto start = Clock::now();
        c.fetch(url(k.target).c_str(), CHttpClient::GET, "", "");
        const auto took = Clock::now() - start;
        // Each case must end within its deadline plus 1.5 s of slack. "slow" runs with a 1000 ms
        // deadline, so it must return before 2500 ms whatever delay the server is scripted with.
        EXPECT_LT(took, std::chrono::milliseconds(k.deadlineMs + 1500));
        EXPECT_EQ(c.status, k.status) << body(c).substr(0, 200);
        // ETIMEDOUT and EFBIG are excluded by name, so they always take the substring branch
        // whatever their numeric values are.
        if (k.status >= 200 && k.status < 600 && k.status != ETIMEDOUT && k.status != EFBIG)
            EXPECT_TRUE(body(c) == k.body) << "body of " << body(c).size() << " bytes";
        else
            EXPECT_NE(body(c).find(k.body), std::string::npos) << body(c);
    }
}

// A status line that is not HTTP must throw rather than yield a status. The same client then
// fetches again, because each fetch makes a new request and restarts the io_context.
TEST_P(Fetch, BadStatusLineThrowsInvalidResponse)
{
    CHttpClient c;
    try {
        c.fetch(url("/fault/badstatus").c_str(), CHttpClient::GET, "", "");
        FAIL() << "no exception, status " << c.status;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid response");
    }
    // The client is usable for the next URL.
    c.fetch(url("/data?size=3").c_str(), CHttpClient::GET, "", "");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(body(c), pattern(3));
}

// The first chunk "abcd" decodes but "ZZ" is no chunk size; the request layer reports this as
// EPROTO, which fetch turns into this exception.
TEST_P(Fetch, BrokenChunkedBodyIsAFailure)
{
    // Scripted through the client itself; the server's Content-Length loses to the chunked coding.
    const std::string script = R"([{"match": "/broken-chunks", "fault": "reply", "type": "application/pkix-crl",)"
                               R"( "body": "4\r\nabcd\r\nZZ\r\n", "headers": [["Transfer-Encoding", "chunked"]]}])";
    CHttpClient c;
    // The POST installs the reply the server gives for /broken-chunks.
    c.fetch(url("/_test/script").c_str(), CHttpClient::POST, "application/json", script);
    ASSERT_EQ(c.status, 200) << body(c);
    // Set after the script POST, so the 5 s bounds only the failing fetch.
    c.setDeadline(std::chrono::seconds(5));
    try {
        c.fetch(url("/broken-chunks").c_str(), CHttpClient::GET, "", "");
        FAIL() << "no exception, status " << c.status << ", body " << body(c);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Data integrity in the HTTP response has been violated");
    }
    // The decoded first chunk must not come out as a result.
    EXPECT_NE(body(c), "abcd");
}

// Every TEST_P above runs once over http and once over https.
INSTANTIATE_TEST_SUITE_P(Schemes, Fetch, ::testing::Values("http", "https"));

// Each URL must fail both isFetchableUrl and fetch. Among them are other schemes, whitespace, an
// injected CRLF, control and non-ASCII bytes, characters RFC 3986 excludes, broken percent
// escapes, a missing "//", a bad port, no host, and the empty string.
TEST(FetchUrls, RefusedWithoutANetworkAttempt)
{
    // Any connection attempt shows as a pending accept.
    nettest::Listener l;
    const std::string host = "127.0.0.1:" + std::to_string(l.port);
    const std::vector<std::string> refused = {
        "ftp://" + host + "/crl",
        "file://" + host + "/etc/passwd",
        "ldap://" + host + "/cn=ca?certificateRevocationList",
        "gopher://" + host + "/",
        "http://" + host + "/a b",
        "http://" + host + "/a\r\nX-Injected: 1",
        "http://" + host + "/a\tb",
        "http://" + host + "/\x7f",
        "http://" + host + "/caf\xC3\xA9.crl",
        "http://" + host + "/a\"b",
        "http://" + host + "/a<b>",
        "http://" + host + "/a{b}",
        "http://" + host + "/a|b",
        "http://" + host + "/a\\b",
        "http://" + host + "/a^b",
        "http://" + host + "/a`b",
        "http://" + host + "/%zz",
        "http://" + host + "/%4",
        "http://" + host + "/?q=%",
        "http://" + host + "/?q=a b",
        "http:" + host + "/",
        "http://" + host + "x/",
        "http:///path",
        "",
    };
    for (const auto& u : refused) {
        SCOPED_TRACE(u);
        EXPECT_FALSE(plover::isFetchableUrl(u));
        CHttpClient c;
        EXPECT_THROW(c.fetch(u.c_str(), CHttpClient::GET, "", ""), std::exception);
        // fetch resets status to 0 before its checks and throws before any exchange, so the status
        // stays 0.
        EXPECT_EQ(c.status, 0);
    }
    {
        CHttpClient c;
        // A null URL becomes the empty string inside fetch and is refused like "".
        EXPECT_THROW(c.fetch(nullptr, CHttpClient::GET, "", ""), std::exception);
    }
    // Checked once after every refusal, so a single connection from any of them fails the test.
    EXPECT_FALSE(l.contacted(100));

    // Accepted forms: an upper-case scheme, percent escapes, an IPv6 literal and sub-delimiters.
    // These are only classified, never fetched.
    for (const std::string& u : std::vector<std::string>{"http://" + host + "/ca.crl", "HTTPS://" + host + "/a/b;c=d?x=%2F&y=~#f",
                                "http://[::1]:80/ocsp", "http://ca.example/ca(1).crt?a=b*c,d!'$+"})
        EXPECT_TRUE(plover::isFetchableUrl(u)) << u;
}

TEST(FetchTls, ServersThatAreNotTrustedAreRefused)
{
    struct Case {
        const char* name;
        std::string cert, key;
        std::string host;
        const char* reason;
    };
    // The wrong-host certificate is reached under "localhost". The trusted case shows that both
    // the chain, through the test CA that main adds, and the host name are verified.
    const std::vector<Case> cases = {
        {"chain to an unknown CA", g_pki.untrustedCert, g_pki.untrustedKey, "127.0.0.1", "certificate verify failed"},
        {"certificate for another host", g_pki.wrongHostCert, g_pki.wrongHostKey, "localhost",
         "certificate verify failed"},
        {"trusted", g_pki.serverCert, g_pki.serverKey, "localhost", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        nettest::ServedFolder s;
        ASSERT_TRUE(s.web.start(s.dir.path(), k.cert, k.key));
        CHttpClient c;
        c.setDeadline(std::chrono::seconds(10));
        const auto start = Clock::now();
        c.fetch(("https://" + k.host + ":" + std::to_string(s.web.port()) + "/data?size=5").c_str(), CHttpClient::GET,
                "", "");
        // Refusal must come from the handshake, well inside the 10 s deadline.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        if (!k.reason) {
            EXPECT_EQ(c.status, 200) << body(c);
            EXPECT_EQ(body(c), pattern(5));
            continue;
        }
        // A refused server is a transport failure: a non-zero code that is not an HTTP status,
        // with the TLS reason in the body.
        EXPECT_NE(c.status, 200);
        EXPECT_NE(c.status, 0);
        EXPECT_NE(body(c).find(k.reason), std::string::npos) << body(c);
        // Nothing was asked of a server that was not trusted.
        EXPECT_EQ(s.web.requestCount(), 0);
    }
}

// Refusal must come back in status with an explanatory body, not as an exception.
TEST(FetchTransport, AConnectionRefusedIsAFailureNotAStatus)
{
    CHttpClient c;
    c.fetch(("http://127.0.0.1:" + std::to_string(nettest::freePort()) + "/").c_str(), CHttpClient::GET, "", "");
    EXPECT_EQ(c.status, ECONNREFUSED) << body(c);
    EXPECT_FALSE(body(c).empty());
}

}  // namespace

// InitGoogleTest runs first so it removes its own flags. The private mounts must be in place
// before trustExtraCAs adds the test CA, and both must come before RUN_ALL_TESTS, because
// createHTTPRequest loads the default verify paths for each HTTPS request. scratch lives in main,
// so its files outlive every test.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    nettest::enterPrivateMountsOrSkip();
    nettest::TempFolder scratch;
    if (!nettest::makeTestPki(scratch.path(), g_pki) || !nettest::trustExtraCAs(scratch, {g_pki.caCert})) {
        std::fprintf(stderr, "cannot prepare the test PKI and trust store\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
