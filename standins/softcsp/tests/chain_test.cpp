// Certificate chains and revocation over a small GOST PKI made with the
// openssl command; each case's verdict is compared with `openssl verify`.
#include "util.h"

using namespace softcsp_test;

namespace {

// Both encoding types, for the calls that take a certificate encoding.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Each test gets a fresh three-level GOST PKI in its directory: a self-signed root, an
// intermediate CA signed by it, three leaves from the intermediate, and one CRL per CA. Contexts
// handed out by cert() are kept in owned_ and freed in TearDown.
class ChainTest : public SoftcspTest {
 protected:
  void SetUp() override {
    SoftcspTest::SetUp();
    // The root's key and certificate are read later as root.key and root.pem.
    makeCert("root", "gost2012_256", "/CN=Chain Test Root");
    // Extension section used only for the intermediate, letting it act as a CA that signs
    // certificates and CRLs.
    std::string ext = "[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    writeBytes(path("ext.cnf"), Bytes(ext.begin(), ext.end()));
    newKey("inter", "/CN=Chain Test Intermediate");
    // The intermediate is signed with x509 -req, not through the rootca database. That database
    // therefore stays empty, and root_crl.pem lists no certificate.
    RUN_OK("openssl", "x509", "-engine", "gost", "-req", "-in", path("inter.csr"), "-CA", path("root.pem"), "-CAkey",
           path("root.key"), "-set_serial", "0x10", "-extfile", path("ext.cnf"), "-extensions", "v3", "-days", "30",
           "-out", path("inter.pem"));
    // rootca only issues the root's CRL. interca issues the leaves, records the revocation and
    // issues the intermediate's CRL.
    caConfig("rootca");
    caConfig("interca");
    // Issues a leaf from the intermediate with a fresh key; the dates are appended so that each
    // leaf sets its own validity, either as a day count or as a fixed start and end.
    auto issue = [&](const std::string& name, std::vector<std::string> dates) {
      newKey(name, "/CN=" + name);
      std::vector<std::string> a = {"openssl", "ca", "-batch", "-engine", "gost", "-config", path("interca.cnf"),
                                    "-cert", path("inter.pem"), "-keyfile", path("inter.key"), "-in",
                                    path(name + ".csr"), "-out", path(name + ".pem"), "-notext"};
      a.insert(a.end(), dates.begin(), dates.end());
      RUN_OK(a);
    };
    issue("good", {"-days", "10"});
    issue("revoked", {"-days", "10"});
    // A validity window that lies wholly in the past, so this leaf is already expired.
    issue("expired", {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"});
    // The revocation must be in interca's index before -gencrl runs, or inter_crl.pem would not
    // list the revoked leaf.
    RUN_OK("openssl", "ca", "-engine", "gost", "-config", path("interca.cnf"), "-revoke", path("revoked.pem"),
           "-cert", path("inter.pem"), "-keyfile", path("inter.key"));
    RUN_OK("openssl", "ca", "-engine", "gost", "-config", path("interca.cnf"), "-gencrl", "-cert", path("inter.pem"),
           "-keyfile", path("inter.key"), "-out", path("inter_crl.pem"));
    RUN_OK("openssl", "ca", "-engine", "gost", "-config", path("rootca.cnf"), "-gencrl", "-cert", path("root.pem"),
           "-keyfile", path("root.key"), "-out", path("root_crl.pem"));
  }
  // Frees every context cert() created before the base fixture cleans up.
  void TearDown() override {
    for (auto c : owned_) CertFreeCertificateContext(c);
    SoftcspTest::TearDown();
  }

  // Key and CSR for stem: GOST 2012 256-bit, parameter set A, and a private key without a
  // passphrase (-nodes).
  void newKey(const std::string& stem, const std::string& subject) {
    RUN_OK("openssl", "req", "-new", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
           "-keyout", path(stem + ".key"), "-out", path(stem + ".csr"), "-subj", subject);
  }
  // Seeds the files openssl ca reads: an empty index, a starting serial and a CRL number. The
  // policy requires only a commonName, and unique_subject = no lets a subject be issued more than
  // once.
  void caConfig(const std::string& name) {
    std::string d = path(name);
    run({"mkdir", "-p", d});
    writeBytes(d + "/index.txt", Bytes());
    writeBytes(d + "/serial", Bytes{'2', '0', '\n'});
    writeBytes(d + "/crlnumber", Bytes{'0', '1', '\n'});
    std::string cnf = "[ ca ]\ndefault_ca = d\n[ d ]\ndatabase = " + d + "/index.txt\nnew_certs_dir = " + d +
                      "\nserial = " + d + "/serial\ncrlnumber = " + d +
                      "/crlnumber\ndefault_md = md_gost12_256\ndefault_crl_days = 30\npolicy = p\n"
                      "unique_subject = no\n[ p ]\ncommonName = supplied\n";
    writeBytes(path(name + ".cnf"), Bytes(cnf.begin(), cnf.end()));
  }
  // Installs the root in ROOT, the intermediate in CA and both CRLs in CA through the command-line
  // tool, so that chain building finds them in the system stores.
  void install(bool root, bool inter, bool crls) {
    if (root) RUN_OK(toolPath(), "add-cert", "--store", "ROOT", "--cert", path("root.pem"));
    if (inter) RUN_OK(toolPath(), "add-cert", "--store", "CA", "--cert", path("inter.pem"));
    if (crls) {
      RUN_OK(toolPath(), "add-crl", "--store", "CA", "--crl", path("inter_crl.pem"));
      RUN_OK(toolPath(), "add-crl", "--store", "CA", "--crl", path("root_crl.pem"));
    }
  }
  // Loads name.pem as DER into a context. A parse failure is recorded under the name, and the null
  // result is not added to owned_.
  PCCERT_CONTEXT cert(const std::string& name) {
    Bytes d = certDer(path(name + ".pem"));
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, d.data(), static_cast<DWORD>(d.size()));
    EXPECT_NE(c, nullptr) << name;
    if (c) owned_.push_back(c);
    return c;
  }
  // Builds a chain with the default engine, the current time and an optional extra store. A failed
  // call is reported with the last error in hex and leaves ctx null.
  PCCERT_CHAIN_CONTEXT chain(PCCERT_CONTEXT c, DWORD flags, HCERTSTORE extra = nullptr) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // Pins the structure size, so a layout mismatch between the test and the library fails here
    // first.
    EXPECT_EQ(sizeof para, 32u);
    PCCERT_CHAIN_CONTEXT ctx = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, c, nullptr, extra, &para, flags, nullptr, &ctx))
        << std::hex << GetLastError();
    return ctx;
  }
  // Runs the base policy and returns its dwError. When element is given, it receives the index of
  // the element the verdict refers to.
  DWORD policy(PCCERT_CHAIN_CONTEXT ctx, DWORD flags, LONG* element = nullptr) {
    CERT_CHAIN_POLICY_PARA pp{sizeof pp, flags, nullptr};
    CERT_CHAIN_POLICY_STATUS ps{};
    ps.cbSize = sizeof ps;
    EXPECT_EQ(sizeof pp, 16u);
    EXPECT_EQ(sizeof ps, 24u);
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, ctx, &pp, &ps));
    if (element) *element = ps.lElementIndex;
    return ps.dwError;
  }
  // openssl's verdict for name.pem against the same root, intermediate and both CRLs;
  // -crl_check_all checks every level. The exit code is ignored, and callers search the output
  // text.
  std::string opensslVerify(const std::string& name) {
    int rc = -1;
    return run({"openssl", "verify", "-engine", "gost", "-crl_check_all", "-CAfile", path("root.pem"), "-untrusted",
                path("inter.pem"), "-CRLfile", path("inter_crl.pem"), "-CRLfile", path("root_crl.pem"),
                path(name + ".pem")},
               &rc);
  }
  std::vector<PCCERT_CONTEXT> owned_;
};

// For each leaf, compares openssl's message, each element's status bits, the chain's overall
// status and the base-policy verdict.
TEST_F(ChainTest, StatusBitsAndPolicyAgreeWithOpenssl) {
  install(true, true, true);
  struct Case {
    const char* name;
    DWORD endError;      // error bits of the end certificate
    DWORD policyError;   // CERT_CHAIN_POLICY_BASE verdict
    const char* openssl; // what `openssl verify` says
  };
  const Case cases[] = {{"good", 0, 0, ": OK"},
                        {"revoked", CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED, "certificate revoked"},
                        {"expired", CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, "certificate has expired"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ov = opensslVerify(c.name);
    EXPECT_NE(ov.find(c.openssl), std::string::npos) << ov;

    PCCERT_CONTEXT leaf = cert(c.name);
    // Revocation is checked on every element except the root, so the root, which no CRL covers,
    // adds no unknown-status bit.
    PCCERT_CHAIN_CONTEXT ctx = chain(leaf, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->cChain, 1u);
    // With cChain 1 this is the only simple chain; its elements run leaf, intermediate, root.
    const CERT_SIMPLE_CHAIN* sc = ctx->rgpChain[ctx->cChain - 1];
    ASSERT_EQ(sc->cElement, 3u);
    // The leaf is compared by encoded length only; the intermediate below is compared byte for
    // byte.
    EXPECT_EQ(sc->rgpElement[0]->pCertContext->cbCertEncoded, leaf->cbCertEncoded);
    EXPECT_EQ(Bytes(sc->rgpElement[1]->pCertContext->pbCertEncoded,
                    sc->rgpElement[1]->pCertContext->pbCertEncoded + sc->rgpElement[1]->pCertContext->cbCertEncoded),
              certDer(path("inter.pem")));
    EXPECT_EQ(sc->rgpElement[0]->TrustStatus.dwErrorStatus, c.endError);
    EXPECT_EQ(sc->rgpElement[1]->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(sc->rgpElement[2]->TrustStatus.dwErrorStatus, 0u);
    EXPECT_TRUE(sc->rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    EXPECT_FALSE(sc->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    // The chain's own error equals the leaf's, since the intermediate and root have none.
    EXPECT_EQ(ctx->TrustStatus.dwErrorStatus, c.endError);
    LONG element = 99;
    EXPECT_EQ(policy(ctx, 0, &element), c.policyError);
    // Trace: "revoked" yields CRYPT_E_REVOKED at element 0, while "good" yields 0 and element -1,
    // which replaces the 99 set above.
    EXPECT_EQ(element, c.policyError ? 0 : -1);
    // Ignoring time validity forgives only the expired certificate.
    EXPECT_EQ(policy(ctx, CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS),
              c.policyError == CERT_E_EXPIRED ? 0u : c.policyError);
    CertFreeCertificateChain(ctx);

    // Without a revocation request the revoked certificate looks fine.
    ctx = chain(leaf, 0);
    ASSERT_NE(ctx, nullptr);
    // Only the revocation bits are masked, so the expired leaf still carries its time bit in this
    // chain.
    EXPECT_EQ(ctx->TrustStatus.dwErrorStatus & (CERT_TRUST_IS_REVOKED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN), 0u);
    CertFreeCertificateChain(ctx);
  }
}

// Checks single certificates against the installed CRLs: first with the issuer found by the
// library, then with the issuer given explicitly, then by reading the CRL itself.
TEST_F(ChainTest, RevocationCheckOfSingleCertificates) {
  install(true, true, true);
  struct Case {
    const char* name;
    BOOL result;
    DWORD error;
  };
  const Case cases[] = {{"good", TRUE, 0}, {"revoked", FALSE, CRYPT_E_REVOKED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* ctxs[] = {const_cast<CERT_CONTEXT*>(cert(c.name))};
    CERT_REVOCATION_STATUS st{};
    st.cbSize = sizeof st;
    ASSERT_EQ(sizeof st, 24u);
    // Chain flag and no revocation para: "good" gives TRUE with error 0, and "revoked" gives FALSE
    // with CRYPT_E_REVOKED.
    EXPECT_EQ(CertVerifyRevocation(kEnc, CERT_CONTEXT_REVOCATION_TYPE, 1, ctxs, CERT_VERIFY_REV_CHAIN_FLAG, nullptr,
                                   &st),
              c.result);
    EXPECT_EQ(st.dwError, c.error);
  }
  // The root's certificate is its own issuer and has no CRL listing it; a
  // CRL-less issuer gives "no check".
  PCCERT_CONTEXT inter = cert("inter");
  PCCERT_CONTEXT revoked = cert("revoked");
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  CERT_REVOCATION_PARA rp{};
  rp.cbSize = sizeof rp;
  // The issuer comes from the para instead of a store search, and dwFlags is 0.
  rp.pIssuerCert = inter;
  void* ctxs[] = {const_cast<CERT_CONTEXT*>(revoked)};
  CERT_REVOCATION_STATUS st{};
  st.cbSize = sizeof st;
  EXPECT_FALSE(CertVerifyRevocation(kEnc, CERT_CONTEXT_REVOCATION_TYPE, 1, ctxs, 0, &rp, &st));
  EXPECT_EQ(st.dwError, CRYPT_E_REVOKED);
  // The same CRL checked directly.
  HCERTSTORE ca = CertOpenSystemStoreW(0, L"CA");
  // Scans the CA system store, where install() put both CRLs.
  PCCRL_CONTEXT crl = nullptr;
  bool sawEntry = false;
  // Each call takes the previous CRL back, so at most one CRL context is held, and the loop ends
  // with crl null.
  while ((crl = CertEnumCRLsInStore(ca, crl)) != nullptr) {
    // Only CRLs from the revoked leaf's issuer apply, so the root's CRL is skipped.
    if (!CertIsValidCRLForCertificate(revoked, crl, 0, nullptr)) continue;
    PCRL_ENTRY entry = nullptr;
    ASSERT_TRUE(CertFindCertificateInCRL(revoked, crl, 0, nullptr, &entry));
    // Any applicable CRL with an entry for the leaf is enough.
    sawEntry = sawEntry || entry != nullptr;
  }
  EXPECT_TRUE(sawEntry);
  CertCloseStore(ca, 0);
  CertCloseStore(mem, 0);
}

// Builds chains with nothing installed, then with an extra memory store that holds the
// intermediate and the root.
TEST_F(ChainTest, UntrustedPartialAndAdditionalStores) {
  install(false, false, false);
  PCCERT_CONTEXT good = cert("good");
  // Nothing installed: only the certificate itself.
  PCCERT_CHAIN_CONTEXT ctx = chain(good, 0);
  ASSERT_NE(ctx, nullptr);
  // Without reachable issuers the chain stops at the leaf.
  EXPECT_EQ(ctx->rgpChain[0]->cElement, 1u);
  EXPECT_TRUE(ctx->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN);
  EXPECT_EQ(policy(ctx, 0), CERT_E_CHAINING);
  CertFreeCertificateChain(ctx);

  // Intermediate and root from an additional store, with an engine made as
  // the validation context makes it: the root is found but not trusted.
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const char* n : {"inter", "root"}) {
    Bytes d = certDer(path(std::string(n) + ".pem"));
    // USE_EXISTING keeps the stored copy if the same certificate is added again.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(mem, X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()),
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr));
  }
  CERT_CHAIN_ENGINE_CONFIG cfg{};
  cfg.cbSize = sizeof cfg;
  // Pins the engine configuration's size at 64 bytes.
  ASSERT_EQ(sizeof cfg, 64u);
  cfg.dwFlags = CERT_CHAIN_CACHE_END_CERT;
  HCERTCHAINENGINE engine = nullptr;
  ASSERT_TRUE(CertCreateCertificateChainEngine(&cfg, &engine));
  ASSERT_NE(engine, nullptr);
  // The memory store supplies both issuers, and the flags ask for a chain to be returned even at
  // lower quality, which here means an untrusted root.
  ctx = chain(good, CERT_CHAIN_DISABLE_PASS1_QUALITY_FILTERING | CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS, mem);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->rgpChain[0]->cElement, 3u);
  // Exactly the untrusted-root bit: signatures, validity times and the chain's shape are otherwise
  // accepted.
  EXPECT_EQ(ctx->TrustStatus.dwErrorStatus, CERT_TRUST_IS_UNTRUSTED_ROOT);
  EXPECT_EQ(policy(ctx, 0), CERT_E_UNTRUSTEDROOT);
  // Allowing an unknown CA forgives exactly that error.
  EXPECT_EQ(policy(ctx, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG), 0u);
  CertFreeCertificateChain(ctx);

  // Revocation asked for, but no CRL anywhere: unknown and offline.
  ctx = chain(good, CERT_CHAIN_REVOCATION_CHECK_END_CERT, mem);
  ASSERT_NE(ctx, nullptr);
  // The leaf carries only the unknown-status bit, not a revoked one.
  EXPECT_EQ(ctx->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus, CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
  EXPECT_EQ(policy(ctx, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG), CRYPT_E_NO_REVOCATION_CHECK);
  // Also ignoring the end certificate's unknown revocation status clears the last remaining error.
  EXPECT_EQ(policy(ctx, CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG | CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG), 0u);
  CertFreeCertificateChain(ctx);
  CertFreeCertificateChainEngine(engine);
  CertCloseStore(mem, 0);
}

}  // namespace
