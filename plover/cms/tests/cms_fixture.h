/*
 * Builds with openssl a GOST 2012 chain of a root, an intermediate and two leaves, and registers
 * them with the provider's stores through its tool. It then constructs a crypto manager from the
 * provider library and loads the signer certificate. The helpers run openssl and the tool, record
 * each exit code in lastCode, read and write files in the fixture's directory, and list the
 * subjects of the certificates a CMS message carries.
 */
#pragma once

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "managers/crypto_manager.h"
#include "managers/tools_manager.h"
#include "provider/tests/softcsp_fixture.h"
#include "util/codec.h"
#include "util/text.h"

namespace plover::testing_support {

// Base64 in UTF-16, in lines of 64 characters.
inline std::u16string base64(const std::string& bytes) {
    std::u16string out;
    base64EncodeU16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, 64);
    return out;
}

// operator[] yields an empty name when the subject has no CN.
inline std::string commonName(IStlCryptoCert* cert) {
    std::map<std::u16string, std::u16string> subject;
    cert->getSubject(&subject);
    return u16ToUtf8(subject[u"CN"]);
}

// A GOST 2012 path root -> intermediate -> signer made by openssl; the root is trusted by the
// provider, the intermediate sits in its CA store and the signer's key in a container linked from
// the personal store.
class CmsFixture : public SoftcspFixture {
protected:
    // The certificate files are made with openssl before the tool adds them to the stores, and the
    // manager is built last.
    void SetUp() override {
        SoftcspFixture::SetUp();
        // ext.cnf holds the two extension sections that issue selects by name.
        std::ofstream(file("ext.cnf")) << "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
                                          "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
        ok(openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("root.key"),
                    "-out", file("root.pem"), "-subj", "/CN=Test Root", "-days", "30", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"}));
        // Serials 0x1001, 0x2002 and 0x2003 are the ones that tests read back, such as the signer
        // order check.
        issue("inter", "root", "/CN=Test Intermediate", "ca", "0x1001");
        issue("signer", "inter", "/CN=Signer/O=Tandril Test", "leaf", "0x2002");
        issue("second", "inter", "/CN=Second Recipient", "leaf", "0x2003");
        tool({"add-cert", "--store", "Root", "--cert", file("root.pem")});
        tool({"add-cert", "--store", "CA", "--cert", file("inter.pem")});
        tool({"container", "--name", "signer-box", "--key", file("signer.key"), "--type", "80", "--spec", "exchange"});
        tool({"add-cert", "--store", "MY", "--cert", file("signer.pem"), "--container", "signer-box", "--type", "80",
              "--spec", "exchange"});
        IStlCryptoManager* m = nullptr;
        // A return of 0 means success; the interface pointer is then taken over as the concrete
        // manager.
        ASSERT_EQ(toolsManager()->ctorCryptoManager(u"", utf8ToU16(SOFTCSP_LIBRARY), 80, 0, 80320, &m), 0);
        manager.reset(static_cast<StlCryptoManager*>(m));
        signer.initFromFile(utf8ToU16(file("signer.pem").c_str()), 80320);
    }

    // Makes a fresh key and request, then signs the request with the CA's key, taking the
    // extensions from the named ext.cnf section.
    void issue(const std::string& name, const std::string& ca, const std::string& subject, const std::string& section,
               const std::string& serial) {
        ok(openssl({"req", "-new", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                    file(name + ".key"), "-out", file(name + ".csr"), "-subj", subject}));
        ok(openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey", file(ca + ".key"),
                    "-set_serial", serial, "-days", "30", "-extfile", file("ext.cnf"), "-extensions", section, "-out",
                    file(name + ".pem")}));
    }
    // The tool's path is put first, and a nonzero exit fails the test with the subcommand named.
    void tool(std::vector<std::string> args) {
        args.insert(args.begin(), SOFTCSP_TOOL);
        run(args, "", &lastCode);
        ASSERT_EQ(lastCode, 0) << args[1];
    }
    std::string openssl(std::vector<std::string> args, const std::string& input = "") {
        return SoftcspFixture::openssl(std::move(args), input, &lastCode);
    }
    // The argument is an openssl call's output, evaluated first, so lastCode holds that call's
    // exit code.
    void ok(const std::string&) { ASSERT_EQ(lastCode, 0); }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(file(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        test_support::giveToServedUser(file(name));
    }
    std::string read(const std::string& name) {
        std::ifstream in(file(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Subjects (one line each) of the certificates a CMS message carries, in order.
    static std::vector<std::string> certificateSubjects(const std::string& der) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
        std::vector<std::string> out;
        if (!cms) return {"<not CMS>"};
        STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            char line[256];
            X509_NAME_oneline(X509_get_subject_name(sk_X509_value(certs, i)), line, sizeof line);
            out.push_back(line);
        }
        sk_X509_pop_free(certs, X509_free);
        return out;
    }

    // The exit code of the last openssl or tool run.
    int lastCode = 0;
    std::unique_ptr<StlCryptoManager> manager;
    StlCryptoCert signer;
};

}  // namespace plover::testing_support
