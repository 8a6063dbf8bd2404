/*
 * A blocking TLS client over a non-blocking socket. Calls are expected in this order: resolve,
 * connect, handshake, then writes and reads. resolve stores the host name that handshake uses for
 * SNI and for checking the certificate, and connect leaves m_socket set for the rest. The
 * handshake, writes and reads wait through waitFor, which polls for whatever OpenSSL asked for,
 * bounded by both the per-wait timeout and the optional deadline. Each operation clears
 * m_lastError at its start and fills it on failure for lastErrorText.
 */
#include "ssl_connection.h"

#include "name_lookup.h"
#include "net_support.h"
#include "ssl_startup.h"

#include <boost/asio/error.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

using boost::system::error_code;

namespace {

// Wraps an errno-style value in the system category, the form in which this file reports failures.
error_code sysError(int value)
{
    return error_code(value, boost::system::system_category());
}

// A plain end of stream; readContent accepts it once its minimum has arrived.
error_code endOfFile()
{
    return boost::asio::error::eof;
}

// Callback for ERR_print_errors_cb. It logs each OpenSSL error line without its trailing line
// ending and keeps the first line in the string that `u` points to. Returning 1 lets printing go
// on to the next queued error.
int logSslErrorLine(const char* str, size_t len, void* u)
{
    std::string line(str, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    net::log("Error while connecting: " + line + "\n");
    auto* first = static_cast<std::string*>(u);
    if (first->empty())
        *first = line;
    return 1;
}

// True when the host parses as an IPv4 or IPv6 address; the buffer is sized for the larger of the
// two.
bool isIpLiteral(const std::string& host)
{
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void ignoreSigpipe()
{
    // A write to a peer that has gone must fail with EPIPE, not end the host.
    static std::once_flag once;
    // call_once changes the handler a single time per process, however many connections are made.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The fourth argument is unused: poll reports POLLERR, POLLHUP and POLLNVAL whether asked or not.
// The index maps each descriptor to its slot, so adding a descriptor again points the index at the
// newer slot.
void PollSet::add(int fd, bool read, bool write, bool)
{
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    m_index[fd] = m_fds.size();
    m_fds.push_back(p);
}

// Clears earlier results so events() never reports a previous round. Retries poll when a signal
// interrupts it, and each retry waits the full timeout again.
int PollSet::wait(int timeoutMs)
{
    for (auto& p : m_fds)
        p.revents = 0;
    int r;
    do
        r = ::poll(m_fds.data(), m_fds.size(), timeoutMs);
    while (r < 0 && errno == EINTR);
    return r;
}

// A descriptor not in the set gives all false. Hang-up and an invalid descriptor count as error
// alongside POLLERR.
PollSet::Events PollSet::events(int fd) const
{
    Events e;
    const auto it = m_index.find(fd);
    if (it == m_index.end())
        return e;
    const short r = m_fds[it->second].revents;
    e.readable = (r & POLLIN) != 0;
    e.writable = (r & POLLOUT) != 0;
    e.error = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    return e;
}

// After a non-blocking connect, SO_ERROR holds its outcome: 0 means connected.
bool socketError(int fd, int& error)
{
    socklen_t len = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = static_cast<int>(lastSocketError());
        return false;
    }
    return true;
}

SslConnection::SslConnection()
{
    // m_started records whether socketStartup succeeded; the destructor closes the socket only in
    // that case.
    m_started = socketStartup() == 0;
    ignoreSigpipe();
}

SslConnection::~SslConnection()
{
    if (m_started && m_socket != -1)
        close();
    // The SSL is freed before the context it was made from.
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

// A different previous context is freed. Passing the current one again keeps it instead of freeing
// a context still in use.
void SslConnection::setContext(SSL_CTX* ctx)
{
    if (m_ctx && m_ctx != ctx)
        SSL_CTX_free(m_ctx);
    m_ctx = ctx;
}

bool SslConnection::setNonBlocking(bool on)
{
    const int flags = ::fcntl(m_socket, F_GETFL);
    if (flags < 0)
        return false;
    // Changes only O_NONBLOCK and keeps the socket's other status flags.
    return ::fcntl(m_socket, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Resets the descriptor to -1, so a second call does nothing.
void SslConnection::close()
{
    if (m_socket != -1)
        closeSocket(m_socket);
    m_socket = -1;
}

// Stores the host for the handshake. Only a timeout gets its own text; other lookup failures leave
// m_lastError empty. On success the completion receives the list and owns it.
void SslConnection::resolve(const std::string& host, const std::string& service, const ResolveCompletion& done)
{
    m_host = host;
    m_lastError.clear();
    addrinfo* list = nullptr;
    const error_code ec = lookupHost(host, service, 0, m_timeout, list);
    if (ec == boost::system::errc::timed_out)
        m_lastError = "Name lookup of " + host + " timed out";
    done(ec, list);
}

// For each address, it makes a socket, starts a non-blocking connect and polls until that
// finishes. The first address that connects ends the loop. A failure to create any socket ends the
// whole attempt at once. When every address fails, the first address's error is reported, or
// ECONNREFUSED if none was recorded.
void SslConnection::connect(addrinfo* list, const Completion& done)
{
    m_lastError.clear();
    int firstError = 0;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the socket out of processes started later.
        m_socket = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (m_socket < 0) {
            const int err = static_cast<int>(lastSocketError());
            m_socket = -1;
            ::freeaddrinfo(list);
            done(sysError(err));
            return;
        }
        // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded by poll.
        setNonBlocking(true);
        int err = 0;
        if (::connect(m_socket, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = static_cast<int>(lastSocketError());
            if (err == EINPROGRESS) {
                PollSet ps;
                ps.add(m_socket, false, true, true);
                // Another address to try waits a short while only; the last one gets the whole
                // exchange's time, as a plain connection does: on a busy machine a peer's accept
                // may take seconds.
                int wait = kConnectTimeoutMs;
                // Example: with a 60 s timeout and two addresses, the first waits 1 s. The second
                // waits 60 s, or the time left to a nearer deadline, and never less than 0.
                if (!ai->ai_next) {
                    auto whole = m_timeout;
                    if (m_deadline != std::chrono::steady_clock::time_point::max())
                        whole = std::min(whole, std::chrono::ceil<std::chrono::milliseconds>(
                                                    m_deadline - std::chrono::steady_clock::now()));
                    wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(whole.count(), 0));
                }
                const int r = ps.wait(wait);
                if (r < 0) {
                    err = static_cast<int>(lastSocketError());
                } else if (r == 0) {
                    // A timed-out address counts as ETIMEDOUT, and the next address is tried.
                    err = ETIMEDOUT;
                } else {
                    const auto ev = ps.events(m_socket);
                    err = 0;
                    // Writable or error means the connect has finished, and SO_ERROR gives its
                    // result.
                    if (ev.writable || ev.error)
                        socketError(m_socket, err);
                }
            }
        }
        if (err == 0) {
            // The last record of a request must not wait for the server to acknowledge the one
            // before, which it may delay by tens of milliseconds.
            const int one = 1;
            ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            break;
        }
        // Only the first address's error is kept.
        if (!firstError)
            firstError = err;
        // Closes the failed socket and resets m_socket to -1 before the next address.
        close();
    }
    ::freeaddrinfo(list);
    // The socket stays non-blocking: every later wait goes through poll with a time limit.
    done(m_socket != -1 ? error_code() : sysError(firstError ? firstError : ECONNREFUSED));
}

// Polls for read or write, whichever OpenSSL asked for. The wait is the timeout or the time left
// to the deadline, whichever is less, and never below 0. Example: a 60 s timeout with the deadline
// 250 ms away gives a 250 ms poll. A poll timeout sets the text and returns ETIMEDOUT.
error_code SslConnection::waitFor(int sslError)
{
    PollSet ps;
    ps.add(m_socket, sslError == SSL_ERROR_WANT_READ, sslError == SSL_ERROR_WANT_WRITE, true);
    auto wait = m_timeout;
    if (m_deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    const int r = ps.wait(static_cast<int>(wait.count()));
    if (r < 0)
        return sysError(static_cast<int>(lastSocketError()));
    if (r == 0) {
        m_lastError = "Connection timed out";
        return sysError(ETIMEDOUT);
    }
    return error_code();
}

// Turns a failed SSL call into an error code and a message. The errno and the first queued OpenSSL
// error are captured before ERR_clear_error empties the queue. A close_notify from the peer is end
// of file, and so is a syscall failure with neither an errno nor a queued error. Other failures
// record `what` together with the reason.
error_code SslConnection::sslFailure(int ret, const char* what)
{
    const int e = sslGetError(m_ssl, ret);
    const int savedErrno = static_cast<int>(lastSocketError());
    const unsigned long first = ERR_peek_error();
    std::string reason;
    if (first) {
        const char* r = ERR_reason_error_string(first);
        reason = r ? r : "error " + std::to_string(ERR_GET_REASON(first));
    }
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN)
        return endOfFile();
    if (e == SSL_ERROR_SYSCALL) {
        if (savedErrno == 0 && !first)
            return endOfFile();
        m_lastError = std::string(what) + ": " + (first ? reason : std::strerror(savedErrno));
        // A syscall failure with a queued error but errno 0 is reported as EIO.
        return sysError(savedErrno ? savedErrno : EIO);
    }
    m_lastError = std::string(what) + ": " + (reason.empty() ? "TLS error " + std::to_string(e) : reason);
    return sysError(e);
}

// Builds a fresh SSL on socket BIOs that leave the socket open, since the connection closes it
// itself. It sets SNI and a host-name check, or an IP check for an address literal, then repeats
// SSL_connect, waiting whenever it needs more I/O.
void SslConnection::handshake(const Completion& done)
{
    m_lastError.clear();
    // These settings go on the context itself, so any other connection sharing the context gets
    // them too.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT);
    // Servers may end a close-delimited body without close_notify; the HTTP layer checks lengths.
    SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

    BIO* rbio = BIO_new_socket(m_socket, BIO_NOCLOSE);
    BIO* wbio = BIO_new_socket(m_socket, BIO_NOCLOSE);
    // An SSL from an earlier handshake is freed before a new one is made.
    if (m_ssl)
        SSL_free(m_ssl);
    m_ssl = SSL_new(m_ctx);
    // On failure both BIOs are freed; BIO_free accepts null.
    if (!m_ssl || !rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        m_lastError = "TLS handshake failed: out of memory";
        done(sysError(ENOMEM));
        return;
    }
    // An IP literal cannot be sent as SNI, so it is matched against the certificate's IP addresses
    // instead of as a name.
    if (!isIpLiteral(m_host)) {
        SSL_set_tlsext_host_name(m_ssl, m_host.c_str());
        SSL_set1_host(m_ssl, m_host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_host.c_str());
    }
    // SSL_VERIFY_PEER makes the handshake fail when the chain or the name check fails.
    SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
    // Records are taken from the socket in large reads (as many as have arrived), rather than
    // two reads for each record, its header and then its body.
    SSL_set_default_read_buffer_len(m_ssl, kSocketReadBuffer);
    SSL_set_read_ahead(m_ssl, 1);
    // Separate read and write BIOs over the same socket; SSL_set_bio gives their ownership to the
    // SSL.
    SSL_set_bio(m_ssl, rbio, wbio);

    for (;;) {
        const int r = SSL_connect(m_ssl);
        if (r == 1) {
            done(error_code());
            return;
        }
        const int e = sslGetError(m_ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const error_code w = waitFor(e);
            if (!w)
                continue;
            m_lastError = "TLS handshake failed: " + w.message();
            done(w);
            return;
        }
        // errno and the verify result are read first, before later calls can change them. The
        // reason comes from the first queued error, with the certificate failure appended when
        // there is one. With neither, the reason is the syscall's errno or a closed connection.
        const int savedErrno = static_cast<int>(lastSocketError());
        const long verify = SSL_get_verify_result(m_ssl);
        net::log("Error while connecting: " + std::to_string(e) + "\n");
        std::string firstLine;
        const unsigned long first = ERR_peek_error();
        std::string reason;
        if (first) {
            const char* rs = ERR_reason_error_string(first);
            reason = rs ? rs : "error " + std::to_string(ERR_GET_REASON(first));
        }
        // Logs each queued error line; the queue is then cleared so it does not carry into the
        // next call.
        ERR_print_errors_cb(logSslErrorLine, &firstLine);
        ERR_clear_error();
        if (verify != X509_V_OK)
            reason += std::string(reason.empty() ? "" : ": ") + X509_verify_cert_error_string(verify);
        else if (reason.empty())
            reason = e == SSL_ERROR_SYSCALL && savedErrno ? std::strerror(savedErrno) : "connection closed by the server";
        m_lastError = "TLS handshake failed: " + reason;
        // The code is the OpenSSL error kind, which is also the number in the first log line.
        done(sysError(e));
        return;
    }
}

// TCP_CORK holds back partial segments; turning it off sends whatever is held.
void SslConnection::setCork(bool on)
{
    const int value = on ? 1 : 0;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// err is set only when SSL_write returns -1, from the last socket error; the caller still asks
// SSL_get_error for the kind.
int SslConnection::writeRaw(const void* bytes, int count, int& err)
{
    const int r = SSL_write(m_ssl, bytes, count);
    if (r == -1)
        err = static_cast<int>(lastSocketError());
    return r;
}

// Loops until the whole buffer is written, advancing by each partial write. WANT_READ or
// WANT_WRITE waits and retries; any other failure stops the loop. The buffer is consumed in full
// even on failure, so the unwritten rest cannot be sent again from it.
void SslConnection::write(boost::asio::streambuf& buffer, const Completion& done)
{
    m_lastError.clear();
    // Written from the buffer itself; whatever happens, the buffer is empty afterwards.
    const char* data = static_cast<const char*>(buffer.data().data());
    const size_t size = buffer.size();
    size_t written = 0;
    error_code ec;
    // Records of a large piece leave in full segments rather than one or more per record; the
    // piece's end goes out as soon as it is written.
    const bool cork = size > kSingleRecord;
    if (cork)
        setCork(true);
    while (written < size) {
        // 1 << 30 keeps the count within SSL_write's int argument.
        const int chunk = static_cast<int>(std::min<size_t>(size - written, 1 << 30));
        int err = 0;
        const int r = writeRaw(data + written, chunk, err);
        if (r > 0) {
            written += static_cast<size_t>(r);
            continue;
        }
        const int e = sslGetError(m_ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            ec = waitFor(e);
            if (ec)
                break;
            continue;
        }
        ec = sslFailure(r, "TLS write failed");
        break;
    }
    if (cork)
        setCork(false);
    buffer.consume(size);
    done(ec);
}

// Returns after the first SSL_read that yields bytes. With `wait` false, WANT_READ or WANT_WRITE
// returns success with got 0 instead of polling.
error_code SslConnection::readSome(char* out, size_t max, size_t& got, bool wait)
{
    got = 0;
    for (;;) {
        const int r = SSL_read(m_ssl, out, static_cast<int>(std::min<size_t>(max, 1 << 30)));
        if (r > 0) {
            got = static_cast<size_t>(r);
            return error_code();
        }
        const int e = sslGetError(m_ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!wait)
                return error_code();
            const error_code w = waitFor(e);
            if (w)
                return w;
            continue;
        }
        return sslFailure(r, "TLS read failed");
    }
}

void SslConnection::readUntil(boost::asio::streambuf& buffer, const char* delimiter, size_t limit,
                              const ReadCompletion& done)
{
    m_lastError.clear();
    const std::string delim(delimiter);
    const auto contains = [&buffer, &delim](size_t from) {
        const std::string_view view(static_cast<const char*>(buffer.data().data()), buffer.size());
        return view.find(delim, from) != std::string_view::npos;
    };
    // A delimiter already in the buffer from an earlier read ends the call at once, with 0 bytes
    // read.
    if (contains(0)) {
        done(error_code(), 0);
        return;
    }
    size_t total = 0;
    char block[16384];
    for (;;) {
        size_t got = 0;
        const error_code ec = readSome(block, sizeof block, got);
        // On error the completion still gets the count of bytes already appended.
        if (ec) {
            done(ec, total);
            return;
        }
        const size_t before = buffer.size();
        buffer.sputn(block, static_cast<std::streamsize>(got));
        total += got;
        // The search starts delim.size() - 1 bytes before the new data, so a delimiter split
        // across two reads is found. Example: with 100 bytes already buffered and the 4-byte
        // delimiter, the search starts at 97.
        if (contains(before >= delim.size() ? before - delim.size() + 1 : 0) || buffer.size() > limit) {
            done(error_code(), total);
            return;
        }
    }
}

// Reads until `maximum`, waiting only while fewer than `minimum` bytes have arrived. After that, a
// read that finds nothing at hand ends the loop. Each step reads at most kReadBlock bytes straight
// into buffer.prepare and commits the count it got.
void SslConnection::readContent(boost::asio::streambuf& buffer, uint64_t minimum, uint64_t maximum, const ReadCompletion& done)
{
    m_lastError.clear();
    uint64_t total = 0;
    error_code ec;
    while (total < maximum) {
        // Straight into the buffer's free space. Past the minimum, only what has already arrived
        // (read ahead, or in the socket: the socket does not block) is taken.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(maximum - total, kReadBlock));
        size_t got = 0;
        // Example: with minimum 10 and maximum 1000, once 10 bytes are in, readSome stops waiting
        // and the first empty read ends the loop.
        ec = readSome(static_cast<char*>(buffer.prepare(room).data()), room, got, total < minimum);
        if (ec || !got)
            break;
        buffer.commit(got);
        total += got;
    }
    // Bytes already appended stay in the buffer; the end of the stream past the minimum is
    // noticed by the next read.
    if (ec && !(total >= minimum && ec == boost::asio::error::eof)) {
        done(ec, static_cast<size_t>(total));
        return;
    }
    done(error_code(), static_cast<size_t>(total));
}
