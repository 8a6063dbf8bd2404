/* The reference: what "openssl x509 -noout -text" does for each certificate, in one process,
 * through OpenSSL's X509 API. Reads length-prefixed DER certificates from a file and prints the
 * seconds its parse-and-print loop took. */
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 1;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = malloc((size_t)size);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) return 1;
    fclose(f);
    BIO* out = BIO_new(BIO_s_null());
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    long count = 0;
    for (long pos = 0; pos + 4 <= size;) {
        uint32_t n;
        memcpy(&n, data + pos, 4);
        pos += 4;
        const unsigned char* p = data + pos;
        X509* x = d2i_X509(NULL, &p, (long)n);
        if (!x) return 1;
        X509_print_ex(out, x, XN_FLAG_COMPAT, X509_FLAG_COMPAT);
        X509_free(x);
        pos += n;
        ++count;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%ld %.6f\n", count, (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
    BIO_free(out);
    free(data);
    return 0;
}
