#include "cades/signature_check.h"

#include <ctime>
#include <memory>
#include <vector>

#include "cades/cades_message.h"
#include "cms/cms_verifier.h"
#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "enhance/cades_enhance.h"
#include "util/diag_log.h"
#include "provider/crypto_services.h"
#include "net/fetch_budget.h"
#include "path/certificate_validation.h"
#include "util/ossl_helpers.h"

namespace plover {

namespace {

constexpr uint32_t kPathOnly =
    valopt::kFull & ~(valopt::kOnlineOcsp | valopt::kDownloadCrls | valopt::kUseCrls | valopt::kCrlsFromStores);

// Frees what the gathering hands over.
struct Gathered {
    Gathered() = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    ~Gathered() {
        deleteCertificates(&check);
        deleteCertificates(&certs);
        delete lastTsa;
    }
    std::vector<IStlCryptoCert*> check, certs;
    std::vector<std::string> ocsps, crls;
    IStlCryptoCert* lastTsa = nullptr;
};

std::string attribute(const char* oid, const std::string& value) {
    return derb::sequence(derb::oid(oid) + derb::tlv(0x31, value));
}

// The SignerInfo as the path validator is to read it: its certificate-values and
// revocation-values stand for every certificate, CRL and OCSP answer the signature and its
// time-stamp tokens carry, so that a token's own evidence serves the paths and revocation checks
// too. The validator only looks things up in it (and keys its results with that material).
std::string withGatheredEvidence(const std::string& signerInfo, const Gathered& gathered) {
    std::string certificates;
    for (IStlCryptoCert* cert : gathered.certs) {
        std::string der;
        if (cert && cert->doExport(&der) == 0) certificates += der;
    }
    std::string crls, ocsps;
    for (const std::string& crl : gathered.crls) crls += crl;
    for (const std::string& ocsp : gathered.ocsps) ocsps += ocsp;
    DerSpan whole;
    if ((certificates.empty() && crls.empty() && ocsps.empty()) || !findSpan(signerInfo, "30", &whole))
        return signerInfo;

    std::string fields, unsignedAttributes;
    const std::string replaced[] = {derb::oid(cadesoid::kCertificateValues), derb::oid(cadesoid::kRevocationValues)};
    for (const DerSpan& field : childrenOf(signerInfo, whole)) {
        if (static_cast<uint8_t>(signerInfo[field.offset]) != 0xA1) {
            fields += tlvBytes(signerInfo, field);
            continue;
        }
        for (const DerSpan& attr : childrenOf(signerInfo, field)) {
            const std::string bytes = tlvBytes(signerInfo, attr);
            DerSpan type;
            const bool ours = findSpan(bytes, "30/06", &type) &&
                              (tlvBytes(bytes, type) == replaced[0] || tlvBytes(bytes, type) == replaced[1]);
            if (!ours) unsignedAttributes += bytes;
        }
    }
    if (!certificates.empty())
        unsignedAttributes += attribute(cadesoid::kCertificateValues, derb::sequence(certificates));
    std::string revocationValues;
    if (!crls.empty()) revocationValues += derb::tlv(0xA0, derb::sequence(crls));
    if (!ocsps.empty()) revocationValues += derb::tlv(0xA1, derb::sequence(ocsps));
    if (!revocationValues.empty())
        unsignedAttributes += attribute(cadesoid::kRevocationValues, derb::sequence(revocationValues));
    return derb::sequence(fields + derb::tlv(0xA1, unsignedAttributes));
}

[[noreturn]] void fail(int code, const char* what, unsigned signer) {
    logLine(std::string(what) + " (signer " + std::to_string(signer) + ")");
    throw StlCryptoException(code);
}

// Each token in full: its own signature, its imprint, and its hash index against the
// certificates, revocation items and unsigned attributes the signature carries now.
void verifyArchiveTimestamps(CryptoServices& manager, CAdESMessage& message, unsigned signer) {
    std::vector<std::vector<uint8_t>> tokens;
    if (!message.getUnauthAttributes(signer, cadesoid::kArchiveTimestampV3, tokens, false, nullptr)) return;
    CAdESEnhancer checker(message, manager);
    for (const auto& token : tokens) {
        int code = checker.verifyArchiveTimestampToken(static_cast<int>(signer), token, nullptr);
        if (code) {
            logNumber(static_cast<unsigned>(code));
            fail(status::kArchiveTimestampInvalid, "archive-time-stamp-v3 does not verify", signer);
        }
    }
}

}  // namespace

void checkCadesSigners(CryptoServices& manager, const std::string& der,
                       const std::vector<std::string>& verifiedSigners) {
    // Every download of this check (all signers, their time-stamping units) shares one allowance.
    FetchBudgetScope budget;
    CAdESMessage message(*manager.proxy(), &manager);
    message.decode(der.data(), static_cast<int>(der.size()));
    const unsigned count = message.getSignerCount();
    if (verifiedSigners.size() != count) fail(status::kCadesCheckFailed, "signers not verified", 0);
    for (unsigned i = 0; i < count; ++i) {
        verifyArchiveTimestamps(manager, message, i);
        const int signer = static_cast<int>(i);
        Gathered gathered;
        time_t when = std::time(nullptr);
        if (message.isCAdES_T(signer) || message.isCAdES_A_v3(signer)) {
            DatePoint proof = 0;
            bool collected = false;
            try {
                collected = message.collectVerificationData(signer, &proof, &gathered.check, &gathered.lastTsa,
                                                            &gathered.certs, &gathered.ocsps, &gathered.crls);
            } catch (const StlCryptoException&) {
                collected = false;
            }
            if (!collected) fail(status::kCadesCheckFailed, "CAdES verification data unavailable", i);
            if (proof) when = dateToTimeT(proof);
        } else {
            std::unique_ptr<IStlCryptoCert> cert(message.getSignerCertificate(i));
            if (!cert || !cert->hasData()) fail(status::kCadesCheckFailed, "no signer certificate", i);
            gathered.check.push_back(cert.release());
        }
        if (gathered.lastTsa) {
            gathered.check.push_back(gathered.lastTsa);
            gathered.lastTsa = nullptr;
        }
        unsigned infoLength = 0;
        const char* info = getSignerInfo(der.data(), static_cast<unsigned>(der.size()), signer, &infoLength);
        const std::string signerInfo =
            withGatheredEvidence(info ? std::string(info, infoLength) : std::string(), gathered);
        for (size_t c = 0; c < gathered.check.size(); ++c) {
            std::string certificate;
            if (gathered.check[c]->doExport(&certificate) != 0 || certificate.empty())
                fail(status::kCadesCheckFailed, "certificate unreadable", i);
            // What is judged is exactly what verified: a trusted certificate standing beside the
            // one whose key signed must not lend it its trust.
            if (c == 0 && certificate != verifiedSigners[i])
                fail(status::kCadesCheckFailed, "judged certificate is not the one that verified", i);
            auto* parsed = dynamic_cast<StlCryptoCert*>(gathered.check[c]);
            X509* x509 = parsed ? parsed->getX509() : nullptr;
            if (c == 0 && !keyUsageAllowsSigning(x509)) fail(status::kCadesCheckFailed, "signer key usage", i);
            if (c > 0 && !isTimeStampingUnit(x509)) fail(status::kCadesCheckFailed, "time-stamping unit usage", i);
            // The signer's certificate is judged whole; a time-stamping unit's needs a path to a
            // trusted root and validity at the time, its revocation is not judged (units often
            // publish no status for their certificates).
            int verdict = validateCertificateAt(manager, certificate, der, signerInfo, when,
                                                c == 0 ? valopt::kFull : kPathOnly);
            if (verdict) {
                logNumber(static_cast<unsigned>(verdict));
                fail(status::kCadesCheckFailed, "certificate check failed", i);
            }
        }
    }
}

}  // namespace plover
