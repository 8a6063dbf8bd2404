// The CryptoAPI layer against the real soft provider: the error table, the
// per-thread binding, the signing context and the certificate readers.
// Signatures and digests are checked with openssl.

#include <sys/stat.h>

#include <thread>
#include <utf8.h>

#include "../../../standins/softcsp/tests/util.h"
#include "crypto/crypto_api.h"
#include "crypto/crypto_context.h"
#include "crypto/crypto_stores.h"
#include "player/encoding.h"
#include "player/system_error.h"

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
    for (const auto& c : cases) EXPECT_EQ(key_usage_text(c.bits.data(), c.bits.size()), c.text);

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
    void TearDown() override {
        ReleaseCryptoProxyForThread();
        SoftcspTest::TearDown();
    }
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

}  // namespace
