// The streaming canonical form against libxml2's canonicalizer over the tree
// of the same text read the way whole documents always were (one UTF-16
// memory block, declaration prepended): byte for byte on the corpus, on
// hand-picked cases and on many generated documents, in every mode with and
// without comments; and the same verdict on malformed ones.
#include <gtest/gtest.h>

#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "c14n_stream.h"
#include "canonicalize.h"
#include "test_util.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"
#include "xpath_selection.h"

using marten_xml::Utf8ToUtf16;

namespace {

const std::u16string kDecl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
const char kMalformed[] = "<malformed>";
// A well-formed document the canonicalizer refuses (a relative namespace URI).
const char kRefused[] = "<refused>";

// Set when libxml2 passes over a namespace declaration the text makes (an
// empty or reserved one) or finds a namespaced attribute given twice: its
// tree then does not hold what the text says, and the text is refused. A
// prefix declared nowhere in scope is read as libxml2 reads it.
thread_local bool passedOver = false;
void notePassedOver(void*, xmlErrorPtr e) {
    if (e && e->domain == XML_FROM_NAMESPACE &&
        (e->code == XML_NS_ERR_XML_NAMESPACE || e->code == XML_NS_ERR_ATTRIBUTE_REDEFINED))
        passedOver = true;
}

// libxml2's own reading of the text, as xmllint's canonical forms read it:
// the whole text copied behind the declaration, parsed from memory with the
// document's entities substituted (in content, values and namespace
// declarations alike), canonicalized into libxml2's own buffer.
std::string reference(const std::u16string& text, int mode, int comments) {
    if (text.empty()) return kMalformed;
    std::u16string full = kDecl + text;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    ctxt->sax->serror = notePassedOver;
    passedOver = false;
    marten_xml::applySafeOptions(ctxt);
    ctxt->replaceEntities = 1;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(full.data()),
                                      static_cast<int>(full.size() * 2), nullptr, "UTF-16",
                                      marten_xml::kSafeParseOptions | XML_PARSE_NOENT);
    if (doc && (!ctxt->wellFormed || passedOver)) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    if (!doc) return kMalformed;
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    int rc = xmlC14NExecute(doc, nullptr, nullptr, mode, nullptr, comments, buf);
    std::string out = kRefused;
    if (rc >= 0) {
        xmlOutputBufferFlush(buf);
        out.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
    }
    xmlOutputBufferClose(buf);
    xmlFreeDoc(doc);
    return out;
}

std::string published(const std::u16string& text, int mode, int comments) {
    try {
        return CanonicalizeDocumentUtf8(text, mode, comments);
    } catch (const addon_exception::XMLDocException& e) {
        // Refused by the canonicalizer, with its complaint.
        if (e.code() == 4 && e.text().find(u"(the canonicalizer failed") != std::u16string::npos) return kRefused;
        EXPECT_EQ(e.code(), 5);
        return kMalformed;
    }
}

struct Tally {
    int streamed = 0;
    int total = 0;
};

// Checks one text in every mode; counts how often the stream vouched for
// its output.
void checkDocument(const std::u16string& text, const std::string& what, Tally& tally) {
    for (int mode : {XML_C14N_1_0, XML_C14N_EXCLUSIVE_1_0, XML_C14N_1_1}) {
        for (int comments : {0, 1}) {
            SCOPED_TRACE(what + " mode " + std::to_string(mode) + (comments ? " with comments" : ""));
            std::string expected = reference(text, mode, comments);
            ASSERT_EQ(published(text, mode, comments), expected);
            marten_xml::TextBuffer streamed;
            ++tally.total;
            if (marten_xml::StreamCanonicalize(text, mode, comments != 0, streamed)) {
                ++tally.streamed;
                ASSERT_EQ(streamed.view(), expected);
            }
        }
    }
}

void checkDocument(const std::string& utf8, Tally& tally) { checkDocument(Utf8ToUtf16(utf8), utf8, tally); }

// Random documents built from the pieces canonical forms get wrong most
// easily. Most are well-formed; a few carry a fault on purpose.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string doc;
        misc(doc, 3, true);
        element(doc, 0);
        misc(doc, 3, true);
        if (chance(6)) fault(doc);
        return doc;
    }

private:
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    template <size_t N>
    const char* pickOf(const char* const (&items)[N]) {
        return items[pick(N)];
    }

    void misc(std::string& doc, int most, bool topLevel) {
        int n = static_cast<int>(pick(static_cast<size_t>(most) + 1));
        for (int i = 0; i < n; ++i) {
            static const char* const kMisc[] = {
                "<!--c-->", "<!-- a\r\nb -->", "<!---->", "<?pi?>", "<?pi  data  here ?>", "<?t x\ry?>",
                "<?XML upper?>", "<!--\xD0\xB6-->", "\n", "  \t", "\r\n"};
            const char* m = pickOf(kMisc);
            if (topLevel || m[0] == '<') doc += m;
        }
    }

    void declarations(std::string& doc, std::vector<std::string>& prefixes) {
        static const char* const kDefaults[] = {"urn:d", "urn:d2", "", "http://example.com/d?q=1#f"};
        static const char* const kUris[] = {"urn:a", "urn:b", "urn:d", "urn:x&amp;y", "urn:q'x",
                                            "http://e.com/%7e", "urn:\xD0\xB6"};
        if (chance(35)) doc += std::string(" xmlns=\"") + pickOf(kDefaults) + "\"";
        for (const char* p : {"a", "b", "c"}) {
            if (!chance(25)) continue;
            doc += std::string(" xmlns:") + p + "=\"" + pickOf(kUris) + "\"";
            if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
        }
        if (chance(1)) doc += " xmlns:r=\"relative/uri\"";
        if (chance(1)) doc += " xmlns:e=\"\"";
    }

    std::string attributeValue() {
        static const char* const kValues[] = {"v", "", "a&amp;b", "&lt;&gt;&quot;&apos;", "t\tn\nr\r",
                                              "&#9;&#10;&#13;&#xD;", "&#38;#38;", "\xD0\xB6\xF0\x9F\x98\x80",
                                              "'single'", "&#x1F600;", "  spaced  ", "]]>"};
        std::string v = pickOf(kValues);
        if (chance(30)) v += pickOf(kValues);
        return v;
    }

    void attributes(std::string& doc, const std::vector<std::string>& prefixes) {
        static const char* const kNames[] = {"id", "n", "z", "A", "\xD0\xB8\xD0\xBC\xD1\x8F", "b"};
        std::vector<std::string> used;
        int n = static_cast<int>(pick(4));
        for (int i = 0; i < n; ++i) {
            std::string name = pickOf(kNames);
            if (!prefixes.empty() && chance(40)) name = prefixes[pick(prefixes.size())] + ":" + name;
            if (chance(8)) name = std::string("xml:") + pickOf({"lang", "space", "base", "id"});
            if (std::find(used.begin(), used.end(), name) != used.end()) continue;
            used.push_back(name);
            char quote = chance(20) ? '\'' : '"';
            std::string value = attributeValue();
            if (quote == '\'' && value.find('\'') != std::string::npos) quote = '"';
            if (quote == '"' && value.find('"') != std::string::npos) continue;
            doc += " " + name + "=" + quote + value + quote;
        }
    }

    void content(std::string& doc, int depth, std::vector<std::string> prefixes) {
        int n = static_cast<int>(pick(5));
        for (int i = 0; i < n; ++i) {
            static const char* const kText[] = {"text", " ", "\n  ", "a &amp; b", "&lt;tag&gt;", "x > y",
                                                "&#13;", "&#xD;&#10;", "\r\n", "\xD0\x96\xD0\xB8",
                                                "&#x1F600;", "&quot;&apos;", "\t"};
            switch (pick(6)) {
            case 0:
            case 1: doc += pickOf(kText); break;
            case 2: doc += std::string("<![CDATA[") + pickOf({"", "<&>", "]]", "a\rb", "\xD0\x96"}) + "]]>"; break;
            case 3: misc(doc, 1, false); break;
            default:
                if (depth < 6) element(doc, depth + 1, prefixes);
            }
        }
    }

    void element(std::string& doc, int depth, std::vector<std::string> prefixes = {}) {
        doc += "<";
        std::string decls;
        declarations(decls, prefixes);
        std::string name = pickOf({"r", "e", "item", "\xD0\xB8"});
        if (!prefixes.empty() && chance(40)) name = prefixes[pick(prefixes.size())] + ":" + name;
        if (chance(1)) name = "u:" + name;
        if (chance(2)) name = "xml:" + name;
        doc += name + decls;
        attributes(doc, prefixes);
        if (chance(25)) {
            doc += chance(50) ? "/>" : " />";
            return;
        }
        doc += ">";
        content(doc, depth, prefixes);
        doc += "</" + name + ">";
    }

    void fault(std::string& doc) {
        switch (pick(5)) {
        case 0: doc.resize(pick(doc.size())); break;
        case 1: doc.insert(pick(doc.size()), "<"); break;
        case 2: doc += "<second/>"; break;
        case 3: doc.insert(doc.find('>') + 1, "&undefined;"); break;
        default: doc.insert(doc.find('>') + 1, "<?xml version=\"1.0\"?>"); break;
        }
    }

    std::mt19937 rng_;
};

}  // namespace

TEST(XmlC14nStream, CorpusMatchesTheTree) {
    auto files = xmltest::xmlFilesIn(XML_TEST_DATA_DIR "/c14n");
    ASSERT_GE(files.size(), 7u);
    Tally tally;
    for (const auto& file : files) {
        std::string text = xmltest::readFile(file);
        // The corpus files carry their own declaration; the text handed over
        // never does.
        if (text.compare(0, 5, "<?xml") == 0) text.erase(0, text.find("?>") + 2);
        checkDocument(Utf8ToUtf16(text), file, tally);
    }
    EXPECT_GT(tally.streamed, tally.total / 2);
}

TEST(XmlC14nStream, CasesMatchTheTree) {
    const char* const cases[] = {
        // Namespace declarations: rendered, repeated, overridden, undeclared.
        "<r xmlns=\"urn:d\"><e xmlns=\"urn:d\"/><e xmlns=\"\"><f xmlns=\"\"/></e></r>",
        "<r xmlns=\"\"><e/></r>",
        "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><a:e xmlns:a=\"urn:a2\" b:x=\"1\"><a:f a:y=\"2\"/></a:e></r>",
        "<a:r xmlns:a=\"urn:a\" xmlns=\"urn:d\" xmlns:z=\"urn:z\" xmlns:m=\"urn:m\"><e z:k=\"1\"/></a:r>",
        "<r xmlns:a=\"urn:a\"><e xmlns:a=\"urn:a\"><a:f/></e></r>",
        "<r xmlns=\"urn:d\"><e xmlns=\"\"><f xmlns=\"urn:d\"/></e></r>",
        // Attribute order: no namespace first, then by URI, then local name.
        "<r xmlns:z=\"urn:a\" xmlns:a=\"urn:z\" b=\"1\" a=\"2\" z:b=\"3\" a:a=\"4\" z:a=\"5\"/>",
        "<r xml:lang=\"en\" xml:space=\"preserve\" xml:base=\"http://e/\" xml:id=\"i\" id=\"x\"/>",
        "<r xml:base=\"\"><e xml:base=\"\" a=\"1\"/></r>",
        "<xml:r xml:lang=\"ru\"/>",
        // Escaping in text and attributes, references, CDATA, line ends.
        "<r a=\"&amp;&lt;&gt;&quot;&apos;&#9;&#10;&#13;\" b='\"' c=\"x\ty\nz\r\nw\">&amp;&lt;&gt;&#13;\r\n"
        "<![CDATA[<&>\r]]></r>",
        "<r a=\"&#38;#38;\">&#38;#38;&#x26;</r>",
        "<r>\xD0\x96\xF0\x9F\x98\x80&#x1F600;&#1046;</r>",
        // Top-level nodes around the document element.
        "<!--a--><?p d?>\n<r><!--in--><?q?></r>\n<!--b--><?s  t ?>",
        "<?p?><r/><?p  ?>",
        // Whitespace everywhere.
        "  \n<r  a = \"1\"  >\n  <e\n/>\t</r  >\n",
        // Namespace URIs the canonicalizer quotes or refuses.
        "<r xmlns:a=\"urn:q'x\"/>",
        "<r xmlns:a='urn:\"q'/>",
        "<r xmlns:a=\"urn:a&quot;'b\"/>",
        "<r xmlns:a=\"urn:x&amp;y\"/>",
        "<r xmlns:a=\"rel/x\"/>",
        "<r><e xmlns=\"rel\"/></r>",
        "<r xmlns:a=\"\"/>",
        // Namespace declarations mean what their references stand for.
        "<!DOCTYPE r [<!ENTITY e \"x\">]><r xmlns:p=\"urn:&e;\"><p:e p:a=\"1\"/></r>",
        "<r xmlns:p=\"urn:a?b&amp;c\"><p:e/></r>",
        "<r xmlns:p=\"urn:x&#38;y&#38;z\" xmlns=\"urn:d&amp;\"><p:e><e/></p:e></r>",
        "<!DOCTYPE r [<!ENTITY u \"urn:orders\">]><m:r xmlns:m=\"&u;\"><m:e/></m:r>",
        "<!DOCTYPE r [<!ENTITY u \"rel\">]><r xmlns:m=\"&u;\"/>",
        "<r xmlns:a=\"urn:a&amp;z\" xmlns:b=\"urn:a&amp;1\" xmlns:c=\"urn:a&#38;#\" a:k=\"1\" b:k=\"2\" c:k=\"3\"/>",
        "<!DOCTYPE r [<!ENTITY a \"&amp;\"><!ENTITY b \"urn:&a;&#38;x\">]><r xmlns:p=\"&b;\"><e p:k=\"&b;\"/></r>",
        // A return written in an entity, referenced in a value first or last.
        "<!DOCTYPE r [<!ENTITY e \"a&#13;b&#13;&#10;c\">]><r a=\"&e;\">&e;<x>&e;</x></r>",
        "<!DOCTYPE r [<!ENTITY e \"a&#13;b&#13;&#10;c\">]><r>&e;<x a=\"&e;\">&e;</x></r>",
        "<!DOCTYPE r [<!ENTITY e \"a&#38;#13;b\"><!ENTITY f \"[&e;&#13;]\">]><r a=\"&f;\">&f;</r>",
        // A document type declaration the document makes no use of.
        "<!DOCTYPE r><r/>",
        "<!DOCTYPE r SYSTEM \"r.dtd\"><r xmlns=\"urn:d\"><e a=\"1\"/></r>",
        "<!DOCTYPE r [<!ENTITY e \"v\"><!--in the subset--><?p in the subset?><!ELEMENT r ANY>\n"
        "<!ATTLIST r id ID #IMPLIED n NMTOKENS #IMPLIED>]><!--a--><r id=\" x \" n=\"  a   b \"><!--b--></r>",
        // What the stream leaves to the tree.
        "<!DOCTYPE r [<!ENTITY e \"v\"><!ATTLIST r d CDATA \"def\">]><r>&e;</r>",
        "<!DOCTYPE r [<!ATTLIST e xmlns:p CDATA \"urn:p\">]><r><e/></r>",
        // Prefixes declared nowhere: the name as written, in no namespace.
        "<u:r/>",
        "<r u:a=\"1\"/>",
        "<r xmlns:xml=\"http://www.w3.org/XML/1998/namespace\"/>",
        "<r xmlns:xml=\"urn:wrong\"/>",
        // Malformed.
        "<r>", "<r></e>", "<r/><r/>", "text", "<r>&undefined;</r>", "<?xml version=\"1.0\"?><r/>",
        "<r a=\"1\" a=\"2\"/>", "<r><!-- -- --></r>",
    };
    Tally tally;
    for (const char* c : cases) checkDocument(c, tally);
    EXPECT_GT(tally.streamed, tally.total / 3);
}

TEST(XmlC14nStream, GeneratedDocumentsMatchTheTree) {
    Tally tally;
    // The documents the selection tests generate.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        checkDocument(Utf8ToUtf16(xmltest::generatedDocument(seed, 150)), "selection document " + std::to_string(seed),
                      tally);
        if (HasFatalFailure()) return;
    }
    for (unsigned seed = 1; seed <= 1500; ++seed) {
        Generator g(seed);
        std::string doc = g.document();
        checkDocument(Utf8ToUtf16(doc), "seed " + std::to_string(seed) + ": " + doc, tally);
        if (HasFatalFailure()) return;
    }
    // Most generated documents are plain enough to be streamed.
    EXPECT_GT(tally.streamed, tally.total / 2);
}

TEST(XmlC14nStream, Utf16FaultsGiveTheSameVerdict) {
    Tally tally;
    const std::u16string lone[] = {u"\xD800", u"\xDC00", u"\xDBFF\xDBFF"};
    for (const auto& bad : lone) {
        for (const std::u16string& text :
             {u"<r>a" + bad + u"b</r>", u"<r a=\"" + bad + u"\"/>", u"<r/>" + bad, u"<r><!--" + bad + u"--></r>",
              bad + u"<r/>", u"<r>" + std::u16string(5000, u'x') + bad + u"</r>"})
            checkDocument(text, "lone surrogate", tally);
    }
    // A pair split across the pieces the parser reads, at every offset.
    for (size_t pad = 1990; pad < 2010; ++pad)
        checkDocument(u"<r>" + std::u16string(pad, u'y') + u"\U0001F600</r>", "pair", tally);
    // A text that starts with a byte-order mark; NUL and non-characters.
    checkDocument(u"\xFEFF<r/>", "mark", tally);
    for (const std::u16string& text : {std::u16string(u"<r>a\0b</r>", 10), std::u16string(u"<r/>\0<x", 8),
                                       std::u16string(u"<r a=\"\0\"/>", 9), std::u16string(u"<r>\xFFFE</r>"),
                                       std::u16string(u"<r>\xFFFF</r>"), std::u16string(u"<r>\x0001</r>")})
        checkDocument(text, "odd character", tally);
}

TEST(XmlC14nStream, LimitsOfTheTreeAreLeftToIt) {
    Tally tally;
    // Nesting deeper than the tree builder allows.
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<e>";
    for (int i = 0; i < 300; ++i) deep += "</e>";
    std::string shallow;
    for (int i = 0; i < 150; ++i) shallow += "<e>";
    for (int i = 0; i < 150; ++i) shallow += "</e>";
    for (const auto& doc : {deep, shallow}) {
        SCOPED_TRACE(doc.size());
        std::u16string text = Utf8ToUtf16(doc);
        for (int mode : {0, 1}) EXPECT_EQ(published(text, mode, 0), reference(text, mode, 0));
    }
    // A text node longer than the tree builder takes in one piece.
    std::u16string big = u"<r>" + std::u16string(10'500'000, u'z') + u"</r>";
    EXPECT_EQ(published(big, 1, 0), reference(big, 1, 0));
    marten_xml::TextBuffer out;
    EXPECT_FALSE(marten_xml::StreamCanonicalize(big, 1, false, out));
    // An element-dense document well inside the limits streams.
    std::string dense = "<root xmlns=\"urn:bench\">";
    for (int i = 0; i < 20000; ++i)
        dense += "<item id=\"" + std::to_string(i) + "\" kind=\"plain\">some text &amp; more text</item>";
    dense += "</root>";
    checkDocument(Utf8ToUtf16(dense), "dense", tally);
    EXPECT_EQ(tally.streamed, tally.total);
}

// Every depth the parser takes streams, namespaces redeclared and shadowed on
// the way down with the same bytes as the tree's, so that a deep document with
// many declarations in scope never meets the tree's canonicalizer, whose
// namespace lookups take time with their square at every element.
TEST(XmlC14nStream, DeepDocumentsWithManyNamespacesStream) {
    Tally tally;
    std::string doc;
    const int depth = 250;
    for (int d = 0; d < depth; ++d) {
        doc += "<p" + std::to_string(d % 3) + ":e xmlns:p" + std::to_string(d % 3) + "='urn:" + std::to_string(d % 5) +
               "'";
        for (int i = 0; i < 4; ++i) doc += " xmlns:q" + std::to_string(d) + "_" + std::to_string(i) + "='urn:q'";
        if (d % 7 == 0) doc += " xmlns='urn:d" + std::to_string(d) + "'";
        doc += " p" + std::to_string(d % 3) + ":a='v'>";
    }
    for (int d = depth; d-- > 0;) doc += "t</p" + std::to_string(d % 3) + ":e>";
    checkDocument(doc, tally);
    EXPECT_EQ(tally.streamed, tally.total);
}

// A document type declaration the document makes no use of (no reference to
// its entities, no attribute defaults) changes nothing in the canonical form:
// the stream writes such a document as it writes it without one, whole or a
// selection of its subtrees, where the tree's forms would be bounded by their
// work. One the document uses, or may use, is left to the tree.
TEST(XmlC14nStream, DocumentTypeDeclarationsInNoUseAreStreamed) {
    const struct {
        const char* doc;
        bool streamed;
    } cases[] = {
        {"<!DOCTYPE r><r xmlns:p=\"urn:p\"><p:e a=\"1\"/><x:s xmlns:x=\"urn:x\"/></r>", true},
        {"<!DOCTYPE r SYSTEM \"r.dtd\"><r xmlns:p=\"urn:p\"><p:e a=\"1\"/><x:s xmlns:x=\"urn:x\"/></r>", true},
        {"<!DOCTYPE r PUBLIC \"-//x//y\" \"r.dtd\" [<!ENTITY e \"v\"><!-- c --><?p i?><!ELEMENT r ANY>]>"
         "<r xmlns:p=\"urn:p\"><p:e a=\"1\">t</p:e><x:s xmlns:x=\"urn:x\"/></r>",
         true},
        {"<!DOCTYPE r [<!ENTITY e \"v\">]><r xmlns:p=\"urn:p\"><p:e a=\"1\">&e;</p:e></r>", false},
        {"<!DOCTYPE r [<!ENTITY e \"v\">]><r xmlns:p=\"urn:p\"><p:e a=\"&e;\"/></r>", false},
        {"<!DOCTYPE r [<!ATTLIST e a CDATA \"1\">]><r xmlns:p=\"urn:p\"><p:e/></r>", false},
        {"<!DOCTYPE r [<!ATTLIST p:e xmlns:x CDATA \"urn:x\">]><r xmlns:p=\"urn:p\"><p:e/></r>", false},
        {"<!DOCTYPE r [<!ENTITY % d \"<!ENTITY e 'v'>\"> %d;]><r xmlns:p=\"urn:p\"><p:e/></r>", false},
        {"<!DOCTYPE r SYSTEM \"r.dtd\"><r xmlns:p=\"urn:p\"><p:e>&e;</p:e></r>", false},
    };
    marten_xml::SubtreeSelection enveloped;
    ASSERT_TRUE(ReadSubtreeSelection("(//. | //@* | //namespace::*)[not(ancestor-or-self::x:s)]", enveloped));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const std::u16string text = Utf8ToUtf16(c.doc);
        for (int mode : {XML_C14N_1_0, XML_C14N_EXCLUSIVE_1_0, XML_C14N_1_1}) {
            marten_xml::TextBuffer out;
            const bool streamed = marten_xml::StreamCanonicalize(text, mode, true, out);
            EXPECT_EQ(streamed, c.streamed) << "mode " << mode;
            if (streamed) {
                EXPECT_EQ(out.view(), reference(text, mode, 1));
            }
        }
        marten_xml::TextBuffer out;
        EXPECT_EQ(marten_xml::StreamCanonicalizeSubtrees(text, enveloped, out), c.streamed);
    }
    // The same selection of the same document with and without its declaration.
    const std::u16string full = Utf8ToUtf16(cases[2].doc);
    const std::u16string plain = full.substr(full.find(u"<r "));
    const std::u16string expression = u"(//. | //@* | //namespace::*)[not(ancestor-or-self::x:s)]";
    EXPECT_EQ(CanonicalizeElement(full, expression), CanonicalizeElement(plain, expression));
    EXPECT_EQ(CanonicalizeElement(plain, expression), u"<r><p:e xmlns:p=\"urn:p\" a=\"1\">t</p:e></r>");
}
