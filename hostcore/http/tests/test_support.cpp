/*
 * Test helpers for the HTTP tests: scratch folders, child processes with redirected stdio,
 * mount-namespace tricks, a throwaway PKI built with openssl, and a Python web server peer that
 * records each request it gets. spawn is the one fork/exec path; run waits for the child to
 * finish, while Peer keeps the child alive behind a stdin pipe. WebServer wraps a Peer, learns its
 * port from the first line the server prints, and reads back the numbered record files it writes.
 * The mount helpers (mountTmpfs, bindMount, trustExtraCAs) change the caller's mount namespace, so
 * enterPrivateMounts or enterPrivateMountsOrSkip has to come first for those changes to stay out
 * of the parent's view.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef NETTEST_WEBSERVER
#error NETTEST_WEBSERVER must name tests/peers/webserver.py
#endif

namespace nettest {

TempFolder::TempFolder()
{
    // mkdtemp replaces the XXXXXX in place; on failure it returns null, and the empty path then
    // tells the destructor there is nothing to remove.
    char tmpl[] = "/tmp/nettest-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    m_path = p ? p : "";
}

TempFolder::~TempFolder()
{
    // The whole tree goes through run with rm -rf, so its output lands in /dev/null and a failure
    // is ignored.
    if (!m_path.empty())
        run({"/bin/rm", "-rf", m_path});
}

std::string TempFolder::write(const std::string& name, const std::string& content) const
{
    const std::string p = m_path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned. The folder holding `name` must already exist; trustExtraCAs creates
    // certs/ before writing into it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// argv[0] must be an absolute path, because execv does not search PATH. A descriptor of -1 leaves
// the inherited one in place. The child exits with 127 when exec fails, and the function returns
// -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err)
{
    // The pointers are built before fork and borrow the strings in argv, so the child allocates
    // nothing before exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (in >= 0)
            ::dup2(in, 0);
        if (out >= 0)
            ::dup2(out, 1);
        if (err >= 0)
            ::dup2(err, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int run(const std::vector<std::string>& argv, const std::string& log)
{
    // The log is opened with O_CLOEXEC; dup2 clears that flag on descriptors 1 and 2, so the child
    // keeps only those. An empty log sends everything to /dev/null.
    int fd = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = spawn(argv, -1, fd, fd);
    if (fd >= 0)
        ::close(fd);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0)
        return -1;
    // Mirrors the shell convention: a child killed by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool enterPrivateMounts()
{
    // unshare gives this process its own mount table. Marking / recursively private then stops
    // later mounts from propagating back to the parent namespace through shared mount points.
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void enterPrivateMountsOrSkip()
{
    if (enterPrivateMounts())
        return;
    const int error = errno;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "skipped: needs root for a private mount namespace\n");
        // kTestSkipped lets the harness count the run as skipped rather than failed.
        std::exit(kTestSkipped);
    }
    std::fprintf(stderr, "cannot make a private mount namespace: %s\n", std::strerror(error));
    std::exit(1);
}

bool bindMount(const std::string& from, const std::string& onto)
{
    return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

namespace {

// The first folder below `folder` on the way to `path` once links are resolved, or "" when the
// path does not lie inside it.
std::string topBelow(const std::string& folder, const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    const std::string r(real);
    std::free(real);
    // The trailing slash keeps folder "/home/a" from matching "/home/ab/x". A path equal to the
    // folder itself does not match and yields "".
    const std::string base = folder == "/" ? folder : folder + "/";
    if (r.compare(0, base.size(), base) != 0)
        return {};
    // For folder "/home" and r "/home/u/src/x" this gives "u". For a file directly inside, like
    // "/home/f", find returns npos and the whole remainder "f" is taken.
    return r.substr(base.size(), r.find('/', base.size()) - base.size());
}

// What this test still reaches after it covers a folder: the clone (found from the peer script
// compiled in), its own build folder, the current folder and every absolute path in the
// environment (the library folders, a work folder).
std::vector<std::string> pathsInUse()
{
    // Each environment value is split on ':' and only the absolute entries are kept;
    // LD_LIBRARY_PATH=/a:/b adds "/a" and "/b".
    std::vector<std::string> paths = {NETTEST_WEBSERVER, "/proc/self/exe", "."};
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        std::stringstream values(entry.substr(entry.find('=') + 1));
        for (std::string v; std::getline(values, v, ':');)
            if (!v.empty() && v[0] == '/')
                paths.push_back(v);
    }
    return paths;
}

}  // namespace

// Covers `onto` with an empty tmpfs, then binds back each top-level entry under it that a path in
// use reaches. The mkdir result is ignored because the folder may already exist.
bool mountTmpfs(const std::string& onto)
{
    ::mkdir(onto.c_str(), 0700);
    char* realOnto = ::realpath(onto.c_str(), nullptr);
    if (!realOnto)
        return false;
    const std::string folder(realOnto);
    std::free(realOnto);
    std::vector<std::string> tops;
    for (const auto& p : pathsInUse()) {
        const std::string top = topBelow(folder, p);
        if (!top.empty() && std::find(tops.begin(), tops.end(), top) == tops.end())
            tops.push_back(top);
    }
    // A clone in the covered folder (the user's home, say) stays reachable at its own path,
    // bound back through a descriptor of the folder taken before it was covered.
    const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0)
        return false;
    bool ok = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700") == 0;
    for (const auto& top : tops) {
        const std::string at = folder + "/" + top;
        const std::string from = "/proc/self/fd/" + std::to_string(held) + "/" + top;
        // Once a step fails, short-circuiting skips the remaining binds. Example: folder "/home"
        // with top "u" creates /home/u on the tmpfs and binds /proc/self/fd/N/u onto it.
        ok = ok && ::mkdir(at.c_str(), 0700) == 0 &&
             ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    ::close(held);
    return ok;
}

// The bundle is the system file plus each extra PEM appended in order. The whole certs folder is
// bound over /etc/ssl/certs, so only this one bundle is visible there afterwards; this needs
// private mounts first.
bool trustExtraCAs(const TempFolder& scratch, const std::vector<std::string>& pemFiles)
{
    const std::string folder = scratch.path() + "/certs";
    ::mkdir(folder.c_str(), 0755);
    std::string bundle = readFile("/etc/ssl/certs/ca-certificates.crt");
    for (const auto& f : pemFiles)
        bundle += readFile(f);
    scratch.write("certs/ca-certificates.crt", bundle);
    return bindMount(folder, "/etc/ssl/certs");
}

bool makeTestPki(const std::string& d, TestPki& pki)
{
    const std::string openssl = "/usr/bin/openssl";
    const std::string log = d + "/openssl.log";
    const auto key = [&](const std::string& name) {
        return run({openssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", d + "/" + name},
                   log) == 0;
    };
    const auto ca = [&](const std::string& name, const std::string& cn) {
        return key(name + ".key") &&
               run({openssl, "req", "-x509", "-new", "-key", d + "/" + name + ".key", "-out", d + "/" + name + ".pem",
                    "-days", "2", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"},
                   log) == 0;
    };
    const auto leaf = [&](const std::string& name, const std::string& caName, const std::string& san) {
        // This extension file supplies the subject alternative name and serverAuth usage that x509
        // -extfile copies into the signed leaf.
        std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
        return key(name + ".key") &&
               run({openssl, "req", "-new", "-key", d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj",
                    "/CN=" + name},
                   log) == 0 &&
               run({openssl, "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/" + caName + ".pem", "-CAkey",
                    d + "/" + caName + ".key", "-CAcreateserial", "-days", "2", "-extfile", d + "/" + name + ".ext",
                    "-out", d + "/" + name + ".pem"},
                   log) == 0;
    };
    if (!ca("ca", "Transfer Test CA") || !ca("unknownca", "Unknown Test CA") ||
        !leaf("server", "ca", "DNS:localhost,IP:127.0.0.1") || !leaf("wronghost", "ca", "DNS:other.test") ||
        !leaf("untrusted", "unknownca", "DNS:localhost,IP:127.0.0.1"))
        return false;
    pki.caCert = d + "/ca.pem";
    pki.serverCert = d + "/server.pem";
    pki.serverKey = d + "/server.key";
    pki.wrongHostCert = d + "/wronghost.pem";
    pki.wrongHostKey = d + "/wronghost.key";
    pki.unknownCaCert = d + "/unknownca.pem";
    pki.untrustedCert = d + "/untrusted.pem";
    pki.untrustedKey = d + "/untrusted.key";
    return true;
}

Peer::~Peer()
{
    stop();
}

// The parent keeps the write end of the child's stdin as m_stdin, and closing it in stop gives the
// peer end of file. With firstLine, stdout goes to a pipe; otherwise it goes to the log file, or
// stays inherited when there is none.
bool Peer::start(const std::vector<std::string>& argv, std::string* firstLine, const std::string& logFile)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return false;
    const int err = logFile.empty() ? -1 : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_pid = spawn(argv, in[0], firstLine ? out[1] : err, err);
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0)
        ::close(err);
    m_stdin = in[1];
    if (m_pid < 0) {
        ::close(out[0]);
        return false;
    }
    bool ok = true;
    // The child's pipe ends are closed in the parent first, so this read sees end of file if the
    // peer exits before printing a newline. Reading one byte at a time consumes nothing past the
    // first line.
    if (firstLine) {
        firstLine->clear();
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            firstLine->push_back(c);
        // A peer that printed nothing, or only a bare newline, counts as a failed start.
        ok = !firstLine->empty();
    }
    ::close(out[0]);
    return ok;
}

void Peer::stop()
{
    if (m_stdin >= 0) {
        ::close(m_stdin);
        m_stdin = -1;
    }
    // Polls 50 times at 10 ms, giving about half a second, before sending SIGTERM and waiting.
    // Resetting both fields to -1 makes a second call, such as the destructor's, do nothing.
    if (m_pid > 0) {
        // Give the peer a moment to leave on its own, then end it.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            ::usleep(10000);
        }
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

bool WebServer::start(const std::string& recordDir, const std::string& cert, const std::string& key,
                      const std::vector<std::string>& extra)
{
    m_dir = recordDir;
    std::vector<std::string> argv = {"/usr/bin/python3", NETTEST_WEBSERVER, "--record-dir", recordDir};
    if (!cert.empty())
        argv.insert(argv.end(), {"--tls", cert, key});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string line;
    if (!m_peer.start(argv, &line, recordDir + "/server.log"))
        return false;
    // The server's first line has to contain "port":N; atoi skips spaces after the colon, so
    // {"port": 41234} gives 41234. A zero or unparsable port is reported as failure.
    const auto pos = line.find("\"port\":");
    if (pos == std::string::npos)
        return false;
    m_port = static_cast<unsigned short>(std::atoi(line.c_str() + pos + 7));
    return m_port != 0;
}

std::string WebServer::rawRequest(int n) const
{
    char name[32];
    // Records are numbered from 1 and zero-padded to four digits: request 3 is /0003.req.
    std::snprintf(name, sizeof name, "/%04d.req", n);
    return readFile(m_dir + name);
}

std::string WebServer::requestInfo(int n) const
{
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.json", n);
    return readFile(m_dir + name);
}

int WebServer::requestCount() const
{
    int n = 0;
    // Counts the consecutive .json records from 0001 and stops at the first gap.
    for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "/%04d.json", n + 1);
        struct stat st {};
        if (::stat((m_dir + name).c_str(), &st) != 0)
            return n;
        ++n;
    }
}

WebServer* SchemeServers::get(const std::string& scheme, const TestPki& pki)
{
    // One server per scheme, started on first use and then cached. A failed start leaves a null
    // entry in the map, so the next call tries again.
    auto& server = m_servers[scheme];
    if (!server) {
        auto made = std::make_unique<ServedFolder>();
        const bool tls = scheme == "https";
        if (!made->web.start(made->dir.path(), tls ? pki.serverCert : "", tls ? pki.serverKey : ""))
            return nullptr;
        server = std::move(made);
    }
    return &server->web;
}

unsigned short freePort()
{
    // Binding to port 0 lets the kernel choose a port; the socket is closed before returning, so
    // the caller can bind that port itself.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

Listener::Listener()
{
    // The socket listens with a backlog of 4 and never accepts, so a client's connection stays
    // pending; contacted polls for it.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

Listener::~Listener()
{
    ::close(fd);
}

bool Listener::contacted(int waitMs) const
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, waitMs) > 0;
}

// The byte at offset i is i % 251. Because 251 does not divide 256 or 4096, a chunk misplaced by
// one of those distances would not match.
std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

}  // namespace nettest
