// The transfer client against tests/peers/webserver.py over HTTP and HTTPS. The process runs in a
// mount namespace of its own whose /etc/ssl/certs holds the system bundle plus a test CA.
#include "certificates.h"
#include "framework_exceptions.h"
#include "header_map.h"
#include "http_request.h"
#include "https_request_impl.h"
#include "multiplex_stream.h"
#include "test_support.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>
#include <memory>
#include <ostream>

namespace {

nettest::TempFolder* g_scratch;
nettest::TestPki g_pki;

using nettest::pattern;

std::string sha256Hex(const std::string& data)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

// URL-safe base64, for bytes carried in a query.
std::string base64Url(const std::string& data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    for (char& ch : out)
        ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    return out;
}

// A body that remembers how much each read asked for and delivered.
class CountingBody : public MultiplexStream {
public:
    uint32_t read(char* buffer, uint32_t count) override
    {
        const uint32_t n = MultiplexStream::read(buffer, count);
        delivered.push_back(n);
        return n;
    }
    std::vector<uint32_t> delivered;
};

// A body whose announced size is larger than what it holds.
class LyingBody : public MultiplexStream {
public:
    uint64_t size() override { return MultiplexStream::size() + 100; }
};

struct Exchange {
    boost::asio::io_context io;
    boost::shared_ptr<IHTTPRequest> request;

    Exchange(const std::string& url, int method = IHTTPRequest::GET)
    {
        request = createHTTPRequest(io, url, false);
        request->set_method(method);
        request->set_timeout(std::chrono::seconds(20));
    }
    // How long the latest go() took.
    std::chrono::steady_clock::duration took{};

    IHTTPRequest& go()
    {
        const auto start = std::chrono::steady_clock::now();
        request->send();
        request->run();
        request->cancel();
        took = std::chrono::steady_clock::now() - start;
        return *request;
    }
};

class Transfer : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        s_server = s_servers.get(GetParam(), g_pki);
        ASSERT_TRUE(s_server);
    }
    static void TearDownTestSuite() { s_servers.clear(); }
    std::string url(const std::string& target) const
    {
        return std::string(GetParam()) + "://127.0.0.1:" + std::to_string(s_server->port()) + target;
    }
    std::string hostHeader() const { return "127.0.0.1:" + std::to_string(s_server->port()); }
    // The raw bytes of the latest request the server received.
    std::string lastRaw() const { return s_server->rawRequest(s_server->requestCount()); }
    std::string lastInfo() const { return s_server->requestInfo(s_server->requestCount()); }

    static nettest::SchemeServers s_servers;
    static nettest::WebServer* s_server;
};
nettest::SchemeServers Transfer::s_servers;
nettest::WebServer* Transfer::s_server;

TEST_P(Transfer, GetSendsExactHeadSortedByName)
{
    Exchange x(url("/echo?x=1#frag"));
    for (auto [n, v] : std::vector<std::pair<const char*, const char*>>{{"Connection", "keep-alive"},
                                                                         {"Accept", "application/json"},
                                                                         {"Content-Length", "0"},
                                                                         {"Cache-Control", "no-cache"},
                                                                         {"Content-type", "application/octet-stream"},
                                                                         {"VRS-SESSION", "s1"},
                                                                         {"vrs-session", "s2"},
                                                                         {"VRS-SESSION", "s1"}})
        x.request->add_header(n, v);
    IHTTPRequest& r = x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    const std::string expected = "GET /echo?x=1 HTTP/1.1\r\n"
                                 "Accept: application/json\r\n"
                                 "Cache-Control: no-cache\r\n"
                                 "Connection: keep-alive\r\n"
                                 "Content-Length: 0\r\n"
                                 "Content-type: application/octet-stream\r\n"
                                 "Host: " + hostHeader() + "\r\n"
                                 "VRS-SESSION: s1\r\n"
                                 "vrs-session: s2\r\n"
                                 "\r\n";
    EXPECT_EQ(lastRaw(), expected);
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(r.status_text(), std::string(GetParam()) == "http" ? " OK\r" : "");
    EXPECT_EQ(r.response_body(), expected);
    EXPECT_EQ(r.response_headers().find("content-length")->second, std::to_string(expected.size()));
}

TEST_P(Transfer, MultipartPostSendsHeadAndBodyExactly)
{
    nettest::TempFolder files;
    const std::string content = pattern(70000);
    const std::string path = files.write("report.bin", content);
    const std::string boundary = "----b0undary";
    MultiplexStream body;
    const std::string part = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    body.addString(part).addFile(path.c_str()).addString(tail);

    Exchange x(url("/upload"), IHTTPRequest::POST);
    x.request->add_header("Content-Length", std::to_string(body.size()));
    x.request->add_header("Content-type", "multipart/form-data; boundary=" + boundary);
    x.request->set_body_reader(&body);
    IHTTPRequest& r = x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(r.status_code(), 200u);
    const std::string sent = part + content + tail;
    EXPECT_EQ(lastRaw(), "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(sent.size()) +
                             "\r\nContent-type: multipart/form-data; boundary=" + boundary + "\r\nHost: " +
                             hostHeader() + "\r\n\r\n" + sent);
    EXPECT_EQ(r.response_body(), "{\"length\": " + std::to_string(sent.size()) + ", \"sha256\": \"" + sha256Hex(sent) + "\"}");
}

TEST_P(Transfer, BodyGoesOutInChunksOfHalfAMebibyte)
{
    nettest::TempFolder files;
    const std::string content = pattern(1048577);
    CountingBody body;
    body.addFile(files.write("big", content).c_str());
    Exchange x(url("/upload"), IHTTPRequest::POST);
    x.request->add_header("Content-Length", std::to_string(body.size()));
    x.request->set_body_reader(&body);
    IHTTPRequest& r = x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    ASSERT_GE(body.delivered.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(body.delivered.begin(), body.delivered.begin() + 3),
              (std::vector<uint32_t>{524288, 524288, 1}));
    for (size_t i = 3; i < body.delivered.size(); ++i)
        EXPECT_EQ(body.delivered[i], 0u);
    EXPECT_NE(lastInfo().find("\"body_sha256\": \"" + sha256Hex(content) + "\""), std::string::npos);
}

TEST_P(Transfer, EmptyBodiesSendTheHeadAlone)
{
    MultiplexStream empty;
    Exchange a(url("/upload"), IHTTPRequest::POST);
    a.request->set_body_reader(&empty);
    ASSERT_EQ(a.go().error_code(), 0);
    EXPECT_EQ(lastRaw(), "POST /upload HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");

    Exchange b(url("/upload"), IHTTPRequest::PUT);
    b.request->response_body() = "inline body";
    b.request->add_header("Content-Length", "11");
    ASSERT_EQ(b.go().error_code(), 0);
    EXPECT_EQ(lastRaw(), "PUT /upload HTTP/1.1\r\nContent-Length: 11\r\nHost: " + hostHeader() + "\r\n\r\ninline body");
}

TEST_P(Transfer, BodyShorterThanAnnouncedEndsAtItsEnd)
{
    LyingBody body;
    body.addString("12345");
    Exchange x(url("/upload"), IHTTPRequest::POST);
    x.request->add_header("Content-Length", "5");
    x.request->set_body_reader(&body);
    IHTTPRequest& r = x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(r.status_code(), 200u);
}

TEST_P(Transfer, RepliesAreDecodedWhole)
{
    struct Case {
        const char* target;
        size_t size;
        bool stillOpen;
    };
    const Case cases[] = {
        {"/data?size=0", 0, true},
        {"/data?size=1", 1, true},
        {"/data?size=3000001", 3000001, true},
        {"/fault/chunked?size=100000&chunk=777", 100000, true},
        {"/fault/chunked?size=1048576&chunk=65536", 1048576, true},
        {"/fault/chunked?size=0", 0, true},
        {"/fault/close?size=50000", 50000, false},
        {"/fault/close?size=0", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Exchange x(url(c.target));
        IHTTPRequest& r = x.go();
        ASSERT_EQ(r.error_code(), 0) << r.error_text();
        EXPECT_EQ(r.status_code(), 200u);
        EXPECT_TRUE(r.response_body() == pattern(c.size)) << "body of " << r.response_body().size() << " bytes";
        EXPECT_EQ(r.is_open(), c.stillOpen);
    }
}

TEST_P(Transfer, DownloadGoesToTheWriterAndErrorPagesStayReadable)
{
    nettest::TempFolder files;
    const std::string path = files.path() + "/download";
    FileWriteStream file;
    file.open(path);
    Exchange ok(url("/fault/chunked?size=2000000&chunk=300000"));
    ok.request->set_response_writer(&file);
    uint64_t lastSeen = 0;
    ok.request->set_callback2([&](uint64_t& received, uint64_t&, bool&) { lastSeen = received; });
    IHTTPRequest& r = ok.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(r.response_length(), 2000000u);  // the writer is open: the bytes it took
    file.close();
    EXPECT_TRUE(nettest::readFile(path) == pattern(2000000));
    EXPECT_EQ(r.response_body(), "");
    EXPECT_EQ(lastSeen, 2000000u);

    file.open(path);
    Exchange missing(url("/files/none"));
    missing.request->set_response_writer(&file);
    IHTTPRequest& m = missing.go();
    file.close();
    EXPECT_EQ(m.status_code(), 404u);
    EXPECT_EQ(m.response_body(), "not found");
    EXPECT_EQ(m.response_length(), 9u);  // the writer is closed: the body string's length
    EXPECT_EQ(nettest::readFile(path), "");
    m.reset_response();
    EXPECT_EQ(m.status_code(), 0u);
    EXPECT_EQ(m.response_body(), "");
    EXPECT_EQ(m.response_length(), 0u);
}

TEST_P(Transfer, ProgressCallbackCanStopADownload)
{
    nettest::TempFolder files;
    FileWriteStream file;
    file.open(files.path() + "/partial");
    Exchange x(url("/data?size=20000000"));
    x.request->set_response_writer(&file);
    x.request->set_callback2([](uint64_t&, uint64_t& expected, bool& go) {
        EXPECT_EQ(expected, 20000000u);
        go = false;
    });
    IHTTPRequest& r = x.go();
    EXPECT_EQ(r.error_code(), 0);
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_FALSE(r.is_open());

    // The cleared flag holds until it is set again; then the same request runs to the end.
    file.close();
    const std::string whole = files.path() + "/whole";
    file.open(whole);
    x.request->set_callback2([](uint64_t&, uint64_t&, bool&) {});
    x.request->set_flag();
    IHTTPRequest& again = x.go();
    EXPECT_EQ(again.error_code(), 0) << again.error_text();
    EXPECT_EQ(again.response_length(), 20000000u);
    file.close();
    EXPECT_EQ(nettest::readFile(whole).size(), 20000000u);
}

TEST_P(Transfer, UploadProgressIsReportedByThePlainVariantAndCanStopIt)
{
    MultiplexStream body;
    body.addString(pattern(1200000));
    std::vector<uint64_t> seen;
    Exchange x(url("/upload"), IHTTPRequest::POST);
    x.request->add_header("Content-Length", std::to_string(body.size()));
    x.request->set_body_reader(&body);
    x.request->set_callback([&](uint64_t& taken, uint64_t& total, bool&) {
        EXPECT_EQ(total, 1200000u);
        seen.push_back(taken);
    });
    ASSERT_EQ(x.go().error_code(), 0);
    if (std::string(GetParam()) == "http")
        EXPECT_EQ(seen, (std::vector<uint64_t>{524288, 1048576, 1200000}));
    else
        EXPECT_TRUE(seen.empty());

    body.rewind();
    Exchange stop(url("/upload"), IHTTPRequest::POST);
    stop.request->add_header("Content-Length", std::to_string(body.size()));
    stop.request->set_body_reader(&body);
    stop.request->set_callback([](uint64_t&, uint64_t&, bool& go) { go = false; });
    IHTTPRequest& r = stop.go();
    if (std::string(GetParam()) == "http") {
        EXPECT_EQ(r.error_code(), 0);
        EXPECT_EQ(r.status_code(), 200u);
        EXPECT_EQ(r.status_text(), "OK");
        EXPECT_FALSE(r.is_open());
    }
}

// Files handed to the kernel (plain HTTP; HTTPS reads them as ever): memory pieces around and
// between them, an empty file, a file larger than a piece; sent again after a rewind, as an
// answer to a challenge is; and stopped from the progress callback.
TEST_P(Transfer, FilePiecesSentByTheKernelArriveExactly)
{
    nettest::TempFolder files;
    const std::string big = pattern(1048577);
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
    MultiplexStream body;
    body.addString(part)
        .addFile(files.write("big", big).c_str())
        .addString("")
        .addFile(files.write("empty", "").c_str())
        .addString("|mid|")
        .addFile(files.write("small", "small file").c_str())
        .addString("\r\n--b--\r\n");
    const std::string sent = part + big + "|mid|small file\r\n--b--\r\n";
    ASSERT_EQ(body.size(), sent.size());

    for (int pass = 0; pass < 2; ++pass) {
        body.rewind();
        std::vector<uint64_t> seen;
        Exchange x(url("/upload"), IHTTPRequest::POST);
        x.request->add_header("Content-Length", std::to_string(body.size()));
        x.request->set_body_reader(&body);
        x.request->set_file_sending(true);
        x.request->set_callback([&](uint64_t& taken, uint64_t&, bool&) { seen.push_back(taken); });
        IHTTPRequest& r = x.go();
        ASSERT_EQ(r.error_code(), 0) << r.error_text();
        EXPECT_EQ(r.status_code(), 200u);
        EXPECT_EQ(lastRaw(), "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(sent.size()) +
                                 "\r\nHost: " + hostHeader() + "\r\n\r\n" + sent)
            << "pass " << pass;
        if (std::string(GetParam()) == "http") {
            // Each report says how much has gone, never more than a piece further than the last.
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), sent.size());
            for (size_t i = 0; i < seen.size(); ++i)
                EXPECT_LE(seen[i] - (i ? seen[i - 1] : 0), 524288u) << i;
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        }
    }

    body.rewind();
    Exchange stop(url("/upload"), IHTTPRequest::POST);
    stop.request->add_header("Content-Length", std::to_string(body.size()));
    stop.request->set_body_reader(&body);
    stop.request->set_file_sending(true);
    int reports = 0;
    stop.request->set_callback([&](uint64_t&, uint64_t&, bool& go) {
        ++reports;
        go = false;
    });
    IHTTPRequest& r = stop.go();
    if (std::string(GetParam()) == "http") {
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(r.error_code(), 0);
        EXPECT_EQ(r.status_code(), 200u);
        EXPECT_FALSE(r.is_open());
    }
}

TEST_P(Transfer, BrokenRepliesAreErrorsNeverSuccess)
{
    const char* cases[] = {
        "/fault/short?announce=100000&size=4000",
        "/fault/short?announce=10&size=0",
        "/fault/reset?when=head",
        "/fault/reset?when=body&size=200000",
    };
    for (const char* target : cases) {
        SCOPED_TRACE(target);
        Exchange x(url(target));
        IHTTPRequest& r = x.go();
        EXPECT_NE(r.error_code(), 0);
        EXPECT_FALSE(r.error_text().empty());
        EXPECT_FALSE(r.is_open());
    }
    Exchange shortBody(url("/fault/short?announce=100000&size=4000"));
    EXPECT_EQ(shortBody.go().error_text(), "End of file");
}

TEST_P(Transfer, LengthsBeyondFourGibibytesAreKeptWhole)
{
    nettest::TempFolder files;
    FileWriteStream file;
    file.open(files.path() + "/huge");
    Exchange x(url("/fault/short?announce=5000000000&size=10"));
    x.request->set_response_writer(&file);
    IHTTPRequest& r = x.go();
    EXPECT_EQ(r.expected_length(), 5000000000u);
    EXPECT_NE(r.error_code(), 0) << "ten bytes of five billion is no complete download";
}

TEST_P(Transfer, SilentServerTimesOut)
{
    for (const char* target : {"/fault/slow?delay=5", "/fault/stall?size=100000&delay=5"}) {
        SCOPED_TRACE(target);
        Exchange x(url(target));
        x.request->set_timeout(std::chrono::milliseconds(700));
        IHTTPRequest& r = x.go();
        const auto took = x.took;
        EXPECT_EQ(r.error_code(), 110) << r.error_text();
        EXPECT_NE(r.error_text().find("timed out"), std::string::npos) << r.error_text();
        EXPECT_LT(took, std::chrono::seconds(3));
    }
}

TEST(Requests, ReadStreamMovesTheWholeBufferBehindWhatTheStringHolds)
{
    // More than two of the blocks the buffer is read in, so that whole and short blocks both count.
    const std::string bytes = pattern(2 * 0x80000 + 5);
    boost::asio::streambuf buffer;
    std::ostream(&buffer) << bytes;
    std::string out = "head:";
    IHTTPRequest::read_stream(buffer, out);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(out == "head:" + bytes) << out.size();
    IHTTPRequest::read_stream(buffer, out);  // an empty buffer adds nothing
    EXPECT_EQ(out.size(), bytes.size() + 5);
}

// A server that takes the connection and then never reads: the upload fills the socket and must
// end after one timeout, whether the file goes through the request buffer or straight from the
// kernel.
TEST(Requests, UploadToAServerThatStopsReadingTimesOut)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    nettest::TempFolder files;
    // Far more than the two sockets' buffers hold.
    const std::string path = files.write("big", std::string(48 << 20, 'u'));
    for (const bool kernel : {false, true}) {
        SCOPED_TRACE(kernel ? "sendfile" : "read and write");
        MultiplexStream body;
        body.addString("head|").addFile(path.c_str());
        boost::asio::io_context io;
        auto request = createHTTPRequest(io, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/upload", false);
        request->set_method(IHTTPRequest::POST);
        request->set_timeout(std::chrono::milliseconds(700));
        request->add_header("Content-Length", std::to_string(body.size()));
        request->set_body_reader(&body);
        request->set_file_sending(kernel);
        const auto start = std::chrono::steady_clock::now();
        request->send();
        request->run();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(request->error_code(), ETIMEDOUT) << request->error_text();
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_FALSE(request->is_open());
    }
    ::close(listener);
}

// A server for one upload that reads the request's head, lets the test change the body's file,
// and only then reads the body: up to its announced length (then answers 200), or until the
// client gives up. Plain TCP, or TLS with the test PKI's server certificate.
class HoldingServer {
public:
    HoldingServer(bool tls, std::function<void()> change) : m_tls(tls), m_change(std::move(change))
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~HoldingServer()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    unsigned short port() const { return m_listener.port; }
    // Once the exchange is over: how many body bytes came, and their SHA-256 (the body itself is
    // not kept: tens of mebibytes left in a thread's heap would count in later tests' peaks).
    uint64_t received()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }
    std::string bodySha256()
    {
        received();
        return m_sha256;
    }

private:
    void serve()
    {
        const int fd = ::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        timeval wait{8, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        SSL_CTX* ctx = nullptr;
        SSL* ssl = nullptr;
        if (m_tls) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx, g_pki.serverCert.c_str());
            SSL_CTX_use_PrivateKey_file(ctx, g_pki.serverKey.c_str(), SSL_FILETYPE_PEM);
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
        }
        const auto take = [&](char* buf, size_t n) -> long {
            return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
        };
        std::string in;
        std::vector<char> buf(1 << 20);
        size_t end = std::string::npos;
        if (!ssl || SSL_accept(ssl) == 1) {
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                const long n = take(buf.data(), buf.size());
                if (n <= 0)
                    break;
                in.append(buf.data(), static_cast<size_t>(n));
            }
        }
        if (end != std::string::npos) {
            const size_t at = in.find("Content-Length: ");
            const uint64_t length = at == std::string::npos ? 0 : std::strtoull(in.c_str() + at + 16, nullptr, 10);
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            EVP_DigestUpdate(md, in.data() + end + 4, in.size() - end - 4);
            m_received = in.size() - end - 4;
            m_change();
            while (m_received < length) {
                const long n = take(buf.data(), std::min<uint64_t>(buf.size(), length - m_received));
                if (n <= 0)
                    break;
                EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
                m_received += static_cast<uint64_t>(n);
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digestLength = 0;
            EVP_DigestFinal_ex(md, digest, &digestLength);
            EVP_MD_CTX_free(md);
            char hex[3];
            for (unsigned int i = 0; i < digestLength; ++i) {
                std::snprintf(hex, sizeof hex, "%02x", digest[i]);
                m_sha256 += hex;
            }
            if (m_received == length) {
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                if (ssl)
                    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                else
                    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        }
        ::close(fd);
    }

    nettest::Listener m_listener;
    bool m_tls;
    std::function<void()> m_change;
    uint64_t m_received = 0;
    std::string m_sha256;
    std::thread m_thread;
};

// A file that changes while it is uploaded (after the head went out, long before the kernel or
// the reads have sent it all). The body is exactly what was announced: a file that grew is sent
// up to its announced length and the exchange succeeds; one that was cut fails at once, naming
// the file, instead of leaving the server waiting for the missing bytes.
TEST(Requests, UploadOfAFileThatChangesWhileItIsSent)
{
    nettest::TempFolder files;
    const size_t size = 64 << 20;
    const std::string original = pattern(size);
    struct Way {
        const char* name;
        bool tls;
        bool kernel;
    };
    for (const Way way : {Way{"sendfile", false, true}, Way{"read and write", false, false}, Way{"tls", true, false}}) {
        for (const bool grows : {true, false}) {
            SCOPED_TRACE(std::string(way.name) + (grows ? ", file grows" : ", file cut to a quarter"));
            const std::string path = files.write("up.bin", original);
            HoldingServer server(way.tls, [&path, grows, size]() {
                if (grows)
                    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'G');
                else
                    EXPECT_EQ(::truncate(path.c_str(), size / 4), 0);
            });
            MultiplexStream body;
            body.addString("<head>").addFile(path.c_str()).addString("<tail>");
            boost::asio::io_context io;
            auto request = createHTTPRequest(io, std::string(way.tls ? "https" : "http") + "://127.0.0.1:" +
                                                     std::to_string(server.port()) + "/upload",
                                             false);
            request->set_method(IHTTPRequest::POST);
            request->set_timeout(std::chrono::seconds(5));
            request->add_header("Content-Length", std::to_string(body.size()));
            request->set_body_reader(&body);
            request->set_file_sending(way.kernel);
            const auto start = std::chrono::steady_clock::now();
            request->send();
            request->run();
            const auto took = std::chrono::steady_clock::now() - start;
            if (grows) {
                ASSERT_EQ(request->error_code(), 0) << request->error_text();
                EXPECT_EQ(request->status_code(), 200u);
                EXPECT_EQ(request->response_body(), "ok");
                EXPECT_EQ(server.received(), body.size());
                EXPECT_EQ(server.bodySha256(), sha256Hex("<head>" + original + "<tail>"));
            } else {
                EXPECT_EQ(request->error_code(), EIO);
                EXPECT_EQ(request->error_text(), "The file changed while it was sent: " + path);
                EXPECT_LT(took, std::chrono::seconds(3)) << "no wait for a timeout";
                EXPECT_FALSE(request->is_open());
                const uint64_t got = server.received();
                EXPECT_LE(got, 6 + size / 4) << "nothing but the head and what the file still held";
                EXPECT_EQ(server.bodySha256(), sha256Hex(("<head>" + original).substr(0, got)));
            }
        }
    }
}

// A server that hangs up in the middle of a body that the kernel sends: the upload fails with an
// error and the process lives on (sendfile raises SIGPIPE where it is not ignored). Run in a
// process of its own, where no earlier request has had SIGPIPE ignored already.
TEST(RequestsDeathTest, ServerThatHangsUpDuringAFileUploadIsAnError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            nettest::TempFolder files;
            const std::string path = files.write("big", std::string(32 << 20, 'u'));
            nettest::Listener listener;
            std::thread server([&listener]() {
                const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                char buf[65536];
                (void)::recv(fd, buf, sizeof buf, 0);
                ::close(fd);
            });
            MultiplexStream body;
            body.addFile(path.c_str());
            boost::asio::io_context io;
            auto request =
                createHTTPRequest(io, "http://127.0.0.1:" + std::to_string(listener.port) + "/upload", false);
            request->set_method(IHTTPRequest::POST);
            request->set_timeout(std::chrono::seconds(5));
            request->add_header("Content-Length", std::to_string(body.size()));
            request->set_body_reader(&body);
            request->set_file_sending(true);
            request->send();
            request->run();
            server.join();
            std::fprintf(stderr, "error %d: %s\n", request->error_code(), request->error_text().c_str());
            std::exit(request->error_code() == EPIPE || request->error_code() == ECONNRESET ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "error (32: Broken pipe|104: Connection reset by peer)");
}

// A name server that never answers: a UDP socket on a loopback address of its own, port 53,
// that nobody reads, named by the only line of a resolv.conf bound over the system's (this
// process runs in a mount namespace of its own). The resolver's own wait is far longer than the
// request's timeout.
class SilentNameServer {
public:
    SilentNameServer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        for (int attempt = 0; attempt < 50 && !m_bound; ++attempt) {
            const uint32_t host = 0x7f000000u | ((static_cast<uint32_t>(::getpid()) * 7919u + attempt * 104729u) & 0xfffffeu) | 1u;
            a.sin_addr.s_addr = htonl(host);
            m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        const std::string conf = m_dir.write("resolv.conf", std::string("nameserver ") + text +
                                                                  "\noptions timeout:30 attempts:3\n");
        m_mounted = m_bound && ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    ~SilentNameServer()
    {
        if (m_mounted)
            ::umount2("/etc/resolv.conf", MNT_DETACH);
        ::close(m_fd);
    }
    bool ready() const { return m_mounted; }

private:
    nettest::TempFolder m_dir;
    int m_fd = -1;
    bool m_bound = false;
    bool m_mounted = false;
};

TEST_P(Transfer, NameLookupThatNeverAnswersTimesOut)
{
    SilentNameServer dns;
    ASSERT_TRUE(dns.ready());
    Exchange x(std::string(GetParam()) + "://never-answers.example:" + std::to_string(s_server->port()) + "/data?size=10");
    x.request->set_timeout(std::chrono::seconds(1));
    IHTTPRequest& r = x.go();
    const auto took = x.took;
    EXPECT_EQ(r.error_code(), ETIMEDOUT) << r.error_text();
    EXPECT_EQ(r.error_text(), "Name lookup of never-answers.example timed out");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(r.is_open());
    EXPECT_EQ(r.status_code(), 0u);

    // The abandoned lookup holds nothing up: the next exchange (an address, no name server) runs.
    Exchange next(url("/data?size=10"));
    EXPECT_EQ(next.go().error_code(), 0) << next.request->error_text();
    EXPECT_EQ(next.request->response_body(), pattern(10));
}

// The process's peak resident size since the last call, in MiB.
long peakMiBSinceLast()
{
    long kib = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
                break;
        std::fclose(f);
    }
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);  // resets the peak
        std::fclose(f);
    }
    return kib / 1024;
}

TEST_P(Transfer, HeadsAreCutOffAtTheirCap)
{
    peakMiBSinceLast();
    // A status line or a header block that never ends: a quarter of a gibibyte at full speed.
    for (const char* where : {"status", "headers"}) {
        SCOPED_TRACE(where);
        Exchange x(url(std::string("/fault/endlesshead?where=") + where + "&size=268435456"));
        IHTTPRequest& r = x.go();
        EXPECT_EQ(r.error_code(), EMSGSIZE) << r.error_text();
        EXPECT_EQ(r.error_text(), "Response header too large (more than 64 KiB)");
        EXPECT_LT(x.took, std::chrono::seconds(5));
        EXPECT_FALSE(r.is_open());
    }
    EXPECT_LT(peakMiBSinceLast(), 100);
    // Interim answers without end: the final answer is due within one timeout of the request,
    // and its absence is said as such (never as a failure of the closed socket).
    for (int i = 0; i < 3; ++i) {
        Exchange x(url("/fault/endlesshead?where=interim&size=268435456"));
        x.request->set_timeout(std::chrono::milliseconds(500));
        IHTTPRequest& r = x.go();
        EXPECT_EQ(r.error_code(), ETIMEDOUT) << r.error_text();
        EXPECT_LT(x.took, std::chrono::seconds(5));
    }
    // A large head within the cap is still a response.
    Exchange x(url("/fault/drip?where=head&size=60000&piece=100000&every=0"));
    IHTTPRequest& r = x.go();
    EXPECT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(r.response_headers().find("X-Slow")->second.size(), 60000u);
}

TEST_P(Transfer, BodiesKeptInMemoryStopAtTheirCap)
{
    const uint64_t cap = IHTTPRequest::kMaxBodyInMemory;
    Exchange over(url("/fault/flood?size=" + std::to_string(cap + 1)));
    EXPECT_EQ(over.go().error_code(), EFBIG) << over.request->error_text();
    EXPECT_EQ(over.request->error_text(), "Response body too large (more than 64 MiB)");
    EXPECT_FALSE(over.request->is_open());

    Exchange fits(url("/fault/flood?size=" + std::to_string(cap)));
    EXPECT_EQ(fits.go().error_code(), 0) << fits.request->error_text();
    EXPECT_EQ(fits.request->response_body().size(), cap);

    // A body that goes to a file has no such cap.
    nettest::TempFolder files;
    FileWriteStream file;
    file.open(files.path() + "/big");
    Exchange toFile(url("/fault/flood?size=" + std::to_string(cap + 4096)));
    toFile.request->set_response_writer(&file);
    EXPECT_EQ(toFile.go().error_code(), 0) << toFile.request->error_text();
    file.close();
    struct stat st {};
    ASSERT_EQ(::stat((files.path() + "/big").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), cap + 4096);
}

TEST_P(Transfer, SlowServersMeetTheDeadlines)
{
    // With a timeout of one second: the head is due within a second of the request, and a body
    // must bring about a kibibyte in every second.
    const struct {
        const char* target;
        size_t body;  // 0: the exchange must time out
    } cases[] = {
        {"/fault/drip?where=head&size=100&every=0.05", 0},
        {"/fault/drip?framing=length&size=100&every=0.1", 0},
        {"/fault/drip?framing=chunked&size=100&every=0.1", 0},
        {"/fault/drip?framing=close&size=100&every=0.1", 0},
        // Steady progress is no fault, however long the body takes.
        {"/fault/drip?framing=length&size=49152&piece=2048&every=0.08", 49152},
        {"/fault/drip?framing=chunked&size=49152&piece=2048&every=0.08", 49152},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Exchange x(url(c.target));
        x.request->set_timeout(std::chrono::seconds(1));
        IHTTPRequest& r = x.go();
        const auto took = x.took;
        if (c.body) {
            EXPECT_EQ(r.error_code(), 0) << r.error_text();
            EXPECT_EQ(r.response_body().size(), c.body);
            EXPECT_TRUE(r.response_body() == pattern(c.body));
            EXPECT_GT(took, std::chrono::milliseconds(1500));
        } else {
            EXPECT_EQ(r.error_code(), ETIMEDOUT) << r.error_text();
            EXPECT_LT(took, std::chrono::seconds(3));
        }
    }
}

// Chunk framing that never ends brings no body: the trailer section is capped like a head,
// extensions may not outgrow the body, and only body bytes keep a slow answer alive.
TEST_P(Transfer, EndlessChunkFramingIsCutOff)
{
    const struct {
        const char* target;
        int error;
        const char* text;
    } cases[] = {
        {"/fault/endlesschunks?where=trailer&size=268435456", EMSGSIZE,
         "Response trailer section too large (more than 64 KiB)"},
        {"/fault/endlesschunks?where=extensions&size=268435456", EMSGSIZE,
         "Response chunk extensions too large (more than 64 KiB beyond the body)"},
        // About two kibibytes a second of framing, against a kibibyte of body a second due.
        {"/fault/endlesschunks?where=trailer&size=40000&every=0.05", ETIMEDOUT, nullptr},
        {"/fault/endlesschunks?where=extensions&size=40000&every=0.05", ETIMEDOUT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Exchange x(url(c.target));
        x.request->set_timeout(std::chrono::seconds(1));
        IHTTPRequest& r = x.go();
        EXPECT_EQ(r.error_code(), c.error) << r.error_text();
        if (c.text) {
            EXPECT_EQ(r.error_text(), c.text);
        }
        EXPECT_LT(x.took, std::chrono::seconds(5));
        EXPECT_FALSE(r.is_open());
    }
}

TEST_P(Transfer, RefusedConnectionIsAnError)
{
    Exchange x(std::string(GetParam()) + "://127.0.0.1:" + std::to_string(nettest::freePort()) + "/");
    IHTTPRequest& r = x.go();
    EXPECT_EQ(r.error_code(), 111) << r.error_text();
}

TEST_P(Transfer, KeptAliveConnectionIsReused)
{
    Exchange x(url("/data?size=100"));
    ASSERT_EQ(x.go().error_code(), 0);
    const int first = s_server->requestCount();
    x.request->response_body().clear();
    ASSERT_EQ(x.go().error_code(), 0) << x.request->error_text();
    EXPECT_EQ(x.request->response_body(), pattern(100));
    const std::string a = s_server->requestInfo(first), b = s_server->requestInfo(first + 1);
    const auto conn = [](const std::string& info) { return info.substr(info.find("\"conn\":"), 12); };
    EXPECT_EQ(conn(a), conn(b)) << a << "\n" << b;
    if (auto* tls = dynamic_cast<HTTPSRequestImpl*>(x.request.get())) {
        EXPECT_EQ(tls->handshakes(), 1u);
    }

    // After a reply that ends the connection, the next send connects again.
    Exchange y(url("/fault/close?size=10"));
    ASSERT_EQ(y.go().error_code(), 0);
    y.request->response_body().clear();
    ASSERT_EQ(y.go().error_code(), 0) << y.request->error_text();
    EXPECT_EQ(y.request->response_body(), pattern(10));
}

TEST_P(Transfer, ChallengedPostIsSentAgainWithItsWholeBody)
{
    MultiplexStream body;
    body.addString(pattern(600000));
    Exchange x(url("/auth/basic"), IHTTPRequest::POST);
    x.request->add_header("Content-Length", std::to_string(body.size()));
    x.request->set_body_reader(&body);
    IHTTPRequest& r = x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(r.status_code(), 401u);
    EXPECT_EQ(r.response_body(), "denied");
    EXPECT_EQ(r.response_headers().find("www-authenticate")->second, "Basic realm=\"test\"");
    const int first = s_server->requestCount();

    // What the transfer client does to answer a challenge on the same request object.
    r.remove_header("Authorization");
    r.add_header("Authorization", "Basic dXNlcjpwYXNzd29yZA==");
    r.response_body().clear();
    body.rewind();
    x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(r.status_code(), 200u);
    EXPECT_EQ(r.response_body(), "{\"auth\":\"ok\"}");
    ASSERT_EQ(s_server->requestCount(), first + 1);
    const std::string info = lastInfo();
    EXPECT_NE(info.find("\"body_length\": 600000"), std::string::npos) << info;
    EXPECT_NE(info.find(sha256Hex(pattern(600000))), std::string::npos);
}

TEST_P(Transfer, ByteOrderMarkIsStrippedOnlyAtTheStartOfText)
{
    struct Case {
        const char* target;
        std::string body;
    };
    const Case cases[] = {
        {"/fault/bom?where=start&type=text/plain", "text"},
        {"/fault/bom?where=start&type=application/json", "text"},
        {"/fault/bom?where=middle&type=text/plain", "ab\xEF\xBB\xBF" "cd"},
        {"/fault/bom?where=middle&type=application/octet-stream", "ab\xEF\xBB\xBF" "cd"},
        {"/fault/bom?where=start&type=application/octet-stream", "\xEF\xBB\xBFtext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Exchange x(url(c.target));
        EXPECT_EQ(x.go().response_body(), c.body);
    }
}

TEST_P(Transfer, StatusLineThatIsNotHttpThrowsAndTheRequestCanBeSentAgain)
{
    Exchange x(url("/fault/badstatus"));
    x.request->send();
    try {
        x.request->run();
        FAIL() << "an invalid status line must throw";
    } catch (const fileext_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid response");
        EXPECT_EQ(e.code(), 0);
    }
    x.request->cancel();
    // Sent again, the same target fails the same way, never with a stale reply.
    x.request->send();
    EXPECT_THROW(x.request->run(), fileext_exception);
    x.request->cancel();
    EXPECT_EQ(x.request->status_code(), 200u) << "the status parsed before the failure stays";
}

TEST_P(Transfer, ReplyWithoutHeadersOrBody)
{
    Exchange x(url("/fault/noheaders"));
    IHTTPRequest& r = x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(r.status_code(), 204u);
    EXPECT_TRUE(r.response_headers().empty());
    EXPECT_EQ(r.response_body(), "");
}

TEST_P(Transfer, HostHeaderCarriesOnlyANonDefaultPort)
{
    Exchange x(url("/"));
    x.go();
    EXPECT_EQ(lastRaw(), "GET / HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");
    EXPECT_EQ(x.request->status_code(), 404u);
    EXPECT_EQ(x.request->host(), "127.0.0.1");
}

TEST_P(Transfer, HeadReadsNoBodyEvenWhenALengthIsAnnounced)
{
    Exchange x(url("/data?size=5000"), IHTTPRequest::HEAD);
    IHTTPRequest& r = x.go();
    ASSERT_EQ(r.error_code(), 0) << r.error_text();
    EXPECT_EQ(lastRaw(), "HEAD /data?size=5000 HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");
    EXPECT_EQ(r.response_headers().find("Content-Length")->second, "5000");
}

// Answers scripted byte for byte: what the client makes of each. A length or a coding it cannot
// be sure of fails the exchange (never an empty or cut body taken as complete); interim answers
// are skipped.
TEST_P(Transfer, AnswersAreReadStrictly)
{
    struct Case {
        const char* name;
        std::string answer;
        unsigned status;      // 0: the exchange fails with the error text below
        std::string outcome;  // the body, or the error text
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string badLength = "Invalid Content-Length in the response: ";
    const std::string badCoding = "Unsupported Transfer-Encoding in the response: ";
    const Case cases[] = {
        {"length not a number", ok + "Content-Length: abc\r\n\r\nhello", 0, badLength + "\"abc\""},
        {"length empty", ok + "Content-Length:\r\n\r\nhello", 0, badLength + "\"\""},
        {"length with a sign", ok + "Content-Length: +5\r\n\r\nhello", 0, badLength + "\"+5\""},
        {"length too long", ok + "Content-Length: 99999999999999999999\r\n\r\nhello", 0,
         badLength + "\"99999999999999999999\""},
        {"two lengths", ok + "Content-Length: 4\r\nContent-Length: 8\r\n\r\nhello", 0, badLength + "\"4, 8\""},
        {"a list of two lengths", ok + "Content-Length: 4, 8\r\n\r\nhello", 0, badLength + "\"4, 8\""},
        {"one length said three times", ok + "Content-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello", 200, "hello"},
        {"gzip", ok + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 0, badCoding + "\"gzip\""},
        {"gzip then chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
         badCoding + "\"gzip, chunked\""},
        {"chunked inside a word", ok + "Transfer-Encoding: xchunkedx\r\nContent-Length: 5\r\n\r\nhello", 0,
         badCoding + "\"xchunkedx\""},
        {"chunked in capitals", ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 5\r\n\r\nhello", 200, "hello"},
        {"two interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
             "Content-Length: 5\r\n\r\nhello",
         200, "hello"},
        {"a partial answer", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello", 206, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(url("/fault/raw?b64=" + base64Url(c.answer)));
        IHTTPRequest& r = x.go();
        if (c.status == 0) {
            EXPECT_EQ(r.error_code(), EPROTO);
            EXPECT_EQ(r.error_text(), c.outcome);
            EXPECT_EQ(r.response_body(), "") << "nothing of a body that cannot be read right";
            EXPECT_FALSE(r.is_open());
            continue;
        }
        ASSERT_EQ(r.error_code(), 0) << r.error_text();
        EXPECT_EQ(r.status_code(), c.status);
        EXPECT_EQ(r.response_body(), c.outcome);
        EXPECT_EQ(r.response_headers().count("Link"), 0u) << "the final answer's headers only";
    }
}

// Values that reach the wire with a line break or a NUL would add lines of their own choosing:
// refused before anything is sent. A port beyond 65535 no longer wraps to a real one.
TEST_P(Transfer, PageValuesCannotSplitTheRequest)
{
    const int before = s_server->requestCount();
    for (const std::string& value : {std::string("s\r\nX-Injected: 1"), std::string("s\nX-Injected: 1"),
                                    std::string("s\rX"), std::string("s\0X", 3)}) {
        Exchange x(url("/echo"));
        x.request->add_header("VRS-SESSION", value);
        try {
            x.go();
            ADD_FAILURE() << "a header value with a line break must be refused";
        } catch (const fileext_exception& e) {
            EXPECT_STREQ(e.what(), "The request header VRS-SESSION holds a line break or a NUL character");
        }
    }
    const std::string port = std::to_string(s_server->port());
    const std::string wrapped = std::to_string(s_server->port() + 65536);
    for (const std::string& target :
         {url("/echo?a\r\nX-Injected: 1"), url("/echo?a\nb"), url("/echo#a\rb"), url(std::string("/echo?a\0b", 9)),
          std::string(GetParam()) + "://127.0.0.1\r\nX-Injected: 1:" + port + "/",
          std::string(GetParam()) + "://127.0.0.1:" + wrapped + "/echo"}) {
        SCOPED_TRACE(target);
        boost::asio::io_context io;
        try {
            createHTTPRequest(io, target, false);
            ADD_FAILURE() << "the URL must be refused";
        } catch (const boost::system::system_error& e) {
            EXPECT_STREQ(e.what(), "Invalid URL: Invalid argument");
        }
    }
    EXPECT_EQ(s_server->requestCount(), before) << "nothing reached the server";

    // A value without them arrives as it was given.
    Exchange x(url("/echo?a=1"));
    x.request->add_header("VRS-SESSION", "s-1");
    ASSERT_EQ(x.go().error_code(), 0);
    EXPECT_EQ(lastRaw(), "GET /echo?a=1 HTTP/1.1\r\nHost: " + hostHeader() + "\r\nVRS-SESSION: s-1\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Scheme, Transfer, ::testing::Values("http", "https"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST(Requests, FactoryPicksTheVariantByScheme)
{
    boost::asio::io_context io;
    for (const char* u : {"http://h/", "ftp://h/", "HTTP://h/"})
        EXPECT_EQ(dynamic_cast<HTTPSRequestImpl*>(createHTTPRequest(io, u, false).get()), nullptr) << u;
    for (const char* u : {"https://h/", "HTTPS://h/", "wss://h/"})
        EXPECT_NE(dynamic_cast<HTTPSRequestImpl*>(createHTTPRequest(io, u, false).get()), nullptr) << u;
    EXPECT_THROW(createHTTPRequest(io, "no url", false), boost::system::system_error);

    auto r = createHTTPRequest(io, "https://Srv:8443/a/b?q=1#f", false);
    EXPECT_EQ(r->host(), "Srv");
    EXPECT_EQ(r->scheme(), "https");
    EXPECT_EQ(r->url_text(), "https://Srv:8443/a/b?q=1#f");
}

TEST(Requests, HeaderRules)
{
    boost::asio::io_context io;
    auto r = createHTTPRequest(io, "http://h/", false);
    r->add_header("Accept", "a");
    r->add_header("Accept", "a");
    r->add_header("ACCEPT", "b");
    r->add_header_w(L"X-Name", L"\u0416");
    r->add_header("Other", "o");
    std::vector<std::pair<std::string, std::string>> all(r->request_headers().begin(), r->request_headers().end());
    EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{
                       {"Accept", "a"}, {"ACCEPT", "b"}, {"Other", "o"}, {"X-Name", "\xD0\x96"}}));
    EXPECT_EQ(r->header_values("accept"), (std::vector<std::string>{"a", "b"}));
    r->remove_header("accept");
    EXPECT_EQ(r->request_headers().size(), 2u);
    HeaderMap replacement{{"B", "1"}, {"a", "2"}};
    r->set_headers(replacement);
    r->set_headers(r->request_headers());
    EXPECT_EQ(r->request_headers().begin()->first, "a");
    EXPECT_EQ(r->request_headers().size(), 2u);

    EXPECT_TRUE(headerNameLess()("Content", "content-length")) << "a proper prefix sorts first";
    EXPECT_FALSE(headerNameLess()("HOST", "host"));
    EXPECT_FALSE(headerNameLess()("host", "HOST"));
}

// The CA bundle decides, in the first TLS connection of the process and in every later one.
TEST(TlsTrust, UnknownCaAndWrongHostAreRefusedEveryTime)
{
    nettest::TempFolder d1, d2, d3;
    nettest::WebServer trusted, untrusted, wrongHost;
    ASSERT_TRUE(trusted.start(d1.path(), g_pki.serverCert, g_pki.serverKey));
    ASSERT_TRUE(untrusted.start(d2.path(), g_pki.untrustedCert, g_pki.untrustedKey));
    ASSERT_TRUE(wrongHost.start(d3.path(), g_pki.wrongHostCert, g_pki.wrongHostKey));
    const auto get = [](const std::string& host, unsigned short port) {
        Exchange x("https://" + host + ":" + std::to_string(port) + "/data?size=5");
        IHTTPRequest& r = x.go();
        return std::make_pair(r.error_code(), r.error_text() + (r.error_code() ? "" : "|" + r.response_body()));
    };
    releaseCachedCertificates();  // as in a process that has made no TLS request yet

    auto r = get("127.0.0.1", untrusted.port());
    EXPECT_NE(r.first, 0);
    EXPECT_NE(r.second.find("certificate verify failed"), std::string::npos) << r.second;
    EXPECT_NE(r.second.find("unable to get local issuer certificate"), std::string::npos) << r.second;

    r = get("127.0.0.1", trusted.port());
    EXPECT_EQ(r.first, 0) << r.second;
    r = get("localhost", trusted.port());
    EXPECT_EQ(r.first, 0) << r.second;

    r = get("127.0.0.1", untrusted.port());
    EXPECT_NE(r.first, 0) << "later contexts verify as strictly as the first";
    r = get("localhost", wrongHost.port());
    EXPECT_NE(r.first, 0);
    EXPECT_NE(r.second.find("hostname mismatch"), std::string::npos) << r.second;

    r = get("127.0.0.1", trusted.port());
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_EQ(untrusted.requestCount(), 0);
    EXPECT_EQ(wrongHost.requestCount(), 0);
}

TEST(TlsTrust, CaBundleCandidatesAreReadInOrder)
{
    nettest::TempFolder d;
    const std::string two = nettest::readFile(g_pki.caCert) + nettest::readFile(g_pki.unknownCaCert);
    const std::string first = d.write("first.crt", nettest::readFile(g_pki.caCert));
    const std::string second = d.write("second.crt", two);
    EXPECT_EQ(LinuxCACerts({d.path() + "/none.crt", second, first}, "/nonexistent/").certificates().size(), 2u);
    EXPECT_EQ(LinuxCACerts({first, second}, "/nonexistent/").certificates().size(), 1u);
    EXPECT_EQ(LinuxCACerts({d.write("empty.crt", "")}, "/nonexistent/").certificates().size(), 0u);
    EXPECT_TRUE(LinuxCACerts({d.path() + "/none.crt"}, d.path()).certificates().empty());
    EXPECT_THROW(LinuxCACerts({d.path() + "/none.crt"}, d.path() + "/none/"), ssl_exception);
    EXPECT_GT(LinuxCACerts().certificates().size(), 100u) << "the system bundle with the test CA";

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(LinuxCACerts({first}, "/").addToStore(ctx), 0);
    SSL_CTX_free(ctx);
    EXPECT_EQ(LinuxCACerts({first}, "/").addToStore(nullptr), -1);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    nettest::enterPrivateMountsOrSkip();
    nettest::TempFolder scratch;
    g_scratch = &scratch;
    // The profile lookup of every request must not touch the real home folder.
    const std::string home = ::getpwuid(::getuid())->pw_dir;
    if (!nettest::makeTestPki(scratch.path(), g_pki) || !nettest::trustExtraCAs(scratch, {g_pki.caCert}) ||
        !nettest::mountTmpfs(home)) {
        std::fprintf(stderr, "cannot prepare the test PKI and trust store\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
