#pragma once

#include "cms/tests/cms_fixture.h"  // OpenSSL's X509_NAME before the provider's headers

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace plover::testing_support {

// One of tests/peers' servers, ended by closing its standard input; port from its first line.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        size_t at = line.find("\"port\":");
        if (at != std::string::npos) port = std::stoi(line.substr(at + 7));
    }
    ~PeerProcess() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    int port = 0;

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

// The CMS fixture plus tests/peers' PKI with its file server (CRLs, issuer certificates), TSA
// and OCSP responder; the PKI's root is trusted.
class PeersFixture : public CmsFixture {
protected:
    void SetUp() override {
        CmsFixture::SetUp();
        pki = file("pki");
        mkdir(pki.c_str(), 0700);
        files = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", TANDRIL_SOURCE_DIR "/tests/peers/webserver.py", "--root", pki});
        ASSERT_GT(files->port, 0);
        server = std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", TANDRIL_SOURCE_DIR "/tests/peers/pki_server.py", "--pki", pki, "--files-url",
            files->url("/files")});
        ASSERT_GT(server->port, 0);
        tool({"add-cert", "--store", "Root", "--cert", pki + "/root.pem"});
    }
    void TearDown() override {
        server.reset();
        files.reset();
        CmsFixture::TearDown();
    }
    std::string pki;
    std::unique_ptr<PeerProcess> files;
    std::unique_ptr<PeerProcess> server;
};

}  // namespace plover::testing_support
