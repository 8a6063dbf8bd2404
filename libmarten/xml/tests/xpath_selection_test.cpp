// XPath selections with unions merged by hashing: the same nodes as
// libxml2's own evaluation (and the same order wherever libxml2's order is
// document order), and the same canonical forms, on the corpus and on
// generated documents.
#include <gtest/gtest.h>

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "canonicalize.h"
#include "test_util.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"
#include "xpath_selection.h"

using marten_xml::Utf8ToUtf16;

namespace {

const std::string kDataDir = XML_TEST_DATA_DIR "/c14n";

struct ContextDeleter {
    void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
using Context = std::unique_ptr<xmlXPathContext, ContextDeleter>;

Context contextFor(xmlDocPtr doc) {
    Context ctx(xmlXPathNewContext(doc));
    ctx->error = marten_xml::silentStructuredError;
    xmltest::registerElementPrefixes(ctx.get(), doc->children);
    return ctx;
}

XPathObject libxmlEval(xmlDocPtr doc, const std::string& expr) {
    Context ctx = contextFor(doc);
    return XPathObject(xmlXPathEval(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx.get()));
}

bool hasNamespaceNodes(xmlNodeSetPtr set) {
    for (int i = 0; set && i < set->nodeNr; ++i)
        if (set->nodeTab[i]->type == XML_NAMESPACE_DECL) return true;
    return false;
}

std::string describe(xmlNodePtr n) {
    if (n->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(n);
        return std::string("xmlns:") + (ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "") + " on " +
               reinterpret_cast<const char*>(reinterpret_cast<xmlNodePtr>(ns->next)->name);
    }
    return std::to_string(n->type) + ":" + (n->name ? reinterpret_cast<const char*>(n->name) : "") + "@" +
           std::to_string(xmlGetLineNo(n));
}

// Our evaluation against libxml2's: both fail, or the same value; node sets
// hold the same nodes, in the same order unless libxml2 had namespace nodes
// to sort (its order for those is not document order).
void expectSameSelection(xmlDocPtr doc, const std::string& expr) {
    SCOPED_TRACE(expr);
    XPathObject expected = libxmlEval(doc, expr);
    Context ctx = contextFor(doc);
    XPathObject actual = EvaluateSelection(ctx.get(), expr, true);
    ASSERT_EQ(actual == nullptr, expected == nullptr);
    if (!expected) return;
    ASSERT_EQ(actual->type, expected->type);
    if (expected->type != XPATH_NODESET) {
        xmlChar* a = xmlXPathCastToString(actual.get());
        xmlChar* e = xmlXPathCastToString(expected.get());
        EXPECT_STREQ(reinterpret_cast<char*>(a), reinterpret_cast<char*>(e));
        xmlFree(a);
        xmlFree(e);
        return;
    }
    xmlNodeSetPtr a = actual->nodesetval, e = expected->nodesetval;
    int an = a ? a->nodeNr : 0, en = e ? e->nodeNr : 0;
    ASSERT_EQ(an, en);
    NodeKeySet keys;
    for (int i = 0; i < en; ++i) keys.insert(e->nodeTab[i]);
    for (int i = 0; i < an; ++i) EXPECT_TRUE(keys.contains(a->nodeTab[i])) << describe(a->nodeTab[i]);
    if (hasNamespaceNodes(e)) return;
    for (int i = 0; i < an; ++i) ASSERT_EQ(a->nodeTab[i], e->nodeTab[i]) << "position " << i + 1;
}

std::string referenceForm(xmlDocPtr doc, const std::string& expr) {
    XPathObject res = libxmlEval(doc, expr);
    return xmltest::nodeSetForm(doc, res ? res->nodesetval : nullptr, XML_C14N_EXCLUSIVE_1_0);
}

void parse(XMLDocHolder& h, const std::string& utf8) {
    ASSERT_TRUE(h.parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + Utf8ToUtf16(utf8)));
}

// Expressions over any document: unions at the top and under predicates,
// predicates that ignore positions and ones that use them, and forms that
// must stay libxml2's own (operators over a union, errors).
const std::vector<std::string> kExpressions = {
    "(//. | //@* | //namespace::*)[not(self::comment())]",
    "(//. | //@* | //namespace::*)",
    "//. | //@* | //namespace::*",
    "//* | //@*",
    "//@* | //*",
    "//* | //*",
    "//text() | //comment() | //processing-instruction()",
    "(//*[1] | //@*)[position() mod 2 = 1]",
    "(//* | //@*)[last()]",
    "(//* | //@*)[1]",
    "(//* | //@*)[2][self::*]",
    "(//* | //text())[position() < 4]",
    "(//* | //@*)[string-length(name()) > 1]",
    "(//* | //text())[3 - 1]",
    "(//. | //@*)[ancestor-or-self::*[last()]]",
    "(//*)[not(@*)] | //@*[. != '']",
    "((//* | //@*) | //text())[name() != 'x']",
    "(//* | //@*)[count(ancestor::*) = 1]",
    "(//* | //@*)[count(ancestor::*)]",
    "(//node() | //namespace::*)[not(self::text())]",
    "//namespace::node()",
    "(//namespace::*)[. = 'urn:q1' or local-name() = 'xml' or . = 'urn:d']",
    "(//namespace::*)[not(../@k)]",
    "(//node() | //@* | //namespace::*)[self::text() or self::processing-instruction()]",
    "(//. | //@* | //namespace::*)[not(self::node())]",
    "(//. | //namespace::*)[(self::comment() or not(self::text())) and true()]",
    "(//. | //@*)[not(self::comment())][not( self :: text ( ) )]",
    "(//. | //namespace::*)[false() or not(false())][self::node()]",
    "(//. | //@*)[self::processing-instruction('pi')]",
    "(//. | //@*)[self::comment() | self::text()]",
    "(//. | //@*)[not(self::comment()) and position() > 2]",
    "(//. | //@*)[self::*]",
    "(//* | //@*)[. = 'a|b']",
    // Ancestor steps over element tests: judged once per element.
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='a']]",
    "(//. | //@* | //namespace::*)[not(self::comment())][ancestor-or-self::*['div' = local-name()]]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='mod']][ancestor-or-self::*[name()='p:a']]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[namespace-uri()='urn:p' and local-name()='b']]",
    "(//. | //@* | //namespace::*)[ancestor::*[local-name()='b' and namespace-uri()='urn:d']]",
    "(//. | //@* | //namespace::*)[not(ancestor-or-self::*[name()='p:a'])]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='and'] and not(ancestor::*[local-name()='x.y'])]",
    "(//node() | //@*)[ancestor-or-self::*[@k='3'] or self::comment()]",
    "(//. | //@*)[ancestor-or-self::*[@*[local-name()='n']='a|b']][not(self::text())]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[@*[local-name()='Id']='body']]",
    "(//* | //namespace::*)[ancestor::*[local-name()='div'] or ancestor-or-self::*[namespace-uri()='']]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='missing']]",
    "(//. | //@*)[ancestor-or-self::*[local-name()=name()]]",
    "(//. | //@*)[ancestor-or-self::*[local-name()='a']][2]",
    "//*[@* | text()]",
    // Unions inside other expressions: merged by our function, not libxml2's.
    "(//* | //@*)/..",
    "//*[count(./* | ./@* | ./text()) > 1]",
    "count((//* | //text()) | //@*) div 2",
    "//*[not(@* | *)]",
    "sum(//@k|//@n) + count(//*|//*)",
    "//*[(@* | text()) = 'a|b']",
    "string(//text() | //@*)",
    "//*[../* | ../@*][last()]",
    "//*[(../namespace::* | namespace::*)[2]]",
    "//*[name() = 'div' or name() = 'mod'] | //div | //mod",
    "//* | //@* = 'x'",
    "count(//* | //@*)",
    "-//* | //*",
    "//* | 1",
    "//* | ",
    "//* | //[",
    "(//* | //@*",
    "//* | $v",
    "//* | //undefined:x",
    "//*[../* | ../*] or $v",
    // Steps that libxml2 merges by comparison, from sets of nodes: evaluated
    // from each node, or from the fewest whose results hold the others'.
    "//*/following::*",
    "//text()/following::node()",
    "//*[@k]/preceding::*",
    "//*/following-sibling::*",
    "//*/preceding-sibling::node()[1]",
    "//*/following::*[2]",
    "//@*/following::*[1]",
    "//*/..",
    "//@*/..",
    "//namespace::*/..",
    "//*/ancestor::*",
    "//*/ancestor-or-self::*[@k]",
    "//*/descendant::text()",
    "//*//*",
    "//*//text()[1]",
    "//*/descendant::*[last()]",
    "//*/descendant-or-self::*[2]",
    "//*/descendant::text()[1]",
    "//*/following::*[position() < 3]/..",
    "(//*)[2]/following::*",
    "(//* | //@*)/following-sibling::*",
    "//*[following::*[@k]]",
    "//*[count(../following-sibling::*/..) > 0]",
    "count(//*/following::*)",
    "//*/self::*",
    "/descendant::*/preceding::*[1]",
    "//*/preceding-sibling::*",
    "/*/*[last()]/preceding-sibling::node()",
    "/*/*[last()]/preceding::node()[not(self::text())]",
    "//@*/preceding::*",
    // Comparisons and arithmetic over node sets, and string functions:
    // charged here, with the same values.
    "//*[. = ../*]",
    "//*[@k = //@k]",
    "//*[@k != //@n]",
    "//*[@k < //@k]",
    "//*[//@k >= @k]",
    "//* = //*",
    "//@* != //@*",
    "//*[. > 1]",
    "//*[1 > .]",
    "//*[@k = true()]",
    "-//@k + 2",
    "//@k * //@k",
    "- - //@k",
    "//*[contains(., 'a')]",
    "//*[starts-with(name(), 'd')]",
    "substring-before(/, 'a')",
    "substring-after(//text(), 'x')",
    "substring-after(/, '')",
    "contains(/, '')",
    "translate(/, 'abcа', 'AB')",
    "translate(//text(), //text(), 'xyz')",
    "concat(//text(), '-', //@*, 5)",
    "string-length(normalize-space(/))",
    "sum(//@k)",
    "//*[string-length(string()) > 3]",
    "//*[normalize-space()]",
    "//*[number() = number()]",
    "round(//@k) + floor(/) + ceiling(//@*)",
    "id('a b')",
    "//*[$v]",
    "concat('a')",
};

}  // namespace

TEST(XPathSelection, SameNodesAsLibxml2OnTheCorpus) {
    DIR* d = opendir(kDataDir.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0) files.push_back(n);
    }
    closedir(d);
    ASSERT_GE(files.size(), 7u);
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        XMLDocHolder h;
        parse(h, xmltest::readFile(kDataDir + "/" + f));
        for (const auto& expr : kExpressions) expectSameSelection(h.doc(), expr);
    }
}

using xmltest::generatedDocument;

TEST(XPathSelection, GeneratedDocumentsSelectAndCanonicalizeAsLibxml2) {
    const std::vector<std::string> forms = {
        "(//. | //@* | //namespace::*)[not(self::comment())]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::p:div]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='mod']]",
        "(//. | //@* | //namespace::*)[ancestor::*[local-name()='div' and namespace-uri()='urn:p']]",
        "(//. | //@* | //namespace::*)[not(ancestor-or-self::*[local-name()='mod'])]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='root']][ancestor-or-self::*[namespace-uri()='urn:p']]",
        "//p:* | //p:*/@* | //p:*/namespace::*",
        "(//* | //text())[position() mod 3 != 0] | //@k | //*/namespace::*",
    };
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        XMLDocHolder h;
        parse(h, generatedDocument(seed, 150));
        for (const auto& expr : kExpressions) expectSameSelection(h.doc(), expr);
        for (const auto& expr : forms) {
            SCOPED_TRACE(expr);
            std::string reference = referenceForm(h.doc(), expr);
            ASSERT_FALSE(reference.empty());
            EXPECT_EQ(CanonicalizeNodeSet(h, expr), reference);
        }
    }
}

// The selection's context is left as it was found, so that one context
// serves many evaluations, and a variable lookup the caller installed stays.
TEST(XPathSelection, ContextIsLeftAsFound) {
    XMLDocHolder h;
    parse(h, "<r><a k='1'/><b/></r>");
    Context ctx = contextFor(h.doc());
    for (int i = 0; i < 3; ++i) {
        XPathObject o = EvaluateSelection(ctx.get(), "(//* | //@*)[position() > 1]", false);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->nodesetval->nodeNr, 3);
    }
    EXPECT_EQ(ctx->varLookupFunc, nullptr);
    EXPECT_EQ(EvaluateSelection(nullptr, "//*", true), nullptr);
    // Relative branches start from the caller's context node.
    xmlNodePtr root = xmlDocGetRootElement(h.doc());
    ctx->node = root;
    XPathObject children = EvaluateSelection(ctx.get(), "(b | a | a/@k)[not(self::b)]", true);
    ASSERT_TRUE(children && children->nodesetval);
    ASSERT_EQ(children->nodesetval->nodeNr, 2);
    EXPECT_EQ(children->nodesetval->nodeTab[0], root->children);
    EXPECT_EQ(children->nodesetval->nodeTab[1], reinterpret_cast<xmlNodePtr>(root->children->properties));
    EXPECT_EQ(ctx->node, root);
}

// The canonicalizer marks the selected nodes in their application field and
// clears the marks afterwards; a document that uses the field itself keeps
// its data and gets the same canonical form.
TEST(XPathSelection, CanonicalizationLeavesApplicationDataAlone) {
    XMLDocHolder h;
    parse(h, generatedDocument(5, 60));
    const std::string expr = "(//. | //@* | //namespace::*)[ancestor-or-self::p:div]";
    const std::string reference = referenceForm(h.doc(), expr);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(CanonicalizeNodeSet(h, expr), reference);
    Context ctx = contextFor(h.doc());
    XPathObject all(xmlXPathEval(reinterpret_cast<const xmlChar*>("//node() | //@*"), ctx.get()));
    ASSERT_TRUE(all && all->nodesetval);
    for (int i = 0; i < all->nodesetval->nodeNr; ++i) EXPECT_EQ(all->nodesetval->nodeTab[i]->_private, nullptr);

    int data = 0;
    xmlNodePtr root = xmlDocGetRootElement(h.doc());
    root->_private = &data;
    EXPECT_EQ(CanonicalizeNodeSet(h, expr), reference);
    EXPECT_EQ(root->_private, &data);
    root->_private = nullptr;
}

namespace {

std::string repeated(const std::string& part, size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

// -1: refused with the layer's error 3 ("Неверное выражение XPath"); else
// the number of nodes selected (0 for a value that is no node set).
long selected(xmlDocPtr doc, const std::string& expr) {
    Context ctx = contextFor(doc);
    try {
        XPathObject o = EvaluateSelection(ctx.get(), expr, false);
        if (!o) return -2;
        return o->type == XPATH_NODESET && o->nodesetval ? o->nodesetval->nodeNr : 0;
    } catch (const addon_exception::XMLDocException& e) {
        return e.code() == 3 ? -1 : -3;
    }
}

}  // namespace

// A selection costs in proportion to its document: past a bound on the nodes
// its sets hold, or on libxml2's operations, it is refused with the layer's
// own error, by whichever way it is evaluated; honest selections on the same
// documents are not.
TEST(XPathSelection, SelectionsAreBoundedByTheDocument) {
    // 300 prefixes in scope on 4,000 empty elements: 1.2 million namespace
    // nodes from 50 KB.
    std::string prefixes;
    for (int i = 0; i < 300; ++i) prefixes += " xmlns:p" + std::to_string(i) + "='urn:p" + std::to_string(i) + "'";
    XMLDocHolder wide;
    parse(wide, "<r" + prefixes + ">" + repeated("<e/>", 4000) + "</r>");
    // 4,000 elements that a predicate walks again for every one of them.
    XMLDocHolder flat;
    parse(flat, "<r>" + repeated("<e k='1'/>", 4000) + "</r>");
    // Honest and larger: records six levels deep in four namespaces, with a
    // signature to leave out.
    XMLDocHolder soap;
    parse(soap, "<s:E xmlns:s='urn:s' xmlns:ds='urn:ds' xmlns:m='urn:m' xmlns:u='urn:u'><s:H><ds:Signature>"
                "<ds:V>x</ds:V></ds:Signature></s:H><s:Body u:Id='b'><m:L>" +
                    repeated("<m:R n='1'><m:A><m:B><m:C m:x='2'>t</m:C></m:B></m:A></m:R>", 5000) +
                    "</m:L></s:Body></s:E>");
    const long refused = -1;
    const struct {
        const XMLDocHolder& doc;
        const char* expr;
        long nodes;
    } cases[] = {
        {wide, "//namespace::*", refused},
        {wide, "//*/namespace::*", refused},
        {wide, "count(//namespace::*)", refused},
        {wide, "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='r']]", refused},
        {wide, "(//. | //@* | //namespace::*)[ancestor-or-self::p1:x or self::node()]", refused},
        {wide, "//e[1]/namespace::*", 301},
        {wide, "//e | //@*", 4000},
        {wide, "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='e']][1]", refused},
        {wide, "(//. | //@*)[ancestor-or-self::*[local-name()='e']][1]", 1},
        {flat, "//*[count(//*) > 0]", refused},
        {flat, "//e[count(following-sibling::e) = 0]", refused},
        {flat, "//e[@k = //e/@k]", refused},
        {flat, "//e[../* | ../@*]", refused},
        {flat, "count(//e | //e/@k | //e)", 0},
        {flat, "//e[last()]/@k | //e[1]", 2},
        {flat, "(//. | //@*)[ancestor-or-self::*[local-name()='e']]", 8000},
        {soap, "(//. | //@* | //namespace::*)[not(ancestor-or-self::ds:Signature)]", 135026},
        {soap, "(//. | //@* | //namespace::*)[ancestor-or-self::s:Body]", 135013},
        {soap, "//s:Body//m:C[ancestor::m:R/@n = '1']", 5000},
    };
    for (const auto& c : cases) EXPECT_EQ(selected(c.doc.doc(), c.expr), c.nodes) << c.expr;
    // The canonical form of a refused selection is the same error.
    try {
        CanonicalizeNodeSet(wide, "//namespace::*");
        ADD_FAILURE() << "no error";
    } catch (const addon_exception::XMLDocException& e) {
        EXPECT_EQ(e.code(), 3);
    }
}

// Work that libxml2 does without counting it, in time out of proportion to
// the nodes it visits, on documents of a few hundred KB: steps from sets of
// nodes are answered at once, string conversions and results past their
// bounds are refused, as a comparison or union beside a variable is.
TEST(XPathSelection, WorkLibxml2DoesNotCountIsBounded) {
    XMLDocHolder flat, parents, pairs;
    parse(flat, "<r>" + repeated("<e>ab</e>", 20000) + "</r>");
    parse(parents, "<r>" + repeated("<p><c/></p>", 20000) + "</r>");
    parse(pairs, "<r>" + repeated("<a>x1</a><b>y1</b>", 10000) + "</r>");
    std::string slashes = "/";
    for (int i = 0; i < 1000; ++i) slashes += ", /";
    const long refused = -1;
    const struct {
        const XMLDocHolder& doc;
        std::string expr;
        long nodes;  // 0: a value that is no node set
    } cases[] = {
        {flat, "//e/following::e", 19999},
        {flat, "//e/preceding::e", 19999},
        {flat, "//e/following-sibling::e", 19999},
        {flat, "/r/e[last()]/preceding-sibling::e", 19999},
        {flat, "//text()/following::text()", 19999},
        {parents, "//c/..", 20000},
        {parents, "//c/ancestor::*", 20001},
        {parents, "//p//c", 20000},
        {parents, "//p/following::c[1]", 19999},
        {pairs, "//a = //b", 0},
        {pairs, "//a[. = //b]", refused},
        {flat, "//e[contains(., 'b')]", 20000},
        {flat, "//e[contains(/, 'zz')]", refused},
        {flat, "//e[/ = 'zz']", refused},
        {flat, "//e[string-length(/) + 1 > 0]", refused},
        {flat, "concat(" + slashes + ")", refused},
        {flat, "translate(/, /, '')", 0},
        {flat, "contains(/, substring(/, 2))", 0},
        {flat, "//e[../* | ../*] or $v", refused},
    };
    for (const auto& c : cases) {
        const std::clock_t start = std::clock();
        EXPECT_EQ(selected(c.doc.doc(), c.expr), c.nodes) << c.expr.substr(0, 60);
        // Seconds where libxml2's own ways take minutes to hours.
        EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 10.0) << c.expr.substr(0, 60);
    }
}
