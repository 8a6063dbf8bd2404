/*
 * Finds the certificate of one SignerInfo by its issuer and serial number, compared as raw DER
 * bytes. SignerCertificateIndex::ofSignedData first collects the certificates of the message's
 * certificates fields. chooseSignerCertificate then adds matching certificates from the signer's
 * certificate-values attributes and refuses when more than one distinct certificate matches. Only
 * when none matches does it search the system stores through the proxy. A certificate counts only
 * when it parses fully and has readable validity times.
 */
#include "cms/signer_certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "cms/signed_data.h"
#include "der/der_path.h"
#include "der/tlv.h"
#include "provider/key_containers.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "provider/scoped_handle.h"

namespace plover {

namespace {

// The DER content bytes of the certificate-values attribute type.
const char kCertificateValuesOid[] = "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x17";

// One TLV inside raw bytes.
struct RawTlv {
    // `end` is one past the whole TLV, so [offset, end) is its encoding and the next sibling
    // starts at end.
    size_t offset = 0, contentOffset = 0, contentLength = 0, end = 0;
};

bool tlvAt(const char* data, size_t offset, size_t limit, RawTlv* out) {
    size_t co = 0, cl = 0;
    size_t total = parseTlvHeader(data, offset, limit, &co, &cl);
    if (!total) return false;
    *out = {offset, co, cl, offset + total};
    return true;
}

// The children of a constructed TLV, in order; stops at the first that does not parse.
std::vector<RawTlv> childrenIn(const char* data, const RawTlv& parent) {
    std::vector<RawTlv> out;
    size_t p = parent.contentOffset, limit = parent.contentOffset + parent.contentLength;
    RawTlv child;
    while (p < limit && tlvAt(data, p, limit, &child)) {
        if (data[p] == 0 && child.contentLength == 0) break;  // end-of-contents
        out.push_back(child);
        p = child.end;
    }
    return out;
}

bool pathIn(const char* data, const RawTlv& scope, const char* path, RawTlv* out) {
    size_t offset = 0, co = 0, cl = 0;
    // The path is searched within the scope's whole TLV, its own header included, and the result
    // must fit before the scope's end.
    if (!findDerPath(data, scope.offset, scope.end, path, &offset, &co, &cl)) return false;
    return tlvAt(data, offset, scope.end, out);
}

std::string bytesOf(const char* data, const RawTlv& t) { return std::string(data + t.offset, t.end - t.offset); }

bool readableTime(const ASN1_TIME* t) {
    struct tm fields {};
    return t && ASN1_TIME_to_tm(t, &fields) == 1;
}

// Both parts are complete TLVs that each carry their own length, so two different pairs never join
// to the same key.
std::string key(const std::string& issuer, const std::string& serial) { return serial + issuer; }

unsigned tabs() { return static_cast<unsigned>(logIndent(0)); }

std::string nameText(const std::string& nameTlv) {
    size_t co = 0, cl = 0;
    std::string text;
    if (parseTlvHeader(nameTlv.data(), 0, nameTlv.size(), &co, &cl))
        derNameToText(reinterpret_cast<const uint8_t*>(nameTlv.data()) + co, static_cast<unsigned>(cl), 0, &text);
    return text;
}

std::string serialText(const std::string& serialTlv) {
    size_t co = 0, cl = 0;
    std::string text;
    // Hex of the INTEGER's content bytes as they stand, a leading zero byte included; empty when
    // the header does not parse.
    if (parseTlvHeader(serialTlv.data(), 0, serialTlv.size(), &co, &cl))
        bytesToHex(reinterpret_cast<const uint8_t*>(serialTlv.data()) + co, static_cast<unsigned>(cl), &text);
    return text;
}

// Adds a matching candidate unless the same bytes are there already.
void addDistinct(std::vector<std::pair<std::string, CertificateSource>>* found, const std::string& der,
                 CertificateSource source) {
    // Compared by exact bytes; a duplicate keeps the source it was first added with.
    for (const auto& f : *found)
        if (f.first == der) return;
    found->emplace_back(der, source);
}

}  // namespace

bool certificateParses(const char* der, size_t length) {
    if (!der || !length) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der);
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(length)), X509_free);
    // The certificate must fill the buffer exactly: trailing bytes after it are refused, and so
    // are validity times OpenSSL cannot convert.
    if (!x || p != reinterpret_cast<const unsigned char*>(der) + length) return false;
    return readableTime(X509_get0_notBefore(x.get())) && readableTime(X509_get0_notAfter(x.get()));
}

bool certificateIssuerSerial(const char* der, size_t length, std::string* issuer, std::string* serial) {
    RawTlv whole, s, i;
    if (!tlvAt(der, 0, length, &whole)) return false;
    // Serial and issuer are taken as whole TLVs, tag and length included, so they compare byte for
    // byte with those in a SignerInfo; a name encoded differently does not match.
    if (!pathIn(der, whole, "30/30/02", &s) || !pathIn(der, whole, "30/30/30[2]", &i)) return false;
    *serial = bytesOf(der, s);
    *issuer = bytesOf(der, i);
    return true;
}

void SignerCertificateIndex::add(const char* der, size_t length) {
    std::string issuer, serial;
    // Certificates without an issuer and serial, or that fail to parse, are dropped without an
    // error.
    if (!certificateIssuerSerial(der, length, &issuer, &serial) || !certificateParses(der, length)) return;
    std::vector<std::string>& same = m_byIssuerSerial[key(issuer, serial)];
    std::string bytes(der, length);
    // Identical bytes are stored once. A different certificate under the same issuer and serial is
    // kept beside it, and chooseSignerCertificate later refuses that case as ambiguous.
    if (std::find(same.begin(), same.end(), bytes) != same.end()) return;
    same.push_back(std::move(bytes));
    ++m_size;
}

const std::vector<std::string>* SignerCertificateIndex::find(const std::string& issuer,
                                                             const std::string& serial) const {
    auto it = m_byIssuerSerial.find(key(issuer, serial));
    return it == m_byIssuerSerial.end() ? nullptr : &it->second;
}

SignerCertificateIndex SignerCertificateIndex::ofSignedData(const char* der, size_t length) {
    SignerCertificateIndex index;
    RawTlv whole, signedData;
    // A null, unparsable or non-SignedData message yields an empty index rather than an error.
    if (!der || !tlvAt(der, 0, length, &whole) || !pathIn(der, whole, "30/A0/30", &signedData)) return index;
    // A reader that takes only the first certificates field and one that joins them all must not
    // see different certificates: every field counts.
    for (const RawTlv& field : childrenIn(der, signedData)) {
        if (static_cast<uint8_t>(der[field.offset]) != 0xA0) continue;
        // Only SEQUENCE children are taken as certificates; other entries inside a certificates
        // field are skipped.
        for (const RawTlv& cert : childrenIn(der, field))
            if (static_cast<uint8_t>(der[cert.offset]) == 0x30) index.add(der + cert.offset, cert.end - cert.offset);
    }
    return index;
}

int chooseSignerCertificate(const CryptoProxy& proxy, const SignerCertificateIndex& messageCertificates,
                            const char* signerInfo, size_t signerInfoLength, std::string* certificate,
                            CertificateSource* source, bool trace) {
    if (trace) logMessage(logmask::kProgress, tabs(), "Поиск сертификата...\n");
    if (trace) logIndent(1);
    // Restores the log indent on every return below once the trace has raised it.
    struct Unindent {
        bool on;
        ~Unindent() {
            if (on) logIndent(-1);
        }
    } unindent{trace};

    RawTlv info, sid, issuerTlv, serialTlv;
    // A SignerInfo without an inner SEQUENCE is a bad message; one whose sid lacks the issuer Name
    // or the serial INTEGER gets kIssuerSerial.
    if (!signerInfo || !tlvAt(signerInfo, 0, signerInfoLength, &info) || !pathIn(signerInfo, info, "30/30", &sid))
        return status::kBadMessage;
    if (!pathIn(signerInfo, sid, "30/30", &issuerTlv) || !pathIn(signerInfo, sid, "30/02", &serialTlv))
        return status::kIssuerSerial;
    const std::string issuer = bytesOf(signerInfo, issuerTlv), serial = bytesOf(signerInfo, serialTlv);
    if (trace && g_logLevel > 31) {
        logMessage(logmask::kDetail, tabs(), "Издатель сертификата подписанта: %s\n", nameText(issuer).c_str());
        logMessage(logmask::kDetail, tabs(), "Серийный номер сертификата:      %s\n", serialText(serial).c_str());
    }

    std::vector<std::pair<std::string, CertificateSource>> found;
    // Certificates from the message's fields are added first, so when the same bytes also appear
    // in an attribute the reported source is kSignedData.
    if (const std::vector<std::string>* inMessage = messageCertificates.find(issuer, serial))
        for (const std::string& der : *inMessage) addDistinct(&found, der, CertificateSource::kSignedData);
    // Every certificate-values attribute of the signer, every value of each.
    RawTlv unsignedAttributes;
    if (pathIn(signerInfo, info, "30/A1", &unsignedAttributes)) {
        for (const RawTlv& attribute : childrenIn(signerInfo, unsignedAttributes)) {
            std::vector<RawTlv> parts = childrenIn(signerInfo, attribute);
            // The attribute type is matched on the OID's content bytes, the string's terminator
            // left out of the length; any other attribute, or one that is not a type followed by a
            // value set, is skipped.
            if (parts.size() != 2 || static_cast<uint8_t>(signerInfo[parts[0].offset]) != 0x06 ||
                parts[0].contentLength != sizeof kCertificateValuesOid - 1 ||
                !std::equal(kCertificateValuesOid, kCertificateValuesOid + sizeof kCertificateValuesOid - 1,
                            signerInfo + parts[0].contentOffset))
                continue;
            for (const RawTlv& value : childrenIn(signerInfo, parts[1])) {
                // Each attribute value is a sequence of certificates; one is kept only if it is a
                // SEQUENCE, its issuer and serial equal the signer's, and it parses.
                for (const RawTlv& cert : childrenIn(signerInfo, value)) {
                    const char* der = signerInfo + cert.offset;
                    const size_t length = cert.end - cert.offset;
                    std::string certIssuer, certSerial;
                    if (static_cast<uint8_t>(*der) != 0x30 || !certificateIssuerSerial(der, length, &certIssuer, &certSerial) ||
                        certIssuer != issuer || certSerial != serial || !certificateParses(der, length))
                        continue;
                    addDistinct(&found, std::string(der, length), CertificateSource::kCertificateValues);
                }
            }
        }
    }
    // Two distinct certificates for one issuer and serial leave the signer undecided, so neither
    // is chosen.
    if (found.size() > 1) {
        if (trace)
            logMessage(logmask::kError, tabs(),
                       "Найдено несколько разных сертификатов с издателем и серийным номером подписанта\n");
        return status::kSignerCertificateAmbiguous;
    }

    const char* place = nullptr;
    // Stays kSystemStore unless a candidate from the message was found.
    CertificateSource where = CertificateSource::kSystemStore;
    if (!found.empty()) {
        *certificate = std::move(found.front().first);
        where = found.front().second;
        place = where == CertificateSource::kSignedData
                    ? "поле 'signedData/certificates' подписанных данных"
                    : "неподписываемом атрибуте 'id-aa-ets-certValues' подписанных данных";
    } else {
        // The provider keeps serial numbers least significant byte first.
        std::string issuerBytes = issuer;
        // Example: serial content 00 A1 B2 is passed to the store search as B2 A1 00.
        std::string serialBytes(signerInfo + serialTlv.contentOffset, serialTlv.contentLength);
        std::reverse(serialBytes.begin(), serialBytes.end());
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        // The issuer goes as its full DER Name, copied into a local string because the blob takes
        // a non-const pointer.
        id.IssuerSerialNumber.Issuer = {static_cast<DWORD>(issuerBytes.size()), reinterpret_cast<BYTE*>(&issuerBytes[0])};
        id.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(serialBytes.size()),
                                              reinterpret_cast<BYTE*>(serialBytes.empty() ? nullptr : &serialBytes[0])};
        ScopedCertContext context(proxy, findCertificateInSystemStores(proxy, &id));
        if (!context) {
            uint32_t code = proxy.getLastError();
            // The proxy's last error is returned when it has one, else kSignerNotFound.
            return code ? static_cast<int>(code) : status::kSignerNotFound;
        }
        certificate->assign(reinterpret_cast<const char*>(context.get()->pbCertEncoded), context.get()->cbCertEncoded);
        place = "системном хранилище";
    }
    if (trace) {
        std::string owner;
        DerSpan subject;
        // The owner's subject is added to the trace only above log level 15.
        if (g_logLevel > 15 && findSpan(*certificate, "30/30/30[4]", &subject)) {
            std::string text;
            derNameToText(reinterpret_cast<const uint8_t*>(certificate->data()) + subject.contentOffset,
                          static_cast<unsigned>(subject.contentLength), 0, &text);
            owner = ", владелец: " + text;
        }
        logMessage(logmask::kProgress, tabs(), "Найден сертификат в %s%s\n", place, owner.c_str());
    }
    // The source is written only on success; failures leave it untouched.
    if (source) *source = where;
    return 0;
}

}  // namespace plover
