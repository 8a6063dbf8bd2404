#include "http_client.h"

#include "fetch_budget.h"

#include "http_request_impl.h"
#include "https_request_impl.h"
#include "url.h"

#include "core/debug_log.h"
#include "util/diag_log.h"

#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace plover {

namespace {

// Longest wait for one step of an exchange; the exchange's deadline usually ends it first.
constexpr std::chrono::milliseconds kStepTimeout{20000};

bool isUrlChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // Unreserved marks, general and sub-delimiters.
    return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only characters RFC 3986 allows, every "%" starting an escape of two hexadecimal digits.
bool hasOnlyUrlCharacters(const std::string& url)
{
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%') {
            if (i + 2 >= url.size() || !isHexDigit(url[i + 1]) || !isHexDigit(url[i + 2]))
                return false;
            i += 2;
        } else if (!isUrlChar(static_cast<unsigned char>(url[i]))) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void refuseUrl(const char* why)
{
    throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument), why);
}

}  // namespace

bool isFetchableUrl(const std::string& url)
{
    boost::system::error_code ec;
    const Url parsed(url, ec);
    return hasOnlyUrlCharacters(url) && !ec && (parsed.scheme() == "http" || parsed.scheme() == "https") &&
           !parsed.host().empty();
}

boost::shared_ptr<IHTTPRequest> createHTTPRequest(boost::asio::io_context& io, const std::string& urlText)
{
    const Url url(urlText);
    if (url.scheme() == "http")
        return boost::shared_ptr<IHTTPRequest>(new HTTPRequestImpl(io, urlText));
    if (url.scheme() != "https")
        throw std::runtime_error("Only http and https URLs are fetched: " + url.scheme());

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        ERR_clear_error();
        throw std::runtime_error("Cannot create a TLS context");
    }
    // The system's CA bundle; the connection checks the chain and the host name with it.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return boost::shared_ptr<IHTTPRequest>(new HTTPSRequestImpl(io, ctx, urlText));
}

CHttpClient::CHttpClient()
{
    // The request layer's own lines (TLS failures) go to plover's debug log.
    static std::once_flag once;
    std::call_once(once, [] { core::setDebugLogSink([](const std::string& line) { logLine(line); }); });
}

CHttpClient::~CHttpClient()
{
    m_request.reset();
}

void CHttpClient::fetch(const char* url, unsigned method, const std::string& contentType, const std::string& body)
{
    m_headers.clear();
    m_body.clear();
    status = 0;

    const std::string text = url ? url : "";
    // Outside data names these URLs: nothing that is not a plain http or https URL reaches the
    // network, and nothing that could split or bend the request line.
    if (!hasOnlyUrlCharacters(text))
        refuseUrl("URL with a character outside RFC 3986");
    const Url parsed(text);  // throws boost::system::system_error
    if (parsed.scheme() != "http" && parsed.scheme() != "https")
        throw std::runtime_error("Only http and https URLs are fetched: " + parsed.scheme());
    if (parsed.host().empty())
        refuseUrl("URL without a host");

    // The check's allowance bounds this exchange too; once it is spent nothing more is asked.
    std::chrono::milliseconds deadline = m_deadline;
    std::chrono::milliseconds left{0};
    if (fetchBudgetLeft(&left)) {
        if (left.count() <= 0) {
            status = ETIMEDOUT;
            m_body = "The time allowed for this check's downloads is spent";
            logLine(m_body + ": " + text);
            return;
        }
        deadline = std::min(deadline, left);
    }

    m_request.reset();
    m_io.restart();
    m_requestBody.clear();
    m_request = createHTTPRequest(m_io, text);
    IHTTPRequest& request = *m_request;
    request.set_method(static_cast<int>(method));
    if (!contentType.empty())
        request.add_header("Content-type", contentType);
    request.add_header("Content-Length", std::to_string(body.size()));
    if (!body.empty()) {
        m_requestBody.addString(body);
        request.set_body_reader(&m_requestBody);
    }
    request.set_max_body(m_maxBody);
    request.set_timeout(std::min(kStepTimeout, deadline));
    request.set_deadline(IHTTPRequest::Clock::now() + deadline);

    try {
        request.send();
        request.run();
        request.cancel();
    } catch (const std::exception&) {
        m_request.reset();
        throw;
    } catch (...) {
        m_request.reset();
        throw std::runtime_error("Unknown failure of the HTTP request");
    }

    // The request layer reports a chunked coding that does not decode as a protocol error.
    if (request.error_code() == EPROTO) {
        m_request.reset();
        throw std::runtime_error("Data integrity in the HTTP response has been violated");
    }
    if (request.error_code() != 0) {
        status = request.error_code();
        m_body = request.error_text();
        return;
    }
    status = static_cast<int>(request.status_code());
    m_headers = request.response_headers();
    m_body = request.response_body();
}

void CHttpClient::getBody(std::string* out, int) const
{
    *out = m_body;
    // Bodies are outside data of any size (a CRL may weigh 100 MiB): the log names them by size
    // and digest rather than holding them.
    if (logIsOpen()) logLine(describeBody(m_body));
}

std::string describeBody(const std::string& body)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string hex;
    if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr) == 1) {
        static const char digits[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
            hex.push_back(digits[digest[i] >> 4]);
            hex.push_back(digits[digest[i] & 0x0F]);
        }
    } else {
        ERR_clear_error();
        hex = "unavailable";
    }
    return "Body of " + std::to_string(body.size()) + " bytes, SHA-256 " + hex;
}

void CHttpClient::getHeader(std::string* out, const std::string& name) const
{
    const auto it = m_headers.find(name);
    *out = it == m_headers.end() ? std::string() : it->second;
}

void CHttpClient::getContentType(std::string* out) const
{
    getHeader(out, "Content-type");
}

}  // namespace plover
