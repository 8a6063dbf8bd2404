// Web server for bench/larkspur_transfers_bench.py: answers just what larkspur's getFiles and
// putFiles2 ask (and curl's equivalent requests) at a speed where the client, not the server, sets
// the pace. One thread per connection, blocking sockets, plain HTTP or TLS through OpenSSL.
//
//   GET  /data?size=N                 N bytes of FILE (repeated when N is larger), Content-Length;
//                                     by sendfile over HTTP, by large TLS writes from a mapping of
//                                     FILE over HTTPS: no copy of the body in user space
//   POST /kovel/files?cmd=SaveFileEx  the body (Content-Length) read and thrown away unlooked-at;
//                                     answered 200 text/plain "tempstorage/N"
//   anything else                     404 (a request body is read and thrown away first)
//
// One line per request goes to RECORD: "<method> <target> <body bytes received>".
//
// Usage: larkspur_bench_peer --file FILE --record RECORD [--tls CERT KEY]; prints {"port": N}
// once listening and serves until standard input closes.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxHead = 64 * 1024;
// Reads of an upload and TLS writes of a download: large enough that per-call costs vanish.
constexpr size_t kBlock = 1 << 20;

struct Source {
    int fd = -1;
    const char* map = nullptr;
    size_t size = 0;
};

Source g_source;
std::string g_record;
std::mutex g_recordMutex;
std::atomic<unsigned> g_stored{0};

// One accepted connection, plain or TLS.
class Conn {
public:
    Conn(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    ~Conn()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        ::close(m_fd);
    }

    // Bytes received, 0 at the end of the stream or on an error.
    size_t read(char* out, size_t max)
    {
        if (m_ssl) {
            size_t got = 0;
            return SSL_read_ex(m_ssl, out, max, &got) == 1 ? got : 0;
        }
        for (;;) {
            const ssize_t n = ::recv(m_fd, out, max, 0);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR)
                return 0;
        }
    }

    bool writeAll(const char* data, size_t size)
    {
        while (size) {
            size_t done = 0;
            if (m_ssl) {
                if (SSL_write_ex(m_ssl, data, size, &done) != 1)
                    return false;
            } else {
                const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done = static_cast<size_t>(n);
            }
            data += done;
            size -= done;
        }
        return true;
    }

    // `size` bytes of the source from `offset` on (wrapping round at its end).
    bool sendSource(uint64_t size)
    {
        off_t offset = 0;
        while (size) {
            if (static_cast<size_t>(offset) == g_source.size)
                offset = 0;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, g_source.size - offset));
            if (m_ssl) {
                const size_t take = std::min(piece, kBlock);
                if (!writeAll(g_source.map + offset, take))
                    return false;
                offset += static_cast<off_t>(take);
                size -= take;
                continue;
            }
            const ssize_t n = ::sendfile(m_fd, g_source.fd, &offset, piece);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            size -= static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int m_fd;
    SSL* m_ssl;
};

std::string headerValue(const std::string& head, const char* name)
{
    const size_t length = std::strlen(name);
    for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos)) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, name, length) != 0)
            continue;
        if (head.size() <= pos + length || head[pos + length] != ':')
            continue;
        size_t start = pos + length + 1;
        const size_t end = head.find("\r\n", start);
        while (start < end && (head[start] == ' ' || head[start] == '\t'))
            ++start;
        return head.substr(start, end - start);
    }
    return std::string();
}

bool reply(Conn& conn, int status, const char* reason, const std::string& type, const std::string& body, bool close)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n" + body;
    return conn.writeAll(out.data(), out.size());
}

void record(const std::string& method, const std::string& target, uint64_t bodyBytes)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    if (FILE* f = std::fopen(g_record.c_str(), "a")) {
        std::fprintf(f, "%s %s %llu\n", method.c_str(), target.c_str(), static_cast<unsigned long long>(bodyBytes));
        std::fclose(f);
    }
}

void serve(Conn& conn)
{
    std::vector<char> block(kBlock);
    std::string pending;
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > kMaxHead)
                return;
            const size_t n = conn.read(block.data(), block.size());
            if (!n)
                return;
            pending.append(block.data(), n);
        }
        const std::string head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);

        const size_t sp1 = head.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || head.compare(sp2 + 1, 5, "HTTP/") != 0) {
            reply(conn, 400, "Bad Request", "text/plain", "bad request line", true);
            return;
        }
        const std::string method = head.substr(0, sp1);
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        const bool close = strcasecmp(headerValue(head, "Connection").c_str(), "close") == 0;
        if (!headerValue(head, "Transfer-Encoding").empty()) {
            reply(conn, 411, "Length Required", "text/plain", "chunked bodies are not taken", true);
            return;
        }
        if (strcasecmp(headerValue(head, "Expect").c_str(), "100-continue") == 0 &&
            !conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n", 25))
            return;

        // The body is counted and dropped: the server must not be what limits the client.
        const uint64_t length = std::strtoull(headerValue(head, "Content-Length").c_str(), nullptr, 10);
        uint64_t received = std::min<uint64_t>(length, pending.size());
        pending.erase(0, static_cast<size_t>(received));
        while (received < length) {
            const size_t n = conn.read(block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), length - received)));
            if (!n)
                break;
            received += n;
        }
        record(method, target, received);
        if (received < length)
            return;

        bool ok;
        if (method == "GET" && target.compare(0, 11, "/data?size=") == 0) {
            const uint64_t size = std::strtoull(target.c_str() + 11, nullptr, 10);
            const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                      std::to_string(size) + "\r\n\r\n";
            ok = conn.writeAll(start.data(), start.size()) && conn.sendSource(size);
        } else if (method == "POST" && target == "/kovel/files?cmd=SaveFileEx") {
            ok = reply(conn, 200, "OK", "text/plain", "tempstorage/" + std::to_string(++g_stored), close);
        } else {
            ok = reply(conn, 404, "Not Found", "text/plain", "not found", close);
        }
        if (!ok || close)
            return;
    }
}

int usage()
{
    std::fprintf(stderr, "usage: larkspur_bench_peer --file FILE --record RECORD [--tls CERT KEY]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* file = nullptr;
    const char* cert = nullptr;
    const char* key = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--file" && i + 1 < argc) {
            file = argv[++i];
        } else if (arg == "--record" && i + 1 < argc) {
            g_record = argv[++i];
        } else if (arg == "--tls" && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else {
            return usage();
        }
    }
    if (!file || g_record.empty())
        return usage();
    ::signal(SIGPIPE, SIG_IGN);

    struct stat st {};
    g_source.fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (g_source.fd < 0 || ::fstat(g_source.fd, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "cannot use %s as the download source\n", file);
        return 1;
    }
    g_source.size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, g_source.size, PROT_READ, MAP_SHARED, g_source.fd, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    g_source.map = static_cast<const char*>(map);

    SSL_CTX* ctx = nullptr;
    if (cert) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        // Uploads arrive in several records per read, not two reads a record; a larger buffer
        // would cost more than it saves (the unread rest is moved to its front at every record).
        SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    }

    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("{\"port\": %u}\n", ntohs(a.sin_port));
    std::fflush(stdout);

    for (;;) {
        pollfd fds[2] = {{s, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (fds[1].revents)  // standard input closed (or written to): stop
            return 0;
        const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c, ctx] {
            SSL* ssl = nullptr;
            if (ctx) {
                ssl = SSL_new(ctx);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) != 1) {
                    ERR_clear_error();
                    SSL_free(ssl);
                    ::close(c);
                    return;
                }
            }
            Conn conn(c, ssl);
            serve(conn);
            ERR_clear_error();
        }).detach();
    }
}
