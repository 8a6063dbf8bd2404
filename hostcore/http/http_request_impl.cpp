#include "http_request_impl.h"

#include "multiplex_stream.h"
#include "name_lookup.h"
#include "ssl_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// Match condition: the delimiter is in the buffer, or the buffer holds the most a response head
// may have (the caller then finds no delimiter and fails the exchange).
struct HeadMatch {
    using iterator = asio::buffers_iterator<asio::streambuf::const_buffers_type>;
    const asio::streambuf* buffer;
    const char* delimiter;
    size_t length;
    std::pair<iterator, bool> operator()(iterator begin, iterator end) const
    {
        // A header block without headers is the bare CR LF that follows the status line (at the
        // front of the buffer; later searches start inside it).
        if (length == 4 && begin == asio::buffers_begin(buffer->data()) && end - begin >= 2 && begin[0] == '\r' &&
            begin[1] == '\n')
            return {begin + 2, true};
        auto it = std::search(begin, end, delimiter, delimiter + length);
        if (it != end)
            return {it + length, true};
        if (buffer->size() > IHTTPRequest::kMaxHeaderBytes)
            return {end, true};
        return {end - std::min<std::ptrdiff_t>(end - begin, static_cast<std::ptrdiff_t>(length) - 1), false};
    }
};

}  // namespace

namespace boost {
namespace asio {
template <>
struct is_match_condition<HeadMatch> : public std::true_type {};
}  // namespace asio
}  // namespace boost

bool connectionStillUsable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // Readable while idle means closed by the peer, reset, or unasked bytes: none is usable.
    return ::poll(&p, 1, 0) == 0;
}

HTTPRequestImpl::HTTPRequestImpl(asio::io_context& io, const std::string& url)
    : IHTTPRequest(io, url), m_socket(io), m_timer(io)
{
    // The file pieces of a body go out by sendfile, which has no MSG_NOSIGNAL.
    ignoreSigpipe();
}

HTTPRequestImpl::~HTTPRequestImpl()
{
    *m_alive = false;
    close();
}

template <class F>
auto HTTPRequestImpl::guarded(F f)
{
    std::weak_ptr<bool> alive = m_alive;
    return [this, alive, f](auto&&... args) mutable {
        auto token = alive.lock();
        if (!token || !*token)
            return;
        disarm();
        f(std::forward<decltype(args)>(args)...);
    };
}

void HTTPRequestImpl::disarm()
{
    m_timer.cancel();
    m_armedUntil = Clock::time_point::min();
}

void HTTPRequestImpl::arm(Clock::time_point until)
{
    // m_timedOut is not cleared here: once the timer has ended an exchange, a step that was
    // already under way and arms again (the next interim answer) must still see it ended.
    m_armedUntil = std::min({until, Clock::now() + m_timeout, m_deadline});
    m_timer.expires_at(m_armedUntil);
    std::weak_ptr<bool> alive = m_alive;
    m_timer.async_wait([this, alive](const ErrorCode& ec) {
        auto token = alive.lock();
        if (ec || !token || !*token)
            return;
        // A body that kept its pace has moved its deadline on since the timer was set: the timer
        // follows it now, once per period, rather than at every read.
        if (m_contentPending && read_deadline() > Clock::now()) {
            arm(read_deadline());
            return;
        }
        m_timedOut = true;
        m_resolver.cancel();
        ErrorCode ignored;
        m_socket.close(ignored);
    });
}

void HTTPRequestImpl::record(const ErrorCode& ec)
{
    if (report_send_failure()) {
        // The answer that might have followed the failed send did not come either.
    } else if (m_timedOut && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
        set_error(ErrorCode(ETIMEDOUT, boost::system::system_category()));
    } else {
        set_error(ec);
    }
    close();
}

void HTTPRequestImpl::send()
{
    m_timedOut = false;
    build_head();
    if (m_socket.is_open() && !connectionStillUsable(m_socket.native_handle()))
        close();
    if (m_socket.is_open()) {
        write_buffer(&HTTPRequestImpl::on_write_request);
        return;
    }
    // The lookup runs within run(), like every other step, and waits one timeout at most: the
    // event loop's own resolver could not be given up on, and would hold run() (and the host)
    // for as long as a silent name server keeps it.
    asio::post(m_io, guarded([this]() {
        const auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
        const auto wait = m_deadline == Clock::time_point::max() ? m_timeout : std::min(m_timeout, untilDeadline);
        const std::string service = std::to_string(m_port);
        addrinfo* list = nullptr;
        const ErrorCode ec = lookupHost(m_host, service, AI_ADDRCONFIG, wait, list);
        if (ec == boost::system::errc::timed_out) {
            set_error("Name lookup of " + m_host + " timed out", ETIMEDOUT);
            close();
            return;
        }
        auto results = asio::ip::tcp::resolver::results_type::create(list, m_host, service);
        if (list)
            ::freeaddrinfo(list);
        on_resolve(ec, results);
    }));
}

bool HTTPRequestImpl::is_open()
{
    return m_socket.is_open();
}

void HTTPRequestImpl::close()
{
    if (!m_socket.is_open())
        return;
    ErrorCode ignored;
    m_socket.cancel(ignored);
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

void HTTPRequestImpl::run()
{
    m_io.run();
    flush_body();
}

void HTTPRequestImpl::cancel()
{
    m_io.restart();
}

void HTTPRequestImpl::on_resolve(const ErrorCode& ec, asio::ip::tcp::resolver::results_type results)
{
    if (!ec && results.empty()) {
        record(asio::error::host_not_found);
        return;
    }
    if (ec) {
        record(ec);
        return;
    }
    m_endpoints = results;
    m_nextEndpoint = 0;
    connect_next();
}

void HTTPRequestImpl::connect_next()
{
    auto it = m_endpoints.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(m_nextEndpoint));
    ++m_nextEndpoint;
    ErrorCode ignored;
    m_socket.close(ignored);
    arm();
    m_socket.async_connect(it->endpoint(), guarded([this](const ErrorCode& ec) { on_connect(ec); }));
}

void HTTPRequestImpl::on_connect(const ErrorCode& ec)
{
    if (!ec) {
        // A request's last piece (the end of a body, or a head with no body) must not wait for
        // the server to acknowledge the previous one, which it may delay by tens of milliseconds.
        ErrorCode ignored;
        m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        write_buffer(&HTTPRequestImpl::on_write_request);
        return;
    }
    if (m_nextEndpoint < m_endpoints.size()) {
        connect_next();
        return;
    }
    record(ec);
}

void HTTPRequestImpl::write_buffer(void (HTTPRequestImpl::*next)(const ErrorCode&))
{
    arm();
    asio::async_write(m_socket, m_requestBuffer,
                      guarded([this, next](const ErrorCode& ec, size_t) { (this->*next)(ec); }));
}

void HTTPRequestImpl::on_write_request(const ErrorCode& ec)
{
    if (ec) {
        send_failed(ec);
        return;
    }
    if (body_size() != 0) {
        on_write_body(ec);
        return;
    }
    m_bodyTaken = 0;
    read_status_line();
}

void HTTPRequestImpl::on_write_body(const ErrorCode& ec)
{
    if (ec) {
        send_failed(ec);
        return;
    }
    if (!m_continue) {
        stop();
        return;
    }
    if (m_reader) {
        if (m_sendFiles && m_reader->fileAtHand() >= 0) {
            send_file();
            return;
        }
        // The piece is read straight into the request buffer.
        const auto space = m_requestBuffer.prepare(static_cast<size_t>(m_uploadChunk));
        const uint32_t n = m_sendFiles
                               ? m_reader->readUpToFile(static_cast<char*>(space.data()), static_cast<uint32_t>(space.size()))
                               : m_reader->read(static_cast<char*>(space.data()), static_cast<uint32_t>(space.size()));
        m_bodyTaken += n;
        if (n == 0) {
            if (body_changed())
                return;
            if (m_sendFiles && m_reader->fileAtHand() >= 0) {
                send_file();
                return;
            }
            read_status_line();
            return;
        }
        m_requestBuffer.commit(n);
        if (!report_upload())
            return;
        write_buffer(&HTTPRequestImpl::on_write_body);
        return;
    }
    if (!m_body.empty()) {
        m_requestBuffer.sputn(m_body.data(), static_cast<std::streamsize>(m_body.size()));
        m_body.clear();
        write_buffer(&HTTPRequestImpl::on_write_body);
        return;
    }
    read_status_line();
}

bool HTTPRequestImpl::report_upload()
{
    if (m_uploadProgress) {
        uint64_t total = m_reader->size();
        m_uploadProgress(m_bodyTaken, total, m_continue);
        if (!m_continue) {
            stop();
            return false;
        }
    }
    return true;
}

void HTTPRequestImpl::send_file()
{
    // One upload piece of the file at hand goes from the page cache to the socket by the kernel:
    // no read into this process and no copy out of it again.
    const int fd = m_reader->fileAtHand();
    ErrorCode ec;
    m_socket.native_non_blocking(true, ec);
    if (ec) {
        record(ec);
        return;
    }
    if (m_deadline != Clock::time_point::max() && Clock::now() >= m_deadline) {
        // As a write cut short by the exchange's deadline ends.
        m_timedOut = true;
        record(asio::error::operation_aborted);
        return;
    }
    // Never more than the file owes the body: a file that grew since is cut at its announced
    // length.
    uint64_t left = std::min(m_uploadChunk, m_reader->fileLeft());
    uint64_t sent = 0;
    bool blocked = false;
    bool ended = false;
    while (left) {
        const ssize_t n = ::sendfile(m_socket.native_handle(), fd, nullptr, static_cast<size_t>(left));
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) {
            // The file holds less than it owes: it shrank since its length was announced.
            ended = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            blocked = true;
            break;
        }
        if (!sent && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // A file system that cannot hand its files over: read them as before, from where the
            // body stands.
            m_sendFiles = false;
            break;
        }
        send_failed(ErrorCode(errno, boost::system::system_category()));
        return;
    }
    m_reader->fileSent(sent);
    m_bodyTaken += sent;
    if (ended) {
        m_reader->fileEnded();
        if (body_changed())
            return;
    }
    if (sent && !report_upload())
        return;
    if (blocked) {
        // The socket is full: one timeout for the server to take some of it, as for any write.
        arm();
        m_socket.async_wait(asio::ip::tcp::socket::wait_write,
                            guarded([this](const ErrorCode& e) { on_write_body(e); }));
        return;
    }
    asio::post(m_io, guarded([this]() { on_write_body(ErrorCode()); }));
}

void HTTPRequestImpl::send_failed(const ErrorCode& ec)
{
    if (!m_timedOut && answer_may_have_come(ec)) {
        read_status_line();
        return;
    }
    record(ec);
}

void HTTPRequestImpl::read_status_line()
{
    begin_response();
    arm(read_deadline());
    asio::async_read_until(m_socket, m_responseBuffer, HeadMatch{&m_responseBuffer, "\r\n", 2},
                           guarded([this](const ErrorCode& ec, size_t n) { on_read_status_line(ec, n); }));
}

void HTTPRequestImpl::on_read_status_line(const ErrorCode& ec, size_t count)
{
    (void)count;
    if (ec) {
        record(ec);
        return;
    }
    if (!status_line_arrived())
        return;
    parse_status_line(true);
    read_headers();
}

void HTTPRequestImpl::read_headers()
{
    if (header_block_ready(m_responseBuffer)) {
        asio::post(m_io, guarded([this]() { on_read_headers(ErrorCode()); }));
        return;
    }
    arm(read_deadline());
    asio::async_read_until(m_socket, m_responseBuffer, HeadMatch{&m_responseBuffer, "\r\n\r\n", 4},
                           guarded([this](const ErrorCode& ec, size_t) { on_read_headers(ec); }));
}

void HTTPRequestImpl::on_read_headers(const ErrorCode& ec)
{
    headers_read(ec);
}

void HTTPRequestImpl::read_content()
{
    // Whatever the socket holds, up to the piece the body still needs: a read per arrival, in
    // pieces as large as the kernel hands over. The timer stays armed across the reads; when it
    // fires, it either follows a deadline that moved on or ends the exchange.
    const size_t piece = static_cast<size_t>(std::max<uint64_t>(1, next_chunk_length(false)));
    if (m_armedUntil == Clock::time_point::min() || read_deadline() < m_armedUntil)
        arm(read_deadline());
    m_contentPending = true;
    std::weak_ptr<bool> alive = m_alive;
    m_socket.async_read_some(m_responseBuffer.prepare(piece), [this, alive](const ErrorCode& ec, size_t n) {
        auto token = alive.lock();
        if (!token || !*token)
            return;
        m_contentPending = false;
        on_read_content(ec, n);
        // The body ended (or failed): nothing may wait for the timer any longer.
        if (!m_contentPending)
            disarm();
    });
}

void HTTPRequestImpl::on_read_content(const ErrorCode& ec, size_t count)
{
    m_responseBuffer.commit(count);
    content_read(ec);
}

void HTTPRequestImpl::on_resolve2(const ErrorCode&, addrinfo*) {}

bool HTTPRequestImpl::returns_true()
{
    return true;
}

void HTTPRequestImpl::on_handshake(const ErrorCode&) {}
