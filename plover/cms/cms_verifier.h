#pragma once

// OpenSSL's X509_NAME first: the provider's header defines its own name otherwise.
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "cms/signed_data.h"
#include "cms/signer_certificate.h"
#include "provider/providers.h"

namespace plover {

namespace status {
constexpr int kVerifyOutOfMemory = 14;
constexpr int kVerifyWithoutContent = 0x11200020;
}  // namespace status

// Signature formats as the verification trace names them.
namespace sigformat {
constexpr int kNone = 0;
constexpr int kPkcs7 = 1;
constexpr int kCms = 2;
constexpr int kCadesBes = 3;
constexpr int kCadesT = 4;
}  // namespace sigformat

// The cryptographic check of a CMS SignedData straight on its DER: the signer's certificate,
// signing-certificate-v2, messageDigest and the signature value of every SignerInfo. Paths,
// revocation and CAdES levels are judged elsewhere. Results are status words (0 success);
// provider lookups come from the manager given, which keeps them.
class CmsVerifier {
public:
    CmsVerifier(CryptoProxy* proxy, CProviderManager* providers) : m_proxy(proxy), m_providers(providers) {}

    // Every SignerInfo over the content (null: the encapsulated content). The certificates of
    // the signers found are appended in SignerInfo order; failedSigner gets -1, or the 0-based
    // index of the first SignerInfo that failed, whose status is the result. A SignedData
    // without any SignerInfo is refused (0x8009200E): it vouches for nothing.
    int verifySignatures(const char* signature, int length, const void* content, int contentLength,
                         std::vector<std::string>* signerCertificates, int* failedSigner = nullptr);
    // One SignerInfo (its DER, inside the signature or apart) against one certificate.
    int verifySigner(const char* signature, int length, const void* content, unsigned contentLength,
                     const char* signerInfo, unsigned signerInfoLength, const char* certificate,
                     unsigned certificateLength, int* format = nullptr);
    // 0x80092004 when the SignerInfo has no signing-certificate-v2 attribute.
    int checkSigningCertificateV2(const char* signerInfo, unsigned length, const char* certificate,
                                  int certificateLength);
    // signerInfo null: the signature's first SignerInfo. The choice is chooseSignerCertificate's.
    int findSignerCertificate(const char* signature, unsigned length, const char* signerInfo,
                              unsigned long signerInfoLength, std::string* certificate,
                              CertificateSource* source = nullptr);

private:
    // A hash of the data by a provider of the digest; 0 or the provider's status.
    int hash(const std::string& digestOid, int paramFlags, const uint8_t* data, size_t length,
             std::string* out);

    CryptoProxy* m_proxy;
    CProviderManager* m_providers;
};

// The DER of SignerInfo index (0-based) inside the signature, or null with length 0.
const char* getSignerInfo(const char* signature, unsigned length, int index, unsigned* signerInfoLength);

}  // namespace plover
