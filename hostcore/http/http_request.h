#pragma once

#include "header_map.h"
#include "url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class MultiplexStream;
class IWriter;

// One HTTP exchange with the web server. Describe it (method, headers, body source, response
// sink), send() it, run() it to its end, cancel() the leftovers, then read the outcome.
class IHTTPRequest {
public:
    enum Method { GET = 0, POST = 1, PUT = 2, HEAD = 3 };

    // (bytes so far, total, continue flag); clearing the flag stops the transfer.
    using ProgressCallback = boost::function<void(uint64_t&, uint64_t&, bool&)>;

    IHTTPRequest(boost::asio::io_context& io, const std::string& url);
    IHTTPRequest(const IHTTPRequest&) = delete;
    IHTTPRequest& operator=(const IHTTPRequest&) = delete;

    virtual void set_method(int code);
    virtual int method();
    // A text body loses a byte-order mark at its start; binary bodies are returned untouched.
    virtual std::string& response_body();
    virtual HeaderMap& request_headers();
    virtual HeaderMap& response_headers();
    virtual void remove_header(const std::string& name);
    virtual std::vector<std::string> header_values(const std::string& name);
    virtual void add_header(const std::string& name, const std::string& value);
    virtual void add_header_w(const std::wstring& name, const std::wstring& value);
    virtual void set_headers(const HeaderMap& headers);
    virtual std::string host();
    virtual std::string scheme();
    virtual std::string url_text();
    virtual void set_body_reader(MultiplexStream* reader);
    // Lets a plain-HTTP exchange hand the body's file pieces to the kernel (sendfile) instead of
    // reading them through the request buffer; the bytes sent are the same. Only for a body whose
    // reading is MultiplexStream's own: a reader that changes read() would be bypassed.
    void set_file_sending(bool on) { m_sendFiles = on; }
    virtual void set_response_writer(IWriter* writer);
    virtual void send() = 0;
    virtual uint64_t response_length();
    virtual void reset_response();
    // Appends everything the buffer holds to out; the buffer is then empty.
    static void read_stream(boost::asio::streambuf& buffer, std::string& out);
    virtual bool is_open() = 0;
    virtual void close() = 0;
    virtual int error_code();
    virtual std::string& error_text();
    virtual void set_callback(const ProgressCallback& cb);
    virtual void set_callback2(const ProgressCallback& cb);
    virtual void set_flag();
    virtual void run() = 0;
    virtual void cancel() = 0;
    virtual void clear_error();
    virtual ~IHTTPRequest();

    virtual void on_resolve(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results) = 0;
    virtual void on_resolve2(const boost::system::error_code& ec, addrinfo* list) = 0;
    virtual bool returns_true() = 0;
    virtual void on_connect(const boost::system::error_code& ec) = 0;
    virtual void on_handshake(const boost::system::error_code& ec) = 0;
    virtual void on_write_request(const boost::system::error_code& ec) = 0;
    virtual void on_write_body(const boost::system::error_code& ec) = 0;
    virtual void on_read_status_line(const boost::system::error_code& ec, size_t count) = 0;
    virtual void on_read_headers(const boost::system::error_code& ec) = 0;
    virtual void on_read_content(const boost::system::error_code& ec, size_t count) = 0;

    unsigned status_code() const { return m_status; }
    const std::string& status_text() const { return m_statusText; }
    uint64_t expected_length() const { return m_expected; }

    // Longest wait for any single network step (lookup, connect, handshake, read, write). It
    // also bounds a hostile or broken server: the status line and header block must be complete
    // within one timeout of the request being sent, and a body must bring at least
    // kMinBodyRate bytes a second over each period of one timeout.
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    using Clock = std::chrono::steady_clock;
    // End of the whole exchange, however the steps are paced: every wait ends by then and the
    // exchange fails with ETIMEDOUT. Clock::time_point::max() (the default) sets no such end.
    void set_deadline(Clock::time_point deadline) { m_deadline = deadline; }
    Clock::time_point deadline() const { return m_deadline; }

    // Longest body kept in memory; a longer one fails the exchange with EFBIG.
    void set_max_body(uint64_t bytes) { m_maxBody = bytes; }

    // Longest status line, and longest header block, a response may have.
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    // Longest body kept in memory (a reply that goes to no file).
    static constexpr uint64_t kMaxBodyInMemory = 64ull << 20;
    static constexpr uint64_t kMinBodyRate = 1024;

protected:
    static constexpr uint64_t kChunkSize = 0x80000;
    // Body bytes gathered before they are written to the response writer.
    static constexpr size_t kFileWriteBlock = 256 * 1024;

    // How the body of the current response ends.
    enum class Framing { None, Length, Chunked, Close };

    virtual void parse_headers(const std::string& text);
    void write_headers();
    uint64_t body_size();
    uint64_t next_chunk_length(bool upload);
    bool header_absent(const std::string& name, const std::string& value);
    // Decodes what the response buffer holds into body bytes and passes them on.
    void finish();
    void set_error(const std::string& text, int number);
    void set_error(const boost::system::error_code& ec);
    // Writes the body bytes held back for the response writer. Every run() ends with it, so the
    // file is whole once the exchange is over.
    void flush_body();
    void write_to_file(const char* data, size_t size);

    // Request line, Host and the request headers into the request buffer.
    void build_head();
    // Parses the status line at the front of the response buffer; throws "Invalid response".
    void parse_status_line(bool keepText);
    // Parses the header block at the front of the response buffer and takes the body bytes that
    // came with it. Returns whether more body is to be read.
    bool parse_header_block();
    bool body_complete() const;
    // Bytes the next body read must wait for: any byte while the body is incomplete.
    uint64_t next_read_minimum();
    // The status line and the header block are both in the buffer (a block without headers
    // is the bare CR LF that follows the status line).
    static bool header_block_ready(const boost::asio::streambuf& buffer);
    [[noreturn]] static void throw_invalid_response();
    // Where the header block at the front of the buffer ends (past its empty line); npos while
    // it is incomplete.
    static size_t header_block_end(const boost::asio::streambuf& buffer);
    // False, with the exchange failed, when the buffer holds no complete status line within
    // kMaxHeaderBytes.
    bool status_line_arrived();

    // The reading of a response starts: its header block is due within one timeout.
    void begin_response();
    // When the current read must end: the header block's deadline, or the end of the current
    // body period.
    Clock::time_point read_deadline() const { return m_readDeadline; }
    // The connection can carry the next request after this response.
    bool reusable() const { return m_reusable; }
    Framing framing() const { return m_framing; }
    // The stream ended: true when that completes the body (close-delimited), false when the
    // body is short.
    bool end_of_stream();

    // Records a failed step as the request's error and drops the connection.
    virtual void record(const boost::system::error_code& ec) = 0;
    // Starts the next read of body bytes.
    virtual void read_content() = 0;
    // Starts reading a response's status line (after the request, or after an interim answer).
    virtual void read_status_line() = 0;
    // The response just parsed is an interim one (1xx but 101): the final one follows it.
    bool interim() const;
    // The caller's progress callback asked to stop: the exchange ends as a success.
    void stop();
    // True, with the exchange failed and the connection closed, when a file of the body ended
    // before the length announced for it.
    bool body_changed();
    // The response is complete; keeps the connection only if it can carry another request.
    void request_done();
    // Sending failed because the server closed the connection (text: how the send failed). True
    // when the server's answer may have arrived before that: the caller reads it instead of
    // failing. Should reading fail too, report_send_failure() makes the send's failure the error.
    bool answer_may_have_come(const boost::system::error_code& ec, const std::string& text = std::string());
    bool report_send_failure();
    // What follows the arrival of the header block, and of a piece of the body.
    void headers_read(const boost::system::error_code& ec);
    void content_read(const boost::system::error_code& ec);

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::resolver::results_type m_endpoints;
    size_t m_nextEndpoint = 0;
    boost::asio::streambuf m_requestBuffer;
    boost::asio::streambuf m_responseBuffer;
    int m_method = GET;
    unsigned m_status = 0;
    std::string m_statusText;
    HeaderMap m_requestHeaders;
    HeaderMap m_responseHeaders;
    std::string m_body;
    uint64_t m_bodyTaken = 0;
    IWriter* m_writer = nullptr;
    MultiplexStream* m_reader = nullptr;
    bool m_sendFiles = false;
    std::string m_target;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_scheme;
    uint64_t m_expected = 0;
    uint64_t m_received = 0;
    Url m_url;
    int m_errorNumber = 0;
    std::string m_errorText;
    ProgressCallback m_uploadProgress;
    ProgressCallback m_downloadProgress;
    bool m_continue = true;
    uint64_t m_uploadChunk = 0;
    uint64_t m_downloadChunk = kChunkSize;
    std::chrono::milliseconds m_timeout{60000};
    Clock::time_point m_deadline = Clock::time_point::max();
    uint64_t m_maxBody = kMaxBodyInMemory;
    // How the sending of this exchange failed, when its answer is read after all.
    boost::system::error_code m_sendFailure;
    std::string m_sendFailureText;

private:
    void deliver(const char* data, size_t size);
    void fail_header_too_large();
    // The body starts, and `count` more of its bytes arrived: a period that brought enough
    // starts the next one.
    void begin_body();
    void body_progress(uint64_t count);

    Clock::time_point m_readDeadline = Clock::time_point::max();
    Clock::time_point m_periodStart;
    uint64_t m_periodBytes = 0;
    bool decode_chunked();

    Framing m_framing = Framing::None;
    // The next status line follows an interim answer: it keeps the first one's deadline.
    bool m_afterInterim = false;
    bool m_reusable = true;
    bool m_textBody = true;
    bool m_http10 = false;
    // Chunked decoding state: bytes left in the current chunk, and the stage within the coding.
    enum class ChunkStage { Size, Data, DataEnd, Trailer, Done };
    ChunkStage m_chunkStage = ChunkStage::Size;
    uint64_t m_chunkLeft = 0;
    std::string m_chunkPending;
    // Bytes of the trailer section, and of all chunk extensions, of the current response.
    uint64_t m_trailerBytes = 0;
    uint64_t m_extensionBytes = 0;
    void fail_chunk_framing(const char* text);
};

// larkspur's request factory (defined in larkspur_net, with the profile's client certificate).
// Picks the plain or the TLS request by the URL's scheme. For TLS the context trusts the
// system's CA bundle and checks the server's name. renew drops the cached certificates first.
boost::shared_ptr<IHTTPRequest> createHTTPRequest(boost::asio::io_context& io, const std::string& url, bool renew);

// Drops the certificates that createHTTPRequest keeps for later requests.
void releaseCachedCertificates();
