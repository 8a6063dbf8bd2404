// Signing and checking a 10 MiB and a 200 MiB document, attached and detached, with plover's
// library (the crypto manager over the stand-in provider) against `openssl cms -sign/-verify`
// with the gost engine on the same data and key, in the same run. Each operation runs in a
// process of its own, so its peak resident memory is its own. Prints times, ratios (ours over
// openssl's) and peak memory. Every signature made here is verified by the other side too.
//
// Usage: plover_cms_bench [MiB ...]   (default: 10 200)
//        plover_cms_bench --library sign|check HOME DATA SIGNATURE attached|detached   (one operation)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "managers/crypto_manager.h"
#include "managers/tools_manager.h"
#include "util/text.h"

using namespace plover;

namespace {

std::string g_home;

// Every file the benchmark makes lives under this folder, so the parent and the child processes
// find the same keys, certificates and data by name alone.
std::string path(const std::string& name) { return g_home + "/" + name; }

// seconds is wall time including fork and exec, peakKiB is the child's ru_maxrss (kilobytes on
// Linux), and code stays -1 when the child did not exit normally, for example when a signal killed
// it.
struct Run {
    double seconds = 0;
    long peakKiB = 0;
    int code = -1;
};

// Runs a program (fork/exec) and measures its wall time and peak resident memory.
Run measure(const std::vector<std::string>& args, bool quiet = true) {
    // The clock starts before fork, so process start-up counts towards each operation's time on
    // both sides.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            // If /dev/null cannot be opened, the child's output simply goes to the terminal.
            FILE* null = std::fopen("/dev/null", "w");
            if (null) {
                dup2(fileno(null), 1);
                dup2(fileno(null), 2);
            }
        }
        std::vector<char*> argv;
        // execvp takes char* const*, and the strings in args outlive the call, so the casts only
        // satisfy the signature.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails, so must() reports 127; _exit skips flushing the stdio
        // buffers the child inherited from the parent.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the rusage of this one child, which keeps each operation's peak memory
    // separate from the others.
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Builds e.g. {"cms","-sign"} into {"env","OPENSSL_CONF=<home>/gost.cnf","openssl","cms","-sign"};
// the inserts at the front come in reverse order, and the engine setting reaches only that child.
std::vector<std::string> openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    args.insert(args.begin(), "OPENSSL_CONF=" + path("gost.cnf"));
    args.insert(args.begin(), "env");
    return args;
}

// Any non-zero code, including -1 for a killed child, ends the whole run.
void must(const Run& r, const char* what) {
    if (r.code != 0) {
        std::fprintf(stderr, "%s failed (%d)\n", what, r.code);
        std::exit(1);
    }
}

// The order matters: the config must exist before any openssl call, the root before the signer
// certificate, and the container before the signer certificate is added with it.
void setUp(const char* self) {
    char tmpl[] = "/tmp/plover-cms-bench-XXXXXX";
    g_home = mkdtemp(tmpl);
    // Children inherit this variable, so the tool writes its stores into the same folder.
    setenv("SOFTCSP_HOME", g_home.c_str(), 1);
    std::ofstream(path("gost.cnf")) << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                                       "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                                       "default_algorithms = ALL\n";
    must(measure(openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                          path("root.key"), "-out", path("root.pem"), "-subj", "/CN=Bench Root", "-days", "30",
                          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"})),
         "root");
    must(measure(openssl({"req", "-new", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                          path("signer.key"), "-out", path("signer.csr"), "-subj", "/CN=Bench Signer"})),
         "request");
    std::ofstream(path("ext.cnf")) << "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
    // The request is signed with the root key and given the leaf extensions from ext.cnf, so the
    // signer chains to root.pem.
    must(measure(openssl({"x509", "-req", "-in", path("signer.csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
                          "-set_serial", "0x77", "-days", "30", "-extfile", path("ext.cnf"), "-extensions", "leaf",
                          "-out", path("signer.pem")})),
         "signer");
    (void)self;
    for (auto args : std::vector<std::vector<std::string>>{
             {"add-cert", "--store", "Root", "--cert", path("root.pem")},
             {"container", "--name", "bench-box", "--key", path("signer.key"), "--type", "80", "--spec", "exchange"},
             {"add-cert", "--store", "MY", "--cert", path("signer.pem"), "--container", "bench-box", "--type", "80",
              "--spec", "exchange"}}) {
        // The store commands run the tool named by SOFTCSP_TOOL.
        args.insert(args.begin(), SOFTCSP_TOOL);
        must(measure(args), "softcsp-tool");
    }
}

// Seeding with mib gives the same bytes for the same size on every run; 1 << 17 words of 8 bytes
// is one 1 MiB block, so 10 gives 10,485,760 bytes.
void makeData(const std::string& file, size_t mib) {
    std::mt19937_64 random(mib);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) {
        for (auto& w : block) w = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// One library operation in this process (the child side of `measure`).
int libraryOperation(int argc, char** argv) {
    // The argument layout is fixed: op, home, data, signature, then attached or detached; main
    // only comes here when argc is at least 7.
    std::string op = argv[2];
    g_home = argv[3];
    setenv("SOFTCSP_HOME", g_home.c_str(), 1);
    // The provider is named as a page names it: its folder must be one the library setting lists.
    const std::string library = SOFTCSP_LIBRARY;
    // This keeps everything before the last slash, so a library at /a/b/lib.so lists /a/b.
    setenv("TANDRIL_LIBRARY_DIRS", library.substr(0, library.rfind('/')).c_str(), 1);
    IStlCryptoManager* m = nullptr;
    // Exit code 2 marks a manager that could not be made, separate from 3 for a failed operation.
    if (toolsManager()->ctorCryptoManager(u"", utf8ToU16(SOFTCSP_LIBRARY), 80, 0, 80320, &m) != 0) return 2;
    std::unique_ptr<StlCryptoManager> manager(static_cast<StlCryptoManager*>(m));
    StlCryptoCert signer;
    signer.initFromFile(utf8ToU16(path("signer.pem").c_str()), 80320);
    std::u16string data = utf8ToU16(std::string(argv[4]).c_str()), signature = utf8ToU16(std::string(argv[5]).c_str());
    bool attached = std::string(argv[6]) == "attached";
    IStlCryptoCert* found = nullptr;
    int code = 0;
    if (op == "sign") {
        // The include-data flag must be set before signFF; it decides whether the content goes
        // into the signature file.
        manager->setIncludeData(attached);
        code = manager->signFF(data, signature, &signer, 1);
    } else if (attached) {
        // An attached signature carries its content, so only the signature file is read; a
        // detached one also needs the data file.
        code = manager->checkSignatureF(signature, false, &found);
    } else {
        code = manager->checkSignatureFF(data, signature, false, &found);
    }
    // This frees the certificate the check hands back; deleting a null pointer does nothing.
    delete found;
    (void)argc;
    if (code) std::fprintf(stderr, "%s: 0x%08X\n", op.c_str(), static_cast<unsigned>(code));
    return code ? 3 : 0;
}

void report(const char* what, const Run& ours, const Run& theirs) {
    // The ratios divide ours by openssl's, so a value above 1 means the library took longer or
    // more memory.
    std::printf("%-28s ours %8.3f s %8ld KiB   openssl %8.3f s %8ld KiB   time ratio %5.2f   memory ratio %5.2f\n",
                what, ours.seconds, ours.peakKiB, theirs.seconds, theirs.peakKiB, ours.seconds / theirs.seconds,
                static_cast<double>(ours.peakKiB) / static_cast<double>(theirs.peakKiB));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "--library") return libraryOperation(argc, argv);
    std::vector<size_t> sizes;
    // strtoul turns a non-numeric argument into 0, which gives a data file of zero blocks.
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10, 200};
    const bool keep = std::getenv("PLOVER_CMS_BENCH_KEEP") != nullptr;
    setUp(argv[0]);
    const std::string self = "/proc/self/exe";
    std::string exe(4096, '\0');
    // readlink does not add a terminating zero, so the string is cut to the returned length; the
    // child operations re-run this same executable in --library mode.
    ssize_t n = readlink(self.c_str(), &exe[0], exe.size());
    exe.resize(n > 0 ? static_cast<size_t>(n) : 0);

    std::printf("plover CMS signing and checking against openssl cms (gost engine), GOST 2012-256\n");
    for (size_t mib : sizes) {
        std::string data = path("data_" + std::to_string(mib));
        makeData(data, mib);
        for (const char* mode : {"detached", "attached"}) {
            bool attached = std::string(mode) == "attached";
            // Both signature files are overwritten for every size and mode.
            std::string ours = path("ours.p7s"), theirs = path("theirs.p7s");
            Run sign = measure({exe, "--library", "sign", g_home, data, ours, mode});
            must(sign, "library signing");
            std::vector<std::string> args = {"cms", "-sign", "-binary", "-md", "md_gost12_256", "-signer",
                                             path("signer.pem"), "-inkey", path("signer.key"), "-in", data,
                                             "-outform", "DER", "-out", theirs};
            // -nodetach puts the content inside the signature, matching the library's attached
            // mode.
            if (attached) args.push_back("-nodetach");
            Run refSign = measure(openssl(args));
            must(refSign, "openssl cms -sign");
            std::string label = std::to_string(mib) + " MiB " + mode;
            report((label + " sign").c_str(), sign, refSign);

            // Both check the library's signature; each side's signature is checked by the other.
            Run check = measure({exe, "--library", "check", g_home, data, ours, mode});
            must(check, "library check");
            // openssl checks the chain against root.pem alone, and -purpose any accepts the leaf
            // for any purpose.
            std::vector<std::string> verify = {"cms", "-verify", "-binary", "-inform", "DER", "-in", ours, "-CAfile",
                                               path("root.pem"), "-purpose", "any", "-out", "/dev/null"};
            if (!attached) {
                // A detached signature needs the original data to be given separately.
                verify.push_back("-content");
                verify.push_back(data);
            }
            Run refCheck = measure(openssl(verify));
            must(refCheck, "openssl cms -verify of the library's signature");
            report((label + " check").c_str(), check, refCheck);
            // This cross-check is not timed; it only has to succeed.
            must(measure({exe, "--library", "check", g_home, data, theirs, mode}), "library check of openssl's signature");
        }
        // Each data file is removed once both modes are done with it, so only one size occupies
        // disk at a time.
        if (!keep) unlink(data.c_str());
    }
    // PLOVER_CMS_BENCH_KEEP leaves the folder for profiling one operation with --library.
    if (keep)
        std::printf("kept %s\n", g_home.c_str());
    else
        measure({"rm", "-rf", g_home});
    return 0;
}
