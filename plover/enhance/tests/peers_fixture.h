#pragma once

#include "cms/tests/cms_fixture.h"  // OpenSSL's X509_NAME before the provider's headers
#include "util/tests/peer_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace plover::testing_support {

// The CMS fixture plus tests/peers' PKI with its file server (CRLs, issuer certificates), TSA
// and OCSP responder; the PKI's root is trusted.
class PeersFixture : public CmsFixture {
protected:
    using Bytes = std::vector<uint8_t>;
    // Signatures and evidence are byte vectors here; the peers and openssl read and write files.
    static Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
    static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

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
