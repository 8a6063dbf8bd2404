// The signature description objects over small library descriptions: the tree a page reads, what
// a failing getter answers, and who keeps what alive.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "host/exceptions.h"
#include "objects/crypto_cert.h"
#include "objects/signature_descriptions.h"
#include "util/codec.h"
#include "util/status.h"

using namespace plover;

namespace {

// A self-signed certificate made here, so the certificate objects have real DER to describe.
std::string makeCertificate() {
    // An Ed25519 key signs without a separate digest, which is why X509_sign below is given a null
    // digest.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x = X509_new();
    // The version is counted from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("TSA"), -1, -1, 0);
    // The issuer is set to the subject name, which makes the certificate self-signed.
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // The validity window runs from now for 3600 seconds.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, key, nullptr);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, which OPENSSL_free then releases.
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

const std::string& certificateDer() {
    // The certificate is made once, so every certificate object in these tests carries the same
    // DER and the same thumbprint.
    static const std::string der = makeCertificate();
    return der;
}

// The expected Thumbprint is the SHA-1 of the DER in base64. The 20-byte digest encodes to 28
// characters, which fits on one line, and because it is ASCII it narrows unit by unit.
std::string thumbprint() {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(certificateDer().data()), certificateDer().size(), digest);
    std::u16string text;
    base64EncodeU16(digest, sizeof digest, &text, 64);
    return std::string(text.begin(), text.end());
}

// Each call returns a new library certificate over the same DER.
IStlCryptoCert* newCertificate() {
    auto* cert = new StlCryptoCert();
    cert->initFromString(certificateDer(), 80320);
    return cert;
}

struct FakeTimestamp;

// The fields steer what each getter answers. Their defaults give a signature with a certificate
// and no timestamps.
struct FakeSignature : ICryptoSignature {
    int index = 0;
    int type = 1;
    bool withCertificate = true;
    int dataStatus = 0;
    std::string data;
    std::shared_ptr<ICryptoTimestamp> signatureTimestamp;
    std::vector<std::shared_ptr<ICryptoTimestamp>> archive;

    // The comma form writes the value and then returns status 0.
    int getIndex(int* out) override { return *out = index, 0; }
    int getSignatureType(int* out) override { return *out = type, 0; }
    int getHashAlgorithm(std::u16string* out) override { return *out = u"1.2.643.7.1.1.2.2", 0; }
    int getSignAlgorithm(std::u16string* out) override { return *out = u"1.2.643.7.1.1.1.1", 0; }
    int getSignCertificate(IStlCryptoCert** out) override {
        // The failure is thrown rather than returned, which exercises libraryCall's catch.
        if (!withCertificate) throw StlCryptoException(status::kNotCertificate);
        *out = newCertificate();
        return 0;
    }
    // Two separate certificates should become two objects with different ids.
    int getCertificatesForVerifySignature(CertHolderList* out) override {
        out->emplace_back(newCertificate(), true);
        out->emplace_back(newCertificate(), true);
        return 0;
    }
    int getUnverifiedSignatureTime(DateFields* out) override {
        *out = DateFields{1, 1, 1, 0, 0, 0};
        return 0;
    }
    int getSignatureTimestamp(std::shared_ptr<ICryptoTimestamp>* out) override { return *out = signatureTimestamp, 0; }
    int getSignatureVerificationDataTimestamp(std::shared_ptr<ICryptoTimestamp>* out) override {
        // This getter always reports no timestamp, so that property is always null.
        out->reset();
        return 0;
    }
    int getArchiveTimestamps(std::vector<std::shared_ptr<ICryptoTimestamp>>* out) override { return *out = archive, 0; }
    // With empty data the buffer stays null with a count of 0. Otherwise it holds the base64 of
    // data. dataStatus is returned in either case, so a failing status can come with text.
    int getData(char16_t** out, size_t* count) override {
        *out = nullptr;
        *count = 0;
        if (!data.empty()) base64EncodeU16Buffer(data, out, count);
        return dataStatus;
    }
    int getSignatureBytes(std::vector<uint8_t>* out) override { return out->clear(), 0; }
};

struct FakeTimestamp : ICryptoTimestamp {
    std::vector<std::shared_ptr<ICryptoSignature>> signatures;
    int getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) override { return *out = signatures, 0; }
    // A fixed date that the tests compare against after the object outlives its token.
    int getDate(DateFields* out) override {
        *out = DateFields{2026, 12, 14, 1, 2, 3};
        return 0;
    }
    int getImprint(std::vector<uint8_t>* out) override { return out->assign(32, 0xAB), 0; }
    int getImprintAlgorithm(std::string* out) override { return *out = "1.2.643.7.1.1.2.2", 0; }
    int getKind(int* out) override { return *out = 0, 0; }
};

struct FakeContainer : ICryptoSignaturesContainer {
    std::vector<std::shared_ptr<ICryptoSignature>> signatures;
    int getSignatures(std::vector<std::shared_ptr<ICryptoSignature>>* out) override { return *out = signatures, 0; }
};

// The expected value is built with the same DateFormat that dateValue uses, so comparisons do not
// depend on its JSON layout.
Json::Value date(int y, int mo, int d, int h, int mi, int s) {
    return DateFormat(DateFields{y, mo, d, h, mi, s}).toJSON();
}

template <class T>
T* object(const Json::Value& description) {
    // Finds the registered object behind a description's cls_id. The result is null when the id is
    // unknown or names another class.
    return dynamic_cast<T*>(ObjectHolder::instance()->find(description["cls_id"].asUInt()));
}

}  // namespace

TEST(SignatureDescriptions, BesSignatureTree) {
    auto* container = new FakeContainer();
    auto bes = std::make_shared<FakeSignature>();
    container->signatures.push_back(bes);
    // The container was allocated here, and its object now owns it.
    Json::Value top = describeNewContainer(container);
    EXPECT_EQ(top["cls_name"], "CryptoSignaturesContainerChr");
    // No class here declares methods, so the empty default table applies.
    EXPECT_EQ(top["methods"], Json::Value(Json::arrayValue));
    EXPECT_EQ(top["writable_properties"], Json::Value(Json::arrayValue));
    ASSERT_EQ(top["properties"]["Signatures"].size(), 1u);
    const Json::Value& sig = top["properties"]["Signatures"][0];
    EXPECT_EQ(sig["cls_name"], "CryptoSignatureChr");
    const Json::Value& p = sig["properties"];
    EXPECT_EQ(p["Index"], 0);
    EXPECT_EQ(p["SignatureType"], 1);
    EXPECT_EQ(p["HashAlgorithm"], "1.2.643.7.1.1.2.2");
    EXPECT_TRUE(p["SignatureTimestamp"].isNull());
    EXPECT_TRUE(p["SignatureVerificationDataTimestamp"].isNull());
    EXPECT_EQ(p["ArchiveTimestamps"], Json::Value(Json::arrayValue));
    // A signature without data reads as an empty string, not as null.
    EXPECT_EQ(p["Data"], "");
    EXPECT_EQ(p["UnverifiedSignatureTime"], date(1, 1, 1, 0, 0, 0));
    EXPECT_EQ(p["SignCertificate"]["properties"]["Thumbprint"], thumbprint());
    ASSERT_EQ(p["CertificatesForVerifySignature"].size(), 2u);
    EXPECT_NE(p["CertificatesForVerifySignature"][0]["cls_id"], p["CertificatesForVerifySignature"][1]["cls_id"]);

    // Each read makes new objects; releasing the container leaves them working.
    auto* signatureObject = object<CryptoSignatureChr>(sig);
    ASSERT_NE(signatureObject, nullptr);
    // Erasing the container's registration must not affect the signature object, which holds its
    // own shared signature.
    ObjectHolder::instance()->erase(top["cls_id"].asUInt());
    Json::Value again;
    ASSERT_TRUE(signatureObject->getProperty("SignCertificate", &again));
    EXPECT_EQ(again["properties"]["Thumbprint"], thumbprint());
    // A repeated read builds a new certificate object with a new id.
    EXPECT_NE(again["cls_id"], p["SignCertificate"]["cls_id"]);
}

TEST(SignatureDescriptions, TimestampsAndTheirSigners) {
    auto tsaSigner = std::make_shared<FakeSignature>();
    tsaSigner->type = 0;
    auto token = std::make_shared<FakeTimestamp>();
    token->signatures.push_back(tsaSigner);
    auto signer = std::make_shared<FakeSignature>();
    signer->type = 10;
    signer->signatureTimestamp = token;
    // The same token listed twice must still give two array entries.
    signer->archive = {token, token};
    signer->data = "content";
    Json::Value d = describeNewSignature(signer);
    const Json::Value& ts = d["properties"]["SignatureTimestamp"];
    EXPECT_EQ(ts["cls_name"], "CryptoTimestampChr");
    EXPECT_EQ(ts["properties"]["Date"], date(2026, 12, 14, 1, 2, 3));
    ASSERT_EQ(ts["properties"]["Signatures"].size(), 1u);
    // The timestamp signer has no timestamp of its own, so the tree ends here.
    EXPECT_TRUE(ts["properties"]["Signatures"][0]["properties"]["SignatureTimestamp"].isNull());
    EXPECT_EQ(d["properties"]["ArchiveTimestamps"].size(), 2u);
    // Data is the base64 text that getData produced from the data set above.
    EXPECT_EQ(d["properties"]["Data"], "Y29udGVudA==");
    // The timestamp object shares the token: dropping every other reference leaves it readable.
    auto* tsObject = object<CryptoTimestampChr>(ts);
    ASSERT_NE(tsObject, nullptr);
    // After both references are dropped, only tsObject keeps the token alive.
    signer.reset();
    token.reset();
    Json::Value when;
    ASSERT_TRUE(tsObject->getProperty("Date", &when));
    EXPECT_EQ(when, date(2026, 12, 14, 1, 2, 3));
}

TEST(SignatureDescriptions, LongDataGoesIntoTheReplyAsTheLibrarysLinedText) {
    // Long enough to be kept for the reply rather than copied, and to run over many lines.
    std::string content(200000, '\0');
    // The formula varies the bytes across the whole buffer so the encoding is not a short repeated
    // pattern.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    std::u16string lined;
    // The 200000 bytes encode to 266668 characters, which split into 4167 lines of up to 64
    // characters.
    base64EncodeU16(reinterpret_cast<const uint8_t*>(content.data()), content.size(), &lined, 64);
    auto signer = std::make_shared<FakeSignature>();
    signer->data = content;
    ReplyTexts scope;
    Json::Value d = describeNewSignature(signer);
    // The expected UTF-16 text narrows unit by unit because base64 is ASCII.
    EXPECT_EQ(d["properties"]["Data"].asString(), std::string(lined.begin(), lined.end()));
}

TEST(SignatureDescriptions, FailingGetters) {
    auto signer = std::make_shared<FakeSignature>();
    signer->withCertificate = false;
    // A non-zero status together with non-empty data: the status decides, and Data is null.
    signer->dataStatus = static_cast<int>(0x80092FFC);
    signer->data = "x";
    Json::Value d = describeNewSignature(signer);
    // In a description the failing properties are null...
    EXPECT_TRUE(d["properties"]["SignCertificate"].isNull());
    EXPECT_TRUE(d["properties"]["Data"].isNull());
    // Properties that are not failing keep their values.
    EXPECT_EQ(d["properties"]["Index"], 0);
    // ...and read alone, the certificate is an error the page is told about, with the status.
    auto* o = object<CryptoSignatureChr>(d);
    Json::Value v;
    try {
        // Read alone, the certificate getter's failure reaches the caller as the lib_exception
        // thrown by libraryCall.
        o->getProperty("SignCertificate", &v);
        FAIL() << "no error";
    } catch (const lib_exception& e) {
        EXPECT_STREQ(e.what(), "Runtime error");
        // libraryCall stores the exception's code in the status word before throwing, so the code
        // survives the error.
        EXPECT_EQ(static_cast<unsigned>(o->status), 0x80092FF9u);
    }
}
