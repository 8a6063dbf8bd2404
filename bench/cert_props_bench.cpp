// Parsing 10,000 certificates into certificate objects and reading every property, against
// OpenSSL's own parse-and-print of the same certificates ("openssl x509 -noout -text" through its
// X509 API, one process), measured in the same run. Prints both times and their ratio.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"

using namespace plover;

namespace {

// main rejects the run unless the reference reports handling exactly this many certificates.
constexpr int kCount = 10000;

// Builds one DER certificate signed by caKey over the shared subject key. The serial 0x7F000000 +
// i keeps each one distinct (i = 5 gives 0x7F000005), and the names carry multibyte UTF-8 text.
std::string makeCertificate(EVP_PKEY* caKey, EVP_PKEY* key, int i) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 0x7F000000L + i);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Удостоверяющий центр"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Тестовый УЦ"), -1, -1, 0);
    X509_set_issuer_name(c, issuer);
    X509_NAME_free(issuer);
    X509_NAME* subject = X509_NAME_new();
    std::string cn = "Пользователь " + std::to_string(i);
    for (auto [field, value] : {std::pair<const char*, std::string>{"C", "RU"}, {"L", "Москва"}, {"O", "ООО Ромашка"},
                                {"OU", "Отдел"}, {"OU", "Группа"}, {"CN", cn}, {"emailAddress", "user" + std::to_string(i) + "@example.test"}})
        X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_subject_name(c, subject);
    X509_NAME_free(subject);
    // The validity runs from now for 365 * 86400 = 31,536,000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 365L * 86400);
    X509_set_pubkey(c, key);
    X509V3_CTX ctx;
    // The certificate is passed as both issuer and subject, so subjectKeyIdentifier "hash" is
    // computed from its own public key; X509_set_pubkey must therefore come first.
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    for (auto [name, value] : {std::pair<const char*, const char*>{"keyUsage", "digitalSignature,keyEncipherment"},
                               {"extendedKeyUsage", "clientAuth,emailProtection,1.2.643.2.2.34.6"},
                               {"authorityInfoAccess", "OCSP;URI:http://ocsp.example.test/,caIssuers;URI:http://ca.example.test/ca.crt"},
                               {"crlDistributionPoints", "URI:http://crl.example.test/ca.crl"},
                               {"subjectAltName", "DNS:host.example.test,email:user@example.test"},
                               {"certificatePolicies", "1.2.3.5.1"},
                               {"basicConstraints", "CA:FALSE"},
                               {"subjectKeyIdentifier", "hash"}}) {
        // Each extension is built from OpenSSL's configuration-string syntax. X509_add_ext stores
        // its own copy, so the local one is freed each pass.
        X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, name, value);
        X509_add_ext(c, e, -1);
        X509_EXTENSION_free(e);
    }
    // Signing comes after every field and extension is set, since the signature covers them all.
    X509_sign(c, caKey, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer. It is copied into the string and
    // then released with OPENSSL_free.
    int n = i2d_X509(c, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(c);
    return out;
}

// Parses one certificate and calls every getter. The same buffers are reused across calls, so only
// some results reach sink, which is returned for the printed checksum.
size_t readEverything(const std::string& der) {
    StlCryptoCert cert;
    cert.initFromString(der, kInternalCertVersion);
    size_t sink = 0;
    std::u16string text;
    std::string bytes;
    std::map<std::u16string, std::u16string> names;
    std::map<std::u16string, std::vector<std::u16string>> eku;
    DateFields date;
    bool flag = false;
    cert.getVersion(&text);
    cert.getSerialNumber(&bytes);
    sink += bytes.size();
    cert.getIssuer(&names);
    sink += names.size();
    cert.getSubject(&names);
    sink += names.size();
    cert.getNotBefore(&date);
    cert.getNotAfter(&date);
    sink += static_cast<size_t>(date.year);
    cert.getPublicKeyAlgorithm(&text);
    cert.getPublicKey(&bytes);
    cert.getSignatureAlgorithm(&text);
    cert.getSignatureValue(&bytes);
    cert.getThumbprint(&bytes);
    sink += bytes.size() + text.size();
    cert.getSignAllowed(&flag);
    cert.getCryptAllowed(&flag);
    cert.getExtensions(&eku);
    sink += eku.size() + flag;
    // Extensions are read twice, once for each raw flag. Each map's entries are turned into JSON,
    // then freed by clearExtensionMap before the next pass.
    for (bool raw : {false, true}) {
        ExtensionMap m;
        cert.getCertificateExtensions(&m, raw);
        for (auto& e : m) {
            Json::Value v;
            e.second->toJson(&v);
            sink += v.size();
        }
        clearExtensionMap(m);
    }
    cert.getKeyNotBefore(&date);
    cert.getKeyNotAfter(&date);
    return sink;
}

}  // namespace

int main() {
    // Both keys are P-256, and every certificate carries the same subject key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::vector<std::string> certs;
    certs.reserve(kCount);
    for (int i = 0; i < kCount; ++i) certs.push_back(makeCertificate(caKey.get(), key.get(), i));

    // The file holds, for each certificate, a 4-byte length in native byte order and then its DER.
    // This is the layout cert_print_ref reads. mkstemp fills in the XXXXXX.
    char path[] = "/tmp/plover-cert-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    FILE* f = fdopen(fd, "wb");
    for (const auto& c : certs) {
        uint32_t n = static_cast<uint32_t>(c.size());
        fwrite(&n, 4, 1, f);
        fwrite(c.data(), 1, c.size(), f);
    }
    fclose(f);

    // Only parsing and reading are timed; generating the certificates is excluded.
    auto start = std::chrono::steady_clock::now();
    size_t sink = 0;
    for (const auto& c : certs) sink += readEverything(c);
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    double theirs = 0;
    long count = 0;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    // The child sends its stdout into the pipe and runs the reference at the path given by
    // CERT_PRINT_REF. If exec fails, the child exits with 127, so nothing is written.
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(CERT_PRINT_REF, CERT_PRINT_REF, path, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    if (FILE* p = fdopen(pipeFds[0], "r")) {
        // The reference prints "count seconds". If both values cannot be read, theirs is reset to
        // 0 so the check below fails.
        if (std::fscanf(p, "%ld %lf", &count, &theirs) != 2) theirs = 0;
        fclose(p);
    }
    int status = 0;
    // The wait happens only when fork succeeded. The temporary file is removed on every path past
    // this point.
    if (child > 0) waitpid(child, &status, 0);
    unlink(path);
    if (count != kCount || theirs <= 0) {
        std::fprintf(stderr, "the reference did not run\n");
        return 1;
    }
    std::printf("certificates: %d (checksum %zu)\n", kCount, sink);
    std::printf("plover parse + every property: %.3f s\n", ours);
    std::printf("openssl parse + print (-noout -text): %.3f s\n", theirs);
    // For example, 0.8 s for plover against 0.5 s for openssl prints 1.60.
    std::printf("ratio plover/openssl: %.2f (goal: 2.00 or less)\n", ours / theirs);
    return 0;
}
