#include "cades/signature_check.h"

#include <ctime>
#include <memory>
#include <vector>

#include "cades/cades_message.h"
#include "cades/cms_verifier.h"
#include "host/writer.h"
#include "managers/crypto_manager.h"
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

[[noreturn]] void fail(int code, const char* what, unsigned signer) {
    logLine(std::string(what) + " (signer " + std::to_string(signer) + ")");
    throw StlCryptoException(code);
}

void verifyArchiveTimestamps(CAdESMessage& message, unsigned signer) {
    std::vector<std::vector<uint8_t>> tokens;
    if (!message.getUnauthAttributes(signer, cadesoid::kArchiveTimestampV3, tokens, false, nullptr)) return;
    for (const auto& token : tokens) {
        bool good = false;
        try {
            good = message.checkArchiveTimestampV3Token(static_cast<int>(signer), token);
        } catch (const StlCryptoException&) {
            good = false;
        }
        if (!good) fail(status::kArchiveTimestampInvalid, "archive-time-stamp-v3 does not verify", signer);
    }
}

}  // namespace

void checkCadesSigners(StlCryptoManager& manager, const std::string& der) {
    CAdESMessage message(*manager.proxy(), &manager);
    message.decode(der.data(), static_cast<int>(der.size()));
    const unsigned count = message.getSignerCount();
    for (unsigned i = 0; i < count; ++i) {
        verifyArchiveTimestamps(message, i);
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
        const std::string signerInfo = info ? std::string(info, infoLength) : std::string();
        for (size_t c = 0; c < gathered.check.size(); ++c) {
            std::string certificate;
            if (gathered.check[c]->doExport(&certificate) != 0 || certificate.empty())
                fail(status::kCadesCheckFailed, "certificate unreadable", i);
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
