/*
 * Splits absolute URL text into scheme, userinfo, host, port, path, query and fragment, and joins
 * chosen components back into text. Every constructor hands its text to parse. The two
 * single-argument constructors turn a failure into a thrown system_error, while the error_code
 * constructor leaves the check to its caller. parse scans left to right with findFirstOf and fills
 * a local Url that replaces *this only once every part has passed, so a failed parse leaves a
 * default Url. port() falls back to a scheme's default, and toString selects components by
 * Component bits.
 */
#include "url.h"

#include <boost/system/system_error.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Position of the first character of `set` at or after `p`, or of the terminating NUL.
const char* findFirstOf(const char* p, const char* set)
{
    // *p is tested first because strchr would match a NUL against the set's own terminator.
    while (*p && !std::strchr(set, *p))
        ++p;
    return p;
}

bool isHex(char c)
{
    // The cast to unsigned char keeps negative chars out of isxdigit, where they would be
    // undefined.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isPathChar(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    // The NUL test is needed because strchr reports the string's terminator as found.
    return c != '\0' && std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr;
}

bool validPath(const std::string& path)
{
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        // A '%' needs two hex digits after it. For example "/a%2F" passes, while "/a%2" fails
        // because i is 2 and i + 2 reaches the size, 4.
        if (c == '%') {
            if (i + 2 >= path.size())
                return false;
            if (!isHex(path[i + 1]) || !isHex(path[i + 2]))
                return false;
            // This skips the two digits just checked.
            i += 2;
        } else if (!isPathChar(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Url::Url(const char* text)
{
    boost::system::error_code ec;
    parse(text, ec);
    if (ec)
        throw boost::system::system_error(ec);
}

Url::Url(const std::string& text)
{
    boost::system::error_code ec;
    parse(text, ec);
    if (ec)
        throw boost::system::system_error(ec);
}

// This constructor never throws: the caller must test ec, and on failure the Url is default.
Url::Url(const std::string& text, boost::system::error_code& ec)
{
    parse(text, ec);
}

void Url::parse(const std::string& text, boost::system::error_code& ec)
{
    // A NUL inside the text would end it early: what follows would be dropped unseen.
    if (text.find('\0') != std::string::npos) {
        *this = Url();
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return;
    }
    parse(text.c_str(), ec);
}

void Url::parse(const char* text, boost::system::error_code& ec)
{
    *this = Url();
    // *this was reset just above, so every early return through fail leaves an empty Url behind.
    const auto fail = [&ec]() {
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    };
    // A line break in any part would end the request line or a header line where the URL is
    // written (request target, Host) and start one of the text's choosing.
    if (!text || std::strpbrk(text, "\r\n")) {
        fail();
        return;
    }

    Url u;
    const char* p = text;
    const char* colon = std::strchr(p, ':');
    const char* schemeEnd = colon ? colon : p + std::strlen(p);
    for (const char* s = p; s != schemeEnd; ++s)
        u.m_scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*s))));
    if (!colon || std::strncmp(colon, "://", 3) != 0) {
        fail();
        return;
    }
    p = colon + 3;

    const char* stop = findFirstOf(p, "@:[/?#");
    if (*stop == '@') {
        u.m_userinfo.assign(p, stop);
        p = stop + 1;
    } else if (*stop == ':') {
        const char* at = findFirstOf(stop, "@/?#");
        if (*at == '@') {
            u.m_userinfo.assign(p, at);
            p = at + 1;
        }
    }

    // A bracketed host is kept without its brackets and marked IPv6. After ']' only ':', '/', '?',
    // '#' or the end may follow.
    if (*p == '[') {
        const char* close = std::strchr(p + 1, ']');
        if (!close) {
            fail();
            return;
        }
        u.m_host.assign(p + 1, close);
        u.m_ipv6 = true;
        p = close + 1;
        if (*p && !std::strchr(":/?#", *p)) {
            fail();
            return;
        }
    } else {
        const char* end = findFirstOf(p, ":/?#");
        u.m_host.assign(p, end);
        p = end;
    }

    // The port text must be one or more ASCII digits.
    if (*p == ':') {
        const char* end = findFirstOf(p + 1, "/?#");
        u.m_port.assign(p + 1, end);
        if (u.m_port.empty() || u.m_port.find_first_not_of("0123456789") != std::string::npos) {
            fail();
            return;
        }
        // Only a port that exists: a larger number would wrap to another one.
        const size_t digits = u.m_port.find_first_not_of('0');
        // Leading zeros are skipped before counting, so "00080" gives 80. "0" has no nonzero digit
        // and fails, and "123456" fails on length before strtoul runs.
        if (digits == std::string::npos || u.m_port.size() - digits > 5 ||
            std::strtoul(u.m_port.c_str() + digits, nullptr, 10) > 65535) {
            fail();
            return;
        }
        p = end;
    }

    // When no path is written, "/" stands in, so toString always emits a path.
    if (*p == '/') {
        const char* end = findFirstOf(p, "?#");
        u.m_path.assign(p, end);
        if (!validPath(u.m_path)) {
            fail();
            return;
        }
        p = end;
    } else {
        u.m_path = "/";
    }

    // The query and fragment are taken as they stand, without character checks.
    if (*p == '?') {
        const char* end = findFirstOf(p + 1, "#");
        u.m_query.assign(p + 1, end);
        p = end;
    }
    if (*p == '#')
        u.m_fragment.assign(p + 1);

    *this = std::move(u);
    // ec is cleared only here, on success.
    ec = boost::system::error_code(0, boost::system::system_category());
}

uint16_t Url::port() const
{
    // parse admitted only 1-65535, so the cast is exact.
    if (!m_port.empty())
        return static_cast<uint16_t>(std::strtoul(m_port.c_str(), nullptr, 10));
    if (m_scheme == "http")
        return 80;
    if (m_scheme == "https")
        return 443;
    if (m_scheme == "ftp")
        return 21;
    return 0;
}

std::string Url::toString(unsigned flags) const
{
    std::string out;
    if ((flags & Scheme) && !m_scheme.empty())
        out += m_scheme + "://";
    if ((flags & UserInfo) && !m_userinfo.empty())
        out += m_userinfo + "@";
    if (flags & Host)
        out += m_ipv6 ? "[" + m_host + "]" : m_host;
    if ((flags & Port) && !m_port.empty())
        out += ":" + m_port;
    if (flags & Path)
        out += m_path;
    if ((flags & Query) && !m_query.empty())
        out += "?" + m_query;
    if ((flags & Fragment) && !m_fragment.empty())
        out += "#" + m_fragment;
    return out;
}
