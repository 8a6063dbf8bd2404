// The component bound to the soft provider through the test host: adding a
// trusted root asks the host's message box first.

#include "../../../standins/softcsp/tests/util.h"
#include "host_fixture.h"
#include "page_folder.h"

namespace {

class MessageBox : public IMsgBoxN {
public:
    bool AskConfirmation(const char16_t* question, _tVariant* answer) override {
        questions.push_back(question);
        if (!available) return false;
        answer->vt = VTYPE_BOOL;
        answer->value.b = yes;
        return true;
    }
    bool ShowAlert(const char16_t*) override { return true; }
    bool available = true;
    bool yes = false;
    std::vector<std::u16string> questions;
};

// The host connection this fixture hands to Initialize. It gives out the message box only for the
// eIMsgBox id and null for every other id, so no other host interface is reachable.
class AskingConnection : public HostConnection {
public:
    IInterface* GetInterfaceById(int id) override { return id == eIMsgBox ? &box : nullptr; }
    MessageBox box;
};

class RootImport : public ComponentTest {
protected:
    void SetUp() override {
        ComponentTest::SetUp();
        // Points the soft provider's home under the test's temporary folder before the component
        // is initialized with the asking connection.
        setenv("SOFTCSP_HOME", (tmp + "/home").c_str(), 1);
        ASSERT_TRUE(object->Initialize(&asking));
        page = pageFolder(tmp);
        int rc = -1;
        std::string out = softcsp_test::run(
            {"openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt",
             "paramset:A", "-nodes", "-keyout", page + "/root.key", "-out", page + "/root.pem", "-subj",
             "/CN=Component Root", "-days", "2"},
            &rc);
        ASSERT_EQ(rc, 0) << out;
        pageFolder(tmp);  // the certificate, as the user's own
        std::string fingerprint =
            softcsp_test::run({"openssl", "x509", "-in", page + "/root.pem", "-noout", "-fingerprint", "-sha1"});
        size_t eq = fingerprint.find('=');
        ASSERT_NE(eq, std::string::npos);
        // openssl prints "SHA1 Fingerprint=" followed by 20 bytes as colon-separated hex pairs.
        // That is 20×2 digits plus 19 colons, 59 characters, so taking 59 after '=' keeps the
        // whole thumbprint and drops the trailing newline.
        thumbprint = fingerprint.substr(eq + 1, 59);
        // CreateCryptoManager is a procedure of three parameters: an empty provider name, the soft
        // provider's library path and type 80 as I4.
        std::vector<_tVariant> bind = {vh.wstr(u""), vh.wstr(u"" SOFTCSP_DIR "/libcapi20.so"),
                                       VariantHolder::i4(80)};
        ASSERT_TRUE(ext->CallAsProc(ext->LookupMethod(u"CreateCryptoManager"), bind.data(), 3));
        std::vector<_tVariant> root = {vh.wstr(u"ROOT")};
        _tVariant r = VariantHolder::empty();
        // The fixture requires EnumCert on the ROOT store to succeed before any import is tried.
        ASSERT_TRUE(call(u"EnumCert", root, r));
    }
    bool import(_tVariant& result) {
        std::string path = page + "/root.pem";
        std::vector<_tVariant> params = {vh.wstr(std::u16string(path.begin(), path.end())), vh.wstr(u"")};
        return call(u"ImportCertificate", params, result);
    }
    // Asks the soft provider's own tool, not the component, whether the ROOT store now lists the
    // certificate's subject.
    bool listed() {
        return softcsp_test::run({softcsp_test::toolPath(), "list", "--store", "ROOT"}).find("CN=Component Root") !=
               std::string::npos;
    }
    AskingConnection asking;
    std::string page;
    std::string thumbprint;
};

// The same certificate is imported three times: refused by the box, refused because the box is
// unavailable, then accepted. Only the last adds it to ROOT.
TEST_F(RootImport, AddedOnlyAfterYes) {
    _tVariant r = VariantHolder::empty();
    // No: a refusal recorded as an error, BOOL false, the store unchanged.
    EXPECT_FALSE(import(r));
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_FALSE(r.value.b);
    // Exactly one question is asked on the first import, and its text must name both the subject
    // and the SHA-1 thumbprint taken in SetUp.
    ASSERT_EQ(asking.box.questions.size(), 1u);
    std::string question = Utf8(asking.box.questions[0]);
    EXPECT_NE(question.find("CN=Component Root"), std::string::npos) << question;
    EXPECT_NE(question.find(thumbprint), std::string::npos) << question << " / " << thumbprint;
    EXPECT_NE(Utf8(errorList()).find("не подтверждена"), std::string::npos);
    EXPECT_FALSE(listed());

    // A host that cannot ask is a refusal as well.
    asking.box.available = false;
    r = VariantHolder::empty();
    EXPECT_FALSE(import(r));
    EXPECT_FALSE(listed());
    EXPECT_NE(Utf8(errorList()).find("не подтверждена"), std::string::npos);

    asking.box.available = true;
    asking.box.yes = true;
    r = VariantHolder::empty();
    EXPECT_TRUE(import(r));
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_TRUE(r.value.b);
    EXPECT_TRUE(listed());
    // errorList() reads and clears the list, so after the earlier reads a successful import leaves
    // it empty.
    EXPECT_EQ(errorList(), u"");
}

}  // namespace
