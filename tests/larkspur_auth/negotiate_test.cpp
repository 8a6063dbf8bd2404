// The Negotiate module against a throw-away Kerberos realm on 127.0.0.1 (krb5kdc) and the test web
// server, which accepts tokens through python3-gssapi with the realm's HTTP keys.
#include "http_request.h"
#include "negotiate.h"
#include "test_support.h"

#include "core/base64.h"
#include "core/debug_log.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#ifndef AUTHTEST_DIR
#error AUTHTEST_DIR must name tests/larkspur_auth
#endif

namespace {

nettest::TempFolder* g_dir;
nettest::WebServer* g_server;
Json::Value g_realm;

// Sets an environment variable for one scope (the Kerberos library reads it at every new context).
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old, m_had = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

Json::Value lastRecord()
{
    Json::Value v;
    Json::Reader().parse(g_server->requestInfo(g_server->requestCount()), v);
    return v;
}

// A GET of the protected page: first without, then with the module's answer. Returns the final
// status; `first` gets the status of the unauthenticated try.
unsigned exchange(IAuthenticationModule& module, const std::wstring& host, unsigned* first = nullptr,
                  int* stepResult = nullptr)
{
    boost::asio::io_context io;
    auto r = createHTTPRequest(io, "http://localhost:" + std::to_string(g_server->port()) + "/data?size=7", false);
    r->send();
    r->run();
    r->cancel();
    if (first)
        *first = r->status_code();
    std::string token;
    for (const auto& h : r->response_headers())
        if (h.first == "WWW-Authenticate" && h.second.rfind("Negotiate", 0) == 0)
            token = h.second.size() > 10 ? h.second.substr(10) : "";
    if (!module.init(L"Negotiate", host, L"", L"", L""))
        return 0;
    const int result = module.step(token);
    if (stepResult)
        *stepResult = result;
    r->remove_header("Authorization");
    r->add_header("Authorization", "Negotiate " + token);
    r->response_body().clear();
    r->send();
    r->run();
    r->cancel();
    return r->status_code();
}

TEST(Negotiate, UsersTicketAuthenticatesWithoutAnyPassword)
{
    std::unique_ptr<IAuthenticationModule> module(createAuthenticationModule());
    ASSERT_TRUE(module);
    unsigned first = 0;
    int step = -1;
    EXPECT_EQ(exchange(*module, L"localhost", &first, &step), 200u);
    EXPECT_EQ(first, 401u);
    EXPECT_EQ(step, IAuthenticationModule::kComplete);
    EXPECT_EQ(lastRecord()["auth_user"].asString(), "alice@TANDRIL.TEST");
    EXPECT_EQ(authenticatedClientName(*module), "alice@TANDRIL.TEST");
    // A new exchange starts a new context: the same module authenticates again.
    EXPECT_EQ(exchange(*module, L"localhost"), 200u);
}

// The first principal of the default key table that begins with "http/host@" is the target; with
// no such entry (or no key table at all) the host-based service HTTP@host is asked for instead.
TEST(Negotiate, TargetFromTheKeyTableOrTheHostBasedService)
{
    EXPECT_EQ(findServicePrincipal("http", "localhost"), "http/localhost@TANDRIL.TEST");
    EXPECT_EQ(findServicePrincipal("http", "otherhost"), "http/otherhost@TANDRIL.TEST");
    EXPECT_EQ(findServicePrincipal("http", "local"), "");
    EXPECT_EQ(findServicePrincipal("HTTP", "localhost"), "HTTP/localhost@TANDRIL.TEST");

    std::unique_ptr<IAuthenticationModule> module(createAuthenticationModule());
    ASSERT_TRUE(module);
    {
        ScopedEnv noKeytab("KRB5_KTNAME", "FILE:" + g_dir->path() + "/none.keytab");
        EXPECT_EQ(findServicePrincipal("http", "localhost"), "");
        EXPECT_EQ(exchange(*module, L"localhost"), 200u);
    }
    EXPECT_EQ(exchange(*module, L"localhost"), 200u);
}

TEST(Negotiate, TypedPasswordObtainsTheCredential)
{
    // No ticket cache: only the password can give a credential.
    ScopedEnv emptyCache("KRB5CCNAME", "FILE:" + g_dir->path() + "/empty.ccache");
    const std::wstring user = L"alice@TANDRIL.TEST";
    const std::string typed = g_realm["password"].asString();
    const std::wstring password(typed.begin(), typed.end());
    std::unique_ptr<IAuthenticationModule> module(createAuthenticationModule());
    ASSERT_TRUE(module);
    EXPECT_TRUE(module->init(L"Negotiate", L"localhost", L"", user, password));
    std::string token;
    EXPECT_EQ(module->step(token), IAuthenticationModule::kComplete);
    EXPECT_FALSE(token.empty());

    EXPECT_FALSE(module->init(L"Negotiate", L"localhost", L"", user, L"wrong password"));
    // Without a password or a ticket there is nothing to answer with.
    if (module->init(L"Negotiate", L"localhost", L"", user, L"")) {
        token.clear();
        EXPECT_EQ(module->step(token), IAuthenticationModule::kFailed);
    }
    if (module->init(L"Negotiate", L"localhost", L"", L"", L"")) {
        token.clear();
        EXPECT_EQ(module->step(token), IAuthenticationModule::kFailed);
        EXPECT_TRUE(token.empty());
    }
}

TEST(Negotiate, RefusesWhatKerberosCannotAnswer)
{
    std::unique_ptr<IAuthenticationModule> module(createAuthenticationModule());
    ASSERT_TRUE(module);
    // An NTLM challenge is not handed to Kerberos.
    EXPECT_FALSE(module->init(L"NTLM", L"localhost", L"", L"", L""));
    // A server token that is no Kerberos token, zero bytes included, fails the step cleanly.
    const std::string garbage("\x60\x00\x01\x02\x00\x00", 6);
    for (const std::string& serverToken : {core::base64Encode(garbage.data(), 6), std::string("AAAA")}) {
        ASSERT_TRUE(module->init(L"Negotiate", L"localhost", L"", L"", L""));
        std::string token = serverToken;
        EXPECT_EQ(module->step(token), IAuthenticationModule::kFailed) << serverToken;
        EXPECT_TRUE(token.empty());
    }
    EXPECT_EQ(module->release(), IAuthenticationModule::kComplete);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // A request reads the server profile in the home the account list gives this process. Run as
    // root (the README's test command), that is root's own home: a tmpfs of the test's own covers
    // it, so the profile the request makes never lands there.
    if (::geteuid() == 0) {
        nettest::enterPrivateMountsOrSkip();
        if (!nettest::mountTmpfs(::getpwuid(::getuid())->pw_dir)) {
            std::fprintf(stderr, "cannot put a tmpfs over the home folder\n");
            return 1;
        }
    }
    // The module's diagnostics say why a step failed.
    core::setDebugLogSink([](const std::string& line) { std::fprintf(stderr, "[log] %s\n", line.c_str()); });
    nettest::TempFolder dir;
    g_dir = &dir;
    nettest::Peer kdc;
    std::string line;
    if (!kdc.start({"/usr/bin/python3", AUTHTEST_DIR "/krb_realm.py", dir.path() + "/realm"}, &line,
                   dir.path() + "/realm.log") ||
        !Json::Reader().parse(line, g_realm)) {
        std::fprintf(stderr, "cannot start the test realm: %s\n", nettest::readFile(dir.path() + "/realm.log").c_str());
        return 1;
    }
    for (const char* name : {"KRB5_CONFIG", "KRB5CCNAME", "KRB5_KTNAME", "KRB5RCACHETYPE"})
        ::setenv(name, g_realm[name].asString().c_str(), 1);
    ::mkdir((dir.path() + "/server").c_str(), 0700);
    nettest::WebServer server;
    g_server = &server;
    if (!server.start(dir.path() + "/server", "", "", {"--negotiate"})) {
        std::fprintf(stderr, "cannot start the web server\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
