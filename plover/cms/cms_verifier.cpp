/*
 * Verifies CMS/PKCS#7 SignedData signatures byte by byte over DER paths and logs each step in
 * Russian to the diagnostic trace. verifySignatures finds the SignerInfos, reads the message's
 * certificates once into a SignerCertificateIndex, chooses each signer's certificate with
 * chooseSignerCertificate, then calls verifySigner. verifySigner checks SigningCertificateV2
 * through checkSigningCertificateV2, then the messageDigest and contentType attributes and the
 * signature value, and classifies the signature format. Digests come from hash, which asks
 * m_providers for a provider by digest OID; the signature check goes to a provider chosen by both
 * OIDs. The trace's indentation is shared state, raised by IndentScope and read by tabs.
 */
#include "cms/cms_verifier.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "der/der_path.h"
#include "der/tlv.h"
#include "provider/key_containers.h"
#include "util/codec.h"
#include "util/diag_log.h"

namespace plover {

namespace {

constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";

// Asks logIndent for the current level with a zero step, so each message is indented to the
// enclosing IndentScope depth.
unsigned tabs() { return static_cast<unsigned>(logIndent(0)); }

// Raises the trace's indentation for one scope.
class IndentScope {
public:
    IndentScope() { logIndent(1); }
    ~IndentScope() { logIndent(-1); }
    // Not copyable, so each +1 from the constructor is matched by exactly one -1.
    IndentScope(const IndentScope&) = delete;
    IndentScope& operator=(const IndentScope&) = delete;
};

uint8_t tagAt(const std::string& der, const DerSpan& s) { return static_cast<uint8_t>(der[s.offset]); }

// Searches only the bytes from scope.offset up to scope.end, so a path is resolved inside that
// element rather than across the whole buffer.
bool findIn(const std::string& der, const DerSpan& scope, const char* path, DerSpan* out) {
    return findSpan(der, path, out, scope.offset, scope.end);
}

std::string oidText(const std::string& der, const DerSpan& oid) {
    std::string text;
    derOidToText(reinterpret_cast<const uint8_t*>(der.data()) + oid.contentOffset,
                 static_cast<unsigned>(oid.contentLength), &text);
    return text;
}

std::string nameText(const std::string& der, const DerSpan& name) {
    std::string text;
    derNameToText(reinterpret_cast<const uint8_t*>(der.data()) + name.contentOffset,
                  static_cast<unsigned>(name.contentLength), 0, &text);
    return text;
}

std::string hexText(const std::string& bytes) {
    std::string text;
    bytesToHex(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), &text);
    return text;
}

std::string base64Text(const std::string& bytes) {
    std::string text;
    base64EncodeText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), nullptr,
                     nullptr, &text);
    return text;
}

// The serial number and issuer Name TLVs of a certificate.
bool certificateIdentity(const std::string& cert, const DerSpan& scope, std::string* serial, std::string* issuer) {
    DerSpan s, i;
    // Paths run Certificate / tbsCertificate / field; both TLVs are returned whole, tag and length
    // included, so callers compare exact encodings.
    if (!findIn(cert, scope, "30/30/02", &s) || !findIn(cert, scope, "30/30/30[2]", &i)) return false;
    *serial = tlvBytes(cert, s);
    *issuer = tlvBytes(cert, i);
    return true;
}

// Any value other than the four known formats, sigformat::kNone included, prints as unknown.
const char* formatName(int format) {
    switch (format) {
    case sigformat::kPkcs7: return "PKCS#7";
    case sigformat::kCms: return "CMS";
    case sigformat::kCadesBes: return "CAdES-BES";
    case sigformat::kCadesT: return "CAdES-T";
    default: return "...unknown...";
    }
}

struct KnownAttribute {
    const char* oid;
    const char* name;
};
// Order matters: verifySigner tests entry 0 to reach CAdES-T and entry 1 to flag CAdES-A v3.
const KnownAttribute kKnownUnsignedAttributes[] = {
    {"1.2.840.113549.1.9.16.2.14", "signature-time-stamp"},
    {"0.4.0.1733.2.4", "archive-time-stamp-v3"},
    {"0.4.0.1733.2.5", "ats-hash-index"},
    {"0.4.0.19122.1.5", "ats-hash-index-v3"},
};

// Returns its argument unchanged, so callers can log and return in one statement; kHashValue gets
// the mismatch message, any other code is printed in decimal and hex.
int logHashFailure(int code) {
    if (code == status::kHashValue)
        logMessage(logmask::kError, tabs(), "...хеш-значение сертификата не совпадает\n");
    else
        logMessage(logmask::kError, tabs(), "Ошибка вычисления хеш-значения сертификата: %u (0x%08x)\n",
                   static_cast<unsigned>(code), static_cast<unsigned>(code));
    return code;
}

}  // namespace

// Gives a pointer into the caller's buffer, not a copy, plus the SignerInfo's full TLV length; a
// null signature, negative index or index past the last signer gives nullptr and length 0.
const char* getSignerInfo(const char* signature, unsigned length, int index, unsigned* signerInfoLength) {
    *signerInfoLength = 0;
    if (!signature || index < 0) return nullptr;
    size_t setOffset = 0, contentOffset = 0, contentLength = 0;
    if (!findDerPath(signature, 0, length, "30/A0/30/31[2]", &setOffset, &contentOffset, &contentLength))
        return nullptr;
    // Walked in place: a signature may be as large as its document.
    size_t p = contentOffset, limit = contentOffset + contentLength;
    // Example: with two SignerInfos of 300 and 280 bytes, index 1 skips 300 bytes and returns
    // signature + contentOffset + 300 with length 280.
    for (int i = 0; p < limit; ++i) {
        size_t co = 0, cl = 0;
        size_t total = parseTlvHeader(signature, p, limit, &co, &cl);
        // A header that does not parse, or a zero tag byte with zero length, ends the walk as a
        // failure rather than counting as a signer.
        if (!total || (signature[p] == 0 && cl == 0)) return nullptr;
        if (i == index) {
            *signerInfoLength = static_cast<unsigned>(total);
            return signature + p;
        }
        p += total;
    }
    return nullptr;
}

int CmsVerifier::hash(const std::string& digestOid, int paramFlags, const uint8_t* data, size_t length,
                      std::string* out) {
    unsigned error = 0;
    CProvider* provider = m_providers->getProvider(nullptr, digestOid.c_str(), paramFlags, &error);
    if (!provider) return static_cast<int>(error);
    uint8_t* digest = nullptr;
    unsigned digestLength = 0;
    int code = provider->hash(data, length, &digest, &digestLength);
    // Takes the provider's buffer so it is released with delete[] on both the error and success
    // paths.
    std::unique_ptr<uint8_t[]> owned(digest);
    if (code) return code;
    out->assign(reinterpret_cast<const char*>(digest), digestLength);
    return 0;
}

int CmsVerifier::findSignerCertificate(const char* signature, unsigned length, const char* signerInfo,
                                       unsigned long signerInfoLength, std::string* certificate,
                                       CertificateSource* source) {
    unsigned firstLength = 0;
    // Without a given SignerInfo the first one is used; a message with none gives kBadMessage.
    if (!signerInfo) {
        signerInfo = getSignerInfo(signature, length, 0, &firstLength);
        signerInfoLength = firstLength;
        if (!signerInfo) return status::kBadMessage;
    }
    // Each call reads the message's certificates again; verifySignatures instead builds the index
    // once.
    const SignerCertificateIndex index = SignerCertificateIndex::ofSignedData(signature, length);
    return chooseSignerCertificate(*m_proxy, index, signerInfo, signerInfoLength, certificate, source, true);
}

int CmsVerifier::checkSigningCertificateV2(const char* signerInfo, unsigned length, const char* certificate,
                                           int certificateLength) {
    std::string info(signerInfo, length);
    DerSpan whole{0, 0, info.size(), info.size()}, certId;
    // The bracketed filter selects the signed attribute whose OID matches; the path then descends
    // through its value SET and SigningCertificateV2 to the first ESSCertIDv2.
    if (!findIn(info, whole, "30/A0/30[06=2A864886F70D010910022F]/31/30/30/30", &certId))
        return status::kAttributeNotFound;
    logMessage(logmask::kProgress, tabs(),
               "Атрибут SigningCertificateV2. Проверка хеш-значения сертификата, с которым было выполнено "
               "формирование электронной подписи...\n");
    IndentScope indent;

    // ESSCertIDv2 ::= SEQUENCE { hashAlgorithm DEFAULT sha256, certHash, issuerSerial OPTIONAL }
    std::vector<DerSpan> parts = childrenOf(info, certId);
    size_t next = 0;
    std::string hashOid = kSha256;
    // A leading SEQUENCE is taken as hashAlgorithm only when an OCTET STRING follows it, so an
    // ESSCertIDv2 beginning with certHash keeps SHA-256.
    if (next < parts.size() && tagAt(info, parts[next]) == 0x30 &&
        (next + 1 < parts.size() && tagAt(info, parts[next + 1]) == 0x04)) {
        DerSpan oid;
        if (findIn(info, parts[next], "30/06", &oid)) hashOid = oidText(info, oid);
        logMessage(logmask::kDetail, tabs(), "OID алгоритма вычисления хеш-значения сертификата: %s\n",
                   hashOid.c_str());
        ++next;
    } else {
        logMessage(logmask::kDetail, tabs(),
                   "Не задан OID алгоритма вычисления хеш-значения сертификата, будет использован алгоритм по "
                   "умолчанию SHA-256 (2.16.840.1.101.3.4.2.1)\n");
    }
    unsigned error = 0;
    // Fails early when no provider handles the hash OID, before the rest of the ESSCertIDv2 is
    // parsed.
    if (!m_providers->getProvider(nullptr, hashOid.c_str(), 0, &error)) return logHashFailure(static_cast<int>(error));
    if (next >= parts.size() || tagAt(info, parts[next]) != 0x04) return logHashFailure(status::kBadMessage);
    const DerSpan certHash = parts[next++];

    // The issuer and serial named by the attribute, else the SignerInfo's own sid.
    DerSpan issuer, serial, sid;
    bool named = next < parts.size() && tagAt(info, parts[next]) == 0x30;
    if (named) {
        // IssuerSerial holds GeneralNames; the path takes the directoryName ([4]) choice and its
        // Name.
        if (!findIn(info, parts[next], "30/30/A4/30", &issuer) || !findIn(info, parts[next], "30/02", &serial))
            return logHashFailure(status::kBadMessage);
    } else if (!findIn(info, whole, "30/30", &sid) || !findIn(info, sid, "30/30", &issuer) ||
               !findIn(info, sid, "30/02", &serial)) {
        return logHashFailure(status::kBadMessage);
    }
    if (g_logLevel >= 32) {
        const char* from = named ? ", указанный в атрибуте" : "";
        logMessage(logmask::kDetail, tabs(), "Издатель сертификата%s:       %s\n", from, nameText(info, issuer).c_str());
        logMessage(logmask::kDetail, tabs(), "Серийный номер сертификата%s: %s\n", from,
                   hexText(contentBytes(info, serial)).c_str());
    }
    // A non-positive certificateLength gives an empty certificate, whose empty identity then fails
    // the serial comparison.
    std::string cert(certificate, static_cast<size_t>(certificateLength > 0 ? certificateLength : 0));
    DerSpan certWhole{0, 0, cert.size(), cert.size()};
    std::string certSerial, certIssuer;
    // The result is ignored: on failure serial and issuer stay empty and the comparisons below
    // reject them.
    certificateIdentity(cert, certWhole, &certSerial, &certIssuer);
    if (certSerial != tlvBytes(info, serial)) {
        logMessage(logmask::kError, tabs(),
                   "...серийный номер не соответствует значению, указанному в сертификате подписанта\n");
        return logHashFailure(status::kBadMessage);
    }
    if (certIssuer != tlvBytes(info, issuer)) {
        logMessage(logmask::kError, tabs(),
                   "...издатель не соответствует значению, указанному в сертификате подписанта\n");
        return logHashFailure(status::kBadMessage);
    }
    logMessage(logmask::kProgress, tabs(),
               "...издатель и серийный номер соответствуют значениям сертификата подписанта\n");
    std::string digest;
    // Digests the whole certificate encoding as passed in, compared against the contents of
    // certHash without its OCTET STRING header.
    int code = hash(hashOid, 0, reinterpret_cast<const uint8_t*>(cert.data()), cert.size(), &digest);
    if (code) return logHashFailure(code);
    if (digest != contentBytes(info, certHash)) return logHashFailure(status::kHashValue);
    logMessage(logmask::kProgress, tabs(), "...хеш-значение сертификата совпадает\n");
    return 0;
}

int CmsVerifier::verifySigner(const char* signature, int length, const void* content, unsigned contentLength,
                              const char* signerInfo, unsigned signerInfoLength, const char* certificate,
                              unsigned certificateLength, int* formatOut) {
    int format = sigformat::kNone;
    bool archiveV3 = false;
    // Run first because its outcome decides the initial format: an absent attribute leaves the
    // format at kNone, a present one gives CAdES-BES even if its check failed.
    int result = checkSigningCertificateV2(signerInfo, signerInfoLength, certificate,
                                           static_cast<int>(certificateLength));
    if (result == status::kAttributeNotFound) {
        result = 0;
    } else {
        format = sigformat::kCadesBes;
    }
    std::string info(signerInfo, signerInfoLength);
    DerSpan whole{0, 0, info.size(), info.size()};
    DerSpan digestOidSpan, signatureAlgorithm, signatureOidSpan, attributes;
    std::string digestOid, signatureOid;
    int flags = 0;
    if (!result) {
        // The SignerInfo's digestAlgorithm OID; signatureAlgorithm is read further down as the
        // whole AlgorithmIdentifier so its parameters can be logged.
        if (!findIn(info, whole, "30/30[2]/06", &digestOidSpan)) {
            result = status::kBadMessage;
        } else {
            digestOid = oidText(info, digestOidSpan);
            logMessage(logmask::kProgress, tabs(), "OID алгоритма вычисления хеш-значения: %s\n", digestOid.c_str());
            if (!findIn(info, whole, "30/30[3]", &signatureAlgorithm)) {
                result = status::kBadMessage;
            } else {
                if (findIn(info, signatureAlgorithm, "30/06", &signatureOidSpan))
                    signatureOid = oidText(info, signatureOidSpan);
                logMessage(logmask::kProgress, tabs(), "OID алгоритма электронной подписи:     %s\n",
                           signatureOid.c_str());
                if (signatureOid.empty()) {
                    result = status::kUnknownAlgorithm;
                } else {
                    std::string algorithm = tlvBytes(info, signatureAlgorithm);
                    // The flags returned here go unmasked to the signature provider but with the
                    // low 16 bits cleared to the digest provider.
                    flags = logAlgorithmParameters(reinterpret_cast<const uint8_t*>(algorithm.data()),
                                                   static_cast<unsigned>(algorithm.size()));
                }
            }
        }
    }
    // Only detached content can be checked; verifySignatures supplies embedded content when the
    // caller gives none.
    if (!result && !content) result = status::kVerifyWithoutContent;
    std::string contentHash;
    bool hasAttributes = !result && findIn(info, whole, "30/A0", &attributes);
    if (!result) {
        result = hash(digestOid, flags & ~0xFFFF, static_cast<const uint8_t*>(content), contentLength, &contentHash);
        if (!result && g_logLevel > 63)
            logMessage(logmask::kNetwork, tabs(), "Хеш-значение подписанных данных: %s\n",
                       base64Text(contentHash).c_str());
    }
    if (!result) {
        DerSpan messageDigest;
        if (findIn(info, whole, "30/A0/30[06=2A864886F70D010904]/31/04", &messageDigest)) {
            std::string expected = contentBytes(info, messageDigest);
            if (g_logLevel > 63)
                logMessage(logmask::kNetwork, tabs(), "Значение атрибута messageDigest: %s\n",
                           base64Text(expected).c_str());
            if (expected == contentHash) {
                logMessage(logmask::kProgress, tabs(), "Хеш-значение данных совпадает\n");
            } else {
                result = status::kHashValue;
                logMessage(logmask::kError, tabs(), "Хеш-значение данных не совпадает!\n");
            }
            // std::max keeps a format already reached if it compares higher than kCms.
            format = std::max(format, static_cast<int>(sigformat::kCms));
        } else if (hasAttributes) {
            // Signed attributes bind the content only through messageDigest: without it the
            // signature would hold for any content.
            result = status::kBadMessage;
            logMessage(logmask::kError, tabs(), "Хеш-значение данных не совпадает!\n");
        } else {
            // With no signed attributes at all the signature covers the content digest directly,
            // which is the PKCS#7 form.
            format = sigformat::kPkcs7;
        }
    }
    if (!result && hasAttributes) {
        // A contentType attribute must name the type of the content that is signed.
        DerSpan typeAttribute;
        size_t typeOffset = 0, typeContent = 0, typeLength = 0;
        // The check fails when the attribute exists and no signature buffer is given, its
        // eContentType cannot be found, or the two OID TLVs differ byte for byte; typeContent +
        // typeLength - typeOffset is the OID's full TLV length.
        if (findIn(info, whole, "30/A0/30[06=2A864886F70D010903]/31/06", &typeAttribute) &&
            (!signature ||
             !findDerPath(signature, 0, static_cast<size_t>(length > 0 ? length : 0), "30/A0/30/30/06", &typeOffset,
                          &typeContent, &typeLength) ||
             tlvBytes(info, typeAttribute) !=
                 std::string(signature + typeOffset, typeContent + typeLength - typeOffset)))
            result = status::kBadMessage;
    }
    std::string toVerify;
    if (!result) {
        if (hasAttributes) {
            // The signed attributes are stored with the implicit [0] tag but are digested with the
            // SET OF tag 0x31, so the same contents are re-wrapped; e.g. A0 len … becomes 31 len …
            // over identical bytes.
            CTlv set(0x31, info.data() + attributes.contentOffset, static_cast<unsigned>(attributes.contentLength));
            unsigned encodedLength = 0;
            std::unique_ptr<uint8_t[]> encoded(set.encode(&encodedLength));
            if (!encoded) result = status::kVerifyOutOfMemory;
            else result = hash(digestOid, flags & ~0xFFFF, encoded.get(), encodedLength, &toVerify);
        } else {
            // Without signed attributes the signature is checked over the content digest itself.
            toVerify = contentHash;
        }
    }
    if (!result) {
        DerSpan value, publicKey;
        std::string cert(certificate, certificateLength);
        // The SignerInfo's signature OCTET STRING; its contents are the raw signature value.
        if (!findIn(info, whole, "30/04", &value)) {
            result = status::kBadMessage;
        } else if (!findSpan(cert, "30/30/30[5]", &publicKey)) {
            result = status::kMissingPublicKey;
        } else {
            unsigned error = 0;
            CProvider* provider = m_providers->getProvider(signatureOid.c_str(), digestOid.c_str(), flags, &error);
            if (!provider) {
                result = static_cast<int>(error);
            } else {
                // A provider found earlier for the key may have been hashing another digest.
                provider->setDigestOid(digestOid);
                std::string signatureValue = contentBytes(info, value);
                std::string keyInfo = tlvBytes(cert, publicKey);
                result = provider->verifySignature(
                    reinterpret_cast<const uint8_t*>(toVerify.data()), toVerify.size(), false,
                    reinterpret_cast<const uint8_t*>(signatureValue.data()), static_cast<unsigned>(signatureValue.size()),
                    reinterpret_cast<const uint8_t*>(keyInfo.data()), static_cast<unsigned>(keyInfo.size()));
            }
            if (result)
                logMessage(logmask::kError, tabs(), "Ошибка проверки электронной подписи: %u (0x%08x)\n",
                           static_cast<unsigned>(result), static_cast<unsigned>(result));
            else
                logMessage(logmask::kProgress, tabs(), "Электронная подпись верна!\n");
        }
    }
    DerSpan unsignedAttributes;
    // Unsigned attributes are only listed after a successful verification, so a failed signature
    // never reaches CAdES-T.
    if (!result && findIn(info, whole, "30/A1", &unsignedAttributes)) {
        for (const DerSpan& attribute : childrenOf(info, unsignedAttributes)) {
            DerSpan oid;
            if (!findIn(info, attribute, "30/06", &oid)) continue;
            std::string text = oidText(info, oid);
            const char* name = nullptr;
            for (const KnownAttribute& known : kKnownUnsignedAttributes)
                if (text == known.oid) name = known.name;
            IndentScope indent;
            logMessage(logmask::kInfo, tabs(), "Неподписываемый атрибут: %s%s%s\n", text.c_str(), name ? ", " : "",
                       name ? name : "");
            // Unknown attributes are logged but neither checked nor rejected.
            if (!name) logMessage(logmask::kDetail, tabs(), "Проверка атрибута %s не выполняется\n", text.c_str());
            if (text == kKnownUnsignedAttributes[0].oid) format = std::max(format, static_cast<int>(sigformat::kCadesT));
            if (text == kKnownUnsignedAttributes[1].oid) archiveV3 = true;
        }
    }
    logMessage(logmask::kProgress, tabs(), "Формат подписи: %s%s\n", formatName(format),
               archiveV3 ? ", CAdES-A v3" : "");
    // Written even on failure, so a caller sees the format reached before the error.
    if (formatOut) *formatOut = format;
    return result;
}

int CmsVerifier::verifySignatures(const char* signature, int length, const void* content, int contentLength,
                                  std::vector<std::string>* signerCertificates, int* failedSigner) {
    // -1 means no signer failed; otherwise it holds the 0-based index of the first failing signer
    // while log messages number signers from 1.
    if (failedSigner) *failedSigner = -1;
    std::string der(signature, static_cast<size_t>(length > 0 ? length : 0));
    std::string embedded;
    if (!content) {
        // Without caller content the embedded eContent is used; lacking both gives kNoContent.
        if (!embeddedContent(der, &embedded)) return status::kNoContent;
        content = embedded.data();
        contentLength = static_cast<int>(embedded.size());
    }
    DerSpan set;
    if (!findSpan(der, "30/A0/30/31[2]", &set)) return status::kBadMessage;
    std::vector<DerSpan> signers = childrenOf(der, set);
    if (signers.empty()) return status::kNoSigner;
    // The message's certificates are read once for all signers.
    const SignerCertificateIndex index = SignerCertificateIndex::ofSignedData(der.data(), der.size());
    int result = 0;
    for (size_t i = 0; i < signers.size(); ++i) {
        const unsigned number = static_cast<unsigned>(i + 1);
        logMessage(logmask::kProgress, tabs(), "----- Проверка электронной подписи %u... -----\n", number);
        IndentScope indent;
        // Offsets found in the copy der match the caller's buffer, so SignerInfos are passed as
        // pointers into signature.
        const char* info = signature + signers[i].offset;
        unsigned infoLength = static_cast<unsigned>(signers[i].end - signers[i].offset);
        std::string certificate;
        int code;
        // A provider exception counts as that signer's error code, so the remaining signers are
        // still checked.
        try {
            code = chooseSignerCertificate(*m_proxy, index, info, infoLength, &certificate, nullptr, true);
            if (!code) {
                // A certificate is collected for every signer whose choice succeeded, even when
                // its verification then fails.
                if (signerCertificates) signerCertificates->push_back(certificate);
                code = verifySigner(signature, length, content, static_cast<unsigned>(contentLength), info, infoLength,
                                    certificate.data(), static_cast<unsigned>(certificate.size()));
            }
        } catch (const StlCryptoException& e) {
            code = e.code();
        }
        if (code) {
            // Only the first failure is kept as the result; later ones are logged only.
            if (!result) {
                result = code;
                if (failedSigner) *failedSigner = static_cast<int>(i);
            }
            logMessage(logmask::kError, tabs(), "Проверка электронной подписи %u выполнена с ошибкой: %u (0x%08x)\n",
                       number, static_cast<unsigned>(code), static_cast<unsigned>(code));
        } else {
            logMessage(logmask::kProgress, tabs(), "...проверка электронной подписи %u выполнена успешно\n", number);
        }
    }
    return result;
}

}  // namespace plover
