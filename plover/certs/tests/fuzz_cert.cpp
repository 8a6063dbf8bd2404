// The certificate object on arbitrary input (DER, PEM or base64 text): loading either works or
// raises the library's exception, and every property of a loaded certificate reads without harm.
// The extension walk also runs over the raw input, which OpenSSL would mostly refuse to parse.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "util/status.h"

using namespace plover;

namespace {

void decodeAll(const char* data, size_t size) {
    for (bool raw : {false, true}) {
        ExtensionMap m;
        decodeCertificateExtensions(data, size, raw, &m);
        for (auto& e : m) {
            Json::Value v;
            e.second->toJson(&v);
        }
        clearExtensionMap(m);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeAll(reinterpret_cast<const char*>(data), size);
    StlCryptoCert cert;
    try {
        cert.init(data, size, size % 2 ? 80320 : 80308);
    } catch (const StlCryptoException&) {
        return 0;
    }
    if (!cert.hasData()) return 0;
    std::u16string text;
    std::string bytes;
    std::map<std::u16string, std::u16string> names;
    std::map<std::u16string, std::vector<std::u16string>> eku;
    DateFields date;
    bool flag;
    cert.getVersion(&text);
    cert.getSerialNumber(&bytes);
    cert.getIssuer(&names);
    cert.getSubject(&names);
    try {
        cert.getNotBefore(&date);
        cert.getNotAfter(&date);
    } catch (const StlCryptoException&) {
    }
    cert.getPublicKeyAlgorithm(&text);
    cert.getPublicKey(&bytes);
    cert.getSignatureAlgorithm(&text);
    cert.getSignatureValue(&bytes);
    cert.getThumbprint(&bytes);
    cert.getSignAllowed(&flag);
    cert.getCryptAllowed(&flag);
    cert.getExtensions(&eku);
    decodeAll(reinterpret_cast<const char*>(cert.der()), cert.derLength());
    cert.getKeyNotBefore(&date);
    cert.getKeyNotAfter(&date);
    char16_t* buffer = nullptr;
    size_t count = 0;
    cert.doExportBase64(&buffer, &count);
    delete[] buffer;
    std::list<std::string> urls;
    cert.getOcspUrls(&urls);
    cert.getCrlDistributionPoints(&urls);
    std::vector<uint8_t> id;
    cert.getAuthorityKeyId(&id);
    cert.getSubjectKeyId(&id);
    StlCryptoCert copy(cert);
    if (copy.compare(&cert) != 0) __builtin_trap();
    return 0;
}
