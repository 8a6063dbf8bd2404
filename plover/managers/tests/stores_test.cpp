/*
 * Tests certificate stores, chain and revocation checks and CRL handling against a GOST test PKI
 * that the fixture builds with the openssl command-line tool before each test. SetUp issues a CA,
 * end certificates, a self-signed rogue and two CRLs, places the CA in the Root store and the CRL
 * in the CA store, then creates `manager` through the tools manager. The tests compare the
 * manager's verdicts with `openssl verify`, exercise the store sets' import, search and delete
 * calls, and then the lower-level MemoryCertStore, WinCRL and CertValidationContext objects on the
 * same certificates.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "managers/cert_store.h"
#include "managers/crypto_manager.h"
#include "managers/memory_store.h"
#include "managers/validation_context.h"
#include "managers/tools_manager.h"
#include "provider/tests/softcsp_fixture.h"
#include "util/codec.h"
#include "util/status.h"
#include "util/text.h"

using namespace plover;
using testing_support::run;
using testing_support::SoftcspFixture;

namespace {

// Status codes that checkCertificate returns, compared as int because that is the type it returns.
constexpr int kRevoked = static_cast<int>(0x80092010);
constexpr int kExpired = static_cast<int>(0x800B0101);
constexpr int kUntrustedRoot = static_cast<int>(0x800B0109);
constexpr int kBadSignature = static_cast<int>(0x80096004);
constexpr int kRevocationOffline = static_cast<int>(0x80092013);

// A GOST test PKI made by openssl: a root in the Root store, its CRL (revoking one certificate)
// in the CA store, and end certificates.
class StoreFixture : public SoftcspFixture {
protected:
    // The steps depend on one another in order: the config and CA database must exist before
    // issuing, revoking must come before the CRLs are generated, and the stores must be filled
    // before the manager is created.
    void SetUp() override {
        SoftcspFixture::SetUp();
        std::ofstream conf(file("ca.cnf"));
        conf << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\n"
                "gost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"
                "[ca]\ndefault_ca = CA_default\n[CA_default]\ndatabase = " << file("index.txt") << "\ncrlnumber = "
             << file("crlnumber") << "\ndefault_md = md_gost12_256\ndefault_crl_days = 30\n";
        conf.close();
        // The same CA without the authority key identifier in its CRLs.
        {
            std::ifstream in(file("ca.cnf"));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The copy is taken before crl_ext is appended, so only CRLs made from ca.cnf carry an
            // authority key identifier.
            std::ofstream(file("ca_plain.cnf")) << text;
            std::ofstream(file("ca.cnf"), std::ios::app) << "crl_extensions = crl_ext\n[crl_ext]\nauthorityKeyIdentifier = keyid:always\n";
        }
        // openssl ca needs an existing, empty index file and a starting CRL number.
        std::ofstream(file("index.txt")).close();
        std::ofstream(file("crlnumber")) << "01\n";
        // A self-signed CA with a GOST 2012 256-bit key that may sign certificates and CRLs.
        ok(openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("ca.key"),
                    "-out", file("ca.pem"), "-subj", "/CN=Test CA", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=keyCertSign,cRLSign"}));
        // Serial 0x8A03 has its top bit set, and Other's name holds quotes, for the serial and
        // name-quoting checks below.
        issue("good", "0x0A01", "/CN=Good, O=Test");
        issue("revoked", "0x0A02", "/CN=Revoked");
        issue("other", "0x8A03", "/CN=Other \"Quoted\"");
        // The rogue is self-signed and was not issued by the CA, so nothing in the stores vouches
        // for it.
        ok(openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("rogue.key"),
                    "-out", file("rogue.pem"), "-subj", "/CN=Rogue", "-days", "30"}));
        ok(openssl({"ca", "-config", file("ca.cnf"), "-keyfile", file("ca.key"), "-cert", file("ca.pem"), "-revoke", file("revoked.pem")}));
        ok(openssl({"ca", "-config", file("ca.cnf"), "-keyfile", file("ca.key"), "-cert", file("ca.pem"), "-gencrl", "-out", file("crl.pem")}));
        ok(openssl({"ca", "-config", file("ca_plain.cnf"), "-keyfile", file("ca.key"), "-cert", file("ca.pem"), "-gencrl", "-out",
                    file("crl_plain.pem")}));
        tool({"add-cert", "--store", "Root", "--cert", file("ca.pem")});
        tool({"add-crl", "--store", "CA", "--crl", file("crl.pem")});
        IStlCryptoManager* m = nullptr;
        // The manager is built over the SoftCSP provider library; the returned interface is taken
        // over by `manager`.
        ASSERT_EQ(toolsManager()->ctorCryptoManager(u"", utf8ToU16(SOFTCSP_LIBRARY), 80, 0, 80320, &m), 0);
        manager.reset(static_cast<StlCryptoManager*>(m));
    }

    // The argument is only the openssl output, evaluated before the call; what is checked is the
    // `lastCode` that call left.
    void ok(const std::string&) { EXPECT_EQ(lastCode, 0); }
    std::string openssl(std::vector<std::string> args) { return SoftcspFixture::openssl(args, "", &lastCode); }
    void issue(const std::string& name, const std::string& serial, const std::string& subject) {
        ok(openssl({"req", "-new", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file(name + ".key"),
                    "-subj", subject, "-out", file(name + ".csr")}));
        // ext.cnf is rewritten for each certificate, giving every end certificate both key
        // identifiers.
        std::ofstream(file("ext.cnf")) << "authorityKeyIdentifier = keyid\nsubjectKeyIdentifier = hash\n";
        ok(openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-set_serial",
                    serial, "-days", "10", "-extfile", file("ext.cnf"), "-out", file(name + ".pem")}));
    }
    void tool(std::vector<std::string> args) {
        args.insert(args.begin(), SOFTCSP_TOOL);
        int code = 0;
        run(args, "", &code);
        // args[1] is the tool subcommand, named in the failure message.
        EXPECT_EQ(code, 0) << args[1];
    }
    StlCryptoCert cert(const std::string& name) {
        StlCryptoCert c;
        c.initFromFile(utf8ToU16(file(name + ".pem").c_str()), 80320);
        return c;
    }
    // openssl's own verdict with full CRL checking against the CA and its CRL, used as a reference
    // for checkCertificate.
    bool opensslAccepts(const std::string& name) {
        int code = 0;
        SoftcspFixture::openssl({"verify", "-crl_check_all", "-CAfile", file("ca.pem"), "-CRLfile", file("crl.pem"),
                                 file(name + ".pem")}, "", &code);
        return code == 0;
    }
    // The default all-zero date is the one the checks treat as the present.
    int check(StlCryptoCert& c, std::vector<int> options, std::vector<int> date = {0, 0, 0, 0, 0, 0}) {
        return manager->checkCertificate(&c, options, date.data());
    }

    int lastCode = 0;
    std::unique_ptr<StlCryptoManager> manager;
};

std::u16string base64(const std::string& bytes) {
    std::u16string out;
    base64EncodeU16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &out, 64);
    return out;
}

}  // namespace

TEST(StoreNames, QuotingAndKinds) {
    EXPECT_EQ(quoteNameValue("Plain name"), "Plain name");
    // A value with a comma, a quote or a leading space is wrapped in quotes, and inner quotes are
    // doubled.
    EXPECT_EQ(quoteNameValue("Org, Inc"), "\"Org, Inc\"");
    EXPECT_EQ(quoteNameValue("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(quoteNameValue(" padded"), "\" padded\"");
    EXPECT_STREQ(storeNameOfKind(4), "Root");
    // Kinds 7 and 0 both map to "My".
    EXPECT_STREQ(storeNameOfKind(7), "My");
    EXPECT_STREQ(storeNameOfKind(0), "My");
}

TEST_F(StoreFixture, CheckCertificateAgreesWithOpenssl) {
    StlCryptoCert good = cert("good"), revoked = cert("revoked"), rogue = cert("rogue");
    EXPECT_TRUE(opensslAccepts("good"));
    EXPECT_EQ(check(good, {}), 0);
    EXPECT_EQ(check(good, {5}), 0);
    EXPECT_EQ(check(good, {3}), 0);
    EXPECT_EQ(check(good, {0, 1, 2, 3}), 0);
    // Giving the same option twice is refused instead of being ignored.
    EXPECT_EQ(check(good, {2, 2}), status::kOptionTwice);

    EXPECT_FALSE(opensslAccepts("revoked"));
    // Revocation is reported whatever the options, including 2.
    for (const auto& options : std::vector<std::vector<int>>{{}, {2}, {1, 2}, {0, 1, 2, 3}})
        EXPECT_EQ(check(revoked, options), kRevoked);

    // A certificate not chained to a Root-store certificate fails as an untrusted root.
    EXPECT_EQ(check(rogue, {}), kUntrustedRoot);

    // Past its validity: expired, unless option 0 overlooks it; the CRL has lapsed by then too,
    // which option 2 overlooks. A month 13 means now.
    EXPECT_EQ(check(good, {}, {2040, 1, 1, 0, 0, 0}), kExpired);
    EXPECT_EQ(check(good, {0}, {2040, 1, 1, 0, 0, 0}), kRevocationOffline);
    EXPECT_EQ(check(good, {0, 2}, {2040, 1, 1, 0, 0, 0}), 0);
    EXPECT_EQ(check(revoked, {0, 2}, {2040, 1, 1, 0, 0, 0}), kRevoked);
    // The same 2040 date with month 13 is taken as now, so the certificate passes.
    EXPECT_EQ(check(good, {}, {2040, 13, 1, 0, 0, 0}), 0);

    // A forged signature stays forged whatever the options.
    std::string der(reinterpret_cast<const char*>(good.der()), good.derLength());
    // A byte near the end of the DER changes, inside the signature value at the end of the
    // certificate.
    der[der.size() - 5] ^= 0x55;
    std::ofstream(file("forged.der"), std::ios::binary) << der;
    // Converted to PEM because `cert` loads .pem files.
    run({"openssl", "x509", "-inform", "DER", "-in", file("forged.der"), "-out", file("forged.pem")});
    EXPECT_FALSE(opensslAccepts("forged"));
    StlCryptoCert forged = cert("forged");
    EXPECT_EQ(check(forged, {}), kBadSignature);
    EXPECT_EQ(check(forged, {1}), kBadSignature);

    StlCryptoCert empty;
    // A certificate with nothing loaded fails at building the chain.
    EXPECT_EQ(check(empty, {}), status::kChainBuild);
}

TEST_F(StoreFixture, StoreSetsImportFindAndDelete) {
    IStlCryptoCertStore* raw = nullptr;
    // Kind 4 at location 2 opens exactly one store, as the three queries below show.
    ASSERT_EQ(manager->getCertStore(4, 2, &raw), 0);
    std::unique_ptr<StlCryptoCertStore> rootMachine(static_cast<StlCryptoCertStore*>(raw));
    EXPECT_EQ(rootMachine->storeCount(), 1u);
    EXPECT_EQ(rootMachine->firstKind(), 4);
    EXPECT_EQ(rootMachine->firstLocation(), 2);
    // Location 3 gives a set that holds no certificates at all.
    ASSERT_EQ(manager->getCertStore(0, 3, &raw), 0);
    std::unique_ptr<IStlCryptoCertStore> nothing(raw);
    CertHolderList list;
    EXPECT_EQ(nothing->getAllCertificates(&list), 0);
    EXPECT_TRUE(list.empty());
    // Kind 0 at location 1 opens four stores, whose only certificate so far is the CA in Root.
    ASSERT_EQ(manager->getCertStore(0, 1, &raw), 0);
    std::unique_ptr<StlCryptoCertStore> all(static_cast<StlCryptoCertStore*>(raw));
    EXPECT_EQ(all->storeCount(), 4u);
    ASSERT_EQ(all->getAllCertificates(&list), 0);
    EXPECT_EQ(list.size(), 1u);  // the root

    StlCryptoCert good = cert("good"), other = cert("other");
    EXPECT_EQ(all->importCertificate(&good), 0);
    EXPECT_EQ(all->importCertificate(&other), 0);
    // A second import of the same certificate reports that it already exists.
    EXPECT_EQ(all->importCertificate(&good), static_cast<int>(CRYPT_E_EXISTS));
    int code = 0;
    // The tool's listing of MY proves the import landed in the personal store.
    std::string listed = run({SOFTCSP_TOOL, "list", "--store", "MY"}, "", &code);
    EXPECT_NE(listed.find("Good"), std::string::npos) << listed;

    // "good" finds the certificate named "Good", and "Quoted" finds Other by a part of its name.
    ASSERT_EQ(all->findCertBySubject(u"good", &list), 0);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(all->findCertBySubject(u"Quoted", &list), 0);
    EXPECT_EQ(list.size(), 1u);
    std::string thumb;
    good.getThumbprint(&thumb);
    std::u16string text = base64(thumb);
    IStlCryptoCert* found = nullptr;
    // The thumbprint is searched as base64 text.
    ASSERT_EQ(all->findCertByThumbprint(text.data(), text.size(), &found), 0);
    std::unique_ptr<IStlCryptoCert> byThumb(found);
    ASSERT_NE(byThumb, nullptr);
    EXPECT_EQ(static_cast<StlCryptoCert*>(byThumb.get())->compare(&good), 0);

    // Issuer and serial, with a serial whose top bit asks for the sign byte.
    std::string serial;
    other.getSerialNumber(&serial);
    // The DER serial keeps a leading zero byte because 0x8A has its top bit set.
    EXPECT_EQ(serial, std::string("\x00\x8A\x03", 3));
    X509_NAME* issuerName = X509_get_issuer_name(other.getX509());
    unsigned char* issuerDer = nullptr;
    // i2d_X509_NAME allocates the encoding, which OPENSSL_free releases once it has been copied
    // into base64.
    int issuerLength = i2d_X509_NAME(issuerName, &issuerDer);
    std::u16string issuerText = base64(std::string(reinterpret_cast<char*>(issuerDer), static_cast<size_t>(issuerLength)));
    OPENSSL_free(issuerDer);
    std::u16string serialText = base64(serial);
    ASSERT_EQ(all->findCertByIssuerAndSerialNumber(issuerText.data(), issuerText.size(), serialText.data(), serialText.size(), &found), 0);
    std::unique_ptr<IStlCryptoCert> byIssuer(found);
    ASSERT_NE(byIssuer, nullptr);
    // Search by the same serial together with the issuer name as text.
    ASSERT_EQ(all->findCertBySerialNumber(serialText.data(), serialText.size(), u"Test CA", &list), 0);
    EXPECT_EQ(list.size(), 1u);

    EXPECT_EQ(all->deleteCertificate(&good), 0);
    // Deleting it again reports that it is not in the store.
    EXPECT_EQ(all->deleteCertificate(&good), status::kCertNotInStore);
    // A search that finds nothing still succeeds, with `found` left null.
    ASSERT_EQ(all->findCertByThumbprint(text.data(), text.size(), &found), 0);
    EXPECT_EQ(found, nullptr);

    // The one personal certificate.
    EXPECT_EQ(manager->onlyPersonalCertificate(), std::string(reinterpret_cast<const char*>(other.der()), other.derLength()));
    // Importing Good again leaves two personal certificates, so the next call must throw.
    EXPECT_EQ(all->importCertificate(&good), 0);
    try {
        manager->onlyPersonalCertificate();
        ADD_FAILURE() << "two personal certificates were taken for one";
    } catch (const StlCryptoException& e) {
        EXPECT_EQ(e.code(), status::kManyPersonalCerts);
    }
}

TEST_F(StoreFixture, CertificatesOfASignedMessage) {
    int code = 0;
    std::ofstream(file("data.txt")) << "content";
    // openssl signs with Good and embeds it in the message.
    SoftcspFixture::openssl({"cms", "-sign", "-binary", "-in", file("data.txt"), "-signer", file("good.pem"), "-inkey",
                             file("good.key"), "-outform", "DER", "-out", file("signed.p7s"), "-md", "md_gost12_256"}, "", &code);
    ASSERT_EQ(code, 0);
    std::ifstream in(file("signed.p7s"), std::ios::binary);
    std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text = base64(message);
    CertHolderList list;
    ASSERT_EQ(manager->getCertificatesB(text.data(), text.size(), nullptr, &list), 0);
    ASSERT_EQ(list.size(), 1u);
    StlCryptoCert good = cert("good");
    EXPECT_EQ(static_cast<StlCryptoCert*>(list[0].get())->compare(&good), 0);
    ASSERT_EQ(manager->getCertificatesF(utf8ToU16(file("signed.p7s").c_str()), nullptr, &list), 0);
    EXPECT_EQ(list.size(), 1u);
    // Four valid base64 characters that are not a CMS message are refused when the message is fed
    // in.
    EXPECT_EQ(manager->getCertificatesB(u"QUJD", 4, nullptr, &list), status::kMessageFeed);
}

TEST_F(StoreFixture, RevocationListRefresh) {
    IStlCryptoCertStore* raw = nullptr;
    ASSERT_EQ(manager->getCertStore(1, 1, &raw), 0);
    std::unique_ptr<IStlCryptoCertStore> store(raw);
    // The certificate names only an OCSP responder on the local host and has no CRL distribution
    // point.
    ok(openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("o.key"),
                "-out", file("ocsp.pem"), "-subj", "/CN=With OCSP", "-days", "3", "-addext",
                "authorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp"}));
    StlCryptoCert withOcsp = cert("ocsp"), plain = cert("good");
    CertHolderList list;
    list.emplace_back(&withOcsp, false);
    bool obtained = true;
    // No CRL is fetched for it, and `obtained` is set to false rather than left as it was.
    EXPECT_EQ(store->updateCertificateRevocationList(list, false, &obtained), 0);
    EXPECT_FALSE(obtained);
    list.emplace_back(&plain, false);
    // Without CRL distribution points there is nothing to fetch.
    EXPECT_EQ(store->updateCertificateRevocationList(list, false, &obtained), 0);
    EXPECT_FALSE(obtained);
}

TEST_F(StoreFixture, MemoryStoreAndDirectIssuerChecks) {
    StlCryptoCert ca = cert("ca"), good = cert("good"), revoked = cert("revoked"), rogue = cert("rogue");
    MemoryCertStore store(manager->proxy());
    CertHolderList list;
    list.emplace_back(&ca, false);
    ASSERT_TRUE(store.openWith(list));
    std::ifstream in(file("crl.pem"));
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned n = 0;
    // Decoding the PEM text yields the DER of the CRL.
    std::unique_ptr<uint8_t[]> crl(base64DecodeText(pem.data(), static_cast<int>(pem.size()), &n));
    EXPECT_TRUE(store.addEncodedCrl(std::vector<uint8_t>(crl.get(), crl.get() + n)));
    // Adding the same CRL twice still succeeds.
    EXPECT_TRUE(store.addEncodedCrl(std::vector<uint8_t>(crl.get(), crl.get() + n)));  // kept once
    // Bytes that are not a CRL make addEncodedCrl throw instead of returning false.
    EXPECT_THROW(store.addEncodedCrl({0x30, 0x03, 0x02, 0x01, 0x05}), StlCryptoException);
    const CryptoProxy& proxy = *manager->proxy();
    // The store holds only the CA, so the first match is the issuer.
    PCCERT_CONTEXT issuer = proxy.CertFindCertificateInStore(store.handle(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                             CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(issuer, nullptr);
    // A fresh context is made from the DER for each check and freed right after; the result is a
    // bit mask of the failed checks.
    auto verdict = [&](StlCryptoCert& subject, PCCERT_CONTEXT by, unsigned checks) {
        PCCERT_CONTEXT context = proxy.CertCreateCertificateContext(X509_ASN_ENCODING, subject.der(), subject.derLength());
        unsigned bits = verifyCertificateWithIssuer(&proxy, context, by, checks);
        proxy.CertFreeCertificateContext(context);
        return bits;
    };
    EXPECT_EQ(verdict(good, issuer, 0), 0u);
    EXPECT_EQ(verdict(good, issuer, 7), 0u);
    // With checks 1 the revoked certificate passes and the rogue fails on its signature; checks 7
    // add the revocation test.
    EXPECT_EQ(verdict(revoked, issuer, 1), 0u);
    EXPECT_EQ(verdict(revoked, issuer, 7) & verifybits::kRevoked, verifybits::kRevoked);
    EXPECT_EQ(verdict(rogue, issuer, 1), verifybits::kSignatureInvalid);
    // With no issuer given, the self-signed rogue is checked against itself and passes.
    EXPECT_EQ(verdict(rogue, nullptr, 1), 0u);  // its own issuer
    proxy.CertFreeCertificateContext(issuer);

    // The raw handle handed to another holder, which closes it: the first holds none after.
    HCERTSTORE raw = store.handle();
    store.setHandle(nullptr);
    EXPECT_EQ(store.handle(), nullptr);
    MemoryCertStore other(manager->proxy());
    other.setHandle(raw);
    PCCERT_CONTEXT again = proxy.CertFindCertificateInStore(other.handle(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                            CERT_FIND_ANY, nullptr, nullptr);
    EXPECT_NE(again, nullptr);
    if (again) proxy.CertFreeCertificateContext(again);
}

TEST_F(StoreFixture, CrlObjects) {
    const CryptoProxy* proxy = manager->proxy();
    std::ifstream in(file("crl.pem"));
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WinCRL fromPem(proxy), fromDer(proxy), plain(proxy);
    // The same CRL is loaded from PEM text and from DER, and the two compare equal.
    ASSERT_TRUE(fromPem.load(pem.data(), static_cast<unsigned>(pem.size())));
    std::vector<uint8_t> der;
    ASSERT_TRUE(fromPem.getEncoded(&der));
    ASSERT_TRUE(fromDer.load(der));
    EXPECT_TRUE(fromPem == fromDer);
    // A WinCRL that already holds a CRL refuses a second load.
    EXPECT_FALSE(fromPem.load(der));  // loaded once
    std::vector<uint8_t> keyId;
    // The authority key identifier of the CRL matches the CA's subject key identifier; the plain
    // CRL has none.
    ASSERT_TRUE(fromPem.getAuthorityKeyId(&keyId));
    std::vector<uint8_t> caKey;
    StlCryptoCert ca = cert("ca"), good = cert("good"), revoked = cert("revoked"), rogue = cert("rogue");
    ASSERT_TRUE(ca.getSubjectKeyId(&caKey));
    EXPECT_EQ(keyId, caKey);
    std::ifstream plainIn(file("crl_plain.pem"));
    std::string plainPem((std::istreambuf_iterator<char>(plainIn)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(plain.load(plainPem.data(), static_cast<unsigned>(plainPem.size())));
    EXPECT_FALSE(plain.getAuthorityKeyId(&keyId));

    DatePoint now = currentUtcDate(), next = 0;
    ASSERT_TRUE(fromPem.getNextUpdate(&next));
    EXPECT_EQ(fromPem.checkCertificate(good, now), 0);
    EXPECT_EQ(fromPem.checkCertificate(revoked, now), status::kCertRevoked);
    // A month back is before the revocation entry, so the certificate is not yet revoked.
    EXPECT_EQ(fromPem.checkCertificate(revoked, addMonths(now, -1)), 0);  // before it was revoked
    // A month past the next update the CRL has lapsed, so the result is a revocation failure.
    EXPECT_EQ(fromPem.checkCertificate(good, addMonths(next, 1)), status::kRevocationFailure);
    // The rogue is not covered by this CRL, which gives a failure rather than a pass.
    EXPECT_EQ(fromPem.checkCertificate(rogue, now), status::kRevocationFailure);
    WinCRL copy(fromPem);
    EXPECT_TRUE(copy == fromPem);
    WinCRL empty(proxy);
    // An empty WinCRL is not even equal to itself.
    EXPECT_FALSE(empty == empty);
}

TEST_F(StoreFixture, ValidationContextDecidesByEvidence) {
    const CryptoProxy* proxy = manager->proxy();
    StlCryptoCert ca = cert("ca"), good = cert("good"), revoked = cert("revoked"), rogue = cert("rogue");
    std::ifstream in(file("crl.pem"));
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WinCRL crl(proxy), plain(proxy);
    ASSERT_TRUE(crl.load(pem.data(), static_cast<unsigned>(pem.size())));
    std::ifstream plainIn(file("crl_plain.pem"));
    std::string plainPem((std::istreambuf_iterator<char>(plainIn)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(plain.load(plainPem.data(), static_cast<unsigned>(plainPem.size())));

    std::unique_ptr<CertValidationContext> context;
    resetValidationContext(context, manager.get(), proxy);
    ASSERT_TRUE(context->open());
    EXPECT_TRUE(context->addCertificate(&ca));
    EXPECT_TRUE(context->addCrl(crl));
    // The plain CRL is refused, since it has no authority key identifier.
    EXPECT_FALSE(context->addCrl(plain));
    DatePoint now = 0, later = makeDate(2040, 1, 1);
    // Good validates with either value of the flag; revoked and rogue fail with both, and the 2040
    // date fails.
    EXPECT_TRUE(context->validate(&good, &now, false));
    EXPECT_TRUE(context->validate(&good, &now, true));
    EXPECT_FALSE(context->validate(&revoked, &now, false));
    EXPECT_FALSE(context->validate(&revoked, &now, true));
    EXPECT_FALSE(context->validate(&rogue, &now, false));
    EXPECT_FALSE(context->validate(&rogue, &now, true));
    EXPECT_FALSE(context->validate(&good, &later, true));
    EXPECT_EQ(context->checkRevocation(revoked, ca, currentUtcDate()), status::kCertRevoked);
    EXPECT_EQ(context->checkRevocation(good, ca, currentUtcDate()), 0);
    EXPECT_EQ(context->checkRevocation(rogue, ca, currentUtcDate()), status::kRevocationFailure);

    // Without gathered evidence the provider decides, and it still knows the revocation.
    resetValidationContext(context, manager.get(), proxy);
    ASSERT_TRUE(context->open());
    EXPECT_TRUE(context->validate(&good, &now, false));
    EXPECT_FALSE(context->validate(&revoked, &now, false));
    destroyValidationContext(context);
    // Destroying the context resets the owning pointer to null.
    EXPECT_EQ(context, nullptr);
}
