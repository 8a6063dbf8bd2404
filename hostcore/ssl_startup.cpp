/*
 * Starts OpenSSL for the host: it loads error strings, makes the gost engine the default for every
 * algorithm class when OpenSSL can find it, then adds the built-in engines, ciphers and digests.
 * The socket helpers pass straight through to close, errno and SSL_get_error.
 */
#include "ssl_startup.h"

#include <cerrno>
#include <unistd.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "msg_writer.h"

namespace {

void log(const char* line)
{
    // With no writer instance the line is dropped.
    if (auto writer = MsgWriter::instance())
        writer->log(line);
}

}  // namespace

void initOpenSSL()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    // The engine is found through OpenSSL's dynamic engine loading (the installed gost.so in the
    // engines folder); nothing is linked against it.
    ENGINE* gost = ENGINE_by_id("gost");
    // A failed lookup leaves an error queued; clearing it keeps later error checks from reporting
    // it.
    ERR_clear_error();
    if (gost) {
        log("GOST engine found!");
        ENGINE_set_default_string(gost, "ALL");
        // Drops the reference the lookup took; being the default keeps the engine alive.
        ENGINE_free(gost);
    } else {
        log("GOST engine not found!");
    }
    ENGINE_load_builtin_engines();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_CAPI, nullptr);
}

void cleanupOpenSSL()
{
    X509_TRUST_cleanup();
}

int socketStartup()
{
    return 0;
}

int closeSocket(int fd)
{
    return ::close(fd);
}

unsigned lastSocketError()
{
    return static_cast<unsigned>(errno);
}

int sslGetError(SSL* ssl, int ret)
{
    return SSL_get_error(ssl, ret);
}
