#pragma once

#include "http_request.h"
#include "ssl_connection.h"

#include <deque>
#include <future>
#include <mutex>

class HTTPSRequestImpl;

// Steps of an HTTPS request, queued as deferred calls and run one after the other in the thread
// that calls run().
class TaskQueue {
public:
    using Step = void (HTTPSRequestImpl::*)(const boost::system::error_code&);
    using Step2 = void (HTTPSRequestImpl::*)(const boost::system::error_code&, size_t);
    using ResolveStep = void (HTTPSRequestImpl::*)(const boost::system::error_code&, addrinfo*);

    TaskQueue() = default;
    ~TaskQueue();

    void post(Step step, HTTPSRequestImpl* request, const boost::system::error_code& ec);
    void post2(Step2 step, HTTPSRequestImpl* request, const boost::system::error_code& ec, size_t count);
    void postResolve(ResolveStep step, HTTPSRequestImpl* request, const boost::system::error_code& ec, addrinfo* list);
    // Runs until a step posts nothing. A step's exception leaves run() and its task stays queued.
    void run();
    // Drops every queued task without running it.
    void clear();
    bool empty();

private:
    void push(std::future<void> task);

    std::deque<std::future<void>> m_tasks;
    std::mutex m_mutex;
    bool m_stopped = false;
};

class HTTPSRequestImpl : public IHTTPRequest {
public:
    // Takes ownership of the context.
    HTTPSRequestImpl(boost::asio::io_context& io, SSL_CTX* ctx, const std::string& url);
    ~HTTPSRequestImpl() override;

    void send() override;
    bool is_open() override;
    void close() override;
    void run() override;
    void cancel() override;

    void on_resolve(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results) override;
    void on_resolve2(const boost::system::error_code& ec, addrinfo* list) override;
    bool returns_true() override;
    void on_connect(const boost::system::error_code& ec) override;
    void on_handshake(const boost::system::error_code& ec) override;
    void on_write_request(const boost::system::error_code& ec) override;
    void on_write_body(const boost::system::error_code& ec) override;
    void on_read_status_line(const boost::system::error_code& ec, size_t count) override;
    void on_read_headers(const boost::system::error_code& ec) override;
    void on_read_content(const boost::system::error_code& ec, size_t count) override;

    // How many TLS handshakes this request has made (a kept-alive connection makes none).
    unsigned handshakes() const { return m_handshakes; }

private:
    void record(const boost::system::error_code& ec) override;
    // A write failed: reads the answer the server may have sent first, or records the failure.
    void send_failed(const boost::system::error_code& ec);
    void write_then(TaskQueue::Step next);
    void read_status_line() override;
    void read_content() override;

    SslConnection m_connection;
    TaskQueue m_tasks;
    unsigned m_handshakes = 0;
};
