// Where a selection runs and what it may cost: the signature transforms'
// usual selections in this process (with or without a document type
// declaration), every other one in a child bounded with its host in total
// memory, ended with its host, and refused with the reason that is true.
#include <gtest/gtest.h>

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"
#include "xpath_selection.h"

namespace {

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

const xmlChar* xc(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// A signed SOAP envelope as a page hands it over: WS-Security header with a
// timestamp and a signature, a body of `items` entries, each with its own Id.
std::string envelope(size_t items, bool withDtd) {
    std::string s;
    if (withDtd) s += "<!DOCTYPE soap:Envelope [<!ATTLIST soap:Body mark CDATA \"b\"><!ENTITY org \"Example\">]>";
    s += "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
         " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<soap:Header><wsse:Security><wsu:Timestamp wsu:Id=\"ts-1\"><wsu:Created>2026-01-01T00:00:00Z"
         "</wsu:Created></wsu:Timestamp>"
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
         "<ds:Reference URI=\"#body-1\"><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>"
         "<ds:SignatureValue>BBBB</ds:SignatureValue></ds:Signature></wsse:Security></soap:Header>"
         "<soap:Body wsu:Id=\"body-1\"><m:List xmlns:m=\"urn:example:list\">";
    for (size_t i = 0; i < items; ++i)
        s += "<m:Item wsu:Id=\"i" + std::to_string(i) + "\" kind=\"k\">" + std::string(withDtd ? "&org; " : "") +
             "entry " + std::to_string(i) + "<!-- note --></m:Item>";
    s += "</m:List></soap:Body></soap:Envelope>";
    return s;
}

void parse(XMLDocHolder& h, const std::string& utf8) {
    ASSERT_TRUE(h.parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + marten_xml::Utf8ToUtf16(utf8)));
}

// Same nodes as libxml2's own evaluation, in any order.
void expectLibxml2Nodes(xmlDocPtr doc, const std::string& expr, const XPathObject& actual) {
    Context ctx = contextFor(doc);
    XPathObject expected(xmlXPathEval(xc(expr), ctx.get()));
    ASSERT_TRUE(expected && actual) << expr;
    ASSERT_EQ(expected->type, XPATH_NODESET) << expr;
    ASSERT_EQ(actual->type, XPATH_NODESET) << expr;
    const int en = expected->nodesetval ? expected->nodesetval->nodeNr : 0;
    const int an = actual->nodesetval ? actual->nodesetval->nodeNr : 0;
    ASSERT_EQ(an, en) << expr;
    ASSERT_GT(en, 0) << expr;
    NodeKeySet keys;
    for (int i = 0; i < en; ++i) keys.insert(expected->nodesetval->nodeTab[i]);
    for (int i = 0; i < an; ++i) EXPECT_TRUE(keys.contains(actual->nodesetval->nodeTab[i])) << expr;
}

// The selections signature transforms make, whose cost their shape shows.
const std::vector<std::string> kHonestForms = {
    "(//. | //@* | //namespace::*)[not(ancestor-or-self::ds:Signature)]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::soap:Body]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::ds:SignedInfo]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::soap:Body and not(ancestor-or-self::ds:Signature)]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[@wsu:Id='body-1']]",
    "(//. | //@* | //namespace::*)[not(self::comment())][not(ancestor::ds:Signature)]",
    "//soap:Body//. | //soap:Body//@* | //soap:Body//namespace::*",
    "//ds:SignedInfo//. | //ds:SignedInfo//@* | //ds:SignedInfo//namespace::*",
    "//ds:SignedInfo",
    "//*[@wsu:Id='body-1']",
    "//m:Item[@wsu:Id='i3']/@wsu:Id",
};

TEST(SelectionHost, SignatureFormsRunHereWithOrWithoutADocumentTypeDeclaration) {
    for (bool withDtd : {false, true}) {
        XMLDocHolder h;
        parse(h, envelope(40, withDtd));
        ASSERT_EQ(h.doc()->intSubset != nullptr, withDtd);
        for (const std::string& expr : kHonestForms) {
            SCOPED_TRACE(expr + (withDtd ? " (with a DTD)" : ""));
            Context ctx = contextFor(h.doc());
            const uint64_t before = SelectionChildrenStarted();
            XPathObject out = EvaluateSelection(ctx.get(), expr, false);
            EXPECT_EQ(SelectionChildrenStarted(), before) << "ran in a child";
            expectLibxml2Nodes(h.doc(), expr, out);
        }
    }
}

// Names in the native ancestor tests mean what XPath means: a prefix stands
// for the namespace the context binds it to (whatever prefix the document
// writes), no prefix for no namespace (a default namespace is not none), an
// attribute test's prefix likewise; an unbound prefix fails as in libxml2.
TEST(SelectionHost, AncestorNameTestsReadNamesAsXPathDoes) {
    XMLDocHolder h;
    parse(h, "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><a:s a:k=\"1\" k=\"2\"><t/></a:s>"
             "<x:s xmlns:x=\"urn:a\" k=\"1\"><u/></x:s><s xmlns=\"urn:a\"><v/></s><s><w b:k=\"1\"/></s>"
             "<b:s a:k=\"2\"/></r>");
    const std::vector<std::string> forms = {
        "(//. | //@* | //namespace::*)[ancestor-or-self::a:s]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::s]",
        "(//. | //@* | //namespace::*)[not(ancestor::a:s)]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[@a:k='1']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[@a:k='2' and local-name()='s']]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[@k='1']]",
        "(//. | //@*)[ancestor::* and not(ancestor-or-self::b:s)]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::b:k or ancestor-or-self::*[@b:k='1']]",
    };
    for (const std::string& expr : forms) {
        SCOPED_TRACE(expr);
        Context ctx = contextFor(h.doc());
        xmlXPathRegisterNs(ctx.get(), xc("a"), xc("urn:a"));
        xmlXPathRegisterNs(ctx.get(), xc("b"), xc("urn:b"));
        const uint64_t before = SelectionChildrenStarted();
        XPathObject out = EvaluateSelection(ctx.get(), expr, false);
        // Here only when every predicate was read as a native one.
        EXPECT_EQ(SelectionChildrenStarted(), before);
        Context reference = contextFor(h.doc());
        xmlXPathRegisterNs(reference.get(), xc("a"), xc("urn:a"));
        xmlXPathRegisterNs(reference.get(), xc("b"), xc("urn:b"));
        XPathObject expected(xmlXPathEval(xc(expr), reference.get()));
        ASSERT_TRUE(expected && out);
        const int en = expected->nodesetval ? expected->nodesetval->nodeNr : 0;
        ASSERT_EQ(out->nodesetval ? out->nodesetval->nodeNr : 0, en);
        NodeKeySet keys;
        for (int i = 0; i < en; ++i) keys.insert(expected->nodesetval->nodeTab[i]);
        for (int i = 0; i < en; ++i) EXPECT_TRUE(keys.contains(out->nodesetval->nodeTab[i]));
    }
    Context bare(xmlXPathNewContext(h.doc()));
    bare->error = marten_xml::silentStructuredError;
    EXPECT_EQ(EvaluateSelection(bare.get(), "(//. | //@*)[ancestor-or-self::q:s]", false), nullptr);
    EXPECT_EQ(xmlXPathEval(xc("(//. | //@*)[ancestor-or-self::q:s]"), bare.get()), nullptr);
}

// What still goes to the child: forms whose cost their shape does not show.
TEST(SelectionHost, FormsOfUnknownCostRunInTheChild) {
    XMLDocHolder h;
    parse(h, envelope(10, false));
    const std::vector<std::string> unknown = {
        "//*[count(//*) > 1]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[count(../*) > 1]]",
        "//m:Item[preceding::m:Item]",
        "(//. | //@*)[ancestor-or-self::ds:Signature[1]]",
    };
    for (const std::string& expr : unknown) {
        SCOPED_TRACE(expr);
        Context ctx = contextFor(h.doc());
        const uint64_t before = SelectionChildrenStarted();
        XPathObject out = EvaluateSelection(ctx.get(), expr, false);
        EXPECT_EQ(SelectionChildrenStarted(), before + 1);
        expectLibxml2Nodes(h.doc(), expr, out);
    }
}

}  // namespace
