// Pure pieces of the CMS signer and the provider and container writers.

#include <gtest/gtest.h>

#include "crypto/cms_messages.h"
#include "crypto/crypto_api.h"
#include "crypto/provider_text.h"

namespace {

TEST(EncodeOid, ContentBytes) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1.2.643.7.1.1.2.2", {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}},
        {"ABSOLUTE.1.2.643.7.1.1.2.2", {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}},
        {"RELATIVE.5.6", {0x05, 0x06}},
        {"2.999", {0x88, 0x37}},
        {"1.2.840.113549.1.9.16.2.47",
         {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F}},
        {"3.1", {}},
        {"1.40", {}},
        {"1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_oid(c.text), c.bytes) << c.text;
}

TEST(ProviderText, VersionDigits) {
    EXPECT_EQ(provider_version_text(0x500), u"5.0");
    EXPECT_EQ(provider_version_text(0x401), u"4.1");
    EXPECT_EQ(provider_version_text(0x410), u"4.10");
    EXPECT_EQ(provider_version_text(0x1000), u"");
    EXPECT_EQ(provider_version_text(0x50), u"");
    EXPECT_EQ(provider_version_text(0), u"");
}

TEST(ProviderText, ConversionsOfProviderOutput) {
    EXPECT_EQ(utf8_to_u16_or_error("Контейнер"), u"Контейнер");
    EXPECT_EQ(utf8_to_u16_or_error("\xC3\x28"), u"error acquire");
    EXPECT_EQ(utf8_to_wide_or_error("\xFF"), L"error acquire");
    EXPECT_EQ(U16OfWideOrEmpty(L"a\U0001F600"), u"a\U0001F600");
    EXPECT_EQ(U16OfWideOrEmpty(std::wstring(1, static_cast<wchar_t>(0xD800))), u"");
    EXPECT_EQ(U16OfWideOrEmpty(std::wstring(1, static_cast<wchar_t>(0x110000))), u"");
}

TEST(ContainerText, FriendlyName) {
    using detail::crypto::container::friendly_name;
    EXPECT_EQ(friendly_name(u"\\\\.\\HDIMAGE\\leaf"), u"leaf");
    EXPECT_EQ(friendly_name(u"leaf"), u"");
    EXPECT_EQ(friendly_name(u"\\\\.\\HDIMAGE\\"), u"");
}

TEST(CmsSign, RefusesEmptyDataOrNoMemoryManagerBeforeTheProvider) {
    CryptoContext context;
    char byte = 'x';
    try {
        cms_sign(context, PMemoryRef(&byte, 1), nullptr, u"", u"", 0, false, 1);
        FAIL() << "no error";
    } catch (const player::Error& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.description(), player::shared::String(u"Method parameters corrupted"));
    }
    try {
        cms_sign(context, PMemoryRef(), reinterpret_cast<IMemoryManager*>(&byte), u"", u"", 0,
                 false, 1);
        FAIL() << "no error";
    } catch (const player::Error& e) {
        EXPECT_EQ(e.code(), 2);
    }
}

TEST(CmsSign, OnlyUnsupportedAlgorithmsAreRetried) {
    EXPECT_TRUE(IsUnsupportedAlgorithmError(NTE_BAD_ALGID));
    EXPECT_TRUE(IsUnsupportedAlgorithmError(CRYPT_E_UNKNOWN_ALGO));
    for (uint32_t code : {SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED, SCARD_W_CANCELLED_BY_USER,
                          NTE_SILENT_CONTEXT, NTE_PERM, 0x800704C7u /* cancelled */, 0u})
        EXPECT_FALSE(IsUnsupportedAlgorithmError(code)) << std::hex << code;
}

}  // namespace
