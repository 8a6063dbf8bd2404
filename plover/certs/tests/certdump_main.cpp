// Prints every property of a certificate file as the library reads it, as one JSON object, so
// that tests can hold it against openssl's own reading of the same file.
#include <json/json.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <string>

#include "certs/stl_crypto_cert.h"
#include "util/codec.h"
#include "util/status.h"
#include "util/text.h"

using namespace plover;

namespace {

// Hex text of the raw bytes from the binary getters, so serials, keys, signatures and thumbprints
// compare as plain strings; the length is narrowed to unsigned for bytesToHex.
std::string hex(const std::string& bytes) {
    std::string out;
    bytesToHex(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), &out);
    return out;
}

// A name map as a JSON object with UTF-8 keys and values; std::map iterates keys in sorted order,
// so two runs on one file print identical objects.
Json::Value map(const std::map<std::u16string, std::u16string>& m) {
    Json::Value v(Json::objectValue);
    for (const auto& e : m) v[u16ToUtf8(e.first)] = u16ToUtf8(e.second);
    return v;
}

// Six numbers in the fixed order year, month, day, hour, minute, second, so a zeroed DateFields
// prints as six zeros.
Json::Value fields(const DateFields& f) {
    Json::Value v(Json::arrayValue);
    for (int x : {f.year, f.month, f.day, f.hour, f.minute, f.second}) v.append(x);
    return v;
}

// A getter that reports failure gives JSON null rather than an empty array, which keeps "no such
// extension" apart from "extension with no entries".
Json::Value list(const std::list<std::string>& l, bool ok) {
    if (!ok) return Json::Value();
    Json::Value v(Json::arrayValue);
    for (const auto& s : l) v.append(s);
    return v;
}

// Every value's JSON is taken before the map is cleared, and clearExtensionMap runs only after the
// loop because the loop reads every entry.
Json::Value extensions(IStlCryptoCert& cert, bool raw) {
    ExtensionMap m;
    cert.getCertificateExtensions(&m, raw);
    Json::Value v(Json::objectValue);
    for (const auto& e : m) {
        Json::Value j;
        e.second->toJson(&j);
        v[e.first] = j;
    }
    clearExtensionMap(m);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing argument exits with 2, apart from the 1 of a file that does not load.
    if (argc < 2) {
        std::cerr << "usage: plover-certdump FILE [COMPATIBILITY-VERSION]\n";
        return 2;
    }
    // Defaults to kInternalCertVersion; std::atoi turns non-numeric text into 0.
    int version = argc > 2 ? std::atoi(argv[2]) : kInternalCertVersion;
    StlCryptoCert cert;
    try {
        cert.initFromFile(utf8ToU16Strict(argv[1], std::strlen(argv[1])), version);
    } catch (const StlCryptoException& e) {
        // The status is printed as unsigned so large codes come out positive, and the object then
        // holds only "status", so a refused file is told apart from a read one.
        std::cout << "{\"status\": " << static_cast<unsigned>(e.code()) << "}\n";
        return 1;
    }
    Json::Value out;
    std::u16string text;
    std::string bytes;
    std::map<std::u16string, std::u16string> names;
    DateFields date;
    bool flag = false;
    // Getter statuses are not checked; each property is printed from whatever its output variable
    // holds afterwards, and text, bytes, names and date are reused from one getter to the next.
    cert.getVersion(&text);
    out["version"] = u16ToUtf8(text);
    cert.getSerialNumber(&bytes);
    out["serial"] = hex(bytes);
    cert.getIssuer(&names);
    out["issuer"] = map(names);
    cert.getSubject(&names);
    out["subject"] = map(names);
    cert.getNotBefore(&date);
    out["notBefore"] = fields(date);
    cert.getNotAfter(&date);
    out["notAfter"] = fields(date);
    cert.getPublicKeyAlgorithm(&text);
    out["publicKeyAlgorithm"] = u16ToUtf8(text);
    cert.getPublicKey(&bytes);
    out["publicKey"] = hex(bytes);
    cert.getSignatureAlgorithm(&text);
    out["signatureAlgorithm"] = u16ToUtf8(text);
    cert.getSignatureValue(&bytes);
    out["signatureValue"] = hex(bytes);
    cert.getThumbprint(&bytes);
    out["thumbprint"] = hex(bytes);
    cert.getSignAllowed(&flag);
    out["signAllowed"] = flag;
    cert.getCryptAllowed(&flag);
    out["cryptAllowed"] = flag;
    std::map<std::u16string, std::vector<std::u16string>> eku;
    cert.getExtensions(&eku);
    // Set to an empty object first, so a certificate without extended key usage prints {} rather
    // than null.
    out["extensions"] = Json::Value(Json::objectValue);
    for (const auto& e : eku)
        for (const auto& p : e.second) out["extensions"][u16ToUtf8(e.first)].append(u16ToUtf8(p));
    // Printed twice: decoded values here, and with raw set the undecoded values of every
    // extension.
    out["certificateExtensions"] = extensions(cert, false);
    out["rawExtensions"] = extensions(cert, true);
    cert.getKeyNotBefore(&date);
    out["keyNotBefore"] = fields(date);
    cert.getKeyNotAfter(&date);
    out["keyNotAfter"] = fields(date);
    std::list<std::string> urls;
    bool ok = cert.getOcspUrls(&urls);
    out["ocsp"] = list(urls, ok);
    // The same access-location reader as getOcspUrls, asked for caIssuers entries instead.
    ok = cert.getAccessLocations(NID_ad_ca_issuers, &urls);
    out["caIssuers"] = list(urls, ok);
    ok = cert.getCrlDistributionPoints(&urls);
    out["crl"] = list(urls, ok);
    std::vector<uint8_t> id;
    // Key identifiers appear only when found; an absent one leaves its key out of the object
    // instead of writing null.
    if (cert.getAuthorityKeyId(&id)) out["authorityKeyId"] = hex(std::string(id.begin(), id.end()));
    if (cert.getSubjectKeyId(&id)) out["subjectKeyId"] = hex(std::string(id.begin(), id.end()));
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    std::cout << Json::writeString(builder, out) << "\n";
    return 0;
}
