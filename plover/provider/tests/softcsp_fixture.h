/*
 * Test helpers that run outside programs, and a fixture that gives each test a fresh provider
 * home. run forks a child, connects one pipe to its standard input and another to its standard
 * output, reads all of its output and then waits for it. SoftcspFixture makes a temporary home,
 * points SOFTCSP_HOME at it, writes an OpenSSL configuration that enables the GOST engine, and
 * loads the provider into m_proxy; the folder is removed after the test. openssl runs the openssl
 * command through env with that configuration.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "provider/crypto_proxy.h"
#include "util/text.h"
#include "judges/tests/served_fixture.h"

namespace plover::testing_support {

// Runs a program with an argument vector, feeding input and collecting standard output.
inline std::string run(const std::vector<std::string>& args, const std::string& input = "", int* exitCode = nullptr) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must drop its copy of the input write end, or its standard input would never
        // reach end of file after the parent closes its own.
        close(in[1]);
        close(out[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; 127 is the exit code shells report for a command that
        // cannot be run.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    // Closed before output is read, so the child sees end of input.
    close(in[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, such as when a signal killed it.
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class SoftcspFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plover-providers-XXXXXX";
        m_home = ::mkdtemp(tmpl);
        ::setenv("SOFTCSP_HOME", m_home.c_str(), 1);
        std::ofstream conf(m_home + "/gost.cnf");
        conf << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\n"
                "gost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n";
        conf.close();
        ASSERT_TRUE(m_proxy.load({utf8ToU16(SOFTCSP_LIBRARY)}));
        test_support::giveToServedUser(m_home);
    }
    void TearDown() override { run({"rm", "-rf", m_home}); }

    std::string openssl(std::vector<std::string> args, const std::string& input = "", int* code = nullptr) {
        args.insert(args.begin(), "openssl");
        std::string conf = "OPENSSL_CONF=" + m_home + "/gost.cnf";
        args.insert(args.begin(), conf);
        args.insert(args.begin(), "env");
        return run(args, input, code);
    }
    std::string file(const std::string& name) { return m_home + "/" + name; }

    std::string m_home;
    CryptoProxy m_proxy;
};


}  // namespace plover::testing_support
