// The SignedInfo builder's exact text.
#include <gtest/gtest.h>

#include <string>

#include "signed_info.h"

namespace {

// Builds the whole expected SignedInfo around the caller's DigestValue element, so each test
// states only how that one element must read, including its self-closed or escaped form.
std::u16string expected(const std::u16string& digestElement) {
    return u"<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"
           u"<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
           u"<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411\"/>"
           u"<Reference URI=\"#body\"><Transforms>"
           u"<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
           u"<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
           u"</Transforms>"
           u"<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#gostr3411\"/>" +
           digestElement + u"</Reference></SignedInfo>";
}

}  // namespace

TEST(XmlSignedInfo, ExactText) {
    const std::u16string digest = u"q5LYcvJvKZzDvXmxVLc2Kzm4ybn+2sNENNHuqqNmhX8=";
    // 44 base64 characters hold a 32-byte digest: 32 bytes make 11 groups of three (the last one
    // short), each written as four characters, with one '=' padding.
    ASSERT_EQ(digest.size(), 44u);
    const std::u16string first = BuildSignedInfo(digest);
    EXPECT_EQ(first, expected(u"<DigestValue>" + digest + u"</DigestValue>"));
    EXPECT_EQ(BuildSignedInfo(digest), first) << "a second call gives the same text";
}

// An empty digest yields the self-closed <DigestValue/> rather than an empty start and end tag.
TEST(XmlSignedInfo, EmptyAndUnusualDigests) {
    EXPECT_EQ(BuildSignedInfo(u""), expected(u"<DigestValue/>"));
    // Whatever the caller passes is text, never markup.
    EXPECT_EQ(BuildSignedInfo(u"a&b<c>"), expected(u"<DigestValue>a&amp;b&lt;c&gt;</DigestValue>"));
}
