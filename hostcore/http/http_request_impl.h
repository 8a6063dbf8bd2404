#pragma once

#include "http_request.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>

// Plain HTTP on the caller's event loop: each step is an asynchronous operation whose completion
// starts the next one; run() drives the loop until the exchange has ended.
class HTTPRequestImpl : public IHTTPRequest {
public:
    HTTPRequestImpl(boost::asio::io_context& io, const std::string& url);
    ~HTTPRequestImpl() override;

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

private:
    // Wraps a completion so that it never runs after the request is gone, and so that an
    // operation cut short by the step timer reports a timeout.
    template <class F>
    auto guarded(F f);
    // Starts the step timer: one timeout from now, or `until` when that comes first.
    void arm(Clock::time_point until = Clock::time_point::max());
    void disarm();
    void record(const boost::system::error_code& ec) override;
    // A write failed: reads the answer the server may have sent first, or records the failure.
    void send_failed(const boost::system::error_code& ec);
    void connect_next();
    void write_buffer(void (HTTPRequestImpl::*next)(const boost::system::error_code&));
    void send_file();
    // Tells the caller how far the upload has come; false when it asked to stop (then stopped).
    bool report_upload();
    void read_status_line() override;
    void read_headers();
    void read_content() override;

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    bool m_timedOut = false;
    // When the armed timer expires; min() while it is not armed.
    Clock::time_point m_armedUntil = Clock::time_point::min();
    // A body read is under way (its completion has not run yet).
    bool m_contentPending = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Whether an idle kept-alive connection is still usable: the peer has not closed it and has
// sent nothing unasked.
bool connectionStillUsable(int fd);
