/*
 * Checks that CMS enveloped data made by the manager and by the openssl command line interoperate
 * in both directions, with one and with two recipients. It also covers PEM-wrapped input and the
 * manager's refusals. CmsFixture supplies the manager and the signer certificate whose key the
 * manager can reach, plus helpers that write, read and run openssl in a working directory. The
 * plaintext is a 5000-byte binary pattern, so any byte altered or dropped in the -binary round
 * trip shows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cms/tests/cms_fixture.h"
#include "util/codec.h"
#include "util/status.h"

using namespace plover;
using testing_support::CmsFixture;
using testing_support::base64;
using testing_support::commonName;

TEST_F(CmsFixture, EnvelopedMessagesRoundTripWithOpenssl) {
    std::string data(5000, '\0');
    // Byte i is (i*7+3) mod 256; since 7 is odd, every 256 consecutive bytes cover all values,
    // including zero and newline.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    write("plain.bin", data);
    const auto path = [&](const std::string& name) { return utf8ToU16(file(name).c_str()); };
    StlCryptoCert second;
    second.initFromFile(path("second.pem"), 80320);

    for (int recipients : {1, 2}) {
        SCOPED_TRACE(recipients);
        // Ours to openssl: every recipient's key opens it.
        CertHolderList list;
        list.emplace_back(&signer, false);
        if (recipients == 2) list.emplace_back(&second, false);
        ASSERT_EQ(manager->encryptFF(path("plain.bin"), path("ours.der"), list), 0);
        for (const char* who : {"signer", "second"}) {
            // With one recipient only the signer was encrypted to, so the second key is not tried.
            if (recipients == 1 && std::string(who) == "second") continue;
            openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", file("ours.der"), "-recip",
                     file(std::string(who) + ".pem"), "-inkey", file(std::string(who) + ".key"), "-out", file("back.bin")});
            EXPECT_EQ(lastCode, 0) << who;
            EXPECT_EQ(read("back.bin"), data) << who;
        }
        std::string printed = openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", file("ours.der"), "-noout"});
        // openssl's printout must name GOST 28147-89, by its OID, as the content-encryption
        // algorithm.
        EXPECT_NE(printed.find("algorithm: GOST 28147-89 (1.2.643.2.2.21)"), std::string::npos);

        // Openssl's to ours: the recipient with a key in the personal store is found even when listed last.
        std::vector<std::string> args{"cms", "-encrypt", "-gost89", "-binary", "-outform", "DER", "-in", file("plain.bin"),
                                      "-out", file("theirs.der")};
        // The signer goes last, so the manager must look past the first recipient to find the one
        // whose key it holds.
        if (recipients == 2) args.push_back(file("second.pem"));
        args.push_back(file("signer.pem"));
        openssl(args);
        ASSERT_EQ(lastCode, 0);
        IStlCryptoCert* found = nullptr;
        char16_t* out = nullptr;
        size_t count = 0;
        // decryptBF reads the file and returns the plaintext as base64 UTF-16 in a new[] buffer.
        // It reports the recipient certificate it used through found, which the test then owns.
        ASSERT_EQ(manager->decryptBF(path("theirs.der"), &out, &count, &found, u""), 0);
        std::unique_ptr<IStlCryptoCert> owned(found);
        std::string back;
        base64DecodeU16(out, count, &back);
        delete[] out;
        EXPECT_EQ(back, data);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(commonName(found), "Signer");
    }

    // A PEM-wrapped message decrypts like its DER; a named certificate that is no recipient does not.
    openssl({"cms", "-encrypt", "-gost89", "-binary", "-outform", "PEM", "-in", file("plain.bin"), "-out", file("m.pem"),
             file("signer.pem")});
    std::u16string pem = base64(read("m.pem"));
    IStlCryptoCert* given = &signer;
    // A non-null certificate passed in names the recipient to decrypt for. On success the pointer
    // comes back unchanged.
    ASSERT_EQ(manager->decryptFB(pem.data(), pem.size(), path("pem.out"), &given, u""), 0);
    EXPECT_EQ(given, &signer);
    EXPECT_EQ(read("pem.out"), data);
    IStlCryptoCert* stranger = &second;
    // A named certificate that is not among the recipients gives kDecryptFailed; the pointer is
    // kept and the output file stays empty.
    EXPECT_EQ(manager->decryptFB(pem.data(), pem.size(), path("never.out"), &stranger, u""), status::kDecryptFailed);
    EXPECT_EQ(stranger, &second);
    EXPECT_TRUE(read("never.out").empty());
}

TEST_F(CmsFixture, EncryptionRefusals) {
    std::u16string text = base64("secret");
    char16_t* out = nullptr;
    size_t count = 0;
    CertHolderList none;
    // An empty recipient list and base64 with an invalid character are both refused with
    // kInvalidParameter, before any output buffer is allocated.
    EXPECT_EQ(manager->encryptBB(text.data(), text.size(), none, &out, &count), status::kInvalidParameter);
    CertHolderList list;
    list.emplace_back(&signer, false);
    std::u16string broken = u"c2V*jcmV0";
    EXPECT_EQ(manager->encryptBB(broken.data(), broken.size(), list, &out, &count), status::kInvalidParameter);
    EXPECT_EQ(out, nullptr);

    // Only the second recipient, whose key is nowhere: nothing can open it.
    StlCryptoCert second;
    second.initFromFile(utf8ToU16(file("second.pem").c_str()), 80320);
    CertHolderList other;
    other.emplace_back(&second, false);
    ASSERT_EQ(manager->encryptBB(text.data(), text.size(), other, &out, &count), 0);
    IStlCryptoCert* found = nullptr;
    char16_t* plain = nullptr;
    size_t plainCount = 0;
    // With no recipient key reachable, decryption fails and leaves both found and plain null.
    EXPECT_EQ(manager->decryptBB(out, count, &plain, &plainCount, &found, u""), status::kDecryptFailed);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(plain, nullptr);
    delete[] out;
}
