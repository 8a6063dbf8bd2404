/*
 * Tests SslConnection and its helpers against loopback peers: connecting through an address list
 * in order, the last address getting the whole timeout, lookup failures, handshakes that fail or
 * time out, socket release, and PollSet's reports. Every completion runs before its call returns,
 * so each result is checked right after the call.
 */
#include "ssl_connection.h"
#include "ssl_startup.h"
#include "core/debug_log.h"
#include "test_support.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using boost::system::error_code;

using nettest::Listener;

addrinfo* lookup(unsigned short port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    EXPECT_EQ(::getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &list), 0);
    return list;
}

// A closed port followed by an open one connects. Two closed ports give ECONNREFUSED.
TEST(SslConnection, ConnectTriesAddressesInOrder)
{
    Listener open;
    const unsigned short closed1 = nettest::freePort(), closed2 = nettest::freePort();

    SslConnection c;
    addrinfo* list = lookup(closed1);
    // The open port's list hangs off the closed one's, so connect meets the refused address first.
    list->ai_next = lookup(open.port);
    // Starts as a fault code, so a completion that never ran fails the check.
    error_code got = boost::asio::error::fault;
    c.connect(list, [&](const error_code& ec) { got = ec; });
    EXPECT_FALSE(got) << got.message();
    EXPECT_TRUE(c.isOpen());
    c.close();
    EXPECT_FALSE(c.isOpen());

    list = lookup(closed1);
    list->ai_next = lookup(closed2);
    c.connect(list, [&](const error_code& ec) { got = ec; });
    EXPECT_EQ(got.value(), ECONNREFUSED);
    EXPECT_FALSE(c.isOpen());
}

// A peer too busy to accept for a while (its queue full, so the kernel drops the first tries):
// the only address waits the exchange's time, not the short wait before another address.
TEST(SslConnection, TheLastAddressWaitsTheWholeTimeoutForABusyPeer)
{
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0 with one connection already queued leaves the connect under test in progress
    // until the peer starts accepting after 1.5 s, which is longer than the 1 s kConnectTimeoutMs.
    ASSERT_EQ(::listen(busy, 0), 0);
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // One connection waiting fills a queue of none.
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The peer accepts twice: once for the waiting connection and once for the one under test.
    std::thread peer([busy] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::close(::accept(busy, nullptr, nullptr));
        ::close(::accept(busy, nullptr, nullptr));
    });
    SslConnection c;
    c.setTimeout(std::chrono::seconds(30));
    error_code got = boost::asio::error::fault;
    // Only one address, so it is the last one and gets the 30 s timeout instead of 1 s.
    c.connect(lookup(ntohs(a.sin_port)), [&](const error_code& ec) { got = ec; });
    EXPECT_FALSE(got) << got.message();
    c.close();
    // Wakes the peer's accept when no connection came (a connect that gave up early).
    ::shutdown(busy, SHUT_RDWR);
    peer.join();
    ::close(waiting);
    ::close(busy);
}

// An unknown service name makes the lookup fail, and resolve reports service_not_found with a null
// list. A numeric port succeeds, and the test frees the list it receives.
TEST(SslConnection, LookupFailuresAreServiceNotFound)
{
    SslConnection c;
    int calls = 0;
    c.resolve("127.0.0.1", "no-such-service-name", [&](const error_code& ec, addrinfo* list) {
        ++calls;
        EXPECT_EQ(ec, boost::asio::error::service_not_found);
        EXPECT_EQ(list, nullptr);
    });
    c.resolve("127.0.0.1", "443", [&](const error_code& ec, addrinfo* list) {
        ++calls;
        EXPECT_FALSE(ec);
        ASSERT_NE(list, nullptr);
        ::freeaddrinfo(list);
    });
    // Both completions ran before their resolve calls returned.
    EXPECT_EQ(calls, 2);
}

// The listener accepts and closes at once, so the handshake meets a closed peer. The first log
// line carries the same OpenSSL error kind as the returned code.
TEST(SslConnection, HandshakeWithAPeerThatHangsUpFails)
{
    Listener l;
    SslConnection c;
    c.setContext(SSL_CTX_new(TLS_client_method()));
    c.setTimeout(std::chrono::seconds(5));
    c.resolve("127.0.0.1", std::to_string(l.port), [&](const error_code& ec, addrinfo* list) {
        ASSERT_FALSE(ec);
        c.connect(list, [](const error_code& e) { ASSERT_FALSE(e); });
    });
    ::close(::accept(l.fd, nullptr, nullptr));
    std::vector<std::string> log;
    // The sink collects lines only during the handshake and is reset right after it.
    core::setDebugLogSink([&log](const std::string& line) { log.push_back(line); });
    error_code got;
    c.handshake([&](const error_code& ec) { got = ec; });
    core::setDebugLogSink(nullptr);
    EXPECT_TRUE(got);
    EXPECT_NE(c.lastErrorText().find("TLS handshake failed"), std::string::npos) << c.lastErrorText();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Error while connecting: " + std::to_string(got.value()) + "\n");
}

// Nobody answers the ClientHello, so the handshake waits on read until the 300 ms timeout. The 2 s
// bound checks that the wait ends near that time.
TEST(SslConnection, SilentPeerTimesOutTheHandshake)
{
    Listener l;
    SslConnection c;
    c.setContext(SSL_CTX_new(TLS_client_method()));
    c.setTimeout(std::chrono::milliseconds(300));
    c.resolve("127.0.0.1", std::to_string(l.port), [&](const error_code& ec, addrinfo* list) {
        ASSERT_FALSE(ec);
        c.connect(list, [](const error_code& e) { ASSERT_FALSE(e); });
    });
    error_code got;
    const auto start = std::chrono::steady_clock::now();
    c.handshake([&](const error_code& ec) { got = ec; });
    EXPECT_EQ(got.value(), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Checks that closeSocket passes close's EBADF back, that the connection's destructor closes its
// socket, and that sslGetError agrees with SSL_get_error.
TEST(SslConnection, ClosingReleasesTheSocketThroughThePlatformHelpers)
{
    EXPECT_EQ(socketStartup(), 0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(closeSocket(sv[0]), 0);
    // A descriptor already closed: close's failure and its errno come back as they are.
    EXPECT_EQ(closeSocket(sv[0]), -1);
    EXPECT_EQ(lastSocketError(), static_cast<unsigned>(EBADF));
    ::close(sv[1]);

    Listener l;
    int fd = -1;
    {
        SslConnection c;
        c.resolve("127.0.0.1", std::to_string(l.port), [&](const error_code& ec, addrinfo* list) {
            ASSERT_FALSE(ec);
            c.connect(list, [](const error_code& e) { ASSERT_FALSE(e); });
        });
        fd = c.nativeHandle();
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    // The connection's end closed its socket.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    // F_GETFD failing with EBADF shows the descriptor is no longer open.
    EXPECT_EQ(errno, EBADF);

    // A read step on a connection whose peer hung up: the TLS error is the library's own answer.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The other end is closed, so SSL_read fails while it tries to run the handshake.
    SSL_set_fd(ssl, sv[0]);
    ::close(sv[1]);
    char byte = 0;
    const int r = SSL_read(ssl, &byte, 1);
    EXPECT_LE(r, 0);
    EXPECT_EQ(sslGetError(ssl, r), SSL_get_error(ssl, r));
    EXPECT_NE(sslGetError(ssl, r), SSL_ERROR_NONE);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(sv[0]);
}

// A fresh socket pair is writable but not readable, and a descriptor that was never added reports
// nothing. Once the other end writes, the socket becomes readable. socketError gives 0 on an open
// socket and fails with EBADF after it is closed.
TEST(PollSet, ReportsOnlyWhatItWatches)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    PollSet ps;
    ps.add(sv[0], true, true, true);
    // wait returns the number of descriptors with events, here 1.
    EXPECT_EQ(ps.wait(0), 1);
    EXPECT_FALSE(ps.events(sv[0]).readable);
    EXPECT_TRUE(ps.events(sv[0]).writable);
    EXPECT_FALSE(ps.events(sv[1]).writable) << "not in the set";
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ps.wait(0);
    EXPECT_TRUE(ps.events(sv[0]).readable);
    int err = -1;
    EXPECT_TRUE(socketError(sv[0], err));
    EXPECT_EQ(err, 0);
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_FALSE(socketError(sv[0], err));
    EXPECT_EQ(err, EBADF);
}

}  // namespace
