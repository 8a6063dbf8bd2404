// Document holder, node handles, serialisation and the layer's exceptions.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <string>
#include <vector>

#include "tree_walk.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"

using addon_exception::AddonException;
using addon_exception::TollundException;
using addon_exception::XMLDocException;

namespace {

// Prepended to inputs so that parseUtf16 sees the caller's own declaration; the parse cases expect
// one such declaration to be accepted and a second one after it to be rejected.
const std::u16string kDecl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

std::string name(XMLNodeRef n) {
    return n ? reinterpret_cast<const char*>(n.get()->name) : "<none>";
}

std::string attr(XMLNodeRef n, const char* a) {
    xmlChar* v = xmlGetProp(n.get(), reinterpret_cast<const xmlChar*>(a));
    std::string out = v ? reinterpret_cast<const char*>(v) : "<none>";
    xmlFree(v);
    return out;
}

// One expected entry of an exception table: id is what goes to the constructor, and the other four
// fields are what the accessors must return for it.
struct ExceptionRow {
    int id;
    std::u16string caption;
    std::u16string text;
    int code;
    std::u16string codeText;
};

// SCOPED_TRACE tags every failure with the row's id, so a mismatch names the table entry; every
// row is also expected to carry no details.
void expectRow(const AddonException& e, const ExceptionRow& row) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(e.caption(), row.caption);
    EXPECT_EQ(e.text(), row.text);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.code_text(), row.codeText);
    EXPECT_EQ(e.id(), row.id);
    EXPECT_TRUE(e.details().empty());
}

}  // namespace

// Entry 0 is expected to have an empty caption and text but still a code text of "0"; entries 1 to
// 5 share one caption and differ only in text.
TEST(XmlExceptions, DocExceptionTable) {
    const std::vector<ExceptionRow> rows = {
        {0, u"", u"", 0, u"0"},
        {1, u"XML документ", u"Системная криптографическая ошибка - 0x.", 1, u"1"},
        {2, u"XML документ", u"Не создался контекст XPath", 2, u"2"},
        {3, u"XML документ", u"Неверное выражение XPath", 3, u"3"},
        {4, u"XML документ", u"Ошибка канонизации ", 4, u"4"},
        {5, u"XML документ", u"Ошибка в формате XML документа ", 5, u"5"},
    };
    // The second argument is 0 here so that the table entry follows the id alone.
    for (const auto& row : rows) expectRow(XMLDocException(row.id, 0), row);

    // The flag selects entry 1 whatever the code; id() keeps the code.
    XMLDocException flagged(4, 1);
    EXPECT_EQ(flagged.code(), 1);
    EXPECT_EQ(flagged.text(), u"Системная криптографическая ошибка - 0x.");
    EXPECT_EQ(flagged.id(), 4);
}

// Only ids 0, 2 and 3 are checked; id 3 carries the same format-error text as entry 5 of the
// document table.
TEST(XmlExceptions, TollundExceptionTable) {
    const std::vector<ExceptionRow> rows = {
        {0, u"", u"", 0, u"0"},
        {2, u"XML документ", u"Тэг не найден", 2, u"2"},
        {3, u"XML документ", u"Ошибка в формате XML документа ", 3, u"3"},
    };
    for (const auto& row : rows) expectRow(TollundException(row.id, 0), row);
}

TEST(XmlExceptions, CaughtThroughTheBase) {
    try {
        throw TollundException(2, 0);
    } catch (const AddonException& e) {
        // Reading the text through the base reference shows that the derived class's table entry
        // survives a catch by the base type.
        EXPECT_EQ(e.text(), u"Тэг не найден");
        return;
    }
    FAIL() << "not caught through the base";
}

TEST(XmlDocHolder, ParseUtf16) {
    struct Case {
        const char* what;
        std::u16string text;
        bool ok;
    } cases[] = {
        {"empty", u"", false},
        {"plain", u"<a/>", true},
        {"with the caller's declaration", kDecl + u"<a>б</a>", true},
        {"second declaration", kDecl + u"<?xml version=\"1.0\"?><a/>", false},
        {"not well-formed", kDecl + u"<a><b></a>", false},
        {"two roots", u"<a/><b/>", false},
        {"lone surrogate", u"<a>\xD800</a>", false},
    };
    // A fresh holder for each case, so a failed parse can be seen to leave doc() null: it is
    // expected non-null exactly when parseUtf16 returns true, and an empty text or a lone
    // surrogate counts as failure.
    for (const auto& c : cases) {
        XMLDocHolder h;
        EXPECT_EQ(h.parseUtf16(c.text), c.ok) << c.what;
        EXPECT_EQ(h.doc() != nullptr, c.ok) << c.what;
    }
}

TEST(XmlDocHolder, ParseWide) {
    XMLDocHolder h;
    // A null pointer is reported as failure rather than parsed; the next input holds a character
    // outside the BMP, which must survive the wide-to-UTF-16 path.
    EXPECT_FALSE(h.parseWide(nullptr));
    EXPECT_TRUE(h.parseWide(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\U0001F600ж</a>"));
    // Serialising the root gives the element alone, without the declaration the input carried.
    EXPECT_EQ(serializeNodeUtf16(h, h.root()), u"<a>\U0001F600ж</a>");
    XMLDocHolder bad;
    EXPECT_FALSE(bad.parseWide(L"<a>"));
}

// A second createDocument must throw code 5 and leave the first document in place, which the
// pointer comparison at the end checks.
TEST(XmlDocHolder, CreateDocumentTwiceRaisesCode5) {
    XMLDocHolder h;
    h.createDocument();
    xmlDocPtr first = h.doc();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(first->version), "1.0");
    try {
        h.createDocument();
        FAIL() << "no exception";
    } catch (const XMLDocException& e) {
        EXPECT_EQ(e.code(), 5);
    }
    EXPECT_EQ(h.doc(), first);
}

TEST(XmlDocHolder, BuildsAndSerialisesNodes) {
    XMLDocHolder h;
    h.createDocument();
    XMLNodeRef root = h.newElement("root");
    h.setRoot(root);
    EXPECT_EQ(h.root(), root);
    root.declareNamespace("ds", "http://www.w3.org/2000/09/xmldsig#");
    // The namespace comes from root, which declareNamespace has already put in "ds" (the output
    // shows ds:root). Narrow content such as "a &amp; b" is taken as already escaped and written
    // unchanged.
    XMLNodeRef child = root.addChild(h.newElement("c", root.get()->ns, "a &amp; b"));
    child.setAttribute("Id", "x\"y");
    XMLNodeRef empty = root.addChild(h.newElement("e"));
    EXPECT_EQ(empty.setAttribute("k", "v") != nullptr, true);
    XMLNodeRef text = xmlNewDocText(h.doc(), reinterpret_cast<const xmlChar*>("t"));
    // Attributes go only on elements: on a text node setAttribute returns null and adds nothing.
    EXPECT_EQ(text.setAttribute("k", "v"), nullptr) << "attributes only on elements";
    root.addChild(text);
    // The UTF-16 overload takes plain text: "<ж😀>" comes out as "&lt;ж😀&gt;", unlike the narrow
    // content above.
    root.addChild(h.newElement("u", nullptr, std::u16string(u"<ж\U0001F600>")));

    EXPECT_EQ(serializeNodeUtf16(h, root),
              u"<ds:root xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
              u"<ds:c Id=\"x&quot;y\">a &amp; b</ds:c><e k=\"v\"/>t"
              u"<u>&lt;ж\U0001F600&gt;</u></ds:root>");
    // Only the declarations a subtree carries itself are written.
    EXPECT_EQ(serializeNodeUtf16(h, child), u"<ds:c Id=\"x&quot;y\">a &amp; b</ds:c>");

    // The copy is detached (parent null) and owned by the test, hence the xmlFreeNode below; it
    // still carries the ds declaration, so both forms match.
    XMLNodeRef copy = root.deepCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy.get()->parent, nullptr);
    EXPECT_EQ(serializeNodeUtf16(h, copy), serializeNodeUtf16(h, root));
    xmlFreeNode(copy.get());

    // Like the narrow content, the text given to setText is already escaped and is written as it
    // stands.
    child.setText("p &lt; q");
    EXPECT_EQ(serializeNodeUtf16(h, child), u"<ds:c Id=\"x&quot;y\">p &lt; q</ds:c>");
}

TEST(XmlDocHolder, DeclareNamespaceTwiceLeavesNodeInNoNamespace) {
    XMLDocHolder h;
    h.createDocument();
    XMLNodeRef n = h.newElement("n");
    // The first declaration succeeds; redeclaring the same prefix returns null and also leaves the
    // node in no namespace. The node was never attached, so the test frees it.
    ASSERT_NE(n.declareNamespace("p", "urn:one"), nullptr);
    EXPECT_EQ(n.declareNamespace("p", "urn:two"), nullptr);
    EXPECT_EQ(n.get()->ns, nullptr);
    xmlFreeNode(n.get());
}

TEST(XmlDocHolder, SerialiseCyrillicAndEmpty) {
    XMLDocHolder h;
    h.createDocument();
    XMLNodeRef a = h.newElement("a", nullptr, std::u16string(u"я"));
    h.setRoot(a);
    EXPECT_EQ(serializeNodeUtf16(h, a), u"<a>я</a>");
    XMLNodeRef b = h.newElement("b");
    a.addChild(b);
    // An element without content self-closes when serialised alone.
    EXPECT_EQ(serializeNodeUtf16(h, b), u"<b/>");
}

TEST(XmlDocHolder, SerializeUtf16WholeDocument) {
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(u"<a>ж\U0001F600</a>"));
    // The whole-document form starts with a byte-order mark, declares UTF-16 and ends with a
    // newline; a holder without a document gives an empty string.
    EXPECT_EQ(h.serializeUtf16(),
              u"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<a>ж\U0001F600</a>\n");
    XMLDocHolder none;
    EXPECT_EQ(none.serializeUtf16(), u"");
}

TEST(XmlDocHolder, FindByName) {
    XMLDocHolder h;
    // The first "x" in document order is the deeper one; a CDATA section
    // (a node without a name) comes before every match and is passed over.
    ASSERT_TRUE(h.parseUtf16(
        u"<r><![CDATA[c]]><a><x n=\"1\"/></a><x n=\"2\"/><!--k--></r>"));
    EXPECT_EQ(attr(h.findByName("x"), "n"), "1");
    EXPECT_EQ(name(h.findByName("r")), "r");
    EXPECT_EQ(h.findByName("y"), XMLNodeRef());
    EXPECT_EQ(h.findByName("xx"), XMLNodeRef());
    // An empty name matches nothing, not even nodes without a name.
    EXPECT_EQ(h.findByName(""), XMLNodeRef());
    // Text and comment nodes answer to the library's names for them.
    EXPECT_EQ(h.findByName("comment").get()->type, XML_COMMENT_NODE);
    XMLDocHolder none;
    EXPECT_EQ(none.findByName("x"), XMLNodeRef());

    XMLDocHolder typed;
    // The DOCTYPE node precedes the root and bears the same name "Body", yet the search is
    // expected to return the root element.
    ASSERT_TRUE(typed.parseUtf16(u"<!DOCTYPE Body [<!ELEMENT Body ANY>]><Body/>"));
    EXPECT_EQ(typed.findByName("Body"), typed.root());
}

TEST(XmlDocHolder, FindByAttribute) {
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(
        u"<r xmlns:w=\"urn:w\"><a Id=\"one\"/><b w:Id=\"it's\"/><c Id=\"it's\" k=\"2\"/>"
        u"<d Id=\"x']|//*[@k='2\"/></r>"));
    EXPECT_EQ(name(h.findByAttribute("one", "Id")), "a");
    // Quotes in the value are matched literally, never read as an expression.
    EXPECT_EQ(name(h.findByAttribute("it's", "Id")), "c");
    // A prefixed attribute name is resolved through the document's w binding, so only b matches,
    // while the unprefixed search above passes over b.
    EXPECT_EQ(name(h.findByAttribute("it's", "w:Id")), "b");
    EXPECT_EQ(name(h.findByAttribute("x']|//*[@k='2", "Id")), "d");
    EXPECT_EQ(h.findByAttribute("none", "Id"), XMLNodeRef());
    // "2" is the value of k, not of Id, so nothing matches.
    EXPECT_EQ(h.findByAttribute("2", "Id"), XMLNodeRef());
    // Names that are empty, hold a space, start with @ or carry expression text are refused with
    // code 3, the invalid-expression entry of the document table.
    for (const char* bad : {"", "a b", "@Id", "Id]|//*[@k"}) {
        try {
            h.findByAttribute("one", bad);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const XMLDocException& e) {
            EXPECT_EQ(e.code(), 3) << bad;
        }
    }
}

TEST(XmlDocHolder, IdAttributeAndPrefix) {
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(
        u"<r xmlns:wsu=\"urn:u\" xmlns=\"urn:d\"><a wsu:Id=\"p1\"/><b Id=\"p2\"/><c id=\"no\"/></r>"));
    XMLNodeRef a = h.findByName("a");
    XMLNodeRef b = h.findByName("b");
    XMLNodeRef c = h.findByName("c");
    EXPECT_EQ(getIdAttribute(a), "p1");
    EXPECT_EQ(getIdAttributePrefix(a), "wsu");
    EXPECT_EQ(getIdAttribute(b), "p2");
    // An unprefixed Id gives an empty prefix even though a default namespace is in scope, and the
    // lower-case id of c is not taken as one.
    EXPECT_EQ(getIdAttributePrefix(b), "");
    EXPECT_EQ(getIdAttribute(c), "");
    EXPECT_EQ(getIdAttribute(XMLNodeRef()), "");
}

// The one walk of a tree: document order, each way out of an element said
// once, a skipped element's content left alone, and a bounded walk that
// never leaves its root (nor reaches the root's own siblings).
TEST(TreeWalk, FormsVisitWhatTheySay) {
    // 42 is the byte length of the literal: 3+3+4+1+3+4+4+4+8+4+4. With no whitespace between
    // tags, a is r's first child.
    xmlDocPtr doc = xmlReadMemory("<r><a><b/>t<d><e/></d></a><!--x--><c/></r>", 42, nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    xmlNodePtr r = xmlDocGetRootElement(doc);
    xmlNodePtr a = r->children;
    // Text, comment and document nodes get fixed labels, so the traces read the same whatever name
    // the library keeps on those nodes.
    auto nameOf = [](xmlNodePtr n) {
        if (n->type == XML_TEXT_NODE) return std::string("text");
        if (n->type == XML_COMMENT_NODE) return std::string("comment");
        if (n->type == XML_DOCUMENT_NODE) return std::string("/");
        return std::string(reinterpret_cast<const char*>(n->name));
    };
    struct Trace {
        std::string visits, ups;
    };
    // Builds a visit callback that logs each node and returns skipAt for the node called skipName
    // (Descend for every other node), so one helper serves the skip and stop cases.
    auto record = [&](Trace& t, xmlwalk::Next skipAt, const char* skipName) {
        return [&t, &nameOf, skipAt, skipName](xmlNodePtr n) {
            t.visits += nameOf(n) + " ";
            return skipName && nameOf(n) == skipName ? skipAt : xmlwalk::Next::Descend;
        };
    };
    // Each case runs one walk form and compares the visit order, the elements reported on the way
    // out and whether the walk finished. In "d a r " only elements with children are reported: b,
    // e and c are empty and give no exit.
    const struct {
        const char* what;
        std::function<bool(Trace&)> walk;
        const char* visits;
        const char* ups;
        bool whole;
    } cases[] = {
        {"whole tree", [&](Trace& t) {
             return xmlwalk::walkTree(r, record(t, xmlwalk::Next::Descend, nullptr),
                                      [&](xmlNodePtr e) { t.ups += nameOf(e) + " "; });
         }, "r a b text d e comment c ", "d a r ", true},
        {"document", [&](Trace& t) {
             return xmlwalk::walkDocument(doc, record(t, xmlwalk::Next::Descend, nullptr),
                                          [&](xmlNodePtr e) { t.ups += nameOf(e) + " "; });
         }, "/ r a b text d e comment c ", "d a r ", true},
        {"below a", [&](Trace& t) {
             return xmlwalk::walkBelow(a, record(t, xmlwalk::Next::Descend, nullptr),
                                       [&](xmlNodePtr e) { t.ups += nameOf(e) + " "; });
         }, "b text d e ", "d ", true},
        {"from b, under a", [&](Trace& t) {
             return xmlwalk::walkFrom(a->children, a, record(t, xmlwalk::Next::Descend, nullptr),
                                      [&](xmlNodePtr e) { t.ups += nameOf(e) + " "; });
         }, "b text d e ", "d ", true},
        {"a skipped", [&](Trace& t) {
             return xmlwalk::walkTree(r, record(t, xmlwalk::Next::Skip, "a"),
                                      [&](xmlNodePtr e) { t.ups += nameOf(e) + " "; });
         }, "r a comment c ", "r ", true},
        {"stopped at d", [&](Trace& t) {
             return xmlwalk::walkTree(r, record(t, xmlwalk::Next::Stop, "d"),
                                      [&](xmlNodePtr e) { t.ups += nameOf(e) + " "; });
         }, "r a b text d ", "", false},
        {"a bool answer, up without the element", [&](Trace& t) {
             int ups = 0;
             const bool whole = xmlwalk::walkTree(
                 r, [&](xmlNodePtr n) { t.visits += nameOf(n) + " "; return nameOf(n) != "c"; }, [&] { ++ups; });
             t.ups = std::to_string(ups);
             return whole;
         }, "r a b text d e comment c ", "2", false},
    };
    for (const auto& c : cases) {
        Trace t;
        EXPECT_EQ(c.walk(t), c.whole) << c.what;
        EXPECT_EQ(t.visits, c.visits) << c.what;
        EXPECT_EQ(t.ups, c.ups) << c.what;
    }
    xmlFreeDoc(doc);
}

// The tree holds each entity's text where the document refers to it, however
// the entity was first met (a namespace declaration, a default no element
// takes or the element overrides, another entity, an entity holding markup),
// and no reference is left for later code to read.
TEST(XmlDoc, TreeHoldsWhatReferencesStandFor) {
    const struct {
        const char* subset;
        const char* header;
        const char* body;
        const char* text;  // the Body's text in the tree
    } cases[] = {
        {"<!ENTITY amt \"1000000\">", "<Hdr xmlns:v=\"urn:v:&amt;\"/>", "Pay &amt; to Bob", "Pay 1000000 to Bob"},
        {"<!ENTITY amt \"1000000\">", "<Hdr xmlns=\"urn:v:&amt;\"/>", "Pay &amt; to Bob", "Pay 1000000 to Bob"},
        {"<!ENTITY amt \"1000000\"><!ATTLIST zz a CDATA \"&amt;\">", "<Hdr/>", "Pay &amt; to Bob", "Pay 1000000 to Bob"},
        {"<!ENTITY amt \"1000000\"><!ATTLIST Hdr a CDATA \"&amt;\">", "<Hdr a=\"x\"/>", "Pay &amt; to Bob",
         "Pay 1000000 to Bob"},
        {"<!ENTITY inner \"1000000\"><!ENTITY amt \"&inner;\">", "<Hdr xmlns:v=\"urn:v:&inner;\"/>",
         "Pay &amt; to Bob", "Pay 1000000 to Bob"},
        {"<!ENTITY amt \"1000000\"><!ENTITY m \"<b>&amt;</b>\">", "<Hdr xmlns:v=\"urn:v:&amt;\"/>", "Pay &m; to Bob",
         "Pay 1000000 to Bob"},
    };
    for (const auto& c : cases) {
        // Internal subset first, then a header element that brings in the entity some other way,
        // then the Body whose text is checked.
        const std::string doc = std::string("<!DOCTYPE R [") + c.subset + "]><R>" + c.header + "<Body>" + c.body +
                                "</Body></R>";
        SCOPED_TRACE(doc);
        XMLDocHolder h;
        ASSERT_TRUE(h.parseUtf16(marten_xml::Utf8ToUtf16(doc)));
        // xmlNodeGetContent joins the text of the whole subtree, so an entity holding a b element
        // still reads as one string; the copy is freed after the comparison.
        xmlChar* text = xmlNodeGetContent(h.findByName("Body").get());
        EXPECT_STREQ(reinterpret_cast<const char*>(text), c.text);
        xmlFree(text);
        bool references = false;
        // Starts at the document's first child, so the DTD node is walked as well; attribute
        // values are checked too, since a reference could also remain inside them.
        xmlwalk::walkTree(
            h.doc()->children,
            [&](xmlNodePtr n) {
                references = references || n->type == XML_ENTITY_REF_NODE;
                if (n->type == XML_ELEMENT_NODE)
                    for (xmlAttrPtr a = n->properties; a; a = a->next)
                        for (xmlNodePtr v = a->children; v; v = v->next)
                            references = references || v->type == XML_ENTITY_REF_NODE;
                return true;
            },
            [] {});
        EXPECT_FALSE(references);
    }
}
