#include "http_request.h"

#include "multiplex_stream.h"
#include "net_support.h"

#include "core/strings.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <string_view>

namespace {

const char kBom[] = "\xEF\xBB\xBF";

bool isTextContentType(const std::string& type)
{
    if (type.empty())
        return true;
    std::string t = type.substr(0, type.find(';'));
    boost::algorithm::trim(t);
    boost::algorithm::to_lower(t);
    return boost::algorithm::starts_with(t, "text/") || boost::algorithm::ends_with(t, "/json") ||
           boost::algorithm::ends_with(t, "+json") || boost::algorithm::ends_with(t, "/xml") ||
           boost::algorithm::ends_with(t, "+xml") || t == "application/javascript" ||
           t == "application/x-www-form-urlencoded";
}

const std::string* firstHeader(const HeaderMap& headers, const std::string& name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

// A CR or LF would end the line it is written in and start one of the value's choosing; a NUL
// ends the text early for some servers.
bool breaksLine(const std::string& text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// Every value of every header of that name, as one comma-separated list (RFC 9110 5.3), its
// elements trimmed; empty elements kept so that a caller can refuse them.
std::vector<std::string> listElements(const HeaderMap& headers, const std::string& name)
{
    std::vector<std::string> elements;
    const auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        std::vector<std::string> pieces;
        boost::algorithm::split(pieces, it->second, boost::algorithm::is_any_of(","));
        for (auto& piece : pieces) {
            boost::algorithm::trim(piece);
            elements.push_back(piece);
        }
    }
    return elements;
}

// A server's header value quoted in an error text, cut to a readable length.
std::string quoted(const HeaderMap& headers, const std::string& name)
{
    std::string all;
    const auto range = headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        all += (all.empty() ? "" : ", ") + it->second;
    if (all.size() > 64)
        all = all.substr(0, 64) + "...";
    return "\"" + all + "\"";
}

// The body length that every Content-Length element states alike, or false when an element is
// not a number or two differ (RFC 9112 6.3: an unrecoverable error, never a guess).
bool agreedLength(const std::vector<std::string>& elements, uint64_t& length)
{
    bool first = true;
    for (const auto& e : elements) {
        if (e.empty() || e.size() > 19 || e.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const uint64_t value = std::strtoull(e.c_str(), nullptr, 10);
        if (!first && value != length)
            return false;
        length = value;
        first = false;
    }
    return !first;
}

}  // namespace

IHTTPRequest::IHTTPRequest(boost::asio::io_context& io, const std::string& url)
    : m_io(io), m_resolver(io), m_url(url)
{
    m_target = m_url.toString(Url::Target);
    m_host = m_url.host();
    m_port = m_url.port();
    m_scheme = m_url.scheme();
}

IHTTPRequest::~IHTTPRequest() = default;

void IHTTPRequest::set_method(int code)
{
    m_method = code;
}

int IHTTPRequest::method()
{
    return m_method;
}

std::string& IHTTPRequest::response_body()
{
    if (m_textBody && m_body.compare(0, 3, kBom) == 0)
        m_body.erase(0, 3);
    return m_body;
}

HeaderMap& IHTTPRequest::request_headers()
{
    return m_requestHeaders;
}

HeaderMap& IHTTPRequest::response_headers()
{
    return m_responseHeaders;
}

void IHTTPRequest::remove_header(const std::string& name)
{
    m_requestHeaders.erase(name);
}

std::vector<std::string> IHTTPRequest::header_values(const std::string& name)
{
    std::vector<std::string> values;
    const auto range = m_requestHeaders.equal_range(core::localToUtf8(name));
    for (auto it = range.first; it != range.second; ++it)
        values.push_back(core::toUtf8(it->second));
    return values;
}

void IHTTPRequest::add_header(const std::string& name, const std::string& value)
{
    if (header_absent(name, value))
        m_requestHeaders.emplace(name, value);
}

void IHTTPRequest::add_header_w(const std::wstring& name, const std::wstring& value)
{
    add_header(core::wideToUtf8(name), core::wideToUtf8(value));
}

void IHTTPRequest::set_headers(const HeaderMap& headers)
{
    if (&headers != &m_requestHeaders)
        m_requestHeaders = headers;
}

std::string IHTTPRequest::host()
{
    return m_host;
}

std::string IHTTPRequest::scheme()
{
    return m_scheme;
}

std::string IHTTPRequest::url_text()
{
    return m_url.toString(Url::All);
}

void IHTTPRequest::set_body_reader(MultiplexStream* reader)
{
    m_reader = reader;
}

void IHTTPRequest::set_response_writer(IWriter* writer)
{
    m_writer = writer;
}

uint64_t IHTTPRequest::response_length()
{
    if (m_writer && m_writer->isOpen())
        return m_bodyTaken;
    return m_body.size();
}

void IHTTPRequest::reset_response()
{
    m_responseHeaders.clear();
    m_body.clear();
    m_bodyTaken = 0;
    m_status = 0;
    m_statusText.clear();
    m_errorNumber = 0;
    m_errorText.clear();
}

int IHTTPRequest::error_code()
{
    return m_errorNumber;
}

std::string& IHTTPRequest::error_text()
{
    return m_errorText;
}

void IHTTPRequest::set_callback(const ProgressCallback& cb)
{
    m_uploadProgress = cb;
}

void IHTTPRequest::set_callback2(const ProgressCallback& cb)
{
    m_downloadProgress = cb;
}

void IHTTPRequest::set_flag()
{
    m_continue = true;
}

void IHTTPRequest::clear_error()
{
    m_errorText.clear();
    m_errorNumber = 0;
}

void IHTTPRequest::set_error(const std::string& text, int number)
{
    m_errorText = text;
    m_errorNumber = number;
}

void IHTTPRequest::set_error(const boost::system::error_code& ec)
{
    set_error(ec.message(), ec.value());
}

void IHTTPRequest::build_head()
{
    clear_error();
    m_sendFailure.clear();
    m_sendFailureText.clear();
    m_received = 0;
    m_bodyTaken = 0;
    m_uploadChunk = kChunkSize;
    m_afterInterim = false;
    // Every complete reply is consumed whole; anything left belongs to a reply that failed.
    m_responseBuffer.consume(m_responseBuffer.size());
    m_requestBuffer.consume(m_requestBuffer.size());
    std::ostream os(&m_requestBuffer);
    static const char* const words[] = {"GET ", "POST ", "PUT ", "HEAD "};
    if (m_method >= GET && m_method <= HEAD)
        os << words[m_method];
    os << m_target << " HTTP/1.1\r\n";
    // A non-default port belongs in Host: virtual hosts and redirects depend on it.
    std::string hostValue = m_url.isIpv6() ? "[" + m_host + "]" : m_host;
    if (!m_url.portText().empty() && m_url.port() != Url(m_scheme + "://x").port())
        hostValue += ":" + std::to_string(m_port);
    // An earlier send of this object may have left its Host; keep exactly one.
    m_requestHeaders.erase("Host");
    add_header("Host", hostValue);
    // Values a page gave (the session, credentials) must not add lines of their own to the head.
    for (const auto& h : m_requestHeaders) {
        if (breaksLine(h.first) || breaksLine(h.second))
            net::throwTransferError("The request header " + (breaksLine(h.first) ? std::string("name") : h.first) +
                                        " holds a line break or a NUL character",
                                    0);
    }
    write_headers();
}

void IHTTPRequest::write_headers()
{
    std::ostream os(&m_requestBuffer);
    for (const auto& h : m_requestHeaders)
        os << h.first << ": " << h.second << "\r\n";
    os << "\r\n";
}

uint64_t IHTTPRequest::body_size()
{
    return m_reader ? m_reader->size() : m_body.size();
}

bool IHTTPRequest::header_absent(const std::string& name, const std::string& value)
{
    const auto range = m_requestHeaders.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->first == name && it->second == value)
            return false;
    return true;
}

void IHTTPRequest::parse_status_line(bool keepText)
{
    std::istream is(&m_responseBuffer);
    std::string version;
    unsigned status = 0;
    std::string rest;
    is >> version;
    is >> status;
    if (!is.fail())
        m_status = status;
    std::getline(is, rest);
    const bool ok = !is.fail();
    if (!ok || version.compare(0, 5, "HTTP/") != 0) {
        // The bytes after a broken status line mean nothing; never parse them as a reply.
        m_responseBuffer.consume(m_responseBuffer.size());
        m_reusable = false;
        close();
        throw_invalid_response();
    }
    if (keepText)
        m_statusText = rest;
    m_http10 = version == "HTTP/1.0";
}

void IHTTPRequest::parse_headers(const std::string& text)
{
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of("\r\n"));
    for (const auto& piece : pieces) {
        const auto colon = piece.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = piece.substr(0, colon);
        std::string value = piece.substr(colon + 1);
        boost::algorithm::trim(name);
        boost::algorithm::trim(value);
        m_responseHeaders.emplace(name, value);
    }
}

void IHTTPRequest::throw_invalid_response()
{
    net::throwTransferError("Invalid response", 0);
}

size_t IHTTPRequest::header_block_end(const boost::asio::streambuf& buffer)
{
    const char* data = static_cast<const char*>(buffer.data().data());
    const std::string_view view(data, buffer.size());
    if (view.substr(0, 2) == "\r\n")
        return 2;
    const size_t end = view.find("\r\n\r\n");
    return end == std::string_view::npos ? end : end + 4;
}

bool IHTTPRequest::header_block_ready(const boost::asio::streambuf& buffer)
{
    return header_block_end(buffer) != std::string_view::npos;
}

bool IHTTPRequest::status_line_arrived()
{
    const char* data = static_cast<const char*>(m_responseBuffer.data().data());
    const std::string_view view(data, m_responseBuffer.size());
    const size_t end = view.find("\r\n");
    if (end != std::string_view::npos && end + 2 <= kMaxHeaderBytes)
        return true;
    fail_header_too_large();
    return false;
}

void IHTTPRequest::fail_header_too_large()
{
    // What follows an unbounded head means nothing; the connection is out of step.
    m_responseBuffer.consume(m_responseBuffer.size());
    m_reusable = false;
    set_error("Response header too large (more than 64 KiB)", EMSGSIZE);
    close();
}

bool IHTTPRequest::interim() const
{
    // 101 switches protocols: not an answer this client asked for, so it ends the exchange.
    return m_status >= 100 && m_status < 200 && m_status != 101;
}

void IHTTPRequest::begin_response()
{
    if (m_afterInterim) {
        m_afterInterim = false;
        return;
    }
    m_readDeadline = std::min(m_deadline, Clock::now() + m_timeout);
}

void IHTTPRequest::begin_body()
{
    m_periodStart = Clock::now();
    m_periodBytes = 0;
    m_readDeadline = std::min(m_deadline, m_periodStart + m_timeout);
}

void IHTTPRequest::body_progress(uint64_t count)
{
    m_periodBytes += count;
    const uint64_t due = std::max<uint64_t>(1, kMinBodyRate * static_cast<uint64_t>(m_timeout.count()) / 1000);
    if (m_periodBytes >= due)
        begin_body();
}

bool IHTTPRequest::parse_header_block()
{
    m_responseHeaders.clear();
    std::istream is(&m_responseBuffer);
    std::string line;
    while (std::getline(is, line)) {
        if (line == "\r" || line.empty())
            break;
        parse_headers(line);
    }

    m_expected = 0;
    m_received = 0;
    m_chunkStage = ChunkStage::Size;
    m_chunkLeft = 0;
    m_chunkPending.clear();
    m_trailerBytes = 0;
    m_extensionBytes = 0;
    // An interim answer (100 Continue, 103 Early Hints) has no body; the final answer follows it
    // on the connection, and what the buffer holds already belongs to that one.
    if (interim()) {
        m_framing = Framing::None;
        return false;
    }

    const std::string* type = firstHeader(m_responseHeaders, "Content-Type");
    m_textBody = isTextContentType(type ? *type : std::string());
    const bool hasCoding = m_responseHeaders.count("Transfer-Encoding") != 0;
    const bool hasLength = m_responseHeaders.count("Content-Length") != 0;
    const std::string* connection = firstHeader(m_responseHeaders, "Connection");

    if (m_method == HEAD || (m_status >= 100 && m_status < 200) || m_status == 204 || m_status == 304) {
        m_framing = Framing::None;
    } else if (hasCoding) {
        // Only chunked can be undone here: any other coding would be stored as the body.
        const std::vector<std::string> codings = listElements(m_responseHeaders, "Transfer-Encoding");
        if (codings.size() != 1 || !boost::algorithm::iequals(codings.front(), "chunked")) {
            m_reusable = false;
            set_error("Unsupported Transfer-Encoding in the response: " + quoted(m_responseHeaders, "Transfer-Encoding"),
                      EPROTO);
            return false;
        }
        m_framing = Framing::Chunked;
    } else if (hasLength) {
        m_framing = Framing::Length;
        if (!agreedLength(listElements(m_responseHeaders, "Content-Length"), m_expected)) {
            m_reusable = false;
            set_error("Invalid Content-Length in the response: " + quoted(m_responseHeaders, "Content-Length"), EPROTO);
            return false;
        }
    } else {
        m_framing = Framing::Close;
    }
    if (m_http10)
        m_reusable = connection && boost::algorithm::iequals(*connection, "keep-alive") && m_framing != Framing::Close;
    else
        m_reusable = !(connection && boost::algorithm::iequals(*connection, "close")) && m_framing != Framing::Close;

    if (m_responseBuffer.size() > 0)
        finish();
    return !body_complete();
}

bool IHTTPRequest::body_complete() const
{
    switch (m_framing) {
    case Framing::None:
        return true;
    case Framing::Length:
        return m_received >= m_expected;
    case Framing::Chunked:
        return m_chunkStage == ChunkStage::Done;
    case Framing::Close:
        return false;
    }
    return true;
}

uint64_t IHTTPRequest::next_chunk_length(bool upload)
{
    const uint64_t n = upload ? m_uploadChunk : m_downloadChunk;
    if (m_framing == Framing::Length)
        return m_expected > m_received ? std::min(n, m_expected - m_received) : 0;
    return body_complete() ? 0 : n;
}

uint64_t IHTTPRequest::next_read_minimum()
{
    // Any byte ends a read, also of a known length: the body's progress is measured as it comes.
    return body_complete() ? 0 : 1;
}

bool IHTTPRequest::end_of_stream()
{
    m_reusable = false;
    if (m_framing == Framing::Close)
        return true;
    return body_complete();
}

void IHTTPRequest::stop()
{
    m_status = 200;
    m_statusText = "OK";
    close();
}

bool IHTTPRequest::body_changed()
{
    if (!m_reader || !m_reader->changed())
        return false;
    // The server waits for bytes that will never come; the connection is out of step.
    m_reusable = false;
    set_error("The file changed while it was sent: " + m_reader->changedName(), EIO);
    close();
    return true;
}

void IHTTPRequest::request_done()
{
    // After a failed send the connection is half gone, whatever the answer's headers say.
    if (!reusable() || m_sendFailure)
        close();
}

bool IHTTPRequest::answer_may_have_come(const boost::system::error_code& ec, const std::string& text)
{
    // A server that will not take the whole body (too large, not allowed) answers and closes
    // while the body is still being sent: the send then fails, and the answer, already on its
    // way, says why. Only one such try per exchange.
    if (m_sendFailure || (ec != boost::asio::error::broken_pipe && ec != boost::asio::error::connection_reset))
        return false;
    m_sendFailure = ec;
    m_sendFailureText = text.empty() ? ec.message() : text;
    m_reusable = false;
    return true;
}

bool IHTTPRequest::report_send_failure()
{
    if (!m_sendFailure)
        return false;
    set_error(m_sendFailureText, m_sendFailure.value());
    return true;
}

void IHTTPRequest::headers_read(const boost::system::error_code& ec)
{
    // A header block cut off by the end of the stream is a failure like any other.
    if (ec) {
        record(ec);
        return;
    }
    const size_t end = header_block_end(m_responseBuffer);
    if (end == std::string_view::npos || end > kMaxHeaderBytes) {
        fail_header_too_large();
        return;
    }
    const bool more = parse_header_block();
    if (m_errorNumber) {
        close();
        return;
    }
    if (interim()) {
        // Skipped, as if it had not come: the final answer is due by the same deadline, however
        // many interim answers a server sends before it (and however fast).
        if (Clock::now() >= m_readDeadline) {
            m_reusable = false;
            set_error(boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
            close();
            return;
        }
        m_afterInterim = true;
        read_status_line();
        return;
    }
    if (!more) {
        request_done();
        return;
    }
    begin_body();
    read_content();
}

void IHTTPRequest::content_read(const boost::system::error_code& ec)
{
    if (!m_continue) {
        stop();
        return;
    }
    if (ec == boost::asio::error::eof) {
        finish();
        if (!m_errorNumber && !end_of_stream())
            set_error(ec);  // the body ended before its announced end
        close();
        return;
    }
    if (ec) {
        finish();
        record(ec);
        return;
    }
    finish();
    if (m_errorNumber) {
        close();
        return;
    }
    if (m_downloadProgress && m_writer) {
        m_downloadProgress(m_received, m_expected, m_continue);
        if (!m_continue) {
            stop();
            return;
        }
    }
    if (body_complete()) {
        request_done();
        return;
    }
    read_content();
}

void IHTTPRequest::read_stream(boost::asio::streambuf& buffer, std::string& out)
{
    const char* data = static_cast<const char*>(buffer.data().data());
    out.append(data, buffer.size());
    buffer.consume(buffer.size());
}

void IHTTPRequest::finish()
{
    const char* data = static_cast<const char*>(m_responseBuffer.data().data());
    const size_t size = m_responseBuffer.size();
    switch (m_framing) {
    case Framing::None:
        if (size)
            m_reusable = false;
        break;
    case Framing::Length: {
        const uint64_t left = m_expected > m_received ? m_expected - m_received : 0;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, size));
        deliver(data, take);
        if (size > take)
            m_reusable = false;  // more than announced: the connection is out of step
        break;
    }
    case Framing::Chunked:
        m_chunkPending.append(data, size);
        if (!decode_chunked() && !m_errorNumber)
            set_error(boost::system::errc::make_error_code(boost::system::errc::protocol_error));
        break;
    case Framing::Close:
        deliver(data, size);
        break;
    }
    m_responseBuffer.consume(size);
}

void IHTTPRequest::deliver(const char* data, size_t size)
{
    if (!size || m_errorNumber)
        return;
    const bool toFile = m_status >= 200 && m_status <= 399 && m_writer && m_writer->isOpen();
    if (!toFile && m_body.size() + size > m_maxBody) {
        const std::string limit = m_maxBody % (1 << 20) == 0 ? std::to_string(m_maxBody >> 20) + " MiB"
                                                               : std::to_string(m_maxBody) + " bytes";
        set_error("Response body too large (more than " + limit + ")", EFBIG);
        return;
    }
    m_received += size;
    // Only body bytes are progress: a server that sends framing without a body (endless chunk
    // extensions or trailer fields) makes none.
    body_progress(size);
    // The file gets the body in large pieces, not one write per read from the network; what is
    // left goes out when the exchange ends (flush_body). A large piece with nothing held back
    // goes straight to the file.
    if (toFile && m_body.empty() && size >= kFileWriteBlock) {
        write_to_file(data, size);
        return;
    }
    m_body.append(data, size);
    if (toFile && m_body.size() >= kFileWriteBlock)
        flush_body();
}

void IHTTPRequest::write_to_file(const char* data, size_t size)
{
    errno = 0;
    const int rc = m_writer->write(data, size);
    m_bodyTaken += size;
    // A sink that cannot take the bytes (a full disk) must not end as a complete download.
    if (rc != 0 && !m_errorNumber)
        set_error(boost::system::error_code(errno ? errno : EIO, boost::system::system_category()));
}

void IHTTPRequest::flush_body()
{
    if (m_body.empty() || !m_writer || !m_writer->isOpen() || m_status < 200 || m_status > 399)
        return;
    write_to_file(m_body.data(), m_body.size());
    m_body.clear();
}

bool IHTTPRequest::decode_chunked()
{
    size_t pos = 0;
    const std::string& in = m_chunkPending;
    bool ok = true;
    while (ok && m_chunkStage != ChunkStage::Done) {
        if (m_chunkStage == ChunkStage::Size || m_chunkStage == ChunkStage::Trailer) {
            const size_t eol = in.find("\r\n", pos);
            if (eol == std::string::npos) {
                // A size line never needs more; a trailer line may not take the section past its cap.
                ok = m_chunkStage == ChunkStage::Size ? in.size() - pos < 8192
                                                      : m_trailerBytes + (in.size() - pos) <= kMaxHeaderBytes;
                if (!ok && m_chunkStage == ChunkStage::Trailer)
                    fail_chunk_framing("Response trailer section too large (more than 64 KiB)");
                break;
            }
            const std::string line = in.substr(pos, eol - pos);
            pos = eol + 2;
            if (m_chunkStage == ChunkStage::Trailer) {
                // The trailer section is a header block of its own, bounded like the head.
                m_trailerBytes += line.size() + 2;
                if (m_trailerBytes > kMaxHeaderBytes) {
                    fail_chunk_framing("Response trailer section too large (more than 64 KiB)");
                    ok = false;
                } else if (line.empty()) {
                    m_chunkStage = ChunkStage::Done;
                }
                continue;
            }
            const size_t digitsEnd = std::min(line.size(), line.find_first_of("; \t"));
            const std::string digits = line.substr(0, digitsEnd);
            if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                ok = false;
                break;
            }
            // Extensions are framing, not body: together they may not outgrow the body they come
            // with by more than a head's worth.
            m_extensionBytes += line.size() - digitsEnd;
            if (m_extensionBytes > m_received + kMaxHeaderBytes) {
                fail_chunk_framing("Response chunk extensions too large (more than 64 KiB beyond the body)");
                ok = false;
                break;
            }
            m_chunkLeft = std::strtoull(digits.c_str(), nullptr, 16);
            m_chunkStage = m_chunkLeft ? ChunkStage::Data : ChunkStage::Trailer;
        } else if (m_chunkStage == ChunkStage::Data) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(m_chunkLeft, in.size() - pos));
            if (!take)
                break;
            deliver(in.data() + pos, take);
            pos += take;
            m_chunkLeft -= take;
            if (!m_chunkLeft)
                m_chunkStage = ChunkStage::DataEnd;
        } else if (m_chunkStage == ChunkStage::DataEnd) {
            if (in.size() - pos < 2)
                break;
            if (in.compare(pos, 2, "\r\n") != 0) {
                ok = false;
                break;
            }
            pos += 2;
            m_chunkStage = ChunkStage::Size;
        }
    }
    if (m_chunkStage == ChunkStage::Done && pos < in.size())
        m_reusable = false;
    m_chunkPending.erase(0, pos);
    if (!ok)
        m_reusable = false;
    return ok;
}

void IHTTPRequest::fail_chunk_framing(const char* text)
{
    m_reusable = false;
    set_error(text, EMSGSIZE);
}
