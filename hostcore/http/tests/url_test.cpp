/*
 * Table-driven checks of Url: splitting text into components, default ports by scheme, rejecting
 * malformed text, and rebuilding text from a component mask. Rejection is checked two ways: the
 * error-code constructor must report invalid_argument and leave every component empty, and the
 * plain constructor must throw system_error.
 */
#include "url.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

// An absent component is an empty string. portNumber is what port() returns; when portText is
// empty it is the scheme's default, which is 0 for gopher.
struct UrlCase {
    const char* text;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    bool ipv6;
    unsigned portNumber;
};

// The cases fix several rules: the scheme is lowercased but the host keeps its case, a missing
// path becomes "/", IPv6 brackets are stripped from host(), percent escapes are kept as written,
// an empty host is accepted, and leading zeros are allowed ("00443" gives 443).
const UrlCase kGood[] = {
    {"http://srv/", "http", "", "srv", "", "/", "", "", false, 80},
    {"HTTPS://Srv.Example", "https", "", "Srv.Example", "", "/", "", "", false, 443},
    {"https://user:pw@srv:8443/a/b?q=1#f", "https", "user:pw", "srv", "8443", "/a/b", "q=1", "f", false, 8443},
    {"http://srv?x=1", "http", "", "srv", "", "/", "x=1", "", false, 80},
    {"http://srv:8080", "http", "", "srv", "8080", "/", "", "", false, 8080},
    {"http://[::1]:81/p", "http", "", "::1", "81", "/p", "", "", true, 81},
    {"http://[fe80::1]", "http", "", "fe80::1", "", "/", "", "", true, 80},
    {"http://s/a%2Fb%7e/c", "http", "", "s", "", "/a%2Fb%7e/c", "", "", false, 80},
    {"http://s/p?a b#c d", "http", "", "s", "", "/p", "a b", "c d", false, 80},
    {"ftp://files", "ftp", "", "files", "", "/", "", "", false, 21},
    {"gopher://x", "gopher", "", "x", "", "/", "", "", false, 0},
    {"http://u@h", "http", "u", "h", "", "/", "", "", false, 80},
    {"http://:80/", "http", "", "", "80", "/", "", "", false, 80},
    {"http://s/!$&'()*+,-.:;=@_~", "http", "", "s", "", "/!$&'()*+,-.:;=@_~", "", "", false, 80},
    {"http://s:65535/", "http", "", "s", "65535", "/", "", "", false, 65535},
    {"http://s:00443/", "http", "", "s", "00443", "/", "", "", false, 443},
};

TEST(Url, SplitsComponents)
{
    for (const auto& c : kGood) {
        SCOPED_TRACE(c.text);
        boost::system::error_code ec;
        Url u(std::string(c.text), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(u.scheme(), c.scheme);
        EXPECT_EQ(u.userinfo(), c.userinfo);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.portText(), c.port);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.fragment(), c.fragment);
        EXPECT_EQ(u.isIpv6(), c.ipv6);
        EXPECT_EQ(u.port(), c.portNumber);
    }
}

TEST(Url, RejectsMalformedText)
{
    // Covers a missing scheme or slashes, an unclosed or trailing-garbage IPv6 host, an empty or
    // non-numeric port, raw spaces, quotes and angle brackets in the path, and broken percent
    // escapes.
    const char* bad[] = {
        "", "mailto:a@b", "srv/path", "http:/srv", "http//srv", "http://[::1", "http://[::1]x/",
        "http://srv:/p", "http://srv:8a/", "http://srv/a b", "http://srv/%4", "http://srv/%zz", "http://srv/%",
        "http://srv/a\"b", "http://srv/<", "http://srv/a^",
        // Ports that do not exist (a larger number once wrapped to another port).
        "http://srv:0/", "http://srv:65536/", "http://srv:65617/", "http://srv:99999999999999999999999/",
        // A line break in any part would split the request line or a header line.
        "http://srv/p?a\r\nX-Injected: 1", "http://srv/p?a\nb", "http://srv/p#a\rb", "http://sr\r\nv/",
        "http://srv/p\r\n", "http://u\r\n@srv/",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        boost::system::error_code ec;
        Url u(std::string(text), ec);
        EXPECT_EQ(ec, boost::system::errc::invalid_argument);
        // A rejected text leaves nothing behind: even the full rebuild is empty.
        EXPECT_EQ(u.toString(Url::All), "");
        EXPECT_TRUE(u.host().empty());
        EXPECT_FALSE(u.isIpv6());
        EXPECT_THROW(Url{text}, boost::system::system_error);
    }
}

TEST(Url, RejectsTextWithANul)
{
    // The explicit lengths, 16 and 17, include the embedded NUL; a const char* argument would stop
    // at it and hide it from the parser.
    for (const std::string& text : {std::string("http://srv/p?a\0b", 16), std::string("http://srv\0.evil/", 17)}) {
        boost::system::error_code ec;
        Url u(text, ec);
        EXPECT_EQ(ec, boost::system::errc::invalid_argument);
        EXPECT_EQ(u.host(), "");
        EXPECT_THROW(Url{text}, boost::system::system_error);
    }
}

TEST(Url, FailedParseEmptiesEveryComponent)
{
    // A failed parse on an object that already holds a URL clears the earlier components too.
    Url u("http://host:1/p?q#f");
    boost::system::error_code ec;
    u.parse("not a url", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(u.scheme(), "");
    EXPECT_EQ(u.path(), "");
    EXPECT_EQ(u.toString(Url::All), "");
}

TEST(Url, RebuildsSelectedComponents)
{
    const Url full("https://user:pw@srv:8443/a/b?q=1#f");
    EXPECT_EQ(full.toString(0x7F), "https://user:pw@srv:8443/a/b?q=1#f");
    EXPECT_EQ(full.toString(0x70), "/a/b?q=1#f");
    EXPECT_EQ(full.toString(0x7E), "user:pw@srv:8443/a/b?q=1#f");
    EXPECT_EQ(full.toString(0x0C), "srv:8443");
    EXPECT_EQ(Url("http://srv/x").toString(0x0C), "srv");
    EXPECT_EQ(Url("http://srv").toString(0x70), "/");
    EXPECT_EQ(Url("http://[::1]:9/").toString(0x04), "[::1]");
    EXPECT_EQ(Url("file:///tmp/a%20b").toString(0x7E), "/tmp/a%20b");
}

}  // namespace
