#pragma once

#include <libxml/c14n.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace xmltest {

// The .xml files of a folder, sorted.
inline std::vector<std::string> xmlFilesIn(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0) files.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with an argument vector (no shell) and returns its standard
// output; *status gets its exit status.
inline std::string runProgram(const std::vector<std::string>& args, int* status = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status) *status = st;
    return out;
}

// Processor seconds this process and the children it waited for have used.
inline double processorSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Makes the prefix of every element's namespace usable in expressions, the
// last binding of a prefix in document order winning.
inline void registerElementPrefixes(xmlXPathContextPtr ctx, xmlNodePtr n) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (n->ns && n->ns->prefix) xmlXPathRegisterNs(ctx, n->ns->prefix, n->ns->href);
        registerElementPrefixes(ctx, n->children);
    }
}

struct ContextDeleter {
    void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
using Context = std::unique_ptr<xmlXPathContext, ContextDeleter>;

// A context on the document with every element's prefix registered (as
// registerElementPrefixes), whose errors go nowhere.
inline Context contextFor(xmlDocPtr doc) {
    Context ctx(xmlXPathNewContext(doc));
    ctx->error = [](void*, xmlErrorPtr) {};
    registerElementPrefixes(ctx.get(), doc->children);
    return ctx;
}

// Canonical form of a node set through libxml2's own node-set interface:
// the reference our faster forms must reproduce byte for byte. Empty for an
// empty set.
inline std::string nodeSetForm(xmlDocPtr doc, xmlNodeSetPtr set, int mode) {
    std::string out;
    if (set && set->nodeNr > 0) {
        xmlChar* mem = nullptr;
        int n = xmlC14NDocDumpMemory(doc, set, mode, nullptr, 0, &mem);
        if (n > 0) out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(n));
        xmlFree(mem);
    }
    return out;
}

// Random documents: nesting, default and prefixed namespaces declared at
// several levels, attributes in and out of namespaces, text, CDATA,
// comments and processing instructions, names that read like operators.
inline std::string generatedDocument(unsigned seed, int elements) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* names[] = {"a", "b", "div", "mod", "and", "x.y", "or-else"};
    const char* prefixes[] = {"", "p:", "q:"};
    std::string doc = "<root xmlns=\"urn:d\" xmlns:p=\"urn:p\">";
    std::vector<std::string> open;
    for (int i = 0; i < elements; ++i) {
        int r = pick(10);
        if (r < 3 && !open.empty()) {
            doc += "</" + open.back() + ">";
            open.pop_back();
        }
        std::string name = std::string(prefixes[pick(3)]) + names[pick(7)];
        doc += "<" + name;
        if (name.compare(0, 2, "q:") == 0 || pick(6) == 0) doc += " xmlns:q=\"urn:q" + std::to_string(pick(2)) + "\"";
        if (pick(5) == 0) doc += " xmlns=\"urn:d" + std::to_string(pick(3)) + "\"";
        if (pick(2)) doc += " k=\"" + std::to_string(i) + "\"";
        if (pick(3) == 0) doc += " p:n=\"a|b\"";
        doc += ">";
        switch (pick(6)) {
            case 0: doc += "t" + std::to_string(i); break;
            case 1: doc += "<!--c" + std::to_string(i) + "-->"; break;
            case 2: doc += "<![CDATA[<" + std::to_string(i) + ">]]>"; break;
            case 3: doc += "<?pi " + std::to_string(i) + "?>"; break;
            default: break;
        }
        open.push_back(name);
        if (pick(3) == 0) {
            doc += "</" + open.back() + ">";
            open.pop_back();
        }
    }
    while (!open.empty()) {
        doc += "</" + open.back() + ">";
        open.pop_back();
    }
    return doc + "<!--end--></root>";
}

}  // namespace xmltest
