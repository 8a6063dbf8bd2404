/*
 * Tests CmsVerifier against openssl by judging the same signatures with both and checking the
 * status codes, the reported failing signer, the certificates returned and the log lines.
 * Signatures come from the fixture's signData and are then altered by fixture helpers: bytes
 * flipped, attributes removed and re-signed, contents chunked, or certificates moved between the
 * certificates field and the certificate-values unsigned attribute. Each verdict goes through
 * ours, which wraps verifySignatures. The tests also cover the order of the signer-certificate
 * sources, the logged signature format, getSignerInfo, signing-certificate-v2 forms, and several
 * certificates that claim the same signer.
 */
#include "cades/tests/cades_fixture.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cms/cms_verifier.h"
#include "cms/cms_message.h"
#include "cms/der_build.h"
#include "util/status.h"

using namespace plover;
using testing_support::CadesFixture;
using testing_support::LogCapture;

namespace {

// Type of the messageDigest signed attribute, removed in the row that re-signs without it.
constexpr const char* kMessageDigestOid = "1.2.840.113549.1.9.4";

// Finds the first occurrence of the marker and flips the lowest bit of the byte at skip positions
// past its end. With "the signed" and skip 2 in "the signed words", the byte after " w" changes
// from 'o' (0x6F) to 'n' (0x6E). A missing marker fails the test and returns the bytes unchanged.
std::string withFlippedByteAfter(std::string der, const std::string& marker, size_t skip) {
    size_t at = der.find(marker);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) der[at + marker.size() + skip] ^= 0x01;
    return der;
}

}  // namespace

class CmsVerifierTest : public CadesFixture {
protected:
    // Our verdict and openssl's on the same signature.
    int ours(const std::string& der, const std::string* content, std::vector<std::string>* certs = nullptr,
             int* failed = nullptr) {
        std::vector<std::string> scratch;
        return verifier().verifySignatures(der.data(), static_cast<int>(der.size()), content ? content->data() : nullptr,
                                           content ? static_cast<int>(content->size()) : 0, certs ? certs : &scratch,
                                           failed);
    }
};

// The same signatures judged by us and by `openssl cms -verify -noverify`; where we refuse what
// openssl accepts or the other way round, the row says so and why.
TEST_F(CmsVerifierTest, VerdictsAgreeWithOpenssl) {
    const std::string data = "the signed words\n";
    const std::string attached = signData(data, {"-nodetach"});
    const std::string detached = signData(data, {});
    const std::string cades = signData(data, {"-nodetach", "-cades"});
    const std::string twoSigners =
        signData(data, {"-nodetach", "-signer", file("second.pem"), "-inkey", file("second.key")});
    const std::string indefinite = signData(data, {"-nodetach", "-stream"});
    const std::string noAttributes = signData(data, {"-nodetach", "-noattr"});
    const std::string other = "the signed words!\n";

    struct Case {
        std::string name;
        std::string signature;
        const std::string* content;
        int ourStatus;  // 0, or the status we answer
        bool opensslAccepts;
    };
    // Each row pairs our status with openssl's yes or no on the same bytes; rows where the two
    // verdicts differ carry a comment giving the reason.
    const Case cases[] = {
        {"attached", attached, nullptr, 0, true},
        {"detached with its data", detached, &data, 0, true},
        {"CAdES-BES", cades, nullptr, 0, true},
        {"two signers", twoSigners, nullptr, 0, true},
        {"indefinite lengths", indefinite, nullptr, 0, true},
        {"no signed attributes", noAttributes, nullptr, 0, true},
        {"content in three chunks", chunkContent(attached, {3, 5}), nullptr, 0, true},
        {"re-signed unchanged", resignAttributes(attached, [](std::vector<std::string>&) {}), nullptr, 0, true},
        {"detached with other data", detached, &other, status::kHashValue, false},
        {"attached content changed", withFlippedByteAfter(attached, "the signed", 2), nullptr, status::kHashValue, false},
        {"content changed, no signed attributes", withFlippedByteAfter(noAttributes, "the signed", 2), nullptr,
         status::kBadSignatureRaw, false},
        {"signed attribute changed", flipSigningTime(attached), nullptr, status::kBadSignatureRaw, false},
        {"signature value changed", flipSignatureValue(attached, 0), nullptr, status::kBadSignatureRaw, false},
        {"second signature changed", flipSignatureValue(twoSigners, 1), nullptr, status::kBadSignatureRaw, false},
        // Signed attributes without messageDigest would let the signature stand for any content.
        {"messageDigest left out, re-signed",
         resignAttributes(attached, [](std::vector<std::string>& attrs) { removeAttribute(attrs, kMessageDigestOid); }),
         nullptr, status::kBadMessage, false},
        // openssl checks signing-certificate-v2 only when asked (-cades), as in the next row.
        {"signing-certificate-v2 hash changed, re-signed", resignAttributes(cades, flipCertHash), nullptr,
         status::kHashValue, true},
        // A SignedData without signers vouches for nothing.
        {"empty SignerInfos", emptySignerInfos(attached), nullptr, status::kNoSigner, false},
    };
    // SCOPED_TRACE names the row in every failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ours(c.signature, c.content), c.ourStatus);
        EXPECT_EQ(opensslVerifies(c.signature, c.content), c.opensslAccepts);
    }
    // Asked to check CAdES with the third argument, openssl accepts the unchanged signature and
    // refuses the changed certificate hash, agreeing with our kHashValue.
    EXPECT_TRUE(opensslVerifies(cades, nullptr, true));
    EXPECT_FALSE(opensslVerifies(resignAttributes(cades, flipCertHash), nullptr, true));
}

TEST_F(CmsVerifierTest, EveryFailureNamesItsSignerAndEveryFoundCertificateIsReturned) {
    const std::string data = "two hands\n";
    const std::string twoSigners =
        signData(data, {"-nodetach", "-signer", file("second.pem"), "-inkey", file("second.key")});
    std::vector<std::string> certs;
    // Both outputs are preset to values the verifier must overwrite. failed becomes the zero-based
    // index of the failing signer, here 1, and becomes -1 when all signers pass.
    int failed = 7;
    EXPECT_EQ(ours(flipSignatureValue(twoSigners, 1), nullptr, &certs, &failed), status::kBadSignatureRaw);
    EXPECT_EQ(failed, 1);
    // Certificates are returned for every signer found, in signer order, even when the second
    // signature fails.
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0], readDer("signer.pem"));
    EXPECT_EQ(certs[1], readDer("second.pem"));

    certs.clear();
    EXPECT_EQ(ours(twoSigners, nullptr, &certs, &failed), 0);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(certs.size(), 2u);

    // A detached signature without data stops before any signer is looked at.
    certs.clear();
    const std::string detached = signData(data, {});
    // The missing detached content is detected before any signer is read, so certs stays empty.
    EXPECT_EQ(ours(detached, nullptr, &certs, &failed), status::kNoContent);
    EXPECT_TRUE(certs.empty());

    // A caller that wants no certificates back passes none.
    EXPECT_EQ(verifier().verifySignatures(twoSigners.data(), static_cast<int>(twoSigners.size()), nullptr, 0, nullptr,
                                          nullptr),
              0);
}

TEST_F(CmsVerifierTest, SignerCertificateSourcesInOrder) {
    const std::string data = "where is the signer\n";
    const std::string withCerts = signData(data, {"-nodetach"});
    const std::string without = signData(data, {"-nodetach", "-nocerts"});
    // A -nocerts signature whose signer certificate is then placed in the certificate-values
    // unsigned attribute. This makes the second source the first one that holds it.
    const std::string inValues = addUnsignedAttribute(
        without, "1.2.840.113549.1.9.16.2.23", derb::sequence(readDer("signer.pem")));
    struct Case {
        const char* name;
        std::string signature;
        CertificateSource source;
        const char* place;
    };
    // Sources are tried in the order of the rows: the certificates field, then certificate-values,
    // then the system store. The log line names the place that answered.
    const Case cases[] = {
        // The signer's certificate is in the personal store as well: the signature's own wins.
        {"signed data", withCerts, CertificateSource::kSignedData, "поле 'signedData/certificates'"},
        {"certificate-values", inValues, CertificateSource::kCertificateValues, "неподписываемом атрибуте 'id-aa-ets-certValues'"},
        {"system store", without, CertificateSource::kSystemStore, "системном хранилище"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string cert;
        CertificateSource source{};
        ASSERT_EQ(verifier().findSignerCertificate(c.signature.data(), static_cast<unsigned>(c.signature.size()),
                                                   nullptr, 0, &cert, &source),
                  0);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(cert, readDer("signer.pem"));
        EXPECT_TRUE(log.contains(std::string("Найден сертификат в ") + c.place)) << log.text();
        EXPECT_EQ(ours(c.signature, nullptr), 0);
    }

    // Nowhere at all: a signer issued by a CA the provider does not know.
    const std::string stranger = signData(data, {"-nodetach", "-nocerts", "-signer", file("stranger.pem"), "-inkey",
                                                 file("stranger.key")});
    std::string cert;
    // A signer known to no source makes both the lookup and the verification fail with a nonzero
    // status.
    EXPECT_NE(verifier().findSignerCertificate(stranger.data(), static_cast<unsigned>(stranger.size()), nullptr, 0,
                                               &cert, nullptr),
              0);
    EXPECT_NE(ours(stranger, nullptr), 0);

    // A subject-key-identifier sid names no issuer and serial to look for.
    const std::string byKey = signData(data, {"-nodetach", "-keyid"});
    // With -keyid the sid is a subject key identifier, which the verifier answers with
    // kIssuerSerial.
    EXPECT_EQ(ours(byKey, nullptr), status::kIssuerSerial);
}

TEST_F(CmsVerifierTest, TraceNamesTheSignatureFormat) {
    const std::string data = "formats\n";
    const std::string cms = signData(data, {"-nodetach"});
    const std::string cades = signData(data, {"-nodetach", "-cades"});
    // Unsigned attributes are outside the signature: a token's bytes are not looked at here.
    const std::string token = derb::sequence(derb::oid("1.2.840.113549.1.7.2"));
    const std::string cadesT = addUnsignedAttribute(cades, "1.2.840.113549.1.9.16.2.14", token);
    const std::string cadesTA = addUnsignedAttribute(cadesT, "0.4.0.1733.2.4", token);
    struct Case {
        const char* name;
        std::string signature;
        const char* line;
    };
    // The format line grows with the attributes present: none gives PKCS#7, signed attributes give
    // CMS, signing-certificate-v2 gives CAdES-BES, then the time-stamp attributes add CAdES-T and
    // CAdES-A v3.
    const Case cases[] = {
        {"no signed attributes", signData(data, {"-nodetach", "-noattr"}), "Формат подписи: PKCS#7\n"},
        {"signed attributes", cms, "Формат подписи: CMS\n"},
        {"signing-certificate-v2", cades, "Формат подписи: CAdES-BES\n"},
        {"signature-time-stamp", cadesT, "Формат подписи: CAdES-T\n"},
        {"and archive-time-stamp-v3", cadesTA, "Формат подписи: CAdES-T, CAdES-A v3\n"},
        // A content that fails its digest still reports what was read.
        {"content changed", withFlippedByteAfter(cades, "formats", 1), "Формат подписи: CAdES-BES\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ours(c.signature, nullptr);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    LogCapture log;
    EXPECT_EQ(ours(cadesTA, nullptr), 0);
    EXPECT_TRUE(log.contains("Неподписываемый атрибут: 1.2.840.113549.1.9.16.2.14, signature-time-stamp")) << log.text();
    EXPECT_TRUE(log.contains("...хеш-значение сертификата совпадает")) << log.text();
    EXPECT_TRUE(log.contains("...проверка электронной подписи 1 выполнена успешно")) << log.text();
}

TEST_F(CmsVerifierTest, SignerInfosByIndex) {
    const std::string twoSigners =
        signData("x", {"-nodetach", "-signer", file("second.pem"), "-inkey", file("second.key")});
    // signerInfos from the fixture splits out each SignerInfo TLV. getSignerInfo must return the
    // same bytes for indices 0 and 1.
    std::vector<std::string> infos = signerInfos(twoSigners);
    ASSERT_EQ(infos.size(), 2u);
    for (int i = 0; i < 3; ++i) {
        unsigned length = 99;
        const char* info = getSignerInfo(twoSigners.data(), static_cast<unsigned>(twoSigners.size()), i, &length);
        if (i < 2) {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(std::string(info, length), infos[static_cast<size_t>(i)]);
        } else {
            // An index past the last signer yields nullptr and sets the length to 0, overwriting
            // the preset 99.
            EXPECT_EQ(info, nullptr);
            EXPECT_EQ(length, 0u);
        }
    }
    unsigned length = 99;
    // Input that is not DER gives the same null pointer and zero length.
    EXPECT_EQ(getSignerInfo("not der", 7, 0, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

// signing-certificate-v2 in its short forms: the hash algorithm left to its default (SHA-256) and
// the issuer and serial left to the SignerInfo's sid; and naming another certificate.
TEST_F(CmsVerifierTest, SigningCertificateV2Forms) {
    const std::string cades = signData("short forms\n", {"-nodetach", "-cades"});
    const std::string cert = readDer("signer.pem");
    // Hashes the signer's whole DER certificate with SHA-256 and wraps the 32 bytes as an OCTET
    // STRING. This gives the certHash that every well-formed row carries.
    uint8_t sha256[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(cert.data()), cert.size(), sha256);
    const std::string certHash = derb::octets(sha256, sizeof sha256);
    DerSpan issuer, serial;
    ASSERT_TRUE(findSpan(cert, "30/30/30[2]", &issuer));
    ASSERT_TRUE(findSpan(cert, "30/30/02", &serial));
    // Builds IssuerSerial: a GeneralNames SEQUENCE holding the issuer Name under the [4]
    // directoryName tag, followed by the given serial TLV.
    auto issuerSerial = [&](const std::string& serialTlv) {
        return derb::sequence(derb::sequence(derb::tlv(0xA4, tlvBytes(cert, issuer))) + serialTlv);
    };
    // Replaces the signing-certificate-v2 attribute with one holding a single certId, sorts the
    // encoded attributes into DER SET OF order and re-signs. This ensures that only the certId
    // content can decide each row's verdict.
    auto withCertId = [&](const std::string& certId) {
        return resignAttributes(cades, [&](std::vector<std::string>& attrs) {
            removeAttribute(attrs, "1.2.840.113549.1.9.16.2.47");
            attrs.push_back(attribute("1.2.840.113549.1.9.16.2.47", derb::sequence(derb::sequence(certId))));
            std::sort(attrs.begin(), attrs.end());
        });
    };
    struct Case {
        const char* name;
        std::string certId;
        int status;
    };
    // A serial other than the signer's, here 0x7F, and a certId without certHash are malformed,
    // kBadMessage. A hash of 32 bytes of 0x11 is well formed but matches no certificate,
    // kHashValue.
    const Case cases[] = {
        {"hash only", derb::sequence(certHash), 0},
        {"hash and issuerSerial", derb::sequence(certHash + issuerSerial(tlvBytes(cert, serial))), 0},
        {"explicit SHA-256", derb::sequence(derb::algorithm("2.16.840.1.101.3.4.2.1") + certHash), 0},
        {"another serial", derb::sequence(certHash + issuerSerial(derb::tlv(0x02, "\x7f"))), status::kBadMessage},
        {"another certificate's hash", derb::sequence(derb::octets(std::vector<uint8_t>(32, 0x11))),
         status::kHashValue},
        {"no certHash", derb::sequence(derb::algorithm("2.16.840.1.101.3.4.2.1")), status::kBadMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(ours(withCertId(c.certId), nullptr), c.status) << log.text();
        // The format is logged as CAdES-BES even for rows that fail.
        EXPECT_TRUE(log.contains("Формат подписи: CAdES-BES")) << log.text();
    }
}

// A forged certificate F with the signer's issuer, serial number and subject but another key, and
// a signature by that other key without signed attributes or certificates. Wherever F and the
// genuine certificate L are put, the mathematical check and the message reader pick the same
// certificate (or both refuse), and a forgery never verifies.
TEST_F(CmsVerifierTest, OneSignerCertificateForEveryReader) {
    const std::string genuine = readDer("signer.pem");
    // Returns the children of tbsCertificate, the first child of the certificate. withTbs below
    // swaps in new parts but keeps the original signature algorithm and value.
    auto tbsParts = [](const std::string& cert) { return childTlvs(childTlvs(cert).at(0)); };
    auto withTbs = [](const std::string& cert, const std::vector<std::string>& parts) {
        auto fields = childTlvs(cert);
        fields.at(0) = derb::sequence(join(parts));
        return derb::sequence(join(fields));
    };
    // tbsCertificate: [0] version, serial, signature, issuer, validity, subject, key, [3] extensions
    std::vector<std::string> parts = tbsParts(genuine);
    // Part 6 is the public key, taken from second.pem. The forged certificate thus names the
    // signer but holds the second key.
    parts.at(6) = tbsParts(readDer("second.pem")).at(6);
    const std::string forged = withTbs(genuine, parts);
    std::vector<std::string> badMonth = parts;
    std::string validity = badMonth.at(4);
    std::vector<std::string> times = childTlvs(validity);
    // In the notAfter TLV, bytes 0 and 1 are tag and length, and in a UTCTime bytes 2 and 3 are
    // the year. Bytes 4 and 5 are the month, so '1' '3' makes month 13, which certificateParses
    // must refuse.
    times.at(1)[4] = '1';
    times.at(1)[5] = '3';  // notAfter in a 13th month
    badMonth.at(4) = derb::sequence(join(times));
    const std::string forgedBadMonth = withTbs(genuine, badMonth);
    ASSERT_FALSE(certificateParses(forgedBadMonth.data(), forgedBadMonth.size()));
    ASSERT_TRUE(certificateParses(forged.data(), forged.size()));

    write("forged.der", forged);
    openssl({"x509", "-inform", "DER", "-in", file("forged.der"), "-out", file("forged.pem")});
    // Signed with second.key under the forged certificate, with no attributes and no certificates.
    // The signature is therefore mathematically valid only for the forged key.
    const std::string attacked = signData("whose key?\n", {"-nodetach", "-noattr", "-nocerts", "-signer",
                                                           file("forged.pem"), "-inkey", file("second.key")},
                                          false);
    const std::string honest = signData("whose key?\n", {"-nodetach", "-noattr", "-nocerts"});
    // Drops every [0] certificates field, keeps the last part (SignerInfos) aside, appends one [0]
    // field per set, possibly empty or repeated, and then puts SignerInfos back last.
    auto withCertificates = [](const std::string& der, const std::vector<std::vector<std::string>>& sets) {
        std::vector<std::string> kept;
        for (const std::string& part : signedDataParts(der))
            if (static_cast<uint8_t>(part[0]) != 0xA0) kept.push_back(part);
        std::string last = kept.back();
        kept.pop_back();
        for (const auto& set : sets) kept.push_back(derb::tlv(0xA0, join(set)));
        kept.push_back(last);
        return fromSignedDataParts(kept);
    };
    const std::string certValues = "1.2.840.113549.1.9.16.2.23";
    struct Case {
        const char* name;
        std::string signature;
        int status;
        const std::string* chosen;  // the certificate both readers pick, or none
    };
    // A forgery that cannot parse is skipped, so the genuine certificate is chosen and the second
    // key's signature fails. Two parsable candidates, even across fields or in certificate-values,
    // are ambiguous. Byte-identical copies are not.
    const Case cases[] = {
        {"forgery with a bad date first", withCertificates(attacked, {{forgedBadMonth, genuine}}),
         status::kBadSignatureRaw, &genuine},
        {"forgery and genuine side by side", withCertificates(attacked, {{forged, genuine}}),
         status::kSignerCertificateAmbiguous, nullptr},
        {"empty field, genuine in a second, forgery in certificate-values",
         addUnsignedAttribute(withCertificates(attacked, {{}, {genuine}}), certValues, derb::sequence(forged)),
         status::kSignerCertificateAmbiguous, nullptr},
        {"forgery alone", withCertificates(attacked, {{forged}}), 0, &forged},
        {"genuine twice", withCertificates(honest, {{genuine}, {genuine}}), 0, &genuine},
        {"genuine in the message and in certificate-values",
         addUnsignedAttribute(withCertificates(honest, {{genuine}}), certValues, derb::sequence(genuine)), 0,
         &genuine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> certs;
        EXPECT_EQ(ours(c.signature, nullptr, &certs), c.status);
        std::string found;
        // The lookup and CMSMessage must agree with the verifier. When the answer is ambiguous,
        // the message reader returns an object without data, so nothing is exported.
        int code = verifier().findSignerCertificate(c.signature.data(), static_cast<unsigned>(c.signature.size()),
                                                    nullptr, 0, &found, nullptr);
        CMSMessage message(manager->proxy());
        message.decode(c.signature.data(), static_cast<int>(c.signature.size()));
        std::unique_ptr<IStlCryptoCert> read(message.getSignerCertificate(0));
        std::string fromMessage;
        if (read->hasData()) read->doExport(&fromMessage);
        if (c.chosen) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(found, *c.chosen);
            EXPECT_EQ(fromMessage, *c.chosen);
        } else {
            EXPECT_EQ(code, status::kSignerCertificateAmbiguous);
            EXPECT_TRUE(fromMessage.empty());
        }
    }
}
