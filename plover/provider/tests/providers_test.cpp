/*
 * Tests the algorithm tables, public-key-info parsing, the provider manager, and the hash and
 * signature calls, checking results against what OpenSSL produces or reads. describe turns an
 * AlgorithmIdentifier into text through OpenSSL's own parser, so each expected string states what
 * an outside reader sees rather than what the encoder meant. hexOf renders digests for comparison
 * with the openssl command's output. The SoftcspFixture tests run against the provider loaded into
 * the fixture's proxy, with an OpenSSL configuration that enables the GOST engine for the
 * command-line cross-checks.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "der/der_path.h"
#include "provider/key_containers.h"
#include "provider/providers.h"
#include "provider/tests/softcsp_fixture.h"
#include "util/tests/test_support.h"
#include "util/status.h"
#include "util/text.h"

using namespace plover;
using testing_support::run;
using testing_support::SoftcspFixture;

namespace {

std::string encoded(CTlv* t) { return testing_support::ownedEncoding(t); }

// What OpenSSL reads in an AlgorithmIdentifier: its OID and the parameters as OID texts, "NULL"
// or "absent".
std::string describe(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i advances p; any parse error gives null, reported as the text "unparsable" so the failing
    // expectation shows it.
    X509_ALGOR* alg = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(der.size()));
    if (!alg) return "unparsable";
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    char text[128];
    // The final 1 asks for dotted numeric form, so OIDs that OpenSSL can name still print as
    // numbers; text longer than 127 characters is cut.
    OBJ_obj2txt(text, sizeof text, obj, 1);
    std::string out = text;
    // V_ASN1_UNDEF means the parameters field is missing entirely, which differs from an explicit
    // NULL.
    if (ptype == V_ASN1_UNDEF) out += " absent";
    else if (ptype == V_ASN1_NULL) out += " NULL";
    else if (ptype == V_ASN1_SEQUENCE) {
        const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
        // For a SEQUENCE parameter the ASN1_STRING holds the full encoding, tag and length bytes
        // included.
        std::string content(reinterpret_cast<const char*>(ASN1_STRING_get0_data(seq)), static_cast<size_t>(ASN1_STRING_length(seq)));
        out += " {";
        // Skipping 2 bytes passes the tag and a one-byte length, which holds only for sequences
        // under 128 bytes; the remaining elements are then read as OIDs.
        const unsigned char* q = reinterpret_cast<const unsigned char*>(content.data()) + 2;
        const unsigned char* end = reinterpret_cast<const unsigned char*>(content.data()) + content.size();
        while (q < end) {
            ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &q, end - q);
            // Stops at the first element that is not an OID, so no later element is shown.
            if (!o) break;
            OBJ_obj2txt(text, sizeof text, o, 1);
            out += std::string(" ") + text;
            ASN1_OBJECT_free(o);
        }
        out += " }";
    }
    X509_ALGOR_free(alg);
    return out;
}

// Lower-case hex, two digits per byte with the high nibble first, matching the openssl dgst -r
// output.
std::string hexOf(const uint8_t* p, unsigned n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace

// splitSignatureAlgorithm maps a combined signature OID to its key and digest OIDs, and leaves the
// outputs untouched when it does not know the OID.
TEST(AlgorithmTables, SplitsAndDigests) {
    std::string key, digest;
    ASSERT_TRUE(splitSignatureAlgorithm("1.2.840.113549.1.1.11", &key, &digest));
    EXPECT_EQ(key, "1.2.840.113549.1.1.1");
    EXPECT_EQ(digest, "2.16.840.1.101.3.4.2.1");
    ASSERT_TRUE(splitSignatureAlgorithm("1.2.840.10045.4.3.2", &key, &digest));
    EXPECT_EQ(key, "1.2.840.10045.2.1");
    ASSERT_TRUE(splitSignatureAlgorithm("1.2.643.7.1.1.3.3", &key, &digest));
    EXPECT_EQ(digest, "1.2.643.7.1.1.2.3");
    key = "kept";
    EXPECT_FALSE(splitSignatureAlgorithm("1.2.112.0.2.0.34.101.45.12", &key, &digest));
    EXPECT_EQ(key, "kept");

    // getGostDigestOid picks a digest OID from flag bits; for the entries with a null want it must
    // return false, and the output is checked only on success.
    struct {
        int flags;
        const char* want;
    } gost[] = {{0x20022, "1.2.643.2.2.9"}, {0x100000, "1.2.643.2.2.9"}, {0x200100, "1.2.643.7.1.1.2.2"},
                {0x400000, "1.2.643.7.1.1.2.3"}, {0x600000, nullptr}, {0x2, nullptr}};
    for (const auto& c : gost) {
        std::string out = "none";
        EXPECT_EQ(getGostDigestOid(c.flags, &out), c.want != nullptr) << c.flags;
        if (c.want) {
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST(AlgorithmTables, IdentifiersAsOpenSslReadsThem) {
    auto params = [](const char* key, int flags) {
        // Wrapped into an AlgorithmIdentifier so that OpenSSL reads the parameters for us.
        auto* alg = appendTlvs(new CTlv(0x30, nullptr, 0), newTlvOid("1.2.3", -1), makeAlgorithmParameters(key, flags), nullptr);
        return describe(encoded(alg));
    };
    EXPECT_EQ(params("1.2.643.2.2.19", 0x20002), "1.2.3 { 1.2.643.2.2.35.1 1.2.643.2.2.30.1 }");
    EXPECT_EQ(params("1.2.643.2.2.19", 0x100000), "1.2.3 { 1.2.643.2.2.30.4 }");
    EXPECT_EQ(params("1.2.643.2.2.19", 0x10000), "1.2.3 { 1.2.643.2.2.30.0 }");
    EXPECT_EQ(params("1.2.840.113549.1.1.1", 0x2), "1.2.3 NULL");
    EXPECT_EQ(params("1.2.643.2.2.19", 0), "1.2.3 NULL");
    // Flags that give this GOST key no parameter OIDs still yield an empty SEQUENCE, neither NULL
    // nor absent.
    EXPECT_EQ(params("1.2.643.2.2.19", 0x3), "1.2.3 { }");

    // kind selects what makeAlgorithmIdentifier builds. In the expected outputs, 1 gives the
    // digest OID, 2 the key OID with the key's parameters, and 3 the signature OID that joins key
    // and digest.
    struct {
        const char* key;
        const char* digest;
        int flags;
        int kind;
        const char* want;
    } cases[] = {
        {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", 0x200100, 1, "1.2.643.7.1.1.2.2 NULL"},
        {"1.2.643.2.2.19", "1.2.643.2.2.9", 0x20002, 1, "1.2.643.2.2.9 { 1.2.643.2.2.35.1 1.2.643.2.2.30.1 }"},
        {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", 0x200200, 2, "1.2.643.7.1.1.1.1 { 1.2.643.7.1.2.1.1.2 }"},
        {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", 0x200100, 2, "1.2.643.7.1.1.1.1 { 1.2.643.7.1.2.1.1.1 1.2.643.7.1.1.2.2 }"},
        {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3", 0x402000, 3, "1.2.643.7.1.1.3.3 absent"},
        {"1.2.643.2.2.19", "1.2.643.2.2.9", 0x20002, 3, "1.2.643.2.2.3 { 1.2.643.2.2.35.1 1.2.643.2.2.30.1 }"},
        {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1", 0, 3, "1.2.840.113549.1.1.11 NULL"},
        {"1.2.840.113549.1.1.1", "1.3.14.3.2.26", 0, 3, "1.2.840.113549.1.1.5 NULL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(encoded(makeAlgorithmIdentifier(c.key, c.digest, c.flags, c.kind))), c.want) << c.key << " kind " << c.kind;
    // An unknown combination gives an empty OID, which no reader accepts.
    EXPECT_EQ(encoded(makeAlgorithmIdentifier("1.2.3", "1.2.4", 0, 3)).substr(0, 4), std::string("\x30\x04\x06\x00", 4));
}

TEST(AlgorithmTables, PublicKeyInfoOfGostRsaAndEcKeys) {
    // GOST 2012-256 from a certificate made by openssl with the gost engine.
    std::ifstream in(GOST_CERT, std::ios::binary);
    std::string cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t t, co, cl;
    ASSERT_TRUE(findDerPath(cert.data(), 0, cert.size(), "30/30/30[5]", &t, &co, &cl));
    // The substring from t up to co + cl is taken as the whole encoded public key info, tag and
    // length included.
    std::string spki = cert.substr(t, co + cl - t);
    uint8_t* key = nullptr;
    unsigned keyLength = 0;
    std::string oid;
    int flags = 0;
    ASSERT_EQ(parseSubjectPublicKeyInfo(reinterpret_cast<const uint8_t*>(spki.data()), static_cast<unsigned>(spki.size()),
                                        &key, &keyLength, &oid, &flags), 0);
    EXPECT_EQ(oid, "1.2.643.7.1.1.1.1");
    EXPECT_EQ(flags & 0xFFFF, 0x2);  // paramset A of the 256-bit key: CryptoPro-A, 1.2.643.2.2.35.1
    EXPECT_EQ(keyLength, 64u);
    delete[] key;

    // RSA and EC keys made here, their key bits compared with OpenSSL's.
    for (EVP_PKEY* pkey : {EVP_RSA_gen(1024), EVP_EC_gen("P-256")}) {
        unsigned char* der = nullptr;
        int n = i2d_PUBKEY(pkey, &der);
        X509_PUBKEY* pub = nullptr;
        const unsigned char* p = der;
        pub = d2i_X509_PUBKEY(nullptr, &p, n);
        const unsigned char* bits = nullptr;
        int bitsLength = 0;
        X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, pub);
        ASSERT_EQ(parseSubjectPublicKeyInfo(der, static_cast<unsigned>(n), &key, &keyLength, &oid, &flags), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(key), keyLength), std::string(reinterpret_cast<const char*>(bits), static_cast<size_t>(bitsLength)));
        EXPECT_EQ(flags, 0);
        delete[] key;
        X509_PUBKEY_free(pub);
        OPENSSL_free(der);
        EVP_PKEY_free(pkey);
    }
    // oid still holds the last key parsed in the loop, the EC one.
    EXPECT_EQ(oid, "1.2.840.10045.2.1");

    // An EC point whose first coordinate begins with 0x3F (one in 256) reads as an OCTET STRING of
    // the point's remaining 63 bytes: it is the point still, whole.
    for (int tries = 0; tries < 20000; ++tries) {
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(pkey, &der);
        const unsigned char* p = der;
        X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, n);
        const unsigned char* bits = nullptr;
        int bitsLength = 0;
        X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, pub);
        // In a 65-byte point bits[0] is 0x04, so a bits[1] of 0x3F makes the first two bytes read
        // as an OCTET STRING header of length 63 that exactly covers the rest; the parser must
        // still return all 65 bytes.
        const bool looksWrapped = bitsLength == 65 && bits[1] == 0x3F;
        if (looksWrapped) {
            ASSERT_EQ(parseSubjectPublicKeyInfo(der, static_cast<unsigned>(n), &key, &keyLength, &oid, &flags), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(key), keyLength),
                      std::string(reinterpret_cast<const char*>(bits), static_cast<size_t>(bitsLength)));
            delete[] key;
        }
        X509_PUBKEY_free(pub);
        OPENSSL_free(der);
        EVP_PKEY_free(pkey);
        // Every generated key is freed before the loop ends or moves on, whether or not it had the
        // wanted shape.
        if (looksWrapped)
            break;
        // Fails only if try 20000 still lacks that shape; at one chance in 256 per try that is
        // very unlikely.
        ASSERT_LT(tries, 19999) << "no point of that shape made";
    }

    // Hand-built inputs, each expected to fail with its own status: no key bits, key bits of the
    // wrong form, and an algorithm with no OID.
    std::string noBits = std::string("\x30\x07\x30\x05\x06\x03\x2A\x03\x04", 9);
    EXPECT_EQ(parseSubjectPublicKeyInfo(reinterpret_cast<const uint8_t*>(noBits.data()), 9, &key, &keyLength, &oid, &flags),
              status::kNoPublicKeyInfo);
    std::string badForm = std::string("\x30\x0B\x30\x05\x06\x03\x2A\x03\x04\x03\x02\x00\x07", 13);
    EXPECT_EQ(parseSubjectPublicKeyInfo(reinterpret_cast<const uint8_t*>(badForm.data()), 13, &key, &keyLength, &oid, &flags),
              status::kBadPublicKeyForm);
    std::string noOid = std::string("\x30\x08\x30\x02\x05\x00\x03\x02\x00\x30", 10);
    EXPECT_EQ(parseSubjectPublicKeyInfo(reinterpret_cast<const uint8_t*>(noOid.data()), 10, &key, &keyLength, &oid, &flags),
              status::kUnknownAlgorithm);
}

TEST_F(SoftcspFixture, ManagerFindsAndCachesProviders) {
    CProviderManager manager(&m_proxy);
    unsigned error = 99;
    // The first request creates and caches a provider for this key OID; error starts at 99 so the
    // check proves it is set to 0 on success.
    CProvider* gost = manager.getProvider("1.2.643.7.1.1.1.1", nullptr, 0x200100, &error);
    ASSERT_NE(gost, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(gost->digestOid().empty());
    // The same key OID with other flags returns the cached provider, and the cache still holds
    // one.
    EXPECT_EQ(manager.getProvider("1.2.643.7.1.1.1.1", nullptr, 0, &error), gost);
    EXPECT_EQ(manager.size(), 1u);
    // Another key the cached provider serves: the same provider, its key OID changed.
    CProvider* again = manager.getProvider("1.2.643.7.1.1.1.2", nullptr, 0, &error);
    if (again == gost) {
        EXPECT_EQ(gost->keyOid(), "1.2.643.7.1.1.1.2");
    }
    CProvider* digest = manager.getProvider(nullptr, "1.2.643.7.1.1.2.3", 0, &error);
    ASSERT_NE(digest, nullptr);
    // With neither OID nothing is found and error takes the status checked next; empty strings and
    // an unknown OID fail the same way.
    EXPECT_EQ(manager.getProvider(nullptr, nullptr, 0, &error), nullptr);
    EXPECT_EQ(error, 0x11200010u);
    EXPECT_EQ(manager.getProvider("", "", 0, &error), nullptr);
    EXPECT_EQ(manager.getProvider("1.2.3.4.5.6", nullptr, 0, &error), nullptr);
    EXPECT_EQ(error, 0x11200010u);
    // algorithmIdForOid returns the provider's numeric algorithm id for an OID, and 0 for an empty
    // one.
    EXPECT_EQ(algorithmIdForOid(&m_proxy, 0, "1.2.643.7.1.1.3.2", algkind::kDigest), 0x8021u);
    EXPECT_EQ(algorithmIdForOid(&m_proxy, 0, "1.2.112.0.2.0.34.101.45.12", algkind::kSignature), 0x203Eu);
    EXPECT_EQ(algorithmIdForOid(&m_proxy, 0, "", algkind::kDigest), 0u);
}

TEST_F(SoftcspFixture, DigestsEqualOpenSsl) {
    CProviderManager manager(&m_proxy);
    std::string data = "The quick brown fox jumps over the lazy dog";
    struct {
        const char* oid;
        const char* digestName;
    } cases[] = {{"1.2.643.7.1.1.2.2", "md_gost12_256"}, {"1.2.643.7.1.1.2.3", "md_gost12_512"}, {"1.2.643.2.2.9", "md_gost94"}};
    // Each GOST digest OID gets a provider whose hash must equal the openssl dgst output for the
    // same text; with -r the hex digest comes before the first space.
    for (const auto& c : cases) {
        unsigned error = 0;
        CProvider* p = manager.getProvider(nullptr, c.oid, 0, &error);
        ASSERT_NE(p, nullptr) << c.oid;
        uint8_t* digest = nullptr;
        unsigned length = 0;
        // hash returns 0 on success and a digest allocated with new[] for the caller to delete.
        ASSERT_EQ(p->hash(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &digest, &length), 0) << c.oid;
        std::string theirs = openssl({"dgst", std::string("-") + c.digestName, "-r"}, data);
        EXPECT_EQ(hexOf(digest, length), theirs.substr(0, theirs.find(' '))) << c.oid;
        delete[] digest;
    }
}

TEST_F(SoftcspFixture, SignaturesAreBigEndianAndVerifiedByOpenSsl) {
    int code = 0;
    // The openssl command makes the key with the GOST engine; its public half is then written as
    // PEM for the openssl check and read as DER for verifySignature.
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", file("key.pem")}, "", &code);
    ASSERT_EQ(code, 0);
    openssl({"pkey", "-in", file("key.pem"), "-pubout", "-out", file("pub.pem")}, "", &code);
    std::string spki = openssl({"pkey", "-in", file("key.pem"), "-pubout", "-outform", "DER"});
    // Imports the key into a container named signer so the provider can sign with it;
    // AT_KEYEXCHANGE below matches the exchange spec given here.
    run({SOFTCSP_TOOL, "container", "--name", "signer", "--key", file("key.pem"), "--type", "80", "--spec", "exchange"}, "", &code);
    ASSERT_EQ(code, 0);
    HCRYPTPROV handle = 0;
    // Opens the container by name; flags 0, unlike CRYPT_VERIFYCONTEXT, give access to its keys.
    ASSERT_TRUE(m_proxy.CryptAcquireContextW(&handle, L"signer", nullptr, 80, 0));
    CProviderCSP provider(&m_proxy, handle, AT_KEYEXCHANGE, "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2", 0);
    std::string data = "signed by the provider";
    uint8_t* sig = nullptr;
    unsigned sigLength = 0;
    // true marks the input as data the provider must still hash; a 256-bit GOST signature is 64
    // bytes.
    ASSERT_EQ(provider.signHash(reinterpret_cast<const uint8_t*>(data.data()), data.size(), true, &sig, &sigLength), 0);
    ASSERT_EQ(sigLength, 64u);
    std::ofstream(file("data.bin"), std::ios::binary) << data;
    std::ofstream(file("sig.bin"), std::ios::binary).write(reinterpret_cast<char*>(sig), sigLength);
    // Passing this openssl check means the provider's signature bytes are already in the order
    // OpenSSL expects, with no reversal in between.
    std::string verdict = openssl({"dgst", "-md_gost12_256", "-verify", file("pub.pem"), "-signature", file("sig.bin"), file("data.bin")}, "", &code);
    EXPECT_EQ(code, 0) << verdict;
    EXPECT_EQ(provider.verifySignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(), true, sig, sigLength,
                                       reinterpret_cast<const uint8_t*>(spki.data()), static_cast<unsigned>(spki.size())), 0);
    // A signature over the finished hash value verifies the same way.
    uint8_t* digest = nullptr;
    unsigned digestLength = 0;
    ASSERT_EQ(provider.hash(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &digest, &digestLength), 0);
    // false here because the input is the finished hash, not the data.
    EXPECT_EQ(provider.verifySignature(digest, digestLength, false, sig, sigLength,
                                       reinterpret_cast<const uint8_t*>(spki.data()), static_cast<unsigned>(spki.size())), 0);
    // Flipping one bit must make verification return a nonzero status.
    sig[10] ^= 1;
    EXPECT_NE(provider.verifySignature(reinterpret_cast<const uint8_t*>(data.data()), data.size(), true, sig, sigLength,
                                       reinterpret_cast<const uint8_t*>(spki.data()), static_cast<unsigned>(spki.size())), 0);
    delete[] sig;
    delete[] digest;
}

// With types 80 and 75 the bytes are read as Windows-1251, and with 81 and 24 as UTF-8, yet every
// case yields the same UTF-16 text; plain ASCII reads the same either way.
TEST(ContainerNames, GostProvidersSpeakWindows1251) {
    const std::string cp1251 = "\xCA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0 1";  // "Контейнер 1"
    const std::string utf8 = "Контейнер 1";
    EXPECT_EQ(containerNameToU16(cp1251, 80), u"Контейнер 1");
    EXPECT_EQ(containerNameToU16(cp1251, 75), u"Контейнер 1");
    EXPECT_EQ(containerNameToU16(utf8, 81), u"Контейнер 1");
    EXPECT_EQ(containerNameToU16(utf8, 24), u"Контейнер 1");
    EXPECT_EQ(containerNameToU16("plain", 80), u"plain");
}
