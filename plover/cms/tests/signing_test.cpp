/*
 * Signs one payload through the fixture's manager at every InclSignerCert level, both attached and
 * detached. Each signature is checked three ways: the certificate subjects the CMS message
 * carries, the number of signed attributes on its first signer, and whether the openssl
 * command-line tool verifies it in CAdES mode. Payloads go in and come out as UTF-16 base64, so
 * the helpers convert on both sides. For each detached signature, a copy of the content with its
 * first byte changed must fail verification.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <memory>
#include <string>
#include <vector>

#include "cms/der_build.h"
#include "cms/signing.h"
#include "cms/tests/cms_fixture.h"
#include "util/codec.h"
#include "util/status.h"

using namespace plover;
using testing_support::CmsFixture;

namespace {

// Encodes raw bytes as UTF-16 base64 with 64-character lines, the form signBB takes as input.
std::u16string base64(const std::string& bytes) {
    std::u16string out;
    base64EncodeU16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, 64);
    return out;
}

// Takes ownership of the new[] buffer that signBB hands back, decodes it to raw DER and frees it;
// a decoding failure fails the test but the buffer is still freed.
std::string unbase64(char16_t* text, size_t count) {
    std::string out;
    EXPECT_TRUE(base64DecodeU16(text, count, &out));
    delete[] text;
    return out;
}

// Number of signed attributes of the first signer, -1 when it has none.
int signedAttributeCount(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
    // Yields -2 when the bytes do not parse as a CMS ContentInfo.
    if (!cms) return -2;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    int n = CMS_signed_get_attr_count(si);
    return n < 0 ? -1 : n;
}

}  // namespace

TEST_F(CmsFixture, SignaturesForEveryCertificateSetVerifyWithOpenssl) {
    const std::string data = "Tandril signing payload\n\x01\x02\x03";
    write("data.bin", data);
    // openssl cms takes -certfile certificates only as signer candidates, so the intermediate goes
    // with the trusted root.
    write("chain.pem", read("signer.pem"));
    write("trust.pem", read("root.pem") + read("inter.pem"));
    const std::string root = "/CN=Test Root", inter = "/CN=Test Intermediate", leaf = "/CN=Signer/O=Tandril Test";
    struct Case {
        int incl;
        std::vector<std::string> certificates;
    };
    // Each level adds one certificate to the message: 1 none, 2 the leaf, 3 leaf and intermediate,
    // 4 the whole chain up to the root.
    const Case cases[] = {{1, {}}, {2, {leaf}}, {3, {leaf, inter}}, {4, {leaf, inter, root}}};
    for (const auto& c : cases) {
        for (bool attached : {false, true}) {
            // Labels any failure below with the level and mode, since all eight combinations run
            // inside one test.
            SCOPED_TRACE("InclSignerCert " + std::to_string(c.incl) + (attached ? " attached" : " detached"));
            ASSERT_EQ(manager->setInclSignerCert(c.incl), 0);
            manager->setIncludeData(attached);
            char16_t* out = nullptr;
            size_t count = 0;
            std::u16string text = base64(data);
            ASSERT_EQ(manager->signBB(text.data(), text.size(), &signer, &out, &count, 1), 0);
            std::string signature = unbase64(out, count);
            EXPECT_EQ(certificateSubjects(signature), c.certificates);
            EXPECT_EQ(signedAttributeCount(signature), 4);  // contentType, messageDigest, signingCertificateV2, signingTime
            write("sig.der", signature);
            // The certificates a message leaves out are handed to openssl alongside.
            std::vector<std::string> args{"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", file("sig.der"),
                                          "-CAfile", file("trust.pem"), "-certfile", file("chain.pem"), "-out",
                                          file("out.bin")};
            // A detached signature holds no content, so openssl is given the original bytes;
            // -content is appended last, which makes args.back() the content path.
            if (!attached) args.insert(args.end(), {"-content", file("data.bin")});
            openssl(args);
            EXPECT_EQ(lastCode, 0);
            EXPECT_EQ(read("out.bin"), data);
            // A changed byte of the content must break the signature.
            if (!attached) {
                // Changes only the first byte, 'T' to 'X', and keeps the length.
                write("tampered.bin", "X" + data.substr(1));
                // Swaps the content path for the tampered file, relying on the value of -content
                // being the last argument.
                args.back() = file("tampered.bin");
                openssl(args);
                EXPECT_NE(lastCode, 0);
            }
        }
    }
}
