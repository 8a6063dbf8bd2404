#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace nettest {

// A folder of its own under /tmp, removed with its content.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};

std::string readFile(const std::string& path);

// Runs a program (no shell) and returns its exit status; output goes to `log` when given.
int run(const std::vector<std::string>& argv, const std::string& log = "");

// Moves this process into a mount namespace of its own (root only). False when that fails.
bool enterPrivateMounts();
// Bind-mounts a folder over another (inside the private namespace).
bool bindMount(const std::string& from, const std::string& onto);
// A tmpfs over the folder.
bool mountTmpfs(const std::string& onto);

// Replaces /etc/ssl/certs with a copy holding the system bundle followed by the extra PEM files.
bool trustExtraCAs(const TempFolder& scratch, const std::vector<std::string>& pemFiles);

// A test PKI made with openssl: a trusted CA, a server certificate for localhost and 127.0.0.1
// signed by it, one for another name signed by it, and a server certificate of an unknown CA.
struct TestPki {
    std::string caCert;
    std::string serverCert, serverKey;
    std::string wrongHostCert, wrongHostKey;
    std::string unknownCaCert;
    std::string untrustedCert, untrustedKey;
};
bool makeTestPki(const std::string& folder, TestPki& pki);

// A child process whose standard input we hold; closing it (or the destructor) ends the child.
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Starts the program; its standard output is read until `firstLine` holds one line.
    bool start(const std::vector<std::string>& argv, std::string* firstLine, const std::string& logFile = "");
    void stop();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

// tests/peers/webserver.py on a free port; TLS when cert and key are given.
class WebServer {
public:
    bool start(const std::string& recordDir, const std::string& cert = "", const std::string& key = "",
               const std::vector<std::string>& extra = {});
    unsigned short port() const { return m_port; }
    // Recorded raw request number n (1-based) and its description.
    std::string rawRequest(int n) const;
    std::string requestInfo(int n) const;
    int requestCount() const;
    void stop() { m_peer.stop(); }

private:
    Peer m_peer;
    std::string m_dir;
    unsigned short m_port = 0;
};

// Loads the GOST engine and makes it OpenSSL's default for everything it implements.
bool loadGostEngine();

// A free TCP port on 127.0.0.1 (bound and released).
unsigned short freePort();

}  // namespace nettest
