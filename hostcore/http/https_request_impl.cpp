/*
 * Runs an HTTPS exchange as a chain of steps: each callback from the TLS connection posts the next
 * member step to a TaskQueue as a deferred future, and run() executes those steps one by one in
 * the calling thread, so no step runs inside the connection's own callback. A new connection goes
 * through resolve, connect, handshake, head write, body writes, status line, headers and content;
 * a kept-alive one starts at the head write. Any failed step goes to record(), which reports the
 * error and closes the connection, and cancel() drops whatever steps are still queued.
 */
#include "https_request_impl.h"

#include "http_request_impl.h"
#include "multiplex_stream.h"

#include <boost/asio/error.hpp>

#include <vector>

using ErrorCode = boost::system::error_code;

TaskQueue::~TaskQueue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_tasks.clear();
}

void TaskQueue::push(std::future<void> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(task));
}

void TaskQueue::post(Step step, HTTPSRequestImpl* request, const ErrorCode& ec)
{
    push(std::async(std::launch::deferred, step, request, ec));
}

void TaskQueue::post2(Step2 step, HTTPSRequestImpl* request, const ErrorCode& ec, size_t count)
{
    push(std::async(std::launch::deferred, step, request, ec, count));
}

void TaskQueue::postResolve(ResolveStep step, HTTPSRequestImpl* request, const ErrorCode& ec, addrinfo* list)
{
    push(std::async(std::launch::deferred, step, request, ec, list));
}

// The front task runs outside the lock because its step usually posts the next one, and push()
// takes the same mutex. The pointer stays valid while push_back adds tasks, since a deque keeps
// references to its elements when it grows at either end.
void TaskQueue::run()
{
    for (;;) {
        std::future<void>* task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_tasks.empty() || m_stopped)
                return;
            task = &m_tasks.front();
        }
        task->get();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.pop_front();
    }
}

// The tasks are swapped into a local that is declared before the lock, so the futures are
// destroyed after the mutex is released; being deferred, they are dropped without running.
void TaskQueue::clear()
{
    std::deque<std::future<void>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_tasks);
}

bool TaskQueue::empty()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.empty();
}

HTTPSRequestImpl::HTTPSRequestImpl(boost::asio::io_context& io, SSL_CTX* ctx, const std::string& url)
    : IHTTPRequest(io, url)
{
    m_connection.setContext(ctx);
}

// Queued steps hold this raw pointer, so they are dropped here rather than left to run later.
HTTPSRequestImpl::~HTTPSRequestImpl()
{
    close();
    m_tasks.clear();
}

void HTTPSRequestImpl::record(const ErrorCode& ec)
{
    // The connection's own error text is preferred to the generic message of the error code.
    const std::string& detail = m_connection.lastErrorText();
    if (!report_send_failure())
        set_error(detail.empty() ? ec.message() : detail, ec.value());
    // A connection that failed in the middle of an exchange is out of step; never reuse it.
    close();
}

void HTTPSRequestImpl::send()
{
    build_head();
    m_bodyTaken = 0;
    // The name lookup waits for one timeout at most; it too must end with the exchange.
    const auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
    m_connection.setTimeout(m_deadline == Clock::time_point::max()
                                ? m_timeout
                                : std::max(std::chrono::milliseconds(0), std::min(m_timeout, untilDeadline)));
    m_connection.setDeadline(m_deadline);
    // A reused connection must be idle and clean: data still buffered or sent unasked, or a peer
    // that has closed, means a fresh connection.
    if (m_connection.isOpen() &&
        (m_connection.hasBufferedData() || !connectionStillUsable(m_connection.nativeHandle())))
        close();
    // A kept-alive connection skips lookup, connect and handshake, so m_handshakes is not
    // increased for this request.
    if (m_connection.isOpen()) {
        m_connection.write(m_requestBuffer, [this](const ErrorCode& ec) {
            m_tasks.post(&HTTPSRequestImpl::on_write_request, this, ec);
        });
        return;
    }
    m_connection.resolve(m_host, std::to_string(m_port), [this](const ErrorCode& ec, addrinfo* list) {
        m_tasks.postResolve(&HTTPSRequestImpl::on_resolve2, this, ec, list);
    });
}

bool HTTPSRequestImpl::is_open()
{
    return m_connection.isOpen();
}

void HTTPSRequestImpl::close()
{
    if (m_connection.isOpen())
        m_connection.close();
}

void HTTPSRequestImpl::run()
{
    // Body bytes still held are handed over once no step is left to run.
    m_tasks.run();
    flush_body();
}

void HTTPSRequestImpl::cancel()
{
    m_tasks.clear();
}

void HTTPSRequestImpl::on_resolve(const ErrorCode& ec, boost::asio::ip::tcp::resolver::results_type)
{
    if (ec)
        set_error(ec);
}

bool HTTPSRequestImpl::returns_true()
{
    return true;
}

void HTTPSRequestImpl::on_resolve2(const ErrorCode& ec, addrinfo* list)
{
    if (ec) {
        record(ec);
        return;
    }
    m_connection.connect(list, [this](const ErrorCode& e) { m_tasks.post(&HTTPSRequestImpl::on_connect, this, e); });
}

void HTTPSRequestImpl::on_connect(const ErrorCode& ec)
{
    if (ec) {
        record(ec);
        return;
    }
    // Counted before the handshake runs, so a failed handshake is counted too.
    ++m_handshakes;
    m_connection.handshake([this](const ErrorCode& e) { m_tasks.post(&HTTPSRequestImpl::on_handshake, this, e); });
}

void HTTPSRequestImpl::on_handshake(const ErrorCode& ec)
{
    if (ec) {
        record(ec);
        return;
    }
    // After the handshake the head is written, and its continuation is on_write_body, which sends
    // the body from the reader or from m_body itself.
    write_then(&HTTPSRequestImpl::on_write_body);
}

void HTTPSRequestImpl::write_then(TaskQueue::Step next)
{
    m_connection.write(m_requestBuffer, [this, next](const ErrorCode& e) { m_tasks.post(next, this, e); });
}

void HTTPSRequestImpl::send_failed(const ErrorCode& ec)
{
    if (answer_may_have_come(ec, m_connection.lastErrorText())) {
        read_status_line();
        return;
    }
    record(ec);
}

void HTTPSRequestImpl::on_write_request(const ErrorCode& ec)
{
    if (ec) {
        send_failed(ec);
        return;
    }
    if (body_size() != 0) {
        write_then(&HTTPSRequestImpl::on_write_body);
        return;
    }
    read_status_line();
}

void HTTPSRequestImpl::on_write_body(const ErrorCode& ec)
{
    if (ec) {
        send_failed(ec);
        return;
    }
    if (m_reader) {
        // Each round reads at most one upload chunk: with a 64 KiB chunk, a 100 KiB body and 64
        // KiB taken, the buffer is prepared for 36 KiB.
        if (m_bodyTaken < m_reader->size()) {
            const auto space = m_requestBuffer.prepare(
                static_cast<size_t>(std::min<uint64_t>(m_uploadChunk, m_reader->size() - m_bodyTaken)));
            const uint32_t n = m_reader->read(static_cast<char*>(space.data()), static_cast<uint32_t>(space.size()));
            if (n != 0) {
                m_bodyTaken += n;
                m_requestBuffer.commit(n);
                write_then(&HTTPSRequestImpl::on_write_body);
                return;
            }
            // The reader gave nothing before the announced size was reached; when body_changed()
            // says so, the exchange stops here without reading a response.
            if (body_changed())
                return;
        }
        read_status_line();
        return;
    }
    // The in-memory body is copied in once and then cleared, so the next call finds it empty and
    // goes on to read the response.
    if (!m_body.empty()) {
        m_requestBuffer.sputn(m_body.data(), static_cast<std::streamsize>(m_body.size()));
        m_body.clear();
        write_then(&HTTPSRequestImpl::on_write_body);
        return;
    }
    read_status_line();
}

void HTTPSRequestImpl::read_status_line()
{
    begin_response();
    // From here on, reads are bounded by the response deadline instead of the send deadline.
    m_connection.setDeadline(read_deadline());
    m_connection.readUntil(m_responseBuffer, "\r\n", kMaxHeaderBytes, [this](const ErrorCode& e, size_t n) {
        m_tasks.post2(&HTTPSRequestImpl::on_read_status_line, this, e, n);
    });
}

void HTTPSRequestImpl::on_read_status_line(const ErrorCode& ec, size_t)
{
    if (ec) {
        record(ec);
        return;
    }
    // Nothing is posted when this returns, so run() ends after this step.
    if (!status_line_arrived())
        return;
    parse_status_line(false);
    // When the first read already brought the whole header block, headers are handled at once with
    // no error instead of waiting on another read.
    if (header_block_ready(m_responseBuffer)) {
        m_tasks.post(&HTTPSRequestImpl::on_read_headers, this, ErrorCode());
        return;
    }
    m_connection.readUntil(m_responseBuffer, "\r\n\r\n", kMaxHeaderBytes, [this](const ErrorCode& e, size_t) {
        m_tasks.post(&HTTPSRequestImpl::on_read_headers, this, e);
    });
}

void HTTPSRequestImpl::on_read_headers(const ErrorCode& ec)
{
    headers_read(ec);
}

void HTTPSRequestImpl::read_content()
{
    m_connection.setDeadline(read_deadline());
    m_connection.readContent(m_responseBuffer, next_read_minimum(), next_chunk_length(false),
                             [this](const ErrorCode& e, size_t n) {
                                 m_tasks.post2(&HTTPSRequestImpl::on_read_content, this, e, n);
                             });
}

void HTTPSRequestImpl::on_read_content(const ErrorCode& ec, size_t)
{
    content_read(ec);
}
