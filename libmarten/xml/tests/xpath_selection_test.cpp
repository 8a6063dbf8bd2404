// XPath selections with unions merged by hashing: the same nodes as
// libxml2's own evaluation (and the same order wherever libxml2's order is
// document order), and the same canonical forms, on the corpus and on
// generated documents.
#include <gtest/gtest.h>

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <dirent.h>
#include <sys/resource.h>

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

using xmltest::Context;
using xmltest::contextFor;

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

namespace {

// Evaluates in this process (the rewrite) or through the child process.
enum class Way { Here, Child };

XPathObject evaluateBy(Way way, xmlXPathContextPtr ctx, const std::string& expr) {
    return way == Way::Here ? EvaluateSelectionHere(ctx, expr, true) : EvaluateSelection(ctx, expr, true);
}

// The same check as expectSameSelection, by either way; a refusal is
// reported rather than compared (a failure unless `refusals` counts it).
// False when the selection was refused.
bool sameAsLibxml2(Way way, xmlDocPtr doc, const std::string& expr, int* refusals = nullptr) {
    XPathObject expected = libxmlEval(doc, expr);
    Context ctx = contextFor(doc);
    XPathObject actual;
    try {
        actual = evaluateBy(way, ctx.get(), expr);
    } catch (const addon_exception::XMLDocException& e) {
        if (refusals) ++*refusals;
        else ADD_FAILURE() << expr << ": refused: " << marten_xml::Utf16ToUtf8(e.text());
        return false;
    }
    EXPECT_EQ(actual == nullptr, expected == nullptr) << expr;
    if (!expected || !actual) return true;
    EXPECT_EQ(actual->type, expected->type) << expr;
    if (actual->type != expected->type) return true;
    if (expected->type != XPATH_NODESET) {
        xmlChar* a = xmlXPathCastToString(actual.get());
        xmlChar* e = xmlXPathCastToString(expected.get());
        EXPECT_STREQ(reinterpret_cast<char*>(a), reinterpret_cast<char*>(e)) << expr;
        xmlFree(a);
        xmlFree(e);
        return true;
    }
    xmlNodeSetPtr a = actual->nodesetval, e = expected->nodesetval;
    const int an = a ? a->nodeNr : 0, en = e ? e->nodeNr : 0;
    EXPECT_EQ(an, en) << expr;
    if (an != en) return true;
    NodeKeySet keys;
    for (int i = 0; i < en; ++i) keys.insert(e->nodeTab[i]);
    for (int i = 0; i < an; ++i) EXPECT_TRUE(keys.contains(a->nodeTab[i])) << expr << ": " << describe(a->nodeTab[i]);
    if (hasNamespaceNodes(e)) return true;
    for (int i = 0; i < an; ++i) {
        EXPECT_EQ(a->nodeTab[i], e->nodeTab[i]) << expr << ": position " << i + 1;
        if (a->nodeTab[i] != e->nodeTab[i]) break;
    }
    return true;
}

// Random XPath 1.0 expressions over the generated documents' names: paths
// on every axis with predicates of positions, paths, comparisons and
// functions, unions, and values that are no node sets.
class ExpressionGenerator {
public:
    explicit ExpressionGenerator(unsigned seed) : rng_(seed) {}

    std::string expression() {
        switch (pick(8)) {
            case 0: return path(2) + " | " + path(2);
            case 1: return "(" + path(2) + " | " + path(1) + ")" + predicate(1);
            case 2: return "count(" + path(2) + ")";
            case 3: return "string(" + path(2) + ")";
            case 4: return path(1) + " " + comparison() + " " + path(1);
            default: return path(2);
        }
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    template <size_t N>
    const char* one(const char* const (&options)[N]) { return options[pick(static_cast<int>(N))]; }

    std::string comparison() {
        static const char* const kOps[] = {"=", "!=", "<", "<=", ">", ">="};
        return one(kOps);
    }

    std::string step(int depth) {
        static const char* const kAxes[] = {
            "child", "descendant", "descendant-or-self", "self", "parent", "ancestor", "ancestor-or-self",
            "following", "following-sibling", "preceding", "preceding-sibling", "attribute", "namespace"};
        static const char* const kTests[] = {"*", "node()", "text()", "comment()", "processing-instruction()",
                                             "p:a", "p:div", "p:*", "p:mod"};
        static const char* const kAttributes[] = {"k", "p:n", "*"};
        std::string s;
        switch (pick(10)) {
            case 0: s = "."; break;
            case 1: s = ".."; break;
            case 2: s = std::string("@") + one(kAttributes); break;
            case 3: s = one(kTests); break;
            default: {
                const std::string axis = one(kAxes);
                if (axis == "attribute") s = axis + "::" + one(kAttributes);
                else if (axis == "namespace") s = axis + "::" + (pick(2) ? "*" : "p");
                else s = axis + "::" + one(kTests);
            }
        }
        if (depth > 0 && s != "." && s != "..") {
            const int n = pick(4) == 0 ? 2 : pick(2);
            for (int i = 0; i < n; ++i) s += predicate(depth - 1);
        }
        return s;
    }

    std::string relative(int depth) {
        std::string p = step(depth);
        for (int n = pick(3); n > 0; --n) p += (pick(3) ? "/" : "//") + step(depth);
        return p;
    }

    std::string path(int depth) {
        switch (pick(4)) {
            case 0: return "/" + relative(depth);
            case 1: return relative(depth);
            default: return "//" + relative(depth);
        }
    }

    std::string predicate(int depth) {
        std::string inner;
        switch (pick(13)) {
            case 0: inner = std::to_string(1 + pick(3)); break;
            case 1: inner = "last()"; break;
            case 2: inner = "position() " + comparison() + " " + std::to_string(1 + pick(3)); break;
            case 3: inner = relative(depth); break;
            case 4: inner = "not(" + relative(depth) + ")"; break;
            case 5: inner = relative(depth) + " " + comparison() + " '" + (pick(2) ? "a|b" : "t3") + "'"; break;
            case 6: inner = "count(" + relative(depth) + ") " + comparison() + " " + std::to_string(pick(3)); break;
            case 7: inner = "string-length(" + relative(depth) + ") > " + std::to_string(pick(3)); break;
            case 8: inner = "contains(string(" + relative(depth) + "), '" + (pick(2) ? "t" : "1") + "')"; break;
            case 9: inner = relative(depth) + " " + comparison() + " " + relative(depth); break;
            case 10: inner = predicateBody(depth) + (pick(2) ? " and " : " or ") + predicateBody(depth); break;
            case 11: inner = "local-name() = '" + std::string(pick(2) ? "a" : "div") + "'"; break;
            default: inner = "position() mod 2 = " + std::to_string(pick(2)); break;
        }
        return "[" + inner + "]";
    }

    std::string predicateBody(int depth) {
        std::string p = predicate(depth);
        return p.substr(1, p.size() - 2);
    }

    std::mt19937 rng_;
};

}  // namespace

// Every selection the rewrite takes gives libxml2's nodes: random
// expressions over small generated documents, evaluated here, against
// libxml2's own evaluation of the same text on the same tree. A few deeply
// nested ones pass the work their document allows and are refused, which is
// no wrong answer.
TEST(XPathSelection, RandomExpressionsSelectAsLibxml2) {
    int refused = 0, total = 0;
    for (unsigned seed : {11u, 12u, 13u}) {
        XMLDocHolder h;
        parse(h, generatedDocument(seed, 40));
        ExpressionGenerator generate(seed * 7919u);
        for (int i = 0; i < 1000; ++i) {
            const std::string expr = generate.expression();
            ++total;
            sameAsLibxml2(Way::Here, h.doc(), expr, &refused);
            // Some through the child process too: its node numbers map back to the same nodes.
            if (i % 25 == 0) sameAsLibxml2(Way::Child, h.doc(), expr, &refused);
            if (::testing::Test::HasFailure()) return;  // the first difference says enough
        }
    }
    EXPECT_LE(refused * 100, total) << refused << " refused of " << total;
}

// A relative path that starts on a preceding axis inside a predicate is
// evaluated from the context node, by either way: it once went to a call
// with no first argument, answering nothing where libxml2 selects nodes.
TEST(XPathSelection, PrecedingAxesInPredicatesSelectAsLibxml2) {
    XMLDocHolder h;
    parse(h, "<r><p><c/></p><p><c/><x/></p><q><e/><zz/><e/></q><e/><e/></r>");
    const char* const expressions[] = {
        "//c/parent::*[preceding-sibling::p]",
        "//e[not(preceding-sibling::zz)]/following::e",
        "//e[preceding-sibling::zz]",
        "//*[preceding::c]",
        "//*[preceding-sibling::*[1][self::p]]",
        "//c[../preceding-sibling::node()]/..",
        "//*[count(preceding-sibling::*) = 1]",
        "//e[preceding::e and not(preceding-sibling::x)]",
        "(//e | //c)[preceding::p]",
        "count(//*[preceding-sibling::p])",
    };
    for (const char* expr : expressions) {
        for (Way way : {Way::Here, Way::Child}) EXPECT_TRUE(sameAsLibxml2(way, h.doc(), expr)) << expr;
    }
    Context ctx = contextFor(h.doc());
    XPathObject second = EvaluateSelection(ctx.get(), "//c/parent::*[preceding-sibling::p]", true);
    ASSERT_TRUE(second && second->nodesetval);
    ASSERT_EQ(second->nodesetval->nodeNr, 1);
    EXPECT_EQ(second->nodesetval->nodeTab[0], xmlDocGetRootElement(h.doc())->children->next);
}

namespace {

using xmltest::processorSeconds;

// The reason a refusal gave the page; empty when the selection was answered
// (its node count in `nodes`, 0 for a value that is no node set).
std::string reasonOf(xmlDocPtr doc, const std::string& expr, long& nodes) {
    Context ctx = contextFor(doc);
    nodes = -1;
    try {
        XPathObject o = EvaluateSelection(ctx.get(), expr, false);
        nodes = o && o->type == XPATH_NODESET && o->nodesetval ? o->nodesetval->nodeNr : 0;
        return {};
    } catch (const addon_exception::XMLDocException& e) {
        EXPECT_EQ(e.code(), 3) << expr;
        EXPECT_EQ(e.text(), u"Неверное выражение XPath (" + e.details() + u")") << expr;
        EXPECT_FALSE(e.details().empty()) << expr;
        return marten_xml::Utf16ToUtf8(e.details());
    }
}

}  // namespace

// Whatever the spelling, a selection on a document under a megabyte is
// answered or refused with its reason within the child's limits (seconds
// and megabytes, not the minutes libxml2 takes on each of these): numbers
// with exponents and NULs, which are no XPath 1.0, at once; string values
// of a parent read again for every element, charged the nodes they walk;
// ancestors of a large set, walked once each; siblings walked again for
// every element, past the work the document allows; a reverse axis whose
// positions libxml2 sorts for every node, stopped by the processor limit.
TEST(XPathSelection, SpellingsAreBoundedWhateverTheirForm) {
    XMLDocHolder flat, parents, deep, siblings, small;
    parse(flat, "<r>" + repeated("<e/>", 35000) + "</r>");              // 0.14 MB
    parse(parents, "<r>" + repeated("<e/>", 60000) + "</r>");           // 0.24 MB
    parse(deep, repeated("<a>", 250) + repeated("<c/>", 100000) + repeated("</a>", 250));  // 0.4 MB
    parse(siblings, "<r>" + repeated("<c/>", 20000) + "</r>");
    parse(small, "<r>" + repeated("<e/><zz/>", 14000) + "</r>");        // 0.11 MB
    const SelectionLimits limits = SelectionLimitsFor(parents.doc());
    EXPECT_LE(limits.seconds, 30u);
    EXPECT_EQ(limits.memoryBytes, uint64_t(512) << 20);
    const std::string exponent = "XPath 1.0 has no numbers with exponents (1e9)";
    const std::string nul = "a NUL is no part of an expression";
    const std::string work = "the selection passed the work its document allows";
    const std::string time = "the selection passed its processor-time limit";
    const std::string deadline = "the selection passed its wall-clock deadline";
    const struct {
        const XMLDocHolder& doc;
        std::string expr;
        std::string reason;  // empty: answered with `nodes`
        long nodes;
    } cases[] = {
        {flat, "//e/following::e[. != 1e9]", exponent, 0},
        {flat, "//e/following::e[. != 1E9]", exponent, 0},
        {flat, "//*[. < //* or .5e1 = 0]", exponent, 0},
        {flat, std::string("//e/following::e\0", 17), nul, 0},
        {parents, "//e[.. = ..]", work, 0},
        {parents, "//e[string-length(..) > 0]", work, 0},
        {parents, "//e[normalize-space(..)]", work, 0},
        {deep, "//c/ancestor::*", "", 250},
        {deep, "count(//c/ancestor-or-self::a)", "", 0},
        // Each element's siblings looked at again for every one: past the
        // work its document allows.
        {small, "//e[not(preceding-sibling::zz)]/following::e", work, 0},
        {siblings, "//c/preceding-sibling::c[position() > 1]", time, 0},
        // Names and literals that look like exponents are read as what they are.
        {flat, "//e[name() != '1e9'] | //e1e9", "", 35000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr.substr(0, 60));
        const double start = processorSeconds();
        long nodes = 0;
        const std::string reason = reasonOf(c.doc.doc(), c.expr, nodes);
        // A loaded machine may reach the wall-clock deadline first: either
        // bound holds the selection.
        if (c.reason == time)
            EXPECT_TRUE(reason == time || reason == deadline) << reason;
        else
            EXPECT_EQ(reason, c.reason);
        if (c.reason.empty()) {
            EXPECT_EQ(nodes, c.nodes);
        }
        // The child's processor limit, and its hard limit's margin.
        EXPECT_LT(processorSeconds() - start, limits.seconds + 5.0);
    }
    // No child went past its address space (the parent's own included).
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    EXPECT_LT(static_cast<uint64_t>(children.ru_maxrss) << 10,
              (static_cast<uint64_t>(self.ru_maxrss) << 10) + limits.memoryBytes);
}

// A namespace node is a copy that carries its URI: one declaration with a
// long URI over many empty elements makes gigabytes of copies from a small
// document. The child under its address-space limit cannot make them; the
// selection is refused with that reason, and this process stays as it was.
TEST(XPathSelection, NamespaceCopiesPastTheMemoryLimitAreRefused) {
    XMLDocHolder h;
    parse(h, "<r xmlns:u='urn:" + std::string(100000, 'u') + "'>" + repeated("<e/>", 30000) + "</r>");  // 0.22 MB
    for (const char* expr : {"//e | //e/namespace::*"}) {
        SCOPED_TRACE(expr);
        long nodes = 0;
        const std::string reason = reasonOf(h.doc(), expr, nodes);
        EXPECT_TRUE(reason == "a namespace node of the selection could not be copied" ||
                    reason == "the selection passed its memory limit" ||
                    reason == "the selection passed its processor-time limit" ||
                    reason == "the selection passed the work its document allows")
            << reason;
    }
    // A few of them are made and handed back.
    long nodes = 0;
    EXPECT_EQ(reasonOf(h.doc(), "//e[position() < 3]/namespace::u", nodes), "");
    EXPECT_EQ(nodes, 2);
}
