// Canonical forms: against xmllint on a corpus, against the plain node-set
// form of libxml2's canonicalizer, and the W3C recommendations' examples.
#include <gtest/gtest.h>

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>


#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "canonicalize.h"
#include "smev_transform.h"
#include "test_util.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"

using addon_exception::XMLDocException;
using marten_xml::Utf16ToUtf8;
using marten_xml::Utf8ToUtf16;

namespace {

const std::u16string kDecl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
// This is the same directory that corpus() lists. The named files in
// ArbitrarySelectionsMatchTheNodeSetForm are read relative to it.
const std::string kDataDir = XML_TEST_DATA_DIR "/c14n";

// Returns whatever xmlFilesIn finds in the directory. WholeDocumentsMatchXmllint requires at least
// seven files, so an empty listing cannot pass without checking anything.
std::vector<std::string> corpus() { return xmltest::xmlFilesIn(XML_TEST_DATA_DIR "/c14n"); }

// ASSERT_TRUE in a void helper returns only from the helper. The caller keeps running after a
// failed parse, but gtest has already recorded the fatal failure.
void parse(XMLDocHolder& h, const std::string& utf8) {
    ASSERT_TRUE(h.parseUtf16(kDecl + Utf8ToUtf16(utf8)));
}

// Canonical form of an XPath selection through libxml2's own node-set
// interface.
std::string nodeSetReference(xmlDocPtr doc, const std::string& expr, int mode) {
    // Registers the prefixes declared on the document's top-level elements, so that prefixed names
    // such as p:a or soap:Body in the expression resolve. A failed evaluation gives a null result,
    // and that is passed on as a null node set. The result object is freed before the context it
    // was evaluated in.
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmltest::registerElementPrefixes(ctx, doc->children);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
    std::string out = xmltest::nodeSetForm(doc, res ? res->nodesetval : nullptr, mode);
    xmlXPathFreeObject(res);
    xmlXPathFreeContext(ctx);
    return out;
}

// Selects every node, attribute and namespace node that is, or lies inside, an element with that
// local name, whatever its namespace. For example, "a" gives exactly the first expression in
// CanonicalizeElementSelections. The name is inserted as is, between single quotes.
std::string byNameExpression(const std::string& name) {
    return "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='" + name + "']]";
}

// Walks the sibling chain from n and recurses into each element's children. It collects the names
// stored on the nodes, which lack prefixes: "q:x" and "x" both give "x". The set removes
// duplicates, so each name is tested once per file.
std::set<std::string> elementNames(xmlNodePtr n) {
    std::set<std::string> names;
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        names.insert(reinterpret_cast<const char*>(n->name));
        auto sub = elementNames(n->children);
        names.insert(sub.begin(), sub.end());
    }
    return names;
}

// Runs f and returns the code of the XMLDocException it throws, or -1 if it returns normally.
// Exceptions of any other type pass through. The tests compare the result with 4 or 5.
int xmlDocCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const XMLDocException& e) {
        return e.code();
    }
    return -1;
}

}  // namespace

TEST(XmlC14n, WholeDocumentsMatchXmllint) {
    auto files = corpus();
    // Requiring a minimum count keeps a missing or truncated corpus directory from passing with no
    // comparisons.
    ASSERT_GE(files.size(), 7u);
    struct Mode {
        int mode;
        const char* option;
    } modes[] = {{0, "--c14n"}, {1, "--exc-c14n"}, {2, "--c14n11"}};
    for (const auto& file : files) {
        std::u16string text = Utf8ToUtf16(xmltest::readFile(file));
        for (const auto& m : modes) {
            SCOPED_TRACE(file + " " + m.option);
            int status = 0;
            // A nonzero exit status or empty output means xmllint produced no reference. The test
            // then stops, rather than comparing against nothing.
            std::string expected = xmltest::runProgram({"xmllint", m.option, file}, &status);
            ASSERT_EQ(status, 0);
            ASSERT_FALSE(expected.empty());
            // xmllint writes the forms with comments.
            EXPECT_EQ(Utf16ToUtf8(CanonicalizeDocument(text, m.mode, 1)), expected);
        }
    }
}

// For each distinct element name in each corpus file, libxml2's exclusive form of the by-name
// selection is the reference. Both the by-name entry point and the node-set entry point must give
// the same UTF-8 bytes. When a name occurs several times, the expression selects every occurrence,
// so the by-name output must hold them all in document order.
TEST(XmlC14n, ElementSubsetsMatchTheNodeSetForm) {
    for (const auto& file : corpus()) {
        XMLDocHolder h;
        parse(h, xmltest::readFile(file));
        for (const auto& name : elementNames(h.doc()->children)) {
            SCOPED_TRACE(file + " element " + name);
            std::string expr = byNameExpression(name);
            std::string reference = nodeSetReference(h.doc(), expr, XML_C14N_EXCLUSIVE_1_0);
            // An empty reference would mean the selection matched nothing, and two empty strings
            // would compare equal.
            ASSERT_FALSE(reference.empty());
            EXPECT_EQ(CanonicalizeElementByName(h, name.c_str()), reference);
            EXPECT_EQ(CanonicalizeNodeSet(h, expr), reference);
        }
    }
}

// Each hand-written expression is checked twice. CanonicalizeNodeSet works on the already parsed
// holder. CanonicalizeElement parses the raw UTF-16 text itself, and its UTF-16 result is compared
// with the converted reference.
TEST(XmlC14n, ArbitrarySelectionsMatchTheNodeSetForm) {
    // Partial selections exercise every kind of node the canonicalizer asks
    // about: elements without their attributes, attributes or namespace
    // nodes alone, text only, and prefixed names.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"namespaces.xml", "//*"},
        {"namespaces.xml", "//namespace::* | //p:a | //q:same"},
        {"namespaces.xml", "//* | //@*"},
        {"namespaces.xml", "//q:same | //q:same//node() | //q:same//namespace::*"},
        {"namespaces.xml", "//*[local-name()='inner'] | //*[local-name()='inner']/namespace::*"},
        {"default_ns.xml", "//* | //namespace::*"},
        {"default_ns.xml", "(//. | //@* | //namespace::*)[ancestor-or-self::x:other]"},
        {"attributes.xml", "//@*"},
        {"attributes.xml", "//e | //e/@*[namespace-uri()!='']"},
        {"text.xml", "//text()"},
        {"text.xml", "//s | //s/@* | //s/text()"},
        {"envelope.xml", "//*[@*[local-name()='Id']='body']/descendant-or-self::node() | //*[@*[local-name()='Id']='body']//@*"},
        {"envelope.xml", "(//. | //@* | //namespace::*)[ancestor-or-self::soap:Body]"},
        {"cdata.xml", "//a/node() | //b"},
    };
    // Prefixes of attribute-only namespaces (wsu) are not usable in expressions.
    for (const auto& [file, expr] : cases) {
        SCOPED_TRACE(file + ": " + expr);
        XMLDocHolder h;
        // The file is read twice: once to fill the holder, and once more as text for
        // CanonicalizeElement, which does its own parsing.
        parse(h, xmltest::readFile(kDataDir + "/" + file));
        std::string reference = nodeSetReference(h.doc(), expr, XML_C14N_EXCLUSIVE_1_0);
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(CanonicalizeNodeSet(h, expr), reference);
        EXPECT_EQ(CanonicalizeElement(Utf8ToUtf16(xmltest::readFile(kDataDir + "/" + file)),
                                      Utf8ToUtf16(expr)),
                  Utf8ToUtf16(reference));
    }
}

// The generator makes 300 a:item elements, plus one nested a:item for each i divisible by 50 (0,
// 50, …, 250: six more). That gives 306 elements named "item". Every v declares b again, and a:z
// takes the values 0 to 6.
TEST(XmlC14n, GeneratedDocumentMatchesTheNodeSetForm) {
    // A few thousand nodes with nesting, namespaces and repeated names.
    std::string doc = "<r xmlns=\"urn:d\" xmlns:a=\"urn:a\">";
    for (int i = 0; i < 300; ++i) {
        doc += "<a:item n=\"" + std::to_string(i) + "\" a:z=\"" + std::to_string(i % 7) +
               "\"><v xmlns:b=\"urn:b\">" + std::to_string(i) + "<b:w/></v>";
        // The nested item sits inside its outer item. The by-name form of "item" must therefore
        // write it once, inside the outer one, and not again on its own.
        if (i % 50 == 0) doc += "<a:item nested=\"1\">in</a:item>";
        doc += "</a:item>";
    }
    doc += "<tail/></r>";
    XMLDocHolder h;
    parse(h, doc);
    // These are local names: "item" matches a:item and "w" matches b:w. "r" selects the whole
    // document element, default namespace included.
    for (const char* name : {"item", "v", "w", "tail", "r"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CanonicalizeElementByName(h, name),
                  nodeSetReference(h.doc(), byNameExpression(name), XML_C14N_EXCLUSIVE_1_0));
    }
}

// Examples of the Canonical XML 1.0 recommendation that need no DTD, as
// vectors (the input's own XML declaration left out: ours is prepended).
TEST(XmlC14n, RecommendationExamplesWholeDocument) {
    // Expected output for this input: whitespace outside the document element collapses to single
    // newlines, the DOCTYPE disappears, and runs of spaces after a PI target reduce to one (or to
    // none when the PI has no data). Comments outside and inside survive only when comments is 1.
    const std::u16string pisAndComments =
        u"\n<?xml-stylesheet   href=\"doc.xsl\"\n   type=\"text/xsl\"   ?>\n\n"
        u"<!DOCTYPE doc SYSTEM \"doc.dtd\">\n\n"
        u"<doc>Hello, world!<!-- Comment 1 --></doc>\n\n"
        u"<?pi-without-data     ?>\n\n<!-- Comment 2 -->\n\n<!-- Comment 3 -->\n";
    // Whitespace inside the document element is content and is kept exactly, so the expected
    // output is the input unchanged.
    const std::u16string whitespace =
        u"<doc>\n   <clean>   </clean>\n   <dirty>   A   B   </dirty>\n   <mixed>\n      A\n"
        u"      <clean>   </clean>\n      B\n      <dirty>   A   B   </dirty>\n      C\n"
        u"   </mixed>\n</doc>";
    struct Case {
        const char* what;
        std::u16string input;
        // The comments field is the third argument of CanonicalizeDocument: 0 drops comments, 1
        // keeps them.
        int comments;
        std::u16string expected;
    } cases[] = {
        {"PIs and comments, without comments", pisAndComments, 0,
         u"<?xml-stylesheet href=\"doc.xsl\"\n   type=\"text/xsl\"   ?>\n"
         u"<doc>Hello, world!</doc>\n<?pi-without-data?>"},
        {"PIs and comments, with comments", pisAndComments, 1,
         u"<?xml-stylesheet href=\"doc.xsl\"\n   type=\"text/xsl\"   ?>\n"
         u"<doc>Hello, world!<!-- Comment 1 --></doc>\n<?pi-without-data?>\n"
         u"<!-- Comment 2 -->\n<!-- Comment 3 -->"},
        {"whitespace in content", whitespace, 0, whitespace},
        {"character reference to UTF-8", u"<doc>&#169;</doc>", 0, u"<doc>\u00A9</doc>"},
        {"empty element and attribute quoting",
         u"<doc><e1   /><e2   ></e2><e3   name = \"elem3\"   id=\"elem3\"   /></doc>", 0,
         u"<doc><e1></e1><e2></e2><e3 id=\"elem3\" name=\"elem3\"></e3></doc>"},
    };
    // None of these examples use namespaces, so all three modes must give the same result.
    for (const auto& c : cases)
        for (int mode : {0, 1, 2})
            EXPECT_EQ(CanonicalizeDocument(c.input, mode, c.comments), c.expected)
                << c.what << ", mode " << mode;
}

// The Exclusive XML Canonicalization recommendation's motivating example:
// the same element in two different contexts has one exclusive form.
TEST(XmlC14n, ExclusiveRecommendationExample) {
    // The two documents wrap the same elem2 in ancestors with different namespace declarations,
    // xml:lang and xml:space. The exclusive form keeps none of what is inherited. It keeps only
    // elem2's own xml:lang="en" and the declarations that each output element uses, such as n3 on
    // stuff.
    const std::u16string first =
        u"<n0:local xmlns:n0=\"foo:bar\" xmlns:n3=\"ftp://example.org\">\n"
        u"  <n1:elem2 xmlns:n1=\"http://example.net\" xml:lang=\"en\">\n"
        u"    <n3:stuff xmlns:n3=\"ftp://example.org\"/>\n"
        u"  </n1:elem2>\n</n0:local>";
    const std::u16string second =
        u"<n2:pdu xmlns:n1=\"http://example.com\" xmlns:n2=\"http://foo.example\" "
        u"xml:lang=\"fr\" xml:space=\"retain\">\n"
        u"  <n1:elem2 xmlns:n1=\"http://example.net\" xml:lang=\"en\">\n"
        u"    <n3:stuff xmlns:n3=\"ftp://example.org\"/>\n"
        u"  </n1:elem2>\n</n2:pdu>";
    const std::string expected =
        "<n1:elem2 xmlns:n1=\"http://example.net\" xml:lang=\"en\">\n"
        "    <n3:stuff xmlns:n3=\"ftp://example.org\"></n3:stuff>\n"
        "  </n1:elem2>";
    for (const auto& doc : {first, second}) {
        XMLDocHolder h;
        ASSERT_TRUE(h.parseUtf16(kDecl + doc));
        // The by-name form returns UTF-8, while CanonicalizeElement takes and returns UTF-16. The
        // two results are compared through a conversion.
        EXPECT_EQ(CanonicalizeElementByName(h, "elem2"), expected);
        EXPECT_EQ(CanonicalizeElement(doc, Utf8ToUtf16(byNameExpression("elem2"))),
                  Utf8ToUtf16(expected));
    }
}

TEST(XmlC14n, CanonicalizeDocumentModesAndFailures) {
    // This document declares a namespace that nothing uses and ends with a comment.
    const std::u16string doc = u"<r xmlns:u=\"urn:unused\"><e/><!--c--></r>";
    // Only the exclusive mode (1) drops the unused xmlns:u. Modes 0 and 2 keep it. Passing
    // comments = 1 in mode 2 keeps the comment.
    EXPECT_EQ(CanonicalizeDocument(doc, 1, 0), u"<r><e></e></r>");
    EXPECT_EQ(CanonicalizeDocument(doc, 0, 0), u"<r xmlns:u=\"urn:unused\"><e></e></r>");
    EXPECT_EQ(CanonicalizeDocument(doc, 2, 1), u"<r xmlns:u=\"urn:unused\"><e></e><!--c--></r>");
    // A mode outside 0 to 2 returns an empty string instead of throwing.
    for (int mode : {3, 7, -1}) EXPECT_EQ(CanonicalizeDocument(doc, mode, 0), u"") << mode;
    // An empty input, an unclosed element, and an input with its own declaration (which would
    // follow the one that is prepended) all throw code 5.
    EXPECT_EQ(xmlDocCode([] { CanonicalizeDocument(u"", 0, 0); }), 5);
    EXPECT_EQ(xmlDocCode([] { CanonicalizeDocument(u"<r>", 0, 0); }), 5);
    EXPECT_EQ(xmlDocCode([&] { CanonicalizeDocument(u"<?xml version=\"1.0\"?>" + doc, 0, 0); }), 5);
}

// U+1F600 is a surrogate pair in UTF-16. It must survive the trip to UTF-8 and back in the
// document form, the element form and the wchar_t form alike.
TEST(XmlC14n, CharacterAboveBmpSurvives) {
    const std::u16string doc = u"<r><a>x\U0001F600y</a></r>";
    EXPECT_EQ(CanonicalizeDocument(doc, 0, 0), u"<r><a>x\U0001F600y</a></r>");
    EXPECT_EQ(CanonicalizeElement(doc, Utf8ToUtf16(byNameExpression("a"))), u"<a>x\U0001F600y</a>");
    // The wide form selects only the element and its text node. That is enough, because a has no
    // attributes or namespaces.
    EXPECT_EQ(CanonicalizeElementWide(L"<r><a>x\U0001F600y</a></r>", L"//a | //a/text()"),
              L"<a>x\U0001F600y</a>");
}

TEST(XmlC14n, CanonicalizeElementSelections) {
    // In the whole-document case below, the output is exclusive. r loses xmlns:p because only p:a
    // uses it, and the declaration moves onto p:a.
    const std::u16string doc = u"<r xmlns:p=\"urn:p\"><p:a k=\"1\"><b/></p:a><c/></r>";
    struct Case {
        const char* expr;
        std::u16string expected;
    } cases[] = {
        {"(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='a']]",
         u"<p:a xmlns:p=\"urn:p\" k=\"1\"><b></b></p:a>"},
        {"(//. | //@* | //namespace::*)[ancestor-or-self::p:a]",
         u"<p:a xmlns:p=\"urn:p\" k=\"1\"><b></b></p:a>"},
        // A relative path has no context node to start from.
        {"a", u""},
        {"//missing", u""},
        {"//[", u""},
        {"undefined:a", u""},
        // A value that is not a node set stands for the whole document.
        {"count(//*)", u"<r><p:a xmlns:p=\"urn:p\" k=\"1\"><b></b></p:a><c></c></r>"},
    };
    for (const auto& c : cases) EXPECT_EQ(CanonicalizeElement(doc, Utf8ToUtf16(c.expr)), c.expected) << c.expr;
    // A lone high surrogate in the expression gives an empty result, like a bad expression does,
    // rather than an exception.
    EXPECT_EQ(CanonicalizeElement(doc, u"//\xD800"), u"");
    // Problems with the document itself throw code 5. Problems with the expression, in contrast,
    // only give an empty string.
    EXPECT_EQ(xmlDocCode([] { CanonicalizeElement(u"<r><a></r>", u"//a"); }), 5);
    EXPECT_EQ(xmlDocCode([] { CanonicalizeElement(u"<?xml version=\"1.0\"?><r/>", u"//r"); }), 5);
}

TEST(XmlC14n, InternalSubsetDefaultsInEveryForm) {
    // Every form made of one document carries the attributes its internal
    // subset defaults, TransformSMEV included; those of an external subset,
    // which is never read, none.
    const std::u16string doc =
        u"<!DOCTYPE r [<!ATTLIST b sum CDATA \"777\">]><r><b/><b sum=\"1\"/></r>";
    // The first b receives sum="777" from the internal subset. The second keeps the sum="1" it
    // writes itself.
    const std::u16string expected = u"<r><b sum=\"777\"></b><b sum=\"1\"></b></r>";
    for (int mode : {0, 1, 2}) EXPECT_EQ(CanonicalizeDocument(doc, mode, 0), expected) << mode;
    EXPECT_EQ(CanonicalizeElement(doc, Utf8ToUtf16(byNameExpression("r"))), expected);
    // The defaulted attribute is a real attribute node, so //b[1]/@* selects it.
    EXPECT_EQ(CanonicalizeElement(doc, u"//b[1] | //b[1]/@*"), u"<b sum=\"777\"></b>");
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(kDecl + doc));
    // Both b elements match and are written one after the other, in document order.
    EXPECT_EQ(CanonicalizeElementByName(h, "b"), "<b sum=\"777\"></b><b sum=\"1\"></b>");
    EXPECT_EQ(ApplySmevTransform(doc), expected);

    // The external DTD path does not exist. The document still canonicalizes without error and
    // without defaults, which shows the file is never opened.
    const std::u16string external = u"<!DOCTYPE r SYSTEM \"/nonexistent/r.dtd\"><r><b/></r>";
    EXPECT_EQ(CanonicalizeDocument(external, 0, 0), u"<r><b></b></r>");
    EXPECT_EQ(ApplySmevTransform(external), u"<r><b></b></r>");
}

TEST(XmlC14n, ElementByNameOccurrences) {
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(kDecl +
                             u"<r xmlns:q=\"urn:q\"><q:x n=\"1\"><x n=\"2\"/></q:x><m/><x n=\"3\">t</x></r>"));
    // The nested one is written once, inside the outer; separate ones follow
    // each other in document order; the namespace is ignored.
    EXPECT_EQ(CanonicalizeElementByName(h, "x"),
              "<q:x xmlns:q=\"urn:q\" n=\"1\"><x n=\"2\"></x></q:x><x n=\"3\">t</x>");
    // These names do not occur as local names. "q:x" fails because matching ignores prefixes.
    // Every one of them, like a null name or a holder with no document, throws code 4.
    for (const char* missing : {"y", "", "x'", "q:x"})
        EXPECT_EQ(xmlDocCode([&] { CanonicalizeElementByName(h, missing); }), 4) << missing;
    EXPECT_EQ(xmlDocCode([&] { CanonicalizeElementByName(h, nullptr); }), 4);
    XMLDocHolder empty;
    EXPECT_EQ(xmlDocCode([&] { CanonicalizeElementByName(empty, "x"); }), 4);
}

// p is bound to urn:first on r and to urn:second on s. The expression resolves p to urn:second, so
// only the element with n="2" matches. No namespace node is selected, so no xmlns:p is written.
TEST(XmlC14n, PrefixBoundTwiceMeansTheLastBindingInDocumentOrder) {
    const std::u16string doc =
        u"<p:r xmlns:p=\"urn:first\"><p:x n=\"1\"/><p:s xmlns:p=\"urn:second\"><p:x n=\"2\"/></p:s></p:r>";
    // The test repeats the call twenty times, so the binding that is chosen must be the same on
    // every call.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(CanonicalizeElement(doc, u"//p:x | //p:x/@n"), u"<p:x n=\"2\"></p:x>");
}

TEST(XmlC14n, CollectElementNamespaces) {
    XMLDocHolder h;
    parse(h, "<a:r xmlns:a=\"urn:a\" xmlns:u=\"urn:unused\" xmlns:t=\"urn:t\">"
             "<b xmlns=\"urn:b\" t:k=\"1\"/><a:c/><b xmlns=\"urn:b\"/></a:r>");
    // The set is keyed by the xmlNs pointer, so two declarations with equal URIs stay separate.
    // The multiset of their hrefs makes that count visible.
    std::set<xmlNsPtr> set;
    collectElementNamespaces(h.doc()->children, set);
    std::multiset<std::string> uris;
    for (xmlNsPtr ns : set) uris.insert(reinterpret_cast<const char*>(ns->href));
    // Records, not URIs: the two default declarations are two records; the
    // attribute's and the unused namespace are not gathered.
    EXPECT_EQ(uris, (std::multiset<std::string>{"urn:a", "urn:b", "urn:b"}));
}

TEST(XmlC14n, CanonicalizeNodeSetWithoutDocument) {
    XMLDocHolder empty;
    // A holder that was never parsed gives an empty string here. The by-name form throws code 4 in
    // the same situation.
    EXPECT_EQ(CanonicalizeNodeSet(empty, "//*"), "");
}

TEST(XmlC14n, SelectC14nMode) {
    // The algorithm under test sits on a CanonicalizationMethod nested in x. A second method
    // naming c14n11 follows later in document order. The expected results follow the nested,
    // earlier one, for example exc-c14n giving {1, false}.
    auto doc = [](const std::string& algorithm) {
        return "<s xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><x><CanonicalizationMethod Algorithm=\"" +
               algorithm + "\"/></x><CanonicalizationMethod Algorithm=\"http://www.w3.org/2006/12/xml-c14n11\"/></s>";
    };
    struct Case {
        std::string text;
        // The pair is the mode in the numbering above, and whether comments are kept (true only
        // for the #WithComments URIs).
        std::pair<int, bool> expected;
    } cases[] = {
        {doc("http://www.w3.org/TR/2001/REC-xml-c14n-20010315"), {0, false}},
        {doc("http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments"), {0, true}},
        {doc("http://www.w3.org/2006/12/xml-c14n11"), {2, false}},
        {doc("http://www.w3.org/2006/12/xml-c14n11#WithComments"), {2, true}},
        {doc("http://www.w3.org/2001/10/xml-exc-c14n#"), {1, false}},
        {doc("http://www.w3.org/2001/10/xml-exc-c14n#WithComments"), {1, true}},
        {doc("urn:something-else"), {1, false}},
        {"<s><CanonicalizationMethod/></s>", {1, false}},
        {"<s/>", {1, false}},
    };
    for (const auto& c : cases) {
        XMLDocHolder h;
        parse(h, c.text);
        EXPECT_EQ(SelectC14nMode(h.doc()), c.expected) << c.text;
    }
    EXPECT_EQ(SelectC14nMode(nullptr), std::make_pair(1, false));
}

namespace {

// libxml2's reading of a document as xmllint's canonical forms read it: the
// document's entities substituted, in namespace declarations too.
struct SubstitutedDocument {
    explicit SubstitutedDocument(const std::string& utf8)
        : doc(xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                            XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
    ~SubstitutedDocument() { xmlFreeDoc(doc); }
    xmlDocPtr doc;
};

}  // namespace

// A namespace declaration means what its references stand for, as a value
// does: the selections see elements and attributes in that namespace, by
// prefix and by URI, and write the declarations as libxml2 writes them.
TEST(XmlC14n, SelectionsSeeTheNamespacesDeclarationsMean) {
    // The &amp; in the declaration is a character reference, so the namespace URI is
    // urn:orders?v=1&x=2, the value the expressions below compare against.
    const std::string orders =
        "<s:E xmlns:s=\"urn:s\"><s:Body><m:Order xmlns:m=\"urn:orders?v=1&amp;x=2\" m:n=\"1\"><m:Item/>"
        "</m:Order></s:Body></s:E>";
    // &#38;#38; inside the entity value becomes &#38; when the entity is declared, and & when it
    // is referenced. So n ends up bound to urn:orders?v=1&x=2, and m to urn:orders.
    const std::string entity =
        "<!DOCTYPE r [<!ENTITY u \"urn:orders\"><!ENTITY q \"?v=1&#38;#38;x=2\">]><r xmlns:m=\"&u;\" "
        "xmlns:n=\"&u;&q;\"><m:a k=\"1\"/><n:b m:k=\"2\" n:k=\"3\"/></r>";
    const struct {
        // Each case holds a reference to one of the two strings above, which outlive the array.
        const std::string& doc;
        const char* expr;
    } cases[] = {
        {orders, "(//. | //@* | //namespace::*)[ancestor-or-self::*[namespace-uri()='urn:orders?v=1&x=2']]"},
        {orders, "(//. | //@* | //namespace::*)[ancestor-or-self::m:Order]"},
        {orders, "//m:Item | //m:Item/namespace::*"},
        {orders, "//*[namespace-uri()='urn:orders?v=1&x=2'] | //@*[namespace-uri()='urn:orders?v=1&x=2']"},
        {entity, "(//. | //@* | //namespace::*)[ancestor-or-self::*[namespace-uri()='urn:orders']]"},
        {entity, "(//. | //@* | //namespace::*)[ancestor-or-self::n:b]"},
        {entity, "//*[namespace-uri()='urn:orders?v=1&x=2'] | //@*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc + " " + c.expr);
        SubstitutedDocument meant(c.doc);
        ASSERT_NE(meant.doc, nullptr);
        // The reference is libxml2's exclusive form of the substituted reading, so entity-built
        // declarations must select and print like written ones.
        const std::string expected = nodeSetReference(meant.doc, c.expr, XML_C14N_EXCLUSIVE_1_0);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Utf16ToUtf8(CanonicalizeElement(Utf8ToUtf16(c.doc), Utf8ToUtf16(c.expr))), expected);
    }
    XMLDocHolder h;
    parse(h, orders);
    // The expected output shows the declaration's ampersand as a bare character.
    EXPECT_EQ(CanonicalizeElementByName(h, "Order"),
              "<m:Order xmlns:m=\"urn:orders?v=1&x=2\" m:n=\"1\"><m:Item></m:Item></m:Order>");
}

// libxml2's canonicalizer put each attribute of an element in place by
// comparing it with those before it, namespace URI by namespace URI: one
// element with 3,000 prefixed attributes over 26 URIs of 10,000 characters
// that differ at their end (0.3 MB) took it about ten seconds in every form
// of the tree. Each form of the tree now writes what the stream, which sorts
// by itself, writes for the same document, within a second or two of
// processor time; and the tree keeps its attributes in their own order.
TEST(XmlC14n, AttributeOrderCostsWhatTheDocumentAllows) {
    std::string declarations, attributes;
    // There are 26 prefixes, a to z. Each URI is "urn:", then 10,000 'u', then the prefix letter,
    // so any two URIs differ only in their last character.
    for (int i = 0; i < 26; ++i)
        declarations += " xmlns:" + std::string(1, char('a' + i)) + "=\"urn:" + std::string(10000, 'u') + char('a' + i) + "\"";
    // Because 7 and 26 share no factor, (i*7)%26 cycles through every prefix. The trailing i makes
    // every name unique. For example, i=4 gives c:n4x4="1".
    for (int i = 0; i < 3000; ++i)
        attributes += " " + std::string(1, char('a' + (i * 7) % 26)) + ":n" + std::to_string(i % 97) + "x" +
                      std::to_string(i) + "=\"" + std::to_string(i % 3) + "\"";
    // e also gets an unprefixed z and an xml:lang. f lists b:k before a:k, against URI order, so
    // attribute sorting is visible on a small element.
    const std::string body = "<r" + declarations + "><e" + attributes + " z=\"1\" xml:lang=\"en\"/><f b:k=\"1\" a:k=\"2\"/></r>";
    // The same document, read by the tree: it refers to an (empty) entity.
    const std::u16string plain = Utf8ToUtf16(body);
    // Removing the final "</r>" (4 characters) and adding "&t;</r>" gives the same content with a
    // reference to an empty entity declared in a DOCTYPE.
    const std::u16string viaTree = u"<!DOCTYPE r [<!ENTITY t \"\">]>" + Utf8ToUtf16(body.substr(0, body.size() - 4)) + u"&t;</r>";
    // Processor time for everything up to the final check must stay under five seconds.
    const double start = xmltest::processorSeconds();
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        // Comparing with == inside EXPECT_TRUE means that on failure gtest reports only the false
        // condition, not the strings of several hundred kilobytes.
        EXPECT_TRUE(CanonicalizeDocumentUtf8(viaTree, mode, 0) == CanonicalizeDocumentUtf8(plain, mode, 0));
    }
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(kDecl + viaTree));
    // The serialization taken before canonicalizing must equal the one taken after. Canonicalizing
    // by name must not reorder the holder's own attributes.
    const std::u16string before = h.serializeUtf16();
    const std::string byName = CanonicalizeElementByName(h, "e");
    EXPECT_TRUE(Utf8ToUtf16(byName) == CanonicalizeElement(plain, Utf8ToUtf16(byNameExpression("e"))));
    EXPECT_TRUE(h.serializeUtf16() == before);
    // libxml2's own form of a small element of the same tree, attributes in their own order.
    EXPECT_TRUE(CanonicalizeNodeSet(h, "//f | //f/@*") == nodeSetReference(h.doc(), "//f | //f/@*", XML_C14N_EXCLUSIVE_1_0));
    EXPECT_LT(xmltest::processorSeconds() - start, 5.0);
}

// Every refusal of a well-formed document says why, in each form that reads it.
TEST(XmlC14n, RefusalsOfWellFormedDocumentsSayWhy) {
    // The refusal texts come from marten_xml's constants. The checks only require that each
    // appears as part of the reported reason.
    const std::string external = marten_xml::kExternalEntityRefusal;
    const std::string early = marten_xml::kEntityBeforeDeclarationRefusal;
    const struct {
        const char* what;
        const char* doc;
        int code;          // of every canonical form
        std::string why;   // a part of the reason they give
        int smevCode;      // of TransformSMEV, 0 when it answers
        std::string smevWhy;
    } cases[] = {
        {"an undeclared entity in the document element's attribute", "<!DOCTYPE r SYSTEM \"r.dtd\"><r v=\"a&e;b\"><x/></r>",
         5, external, 5, external},
        {"two of them behind a parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"p.dtd\"> %p;]><r v=\"&e;&f;\"/>", 5,
         external, 5, external},
        {"a default naming an entity declared after it, behind a parameter entity",
         "<!DOCTYPE r [<!ENTITY % p \"\"> %p; <!ATTLIST r a CDATA \"&e;\"> <!ENTITY e \"x\">]><r/>", 5, early, 5, early},
        {"one naming an entity declared nowhere, behind a parameter entity",
         "<!DOCTYPE r [<!ENTITY % p \"\"> %p; <!ATTLIST r a CDATA \"&e;\">]><r/>", 5, external, 5, external},
        {"one in a later element's attribute", "<!DOCTYPE r SYSTEM \"r.dtd\"><r><x v=\"a&e;b\"/></r>", 5, external, 5,
         external},
        {"one in a declared entity's text", "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY a \"x&b;y\">]><r>&a;</r>", 5, external,
         5, external},
        {"one in a declared entity's text, in a value", "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY a \"x&b;y\">]><r v=\"&a;\"/>",
         5, external, 5, external},
        {"a namespace declaration whose reference is undeclared",
         "<!DOCTYPE r SYSTEM \"r.dtd\"><r xmlns:p=\"urn:&e;\"><p:x/></r>", 5, external, 5, external},
        {"a namespace declaration that still reads as relative", "<!DOCTYPE r [<!ENTITY u \"rel\">]><r xmlns:m=\"&u;\"/>", 4,
         "the canonicalizer failed", 0, ""},
        {"a namespace declaration that reads as no URI", "<r xmlns:a=\"urn:x&lt;y\"><a:e/></r>", 4,
         "the canonicalizer failed", 5, "not a URI"},
        {"the same through an entity", "<!DOCTYPE r [<!ENTITY e \"a b\">]><r xmlns:a=\"urn:x&e;y\"><a:e/></r>", 4,
         "the canonicalizer failed", 5, "not a URI"},
        {"a declaration that means the XML namespace",
         "<!DOCTYPE r [<!ENTITY x \"http://www.w3.org/XML/1998/namespace\">]><r xmlns:p=\"&x;\"><p:e/></r>", 5,
         "xml namespace URI mapped to wrong prefix", 5, "xml namespace URI mapped to wrong prefix"},
        {"the same written out", "<r xmlns:p=\"http://www.w3.org/XML/1998/namespace\"><p:e/></r>", 5,
         "xml namespace URI mapped to wrong prefix", 5, "xml namespace URI mapped to wrong prefix"},
    };
    // Code and reason are reset before each call, so a call that returns leaves 0 and an empty
    // reason. find("") then succeeds at position 0, which is what a smevWhy of "" relies on.
    auto outcome = [](const std::function<std::u16string()>& f, int& code, std::string& why) {
        code = 0;
        why.clear();
        try {
            f();
        } catch (const XMLDocException& e) {
            code = e.code();
            why = Utf16ToUtf8(e.text());
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string text = Utf8ToUtf16(c.doc);
        int code;
        std::string why;
        for (int mode : {0, 1, 2}) {
            outcome([&] { return CanonicalizeDocument(text, mode, 0); }, code, why);
            EXPECT_EQ(code, c.code) << mode;
            EXPECT_NE(why.find(c.why), std::string::npos) << mode << ": " << why;
        }
        // Even a selection that leaves out elements named x, together with what they contain, must
        // refuse with the same code and reason as the whole-document forms.
        outcome([&] { return CanonicalizeElement(text, u"(//. | //@* | //namespace::*)[not(ancestor-or-self::x)]"); },
                code, why);
        EXPECT_EQ(code, c.code);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // TransformSMEV sometimes differs from the canonical forms. It answers for a relative URI,
        // and it reports "not a URI" with code 5 where they fail with code 4.
        outcome([&] { return ApplySmevTransform(text); }, code, why);
        EXPECT_EQ(code, c.smevCode);
        EXPECT_NE(why.find(c.smevWhy), std::string::npos) << why;
    }
}

// libxml2 reads an entity's text once, apart from the document: a prefix (or
// default namespace) its text uses and that is declared where the entity is
// referenced was left in no namespace, so that every form wrote "<Item>" and
// a signature did not cover the URI. Each copy now means what the same text
// written out there means, in every form, also where no declaration of its
// prefix is in scope.
TEST(XmlC14n, PrefixesOfAnEntityMeanWhatTheyMeanWhereItIsReferenced) {
    // Selects every node, attribute and namespace node of the document.
    const std::u16string everything = u"(//. | //@* | //namespace::*)";
    // Selects only the elements and attributes whose namespace is urn:pay, so a copy left in no
    // namespace would drop out of the result.
    const std::u16string named = u"//*[namespace-uri() = 'urn:pay'] | //@*[namespace-uri() = 'urn:pay']";
    const struct {
        const char* what;
        std::string subset;   // the internal subset of both documents
        std::string byEntity; // the content, with references
        std::string written;  // the same content written out
    } equal[] = {
        {"an element", "<!ENTITY item \"<p:Item>100</p:Item>\">", "<Body Id=\"body\" xmlns:p=\"urn:pay\">&item;</Body>",
         "<Body Id=\"body\" xmlns:p=\"urn:pay\"><p:Item>100</p:Item></Body>"},
        {"an attribute", "<!ENTITY item \"<Item p:cur='RUB'>100</Item>\">",
         "<Body Id=\"body\" xmlns:p=\"urn:pay\">&item;</Body>",
         "<Body Id=\"body\" xmlns:p=\"urn:pay\"><Item p:cur=\"RUB\">100</Item></Body>"},
        {"both, bound otherwise at each reference", "<!ENTITY item \"<p:Item p:cur='RUB'><p:In/></p:Item>\">",
         "<r><a xmlns:p=\"urn:pay\">&item;</a><b xmlns:p=\"urn:other\">&item;&item;</b></r>",
         "<r><a xmlns:p=\"urn:pay\"><p:Item p:cur=\"RUB\"><p:In/></p:Item></a><b xmlns:p=\"urn:other\">"
         "<p:Item p:cur=\"RUB\"><p:In/></p:Item><p:Item p:cur=\"RUB\"><p:In/></p:Item></b></r>"},
        {"the default namespace", "<!ENTITY item \"<Item a='1'><In/></Item>\">",
         "<Body xmlns=\"urn:pay\">&item;<x xmlns=\"\">&item;</x></Body>",
         "<Body xmlns=\"urn:pay\"><Item a=\"1\"><In/></Item><x xmlns=\"\"><Item a=\"1\"><In/></Item></x></Body>"},
        {"an entity within an entity, declared between them",
         "<!ENTITY in \"<p:B p:c='1'/>\"><!ENTITY out \"<p:A xmlns:p='urn:pay'>&in;</p:A>\">",
         "<r xmlns:p=\"urn:other\">&out;&in;</r>",
         "<r xmlns:p=\"urn:other\"><p:A xmlns:p=\"urn:pay\"><p:B p:c=\"1\"/></p:A><p:B p:c=\"1\"/></r>"},
        {"a prefixed attribute its declaration defaults", "<!ATTLIST Item p:cur CDATA 'RUB'><!ENTITY item \"<Item/>\">",
         "<Body xmlns:p=\"urn:pay\">&item;</Body>", "<Body xmlns:p=\"urn:pay\"><Item/></Body>"},
    };
    for (const auto& c : equal) {
        SCOPED_TRACE(c.what);
        // Both documents share the internal subset, so their entity declarations and attribute
        // defaults are identical. Only the content differs, by reference versus written out.
        const std::u16string byEntity = Utf8ToUtf16("<!DOCTYPE r [" + c.subset + "]>" + c.byEntity);
        const std::u16string written = Utf8ToUtf16("<!DOCTYPE r [" + c.subset + "]>" + c.written);
        for (int mode : {0, 1, 2}) {
            EXPECT_EQ(Utf16ToUtf8(CanonicalizeDocument(byEntity, mode, 0)),
                      Utf16ToUtf8(CanonicalizeDocument(written, mode, 0)))
                << mode;
        }
        for (const std::u16string& selection : {everything, named})
            EXPECT_EQ(Utf16ToUtf8(CanonicalizeElement(byEntity, selection)),
                      Utf16ToUtf8(CanonicalizeElement(written, selection)));
        EXPECT_EQ(Utf16ToUtf8(ApplySmevTransform(byEntity)), Utf16ToUtf8(ApplySmevTransform(written)));
    }
    // In exclusive mode Body does not use p, so the declaration moves onto the copied p:Item. This
    // is how a reference gains a URI it was never given directly.
    EXPECT_EQ(Utf16ToUtf8(CanonicalizeDocument(
                  u"<!DOCTYPE r [<!ENTITY item \"<p:Item>100</p:Item>\">]><Body xmlns:p=\"urn:pay\">&item;</Body>", 1, 0)),
              "<Body><p:Item xmlns:p=\"urn:pay\">100</p:Item></Body>");

    // A copy where no declaration of its prefix is in scope reads as its
    // twin written out there: the name as written, in no namespace, which
    // every form writes and TransformSMEV (which has no namespace to map it
    // to) refuses with libxml2's words.
    const struct {
        const char* what;
        const char* doc;
        const char* written;
    } unbound[] = {
        {"a copy outside every declaration of its prefix",
         "<!DOCTYPE r [<!ENTITY item \"<p:Item/>\">]><r><a xmlns:p=\"urn:pay\">&item;</a><b>&item;</b></r>",
         "<!DOCTYPE r [<!ENTITY item \"<p:Item/>\">]><r><a xmlns:p=\"urn:pay\"><p:Item/></a><b><p:Item/></b></r>"},
        {"an attribute's copy the same",
         "<!DOCTYPE r [<!ENTITY item \"<Item p:cur='1'/>\">]><r><a xmlns:p=\"urn:pay\">&item;</a><b>&item;</b></r>",
         "<!DOCTYPE r [<!ENTITY item \"<Item p:cur='1'/>\">]><r><a xmlns:p=\"urn:pay\"><Item p:cur='1'/></a>"
         "<b><Item p:cur='1'/></b></r>"},
        {"the first reference outside them",
         "<!DOCTYPE r [<!ENTITY item \"<p:Item/>\">]><r><b>&item;</b><a xmlns:p=\"urn:pay\">&item;</a></r>",
         "<!DOCTYPE r [<!ENTITY item \"<p:Item/>\">]><r><b><p:Item/></b><a xmlns:p=\"urn:pay\"><p:Item/></a></r>"},
    };
    // The copy outside every declaration must match the written-out copy there in every canonical
    // form and in the full selection.
    for (const auto& c : unbound) {
        SCOPED_TRACE(c.what);
        const std::u16string text = Utf8ToUtf16(c.doc), written = Utf8ToUtf16(c.written);
        for (int mode : {0, 1, 2})
            EXPECT_EQ(Utf16ToUtf8(CanonicalizeDocument(text, mode, 0)), Utf16ToUtf8(CanonicalizeDocument(written, mode, 0)));
        EXPECT_EQ(Utf16ToUtf8(CanonicalizeElement(text, everything)), Utf16ToUtf8(CanonicalizeElement(written, everything)));
        // Without a namespace, the exclusive form writes the name as p:Item with the prefix and no
        // declaration.
        EXPECT_NE(Utf16ToUtf8(CanonicalizeDocument(text, 1, 0)).find("p:"), std::string::npos);
        // TransformSMEV must refuse both versions with code 5, with a message naming prefix p.
        for (const std::u16string& t : {text, written}) {
            try {
                ApplySmevTransform(t);
                ADD_FAILURE() << "TransformSMEV answered";
            } catch (const XMLDocException& e) {
                EXPECT_EQ(e.code(), 5);
                EXPECT_NE(Utf16ToUtf8(e.text()).find("Namespace prefix p "), std::string::npos) << Utf16ToUtf8(e.text());
            }
        }
    }
    // The same unbound name, written directly without any entity, is also kept as it stands by
    // mode 0.
    EXPECT_EQ(Utf16ToUtf8(CanonicalizeDocument(u"<r><b><p:Item/></b></r>", 0, 0)), "<r><b><p:Item></p:Item></b></r>");
}
