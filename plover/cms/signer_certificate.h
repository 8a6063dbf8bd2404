#pragma once

// OpenSSL's X509_NAME first: the provider's header defines its own name otherwise.
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "provider/crypto_proxy.h"

namespace plover {

namespace status {
// Two different certificates answer to one SignerInfo's issuer and serial number: which key
// signed cannot be told, so the signature is refused.
constexpr int kSignerCertificateAmbiguous = static_cast<int>(0x8009200D);  // CRYPT_E_BAD_MSG
}  // namespace status

// Where a signer's certificate was found.
enum class CertificateSource { kSignedData, kCertificateValues, kSystemStore };

// The certificates a SignedData carries, keyed by issuer Name and serial number as DER bytes.
// Only certificates that parse whole (validity times included) are kept: a certificate one
// reader takes and another drops would let the mathematical check and the trust decision look
// at different certificates. Built once per message, so that many signers cost one pass.
class SignerCertificateIndex {
public:
    // Every certificate of every certificates field of the SignedData in the ContentInfo.
    static SignerCertificateIndex ofSignedData(const char* der, size_t length);

    // A candidate certificate's DER; ignored when it does not parse.
    void add(const char* der, size_t length);
    // The distinct certificates that carry this issuer Name TLV and serial number TLV.
    const std::vector<std::string>* find(const std::string& issuer, const std::string& serial) const;
    size_t size() const { return m_size; }

private:
    std::unordered_map<std::string, std::vector<std::string>> m_byIssuerSerial;
    size_t m_size = 0;
};

// True when the bytes are exactly one X.509 certificate that OpenSSL reads whole, with readable
// validity times.
bool certificateParses(const char* der, size_t length);

// The issuer Name TLV and serial number TLV of a certificate's DER; false when absent.
bool certificateIssuerSerial(const char* der, size_t length, std::string* issuer, std::string* serial);

// The one choice of a SignerInfo's certificate, which every reader of signers uses (the
// mathematical check, the trust judgement, the certificate handed back and the descriptions):
// the certificates of the message, then those of the signer's certificate-values attributes,
// matched on the sid's issuer and serial number; when both hold matching certificates that
// differ, or one place holds two, the choice is refused. Only with none in the message are the
// provider's system stores asked. 0, CRYPT_E_BAD_MSG (no sid, or ambiguous),
// CRYPT_E_ISSUER_SERIALNUMBER (a sid without issuer and serial), or the stores' failure
// (CRYPT_E_SIGNER_NOT_FOUND when the provider names none). trace: write the verification trace
// lines of the search.
int chooseSignerCertificate(const CryptoProxy& proxy, const SignerCertificateIndex& messageCertificates,
                            const char* signerInfo, size_t signerInfoLength, std::string* certificate,
                            CertificateSource* source, bool trace);

}  // namespace plover
