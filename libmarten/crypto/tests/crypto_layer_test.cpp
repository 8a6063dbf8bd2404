// The CryptoAPI layer against the real soft provider: the error table, the
// per-thread binding, the signing context and the certificate readers.
// Signatures and digests are checked with openssl.

#include <sys/stat.h>

#include <ctime>

#include <memory>
#include <thread>
#include <utf8.h>

#include "../../../standins/softcsp/tests/util.h"
#include "crypto/crypto_api.h"
#include "tests/library_setting.h"
#include "crypto/crypto_context.h"
#include "crypto/crypto_stores.h"
#include "player/encoding.h"
#include "player/system_error.h"
#include "judges/tests/served_fixture.h"

using addon_exception::CryptoException;
using softcsp_test::Bytes;
using softcsp_test::run;

namespace {

const std::u16string kProvider = u"" SOFTCSP_DIR "/libcapi20.so";

std::string Utf8(const std::u16string& s) { return player::Utf16ToUtf8Units(s); }

// ---- the message table ------------------------------------------------------

TEST(CryptoException, TableEntriesAndSystemErrors) {
    struct Case {
        CryptoException e;
        const char16_t* caption;
        const char16_t* text;
        int code;
        const char16_t* codeText;
        uint8_t id;
    } cases[] = {
        {CryptoException(23, 0), u"Ошибка криптографии", u"Ошибка создания контекста сертификата.", 23,
         u"23", 23},
        {CryptoException(1, 0), u"Ошибка криптографии", u"Системная криптографическая ошибка - 0x.", 1,
         u"1", 1},
        // A system error shows entry 1 with its details as the text.
        {CryptoException(22, 1), u"Ошибка криптографии", u"", 1, u"1", 22},
        {CryptoException(std::string("abc")), u"Ошибка криптографии", u"abc", 1, u"1", 1},
        {CryptoException(0, 0), u"", u"", 0, u"0", 0},
        {CryptoException(22, 0), u"Ошибка криптографии", u"\u0043ертификат не найден.", 22, u"22", 22},
        {CryptoException(54, 0), u"Ошибка криптографии", u"Ошибка декодирования аттрибутов сертифката", 54,
         u"54", 54},
        {CryptoException(62, 0), u"Ошибка криптографии",
         u"Ошибка установки сертификата в системное хранилище.", 62, u"62", 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.id));
        CryptoException copy = c.e;  // copies keep everything
        EXPECT_EQ(copy.caption(), c.caption);
        EXPECT_EQ(copy.text(), c.text);
        EXPECT_EQ(copy.code(), c.code);
        EXPECT_EQ(copy.code_text(), c.codeText);
        EXPECT_EQ(copy.id(), c.id);
    }
    // The narrow constructor widens each byte as a signed 8-bit unit.
    EXPECT_EQ(CryptoException(std::string("\xD0")).text(), std::u16string(1, char16_t(0xFFD0)));
    // A provider failure keeps its whole code and the provider's text.
    CryptoException e = CryptoException::FromProviderError(0x80090016u, u"Keyset does not exist");
    EXPECT_EQ(e.id(), 0x16);
    EXPECT_EQ(e.provider_code(), 0x80090016u);
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.text(),
              u"Системная криптографическая ошибка - 0x80090016. Keyset does not exist");
}

TEST(CryptoHelpers, KeyUsageTextsAndBytes) {
    struct {
        std::vector<uint8_t> bits;
        const wchar_t* text;
    } cases[] = {
        {{0x06}, L"Key certification sign, Offline CRL sign, CRL sign key (06)"},
        {{0x00}, L" (00)"},
        {{0xC0, 0x80}, L"Digital signature, Non-repudiation (00c0)"},
        {{0x01, 0x00, 0x00}, L"Encipher only"},
        {{}, L""},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyUsageText(c.bits.data(), c.bits.size()), c.text);

    uint8_t one[] = {7};
    reverse_bytes(one, 1);
    EXPECT_EQ(one[0], 7);
    uint8_t many[] = {1, 2, 3, 4, 5};
    reverse_bytes(many, 5);
    EXPECT_EQ(Bytes(many, many + 5), (Bytes{5, 4, 3, 2, 1}));
    reverse_buffer(many, 4);
    EXPECT_EQ(Bytes(many, many + 5), (Bytes{2, 3, 4, 5, 1}));
    reverse_buffer(nullptr, 3);
    EXPECT_EQ(std::string({hex_digit(0), hex_digit(9), hex_digit(10), hex_digit(15), hex_digit(0x10A)}),
              "09AFA");
}

TEST(CryptoHelpers, TextsBecomeUtf8InPieces) {
    // Pairs and multi-byte characters across the piece boundaries of a long text.
    std::u16string text;
    for (int i = 0; i < 200000; ++i) text += (i % 7 == 0) ? u"\U0001F600" : (i % 3 ? u"a" : u"Ж");
    text += u"\u20AC";
    std::string pieces;
    size_t calls = 0;
    Utf8OfTextInPieces(text, [&](const uint8_t* p, size_t n) {
        pieces.append(reinterpret_cast<const char*>(p), n);
        ++calls;
    });
    EXPECT_GT(calls, 1u);
    EXPECT_EQ(pieces, player::Utf16ToUtf8Units(text));
    EXPECT_EQ(Utf8OfText(text), pieces);
    const char16_t high = 0xD800, low = 0xDC00;
    for (std::u16string lone : {std::u16string{u'a', high}, std::u16string{low, u'b'}, std::u16string{high, high}})
        EXPECT_THROW(Utf8OfText(lone), utf8::invalid_utf16);
}

// ---- the binding ------------------------------------------------------------

class Binding : public softcsp_test::SoftcspTest {
protected:
    void SetUp() override {
        SoftcspTest::SetUp();
        // The copies of the provider lie in the test's own folder.
        setting_ = std::make_unique<loader_test::LibrarySetting>(path(""));
    }
    void TearDown() override {
        ReleaseCryptoProxyForThread();
        setting_.reset();
        SoftcspTest::TearDown();
    }
    std::unique_ptr<loader_test::LibrarySetting> setting_;
    std::u16string CopyOfProvider(const std::string& name, mode_t mode = 0755) {
        std::string target = path(name);
        int rc = -1;
        run({"cp", std::string(SOFTCSP_DIR) + "/libcapi20.so", target}, &rc);
        EXPECT_EQ(rc, 0);
        chmod(target.c_str(), mode);
        return player::Utf8ToUtf16(target.data(), target.size());
    }
    static std::u16string BoundPaths() {
        std::u16string joined;
        for (const auto& p : CryptoProxyForThread().Paths()) joined += (joined.empty() ? u"" : u":") + p;
        return joined;
    }
};

TEST_F(Binding, CandidatesAreCheckedAndTriedInOrder) {
    struct stat st;
    if (stat(kDefaultCspLibraryPath, &st) != 0) {
        // Nothing at the default path: nothing is loaded.
        EXPECT_FALSE(LoadCspLibrary(u""));
        EXPECT_TRUE(CryptoProxyForThread().Paths().empty());
    }
    // Missing, unsafe and empty candidates are skipped; the next one binds.
    std::u16string unsafe = CopyOfProvider("open.so", 0777);
    std::u16string list = u"/nonexistent/libcapi20.so:" + unsafe + u"::relative.so:" + kProvider + u":";
    EXPECT_TRUE(LoadCspLibrary(list));
    EXPECT_EQ(BoundPaths(), list);
    std::vector<void*> handles;
    CryptoProxyForThread().LibraryHandles(handles);
    EXPECT_EQ(handles.size(), 1u);
    ReleaseCryptoProxyForThread();
    // A library without the provider's functions does not count as loaded.
    std::u16string only_unsafe = unsafe;
    EXPECT_FALSE(LoadCspLibrary(only_unsafe));
    EXPECT_FALSE(CryptoProxyForThread().IsLoaded());
}

TEST_F(Binding, RebindsOnlyForAnotherNonEmptyPath) {
    std::u16string copy = CopyOfProvider("копия libcapi20.so");
    ASSERT_TRUE(LoadCspLibrary(kProvider));
    CryptoProxy before = CryptoProxyForThread();
    EXPECT_TRUE(LoadCspLibrary(u""));  // keeps what is bound
    EXPECT_EQ(BoundPaths(), kProvider);
    EXPECT_TRUE(LoadCspLibrary(copy));  // another path: rebound
    EXPECT_EQ(BoundPaths(), copy);
    // A copy taken before still works on its own binding.
    ASSERT_TRUE(before.IsLoaded());
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(before.CryptAcquireContextW(&prov, nullptr, nullptr, 80u, CRYPT_VERIFYCONTEXT));
    before.CryptReleaseContext(prov, 0u);
    EXPECT_TRUE(LoadCspLibrary(copy));  // the same path: nothing changes
    EXPECT_EQ(BoundPaths(), copy);
    EXPECT_TRUE(ReleaseCryptoProxyForThread());
    EXPECT_FALSE(CryptoProxyForThread().IsLoaded());
    EXPECT_TRUE(ReleaseCryptoProxyForThread());
    EXPECT_TRUE(ReleaseCryptoProxyForThread());  // no entry: still true
}

TEST_F(Binding, ThreadsKeepTheirOwnBinding) {
    std::u16string copy = CopyOfProvider("other.so");
    ASSERT_TRUE(LoadCspLibrary(kProvider));
    std::u16string seen;
    bool loadedBefore = true;
    std::thread([&] {
        loadedBefore = CryptoProxyForThread().IsLoaded();
        LoadCspLibrary(copy);
        seen = BoundPaths();
        ReleaseCryptoProxyForThread();
    }).join();
    EXPECT_FALSE(loadedBefore);
    EXPECT_EQ(seen, copy);
    EXPECT_EQ(BoundPaths(), kProvider);
}

TEST_F(Binding, LastErrorAndItsTextComeFromTheProvider) {
    EXPECT_EQ(CspLastError(), 0u);  // nothing bound
    ASSERT_TRUE(LoadCspLibrary(kProvider));
    CryptoProxy proxy = CryptoProxyForThread();
    HCRYPTPROV prov = 0;
    ASSERT_FALSE(proxy.CryptAcquireContextW(&prov, L"no such container", nullptr, 80u, 0u));
    uint32_t code = CspLastError();
    EXPECT_EQ(code, NTE_BAD_KEYSET);
    EXPECT_FALSE(CspErrorText(proxy, code).empty());
    player::Error e = player::lastSystemError();
    EXPECT_EQ(static_cast<uint32_t>(e.code()), code);
    EXPECT_FALSE(e.description().isEmpty());
    try {
        ThrowProviderError(proxy);
        FAIL();
    } catch (const CryptoException& x) {
        EXPECT_EQ(x.provider_code(), code);
        EXPECT_NE(Utf8(x.text()).find("0x80090016. "), std::string::npos) << Utf8(x.text());
    }
}

// ---- the signing context and the certificate readers -------------------------

class Context : public softcsp_test::SoftcspTest {
protected:
    void SetUp() override {
        SoftcspTest::SetUp();
        makeCert("leaf", "gost2012_256", "/CN=Context Leaf/O=Org, \"Quoted\"");
        setenv("SOFTCSP_TOOL_PIN", "1234", 1);
        RUN_OK(softcsp_test::toolPath(), "container", "--name", "ctx", "--key", path("leaf.key"), "--cert",
               path("leaf.pem"), "--type", "80");
        unsetenv("SOFTCSP_TOOL_PIN");
        RUN_OK(softcsp_test::toolPath(), "add-cert", "--store", "MY", "--cert", path("leaf.pem"),
               "--container", "ctx", "--type", "80", "--spec", "exchange");
        Bytes der = softcsp_test::certDer(path("leaf.pem"));
        std::string b64 = player::Base64EncodeBytes(der.data(), der.size());
        cert = std::u16string(b64.begin(), b64.end());
        ASSERT_TRUE(LoadCspLibrary(kProvider));
    }
    void TearDown() override {
        ReleaseCryptoProxyForThread();
        SoftcspTest::TearDown();
    }
    bool OpensslVerifies(const std::string& data, const std::string& signatureB64) {
        std::string sig = player::Base64Decode(signatureB64);
        softcsp_test::writeBytes(path("sig"), Bytes(sig.begin(), sig.end()));
        softcsp_test::writeBytes(path("data"), Bytes(data.begin(), data.end()));
        int rc = -1;
        run({"openssl", "pkey", "-engine", "gost", "-in", path("leaf.key"), "-pubout", "-out", path("pub.pem")});
        std::string out = run({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-verify",
                               path("pub.pem"), "-signature", path("sig"), path("data")},
                              &rc);
        return rc == 0 && out.find("Verified OK") != std::string::npos;
    }
    std::u16string cert;
};

TEST_F(Context, SignsWithTheStoreCertificatesKeyAndItsPin) {
    CryptoContext context;
    context.acquire(cert, true, u"1234", 80);
    EXPECT_EQ(context.hash_oid(), "1.2.643.7.1.1.2.2");
    EXPECT_EQ(context.key_spec(), AT_KEYEXCHANGE);
    std::string data = "подписываемые данные";
    EXPECT_TRUE(OpensslVerifies(data, sign_data(context, data)));

    // A wrong PIN reaches the provider, which refuses to sign.
    CryptoContext wrong;
    wrong.acquire(cert, true, u"9999", 80);
    EXPECT_THROW(sign_data(wrong, data), CryptoException);
}

TEST_F(Context, HashGivesBase64OfTheHexDigest) {
    CryptoContext context;
    context.acquire(cert, true, u"1234", 80);
    // The digest as openssl prints it (its last line starts with the hex text).
    auto opensslHex = [&](const std::string& file) {
        int rc = -1;
        std::string out = run({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-r", file}, &rc);
        EXPECT_EQ(rc, 0) << out;
        size_t line = out.rfind('\n', out.size() - 2);
        return out.substr(line == std::string::npos ? 0 : line + 1, 64);
    };
    softcsp_test::writeBytes(path("abc"), Bytes{'a', 'b', 'c'});
    std::string hex = opensslHex(path("abc"));
    std::string own = hash_text(context, "abc", "");
    EXPECT_EQ(own.size(), 88u);
    EXPECT_EQ(player::Base64Decode(own), hex);
    EXPECT_EQ(hash_text(context, "abc", "1.2.643.7.1.1.2.2"), own);
    std::wstring ownOid;  // the context's own digest, which is the key's
    context.hash_wide_own_oid(reinterpret_cast<const uint8_t*>("abc"), 3, ownOid);
    EXPECT_EQ(std::string(ownOid.begin(), ownOid.end()), own);
    // The UTF-16 form hashes the units' bytes.
    std::string units = std::string("a\0b\0c\0", 6);
    softcsp_test::writeBytes(path("units"), Bytes(units.begin(), units.end()));
    EXPECT_EQ(player::Base64Decode(hash_wide_text(context, u"abc", "")), opensslHex(path("units")));
    // An OID the provider does not map is a system error.
    EXPECT_THROW(hash_text(context, "abc", "1.2.3"), CryptoException);
}

TEST_F(Context, AcquireFailures) {
    // A verify-only context, silent.
    CryptoContext verify;
    verify.acquire(u"", true, u"", 80);
    EXPECT_NE(verify.handle(), 0u);
    EXPECT_TRUE(verify.hash_oid().empty());

    // A certificate that is valid but not in "MY": a system error, not 17 or 22.
    makeCert("stranger", "gost2012_256", "/CN=Stranger");
    Bytes der = softcsp_test::certDer(path("stranger.pem"));
    std::string b64 = player::Base64EncodeBytes(der.data(), der.size());
    try {
        CryptoContext c;
        c.acquire(std::u16string(b64.begin(), b64.end()), true, u"", 80);
        FAIL();
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.caption(), u"Ошибка криптографии");
    }
    // A key algorithm outside the table.
    RUN_OK("openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", path("rsa.key"), "-out",
           path("rsa.pem"), "-subj", "/CN=RSA", "-days", "2");
    der = softcsp_test::certDer(path("rsa.pem"));
    b64 = player::Base64EncodeBytes(der.data(), der.size());
    try {
        CryptoContext c;
        c.acquire(std::u16string(b64.begin(), b64.end()), true, u"", 80);
        FAIL();
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.id(), 23);
    }
    // Not bound.
    ReleaseCryptoProxyForThread();
    try {
        CryptoContext c;
        c.acquire(cert, true, u"", 80);
        FAIL();
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.id(), 1);
    }
}

TEST_F(Context, SignerCertificateAndReaders) {
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    CryptoProxy proxy = CryptoProxyForThread();
    {
        ScopedCertContext found(proxy, acquire_signer_certificate(nullptr, cert, true, u"1234", &prov, &spec));
        ASSERT_TRUE(found);
        ScopedProvider owner(proxy, prov);
        EXPECT_EQ(spec, AT_KEYEXCHANGE);
    }
    EXPECT_THROW(acquire_signer_certificate(nullptr, u"AB\nCD", true, u"", &prov, &spec), CryptoException);

    // The issuer as X.500 text (quotes where a value needs them) and the serial number.
    std::string issuer = Utf8(get_certificate_issuer_name(nullptr, cert));
    EXPECT_EQ(issuer, "CN=Context Leaf, O=\"Org, \"\"Quoted\"\"\"") << issuer;
    std::string serialOut = run({"openssl", "x509", "-in", path("leaf.pem"), "-noout", "-serial"});
    // The serial is the DER content: a random one with its top bit set keeps a zero sign byte first,
    // which openssl does not print.
    if (serialOut.size() > 7 && serialOut[7] >= '8') serialOut.insert(7, "00");
    std::string serial = get_certificate_serial_hex(nullptr, std::string(cert.begin(), cert.end()));
    EXPECT_EQ("serial=" + serial + "\n", serialOut);
    EXPECT_THROW(get_certificate_serial_hex(nullptr, "not base64!"), CryptoException);

    // Both certificate-properties reads and the lookup by issuer and serial find it.
    ScopedProvider verify(proxy);
    ScopedCertContext located(proxy);
    std::wstring issuerText = L"  " + player::Utf8ToWide(issuer.data(), issuer.size()) + L"\n";
    std::wstring store;
    std::wstring spaced;
    for (size_t i = 0; i < serial.size(); i += 2)
        spaced += (spaced.empty() ? L"" : L" ") + std::wstring(serial.begin() + i, serial.begin() + i + 2);
    ASSERT_TRUE(locate_certificate(verify, proxy, located, spaced, issuerText, u"", 80, store));
    EXPECT_EQ(store, L"MY");
    EXPECT_EQ(issuerText, player::Utf8ToWide(issuer.data(), issuer.size()));
    CertificateProperties properties;
    ASSERT_TRUE(read_certificate_properties(verify.get(), located.get(), proxy, properties));
    EXPECT_EQ(properties.display_name, L"Context Leaf");
    std::wstring lowerSpaced = spaced;
    for (auto& c : lowerSpaced) c = towlower(c);
    EXPECT_EQ(properties.serial, lowerSpaced);
}

// ---- verification and the further hashing functions --------------------------

std::wstring WideOf(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::wstring Base64Wide(const Bytes& bytes) {
    return WideOf(player::Base64EncodeBytes(bytes.data(), bytes.size()));
}

class Verification : public Context {
protected:
    // openssl's signature over `data` with the key of `stem`, as base64 text.
    std::wstring OpensslSignature(const std::string& stem, const std::string& digest, const std::string& data) {
        softcsp_test::writeBytes(path("to-sign"), Bytes(data.begin(), data.end()));
        int rc = -1;
        std::string out = run({"openssl", "dgst", "-engine", "gost", "-" + digest, "-sign", path(stem + ".key"),
                               "-out", path("openssl.sig"), path("to-sign")},
                              &rc);
        EXPECT_EQ(rc, 0) << out;
        return Base64Wide(softcsp_test::readBytes(path("openssl.sig")));
    }
    std::wstring CertificateText(const std::string& stem) {
        return Base64Wide(softcsp_test::certDer(path(stem + ".pem")));
    }
    // The hex digest openssl computes for the bytes.
    std::string OpensslHex(const std::string& digest, const std::string& data) {
        softcsp_test::writeBytes(path("to-hash"), Bytes(data.begin(), data.end()));
        int rc = -1;
        std::string out = run({"openssl", "dgst", "-engine", "gost", "-" + digest, "-r", path("to-hash")}, &rc);
        EXPECT_EQ(rc, 0) << out;
        size_t line = out.rfind('\n', out.size() - 2);
        out = out.substr(line == std::string::npos ? 0 : line + 1);
        return out.substr(0, out.find(' '));
    }
    // A GOST R 34.10-2012 256-bit leaf issued by a 512-bit CA: its certificate's signature
    // algorithm names the 512-bit digest, its key signs with the 256-bit one.
    void MakeLeafOfA512BitCa() {
        makeCert("ca512", "gost2012_512", "/CN=CA 512");
        RUN_OK("openssl", "req", "-new", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
               "-nodes", "-keyout", path("leaf256.key"), "-out", path("leaf256.csr"), "-subj", "/CN=Leaf 256");
        RUN_OK("openssl", "x509", "-req", "-engine", "gost", "-in", path("leaf256.csr"), "-CA", path("ca512.pem"),
               "-CAkey", path("ca512.key"), "-set_serial", "7", "-days", "3", "-out", path("leaf256.pem"));
    }
};

TEST_F(Verification, SignaturesOfTheProviderAndOfOpensslVerifyAndChangedTextsDoNot) {
    CryptoContext context;
    context.acquire(cert, true, u"1234", 80);
    const std::wstring certificate = WideOf(Utf8(cert));
    const std::string data = "подписанный текст";
    const std::wstring text = player::Utf8ToWide(data.data(), data.size());

    // The provider's signature: openssl accepts it, and so does verify; the text changed does not.
    const std::string own = sign_data(context, data);
    ASSERT_TRUE(OpensslVerifies(data, own));
    EXPECT_TRUE(context.verify(text, WideOf(own), certificate));
    EXPECT_TRUE(context.verify_wide(text, WideOf(own), certificate));
    EXPECT_FALSE(context.verify(text + L".", WideOf(own), certificate));
    // A signature made by openssl over the same text, checked on a verify-only context.
    CryptoContext verifier;
    verifier.acquire(u"", true, u"", 80);
    EXPECT_TRUE(verifier.verify(text, OpensslSignature("leaf", "md_gost12_256", data), certificate));
    EXPECT_FALSE(verifier.verify(L"другой текст", WideOf(own), certificate));
    // Someone else's certificate.
    makeCert("stranger", "gost2012_256", "/CN=Stranger");
    EXPECT_FALSE(verifier.verify(text, WideOf(own), CertificateText("stranger")));

    // Characters outside the BMP are signed as their UTF-8; a text that has no UTF-8 form is
    // refused rather than verified as the empty text it would otherwise be read as.
    const std::string astral = "a\xF0\x9F\x98\x80";
    EXPECT_TRUE(verifier.verify(L"a\U0001F600", OpensslSignature("leaf", "md_gost12_256", astral), certificate));
    const std::wstring ofEmpty = OpensslSignature("leaf", "md_gost12_256", "");
    EXPECT_TRUE(verifier.verify(L"", ofEmpty, certificate));
    EXPECT_FALSE(verifier.verify(L"\U0001F600", ofEmpty, certificate));
    EXPECT_FALSE(verifier.verify(std::wstring(1, static_cast<wchar_t>(0xD800)), ofEmpty, certificate));
    EXPECT_FALSE(verifier.verify(std::wstring(1, static_cast<wchar_t>(0x110000)), ofEmpty, certificate));

    // An empty signature is 5, a certificate that cannot be read gives no key: 6.
    for (const auto& c : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"", certificate}, {L"!!", certificate}, {WideOf(own), L"AAAA"}, {WideOf(own), L""}}) {
        try {
            verifier.verify(text, c.first, c.second);
            ADD_FAILURE() << "no error";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.id(), c.first.size() > 2 ? 6 : 5);
        }
    }
}

TEST_F(Verification, TheSignersDigestIsTheKeysNotItsIssuers) {
    MakeLeafOfA512BitCa();
    CryptoContext verifier;
    verifier.acquire(u"", true, u"", 80);
    const std::wstring signature = OpensslSignature("leaf256", "md_gost12_256", "abc");
    EXPECT_TRUE(verifier.verify(L"abc", signature, CertificateText("leaf256")));
    EXPECT_FALSE(verifier.verify(L"abd", signature, CertificateText("leaf256")));
}

TEST_F(Verification, HashingForAProviderTypeAndUnderTheCertificatesAlgorithm) {
    // For a provider type: the digest text of the UTF-8 form, one character per character.
    const std::wstring digest = hash_text_for_provider_type(L"abc", L"1.2.643.7.1.1.2.2", 80, true);
    EXPECT_EQ(player::Base64Decode(Utf8(U16OfWide(digest))), OpensslHex("md_gost12_256", "abc"));
    const std::wstring astral = hash_text_for_provider_type(L"\U0001F600", L"1.2.643.7.1.1.2.3", 80, false);
    EXPECT_EQ(player::Base64Decode(Utf8(U16OfWide(astral))), OpensslHex("md_gost12_512", "\xF0\x9F\x98\x80"));
    try {
        hash_text_for_provider_type(std::wstring(1, static_cast<wchar_t>(0xDC00)), L"1.2.643.7.1.1.2.2", 80, true);
        ADD_FAILURE() << "no error";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.id(), 30);
    }
    EXPECT_THROW(hash_text_for_provider_type(L"abc", L"1.2.3", 80, true), CryptoException);

    // Under the certificate's signature algorithm: 256 bits for the self-signed leaf, 512 for
    // the leaf its 512-bit CA signed.
    MakeLeafOfA512BitCa();
    CryptoContext context;
    context.acquire(u"", true, u"", 80);
    EXPECT_EQ(player::Base64Decode(hash_text_with_certificate_algorithm(context, "abc", WideOf(Utf8(cert)))),
              OpensslHex("md_gost12_256", "abc"));
    EXPECT_EQ(player::Base64Decode(hash_text_with_certificate_algorithm(context, "abc", CertificateText("leaf256"))),
              OpensslHex("md_gost12_512", "abc"));
    EXPECT_EQ(hash_text_with_certificate_algorithm(context, "abc", L"AAAA"), "");
}

TEST(CryptoHelpers, FileTimeToTheMillisecondAndTheDerSink) {
    EXPECT_EQ(current_file_time(nullptr), 0);
    const uint64_t unixEpoch = 116444736000000000ull;
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    uint64_t ticks = 0;
    ASSERT_EQ(current_file_time(&ticks), 1);
    clock_gettime(CLOCK_REALTIME, &after);
    const uint64_t low = unixEpoch + uint64_t(before.tv_sec) * 10000000ull + uint64_t(before.tv_nsec / 1000000) * 10000ull;
    const uint64_t high = unixEpoch + uint64_t(after.tv_sec) * 10000000ull + uint64_t(after.tv_nsec / 100);
    EXPECT_GE(ticks, low);
    EXPECT_LE(ticks, high);
    EXPECT_EQ(ticks % 10000, 0u);  // whole milliseconds

    std::vector<unsigned char> sink = {1};
    const unsigned char bytes[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(append_der_bytes(bytes, 2, &sink), 0);
    EXPECT_EQ(append_der_bytes(bytes + 2, 3, &sink), 0);
    EXPECT_EQ(append_der_bytes(bytes, 0, &sink), 0);
    EXPECT_EQ(sink, (std::vector<unsigned char>{1, 0x30, 0x03, 0x02, 0x01, 0x05}));
}

// ---- CRL files ------------------------------------------------------------------

class CrlFiles : public Context {
protected:
    void SetUp() override {
        Context::SetUp();
        softcsp_test::writeBytes(path("index.txt"), Bytes());
        softcsp_test::writeBytes(path("crlnumber"), Bytes{'0', '1', '\n'});
        std::string cnf = "[ ca ]\ndefault_ca = d\n[ d ]\ndatabase = " + path("index.txt") +
                          "\ncrlnumber = " + path("crlnumber") + "\ndefault_md = md_gost12_256\ndefault_crl_days = 30\n";
        softcsp_test::writeBytes(path("ca.cnf"), Bytes(cnf.begin(), cnf.end()));
    }
    // A CRL of the leaf (as its own CA) dated `last_update`, listing what was revoked so far.
    void MakeCrl(const std::string& name, const std::string& last_update) {
        RUN_OK("openssl", "ca", "-engine", "gost", "-config", path("ca.cnf"), "-gencrl", "-keyfile", path("leaf.key"),
               "-cert", path("leaf.pem"), "-crl_lastupdate", last_update, "-out", path(name + ".pem"));
        RUN_OK("openssl", "crl", "-in", path(name + ".pem"), "-outform", "DER", "-out", path(name + ".der"));
    }
    // The entries of each CRL in the current user's "CRL" store.
    std::vector<DWORD> StoredCrls() {
        CryptoProxy proxy = CryptoProxyForThread();
        ScopedCrlStore crl(proxy);
        crl.reset_store(proxy.CertOpenSystemStoreW(0, L"CRL"));
        std::vector<DWORD> entries;
        if (!crl.store()) return entries;
        PCCRL_CONTEXT previous = nullptr;
        while (PCCRL_CONTEXT next = proxy.CertFindCRLInStore(crl.store(), kCertEncoding, 0u, CRL_FIND_ANY,
                                                             nullptr, previous)) {
            entries.push_back(next->pCrlInfo->cCRLEntry);
            previous = next;
        }
        return entries;
    }
    static std::wstring Wide(const std::string& p) { return player::Utf8ToWide(p.data(), p.size()); }
};

TEST_F(CrlFiles, ImportKeepsTheNewerListAndReportsWhatItCannotImport) {
    MakeCrl("older", "20250101000000Z");
    makeCert("someone", "gost2012_256", "/CN=Someone");
    RUN_OK("openssl", "ca", "-engine", "gost", "-config", path("ca.cnf"), "-revoke", path("someone.pem"),
           "-keyfile", path("leaf.key"), "-cert", path("leaf.pem"));
    MakeCrl("newer", "20260101000000Z");
    // The lists are a page's files: the served user's, as a user's own are.
    test_support::giveToServedUser(path(""));

    EXPECT_EQ(import_crl_from_file(Wide(path("older.der"))), 0);
    EXPECT_EQ(StoredCrls(), std::vector<DWORD>{0});
    // The newer list as base64 text without armour lines replaces it...
    Bytes der = softcsp_test::readBytes(path("newer.der"));
    std::string b64 = player::Base64EncodeBytes(der.data(), der.size());
    softcsp_test::writeBytes(path("newer.b64"), Bytes(b64.begin(), b64.end()));
    EXPECT_EQ(import_crl_from_file(Wide(path("newer.b64"))), 0);
    EXPECT_EQ(StoredCrls(), std::vector<DWORD>{1});
    // ...and the older one given again leaves it in place, without an error.
    EXPECT_EQ(import_crl_from_file(Wide(path("older.der"))), 0);
    EXPECT_EQ(StoredCrls(), std::vector<DWORD>{1});

    // What is not a CRL is not reported as imported.
    softcsp_test::writeBytes(path("junk"), Bytes{'j', 'u', 'n', 'k'});
    softcsp_test::writeBytes(path("empty"), Bytes());
    struct {
        std::string file;
        int id;
    } refused[] = {{"junk", 53}, {"leaf.pem", 53}, {"empty", 28}};
    for (const auto& r : refused) {
        try {
            import_crl_from_file(Wide(path(r.file)));
            ADD_FAILURE() << r.file << ": no error";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.id(), r.id) << r.file;
        }
    }
    EXPECT_THROW(import_crl_from_file(Wide(path("missing"))), player::Error);
    EXPECT_EQ(StoredCrls(), std::vector<DWORD>{1});
}

}  // namespace
