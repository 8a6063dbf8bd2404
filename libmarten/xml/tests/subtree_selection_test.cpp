// Selections of whole subtrees written while the text is parsed, against
// libxml2's own evaluation of the same expression and its node-set
// canonical form: on the corpus, for every element by each kind of test, and
// on generated documents; and the expressions that are not such selections,
// which stay with the tree.
#include <gtest/gtest.h>

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <map>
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
            // By expanded name: the prefix as the document's elements bind
            // it; without one, an element in no namespace.
            for (const std::string& step : {qname, local}) {
                out.insert(std::string(kUnion) + "[ancestor-or-self::" + step + "]");
                out.insert(std::string(kUnion) + "[not(ancestor-or-self::" + step + ")]");
                out.insert("//" + step + "//. | //" + step + "//@* | //" + step + "//namespace::*");
                out.insert("//" + step + "//namespace::* | //" + step + "//. | //" + step + "//@*");
            }
            for (xmlAttrPtr a = n->properties; a; a = a->next) {
                xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
                std::string value = v ? reinterpret_cast<const char*>(v) : "";
                xmlFree(v);
                std::string name = reinterpret_cast<const char*>(a->name);
                out.insert(sel("@*[local-name()=" + xpathLiteral(name) + "]=" + xpathLiteral(value)));
                if (!a->ns) out.insert(sel("@" + name + "=" + xpathLiteral(value)));
                // "xml" is no prefix an element binds: left to the tree.
                if (a->ns && a->ns->prefix && !xmlStrEqual(a->ns->prefix, BAD_CAST "xml")) {
                    const std::string prefixed =
                        "@" + std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":" + name + "=" + xpathLiteral(value);
                    out.insert(sel(prefixed));
                    out.insert(std::string(kUnion) + "[not(ancestor-or-self::*[" + prefixed + "])]");
                    out.insert("//*[" + prefixed + "]//. | //*[" + prefixed + "]//@* | //*[" + prefixed + "]//namespace::*");
                    out.insert(std::string(kUnion) + "[ancestor-or-self::" + qname + "[" + prefixed + "]]");
                }
            }
            // Two conditions: inside this element and inside the root; inside
            // the root and outside this element.
            out.insert(sel("local-name()=" + xpathLiteral(local)) + "[ancestor-or-self::*[local-name()=" +
                       xpathLiteral(reinterpret_cast<const char*>(root->name)) + "]]");
            out.insert(std::string(kUnion) + "[ancestor-or-self::*[local-name()=" +
                       xpathLiteral(reinterpret_cast<const char*>(root->name)) + "]][not(ancestor-or-self::*[name()=" +
                       xpathLiteral(qname) + "])]");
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

// Whether every element of the document that uses a prefix the expression
// names binds it to one namespace: else the stream leaves the document to
// the tree, which reads the prefix as its last binding.
bool prefixesBoundOnce(xmlNodePtr root, const std::string& expr) {
    std::map<std::string, std::set<std::string>> bindings;
    std::vector<xmlNodePtr> stack{root};
    while (!stack.empty()) {
        xmlNodePtr n = stack.back();
        stack.pop_back();
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (n->children) stack.push_back(n->children);
            if (n->ns && n->ns->prefix)
                bindings[reinterpret_cast<const char*>(n->ns->prefix)].insert(reinterpret_cast<const char*>(n->ns->href));
        }
    }
    for (const auto& [prefix, hrefs] : bindings)
        if (hrefs.size() > 1 && (expr.find("::" + prefix + ":") != std::string::npos ||
                                 expr.find("@" + prefix + ":") != std::string::npos ||
                                 expr.find("//" + prefix + ":") != std::string::npos))
            return false;
    return true;
}

// Every expression: read as a subtree selection (of elements alone when it
// starts "//*"), written by the stream when it vouches for the text, and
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
        EXPECT_EQ(selection.elementsOnly, expr[0] == '/' && expr.find("namespace::") == std::string::npos);
        marten_xml::TextBuffer out;
        bool streamed = marten_xml::StreamCanonicalizeSubtrees(wide, selection, out);
        // A prefixed test of an element before any element uses its prefix
        // may leave the document to the tree too.
        bool prefixed = false;
        for (const auto& condition : selection.conditions)
            for (const auto& test : condition.tests) prefixed = prefixed || !test.prefix.empty();
        if (!streamable || !prefixesBoundOnce(xmlDocGetRootElement(h.doc()), expr)) {
            EXPECT_FALSE(streamed);
        } else if (!prefixed) {
            EXPECT_TRUE(streamed);
        }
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

TEST(XmlSubtreeSelection, SignatureSelectionsByPrefixAreStreamed) {
    // The selections signatures make of an envelope: by a prefixed name,
    // outside the signature, by a prefixed id, and as a union of a subtree's
    // nodes. Written by the stream with libxml2's bytes; instructions around
    // a document element left out are placed as libxml2 places them.
    const std::string doc =
        "<?pi before?><soap:Envelope xmlns:soap=\"urn:soap\" xmlns:wsu=\"urn:wsu\"><soap:Header>"
        "<wsu:Timestamp wsu:Id=\"ts\">t</wsu:Timestamp><ds:Signature xmlns:ds=\"urn:ds\"><ds:SignedInfo a=\"1\">"
        "<ds:Reference URI=\"#b\"/></ds:SignedInfo><ds:SignatureValue>v</ds:SignatureValue></ds:Signature>"
        "</soap:Header><soap:Body wsu:Id=\"b\"><m:x xmlns:m=\"urn:m\" wsu:Id=\"i\">y<!--c--></m:x></soap:Body>"
        "</soap:Envelope><?pi after?>";
    const std::string union_ = kUnion;
    const std::string expressions[] = {
        union_ + "[not(ancestor-or-self::ds:Signature)]",
        union_ + "[ancestor-or-self::soap:Body]",
        union_ + "[ancestor-or-self::ds:SignedInfo]",
        union_ + "[ancestor-or-self::*[@wsu:Id='b']]",
        union_ + "[ancestor-or-self::soap:Body][not(ancestor-or-self::*[@wsu:Id='i'])]",
        union_ + "[not(ancestor-or-self::soap:Envelope)]",
        union_ + "[not(ancestor-or-self::*[local-name()='Envelope'])][not(self::comment())]",
        "//soap:Body//. | //soap:Body//@* | //soap:Body//namespace::*",
        "//*[@wsu:Id='b']//namespace::* | //*[@wsu:Id='b']//@* | //*[@wsu:Id='b']//.",
        "//*[not(ancestor-or-self::ds:Signature)]",
    };
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(kDecl + Utf8ToUtf16(doc)));
    for (const auto& expr : expressions) {
        SCOPED_TRACE(expr);
        const std::string reference = libxmlForm(h.doc(), expr);
        marten_xml::SubtreeSelection selection;
        ASSERT_TRUE(ReadSubtreeSelection(expr, selection));
        marten_xml::TextBuffer out;
        ASSERT_TRUE(marten_xml::StreamCanonicalizeSubtrees(Utf8ToUtf16(doc), selection, out));
        EXPECT_EQ(std::string(out.view()), reference);
    }
    marten_xml::SubtreeSelection selection;
    ASSERT_TRUE(ReadSubtreeSelection(union_ + "[not(ancestor-or-self::soap:Envelope)]", selection));
    marten_xml::TextBuffer out;
    ASSERT_TRUE(marten_xml::StreamCanonicalizeSubtrees(Utf8ToUtf16(doc), selection, out));
    EXPECT_EQ(std::string(out.view()), "<?pi before?>\n<?pi after?>\n");
}

TEST(XmlSubtreeSelection, PrefixesTheStreamCannotVouchForGoToTheTree) {
    // The tree reads a prefix as the namespace its last element binds it to:
    // a prefix bound two ways, an element of the tested name met before any
    // element uses the prefix, and a prefix only attributes use (no
    // namespace to the evaluator) are left to it, which still answers.
    const struct {
        const char* doc;
        const char* expr;
    } cases[] = {
        {"<r xmlns:p=\"urn:1\"><p:a>1</p:a><s xmlns:p=\"urn:2\"><p:a>2</p:a></s></r>",
         "(//. | //@* | //namespace::*)[ancestor-or-self::p:a]"},
        {"<r xmlns:p=\"urn:1\"><p:a>1</p:a><s xmlns:p=\"urn:2\"><p:a>2</p:a></s></r>",
         "//p:a//. | //p:a//@* | //p:a//namespace::*"},
        {"<r xmlns:p=\"urn:1\" xmlns:q=\"urn:1\"><q:a>1</q:a><p:b>2</p:b></r>",
         "(//. | //@* | //namespace::*)[not(ancestor-or-self::p:a)]"},
        {"<r xmlns:p=\"urn:1\" xmlns:q=\"urn:1\"><a q:Id=\"x\">1</a><p:b p:Id=\"y\">2</p:b></r>",
         "(//. | //@* | //namespace::*)[ancestor-or-self::*[@p:Id='x']]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        XMLDocHolder h;
        ASSERT_TRUE(h.parseUtf16(kDecl + Utf8ToUtf16(c.doc)));
        marten_xml::SubtreeSelection selection;
        ASSERT_TRUE(ReadSubtreeSelection(c.expr, selection));
        marten_xml::TextBuffer out;
        EXPECT_FALSE(marten_xml::StreamCanonicalizeSubtrees(Utf8ToUtf16(c.doc), selection, out));
        const std::string reference = libxmlForm(h.doc(), c.expr);
        EXPECT_FALSE(reference.empty());
        EXPECT_EQ(Utf16ToUtf8(CanonicalizeElement(Utf8ToUtf16(c.doc), Utf8ToUtf16(c.expr))), reference);
    }
    // A prefix no element binds.
    const std::u16string doc = u"<r xmlns:w=\"urn:w\"><a w:Id=\"x\"/></r>";
    marten_xml::SubtreeSelection selection;
    ASSERT_TRUE(ReadSubtreeSelection("(//. | //@* | //namespace::*)[ancestor-or-self::*[@w:Id='x']]", selection));
    marten_xml::TextBuffer out;
    EXPECT_FALSE(marten_xml::StreamCanonicalizeSubtrees(doc, selection, out));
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
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='a' or local-name()='b']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()=name()]]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[position()=1]]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='a']][1]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()!='a']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[@Id]]",
        "(//. | //@* | //namespace::*)[not(ancestor::*[local-name()='a'])]",
        "(//. | //@* | //namespace::*)[not(ancestor-or-self::a) or true()]",
        "(//. | //@* | //namespace::*)[not(ancestor-or-self::a]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::p:*]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::node()]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[@xml:lang='ru']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::xml:a]",
        "//a//. | //a//@*",
        "//a//. | //a//@* | //a//namespace::* | //a//text()",
        "//a//. | //b//@* | //a//namespace::*",
        "//a//. | //a//. | //a//@*",
        "//a//. | //a//@* | //a/namespace::*",
        "//a/. | //a//@* | //a//namespace::*",
        "//a//. | //a//@* | //a//namespace::*[1]",
        "//a[1]//. | //a[1]//@* | //a[1]//namespace::*",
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
    // The stream puts every element to every test: past 32 tests the
    // evaluator, with its own bounds, decides.
    std::string many = "(//. | //@* | //namespace::*)";
    for (int k = 0; k < 33; ++k) many += "[not(ancestor-or-self::a" + std::to_string(k) + ")]";
    marten_xml::SubtreeSelection selection;
    EXPECT_FALSE(ReadSubtreeSelection(many, selection));
    many.resize(many.rfind('['));
    EXPECT_TRUE(ReadSubtreeSelection(many, selection));
    // They are still canonicalized, by the tree; an attribute's ancestors
    // begin with its element.
    const std::u16string doc = u"<r><a Id=\"x\"><b/></a><c/></r>";
    EXPECT_EQ(CanonicalizeElement(doc, u"(//. | //@* | //namespace::*)[ancestor::*[local-name()='a']]"),
              u" Id=\"x\"<b></b>");
    EXPECT_EQ(CanonicalizeElement(doc, u"(//. | //@* | //namespace::*)[not(ancestor-or-self::*[local-name()='a'])]"),
              u"<r><c></c></r>");
}
