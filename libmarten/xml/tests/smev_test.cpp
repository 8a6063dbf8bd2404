// The SMEV normalising transform as a table of input and normal form.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <iterator>
#include <random>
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

// One row of a table-driven test: the label that names a failing row, the UTF-8 input document,
// and the exact text the transform must produce for it.
struct Case {
    const char* what;
    std::string input;
    std::string expected;
};

// Converts UTF-8 to UTF-16, transforms, and converts back, so rows can be written as UTF-8
// literals. For example, the four bytes \xF0\x9F\x98\x80 expected for &#x1F600; arrive as one
// surrogate pair and go back to those four bytes.
std::string smev(const std::string& utf8) { return Utf16ToUtf8(ApplySmevTransform(Utf8ToUtf16(utf8))); }

}  // namespace

// Prefixes in the rows are renamed ns1, ns2 and so on in order of first use, and the count keeps
// rising after a declaration's scope closes: the first row expects ns2 on c, not ns1 again.
// Declarations that nothing uses are dropped.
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
        {"attributes of the XML namespace keep its reserved prefix, undeclared",
         "<r xml:lang=\"ru\"><a xml:space=\"preserve\" xmlns:p=\"urn:p\" p:k=\"1\"><b xml:base=\"x\"/></a></r>",
         "<r xml:lang=\"ru\"><a xmlns:ns1=\"urn:p\" xml:space=\"preserve\" ns1:k=\"1\"><b xml:base=\"x\"></b></a></r>"},
        {"an ampersand of a namespace URI is written as a character reference",
         "<c xmlns=\"urn:a&amp;b\" xmlns:q=\"urn:q&#38;\" q:k=\"v\"/>",
         "<ns1:c xmlns:ns1=\"urn:a&#38;b\" xmlns:ns2=\"urn:q&#38;\" ns2:k=\"v\"></ns1:c>"},
        {"attribute values are escaped once",
         "<e a=\"1&amp;2&lt;3&gt;&quot;&apos;&#38;\" b='\"'/>",
         "<e a=\"1&amp;2&lt;3&gt;&quot;'&amp;\" b=\"&quot;\"></e>"},
    };
    // Every row runs even after one fails; the label streamed into EXPECT_EQ names the failing
    // row.
    for (const auto& c : cases) EXPECT_EQ(smev(c.input), c.expected) << c.what;
}

// Text before an element's last child element is expected to be dropped, but sections there are
// kept and joined. Text after it stays as written. Comments, processing instructions and
// whitespace-only text vanish, and a whitespace-only section keeps its markers with nothing
// inside.
TEST(XmlSmev, TextAndStructure) {
    const std::vector<Case> cases = {
        {"text before a child is lost", "<a>before<b>in</b>after</a>", "<a><b>in</b>after</a>"},
        {"whitespace-only content", "<a>  \n\t </a>", "<a></a>"},
        {"empty element", "<a/>", "<a></a>"},
        {"text keeps its inner and outer blanks", "<a>  x  y </a>", "<a>  x  y </a>"},
        {"comments, instructions and the trailing line break vanish",
         "<!--c--><?p d?><a><!--in--><?q e?>t</a><!--after-->\n", "<a>t</a>"},
        {"text and sections keep document order", "<a>x<![CDATA[y]]>z</a>", "<a>x<![CDATA[y]]>z</a>"},
        {"text after a section", "<a><![CDATA[cd]]>text</a>", "<a><![CDATA[cd]]>text</a>"},
        {"before a child only the sections stay, and meet as one",
         "<a>x<![CDATA[c1]]>w<![CDATA[c2]]><b/>y<![CDATA[c3]]>z</a>",
         "<a><![CDATA[c1c2]]><b></b>y<![CDATA[c3]]>z</a>"},
        {"sections with only white space between them meet as one",
         "<a><![CDATA[p]]> \n <![CDATA[q]]></a>", "<a><![CDATA[pq]]></a>"},
        {"white space beside sections stays when the element has other text",
         "<a>x<![CDATA[y]]> </a>", "<a>x<![CDATA[y]]> </a>"},
        {"whitespace-only CDATA becomes empty", "<a><![CDATA[  \n ]]></a>", "<a><![CDATA[]]></a>"},
        {"CDATA content is kept untrimmed", "<a><![CDATA[ <x> ]]></a>", "<a><![CDATA[ <x> ]]></a>"},
        {"the document's own sections keep words the transform once worked with",
         "<a><![CDATA[abcremove]]><![CDATA[]]><b><![CDATA[remove]]></b><![CDATA[removeX]]></a>",
         "<a><![CDATA[abcremove]]><b><![CDATA[remove]]></b><![CDATA[removeX]]></a>"},
        {"and so does text", "<a>remove<![CDATA[<![CDATA[removeremovex]]>remove]]&gt;</a>",
         "<a>remove<![CDATA[<![CDATA[removeremovex]]>remove]]&gt;</a>"},
        {"many texts and sections",
         "<a><b>1</b><![CDATA[c]]><b>remove</b><b><![CDATA[d]]>e</b></a>",
         "<a><b>1</b><![CDATA[c]]><b>remove</b><b><![CDATA[d]]>e</b></a>"},
        {"character above U+FFFF", "<a>&#x1F600;ж</a>", "<a>\xF0\x9F\x98\x80ж</a>"},
    };
    for (const auto& c : cases) EXPECT_EQ(smev(c.input), c.expected) << c.what;
}

// The rows expect < and & always as references and quotes never. Whether > becomes &gt; depends on
// what comes before it and on where it lands in the output.
TEST(XmlSmev, TextEscaping) {
    // a512 puts the > at byte 512, the first of the second 512-byte piece, and that row expects
    // &gt;. The 511-byte run puts it at byte 511, the last byte of the first piece, where it is
    // expected to stay a plain >.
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

// Each input must be refused twice: by the reference with an XMLDocException, and by
// ApplySmevTransform with an XMLDocException of code 5. The inputs are empty text, an XML
// declaration, mismatched tags, two root elements, bare text, an undeclared prefix, and a lone
// surrogate of either kind inside content.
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
    // Both implementations get every input, so the two are held to the same refusals.
    for (const auto& in : inputs) {
        EXPECT_THROW(smev_reference::ReferenceSmevTransform(in), XMLDocException) << Utf16ToUtf8(in);
        // A try block is used instead of EXPECT_THROW because the caught exception's code has to
        // be checked as well.
        try {
            ApplySmevTransform(in);
            ADD_FAILURE() << "accepted: " << Utf16ToUtf8(in);
        } catch (const XMLDocException& e) {
            EXPECT_EQ(e.code(), 5) << Utf16ToUtf8(in);
        }
    }
}

// escapeSmevText is called without a document, on UTF-8. The empty row expects empty output, and
// the 12-byte row shows that a lone > with nothing before it stays plain.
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

// True for the empty string too, since find_first_not_of then returns npos. The set is the six
// C-locale white-space characters.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// libxml2's tree of a text, read with namespaces; null unless the text is
// well-formed and namespace-well-formed.
xmlDocPtr readTree(const std::string& text) {
    // A fresh context is used for each read so that its wellFormed and nsWellFormed flags describe
    // this text alone.
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    // NONET keeps the parser off the network, NOENT substitutes entity references into the tree,
    // DTDATTR adds attribute defaults from a DTD, and NOERROR with NOWARNING keeps the parser from
    // reporting.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_DTDATTR | XML_PARSE_NOENT | XML_PARSE_NOERROR |
                                          XML_PARSE_NOWARNING);
    // The flags are tested as well as the pointer, because a tree can come back from a text with a
    // namespace error. Such a tree is freed so callers see only null.
    if (doc && !(ctxt->wellFormed && ctxt->nsWellFormed)) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

// xmlNodeGetContent returns a string the caller owns. It is copied, and then released with
// xmlFree; a null result becomes an empty string.
std::string contentOf(xmlNodePtr n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string out = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return out;
}

// A carriage return written as text reads back as a line feed, as the
// escaping rule writes it as it stands.
std::string endOfLines(std::string s) {
    // Both CRLF and a lone CR become one LF. For example, "a\r\nb\rc" becomes "a\nb\nc": a CR
    // followed by LF is skipped and the LF is copied on the next pass.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') out += s[i];
        else if (i + 1 >= s.size() || s[i + 1] != '\n') out += '\n';
    }
    return out;
}

// The character content the normal form keeps of an input element: every
// section (one of white space only is kept empty) and the text after its
// last child element unless that is all white space, in document order.
std::string keptContent(xmlNodePtr e) {
    // Only the last child element matters: text before it is not kept, so its position is found
    // first.
    xmlNodePtr lastChild = nullptr;
    for (xmlNodePtr c = e->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) lastChild = c;
    std::string withText, sectionsOnly, text;
    // With no child element, every text child counts as after the last one.
    bool afterLast = lastChild == nullptr;
    for (xmlNodePtr c = e->children; c; c = c->next) {
        // The last child itself is an element, so setting the flag here only admits the text nodes
        // that follow it.
        if (c == lastChild) afterLast = true;
        if (c->type == XML_CDATA_SECTION_NODE) {
            // A section is kept wherever it stands, but emptied when it holds only white space.
            // withText and sectionsOnly get the same value so that either one can be the result.
            std::string section = blank(contentOf(c)) ? "" : contentOf(c);
            withText += section;
            sectionsOnly += section;
        } else if (c->type == XML_TEXT_NODE && afterLast) {
            withText += endOfLines(contentOf(c));
            text += contentOf(c);
        }
    }
    // For example, "x<![CDATA[c1]]>w<![CDATA[c2]]><b/>y<![CDATA[c3]]>z" gives withText "c1c2yc3z".
    // That is the output's ownContent too, since the output joins c1 and c2 and keeps y, c3 and z.
    // Had the text after b been blank, only "c1c2c3" would count.
    return blank(text) ? sectionsOnly : withText;
}

// The output side of the comparison is taken raw: direct text and section children joined, with no
// line-end or blank handling and no descent into child elements.
std::string ownContent(xmlNodePtr e) {
    std::string out;
    for (xmlNodePtr c = e->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += contentOf(c);
    return out;
}

// The result is the namespace URI, a space, and the local name, so an element in no namespace
// reads " a". Prefixes never enter, which is why renaming to ns1, ns2 compares equal.
std::string nameOf(xmlNodePtr n) {
    return std::string(n->ns ? reinterpret_cast<const char*>(n->ns->href) : "") + " " +
           reinterpret_cast<const char*>(n->name);
}

// Namespace declarations live apart from properties in libxml2's tree, so only real attributes are
// compared, each as "URI name=value".
std::vector<std::string> attributesOf(xmlNodePtr e) {
    std::vector<std::string> out;
    for (xmlAttrPtr a = e->properties; a; a = a->next)
        out.push_back(nameOf(reinterpret_cast<xmlNodePtr>(a)) + "=" + contentOf(reinterpret_cast<xmlNodePtr>(a)));
    // Sorted so that the transform's reordering of attributes is not counted as a difference.
    std::sort(out.begin(), out.end());
    return out;
}

// Lists elements in document order, preorder, so that input and output elements can be paired by
// index.
std::vector<xmlNodePtr> elementsOf(xmlDocPtr doc) {
    std::vector<xmlNodePtr> out;
    // The root is the first entry; children are pushed in reverse below so that the first child is
    // popped next.
    std::vector<xmlNodePtr> todo{xmlDocGetRootElement(doc)};
    while (!todo.empty()) {
        xmlNodePtr e = todo.back();
        todo.pop_back();
        out.push_back(e);
        std::vector<xmlNodePtr> children;
        for (xmlNodePtr c = e->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) children.push_back(c);
        // Pushing children in reverse keeps them in document order when they are popped.
        todo.insert(todo.end(), children.rbegin(), children.rend());
    }
    return out;
}

// What libxml2, reading the normal form with namespaces, finds different
// from the input: elements by namespace URI and local name, attributes, and
// the character content the transform keeps. Empty when nothing is.
std::string differences(const std::string& input, const std::string& output) {
    // An unreadable input is reported rather than compared. Once the input is read, every path
    // after it frees the input tree.
    xmlDocPtr in = readTree(input);
    if (!in) return "input unreadable";
    xmlDocPtr out = readTree(output);
    if (!out) {
        xmlFreeDoc(in);
        return "output not namespace-well-formed";
    }
    std::string found;
    const std::vector<xmlNodePtr> a = elementsOf(in), b = elementsOf(out);
    // When the counts differ, the per-element loop is skipped: the index pairing would mean
    // nothing.
    if (a.size() != b.size()) found = "element count " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    // The loop stops at the first difference found, so the message names one element only.
    for (size_t i = 0; found.empty() && i < a.size(); ++i) {
        if (nameOf(a[i]) != nameOf(b[i])) found = "name " + nameOf(a[i]) + " vs " + nameOf(b[i]);
        else if (attributesOf(a[i]) != attributesOf(b[i])) found = "attributes of " + nameOf(a[i]);
        else if (keptContent(a[i]) != ownContent(b[i]))
            found = "content of " + nameOf(a[i]) + ": " + keptContent(a[i]) + " vs " + ownContent(b[i]);
    }
    xmlFreeDoc(in);
    xmlFreeDoc(out);
    return found;
}

// The transform's text, or the code it failed with.
std::string outcome(std::u16string (*transform)(const std::u16string&), const std::string& utf8) {
    // The prefixes "text: " and "code " let a success and a failure be compared as one string. Two
    // transforms that fail with equal codes compare equal.
    try {
        return "text: " + Utf16ToUtf8(transform(Utf8ToUtf16(utf8)));
    } catch (const XMLDocException& e) {
        return "code " + std::to_string(e.code());
    }
}

// Documents that mix what the normal form must keep apart: text and
// sections in one element, the old writer's working word, attributes of the
// XML namespace, namespace URIs with ampersands, references and comments.
// No section of white space only: libxml2's tree joins it to a section
// beside it, where the transform empties it on its own.
std::string mixedDocument(unsigned seed, int elements) {
    // mt19937 produces the same sequence for a given seed everywhere, so a failing seed rebuilds
    // the same document.
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Each position gets zero to two of these pieces, drawn with repetition.
    const char* contents[] = {"x",
                              "remove",
                              " ",
                              "\n  ",
                              "a&amp;b&lt;c&gt;",
                              "]]&gt;",
                              "&#13;&#10;",
                              "\xD0\xB6&#x1F600;",
                              "<![CDATA[remove]]>",
                              "<![CDATA[y]]>",
                              "<![CDATA[a]]]]><![CDATA[>b]]>",
                              "<![CDATA[<![CDATA[removeremove]]>",
                              "<!--c-->",
                              "<?pi d?>"};
    // Element attributes are chosen through a bit mask so that none appears twice on one element.
    // Two draws of the same index simply yield one attribute.
    const char* attributes[] = {" xml:lang=\"ru\"", " xml:space=\"preserve\"", " xml:base=\"b\"", " k=\"a&amp;b\"",
                                " p:k=\"&lt;&#9;\"", " xmlns:p=\"urn:a&amp;b\" p:n=\"1\"", " xmlns=\"urn:d&amp;\""};
    const char* names[] = {"a", "b", "p:c"};
    // The root binds p, so the p:c elements and the p:k attribute are bound wherever they appear.
    // The sixth attribute rebinds p inside the element that carries it.
    std::string doc = "<root xmlns:p=\"urn:p\">";
    std::vector<std::string> open{"root"};
    for (int i = 0; i < elements; ++i) {
        for (size_t n = pick(3); n > 0; --n) doc += contents[pick(std::size(contents))];
        // One draw in three closes the innermost open element instead of opening one, but never
        // the root. Such an iteration opens nothing, so "elements" counts steps, not elements.
        if (open.size() > 1 && pick(3) == 0) {
            doc += "</" + open.back() + ">";
            open.pop_back();
            continue;
        }
        std::string name = names[pick(std::size(names))];
        doc += "<" + name;
        unsigned chosen = 0;
        for (size_t n = pick(3); n > 0; --n) chosen |= 1u << pick(std::size(attributes));
        for (size_t a = 0; a < std::size(attributes); ++a)
            if (chosen & (1u << a)) doc += attributes[a];
        doc += ">";
        open.push_back(name);
    }
    // All elements still open are closed, innermost first, and the root is left for the final
    // line.
    while (open.size() > 1) {
        doc += "</" + open.back() + ">";
        open.pop_back();
    }
    // The root ends with non-blank text and a section after its last child, so its kept content
    // takes the withText path.
    return doc + "x<![CDATA[z]]></root>";
}

}  // namespace

// Every normal form reads back, through libxml2 with namespaces, as the
// input's elements, attributes and kept content.
TEST(XmlSmev, OutputReadsBackAsTheInput) {
    // Test documents come from three sources: the c14n corpus files, 20 generated documents of 200
    // elements each, and 200 mixed documents of 40 steps each.
    std::vector<std::string> docs;
    for (const auto& file : xmltest::xmlFilesIn(XML_TEST_DATA_DIR "/c14n")) docs.push_back(xmltest::readFile(file));
    for (unsigned seed = 1; seed <= 20; ++seed) docs.push_back(xmltest::generatedDocument(seed, 200));
    for (unsigned seed = 1; seed <= 200; ++seed) docs.push_back(mixedDocument(seed, 40));
    // Counts the documents that transformed without throwing.
    size_t transformed = 0;
    for (const auto& doc : docs) {
        std::string out;
        try {
            out = Utf16ToUtf8(ApplySmevTransform(Utf8ToUtf16(doc)));
        } catch (const XMLDocException&) {
            // A refusal skips the comparison but keeps the loop going. The count check after the
            // loop then fails, since every document here must transform.
            continue;
        }
        ++transformed;
        EXPECT_EQ(differences(doc, out), "") << doc << "\n" << out;
    }
    EXPECT_EQ(transformed, docs.size());
}

// The text is written directly, no longer through a document that libxml2's
// writer builds and its serialiser writes; the bytes are the same wherever
// that writer's text read back as the input.
TEST(XmlSmev, SameTextAsTheDocumentWriterWhereItWasRight) {
    // Hand-written cases first, then the same three sources as the read-back test, but with 50
    // mixed documents.
    std::vector<std::string> docs = {
        // Characters the serialiser escapes in values, and a return in text.
        "<r a=\"&#13;&#10;&#9;&lt;&gt;&amp;&quot;'\" b=\"Знач ение\">x&#13;y&#13;&#10;z</r>",
        // URIs: an apostrophe; quotes and ampersands are refused as URIs.
        "<r><b xmlns=\"urn:'\"/></r>",
        "<r xmlns:a='urn:\"q' a:x=\"1\"><b xmlns=\"urn:&quot;'\"/><c xmlns=\"urn:a&amp;b&lt;c\"/></r>",
        // Sections in a row become one, split where the joined text holds ]]>.
        "<r><a><![CDATA[x]]]]><![CDATA[>y]]></a><b><![CDATA[]]><![CDATA[ ]]><![CDATA[z]]>t</b></r>",
        "<r>  <a> <![CDATA[ ]]> </a>\n<b>x<!--c-->y<?p i?>z</b></r>",
        "<p:r xmlns:p=\"urn:p\" xmlns=\"urn:d\"><a p:x=\"1\" y=\"2\"><p:b/></a><a/></p:r>",
        "<a>" + std::string(3000, 'x') + "&gt;]]&gt;" + std::string(700, 'y') + "</a>",
        "<r><a/><b/></r><!--after-->",
        "<r><a></r>",
        "<p:r/>",
    };
    for (const auto& file : xmltest::xmlFilesIn(XML_TEST_DATA_DIR "/c14n")) docs.push_back(xmltest::readFile(file));
    for (unsigned seed = 1; seed <= 20; ++seed) docs.push_back(xmltest::generatedDocument(seed, 200));
    for (unsigned seed = 1; seed <= 50; ++seed) docs.push_back(mixedDocument(seed, 40));
    // same counts documents whose outcomes were compared, and wrong counts documents skipped
    // because the reference's text read back differently from the input.
    size_t same = 0, wrong = 0;
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc);
        // The transforms run on the same UTF-8 text, each through outcome, so refusals compare by
        // code.
        const std::string reference = outcome(&smev_reference::ReferenceSmevTransform, doc);
        const std::string ours = outcome(&ApplySmevTransform, doc);
        // A document is skipped only when the reference produced text and that text differs from
        // the input on reading back. Where both refuse, their codes must match.
        if (reference.compare(0, 6, "text: ") == 0 && !differences(doc, reference.substr(6)).empty()) {
            ++wrong;
            continue;
        }
        EXPECT_EQ(ours, reference);
        ++same;
    }
    // Both kinds are there: the comparison is not vacuous either way.
    EXPECT_GE(same, 30u);
    // The count of same is streamed into the failure message, to show how the documents split.
    EXPECT_GE(wrong, 20u) << same;
}

// The document libxml2's writer built refused a text node past ten million
// bytes, so a document with such an element failed as if malformed.
TEST(XmlSmev, TextPastTenMillionBytes) {
    // (10 << 20) + 16 = 10,485,776 code units of 'x', each one byte in UTF-8, so the text is past
    // ten million bytes. The text is expected back unchanged, wrapped in its element.
    const std::u16string text((10u << 20) + 16, u'x');
    EXPECT_EQ(ApplySmevTransform(u"<a>" + text + u"</a>"), u"<a>" + text + u"</a>");
}
