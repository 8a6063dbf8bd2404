/*
 * Tests the signing manager by producing CMS signatures through every input and output variant
 * (base64 buffers, files and in-place byte ranges) and having the openssl command-line tool verify
 * them against the fixture's test PKI. The CmsFixture supplies `manager`, the `signer`
 * certificate, scratch-file helpers (`write`, `read`, `file`) and an `openssl` runner that leaves
 * its exit status in `lastCode`. It also covers which certificates each inclusion level embeds,
 * refused inputs and their status codes, DER header and time encoders checked against OpenSSL's
 * own, and checks of signatures that openssl made.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cms/der_build.h"
#include "managers/signing.h"
#include "provider/win_certificate.h"
#include "cms/tests/cms_fixture.h"
#include "der/tlv.h"
#include "util/ossl_helpers.h"
#include "util/codec.h"
#include "util/status.h"

using namespace plover;
using testing_support::CmsFixture;
using testing_support::base64;
using testing_support::commonName;

namespace {

// Takes ownership of the manager's output buffer and frees it with delete[], even when decoding
// fails, so the caller must not touch `text` afterwards. A failed decode is only recorded as a
// test failure; whatever was decoded is still returned.
std::string unbase64(char16_t* text, size_t count) {
    std::string out;
    EXPECT_TRUE(base64DecodeU16(text, count, &out));
    delete[] text;
    return out;
}

// Number of signed attributes of the first signer, -1 when it has none.
int signedAttributeCount(const std::string& der) {
    // d2i_CMS_ContentInfo advances the pointer it is given, so a local copy is passed rather than
    // anything tied to `der`.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
    // -2 marks bytes that do not parse as CMS at all, kept apart from -1 so a broken message
    // cannot pass for one without attributes.
    if (!cms) return -2;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    int n = CMS_signed_get_attr_count(si);
    // Any negative count from OpenSSL is folded into -1, so callers compare against a single "no
    // attributes" value.
    return n < 0 ? -1 : n;
}

}  // namespace

// Runs every inclusion level, both with the content attached and detached, and checks the embedded
// certificate subjects, the signed attribute count and openssl's verdict on each signature.
TEST_F(CmsFixture, SignaturesForEveryCertificateSetVerifyWithOpenssl) {
    const std::string data = "Tandril signing payload\n\x01\x02\x03";
    write("data.bin", data);
    // openssl cms takes -certfile certificates only as signer candidates, so the intermediate goes
    // with the trusted root.
    write("chain.pem", read("signer.pem"));
    // Root and intermediate together form the trust file, so the chain always closes whatever the
    // message itself carries.
    write("trust.pem", read("root.pem") + read("inter.pem"));
    const std::string root = "/CN=Test Root", inter = "/CN=Test Intermediate", leaf = "/CN=Signer/O=Tandril Test";
    struct Case {
        int incl;
        std::vector<std::string> certificates;
    };
    // Level 1 embeds no certificate, 2 the signer, 3 adds the intermediate and 4 adds the root,
    // listed in that order.
    const Case cases[] = {{1, {}}, {2, {leaf}}, {3, {leaf, inter}}, {4, {leaf, inter, root}}};
    for (const auto& c : cases) {
        for (bool attached : {false, true}) {
            SCOPED_TRACE("InclSignerCert " + std::to_string(c.incl) + (attached ? " attached" : " detached"));
            // The returned zero must be checked first, because an unaccepted level would leave the
            // previous setting active and make the subject check misleading.
            ASSERT_EQ(manager->setInclSignerCert(c.incl), 0);
            manager->setIncludeData(attached);
            char16_t* out = nullptr;
            size_t count = 0;
            std::u16string text = base64(data);
            // The trailing 1 is the signature type; the result comes back as base64 UTF-16 in
            // `out` and `count`.
            ASSERT_EQ(manager->signBB(text.data(), text.size(), &signer, &out, &count, 1), 0);
            std::string signature = unbase64(out, count);
            EXPECT_EQ(certificateSubjects(signature), c.certificates);
            EXPECT_EQ(signedAttributeCount(signature), 4);  // contentType, messageDigest, signingCertificateV2, signingTime
            write("sig.der", signature);
            // The certificates a message leaves out are handed to openssl alongside.
            std::vector<std::string> args{"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", file("sig.der"),
                                          "-CAfile", file("trust.pem"), "-certfile", file("chain.pem"), "-out",
                                          file("out.bin")};
            // A detached message carries no content, so openssl is given the data file, and its
            // path becomes the last argument.
            if (!attached) args.insert(args.end(), {"-content", file("data.bin")});
            openssl(args);
            EXPECT_EQ(lastCode, 0);
            EXPECT_EQ(read("out.bin"), data);
            // A changed byte of the content must break the signature.
            if (!attached) {
                write("tampered.bin", "X" + data.substr(1));
                // Only in the detached case is the last argument the content path (attached runs
                // end with the output file), which is why the swap sits inside this branch.
                args.back() = file("tampered.bin");
                openssl(args);
                EXPECT_NE(lastCode, 0);
            }
        }
    }
}

TEST_F(CmsFixture, CertificateSetsHoldTheirOwnReferences) {
    std::string der;
    ASSERT_EQ(signer.doExport(&der), 0);
    const CryptoProxy* proxy = manager->proxy();
    // Decodes each certificate of a set to its one-line subject; a certificate that fails to parse
    // appears as the placeholder text, so the comparison fails visibly instead of crashing.
    const auto subjects = [](const std::list<WinCertificate>& set) {
        std::vector<std::string> out;
        for (const WinCertificate& c : set) {
            const unsigned char* p = c.getEncoded();
            std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, c.getEncodedLength()), X509_free);
            char line[256] = "<not a certificate>";
            if (x) X509_NAME_oneline(X509_get_subject_name(x.get()), line, sizeof line);
            out.push_back(line);
        }
        return out;
    };
    const std::string root = "/CN=Test Root", inter = "/CN=Test Intermediate", leaf = "/CN=Signer/O=Tandril Test";
    const std::vector<std::vector<std::string>> expected = {{}, {leaf}, {leaf, inter}, {leaf, inter, root}};
    for (int incl = 1; incl <= 4; ++incl) {
        SCOPED_TRACE("InclSignerCert " + std::to_string(incl));
        // A fresh wrapper is built from the exported DER on each pass, so every level starts from
        // a single owner.
        auto wrapper = std::make_unique<WinCertificate>(reinterpret_cast<const uint8_t*>(der.data()),
                                                        static_cast<unsigned>(der.size()), proxy);
        ASSERT_NE(wrapper->get(), nullptr);
        // Builds the set for this inclusion level from the manager and the wrapper; its members
        // are then checked for their own ownership.
        std::list<WinCertificate> set = signatureCertificateSet(*manager, *wrapper, incl);
        // The signer alone is its own wrapper copied: the same context, one more reference.
        if (incl == 2) {
            EXPECT_EQ(set.front().get(), wrapper->get());
        }
        // The set outlives the wrapper it was made from.
        wrapper.reset();
        EXPECT_EQ(subjects(set), expected[incl - 1]);
    }
    // An empty wrapper copies as an empty one and frees nothing.
    WinCertificate empty(nullptr, 0, proxy);
    WinCertificate copy(empty);
    EXPECT_EQ(copy.get(), nullptr);
}

TEST_F(CmsFixture, PlainSignedDataAndFileVariants) {
    // The 70000-byte payload is read from a file, so the file source path is exercised with more
    // than a trivial amount of data.
    const std::string data(70000, 'z');
    write("big.txt", data);
    manager->setIncludeData(true);
    // Type 0: no signed attributes at all; openssl checks the bare signature.
    ASSERT_EQ(manager->signFF(utf8ToU16(file("big.txt").c_str()), utf8ToU16(file("plain.der").c_str()), &signer, 0), 0);
    std::string plain = read("plain.der");
    // -1 confirms there is no signed-attribute set at all, not just an empty one.
    EXPECT_EQ(signedAttributeCount(plain), -1);
    write("trust.pem", read("root.pem") + read("inter.pem"));
    // Verified without -cades, because this message carries no signed attributes to check.
    openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", file("plain.der"), "-CAfile", file("trust.pem"), "-out",
             file("plain.out")});
    EXPECT_EQ(lastCode, 0);
    EXPECT_EQ(read("plain.out"), data);

    // The other sources and results give the same kind of message; a null certificate takes the
    // one personal certificate.
    char16_t* out = nullptr;
    size_t count = 0;
    // A null certificate makes the manager pick the only personal certificate in the store.
    ASSERT_EQ(manager->signBF(utf8ToU16(file("big.txt").c_str()), nullptr, &out, &count, 1), 0);
    write("bf.der", unbase64(out, count));
    std::u16string text = base64("abc");
    ASSERT_EQ(manager->signFB(text.data(), text.size(), utf8ToU16(file("fb.der").c_str()), &signer, 1), 0);
    for (const char* name : {"bf.der", "fb.der"}) {
        openssl({"cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", file(name), "-CAfile", file("trust.pem"),
                 "-out", file("o.bin")});
        EXPECT_EQ(lastCode, 0) << name;
    }
    // o.bin holds the output of the last verification only (fb.der), so the signed "abc" is
    // checked; bf.der's output was overwritten.
    EXPECT_EQ(read("o.bin"), "abc");

}

TEST_F(CmsFixture, SigningRefusals) {
    std::u16string text = base64("payload");
    char16_t* out = nullptr;
    size_t count = 0;
    const std::u16string missing = utf8ToU16(file("missing.bin").c_str());
    // The data is read before the type is looked at.
    EXPECT_EQ(manager->signBF(missing, &signer, &out, &count, 5), status::kFileOpen);
    // Each type in the list is refused with the same status, including the negative one and 4 and
    // 5 next to the accepted 0 to 3.
    for (int type : {-1, 4, 5, 6, 7, 9, 11})
        EXPECT_EQ(manager->signBB(text.data(), text.size(), &signer, &out, &count, type), status::kSignatureTypeRefused)
            << type;
    // Levels above BES need timestamp servers.
    EXPECT_EQ(manager->signBB(text.data(), text.size(), &signer, &out, &count, 2), status::kNoTimestampServers);
    // Page base64 that does not decode is refused instead of signing what came before the fault.
    std::u16string broken = u"cGF5b*G9hZA==";
    EXPECT_EQ(manager->signBB(broken.data(), broken.size(), &signer, &out, &count, 1), status::kInvalidParameter);
    EXPECT_EQ(manager->signFB(broken.data(), broken.size(), utf8ToU16(file("never.der").c_str()), &signer, 1),
              status::kInvalidParameter);
    // The refused file variant must leave no output file behind.
    EXPECT_TRUE(read("never.der").empty());
    // `out` stays null through every refusal, so no buffer is handed out on failure.
    EXPECT_EQ(out, nullptr);

    // A certificate without a key, and no certificate with zero or two personal certificates.
    StlCryptoCert keyless;
    // The certificate comes from a PEM file with no private key behind it in the provider.
    keyless.initFromFile(utf8ToU16(file("second.pem").c_str()), 80320);
    EXPECT_EQ(manager->signBB(text.data(), text.size(), &keyless, &out, &count, 1), status::kNoKeyContainer);
    // Adding a second certificate to MY leaves two personal certificates, so a null certificate
    // can no longer choose one.
    tool({"add-cert", "--store", "MY", "--cert", file("second.pem")});
    EXPECT_EQ(manager->signBB(text.data(), text.size(), nullptr, &out, &count, 1), status::kManyPersonalCerts);
    EXPECT_EQ(out, nullptr);
}

TEST_F(CmsFixture, NoPersonalCertificate) {
    // Both spellings of the MY store directory are removed, so no personal certificate is left
    // under the fixture home.
    testing_support::run({"rm", "-rf", m_home + "/stores/cu/MY", m_home + "/stores/cu/my"});
    std::u16string text = base64("payload");
    char16_t* out = nullptr;
    size_t count = 0;
    EXPECT_EQ(manager->signBB(text.data(), text.size(), nullptr, &out, &count, 1), status::kNoPersonalCert);
}

// Signs only the bytes outside a placeholder and writes the signature into it as hex, then checks
// that bytes outside the placeholder are unchanged and that openssl accepts the recovered DER.
TEST_F(CmsFixture, SignExSignsRangesAndWritesHexOutsideThem) {
    // A document with a 4 KiB placeholder between two signed blocks.
    std::string document;
    // Cycling letters make every byte of the document distinct from the '0' padding of the
    // placeholder.
    for (int i = 0; i < 6000; ++i) document.push_back(static_cast<char>('a' + i % 26));
    const uint64_t hole = 1000, room = 4096;
    document.replace(hole, room, std::string(room, '0'));
    write("doc.pdf", document);
    const std::u16string path = utf8ToU16(file("doc.pdf").c_str());
    // The ranges are {0, 1000} and {5096, 904}: 6000 - 1000 - 4096 leaves 904 bytes after the
    // hole.
    std::vector<ByteRange> ranges{{0, hole}, {hole + room, document.size() - hole - room}};

    // The offset equals `hole`, the first byte of the placeholder, where the hex text starts.
    ASSERT_EQ(manager->signEx(path, ranges, hole, &signer), 0);
    std::string signed_ = read("doc.pdf");
    ASSERT_EQ(signed_.size(), document.size());
    EXPECT_EQ(signed_.substr(0, hole), document.substr(0, hole));
    EXPECT_EQ(signed_.substr(hole + room), document.substr(hole + room));
    std::string hex = signed_.substr(hole, room);
    // Every character of the placeholder must be lowercase hex, both the signature and the
    // remaining '0' padding.
    size_t end = hex.find_first_not_of("0123456789abcdef");
    unsigned length = 0;
    // The whole placeholder, padding included, is turned back into bytes; the buffer is released
    // with delete[] below.
    uint8_t* der = hexToBytes(hex.c_str(), static_cast<int>(hex.size()), &length);
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(end, std::string::npos);
    // The signature's own length comes from its outer header: its last bytes may well be zeros,
    // which the padding cannot be told apart from.
    ASSERT_GE(length, 4u);
    ASSERT_EQ(der[0], 0x30);
    // In short form the second byte is the content length itself.
    size_t total = der[1];
    size_t header = 2;
    // In long form the low seven bits count the length octets that follow, read big-endian: 0x30
    // 0x82 0x05 0x1A gives two octets, a length of 0x051A = 1306 and a 4-byte header.
    if (der[1] & 0x80) {
        const size_t octets = der[1] & 0x7f;
        total = 0;
        for (size_t i = 0; i < octets; ++i) total = (total << 8) | der[2 + i];
        header += octets;
    }
    ASSERT_LE(header + total, length);
    write("ex.der", std::string(reinterpret_cast<char*>(der), header + total));
    delete[] der;
    // The signed content is the two ranges joined, the hole left out, which is what openssl must
    // be handed.
    write("content.bin", document.substr(0, hole) + document.substr(hole + room));
    write("trust.pem", read("root.pem") + read("inter.pem"));
    openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", file("ex.der"), "-content", file("content.bin"),
             "-CAfile", file("trust.pem"), "-out", "/dev/null"});
    EXPECT_EQ(lastCode, 0);
    // Signatures made by signEx carry no signed attributes.
    EXPECT_EQ(signedAttributeCount(read("ex.der")), -1);

    // Text that would land on signed bytes or past the end is refused and nothing changes.
    write("doc.pdf", document);
    // Offset 0 and hole - 10 fall on the first signed range, size - 100 on the second, and size +
    // 5 lies past the end of the file.
    for (uint64_t offset : {uint64_t{0}, hole - 10, uint64_t{document.size() - 100}, uint64_t{document.size() + 5}}) {
        EXPECT_EQ(manager->signEx(path, ranges, offset, &signer), status::kInvalidParameter) << offset;
        EXPECT_EQ(read("doc.pdf"), document);
    }
    // A range past the end of the file is a read failure.
    EXPECT_EQ(manager->signEx(path, {{0, 10}, {5990, 100}}, 20, &signer), status::kFileReadShort);
    EXPECT_EQ(read("doc.pdf"), document);
}

// The boundary is 2524608000 seconds, 2050-01-01 00:00:00 UTC: one second earlier still gets
// UTCTime (tag 0x17, 13 bytes), and from then on GeneralizedTime is used (tag 0x18, 15 bytes).
TEST(SigningTime, UtcTimeBefore2050AndGeneralizedTimeFrom2050) {
    struct Case {
        int64_t seconds;
        std::string der;
    };
    const Case cases[] = {
        {0, std::string("\x17\x0d") + "700101000000Z"},
        {2524607999, std::string("\x17\x0d") + "491231235959Z"},
        {2524608000, std::string("\x18\x0f") + "20500101000000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(derb::time(c.seconds), c.der) << c.seconds;
    // A malformed OID string makes the builder throw rather than return bytes.
    EXPECT_THROW(derb::oid("not an oid"), StlCryptoException);
}

// The library's DER builders (the TLV object, the string builder, the vector helpers) share one
// header writer; each must still give OpenSSL's own encoding of the same tag and length.
TEST(DerWriters, HeadersAgreeWithOpenSsl) {
    struct Case {
        int tagClass;
        int tagNumber;
    };
    // The tag numbers sit on the encoding boundaries: 30 is the last that fits the identifier
    // byte, 31 needs the high-tag form, and 127/128 and 16383/16384 are where the base-128 tag
    // number grows by one octet.
    const Case tags[] = {{V_ASN1_UNIVERSAL, 4},          {V_ASN1_UNIVERSAL, 16},         {V_ASN1_UNIVERSAL, 17},
                         {V_ASN1_CONTEXT_SPECIFIC, 0},   {V_ASN1_CONTEXT_SPECIFIC, 30},  {V_ASN1_CONTEXT_SPECIFIC, 31},
                         {V_ASN1_APPLICATION, 127},      {V_ASN1_PRIVATE, 128},          {V_ASN1_CONTEXT_SPECIFIC, 16383},
                         {V_ASN1_CONTEXT_SPECIFIC, 16384}};
    // The lengths sit on the long-form boundaries: up to 127 fits in one byte, 128 needs one extra
    // octet, 256 two and 65536 three.
    const size_t lengths[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 70000};
    for (const Case& t : tags) {
        // Only tag numbers 16 and 17 (SEQUENCE and SET in the universal class) get the constructed
        // bit, as DER requires for them.
        int constructed = (t.tagNumber == 16 || t.tagNumber == 17) ? V_ASN1_CONSTRUCTED : 0;
        for (size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "class " << t.tagClass << " number " << t.tagNumber << " length " << length);
            std::vector<uint8_t> content(length, 0x5A);
            // The header size is the same whether or not the constructed bit is set, so computing
            // it with 0 is enough.
            std::vector<uint8_t> reference(static_cast<size_t>(ASN1_object_size(0, static_cast<int>(length), t.tagNumber)));
            unsigned char* p = reference.data();
            ASN1_put_object(&p, constructed, static_cast<int>(length), t.tagNumber, t.tagClass);
            std::copy(content.begin(), content.end(), p);
            const std::string want(reference.begin(), reference.end());

            std::vector<uint8_t> helper;
            ASSERT_TRUE(derEncodeWithTag(t.tagNumber, t.tagClass, content, &helper));
            EXPECT_EQ(std::string(helper.begin(), helper.end()), want);

            // Four bytes hold the longest identifier tested: tag 16384 needs one leading byte plus
            // three base-128 octets.
            uint8_t identifier[4];
            size_t identifierLength = derIdentifier(static_cast<unsigned>(t.tagClass | constructed),
                                                    static_cast<unsigned>(t.tagNumber), identifier);
            ASSERT_GT(identifierLength, 0u);
            unsigned packed = 0;
            // CTlv takes its tag as the identifier octets packed big-endian into one unsigned.
            for (size_t i = 0; i < identifierLength; ++i) packed = packed << 8 | identifier[i];
            CTlv tlv(packed, content.data(), static_cast<unsigned>(length));
            unsigned n = 0;
            std::unique_ptr<uint8_t[]> encoded(tlv.encode(&n));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded.get()), n), want);

            // derb::tlv takes a one-byte tag, so only low-tag-form identifiers are compared
            // through it.
            if (identifierLength == 1) {
                EXPECT_EQ(derb::tlv(identifier[0], std::string(content.begin(), content.end())), want);
            }
        }
    }
    std::vector<uint8_t> oid;
    // Both OID encoders must produce the same bytes for the same dotted string.
    ASSERT_TRUE(encodeDerOid("1.2.643.7.1.1.2.2", &oid));
    EXPECT_EQ(derb::oid("1.2.643.7.1.1.2.2"), std::string(oid.begin(), oid.end()));
}

// Files are signed and checked piece by piece (1 MiB pieces) or in place: sizes around a piece
// boundary, and the empty file, give signatures openssl verifies and checks of openssl's own.
TEST_F(CmsFixture, FilesAroundPieceBoundariesSignAndCheck) {
    write("trust.pem", read("root.pem") + read("inter.pem"));
    // Sizes of zero, exactly 1 MiB, one byte more, and 2 MiB plus 7 exercise the empty case, an
    // exact boundary and partial last pieces.
    for (size_t size : {size_t{0}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{2} << 20) + 7}) {
        std::string data(size, '\0');
        // A repeating byte pattern gives content that is not all zeros, so misplaced or dropped
        // pieces change the digest.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
        write("data.bin", data);
        const std::u16string dataPath = utf8ToU16(file("data.bin").c_str());
        for (bool attached : {false, true}) {
            const std::string what = std::to_string(size) + (attached ? " attached" : " detached");
            manager->setIncludeData(attached);
            ASSERT_EQ(manager->signFF(dataPath, utf8ToU16(file("ours.der").c_str()), &signer, 1), 0) << what;
            std::vector<std::string> verify = {"cms", "-verify", "-binary", "-inform", "DER", "-in", file("ours.der"),
                                               "-CAfile", file("trust.pem"), "-out", file("out.bin")};
            if (!attached) verify.insert(verify.end(), {"-content", file("data.bin")});
            openssl(verify);
            EXPECT_EQ(lastCode, 0) << what;
            EXPECT_EQ(read("out.bin"), data) << what;

            // openssl signs the same file with the fixture's signer key, giving a signature the
            // manager did not make.
            std::vector<std::string> sign = {"cms", "-sign", "-binary", "-outform", "DER", "-in", file("data.bin"),
                                             "-signer", file("signer.pem"), "-inkey", file("signer.key"), "-out",
                                             file("theirs.der")};
            // -nodetach embeds the content, matching the attached pass.
            if (attached) sign.push_back("-nodetach");
            openssl(sign);
            ASSERT_EQ(lastCode, 0) << what;
            IStlCryptoCert* cert = nullptr;
            const std::u16string theirs = utf8ToU16(file("theirs.der").c_str());
            // An attached message is checked by itself, while a detached one needs the data file
            // as well.
            EXPECT_EQ(attached ? manager->checkSignatureF(theirs, false, &cert)
                               : manager->checkSignatureFF(dataPath, theirs, false, &cert),
                      0)
                << what;
            // The certificate handed back belongs to the caller and is freed on each pass.
            delete cert;
            cert = nullptr;
            // One changed byte in the data file fails the detached check.
            if (!attached && size > 0) {
                std::string changed = data;
                // Flipping the low bit of the last byte also hits the data after the last full
                // piece.
                changed[size - 1] ^= 1;
                write("data.bin", changed);
                EXPECT_NE(manager->checkSignatureFF(dataPath, theirs, false, &cert), 0) << what;
                delete cert;
                // The original data is restored before the attached pass, which signs the same
                // file.
                write("data.bin", data);
            }
        }
    }
}
