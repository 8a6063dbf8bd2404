/*
 * Exercises CAdESEnhancer and the manager's enhancement entry points against the fixture's PKI and
 * local timestamp server, with openssl and an independent reference script as outside judges. Each
 * test signs content with openssl and opens the DER as a CAdESMessage. It raises one or two
 * signers to T, C, X-Long or archive-time-stamp-v3, then re-encodes and reopens the result. The
 * checks are byte-level: tokens go through openssl ts -verify, references are found as GOST
 * digests inside the raw DER, and archive indexes are tested by tampering with the SignedData or
 * with the token. Failure paths are judged by the status codes the code raises or returns.
 */
#include "enhance/tests/peers_fixture.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cades/signature_check.h"
#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "enhance/cades_enhance.h"
#include "host/writer.h"
#include "util/diag_log.h"
#include "util/tests/log_sink_seam.h"
#include "managers/signature_descriptions.h"
#include "util/codec.h"
#include "util/tests/test_support.h"

using namespace plover;
using testing_support::PeersFixture;

namespace {

using Bytes = std::vector<uint8_t>;
// The tests use this as the status a body raises, and expect 0 when the body raises nothing.
const auto raised = &testing_support::raisedCode;

// Shared with captureLine, which ignores the category and keeps every line. diagnosticLines clears
// it before each capture.
std::vector<std::string> g_lines;
void captureLine(int, const char* line) { g_lines.emplace_back(line); }

// The diagnostic lines written while `body` runs, with every category switched on.
template <class Body>
std::string diagnosticLines(Body body) {
    g_lines.clear();
    const uint32_t level = g_logLevel;
    // 0xFF switches on every category so that the index checker's per-entry lines reach the sink.
    // The old level and sink are put back afterwards so that later tests log as before.
    g_logLevel = 0xFF;
    LogSink old = setLogSink(captureLine);
    body();
    setLogSink(old);
    g_logLevel = level;
    std::string all;
    // Lines are joined without separators. The searches below include the tabs and newlines that
    // the messages carry themselves.
    for (const std::string& line : g_lines) all += line;
    return all;
}

// The full check as a page's check reaches it: over the certificates that verified the signers.
void fullCheck(StlCryptoManager& manager, const std::string& der) {
    std::vector<std::string> signers;
    // A verification failure is thrown so that raised() sees its code. checkCadesSigners then runs
    // only over the signers that verified.
    if (int code = verifySignatures(manager, der, nullptr, &signers)) throw StlCryptoException(code);
    checkCadesSigners(manager, der, signers);
}

}  // namespace

class CadesEnhance : public PeersFixture {
protected:
    void SetUp() override {
        PeersFixture::SetUp();
        // A single timestamp service URL on the fixture's server. Tests that must get no answer
        // use a path the server does not serve.
        tsa = {server->url("/tsa")};
        write("content.txt", "the contract");
    }
    // A CAdES-BES by openssl with the PKI's signer (and a second signer when asked).
    std::string signBes(bool twoSigners = false) {
        // -cades adds signing-certificate-v2 and -nodetach embeds the content. The GOST 2012
        // 256-bit digest is also the hash the references below are checked with.
        std::vector<std::string> args{"cms", "-sign", "-binary", "-nodetach", "-cades", "-outform", "DER",
                                      "-in", file("content.txt"), "-out", file("bes.der"), "-md", "md_gost12_256",
                                      "-signer", pki + "/leaf.pem", "-inkey", pki + "/leaf.key"};
        // The intermediate CA as a second signer gives a SignerInfo at index 1 for the per-signer
        // tests.
        if (twoSigners)
            args.insert(args.end(), {"-signer", pki + "/inter.pem", "-inkey", pki + "/inter.key"});
        openssl(args);
        EXPECT_EQ(lastCode, 0);
        return read("bes.der");
    }
    std::unique_ptr<CAdESMessage> open(const std::string& der) {
        // Each round trip through encoded() and open() checks that the added attributes survive
        // re-encoding and decoding.
        auto message = std::make_unique<CAdESMessage>(*manager->proxy(), manager.get());
        message->decode(bytes(der));
        return message;
    }
    std::string encoded(CAdESMessage& message) {
        Bytes out;
        message.getEncoded(out);
        return text(out);
    }
    // openssl's verdict on the whole file, signing-certificate-v2 included.
    void opensslVerifiesCades(const std::string& der) {
        write("check.der", der);
        // Root and intermediate serve as trust anchors, because openssl's signature carries only
        // the signer certificate.
        write("bundle.pem", read("pki/root.pem") + read("pki/inter.pem"));
        std::string out = openssl({"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", file("check.der"),
                                   "-CAfile", file("bundle.pem"), "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(lastCode, 0) << out;
    }
    // openssl ts -verify of a token over the bytes.
    void opensslVerifiesToken(const Bytes& token, const Bytes& input) {
        write("token.der", text(token));
        write("token.in", text(input));
        // chain.pem supplies the intermediates for the TSA certificate, and root.pem is the only
        // trust anchor.
        std::string out = openssl({"ts", "-verify", "-token_in", "-in", file("token.der"), "-data", file("token.in"),
                                   "-CAfile", pki + "/root.pem", "-untrusted", pki + "/chain.pem"});
        EXPECT_EQ(lastCode, 0) << out;
    }
    std::string asn1parse(const Bytes& der, const std::string& name = "parse.der") {
        write(name, text(der));
        std::string out = openssl({"asn1parse", "-inform", "DER", "-in", file(name), "-i"});
        EXPECT_EQ(lastCode, 0) << out;
        return out;
    }
    std::string gostDigest(const std::string& der) {
        write("digest.in", der);
        // -binary gives the raw digest bytes, so the result can be searched for directly inside a
        // DER attribute value.
        return openssl({"dgst", "-md_gost12_256", "-binary", file("digest.in")});
    }
    Bytes attributeValue(CAdESMessage& m, const char* oid, unsigned signer = 0) {
        Bytes value;
        EXPECT_TRUE(m.getUnauthAttribute(signer, oid, value, false, nullptr)) << oid;
        return value;
    }

    std::list<std::string> tsa;
};

TEST_F(CadesEnhance, BesRaisedToTAndCWithTokensAndReferencesCheckedByOpenssl) {
    auto message = open(signBes());
    ASSERT_EQ(message->getSignatureType(0), CAdESType::kBES);
    CAdESEnhancer enhancer(*message, *manager);
    // Target 2 is CAdES-T: a signature-time-stamp whose imprint covers the signature value, as the
    // openssl check below confirms.
    ASSERT_TRUE(enhancer.enhance(0, 2, tsa));
    std::string t = encoded(*message);
    message = open(t);
    EXPECT_EQ(message->getSignatureType(0), CAdESType::kT);
    opensslVerifiesToken(attributeValue(*message, cadesoid::kSignatureTimestamp), message->getSignatureValue(0));
    opensslVerifiesCades(t);

    // Already T: nothing asked of the servers.
    CAdESEnhancer again(*message, *manager);
    // An unreachable URL shows that the level is checked first. A signer already at T succeeds
    // without a request, and its bytes stay identical.
    EXPECT_TRUE(again.enhance(0, 2, {server->url("/nothing-here")}));
    EXPECT_EQ(encoded(*message), t);

    // Raising T to C validates the signer's and the TSA's paths and gathers their evidence. Any
    // failure would show up as a nonzero raised status.
    int thrown = raised([&] { EXPECT_TRUE(again.enhance(0, 3, tsa)); });
    ASSERT_EQ(thrown, 0) << std::hex << thrown;
    std::string c = encoded(*message);
    message = open(c);
    EXPECT_EQ(message->getSignatureType(0), CAdESType::kC);
    opensslVerifiesCades(c);
    // The certificate references: every path element but the signer (inter, root) and the TSA's
    // path, each with the GOST hash openssl computes over the certificate.
    Bytes refs = attributeValue(*message, cadesoid::kCertificateRefs);
    std::string dump = asn1parse(refs);
    // Each referenced certificate appears through its raw GOST digest. The signer's own
    // certificate must never be referenced, which is checked just after the loop.
    for (const char* name : {"inter", "root", "tsa"}) {
        std::string hash = gostDigest(read("pki/" + std::string(name) + ".cer"));
        EXPECT_NE(text(refs).find(hash), std::string::npos) << name;
    }
    EXPECT_EQ(text(refs).find(gostDigest(read("pki/leaf.cer"))), std::string::npos);
    // Revocation references: the signer's evidence (an OCSP answer, or inter's CRL) and inter's
    // (root's CRL), CRLs referenced by the hash openssl computes over them.
    Bytes revRefs = attributeValue(*message, cadesoid::kRevocationRefs);
    dump = asn1parse(revRefs);
    EXPECT_NE(text(revRefs).find(gostDigest(read("pki/root.crl"))), std::string::npos) << dump;
    // The signer's status may come from an OCSP answer, referenced with its production time, or
    // from inter's CRL, referenced by hash. Either form passes.
    EXPECT_TRUE(text(revRefs).find(gostDigest(read("pki/inter.crl"))) != std::string::npos ||
                dump.find("GENERALIZEDTIME") != std::string::npos)
        << dump;
    // The referenced certificates travel in the SignedData.
    std::vector<std::string> subjects = certificateSubjects(c);
    std::string all;
    for (const auto& s : subjects) all += s + "\n";
    // References carry only hashes, so a verifier needs the TSA certificate itself among the
    // SignedData's certificates.
    EXPECT_NE(all.find("Tandril Test TSA"), std::string::npos) << all;
}

TEST_F(CadesEnhance, XLongTypesCarryValuesAndOnlyOneInstanceOfEach) {
    auto message = open(signBes());
    CAdESEnhancer enhancer(*message, *manager);
    // Target 7 goes straight from BES to X-Long type 1 in one call. The result carries references,
    // values and an ESC timestamp whose input the message computes.
    ASSERT_TRUE(enhancer.enhance(0, 7, tsa));
    std::string x1 = encoded(*message);
    message = open(x1);
    EXPECT_EQ(message->getSignatureType(0), CAdESType::kXLong1);
    opensslVerifiesCades(x1);
    Bytes input;
    ASSERT_TRUE(message->getEscTimestampInput(0, &input));
    opensslVerifiesToken(attributeValue(*message, cadesoid::kEscTimestamp), input);
    // The values: certificates openssl reads, revocation values with both fields.
    std::string certDump = asn1parse(attributeValue(*message, cadesoid::kCertificateValues), "cv.der");
    EXPECT_NE(certDump.find("Tandril"), std::string::npos);
    std::string revDump = asn1parse(attributeValue(*message, cadesoid::kRevocationValues), "rv.der");
    // cont [ 0 ] and cont [ 1 ] are the CRL and OCSP fields of RevocationValues, so this path
    // yields both kinds of evidence.
    EXPECT_NE(revDump.find("cont [ 0 ]"), std::string::npos) << revDump;
    EXPECT_NE(revDump.find("cont [ 1 ]"), std::string::npos) << revDump;
    std::vector<IStlCryptoCert*> certs;
    // The certificates returned here belong to the caller and are freed with deleteCertificates.
    ASSERT_TRUE(message->readCertificateValues(0, &certs));
    EXPECT_GE(certs.size(), 3u);
    deleteCertificates(&certs);

    CAdESEnhancer second(*message, *manager);
    // Going from type 1 to type 2 drops the ESC timestamp and adds a timestamp over the
    // references. The loop then checks that the second pass duplicated no attribute.
    ASSERT_TRUE(second.enhance(0, 8, tsa));
    std::string x2 = encoded(*message);
    message = open(x2);
    EXPECT_EQ(message->getSignatureType(0), CAdESType::kXLong2);
    EXPECT_FALSE(message->hasUnauthAttribute(0, cadesoid::kEscTimestamp));
    for (const char* oid : {cadesoid::kCertificateRefs, cadesoid::kRevocationRefs, cadesoid::kCertificateValues,
                            cadesoid::kRevocationValues, cadesoid::kSignatureTimestamp}) {
        std::vector<Bytes> values;
        message->getUnauthAttributes(0, oid, values, true, nullptr);
        EXPECT_EQ(values.size(), 1u) << oid;
    }
    Bytes certRefs, revRefs, x2input;
    ASSERT_TRUE(message->getUnauthAttribute(0, cadesoid::kCertificateRefs, certRefs, true, nullptr));
    ASSERT_TRUE(message->getUnauthAttribute(0, cadesoid::kRevocationRefs, revRefs, true, nullptr));
    // The type 2 timestamp's input is the contents of the two reference attributes, joined in this
    // order. The token must verify over exactly those bytes.
    ASSERT_TRUE(concatAttributeContents(certRefs, revRefs, &x2input));
    opensslVerifiesToken(attributeValue(*message, cadesoid::kCertCrlTimestamp), x2input);
    opensslVerifiesCades(x2);
}

TEST_F(CadesEnhance, ArchiveTimestampIndexesTheSignatureAndCatchesARemovedCertificate) {
    auto message = open(signBes(true));
    CAdESEnhancer enhancer(*message, *manager);
    ASSERT_TRUE(enhancer.enhance(0, 2, tsa));
    // Both signers reach T first, so their signature values are fixed before the archive tokens
    // are added.
    ASSERT_TRUE(enhancer.enhance(1, 2, tsa));
    Bytes sig0 = message->getSignatureValue(0), sig1 = message->getSignatureValue(1);
    ASSERT_TRUE(enhancer.enhance(0, 10, tsa));
    ASSERT_TRUE(enhancer.enhance(1, 10, tsa));
    std::string a = encoded(*message);
    message = open(a);
    opensslVerifiesCades(a);
    // Signer order kept: each signer has its own archive time-stamp.
    EXPECT_EQ(message->getSignatureValue(0), sig0);
    EXPECT_EQ(message->getSignatureValue(1), sig1);
    CAdESEnhancer checker(*message, *manager);
    for (unsigned signer : {0u, 1u}) {
        EXPECT_EQ(message->getSignatureType(static_cast<int>(signer)), CAdESType::kAv3);
        Bytes token = attributeValue(*message, cadesoid::kArchiveTimestampV3, signer);
        time_t when = 0;
        EXPECT_EQ(checker.verifyArchiveTimestampToken(static_cast<int>(signer), token, &when), 0) << signer;
        // genTime is compared with the test's clock, within 300 seconds.
        EXPECT_NEAR(static_cast<double>(when), static_cast<double>(time(nullptr)), 300);
        EXPECT_TRUE(message->checkArchiveTimestampV3Token(static_cast<int>(signer), token));
        // The token verifies with openssl over the imprint input of the independent reference.
        CAdESMessage opened(*manager->proxy(), manager.get());
        opened.decode(token);
        Bytes index;
        ASSERT_TRUE(opened.getUnauthAttribute(0, cadesoid::kAtsHashIndexV3, index, false, nullptr));
        write("index.der", text(index));
        write("a.der", a);
        // The script computes the archive imprint input independently from the file, the signer
        // index and the token's own index. Our input, in lowercase hex, must appear in its output.
        std::vector<std::string> args{"/usr/bin/python3", CADES_REFERENCE_SCRIPT, "--signature", file("a.der"),
                                      "--signer", std::to_string(signer), "--kind", "atsv3", "--index",
                                      file("index.der"), "--hash", "md_gost12_256", "--openssl-conf",
                                      pki + "/gost.cnf"};
        int code = 0;
        std::string reference = testing_support::run(args, "", &code);
        ASSERT_EQ(code, 0) << reference;
        Bytes input;
        // The input is built with the index the token carries, because the imprint covers the
        // index as well as the signature.
        ASSERT_TRUE(message->getArchiveTimestampV3Input(static_cast<int>(signer), index, &input));
        std::string ours;
        for (uint8_t b : input) {
            char h[3];
            snprintf(h, sizeof h, "%02x", b);
            ours += h;
        }
        EXPECT_NE(reference.find(ours), std::string::npos);
        // The token itself: openssl ts -verify over the imprint input, with its index inside.
        write("tok.der", text(token));
        write("tok.in", text(input));
        std::string out = openssl({"ts", "-verify", "-token_in", "-in", file("tok.der"), "-data", file("tok.in"),
                                   "-CAfile", pki + "/root.pem", "-untrusted", pki + "/chain.pem"});
        EXPECT_EQ(lastCode, 0) << out;
        // The index: one hash per certificate of the SignedData, per revocation item, per unsigned
        // attribute before the archive time-stamp.
        std::string dump = asn1parse(index, "index-dump.der");
        EXPECT_NE(dump.find("OCTET STRING"), std::string::npos);
    }

    // A certificate added afterwards has no entry and does no harm; removing an indexed one
    // breaks the index.
    Bytes token0 = attributeValue(*message, cadesoid::kArchiveTimestampV3, 0);
    
    DerSpan certsSpan;
    // The path walks ContentInfo, its explicit [0], the SignedData and the SignedData's [0]
    // certificate set.
    ASSERT_TRUE(findSpan(a, "30/A0/30/A0", &certsSpan));
    std::vector<DerSpan> certs = childrenOf(a, certsSpan);
    ASSERT_GE(certs.size(), 2u);
    std::string kept;
    // The first certificate is dropped, and the others keep their original encodings.
    for (size_t i = 1; i < certs.size(); ++i) kept += tlvBytes(a, certs[i]);
    // The outer lengths change: rebuilt from the SignedData's parts.
    DerSpan sd;
    ASSERT_TRUE(findSpan(a, "30/A0/30", &sd));
    std::string body;
    // Removing a certificate changes every enclosing length, so the SignedData is rebuilt from its
    // children and wrapped again with the signed-data OID.
    for (const DerSpan& part : childrenOf(a, sd))
        body += part.offset == certsSpan.offset ? derb::tlv(0xA0, kept) : tlvBytes(a, part);
    std::string removed = derb::sequence(derb::oid("1.2.840.113549.1.7.2") + derb::tlv(0xA0, derb::sequence(body)));
    auto broken = open(removed);
    CAdESEnhancer brokenChecker(*broken, *manager);
    // The token's index still holds the removed certificate's hash, and no element of the
    // signature matches it any more.
    EXPECT_EQ(brokenChecker.verifyArchiveTimestampToken(0, token0, nullptr), status::kIndexMismatch);
}

// Archive tokens made elsewhere: the older ats-hash-index (whole-attribute hashes) is read in
// its own mode, and a token must carry exactly one index.
TEST_F(CadesEnhance, ArchiveTokenIndexFormsAndCounts) {
    // The signer's path for the full check: openssl's signature carries the signer alone.
    tool({"add-cert", "--store", "CA", "--cert", pki + "/inter.pem"});
    auto message = open(signBes());
    CAdESEnhancer enhancer(*message, *manager);
    ASSERT_TRUE(enhancer.enhance(0, 2, tsa));
    const std::string t = encoded(*message);
    std::string hashOid;
    ASSERT_TRUE(message->getSignerDigestAlgorithm(0, hashOid));
    Bytes whole, v3;
    // false builds the older index of whole-attribute hashes and true builds the v3 one. Both are
    // made from the level-T signature.
    ASSERT_TRUE(enhancer.buildAtsHashIndex(0, hashOid, false, &whole));
    ASSERT_TRUE(enhancer.buildAtsHashIndex(0, hashOid, true, &v3));
    // The signature-time-stamp attribute hashes differently in the two modes.
    ASSERT_NE(whole, v3);

    // A token's index attributes replaced by `indexes` (oid, value), its own signature untouched.
    auto withIndexes = [&](const Bytes& token, const std::vector<std::pair<const char*, Bytes>>& indexes) {
        CAdESMessage opened(*manager->proxy(), manager.get());
        opened.decode(token);
        // The token is itself a SignedData, and its indexes are unsigned attributes of its signer.
        // Replacing them therefore leaves the TSA's signature valid.
        opened.removeUnauthAttribute(0, cadesoid::kAtsHashIndexV3);
        opened.removeUnauthAttribute(0, cadesoid::kAtsHashIndex);
        for (const auto& index : indexes) opened.addUnauthAttribute(0, index.first, index.second);
        Bytes out;
        opened.getEncoded(out);
        return out;
    };
    // The signature as it was at level T with one archive token added.
    auto signedWith = [&](const Bytes& token) {
        // Every variant starts from the level-T bytes, so each token is judged against the same
        // signature.
        auto m = open(t);
        m->addUnauthAttribute(0, cadesoid::kArchiveTimestampV3, token);
        return encoded(*m);
    };

    // With v3 false the token carries the older ats-hash-index, but the attribute it is added
    // under is still archive-time-stamp-v3.
    ASSERT_EQ(enhancer.addArchiveTimestampV3Attribute(0, hashOid, tsa, whole, false), 0);
    const std::string older = encoded(*message);
    auto reopened = open(older);
    const Bytes token = attributeValue(*reopened, cadesoid::kArchiveTimestampV3);
    {
        CAdESMessage opened(*manager->proxy(), manager.get());
        opened.decode(token);
        Bytes carried;
        EXPECT_FALSE(opened.getUnauthAttribute(0, cadesoid::kAtsHashIndexV3, carried, false, nullptr));
        ASSERT_TRUE(opened.getUnauthAttribute(0, cadesoid::kAtsHashIndex, carried, false, nullptr));
        EXPECT_EQ(carried, whole);
    }
    opensslVerifiesCades(older);
    CAdESEnhancer checker(*reopened, *manager);
    time_t when = 0;
    EXPECT_EQ(checker.verifyArchiveTimestampToken(0, token, &when), 0);
    EXPECT_NEAR(static_cast<double>(when), static_cast<double>(time(nullptr)), 300);
    EXPECT_TRUE(reopened->checkArchiveTimestampV3Token(0, token));
    EXPECT_EQ(raised([&] { fullCheck(*manager, older); }), 0);

    // The same index bytes under the v3 name: the imprint still holds (it covers the index, not
    // its name), but the attributes are then hashed the v3 way and their entries are missing.
    const Bytes renamed = withIndexes(token, {{cadesoid::kAtsHashIndexV3, whole}});
    {
        auto m = open(signedWith(renamed));
        // The imprint still matches because the index bytes under the new name are unchanged.
        EXPECT_TRUE(m->checkArchiveTimestampV3Token(0, renamed));
        CAdESEnhancer c(*m, *manager);
        // Each element hashed the v3 way is logged and found in no entry of the older form.
        const std::string lines = diagnosticLines(
            [&] { EXPECT_EQ(c.verifyArchiveTimestampToken(0, renamed, nullptr), status::kIndexMismatch); });
        EXPECT_NE(lines.find("Хеш-значение: ["), std::string::npos) << lines;
        EXPECT_NE(lines.find("\tХеш-значение не найдено\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("Отсутствуют данные в PKCS#7 подписи, для которого есть запись в хеш-таблице!"),
                  std::string::npos) << lines;
    }
    {
        // The older form read the older way: every element is found in its entry, counted from 1.
        auto m = open(older);
        CAdESEnhancer c(*m, *manager);
        const std::string lines =
            diagnosticLines([&] { EXPECT_EQ(c.verifyArchiveTimestampToken(0, token, nullptr), 0); });
        EXPECT_NE(lines.find("\tВ записи 1 хеш-значение совпадает\n"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Хеш-значение не найдено"), std::string::npos) << lines;
    }

    // Two index values in one token, of either name or both, are refused by the full check, and
    // a signature carrying such a token fails its archive check.
    Bytes fresh;
    {
        // A separate message at level T gives the v3 token an imprint over a signature with no
        // archive attribute yet, which is the state signedWith reproduces.
        auto m = open(t);
        CAdESEnhancer e(*m, *manager);
        ASSERT_EQ(e.requestArchiveTimestampV3(0, hashOid, tsa, v3, true, &fresh), 0);
    }
    const std::string good = signedWith(fresh);
    {
        auto m = open(good);
        CAdESEnhancer c(*m, *manager);
        EXPECT_EQ(c.verifyArchiveTimestampToken(0, fresh, nullptr), 0);
        EXPECT_EQ(raised([&] { fullCheck(*manager, good); }), 0);
    }
    const struct {
        const char* name;
        std::vector<std::pair<const char*, Bytes>> indexes;
    } doubled[] = {
        {"two v3 indexes", {{cadesoid::kAtsHashIndexV3, v3}, {cadesoid::kAtsHashIndexV3, v3}}},
        {"two older indexes", {{cadesoid::kAtsHashIndex, whole}, {cadesoid::kAtsHashIndex, whole}}},
        {"no index", {}},
    };
    // Each case keeps the fresh token's signature and imprint and changes only its index
    // attributes. Without exactly one index the checker cannot read the token.
    for (const auto& c : doubled) {
        const Bytes bad = withIndexes(fresh, c.indexes);
        const std::string der = signedWith(bad);
        auto m = open(der);
        CAdESEnhancer checkerOf(*m, *manager);
        EXPECT_EQ(checkerOf.verifyArchiveTimestampToken(0, bad, nullptr), status::kIndexTokenUnreadable) << c.name;
        // The full check reports the token failure as kArchiveTimestampInvalid for the whole
        // signature.
        EXPECT_EQ(raised([&] { fullCheck(*manager, der); }), status::kArchiveTimestampInvalid) << c.name;
    }
}

TEST_F(CadesEnhance, FailuresGiveTheirStatuses) {
    auto message = open(signBes());
    CAdESEnhancer enhancer(*message, *manager);
    std::string before = encoded(*message);
    // A target above 10 raises before anything is touched, and the unsupported levels return
    // false. The encoding comparison confirms that neither path changed the message.
    EXPECT_EQ(raised([&] { enhancer.enhance(0, 11, tsa); }), static_cast<int>(0xFFF12FE6));
    for (unsigned target : {0u, 1u, 4u, 5u, 6u, 9u}) EXPECT_FALSE(enhancer.enhance(0, target, tsa)) << target;
    EXPECT_EQ(encoded(*message), before);
    // No server answers: the timestamp client's status.
    EXPECT_EQ(raised([&] { enhancer.enhance(0, 2, {server->url("/nothing-here")}); }), static_cast<int>(0xFFF12FE8));
    // A plain CMS signature is not BES.
    openssl({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", file("content.txt"), "-out",
             file("plain.der"), "-signer", pki + "/leaf.pem", "-inkey", pki + "/leaf.key", "-noattr"});
    auto plain = open(read("plain.der"));
    CAdESEnhancer plainEnhancer(*plain, *manager);
    EXPECT_EQ(raised([&] { plainEnhancer.enhance(0, 2, tsa); }), status::kNotBes);
    // A revoked signer's path is not embedded as evidence.
    openssl({"cms", "-sign", "-binary", "-nodetach", "-cades", "-outform", "DER", "-in", file("content.txt"), "-out",
             file("revoked.der"), "-md", "md_gost12_256", "-signer", pki + "/revoked.pem", "-inkey",
             pki + "/revoked.key"});
    auto revoked = open(read("revoked.der"));
    CAdESEnhancer revokedEnhancer(*revoked, *manager);
    // Both the C level and the archive time-stamp collect validation data, so a revoked signer
    // fails both with the same status.
    EXPECT_EQ(raised([&] { revokedEnhancer.enhance(0, 3, tsa); }), status::kValidationDataFailed);
    EXPECT_EQ(raised([&] { revokedEnhancer.enhance(0, 10, tsa); }), status::kValidationDataFailed);
}

namespace {

// The page-side descriptions verifyTimestamp reads, holding what a description would give.
struct SignatureRecord : ICryptoSignature {
    int index = 0;
    Bytes der;
    // Only getIndex and getSignatureBytes give data. Each uses the comma operator to set the
    // output and return 0, and every other getter returns 0 with its output untouched.
    int getIndex(int* out) override { return *out = index, 0; }
    int getSignatureType(int*) override { return 0; }
    int getHashAlgorithm(std::u16string*) override { return 0; }
    int getSignAlgorithm(std::u16string*) override { return 0; }
    int getSignCertificate(IStlCryptoCert**) override { return 0; }
    int getCertificatesForVerifySignature(CertHolderList*) override { return 0; }
    int getUnverifiedSignatureTime(DateFields*) override { return 0; }
    int getSignatureTimestamp(std::shared_ptr<ICryptoTimestamp>*) override { return 0; }
    int getSignatureVerificationDataTimestamp(std::shared_ptr<ICryptoTimestamp>*) override { return 0; }
    int getArchiveTimestamps(std::vector<std::shared_ptr<ICryptoTimestamp>>*) override { return 0; }
    int getData(char16_t**, size_t*) override { return 0; }
    int getSignatureBytes(Bytes* out) override { return *out = der, 0; }
};

struct TimestampRecord : ICryptoTimestamp {
    // kind selects the check that verifyTimestamp runs. hashOid and imprint are what the
    // description claims the token covers.
    int kind = 0;
    std::string hashOid;
    Bytes imprint;
    int getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>*) override { return 0; }
    int getDate(DateFields*) override { return 0; }
    int getImprint(Bytes* out) override { return *out = imprint, 0; }
    int getImprintAlgorithm(std::string* out) override { return *out = hashOid, 0; }
    int getKind(int* out) override { return *out = kind, 0; }
};

// Widens each byte to one char16_t, which is enough for the ASCII paths and URLs used here.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

TEST_F(CadesEnhance, ManagerRaisesEverySignerAndChecksTimestampDescriptions) {
    std::string bes = signBes(true);
    write("bes-in.der", bes);
    std::u16string in = u16(file("bes-in.der")), out = u16(file("enhanced.der"));
    // Levels are judged first, then the signature, then the server list.
    for (int level : {4, 7, 9, 11, -1})
        EXPECT_EQ(manager->enhanceSignatureFF(in, out, level), static_cast<int>(0xFFF12FE6)) << level;
    // Level 3 is accepted, but no timestamp servers are set yet, so the server-list status
    // follows.
    EXPECT_EQ(manager->enhanceSignatureFF(in, out, 3), static_cast<int>(0xFFF12FE7));
    EXPECT_EQ(manager->addArchiveTimestampFF(in, out), static_cast<int>(0xFFF12FE7));
    char16_t* text16 = nullptr;
    size_t count = 0;
    // Undecodable input fails on the signature before the empty server list is reached, and the
    // output pointer stays null.
    int garbage = manager->enhanceSignatureBB(u"QUJD", 4, &text16, &count, 2);
    EXPECT_NE(garbage, 0);
    EXPECT_NE(garbage, static_cast<int>(0xFFF12FE7));
    EXPECT_EQ(text16, nullptr);

    ASSERT_EQ(manager->setTimestampServersAddresses({u16(tsa.front())}), 0);
    ASSERT_EQ(manager->enhanceSignatureFF(in, out, 8), 0);
    std::string x2 = read("enhanced.der");
    opensslVerifiesCades(x2);
    auto message = open(x2);
    ASSERT_EQ(message->getSignerCount(), 2u);
    for (int signer : {0, 1}) EXPECT_EQ(message->getSignatureType(signer), CAdESType::kXLong2) << signer;

    write("x2.der", x2);
    // The result comes back base64-encoded in a char16_t buffer that the caller frees with
    // delete[].
    ASSERT_EQ(manager->addArchiveTimestampBF(u16(file("x2.der")), &text16, &count), 0);
    std::string a;
    base64DecodeU16(text16, count, &a);
    delete[] text16;
    opensslVerifiesCades(a);
    message = open(a);
    for (int signer : {0, 1}) EXPECT_EQ(message->getSignatureType(signer), CAdESType::kAv3) << signer;

    // verifyTimestamp: the description's kind picks the check; archiveTimestampV2 is refused.
    SignatureRecord signature;
    signature.index = 1;
    signature.der = bytes(a);
    TimestampInfo sts;
    // The signature-time-stamp of signer 1 supplies the hash algorithm and imprint that the
    // description claims.
    ASSERT_TRUE(message->readSignatureTimestamp(1, &sts, true));
    TimestampRecord stamp;
    stamp.kind = 0;
    stamp.hashOid = sts.hashOid;
    stamp.imprint = sts.imprint;
    EXPECT_EQ(manager->verifyTimestamp(&signature, &stamp), 0);
    signature.index = 0;  // the other signer's signature value: no match
    EXPECT_NE(manager->verifyTimestamp(&signature, &stamp), 0);
    signature.index = 1;
    // Kind 3 gets its own refusal status, even with a matching signer and imprint in place.
    stamp.kind = 3;
    EXPECT_EQ(manager->verifyTimestamp(&signature, &stamp), static_cast<int>(0x80092FEC));
    std::vector<Bytes> archives;
    ASSERT_TRUE(message->getArchiveTimestamps(1, false, &archives));
    ASSERT_EQ(archives.size(), 1u);
    TimestampInfo archive;
    ASSERT_TRUE(message->readTimestampToken(archives[0], &archive, true));
    stamp.kind = 4;
    stamp.hashOid = archive.hashOid;
    stamp.imprint = archive.imprint;
    // Kind 4 checks the archive-time-stamp-v3 imprint. Flipping the low bit of its last byte must
    // make the check fail.
    EXPECT_EQ(manager->verifyTimestamp(&signature, &stamp), 0);
    stamp.imprint.back() ^= 1;
    EXPECT_NE(manager->verifyTimestamp(&signature, &stamp), 0);
}

TEST_F(CadesEnhance, SigningWithAnEnhancedTypeRaisesTheNewSignature) {
    // The key goes into a container and the certificate is linked to it in the MY store, so that
    // signing from the certificate can reach the private key.
    tool({"container", "--name", "pki-box", "--key", pki + "/leaf.key", "--type", "80", "--spec", "exchange"});
    tool({"add-cert", "--store", "MY", "--cert", pki + "/leaf.pem", "--container", "pki-box", "--type", "80", "--spec",
          "exchange"});
    StlCryptoCert leaf;
    leaf.initFromString(read("pki/leaf.cer"), kInternalCertVersion);
    ASSERT_EQ(manager->setTimestampServersAddresses({u16(tsa.front())}), 0);
    char16_t* out = nullptr;
    size_t count = 0;
    // The final 2 asks for a CAdES-T result, so the new signature must come back already
    // timestamped.
    ASSERT_EQ(manager->signBB(u"ZGF0YQ==", 8, &leaf, &out, &count, 2), 0);
    std::string der;
    base64DecodeU16(out, count, &der);
    delete[] out;
    auto message = open(der);
    EXPECT_EQ(message->getSignatureType(0), CAdESType::kT);
    opensslVerifiesToken(attributeValue(*message, cadesoid::kSignatureTimestamp), message->getSignatureValue(0));
}
