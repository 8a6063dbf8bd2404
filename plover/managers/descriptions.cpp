/*
 * Builds read-only descriptions of the signers in a CAdES/CMS signature and of the timestamp
 * tokens attached to them. getCryptoSignaturesContainerImpl decodes the message once and walks its
 * signers in order. For each signer it gathers the certificates, the algorithm OIDs, the claimed
 * signing time and the timestamp attributes, then fills a CryptoSignature and adds it to a
 * container. Each timestamp token is decoded as a message of its own by makeTimestampDescription,
 * which describes the token's first signer through describeTimestampSigner. All signer
 * descriptions share one copy of the DER-encoded signature, and the data accessors read content
 * from it on demand.
 */
#include "managers/descriptions.h"

#include <openssl/asn1.h>

#include <ctime>

#include "cades/cades_message.h"
#include "cms/signed_data.h"
#include "managers/crypto_manager.h"
#include "managers/signing.h"
#include "util/codec.h"
#include "util/files.h"
#include "util/ossl_helpers.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// Status thrown when a signer's verification data cannot be collected; the whole call then fails
// instead of returning a partial container.
constexpr int kSignerDataUnavailable = static_cast<int>(0xF14F0001);

// A zero DatePoint counts as no date and yields all-zero fields; any other value is split by
// dateToFields into year, month, day, hour, minute and second.
DateFields fieldsOf(DatePoint date) {
    int f[6] = {0, 0, 0, 0, 0, 0};
    if (date != 0) dateToFields(date, f);
    return DateFields{f[0], f[1], f[2], f[3], f[4], f[5]};
}

// A copy that owns its DER, for handing out: the compatibility version of certificates the
// library makes itself.
StlCryptoCert* freshCopy(const StlCryptoCert& source) {
    // Fails with kNotCertificate if the certificate has no DER, has zero length, cannot be
    // exported, or exports nothing; on success the caller owns the returned pointer.
    std::vector<uint8_t> der;
    if (!source.der() || source.derLength() == 0 || source.doExportToVector(&der) != 0 || der.empty())
        throw StlCryptoException(status::kNotCertificate);
    auto copy = std::make_unique<StlCryptoCert>();
    copy->initFromBytes(der, kInternalCertVersion);
    return copy.release();
}

// A description's own certificate from one the message handed out: a parsed one re-made from its
// DER with the manager's version, anything else an empty certificate.
StlCryptoCert* ownCopy(IStlCryptoCert* source, int version) {
    // Never returns null: a source that is null, is not an StlCryptoCert, or lacks X509 or DER
    // still yields a default-constructed certificate, and callers test its der() to see whether
    // anything was copied. The source is only read, so the caller keeps it and must free it.
    auto copy = std::make_unique<StlCryptoCert>();
    auto* parsed = dynamic_cast<StlCryptoCert*>(source);
    if (parsed && parsed->getX509() && parsed->der())
        copy->init(parsed->der(), parsed->derLength(), version);
    return copy.release();
}

// A signer without the attribute gets value-initialised fields; otherwise the raw attribute value
// is parsed by signingTimeFields.
DateFields signingTimeOf(const CAdESMessage& message, unsigned signer) {
    std::vector<uint8_t> value;
    if (!message.getAuthAttribute(signer, "1.2.840.113549.1.9.5", value)) return DateFields{};
    return signingTimeFields(value);
}

// Returns the OID only when the lookup reported success, so a failed lookup always gives an empty
// string.
std::string oidText(bool found, const std::string& oid) { return found ? oid : std::string(); }

}  // namespace

// d2i_ASN1_TIME advances p over the value. A value that does not decode, fails ASN1_TIME_check, or
// cannot be converted to struct tm yields the zero-initialised fields.
DateFields signingTimeFields(const std::vector<uint8_t>& attributeValue) {
    const unsigned char* p = attributeValue.data();
    ASN1_TIME* time = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(attributeValue.size()));
    DateFields fields{};
    if (!time) return fields;
    struct tm tm {};
    if (ASN1_TIME_check(time) == 1 && ASN1_TIME_to_tm(time, &tm) == 1) {
        // struct tm counts years from 1900 and months from 0, so both are shifted here; for
        // example, tm_mon 11 becomes month 12.
        DatePoint date = makeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                      tm.tm_sec);
        fields = fieldsOf(date);
    }
    // Freed on the success path as well; the early return is taken only when nothing was
    // allocated.
    ASN1_TIME_free(time);
    return fields;
}

// ---- CryptoSignature ----

CryptoSignature::~CryptoSignature() {
    // The signer certificate is deleted only when owned; the shared certificate list and the
    // timestamps are released through their shared_ptrs.
    if (m_ownsCertificate) delete m_signerCertificate;
}

void CryptoSignature::fill(int index, int type, const std::u16string& digestOid, const std::u16string& signatureOid,
                           StlCryptoCert* signerCertificate, std::vector<std::shared_ptr<StlCryptoCert>> certificates,
                           const DateFields& signingTime, std::shared_ptr<ICryptoTimestamp> signatureTimestamp,
                           std::shared_ptr<ICryptoTimestamp> verificationDataTimestamp,
                           std::vector<std::shared_ptr<ICryptoTimestamp>> archiveTimestamps,
                           std::shared_ptr<const std::string> encoded) {
    m_index = index;
    m_type = type;
    m_digestOid = digestOid;
    m_signatureOid = signatureOid;
    // The previous certificate is released before the new pointer is taken, so calling fill a
    // second time does not leak it.
    if (m_ownsCertificate) delete m_signerCertificate;
    m_ownsCertificate = true;
    m_signerCertificate = signerCertificate;
    m_certificates = std::move(certificates);
    m_signingTime = signingTime;
    m_signatureTimestamp = std::move(signatureTimestamp);
    m_verificationDataTimestamp = std::move(verificationDataTimestamp);
    m_archiveTimestamps = std::move(archiveTimestamps);
    // The encoded message is shared with the other signers of the same signature rather than
    // copied for each one.
    m_encoded = std::move(encoded);
}

int CryptoSignature::getIndex(int* out) {
    *out = m_index;
    return 0;
}

int CryptoSignature::getSignatureType(int* out) {
    *out = m_type;
    return 0;
}

int CryptoSignature::getHashAlgorithm(std::u16string* out) {
    *out = m_digestOid;
    return 0;
}

int CryptoSignature::getSignAlgorithm(std::u16string* out) {
    *out = m_signatureOid;
    return 0;
}

int CryptoSignature::getSignCertificate(IStlCryptoCert** out) {
    // Each call hands out a new certificate built by freshCopy, which the caller must free. Having
    // no certificate, or having one without DER, throws kNotCertificate inside runSlot.
    return runSlot([&] {
        if (!m_signerCertificate) throw StlCryptoException(status::kNotCertificate);
        *out = freshCopy(*m_signerCertificate);
        return 0;
    });
}

int CryptoSignature::getCertificatesForVerifySignature(CertHolderList* out) {
    return runSlot([&] {
        // Appends to out without clearing it. A null entry, as describeTimestampSigner leaves for
        // a token without a certificate, throws after the earlier entries have already been
        // appended.
        for (const auto& cert : m_certificates) {
            if (!cert) throw StlCryptoException(status::kNotCertificate);
            out->emplace_back(freshCopy(*cert), true);
        }
        return 0;
    });
}

int CryptoSignature::getUnverifiedSignatureTime(DateFields* out) {
    *out = m_signingTime;
    return 0;
}

int CryptoSignature::getSignatureTimestamp(std::shared_ptr<ICryptoTimestamp>* out) {
    *out = m_signatureTimestamp;
    return 0;
}

int CryptoSignature::getSignatureVerificationDataTimestamp(std::shared_ptr<ICryptoTimestamp>* out) {
    *out = m_verificationDataTimestamp;
    return 0;
}

int CryptoSignature::getArchiveTimestamps(std::vector<std::shared_ptr<ICryptoTimestamp>>* out) {
    *out = m_archiveTimestamps;
    return 0;
}

int CryptoSignature::getData(char16_t** out, size_t* count) {
    *out = nullptr;
    *count = 0;
    // A signature without content, or whose content cannot be read, simply has no data.
    runSlot([&] {
        std::string content;
        // If there is no message, or embeddedContent fails, the lambda returns early and out and
        // count stay null and zero.
        if (!m_encoded || !embeddedContent(*m_encoded, &content)) return 0;
        base64EncodeU16Buffer(content, out, count);
        return 0;
    });
    // runSlot's status is discarded, so this method returns 0 whatever happened inside.
    return 0;
}

int CryptoSignature::getDataText(std::string* out) {
    out->clear();
    // As getData: no content, or content that cannot be read, is simply no data.
    runSlot([&] {
        if (!m_encoded) return 0;
        const std::string& der = *m_encoded;
        size_t offset = 0, length = 0;
        // Encoded where it lies in the message: the content is not held a second time.
        if (embeddedContentSpan(der, &offset, &length)) {
            base64EncodeLined(reinterpret_cast<const uint8_t*>(der.data()) + offset, length, out);
            return 0;
        }
        // Fallback for when embeddedContentSpan cannot report a span: embeddedContent produces a
        // separate copy, which is encoded instead.
        std::string content;
        if (embeddedContent(der, &content))
            base64EncodeLined(reinterpret_cast<const uint8_t*>(content.data()), content.size(), out);
        return 0;
    });
    return 0;
}

int CryptoSignature::getSignatureBytes(std::vector<uint8_t>* out) {
    // Returns the whole encoded message shared by all its signers, not only this signer's part;
    // with no message the vector is emptied.
    if (m_encoded) out->assign(m_encoded->begin(), m_encoded->end());
    else out->clear();
    return 0;
}

// ---- CryptoSignaturesContainer and CryptoTimestamp ----

int CryptoSignaturesContainer::getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) {
    *out = m_signatures;
    return 0;
}

void CryptoTimestamp::fill(const DateFields& generationTime, std::vector<uint8_t> imprint, std::string imprintOid,
                           int kind, std::unique_ptr<CryptoSignaturesContainer> signers) {
    m_generationTime = generationTime;
    m_imprint = std::move(imprint);
    m_imprintOid = std::move(imprintOid);
    m_kind = kind;
    m_signers = std::move(signers);
}

int CryptoTimestamp::getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) {
    // A timestamp filled without a signer container reports an empty list instead of an error.
    if (!m_signers) {
        out->clear();
        return 0;
    }
    return m_signers->getSignatures(out);
}

int CryptoTimestamp::getDate(DateFields* out) {
    *out = m_generationTime;
    return 0;
}

int CryptoTimestamp::getImprint(std::vector<uint8_t>* out) {
    *out = m_imprint;
    return 0;
}

int CryptoTimestamp::getImprintAlgorithm(std::string* out) {
    *out = m_imprintOid;
    return 0;
}

int CryptoTimestamp::getKind(int* out) {
    *out = m_kind;
    return 0;
}

// ---- building ----

void StlCryptoManager::describeTimestampSigner(const std::vector<uint8_t>& token, CryptoSignature* out) {
    // The token is decoded as a CMS message of its own, and only its first signer, index 0, is
    // described.
    CAdESMessage message(*proxy(), this);
    message.decode(token);
    std::string digestOid, signatureOid;
    bool hasDigest = message.getSignerHashAlgorithm(0, digestOid);
    bool hasSignature = message.getSignerSignatureAlgorithm(0, signatureOid);
    std::unique_ptr<IStlCryptoCert> found(message.getSignerCertificate(0));
    // If the found certificate is an StlCryptoCert, it is taken over from found. Otherwise found
    // frees it and an empty certificate stands in, so signer is never null.
    auto* parsed = dynamic_cast<StlCryptoCert*>(found.get());
    std::unique_ptr<StlCryptoCert> signer(parsed ? static_cast<StlCryptoCert*>(found.release())
                                                 : new StlCryptoCert());
    std::vector<std::shared_ptr<StlCryptoCert>> certificates;
    certificates.emplace_back(ownCopy(signer.get(), compatibilityVersion()));
    // Without a certificate from the token the list still holds one, empty, so that asking for it
    // reports the missing certificate.
    if (!certificates.back()->der()) certificates.back().reset();
    DateFields signingTime = signingTimeOf(message, 0);
    int type = message.getSignatureType(0);
    // A timestamp's signer carries no timestamps of its own, and its encoded bytes are the token,
    // so getSignatureBytes on it returns the token.
    out->fill(0, type, utf8ToU16(oidText(hasDigest, digestOid).c_str()),
              utf8ToU16(oidText(hasSignature, signatureOid).c_str()), signer.release(), std::move(certificates),
              signingTime, nullptr, nullptr, {}, std::make_shared<const std::string>(token.begin(), token.end()));
}

std::shared_ptr<ICryptoTimestamp> StlCryptoManager::makeTimestampDescription(const std::vector<uint8_t>& token,
                                                                            DatePoint generationTime, int kind,
                                                                            const std::vector<uint8_t>& imprint,
                                                                            const std::string& imprintOid) {
    // An empty token gives nullptr, which callers keep as no timestamp, or drop, for archives.
    if (token.empty()) return nullptr;
    // The token's signer is described first and wrapped in a one-entry container, which the
    // timestamp then takes over.
    auto signer = std::make_shared<CryptoSignature>();
    describeTimestampSigner(token, signer.get());
    auto signers = std::make_unique<CryptoSignaturesContainer>();
    signers->add(signer);
    auto timestamp = std::make_shared<CryptoTimestamp>();
    // A generationTime of zero becomes all-zero fields through fieldsOf.
    timestamp->fill(fieldsOf(generationTime), imprint, imprintOid, kind, std::move(signers));
    return timestamp;
}

namespace {

// The first value of the signer's unsigned attribute, parsed (a token that does not parse is
// still described, with what the parse left).
struct AttributeToken {
    std::vector<uint8_t> token;
    TimestampInfo info;
};

bool readAttributeToken(CAdESMessage& message, unsigned signer, const char* oid, AttributeToken* out) {
    out->token.clear();
    // When the read fails, the token is cleared again so that a failed read never leaves bytes
    // behind.
    if (!message.getUnauthAttribute(signer, oid, out->token, false, nullptr)) {
        out->token.clear();
        return false;
    }
    // The parse result is not checked: info keeps whatever the parse filled, and the token is
    // still reported as found.
    message.readTimestampAttribute(static_cast<int>(signer), oid, &out->info);
    return true;
}

}  // namespace

void StlCryptoManager::getCryptoSignaturesContainerImpl(std::string signature, ICryptoSignaturesContainer** out) {
    // One copy of the message, shared by every signer's description: the request's own bytes
    // when they were DER already.
    auto encoded = std::make_shared<const std::string>(signatureToDer(std::move(signature)));
    // Swapping with an empty string frees the parameter's buffer, which a moved-from string is not
    // required to do, so a large input is not held twice while decoding.
    std::string().swap(signature);
    const std::string& der = *encoded;
    CAdESMessage message(*proxy(), this);
    // Read where it lies: a copy of a message of many megabytes would stand beside the provider's.
    message.decode(der.data(), static_cast<int>(der.size()));
    // Signers are described in message order, and signer i's description gets index i.
    unsigned count = message.getSignerCount();
    auto container = std::make_unique<CryptoSignaturesContainer>();
    for (unsigned i = 0; i < count; ++i) {
        const int signer = static_cast<int>(i);
        std::vector<IStlCryptoCert*> checkCerts;
        // Only the certificates offered for checking signer i are requested; the other outputs are
        // passed as null.
        bool collected = message.collectSignatureInfoData(signer, &checkCerts, nullptr, nullptr, nullptr);
        // One signer whose data cannot be collected fails the whole call, after the certificates
        // collected so far are freed.
        if (!collected) {
            deleteCertificates(&checkCerts);
            throw StlCryptoException(kSignerDataUnavailable);
        }
        std::vector<std::shared_ptr<StlCryptoCert>> certificates;
        // The candidates are owned here. The try block frees them if init or compare throws, and
        // the normal path frees them after copying.
        try {
            for (IStlCryptoCert* candidate : checkCerts) {
                auto* cert = dynamic_cast<StlCryptoCert*>(candidate);
                // Candidates that are not StlCryptoCert or have no parsed X509 are skipped, and
                // duplicates are dropped by compare: candidates A, B, A give the list A, B.
                if (!cert || !cert->getX509()) continue;
                bool seen = false;
                for (const auto& earlier : certificates) seen = seen || earlier->compare(cert) == 0;
                if (seen) continue;
                auto copy = std::make_shared<StlCryptoCert>();
                copy->init(cert->der(), cert->derLength(), compatibilityVersion());
                certificates.push_back(std::move(copy));
            }
        } catch (...) {
            deleteCertificates(&checkCerts);
            throw;
        }
        deleteCertificates(&checkCerts);

        std::string digestOid, signatureOid;
        bool hasDigest = message.getSignerHashAlgorithm(i, digestOid);
        bool hasSignature = message.getSignerSignatureAlgorithm(i, signatureOid);
        DateFields signingTime = signingTimeOf(message, i);
        std::unique_ptr<IStlCryptoCert> found(message.getSignerCertificate(i));
        // ownCopy copies the DER, so the message's certificate can be freed at once.
        std::unique_ptr<StlCryptoCert> signerCert(ownCopy(found.get(), compatibilityVersion()));
        found.reset();

        AttributeToken read;
        std::shared_ptr<ICryptoTimestamp> signatureTimestamp;
        // The signature-timestamp attribute becomes a timestamp of kind 0.
        if (readAttributeToken(message, i, cadesoid::kSignatureTimestamp, &read))
            signatureTimestamp = makeTimestampDescription(read.token, read.info.generationTime, 0, read.info.imprint,
                                                          read.info.hashOid);
        std::shared_ptr<ICryptoTimestamp> dataTimestamp;
        AttributeToken esc;
        // At most one verification-data timestamp is kept: an ESC attribute, kind 1, wins, and the
        // cert-CRL attribute, kind 2, is read only when there is none.
        if (readAttributeToken(message, i, cadesoid::kEscTimestamp, &esc)) {
            dataTimestamp = makeTimestampDescription(esc.token, esc.info.generationTime, 1, esc.info.imprint,
                                                     esc.info.hashOid);
        } else {
            AttributeToken certCrl;
            if (readAttributeToken(message, i, cadesoid::kCertCrlTimestamp, &certCrl))
                dataTimestamp = makeTimestampDescription(certCrl.token, certCrl.info.generationTime, 2,
                                                         certCrl.info.imprint, certCrl.info.hashOid);
        }

        std::vector<std::shared_ptr<ICryptoTimestamp>> archives;
        // Version-2 archive tokens come first, as kind 3, then the others, as kind 4. Tokens that
        // readTimestampToken rejects are skipped, unlike the attribute tokens above, which are
        // described even when their parse fails.
        for (bool v2 : {true, false}) {
            std::vector<std::vector<uint8_t>> tokens;
            message.getArchiveTimestamps(signer, v2, &tokens);
            for (const auto& token : tokens) {
                TimestampInfo info;
                if (!message.readTimestampToken(token, &info, true)) continue;
                auto description = makeTimestampDescription(token, info.generationTime, v2 ? 3 : 4, info.imprint,
                                                            info.hashOid);
                // An empty token gives nullptr, and that token is left out of the list.
                if (description) archives.push_back(std::move(description));
            }
        }

        int type = message.getSignatureType(signer);
        auto description = std::make_shared<CryptoSignature>();
        description->fill(signer, type, utf8ToU16(oidText(hasDigest, digestOid).c_str()),
                          utf8ToU16(oidText(hasSignature, signatureOid).c_str()), signerCert.release(),
                          std::move(certificates), signingTime, std::move(signatureTimestamp),
                          std::move(dataTimestamp), std::move(archives), encoded);
        container->add(std::move(description));
    }
    *out = container.release();
}

int StlCryptoManager::getCryptoSignaturesContainerB(const char16_t* data, size_t count,
                                                     ICryptoSignaturesContainer** out) {
    return runSlot([&] {
        // Base64 text in count char16_t units, turned into bytes by decodePageBase64 before the
        // shared implementation runs.
        getCryptoSignaturesContainerImpl(decodePageBase64(data, count), out);
        return 0;
    });
}

int StlCryptoManager::getCryptoSignaturesContainerBytes(DecodedBase64 signature, ICryptoSignaturesContainer** out) {
    return runSlot([&] {
        getCryptoSignaturesContainerImpl(decodePageBase64(std::move(signature)), out);
        return 0;
    });
}

int StlCryptoManager::getCryptoSignaturesContainerF(const std::u16string& path, ICryptoSignaturesContainer** out) {
    return runSlot([&] {
        std::string bytes;
        // The file is read whole into memory; readFile is given status::kMaxDataSize and
        // status::kTooLarge.
        readFile(path, &bytes, status::kMaxDataSize, status::kTooLarge);
        getCryptoSignaturesContainerImpl(std::move(bytes), out);
        return 0;
    });
}

}  // namespace plover
