// SignedSignatureTag's builder timed on the benchmark's document: a GOST
// 2012-256 key and certificate made by openssl are put into a throw-away soft
// provider home, the provider is bound, and the signature over the document's
// Body is built (parse, canonical form, digest, SignedInfo, signature).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/crypto_api.h"
#include "player/encoding.h"
#include "signature_builder.h"

extern char** environ;

namespace {

bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Best of `repeat` runs in seconds; negative when the key could not be set up.
double TimeSignedSignatureTag(const std::u16string& document, int repeat) {
    char home[] = "/tmp/xml_sign_bench-XXXXXX";
    if (!mkdtemp(home)) return -1;
    const std::string dir = home, key = dir + "/key.pem", cert = dir + "/cert.pem",
                      der = dir + "/cert.der", tool = SOFTCSP_DIR "/softcsp-tool";
    setenv("SOFTCSP_HOME", home, 1);
    double best = -1;
    if (Run({"openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt",
             "paramset:A", "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=Bench", "-days", "2"}) &&
        Run({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der}) &&
        Run({tool, "container", "--name", "bench", "--key", key, "--cert", cert, "--type", "80",
             "--spec", "exchange"}) &&
        Run({tool, "add-cert", "--store", "MY", "--cert", cert, "--container", "bench", "--type", "80",
             "--spec", "exchange"}) &&
        LoadCspLibrary(u"" SOFTCSP_DIR "/libcapi20.so")) {
        std::ifstream in(der, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string b64 = player::Base64Encode(bytes);
        std::u16string certificate(b64.begin(), b64.end());
        for (int r = 0; r < repeat; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            try {
                Tollund builder(document, u"Body", certificate, u"", 0, 0, 1);
                if (builder.buildSignature().empty()) return -1;
            } catch (...) {
                best = -1;
                break;
            }
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (best < 0 || s < best) best = s;
        }
    }
    Run({"rm", "-rf", "--", dir});
    return best;
}
