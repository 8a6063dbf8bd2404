#include "cms/signed_data.h"

#include <memory>

#include "certs/stl_crypto_cert.h"
#include "cms/der_build.h"
#include "der/der_path.h"
#include "der/tlv.h"
#include "managers/crypto_manager.h"
#include "provider/key_containers.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

bool findSpan(const std::string& bytes, const char* path, DerSpan* out, size_t from, size_t to) {
    if (to > bytes.size()) to = bytes.size();
    if (from >= to) return false;
    size_t offset = 0, contentOffset = 0, contentLength = 0;
    if (!findDerPath(bytes.data(), from, to, path, &offset, &contentOffset, &contentLength)) return false;
    size_t co = 0, cl = 0;
    size_t total = parseTlvHeader(bytes.data(), offset, to, &co, &cl);
    if (!total) return false;
    *out = {offset, contentOffset, contentLength, offset + total};
    return true;
}

std::vector<DerSpan> childrenOf(const std::string& bytes, const DerSpan& parent) {
    std::vector<DerSpan> out;
    size_t p = parent.contentOffset, limit = parent.contentOffset + parent.contentLength;
    while (p < limit) {
        size_t co = 0, cl = 0;
        size_t total = parseTlvHeader(bytes.data(), p, limit, &co, &cl);
        if (!total) break;
        if (bytes[p] == 0 && cl == 0) break;  // end-of-contents
        out.push_back({p, co, cl, p + total});
        p += total;
    }
    return out;
}

std::string signatureToDer(const std::string& bytes) {
    if (isDerTlv(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0x30))
        return bytes;
    unsigned length = 0;
    std::unique_ptr<uint8_t[]> decoded(base64DecodeText(bytes.data(), static_cast<int>(bytes.size()), &length));
    if (!decoded) return std::string();
    return std::string(reinterpret_cast<char*>(decoded.get()), length);
}

namespace {

// The pieces of an OCTET STRING in order: its content, or the content of each chunk of a
// constructed one (chunks may themselves be chunked).
void feedOctets(const std::string& der, const DerSpan& octets, const DataSink& sink) {
    if (static_cast<uint8_t>(der[octets.offset]) != 0x24) {
        sink(reinterpret_cast<const uint8_t*>(der.data()) + octets.contentOffset, octets.contentLength);
        return;
    }
    for (const DerSpan& chunk : childrenOf(der, octets)) feedOctets(der, chunk, sink);
}

}  // namespace

bool embeddedContentFeed(const std::string& der, DataFeed* out) {
    DerSpan eContent, octets;
    if (!findSpan(der, "30/A0/30/30/A0", &eContent)) return false;
    size_t from = eContent.contentOffset, to = eContent.contentOffset + eContent.contentLength;
    if (!findSpan(der, "04", &octets, from, to) && !findSpan(der, "24", &octets, from, to)) return false;
    *out = [&der, octets](const DataSink& sink) { feedOctets(der, octets, sink); };
    return true;
}

bool embeddedContent(const std::string& der, std::string* out) {
    DataFeed feed;
    if (!embeddedContentFeed(der, &feed)) return false;
    out->clear();
    feed([out](const uint8_t* data, size_t length) { out->append(reinterpret_cast<const char*>(data), length); });
    return true;
}

namespace {

std::string oidText(const std::string& der, const DerSpan& oid) {
    std::string text;
    derOidToText(reinterpret_cast<const uint8_t*>(der.data()) + oid.contentOffset, static_cast<unsigned>(oid.contentLength),
                 &text);
    return text;
}

// Within one element: the path's span, bounded by that element.
bool findIn(const std::string& der, const DerSpan& scope, const char* path, DerSpan* out) {
    return findSpan(der, path, out, scope.offset, scope.end);
}

int findSignerCertificate(const CryptoProxy& proxy, const std::string& der, const DerSpan& signerInfo,
                          std::string* certificate) {
    DerSpan sid, issuer, serial;
    if (!findIn(der, signerInfo, "30/30", &sid)) return status::kBadMessage;
    if (!findIn(der, sid, "30/30", &issuer) || !findIn(der, sid, "30/02", &serial)) return status::kIssuerSerial;
    std::string wantIssuer = tlvBytes(der, issuer), wantSerial = tlvBytes(der, serial);
    DerSpan certs;
    if (findSpan(der, "30/A0/30/A0", &certs)) {
        for (const DerSpan& cert : childrenOf(der, certs)) {
            DerSpan certSerial, certIssuer;
            if (static_cast<uint8_t>(der[cert.offset]) != 0x30) continue;
            if (!findIn(der, cert, "30/30/02", &certSerial) || !findIn(der, cert, "30/30/30[2]", &certIssuer)) continue;
            if (tlvBytes(der, certSerial) == wantSerial && tlvBytes(der, certIssuer) == wantIssuer) {
                *certificate = tlvBytes(der, cert);
                return 0;
            }
        }
    }
    // The signer's certificate-values attribute, then the system stores.
    DerSpan values;
    if (findIn(der, signerInfo, "30/A1/30[06=2A864886F70D0109100217]/31/30", &values)) {
        for (const DerSpan& cert : childrenOf(der, values)) {
            DerSpan certSerial, certIssuer;
            if (!findIn(der, cert, "30/30/02", &certSerial) || !findIn(der, cert, "30/30/30[2]", &certIssuer)) continue;
            if (tlvBytes(der, certSerial) == wantSerial && tlvBytes(der, certIssuer) == wantIssuer) {
                *certificate = tlvBytes(der, cert);
                return 0;
            }
        }
    }
    // The provider keeps serial numbers least significant byte first.
    std::string issuerBytes = wantIssuer;
    std::string serialBytes(der, serial.contentOffset, serial.contentLength);
    std::string reversed(serialBytes.rbegin(), serialBytes.rend());
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = {static_cast<DWORD>(issuerBytes.size()), reinterpret_cast<BYTE*>(&issuerBytes[0])};
    id.IssuerSerialNumber.SerialNumber = {static_cast<DWORD>(reversed.size()), reinterpret_cast<BYTE*>(&reversed[0])};
    PCCERT_CONTEXT found = findCertificateInSystemStores(proxy, &id);
    if (found) {
        certificate->assign(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded);
        proxy.CertFreeCertificateContext(found);
        return 0;
    }
    uint32_t code = proxy.getLastError();
    return code ? static_cast<int>(code) : status::kSignerNotFound;
}

int checkSigningCertificateV2(StlCryptoManager& manager, const std::string& der, const DerSpan& signerInfo,
                              const std::string& certificate) {
    DerSpan certId;
    if (!findIn(der, signerInfo, "30/A0/30[06=2A864886F70D010910022F]/31/30/30/30", &certId))
        return status::kAttributeNotFound;
    std::vector<DerSpan> parts = childrenOf(der, certId);
    size_t next = 0;
    std::string hashOid = "2.16.840.1.101.3.4.2.1";
    DerSpan oid;
    if (next < parts.size() && static_cast<uint8_t>(der[parts[next].offset]) == 0x30) {
        if (findIn(der, parts[next], "30/06", &oid)) hashOid = oidText(der, oid);
        ++next;
    }
    if (next >= parts.size() || static_cast<uint8_t>(der[parts[next].offset]) != 0x04) return status::kBadMessage;
    std::string certHash = contentBytes(der, parts[next++]);
    // The issuer and serial named by the attribute, else the SignerInfo's own.
    DerSpan issuer, serial;
    bool named = next < parts.size() && findIn(der, parts[next], "30/30/A4/30", &issuer) &&
                 findIn(der, parts[next], "30/02", &serial);
    std::string wantIssuer, wantSerial;
    if (named) {
        wantIssuer = tlvBytes(der, issuer);
        wantSerial = tlvBytes(der, serial);
    } else {
        DerSpan sid;
        if (!findIn(der, signerInfo, "30/30", &sid) || !findIn(der, sid, "30/30", &issuer) ||
            !findIn(der, sid, "30/02", &serial))
            return status::kBadMessage;
        wantIssuer = tlvBytes(der, issuer);
        wantSerial = tlvBytes(der, serial);
    }
    DerSpan certSerial, certIssuer;
    if (!findSpan(certificate, "30/30/02", &certSerial) || !findSpan(certificate, "30/30/30[2]", &certIssuer) ||
        tlvBytes(certificate, certSerial) != wantSerial || tlvBytes(certificate, certIssuer) != wantIssuer)
        return status::kBadMessage;
    std::vector<uint8_t> hash;
    manager.hashImpl(0, std::vector<uint8_t>(certificate.begin(), certificate.end()), hashOid, &hash);
    if (std::string(hash.begin(), hash.end()) != certHash) return status::kHashValue;
    return 0;
}

int verifySigner(StlCryptoManager& manager, const std::string& der, const DataFeed& content,
                 const DerSpan& signerInfo, const std::string& certificate) {
    int result = checkSigningCertificateV2(manager, der, signerInfo, certificate);
    if (result && result != status::kAttributeNotFound) return result;
    DerSpan digestOid, signatureAlgorithm, signatureOid, value, attributes, messageDigest;
    if (!findIn(der, signerInfo, "30/30[2]/06", &digestOid) || !findIn(der, signerInfo, "30/30[3]", &signatureAlgorithm))
        return status::kBadMessage;
    if (!findIn(der, signatureAlgorithm, "30/06", &signatureOid) || oidText(der, signatureOid).empty())
        return status::kUnknownAlgorithm;
    std::string digest = oidText(der, digestOid);
    std::vector<uint8_t> data;
    bool hasAttributes = findIn(der, signerInfo, "30/A0", &attributes);
    if (hasAttributes) {
        // Signed attributes bind the content only through messageDigest, so a set without it (or
        // naming another content type than the one carried) proves nothing about the data.
        if (!findIn(der, signerInfo, "30/A0/30[06=2A864886F70D010904]/31/04", &messageDigest)) return status::kBadMessage;
        DerSpan typeAttribute, eContentType;
        if (findIn(der, signerInfo, "30/A0/30[06=2A864886F70D010903]/31/06", &typeAttribute) &&
            (!findSpan(der, "30/A0/30/30/06", &eContentType) ||
             tlvBytes(der, typeAttribute) != tlvBytes(der, eContentType)))
            return status::kBadMessage;
        std::vector<uint8_t> hash;
        manager.hashFeed(0, content, digest, &hash);
        if (std::string(hash.begin(), hash.end()) != contentBytes(der, messageDigest)) return status::kHashValue;
        std::string set = tlvBytes(der, attributes);
        set[0] = 0x31;
        data.assign(set.begin(), set.end());
    }
    if (!findIn(der, signerInfo, "30/04", &value)) return status::kBadMessage;
    std::string signature = contentBytes(der, value);
    StlCryptoCert cert;
    cert.initFromString(certificate, manager.compatibilityVersion());
    // Without signed attributes the signature covers the content itself.
    DataFeed signedBytes = content;
    if (hasAttributes) signedBytes = [&data](const DataSink& sink) { sink(data.data(), data.size()); };
    manager.verifySignatureFeed(signedBytes, std::vector<uint8_t>(signature.begin(), signature.end()), digest, &cert);
    return 0;
}

}  // namespace

int verifySignatures(StlCryptoManager& manager, const std::string& der, const std::string* content,
                     std::vector<std::string>* signerCertificates, int* failedSigner) {
    if (!content) return verifySignaturesFeed(manager, der, nullptr, signerCertificates, failedSigner);
    DataFeed feed = [content](const DataSink& sink) {
        sink(reinterpret_cast<const uint8_t*>(content->data()), content->size());
    };
    return verifySignaturesFeed(manager, der, &feed, signerCertificates, failedSigner);
}

int verifySignaturesFeed(StlCryptoManager& manager, const std::string& der, const DataFeed* content,
                         std::vector<std::string>* signerCertificates, int* failedSigner) {
    if (failedSigner) *failedSigner = -1;
    DataFeed embedded;
    if (!content) {
        if (!embeddedContentFeed(der, &embedded)) return status::kNoContent;
        content = &embedded;
    }
    DerSpan set;
    if (!findSpan(der, "30/A0/30/31[2]", &set)) return status::kBadMessage;
    std::vector<DerSpan> signers = childrenOf(der, set);
    if (signers.empty()) return status::kNoSigner;
    int result = 0;
    for (size_t i = 0; i < signers.size(); ++i) {
        logIndent(1);
        std::string certificate;
        int code = findSignerCertificate(*manager.proxy(), der, signers[i], &certificate);
        if (!code) {
            signerCertificates->push_back(certificate);
            try {
                code = verifySigner(manager, der, *content, signers[i], certificate);
            } catch (const StlCryptoException& e) {
                code = e.code();
            }
        }
        if (code) {
            logMessage(logmask::kError, 0, "Проверка электронной подписи %u выполнена с ошибкой: %u (0x%08x)\n",
                       static_cast<unsigned>(i + 1), static_cast<unsigned>(code), static_cast<unsigned>(code));
            if (!result) {
                result = code;
                if (failedSigner) *failedSigner = static_cast<int>(i);
            }
        }
        logIndent(-1);
    }
    return result;
}

}  // namespace plover

namespace plover {

namespace {

const std::string& ocspFormatOid() {
    static const std::string oid = derb::oid("1.3.6.1.5.5.7.16.2");
    return oid;
}

}  // namespace

std::string addOcspResponse(const std::string& der, const std::string& ocspResponse) {
    DerSpan info, signedData;
    if (!findSpan(der, "30", &info) || !findSpan(der, "30/A0/30", &signedData)) throw StlCryptoException(status::kBadMessage);
    std::vector<DerSpan> parts = childrenOf(der, signedData);
    std::string body;
    bool added = false;
    std::string item = derb::tlv(0xA1, ocspFormatOid() + ocspResponse);
    for (size_t i = 0; i < parts.size(); ++i) {
        uint8_t tag = static_cast<uint8_t>(der[parts[i].offset]);
        bool last = i + 1 == parts.size();
        if (tag == 0xA1) {
            body += derb::tlv(0xA1, contentBytes(der, parts[i]) + item);
            added = true;
        } else if (last && !added) {
            // The revocation information goes just before the signerInfos.
            body += derb::tlv(0xA1, item) + tlvBytes(der, parts[i]);
            added = true;
            continue;
        } else {
            body += tlvBytes(der, parts[i]);
        }
    }
    if (parts.size() < 4) throw StlCryptoException(status::kBadMessage);
    DerSpan type;
    findSpan(der, "30/06", &type);
    return derb::sequence(tlvBytes(der, type) + derb::tlv(0xA0, derb::sequence(body)));
}

std::vector<std::string> ocspResponsesOf(const std::string& der) {
    std::vector<std::string> out;
    DerSpan signedData;
    if (!findSpan(der, "30/A0/30", &signedData)) return out;
    for (const DerSpan& part : childrenOf(der, signedData)) {
        if (static_cast<uint8_t>(der[part.offset]) != 0xA1) continue;
        for (const DerSpan& choice : childrenOf(der, part)) {
            if (static_cast<uint8_t>(der[choice.offset]) != 0xA1) continue;
            std::vector<DerSpan> inner = childrenOf(der, choice);
            // The older form wraps the OID and the response in one more SEQUENCE.
            if (inner.size() == 1 && static_cast<uint8_t>(der[inner[0].offset]) == 0x30) inner = childrenOf(der, inner[0]);
            if (inner.size() == 2 && tlvBytes(der, inner[0]) == ocspFormatOid()) out.push_back(tlvBytes(der, inner[1]));
        }
    }
    return out;
}

}  // namespace plover
