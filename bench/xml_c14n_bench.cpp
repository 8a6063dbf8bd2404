// Canonicalizes one element of a generated 1 MB document and compares the time
// with `xmllint --exc-c14n` (and --c14n) on the same document, measured in the
// same run. With --node-set it also times libxml2's plain node-set form of the
// same selection, which is quadratic, and checks the outputs are identical.
//
//   xml_c14n_bench [--node-set] [--size BYTES] [--repeat N]

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "canonicalize.h"
#include "utf16.h"
#include "xml_doc_holder.h"

extern char** environ;

// Defined in xml_sign_timing.cpp; negative when no key could be set up.
double TimeSignedSignatureTag(const std::u16string& document, int repeat);

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string makeDocument(size_t size) {
    std::string doc =
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
        "<soap:Header><h:Info xmlns:h=\"urn:header\">header</h:Info></soap:Header>"
        "<soap:Body wsu:Id=\"body\"><m:Registry xmlns:m=\"urn:message\" xmlns=\"urn:default\">\n";
    for (int i = 0; doc.size() < size; ++i) {
        doc += "  <m:Record z=\"" + std::to_string(i) + "\" a=\"x&amp;y\" m:n=\"" + std::to_string(i % 13) +
               "\"><Name>Имя " + std::to_string(i) + "</Name><Amount currency=\"RUB\">" +
               std::to_string(i * 37 % 100000) + ".00</Amount><Note><![CDATA[<raw & text>]]></Note>"
               "<Empty/></m:Record>\n";
    }
    doc += "</m:Registry></soap:Body></soap:Envelope>";
    return doc;
}

std::string run(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return out;
}

std::string nodeSetForm(xmlDocPtr doc, const std::string& name) {
    std::string expr = "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='" + name + "']]";
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
    std::string out;
    if (res && res->nodesetval) {
        xmlChar* mem = nullptr;
        int n = xmlC14NDocDumpMemory(doc, res->nodesetval, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &mem);
        if (n > 0) out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(n));
        xmlFree(mem);
    }
    xmlXPathFreeObject(res);
    xmlXPathFreeContext(ctx);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool nodeSet = false;
    size_t size = 1 << 20;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--node-set")) nodeSet = true;
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) size = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--node-set] [--size BYTES] [--repeat N]\n", argv[0]);
            return 2;
        }
    }
    if (repeat < 1) repeat = 1;

    const std::string doc = makeDocument(size);
    char path[] = "/tmp/xml_c14n_bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    if (write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) return 1;
    close(fd);

    const std::u16string text = marten_xml::Utf8ToUtf16(doc);
    const std::u16string decl = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    std::printf("document: %zu bytes, %d runs each, best time counted\n", doc.size(), repeat);

    double ours = 1e9, oursBody = 1e9, oursDoc = 1e9, lint = 1e9, lintInclusive = 1e9;
    std::string ourRoot, ourBody, lintOut;
    for (int r = 0; r < repeat; ++r) {
        // Parse included, as xmllint has to parse too.
        auto t0 = Clock::now();
        XMLDocHolder h;
        h.parseUtf16(decl + text);
        ourRoot = CanonicalizeElementByName(h, "Envelope");
        auto t1 = Clock::now();
        ourBody = CanonicalizeElementByName(h, "Body");
        auto t2 = Clock::now();
        std::u16string whole = CanonicalizeDocument(text, 0, 1);
        auto t3 = Clock::now();
        lintOut = run({"xmllint", "--exc-c14n", path});
        auto t4 = Clock::now();
        run({"xmllint", "--c14n", path});
        auto t5 = Clock::now();
        ours = std::min(ours, seconds(t0, t1));
        oursBody = std::min(oursBody, seconds(t1, t2));
        oursDoc = std::min(oursDoc, seconds(t2, t3));
        lint = std::min(lint, seconds(t3, t4));
        lintInclusive = std::min(lintInclusive, seconds(t4, t5));
    }
    std::printf("parse + one element (root), exclusive : %8.3f s\n", ours);
    std::printf("one element (Body) of the parsed doc   : %8.3f s\n", oursBody);
    std::printf("whole document from UTF-16, c14n 1.0   : %8.3f s\n", oursDoc);
    std::printf("xmllint --exc-c14n (process)           : %8.3f s\n", lint);
    std::printf("xmllint --c14n (process)               : %8.3f s\n", lintInclusive);
    std::printf("ratio ours(root, exclusive) / xmllint --exc-c14n : %.2f\n", ours / lint);
    std::printf("ratio ours(whole, c14n) / xmllint --c14n         : %.2f\n", oursDoc / lintInclusive);
    // The document has no comments or instructions outside its root, so the
    // root's exclusive form is the whole document's.
    std::printf("root form identical to xmllint --exc-c14n: %s\n", ourRoot == lintOut ? "yes" : "NO");

    int status = ourRoot == lintOut ? 0 : 1;
    if (nodeSet) {
        XMLDocHolder h;
        h.parseUtf16(decl + text);
        auto t0 = Clock::now();
        std::string reference = nodeSetForm(h.doc(), "Body");
        auto t1 = Clock::now();
        std::printf("node-set form of Body (libxml2)        : %8.3f s (%.0fx ours)\n", seconds(t0, t1),
                    seconds(t0, t1) / oursBody);
        std::printf("Body identical to the node-set form    : %s\n", reference == ourBody ? "yes" : "NO");
        if (reference != ourBody) status = 1;
    }
    const double sign = TimeSignedSignatureTag(text, repeat);
    if (sign < 0) std::printf("SignedSignatureTag of Body: no soft provider key (not measured)\n");
    else std::printf("SignedSignatureTag of Body (whole build): %8.3f s (%.2fx the Body's canonical form)\n",
                     sign, sign / oursBody);
    unlink(path);
    return status;
}
