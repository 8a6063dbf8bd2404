// The XML side of the signature builders: which element gets signed, and its
// canonical form against the by-name canonicalization over the same corpus.
#include <gtest/gtest.h>


#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "canonicalize.h"
#include "signature_builder.h"
#include "test_util.h"
#include "utf16.h"
#include "xml_exception.h"

using addon_exception::TollundException;
using marten_xml::Utf8ToUtf16;
using marten_xmlsig::CanonicalSubtree;
using marten_xmlsig::FindElementToSign;

namespace {

const std::u16string kDecl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

void parse(XMLDocHolder& h, const std::string& utf8) {
    ASSERT_TRUE(h.parseUtf16(kDecl + Utf8ToUtf16(utf8))) << utf8;
}

void countNames(xmlNodePtr n, std::map<std::string, int>& names, std::vector<xmlNodePtr>& all) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        ++names[reinterpret_cast<const char*>(n->name)];
        all.push_back(n);
        countNames(n->children, names, all);
    }
}

std::vector<std::string> corpus() { return xmltest::xmlFilesIn(XML_TEST_DATA_DIR "/c14n"); }

}  // namespace

// Where a local name occurs once, the one element's form is what the by-name
// form gives: namespaces from ancestors, attributes, CDATA and text alike.
TEST(SignatureBuilderXml, SubtreeFormEqualsByNameFormOnTheCorpus) {
    std::vector<std::string> files = corpus();
    ASSERT_FALSE(files.empty());
    files.push_back("");  // a generated document with the cases the corpus may lack
    int compared = 0;
    for (const std::string& file : files) {
        std::string text = file.empty()
            ? "<p:r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" xml:lang=\"ru\"><![CDATA[<x>]]><!-- c -->"
              "<q:a q:at=\"1\" b=\"&lt;&quot;\"><p:b>\xF0\x9F\x98\x80 &amp; <![CDATA[y]]></p:b><!-- in -->"
              "<c xmlns=\"urn:d\"><d/></c></q:a></p:r>"
            : xmltest::readFile(file);
        if (text.compare(0, 5, "<?xml") == 0) text = text.substr(text.find("?>") + 2);
        XMLDocHolder h;
        parse(h, text);
        std::map<std::string, int> names;
        std::vector<xmlNodePtr> all;
        countNames(h.doc()->children, names, all);
        for (xmlNodePtr n : all) {
            const char* name = reinterpret_cast<const char*>(n->name);
            if (names[name] != 1) continue;
            SCOPED_TRACE(file + " " + name);
            EXPECT_EQ(CanonicalSubtree(h.doc(), n), CanonicalizeElementByName(h, name));
            ++compared;
        }
    }
    EXPECT_GT(compared, 10);
}

TEST(SignatureBuilderXml, ElementToSign) {
    struct Case {
        const char* document;
        const char16_t* name;
        const char* id;  // nullptr: TollundException `code`
        int code;
    };
    const Case cases[] = {
        {"<r><![CDATA[<Doc Id=\"no\"/>]]>text<!--Doc--><Doc Id=\"yes\"/></r>", u"Doc", "yes", 0},
        // Document order: the deeper first occurrence wins over a later shallow one.
        {"<r><a><b><Doc Id=\"deep\"/></b></a><Doc Id=\"shallow\"/></r>", u"Doc", "deep", 0},
        {"<r xmlns:w=\"urn:w\"><w:Doc w:Id=\"prefixed\"/></r>", u"Doc", "prefixed", 0},
        {"<Doc Id=\"root\"><Doc Id=\"inner\"/></Doc>", u"Doc", "root", 0},
        // Nodes named like the element but not elements are passed over.
        {"<r>x<text Id=\"t\"/></r>", u"text", "t", 0},
        {"<r><Doc/><Doc Id=\"second\"/></r>", u"Doc", nullptr, 2},  // the first has no Id
        {"<r><Doc Id=\"\"/></r>", u"Doc", nullptr, 2},
        {"<r><Doc Id=\"a\"/></r>", u"doc", nullptr, 2},
        {"<r><Doc Id=\"a\"/></r>", u"", nullptr, 2},
        // Names are Unicode: compared whole, never cut to bytes (U+0162 is not "b").
        {"<r><\xD0\x94\xD0\xBE\xD0\xBA Id=\"cyr\"/></r>", u"\u0414\u043E\u043A", "cyr", 0},
        {"<r><b Id=\"x\"/></r>", u"\u0162", nullptr, 2},

        // An element injected before the one meant, with the same local name in
        // another namespace: a bare name takes it, a qualified one does not.
        {"<r xmlns:s=\"urn:soap\" xmlns:e=\"urn:evil\"><e:Body Id=\"e1\"/><s:Body Id=\"b\"/></r>",
         u"s:Body", "b", 0},
        {"<r xmlns:s=\"urn:soap\" xmlns:e=\"urn:evil\"><e:Body Id=\"e1\"/><s:Body Id=\"b\"/></r>",
         u"e:Body", "e1", 0},
        {"<r xmlns:s=\"urn:soap\" xmlns:e=\"urn:evil\"><e:Body Id=\"e1\"/><s:Body Id=\"b\"/></r>",
         u"Body", "e1", 0},
        // Rebinding the prefix on the injected element does not make it the one meant.
        {"<r xmlns:s=\"urn:soap\"><s:Body xmlns:s=\"urn:evil\" Id=\"e1\"/><s:Body Id=\"b\"/></r>",
         u"s:Body", "b", 0},
        // The namespace decides, not the prefix written on the element.
        {"<r xmlns:s=\"urn:soap\" xmlns:t=\"urn:soap\"><t:Body Id=\"t\"/></r>", u"s:Body", "t", 0},
        // A prefix the document element does not bind: the binding in scope.
        {"<r><s:Body xmlns:s=\"urn:soap\" Id=\"b\"/></r>", u"s:Body", "b", 0},
        {"<r xmlns=\"urn:soap\"><Body Id=\"b\"/></r>", u"s:Body", nullptr, 2},
        {"<r xmlns:s=\"urn:soap\"><Body Id=\"b\"/></r>", u"s:Body", nullptr, 2},
        {"<r xmlns:s=\"urn:soap\"><s:Body Id=\"b\"/></r>", u":Body", nullptr, 2},
        {"<r xmlns:s=\"urn:soap\"><s:Body Id=\"b\"/></r>", u"s:", nullptr, 2},

        // The Id the Reference names must name one element only, whatever the
        // attribute is called by a verifier that resolves it.
        {"<r><Doc Id=\"b\"/><x Id=\"b\"/></r>", u"Doc", nullptr, 3},
        {"<r><x Id=\"b\"/><Doc Id=\"b\"/></r>", u"Doc", nullptr, 3},
        {"<r><Doc Id=\"b\"/><x ID=\"b\"/></r>", u"Doc", nullptr, 3},
        {"<r><Doc Id=\"b\"/><x id=\"b\"/></r>", u"Doc", nullptr, 3},
        {"<r xmlns:wsu=\"urn:wsu\"><Doc Id=\"b\"/><x wsu:Id=\"b\"/></r>", u"Doc", nullptr, 3},
        {"<r><Doc Id=\"b\"/><x xml:id=\"b\"/></r>", u"Doc", nullptr, 3},
        {"<r><Doc Id=\"b\"><x Id=\"b\"/></Doc></r>", u"Doc", nullptr, 3},
        {"<r><Doc Id=\"b\"/><x Id=\"bb\"/><y Name=\"b\"/><z Id=\"B\"/></r>", u"Doc", "b", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        XMLDocHolder h;
        parse(h, c.document);
        std::string id;
        if (!c.id) {
            try {
                FindElementToSign(h, c.name, id);
                ADD_FAILURE() << "no error";
            } catch (const TollundException& e) {
                EXPECT_EQ(e.code(), c.code);
            }
            continue;
        }
        xmlNodePtr node = FindElementToSign(h, c.name, id);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(getIdAttribute(node), c.id);
    }
    // Signing the whole document needs the element, not its Id or its uniqueness.
    XMLDocHolder h;
    parse(h, "<r><Doc/><x Id=\"b\"/><y Id=\"b\"/></r>");
    std::string id = "old";
    EXPECT_STREQ(reinterpret_cast<const char*>(FindElementToSign(h, u"Doc", id, false)->name), "Doc");
    EXPECT_EQ(id, "");
}

// The signed form of an element nested in another of the same name is its
// own subtree only, never the outer one's.
TEST(SignatureBuilderXml, SubtreeFormIsOneElement) {
    XMLDocHolder h;
    parse(h, "<r xmlns:u=\"urn:u\"><Doc Id=\"1\"><u:v>1</u:v></Doc><Doc Id=\"2\"><v/></Doc></r>");
    std::string id;
    xmlNodePtr first = FindElementToSign(h, u"Doc", id);
    EXPECT_EQ(CanonicalSubtree(h.doc(), first), "<Doc Id=\"1\"><u:v xmlns:u=\"urn:u\">1</u:v></Doc>");
    EXPECT_EQ(CanonicalSubtree(h.doc(), first->next), "<Doc Id=\"2\"><v></v></Doc>");
    EXPECT_THROW(CanonicalSubtree(h.doc(), nullptr), addon_exception::XMLDocException);
}
