/*
 * Builds CMS SignedData signatures through the provider's message API and, for the higher
 * signature types, hands them on to be timestamped. Each public sign entry runs inside runSlot: it
 * decodes page base64 or takes a path, then signAndEnhance or signFileAndEnhance checks the type
 * and calls encodeSignedData with a feeder that streams the content into the open message, and
 * enhance raises types 2, 3, 8 and 10. encodeSignedData settles the signer, its key container, the
 * carried certificates, the algorithm OIDs and any signed attributes before it opens the message.
 * signEx signs byte ranges of a file and writes the hex signature into that same file, outside
 * those ranges.
 */
#include "managers/signing.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>

#include "cms/der_build.h"
#include "provider/providers.h"
#include "provider/scoped_handle.h"
#include "provider/win_certificate.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "output_file.h"
#include "util/files.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// Attribute types of the two signed attributes added when signed attributes are asked for:
// SigningCertificateV2 and signing time.
constexpr const char* kOidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* kOidSigningTime = "1.2.840.113549.1.9.5";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Parses DER with OpenSSL; the pointer is null when the bytes do not start with a certificate, and
// X509_free runs when it goes out of scope.
X509Ptr parseCertificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// Two-pass i2d encoding: the first call, with a null output, only measures; the second writes into
// a string of exactly that size, the call advancing p past what it wrote. A zero or negative
// length is an encoding failure and raises kUnexpected.
template <typename T, typename Encode>
std::string encodeWith(const T* value, Encode encode) {
    int n = encode(value, nullptr);
    if (n <= 0) throw StlCryptoException(status::kUnexpected);
    std::string out(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(&out[0]);
    encode(value, &p);
    return out;
}

// Never returns: logs the trace, an extra 0 line when asked, and the provider's last error, then
// throws that error. The error is read before any logging, and a last error of 0 becomes
// kUnexpected so that a failure never reads as success.
void logFailure(const CryptoProxy& proxy, const char* trace, bool withZero) {
    uint32_t code = proxy.getLastError();
    logMessage(logmask::kError, 0, "%s\n", trace);
    if (withZero) logMessage(logmask::kError, 0, "0\n");
    logMessage(logmask::kError, 0, "%u\n", code);
    throw StlCryptoException(code ? static_cast<int>(code) : status::kUnexpected);
}

// Everything a SignedData needs before the content goes in; the content is fed by the caller.
using ContentFeeder = std::function<void(const CryptoProxy&, HCRYPTMSG)>;

// Signs one message for one signer: the given certificate exported to DER, or else the manager's
// only personal certificate, whose key container must have an open handle. Every buffer the
// encode-info structures point into (certificate blobs, OID strings, attribute values) is a local
// that lives until the content has been read out. feed must end with a final update before the
// encoded message is fetched.
void encodeSignedData(StlCryptoManager& manager, IStlCryptoCert* certificate, bool withSignedAttributes,
                      const ContentFeeder& feed, std::string* signature) {
    const CryptoProxy& proxy = *manager.proxy();
    std::string signerDer;
    if (certificate) {
        int code = certificate->doExport(&signerDer);
        if (code) throw StlCryptoException(code);
    } else {
        signerDer = manager.onlyPersonalCertificate();
    }
    const KeyContainerRecord* key = manager.keyContainerForCertificate(signerDer);
    // A certificate whose key is in no open container cannot sign, so kNoKeyContainer is raised.
    if (!key || !key->handle) throw StlCryptoException(status::kNoKeyContainer);
    WinCertificate signer(reinterpret_cast<const uint8_t*>(signerDer.data()), static_cast<unsigned>(signerDer.size()),
                          &proxy);
    if (!signer.get()) throw StlCryptoException(status::kNotCertificate);

    // 3, the path without its last element, stays in force when getInclSignerCert leaves the value
    // alone.
    int incl = 3;
    manager.getInclSignerCert(&incl);
    const std::list<WinCertificate> certificates = signatureCertificateSet(manager, signer, incl);
    std::vector<CERT_BLOB> blobs;
    // The blobs borrow the encoded bytes of the WinCertificate list above, which stays in scope
    // until the function returns.
    for (const WinCertificate& c : certificates)
        blobs.push_back({c.getEncodedLength(), const_cast<BYTE*>(c.getEncoded())});

    std::u16string hashText, signText;
    manager.getHashAlgorithm(&hashText);
    manager.getSignAlgorithm(&signText);
    std::string digestOid;
    // A hash named by the manager is resolved in the hash class; otherwise one is chosen to suit
    // the signer's key.
    if (!hashText.empty()) {
        digestOid = manager.resolveAlgorithmOid(hashText, 0x8000);
    } else {
        // Fallback order: a digest picked from the hash map for this public-key OID, through the
        // key's provider or one acquired for the lookup; then the map's first entry for that OID;
        // then the first hash algorithm the key's provider lists. With none of these,
        // kUnknownAlgorithm.
        std::string keyOid = publicKeyAlgorithmOid(signerDer);
        HCRYPTPROV found = manager.pickAlgorithmFromMap(key->handle, keyOid, algkind::kDigest, manager.hashMap(), &digestOid);
        // Only a provider acquired for the lookup is ours; the key's own stays open.
        ScopedProvider acquired(proxy, found != key->handle ? found : 0);
        if (!found) StlCryptoManager::firstAlgorithmFromMap(keyOid, manager.hashMap(), &digestOid);
        if (digestOid.empty() &&
            !firstAlgorithmOfClass(const_cast<CryptoProxy*>(&proxy), key->handle, 0x8000, &digestOid))
            throw StlCryptoException(status::kUnknownAlgorithm);
    }
    std::string signOid;
    // An empty signature text leaves signOid empty, and HashEncryptionAlgorithm is then left unset
    // in the signer info.
    if (!signText.empty()) signOid = manager.resolveAlgorithmOid(signText, 0x2000);

    // These locals back the signed attributes; signerInfo points into them, so they must stay
    // alive until the encode is done.
    std::vector<uint8_t> signingCertificate, signingTime;
    CRYPT_ATTR_BLOB values[2]{};
    CRYPT_ATTRIBUTE attributes[2]{};
    if (withSignedAttributes) {
        // The signer certificate is hashed with the same digest the signature itself uses.
        makeSigningCertificateV2Attribute(manager, key->handle, signerDer, digestOid, &signingCertificate);
        StlCryptoManager::makeSigningTimeAttribute(&signingTime);
        values[0] = {static_cast<DWORD>(signingCertificate.size()), signingCertificate.data()};
        values[1] = {static_cast<DWORD>(signingTime.size()), signingTime.data()};
        attributes[0] = {const_cast<char*>(kOidSigningCertificateV2), 1, &values[0]};
        attributes[1] = {const_cast<char*>(kOidSigningTime), 1, &values[1]};
    }

    CMSG_SIGNER_ENCODE_INFO signerInfo{};
    signerInfo.cbSize = sizeof signerInfo;
    signerInfo.pCertInfo = signer.getCertInfo();
    signerInfo.hCryptProv = key->handle;
    signerInfo.dwKeySpec = key->keySpec;
    // pszObjId points into digestOid's buffer, so digestOid must not change while signerInfo is in
    // use.
    signerInfo.HashAlgorithm.pszObjId = &digestOid[0];
    signerInfo.cAuthAttr = withSignedAttributes ? 2 : 0;
    signerInfo.rgAuthAttr = withSignedAttributes ? attributes : nullptr;
    if (!signOid.empty()) signerInfo.HashEncryptionAlgorithm.pszObjId = &signOid[0];
    CMSG_SIGNED_ENCODE_INFO messageInfo{};
    messageInfo.cbSize = sizeof messageInfo;
    messageInfo.cSigners = 1;
    messageInfo.rgSigners = &signerInfo;
    messageInfo.cCertEncoded = static_cast<DWORD>(blobs.size());
    messageInfo.rgCertEncoded = blobs.empty() ? nullptr : blobs.data();

    bool attached = false;
    manager.getIncludeData(&attached);
    // Detached unless the manager's include-data flag is set; CMSG_DETACHED_FLAG keeps the content
    // out of the encoded message.
    HCRYPTMSG message =
        proxy.CryptMsgOpenToEncode(kEncoding, attached ? 0 : CMSG_DETACHED_FLAG, CMSG_SIGNED, &messageInfo, nullptr, nullptr);
    // logFailure throws, so ScopedMessage never holds a null handle; from here on the message is
    // closed on every exit, including a throw from feed.
    if (!message) logFailure(proxy, "StlCryptoManager::signImpl Err", false);
    ScopedMessage owned(proxy, message);
    feed(proxy, message);
    // A size query, then the fill; the second call may report a smaller size, hence the resize.
    DWORD size = 0;
    if (!proxy.CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size))
        logFailure(proxy, "StlCryptoManager::signImpl Err3", true);
    std::string out(size, '\0');
    if (!proxy.CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, &out[0], &size))
        logFailure(proxy, "StlCryptoManager::signImpl Err4", true);
    out.resize(size);
    *signature = std::move(out);
}

// One CryptMsgUpdate; final marks the last piece, after which the message content can be read. A
// refused update throws through logFailure.
void update(const CryptoProxy& proxy, HCRYPTMSG message, const void* data, size_t length, bool final) {
    if (!proxy.CryptMsgUpdate(message, static_cast<const BYTE*>(data), static_cast<DWORD>(length), final))
        logFailure(proxy, "StlCryptoManager::signImpl Err2", true);
}

}  // namespace

// OBJ_obj2txt with no_name set to 1 gives dotted digits, never a short name. A return at or beyond
// the buffer size means the text was cut, which yields an empty string, as a parse failure or a
// missing algorithm does.
std::string publicKeyAlgorithmOid(const std::string& certificateDer) {
    X509Ptr cert = parseCertificate(certificateDer);
    if (!cert) return "";
    ASN1_OBJECT* algorithm = nullptr;
    if (!X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert.get())) || !algorithm)
        return "";
    char text[128];
    int n = OBJ_obj2txt(text, sizeof text, algorithm, 1);
    return n > 0 && n < static_cast<int>(sizeof text) ? std::string(text) : std::string();
}

std::string decodePageBase64(const char16_t* text, size_t count) {
    std::string bytes;
    if (!base64DecodeU16(text, count, &bytes)) throw StlCryptoException(status::kInvalidParameter);
    return bytes;
}

std::string decodePageBase64(DecodedBase64&& decoded) {
    if (!decoded.ok) throw StlCryptoException(status::kInvalidParameter);
    return std::move(decoded.bytes);
}

// Accepted: 0, 1 and the enhanced set 2, 3, 8 and 10. For example, 4 or 9 raise
// kSignatureTypeRefused in the sign paths.
bool isSignatureTypeAccepted(int type) { return type == 0 || type == 1 || isEnhancedSignatureType(type); }
bool isEnhancedSignatureType(int type) { return type == 2 || type == 3 || type == 8 || type == 10; }

// Builds an ESSCertIDv2 holding the digest algorithm, the digest of the whole signer DER computed
// by hashImpl on the given provider, and the issuer and serial, then wraps it as the attribute
// value.
void makeSigningCertificateV2Attribute(StlCryptoManager& manager, HCRYPTPROV provider, const std::string& signerDer,
                                       const std::string& digestOid, std::vector<uint8_t>* out) {
    X509Ptr cert = parseCertificate(signerDer);
    if (!cert) throw StlCryptoException(status::kNotCertificate);
    std::vector<uint8_t> certHash;
    manager.hashImpl(provider, std::vector<uint8_t>(signerDer.begin(), signerDer.end()), digestOid, &certHash);
    std::string issuer = encodeWith(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
    std::string serial = encodeWith(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
    // IssuerSerial: a GeneralNames sequence holding the issuer Name as a [4] directoryName,
    // followed by the serial INTEGER.
    std::string issuerSerial = derb::sequence(derb::sequence(derb::tlv(0xA4, issuer)) + serial);
    std::string certId = derb::sequence(derb::algorithm(digestOid) + derb::octets(certHash) + issuerSerial);
    // The outer SEQUENCE is SigningCertificateV2, the inner one its certs list with the single
    // ESSCertIDv2 and no policies.
    std::string value = derb::sequence(derb::sequence(certId));
    out->assign(value.begin(), value.end());
}

void StlCryptoManager::makeSigningTimeAttribute(std::vector<uint8_t>* out) {
    // Seconds of the current wall-clock time, encoded by derb::time.
    std::string value = derb::time(static_cast<int64_t>(std::time(nullptr)));
    out->assign(value.begin(), value.end());
}

std::list<WinCertificate> signatureCertificateSet(const StlCryptoManager& manager, const WinCertificate& signer,
                                                  int inclSignerCert) {
    std::list<WinCertificate> set;
    if (inclSignerCert == 2)
        set.push_back(signer);
    else if (inclSignerCert == 3 || inclSignerCert == 4)
        manager.collectChainCertificates(&set, signer, inclSignerCert == 4);
    return set;
}

// Walks the first simple chain from the signer toward its root and appends each element that wraps
// into a valid WinCertificate. The last element is skipped unless includeLast is set, but only
// once something has been appended. For signer, intermediate and root with includeLast false, the
// result is signer and intermediate; a one-element chain, such as a self-signed signer, still
// yields that element.
void StlCryptoManager::collectChainCertificates(std::list<WinCertificate>* out, const WinCertificate& signer,
                                                bool includeLast) const {
    size_t before = out->size();
    ScopedChain chain(*m_proxy);
    if (signer.get()) {
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        // The chain's trust is not looked at: a path that stops short still names its certificates.
        if (!m_proxy->CertGetCertificateChain(nullptr, signer.get(), nullptr, nullptr, &para, 0, nullptr, chain.out()))
            chain.release();
    }
    // A failed or empty chain adds nothing here and leaves the fallback below to add the signer.
    if (chain && chain.get()->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain.get()->rgpChain[0];
        for (DWORD i = 0; i < simple->cElement; ++i) {
            PCCERT_CONTEXT element = simple->rgpElement[i]->pCertContext;
            bool hasIssuerInPath = i + 1 < simple->cElement;
            if (!hasIssuerInPath && !includeLast && out->size() != before) continue;
            out->emplace_back(element->pbCertEncoded, element->cbCertEncoded, m_proxy.get());
            // An element whose encoding does not wrap is dropped rather than carried as an empty
            // certificate.
            if (!out->back().get()) out->pop_back();
        }
    }
    // Without a path the signer still comes first.
    if (out->size() == before && signer.get()) out->push_back(signer);
}

// Signs data held in memory with one final update. withoutSignedAttributes true gives a plain
// SignedData without SigningCertificateV2 and signing time. Data above kMaxDataSize is refused
// before any provider work.
void StlCryptoManager::signImpl(const std::string& data, IStlCryptoCert* certificate, std::string* signature,
                                bool withoutSignedAttributes) {
    if (data.size() > status::kMaxDataSize) throw StlCryptoException(status::kTooLarge);
    logMessage(logmask::kDetail, 0, "StlCryptoManager::signImpl 1\n");
    encodeSignedData(*this, certificate, !withoutSignedAttributes,
                     [&](const CryptoProxy& proxy, HCRYPTMSG message) {
                         update(proxy, message, data.data(), data.size(), true);
                     },
                     signature);
}

// Signs the ranges' bytes joined in list order, without signed attributes. Each range's length is
// checked before anything is read. Every range is read into a buffer of its own size and fed as
// one update, the last one with final set; an empty list still sends one empty final update so
// that the message completes.
void StlCryptoManager::signRangesImpl(const std::u16string& path, const std::vector<ByteRange>& ranges,
                                      IStlCryptoCert* certificate, std::string* signature) {
    for (const auto& range : ranges)
        if (range.length > status::kMaxDataSize) throw StlCryptoException(status::kTooLarge);
    encodeSignedData(*this, certificate, false,
                     [&](const CryptoProxy& proxy, HCRYPTMSG message) {
                         if (ranges.empty()) update(proxy, message, nullptr, 0, true);
                         for (size_t i = 0; i < ranges.size(); ++i) {
                             std::vector<uint8_t> bytes(ranges[i].length);
                             // A zero-length range skips the read and feeds an empty update, which
                             // can still be the final one.
                             if (!bytes.empty())
                                 readFileRange(path, bytes.data(), ranges[i].start, ranges[i].length,
                                               status::kMaxDataSize, status::kTooLarge);
                             update(proxy, message, bytes.data(), bytes.size(), i + 1 == ranges.size());
                         }
                     },
                     signature);
}

// The hex text takes two characters per byte. A 256-byte signature needs 512 bytes of file, so at
// offset 1000 in a 1400-byte file only 400 remain and kInvalidParameter is raised. Writing the
// test as textLength > size - offset keeps it from overflowing.
bool writeSignatureHexToFile(const std::u16string& path, uint64_t offset, const std::string& signature,
                             const std::vector<ByteRange>& signedRanges) {
    // The file written into is the one measured: opened once, without waiting on a FIFO, and only
    // a regular file has bytes at an offset to replace.
    RegularFile file(path, O_RDWR);
    uint64_t size = file.size();
    uint64_t textLength = 2 * static_cast<uint64_t>(signature.size());
    if (offset > size || textLength > size - offset) throw StlCryptoException(status::kInvalidParameter);
    for (const auto& range : signedRanges) {
        // Half-open overlap of [start, start+length) with [offset, offset+textLength). A range {0,
        // 1000} and offset 1000 do not overlap, and a zero-length range never does.
        bool overlaps = range.length && offset < range.start + range.length && range.start < offset + textLength;
        if (overlaps) throw StlCryptoException(status::kInvalidParameter);
    }
    std::string text;
    bytesToHex(reinterpret_cast<const uint8_t*>(signature.data()), static_cast<unsigned>(signature.size()), &text);
    // Forced to lower case, whatever case bytesToHex gives.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A failed close counts like a failed write: failureText gets the file's name in UTF-8 and the
    // system's reason, and kFileWriteShort is raised.
    if (!core::writeAllAt(file.fd(), text.data(), text.size(), static_cast<off_t>(offset)) || !file.close()) {
        // The system's reason (a full disk, a file-size limit) is the page's to read.
        const int error = errno;
        std::string name;
        pathToUtf8(path, &name);
        failureText() = "cannot write " + name + ": " + std::strerror(error);
        throw StlCryptoException(status::kFileWriteShort);
    }
    // Every failure throws, so a return is always true.
    return true;
}

namespace {

// Declared ahead so that signAndEnhance can call it before its definition.
void enhance(StlCryptoManager& manager, int type, std::string* signature);

// The type is checked before signing, so a refused type costs no provider work; type 0 signs
// without signed attributes.
void signAndEnhance(StlCryptoManager& manager, const std::string& data, IStlCryptoCert* certificate, int type,
                    std::string* signature) {
    if (!isSignatureTypeAccepted(type)) throw StlCryptoException(status::kSignatureTypeRefused);
    manager.signImpl(data, certificate, signature, type == 0);
    enhance(manager, type, signature);
}

// A data file is fed to the provider as it is read, never held whole.
void signFileAndEnhance(StlCryptoManager& manager, const std::u16string& path, IStlCryptoCert* certificate, int type,
                        std::string* signature) {
    checkedFileSize(path, status::kMaxDataSize, status::kTooLarge);  // the file's faults come first
    if (!isSignatureTypeAccepted(type)) throw StlCryptoException(status::kSignatureTypeRefused);
    // Signed attributes for every type except 0; readFileInPieces hands over the pieces, and its
    // last flag drives the final update.
    encodeSignedData(manager, certificate, type != 0,
                     [&](const CryptoProxy& proxy, HCRYPTMSG message) {
                         readFileInPieces(path, status::kMaxDataSize, status::kTooLarge,
                                          [&](const uint8_t* data, size_t length, bool last) {
                                              update(proxy, message, data, length, last);
                                          });
                     },
                     signature);
    enhance(manager, type, signature);
}

// Types 0 and 1 keep the signature as signed. The others need at least one timestamp server
// address, checked before enhanceImpl runs; the raised signature then replaces the input through
// the swap.
void enhance(StlCryptoManager& manager, int type, std::string* signature) {
    if (isEnhancedSignatureType(type)) {
        std::vector<std::u16string> servers;
        manager.getTimestampServersAddresses(&servers);
        if (servers.empty()) throw StlCryptoException(status::kNoTimestampServers);
        std::string enhanced;
        manager.enhanceImpl(*signature, &enhanced, type);
        signature->swap(enhanced);
    }
}

}  // namespace

// Base64 in, base64 out: the page text is decoded whole and signed, and the signature comes back
// as a new UTF-16 base64 buffer through out and outCount. The result of runSlot is returned.
int StlCryptoManager::signBB(const char16_t* data, size_t count, IStlCryptoCert* certificate, char16_t** out,
                             size_t* outCount, int type) {
    return runSlot([&] {
        std::string signature;
        signAndEnhance(*this, decodePageBase64(data, count), certificate, type, &signature);
        base64EncodeU16Buffer(signature, out, outCount);
        return 0;
    });
}

// Takes bytes the caller already decoded and moves them out instead of copying them; the signature
// is left in binary.
int StlCryptoManager::signBytes(DecodedBase64 data, IStlCryptoCert* certificate, std::string* signature, int type) {
    return runSlot([&] {
        signAndEnhance(*this, decodePageBase64(std::move(data)), certificate, type, signature);
        return 0;
    });
}

// A file in and a base64 buffer out; the file is streamed, never held whole.
int StlCryptoManager::signBF(const std::u16string& path, IStlCryptoCert* certificate, char16_t** out,
                             size_t* outCount, int type) {
    return runSlot([&] {
        std::string signature;
        signFileAndEnhance(*this, path, certificate, type, &signature);
        base64EncodeU16Buffer(signature, out, outCount);
        return 0;
    });
}

// Page base64 in, and the binary signature written to outPath.
int StlCryptoManager::signFB(const char16_t* data, size_t count, const std::u16string& outPath,
                             IStlCryptoCert* certificate, int type) {
    return runSlot([&] {
        std::string signature;
        signAndEnhance(*this, decodePageBase64(data, count), certificate, type, &signature);
        writeFile(signature, outPath);
        return 0;
    });
}

// A file in and a file out, with the data streamed as in signBF.
int StlCryptoManager::signFF(const std::u16string& path, const std::u16string& outPath, IStlCryptoCert* certificate,
                             int type) {
    return runSlot([&] {
        std::string signature;
        signFileAndEnhance(*this, path, certificate, type, &signature);
        writeFile(signature, outPath);
        return 0;
    });
}

// Signs the ranges without signed attributes or timestamping, then writes the signature as hex
// into the same file at offset. writeSignatureHexToFile refuses text that would fall inside a
// signed range, so the write cannot alter the signed bytes.
int StlCryptoManager::signEx(const std::u16string& path, const std::vector<ByteRange>& ranges, uint64_t offset,
                             IStlCryptoCert* certificate) {
    return runSlot([&] {
        // Ranges without a byte would sign nothing and still write into the file.
        bool anyByte = false;
        for (const auto& range : ranges) anyByte = anyByte || range.length > 0;
        if (!anyByte) throw StlCryptoException(status::kInvalidParameter);
        std::string signature;
        signRangesImpl(path, ranges, certificate, &signature);
        writeSignatureHexToFile(path, offset, signature, ranges);
        return 0;
    });
}

}  // namespace plover
