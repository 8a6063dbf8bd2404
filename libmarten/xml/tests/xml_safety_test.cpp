// Documents that point at files or servers: nothing is loaded or expanded,
// whatever libxml2's process-wide defaults say.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "canonicalize.h"
#include "smev_transform.h"
#include "test_util.h"
#include "text_buffer.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"

using addon_exception::XMLDocException;
using marten_xml::Utf16ToUtf8;
using marten_xml::Utf8ToUtf16;

namespace {

// Accepts and drops every connection on a free port of 127.0.0.1, counting them.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        ++connections_;
                        close(c);
                    }
                }
            }
        });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Parameter: whether the process-wide libxml2 defaults are set to load and
// substitute everything, as a host program might have done.
class XmlSafety : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/marten-xml-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        secret_ = dir_ + "/secret.txt";
        dtd_ = dir_ + "/ext.dtd";
        std::ofstream(secret_) << "SECRET-CONTENT";
        std::ofstream(dtd_) << "<!ENTITY e \"FROM-DTD\">\n<!ATTLIST r d CDATA \"DEFAULTED\">\n";
        savedSubstitute_ = xmlSubstituteEntitiesDefault(GetParam() ? 1 : 0);
        savedLoadDtd_ = xmlLoadExtDtdDefaultValue;
        savedValidity_ = xmlDoValidityCheckingDefaultValue;
        savedKeepBlanks_ = xmlKeepBlanksDefault(GetParam() ? 0 : 1);
        if (GetParam()) {
            xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
            xmlDoValidityCheckingDefaultValue = 1;
        }
    }
    void TearDown() override {
        xmlSubstituteEntitiesDefault(savedSubstitute_);
        xmlKeepBlanksDefault(savedKeepBlanks_);
        xmlLoadExtDtdDefaultValue = savedLoadDtd_;
        xmlDoValidityCheckingDefaultValue = savedValidity_;
        unlink(secret_.c_str());
        unlink(dtd_.c_str());
        rmdir(dir_.c_str());
    }

    std::vector<std::string> documents(int port) const {
        const std::vector<std::string> templates = {
            "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://SECRET\">]><r>&e;</r>",
            "<!DOCTYPE r [<!ENTITY e SYSTEM \"SECRET\">]><r><x>&e;</x></r>",
            "<!DOCTYPE r SYSTEM \"file://DTD\"><r><x>&e;</x></r>",
            "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://DTD\"> %p;]><r><x>&e;</x></r>",
            "<!DOCTYPE r SYSTEM \"http://127.0.0.1:PORT/x.dtd\"><r><x/></r>",
            "<!DOCTYPE r [<!ENTITY e SYSTEM \"http://127.0.0.1:PORT/e\">]><r><x>&e;</x></r>",
            "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:PORT/p\"> %p;]><r><x/></r>",
        };
        std::vector<std::string> out;
        for (auto t : templates) {
            t = replaceAll(t, "SECRET", secret_);
            t = replaceAll(t, "DTD", dtd_);
            out.push_back(replaceAll(t, "PORT", std::to_string(port)));
        }
        return out;
    }

    std::string dir_, secret_, dtd_;
    int savedSubstitute_ = 0;
    int savedLoadDtd_ = 0;
    int savedValidity_ = 0;
    int savedKeepBlanks_ = 1;
};

const char* const kLeaks[] = {"SECRET-CONTENT", "FROM-DTD", "DEFAULTED"};

void expectClean(const std::string& what, const std::string& output) {
    for (const char* leak : kLeaks)
        EXPECT_EQ(output.find(leak), std::string::npos) << what << " expanded: " << output;
}

// Runs f, keeping its output; an exception of the layer is an acceptable answer.
std::string outputOf(const std::function<std::u16string()>& f) {
    try {
        return Utf16ToUtf8(f());
    } catch (const addon_exception::AddonException&) {
        return {};
    }
}

}  // namespace

TEST_P(XmlSafety, TheTestDocumentsWouldLeakWithEntitiesAndDtdsOn) {
    // Shows the file documents are live: libxml2 told to load and substitute
    // reads the files (the network cases are never tried this way).
    int leaked = 0;
    for (const auto& doc : documents(1)) {
        if (doc.find("http://") != std::string::npos) continue;
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8",
                                    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR |
                                        XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!d) continue;
        xmlChar* mem = nullptr;
        int size = 0;
        xmlDocDumpMemory(d, &mem, &size);
        std::string s(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
        for (const char* leak : kLeaks)
            if (s.find(leak) != std::string::npos) ++leaked;
        xmlFree(mem);
        xmlFreeDoc(d);
    }
    EXPECT_GE(leaked, 4);
}

TEST_P(XmlSafety, NothingIsLoadedOrExpanded) {
    Listener server;
    const std::u16string decl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    for (const auto& doc : documents(server.port())) {
        SCOPED_TRACE(doc);
        const std::u16string text = Utf8ToUtf16(doc);
        {
            XMLDocHolder h;
            if (h.parseUtf16(decl + text)) {
                expectClean("parseUtf16", Utf16ToUtf8(h.serializeUtf16()));
                try {
                    expectClean("by name", CanonicalizeElementByName(h, "r"));
                } catch (const addon_exception::AddonException&) {
                }
                expectClean("node set", CanonicalizeNodeSet(h, "//node()"));
            }
        }
        {
            XMLDocHolder h;
            std::wstring wide(text.begin(), text.end());
            if (h.parseWide(wide.c_str())) expectClean("parseWide", Utf16ToUtf8(h.serializeUtf16()));
        }
        for (int mode : {0, 1, 2})
            expectClean("document", outputOf([&] { return CanonicalizeDocument(text, mode, 1); }));
        expectClean("element", outputOf([&] { return CanonicalizeElement(text, u"//node()"); }));
        expectClean("smev", outputOf([&] { return ApplySmevTransform(text); }));
    }
    // Give a connection that was made a moment to be counted.
    usleep(200 * 1000);
    EXPECT_EQ(server.connections(), 0);
}

TEST_P(XmlSafety, InternalSubsetStillWorks) {
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(
        u"<!DOCTYPE r [<!ENTITY % i \"<!ENTITY e 'inner'>\"> %i;]><r>x</r>"));
    EXPECT_EQ(CanonicalizeDocument(u"<!DOCTYPE r [<!ENTITY % i \"<!ENTITY e 'inner'>\"> %i;]><r>x</r>", 0, 0),
              u"<r>x</r>");
}

TEST_P(XmlSafety, WhitespaceIsKeptWhateverTheDefaults) {
    const std::u16string doc = u"<r>\n  <a> </a>\n</r>";
    EXPECT_EQ(CanonicalizeDocument(doc, 0, 0), u"<r>\n  <a> </a>\n</r>");
    XMLDocHolder h;
    ASSERT_TRUE(h.parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc));
    EXPECT_EQ(CanonicalizeElementByName(h, "r"), "<r>\n  <a> </a>\n</r>");
    EXPECT_EQ(ApplySmevTransform(u"<r>x<a> </a>  </r>"), u"<r><a></a></r>");
}

namespace {

// A document whose internal subset gives every `e` a defaulted attribute (or
// namespace declaration) of `length` characters, with `count` empty `e`s.
struct Amplifier {
    std::u16string text;
    size_t defaultedChars;
};

Amplifier amplifier(size_t length, size_t count, bool asNamespace) {
    const std::string value = asNamespace ? "urn:" + std::string(length - 4, 'v') : std::string(length, 'v');
    const std::string name = asNamespace ? "xmlns:p" : "a";
    std::string doc = "<!DOCTYPE r [<!ATTLIST e " + name + " CDATA \"" + value + "\">]><r>";
    for (size_t i = 0; i < count; ++i) doc += "<e/>";
    doc += "</r>";
    // Charged to the text: the name (or prefix) and the value of each.
    const size_t each = (asNamespace ? 1 : name.size()) + value.size();
    return {Utf8ToUtf16(doc), count * each};
}

// The same document as the tree reads it: it refers to an entity of its own
// (empty: no form changes), which leaves it to the tree.
std::u16string readByTheTree(const std::u16string& text) {
    const size_t open = text.find(u'>') + 1;
    return u"<!DOCTYPE r [<!ENTITY t \"\">]>" + text.substr(0, open) + u"&t;" + text.substr(open);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// Every reader's answer to a document: its outputs, or "refused" when the
// reader says the text is not a well-formed document. In order: the SMEV
// transform, the whole-document forms 0, 1 and 2, the form of a selection,
// and the tree.
std::vector<std::string> answers(const std::u16string& text) {
    std::vector<std::string> out;
    auto refusedOr = [&](const std::function<std::string()>& f) {
        try {
            out.push_back(f());
        } catch (const XMLDocException& e) {
            out.push_back(e.code() == 5 ? "refused" : "code " + std::to_string(e.code()));
        }
    };
    refusedOr([&] { return Utf16ToUtf8(ApplySmevTransform(text)); });
    for (int mode : {0, 1, 2}) refusedOr([&] { return Utf16ToUtf8(CanonicalizeDocument(text, mode, 0)); });
    refusedOr([&] { return Utf16ToUtf8(CanonicalizeElement(text, u"//e")); });
    refusedOr([&] {
        XMLDocHolder h;
        return h.parseUtf16Document(text) ? Utf16ToUtf8(h.serializeUtf16()) : "refused";
    });
    return out;
}

}  // namespace

// Attribute defaults are applied, but what they add to the text is bounded by
// a multiple of the document's own length, in the tree and the streaming
// readers alike.
TEST_P(XmlSafety, AttributeDefaultsAreBoundedByTheDocumentSize) {
    using marten_xml::kExpansionPerUnit;
    using marten_xml::kExpansionRoom;
    for (bool asNamespace : {false, true}) {
        SCOPED_TRACE(asNamespace ? "namespace declaration" : "attribute");
        // Within the bound: every reader applies the default.
        const Amplifier small = amplifier(1000, 8, asNamespace);
        ASSERT_LT(small.defaultedChars, kExpansionRoom);
        const std::vector<std::string> applied = answers(small.text);
        for (const std::string& answer : applied) EXPECT_NE(answer, "refused");
        // The inclusive whole-document form holds what was defaulted, the tree
        // that and its declaration (the other forms may leave an unused
        // declaration or an unselected attribute out).
        EXPECT_EQ(count(applied[1], std::string(900, 'v')), 8u);
        EXPECT_EQ(count(applied[5], std::string(900, 'v')), 9u);
        // Past it: every reader refuses the document as malformed.
        const Amplifier over = amplifier(200, 1000, asNamespace);
        ASSERT_GT(over.defaultedChars, kExpansionPerUnit * over.text.size() + kExpansionRoom);
        for (const std::string& answer : answers(over.text)) EXPECT_EQ(answer, "refused");
        // A small document that would grow a thousandfold is refused at once.
        const Amplifier bomb = amplifier(20000, 1000, asNamespace);
        ASSERT_GT(bomb.defaultedChars, 800 * bomb.text.size());
        for (const std::string& answer : answers(bomb.text)) EXPECT_EQ(answer, "refused");
    }
}

// What a defaulted attribute costs is mostly the tree's own bookkeeping, not
// its bytes: many one-letter attributes with empty defaults on many empty
// elements are refused, while the same attributes written out, and a modest
// default on every element, are read.
TEST_P(XmlSafety, ManySmallDefaultsAreChargedWhatTheyCost) {
    std::string names, written;
    for (char c : std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ")) {
        names += std::string(" ") + c + " CDATA \"\"";
        written += std::string(" ") + c + "=\"\"";
    }
    auto repeat = [](const std::string& element, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += element;
        return out;
    };
    const struct {
        const char* what;
        std::string doc;
        bool refused;
        const char* mark;  // what the inclusive form holds once per attribute...
        size_t marks;      // ...this many times
    } cases[] = {
        {"36 empty defaults on 2,000 empty elements",
         "<!DOCTYPE r [<!ATTLIST e" + names + ">]><r>" + repeat("<e/>", 2000) + "</r>", true, "", 0},
        {"the same attributes written out",
         "<!DOCTYPE r [<!ATTLIST e" + names + ">]><r>" + repeat("<e" + written + "/>", 2000) + "</r>", false,
         "=\"\"", 72000},
        {"one short default on every element",
         "<!DOCTYPE r [<!ATTLIST item type CDATA \"normal\">]><r>" + repeat("<item>x</item>", 2000) + "</r>",
         false, "type=\"normal\"", 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> got = answers(Utf8ToUtf16(c.doc));
        for (const std::string& answer : got) EXPECT_EQ(answer == "refused", c.refused);
        if (!c.refused) {
            EXPECT_EQ(count(got[1], c.mark), c.marks);
        }
    }
}

// The tree may grow by defaults a few times what the written document builds,
// however small each element is written (an ordinary DTD defaults a couple of
// attributes of a table cell written "<td/>"), and entity references may add
// to the text a bounded multiple of it; documents that stay in proportion are
// read by every reader, those that do not are refused by every one that would
// expand them.
TEST_P(XmlSafety, ExpansionsStayInProportionToTheDocument) {
    auto repeat = [](const std::string& element, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += element;
        return out;
    };
    const std::string cells = "<!DOCTYPE table [<!ATTLIST td rowspan CDATA \"1\" colspan CDATA \"1\">]><table>";
    const std::string row = "<tr>" + repeat("<td/>", 10) + "</tr>";
    const std::string bigEntity = "<!ENTITY a \"" + std::string(100000, 'x') + "\">";
    const struct {
        const char* what;
        std::string doc;
        bool refused;
        const char* mark;  // what the inclusive form holds...
        size_t marks;      // ...this many times
    } cases[] = {
        {"a 58 KB table of empty cells, two attributes of each defaulted",
         cells + repeat(row, 1100) + "</table>", false, "<td colspan=\"1\" rowspan=\"1\"></td>", 11000},
        {"the same cells written with an end tag", cells + repeat(replaceAll(row, "<td/>", "<td></td>"), 1100) +
                                                       "</table>",
         false, "<td colspan=\"1\" rowspan=\"1\"></td>", 11000},
        {"rows of empty elements with three defaults each",
         "<!DOCTYPE d [<!ATTLIST c a CDATA \"0\" b CDATA \"x\" t CDATA \"num\">]><d>" +
             repeat("<r>" + repeat("<c/>", 8) + "</r>", 4000) + "</d>",
         false, "<c a=\"0\" b=\"x\" t=\"num\"></c>", 32000},
        {"a name written through an entity in an attribute of every row",
         "<!DOCTYPE d [<!ENTITY co \"Example Company Limited\">]><d>" + repeat("<r by=\"&co;\">x</r>", 3000) +
             "</d>",
         false, "Example Company Limited", 3000},
        {"a 100,000-character entity referenced 1,000 times in attributes",
         "<!DOCTYPE d [" + bigEntity + "]><d>" + repeat("<e a=\"&a;\"/>", 1000) + "</d>", true, "", 0},
        {"the same referenced 1,000 times in text",
         "<!DOCTYPE d [" + bigEntity + "]><d>" + repeat("<e>&a;</e>", 1000) + "</d>", true, "", 0},
        {"defaults holding references",
         "<!DOCTYPE d [<!ENTITY b \"" + std::string(10000, 'x') + "\"><!ATTLIST e a CDATA \"&b;&b;&b;&b;\">]><d>" +
             repeat("<e/>", 1000) + "</d>",
         true, "", 0},
        {"references nested in entities",
         "<!DOCTYPE d [<!ENTITY b \"" + std::string(1000, 'x') + "\"><!ENTITY c \"" + repeat("&b;", 100) +
             "\">]><d>" + repeat("<e>&c;</e>", 200) + "</d>",
         true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> got = answers(Utf8ToUtf16(c.doc));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] == "refused", c.refused) << "reader " << i;
        if (!c.refused) {
            EXPECT_EQ(count(got[1], c.mark), c.marks);
        }
    }
}

// The copies that stand for entity references in the tree are bounded in
// nodes too: an entity of 10,000 empty elements referenced 17 times keeps
// within the text's bound but would add 170,000 nodes to a 40 KB document.
TEST_P(XmlSafety, EntityCopiesAreBoundedInNodes) {
    std::string content;
    for (int i = 0; i < 10000; ++i) content += "<x/>";
    std::string refs;
    for (int i = 0; i < 17; ++i) refs += "&a;";
    XMLDocHolder h;
    EXPECT_FALSE(h.parseUtf16Document(Utf8ToUtf16("<!DOCTYPE d [<!ENTITY a \"" + content + "\">]><d>" + refs + "</d>")));
    EXPECT_EQ(h.refusal(), marten_xml::kCopiedNodesRefusal);
    // Two references are read, each a copy of the content.
    ASSERT_TRUE(h.parseUtf16Document(Utf8ToUtf16("<!DOCTYPE d [<!ENTITY a \"" + content + "\">]><d>&a;&a;</d>")));
    EXPECT_EQ(count(CanonicalizeElementByName(h, "d"), "<x></x>"), 20000u);
}

// Each reference copies the entity's elements with all their element
// declarations give them: defaulted attributes and namespace declarations,
// and values whose references are replaced. Every copy is charged what it
// makes before it is made, nested references within an entity's text too;
// an honest few copies are read.
TEST_P(XmlSafety, EntityCopiesAreChargedWhatTheyMake) {
    auto repeat = [](const std::string& element, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += element;
        return out;
    };
    const std::string big(50000, 'A');
    const std::string text = marten_xml::kExpansionRefusal, tree = marten_xml::kTreeGrowthRefusal;
    const struct {
        const char* what;
        std::string doc;
        bool refused;
        const char* mark;  // what the inclusive form holds...
        size_t marks;      // ...this many times
        std::string why;   // the bound a refused one passed
    } cases[] = {
        {"a long default on the element of an entity referenced 2,000 times",
         "<!DOCTYPE d [<!ATTLIST e a CDATA \"" + big + "\"><!ENTITY x \"<e/>\">]><d>" + repeat("&x;", 2000) + "</d>",
         true, "", 0, text},
        {"the same copies made by references in another entity's text",
         "<!DOCTYPE d [<!ATTLIST e a CDATA \"" + big + "\"><!ENTITY x \"<e/>\"><!ENTITY y \"" + repeat("&x;", 2000) +
             "\">]><d>&y;</d>",
         true, "", 0, text},
        {"a long default namespace declaration on the element of an entity",
         "<!DOCTYPE d [<!ATTLIST e xmlns CDATA \"urn:" + big + "\"><!ENTITY x \"<e/>\">]><d>" + repeat("&x;", 2000) +
             "</d>",
         true, "", 0, text},
        {"a long prefixed default on the element of an entity",
         "<!DOCTYPE d [<!ATTLIST e p:a CDATA \"" + big + "\"><!ENTITY x \"<e/>\">]><d xmlns:p=\"urn:p\">" +
             repeat("&x;", 2000) + "</d>",
         true, "", 0, text},
        {"an entity whose attribute holds a long reference",
         "<!DOCTYPE d [<!ENTITY b \"" + big + "\"><!ENTITY x \"<e a='&b;'/>\">]><d>" + repeat("&x;", 2000) + "</d>",
         true, "", 0, text},
        // Each copy adds a few characters, within the text's bound, and
        // three attributes to the tree, past what it may grow by.
        {"copies of a small element with attributes",
         "<!DOCTYPE d [<!ENTITY x \"<e a='1' b='2' c='3'/>\">]><d>" + repeat("&x;", 20000) + "</d>", true, "", 0,
         tree},
        {"a short default on ten copies",
         "<!DOCTYPE d [<!ATTLIST e a CDATA \"v\"><!ENTITY x \"<e/>\">]><d>" + repeat("&x;", 10) + "</d>", false,
         "<e a=\"v\"></e>", 10, ""},
        {"a default namespace declaration on ten copies",
         "<!DOCTYPE d [<!ATTLIST e xmlns CDATA \"urn:e\"><!ENTITY x \"<e/>\">]><d>" + repeat("&x;", 10) + "</d>",
         false, "<e xmlns=\"urn:e\"></e>", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> got = answers(Utf8ToUtf16(c.doc));
        // TransformSMEV (reader 0) builds no tree: what only the tree's
        // bound refuses, it writes within its output's bound.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i] == "refused", c.refused && !(i == 0 && c.why == tree)) << "reader " << i;
        if (c.refused) {
            XMLDocHolder h;
            EXPECT_FALSE(h.parseUtf16Document(Utf8ToUtf16(c.doc)));
            EXPECT_EQ(h.refusal(), c.why);
        } else {
            EXPECT_EQ(count(got[1], c.mark), c.marks);
        }
    }
}

namespace {

double processorSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// References that make nothing: z is empty, a refers to z, b to a `k` times,
// and the document refers to b `n` times, in content or in one value.
std::string zeroExpansion(size_t k, size_t n, bool inValue) {
    std::string b, refs;
    for (size_t i = 0; i < k; ++i) b += "&a;";
    for (size_t i = 0; i < n; ++i) refs += "&b;";
    return "<!DOCTYPE r [<!ENTITY z \"\"><!ENTITY a \"&z;\"><!ENTITY b \"" + b + "\">]>" +
           (inValue ? "<r v=\"" + refs + "\"/>" : "<r>" + refs + "</r>");
}

// One reader's answer: its output, or its refusal's reason.
struct Reading {
    std::string answer;
    std::string refusal;
    double seconds = 0;
};

std::vector<std::pair<std::string, std::function<Reading(const std::u16string&)>>> readers() {
    auto refusedOr = [](const std::function<std::string()>& f) {
        Reading r;
        try {
            r.answer = f();
        } catch (const XMLDocException& e) {
            r.refusal = Utf16ToUtf8(e.text());
            if (r.refusal.empty()) r.refusal = "code " + std::to_string(e.code());
        }
        return r;
    };
    return {
        {"the tree",
         [](const std::u16string& t) {
             XMLDocHolder h;
             Reading r;
             if (h.parseUtf16Document(t)) r.answer = Utf16ToUtf8(h.serializeUtf16());
             else r.refusal = h.refusal().empty() ? "not well-formed" : h.refusal();
             return r;
         }},
        {"c14n_body", [=](const std::u16string& t) { return refusedOr([&] { return CanonicalizeDocumentUtf8(t, 1, 0); }); }},
        {"TransformSMEV",
         [=](const std::u16string& t) { return refusedOr([&] { return Utf16ToUtf8(ApplySmevTransform(t)); }); }},
    };
}

Reading timed(const std::function<Reading(const std::u16string&)>& reader, const std::u16string& text) {
    const double start = processorSeconds();
    Reading r = reader(text);
    r.seconds = processorSeconds() - start;
    return r;
}

}  // namespace

// Every reading of an entity's text is charged, one that makes nothing too:
// the zero-expansion document is answered or refused, naming the readings'
// bound, in processor time that grows with its size, not with its square,
// in content and in one attribute value; a small one is answered.
TEST_P(XmlSafety, ReadingsThatMakeNothingAreCharged) {
    for (bool inValue : {false, true}) {
        SCOPED_TRACE(inValue ? "in a value" : "in content");
        for (const auto& [name, reader] : readers()) {
            SCOPED_TRACE(name);
            const Reading honest = reader(Utf8ToUtf16(zeroExpansion(8, 8, inValue)));
            EXPECT_EQ(honest.refusal, "");
            EXPECT_NE(honest.answer, "");
            // 0.003 MB and 0.024 MB: eight times the size; a cost with the
            // square of it would take sixty-four times as long.
            const Reading small = timed(reader, Utf8ToUtf16(zeroExpansion(500, 500, inValue)));
            const Reading large = timed(reader, Utf8ToUtf16(zeroExpansion(4000, 4000, inValue)));
            for (const Reading* r : {&small, &large}) {
                if (!r->refusal.empty()) {
                    EXPECT_NE(r->refusal.find(marten_xml::kReadingsRefusal), std::string::npos) << r->refusal;
                }
            }
            ASSERT_LT(large.seconds, 16 * small.seconds + 0.25)
                << small.seconds << " s at 0.003 MB, " << large.seconds << " s at 0.024 MB";
        }
    }
    // Just under a megabyte, each reader is done within a second's processor
    // time on an idle machine (allowed more here for a loaded one).
    for (bool inValue : {false, true}) {
        const std::u16string text = Utf8ToUtf16(zeroExpansion(165000, 165000, inValue));
        ASSERT_LT(text.size(), 1000000u);
        for (const auto& [name, reader] : readers()) {
            const Reading r = timed(reader, text);
            std::printf("%s, %s, %zu units: %.3f s\n", name.c_str(), inValue ? "in a value" : "in content", text.size(),
                        r.seconds);
            EXPECT_LT(r.seconds, 3.0) << name << (inValue ? " in a value" : " in content");
            EXPECT_NE(r.refusal.find(marten_xml::kReadingsRefusal), std::string::npos) << name << ": " << r.refusal;
        }
    }
}

// A refusal names what refused: references nested past the parser's depth
// for entities name that depth, in content and in a value, an entity that
// refers to itself names the loop, and the parser's own measure of repeated
// nested references (which refuses a small document's chain of ten in a
// value) names that measure; nesting within them is read.
TEST_P(XmlSafety, RefusalsNameTheDepthOrTheLoop) {
    auto chain = [](int levels, bool inValue) {
        std::string subset = "<!ENTITY e0 \"x\">";
        for (int i = 1; i < levels; ++i)
            subset += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
        const std::string top = "&e" + std::to_string(levels - 1) + ";";
        return "<!DOCTYPE r [" + subset + "]>" + (inValue ? "<r v=\"" + top + "\"/>" : "<r>" + top + "</r>");
    };
    const struct {
        const char* what;
        std::string doc;
        const char* why;  // null: read
    } cases[] = {
        {"five levels in content", chain(5, false), nullptr},
        {"five levels in a value", chain(5, true), nullptr},
        {"thirty levels in content", chain(30, false), marten_xml::kEntityDepthRefusal},
        {"sixty levels in a value", chain(60, true), marten_xml::kEntityDepthRefusal},
        {"ten levels in a value", chain(10, true), marten_xml::kParserAmplificationRefusal},
        {"an entity that refers to itself through another",
         "<!DOCTYPE r [<!ENTITY a \"x&b;\"><!ENTITY b \"&a;\">]><r>&a;</r>", marten_xml::kEntityLoopRefusal},
        {"the same in a value", "<!DOCTYPE r [<!ENTITY a \"x&b;\"><!ENTITY b \"&a;\">]><r v=\"&b;\"/>",
         marten_xml::kEntityLoopRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, reader] : readers()) {
            const Reading r = reader(Utf8ToUtf16(c.doc));
            if (!c.why) {
                EXPECT_EQ(r.refusal, "") << name;
                EXPECT_NE(r.answer.find('x'), std::string::npos) << name << ": " << r.answer;
            } else {
                EXPECT_NE(r.refusal.find(c.why), std::string::npos) << name << ": " << r.refusal;
            }
        }
    }
}

// A parameter entity is read again at each reference: its readings are
// charged, so that many references to a long one are refused, while a few
// are read.
TEST_P(XmlSafety, ParameterEntityReadingsAreCharged) {
    const std::string comment = "<!--" + std::string(100000, 'c') + "-->";
    auto doc = [&](int references) {
        // The parser takes two references in a row only with markup between.
        std::string refs;
        for (int i = 0; i < references; ++i) refs += "%p;<!---->";
        return "<!DOCTYPE r [<!ENTITY % p \"" + comment + "\">" + refs + "]><r>x</r>";
    };
    for (const auto& [name, reader] : readers()) {
        SCOPED_TRACE(name);
        const Reading few = reader(Utf8ToUtf16(doc(3)));
        EXPECT_EQ(few.refusal, "");
        const Reading many = timed(reader, Utf8ToUtf16(doc(20000)));
        EXPECT_NE(many.refusal.find(marten_xml::kExpansionRefusal), std::string::npos) << many.refusal;
        EXPECT_LT(many.seconds, 3.0);
    }
}

// The one reference of the internal subset that goes free is libxml2's own
// look-up of the entity a declaration has just added, which reads nothing.
// A declaration that adds none (a parameter entity's of the same name, an
// external one, a second one the parser ignores) frees no default after it:
// each default's reference is charged, and the document is refused at once,
// as the plain one is. A default naming an entity declared just before it is
// read.
TEST_P(XmlSafety, OnlyTheParsersOwnLookUpGoesFree) {
    std::string p = "<!ENTITY q \"" + std::string(300000, 'x') + "\"><!ENTITY p \"";
    for (int i = 0; i < 10; ++i) p += "&q;";
    p += "\">";
    auto trick = [&](const std::string& before) {
        std::string subset = p;
        for (int i = 0; i < 100; ++i) subset += before + "<!ATTLIST zz aI CDATA \"I&p;\">";
        return "<!DOCTYPE r [" + subset + "]><r/>";
    };
    const struct {
        const char* what;
        std::string doc;
    } cases[] = {
        {"the plain defaults", trick("")},
        {"a parameter entity of the same name before each", trick("<!ENTITY % p \"\">")},
        {"an external parameter entity of the same name before each", trick("<!ENTITY % p SYSTEM \"p.ent\">")},
        {"an external entity of the same name (ignored) before each", trick("<!ENTITY p SYSTEM \"p.ent\">")},
        {"a second declaration of the name (ignored) before each", trick("<!ENTITY p \"\">")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, reader] : readers()) {
            const Reading r = timed(reader, Utf8ToUtf16(c.doc));
            EXPECT_NE(r.refusal.find(marten_xml::kExpansionRefusal), std::string::npos) << name << ": " << r.refusal;
            EXPECT_LT(r.seconds, 3.0) << name;
        }
    }
    // Honest: a default naming an entity declared just before it.
    const std::string honest =
        "<!DOCTYPE r [<!ENTITY co \"Example Company\"><!ATTLIST e by CDATA \"&co; Ltd\">]><r><e/><e/></r>";
    for (const auto& [name, reader] : readers()) {
        const Reading r = reader(Utf8ToUtf16(honest));
        EXPECT_EQ(r.refusal, "") << name;
        EXPECT_EQ(count(r.answer, "by=\"Example Company Ltd\""), 2u) << name << ": " << r.answer;
    }
}

namespace {

// References nested two deep (`a` holds an element naming the empty `z`
// eight times) inside elements declaring namespace prefixes, five thousand on
// each: each reading of an entity's text copies every declaration in scope
// into a parser context of its own, and the element's name is looked up among
// them. Three quarters of about `bytes` declare prefixes, the rest refers to
// `a`.
std::string readingsUnderPrefixes(size_t bytes, size_t prefixes = 0) {
    if (!prefixes) prefixes = bytes * 3 / 4 / 21;
    std::string open, close;
    for (size_t i = 0; i < prefixes;) {
        open += "<n";
        for (size_t k = 0; k < 5000 && i < prefixes; ++k, ++i) open += " xmlns:p" + std::to_string(i) + "=\"urn:u\"";
        open += ">";
        close += "</n>";
    }
    std::string refs;
    while (open.size() + refs.size() < bytes) refs += "&a;";
    return "<!DOCTYPE n [<!ENTITY z \"\"><!ENTITY a \"<e>&z;&z;&z;&z;&z;&z;&z;&z;</e>\">]>" + open + refs + close;
}

}  // namespace

// Each reading is charged the namespace declarations it copies: the nested
// readings under thousands of prefixes are answered or refused, naming the
// bound of the readings, in processor time that grows with the document's
// size, not with its square, through the tree, c14n_body and TransformSMEV;
// the same readings under two prefixes are answered.
TEST_P(XmlSafety, ReadingsAreChargedTheDeclarationsTheyCopy) {
    for (const auto& [name, reader] : readers()) {
        SCOPED_TRACE(name);
        const Reading honest = reader(Utf8ToUtf16(readingsUnderPrefixes(400, 2)));
        EXPECT_EQ(honest.refusal, "");
        EXPECT_NE(honest.answer.find("<n"), std::string::npos) << honest.answer;
        std::vector<Reading> got;
        for (size_t bytes : {120000, 240000, 470000}) {
            got.push_back(timed(reader, Utf8ToUtf16(readingsUnderPrefixes(bytes))));
            const Reading& r = got.back();
            std::printf("%s, %zu bytes: %.3f s\n", name.c_str(), bytes, r.seconds);
            if (!r.refusal.empty()) {
                EXPECT_NE(r.refusal.find(marten_xml::kReadingsRefusal), std::string::npos) << r.refusal;
            }
        }
        // Four times the size: a cost with its square would take sixteen
        // times as long.
        EXPECT_LT(got[2].seconds, 7 * got[0].seconds + 0.15)
            << got[0].seconds << " s at 0.12 MB, " << got[1].seconds << " s at 0.24 MB, " << got[2].seconds
            << " s at 0.47 MB";
    }
}

// Readings have a bound of their own: a document of short references keeps
// the text's bound of 16 characters for each of its own, as libxml2 answers
// it. An entity of 48 characters referenced 100,000 times by "&e;" is read as
// xmllint reads it; one of 60 is past the text's bound, which the refusal
// names.
TEST_P(XmlSafety, ShortReferencesKeepTheTextsBound) {
    auto doc = [](size_t length) {
        std::string refs;
        for (int i = 0; i < 100000; ++i) refs += "&e;";
        return "<!DOCTYPE r [<!ENTITY e \"" + std::string(length, 'e') + "\">]><r>" + refs + "</r>";
    };
    const std::string text = doc(48);
    char path[] = "/tmp/marten-xml-refs-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    int status = 0;
    const std::string expected = xmltest::runProgram({"xmllint", "--c14n", path}, &status);
    unlink(path);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(count(expected, std::string(48, 'e')), 100000u);
    EXPECT_EQ(Utf16ToUtf8(CanonicalizeDocument(Utf8ToUtf16(text), 0, 1)), expected);
    for (const auto& [name, reader] : readers()) {
        const Reading r = reader(Utf8ToUtf16(text));
        EXPECT_EQ(r.refusal, "") << name;
        EXPECT_NE(r.answer.find(std::string(48 * 100000, 'e')), std::string::npos) << name;
        const Reading over = reader(Utf8ToUtf16(doc(60)));
        EXPECT_NE(over.refusal.find(marten_xml::kExpansionRefusal), std::string::npos) << name << ": " << over.refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(Defaults, XmlSafety, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "DangerousProcessDefaults" : "LibraryDefaults";
                         });

namespace {

// Runs `work` in a child process whose address space may grow by `room`
// bytes past what it has at the start; the child's wait status. What `work`
// throws is its answer: only the end of the process is a failure.
int statusUnderAddressLimit(size_t room, const std::function<void()>& work) {
    pid_t pid = fork();
    if (pid == 0) {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
        setrlimit(RLIMIT_AS, &limit);
        try {
            work();
        } catch (...) {
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

// Memory that runs out while a handler of libxml2's parser or canonicalizer
// writes the output is that call's failure, never the end of the process (an
// exception thrown through libxml2's frames left its parser half made, and
// freeing it aborted). Each reader runs on an 8 MB document under address
// space limits from a little to a few times what it needs.
TEST(XmlAllocation, RunningOutOfMemoryInAHandlerIsTheCallsFailure) {
    std::string body = "<r xmlns:p=\"urn:p\">";
    while (body.size() < (size_t(8) << 20)) body += "<p:e a=\"1\">some text &amp; more</p:e>";
    body += "</r>";
    const std::u16string text = Utf8ToUtf16(body);
    const std::u16string withDtd = readByTheTree(text);
    const std::u16string subtree = u"(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='r']]";
    const struct {
        const char* what;
        std::function<void()> work;
    } readers[] = {
        {"TransformSMEV", [&] { ApplySmevTransform(text); }},
        {"the stream's whole-document form", [&] { CanonicalizeDocument(text, 1, 0); }},
        {"the tree's whole-document form", [&] { CanonicalizeDocument(withDtd, 1, 0); }},
        {"the stream's subtree form", [&] { CanonicalizeElement(text, subtree); }},
    };
    for (const auto& reader : readers) {
        for (size_t mib : {4, 8, 16, 32, 64}) {
            SCOPED_TRACE(std::string(reader.what) + ", room of " + std::to_string(mib) + " MiB");
            const int status = statusUnderAddressLimit(mib << 20, reader.work);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "");
        }
    }
}

// The markup bound counts the quoted values of each start tag, whatever
// comes around it; no honest document comes near it.
TEST(XmlMarkupBounds, StartTagsWithTooManyAttributesAreRefused) {
    using marten_xml::kMaxAttributesPerElement;
    auto attrs = [](size_t n, const char* form) {
        std::string out;
        char buf[64];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, form, i);
            out += buf;
        }
        return out;
    };
    const size_t at = kMaxAttributesPerElement;
    const struct {
        const char* what;
        std::string doc;
        bool within;
    } cases[] = {
        {"as many attributes as the bound", "<r" + attrs(at, " a%zu=\"1\"") + "/>", true},
        {"one more", "<r" + attrs(at + 1, " a%zu='1'") + "/>", false},
        {"namespace declarations count", "<r" + attrs(at / 2, " a%zu=\"1\"") + attrs(at / 2 + 1, " xmlns:p%zu=\"urn:p\"") + ">x</r>", false},
        {"values holding markup characters", "<r" + attrs(at + 1, " a%zu=\"&gt; > \' /\"") + "/>", false},
        {"the bound for each tag, not the document",
         "<r>" + std::string(3, 'x') + "<e" + attrs(at, " a%zu=\"1\"") + "/><e" + attrs(at, " a%zu=\"1\"") +
             "/></r>",
         true},
        {"quotes in text, comments, sections and instructions",
         "<r>\"\"\"<!--" + attrs(at + 1, " a%zu=\"1\"") + "--><![CDATA[<e" + attrs(at + 1, " a%zu=\"1\"") +
             ">]]><?pi " + attrs(at + 1, "\"%zu\"") + "?></r>",
         true},
        {"a document type declaration with literals and a comment",
         "<!DOCTYPE r [<!-- \" --><!ENTITY e '\"'><!ATTLIST r a CDATA \"x\">]><r a=\"1\"/>", true},
        {"an entity whose text holds an element with too many attributes",
         "<!DOCTYPE r [<!ENTITY e \"<x" + attrs(at + 1, " a%zu='1'") + "/>\">]><r>&e;</r>", false},
        {"the same with character references for its equals signs",
         "<!DOCTYPE r [<!ENTITY e \"<x" + attrs(at + 1, " a%zu&#61;'1'") + "/>\">]><r>&e;</r>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(marten_xml::MarkupWithinBounds(Utf8ToUtf16(c.doc), why), c.within);
        EXPECT_EQ(why.empty(), c.within) << why;
        if (!c.within) {
            EXPECT_NE(why.find("more than 10000 attributes"), std::string::npos);
            XMLDocHolder h;
            EXPECT_FALSE(h.parseUtf16Document(Utf8ToUtf16(c.doc)));
            EXPECT_EQ(h.refusal(), why);
        }
    }
}

// An output given a limit never holds more than it, and says when it
// dropped something.
TEST(XmlOutputBounds, TextBufferKeepsToItsLimit) {
    marten_xml::TextBuffer out;
    out.setLimit(10);
    out.append("12345", 5);
    out += "678";
    EXPECT_FALSE(out.overLimit());
    out.append("abc", 3);
    EXPECT_TRUE(out.overLimit());
    EXPECT_EQ(out.view(), "12345678");
    out.clear();
    EXPECT_FALSE(out.overLimit());
    out.reserve(1 << 20);
    out += std::string(10, 'x');
    EXPECT_FALSE(out.overLimit());
    out += 'y';
    EXPECT_TRUE(out.overLimit());
    EXPECT_EQ(out.size(), 10u);
}

// A form made of a document may write 32 bytes per character of it and
// 16 MiB more: a namespace URI written again for every element is refused
// with that reason, by the tree's forms as by the stream's.
TEST(XmlOutputBounds, FormsPastTheirBoundAreRefusedWithTheReason) {
    std::string body = "<r xmlns:p=\"urn:" + std::string(10000, 'u') + "\">";
    for (int i = 0; i < 3000; ++i) body += "<p:e/>";
    body += "</r>";
    const std::u16string plain = Utf8ToUtf16(body);
    const std::u16string withDtd = readByTheTree(plain);
    const std::u16string subtree = u"(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='r']]";
    const struct {
        const char* what;
        std::function<void()> work;
        int code;
    } cases[] = {
        {"stream, whole document", [&] { CanonicalizeDocument(plain, 1, 0); }, 4},
        {"tree, whole document", [&] { CanonicalizeDocument(withDtd, 1, 0); }, 4},
        {"stream, subtree", [&] { CanonicalizeElement(plain, subtree); }, 4},
        // Its namespace nodes alone copy the URI for every element: 30 MB.
        {"tree, selection", [&] { CanonicalizeElement(withDtd, subtree); }, 3},
        {"tree, element by name",
         [&] {
             XMLDocHolder h;
             ASSERT_TRUE(h.parseUtf16Document(plain));
             CanonicalizeElementByName(h, "r");
         },
         4},
        {"SMEV", [&] { ApplySmevTransform(plain); }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.work();
            ADD_FAILURE() << "answered";
        } catch (const XMLDocException& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(e.text().find(c.code == 3 ? u"(the selection passed the work its document allows)"
                                                : u"(the output would be longer than"),
                      std::u16string::npos)
                << Utf16ToUtf8(e.text());
        }
    }
    // The inclusive forms write the declaration once.
    EXPECT_EQ(count(Utf16ToUtf8(CanonicalizeDocument(withDtd, 0, 0)), "urn:uuu"), 1u);
}
