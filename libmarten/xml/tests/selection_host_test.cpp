// Where a selection runs and what it may cost: the signature transforms'
// usual selections in this process (with or without a document type
// declaration), every other one in a child bounded with its host in total
// memory, ended with its host, and refused with the reason that is true.
#include <gtest/gtest.h>

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"
#include "selection_child.h"
#include "xpath_selection.h"

namespace {

using xmltest::Context;
using xmltest::contextFor;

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
    parse(h, "<!-- before --><?pi x?><r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><a:s a:k=\"1\" k=\"2\"><t/></a:s>"
             "<x:s xmlns:x=\"urn:a\" k=\"1\"><u/></x:s><s xmlns=\"urn:a\"><v/></s><s><w b:k=\"1\"/></s>"
             "<b:s a:k=\"2\"/></r><!-- after -->");
    const std::vector<std::string> forms = {
        "(//. | //@* | //namespace::*)[ancestor-or-self::a:s]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::s]",
        "(//. | //@* | //namespace::*)[not(ancestor::a:s)]",
        "(//. | //@* | //namespace::*)[not(ancestor-or-self::a:s)]",
        "(//. | //@* | //namespace::*)[not(ancestor-or-self::*[@k='1']) and not(ancestor-or-self::b:s)]",
        "(//. | //@* | //namespace::*)[ancestor-or-self::r and not(ancestor-or-self::s)][not(self::comment())]",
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

namespace {

std::string repeated(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The reason a selection was refused with; empty when it was answered.
std::string refusalOf(xmlDocPtr doc, const std::string& expr, XPathObject* answer = nullptr) {
    Context ctx = contextFor(doc);
    try {
        XPathObject out = EvaluateSelection(ctx.get(), expr, false);
        if (answer) *answer = std::move(out);
        return {};
    } catch (const addon_exception::XMLDocException& e) {
        EXPECT_EQ(e.code(), 3);
        return marten_xml::Utf16ToUtf8(e.details());
    }
}

// The wait status of a real process that ends as `end` makes it.
template <typename End>
int statusOf(End end) {
    const pid_t pid = fork();
    if (pid == 0) {
        end();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The children this process's thread `tid` has started.
std::vector<pid_t> childrenOf(pid_t tid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/children");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

}  // namespace

// Each way a child can end is said as what it is: the deadline of wall time
// as that deadline, the processor limit as that limit (SIGXCPU, or the hard
// limit's SIGKILL once the seconds are used), any other SIGKILL as a kill from
// outside, another signal by its name, an exit by its status, an answer cut
// short as such; no way ends without a reason.
TEST(SelectionHost, ReasonsSayHowTheChildEnded) {
    using marten_xml::xpath::ChildEndReason;
    using marten_xml::xpath::ChildOutcome;
    const SelectionLimits limits{10, uint64_t(512) << 20};
    const int killed = statusOf([] { raise(SIGKILL); });
    const int xcpu = statusOf([] { raise(SIGXCPU); });
    const int segv = statusOf([] { raise(SIGSEGV); });
    const int exit3 = statusOf([] { _exit(3); });
    const int fine = statusOf([] {});
    struct Case {
        const char* what;
        ChildOutcome outcome;
        std::string reason;
    };
    auto outcome = [](int status, double cpu, bool complete = true, bool timedOut = false, bool tooLong = false) {
        ChildOutcome o;
        o.status = status;
        o.cpuSeconds = cpu;
        o.complete = complete;
        o.timedOut = timedOut;
        o.tooLong = tooLong;
        return o;
    };
    const Case cases[] = {
        {"answered", outcome(fine, 0.1), ""},
        {"wall-clock deadline", outcome(killed, 0.0, false, true), "the selection passed its wall-clock deadline"},
        {"answer past the host's share", outcome(killed, 0.2, false, false, true), "the selection passed its memory limit"},
        {"processor limit", outcome(xcpu, 10.0), "the selection passed its processor-time limit"},
        {"hard processor limit", outcome(killed, 12.0), "the selection passed its processor-time limit"},
        {"killed from outside", outcome(killed, 0.3), "the selection's process was killed from outside"},
        {"crashed", outcome(segv, 0.3), "the selection's process failed on signal SIGSEGV"},
        {"failed exit", outcome(exit3, 0.3), "the selection's process failed with exit status 3"},
        {"answer cut short", outcome(fine, 0.3, false), "the selection's process gave an answer that could not be read"},
    };
    for (const Case& c : cases) EXPECT_EQ(ChildEndReason(c.outcome, limits), c.reason) << c.what;
}

// Real ends: a child killed from outside is refused as killed (not as out of
// memory); a type error inside a step evaluated node by node fails the
// selection as libxml2 fails it (not as work past the bound).
TEST(SelectionHost, RealEndsAreSaidAsWhatTheyAre) {
    XMLDocHolder siblings;
    parse(siblings, "<r>" + repeated("<c/>", 20000) + "</r>");
    std::string reason;
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        reason = refusalOf(siblings.doc(), "//c/preceding-sibling::c[position() > 1]");
    });
    std::vector<pid_t> children;
    for (int i = 0; i < 500 && children.empty(); ++i) {
        usleep(10000);
        if (tid) children = childrenOf(tid);
    }
    ASSERT_EQ(children.size(), 1u);
    usleep(100000);
    kill(children[0], SIGKILL);
    worker.join();
    EXPECT_EQ(reason, "the selection's process was killed from outside");

    XMLDocHolder h;
    parse(h, "<r>" + repeated("<a><e/><e/></a>", 50) + "</r>");
    for (const char* expr : {"//e/..[count(1)]", "//e/ancestor::*[count(1) > 0]", "//e/preceding::*[count('x')]"}) {
        SCOPED_TRACE(expr);
        Context reference = contextFor(h.doc());
        EXPECT_EQ(XPathObject(xmlXPathEval(xc(expr), reference.get())), nullptr);
        Context ctx = contextFor(h.doc());
        XPathObject here;
        EXPECT_NO_THROW(here = EvaluateSelectionHere(ctx.get(), expr, false));
        EXPECT_EQ(here, nullptr);
        XPathObject answer;
        EXPECT_EQ(refusalOf(h.doc(), expr, &answer), "");
        EXPECT_EQ(answer, nullptr);
    }
}

// The child ends with its host: killed with it, not left to run to its own
// limits (ten seconds of processor here).
TEST(SelectionHost, TheChildEndsWithItsHost) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    XMLDocHolder siblings;
    parse(siblings, "<r>" + repeated("<c/>", 20000) + "</r>");
    const pid_t host = fork();
    if (host == 0) {
        refusalOf(siblings.doc(), "//c/preceding-sibling::c[position() > 1]");
        _exit(0);
    }
    ASSERT_GT(host, 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 500 && children.empty(); ++i) {
        usleep(10000);
        std::ifstream in("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children");
        for (pid_t p; in >> p;) children.push_back(p);
    }
    ASSERT_EQ(children.size(), 1u);
    kill(host, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    // Orphans come to this process (a subreaper): the child must be gone.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = waitpid(children[0], &status, WNOHANG) == children[0];
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "the selection's child outlived its host by a second";
    if (!gone) {
        kill(children[0], SIGKILL);
        waitpid(children[0], &status, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

namespace {

uint64_t statusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

}  // namespace

// A selection on a document under a megabyte costs at most 512 MiB in all:
// the child, which may not reuse the free heap its host left mapped without
// counting it, and this process, which makes the namespace nodes the child
// names again. Fifteen prefixes in scope on 160,000 elements name 2.6
// million namespace nodes: answered or refused, within that sum.
TEST(SelectionHost, NamespaceNodesStayWithinTheBoundInAll) {
    std::string declarations;
    for (int i = 0; i < 15; ++i)
        declarations += " xmlns:p" + std::to_string(i) + "=\"urn:example:namespace:" + std::to_string(i) + "\"";
    const std::string text = "<r" + declarations + ">" + repeated("<e/>", 160000) + "</r>";
    // Measured in a host process of its own, whose only child is the
    // selection's: its peak is the selection's.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        close(fds[0]);
        // A host that keeps free heap mapped ahead, as a long-running one does.
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        {
            std::vector<void*> blocks;
            for (int i = 0; i < 384; ++i) blocks.push_back(std::malloc(1 << 20));
            for (void* b : blocks) std::free(b);
        }
        XMLDocHolder h;
        if (!h.parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + marten_xml::Utf8ToUtf16(text))) _exit(3);
        // The peak from here on.
        std::ofstream("/proc/self/clear_refs") << "5";
        const uint64_t before = statusKib("VmRSS:");
        std::string outcome;
        {
            XPathObject answer;
            Context ctx = contextFor(h.doc());
            try {
                answer = EvaluateSelection(ctx.get(), "//e/namespace::*", false);
                outcome = "answered " + std::to_string(answer && answer->nodesetval ? answer->nodesetval->nodeNr : -1);
            } catch (const addon_exception::XMLDocException& e) {
                outcome = marten_xml::Utf16ToUtf8(e.details());
            }
        }
        rusage children{};
        getrusage(RUSAGE_CHILDREN, &children);
        const uint64_t peak = statusKib("VmHWM:");
        const std::string report = outcome + "\n" + std::to_string(peak > before ? peak - before : 0) + " " +
                                   std::to_string(children.ru_maxrss) + "\n";
        if (write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    std::istringstream in(report);
    std::string outcome;
    std::getline(in, outcome);
    uint64_t hostKib = 0, childKib = 0;
    in >> hostKib >> childKib;
    EXPECT_TRUE(outcome == "answered " + std::to_string(160000 * 16) || outcome == "the selection passed its memory limit")
        << outcome;
    std::printf("%s: host grew %llu MiB, child %llu MiB\n", outcome.c_str(), static_cast<unsigned long long>(hostKib >> 10),
                static_cast<unsigned long long>(childKib >> 10));
    EXPECT_LE((hostKib + childKib) << 10, uint64_t(512) << 20)
        << outcome << ": host grew " << (hostKib >> 10) << " MiB, child " << (childKib >> 10) << " MiB";
}
