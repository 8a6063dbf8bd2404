#pragma once

#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A small poll(2) set.
class PollSet {
public:
    struct Events {
        bool readable = false;
        bool writable = false;
        bool error = false;
    };
    void add(int fd, bool read, bool write, bool error);
    int wait(int timeoutMs);
    Events events(int fd) const;

private:
    std::vector<pollfd> m_fds;
    std::map<int, size_t> m_index;
};

// getsockopt(SO_ERROR); false (and errno in `error`) when getsockopt itself fails.
bool socketError(int fd, int& error);

// From the first call on, a write to a peer that has gone fails with EPIPE instead of ending the
// process (a socket write without MSG_NOSIGNAL: SSL's, sendfile's).
void ignoreSigpipe();

// One TCP connection with TLS on top. Every operation does its work at once, waiting with poll
// for at most the connection's timeout, and calls its completion exactly once before returning.
class SslConnection {
public:
    using Completion = std::function<void(const boost::system::error_code&)>;
    using ReadCompletion = std::function<void(const boost::system::error_code&, size_t)>;
    using ResolveCompletion = std::function<void(const boost::system::error_code&, addrinfo*)>;

    // How long a connect to an address waits before the next address is tried.
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr size_t kReadBlock = 1024000;
    // The TLS layer's read buffer: the most it takes from the socket in one read. Not larger:
    // before each record the TLS library moves whatever is still unread to the front of this
    // buffer, so the bytes copied per record grow with its size (at 256 KiB a download's bytes
    // were moved about eight times over); at 64 KiB a read still brings several records.
    static constexpr size_t kSocketReadBuffer = 64 * 1024;
    // The most one TLS record carries.
    static constexpr size_t kSingleRecord = 16 * 1024;

    SslConnection();
    ~SslConnection();
    SslConnection(const SslConnection&) = delete;
    SslConnection& operator=(const SslConnection&) = delete;

    // Takes ownership of the context.
    void setContext(SSL_CTX* ctx);
    SSL_CTX* context() const { return m_ctx; }
    bool isOpen() const { return m_socket != -1; }
    int nativeHandle() const { return m_socket; }
    // Bytes the TLS layer has taken from the socket and not handed out yet.
    bool hasBufferedData() const { return m_ssl && SSL_has_pending(m_ssl); }
    int platformState() const { return 0; }
    bool setNonBlocking(bool on);
    void close();

    void resolve(const std::string& host, const std::string& service, const ResolveCompletion& done);
    // Tries the addresses in order; frees the list.
    void connect(addrinfo* list, const Completion& done);
    // Verifies the server's chain against the context's store and its name against the host.
    void handshake(const Completion& done);
    void write(boost::asio::streambuf& buffer, const Completion& done);
    int writeRaw(const void* bytes, int count, int& err);
    // Appends to the buffer until the delimiter is in it (bytes already there count), or until
    // the buffer holds more than `limit` bytes; the caller tells the two apart.
    void readUntil(boost::asio::streambuf& buffer, const char* delimiter, size_t limit, const ReadCompletion& done);
    void readUntil(boost::asio::streambuf& buffer, const char* delimiter, const ReadCompletion& done)
    {
        readUntil(buffer, delimiter, SIZE_MAX, done);
    }
    // Appends at least `minimum` bytes, and then whatever is already at hand up to `maximum`.
    void readContent(boost::asio::streambuf& buffer, uint64_t minimum, uint64_t maximum, const ReadCompletion& done);
    void readContent(boost::asio::streambuf& buffer, uint64_t expected, const ReadCompletion& done)
    {
        readContent(buffer, expected, expected, done);
    }

    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    // Waits end at this time at the latest, however little each one lasts (max: no such bound).
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    // Text of the last failure, with OpenSSL's reason where it had one; empty after success.
    const std::string& lastErrorText() const { return m_lastError; }

private:
    // Waits until the socket can go on with what OpenSSL asked for; false on timeout or error.
    boost::system::error_code waitFor(int sslError);
    // One SSL_read of at most `max` bytes into `out`. Waits for the socket when `wait`; else 0
    // bytes with no error when nothing has arrived yet.
    boost::system::error_code readSome(char* out, size_t max, size_t& got, bool wait = true);
    boost::system::error_code sslFailure(int ret, const char* what);
    void setCork(bool on);

    bool m_started = true;
    int m_socket = -1;
    std::string m_host;
    SSL* m_ssl = nullptr;
    SSL_CTX* m_ctx = nullptr;
    std::chrono::milliseconds m_timeout{60000};
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::string m_lastError;
};
