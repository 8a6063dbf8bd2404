// Canonicalization speed against xmllint on the same generated documents,
// measured in the same run, at several sizes:
//  - the C14N method (UTF-16 text and expression in, UTF-16 out) with the
//    union expression that selects the whole document without comments,
//    against `xmllint --exc-c14n`;
//  - the whole-document method c14n_body (Canonical XML 1.0 with comments)
//    against `xmllint --c14n`.
// Each output is compared with xmllint's. Times are processor time (user and
// system, xmllint's taken from its process), so that other work on a shared
// machine does not blur the comparison. Prints seconds, ratios and seconds
// per MB at each size (goals: at most 1.5x xmllint, time per MB flat).
// With --node-set it also times libxml2's own evaluation of the union at the
// smallest size, which grows quadratically, and checks the outputs agree.
//
//   xml_c14n_bench [--sizes 0.25,1,4] [--repeat N] [--node-set]
//   xml_c14n_bench --resources [--sizes 1,4,25]
//   xml_c14n_bench --file PATH [--repeat N]
// With --resources it prints, per size, one call's processor time and the
// memory it adds at its peak (each call in a child process of its own, the
// document already in memory) for TransformSMEV beside c14n_body of the same
// document, and for the C14N method with the selections pages use (the
// library's UTF-16 result, then the method's own way through UTF-8 into its
// result block). The peak is given after a first call on a small document in
// the same child, and without it ("cold").
// With --file it only times libxml2's parser alone on that document (UTF-8),
// as a "parse seconds" line, for the reply benchmark to set beside a host's
// whole call on the same document.

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "canonicalize.h"
#include "smev_transform.h"
#include "utf16.h"
#include "xml_resource_timing.h"
#include "xml_doc_holder.h"

extern char** environ;

// xml_sign_timing.cpp: a soft provider key for SignedSignatureTag's builder.
bool PrepareSigningKey(std::u16string& certificate);
bool SignBody(const std::u16string& document, const std::u16string& certificate);
void ForgetSigningKey();

namespace {

const char kUnion[] = "(//. | //@* | //namespace::*)[not(self::comment())]";

double seconds(const struct rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return seconds(u);
}

// Processor time of the last program `run` started.
double g_childSeconds = 0;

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

// The reply bench's element-dense document: one namespace, short elements.
std::string makeDenseDocument(size_t size) {
    std::string doc = "<root xmlns=\"urn:bench\">";
    for (int i = 0; doc.size() < size; ++i)
        doc += "<item id=\"" + std::to_string(i) + "\" kind=\"plain\">some text &amp; more text</item>";
    return doc + "</root>";
}

// What any whole-document canonical form costs at least: libxml2's parser
// alone over the same document (in UTF-8, converted beforehand), with no
// handler doing anything, fed a piece at a time as c14n_body feeds it (read
// from memory, libxml2 would first copy the whole text).
struct Pieces {
    const char* at;
    size_t left;
    static int read(void* context, char* buffer, int len) {
        auto* self = static_cast<Pieces*>(context);
        size_t n = std::min(self->left, static_cast<size_t>(len < 0 ? 0 : len));
        std::memcpy(buffer, self->at, n);
        self->at += n;
        self->left -= n;
        return static_cast<int>(n);
    }
};

bool bareSaxParse(const std::string& utf8) {
    xmlParserCtxtPtr ctxt = marten_xml::newSafeParserCtxt();
    if (!ctxt) return false;
    xmlSAXHandler* sax = ctxt->sax;
    sax->startDocument = nullptr;
    sax->endDocument = nullptr;
    sax->startElementNs = nullptr;
    sax->endElementNs = nullptr;
    sax->characters = nullptr;
    sax->ignorableWhitespace = nullptr;
    sax->cdataBlock = nullptr;
    sax->comment = nullptr;
    sax->processingInstruction = nullptr;
    Pieces pieces{utf8.data(), utf8.size()};
    xmlDocPtr doc = xmlCtxtReadIO(ctxt, &Pieces::read, nullptr, &pieces, nullptr, nullptr,
                                  marten_xml::kSafeParseOptions);
    bool ok = ctxt->wellFormed && !doc && pieces.left == 0;
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return ok;
}

// Writes a document to a new temporary file; its path, or empty.
std::string writeTemporary(const std::string& doc) {
    char path[] = "/tmp/xml_c14n_bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    bool ok = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
    close(fd);
    if (!ok) unlink(path);
    return ok ? path : std::string();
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
        struct rusage u;
        int status = 0;
        if (wait4(pid, &status, 0, &u) == pid) g_childSeconds = seconds(u);
    }
    close(fds[0]);
    return out;
}

// libxml2's own node-set canonicalization of the union.
std::string libxmlNodeSetForm(xmlDocPtr doc, const char* expression = kUnion) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), ctx);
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

// Best processor time of `repeat` runs of f, in this process.
template <typename F>
double best(int repeat, F f) {
    double t = 1e9;
    for (int r = 0; r < repeat; ++r) {
        double a = selfSeconds();
        f();
        t = std::min(t, selfSeconds() - a);
    }
    return t;
}

// The same for a program: its own processor time.
double bestRun(int repeat, const std::vector<std::string>& args, std::string& out) {
    double t = 1e9;
    for (int r = 0; r < repeat; ++r) {
        out = run(args);
        t = std::min(t, g_childSeconds);
    }
    return t;
}

// The parser alone on one document read from `path`.
int timeFile(const char* path, int repeat) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    std::string doc;
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) doc.append(buffer, n);
    std::fclose(f);
    bool parsed = true;
    double tSax = best(repeat, [&] { parsed = bareSaxParse(doc) && parsed; });
    if (!parsed) {
        std::fprintf(stderr, "%s: not a well-formed document\n", path);
        return 1;
    }
    std::printf("parse %.6f\n", tSax);
    return 0;
}

// Selections of the C14N method whose memory the resource rows follow.
const struct {
    const char* name;
    const char* expression;
} kSelections[] = {
    {"//*", "//*"},
    {"union", "(//. | //@* | //namespace::*)"},
    {"union, Body", "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='Body']]"},
};

int resourceRows(const std::vector<double>& sizes) {
    int status = 0;
    std::printf("one call each, in a child process: processor seconds and the memory added at the peak, after\n"
                "the same call on a small document in the same child (\"cold/doc\": without it, with the pages\n"
                "of libxml2's code and one-time state that a process's first call brings in)\n");
    std::printf("%8s | %-20s %9s %9s %7s %8s\n", "size MB", "call", "seconds", "peak MB", "peak/doc", "cold/doc");
    const std::u16string smallText = marten_xml::Utf8ToUtf16(makeDocument(16 << 10));
    for (double mb : sizes) {
        const std::string doc = makeDocument(static_cast<size_t>(mb * (1 << 20)));
        const std::u16string text = marten_xml::Utf8ToUtf16(doc);
        const double realMb = static_cast<double>(doc.size()) / (1 << 20);
        auto row = [&](const char* what, const std::function<bool(const std::u16string&)>& call) {
            CallUsage u = MeasureInChild([&] { return call(text); }, [&] { call(smallText); });
            CallUsage cold = MeasureInChild([&] { return call(text); });
            if (!u.measured || !u.ok || !cold.measured || !cold.ok) {
                std::printf("%8.2f | %-20s FAILED\n", realMb, what);
                status = 1;
                return;
            }
            std::printf("%8.2f | %-20s %9.3f %9.1f %7.2f %8.2f\n", realMb, what, u.seconds, u.peakMb, u.peakMb / realMb,
                        cold.peakMb / realMb);
        };
        row("tree alone", [&](const std::u16string& text) {
            XMLDocHolder h;
            return h.parseUtf16Document(text);
        });
        row("c14n_body", [&](const std::u16string& text) { return !CanonicalizeDocument(text, 0, 1).empty(); });
        row("TransformSMEV", [&](const std::u16string& text) { return !ApplySmevTransform(text).empty(); });
        for (const auto& s : kSelections) {
            const std::u16string expression = marten_xml::Utf8ToUtf16(s.expression);
            row(s.name, [&](const std::u16string& text) { return !CanonicalizeElement(text, expression).empty(); });
        }
        // The C14N method's own way: the UTF-8 form, then its UTF-16 result
        // block filled as the form is given back a slice at a time.
        for (const auto& s : kSelections) {
            const std::u16string expression = marten_xml::Utf8ToUtf16(s.expression);
            row((std::string(s.name) + ", method").c_str(), [&](const std::u16string& text) {
                marten_xml::TextBuffer out;
                CanonicalizeElementInto(text, expression, out);
                const size_t units = marten_xml::Utf16LengthOfUtf8(out.data(), out.size());
                auto* block = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
                if (!block) return false;
                *marten_xml::MoveUtf8IntoUtf16(out, block) = u'\0';
                const bool ok = units > 0 && block[units] == u'\0';
                std::free(block);
                return ok;
            });
        }
        // The UTF-8 form alone, as a caller writing it out a slice at a time
        // holds it.
        const std::u16string body = marten_xml::Utf8ToUtf16(kSelections[2].expression);
        row("Body, UTF-8", [&](const std::u16string& text) {
            marten_xml::TextBuffer out;
            CanonicalizeElementInto(text, body, out);
            return !out.empty();
        });
        // A small subtree of a parsed document (where the text cannot be
        // streamed, or the caller holds a tree): its selection beside the
        // selection of the whole document on the same tree. libxml2's own
        // evaluation (quadratic in the union) checks the output on small
        // documents only.
        XMLDocHolder h;
        if (!h.parseUtf16Document(text)) return 1;
        const std::string small = "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='Info']]";
        std::string ours, whole;
        double tSmall = best(1, [&] { ours = CanonicalizeNodeSet(h, small); });
        double tWhole = best(1, [&] { whole = CanonicalizeNodeSet(h, kUnion); });
        std::printf("%8.2f | tree: small subtree %.4f s, whole document %.3f s\n", realMb, tSmall, tWhole);
        if (ours.empty() || whole.empty()) status = 1;
        if (doc.size() <= (300u << 10) && ours != libxmlNodeSetForm(h.doc(), small.c_str())) {
            std::printf("  small subtree: OUTPUT DIFFERS from libxml2's own evaluation\n");
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    bool nodeSet = false;
    bool resources = false;
    std::vector<double> sizes = {0.25, 1, 4};
    int repeat = 3;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--node-set")) {
            nodeSet = true;
        } else if (!std::strcmp(argv[i], "--resources")) {
            resources = true;
        } else if (!std::strcmp(argv[i], "--file") && i + 1 < argc) {
            file = argv[++i];
        } else if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
            sizes.clear();
            for (char* p = argv[++i]; *p;) {
                char* end = nullptr;
                double v = std::strtod(p, &end);
                if (end == p || v <= 0) break;
                sizes.push_back(v);
                p = *end == ',' ? end + 1 : end;
            }
        } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--sizes 0.25,1,4] [--repeat N] [--node-set] [--resources] | --file PATH [--repeat N]\n",
                         argv[0]);
            return 2;
        }
    }
    if (file) return timeFile(file, repeat);
    if (sizes.empty()) return 2;
    std::sort(sizes.begin(), sizes.end());
    if (resources) return resourceRows(sizes);

    std::u16string signer;
    const bool canSign = PrepareSigningKey(signer);
    int status = 0;
    std::printf("processor seconds, best of %d runs; xmllint's include its start, parse and write\n", repeat);
    std::printf("%8s | %9s %9s %6s %8s | %9s %9s %6s %8s\n", "size MB", "C14N s", "exc s", "ratio",
                "C14N s/MB", "body s", "c14n s", "ratio", "body s/MB");
    for (double mb : sizes) {
        const std::string doc = makeDocument(static_cast<size_t>(mb * (1 << 20)));
        const std::string path = writeTemporary(doc);
        if (path.empty()) return 1;
        const std::u16string text = marten_xml::Utf8ToUtf16(doc);
        const std::u16string expression = marten_xml::Utf8ToUtf16(kUnion);
        const double realMb = static_cast<double>(doc.size()) / (1 << 20);

        std::u16string ourUnion, ourBody;
        std::string lintExc, lintInclusive;
        double tUnion = best(repeat, [&] { ourUnion = CanonicalizeElement(text, expression); });
        double tExc = bestRun(repeat, {"xmllint", "--exc-c14n", path}, lintExc);
        double tBody = best(repeat, [&] { ourBody = CanonicalizeDocument(text, 0, 1); });
        double tInclusive = bestRun(repeat, {"xmllint", "--c14n", path}, lintInclusive);
        std::printf("%8.2f | %9.3f %9.3f %6.2f %8.3f | %9.3f %9.3f %6.2f %8.3f\n", realMb, tUnion, tExc,
                    tUnion / tExc, tUnion / realMb, tBody, tInclusive, tBody / tInclusive, tBody / realMb);
        // The document has no comments, so both forms equal xmllint's (which
        // keeps comments).
        if (marten_xml::Utf16ToUtf8(ourUnion) != lintExc) {
            std::printf("  C14N output differs from xmllint --exc-c14n\n");
            status = 1;
        }
        if (marten_xml::Utf16ToUtf8(ourBody) != lintInclusive) {
            std::printf("  c14n_body output differs from xmllint --c14n\n");
            status = 1;
        }
        double tSax = best(repeat, [&] { bareSaxParse(doc); });
        std::printf("  c14n_body against libxml2's parser alone on the same document (its floor): %.3f s, %.2fx\n",
                    tSax, tBody / tSax);
        if (nodeSet && mb == sizes.front()) {
            XMLDocHolder h;
            h.parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + text);
            std::string reference;
            double tLib = best(1, [&] { reference = libxmlNodeSetForm(h.doc()); });
            std::printf("  libxml2's own evaluation of the union: %.3f s (C14N method %.1fx faster), %s\n", tLib,
                        tLib / tUnion, reference == marten_xml::Utf16ToUtf8(ourUnion) ? "same output" : "OUTPUT DIFFERS");
            if (reference != marten_xml::Utf16ToUtf8(ourUnion)) status = 1;
        }
        if (canSign) {
            bool signedOk = true;
            double tSign = best(repeat, [&] { signedOk = SignBody(text, signer) && signedOk; });
            std::printf("  SignedSignatureTag of Body, whole build: %.3f s (%.2fx the C14N method)%s\n", tSign,
                        tSign / tUnion, signedOk ? "" : ", FAILED");
            if (!signedOk) status = 1;
        } else {
            std::printf("  SignedSignatureTag: no soft provider key, not measured\n");
        }
        unlink(path.c_str());
    }
    ForgetSigningKey();

    // The element-dense document of the reply bench at the largest size:
    // c14n_body beside the parse alone and xmllint's tree and stream modes.
    {
        const std::string doc = makeDenseDocument(static_cast<size_t>(sizes.back() * (1 << 20)));
        const std::string path = writeTemporary(doc);
        if (path.empty()) return 1;
        const std::u16string text = marten_xml::Utf8ToUtf16(doc);
        const double realMb = static_cast<double>(doc.size()) / (1 << 20);
        std::string body, lint, streamed;
        double tBody = best(repeat, [&] { body = CanonicalizeDocumentUtf8(text, 0, 1); });
        double tSax = best(repeat, [&] { bareSaxParse(doc); });
        double tLint = bestRun(repeat, {"xmllint", "--c14n", path}, lint);
        double tLintStream = bestRun(repeat, {"xmllint", "--stream", "--noout", path}, streamed);
        std::printf("element-dense document, %.2f MB: c14n_body %.3f s (%.3f s/MB), parser alone %.3f s "
                    "(c14n_body %.2fx it), xmllint --c14n %.3f s (%.2fx), xmllint --stream --noout %.3f s\n",
                    realMb, tBody, tBody / realMb, tSax, tBody / tSax, tLint, tBody / tLint, tLintStream);
        if (body != lint) {
            std::printf("  c14n_body output differs from xmllint --c14n\n");
            status = 1;
        }
        unlink(path.c_str());
    }
    return status;
}
