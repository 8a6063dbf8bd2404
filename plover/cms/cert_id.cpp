/*
 * Builds the DER of an OCSP CertID by finding the serial number in the certificate and the subject
 * name and public key in the issuer, hashing the last two through the crypto services, and joining
 * the four parts into one SEQUENCE.
 */
#include "cms/cert_id.h"

#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "provider/crypto_services.h"
#include "util/status.h"

namespace plover {

namespace {

// The bytes are copied into a vector for hashImpl, and the digest comes back as a byte string so
// it can be put straight into a DER TLV.
std::string digestOf(CryptoServices& manager, const std::string& bytes, const std::string& oid) {
    std::vector<uint8_t> hash;
    manager.hashImpl(0, std::vector<uint8_t>(bytes.begin(), bytes.end()), oid, &hash);
    return std::string(hash.begin(), hash.end());
}

}  // namespace

std::string makeOcspCertId(CryptoServices& manager, const std::string& certificateDer, const std::string& issuerDer,
                           const std::string& digestOid) {
    DerSpan serial, subject, key;
    // The paths pick the serial INTEGER of the certificate, and the subject Name and the public
    // key BIT STRING of the issuer; a BIT STRING with no content byte has no unused-bits count to
    // skip.
    if (!findSpan(certificateDer, "30/30/02", &serial) || !findSpan(issuerDer, "30/30/30[4]", &subject) ||
        !findSpan(issuerDer, "30/30/30[5]/03", &key) || key.contentLength < 1)
        throw StlCryptoException(status::kNotCertificate);
    // The key hash covers the BIT STRING's bits, not its unused-bits count.
    std::string keyBits = issuerDer.substr(key.contentOffset + 1, key.contentLength - 1);
    // The two-byte NULL is built with an explicit length because the literal holds a zero byte
    // that would otherwise end the string.
    std::string algorithm = derb::sequence(derb::oid(digestOid) + std::string("\x05\x00", 2));
    // The name hash covers the whole Name TLV, tag and length included, while the key hash covers
    // only the key bits.
    std::string nameHash = digestOf(manager, tlvBytes(issuerDer, subject), digestOid);
    std::string keyHash = digestOf(manager, keyBits, digestOid);
    // The serial is copied as its complete INTEGER TLV, so its sign byte and length stay as the
    // certificate has them.
    return derb::sequence(algorithm + derb::tlv(0x04, nameHash) + derb::tlv(0x04, keyHash) + tlvBytes(certificateDer, serial));
}

}  // namespace plover
