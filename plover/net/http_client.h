#pragma once

#include "header_map.h"
#include "http_request.h"
#include "multiplex_stream.h"

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace plover {

// Most a certificate, an OCSP answer or a timestamp reply may weigh, and most a CRL may weigh.
constexpr uint64_t kMaxFetchBody = 10ull << 20;
constexpr uint64_t kMaxCrlBody = 100ull << 20;
// Longest a whole exchange (lookup, connect, handshake, request, response) may last by default.
constexpr std::chrono::milliseconds kFetchDeadline{30000};

// One synchronous HTTP or HTTPS exchange for a CRL, an issuer certificate, an OCSP answer or a
// timestamp. Lives for one download; each fetch makes a new request and a new connection.
//
// fetch() throws (a std::exception) for a URL it will not touch: one that does not parse
// (boost::system::system_error), one with characters outside RFC 3986, or one whose scheme is
// not http or https; for a status line that is not HTTP ("Invalid response"); for a chunked body
// that does not decode ("Data integrity in the HTTP response has been violated"). A transport
// failure (no such host, refused, TLS peer not trusted, deadline passed, body too large, body
// shorter than announced) returns with `status` holding the error's code and
// the body its text. Otherwise `status` is the HTTP status, which is never acted upon here:
// redirects are not followed.
class CHttpClient {
public:
    enum Method : unsigned { GET = 0, POST = 1 };

    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // Body cap of the following fetches (kMaxFetchBody until changed; kMaxCrlBody for CRLs).
    void setMaxBody(uint64_t bytes) { m_maxBody = bytes; }
    // Total time one following fetch may take.
    void setDeadline(std::chrono::milliseconds total) { m_deadline = total; }

    void fetch(const char* url, unsigned method, const std::string& contentType, const std::string& body);

    // The body; the debug log gets its size and digest (describeBody). The second argument is
    // not used.
    void getBody(std::string* out, int) const;
    // First value of the response header of that name (any letter case); empty when absent.
    void getHeader(std::string* out, const std::string& name) const;
    void getContentType(std::string* out) const;
    const HeaderMap& headers() const { return m_headers; }

    // The HTTP status of the last fetch, or the non-zero code of its failure; 0 before.
    int status = 0;

private:
    boost::asio::io_context m_io;
    boost::shared_ptr<IHTTPRequest> m_request;
    MultiplexStream m_requestBody;
    HeaderMap m_headers;
    std::string m_body;
    uint64_t m_maxBody = kMaxFetchBody;
    std::chrono::milliseconds m_deadline = kFetchDeadline;
};

// "Body of N bytes, SHA-256 <hex>": how a downloaded body appears in the debug log.
std::string describeBody(const std::string& body);

// Whether a URL is one plover fetches: http or https (any letter case), and only characters that
// RFC 3986 allows, with every "%" starting an escape of two hexadecimal digits.
bool isFetchableUrl(const std::string& url);

// plover's request factory: plain HTTP, or HTTPS whose server must present a chain to a CA of the
// system's bundle and a certificate for the URL's host.
boost::shared_ptr<IHTTPRequest> createHTTPRequest(boost::asio::io_context& io, const std::string& url);

}  // namespace plover
