/*
 * Finds elements of a CMS SignedData by DER path on its raw bytes and reads or rewrites them
 * without a full ASN.1 parse. findSpan and childrenOf give DerSpan offsets, which the other
 * functions turn into bytes. Signature input is brought to DER, and the encapsulated content is
 * taken either in place or by joining BER chunks. Verification goes to a CmsVerifier built for
 * each call, while OCSP responses are added or read by walking the SignedData's children.
 */
#include "cms/signed_data.h"

#include <memory>

#include "cms/cms_verifier.h"
#include "certs/stl_crypto_cert.h"
#include "cms/der_build.h"
#include "der/der_path.h"
#include "der/tlv.h"
#include "provider/crypto_services.h"
#include "provider/key_containers.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

bool findSpan(const std::string& bytes, const char* path, DerSpan* out, size_t from, size_t to) {
    // A `to` past the buffer is clamped, so the npos default means the whole string; an empty or
    // inverted range finds nothing.
    if (to > bytes.size()) to = bytes.size();
    if (from >= to) return false;
    size_t offset = 0, contentOffset = 0, contentLength = 0;
    if (!findDerPath(bytes.data(), from, to, path, &offset, &contentOffset, &contentLength)) return false;
    size_t co = 0, cl = 0;
    // The header at the found offset is parsed again only to learn the whole TLV's size, which
    // gives `end`.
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
        // The walk also stops at a header that does not parse, and elements after an
        // end-of-contents marker are not returned.
        if (bytes[p] == 0 && cl == 0) break;  // end-of-contents
        out.push_back({p, co, cl, p + total});
        p += total;
    }
    return out;
}

std::string signatureToDer(const std::string& bytes) {
    // Input that already is a DER SEQUENCE is returned as is; anything else is decoded as base64
    // text, and text that does not decode yields an empty string.
    if (isDerTlv(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0x30))
        return bytes;
    unsigned length = 0;
    std::unique_ptr<uint8_t[]> decoded(base64DecodeText(bytes.data(), static_cast<int>(bytes.size()), &length));
    if (!decoded) return std::string();
    return std::string(reinterpret_cast<char*>(decoded.get()), length);
}

std::string signatureToDer(std::string&& bytes) {
    if (isDerTlv(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0x30))
        return std::move(bytes);
    // Non-DER input cannot be moved through, so this falls back to the copying decode.
    return signatureToDer(static_cast<const std::string&>(bytes));
}

bool embeddedContent(const std::string& der, std::string* out) {
    DerSpan eContent, octets;
    if (!findSpan(der, "30/A0/30/30/A0", &eContent)) return false;
    if (findSpan(der, "04", &octets, eContent.contentOffset, eContent.contentOffset + eContent.contentLength)) {
        *out = contentBytes(der, octets);
        return true;
    }
    if (!findSpan(der, "24", &octets, eContent.contentOffset, eContent.contentOffset + eContent.contentLength))
        return false;
    out->clear();
    // Chunks may themselves be chunked (BER allows nesting).
    std::vector<DerSpan> pending = childrenOf(der, octets);
    for (size_t i = 0; i < pending.size(); ++i) {
        const DerSpan& chunk = pending[i];
        // A nested constructed chunk is replaced in the walk by its own children, inserted right
        // after it, so bytes are appended in encoding order at any depth. Example: chunks A, {B,
        // {C}}, D join as ABCD.
        if (static_cast<uint8_t>(der[chunk.offset]) == 0x24) {
            auto inner = childrenOf(der, chunk);
            pending.insert(pending.begin() + static_cast<long>(i) + 1, inner.begin(), inner.end());
            continue;
        }
        out->append(contentBytes(der, chunk));
    }
    return true;
}

bool embeddedContentSpan(const std::string& der, size_t* offset, size_t* length) {
    DerSpan eContent, octets;
    if (!findSpan(der, "30/A0/30/30/A0", &eContent)) return false;
    if (!findSpan(der, "04", &octets, eContent.contentOffset, eContent.contentOffset + eContent.contentLength))
        return false;
    *offset = octets.contentOffset;
    *length = octets.contentLength;
    return true;
}

bool takeEmbeddedContent(std::string&& der, std::string* out) {
    size_t offset = 0, length = 0;
    if (!embeddedContentSpan(der, &offset, &length)) {
        bool found = embeddedContent(der, out);
        // The chunked content has already been copied out; swapping with an empty string releases
        // the message's buffer.
        std::string().swap(der);
        return found;
    }
    std::string bytes = std::move(der);
    // Cutting the prefix and then the tail reuses the message's own allocation for the content
    // instead of copying it again.
    bytes.erase(0, offset);
    bytes.resize(length);
    *out = std::move(bytes);
    return true;
}

int verifySignatures(CryptoServices& manager, const std::string& der, const std::string* content,
                     std::vector<std::string>* signerCertificates, int* failedSigner) {
    return verifySignatures(manager, der, content ? content->data() : nullptr, content ? content->size() : 0,
                            signerCertificates, failedSigner);
}

int verifySignatures(CryptoServices& manager, const std::string& der, const void* content, size_t contentLength,
                     std::vector<std::string>* signerCertificates, int* failedSigner) {
    // This check comes before the narrowing to int below, so overlong content cannot wrap to a
    // negative length.
    if (contentLength > status::kMaxDataSize) return status::kTooLarge;
    CProviderManager providers(manager.proxy());
    CmsVerifier verifier(manager.proxy(), &providers);
    return verifier.verifySignatures(der.data(), static_cast<int>(der.size()), content,
                                     static_cast<int>(contentLength), signerCertificates, failedSigner);
}

}  // namespace plover

namespace plover {

namespace {

const std::string& ocspFormatOid() {
    // Built on first use and kept for later calls; a failure to encode throws from that first
    // caller.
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
    // Each child of the SignedData is copied unchanged except the revocation field. An existing
    // [1] keeps its entries and gets the new one after them, and with none a new [1] goes just
    // before the last child. Example: children tagged 02, 31, 30, A0, 31 become 02, 31, 30, A0,
    // A1{item}, 31.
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
    // Fewer than four children cannot hold version, digest algorithms, encapsulated content and
    // signerInfos.
    if (parts.size() < 4) throw StlCryptoException(status::kBadMessage);
    DerSpan type;
    findSpan(der, "30/06", &type);
    // The content type keeps its bytes, while the [0] wrapper and both SEQUENCEs are encoded anew
    // because their lengths grow.
    return derb::sequence(tlvBytes(der, type) + derb::tlv(0xA0, derb::sequence(body)));
}

std::string certificateSubjectText(const std::string& certificateDer) {
    std::string text;
    DerSpan subject;
    if (!findSpan(certificateDer, "30/30/30[4]", &subject)) return text;
    derNameToText(reinterpret_cast<const uint8_t*>(certificateDer.data()) + subject.contentOffset,
                  static_cast<unsigned>(subject.contentLength), 0, &text);
    return text;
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
            // Only an other-format choice with exactly two elements, the first equal to the OCSP
            // OID encoding, counts; the response is returned as its whole TLV.
            if (inner.size() == 2 && tlvBytes(der, inner[0]) == ocspFormatOid()) out.push_back(tlvBytes(der, inner[1]));
        }
    }
    return out;
}

}  // namespace plover
