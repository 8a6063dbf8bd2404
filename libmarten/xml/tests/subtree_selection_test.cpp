// Selections of whole subtrees written while the text is parsed, against
// libxml2's own evaluation of the same expression and its node-set
// canonical form: on the corpus, for every element by each kind of test, and
// on generated documents; and the expressions that are not such selections,
// which stay with the tree.
#include <gtest/gtest.h>

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <set>
#include <string>
#include <vector>

#include "c14n_stream.h"
#include "canonicalize.h"
#include "test_util.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xpath_selection.h"

using marten_xml::Utf16ToUtf8;
using marten_xml::Utf8ToUtf16;

namespace {

const std::u16string kDecl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
const char kUnion[] = "(//. | //@* | //namespace::*)";

std::string libxmlForm(xmlDocPtr doc, const std::string& expr) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmltest::registerElementPrefixes(ctx, doc->children);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
    std::string out = xmltest::nodeSetForm(doc, res ? res->nodesetval : nullptr, XML_C14N_EXCLUSIVE_1_0);
    xmlXPathFreeObject(res);
    xmlXPathFreeContext(ctx);
    return out;
}

std::string xpathLiteral(const std::string& s) { return s.find('\'') == std::string::npos ? "'" + s + "'" : "\"" + s + "\""; }

// Expressions that select the subtrees of the document's elements by each
// kind of test the stream reads.
std::vector<std::string> subtreeExpressions(xmlNodePtr root) {
    std::set<std::string> out;
    std::vector<xmlNodePtr> stack{root};
    while (!stack.empty()) {
        xmlNodePtr n = stack.back();
        stack.pop_back();
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (n->children) stack.push_back(n->children);
            std::string local = reinterpret_cast<const char*>(n->name);
            std::string uri = n->ns ? reinterpret_cast<const char*>(n->ns->href) : "";
            std::string qname = n->ns && n->ns->prefix ? reinterpret_cast<const char*>(n->ns->prefix) + (":" + local)
                                                       : local;
            auto sel = [&](const std::string& tests) {
                return std::string(kUnion) + "[ancestor-or-self::*[" + tests + "]]";
            };
            out.insert(sel("local-name()=" + xpathLiteral(local)));
            out.insert(sel(xpathLiteral(qname) + " = name()"));
            out.insert(sel("namespace-uri()=" + xpathLiteral(uri) + " and local-name()=" + xpathLiteral(local)));
            out.insert(std::string(kUnion) + "[not(self::comment())][ancestor-or-self::*[name()=" + xpathLiteral(qname) +
                       "]]");
            for (xmlAttrPtr a = n->properties; a; a = a->next) {
                xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
                std::string value = v ? reinterpret_cast<const char*>(v) : "";
                xmlFree(v);
                std::string name = reinterpret_cast<const char*>(a->name);
                out.insert(sel("@*[local-name()=" + xpathLiteral(name) + "]=" + xpathLiteral(value)));
                if (!a->ns) out.insert(sel("@" + name + "=" + xpathLiteral(value)));
            }
            // Two conditions: inside this element and inside the root.
            out.insert(sel("local-name()=" + xpathLiteral(local)) + "[ancestor-or-self::*[local-name()=" +
                       xpathLiteral(reinterpret_cast<const char*>(root->name)) + "]]");
        }
    }
    out.insert(kUnion);
    out.insert("(//namespace::* | //. | //@*)[not(self::comment())]");
    out.insert(std::string(kUnion) + "[ancestor-or-self::*[local-name()='nothing-has-this-name']]");
    // The same selections of elements alone.
    const std::string unionText = kUnion;
    std::set<std::string> elements{"//*[not(self::comment())]", "// * [ancestor-or-self::*[local-name()='x']]"};
    for (const auto& e : out)
        if (e.compare(0, unionText.size(), unionText) == 0) elements.insert("//*" + e.substr(unionText.size()));
    out.insert(elements.begin(), elements.end());
    return {out.begin(), out.end()};
}

// Every expression: read as a subtree selection (of elements alone when it
// starts "//"), written by the stream when it vouches for the text, and
// equal to libxml2's form through the method.
void expectSameForms(const std::string& text, bool streamable) {
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(kDecl + Utf8ToUtf16(text)));
    const std::u16string wide = Utf8ToUtf16(text);
    for (const auto& expr : subtreeExpressions(xmlDocGetRootElement(h.doc()))) {
        SCOPED_TRACE(expr);
        const std::string reference = libxmlForm(h.doc(), expr);
        marten_xml::SubtreeSelection selection;
        ASSERT_TRUE(ReadSubtreeSelection(expr, selection));
        EXPECT_EQ(selection.elementsOnly, expr[0] == '/');
        marten_xml::TextBuffer out;
        bool streamed = marten_xml::StreamCanonicalizeSubtrees(wide, selection, out);
        EXPECT_EQ(streamed, streamable);
        if (streamed) {
            EXPECT_EQ(std::string(out.view()), reference);
        }
        EXPECT_EQ(Utf16ToUtf8(CanonicalizeElement(wide, Utf8ToUtf16(expr))), reference);
    }
}

}  // namespace

TEST(XmlSubtreeSelection, CorpusMatchesLibxml2) {
    for (const auto& file : xmltest::xmlFilesIn(XML_TEST_DATA_DIR "/c14n")) {
        SCOPED_TRACE(file);
        const std::string text = xmltest::readFile(file);
        // A document type declaration is the tree's to read.
        expectSameForms(text, text.find("<!DOCTYPE") == std::string::npos);
    }
}

TEST(XmlSubtreeSelection, GeneratedDocumentsMatchLibxml2) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        expectSameForms(xmltest::generatedDocument(seed, 40), true);
    }
}

TEST(XmlSubtreeSelection, NamespacesAboveTheSubtreeAndValuesWithReferences) {
    // Declarations of elements outside the selection are rendered inside it
    // where used; an undeclared default; ampersands and a character reference
    // in the value a test compares; a nested match written once.
    const std::string doc =
        "<?pi before?><r xmlns=\"urn:d\" xmlns:a=\"urn:a\" xmlns:u=\"urn:unused\"><s xmlns=\"\">"
        "<t a:k=\"x&amp;y&#65;\" Id=\"1\"><t Id=\"2\"><a:in>v<!--c--></a:in></t></t><?pi in?></s>"
        "<t Id=\"3\" xmlns=\"urn:other\">text &lt; &amp;</t></r><?pi after?>";
    expectSameForms(doc, true);
    EXPECT_EQ(Utf16ToUtf8(CanonicalizeElement(Utf8ToUtf16(doc),
                                              u"(//. | //@* | //namespace::*)[ancestor-or-self::*[@*[local-name()='k']='x&yA']]")),
              "<t xmlns:a=\"urn:a\" Id=\"1\" a:k=\"x&amp;yA\"><t Id=\"2\"><a:in>v</a:in></t></t>");
}

TEST(XmlSubtreeSelection, ElementsAloneHaveNeitherDeclarationsNorAttributes) {
    // No namespace node is selected, so neither a used prefix nor an
    // undeclared default is declared; text, instructions and attributes
    // are left out, also inside a subtree that a condition picks.
    const std::string doc =
        "<?pi before?><r xmlns=\"urn:d\" xmlns:a=\"urn:a\"><s xmlns=\"\" a:k=\"v\">t<?pi in?>"
        "<a:t Id=\"1\">x&amp;y<e/></a:t></s><t xmlns=\"urn:o\"> </t></r>";
    expectSameForms(doc, true);
    const struct {
        const char16_t* expr;
        const char* form;
    } cases[] = {
        {u"//*", "<r><s><a:t><e></e></a:t></s><t></t></r>"},
        {u"//*[ancestor-or-self::*[@Id='1']]", "<a:t><e></e></a:t>"},
        {u"//*[ancestor-or-self::*[namespace-uri()='']]", "<s><a:t><e></e></a:t></s>"},
    };
    for (const auto& c : cases) {
        marten_xml::SubtreeSelection selection;
        ASSERT_TRUE(ReadSubtreeSelection(Utf16ToUtf8(c.expr), selection));
        marten_xml::TextBuffer out;
        ASSERT_TRUE(marten_xml::StreamCanonicalizeSubtrees(Utf8ToUtf16(doc), selection, out));
        EXPECT_EQ(std::string(out.view()), c.form);
    }
}

TEST(XmlSubtreeSelection, OtherExpressionsAreNotRead) {
    const char* const others[] = {
        "(//. | //@*)[ancestor-or-self::*[local-name()='a']]",
        "(//. | //@* | //namespace::* | //text())",
        "(//. | //@* | //@*)",
        "(//. | //@* | //namespace::*)[ancestor::*[local-name()='a']]",
        "(//. | //@* | //namespace::*)[not(ancestor-or-self::*[local-name()='a'])]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='a' or local-name()='b']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[@p:Id='x']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()=name()]]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[position()=1]]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='a']][1]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::p:a]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()!='a']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[@Id]]",
        "//*[1]",
        "//*[ancestor::*[local-name()='a']]",
        "(//*)",
        "/*",
        "//*/*",
        "//*|//@*",
        "//p:*",
        "//node()",
        "/descendant::*",
        "(//. | //@* | //namespace::*",
    };
    for (const char* expr : others) {
        marten_xml::SubtreeSelection selection;
        EXPECT_FALSE(ReadSubtreeSelection(expr, selection)) << expr;
        EXPECT_TRUE(selection.conditions.empty()) << expr;
        EXPECT_FALSE(selection.elementsOnly) << expr;
    }
    // They are still canonicalized, by the tree; an attribute's ancestors
    // begin with its element.
    const std::u16string doc = u"<r><a Id=\"x\"><b/></a><c/></r>";
    EXPECT_EQ(CanonicalizeElement(doc, u"(//. | //@* | //namespace::*)[ancestor::*[local-name()='a']]"),
              u" Id=\"x\"<b></b>");
    EXPECT_EQ(CanonicalizeElement(doc, u"(//. | //@* | //namespace::*)[not(ancestor-or-self::*[local-name()='a'])]"),
              u"<r><c></c></r>");
}
