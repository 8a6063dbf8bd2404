#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

// An absolute URL split into its components. A plain value: no I/O, copies are independent.
class Url {
public:
    enum Component : unsigned {
        Scheme = 0x01,
        UserInfo = 0x02,
        Host = 0x04,
        Port = 0x08,
        Path = 0x10,
        Query = 0x20,
        Fragment = 0x40,
        // The request target of an HTTP request line: a fragment belongs to the client alone
        // and is never sent.
        Target = Path | Query,
        All = 0x7F,
    };

    Url() = default;
    // Throw boost::system::system_error (invalid_argument) when the text is not an absolute URL.
    explicit Url(const char* text);
    explicit Url(const std::string& text);
    Url(const std::string& text, boost::system::error_code& ec);

    // Fails (invalid_argument) on a text that holds CR, LF or NUL anywhere, or a port outside
    // 1-65535.
    void parse(const char* text, boost::system::error_code& ec);
    void parse(const std::string& text, boost::system::error_code& ec);

    const std::string& scheme() const { return m_scheme; }
    const std::string& userinfo() const { return m_userinfo; }
    const std::string& host() const { return m_host; }
    const std::string& portText() const { return m_port; }
    const std::string& path() const { return m_path; }
    const std::string& query() const { return m_query; }
    const std::string& fragment() const { return m_fragment; }
    bool isIpv6() const { return m_ipv6; }

    // The explicit port (1-65535), or the scheme's default (http 80, https 443, ftp 21, otherwise 0).
    uint16_t port() const;

    std::string toString(unsigned flags = All) const;

private:
    std::string m_scheme;
    std::string m_userinfo;
    std::string m_host;
    std::string m_port;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
    bool m_ipv6 = false;
};
