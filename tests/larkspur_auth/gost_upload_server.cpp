// A small HTTPS peer for uploads over GOST cipher suites that insists on a client certificate of
// its CA (the test web server's TLS library has no GOST). Every request is answered 200 with the
// text "tempstorage/N"; one line per request goes to the record file:
//   <client certificate's common name>\t<request line>\t<body length>
// Usage: gost_upload_server CERT KEY CAFILE RECORD; prints {"port": N} once listening, runs until
// standard input closes.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Returns an empty string when there is no certificate. A subject without a common name leaves the
// zeroed buffer empty, and a longer name is cut to fit the 256 bytes.
std::string commonName(X509* cert)
{
    if (!cert)
        return "";
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

void serve(SSL* ssl, const std::string& record, int& counter)
{
    // The get1 call returns a reference that this code owns, released right after the name is
    // copied.
    X509* peer = SSL_get1_peer_certificate(ssl);
    const std::string cn = commonName(peer);
    X509_free(peer);
    std::string buf;
    char chunk[16384];
    // Serves requests one after another on the same connection. Bytes read past one request stay
    // in buf for the next. It returns when a read or write fails or the client closes.
    for (;;) {
        size_t end;
        // Reads until the blank line that ends the headers.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return;
            buf.append(chunk, n);
        }
        const std::string head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        size_t length = 0;
        // Matching starts just after each CRLF, so the request line itself is never taken as a
        // header. The name is matched without regard to case, and strtoul skips the space, so
        // "Content-Length: 7" gives 7. With no such header the body length is 0.
        for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
            pos += 2;
            if (strncasecmp(head.c_str() + pos, "Content-Length:", 15) == 0)
                length = std::strtoul(head.c_str() + pos + 15, nullptr, 10);
        }
        // Waits for the whole body, then discards it; only its length is recorded.
        while (buf.size() < length) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return;
            buf.append(chunk, n);
        }
        buf.erase(0, length);
        std::ofstream(record, std::ios::app) << cn << "\t" << head.substr(0, head.find("\r\n")) << "\t" << length
                                             << "\n";
        // counter is shared by reference across connections, so replies keep counting:
        // tempstorage/1, then tempstorage/2, even on a new connection.
        const std::string body = "tempstorage/" + std::to_string(++counter);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0)
            return;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Exactly four arguments: CERT, KEY, CAFILE and RECORD.
    if (argc != 5)
        return 2;
    // The engine is made the default for all its algorithms, so the GOST key and cipher suites
    // resolve.
    ENGINE* gost = ENGINE_by_id("gost");
    if (!gost || ENGINE_init(gost) != 1 || ENGINE_set_default_string(gost, "ALL") != 1) {
        std::fprintf(stderr, "no gost engine\n");
        return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Fixed at TLS 1.2 because both listed GOST suites are TLS 1.2 suites.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:GOST2012-MAGMA-MAGMAOMAC") != 1 ||
        SSL_CTX_use_certificate_file(ctx, argv[1], SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    // A client without a certificate of the CAFILE's CA fails the handshake, which the record
    // notes as refused.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks one; getsockname then reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 1;
    std::printf("{\"port\": %u}\n", ntohs(a.sin_port));
    // Flushed so the parent reading standard output sees the port at once.
    std::fflush(stdout);

    int counter = 0;
    for (;;) {
        // Waits with no timeout on the listening socket and on standard input (fd 0). Any event on
        // standard input ends the server.
        pollfd fds[2] = {{s, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            return 1;
        if (fds[1].revents)  // standard input closed (or written to): stop
            return 0;
        // One connection is served to completion before the next is accepted.
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0)
            continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1)
            serve(ssl, argv[4], counter);
        else
            std::ofstream(argv[4], std::ios::app) << "-\thandshake refused\t0\n";
        // Clears errors from this connection so they do not carry over into the next handshake.
        ERR_clear_error();
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(c);
    }
}
