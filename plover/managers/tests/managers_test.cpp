/*
 * Tests the crypto and tools managers against a software provider library loaded through
 * SoftcspFixture, which can also run openssl and a provider tool to make keys, containers and
 * store entries. Managers come from toolsManager()->ctorCryptoManager. Provider type 0 gives a
 * manager with no provider context, whose settings are stored unchecked. A real type makes
 * algorithm names resolve against what the provider lists. Several tests cast to StlCryptoManager
 * to drive algorithm resolution, map picking, hashing, signature checks and key container lookup
 * directly, cross-checking results with openssl digests and signatures.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "managers/crypto_manager.h"
#include "managers/tools_manager.h"
#include "provider/key_containers.h"
#include "provider/providers.h"
#include "provider/tests/softcsp_fixture.h"
#include "util/tests/test_support.h"
#include "util/codec.h"
#include "util/status.h"
#include "util/text.h"

using namespace plover;
using testing_support::run;
using testing_support::SoftcspFixture;
// raised returns the status code a callable throws, or 0 when it throws nothing, so thrown
// failures can be compared like return codes.
const auto raised = &testing_support::raisedCode;

namespace {

// Path of the provider library from the SOFTCSP_LIBRARY build define, converted once for every
// test.
const std::u16string kLibrary = utf8ToU16(SOFTCSP_LIBRARY);

std::unique_ptr<IStlCryptoManager> makeManager(const std::u16string& name, int type, int interactive = 0,
                                               int* status = nullptr) {
    // The pointer starts null, so a failed construction yields an empty unique_ptr. The code
    // reaches the caller only when status is given.
    IStlCryptoManager* manager = nullptr;
    int code = toolsManager()->ctorCryptoManager(name, kLibrary, type, interactive, 80320, &manager);
    if (status) *status = code;
    return std::unique_ptr<IStlCryptoManager>(manager);
}


}  // namespace

TEST_F(SoftcspFixture, ManagerWithoutProviderTakesSettingsUnchecked) {
    int status = -1;
    // Type 0 means no provider. getCryptoModuleInfo then succeeds with a null info, and any
    // algorithm name, even empty or unknown, is accepted and stored.
    auto manager = makeManager(u"", 0, 0, &status);
    ASSERT_EQ(status, 0);
    IStlCryptoModuleInfo* info = nullptr;
    EXPECT_EQ(manager->getCryptoModuleInfo(&info), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(manager->setHashAlgorithm(u"SHA-256"), 0);
    EXPECT_EQ(manager->setSignAlgorithm(u"no such algorithm"), 0);
    EXPECT_EQ(manager->setSignAlgorithm(u""), 0);
    std::u16string text;
    manager->getHashAlgorithm(&text);
    EXPECT_EQ(text, u"SHA-256");

    int incl = 0;
    manager->getInclSignerCert(&incl);
    // The default inclusion level is 3. 0 and 5 are refused with kBadInclSignerCert, and 4 is
    // accepted and kept.
    EXPECT_EQ(incl, 3);
    EXPECT_EQ(manager->setInclSignerCert(0), status::kBadInclSignerCert);
    EXPECT_EQ(manager->setInclSignerCert(5), status::kBadInclSignerCert);
    EXPECT_EQ(manager->setInclSignerCert(4), 0);
    manager->getInclSignerCert(&incl);
    EXPECT_EQ(incl, 4);
    bool include = true;
    manager->getIncludeData(&include);
    EXPECT_FALSE(include);
    manager->setIncludeData(true);
    manager->getIncludeData(&include);
    EXPECT_TRUE(include);

    AlgorithmMap map;
    manager->getMapKeyAlgToEncryptAlg(&map);
    // The default encryption map holds four key OIDs, each mapping to a list of candidate
    // algorithm OIDs.
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map[u"1.2.643.7.1.1.1.1"], (std::vector<std::u16string>{u"1.2.643.7.1.1.5.1", u"1.2.643.2.2.21"}));
    EXPECT_EQ(map[u"1.2.643.7.1.1.1.2"].size(), 2u);
    manager->getMapKeyAlgToHashAlg(&map);
    EXPECT_EQ(map[u"1.2.840.113549.1.1.1"], (std::vector<std::u16string>{u"2.16.840.1.101.3.4.2.1", u"1.3.14.3.2.26"}));
    // Setting replaces the whole map rather than merging: the rsaEncryption entry is gone
    // afterwards, and an empty candidate list is kept as it is.
    manager->setMapKeyAlgToHashAlg({{u"1.2.3", {}}, {u"1.2.4", {u"5.6", u"7.8"}}});
    manager->getMapKeyAlgToHashAlg(&map);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map[u"1.2.3"].empty());
    EXPECT_EQ(map[u"1.2.4"], (std::vector<std::u16string>{u"5.6", u"7.8"}));
    std::vector<std::u16string> servers{u"http://tsa.example.test/"};
    manager->setTimestampServersAddresses(servers);
    std::vector<std::u16string> back;
    manager->getTimestampServersAddresses(&back);
    EXPECT_EQ(back, servers);
}

TEST_F(SoftcspFixture, PasswordAndInteractiveMode) {
    // Mode 1 refuses a stored password with kPasswordInteractive and keeps it empty, while modes 0
    // and 2 store it. Clearing with an empty password succeeds in every mode.
    for (int mode : {0, 1, 2}) {
        auto manager = makeManager(u"", 0, mode);
        int back = -1;
        manager->getInteractiveMode(&back);
        EXPECT_EQ(back, mode);
        EXPECT_EQ(manager->setPrivateKeyAccessPassword(u"secret"), mode == 1 ? status::kPasswordInteractive : 0);
        std::u16string password;
        manager->getPrivateKeyAccessPassword(&password);
        EXPECT_EQ(password, mode == 1 ? u"" : u"secret");
        EXPECT_EQ(manager->setPrivateKeyAccessPassword(u""), 0);
    }
}

TEST_F(SoftcspFixture, ProviderContextChecksAlgorithmsAndDescribesItself) {
    int status = -1;
    // With provider type 80, algorithm settings are checked against the provider's hash list.
    auto manager = makeManager(u"", 80, 0, &status);
    ASSERT_EQ(status, 0);
    IStlCryptoModuleInfo* raw = nullptr;
    ASSERT_EQ(manager->getCryptoModuleInfo(&raw), 0);
    std::unique_ptr<IStlCryptoModuleInfo> info(raw);
    ASSERT_NE(info, nullptr);
    std::u16string name;
    int type = 0;
    std::vector<std::u16string> hashes;
    info->getModuleName(&name);
    info->getModuleType(&type);
    info->getHashAlgorithms(&hashes);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(type, 80);
    // The GOST 2012-256 digest OID must be listed, and the two loops require that no OID appears
    // twice.
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), u"1.2.643.7.1.1.2.2"), hashes.end());
    for (size_t i = 0; i < hashes.size(); ++i)
        for (size_t j = i + 1; j < hashes.size(); ++j) EXPECT_NE(hashes[i], hashes[j]);
    StlCryptoModuleInfo copy;
    // assign copies the module info into a stack object, which reports the same name.
    copy.assign(info.get());
    std::u16string copied;
    copy.getModuleName(&copied);
    EXPECT_EQ(copied, name);

    EXPECT_EQ(manager->setHashAlgorithm(u"1.2.643.7.1.1.2.2"), 0);
    // An OID the provider does not list throws kUnknownAlgorithm and leaves the previous hash
    // setting in place.
    EXPECT_EQ(raised([&] { manager->setHashAlgorithm(u"1.2.840.113549.2.5"); }), status::kUnknownAlgorithm);
    std::u16string hash;
    manager->getHashAlgorithm(&hash);
    EXPECT_EQ(hash, u"1.2.643.7.1.1.2.2");
    // Back to empty: the empty text names no algorithm the provider lists.
    EXPECT_EQ(raised([&] { manager->setHashAlgorithm(u""); }), status::kUnknownAlgorithm);
    EXPECT_EQ(raised([&] { manager->setSignAlgorithm(u"no such name"); }), status::kUnknownAlgorithm);

    // The tools manager's description of the same provider, and its refusals.
    IStlCryptoModuleInfo* described = reinterpret_cast<IStlCryptoModuleInfo*>(0x1);
    // With type 0 getModuleInfo succeeds without writing its output, as the 0x1 sentinel shows.
    // Type 80 returns a new info that the caller deletes, and type 99 fails and writes null.
    EXPECT_EQ(toolsManager()->getModuleInfo(u"", kLibrary, 0, 0, &described), 0);
    EXPECT_EQ(described, reinterpret_cast<IStlCryptoModuleInfo*>(0x1));
    EXPECT_EQ(toolsManager()->getModuleInfo(u"", kLibrary, 80, 0, &described), 0);
    ASSERT_NE(described, nullptr);
    delete described;
    EXPECT_EQ(toolsManager()->getModuleInfo(u"", kLibrary, 99, 0, &described), status::kNoProviderContext);
    EXPECT_EQ(described, nullptr);
}

TEST_F(SoftcspFixture, ManagerCreationFailures) {
    IStlCryptoManager* manager = reinterpret_cast<IStlCryptoManager*>(0x1);
    // Each failure leaves the out pointer at its 0x1 sentinel. An unknown type or provider name
    // gives kNoProviderContext, and a library that cannot be loaded gives kProviderNotBound.
    EXPECT_EQ(toolsManager()->ctorCryptoManager(u"", kLibrary, 99, 0, 80320, &manager), status::kNoProviderContext);
    EXPECT_EQ(toolsManager()->ctorCryptoManager(u"No Such Provider", kLibrary, 80, 0, 80320, &manager), status::kNoProviderContext);
    EXPECT_EQ(toolsManager()->ctorCryptoManager(u"", u"/nonexistent.so", 80, 0, 80320, &manager), status::kProviderNotBound);
    EXPECT_EQ(manager, reinterpret_cast<IStlCryptoManager*>(0x1));
    int status = -1;
    // Type 75 is also accepted.
    auto gost2001 = makeManager(u"", 75, 0, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(SoftcspFixture, AlgorithmNamesAndMaps) {
    auto manager = makeManager(u"", 80);
    auto* m = static_cast<StlCryptoManager*>(manager.get());
    // The static form accepts only OIDs the provider lists and maps empty to empty. The member
    // form also accepts names in the spellings shown, such as sha-256 and gost r 34.11-94, and
    // returns their OIDs.
    EXPECT_EQ(StlCryptoManager::resolveAlgorithmOid(m_proxy, 0, u"1.2.643.7.1.1.2.2", 0x8000), "1.2.643.7.1.1.2.2");
    EXPECT_EQ(StlCryptoManager::resolveAlgorithmOid(m_proxy, 0, u"", 0x8000), "");
    EXPECT_EQ(raised([&] { StlCryptoManager::resolveAlgorithmOid(m_proxy, 0, u"SHA-256", 0x8000); }), status::kUnknownAlgorithm);
    EXPECT_EQ(m->resolveAlgorithmOid(u"sha-256", 0x8000), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(m->resolveAlgorithmOid(u"gost r 34.11-94", 0x8000), "1.2.643.2.2.9");
    EXPECT_EQ(raised([&] { m->resolveAlgorithmOid(u"nothing", 0x8000); }), status::kUnknownAlgorithm);

    // Candidates are separated by semicolons. With the manager's handle, 1.2.3.4.5 is passed over,
    // 1.2.643.2.2.21 is chosen, and that same handle is returned.
    std::map<std::string, std::string> map{{"1.2.643.7.1.1.1.1", "1.2.3.4.5;1.2.643.2.2.21"}, {"1.2.9", ";x"}};
    std::string oid = "unchanged";
    EXPECT_EQ(m->pickAlgorithmFromMap(m->providerHandle(), "1.2.643.7.1.1.1.1", algkind::kEncryption, map, &oid),
              m->providerHandle());
    EXPECT_EQ(oid, "1.2.643.2.2.21");
    // Passing handle 0 makes the pick acquire a new context, which the caller must release.
    HCRYPTPROV found = m->pickAlgorithmFromMap(0, "1.2.643.7.1.1.1.1", algkind::kEncryption, map, &oid);
    ASSERT_NE(found, 0u);
    m->proxy()->CryptReleaseContext(found, 0);
    oid = "unchanged";
    // A key whose candidates cannot be used returns 0 and leaves oid untouched; an empty key OID
    // also returns 0.
    EXPECT_EQ(m->pickAlgorithmFromMap(m->providerHandle(), "1.2.9", algkind::kEncryption, map, &oid), 0u);
    EXPECT_EQ(oid, "unchanged");
    EXPECT_EQ(m->pickAlgorithmFromMap(m->providerHandle(), "", algkind::kEncryption, map, &oid), 0u);
    // firstAlgorithmFromMap takes the first listed candidate without asking the provider, so
    // 1.2.3.4.5 wins here even though the pick skipped it. Key 1.2.9 and an absent key both return
    // false.
    EXPECT_TRUE(StlCryptoManager::firstAlgorithmFromMap("1.2.643.7.1.1.1.1", map, &oid));
    EXPECT_EQ(oid, "1.2.3.4.5");
    EXPECT_FALSE(StlCryptoManager::firstAlgorithmFromMap("1.2.9", map, &oid));
    EXPECT_FALSE(StlCryptoManager::firstAlgorithmFromMap("1.2.10", map, &oid));
    // Length 11 takes all ten visible characters plus the literal's terminating NUL. Semicolon,
    // comma, newline and NUL all split, and the empty pieces, including the trailing one, are
    // dropped.
    EXPECT_EQ(splitCandidates(std::string("a;;b,c\nd\0e", 11)), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(SoftcspFixture, DigestsAndRawSignatureChecks) {
    auto manager = makeManager(u"", 80);
    auto* m = static_cast<StlCryptoManager*>(manager.get());
    std::string text = "digest me";
    std::vector<uint8_t> data(text.begin(), text.end()), digest;
    // With handle 0 the digest must match OpenSSL's SHA-256; with the provider handle it must
    // match openssl's GOST 2012-256 digest.
    m->hashImpl(0, data, "2.16.840.1.101.3.4.2.1", &digest);
    unsigned char reference[32];
    EVP_Digest(data.data(), data.size(), reference, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(digest, std::vector<uint8_t>(reference, reference + 32));
    m->hashImpl(m->providerHandle(), data, "1.2.643.7.1.1.2.2", &digest);
    std::string theirs = openssl({"dgst", "-md_gost12_256", "-r"}, text);
    std::string hex;
    bytesToHex(digest.data(), static_cast<unsigned>(digest.size()), &hex);
    // The hex is lower-cased because openssl dgst -r prints a lower-case digest followed by a
    // space and the file marker, which substr cuts off.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex, theirs.substr(0, theirs.find(' ')));
    EXPECT_EQ(raised([&] { m->hashImpl(0, data, "1.2.3.4", &digest); }), status::kUnknownAlgorithm);

    // A certificate and its key in a container; the provider signs, the manager checks.
    int code = 0;
    openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("k.pem"),
             "-out", file("c.pem"), "-subj", "/CN=Signer", "-days", "2"}, "", &code);
    ASSERT_EQ(code, 0);
    // The tool copies the openssl key into a type-80 container named signer with the exchange
    // spec, which is why the signer below uses AT_KEYEXCHANGE.
    run({SOFTCSP_TOOL, "container", "--name", "signer", "--key", file("k.pem"), "--type", "80", "--spec", "exchange"}, "", &code);
    ASSERT_EQ(code, 0);
    HCRYPTPROV handle = 0;
    ASSERT_TRUE(m_proxy.CryptAcquireContextW(&handle, L"signer", nullptr, 80, 0));
    CProviderCSP signer(&m_proxy, handle, AT_KEYEXCHANGE, "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", 0);
    uint8_t* sig = nullptr;
    unsigned sigLength = 0;
    // The provider hashes the data itself. Its raw signature is written to a file so openssl can
    // check it with the certificate's public key.
    ASSERT_EQ(signer.signHash(data.data(), data.size(), true, &sig, &sigLength), 0);
    std::vector<uint8_t> signature(sig, sig + sigLength);
    delete[] sig;
    std::ofstream(file("sig.bin"), std::ios::binary).write(reinterpret_cast<char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
    std::ofstream(file("data.bin"), std::ios::binary) << text;
    openssl({"x509", "-in", file("c.pem"), "-pubkey", "-noout", "-out", file("pub.pem")});
    openssl({"dgst", "-md_gost12_256", "-verify", file("pub.pem"), "-signature", file("sig.bin"), file("data.bin")}, "", &code);
    EXPECT_EQ(code, 0);

    StlCryptoCert cert;
    cert.initFromFile(utf8ToU16(file("c.pem").c_str()), 80320);
    EXPECT_NO_THROW(m->verifySignature(data, signature, "1.2.643.7.1.1.2.2", &cert));
    std::vector<uint8_t> reversed(signature.rbegin(), signature.rend());
    // Reversed bytes must fail with a verification status rather than kUnexpected, and a
    // certificate with nothing loaded makes verification throw.
    int failure = raised([&] { m->verifySignature(data, reversed, "1.2.643.7.1.1.2.2", &cert); });
    EXPECT_NE(failure, 0);
    EXPECT_NE(failure, status::kUnexpected);
    StlCryptoCert empty;
    EXPECT_THROW(m->verifySignature(data, signature, "1.2.643.7.1.1.2.2", &empty), std::exception);
}

TEST_F(SoftcspFixture, ToolsManagerMakesCertificates) {
    int code = 0;
    openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("k.pem"),
             "-out", file("c.der"), "-outform", "DER", "-subj", "/CN=Made", "-days", "2"}, "", &code);
    ASSERT_EQ(code, 0);
    IStlCryptoCert* cert = nullptr;
    // A DER file loads, exports to DER, and that DER re-imported from 64-column base64 exports
    // identically.
    ASSERT_EQ(toolsManager()->ctorCertificateFile(utf8ToU16(file("c.der").c_str()), 80320, &cert), 0);
    std::unique_ptr<IStlCryptoCert> fromFile(cert);
    std::string der;
    fromFile->doExport(&der);
    std::u16string text;
    base64EncodeU16(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &text, 64);
    ASSERT_EQ(toolsManager()->ctorCertificate(text.data(), text.size(), 80320, &cert), 0);
    std::unique_ptr<IStlCryptoCert> fromText(cert);
    std::string again;
    fromText->doExport(&again);
    EXPECT_EQ(again, der);
    cert = nullptr;
    // Valid base64 that is not a certificate and invalid base64 both give kNotCertificate, and a
    // missing file gives kFileOpen; none of them writes cert.
    EXPECT_EQ(toolsManager()->ctorCertificate(u"QUJD", 4, 80320, &cert), status::kNotCertificate);
    EXPECT_EQ(toolsManager()->ctorCertificate(u"!!", 2, 80320, &cert), status::kNotCertificate);
    EXPECT_EQ(toolsManager()->ctorCertificateFile(utf8ToU16(file("none.der").c_str()), 80320, &cert), status::kFileOpen);
    EXPECT_EQ(cert, nullptr);
}

TEST_F(SoftcspFixture, KeyContainersOfCertificates) {
    int code = 0;
    // Creates a new GOST 2012-256 key and a self-signed certificate with the given name as CN, and
    // returns the loaded certificate by value.
    auto makeCert = [&](const std::string& name) {
        openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file(name + ".key"),
                 "-out", file(name + ".pem"), "-subj", "/CN=" + name, "-days", "2"}, "", &code);
        EXPECT_EQ(code, 0);
        StlCryptoCert cert;
        cert.initFromFile(utf8ToU16(file(name + ".pem").c_str()), 80320);
        return cert;
    };
    StlCryptoCert linked = makeCert("linked");
    StlCryptoCert loose = makeCert("loose");
    StlCryptoCert keyless = makeCert("keyless");
    // One certificate in the personal store with its container named; one container found only by
    // its public key, under a Cyrillic name.
    run({SOFTCSP_TOOL, "container", "--name", "linked-box", "--key", file("linked.key"), "--type", "80", "--spec", "exchange"}, "", &code);
    ASSERT_EQ(code, 0);
    run({SOFTCSP_TOOL, "add-cert", "--store", "MY", "--cert", file("linked.pem"), "--container", "linked-box", "--type", "80",
         "--spec", "exchange"}, "", &code);
    ASSERT_EQ(code, 0);
    run({SOFTCSP_TOOL, "container", "--name", "Контейнер ключа", "--key", file("loose.key"), "--type", "80", "--spec", "signature"}, "", &code);
    ASSERT_EQ(code, 0);

    auto manager = makeManager(u"", 80);
    auto* m = static_cast<StlCryptoManager*>(manager.get());
    std::u16string name = u"untouched";
    // With the flag false only the store link counts, so loose leaves the name untouched; with
    // true, containers are also searched. keyless matches nothing, yet still returns 0 with the
    // name unchanged.
    EXPECT_EQ(m->findKeyContainer(&linked, false, &name), 0);
    EXPECT_EQ(name, u"linked-box");
    name = u"untouched";
    EXPECT_EQ(m->findKeyContainer(&loose, false, &name), 0);
    EXPECT_EQ(name, u"untouched");
    EXPECT_EQ(m->findKeyContainer(&loose, true, &name), 0);
    EXPECT_EQ(name, u"Контейнер ключа");
    name = u"untouched";
    EXPECT_EQ(m->findKeyContainer(&keyless, true, &name), 0);
    EXPECT_EQ(name, u"untouched");

    std::string der(reinterpret_cast<const char*>(linked.der()), linked.derLength());
    // The record's keySpec follows the spec the container was made with, and a second lookup
    // returns the same cached record pointer.
    const KeyContainerRecord* record = m->keyContainerForCertificate(der);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_EQ(m->keyContainerForCertificate(der), record);
    std::string looseDer(reinterpret_cast<const char*>(loose.der()), loose.derLength());
    const KeyContainerRecord* found = m->keyContainerForCertificate(looseDer);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->keySpec, static_cast<DWORD>(AT_SIGNATURE));
    std::string keylessDer(reinterpret_cast<const char*>(keyless.der()), keyless.derLength());
    // A certificate without any container gives a null record, not an error.
    EXPECT_EQ(m->keyContainerForCertificate(keylessDer), nullptr);

    // A provider over the found container signs; the signature checks out with the certificate.
    PCCERT_CONTEXT context = m_proxy.CertCreateCertificateContext(X509_ASN_ENCODING, loose.der(), loose.derLength());
    ASSERT_NE(context, nullptr);
    int error = 0;
    // The certificate context is freed before the provider built from it is used.
    std::unique_ptr<CProviderCSP> provider(createProviderForCertificate(&m_proxy, context, true, &error));
    m_proxy.CertFreeCertificateContext(context);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->keyOid(), "1.2.643.7.1.1.1.1");
    provider->setDigestOid("1.2.643.7.1.1.2.2");
    std::vector<uint8_t> data{1, 2, 3};
    uint8_t* sig = nullptr;
    unsigned sigLength = 0;
    ASSERT_EQ(provider->signHash(data.data(), data.size(), true, &sig, &sigLength), 0);
    std::vector<uint8_t> signature(sig, sig + sigLength);
    delete[] sig;
    EXPECT_NO_THROW(m->verifySignature(data, signature, "1.2.643.7.1.1.2.2", &loose));
    // Verifying against linked's certificate must throw, because its key differs from the one that
    // signed.
    EXPECT_THROW(m->verifySignature(data, signature, "1.2.643.7.1.1.2.2", &linked), StlCryptoException);

    // A new password empties the cache: the next use opens the container again.
    EXPECT_EQ(m->setPrivateKeyAccessPassword(u"changed"), 0);
    EXPECT_NE(m->keyContainerForCertificate(der), nullptr);
}

// Each row pairs a provider type with the key OID, digest OID and openssl digest flag of one GOST
// key size. The manager itself is type 80, yet it finds and uses containers of types 75 and 81
// too.
TEST_F(SoftcspFixture, GostKeyTypesFindTheirContainersAndAlgorithms) {
    struct {
        const char* algorithm;
        const char* type;
        const char* keyOid;
        const char* digestOid;
        const char* dgst;
    } cases[] = {
        {"gost2001", "75", "1.2.643.2.2.19", "1.2.643.2.2.9", "-md_gost94"},
        {"gost2012_256", "80", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", "-md_gost12_256"},
        {"gost2012_512", "81", "1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", "-md_gost12_512"},
    };
    auto manager = makeManager(u"", 80);
    auto* m = static_cast<StlCryptoManager*>(manager.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        std::string name = c.algorithm;
        int code = 0;
        openssl({"req", "-x509", "-newkey", c.algorithm, "-pkeyopt", "paramset:A", "-nodes", "-keyout", file(name + ".key"),
                 "-out", file(name + ".pem"), "-subj", "/CN=" + name, "-days", "2"}, "", &code);
        ASSERT_EQ(code, 0);
        run({SOFTCSP_TOOL, "container", "--name", name + "-box", "--key", file(name + ".key"), "--type", c.type, "--spec",
             "exchange"}, "", &code);
        ASSERT_EQ(code, 0);
        StlCryptoCert cert;
        cert.initFromFile(utf8ToU16(file(name + ".pem").c_str()), 80320);
        std::u16string container;
        EXPECT_EQ(m->findKeyContainer(&cert, true, &container), 0);
        EXPECT_EQ(u16ToUtf8(container), name + "-box");

        // The default map picks the key's digest, which an installed provider carries out.
        std::string digest;
        // Handle 0 makes the pick open its own context for the chosen digest, released right
        // after.
        HCRYPTPROV picked = m->pickAlgorithmFromMap(0, c.keyOid, algkind::kDigest, m->hashMap(), &digest);
        ASSERT_NE(picked, 0u);
        m->proxy()->CryptReleaseContext(picked, 0);
        EXPECT_EQ(digest, c.digestOid);

        PCCERT_CONTEXT context = m_proxy.CertCreateCertificateContext(X509_ASN_ENCODING, cert.der(), cert.derLength());
        int error = 0;
        std::unique_ptr<CProviderCSP> provider(createProviderForCertificate(&m_proxy, context, true, &error));
        m_proxy.CertFreeCertificateContext(context);
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(provider->keyOid(), c.keyOid);
        provider->setDigestOid(c.digestOid);
        std::string text = "signed with " + name;
        std::vector<uint8_t> data(text.begin(), text.end());
        uint8_t* sig = nullptr;
        unsigned sigLength = 0;
        ASSERT_EQ(provider->signHash(data.data(), data.size(), true, &sig, &sigLength), 0);
        std::vector<uint8_t> signature(sig, sig + sigLength);
        delete[] sig;
        EXPECT_NO_THROW(m->verifySignature(data, signature, c.digestOid, &cert));
        std::ofstream(file(name + ".sig"), std::ios::binary).write(reinterpret_cast<char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
        std::ofstream(file(name + ".txt"), std::ios::binary) << text;
        openssl({"x509", "-in", file(name + ".pem"), "-pubkey", "-noout", "-out", file(name + ".pub")});
        // openssl checks the provider's signature with the matching digest flag, across both
        // implementations.
        openssl({"dgst", c.dgst, "-verify", file(name + ".pub"), "-signature", file(name + ".sig"), file(name + ".txt")}, "", &code);
        EXPECT_EQ(code, 0);
    }
}

TEST_F(SoftcspFixture, ContainerPinsComeFromThePassword) {
    int code = 0;
    openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout", file("p.key"),
             "-out", file("p.pem"), "-subj", "/CN=Pinned", "-days", "2"}, "", &code);
    ASSERT_EQ(code, 0);
    // The container is protected by PIN 1234, and the manager offers its key password as that PIN.
    run({SOFTCSP_TOOL, "container", "--name", "pinned", "--key", file("p.key"), "--type", "80", "--spec", "exchange",
         "--pin", "1234"}, "", &code);
    ASSERT_EQ(code, 0);
    StlCryptoCert cert;
    cert.initFromFile(utf8ToU16(file("p.pem").c_str()), 80320);
    std::string der(reinterpret_cast<const char*>(cert.der()), cert.derLength());

    auto manager = makeManager(u"", 80);
    auto* m = static_cast<StlCryptoManager*>(manager.get());
    EXPECT_EQ(m->setPrivateKeyAccessPassword(u"0000"), 0);
    // A wrong password makes opening the container throw.
    int refused = raised([&] { m->keyContainerForCertificate(der); });
    EXPECT_NE(refused, 0);
    EXPECT_EQ(m->setPrivateKeyAccessPassword(u"1234"), 0);
    const KeyContainerRecord* record = nullptr;
    EXPECT_EQ(raised([&] { record = m->keyContainerForCertificate(der); }), 0);
    ASSERT_NE(record, nullptr);
    // With the right PIN set the container signs.
    HCRYPTHASH hash = 0;
    // The record's handle is a live provider context: a hash made on it signs with the record's
    // key spec.
    ASSERT_TRUE(m->proxy()->CryptCreateHash(record->handle, 0x8021, 0, 0, &hash));
    const BYTE data[] = {1, 2, 3};
    ASSERT_TRUE(m->proxy()->CryptHashData(hash, data, sizeof data, 0));
    DWORD size = 0;
    // The first CryptSignHashA call, with a null buffer, only reports the size needed for the
    // second call.
    EXPECT_TRUE(m->proxy()->CryptSignHashA(hash, record->keySpec, nullptr, 0, nullptr, &size));
    std::vector<BYTE> sig(size);
    EXPECT_TRUE(m->proxy()->CryptSignHashA(hash, record->keySpec, nullptr, 0, sig.data(), &size));
    m->proxy()->CryptDestroyHash(hash);
    std::u16string pin;
    EXPECT_FALSE(m->getContainerPin(record->handle, &pin) && !pin.empty());  // write-only in this provider
}
