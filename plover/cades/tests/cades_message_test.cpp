/*
 * Tests of CAdESMessage: the CAdES level and signature type worked out from the unsigned
 * attributes present, and the byte inputs built for each kind of time-stamp, compared with the
 * Python reference and with tokens openssl accepts. Also imprint checks against real and crossed
 * tokens, reading tokens that do not prove a time, choosing the newest archive time-stamp,
 * gathering verification data, and reading carried revocation values. Each test decodes a freshly
 * edited DER through the fixture's open().
 */
#include "cades/tests/cades_message_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cades/cades_message.h"
#include "cms/der_build.h"
#include "util/codec.h"
#include "util/status.h"

using namespace plover;
using testing_support::CadesFixture;


TEST_F(CadesMessageTest, LevelsOfAttributeCombinations) {
    // openssl's -cades adds signing-certificate-v2; the plain signature lacks it and so is never
    // BES.
    const std::string cades = signData("levels", {"-nodetach", "-cades"});
    const std::string plain = signData("levels", {"-nodetach"});
    // One bit per unsigned attribute, so a case's attribute set is an OR of these.
    enum : int { STS = 1, CREF = 2, RREF = 4, CVAL = 8, RVAL = 16, ESC = 32, CCT = 64, ATS2 = 128, ATS3 = 256 };
    const std::map<int, const char*> oids = {
        {STS, cadesoid::kSignatureTimestamp},   {CREF, cadesoid::kCertificateRefs},
        {RREF, cadesoid::kRevocationRefs},      {CVAL, cadesoid::kCertificateValues},
        {RVAL, cadesoid::kRevocationValues},    {ESC, cadesoid::kEscTimestamp},
        {CCT, cadesoid::kCertCrlTimestamp},     {ATS2, cadesoid::kArchiveTimestampV2},
        {ATS3, cadesoid::kArchiveTimestampV3}};
    // C is a time-stamp plus both reference attributes; XL adds both value attributes.
    const int C = STS | CREF | RREF, XL = C | CVAL | RVAL;
    struct Case {
        const char* name;
        bool bes;
        int attributes;
        int type;
        std::set<int> levels;
        bool longTerm;
    };
    // The first case carries the time-stamp, archive-v3 and XL attributes yet has type 0 and only
    // level 0, because without signing-certificate-v2 it is not BES. "X-Long type 1" (XL|ESC)
    // reaches type 7 and levels {0,1,2,3,4,5,7}.
    const Case cases[] = {
        {"no signing-certificate-v2", false, STS | ATS3 | XL, 0, {0}, false},
        {"BES", true, 0, 1, {0, 1}, false},
        {"A v3 without a signature time-stamp", true, ATS3, 10, {0, 1, 10}, true},
        {"T", true, STS, 2, {0, 1, 2}, false},
        {"T with one reference", true, STS | CREF, 2, {0, 1, 2}, false},
        {"references without T", true, CREF | RREF, 1, {0, 1}, false},
        {"C", true, C, 3, {0, 1, 2, 3}, false},
        {"X type 1", true, C | ESC, 5, {0, 1, 2, 3, 5}, false},
        {"X type 2", true, C | CCT, 6, {0, 1, 2, 3, 6}, false},
        {"X with both time-stamps", true, C | ESC | CCT, 6, {0, 1, 2, 3, 5, 6}, false},
        {"X-Long", true, XL, 4, {0, 1, 2, 3, 4}, true},
        {"X-Long with only certificate-values", true, C | CVAL, 3, {0, 1, 2, 3}, false},
        {"X-Long type 1", true, XL | ESC, 7, {0, 1, 2, 3, 4, 5, 7}, true},
        {"X-Long type 2", true, XL | CCT, 8, {0, 1, 2, 3, 4, 6, 8}, true},
        {"A", true, XL | ESC | CCT | ATS2, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
        {"X-Long with only archiveTimestampV2", true, XL | ATS2, 4, {0, 1, 2, 3, 4}, true},
        {"T and A v3", true, STS | ATS3, 10, {0, 1, 2, 10}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string der = c.bes ? cades : plain;
        for (const auto& [bit, oid] : oids)
            if (c.attributes & bit) der = addUnsignedAttribute(der, oid, filler(oid));
        auto message = open(der);
        EXPECT_EQ(message->isCAdES_BES(0), c.bes);
        EXPECT_EQ(message->getSignatureType(0), c.type);
        EXPECT_EQ(message->getLevels(0), c.levels);
        EXPECT_EQ(message->hasLongTermData(0), c.longTerm);
        // The predicates are checked against the attribute bits directly, apart from the table.
        // isCAdES_C with true also demands ESC, so "X type 2" passes only the false form.
        EXPECT_EQ(message->isCAdES_T(0), c.bes && (c.attributes & STS));
        EXPECT_EQ(message->isCAdES_C(0, false), c.bes && (c.attributes & C) == C);
        EXPECT_EQ(message->isCAdES_C(0, true), c.bes && (c.attributes & C) == C && (c.attributes & ESC));
        EXPECT_EQ(message->isCAdES_X1(0), c.bes && (c.attributes & C) == C && (c.attributes & ESC));
        EXPECT_EQ(message->isCAdES_X2(0), c.bes && (c.attributes & C) == C && (c.attributes & CCT));
        EXPECT_EQ(message->isCAdES_A_v3(0), c.bes && (c.attributes & ATS3));
    }
}

// A signature raised step by step with real tokens; every imprint input equals the Python
// reference's, openssl accepts every token over it, and our checks accept them too.
TEST_F(CadesMessageTest, ImprintInputsMatchTheReferenceAndTheTokens) {
    const std::string content = "archived content\n";
    std::string der = signData(content, {"-nodetach", "-cades"});

    // signature-time-stamp over the signature value
    std::vector<uint8_t> stsInput = signatureValue(der, 0);
    ASSERT_EQ(stsInput, reference("sts", der));
    std::string sts = stamp(stsInput);
    ASSERT_TRUE(opensslTokenVerifies(sts, stsInput));
    // After the signature time-stamp, filler references bring the signature to C, so both X inputs
    // can be built.
    der = addUnsignedAttribute(der, cadesoid::kSignatureTimestamp, sts);
    der = addUnsignedAttribute(der, cadesoid::kCertificateRefs, filler("certificate references"));
    der = addUnsignedAttribute(der, cadesoid::kRevocationRefs, filler("revocation references"));

    // CAdES-X type 1 and type 2
    std::vector<uint8_t> x1, x2, certRefs, revRefs;
    {
        auto message = open(der);
        ASSERT_TRUE(message->getEscTimestampInput(0, &x1));
        ASSERT_TRUE(message->getUnauthAttribute(0, cadesoid::kCertificateRefs, certRefs, true, nullptr));
        ASSERT_TRUE(message->getUnauthAttribute(0, cadesoid::kRevocationRefs, revRefs, true, nullptr));
        // The type 2 input joins the contents of the two reference attributes read just before.
        ASSERT_TRUE(concatAttributeContents(certRefs, revRefs, &x2));
    }
    EXPECT_EQ(x1, reference("x1", der));
    EXPECT_EQ(x2, reference("x2", der));
    // One token per X input; each goes back into the signature as its own unsigned attribute.
    std::string esc = stamp(x1), certCrl = stamp(x2);
    EXPECT_TRUE(opensslTokenVerifies(esc, x1));
    EXPECT_TRUE(opensslTokenVerifies(certCrl, x2));
    der = addUnsignedAttribute(der, cadesoid::kEscTimestamp, esc);
    der = addUnsignedAttribute(der, cadesoid::kCertCrlTimestamp, certCrl);

    // archive-time-stamp-v3, once with the signature's own digest and once with SHA-256, whose
    // input hashes the content anew
    const std::string index = hashIndex("hash index");
    for (const auto& [md, oid] : {std::pair<std::string, std::string>{"md_gost12_256", kGost256}, {"sha256", kSha256}}) {
        SCOPED_TRACE(md);
        std::vector<uint8_t> atsInput;
        auto message = open(der);
        ASSERT_TRUE(message->getArchiveTimestampV3Input(0, bytes(index), &atsInput, oid));
        EXPECT_EQ(atsInput, reference("atsv3", der, 0, index, md));
        std::string ats = stamp(atsInput, md);
        EXPECT_TRUE(opensslTokenVerifies(ats, atsInput));
        auto [hashOid, imprint] = imprintOf(ats);
        EXPECT_EQ(hashOid, oid);
        // The imprint check rebuilds the input from the index it is given, so the same token fails
        // once a different index is passed.
        EXPECT_TRUE(message->checkArchiveTimestampV3Imprint(0, bytes(index), hashOid, imprint));
        EXPECT_FALSE(message->checkArchiveTimestampV3Imprint(0, bytes(hashIndex("another index")), hashOid, imprint));
    }

    auto message = open(der);
    // The archive tokens in the loop were never added to der, so with ESC and CCT present the type
    // is X2.
    EXPECT_EQ(message->getSignatureType(0), CAdESType::kX2);
    const auto [stsOid, stsImprint] = imprintOf(sts);
    const auto [escOid, escImprint] = imprintOf(esc);
    const auto [cctOid, cctImprint] = imprintOf(certCrl);
    EXPECT_TRUE(message->checkSignatureTimestamp(0, stsOid, stsImprint));
    EXPECT_TRUE(message->checkEscTimestamp(0, escOid, escImprint));
    EXPECT_TRUE(message->checkCertCRLTimestamp(0, cctOid, cctImprint));
    // Each token stamped its own input: crossing them fails.
    EXPECT_FALSE(message->checkSignatureTimestamp(0, escOid, escImprint));
    EXPECT_FALSE(message->checkEscTimestamp(0, cctOid, cctImprint));
    EXPECT_FALSE(message->checkCertCRLTimestamp(0, stsOid, stsImprint));

    TimestampInfo info;
    ASSERT_TRUE(message->readSignatureTimestamp(0, &info, false));
    EXPECT_EQ(info.hashOid, stsOid);
    EXPECT_EQ(info.imprint, stsImprint);
    EXPECT_NE(info.generationTime, 0);
    ASSERT_NE(info.tsaCertificate, nullptr);
    EXPECT_EQ(testing_support::commonName(info.tsaCertificate), "Test TSA");

    // The references changed after the time-stamps: both X inputs move.
    std::string changed = editSignerInfo(der, 0, [](std::vector<std::string>& parts) {
        std::string& attrs = parts.at(partIndex(parts, 0xA1));
        size_t at = attrs.find("revocation references");
        attrs[at] ^= 0x20;
    });
    auto tampered = open(changed);
    EXPECT_FALSE(tampered->checkEscTimestamp(0, escOid, escImprint));
    EXPECT_FALSE(tampered->checkCertCRLTimestamp(0, cctOid, cctImprint));
    // The signature time-stamp covers only the signature value, which the edit leaves alone, so it
    // still matches.
    EXPECT_TRUE(tampered->checkSignatureTimestamp(0, stsOid, stsImprint));
}

TEST_F(CadesMessageTest, ArchiveInputOfTheSecondSigner) {
    // A second -signer adds a second SignerInfo over the same content, which makes the two archive
    // inputs differ.
    const std::string der =
        signData("two signers\n", {"-nodetach", "-cades", "-signer", file("second.pem"), "-inkey", file("second.key")});
    const std::string index = hashIndex("second");
    auto message = open(der);
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(message->getArchiveTimestampV3Input(0, bytes(index), &first));
    ASSERT_TRUE(message->getArchiveTimestampV3Input(1, bytes(index), &second));
    EXPECT_EQ(first, reference("atsv3", der, 0, index));
    EXPECT_EQ(second, reference("atsv3", der, 1, index));
    EXPECT_NE(first, second);
    std::vector<uint8_t> none;
    // Only signers 0 and 1 exist.
    EXPECT_FALSE(message->getArchiveTimestampV3Input(2, bytes(index), &none));
    // Without signed attributes there is no SignerInfo of six fields to stamp.
    auto bare = open(signData("bare\n", {"-nodetach", "-noattr"}));
    EXPECT_FALSE(bare->getArchiveTimestampV3Input(0, bytes(index), &none));
}

TEST_F(CadesMessageTest, TokensThatDoNotProveTime) {
    std::string der = signData("signed\n", {"-nodetach", "-cades"});
    std::vector<uint8_t> value = signatureValue(der, 0);
    const std::string good = stamp(value);
    const auto [oid, imprint] = imprintOf(good);
    struct Case {
        const char* name;
        std::string token;
        bool readable;  // without verification
    };
    const Case cases[] = {
        {"good", good, true},
        // The TSA's signature broken: the imprint still matches.
        {"TSA signature changed", flipSignatureValue(good, 0), true},
        {"signer without the time-stamping usage", signedByNonTsa(good), true},
        {"not a token", filler("nothing"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = open(addUnsignedAttribute(der, cadesoid::kSignatureTimestamp, c.token));
        // Only the untouched token is expected to check out and to yield verification data; the
        // other three must fail both.
        bool good = std::string(c.name) == "good";
        EXPECT_EQ(message->checkSignatureTimestamp(0, oid, imprint), good);
        TimestampInfo info;
        bool read = false;
        try {
            // Exceptions are swallowed so that read stays false for a token that cannot be parsed.
            read = message->readSignatureTimestamp(0, &info, true);
        } catch (const StlCryptoException&) {
        }
        EXPECT_EQ(read, c.readable);
        std::vector<IStlCryptoCert*> check, certs;
        std::vector<std::string> ocsps, crls;
        IStlCryptoCert* last = nullptr;
        DatePoint when = 0;
        bool collected = false;
        try {
            // The certificate out-parameters belong to the caller, which frees them below whatever
            // the outcome.
            collected = message->collectVerificationData(0, &when, &check, &last, &certs, &ocsps, &crls);
        } catch (const StlCryptoException&) {
        }
        EXPECT_EQ(collected, good);
        if (good) {
            // With only a signature time-stamp, the check time is that token's generation time.
            EXPECT_EQ(when, info.generationTime);
        }
        deleteCertificates(&check);
        deleteCertificates(&certs);
        delete last;
    }
}

TEST_F(CadesMessageTest, NewestArchiveTimestampAndGatheredData) {
    std::string der = signData("kept for long\n", {"-nodetach", "-cades"});
    const std::string index = hashIndex("newest");
    std::vector<uint8_t> input;
    ASSERT_TRUE(open(der)->getArchiveTimestampV3Input(0, bytes(index), &input));
    // The hash index is an unsigned attribute of the token's own SignerInfo, where the archive v3
    // check looks for it.
    const std::string token = addUnsignedAttribute(stamp(input), cadesoid::kAtsHashIndexV3, index);
    // genTime of three copies set to t, t+5 and t+5 seconds (their TSA signatures no longer
    // hold: reading without verification only looks at the times), then an unreadable one.
    auto withTime = [&](const std::string& when) {
        std::string out = token;
        // 0x18 0x0F is a GeneralizedTime with a 15-byte value, YYYYMMDDHHMMSSZ, so exactly those
        // 15 bytes are replaced.
        size_t at = out.find(std::string("\x18\x0f", 2));
        EXPECT_NE(at, std::string::npos);
        out.replace(at + 2, 15, when);
        return out;
    };
    std::string archived = der;
    archived = addUnsignedAttribute(archived, cadesoid::kArchiveTimestampV3, withTime("20300101000000Z"));
    archived = addUnsignedAttribute(archived, cadesoid::kArchiveTimestampV3, withTime("20300101000005Z"));
    archived = addUnsignedAttribute(archived, cadesoid::kArchiveTimestampV3, withTime("20300101000005Z"));
    // Tokens go in at positions 0 to 3: t, t+5, t+5, then one that cannot be read.
    archived = addUnsignedAttribute(archived, cadesoid::kArchiveTimestampV3, filler("unreadable"));
    {
        auto message = open(archived);
        std::vector<std::vector<uint8_t>> all;
        ASSERT_TRUE(message->getArchiveTimestamps(0, false, &all));
        EXPECT_EQ(all.size(), 4u);
        EXPECT_FALSE(message->getArchiveTimestamps(0, true, &all));
        std::vector<uint8_t> newest;
        TimestampInfo info;
        unsigned at = 99;
        ASSERT_TRUE(message->findNewestArchiveTimestampV3(0, &newest, &info, false, &at, true));
        // The two copies at t+5 tie, and the earlier one, at position 1, is reported rather than
        // the one at position 2.
        EXPECT_EQ(at, 1u);
        EXPECT_EQ(text(newest), withTime("20300101000005Z"));
        EXPECT_EQ(info.generationTime, makeDateTime(2030, 1, 1, 0, 0, 5));
        // Verified, the newest token's broken signature fails it.
        EXPECT_FALSE(message->findNewestArchiveTimestampV3(0, &newest, &info, true, &at, false));
    }

    // The real token, verified with its hash index: the proof time is the archive time-stamp's,
    // the TSA certificate comes apart, and the data the signature carries is gathered.
    std::string good = addUnsignedAttribute(der, cadesoid::kArchiveTimestampV3, token);
    // certificate-values carries the intermediate and root, so the chain can be gathered from the
    // signature alone.
    good = addUnsignedAttribute(good, cadesoid::kCertificateValues,
                                derb::sequence(readDer("inter.pem") + readDer("root.pem")));
    auto message = open(good);
    EXPECT_EQ(message->getSignatureType(0), CAdESType::kAv3);
    std::vector<IStlCryptoCert*> check, certs;
    std::vector<std::string> ocsps, crls;
    IStlCryptoCert* last = nullptr;
    DatePoint when = 0;
    ASSERT_TRUE(message->collectVerificationData(0, &when, &check, &last, &certs, &ocsps, &crls));
    TimestampInfo info;
    ASSERT_TRUE(message->findNewestArchiveTimestampV3(0, nullptr, &info, true, nullptr, false));
    EXPECT_EQ(when, info.generationTime);
    // check holds only the signer; last is the TSA certificate taken from the archive token; certs
    // lists the signer followed by the carried certificates.
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(testing_support::commonName(check[0]), "Signer");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(testing_support::commonName(last), "Test TSA");
    std::vector<std::string> names;
    for (IStlCryptoCert* c : certs) names.push_back(testing_support::commonName(c));
    EXPECT_EQ(names, (std::vector<std::string>{"Signer", "Test Intermediate", "Test Root"}));
    deleteCertificates(&check);
    deleteCertificates(&certs);
    delete last;

    // Another hash index than the token's own: the archive time-stamp no longer matches.
    const std::string wrongIndex = addUnsignedAttribute(stamp(input), cadesoid::kAtsHashIndexV3, hashIndex("other"));
    // Unverified, the token is still found; verified, its index no longer matches the signature's
    // archive input.
    auto mismatched = open(addUnsignedAttribute(der, cadesoid::kArchiveTimestampV3, wrongIndex));
    EXPECT_FALSE(mismatched->findNewestArchiveTimestampV3(0, nullptr, nullptr, true, nullptr, false));
    EXPECT_TRUE(mismatched->findNewestArchiveTimestampV3(0, nullptr, nullptr, false, nullptr, false));
}

TEST_F(CadesMessageTest, CarriedRevocationData) {
    // A CRL-shaped SEQUENCE whose BIT STRING holds only the zero unused-bits byte; only its bytes
    // matter here.
    const std::string crl = derb::sequence(derb::sequence(derb::algorithm(kGost256)) + derb::algorithm(kGost256) +
                                           derb::tlv(0x03, std::string(1, '\0')));
    const std::string basic = derb::sequence(derb::sequence(derb::octets(reinterpret_cast<const uint8_t*>("ocsp"), 4)));
    std::string der = signData("revocation\n", {"-nodetach", "-cades"});
    // RevocationValues with crlVals in [0] and ocspVals in [1], each a SEQUENCE of one item.
    der = addUnsignedAttribute(der, cadesoid::kRevocationValues,
                               derb::sequence(derb::tlv(0xA0, derb::sequence(crl)) + derb::tlv(0xA1, derb::sequence(basic))));
    auto message = open(der);
    std::vector<std::string> crls, ocsps;
    ASSERT_TRUE(message->readRevocationValues(0, &crls, &ocsps));
    EXPECT_EQ(crls, std::vector<std::string>{crl});
    EXPECT_EQ(ocsps, std::vector<std::string>{basic});

    // Another producer's value with only ocspVals is read too.
    auto onlyOcsp = open(addUnsignedAttribute(signData("x", {"-nodetach", "-cades"}), cadesoid::kRevocationValues,
                                              derb::sequence(derb::tlv(0xA1, derb::sequence(basic)))));
    crls.clear();
    ocsps.clear();
    ASSERT_TRUE(onlyOcsp->readRevocationValues(0, &crls, &ocsps));
    EXPECT_TRUE(crls.empty());
    EXPECT_EQ(ocsps.size(), 1u);

    // An OCSP response in SignedData.crls comes out as its basic response.
    const std::string response = derb::sequence(derb::tlv(0x0A, std::string(1, '\0')) +
                                                derb::tlv(0xA0, derb::sequence(derb::oid("1.3.6.1.5.5.7.48.1.1") +
                                                                               derb::tlv(0x04, basic))));
    auto withResponse = open(addOcspResponse(signData("y", {"-nodetach", "-cades"}), response));
    crls.clear();
    ocsps.clear();
    // The wrapper is removed, so the basic response comes out byte for byte.
    ASSERT_TRUE(withResponse->readSignedDataRevocationItems(&crls, &ocsps));
    EXPECT_EQ(ocsps, std::vector<std::string>{basic});
}
