/*
 * Works out which CAdES levels a CMS signer reaches from the signed and unsigned attributes it
 * carries. It reads the time-stamp tokens held in unsigned attributes, rebuilds the bytes each
 * token stamped, and gathers certificates and revocation data for verification. Token bytes go
 * through readTimestampToken into a TimestampInfo, which owns its TSA certificate and certificate
 * list. That call also decodes the token as a nested CAdESMessage to pull the token's own carried
 * values. mergeRecord then hands those pointers and strings to caller lists, and callers must free
 * the certificates with deleteCertificates. Verifying reads (readOnly false) also rehash the
 * stamped input, while collectSignatureInfoData reads without checking and swallows failures.
 */
#include "cades/cades_message.h"

#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <memory>

#include "cms/cms_verifier.h"
#include "cms/signed_data.h"
#include "der/tlv.h"
#include "provider/crypto_services.h"
#include "tsp/timestamp_client.h"
#include "util/ossl_helpers.h"

namespace plover {

namespace {

std::string asString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> asBytes(const std::string& bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }
// Reads the identifier octet only; for the single-byte universal and context tags compared in this
// file, that octet is the whole tag.
uint8_t tagAt(const std::string& der, const DerSpan& s) { return static_cast<uint8_t>(der[s.offset]); }

// The only element of the bytes, or false when they are not one TLV.
bool wholeSpan(const std::string& der, DerSpan* out) { return findSpan(der, "*", out) && out->offset == 0; }

// Passes only the OID's content octets, without tag and length, to derOidToText; the dotted text
// is what gets compared with the cadesoid constants.
std::string oidText(const std::string& der, const DerSpan& oid) {
    std::string text;
    derOidToText(reinterpret_cast<const uint8_t*>(der.data()) + oid.contentOffset,
                 static_cast<unsigned>(oid.contentLength), &text);
    return text;
}

// True only for the StlCryptoCert implementation holding an X509; a null pointer or any other
// IStlCryptoCert gives false.
bool hasX509(IStlCryptoCert* cert) {
    auto* stl = dynamic_cast<StlCryptoCert*>(cert);
    return stl && stl->getX509();
}

// Appends in order and empties the source, so the pointers, and the duty to delete them, pass to
// the target list.
void takeAll(std::vector<IStlCryptoCert*>* from, std::vector<IStlCryptoCert*>* to) {
    to->insert(to->end(), from->begin(), from->end());
    from->clear();
}
void takeAll(std::vector<std::string>* from, std::vector<std::string>* to) {
    to->insert(to->end(), from->begin(), from->end());
    from->clear();
}

// Moves a read record's certificates and evidence into the gathered lists.
void mergeRecord(TimestampInfo* record, std::vector<IStlCryptoCert*>* checkCerts, std::vector<IStlCryptoCert*>* certs,
                 std::vector<std::string>* ocsps, std::vector<std::string>* crls) {
    // Nulled after the move so the clear below does not delete the certificate now held by
    // checkCerts.
    if (record->tsaCertificate) {
        checkCerts->push_back(record->tsaCertificate);
        record->tsaCertificate = nullptr;
    }
    takeAll(&record->certificates, certs);
    takeAll(&record->ocspResponses, ocsps);
    takeAll(&record->crls, crls);
    // Readies the record for the next read; the lists are already empty, so nothing is deleted
    // here, and generationTime keeps its value because clear does not touch it.
    record->clear();
}

}  // namespace

// Frees the owned TSA certificate and every listed certificate; generationTime is left as it was.
void TimestampInfo::clear() {
    hashOid.clear();
    imprint.clear();
    delete tsaCertificate;
    tsaCertificate = nullptr;
    deleteCertificates(&certificates);
    ocspResponses.clear();
    crls.clear();
}

// Deletes every pointer and then empties the vector, so none of the old pointers may be used
// afterwards.
void deleteCertificates(std::vector<IStlCryptoCert*>* certs) {
    for (IStlCryptoCert* c : *certs) delete c;
    certs->clear();
}

// Copies only the content octets; for 04 03 AA BB CC, getDerContentRange gives header 2 and length
// 3, and AA BB CC is appended. Empty or unparsable input fails without touching out.
bool appendDerContent(const std::vector<uint8_t>& tlv, std::vector<uint8_t>* out) {
    if (tlv.empty()) return false;
    size_t header = 0;
    long length = 0;
    if (!getDerContentRange(tlv, &header, &length)) return false;
    out->insert(out->end(), tlv.begin() + static_cast<long>(header), tlv.begin() + static_cast<long>(header) + length);
    return true;
}

bool concatAttributeContents(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                             std::vector<uint8_t>* out) {
    // Both contents are built in a local buffer first, so a failure on the second leaves out
    // unchanged.
    if (first.empty() || second.empty()) return false;
    std::vector<uint8_t> result;
    if (!appendDerContent(first, &result) || !appendDerContent(second, &result)) return false;
    out->insert(out->end(), result.begin(), result.end());
    return true;
}

std::string basicOcspResponseOf(const std::string& ocspResponse) {
    DerSpan basic;
    DerSpan whole;
    // Walks OCSPResponse, then [0] responseBytes, then ResponseBytes, then its OCTET STRING,
    // bounded to the first element. The octet string's content is the BasicOCSPResponse DER, and
    // any failure gives an empty string.
    if (!wholeSpan(ocspResponse, &whole) || !findSpan(ocspResponse, "30/A0/30/04", &basic, 0, whole.end)) return {};
    return contentBytes(ocspResponse, basic);
}

bool CAdESMessage::currentEncoding(std::string* der) {
    // Straight into the text the callers read: an attached message can be hundreds of megabytes.
    HCRYPTMSG message;
    try {
        message = handle();
    } catch (const StlCryptoException&) {
        return false;
    }
    // First call with a null buffer asks only for the size of the encoded message.
    DWORD size = 0;
    if (!cryptoProxy()->CryptMsgGetParam(message, CMSG_ENCODED_MESSAGE, 0, nullptr, &size))
        return cspFailure(*cryptoProxy());
    // The second call fills the buffer and may report a smaller final size, which the resize below
    // trims to; a zero size leaves an empty string and still succeeds.
    der->assign(size, '\0');
    if (size && !cryptoProxy()->CryptMsgGetParam(message, CMSG_ENCODED_MESSAGE, 0, &(*der)[0], &size)) {
        der->clear();
        return cspFailure(*cryptoProxy());
    }
    der->resize(size);
    return true;
}

// --- levels ---

bool CAdESMessage::hasAttribute(int signer, const char* oid) const {
    // A negative signer means none and answers false before the cast.
    return signer >= 0 && hasUnauthAttribute(static_cast<unsigned>(signer), oid);
}

bool CAdESMessage::hasSignedAttribute(int signer, const char* oid) const {
    std::vector<uint8_t> value;
    return signer >= 0 && getAuthAttribute(static_cast<unsigned>(signer), oid, value);
}

// Needs signed content-type, message-digest and signing-certificate-v2 attributes; only the v2
// signing-certificate attribute counts here.
bool CAdESMessage::isCAdES_BES(int signer) const {
    std::vector<uint8_t> digest;
    return hasSignedAttribute(signer, cadesoid::kContentType) && signer >= 0 &&
           getMessageDigest(static_cast<unsigned>(signer), digest) &&
           hasSignedAttribute(signer, cadesoid::kSigningCertificateV2);
}

bool CAdESMessage::isCAdES_T(int signer) const {
    return isCAdES_BES(signer) && hasAttribute(signer, cadesoid::kSignatureTimestamp);
}

// Passing false for withEscTimestamp gives the plain C check: T plus certificate and revocation
// references.
bool CAdESMessage::isCAdES_C(int signer, bool withEscTimestamp) const {
    return isCAdES_T(signer) && (!withEscTimestamp || hasAttribute(signer, cadesoid::kEscTimestamp)) &&
           hasAttribute(signer, cadesoid::kCertificateRefs) && hasAttribute(signer, cadesoid::kRevocationRefs);
}

// X1 is C plus the ESC time-stamp; X2 below is C plus the cert-and-CRL time-stamp.
bool CAdESMessage::isCAdES_X1(int signer) const {
    return isCAdES_C(signer, false) && hasAttribute(signer, cadesoid::kEscTimestamp);
}

bool CAdESMessage::isCAdES_X2(int signer) const {
    return isCAdES_C(signer, false) && hasAttribute(signer, cadesoid::kCertCrlTimestamp);
}

// Needs only BES and an archive-time-stamp-v3 attribute; no T or C attributes are required.
bool CAdESMessage::isCAdES_A_v3(int signer) const {
    return isCAdES_BES(signer) && hasAttribute(signer, cadesoid::kArchiveTimestampV3);
}

// Returns the single highest level, tested in this order: Av3 wins as soon as BES holds. For
// example, T with both references, both values and an ESC time-stamp but no cert-and-CRL
// time-stamp gives kXLong1. kA further needs both time-stamps and archive-time-stamp-v2.
int CAdESMessage::getSignatureType(int signer) const {
    if (!isCAdES_BES(signer)) return CAdESType::kNone;
    if (hasAttribute(signer, cadesoid::kArchiveTimestampV3)) return CAdESType::kAv3;
    if (!hasAttribute(signer, cadesoid::kSignatureTimestamp)) return CAdESType::kBES;
    if (!hasAttribute(signer, cadesoid::kCertificateRefs) || !hasAttribute(signer, cadesoid::kRevocationRefs))
        return CAdESType::kT;
    const bool esc = hasAttribute(signer, cadesoid::kEscTimestamp);
    const bool certCrl = hasAttribute(signer, cadesoid::kCertCrlTimestamp);
    if (hasAttribute(signer, cadesoid::kCertificateValues) && hasAttribute(signer, cadesoid::kRevocationValues)) {
        if (esc && certCrl && hasAttribute(signer, cadesoid::kArchiveTimestampV2)) return CAdESType::kA;
        if (certCrl) return CAdESType::kXLong2;
        if (esc) return CAdESType::kXLong1;
        return CAdESType::kXLong;
    }
    if (certCrl) return CAdESType::kX2;
    if (esc) return CAdESType::kX1;
    return CAdESType::kC;
}

// Returns every level met rather than the highest, always including kNone. For T with both
// references, both values and an ESC time-stamp, the set is None, BES, T, C, XLong, XLong1 and X1.
// Unlike getSignatureType, Av3 is added even without T, and X1 or X2 sit alongside the XLong
// variants.
std::set<int> CAdESMessage::getLevels(int signer) const {
    std::set<int> levels{CAdESType::kNone};
    if (!isCAdES_BES(signer)) return levels;
    levels.insert(CAdESType::kBES);
    if (hasAttribute(signer, cadesoid::kArchiveTimestampV3)) levels.insert(CAdESType::kAv3);
    if (!hasAttribute(signer, cadesoid::kSignatureTimestamp)) return levels;
    levels.insert(CAdESType::kT);
    if (!hasAttribute(signer, cadesoid::kCertificateRefs) || !hasAttribute(signer, cadesoid::kRevocationRefs))
        return levels;
    levels.insert(CAdESType::kC);
    const bool esc = hasAttribute(signer, cadesoid::kEscTimestamp);
    const bool certCrl = hasAttribute(signer, cadesoid::kCertCrlTimestamp);
    if (hasAttribute(signer, cadesoid::kCertificateValues) && hasAttribute(signer, cadesoid::kRevocationValues)) {
        levels.insert(CAdESType::kXLong);
        if (esc && certCrl && hasAttribute(signer, cadesoid::kArchiveTimestampV2)) levels.insert(CAdESType::kA);
        if (certCrl) levels.insert(CAdESType::kXLong2);
        if (esc) levels.insert(CAdESType::kXLong1);
    }
    if (certCrl) levels.insert(CAdESType::kX2);
    if (esc) levels.insert(CAdESType::kX1);
    return levels;
}

bool CAdESMessage::hasLongTermData(int signer) const {
    std::set<int> levels = getLevels(signer);
    return levels.count(CAdESType::kXLong) || levels.count(CAdESType::kA) || levels.count(CAdESType::kAv3);
}

// --- timestamp tokens ---

bool CAdESMessage::readTimestampToken(const std::vector<uint8_t>& token, TimestampInfo* info, bool readOnly) {
    // Without a manager nothing can be parsed or hashed.
    if (!m_manager) return false;
    std::string hashOid;
    std::vector<uint8_t> imprint;
    DatePoint time = 0;
    IStlCryptoCert* tsa = nullptr;
    bool parsed = false;
    try {
        parsed = parseTimestampToken(*m_manager, token, hashOid, imprint, time, tsa, readOnly);
    } catch (const StlCryptoException&) {
        // A token that does not verify proves no time: the level checks answer false for it.
        parsed = false;
    }
    // Owned before the parse result is checked, so a certificate handed back by a failed parse is
    // still freed.
    std::unique_ptr<IStlCryptoCert> owned(tsa);
    if (!parsed) return false;
    // In read-only mode a TSA certificate without an X509 is dropped, leaving tsaCertificate null.
    if (readOnly && !hasX509(owned.get())) owned.reset();
    info->hashOid = hashOid;
    info->imprint = imprint;
    info->generationTime = time;
    // Replaces any TSA certificate left in info by an earlier read.
    delete info->tsaCertificate;
    info->tsaCertificate = owned.release();

    // The token is itself a SignedData, so it is decoded as a nested message to pull the
    // certificate and revocation values from its signer 0. These append to info's lists without
    // clearing them, and a missing attribute adds nothing without failing the read.
    CAdESMessage inner(*cryptoProxy(), m_manager);
    inner.decode(token);
    inner.readCertificateValues(0, &info->certificates);
    inner.readRevocationValues(0, &info->crls, &info->ocspResponses);
    return true;
}

bool CAdESMessage::readTimestampAttributeAs(int signer, const char* oid, TimestampInfo* info, bool readOnly) {
    std::vector<uint8_t> token;
    if (signer < 0 || !getUnauthAttribute(static_cast<unsigned>(signer), oid, token, false, nullptr)) return false;
    return readTimestampToken(token, info, readOnly);
}

bool CAdESMessage::readTimestampAttribute(int signer, const std::string& oid, TimestampInfo* info) {
    // Always read-only.
    return readTimestampAttributeAs(signer, oid.c_str(), info, true);
}

bool CAdESMessage::readSignatureTimestamp(int signer, TimestampInfo* info, bool readOnly) {
    return readTimestampAttributeAs(signer, cadesoid::kSignatureTimestamp, info, readOnly);
}

bool CAdESMessage::readEscTimestamp(int signer, TimestampInfo* info, bool readOnly) {
    return readTimestampAttributeAs(signer, cadesoid::kEscTimestamp, info, readOnly);
}

bool CAdESMessage::readCertCrlTimestamp(int signer, TimestampInfo* info, bool readOnly) {
    return readTimestampAttributeAs(signer, cadesoid::kCertCrlTimestamp, info, readOnly);
}

bool CAdESMessage::getArchiveTimestamps(int signer, bool v2, std::vector<std::vector<uint8_t>>* tokens) const {
    // Fills tokens with the values of every attribute of the chosen archive time-stamp version.
    if (signer < 0) return false;
    return getUnauthAttributes(static_cast<unsigned>(signer),
                               v2 ? cadesoid::kArchiveTimestampV2 : cadesoid::kArchiveTimestampV3, *tokens, false,
                               nullptr);
}

bool CAdESMessage::findNewest(int signer, const char* oid, std::vector<uint8_t>* token, TimestampInfo* info,
                              unsigned* attributeIndex) {
    std::vector<std::vector<uint8_t>> tokens;
    std::vector<unsigned> indexes;
    if (signer < 0 || !getUnauthAttributes(static_cast<unsigned>(signer), oid, tokens, false, &indexes)) return false;
    // Equal to the token count as a sentinel meaning nothing chosen yet; tokens that fail to read,
    // or whose time is 0, can never be chosen, because bestTime starts at 0 and the test is
    // strict. For times 5, 9, 9 the choice is index 1.
    size_t best = tokens.size();
    DatePoint bestTime = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        TimestampInfo record;
        bool read = false;
        try {
            read = readTimestampToken(tokens[i], &record, true);
        } catch (const StlCryptoException&) {
            read = false;
        }
        // Of two tokens with the same time the earlier attribute stays.
        if (read && record.generationTime > bestTime) {
            bestTime = record.generationTime;
            best = i;
        }
    }
    if (best == tokens.size()) return false;
    if (token) *token = tokens[best];
    if (attributeIndex) *attributeIndex = indexes[best];
    // With info given, the chosen token is read once more into it; success then also depends on
    // that read.
    return info == nullptr || readTimestampToken(tokens[best], info, true);
}

bool CAdESMessage::findNewestArchiveTimestampV3(int signer, std::vector<uint8_t>* token, TimestampInfo* info,
                                                bool checkIndex, unsigned* attributeIndex, bool readOnly) {
    std::vector<uint8_t> best;
    TimestampInfo record;
    unsigned index = 0;
    // findNewest only reads tokens without checking them.
    if (!findNewest(signer, cadesoid::kArchiveTimestampV3, &best, &record, &index)) return false;
    if (!readOnly) {
        // The chosen token is evidence: its signature and signer are checked.
        if (checkIndex ? !checkArchiveTimestampV3Token(signer, best, &record) : !readTimestampToken(best, &record, false))
            return false;
    }
    if (token) *token = best;
    if (attributeIndex) *attributeIndex = index;
    // Cleared first, then filled by swaps, so the certificate pointers move into info without
    // copies and record receives only empty lists.
    if (info) {
        info->clear();
        info->hashOid = record.hashOid;
        info->imprint = record.imprint;
        info->generationTime = record.generationTime;
        std::swap(info->tsaCertificate, record.tsaCertificate);
        std::swap(info->certificates, record.certificates);
        std::swap(info->ocspResponses, record.ocspResponses);
        std::swap(info->crls, record.crls);
    }
    return true;
}

bool CAdESMessage::checkArchiveTimestampV3Token(int signer, const std::vector<uint8_t>& token, TimestampInfo* info) {
    TimestampInfo scratch;
    // A scratch record stands in when the caller wants no details.
    TimestampInfo* record = info ? info : &scratch;
    if (!readTimestampToken(token, record, false)) return false;
    CAdESMessage opened(*cryptoProxy(), m_manager);
    opened.decode(token);
    std::vector<uint8_t> hashIndex;
    // The hash index sits in the token's own unsigned attributes; the v3 index is tried first,
    // then the older index attribute.
    if (!opened.getUnauthAttribute(0, cadesoid::kAtsHashIndexV3, hashIndex, false, nullptr) &&
        !opened.getUnauthAttribute(0, cadesoid::kAtsHashIndex, hashIndex, false, nullptr))
        return false;
    return checkArchiveTimestampV3Imprint(signer, hashIndex, record->hashOid, record->imprint);
}

bool CAdESMessage::findNewestArchiveTimestampV2(int signer, std::vector<uint8_t>* token, TimestampInfo* info,
                                                unsigned* attributeIndex, bool readOnly) {
    std::vector<uint8_t> best;
    unsigned index = 0;
    TimestampInfo scratch;
    TimestampInfo* record = info ? info : &scratch;
    // Candidates are read without checks; record ends up holding the chosen token's details.
    if (!findNewest(signer, cadesoid::kArchiveTimestampV2, &best, record, &index)) return false;
    // Only the token itself is verified here; no stamped input is rebuilt for it.
    if (!readOnly && !readTimestampToken(best, record, false)) return false;
    if (token) *token = best;
    if (attributeIndex) *attributeIndex = index;
    return true;
}

// --- imprint inputs ---

bool CAdESMessage::unauthAttributeWhole(int signer, const char* oid, std::vector<uint8_t>* out) const {
    // Cleared first; an attribute that is found but empty counts as absent.
    out->clear();
    return signer >= 0 && getUnauthAttribute(static_cast<unsigned>(signer), oid, *out, true, nullptr) && !out->empty();
}

bool CAdESMessage::getEscTimestampInput(int signer, std::vector<uint8_t>* out) const {
    if (signer < 0) return false;
    std::vector<uint8_t> input;
    try {
        input = getSignatureValue(static_cast<unsigned>(signer));
    } catch (const StlCryptoException&) {
        return false;
    }
    if (input.empty()) return false;
    // The input is the signature value followed by the contents of these three attributes in this
    // fixed order; if any is missing, out is left unchanged.
    for (const char* oid : {cadesoid::kSignatureTimestamp, cadesoid::kCertificateRefs, cadesoid::kRevocationRefs}) {
        std::vector<uint8_t> attribute;
        if (!unauthAttributeWhole(signer, oid, &attribute) || !appendDerContent(attribute, &input)) return false;
    }
    out->insert(out->end(), input.begin(), input.end());
    return true;
}

bool CAdESMessage::getArchiveTimestampV3Input(int signer, const std::vector<uint8_t>& index, std::vector<uint8_t>* out,
                                              const std::string& hashOid) {
    std::string der;
    // Works on the full encoding of the message as it stands now.
    if (signer < 0 || !currentEncoding(&der)) return false;
    DerSpan info, signedData;
    // ContentInfo must be one TLV with exactly two children, the content type and [0]; SignedData
    // is the SEQUENCE inside that [0].
    if (!wholeSpan(der, &info) || childrenOf(der, info).size() != 2 || !findSpan(der, "30/A0/30", &signedData))
        return false;
    std::vector<DerSpan> parts = childrenOf(der, signedData);
    // SignedData holds version, digest algorithms and encapsulated content, then optional
    // certificates and CRLs, so it has four to six parts, the last of which must be the
    // signerInfos SET.
    if (parts.size() < 4 || parts.size() > 6 || tagAt(der, parts.back()) != 0x31) return false;
    std::vector<DerSpan> signers = childrenOf(der, parts.back());
    // The SignerInfo of the signer being time-stamped, with all six fields before any unsigned
    // attributes.
    if (static_cast<size_t>(signer) >= signers.size()) return false;
    std::vector<DerSpan> fields = childrenOf(der, signers[static_cast<size_t>(signer)]);
    // Fields 0 to 5 are version, sid, digest algorithm, [0] signed attributes, signature algorithm
    // and the signature OCTET STRING; signed attributes must be present.
    if (fields.size() < 6 || tagAt(der, fields[3]) != 0xA0 || tagAt(der, fields[5]) != 0x04) return false;

    std::string contentType;
    // Each signed attribute must be a SEQUENCE of type and value SET; the content of the
    // content-type SET is the OID TLV it holds, and its absence fails the build.
    for (const DerSpan& attribute : childrenOf(der, fields[3])) {
        std::vector<DerSpan> pair = childrenOf(der, attribute);
        if (tagAt(der, attribute) != 0x30 || pair.size() != 2) return false;
        if (tagAt(der, pair[0]) == 0x06 && oidText(der, pair[0]) == cadesoid::kContentType) {
            contentType = contentBytes(der, pair[1]);
            break;
        }
    }
    if (contentType.empty()) return false;

    // The signed content's hash with the time-stamp's algorithm.
    std::vector<uint8_t> digest;
    DerSpan digestOid;
    std::string signerDigest;
    // The first OID under the signer's digest algorithm field; it stays empty if none is found.
    if (findSpan(der, "30/06", &digestOid, fields[2].offset, fields[2].end)) signerDigest = oidText(der, digestOid);
    // When the time-stamp's algorithm is empty or matches the signer's, the message-digest
    // attribute is reused instead of hashing the content again. Otherwise the embedded content is
    // hashed, so a message without embedded content fails.
    if (hashOid.empty() || hashOid == signerDigest) {
        // The attribute's value is the OCTET STRING; its content is the digest.
        std::vector<uint8_t> value;
        if (!getMessageDigest(static_cast<unsigned>(signer), value) || value.empty() || value[0] != 0x04) return false;
        if (!appendDerContent(value, &digest)) return false;
    } else {
        std::string content;
        if (!embeddedContent(der, &content) || !m_manager) return false;
        m_manager->hashImpl(0, asBytes(content), hashOid, &digest);
    }

    // Order: content type TLV, content digest (32 bytes for SHA-256), the six SignerInfo fields as
    // full TLVs with the unsigned attributes left out, then the hash index bytes as given.
    std::vector<uint8_t> input(contentType.begin(), contentType.end());
    input.insert(input.end(), digest.begin(), digest.end());
    for (size_t i = 0; i < 6; ++i) {
        std::string field = tlvBytes(der, fields[i]);
        input.insert(input.end(), field.begin(), field.end());
    }
    input.insert(input.end(), index.begin(), index.end());
    out->insert(out->end(), input.begin(), input.end());
    return true;
}

bool CAdESMessage::matchesImprint(const std::vector<uint8_t>& input, const std::string& hashOid,
                                  const std::vector<uint8_t>& imprint) {
    // Hashes input with the given algorithm and compares exact bytes; without a manager the answer
    // is false.
    if (!m_manager) return false;
    std::vector<uint8_t> hash;
    m_manager->hashImpl(0, input, hashOid, &hash);
    return hash == imprint;
}

bool CAdESMessage::checkArchiveTimestampV3Imprint(int signer, const std::vector<uint8_t>& index,
                                                  const std::string& hashOid, const std::vector<uint8_t>& imprint) {
    std::vector<uint8_t> input;
    return getArchiveTimestampV3Input(signer, index, &input, hashOid) && matchesImprint(input, hashOid, imprint);
}

// Each check also holds the token to the imprint it is checked against: a token that stamped
// other bytes proves nothing about these.
bool CAdESMessage::checkSignatureTimestamp(int signer, const std::string& hashOid, const std::vector<uint8_t>& imprint) {
    if (signer < 0) return false;
    std::vector<uint8_t> value;
    try {
        value = getSignatureValue(static_cast<unsigned>(signer));
    } catch (const StlCryptoException&) {
        return false;
    }
    TimestampInfo token;
    // The token is read with checks, and its own algorithm and imprint must equal the ones asked
    // about before the signature value is hashed.
    if (value.empty() || !readSignatureTimestamp(signer, &token, false)) return false;
    if (token.hashOid != hashOid || token.imprint != imprint) return false;
    return matchesImprint(value, hashOid, imprint);
}

bool CAdESMessage::checkEscTimestamp(int signer, const std::string& hashOid, const std::vector<uint8_t>& imprint) {
    std::vector<uint8_t> input;
    // The stamped input is rebuilt and hashed before the token is read with checks.
    if (!getEscTimestampInput(signer, &input) || !matchesImprint(input, hashOid, imprint)) return false;
    TimestampInfo token;
    return readEscTimestamp(signer, &token, false) && token.hashOid == hashOid && token.imprint == imprint;
}

bool CAdESMessage::checkCertCRLTimestamp(int signer, const std::string& hashOid, const std::vector<uint8_t>& imprint) {
    std::vector<uint8_t> certRefs, revocationRefs, input;
    // Results are ignored on purpose here: an absent attribute leaves its vector empty, and the
    // concatenation then fails.
    unauthAttributeWhole(signer, cadesoid::kCertificateRefs, &certRefs);
    unauthAttributeWhole(signer, cadesoid::kRevocationRefs, &revocationRefs);
    if (!concatAttributeContents(certRefs, revocationRefs, &input) || !matchesImprint(input, hashOid, imprint))
        return false;
    TimestampInfo token;
    return readCertCrlTimestamp(signer, &token, false) && token.hashOid == hashOid && token.imprint == imprint;
}

// --- carried validation data ---

bool CAdESMessage::readCertificateValues(int signer, std::vector<IStlCryptoCert*>* certs) const {
    std::vector<uint8_t> value;
    if (signer < 0 || !getUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kCertificateValues, value, false,
                                          nullptr))
        return false;
    const std::string der = asString(value);
    DerSpan list;
    // The value must be one SEQUENCE whose items are each a certificate SEQUENCE.
    if (!wholeSpan(der, &list) || tagAt(der, list) != 0x30) return false;
    for (const DerSpan& item : childrenOf(der, list)) {
        if (tagAt(der, item) != 0x30) return false;
        auto cert = std::make_unique<StlCryptoCert>();
        try {
            cert->initFromString(tlvBytes(der, item), 80320);
        } catch (const StlCryptoException&) {
            return false;
        }
        // Pushed one at a time: on a later bad item the call returns false, but certificates
        // already pushed stay in certs, owned by the caller.
        certs->push_back(cert.release());
    }
    return true;
}

bool CAdESMessage::readRevocationValues(int signer, std::vector<std::string>* crls,
                                        std::vector<std::string>* ocsps) const {
    std::vector<uint8_t> value;
    if (signer < 0 || !getUnauthAttribute(static_cast<unsigned>(signer), cadesoid::kRevocationValues, value, false,
                                          nullptr))
        return false;
    // RevocationValues ::= SEQUENCE { crlVals [0] SEQUENCE OF CertificateList OPTIONAL,
    //   ocspVals [1] SEQUENCE OF BasicOCSPResponse OPTIONAL, otherRevVals [2] OPTIONAL }
    const std::string der = asString(value);
    DerSpan list;
    if (!wholeSpan(der, &list) || tagAt(der, list) != 0x30) return false;
    std::vector<std::string> foundCrls, foundOcsps;
    for (const DerSpan& field : childrenOf(der, list)) {
        uint8_t tag = tagAt(der, field);
        // Tags other than [0] and [1], such as otherRevVals, are skipped.
        if (tag != 0xA0 && tag != 0xA1) continue;
        std::vector<DerSpan> inner = childrenOf(der, field);
        if (inner.size() != 1 || tagAt(der, inner[0]) != 0x30) return false;
        for (const DerSpan& item : childrenOf(der, inner[0])) {
            if (tagAt(der, item) != 0x30) return false;
            (tag == 0xA0 ? foundCrls : foundOcsps).push_back(tlvBytes(der, item));
        }
    }
    // Found items are handed over only after the whole value has parsed, so a failure leaves both
    // lists unchanged.
    takeAll(&foundCrls, crls);
    takeAll(&foundOcsps, ocsps);
    return true;
}

bool CAdESMessage::readSignedDataRevocationItems(std::vector<std::string>* crls, std::vector<std::string>* ocsps) {
    std::string der;
    DerSpan signedData;
    if (!currentEncoding(&der) || !findSpan(der, "30/A0/30", &signedData)) return false;
    for (const DerSpan& part : childrenOf(der, signedData)) {
        // Only the SignedData crls field [1] is scanned; of its choices, only CertificateList
        // SEQUENCEs are taken.
        if (tagAt(der, part) != 0xA1) continue;
        for (const DerSpan& choice : childrenOf(der, part))
            if (tagAt(der, choice) == 0x30) crls->push_back(tlvBytes(der, choice));
    }
    for (const std::string& response : ocspResponsesOf(der)) {
        std::string basic = basicOcspResponseOf(response);
        // One unparsable response fails the call, but the CRLs and responses already pushed stay
        // in the lists.
        if (basic.empty()) return false;
        ocsps->push_back(basic);
    }
    return true;
}

// --- gathering ---

bool CAdESMessage::collectTimestampData(int signer, DatePoint* proofTime, std::vector<IStlCryptoCert*>* checkCerts,
                                        std::vector<IStlCryptoCert*>* certs, std::vector<std::string>* ocsps,
                                        std::vector<std::string>* crls, bool readOnly) {
    TimestampInfo record;
    // Gathering runs in this order: archive v3, signature time-stamp, ESC, cert-and-CRL, archive
    // v2. TSA certificates therefore reach checkCerts in that order.
    const bool archived = hasAttribute(signer, cadesoid::kArchiveTimestampV3);
    if (archived) {
        if (!findNewestArchiveTimestampV3(signer, nullptr, &record, true, nullptr, readOnly)) return false;
        mergeRecord(&record, checkCerts, certs, ocsps, crls);
    }
    // Without archive v3 a signature time-stamp is required; with it, the signature time-stamp is
    // read only when the signer also reaches T.
    if (!archived || isCAdES_T(signer)) {
        if (!readSignatureTimestamp(signer, &record, readOnly)) return false;
        if (!readOnly) {
            std::vector<uint8_t> value;
            try {
                value = getSignatureValue(static_cast<unsigned>(signer));
            } catch (const StlCryptoException&) {
                return false;
            }
            // When verifying, the hash of the signature value must equal the token's imprint.
            if (value.empty() || !matchesImprint(value, record.hashOid, record.imprint)) return false;
        }
    }
    // A time of 0 leaves proofTime untouched. Because clear keeps generationTime, an Av3 signer
    // without T reports the archive v3 token's time here.
    if (proofTime && record.generationTime) *proofTime = record.generationTime;
    mergeRecord(&record, checkCerts, certs, ocsps, crls);

    if (hasAttribute(signer, cadesoid::kEscTimestamp)) {
        std::vector<uint8_t> input;
        if (!readEscTimestamp(signer, &record, readOnly)) return false;
        if (!readOnly && (!getEscTimestampInput(signer, &input) || !matchesImprint(input, record.hashOid, record.imprint)))
            return false;
        mergeRecord(&record, checkCerts, certs, ocsps, crls);
    }
    if (hasAttribute(signer, cadesoid::kCertCrlTimestamp)) {
        std::vector<uint8_t> certRefs, revocationRefs, input;
        if (!readCertCrlTimestamp(signer, &record, readOnly)) return false;
        unauthAttributeWhole(signer, cadesoid::kCertificateRefs, &certRefs);
        unauthAttributeWhole(signer, cadesoid::kRevocationRefs, &revocationRefs);
        if (!readOnly && (!concatAttributeContents(certRefs, revocationRefs, &input) ||
                          !matchesImprint(input, record.hashOid, record.imprint)))
            return false;
        mergeRecord(&record, checkCerts, certs, ocsps, crls);
    }
    if (hasAttribute(signer, cadesoid::kArchiveTimestampV2)) {
        if (!findNewestArchiveTimestampV2(signer, nullptr, &record, nullptr, readOnly)) return false;
        mergeRecord(&record, checkCerts, certs, ocsps, crls);
    }
    return true;
}

// Return values are ignored, so any missing source simply adds nothing, and items found in more
// than one source are added once for each.
void CAdESMessage::collectCarriedData(int signer, std::vector<IStlCryptoCert*>* certs, std::vector<std::string>* ocsps,
                                      std::vector<std::string>* crls) {
    readSignedDataRevocationItems(crls, ocsps);
    readRevocationValues(signer, crls, ocsps);
    unsigned count = getCertificateCount();
    for (unsigned i = 0; i < count; ++i) {
        try {
            // Certificates that fail to load are skipped; the rest keep their SignedData order.
            certs->push_back(getCertificate(i));
        } catch (const StlCryptoException&) {
        }
    }
    readCertificateValues(signer, certs);
}

bool CAdESMessage::collectVerificationData(int signer, DatePoint* proofTime, std::vector<IStlCryptoCert*>* checkCerts,
                                           IStlCryptoCert** lastTsaCert, std::vector<IStlCryptoCert*>* certs,
                                           std::vector<std::string>* ocsps, std::vector<std::string>* crls) {
    if (signer < 0) return false;
    std::unique_ptr<IStlCryptoCert> signerCert(getSignerCertificate(static_cast<unsigned>(signer)));
    if (!hasX509(signerCert.get())) return false;
    // The signer certificate always comes first in checkCerts.
    checkCerts->push_back(signerCert.release());
    size_t before = checkCerts->size();
    if (!collectTimestampData(signer, proofTime, checkCerts, certs, ocsps, crls, false)) return false;
    // Once the signer is pushed, growth means at least one TSA certificate was added. The last
    // one, from the last token read in the gathering order, moves to lastTsaCert, and any
    // certificate it held before is freed, so it must start null or owned.
    if (checkCerts->size() > before && checkCerts->size() >= 2) {
        delete *lastTsaCert;
        *lastTsaCert = checkCerts->back();
        checkCerts->pop_back();
    }
    // On failure above, items already added stay in the caller's lists.
    collectCarriedData(signer, certs, ocsps, crls);
    return true;
}

bool CAdESMessage::collectSignatureInfoData(int signer, std::vector<IStlCryptoCert*>* checkCerts,
                                            std::vector<IStlCryptoCert*>* certs, std::vector<std::string>* ocsps,
                                            std::vector<std::string>* crls) {
    // A negative signer succeeds with nothing gathered.
    if (signer < 0) return true;
    std::unique_ptr<IStlCryptoCert> signerCert(getSignerCertificate(static_cast<unsigned>(signer)));
    if (hasX509(signerCert.get())) checkCerts->push_back(signerCert.release());
    // Unless all three output lists are given, certificates and evidence from the tokens go to
    // scratch lists that are freed below. TSA certificates still reach checkCerts.
    const bool carried = certs && ocsps && crls;
    std::vector<IStlCryptoCert*> scratchCerts;
    std::vector<std::string> scratchOcsps, scratchCrls;
    DatePoint ignored = 0;
    try {
        // Read-only gathering: its result and exceptions are both ignored, and the call always
        // returns true.
        collectTimestampData(signer, &ignored, checkCerts, carried ? certs : &scratchCerts,
                             carried ? ocsps : &scratchOcsps, carried ? crls : &scratchCrls, true);
    } catch (const StlCryptoException&) {
    }
    deleteCertificates(&scratchCerts);
    if (carried) collectCarriedData(signer, certs, ocsps, crls);
    return true;
}

}  // namespace plover
