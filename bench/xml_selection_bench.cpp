// The signature transforms' usual selections on signed SOAP envelopes of 1
// and 10 MB, measured in one run against two outside references:
//  - selection: EvaluateSelection's processor time (a child's included) on
//    the parsed document, against the same expression through the selection
//    code of commit 4bd9dc5 (its xpath_selection.cpp taken from git when the
//    bench is built, run by the program xml_selection_bench_4bd9dc5 on the
//    same generated document), which evaluated every selection in the host;
//  - end to end: the C14N method's way (UTF-16 text and expression in,
//    canonical UTF-8 out) plus a SHA-256 of the result, against
//    `xmllint --exc-c14n` of the document piped into `openssl dgst -sha256`
//    (their processor time taken from their processes). The method's
//    answer is checked against the tree's (the node set the evaluator
//    selects, canonicalized by libxml2) on the same document.
// Also counts the child processes each selection started (goal: none).
// Goals: selection within 1.2x of 4bd9dc5, end to end within 1.5x of the
// tools. Times are the best of --repeat runs.
//
//   xml_selection_bench [--sizes 1,10] [--repeat N] [--reference PATH]
//   xml_selection_bench_4bd9dc5 --selection SIZE FORM REPEAT   (prints seconds)

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "utf16.h"
#include "xml_doc_holder.h"
#include "xpath_selection.h"
#ifndef SELECTION_ONLY
#include <openssl/evp.h>

#include "canonicalize.h"
#include "text_buffer.h"
#endif

namespace {

const char* const kForms[] = {
    "(//. | //@* | //namespace::*)[not(ancestor-or-self::ds:Signature)]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::soap:Body]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::ds:SignedInfo]",
    "(//. | //@* | //namespace::*)[ancestor-or-self::*[@wsu:Id='body-1']]",
    "//soap:Body//. | //soap:Body//@* | //soap:Body//namespace::*",
    "//ds:SignedInfo",
};
constexpr int kFormCount = sizeof kForms / sizeof kForms[0];

double seconds(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of this process and the children it waited for.
double processorSeconds() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

// A signed envelope of about `mb` megabytes: WS-Security header with a
// signature, a body of entries with ids, attributes, text and comments.
std::string envelope(double mb) {
    std::string s =
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
        " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
        " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
        "<soap:Header><wsse:Security><wsu:Timestamp wsu:Id=\"ts-1\"><wsu:Created>2026-01-01T00:00:00Z"
        "</wsu:Created></wsu:Timestamp>"
        "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
        "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
        "<ds:Reference URI=\"#body-1\"><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>"
        "<ds:SignatureValue>BBBB</ds:SignatureValue></ds:Signature></wsse:Security></soap:Header>"
        "<soap:Body wsu:Id=\"body-1\"><m:List xmlns:m=\"urn:example:list\">";
    const size_t want = static_cast<size_t>(mb * 1024 * 1024);
    for (size_t i = 0; s.size() < want; ++i)
        s += "<m:Item wsu:Id=\"i" + std::to_string(i) + "\" kind=\"entry\"><m:Name>entry number " +
             std::to_string(i) + "</m:Name><m:Value>" + std::to_string(i * 7) + "</m:Value><!-- c --></m:Item>";
    s += "</m:List></soap:Body></soap:Envelope>";
    return s;
}

void registerPrefixes(xmlXPathContextPtr ctx, xmlNodePtr n) {
    std::vector<xmlNodePtr> stack{n};
    while (!stack.empty()) {
        xmlNodePtr cur = stack.back();
        stack.pop_back();
        for (; cur; cur = cur->next) {
            if (cur->type != XML_ELEMENT_NODE) continue;
            if (cur->ns && cur->ns->prefix) xmlXPathRegisterNs(ctx, cur->ns->prefix, cur->ns->href);
            if (cur->children) stack.push_back(cur->children);
        }
    }
}

// The best processor time of `repeat` selections of form `form` on the
// parsed document; the nodes selected in `nodes`.
double selectionSeconds(XMLDocHolder& holder, int form, int repeat, long* nodes) {
    double best = 1e9;
    for (int r = 0; r < repeat; ++r) {
        xmlXPathContextPtr ctx = xmlXPathNewContext(holder.doc());
        registerPrefixes(ctx, holder.doc()->children);
        const double start = processorSeconds();
        XPathObject out;
        try {
            out = EvaluateSelection(ctx, kForms[form], false);
        } catch (const std::exception&) {
            // Refused: no time to compare.
            xmlXPathFreeContext(ctx);
            *nodes = -1;
            return -1;
        }
        best = std::min(best, processorSeconds() - start);
        *nodes = out && out->nodesetval ? out->nodesetval->nodeNr : -1;
        out.reset();
        xmlXPathFreeContext(ctx);
    }
    return best;
}

bool parse(XMLDocHolder& holder, const std::string& text) {
    return holder.parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + marten_xml::Utf8ToUtf16(text));
}

}  // namespace

#ifdef SELECTION_ONLY

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "--selection") != 0) {
        std::fprintf(stderr, "usage: %s --selection SIZE FORM REPEAT\n", argv[0]);
        return 2;
    }
    XMLDocHolder holder;
    if (!parse(holder, envelope(std::atof(argv[2])))) return 1;
    long nodes = 0;
    const double s = selectionSeconds(holder, std::atoi(argv[3]), std::atoi(argv[4]), &nodes);
    std::printf("%.6f %ld\n", s, nodes);
    return 0;
}

#else

namespace {

// Runs a shell command; its children's processor time, or -1 on failure.
double commandSeconds(const std::string& command) {
    const double start = processorSeconds();
    if (std::system(command.c_str()) != 0) return -1;
    return processorSeconds() - start;
}

// What the reference program says for this size and form: seconds and nodes.
bool referenceSelection(const std::string& program, double mb, int form, int repeat, double& secondsOut,
                        long& nodes) {
    const std::string command =
        program + " --selection " + std::to_string(mb) + " " + std::to_string(form) + " " + std::to_string(repeat);
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    const bool ok = std::fscanf(p, "%lf %ld", &secondsOut, &nodes) == 2;
    return pclose(p) == 0 && ok;
}

std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), len);
}

double endToEndSeconds(const std::u16string& text, int form, int repeat, std::string& digestOut) {
    const std::u16string expression = marten_xml::Utf8ToUtf16(kForms[form]);
    double best = 1e9;
    for (int r = 0; r < repeat; ++r) {
        const double start = processorSeconds();
        marten_xml::TextBuffer out;
        CanonicalizeElementInto(text, expression, out);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(out.data(), out.size(), md, &len, EVP_sha256(), nullptr);
        best = std::min(best, processorSeconds() - start);
        digestOut.assign(reinterpret_cast<const char*>(md), len);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> sizes = {1, 10};
    int repeat = 3;
    std::string reference;
    {
        // The reference program beside this one, when it was built.
        std::string self(argv[0]);
        reference = self + "_4bd9dc5";
        if (access(reference.c_str(), X_OK) != 0) reference.clear();
    }
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
            sizes.clear();
            for (char* p = argv[++i]; *p;) {
                sizes.push_back(std::strtod(p, &p));
                if (*p == ',') ++p;
            }
        } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--reference") && i + 1 < argc) {
            reference = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--sizes 1,10] [--repeat N] [--reference PATH]\n", argv[0]);
            return 2;
        }
    }
    if (reference.empty()) std::printf("(no 4bd9dc5 reference program: its column is left out)\n");
    char dir[] = "/tmp/xml_selection_benchXXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string file = std::string(dir) + "/doc.xml";
    std::printf("%-5s %-72s %9s %9s %7s %6s | %9s %9s %7s\n", "MB", "selection", "ours s", "4bd9dc5 s", "ratio",
                "forks", "e2e s", "tools s", "ratio");
    for (double mb : sizes) {
        const std::string text = envelope(mb);
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        XMLDocHolder holder;
        if (!parse(holder, text)) {
            std::fprintf(stderr, "the generated document did not parse\n");
            return 1;
        }
        const std::u16string utf16 = marten_xml::Utf8ToUtf16(text);
        // The tools' way: the whole document's exclusive form and its digest.
        double tools = 1e9;
        for (int r = 0; r < repeat; ++r) {
            const double s = commandSeconds("xmllint --exc-c14n " + file + " | openssl dgst -sha256 > /dev/null");
            if (s >= 0) tools = std::min(tools, s);
        }
        for (int form = 0; form < kFormCount; ++form) {
            long nodes = 0, oldNodes = -1;
            const uint64_t forksBefore = SelectionChildrenStarted();
            const double ours = selectionSeconds(holder, form, repeat, &nodes);
            const uint64_t forks = SelectionChildrenStarted() - forksBefore;
            double old = -1;
            if (!reference.empty() && !referenceSelection(reference, mb, form, repeat, old, oldNodes)) old = -1;
            std::string digest;
            const double e2e = endToEndSeconds(utf16, form, repeat, digest);
            char oldText[32] = "-", ratioText[32] = "-";
            if (old < 0 && oldNodes == -1 && !reference.empty()) std::snprintf(oldText, sizeof oldText, "refused");
            if (old > 0 && ours > 0) {
                std::snprintf(oldText, sizeof oldText, "%.3f", old);
                std::snprintf(ratioText, sizeof ratioText, "%.2fx", ours / old);
            }
            std::printf("%-5.4g %-72s %9.3f %9s %7s %6llu | %9.3f %9.3f %6.2fx\n", mb, kForms[form], ours, oldText,
                        ratioText, static_cast<unsigned long long>(forks), e2e, tools, e2e / tools);
            if (oldNodes >= 0 && oldNodes != nodes)
                std::printf("      the selections differ: %ld nodes here, %ld in 4bd9dc5\n", nodes, oldNodes);
            try {
                if (sha256(CanonicalizeNodeSet(holder, kForms[form])) != digest)
                    std::printf("      the method's answer differs from the tree's\n");
            } catch (const std::exception& e) {
                std::printf("      the tree refused: %s\n", e.what());
            }
        }
    }
    unlink(file.c_str());
    rmdir(dir);
    return 0;
}

#endif
