#pragma once

#include <openssl/ssl.h>

// OpenSSL start-up for the host: error strings, algorithms, and the GOST engine made the default
// for every algorithm class it implements (when the engine is installed).
void initOpenSSL();
void cleanupOpenSSL();

// Socket platform functions used by the TLS connection.
int socketStartup();
int closeSocket(int fd);
unsigned lastSocketError();
int sslGetError(SSL* ssl, int ret);
