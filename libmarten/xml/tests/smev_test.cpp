// The SMEV normalising transform as a table of input and normal form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smev_reference.h"
#include "smev_transform.h"
#include "test_util.h"
#include "utf16.h"
#include "xml_exception.h"

using addon_exception::XMLDocException;
using marten_xml::Utf16ToUtf8;
using marten_xml::Utf8ToUtf16;

namespace {

struct Case {
    const char* what;
    std::string input;
    std::string expected;
};

std::string smev(const std::string& utf8) { return Utf16ToUtf8(ApplySmevTransform(Utf8ToUtf16(utf8))); }

}  // namespace

TEST(XmlSmev, NamespacesAndAttributes) {
    const std::vector<Case> cases = {
        {"default namespace: ns1 on the first element, reused inside, ns2 after it ends",
         "<r><a xmlns=\"urn:d\"><b/></a><c xmlns=\"urn:d\"/></r>",
         "<r><ns1:a xmlns:ns1=\"urn:d\"><ns1:b></ns1:b></ns1:a><ns2:c xmlns:ns2=\"urn:d\"></ns2:c></r>"},
        {"root in the default namespace",
         "<a xmlns=\"urn:d\"><b/></a>",
         "<ns1:a xmlns:ns1=\"urn:d\"><ns1:b></ns1:b></ns1:a>"},
        {"own prefixes and unused declarations vanish",
         "<x:r xmlns:x=\"urn:x\" xmlns:u=\"urn:unused\"><x:c/><y:c xmlns:y=\"urn:x\"/></x:r>",
         "<ns1:r xmlns:ns1=\"urn:x\"><ns1:c></ns1:c><ns1:c></ns1:c></ns1:r>"},
        {"element namespace first, then attribute namespaces in sorted order, plain last",
         "<e xmlns=\"urn:e\" xmlns:b=\"urn:b\" xmlns:a=\"urn:a\" plain=\"p\" b:x=\"2\" a:y=\"1\"/>",
         "<ns1:e xmlns:ns1=\"urn:e\" xmlns:ns2=\"urn:a\" xmlns:ns3=\"urn:b\" ns2:y=\"1\" ns3:x=\"2\" "
         "plain=\"p\"></ns1:e>"},
        {"attributes by URI, then local name; a shorter name first",
         "<e xmlns:p=\"urn:p\" xmlns:q=\"urn:p2\" zz=\"1\" z=\"2\" q:a=\"3\" p:bb=\"4\" p:b=\"5\"/>",
         "<e xmlns:ns1=\"urn:p\" xmlns:ns2=\"urn:p2\" ns1:b=\"5\" ns1:bb=\"4\" ns2:a=\"3\" z=\"2\" zz=\"1\"></e>"},
        {"attribute namespace equal to the element's reuses its prefix",
         "<p:e xmlns:p=\"urn:p\" p:k=\"v\"><p:f p:k=\"w\"/></p:e>",
         "<ns1:e xmlns:ns1=\"urn:p\" ns1:k=\"v\"><ns1:f ns1:k=\"w\"></ns1:f></ns1:e>"},
        {"attribute values are escaped once",
         "<e a=\"1&amp;2&lt;3&gt;&quot;&apos;&#38;\" b='\"'/>",
         "<e a=\"1&amp;2&lt;3&gt;&quot;'&amp;\" b=\"&quot;\"></e>"},
    };
    for (const auto& c : cases) EXPECT_EQ(smev(c.input), c.expected) << c.what;
}

TEST(XmlSmev, TextAndStructure) {
    const std::vector<Case> cases = {
        {"text before a child is lost", "<a>before<b>in</b>after</a>", "<a><b>in</b>after</a>"},
        {"whitespace-only content", "<a>  \n\t </a>", "<a></a>"},
        {"empty element", "<a/>", "<a></a>"},
        {"text keeps its inner and outer blanks", "<a>  x  y </a>", "<a>  x  y </a>"},
        {"comments, instructions and the trailing line break vanish",
         "<!--c--><?p d?><a><!--in--><?q e?>t</a><!--after-->\n", "<a>t</a>"},
        {"a CDATA section is written where it occurs, ahead of the text",
         "<a>text<![CDATA[cd]]></a>", "<a><![CDATA[cd]]>text</a>"},
        {"CDATA around a child and before the text",
         "<a>x<![CDATA[c1]]><b/>y<![CDATA[c2]]>z</a>", "<a><![CDATA[c1]]><b></b><![CDATA[c2]]>yz</a>"},
        {"whitespace-only CDATA becomes empty", "<a><![CDATA[  \n ]]></a>", "<a><![CDATA[]]></a>"},
        {"CDATA content is kept untrimmed", "<a><![CDATA[ <x> ]]></a>", "<a><![CDATA[ <x> ]]></a>"},
        {"CDATA starting with the marker loses its opening delimiter",
         "<a><![CDATA[removeX]]></a>", "<a>X]]></a>"},
        {"CDATA ending with the marker loses its closing delimiter",
         "<a><![CDATA[Xremove]]></a>", "<a><![CDATA[X</a>"},
        {"a deletion that brings a marker together is deleted as well",
         "<a><![CDATA[<![CDATA[removeremovex]]></a>", "<a>x]]></a>"},
        {"many texts and sections: every marker goes, nothing else",
         "<a><b>1</b><![CDATA[c]]><b>remove</b><b><![CDATA[d]]>e</b></a>",
         "<a><b>1</b><![CDATA[c]]><b>remove</b><b><![CDATA[d]]>e</b></a>"},
        {"character above U+FFFF", "<a>&#x1F600;ж</a>", "<a>\xF0\x9F\x98\x80ж</a>"},
    };
    for (const auto& c : cases) EXPECT_EQ(smev(c.input), c.expected) << c.what;
}

TEST(XmlSmev, TextEscaping) {
    const std::string a512(512, 'a');
    const std::string cyrillic600 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "ж";  // 600 bytes: pieces cut inside characters
        return s;
    }();
    const std::vector<Case> cases = {
        {"short text with an inner greater-than sign", "<a>x&gt;y</a>", "<a>x>y</a>"},
        {"greater-than after a right square bracket", "<a>]&gt;</a>", "<a>]&gt;</a>"},
        {"]]> in text never closes the section", "<a>x]]&gt;y</a>", "<a>x]]&gt;y</a>"},
        {"greater-than first in the text", "<a>&gt;x</a>", "<a>&gt;x</a>"},
        {"quotes stay", "<a>&apos;&quot;</a>", "<a>'\"</a>"},
        {"less-than and ampersand always escaped", "<a>&lt;&amp;</a>", "<a>&lt;&amp;</a>"},
        {"short text: < then > leaves > alone", "<a>ab&lt;&gt;</a>", "<a>ab&lt;></a>"},
        {"long text: < then > at output position 5 or later",
         "<a>abcdefgh&lt;&gt;xyz</a>", "<a>abcdefgh&lt;&gt;xyz</a>"},
        {"long text: & then >", "<a>abcdefgh&amp;&gt;xyz</a>", "<a>abcdefgh&amp;&gt;xyz</a>"},
        {"long text: > after an escaped > is escaped too",
         "<a>abcdefgh]&gt;&gt;xyz</a>", "<a>abcdefgh]&gt;&gt;xyz</a>"},
        {"long text whose piece begins with < then >: > at position 4 stays",
         "<a>&lt;&gt;abcdefghijk</a>", "<a>&lt;>abcdefghijk</a>"},
        {"first byte of the second 512-byte piece",
         "<a>" + a512 + "&gt;" + std::string(511, 'a') + "</a>",
         "<a>" + a512 + "&gt;" + std::string(511, 'a') + "</a>"},
        {"last byte of the first piece stays",
         "<a>" + std::string(511, 'a') + "&gt;" + a512 + "</a>",
         "<a>" + std::string(511, 'a') + ">" + a512 + "</a>"},
        {"multi-byte text across piece boundaries", "<a>" + cyrillic600 + "</a>",
         "<a>" + cyrillic600 + "</a>"},
    };
    for (const auto& c : cases) EXPECT_EQ(smev(c.input), c.expected) << c.what;
}

TEST(XmlSmev, RefusedInput) {
    const std::vector<std::u16string> inputs = {
        u"",
        u"<?xml version=\"1.0\"?><a/>",
        u"<a><b></a>",
        u"<a/><b/>",
        u"text",
        u"<p:a/>",
        u"<a>\xDC00</a>",
        u"<a>\xD800</a>",
    };
    // A lone surrogate at the very end passes, as it always did.
    EXPECT_EQ(ApplySmevTransform(u"<a>x</a>\xD800"), smev_reference::ReferenceSmevTransform(u"<a>x</a>\xD800"));
    for (const auto& in : inputs) {
        EXPECT_THROW(smev_reference::ReferenceSmevTransform(in), XMLDocException) << Utf16ToUtf8(in);
        try {
            ApplySmevTransform(in);
            ADD_FAILURE() << "accepted: " << Utf16ToUtf8(in);
        } catch (const XMLDocException& e) {
            EXPECT_EQ(e.code(), 5) << Utf16ToUtf8(in);
        }
    }
}

TEST(XmlSmev, EscapeRulesDirectly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {">", "&gt;"},
        {"a>b", "a>b"},
        {"123456789012", "123456789012"},
        {"ab<>cdefghijk", "ab&lt;&gt;cdefghijk"},  // 13 bytes: long rule, > at position 6
        {"ab<>", "ab&lt;>"},                       // short rule
        {"a<>bcdefghijk", "a&lt;&gt;bcdefghijk"},  // > at position 5
        {"<>bcdefghijkl", "&lt;>bcdefghijkl"},     // > at position 4
        {"&>bcdefghijkl", "&amp;>bcdefghijkl"},    // > at position 5 after "&amp;": needs 6
        {"a&>cdefghijkl", "a&amp;&gt;cdefghijkl"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapeSmevText(in), out) << in;
}

namespace {

// The transform's text, or the code it failed with.
std::string outcome(std::u16string (*transform)(const std::u16string&), const std::string& utf8) {
    try {
        return "text: " + Utf16ToUtf8(transform(Utf8ToUtf16(utf8)));
    } catch (const XMLDocException& e) {
        return "code " + std::to_string(e.code());
    }
}

void expectSameAsTheDocumentWriter(const std::string& doc) {
    EXPECT_EQ(outcome(&ApplySmevTransform, doc), outcome(&smev_reference::ReferenceSmevTransform, doc)) << doc;
}

}  // namespace

// The text is written directly, no longer through a document that libxml2's
// writer builds and its serialiser writes; the bytes are the same.
TEST(XmlSmev, SameTextAsTheDocumentWriter) {
    const std::vector<std::string> cases = {
        // Attributes of the XML namespace: the built document refused the
        // declaration of a generated prefix for it and kept the name.
        "<r xml:lang=\"ru\"><a xml:space=\"preserve\" xmlns:p=\"urn:p\" p:k=\"1\"><b xml:lang=\"en\"/></a></r>",
        // Characters the serialiser escapes in values, and a return in text.
        "<r a=\"&#13;&#10;&#9;&lt;&gt;&amp;&quot;'\" b=\"Знач ение\">x&#13;y&#13;&#10;z</r>",
        // URIs: an apostrophe; quotes and ampersands are refused as URIs.
        "<r><b xmlns=\"urn:'\"/></r>",
        "<r xmlns:a='urn:\"q' a:x=\"1\"><b xmlns=\"urn:&quot;'\"/><c xmlns=\"urn:a&amp;b&lt;c\"/></r>",
        // Sections in a row become one, split where the joined text holds ]]>.
        "<r><a><![CDATA[x]]]]><![CDATA[>y]]></a><b><![CDATA[]]><![CDATA[ ]]><![CDATA[z]]>t</b></r>",
        "<r><a><![CDATA[removeX]]>text<![CDATA[Yremove]]></a><b><![CDATA[a]]><c/><![CDATA[b]]>remove</b></r>",
        "<r>  <a> <![CDATA[ ]]> </a>\n<b>x<!--c-->y<?p i?>z</b></r>",
        "<p:r xmlns:p=\"urn:p\" xmlns=\"urn:d\"><a p:x=\"1\" y=\"2\"><p:b/></a><a/></p:r>",
        "<a>" + std::string(3000, 'x') + "&gt;]]&gt;" + std::string(700, 'y') + "</a>",
        "<r><a/><b/></r><!--after-->",
        "<r><a></r>",
        "<p:r/>",
    };
    for (const auto& doc : cases) expectSameAsTheDocumentWriter(doc);
    for (const auto& file : xmltest::xmlFilesIn(XML_TEST_DATA_DIR "/c14n")) {
        SCOPED_TRACE(file);
        expectSameAsTheDocumentWriter(xmltest::readFile(file));
    }
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        expectSameAsTheDocumentWriter(xmltest::generatedDocument(seed, 200));
    }
}

// The document libxml2's writer built refused a text node past ten million
// bytes, so a document with such an element failed as if malformed.
TEST(XmlSmev, TextPastTenMillionBytes) {
    const std::u16string text((10u << 20) + 16, u'x');
    EXPECT_EQ(ApplySmevTransform(u"<a>" + text + u"</a>"), u"<a>" + text + u"</a>");
}
