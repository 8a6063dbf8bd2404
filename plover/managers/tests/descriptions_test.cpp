/*
 * Exercises how the manager describes a CAdES signature. A base64 DER message goes through
 * getCryptoSignaturesContainerB, the container yields signature objects, and each signature yields
 * its timestamps, certificates, signing time and embedded content. The fixture helper describe
 * wraps that decode, and only additionally requires the message to hold exactly one signature.
 * Each test builds its messages by signing, stamping and appending unsigned attributes, so
 * expected imprints and bytes come from the very tokens it put in. A plain test checks the
 * signing-time field decoder on its own, using hand-built DER values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "managers/descriptions.h"
#include "cades/tests/cades_message_fixture.h"
#include "cms/tests/cms_fixture.h"

namespace {

using plover::testing_support::commonName;

// Builds one DER TLV whose tag byte is the first character of tag. For example, derOf with tag
// 0x18 and "20600102030405Z" wraps those 15 characters as a GeneralizedTime value.
std::string derOf(const std::string& tag, const std::string& text) {
    return derb::tlv(static_cast<uint8_t>(tag[0]), text);
}

std::vector<uint8_t> vec(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Flattens DateFields in year, month, day, hour, minute, second order, so a whole date compares in
// one EXPECT_EQ. An absent or rejected time compares as six zeros.
std::vector<int> fieldsOf(const DateFields& d) { return {d.year, d.month, d.day, d.hour, d.minute, d.second}; }

// Yields -1 if getKind leaves the value unset, and records a test failure when getKind returns
// non-zero.
int kindOf(const std::shared_ptr<ICryptoTimestamp>& t) {
    int kind = -1;
    EXPECT_EQ(t->getKind(&kind), 0);
    return kind;
}

// Pairs the imprint algorithm with the imprint bytes so both compare against imprintOf of the raw
// token in one check. The return codes of both getters are ignored here.
std::pair<std::string, std::vector<uint8_t>> imprintOfDescription(const std::shared_ptr<ICryptoTimestamp>& t) {
    std::pair<std::string, std::vector<uint8_t>> out;
    t->getImprintAlgorithm(&out.first);
    t->getImprint(&out.second);
    return out;
}

}  // namespace

class SignatureDescriptionTest : public CadesMessageTest {
protected:
    // Base64-encodes the DER and hands the UTF-16 text to the manager. The raw container pointer
    // is taken over by the unique_ptr, and stays null when decoding fails.
    std::unique_ptr<ICryptoSignaturesContainer> describe(const std::string& der) {
        ICryptoSignaturesContainer* raw = nullptr;
        std::u16string text = testing_support::base64(der);
        EXPECT_EQ(manager->getCryptoSignaturesContainerB(text.data(), text.size(), &raw), 0);
        return std::unique_ptr<ICryptoSignaturesContainer>(raw);
    }
    // Returns the message's single signature, or null when no container was made or it lists none;
    // any count other than one is a test failure. Callers keep using the returned signature after
    // the container is destroyed on return.
    std::shared_ptr<ICryptoSignature> only(const std::string& der) {
        auto container = describe(der);
        std::vector<std::shared_ptr<ICryptoSignature>> list;
        if (!container) return nullptr;
        container->getSignatures(&list);
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? nullptr : list[0];
    }
};

// The message carries a signature timestamp, a certCRL and an esc token, two archive v2 tokens,
// one v3 token and an unparsable v2 entry. Every description is checked against the tokens that
// went in.
TEST_F(SignatureDescriptionTest, TimestampsCertificatesAndData) {
    const std::string bes = signData("described content", {"-nodetach", "-cades"});
    // The signature timestamp stamps the signature value of signer 0, tying its imprint to that
    // signature. The other tokens stamp arbitrary bytes, since only their placement and imprint
    // are checked.
    const std::string sts = stamp(signatureValue(bes, 0));
    const std::string esc = stamp(bytes("esc input"));
    const std::string cct = stamp(bytes("cct input"));
    const std::string ats2a = stamp(bytes("first v2"));
    const std::string ats2b = stamp(bytes("second v2"));
    const std::string ats3 = stamp(bytes("v3"));
    std::string der = bes;
    der = addUnsignedAttribute(der, cadesoid::kSignatureTimestamp, sts);
    // certCRLTimestamp before the escTimeStamp: the escTimeStamp is still the one described.
    der = addUnsignedAttribute(der, cadesoid::kCertCrlTimestamp, cct);
    der = addUnsignedAttribute(der, cadesoid::kEscTimestamp, esc);
    der = addUnsignedAttribute(der, cadesoid::kArchiveTimestampV2, ats2a);
    der = addUnsignedAttribute(der, cadesoid::kArchiveTimestampV3, ats3);
    // A filler value under the v2 archive OID sits between the two real v2 tokens. It must be
    // skipped without disturbing their order.
    der = addUnsignedAttribute(der, cadesoid::kArchiveTimestampV2, filler("not a token"));
    der = addUnsignedAttribute(der, cadesoid::kArchiveTimestampV2, ats2b);

    auto signature = only(der);
    ASSERT_TRUE(signature);
    int index = -1;
    signature->getIndex(&index);
    EXPECT_EQ(index, 0);
    std::vector<uint8_t> encoded;
    signature->getSignatureBytes(&encoded);
    // The signature's byte form is the whole message as finally assembled, unsigned attributes
    // included.
    EXPECT_EQ(text(encoded), der);
    std::u16string digest;
    signature->getHashAlgorithm(&digest);
    EXPECT_EQ(u16ToUtf8(digest), kGost256);

    std::shared_ptr<ICryptoTimestamp> t;
    ASSERT_EQ(signature->getSignatureTimestamp(&t), 0);
    ASSERT_TRUE(t);
    // The kinds expected here are 0 for the signature timestamp, 1 for the esc token, 3 for v2
    // archives and 4 for the v3 archive.
    EXPECT_EQ(kindOf(t), 0);
    EXPECT_EQ(imprintOfDescription(t), imprintOf(sts));
    // The token's signer: index 0, the TSA, and the token itself as its encoding.
    std::vector<std::shared_ptr<ICryptoSignature>> tsaSigners;
    t->getSignatures(&tsaSigners);
    ASSERT_EQ(tsaSigners.size(), 1u);
    IStlCryptoCert* tsaCert = nullptr;
    ASSERT_EQ(tsaSigners[0]->getSignCertificate(&tsaCert), 0);
    EXPECT_EQ(commonName(tsaCert), "Test TSA");
    // The certificate from getSignCertificate belongs to the caller, which deletes it.
    delete tsaCert;
    tsaSigners[0]->getSignatureBytes(&encoded);
    EXPECT_EQ(text(encoded), sts);

    ASSERT_EQ(signature->getSignatureVerificationDataTimestamp(&t), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(kindOf(t), 1);
    EXPECT_EQ(imprintOfDescription(t), imprintOf(esc));

    // v2 tokens first, the unreadable one left out, then v3.
    std::vector<std::shared_ptr<ICryptoTimestamp>> archives;
    signature->getArchiveTimestamps(&archives);
    ASSERT_EQ(archives.size(), 3u);
    EXPECT_EQ(kindOf(archives[0]), 3);
    EXPECT_EQ(kindOf(archives[1]), 3);
    EXPECT_EQ(kindOf(archives[2]), 4);
    EXPECT_EQ(imprintOfDescription(archives[0]), imprintOf(ats2a));
    EXPECT_EQ(imprintOfDescription(archives[1]), imprintOf(ats2b));
    EXPECT_EQ(imprintOfDescription(archives[2]), imprintOf(ats3));

    // The signer, then the TSA once, though every token carries it; a second call appends.
    CertHolderList certs;
    ASSERT_EQ(signature->getCertificatesForVerifySignature(&certs), 0);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(commonName(certs[0].get()), "Signer");
    EXPECT_EQ(commonName(certs[1].get()), "Test TSA");
    // The list is appended to, not replaced, so 2 + 2 = 4 entries remain after the second call; a
    // caller reusing a list must clear it first.
    ASSERT_EQ(signature->getCertificatesForVerifySignature(&certs), 0);
    EXPECT_EQ(certs.size(), 4u);

    // Every call hands out a new certificate; deleting one leaves the description whole.
    IStlCryptoCert* first = nullptr;
    IStlCryptoCert* second = nullptr;
    ASSERT_EQ(signature->getSignCertificate(&first), 0);
    ASSERT_EQ(signature->getSignCertificate(&second), 0);
    EXPECT_NE(first, second);
    delete first;
    EXPECT_EQ(commonName(second), "Signer");
    delete second;

    char16_t* data = nullptr;
    size_t count = 0;
    ASSERT_EQ(signature->getData(&data, &count), 0);
    std::string content;
    // getData returns the content as base64 UTF-16 text in a new[] buffer, which the caller frees
    // with delete[].
    ASSERT_TRUE(base64DecodeU16(data, count, &content));
    EXPECT_EQ(content, "described content");
    // The reply's byte form is the same text.
    std::string text;
    ASSERT_EQ(signature->getDataText(&text), 0);
    // Each char16_t narrows to one char without change, because base64 text is pure ASCII.
    EXPECT_EQ(text, std::string(data, data + count));
    delete[] data;

    // The descriptions agree with the checks the manager runs on them.
    std::shared_ptr<ICryptoTimestamp> sigStamp;
    signature->getSignatureTimestamp(&sigStamp);
    // The described signature timestamp must also pass the manager's own verifyTimestamp against
    // the same signature.
    EXPECT_EQ(manager->verifyTimestamp(signature.get(), sigStamp.get()), 0);
}

// A detached BES with no unsigned attributes: every timestamp getter leaves its output empty, and
// the content getters clear stale output.
TEST_F(SignatureDescriptionTest, BesWithoutTimestampsOrContent) {
    auto signature = only(signData("detached", {"-cades"}));
    ASSERT_TRUE(signature);
    int type = 0;
    signature->getSignatureType(&type);
    EXPECT_EQ(type, CAdESType::kBES);
    std::shared_ptr<ICryptoTimestamp> t;
    signature->getSignatureTimestamp(&t);
    EXPECT_FALSE(t);
    signature->getSignatureVerificationDataTimestamp(&t);
    EXPECT_FALSE(t);
    std::vector<std::shared_ptr<ICryptoTimestamp>> archives;
    signature->getArchiveTimestamps(&archives);
    EXPECT_TRUE(archives.empty());
    // A non-null garbage pointer and a count of 7 go in, so the test shows getData resets both
    // outputs when there is no content rather than leaving them as they were.
    char16_t* data = reinterpret_cast<char16_t*>(1);
    size_t count = 7;
    EXPECT_EQ(signature->getData(&data, &count), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0u);
    std::string text = "stale";
    EXPECT_EQ(signature->getDataText(&text), 0);
    EXPECT_TRUE(text.empty());
}

// Tag 0x17 (UTCTime) carries a two-digit year and 0x18 (GeneralizedTime) a four-digit one;
// 261214025500Z decodes to 2026-12-14 02:55:00. A value that is truncated, out of range, not a
// time, longer than its bytes or empty yields all zeros, not an error.
TEST(SigningTimeFields, UtcAndGeneralizedTimeDecodedAnythingElseEmpty) {
    const std::vector<int> empty = {0, 0, 0, 0, 0, 0};
    const struct {
        std::string value;
        std::vector<int> fields;
    } cases[] = {
        {derOf("\x17", "261214025500Z"), {2026, 12, 14, 2, 55, 0}},
        {derOf("\x18", "20501231235959Z"), {2050, 12, 31, 23, 59, 59}},
        {derOf("\x18", "19991231120000Z"), {1999, 12, 31, 12, 0, 0}},
        {derOf("\x17", "26121402550"), empty},       // cut short
        {derOf("\x18", "20261340000000Z"), empty},   // no 13th month
        {derOf("\x02", "\x01"), empty},              // not a time at all
        {std::string("\x17\x0d" "2612"), empty},     // length beyond the bytes
        {std::string(), empty},
    };
    // On failure the value's size is printed so the cases can be told apart, since several of them
    // are not printable.
    for (const auto& c : cases) EXPECT_EQ(fieldsOf(signingTimeFields(vec(c.value))), c.fields) << c.value.size();
}

// The signed attributes are re-signed twice: once with signingTime replaced by a GeneralizedTime
// value, and once with it removed.
TEST_F(SignatureDescriptionTest, SigningTimeOfTheSigner) {
    const std::string bes = signData("timed", {"-nodetach", "-cades"});
    const std::string generalized = resignAttributes(bes, [](std::vector<std::string>& attributes) {
        removeAttribute(attributes, "1.2.840.113549.1.9.5");
        attributes.push_back(attribute("1.2.840.113549.1.9.5", derOf("\x18", "20600102030405Z")));
    });
    const std::string without = resignAttributes(bes, [](std::vector<std::string>& attributes) {
        removeAttribute(attributes, "1.2.840.113549.1.9.5");
    });
    DateFields d;
    // The same DateFields is reused, so the second call must overwrite the 2060 date with zeros
    // rather than leave it.
    only(generalized)->getUnverifiedSignatureTime(&d);
    EXPECT_EQ(fieldsOf(d), std::vector<int>({2060, 1, 2, 3, 4, 5}));
    only(without)->getUnverifiedSignatureTime(&d);
    EXPECT_EQ(fieldsOf(d), std::vector<int>({0, 0, 0, 0, 0, 0}));
}

// Failing calls must leave the output pointer exactly as given; the 0x10 sentinel would change if
// either call wrote null or a container.
TEST_F(SignatureDescriptionTest, InputThatIsNoSignature) {
    ICryptoSignaturesContainer* untouched = reinterpret_cast<ICryptoSignaturesContainer*>(0x10);
    // A SEQUENCE holding one INTEGER is well-formed DER but not a signed message.
    std::u16string text = testing_support::base64(derb::sequence(derb::tlv(0x02, "\x01")));
    EXPECT_NE(manager->getCryptoSignaturesContainerB(text.data(), text.size(), &untouched), 0);
    EXPECT_NE(manager->getCryptoSignaturesContainerF(u"/nonexistent/signature.p7s", &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<ICryptoSignaturesContainer*>(0x10));
}
